#include "chat/chat_pictures.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/folders.hpp"
#include "base/json.hpp"
#include "base/json_placeholders.hpp"
#include "base/minisign.hpp"
#include "base/unique_fd.hpp"
#include "chat/chat_keep.hpp"
#include "chat/chat_store.hpp"
#include "chat/picture_cuts.hpp"

namespace velmor {

// Where the pictures lie in a chat file (named: `ChatWithPictures` holds them).

struct PictureFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const PictureFileIdentity&) const = default;
};

struct PictureIndex {
  PictureFileIdentity file;
  bool usable = true;  // false: the file cannot be indexed, and is read whole
  std::uint64_t updated = 0;
  std::vector<PictureSpan> all;  // every picture, in the file's order
  struct Pictures {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::unordered_map<std::string, Pictures> pictures;  // in `all`, by message id; the first message of an id
};

struct OpenPictureChat {
  UniqueFd fd;
  PictureFileIdentity identity;
};

namespace {

namespace ondemand = simdjson::ondemand;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

PictureFileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A chat file as the store's readers take it: a regular file, never a link. Of any size: what is read of it
// whole is its text without its pictures, which has the size cap.
std::optional<OpenPictureChat> open_chat_file(const fs::path& path) {
  struct stat st {};
  UniqueFd fd = open_regular_file(path, st, O_RDONLY | O_NOFOLLOW);
  if (fd.fd < 0) return std::nullopt;
  return OpenPictureChat{std::move(fd), identity_of(st)};
}

bool index_message(ondemand::object message, const TextWithoutPictures& cut, PictureIndex& out) {
  std::optional<std::string> id;
  bool has_images = false;
  const std::size_t first = out.all.size();
  for (auto field : message) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (key == "id") {
      std::string_view value;
      if (id || field.value().get_string().get(value) != simdjson::SUCCESS) return false;
      id.emplace(value);
    } else if (key == "images") {
      ondemand::array items;
      if (has_images || field.value().get_array().get(items) != simdjson::SUCCESS) return false;
      has_images = true;
      for (auto item : items) {
        // Each picture's string was left empty where it stood; the cut made there tells where it lies.
        std::string_view raw;
        std::string_view value;
        if (item.raw_json_token().get(raw) != simdjson::SUCCESS || item.get_string().get(value) != simdjson::SUCCESS ||
            !value.empty())
          return false;
        const auto at = static_cast<std::uint64_t>(raw.data() - cut.text.data()) + 1;
        auto found = std::lower_bound(cut.cuts.begin(), cut.cuts.end(), at,
                                      [](const PictureCut& c, std::uint64_t place) { return c.at < place; });
        if (found == cut.cuts.end() || found->at != at) return false;
        out.all.push_back(found->span);
      }
    }
  }
  if (id && out.all.size() > first) out.pictures.emplace(std::move(*id), PictureIndex::Pictures{first, out.all.size() - first});
  return true;
}

// One pass over the file's text without its pictures: where each message's pictures lie. Nothing when the file
// is not a chat object of the writer's form (such a file is not served from).
std::optional<PictureIndex> index_chat_text(const OpenPictureChat& chat, const TextWithoutPictures& cut) {
  ondemand::parser parser;
  ondemand::document doc;
  simdjson::padded_string_view text(cut.text.data(), cut.text.size(), cut.text.capacity());
  if (parser.iterate(text).get(doc) != simdjson::SUCCESS) return std::nullopt;
  ondemand::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  PictureIndex out;
  out.file = chat.identity;
  bool has_messages = false;
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    if (key == "updated") {
      if (field.value().get_uint64().get(out.updated) != simdjson::SUCCESS) return std::nullopt;
    } else if (key == "messages") {
      ondemand::array messages;
      if (has_messages || field.value().get_array().get(messages) != simdjson::SUCCESS) return std::nullopt;
      has_messages = true;
      for (auto item : messages) {
        ondemand::object message;
        if (item.get_object().get(message) != simdjson::SUCCESS || !index_message(message, cut, out))
          return std::nullopt;
      }
    }
  }
  if (!has_messages || out.all.size() != cut.cuts.size()) return std::nullopt;
  return out;
}

// Whether the pictures the cutter left to the JSON reader read as JSON strings, as a whole file's reader takes
// them.
bool unchecked_pictures_read(int fd, const TextWithoutPictures& cut) {
  for (const auto& c : cut.cuts) {
    if (!c.unchecked) continue;
    std::string text(static_cast<std::size_t>(c.span.length), '\0');
    if (!read_at(fd, text.data(), c.span.length, c.span.offset)) return false;
    auto value = parse_json("\"" + text + "\"");
    if (!value || !value->is_string()) return false;
  }
  return true;
}

