// Counting tokens with the running engine's own tokenizer (POST /tokenize on its port), with a small cache per
// model, and what the engine's refusals taught about the tokens its chat template and images add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/curl_handles.hpp"
#include "base/json.hpp"

namespace velmor {

// One stream thread's counter: its connection is kept open between counts.
class EngineTokenizer {
 public:
  // `stopped`: the request was stopped; a count under way ends at once, and counts nothing from then on.
  EngineTokenizer(std::uint16_t port, std::optional<std::string> key, std::string model, std::function<bool()> stopped);
  // The text's tokens when this model counted the same text before.
  std::optional<std::size_t> known(std::string_view text) const;
  // The tokens of each text, in one request (the texts joined, their tokens told apart by the pieces' bytes);
  // one request per text from an engine that answers without pieces. Nothing for a text the engine could not
  // count.
  std::vector<std::optional<std::size_t>> count(const std::vector<std::string_view>& texts);

 private:
  std::optional<Json> post(const Json& request);
  std::optional<std::size_t> count_one(std::string_view text);
  std::string url_;
  std::optional<std::string> key_;
  std::string model_;
  std::function<bool()> stopped_;
  bool pieces_ = true;  // the engine tells each token's piece
  CurlEasy easy_;
  CurlMulti multi_;  // holds the open connection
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
