#include "chat/chat_fit.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include "base/folders.hpp"
#include "base/json_placeholders.hpp"
#include "chat/chat_text.hpp"

namespace velmor {
namespace {

// Documents of the newest question cut to less than this are no help: the question is too long then.
constexpr std::size_t USEFUL_DOCUMENT_TOKENS = 256;

std::string part_text(const SentPart& part) {
  std::string text;
  for (const auto& file : part.files)
    text += "[File: " + file.name + "]\n" + trim_unicode(file.text) + "\n[End of file]\n\n";
  text += part.content;
  return text;
}

std::size_t estimate(std::string_view text) { return (text.size() + 1) / 2; }

struct Counting {
  const FitLimits& limits;
  const TokenCounter& counter;

  std::size_t text(std::string_view t) const {
    if (t.empty()) return 0;
    if (auto n = counter.known(t)) return *n;
    auto counted = counter.count({t});
    return !counted.empty() && counted[0] ? *counted[0] : estimate(t);
  }
  std::size_t entry(const ConversationEntry& e) const { return text(entry_text(e)) + extra(e); }
  std::size_t extra(const ConversationEntry& e) const { return limits.per_message + e.images.size() * limits.per_image; }
  std::size_t system(const std::optional<std::string>& prompt) const {
    return limits.per_request + (prompt ? text(*prompt) + limits.per_message : 0);
  }
};

// The beginning of `text` that counts at most `tokens`, in characters; guessed from the proportion and
// shrunk by what the count says, a few rounds at most.
std::size_t fitting_chars(const std::string& text, std::size_t tokens, std::size_t whole_tokens, const Counting& c) {
  const std::size_t chars = count_chars(text);
  if (tokens >= whole_tokens) return chars;
  std::size_t guess = whole_tokens ? chars * tokens / whole_tokens : chars;
  for (int round = 0; round < 6 && guess > 0; ++round) {
    std::size_t counted = c.text(trim_unicode(slice_chars(text, 0, guess)));
    if (counted <= tokens) return guess;
    // Aim a little below, so the next round usually lands.
    std::size_t next = guess * tokens / counted;
    next -= next / 50;
    guess = std::min(next, guess - 1);
  }
  return 0;
}

// Cuts the documents of `entry` to share `budget` tokens, the smaller ones whole. Fills `cuts`; false when less
// than a useful part fits.
bool cut_documents(ConversationEntry& entry, std::size_t budget, const Counting& c, std::vector<CutFile>& cuts) {
  struct Doc {
    Attachment* file;
    const std::string* message;
    std::size_t tokens;
  };
  std::vector<Doc> docs;
  for (auto& part : entry.parts)
    for (auto& file : part.files) docs.push_back({&file, &part.id, c.text(trim_unicode(file.text))});
  if (docs.empty() || budget < USEFUL_DOCUMENT_TOKENS) return false;
  std::vector<Doc*> by_size;
  for (auto& d : docs) by_size.push_back(&d);
  std::stable_sort(by_size.begin(), by_size.end(), [](const Doc* a, const Doc* b) { return a->tokens < b->tokens; });
  std::size_t left = budget;
  for (std::size_t i = 0; i < by_size.size(); ++i) {
    Doc& d = *by_size[i];
    std::size_t share = left / (by_size.size() - i);
    if (d.tokens <= share) {
      left -= d.tokens;
      continue;
    }
    std::size_t total = count_chars(d.file->text);
    std::size_t kept = fitting_chars(d.file->text, share, d.tokens, c);
    d.file->text = std::string(slice_chars(d.file->text, 0, kept));
    left -= std::min(left, c.text(trim_unicode(d.file->text)));
    cuts.push_back(CutFile{*d.message, d.file->name, kept, total});
  }
  return true;
}

std::size_t cost_without_documents(ConversationEntry entry, const Counting& c) {
  for (auto& part : entry.parts)
    for (auto& file : part.files) file.text.clear();
  return c.entry(entry);
}

}  // namespace

std::vector<ConversationEntry> conversation_entries(std::vector<Message> messages,
                                                    std::vector<std::vector<SentPicture>> pictures) {
  std::vector<ConversationEntry> entries;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    if (m.error) continue;
    bool keep = m.role == "user" || (m.role == "assistant" && !is_blank(m.content));
    if (!keep) continue;
    if (entries.empty() || entries.back().role != m.role) entries.push_back(ConversationEntry{m.role, {}, {}});
    ConversationEntry& e = entries.back();
    e.parts.push_back(SentPart{std::move(m.id), std::move(m.files), std::move(m.content)});
    if (i < pictures.size()) {
      std::move(pictures[i].begin(), pictures[i].end(), std::back_inserter(e.images));
    } else {
      for (auto& url : m.images) e.images.push_back(own_picture(std::move(url)));
    }
  }
  return entries;
}

