#include "chat/engine_tokens.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "chat/chat_stream.hpp"

namespace velmor {
namespace {

// Texts of a few long chats; a count is a few bytes, so the bound is about the map's own size.
constexpr std::size_t CACHE_ENTRIES = 8192;

// The model's and the text's digests: a model's tokenizer stays with it across the engine's restarts.
struct CacheKey {
  std::size_t model;
  std::size_t digest;
  std::size_t bytes;
  bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const { return k.digest ^ (k.model * 0x9E3779B97F4A7C15ULL) ^ k.bytes; }
};

struct TokenCache {
  std::unordered_map<CacheKey, std::size_t, CacheKeyHash> counts;
  std::deque<CacheKey> order;  // oldest first, for eviction
  std::uint64_t learned_generation = 0;
  LearnedTokens learned;
};

// Never destroyed: detached stream threads may count while the process ends.
Guarded<TokenCache>& TOKEN_CACHE = *new Guarded<TokenCache>;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& out = *static_cast<std::string*>(user);
  if (out.size() > (64u << 20)) return 0;
  out.append(data, size * count);
  return size * count;
}

CacheKey key_of(std::string_view model, std::string_view text) {
  return CacheKey{std::hash<std::string_view>{}(model), std::hash<std::string_view>{}(text), text.size()};
}

void remember(const CacheKey& key, std::size_t tokens) {
  TOKEN_CACHE.with([&](TokenCache& c) {
    if (!c.counts.emplace(key, tokens).second) return;
    c.order.push_back(key);
    if (c.order.size() > CACHE_ENTRIES) {
      c.counts.erase(c.order.front());
      c.order.pop_front();
    }
  });
}

// A piece's bytes: a text, or a list of byte values when they are not UTF-8 by themselves.
std::size_t piece_bytes(const Json& token) {
  if (!token.is_object()) return 0;
  auto piece = token.find("piece");
  if (piece == token.end()) return 0;
  if (piece->is_string()) return piece->get_ref<const std::string&>().size();
  return piece->is_array() ? piece->size() : 0;
}

}  // namespace

EngineTokenizer::EngineTokenizer(std::uint16_t port, std::optional<std::string> key, std::string model,
                                 std::function<bool()> stopped)
    : url_("http://127.0.0.1:" + std::to_string(port) + "/tokenize"),
      key_(std::move(key)),
      model_(std::move(model)),
      stopped_(std::move(stopped)) {
  init_curl_once();
}

std::optional<std::size_t> EngineTokenizer::known(std::string_view text) const {
  const CacheKey key = key_of(model_, text);
  return TOKEN_CACHE.with([&](TokenCache& c) -> std::optional<std::size_t> {
    auto it = c.counts.find(key);
    if (it == c.counts.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<Json> EngineTokenizer::post(const Json& request) {
  CURL* h = easy_.handle;
  if (!h || !multi_.handle || stopped_()) return std::nullopt;
  CurlHeaderList headers;
  if (!headers.append("Content-Type: application/json; charset=utf-8") || !headers.append("Expect:") ||
      (key_ && !headers.append("Authorization: Bearer " + *key_)))
    return std::nullopt;
  std::string body = to_compact(request);
  std::string answer;
  set_engine_post(h, url_, headers.list, body, 10'000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60'000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // Driven here rather than by curl_easy_perform, so that a stop is seen between short waits.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    MultiMembership membership(multi_.handle, h);
    if (!membership.added) return std::nullopt;
    for (int running = 0;;) {
      if (curl_multi_perform(multi_.handle, &running) != CURLM_OK) break;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.handle, &left))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      if (stopped_()) break;
      curl_multi_poll(multi_.handle, nullptr, 0, 50, nullptr);
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200) return std::nullopt;
  auto parsed = parse_json(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto tokens = parsed->find("tokens");
  if (tokens == parsed->end() || !tokens->is_array()) return std::nullopt;
  return std::move(*tokens);
}

std::optional<std::size_t> EngineTokenizer::count_one(std::string_view text) {
  auto tokens = post({{"content", std::string(text)}});
  if (!tokens) return std::nullopt;
  remember(key_of(model_, text), tokens->size());
  return tokens->size();
}

std::vector<std::optional<std::size_t>> EngineTokenizer::count(const std::vector<std::string_view>& texts) {
  std::vector<std::optional<std::size_t>> out(texts.size());
  if (texts.size() == 1 || !pieces_) {
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = count_one(texts[i]);
    return out;
  }
  if (texts.empty()) return out;
  // Joined as the messages of a prompt are; a token goes to the text where its first byte is, so the tokens
  // of a separator go with the text before it.
  std::string joined;
  std::vector<std::size_t> ends;
  for (const auto& t : texts) {
    if (!joined.empty()) joined += "\n\n";
    joined.append(t);
    ends.push_back(joined.size());
  }
  auto tokens = post({{"content", joined}, {"with_pieces", true}});
  if (!tokens) return out;
  // Plain ids: the texts cannot be told apart in the joined count; each is counted alone, now and later.
  if (std::any_of(tokens->begin(), tokens->end(), [](const Json& t) { return !t.is_object() || !t.contains("piece"); })) {
    pieces_ = false;
    return count(texts);
  }
  std::vector<std::size_t> counts(texts.size(), 0);
  std::size_t at = 0, which = 0;
  for (const Json& token : *tokens) {
    while (which + 1 < ends.size() && at >= ends[which] + 2) ++which;
    ++counts[which];
    at += piece_bytes(token);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out[i] = counts[i];
    remember(key_of(model_, texts[i]), counts[i]);
  }
  return out;
}

LearnedTokens learned_tokens(std::uint64_t generation) {
  return TOKEN_CACHE.with([&](TokenCache& c) { return c.learned_generation == generation ? c.learned : LearnedTokens{}; });
}

void learn_tokens(std::uint64_t generation, LearnedTokens learned) {
  TOKEN_CACHE.with([&](TokenCache& c) {
    if (c.learned_generation != generation) c.learned = {};
    c.learned_generation = generation;
    c.learned.per_request = std::max(c.learned.per_request, learned.per_request);
    c.learned.per_image = std::max(c.learned.per_image, learned.per_image);
    if (learned.ctx > 0) c.learned.ctx = c.learned.ctx > 0 ? std::min(c.learned.ctx, learned.ctx) : learned.ctx;
  });
}

}  // namespace velmor
