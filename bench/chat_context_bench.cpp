// Time to the first answer text of a chat that fits the engine's context, through `chat_send` and the fake
// llama-server (context 8,192), in the same run two ways, alternating: "whole", the engine's context unknown,
// so the whole conversation is sent as it was before requests were fitted (nothing counted); "fitted", the
// context known, so the request is fitted first (counted when a bound does not already show it fits).
// Chats: a fresh one (one question), and one of 24 turns of 400 + 400 bytes (about 5,200 tokens, more than a
// token per byte lets pass), going on (each request asks a new question: the earlier turns were counted
// before) and cold (every text new each time, as a stored chat opened after a start); and a long cold one of
// 2,000 turns (1.6 MB), where only the newest texts are worth counting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <condition_variable>
#include <mutex>

#include "app/dispatcher.hpp"
#include "base/app_handle.hpp"
#include "chat/chat_request.hpp"
#include "engine/engine_state.hpp"
#include "fakes/fake_engine.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t CTX = 8192;

struct FirstText {
  std::mutex lock;
  std::condition_variable seen;
  std::string req;
  bool arrived = false;
};

// Every text its own (a text counted once is known after, in this process); cold: new for each request and
// each chat size too.
Json conversation(int turns, int question, bool cold) {
  const std::string tag = cold ? std::to_string(turns) + "-" + std::to_string(question) + "-" : "";
  Json messages = Json::array();
  for (int i = 0; i < turns; ++i) {
    const std::string text = tag + std::to_string(i);
    messages.push_back({{"id", "u" + std::to_string(i)}, {"role", "user"}, {"content", text + std::string(400, 'q')}});
    messages.push_back({{"id", "a" + std::to_string(i)}, {"role", "assistant"}, {"content", text + std::string(400, 'a')}});
  }
  messages.push_back({{"id", "q"}, {"role", "user"}, {"content", "Question " + std::to_string(question) + "?"}});
  return messages;
}

// Milliseconds from `chat_send` to the first event with answer text (or the end).
double first_text_ms(FirstText& first, const Json& messages, const std::string& req) {
  {
    std::lock_guard guard(first.lock);
    first.req = req;
    first.arrived = false;
  }
  auto start = Clock::now();
  invoke_handler("chat_send", {{"req", req}, {"messages", messages}, {"options", Json::object()}},
                 [](bool, const std::string&) {});
  std::unique_lock guard(first.lock);
  first.seen.wait(guard, [&] { return first.arrived; });
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  guard.unlock();
  // Let the answer end before the next request, so requests never overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ms;
}

void first_text_whole_against_fitted(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  testing::TempHome home;
  ::setenv("FAKE_LLAMA_RECORD", "/dev/null", 1);
  testing::FakeEngineProcess engine(home.root, {{"ctx", CTX}}, std::nullopt);
  if (!engine.healthy) {
    state.SkipWithError("fake engine did not answer /health");
    return;
  }
  FirstText first;
  install_app_handle(AppHandle{.emit =
                                   [&first](const std::string&, const std::string& payload) {
                                     Json chunk = Json::parse(payload);
                                     std::lock_guard guard(first.lock);
                                     if (chunk["req"] != first.req || first.arrived) return;
                                     if (chunk["content"] == "" && !chunk["done"].get<bool>()) return;
                                     if (chunk["done"].get<bool>() && !chunk["error"].is_null())
                                       std::fprintf(stderr, "error: %s\n", chunk["error"].dump().c_str());
                                     first.arrived = true;
                                     first.seen.notify_all();
                                   },
                               .show_main = [] {}});
  std::vector<double> whole, fitted;
  int question = 0;
  auto one = [&](std::uint32_t ctx) {
    set_engine_for_tests(engine.port, std::nullopt, "test-model", "cpu", ctx);
    ++question;
    return first_text_ms(first, conversation(turns, question, cold), "bench-" + std::to_string(question));
  };
  // Untimed: one-time costs (library set-up, first threads and connections).
  one(0);
  one(CTX);
  for (auto _ : state) {
    whole.push_back(one(0));
    fitted.push_back(one(CTX));
  }
  install_app_handle(AppHandle{});
  engine_stop();
  // Medians: the machine's other work makes single requests slow now and then.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["whole_ms"] = median(whole);
  state.counters["fitted_ms"] = median(fitted);
  state.counters["fitted_over_whole"] = median(fitted) / median(whole);
}
BENCHMARK(first_text_whole_against_fitted)
    ->ArgNames({"turns", "cold"})
    ->Args({0, 0})
    ->Args({24, 0})
    ->Args({24, 1})
    ->Args({2000, 1})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