std::string entry_text(const ConversationEntry& entry) {
  std::string text;
  for (const auto& part : entry.parts) {
    std::string piece = part_text(part);
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += piece;
  }
  return text;
}

std::size_t answer_room(std::size_t ctx, std::optional<std::uint32_t> max_tokens) {
  if (max_tokens && *max_tokens > 0) return std::min<std::size_t>(*max_tokens, ctx / 2);
  return std::min<std::size_t>(ctx / 4, 2048);
}

std::size_t answer_floor(std::size_t ctx, std::optional<std::uint32_t> max_tokens) {
  return std::min(answer_room(ctx, max_tokens), std::clamp<std::size_t>(ctx / 16, 128, 512));
}

namespace {

FitResult pick(std::vector<ConversationEntry> entries, const std::optional<std::string>& system, const FitLimits& limits,
               const TokenCounter& count, bool continues) {
  FitResult result;
  const Counting c{limits, count};
  const std::size_t budget = limits.ctx > limits.answer_room ? limits.ctx - limits.answer_room : 0;
  const std::size_t most = limits.ctx > limits.answer_floor ? limits.ctx - limits.answer_floor : 0;
  // The newest question: the last user entry and what follows it; when it asks to continue, the answer it
  // continues and that answer's question too.
  const auto question_before = [&](std::size_t end) {
    while (end > 0 && entries[end - 1].role != "user") --end;
    return end > 0 ? end - 1 : 0;
  };
  std::size_t newest = question_before(entries.size());
  if (continues && newest > 0) newest = question_before(newest);

  // Counted before, or a token per byte; then, when that does not fit, the system prompt and the newest texts
  // are counted until they alone pass the budget: older texts cannot matter then and are never counted.
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(entry_text(e));
  if (system) texts.push_back(*system);
  std::vector<std::optional<std::size_t>> tokens;
  for (const auto& t : texts) tokens.push_back(t.empty() ? std::optional<std::size_t>(0) : count.known(t));
  const auto extra = [&](std::size_t i) { return i < entries.size() ? c.extra(entries[i]) : 0; };
  // Counts, in one request, the texts not counted yet from `end` back: those in the next ~8 bytes per token
  // of `room` (a token seldom covers more), at least one.
  const auto count_back = [&](std::size_t end, std::size_t room) {
    std::vector<std::string_view> batch;
    std::vector<std::size_t> where;
    for (std::size_t bytes = 0; end > 0 && (where.empty() || bytes + texts[end - 1].size() <= 8 * room); --end) {
      bytes += texts[end - 1].size();
      if (!tokens[end - 1]) batch.push_back(texts[end - 1]), where.push_back(end - 1);
    }
    std::vector<std::optional<std::size_t>> counted = count.count(batch);
    for (std::size_t k = 0; k < where.size(); ++k)
      tokens[where[k]] = k < counted.size() && counted[k] ? *counted[k] : estimate(texts[where[k]]);
  };
  // The system prompt's and the entries' from `from` on.
  auto total_with = [&](auto&& unknown_tokens, std::size_t from = 0) {
    std::size_t total = limits.per_request + (system ? limits.per_message : 0);
    for (std::size_t i = from; i < texts.size(); ++i) total += extra(i) + (tokens[i] ? *tokens[i] : unknown_tokens(texts[i]));
    return total;
  };
  std::size_t total = total_with([](const std::string& t) { return t.size(); });
  if (limits.ctx > 0 && !entries.empty() && total > budget) {
    std::size_t alone = limits.per_request + (system ? limits.per_message : 0);
    for (std::size_t next = texts.size(); next > 0 && alone <= budget;) {
      if (!tokens[next - 1]) count_back(next, budget - alone);
      --next;
      alone += extra(next) + *tokens[next];
    }
    // Texts left uncounted come after more than the budget: estimated, the sum stays over it.
    total = total_with([](const std::string& t) { return estimate(t); });
  }
  if (limits.ctx == 0 || entries.empty() || total <= budget) {
    result.estimate = total;
    result.question = total_with([](const std::string& t) { return estimate(t); }, newest);
    result.entries = std::move(entries);
    return result;
  }

  const std::size_t fixed = c.system(system);
  std::size_t last = 0;
  for (std::size_t i = newest + 1; i < entries.size(); ++i) last += c.entry(entries[i]);
  std::size_t question = c.entry(entries[newest]);
  // Within `limit`: whole, or with its documents cut to what fits (a few rounds settle it, as cut documents
  // count a few tokens more than their parts alone).
  const auto question_fits = [&](std::size_t limit) {
    if (fixed + last + question <= limit) return true;
    std::size_t bare = cost_without_documents(entries[newest], c);
    std::size_t room = limit > fixed + last + bare ? limit - fixed - last - bare : 0;
    for (int round = 0; round < 3 && room > 0; ++round) {
      ConversationEntry cut = entries[newest];
      std::vector<CutFile> cuts;
      if (!cut_documents(cut, room, c, cuts)) return false;
      std::size_t cut_cost = c.entry(cut);
      if (fixed + last + cut_cost <= limit) {
        entries[newest] = std::move(cut);
        result.files = std::move(cuts);
        question = cut_cost;
        return true;
      }
      std::size_t over = fixed + last + cut_cost - limit;
      room = room > over + 16 ? room - over - 16 : 0;
    }
    return false;
  };
  // The room wished for the answer; else, without older turns, what is left above the floor.
  if (!question_fits(budget) && !question_fits(most)) {
    result.too_long = true;
    result.needed = fixed + last + question + limits.answer_floor;
    return result;
  }
  result.question = fixed + last + question;

  // Older turns, newest first, whole (a user entry and the answers after it), while they fit.
  std::size_t used = fixed + last + question;
  std::size_t first = newest;
  while (first > 0) {
    std::size_t start = first - 1;
    while (start > 0 && entries[start].role != "user") --start;
    std::size_t turn = 0;
    for (std::size_t i = first; i-- > start && used + turn <= budget;) {
      // Reached only when the question's documents were cut: what is older was not counted above.
      if (!tokens[i]) count_back(i + 1, budget - used - turn);
      turn += c.entry(entries[i]);
    }
    if (used + turn > budget) break;
    used += turn;
    first = start;
  }
  if (first > 0) result.from = entries[first].parts.front().id;
  result.estimate = used;
  result.entries.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)),
                        std::make_move_iterator(entries.end()));
  return result;
}

}  // namespace

