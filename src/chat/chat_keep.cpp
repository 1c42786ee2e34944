#include "chat/chat_keep.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/json_placeholders.hpp"
#include "chat/chat_store.hpp"
#include "chat/chat_text.hpp"

namespace velmor {
namespace {

// The page's `\s`: JavaScript's white space and line terminators.
bool is_js_space(UChar32 c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

UChar32 first_char(std::string_view text) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return c;
}

UChar32 last_char(std::string_view text) {
  int32_t i = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_PREV(text.data(), 0, i, c);
  return c;
}

bool no_gap_before(UChar32 c) {
  static constexpr std::u32string_view CLOSING = U".,;:!?\u060C\u061B)]}";
  return is_js_space(c) || CLOSING.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

}  // namespace

std::string join_continuation(std::string_view prev, std::string_view delta) {
  if (prev.empty() || is_js_space(last_char(prev)) || (!delta.empty() && no_gap_before(first_char(delta))))
    return std::string(delta);
  auto last_break = prev.rfind('\n');
  if (last_break != std::string_view::npos && count_chars(prev.substr(last_break + 1)) <= 40)
    return "\n" + std::string(delta);
  return " " + std::string(delta);
}

AnswerKeep::AnswerKeep(std::string req, KeepTarget target, std::uint64_t arrival)
    : chat_(std::move(target.chat)),
      continues_(target.continues),
      new_chat_(target.newChat),
      arrival_(arrival),
      req_(std::move(req)),
      after_(std::move(target.after)),
      question_(std::move(target.question)),
      model_(std::move(target.model)),
      answer_(std::move(target.answer)) {
  answer_.role = "assistant";
  if (!continues_) answer_.error.reset();
}

void AnswerKeep::take(const ChatChunk& chunk, Clock::time_point now) {
  Message& m = answer_;
  // The first event says where the model's memory began, as the page records it on the answer.
  if (chunk.context) {
    auto from = chunk.context->find("from");
    if (from != chunk.context->end() && from->is_string()) m.contextFrom = from->get<std::string>();
  }
  std::string_view delta = chunk.content;
  if (!delta.empty()) {
    if (continues_ && !joined_) {
      m.content += join_continuation(m.content, delta);
      joined_ = true;
    } else {
      m.content += delta;
    }
    dirty_ = grew_ = true;
  }
  if (!continues_ && !chunk.reasoning.empty()) {
    m.reasoning += chunk.reasoning;
    dirty_ = true;
  }
  if (!chunk.done) {
    // Kept while it grows: marked cut, as a stopped answer is, so that it reads back as one to continue.
    m.cut = true;
    if (dirty_ && (!written_at_ || now - *written_at_ >= KEEP_EVERY)) {
      write();
      written_at_ = now;
    }
    return;
  }
  // The final event: the answer as the page shows it, settled into the chat file so the page need not send
  // anything back; where the chat file cannot be written, it stays in the side file.
  const bool failed = chunk.error && !continues_;
  // A refusal of the length answered nothing; a request that added no question and no text (ask again,
  // compare, continue), however it ended, would only lay an empty or failed answer over the one stored.
  if ((chunk.error && chunk.error->starts_with("E_TOO_LONG")) || (!question_ && !new_chat_ && !grew_)) {
    // Cut only while it grew: a take-back that cannot be written must not offer to continue nothing.
    if (!continues_) m.cut = m.contextEnd = false;
    return take_back();
  }
  if (!chunk.stats.is_null()) m.stats = chunk.stats;
  if (failed) m.error = chunk.error;
  m.cut = !failed && (chunk.stopped || chunk.finish == "length" || chunk.finish == "context" || (continues_ && chunk.error));
  m.contextEnd = !failed && chunk.finish && chunk.finish->starts_with("context");
  auto settled = settle_kept_answer(chat_, arrival_, record());
  ++writes_;
  if (settled && *settled) {
    settled_ = true;
    note({});
    return;
  }
  if (!settled) note(std::unexpected(settled.error()));
  if (auto kept = write(); !kept) unkept_ = kept.error();
}

void AnswerKeep::take_back() {
  // Said only once written: a side file that stays shows its question in `chat_get` and at the next start.
  std::expected<void, std::string> dropped;
  if (new_chat_) dropped = drop_new_chat(chat_, arrival_, after_);
  else if (question_ || writes_ > 0) dropped = drop_kept_answer(chat_, arrival_);
  if (!dropped) note(dropped);
  taken_back_ = dropped.has_value();
}

std::expected<void, std::string> keep_question(std::string_view id, std::uint64_t arrival, std::string after,
                                               Message question) {
  return keep_question_file(id, arrival, KeptTurn{.req = "", .after = std::move(after), .question = std::move(question)});
}

std::string kept_turn_text(KeptTurn& kept) {
  const JsonPlaceholders placeholders;
  std::vector<std::string> held;
  for (auto* m : {&kept.question, &kept.answer})
    if (*m)
      for (auto& image : (*m)->images) held.push_back(std::exchange(image, placeholders.of(held.size())));
  const std::string text = to_pretty(to_json_value(kept));
  std::size_t size = text.size();
  for (const auto& url : held) size += url.size() + 2;
  std::string out;
  out.reserve(size);
  std::string_view rest = placeholders.cut(text, [&](std::string_view before, std::size_t n) {
    out.append(before);
    append_json_string(out, held[n]);
  });
  out.append(rest);
  std::size_t next = 0;
  for (auto* m : {&kept.question, &kept.answer})
    if (*m)
      for (auto& image : (*m)->images) image = std::move(held[next++]);
  return out;
}

KeptTurn AnswerKeep::record() const {
  return KeptTurn{.req = req_, .after = after_, .question = question_, .answer = answer_, .model = model_};
}

std::expected<void, std::string> AnswerKeep::write() {
  dirty_ = false;
  ++writes_;
  auto kept = keep_answer(chat_, arrival_, record());
  note(kept);
  return kept;
}

void AnswerKeep::note(const std::expected<void, std::string>& kept) {
  if (kept && (!answer_.content.empty() || !answer_.reasoning.empty())) kept_text_ = true;
  if (!kept && !failure_logged_) {
    failure_logged_ = true;
    std::fprintf(stderr, "velmor: the answer being written could not be kept: %s\n", kept.error().c_str());
  }
}

namespace {

// Lays `m` after the message `after` ("": at the start), dropping what followed; at the end when `after` is gone.
void lay_after(std::vector<Message>& messages, std::string_view after, const Message& m) {
  if (after.empty()) {
    messages.clear();
  } else {
    auto at = std::find_if(messages.begin(), messages.end(), [&](const Message& x) { return x.id == after; });
    if (at != messages.end()) messages.erase(at + 1, messages.end());
  }
  messages.push_back(m);
}

}  // namespace

void fold_kept_turn(Chat& chat, const KeptTurn& kept) {
  auto& messages = chat.messages;
  if (kept.question) lay_after(messages, kept.after, *kept.question);
  if (kept.answer) {
    auto same = std::find_if(messages.begin(), messages.end(), [&](const Message& m) { return m.id == kept.answer->id; });
    if (same != messages.end()) *same = *kept.answer;
    else lay_after(messages, kept.question ? kept.question->id : kept.after, *kept.answer);
  }
  chat.updated = std::max(chat.updated, kept.updated);
  if (kept.model) chat.model = *kept.model;
}

std::filesystem::path side_file_of(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".keep");
}

}  // namespace velmor
