// `chat_list` and `chat_search` over 10,000 chats of 20 messages each, beside `grep -rli` over the same
// folder in the same run, round by round (`ratio` = our time / grep's). The listing is timed with an
// empty summary cache (cold) and a full one (warm).
// Before any timing every query's answer is checked against what the folder was built to hold.
// The system's file cache is warm for both: the files were just written and are read in every round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "chat/chat_list.hpp"
#include "chat/chat_records.hpp"
#include "chat/chat_store.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CHATS = 10'000;
constexpr int MESSAGES = 20;

struct Query {
  const char* name;
  const char* text;
  int expected;  // chats holding it
};

// Words put into a known share of the chats: every 100th, every 50th (in the title only), every 40th,
// every 100th (Uyghur, a script without letter case).
constexpr const char* RARE_WORD = "zanzibar";
constexpr const char* TITLE_WORD = "itinerary";
constexpr const char* TURKISH_WORD = "çalışmalar";
constexpr const char* UYGHUR_WORD = "ئۇيغۇرچە";

const Query QUERIES[] = {
    {"rare_ascii", "Zanzibar", CHATS / 100},
    {"absent_ascii", "qwertyuiop", 0},
    {"title_only", "ITINERARY", CHATS / 50},
    {"every_title", "CHAT", CHATS},  // no message holds it: every content is lower-cased, then the title
    {"non_ascii", "Çalışmalar", CHATS / 40},
    {"caseless", "ئۇيغۇرچە", CHATS / 100},
};

struct Folder {
  testing::TempHome home;
  fs::path chats;
  std::uint64_t bytes = 0;
};

std::string sentence(std::mt19937& rng, int words) {
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> v{"the", "model", "answer", "question", "please", "explain", "because", "file",
                               "merhaba", "dünya", "مرحبا", "بالعالم", "Καλημέρα", "κόσμε", "rapid", "engine"};
    for (int i = 0; i < 2000; ++i) v.push_back("w" + std::to_string(i * 7919 % 10007));
    return v;
  }();
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += (i % 13 == 0) ? ".\n" : " ";
    out += vocabulary[pick(rng)];
  }
  return out;
}

Folder& folder() {
  static std::unique_ptr<Folder> built = [] {
    auto f = std::make_unique<Folder>();
    f->chats = chats_dir();
    std::mt19937 rng(42);
    for (int i = 0; i < CHATS; ++i) {
      Chat chat;
      chat.id = "chat-" + std::to_string(i);
      chat.title = "Chat " + std::to_string(i) + (i % 50 == 7 ? std::string(" ") + TITLE_WORD : "");
      chat.model = "qwen2.5-7b";
      chat.created = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
      chat.updated = chat.created + static_cast<std::uint64_t>(rng() % 100000);
      chat.pinned = i % 97 == 0;
      for (int m = 0; m < MESSAGES; ++m) {
        Message msg;
        msg.id = chat.id + "-" + std::to_string(m);
        msg.role = m % 2 ? "assistant" : "user";
        msg.content = sentence(rng, m % 2 ? 80 : 20);
        if (m == 11 && i % 100 == 3) msg.content += std::string(" ") + RARE_WORD + " trip";
        if (m == 16 && i % 40 == 5) msg.content += std::string(" ") + TURKISH_WORD;
        if (m == 5 && i % 100 == 61) msg.content += std::string(" ") + UYGHUR_WORD;
        if (m % 2) {
          msg.model = chat.model;
          msg.stats = Json{{"timings", {{"predicted_n", 120}, {"predicted_ms", 950.5}}}, {"usage", {{"total_tokens", 300}}}};
        }
        chat.messages.push_back(std::move(msg));
      }
      std::string text = to_pretty(to_json_value(chat));
      f->bytes += text.size();
      testing::write_text(f->chats / (chat.id + ".json"), text);
    }
    return f;
  }();
  return *built;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_grep(const char* text, int* count) {
  std::string command = std::string("grep -rli -- '") + text + "' '" + folder().chats.string() + "' | wc -l";
  auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  int n = -1;
  if (pipe) {
    if (std::fscanf(pipe, "%d", &n) != 1) n = -1;
    ::pclose(pipe);
  }
  double elapsed = seconds_since(start);
  if (count) *count = n;
  return elapsed;
}

void chat_list(benchmark::State& state) {
  Folder& f = folder();
  double warm_total = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    CHAT_SUMMARIES.with([](SummaryCache& cache) { cache.clear(); });
    auto start = Clock::now();
    auto cold = list_chats();
    double cold_s = seconds_since(start);
    start = Clock::now();
    auto warm = list_chats();
    double warm_s = seconds_since(start);
    if (cold.size() != CHATS || warm.size() != CHATS || !cold.front().pinned) state.SkipWithError("listing is wrong");
    state.SetIterationTime(cold_s);
    warm_total += warm_s;
    ++rounds;
  }
  double warm_ms = warm_total / static_cast<double>(rounds) * 1e3;
  state.counters["warm_ms"] = warm_ms;
  state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
  state.SetLabel("manual time = cold listing; warm_ms = listing with every summary cached");
}
BENCHMARK(chat_list)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void chat_search(benchmark::State& state, const Query& query) {
  folder();
  int grep_count = 0;
  (void)time_grep(query.text, &grep_count);
  auto found = search_chats(query.text);
  if (static_cast<int>(found.size()) != query.expected) {
    state.SkipWithError(("search found " + std::to_string(found.size()) + ", expected " + std::to_string(query.expected)).c_str());
    return;
  }
  double ours_total = 0, grep_total = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = search_chats(query.text);
    double ours = seconds_since(start);
    state.SetIterationTime(ours);
    benchmark::DoNotOptimize(result);
    ours_total += ours;
    grep_total += time_grep(query.text, nullptr);
    ++rounds;
  }
  state.counters["matches"] = query.expected;
  state.counters["grep_matches"] = grep_count;
  state.counters["grep_ms"] = grep_total / static_cast<double>(rounds) * 1e3;
  state.counters["ratio"] = ours_total / grep_total;
}
BENCHMARK_CAPTURE(chat_search, rare_ascii, QUERIES[0])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(chat_search, absent_ascii, QUERIES[1])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(chat_search, title_only, QUERIES[2])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(chat_search, every_title, QUERIES[3])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(chat_search, non_ascii, QUERIES[4])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(chat_search, caseless, QUERIES[5])->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