FitResult fit_conversation(std::vector<ConversationEntry> entries, const std::optional<std::string>& system,
                           const FitLimits& limits, const TokenCounter& count, bool continues) {
  FitResult fit = pick(std::move(entries), system, limits, count, continues);
  for (const auto& e : fit.entries) fit.images += e.images.size();
  return fit;
}

namespace {

Json encode_with(const std::optional<std::string>& system, const std::vector<ConversationEntry>& entries,
                 const std::function<Json(const SentPicture&)>& picture) {
  Json list = Json::array();
  if (system) list.push_back({{"content", *system}, {"role", "system"}});
  for (const auto& e : entries) {
    Json out = Json::object();
    std::string text = entry_text(e);
    if (e.role == "user" && !e.images.empty()) {
      Json parts = Json::array();
      for (const auto& p : e.images) parts.push_back({{"image_url", {{"url", picture(p)}}}, {"type", "image_url"}});
      parts.push_back({{"text", std::move(text)}, {"type", "text"}});
      out["content"] = std::move(parts);
    } else {
      out["content"] = std::move(text);
    }
    out["role"] = e.role;
    list.push_back(std::move(out));
  }
  return list;
}

}  // namespace

Json encode_messages(const std::optional<std::string>& system, const std::vector<ConversationEntry>& entries) {
  return encode_with(system, entries, [](const SentPicture& p) { return Json(p.text().value_or(std::string())); });
}

RequestBody request_body(const Json& frame, const std::optional<std::string>& system,
                         const std::vector<ConversationEntry>& entries) {
  const JsonPlaceholders placeholders;
  std::vector<const SentPicture*> pictures;
  Json body = frame;
  body["messages"] = encode_with(system, entries, [&](const SentPicture& p) {
    pictures.push_back(&p);
    return Json(placeholders.of(pictures.size() - 1));
  });
  const std::string text = to_compact(body);
  RequestBody out;
  std::string_view rest = placeholders.cut(text, [&](std::string_view before, std::size_t n) {
    const SentPicture& p = *pictures.at(n);
    out.texts.back().append(before);
    if (p.verbatim) {
      out.texts.back() += '"';
      out.pictures.push_back(p);
      out.texts.emplace_back("\"");
    } else {
      append_json_string(out.texts.back(), p.url);
    }
  });
  out.texts.back().append(rest);
  return out;
}

Json context_value(const FitResult& fit) {
  Json files = Json::array();
  for (const auto& f : fit.files)
    files.push_back({{"message", f.message}, {"name", f.name}, {"kept", f.kept}, {"total", f.total}});
  return {{"from", fit.from ? Json(*fit.from) : Json(nullptr)}, {"files", std::move(files)}};
}

}  // namespace velmor
