#include "chat/chat_glance.hpp"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

namespace velmor {

namespace ondemand = simdjson::ondemand;
using Kind = ondemand::json_type;
using Value = ondemand::value;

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

Kind kind_of(Value& value) {
  Kind kind{};
  if (value.type().get(kind) != simdjson::SUCCESS) return Kind(0);
  return kind;
}

// An object of a record: `field(key, value)` answers false to give up; every key is unique. The keys stay in
// the reader's string buffer until the next text.
template <class F> bool record_object(Value& value, int depth, F&& field) {
  ondemand::object object;
  if (depth > MAX_DEPTH || kind_of(value) != Kind::object || value.get_object().get(object) != simdjson::SUCCESS)
    return false;
  KeySet keys;
  for (auto member : object) {
    std::string_view key;
    if (member.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    Value v;
    if (member.value().get(v) != simdjson::SUCCESS) return false;
    if (!keys.add(key) || !field(key, v)) return false;
  }
  return true;
}

template <class F> bool each_item(Value& value, int depth, F&& item) {
  ondemand::array items;
  if (depth > MAX_DEPTH || kind_of(value) != Kind::array || value.get_array().get(items) != simdjson::SUCCESS)
    return false;
  for (auto element : items) {
    Value v;
    if (element.get(v) != simdjson::SUCCESS || !item(v)) return false;
  }
  return true;
}

bool text(Value& value, std::string_view& out) {
  return kind_of(value) == Kind::string && value.get_string().get(out) == simdjson::SUCCESS;
}

// A string that is only checked, never copied: a picture's data URL is most of a chat file's bytes. Its bytes
// were checked as UTF-8 and for bare control characters with the whole text; one without a backslash has no
// escape that could be wrong.
bool unread_text(Value& value) {
  if (kind_of(value) != Kind::string) return false;
  std::string_view raw = value.raw_json_token();
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
    // Taken as read without copying: a value left unread would be skipped by depth alone, and what follows it
    // (a key where an array wants a comma) would pass unchecked.
    ondemand::raw_json_string taken;
    return value.get_raw_json_string().get(taken) == simdjson::SUCCESS;
  }
  std::string_view ignored;
  return value.get_string().get(ignored) == simdjson::SUCCESS;
}

// A value the reader keeps as it is (`stats`, unknown keys): only its form, its depth and its keys matter.
bool any_value(Value& value, int depth) {
  switch (kind_of(value)) {
    case Kind::object:
      return record_object(value, depth, [&](std::string_view, Value& v) { return any_value(v, depth + 1); });
    case Kind::array:
      return each_item(value, depth, [&](Value& v) { return any_value(v, depth + 1); });
    case Kind::string: {
      std::string_view ignored;
      return value.get_string().get(ignored) == simdjson::SUCCESS;
    }
    case Kind::number: {
      ondemand::number ignored;
      return value.get_number().get(ignored) == simdjson::SUCCESS;
    }
    case Kind::boolean: {
      bool ignored = false;
      return value.get_bool().get(ignored) == simdjson::SUCCESS;
    }
    case Kind::null: {
      bool null = false;
      return value.is_null().get(null) == simdjson::SUCCESS && null;
    }
  }
  return false;
}

bool is_null(Value& value) {
  bool null = false;
  return kind_of(value) == Kind::null && value.is_null().get(null) == simdjson::SUCCESS && null;
}

bool optional_text(Value& value, std::optional<std::string_view>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!text(value, v)) return false;
  out = v;
  return true;
}

bool unsigned_number(Value& value, std::uint64_t& out) {
  ondemand::number number;
  if (kind_of(value) != Kind::number || value.get_number().get(number) != simdjson::SUCCESS) return false;
  if (number.get_number_type() == ondemand::number_type::unsigned_integer) {
    out = number.get_uint64();
    return true;
  }
  if (number.get_number_type() != ondemand::number_type::signed_integer || number.get_int64() < 0) return false;
  out = static_cast<std::uint64_t>(number.get_int64());
  return true;
}

bool flag(Value& value, bool& out) {
  return kind_of(value) == Kind::boolean && value.get_bool().get(out) == simdjson::SUCCESS;
}

// Attachment {name, text} and Alt {model, content, stats}: two required texts, the rest kept as is.
bool two_text_record(Value& value, int depth, std::string_view first, std::string_view second) {
  bool has_first = false, has_second = false;
  std::string_view ignored;
  bool ok = record_object(value, depth, [&](std::string_view key, Value& v) {
    if (key == first) return has_first = text(v, ignored);
    if (key == second) return has_second = text(v, ignored);
    return any_value(v, depth + 1);
  });
  return ok && has_first && has_second;
}

bool read_message(Value& value, int depth, MessageGlance& out) {
  bool has_id = false, has_role = false, has_content = false;
  std::string_view ignored_text;
  std::optional<std::string_view> ignored_optional;
  bool ignored_flag = false;
  bool ok = record_object(value, depth, [&](std::string_view key, Value& v) {
    if (key == "id") return has_id = text(v, ignored_text);
    if (key == "role") return has_role = text(v, out.role);
    if (key == "content") return has_content = text(v, out.content);
    if (key == "reasoning") return text(v, ignored_text);
    if (key == "images") return each_item(v, depth + 1, [&](Value& item) { return unread_text(item); });
    if (key == "files")
      return each_item(v, depth + 1, [&](Value& item) { return two_text_record(item, depth + 2, "name", "text"); });
    if (key == "alts")
      return each_item(v, depth + 1, [&](Value& item) { return two_text_record(item, depth + 2, "model", "content"); });
    if (key == "model" || key == "error") return optional_text(v, ignored_optional);
    if (key == "cut") return flag(v, ignored_flag);
    return any_value(v, depth + 1);  // stats and unknown keys
  });
  return ok && has_id && has_role && has_content;
}

bool read_chat(Value& root, ChatGlance& out) {
  bool has_id = false, has_title = false, has_model = false, has_created = false, has_updated = false,
       has_messages = false;
  std::uint64_t ignored_number = 0;
  std::optional<std::string_view> ignored_optional;
  bool ok = record_object(root, 1, [&](std::string_view key, Value& v) {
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
      return has_messages = each_item(v, 2, [&](Value& item) {
               return read_message(item, 3, out.messages.emplace_back());
             });
    }
    return any_value(v, 2);
  });
  return ok && has_id && has_title && has_model && has_created && has_updated && has_messages;
}

}  // namespace

struct GlanceReader::Parser {
  ondemand::parser parser;
  simdjson::padded_string copy;  // for a text without room for the reader's padding past its end
};

GlanceReader::GlanceReader() : parser_(std::make_unique<Parser>()) {}
GlanceReader::~GlanceReader() = default;

const ChatGlance* GlanceReader::read_common_form(const std::string& text) {
  simdjson::padded_string_view padded(text.data(), text.size(), text.capacity());
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
    parser_->copy = simdjson::padded_string(text);
    padded = parser_->copy;
  }
  ondemand::document doc;
  if (parser_->parser.iterate(padded).get(doc) != simdjson::SUCCESS) return nullptr;
  Value root;
  if (doc.get_value().get(root) != simdjson::SUCCESS) return nullptr;
  glance_.folder.reset();
  glance_.pinned = false;
  // What follows the chat's object (a second value, a stray character) is the strict reader's to refuse.
  if (!read_chat(root, glance_) || doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return nullptr;
  return &glance_;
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
