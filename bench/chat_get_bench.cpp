// `chat_get` of a stored chat of about 5 MB (4,800 Markdown messages, as bench/long_chat.mjs stores it), whole
// and with only its newest 120 messages (`last`, as the page opens a chat), and the steps of the whole answer
// one by one: reading the file, parsing it, reading the record, making the reply's JSON and its text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/record.hpp"
#include "chat/chat_records.hpp"
#include "chat/chat_store.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

constexpr int MESSAGES = 4800;
constexpr const char* ID = "long";

std::string words(int seed, int n) {
  static const char* const list[] = {"lantern", "river", "keeper", "market", "bridge", "evening", "ledger", "wick",
                                     "oil",     "gate",  "road",   "lamp",   "square", "north",   "wind",   "light"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += list[(seed * 7 + i * 13 + (seed * i) % 11) % 16];
  }
  return out;
}

struct Stored {
  testing::TempHome home;
  std::string path;
  std::size_t bytes = 0;
};

Stored& stored() {
  static std::unique_ptr<Stored> built = [] {
    auto s = std::make_unique<Stored>();
    Chat chat{.id = ID, .title = "Long", .model = "m", .created = 1, .updated = 2};
    for (int i = 0; i < MESSAGES; ++i) {
      Message m{.id = std::string(ID) + "-m" + std::to_string(i)};
      m.role = i % 2 ? "assistant" : "user";
      m.content = i % 2 ? "Note " + std::to_string(i) + ". The **" + words(i, 2) + "** comes first: " + words(i + 3, 30) +
                              ".\n\n## The " + words(i + 5, 3) + "\n\n" + words(i + 6, 90) + "\n\n- the " + words(i + 9, 6) +
                              "\n- " + words(i + 12, 9) + "\n\n```python\ndef lamps(roads):\n    return 1\n```\n\n" +
                              words(i + 13, 100) + "."
                        : "Note " + std::to_string(i) + ". Tell me about the " + words(i, 6) + "?";
      if (i % 2) {
        m.model = "m";
        m.stats = Json{{"usage", {{"prompt_tokens", 900}, {"completion_tokens", 400}}},
                       {"timings", {{"predicted_n", 400}, {"predicted_ms", 9000}}}};
      }
      chat.messages.push_back(std::move(m));
    }
    (void)save_chat(chat, 1);
    s->path = (chats_dir() / (std::string(ID) + ".json")).string();
    s->bytes = read_chat_bytes(s->path)->size();
    return s;
  }();
  return *built;
}

void chat_get(benchmark::State& state, Json args) {
  stored();
  args["id"] = ID;
  std::size_t reply = 0;
  for (auto _ : state) {
    auto got = testing::invoke("chat_get", args);
    if (!got.ok || got.payload == "null") state.SkipWithError("chat_get failed");
    reply = got.payload.size();
  }
  state.counters["file_MB"] = static_cast<double>(stored().bytes) / 1e6;
  state.counters["reply_MB"] = static_cast<double>(reply) / 1e6;
}
BENCHMARK_CAPTURE(chat_get, whole, Json::object())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chat_get, last_120, Json{{"last", 120}})->Unit(benchmark::kMillisecond);

void read_file(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_chat_bytes(stored().path));
}
BENCHMARK(read_file)->Unit(benchmark::kMillisecond);

void parse(benchmark::State& state) {
  auto text = *read_chat_bytes(stored().path);
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(parse)->Unit(benchmark::kMillisecond);

void read_record_of_chat(benchmark::State& state) {
  auto json = *parse_json(*read_chat_bytes(stored().path));
  for (auto _ : state) benchmark::DoNotOptimize(read_record<Chat>(json));
}
BENCHMARK(read_record_of_chat)->Unit(benchmark::kMillisecond);

void reply_json(benchmark::State& state) {
  auto chat = *read_chat_file(stored().path);
  for (auto _ : state) benchmark::DoNotOptimize(to_json_value(chat));
}
BENCHMARK(reply_json)->Unit(benchmark::kMillisecond);

void reply_text(benchmark::State& state) {
  auto json = to_json_value(*read_chat_file(stored().path));
  for (auto _ : state) benchmark::DoNotOptimize(to_compact(json));
}
BENCHMARK(reply_text)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