// The indexes of the chats whose pictures were read last. Lock rules: `lock_` guards the table only and is
// never held across file work; `build_lock_` is held across one file's pass, so that a page asking for sixty
// pictures at once reads the chat once, not sixty times. `read_chat` takes `build_lock_` under a chat's lock in
// the chat store, so neither is ever held while that one is taken. Nothing else is taken under either.
class PictureIndexCell {
 public:
  std::shared_ptr<const PictureIndex> index_of(std::string_view chat, const OpenPictureChat& file) {
    if (auto known = find(chat, file.identity)) return usable(known);
    std::lock_guard building(build_lock_);
    if (auto known = find(chat, file.identity)) return usable(known);
    auto built = build_index(file);
    // A file that cannot be indexed is remembered too, so that the list and search do not try it again.
    if (!built) built = PictureIndex{.file = file.identity, .usable = false};
    auto shared = std::make_shared<const PictureIndex>(std::move(*built));
    std::lock_guard guard(lock_);
    ++builds_;
    store(chat, shared);
    return usable(shared);
  }
  // The index of the file, when it is known; nothing is read.
  std::shared_ptr<const PictureIndex> known(std::string_view chat, const PictureFileIdentity& identity) {
    return usable(find(chat, identity));
  }
  // An index found otherwise than by reading the file: in the text just written to it.
  void remember(std::string_view chat, PictureIndex index) {
    auto shared = std::make_shared<const PictureIndex>(std::move(index));
    std::lock_guard guard(lock_);
    store(chat, shared);
  }
  std::size_t builds() {
    std::lock_guard guard(lock_);
    return builds_;
  }

 private:
  // An index is a few kilobytes: enough are kept for every picture chat a search goes through.
  static constexpr std::size_t KEPT = 256;
  struct Entry {
    std::shared_ptr<const PictureIndex> index;
    std::uint64_t used = 0;
  };
  static std::shared_ptr<const PictureIndex> usable(std::shared_ptr<const PictureIndex> index) {
    return index && index->usable ? index : nullptr;
  }
  static std::optional<PictureIndex> build_index(const OpenPictureChat& file) {
    auto cut = cut_pictures(file.fd.fd, static_cast<std::uint64_t>(file.identity.size), CHAT_FILE_CAP);
    if (!cut || !unchecked_pictures_read(file.fd.fd, *cut)) return std::nullopt;
    return index_chat_text(file, *cut);
  }
  void store(std::string_view chat, std::shared_ptr<const PictureIndex> index) {
    // A reader that indexed the file before a write replaced it does not put back its older index.
    if (auto it = entries_.find(chat); it != entries_.end() && it->second.index->file.modified_ns > index->file.modified_ns)
      return;
    if (entries_.size() >= KEPT && !entries_.contains(chat)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(std::string(chat), Entry{std::move(index), ++clock_});
  }
  std::shared_ptr<const PictureIndex> find(std::string_view chat, const PictureFileIdentity& identity) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(chat);
    if (it == entries_.end() || it->second.index->file != identity) return nullptr;
    it->second.used = ++clock_;
    return it->second.index;
  }

  std::mutex lock_;
  std::mutex build_lock_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t clock_ = 0;
  std::size_t builds_ = 0;
};
PictureIndexCell PICTURE_INDEXES;

