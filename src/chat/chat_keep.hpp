// What is not yet saved of a chat, and who keeps it.
//
// The native side owns it. A chat answer that streams is kept by its stream thread, not by the page: the page
// names with `chat_send` where the answer goes (`KeepTarget`), and the stream writes that answer alone to a
// side file beside the chat ("<id>.keep", by the atomic writer) when its first text arrives, at most every
// KEEP_EVERY after that while it grows, and once when it ends, before its final event is emitted. So:
// - what is written while an answer grows is proportional to the answer, never to the chat;
// - the page killed, the window closed or the application killed loses at most KEEP_EVERY of the answer;
// - reading a chat (`read_chat`: chat_get and export) folds its side file in, under the chat's own lock in
//   the chat store, so a reader sees the chat file and side file of one moment;
// - a save of the chat removes the side file in the same step (the page's record now holds the answer), and
//   so do its delete and the delete of all; a keep of a request that arrived before a delete is dropped, so
//   a deleted chat never comes back;
// - a keep never lands after the page's final save of its answer: every keep of a request is written before
//   its final event, and the page saves the finished answer only once it has that event.
// The page keeps only what the native side cannot have: an answer whose final save failed (its record is in
// memory only, marked not saved) and the saves it has asked for and not yet been answered. The window's close
// stops every stream, waits (bounded) for their final keeps and asks the page to finish its saves, and the
// process waits for a save being written before it ends (`finish_chat_writes`, chat_store.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_records.hpp"

namespace velmor {

// `keep` of `chat_send`: where the streamed answer goes. Requests without it (titles, translations) keep
// nothing.
struct KeepTarget {
  static constexpr const char* record_name = "KeepTarget";
  std::string chat;
  std::string after;  // the message the answer follows; "" when none
  Message answer;     // as the stream starts: a new answer empty, a continuation with its text so far
  bool continues = false;
};
template <class V> void describe(KeepTarget& r, V& v) {
  v("chat", r.chat, Req);
  v("after", r.after, Def);
  v("answer", r.answer, Req);
  v("continues", r.continues, Def);
}

// The side file's record.
struct KeptAnswer {
  static constexpr const char* record_name = "KeptAnswer";
  std::string req;
  std::string after;
  std::uint64_t updated = 0;  // when it was kept, milliseconds since the epoch
  Message answer;
};
template <class V> void describe(KeptAnswer& r, V& v) {
  v("req", r.req, Req);
  v("after", r.after, Req);
  v("updated", r.updated, Req);
  v("answer", r.answer, Req);
}

inline constexpr std::chrono::milliseconds KEEP_EVERY{2000};

// The first text of a continuation as it is appended to `prev`: with a blank in front, or a line break when
// the last line of `prev` is short (at most 40 characters), or with nothing when either side already has white
// space or the text starts with a closing punctuation mark. The page joins what it shows the same way.
std::string join_continuation(std::string_view prev, std::string_view delta);

// The answer a stream keeps: the page's rules for applying `chat-stream` events to its message.
class AnswerKeep {
 public:
  using Clock = std::chrono::steady_clock;
  AnswerKeep(std::string req, KeepTarget target, std::uint64_t arrival);

  // Applies an event (partial or final) and writes the side file when it is due: the first text, every
  // KEEP_EVERY while text grows, and always on the final event. Call before the event is emitted.
  void take(const ChatChunk& chunk, Clock::time_point now);

  const Message& answer() const { return kept_.answer; }
  const std::string& chat() const { return chat_; }
  // The answer has text and its side file holds some of it.
  bool kept() const { return kept_text_; }
  // How many times the side file was written (or tried).
  std::size_t writes() const { return writes_; }

 private:
  void write();

  std::string chat_;
  bool continues_;
  bool joined_ = false;  // the continuation's first text is in
  std::uint64_t arrival_;
  KeptAnswer kept_;
  bool dirty_ = false;
  std::optional<Clock::time_point> written_at_;
  bool failure_logged_ = false;
  bool kept_text_ = false;
  std::size_t writes_ = 0;
};

// Lays a kept answer over its chat: the message of that id is replaced, else the answer follows `after`
// (the messages after it go, as the page dropped them when it asked); a side file whose places are both gone
// changes nothing. `updated` becomes the later of the two.
void fold_kept_answer(Chat& chat, const KeptAnswer& kept);

// The side file of a chat in `dir`.
std::filesystem::path kept_answer_file(const std::filesystem::path& dir, std::string_view id);

}  // namespace velmor
