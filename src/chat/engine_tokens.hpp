// Counting tokens with the running engine's own tokenizer (POST /tokenize on its port), with a small cache per
// engine, and what the engine's refusals taught about the tokens its chat template and images add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/curl_handles.hpp"

namespace velmor {

// One stream thread's counter: its connection is kept open between counts.
class EngineTokenizer {
 public:
  EngineTokenizer(std::uint16_t port, std::optional<std::string> key, std::uint64_t generation);
  // The text's tokens, from the cache when this engine counted the same text before; nothing when the engine
  // could not count it.
  std::optional<std::size_t> count(std::string_view text);

 private:
  std::string url_;
  std::optional<std::string> key_;
  std::uint64_t generation_;
  CurlEasy easy_;
};

// What the refusals of the engine of `generation` taught: the tokens its requests took beyond their estimate,
// per request and per image, and its context as it counts it (a slot's, when it has several); 0 until then.
struct LearnedTokens {
  std::size_t per_request = 0;
  std::size_t per_image = 0;
  std::size_t ctx = 0;
};
LearnedTokens learned_tokens(std::uint64_t generation);
void learn_tokens(std::uint64_t generation, LearnedTokens learned);

}  // namespace velmor