std::optional<std::string> read_span(int fd, const PictureSpan& span) {
  std::string text(span.length, '\0');
  if (!read_at(fd, text.data(), span.length, span.offset)) return std::nullopt;
  if (!span.escaped) return text;
  auto value = parse_json("\"" + text + "\"");
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A chat's stored pictures as of one moment: the side file of a request that has not settled, then the file.
// The side file is read before the chat file is opened: a settle writes the chat file before it removes the
// side file, so a side file that is gone has its pictures in the chat file opened after it.
class StoredPictures {
 public:
  // `side`: the side file is read too.
  explicit StoredPictures(std::string_view chat, bool side = true) {
    if (!is_valid_chat_id(chat)) return;
    if (side)
      if (auto raw = read_chat_bytes(side_file_of(chats_dir(), chat)))
        if (auto kept = read_record_text<KeptTurn>(*raw)) side_ = std::move(*kept);
    if (auto file = open_chat_file(chats_dir() / (std::string(chat) + ".json")))
      file_ = std::make_shared<const OpenPictureChat>(std::move(*file));
    if (file_) index_ = PICTURE_INDEXES.index_of(chat, *file_);
    // A side file whose stamp is not above the chat's `updated` is spent: the chat file holds it.
    if (side_ && (!index_ || side_->updated <= index_->updated)) side_.reset();
  }

  // The pictures of the message `id` as a request sends them (none when it has none): one without escapes as
  // its place in the open file, whose JSON text it is as it stands; one with escapes read and decoded.
  std::expected<std::vector<SentPicture>, std::string> sent_of(std::string_view id) const {
    std::vector<SentPicture> out;
    if (const Message* m = side_message(id)) {
      for (const auto& url : m->images) out.push_back(own_picture(url));
      return out;
    }
    for (const auto& span : find_spans(id)) {
      if (span.escaped) {
        auto read = read_span(file_->fd.fd, span);
        if (!read) return std::unexpected("E_PICTURE");
        out.push_back(own_picture(std::move(*read)));
        continue;
      }
      out.push_back(SentPicture{.owner = file_, .verbatim = true, .fd = file_->fd.fd, .offset = span.offset,
                                .length = static_cast<std::size_t>(span.length)});
    }
    return out;
  }

  std::optional<std::string> picture(std::string_view id, std::size_t n) const {
    if (const Message* m = side_message(id)) {
      if (n < m->images.size()) return m->images[n];
      return std::nullopt;
    }
    auto spans = find_spans(id);
    if (n >= spans.size()) return std::nullopt;
    return read_span(file_->fd.fd, spans[n]);
  }

 private:
  // The side file's question or answer `id`, when it holds pictures.
  const Message* side_message(std::string_view id) const {
    if (!side_) return nullptr;
    for (const auto* m : {side_->question ? &*side_->question : nullptr, side_->answer ? &*side_->answer : nullptr})
      if (m && m->id == id && !m->images.empty()) return m;
    return nullptr;
  }

  std::span<const PictureSpan> find_spans(std::string_view id) const {
    if (!index_) return {};
    auto it = index_->pictures.find(std::string(id));
    if (it == index_->pictures.end()) return {};
    return std::span(index_->all).subspan(it->second.first, it->second.count);
  }

  std::optional<KeptTurn> side_;
  std::shared_ptr<const OpenPictureChat> file_;
  std::shared_ptr<const PictureIndex> index_;
};

struct DataUrl {
  std::string_view mime;
  bool base64 = false;
  std::string_view data;
};

std::optional<DataUrl> split_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  url.remove_prefix(5);
  auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(0, comma);
  DataUrl out;
  out.data = url.substr(comma + 1);
  if (meta.ends_with(";base64")) {
    out.base64 = true;
    meta.remove_suffix(7);
  }
  out.mime = meta.substr(0, meta.find(';'));
  return out;
}

// Pictures the page draws: raster types only, so nothing served here is a document that could run a script.
bool is_raster_picture(std::string_view mime) {
  static constexpr std::string_view TYPES[] = {"image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp",
                                               "image/avif"};
  return std::find(std::begin(TYPES), std::end(TYPES), mime) != std::end(TYPES);
}

}  // namespace

std::string picture_address(std::string_view chat, std::string_view message, std::size_t index) {
  std::string out(PICTURE_URI_PREFIX);
  append_encoded(out, chat);
  out.push_back('/');
  append_encoded(out, message);
  out.push_back('/');
  out += std::to_string(index);
  return out;
}

