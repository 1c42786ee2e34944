// Feeds arbitrary bytes, cut into lines, to the stream thread's reading of answer lines. Each line must be
// read exactly as the plain whole-value reading reads it (tests/chat/stream_line_reference.hpp), the
// stream loop must end with exactly one final event and no empty partial one, and the UTF-8 check must
// agree with ICU's decoder.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "../tests/chat/stream_line_reference.hpp"
#include "chat/chat_stream.hpp"

namespace {

bool icu_valid_utf8(std::string_view bytes) {
  int32_t i = 0, size = static_cast<int32_t>(bytes.size());
  while (i < size) {
    UChar32 c;
    U8_NEXT(bytes.data(), i, size, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::deque<std::string> lines;
  for (std::size_t start = 0; start <= input.size();) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  StreamState streamed, whole;
  for (const auto& line : lines) {
    if (valid_utf8(line) != icu_valid_utf8(line)) __builtin_trap();
    LineOutcome a = apply_stream_line(line, streamed);
    LineOutcome b = reference::apply_line(line, whole);
    if (reference::describe(a, streamed) != reference::describe(b, whole)) __builtin_trap();
    if (a == LineOutcome::done || a == LineOutcome::failed) {
      streamed = {};
      whole = {};
    }
  }

  // The loop over the same lines, each arriving 7 ms after the previous one; a line "stop" asks to stop.
  StreamClock::time_point now{};
  int finals = 0;
  bool after_final = false;
  StreamIo io{
      .now = [&] { return now; },
      .receive =
          [&](StreamClock::time_point) {
            if (lines.empty()) return StreamItem{StreamItem::closed, ""};
            now += std::chrono::milliseconds(7);
            StreamItem item{StreamItem::line, std::move(lines.front())};
            lines.pop_front();
            return item;
          },
      .take_stop = [&] { return !lines.empty() && lines.front() == "stop" && (lines.pop_front(), true); },
      .emit =
          [&](const ChatChunk& chunk) {
            if (after_final) __builtin_trap();
            if (chunk.done) {
              ++finals;
              after_final = true;
              if (!chunk.content.empty() || !chunk.reasoning.empty()) __builtin_trap();
            } else if (chunk.content.empty() && chunk.reasoning.empty()) {
              __builtin_trap();
            }
          },
  };
  run_chat_stream("fuzz", io);
  if (finals != 1) __builtin_trap();
  return 0;
}
