#include "chat/chat_glance.hpp"

#include <simdjson.h>

#include <array>
#include <set>

namespace velmor {

namespace dom = simdjson::dom;
using Kind = dom::element_type;

namespace {

// Deeper files are left to the strict reader, which has its own limit (higher than this one).
constexpr int MAX_DEPTH = 64;

// The keys of one object seen so far. The strict reader refuses some repeated keys and keeps the last of
// others; a file with any repeated key is left to it.
class KeySet {
 public:
  // False when the key was seen before.
  bool add(std::string_view key) {
    if (many_.empty()) {
      for (std::size_t i = 0; i < count_; ++i)
        if (few_[i] == key) return false;
      if (count_ < few_.size()) {
        few_[count_++] = key;
        return true;
      }
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(key).second;
  }

 private:
  std::array<std::string_view, 16> few_;
  std::size_t count_ = 0;
  std::set<std::string_view> many_;
};

// A value the reader keeps as it is (`stats`, unknown keys): only its depth and its keys matter.
bool any_value(dom::element value, int depth) {
  if (value.type() == Kind::OBJECT) {
    if (depth > MAX_DEPTH) return false;
    dom::object object = value.get_object().value_unsafe();
    KeySet keys;
    for (auto field : object)
      if (!keys.add(field.key) || !any_value(field.value, depth + 1)) return false;
  } else if (value.type() == Kind::ARRAY) {
    if (depth > MAX_DEPTH) return false;
    dom::array items = value.get_array().value_unsafe();
    for (auto item : items)
      if (!any_value(item, depth + 1)) return false;
  }
  return true;
}

bool text(dom::element value, std::string_view& out) {
  if (value.type() != Kind::STRING) return false;
  out = value.get_string().value_unsafe();
  return true;
}

bool optional_text(dom::element value, std::optional<std::string_view>& out) {
  if (value.type() == Kind::NULL_VALUE) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!text(value, v)) return false;
  out = v;
  return true;
}

bool unsigned_number(dom::element value, std::uint64_t& out) {
  if (value.type() == Kind::UINT64) {
    out = value.get_uint64().value_unsafe();
    return true;
  }
  if (value.type() != Kind::INT64 || value.get_int64().value_unsafe() < 0) return false;
  out = static_cast<std::uint64_t>(value.get_int64().value_unsafe());
  return true;
}

bool flag(dom::element value, bool& out) {
  if (value.type() != Kind::BOOL) return false;
  out = value.get_bool().value_unsafe();
  return true;
}

// An object of a record: `field(key, value)` answers false to give up; every key is unique.
template <class F> bool record_object(dom::element value, int depth, F&& field) {
  if (value.type() != Kind::OBJECT || depth > MAX_DEPTH) return false;
  dom::object object = value.get_object().value_unsafe();
  KeySet keys;
  for (auto member : object)
    if (!keys.add(member.key) || !field(member.key, member.value)) return false;
  return true;
}

template <class F> bool each_item(dom::element value, int depth, F&& item) {
  if (value.type() != Kind::ARRAY || depth > MAX_DEPTH) return false;
  dom::array items = value.get_array().value_unsafe();
  for (auto element : items)
    if (!item(element)) return false;
  return true;
}

// Attachment {name, text} and Alt {model, content, stats}: two required texts, the rest kept as is.
bool two_text_record(dom::element value, int depth, std::string_view first, std::string_view second) {
  bool has_first = false, has_second = false;
  std::string_view ignored;
  bool ok = record_object(value, depth, [&](std::string_view key, dom::element v) {
    if (key == first) return has_first = text(v, ignored);
    if (key == second) return has_second = text(v, ignored);
    return any_value(v, depth + 1);
  });
  return ok && has_first && has_second;
}

bool read_message(dom::element value, int depth, MessageGlance& out) {
  bool has_id = false, has_role = false, has_content = false;
  std::string_view ignored_text;
  std::optional<std::string_view> ignored_optional;
  bool ignored_flag = false;
  bool ok = record_object(value, depth, [&](std::string_view key, dom::element v) {
    if (key == "id") return has_id = text(v, ignored_text);
    if (key == "role") return has_role = text(v, out.role);
    if (key == "content") return has_content = text(v, out.content);
    if (key == "reasoning") return text(v, ignored_text);
    if (key == "images") return each_item(v, depth + 1, [&](dom::element item) { return text(item, ignored_text); });
    if (key == "files")
      return each_item(v, depth + 1, [&](dom::element item) { return two_text_record(item, depth + 2, "name", "text"); });
    if (key == "alts")
      return each_item(v, depth + 1, [&](dom::element item) { return two_text_record(item, depth + 2, "model", "content"); });
    if (key == "model" || key == "error") return optional_text(v, ignored_optional);
    if (key == "cut") return flag(v, ignored_flag);
    return any_value(v, depth + 1);  // stats and unknown keys
  });
  return ok && has_id && has_role && has_content;
}

bool read_chat(dom::element root, ChatGlance& out) {
  bool has_id = false, has_title = false, has_model = false, has_created = false, has_updated = false,
       has_messages = false;
  std::uint64_t ignored_number = 0;
  std::optional<std::string_view> ignored_optional;
  bool ok = record_object(root, 1, [&](std::string_view key, dom::element v) {
    if (key == "id") return has_id = text(v, out.id);
    if (key == "title") return has_title = text(v, out.title);
    if (key == "model") return has_model = text(v, out.model);
    if (key == "created") return has_created = unsigned_number(v, ignored_number);
    if (key == "updated") return has_updated = unsigned_number(v, out.updated);
    if (key == "pinned") return flag(v, out.pinned);
    if (key == "systemPrompt") return optional_text(v, ignored_optional);
    if (key == "folder") return optional_text(v, out.folder);
    if (key == "messages") {
      out.messages.clear();
      if (v.type() == Kind::ARRAY) {
        dom::array items = v.get_array().value_unsafe();
        out.messages.reserve(items.size());
      }
      return has_messages = each_item(v, 2, [&](dom::element item) {
               return read_message(item, 3, out.messages.emplace_back());
             });
    }
    return any_value(v, 2);
  });
  return ok && has_id && has_title && has_model && has_created && has_updated && has_messages;
}

}  // namespace

struct GlanceReader::Parser {
  dom::parser parser;
};

GlanceReader::GlanceReader() : parser_(std::make_unique<Parser>()) {}
GlanceReader::~GlanceReader() = default;

const ChatGlance* GlanceReader::read_common_form(const std::string& text) {
  dom::element root;
  if (parser_->parser.parse(text).get(root) != simdjson::SUCCESS) return nullptr;
  glance_.folder.reset();
  glance_.pinned = false;
  return read_chat(root, glance_) ? &glance_ : nullptr;
}

const ChatGlance* GlanceReader::read(const std::string& text) {
  if (auto glance = read_common_form(text)) return glance;
  auto chat = read_chat_text(text);
  if (!chat) return nullptr;
  fallback_ = std::move(*chat);
  glance_ = glance_of(*fallback_);
  return &glance_;
}

ChatGlance glance_of(const Chat& chat) {
  ChatGlance out{.id = chat.id, .title = chat.title, .model = chat.model, .updated = chat.updated,
                 .pinned = chat.pinned, .folder = {}, .messages = {}};
  if (chat.folder) out.folder = *chat.folder;
  out.messages.reserve(chat.messages.size());
  for (const auto& m : chat.messages) out.messages.push_back(MessageGlance{m.role, m.content});
  return out;
}

ChatSummary summary_of(const ChatGlance& chat, std::string preview) {
  ChatSummary out{std::string(chat.id), std::string(chat.title), std::string(chat.model), chat.updated,
                  chat.pinned, std::move(preview), std::nullopt};
  if (chat.folder) out.folder = std::string(*chat.folder);
  return out;
}

}  // namespace velmor