std::optional<PictureAddress> parse_picture_path(std::string_view path) {
  if (!path.starts_with(PICTURE_PATH_PREFIX)) return std::nullopt;
  path.remove_prefix(PICTURE_PATH_PREFIX.size());
  auto first = path.find('/');
  auto last = path.rfind('/');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  auto chat = decoded(path.substr(0, first));
  auto message = decoded(path.substr(first + 1, last - first - 1));
  std::string_view number = path.substr(last + 1);
  if (!chat || !is_valid_chat_id(*chat) || !message || message->empty()) return std::nullopt;
  if (number.empty() || number.size() > 6 || (number.size() > 1 && number[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return PictureAddress{std::move(*chat), std::move(*message), index};
}

std::optional<PictureAddress> parse_picture_address(std::string_view uri) {
  if (!uri.starts_with(PICTURE_URI_PREFIX)) return std::nullopt;
  uri.remove_prefix(PICTURE_URI_PREFIX.size() - PICTURE_PATH_PREFIX.size());
  return parse_picture_path(uri);
}

std::expected<std::string, std::string> stored_picture(const PictureAddress& address) {
  auto picture = StoredPictures(address.chat).picture(address.message, address.index);
  if (!picture) return std::unexpected("E_NOT_FOUND");
  return std::move(*picture);
}

std::expected<ServedPicture, std::string> serve_picture(std::string_view path) {
  auto address = parse_picture_path(path);
  if (!address) return std::unexpected("E_NOT_FOUND");
  auto url = stored_picture(*address);
  if (!url) return std::unexpected(url.error());
  auto parts = split_data_url(*url);
  if (!parts || !parts->base64 || !is_raster_picture(parts->mime)) return std::unexpected("E_PICTURE");
  auto bytes = base64_decode(parts->data);
  if (!bytes) return std::unexpected("E_PICTURE");
  return ServedPicture{std::string(parts->mime), std::move(*bytes)};
}

namespace {

// The file's bytes but its pictures' strings, which are left empty; with room for the glance reader's padding.
std::optional<std::string> text_without_pictures(const OpenPictureChat& file, const PictureIndex& index) {
  std::uint64_t kept = static_cast<std::uint64_t>(file.identity.size);
  for (const auto& span : index.all) kept -= std::min(kept, span.length);
  std::string text;
  text.reserve(static_cast<std::size_t>(kept) + simdjson::SIMDJSON_PADDING);
  std::uint64_t at = 0;
  auto copy_to = [&](std::uint64_t end) {
    if (end < at) return false;
    const std::size_t length = static_cast<std::size_t>(end - at);
    const std::size_t from = text.size();
    text.resize(from + length);
    bool read = read_at(file.fd.fd, text.data() + from, length, at);
    at = end;
    return read;
  };
  for (const auto& span : index.all) {
    if (!copy_to(span.offset)) return std::nullopt;
    at = span.offset + span.length;
  }
  if (!copy_to(static_cast<std::uint64_t>(file.identity.size))) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Chat> read_chat_file_without_pictures(const fs::path& path) {
  auto file = open_chat_file(path);
  if (!file) return std::nullopt;
  auto index = PICTURE_INDEXES.index_of(path.stem().native(), *file);
  if (!index) return read_chat_file(path);  // not in the form the index reads: the strict reader decides
  auto text = text_without_pictures(*file, *index);
  if (!text) return std::nullopt;
  auto chat = read_chat_text(*text);
  if (!chat) return std::nullopt;
  return std::move(*chat);
}

// A chat file smaller than this is read whole by the list and search: finding its pictures would cost more.
constexpr std::uint64_t GLANCE_WHOLE_BELOW = 1 << 20;

std::optional<std::string> read_chat_text_for_glance(const fs::path& path) {
  auto file = open_chat_file(path);
  if (!file) return std::nullopt;
  if (auto index = PICTURE_INDEXES.known(path.stem().native(), file->identity))
    return text_without_pictures(*file, *index);
  const auto size = static_cast<std::uint64_t>(file->identity.size);
  if (size < GLANCE_WHOLE_BELOW) return read_chat_bytes(path);
  // A file that may hold pictures has them found once, to be left out by this reader and the next ones.
  if (auto index = PICTURE_INDEXES.index_of(path.stem().native(), *file)) return text_without_pictures(*file, *index);
  if (size <= CHAT_FILE_CAP) return read_chat_bytes(path);
  return std::nullopt;
}

struct ChatWithPictures::Held {
  OpenPictureChat file;
  std::shared_ptr<const PictureIndex> index;
  JsonPlaceholders placeholders;  // of each picture's place in `index->all`
};

std::optional<ChatWithPictures> ChatWithPictures::read(const fs::path& path) {
  ChatWithPictures out;
  auto file = open_chat_file(path);
  auto index = file ? PICTURE_INDEXES.index_of(path.stem().native(), *file) : nullptr;
  auto chat = index ? read_chat_file_without_pictures(path) : read_chat_file(path);
  if (!chat) return std::nullopt;
  out.chat = std::move(*chat);
  if (!index) return out;
  auto held = std::make_shared<Held>(Held{std::move(*file), index, JsonPlaceholders()});
  // The pictures left empty by the read are the index's, in the same order.
  std::size_t next = 0;
  for (auto& m : out.chat.messages)
    for (auto& image : m.images) image = held->placeholders.of(next++);
  if (next != index->all.size()) return std::nullopt;
  out.held_ = std::move(held);
  return out;
}

std::expected<void, std::string> ChatWithPictures::write(const fs::path& path) const {
  const JsonPlaceholders placeholders = held_ ? held_->placeholders : JsonPlaceholders();
  const std::size_t stored = held_ ? held_->index->all.size() : 0;
  PictureIndex index;
  index.updated = chat.updated;
  std::size_t first = 0;
  for (const auto& m : chat.messages) {
    if (!m.images.empty()) index.pictures.emplace(m.id, PictureIndex::Pictures{first, m.images.size()});
    first += m.images.size();
  }
  Json value = to_json_value(chat);
  // The pictures not in the file read stand as placeholders too, numbered after its own, their text taken out.
  std::vector<std::string> held_here;
  for (auto& m : value["messages"]) {
    if (!m.contains("images")) continue;
    for (auto& image : m["images"]) {
      auto& url = image.get_ref<std::string&>();
      if (placeholders.holds(url)) continue;
      held_here.push_back(std::move(url));
      image = placeholders.of(stored + held_here.size() - 1);
    }
  }
  const std::string text = to_pretty(value);
  auto written = write_atomic_with(path, [&](int fd) {
    std::uint64_t at = 0;
    auto put = [&](std::string_view bytes) {
      at += bytes.size();
      return write_fully(fd, bytes);
    };
    int error = 0;
    std::string_view rest = placeholders.cut(text, [&](std::string_view before, std::size_t n) {
      if (error || (error = put(before)) || (error = put("\""))) return;
      if (n < stored) {
        const PictureSpan& span = held_->index->all[n];
        index.all.push_back(PictureSpan{at, span.length, span.escaped});
        at += span.length;
        error = copy_fully(held_->file.fd.fd, span.offset, span.length, fd);
      } else if (n - stored < held_here.size()) {
        std::string quoted;
        append_json_string(quoted, held_here[n - stored]);
        const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
        index.all.push_back(PictureSpan{at, inner.size(), inner.find('\\') != std::string_view::npos});
        error = put(inner);
      } else {
        error = EIO;
      }
      if (!error) error = put("\"");
    });
    if (!error) error = put(rest);
    struct stat st {};
    if (!error && ::fstat(fd, &st) != 0) error = errno;
    if (!error) index.file = identity_of(st);
    return error;
  });
  if (!written) return written;
  PICTURE_INDEXES.remember(path.stem().native(), std::move(index));
  return {};
}

void address_pictures(Chat& chat) {
  for (auto& m : chat.messages)
    for (std::size_t i = 0; i < m.images.size(); ++i) m.images[i] = picture_address(chat.id, m.id, i);
}

std::expected<void, std::string> take_addressed_pictures(std::string_view chat, std::vector<Message>& messages) {
  std::optional<StoredPictures> stored;
  for (auto& m : messages)
    for (auto& image : m.images) {
      if (image.starts_with("data:")) continue;
      auto address = parse_picture_address(image);
      if (!address || address->chat != chat) return std::unexpected("E_PICTURE");
      if (!stored) stored.emplace(chat);
      auto picture = stored->picture(address->message, address->index);
      if (!picture) return std::unexpected("E_PICTURE");
      image = std::move(*picture);
    }
  return {};
}

std::expected<void, std::string> take_addressed_pictures(std::string_view chat, Message& message) {
  std::vector<Message> one{std::move(message)};
  auto taken = take_addressed_pictures(chat, one);
  message = std::move(one.front());
  return taken;
}

std::expected<std::vector<std::vector<SentPicture>>, std::string> sent_pictures(std::vector<Message>& messages,
                                                                                std::string_view id,
                                                                                const Message* question) {
  const StoredPictures stored(id, question == nullptr);
  std::vector<std::vector<SentPicture>> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (question && m.id == question->id && !question->images.empty()) {
      std::vector<SentPicture> own;
      for (const auto& url : question->images) own.push_back(own_picture(url));
      m.images.clear();
      out.push_back(std::move(own));
      continue;
    }
    auto pictures = stored.sent_of(m.id);
    if (!pictures) return std::unexpected(pictures.error());
    if (pictures->empty()) {
      // An address of a picture of this chat is that picture; a picture the question cannot carry refuses it,
      // rather than letting the model answer without it.
      for (auto& image : m.images) {
        if (image.starts_with("data:")) {
          pictures->push_back(own_picture(std::move(image)));
          continue;
        }
        auto address = parse_picture_address(image);
        if (!address || address->chat != id) return std::unexpected("E_PICTURE");
        auto picture = stored.picture(address->message, address->index);
        if (!picture) return std::unexpected("E_PICTURE");
        pictures->push_back(own_picture(std::move(*picture)));
      }
    }
    m.images.clear();
    out.push_back(std::move(*pictures));
  }
  return out;
}

#ifdef VELMOR_TEST_HOOKS
std::size_t picture_index_builds_for_tests() { return PICTURE_INDEXES.builds(); }
#endif

}  // namespace velmor
