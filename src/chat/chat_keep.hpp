// What a request adds to a chat until it settles, and who keeps it.
//
// The native side owns it. A chat answer that streams is kept by its stream thread, not by the page: the page
// names with `chat_send` where the answer goes (`KeepTarget`), and the stream writes that answer alone to a
// side file beside the chat ("<id>.keep", by the atomic writer) when its first text arrives and at most every
// KEEP_EVERY after that while it grows; when it ends, before its final event is emitted, it settles the answer
// into the chat file (the event says `settled`), takes the request back (`takenBack`), or, where the chat file
// cannot be written, writes the side file once more. A question asked in a stored chat is kept the same way:
// written to the side file (`chat_keep_question`) before its `chat_send`, then with its answer. So:
// - what is written while an answer grows is proportional to the answer, and the chat is written once;
// - the page killed, the window closed or the application killed loses at most KEEP_EVERY of the answer;
// - reading a chat (`read_chat`: chat_get and export) folds its side file in, under the chat's own lock in
//   the chat store, so a reader sees the chat file and side file of one moment;
// - a request takes back only what it added: a refusal of its length drops its question (a new chat's first
//   question deletes that chat), and a request that added no question and ends without new answer text
//   (stopped, failed or finished; reasoning alone is none) leaves every stored message where it was;
// - a keep of a request that arrived before a delete is dropped, so a deleted chat never comes back.
// The window's close stops every stream and waits (bounded) for their final keeps, and the process waits for a
// change being written before it ends (`finish_chat_writes`, chat_store.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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
  // The message the answer follows, or that `question` follows when one is given; "" when none.
  std::string after;
  // A question the page has not saved: kept with its answer, from the stream's start.
  std::optional<Message> question;
  Message answer;  // as the stream starts: a new answer empty, a continuation with its text so far
  std::optional<std::string> model;  // the chat's model once answered
  bool continues = false;
  // The question `after` is the chat's first message, saved with the new chat just before: the request
  // added the chat, and takes it back on a refusal.
  bool newChat = false;
};
template <class V> void describe(KeepTarget& r, V& v) {
  v("chat", r.chat, Req);
  v("after", r.after, Def);
  v("question", r.question, OmitEmpty);
  v("answer", r.answer, Req);
  v("model", r.model, OmitEmpty);
  v("continues", r.continues, Def);
  v("newChat", r.newChat, Def);
}

// The side file's record: a request's question and answer. Until the answer's first text, a kept question
// stands alone.
struct KeptTurn {
  static constexpr const char* record_name = "KeptTurn";
  std::string req;
  std::string after;
  std::uint64_t updated = 0;  // the store's stamp: above its chat file's `updated` when written
  std::optional<Message> question;
  std::optional<Message> answer;
  std::optional<std::string> model;
};
template <class V> void describe(KeptTurn& r, V& v) {
  v("req", r.req, Req);
  v("after", r.after, Req);
  v("updated", r.updated, Req);
  v("question", r.question, OmitEmpty);
  v("answer", r.answer, OmitEmpty);
  v("model", r.model, OmitEmpty);
}

inline constexpr std::chrono::milliseconds KEEP_EVERY{2000};

// The first text of a continuation as it is appended to `prev`: with a blank in front, or a line break when
// the last line of `prev` is short (at most 40 characters), or with nothing when either side already has white
// space or the text starts with a closing punctuation mark. The page joins what it shows the same way.
std::string join_continuation(std::string_view prev, std::string_view delta);

// The answer a stream keeps, as `chat-stream` events build it. How it ends (`cut`, `contextEnd`) is decided
// here alone: the final event carries those flags, and the page takes them as they are.
class AnswerKeep {
 public:
  using Clock = std::chrono::steady_clock;
  AnswerKeep(std::string req, KeepTarget target, std::uint64_t arrival);

  // Applies an event (partial or final) and keeps it when due: the side file at the first text and every
  // KEEP_EVERY while text grows; on the final event the request is taken back (`taken_back`) or its answer
  // settles into the chat file (`settled`), else into the side file. Call before the event is emitted.
  void take(const ChatChunk& chunk, Clock::time_point now);

  const Message& answer() const { return answer_; }
  const std::string& chat() const { return chat_; }
  // The question the request keeps with its answer, when it added one.
  const std::optional<Message>& question() const { return question_; }
  // The answer has text and its side file holds some of it.
  bool kept() const { return kept_text_; }
  // The final answer, with its question, is in the chat file and the side file is gone.
  bool settled() const { return settled_; }
  // Nothing of the request is stored: the chat is as it was before it. A take-back whose file step failed is
  // not one: its side file keeps what the request added, as when an answer cannot settle.
  bool taken_back() const { return taken_back_; }
  // Why the final answer could be written neither into its chat nor beside it: the page alone holds it.
  const std::optional<std::string>& unkept() const { return unkept_; }
  // How many times the side file was written (or tried).
  std::size_t writes() const { return writes_; }

 private:
  KeptTurn record() const;
  std::expected<void, std::string> write();
  void take_back();
  void note(const std::expected<void, std::string>& kept);

  std::string chat_;
  bool continues_;
  bool new_chat_;
  bool joined_ = false;  // the continuation's first text is in
  bool grew_ = false;    // the request added answer text (reasoning alone is none)
  std::uint64_t arrival_;
  std::string req_;
  std::string after_;
  std::optional<Message> question_;
  std::optional<std::string> model_;
  Message answer_;
  bool dirty_ = false;
  std::optional<Clock::time_point> written_at_;
  bool failure_logged_ = false;
  bool kept_text_ = false;
  bool settled_ = false;
  bool taken_back_ = false;
  std::optional<std::string> unkept_;
  std::size_t writes_ = 0;
};

// Writes the side file of a question asked in stored chat `id` after message `after`, before its stream
// starts; the stream then keeps the question with its answer (`KeepTarget::question`). "E_NOT_FOUND" when the
// chat has no file: a new chat is saved whole.
std::expected<void, std::string> keep_question(std::string_view id, std::uint64_t arrival, std::string after,
                                               Message question);

// Lays what a side file keeps over its chat: the question after `after` (the messages after it go, as the page
// dropped them when it asked), then the answer: the message of its id is replaced, else it follows the question
// or `after` likewise. Where `after` is no longer in the chat, the question and answer go at its end: what was
// shown is never dropped. `updated` becomes the later of the two, and a kept model becomes the chat's.
void fold_kept_turn(Chat& chat, const KeptTurn& kept);

// The side file's text of `kept`, as `to_pretty(to_json_value(kept))` writes it, its pictures put in without
// passing through the JSON writer: a question of six photographs is megabytes, written at every keep.
std::string kept_turn_text(KeptTurn& kept);

// The side file of a chat in `dir`.
std::filesystem::path side_file_of(const std::filesystem::path& dir, std::string_view id);

}  // namespace velmor
