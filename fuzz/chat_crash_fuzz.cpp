// Crash sequences chosen by the input: its first byte is the file step the kill comes after (past the
// sequence's last step: no kill), each further byte one choice of what the user does next (the chat writer
// tests' runner and model, tests/chat/crash_run.hpp). After the next start, nothing the user was shown and
// the store wrote is lost and nothing older comes back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "chat/crash_run.hpp"
#include "support/temp_home.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::testing;
  // One data folder for the whole run: each sequence starts by emptying its chats.
  static TempHome home(TempHome::Where::memory);
  if (size == 0) return 0;
  // Enough actions for the longest input libFuzzer makes here; the input's end ends the sequence first.
  constexpr std::size_t MAX_ACTIONS = 256;
  auto failure = CrashRun(Choices(std::span(data + 1, size - 1)), data[0]).run(MAX_ACTIONS);
  if (failure) {
    std::fprintf(stderr, "chat_crash: kill after step %u: %s\n", unsigned{data[0]}, failure->c_str());
    __builtin_trap();
  }
  return 0;
}
