#include "chat/engine_tokens.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace velmor {
namespace {

// Texts of a few long chats; a count is a few bytes, so the bound is about the map's own size.
constexpr std::size_t CACHE_ENTRIES = 8192;

struct CacheKey {
  std::uint64_t generation;
  std::size_t digest;
  std::size_t bytes;
  bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const { return k.digest ^ (k.generation * 0x9E3779B97F4A7C15ULL) ^ k.bytes; }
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

}  // namespace

EngineTokenizer::EngineTokenizer(std::uint16_t port, std::optional<std::string> key, std::uint64_t generation)
    : url_("http://127.0.0.1:" + std::to_string(port) + "/tokenize"), key_(std::move(key)), generation_(generation) {
  init_curl_once();
}

std::optional<std::size_t> EngineTokenizer::count(std::string_view text) {
  const CacheKey key{generation_, std::hash<std::string_view>{}(text), text.size()};
  auto cached = TOKEN_CACHE.with([&](TokenCache& c) -> std::optional<std::size_t> {
    auto it = c.counts.find(key);
    if (it == c.counts.end()) return std::nullopt;
    return it->second;
  });
  if (cached) return cached;

  CURL* h = easy_.handle;
  if (!h) return std::nullopt;
  CurlHeaderList headers;
  if (!headers.append("Content-Type: application/json; charset=utf-8") || !headers.append("Expect:") ||
      (key_ && !headers.append("Authorization: Bearer " + *key_)))
    return std::nullopt;
  std::string request = to_compact(Json{{"content", std::string(text)}});
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60'000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  CURLcode result = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200) return std::nullopt;
  auto parsed = parse_json(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto tokens = parsed->find("tokens");
  if (tokens == parsed->end() || !tokens->is_array()) return std::nullopt;
  const std::size_t n = tokens->size();
  TOKEN_CACHE.with([&](TokenCache& c) {
    if (!c.counts.emplace(key, n).second) return;
    c.order.push_back(key);
    if (c.order.size() > CACHE_ENTRIES) {
      c.counts.erase(c.order.front());
      c.order.pop_front();
    }
  });
  return n;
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
