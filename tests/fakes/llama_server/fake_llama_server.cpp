// A stand-in for llama.cpp's llama-server, for tests. Built as the executable `fake_llama_server`; its
// path reaches the tests as VELMOR_FAKE_LLAMA_SERVER (see tests/fakes/fake_engine.hpp, which also packs it
// into release-like archives as "llama-server").
//
// Command line: the options the application passes are accepted (-m --host --port --no-webui -np --jinja
// --alias -c -ngl -t --mmproj --cache-ram --ctx-checkpoints -ctk -ctv --sleep-idle-seconds --api-key);
// any other option prints "error: invalid argument: <opt>" to stderr and exits 1, like the real program.
// The API key comes from --api-key, else from the environment's LLAMA_API_KEY (when not empty).
// A port that cannot be bound prints "error: couldn't bind HTTP server socket, hostname: <h>, port: <p>"
// to stderr and exits 1.
//
// Behaviour script: a JSON object read from the file named by the environment variable FAKE_LLAMA_SCRIPT,
// else from the -m model file itself when it holds a JSON object (anything else: all defaults). Keys:
//   "stdout", "stderr"   text written as is to the stream at start (include your own "\n")
//   "healthDelayMs"      /health answers `loadingStatus` (default 503) until this long after start (0)
//   "loadingStatus"      status of /health while loading (503)
//   "neverReady"         /health never answers 200 (false)
//   "props"              {"status": n, "body": "raw text"} replaces the /props answer; by default
//                        200 {"default_generation_settings":{"n_ctx":<the context size>},"model_path":<-m as given>,
//                        "modalities":{"vision":<true when --mmproj is given>}}
//   "exitAfterMs"        exit by itself this long after start, before serving when 0
//   "exitCode"           the exit code then (1)
//   "crashSignal"        instead of exiting, kill itself with this signal number
//   "ignoreSigterm"      SIGTERM is ignored (only SIGKILL ends it)
//   "holdBindFailure"    after a failed bind, it exits only once the file "<model>.release.<its pid>" exists, so
//                        a test decides when the end of an engine whose port was taken comes (false)
//   "ctx"                the context size in tokens (default: -c, else 8192; /props reports it)
//   "imageTokens"        tokens one image counts (64)
//   "tokenize"           POST /tokenize behaviour: {"delayMs": n} holds each answer this long, after recording
//                        {"event":"held","path":"/tokenize"}; {"pieces": false} answers plain ids even when asked
//                        for pieces, as an engine that does not tell them
//   "queueBeyondSlots"   as llama-server does, a chat request beyond the -np slots (1 when not given) waits until
//                        an answer ends or its client leaves (false: every request is served at once)
//   "chat"               POST /v1/chat/completions behaviour:
//       "status", "body" a non-200 answer with this body (JSON content type when it parses as JSON)
//       "events"         list of SSE data values: an object is sent compact as "data: <json>", a text as
//                        "data: <text>" (so malformed lines and {"error":...} lines can be scripted)
//       "done"           send "data: [DONE]" after the events (true)
//       "delayMs"        pause before each event (0)
//       "perSecond"      send the events at this rate, paced from the first one (0: no pacing); unlike
//                        "delayMs" it holds above a thousand events a second
//       "hangMs"         after the events keep the connection open this long, until the client leaves (0)
//       "compute"        {"threads": n, "work": w}: before each event, n busy threads each run w rounds of
//                        arithmetic and meet at a spinning barrier, the way llama.cpp's threads compute a
//                        token; an event with "timings" then reports the measured predicted_n, predicted_ms
//                        and predicted_per_second of the content events before it
//     Without "chat" the answer streams the deltas "Hello" and " world", then a chunk with
//     finish_reason "stop", usage and timings (prompt_tokens: the request's count), then [DONE].
//
// Tokens, deterministic: a text counts one token per 4 bytes, rounded up; a chat request counts 3, plus
// per message 4, its text parts and `imageTokens` per image part. A chat request whose count is at least
// the context size is refused, before any scripted answer, as llama-server does: 400 with
//   {"error":{"code":400,"message":"request (N tokens) exceeds the available context size (C tokens), try
//    increasing it","type":"exceed_context_size_error","n_prompt_tokens":N,"n_ctx":C}}
// POST /tokenize {"content": text} answers {"tokens": [...]}, one id per token as counted above; with
// "with_pieces": true each is {"id": n, "piece": the token's 4 bytes (a text, or a list of byte values when
// they are not valid UTF-8 by themselves)}.
// Every endpoint but /health requires "Authorization: Bearer <key>" when a key is set (401 otherwise).
//
// Record: one JSON line per start and per request is appended to the file named by FAKE_LLAMA_RECORD,
// else to "<model>.record.jsonl":
//   {"event":"start","pid":..,"args":[..],"cwd":"..","env":{"LLAMA_API_KEY":..|null,"LD_LIBRARY_PATH":..|null}}
//   {"event":"request","method":"GET","path":"/health","authorization":..|null,"body":".."}
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

struct Options {
  std::string model;
  std::string host = "127.0.0.1";
  int port = 8080;
  int ctx = 0;
  int slots = 1;
  bool mmproj = false;
  std::string key;
};

std::mutex record_lock;
std::string record_path;

void record(const json& line) {
  std::lock_guard guard(record_lock);
  std::ofstream out(record_path, std::ios::app);
  out << line.dump() << "\n";
}

// Writes `text` as a JSON string, as json::dump writes one, ASCII escaped run by run: a body of tens of
// megabytes of pictures took the JSON library longer to write than the rest of its request.
void write_quoted(std::ostream& out, const std::string& text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out << json(text).dump();
    return;
  }
  out << '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.write(text.data() + run, static_cast<std::streamsize>(i - run));
    run = i + 1;
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\b': out << "\\b"; break;
      case '\f': out << "\\f"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out << escaped;
      }
    }
  }
  out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
  out << '"';
}

// A request's line, its body written by `write_quoted`.
void record_request(const httplib::Request& req, const json& authorization) {
  std::string head = json{{"event", "request"}, {"method", req.method}, {"path", req.path}, {"authorization", authorization}}.dump();
  head.pop_back();
  std::lock_guard guard(record_lock);
  std::ofstream out(record_path, std::ios::app | std::ios::binary);
  out << head << ",\"body\":";
  write_quoted(out, req.body);
  out << "}\n";
}

json env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? json(v) : json(nullptr);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json load_script(const std::string& model) {
  std::string path = model;
  if (const char* p = std::getenv("FAKE_LLAMA_SCRIPT"); p && *p) path = p;
  json script = json::parse(read_all(path), nullptr, false);
  return script.is_object() ? script : json::object();
}

const std::set<std::string> VALUE_OPTIONS{"-m",    "--host",  "--port",       "-np",          "--alias",
                                          "-c",    "-ngl",    "-t",           "--mmproj",     "--cache-ram",
                                          "-ctk",  "-ctv",    "--api-key",    "--ctx-checkpoints",
                                          "--sleep-idle-seconds"};
const std::set<std::string> FLAG_OPTIONS{"--no-webui", "--jinja"};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (FLAG_OPTIONS.count(opt)) continue;
    if (!VALUE_OPTIONS.count(opt)) {
      std::fprintf(stderr, "error: invalid argument: %s\n", opt.c_str());
      std::exit(1);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "error: expected value for argument: %s\n", opt.c_str());
      std::exit(1);
    }
    std::string value = argv[++i];
    if (opt == "-m") o.model = value;
    else if (opt == "--host") o.host = value;
    else if (opt == "--port") o.port = std::atoi(value.c_str());
    else if (opt == "-c") o.ctx = std::atoi(value.c_str());
    else if (opt == "-np") o.slots = std::max(1, std::atoi(value.c_str()));
    else if (opt == "--mmproj") o.mmproj = true;
    else if (opt == "--api-key") o.key = value;
  }
  if (o.key.empty())
    if (const char* k = std::getenv("LLAMA_API_KEY"); k && *k) o.key = k;
  return o;
}

json chunk(const json& delta, const json& finish_reason) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 0},
          {"model", "fake"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

json default_events(long prompt_tokens) {
  json last = chunk(json::object(), "stop");
  last["usage"] = {{"prompt_tokens", prompt_tokens}, {"completion_tokens", 2}, {"total_tokens", prompt_tokens + 2}};
  last["timings"] = {{"prompt_n", prompt_tokens}, {"prompt_ms", 1.5}, {"predicted_n", 2}, {"predicted_ms", 2.5},
                     {"predicted_per_second", 800.0}};
  return json::array({chunk({{"role", "assistant"}, {"content", "Hello"}}, nullptr),
                      chunk({{"content", " world"}}, nullptr), last});
}

long text_tokens(const std::string& text) { return static_cast<long>((text.size() + 3) / 4); }

// The prompt's count of a chat request body (see the header comment); -1 when it has no message list.
long prompt_tokens(const json& body, long image_tokens) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return -1;
  long total = 3;
  for (const json& m : body["messages"]) {
    total += 4;
    if (!m.is_object() || !m.contains("content")) continue;
    const json& content = m["content"];
    if (content.is_string()) {
      total += text_tokens(content.get<std::string>());
    } else if (content.is_array()) {
      for (const json& part : content) {
        if (!part.is_object()) continue;
        if (part.value("type", "") == "image_url") total += image_tokens;
        else if (part.contains("text") && part["text"].is_string()) total += text_tokens(part["text"].get<std::string>());
      }
    }
  }
  return total;
}

bool valid_utf8(const std::string& bytes) {
  try {
    (void)json(bytes).dump();  // throws on bytes that are not UTF-8
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// N threads that compute one token together: each runs its share, then all spin at a barrier, so one
// thread that loses its core holds up the token (as in llama.cpp's thread pool). The caller is thread 0.
class ComputePool {
 public:
  ComputePool(int threads, long work) : threads_(threads < 1 ? 1 : threads), work_(work) {
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~ComputePool() {
    stop_ = true;
    generation_.fetch_add(1);
    for (auto& w : workers_) w.join();
  }
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  void token() {
    arrived_.store(0);
    generation_.fetch_add(1);
    run_share();
    while (arrived_.load() < threads_) {
    }
  }

 private:
  void run_share() {
    volatile double x = 1.0;
    for (long i = 0; i < work_; ++i) x = x * 1.0000001 + 1e-9;
    arrived_.fetch_add(1);
  }
  void serve() {
    unsigned seen = 0;
    for (;;) {
      unsigned now;
      while ((now = generation_.load()) == seen) {
      }
      seen = now;
      if (stop_) return;
      run_share();
    }
  }

  int threads_;
  long work_;
  std::atomic<unsigned> generation_{0};
  std::atomic<int> arrived_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// The engine's slots: a chat request takes one for as long as its answer streams.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  void take() {
    std::unique_lock guard(lock_);
    freed_.wait(guard, [&] { return free_ > 0; });
    --free_;
  }
  void give_back() {
    {
      std::lock_guard guard(lock_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  int free_;
};

// A slot held until the answer's response is let go (it ended, or its client left).
struct SlotHold {
  Slots& slots;
  explicit SlotHold(Slots& s) : slots(s) { slots.take(); }
  ~SlotHold() { slots.give_back(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse_options(argc, argv);
  record_path = opts.model + ".record.jsonl";
  if (const char* p = std::getenv("FAKE_LLAMA_RECORD"); p && *p) record_path = p;
  json script = load_script(opts.model);

  std::vector<std::string> args(argv + 1, argv + argc);
  char cwd[4096] = {0};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  record({{"event", "start"},
          {"pid", ::getpid()},
          {"args", args},
          {"cwd", cwd},
          {"env", {{"LLAMA_API_KEY", env_value("LLAMA_API_KEY")}, {"LD_LIBRARY_PATH", env_value("LD_LIBRARY_PATH")}}}});

  if (script.value("ignoreSigterm", false)) ::signal(SIGTERM, SIG_IGN);
  if (script.contains("stdout")) std::fputs(script["stdout"].get<std::string>().c_str(), stdout);
  if (script.contains("stderr")) std::fputs(script["stderr"].get<std::string>().c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);

  auto finish_now = [&script] {
    std::fflush(stdout);
    std::fflush(stderr);
    if (int sig = script.value("crashSignal", 0); sig > 0) ::kill(::getpid(), sig);
    ::_exit(script.value("exitCode", 1));
  };
  if (script.contains("exitAfterMs")) {
    int ms = script["exitAfterMs"].get<int>();
    if (ms <= 0) finish_now();
    std::thread([ms, finish_now] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      finish_now();
    }).detach();
  }

  const long ctx = script.value("ctx", opts.ctx ? opts.ctx : 8192);
  const long image_tokens = script.value("imageTokens", 64L);
  const auto started = std::chrono::steady_clock::now();
  Slots slots(opts.slots);
  const bool queue_beyond_slots = script.value("queueBeyondSlots", false);
  httplib::Server server;
  // After routing, so the body has been read.
  server.set_post_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    json auth = req.has_header("Authorization") ? json(req.get_header_value("Authorization")) : json(nullptr);
    record_request(req, auth);
  });
  auto authorized = [&](const httplib::Request& req, httplib::Response& res) {
    if (opts.key.empty() || req.get_header_value("Authorization") == "Bearer " + opts.key) return true;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return false;
  };

  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    bool ready = !script.value("neverReady", false) &&
                 elapsed >= std::chrono::milliseconds(script.value("healthDelayMs", 0));
    if (ready) {
      res.set_content(R"({"status":"ok"})", "application/json");
    } else {
      res.status = script.value("loadingStatus", 503);
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
    }
  });

  server.Get("/props", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    if (script.contains("props")) {
      res.status = script["props"].value("status", 200);
      res.set_content(script["props"].value("body", ""), "application/json");
      return;
    }
    json body = {{"default_generation_settings", {{"n_ctx", ctx}}},
                 {"model_path", opts.model},
                 {"modalities", {{"vision", opts.mmproj}}}};
    res.set_content(body.dump(), "application/json");
  });

  server.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"\"content\" must be provided","type":"invalid_request_error"}})",
                      "application/json");
      return;
    }
    const json tokenize = script.value("tokenize", json::object());
    if (int delay = tokenize.value("delayMs", 0); delay > 0) {
      record({{"event", "held"}, {"path", req.path}});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    std::string text = body["content"].get<std::string>();
    bool pieces = body.value("with_pieces", false) && tokenize.value("pieces", true);
    json tokens = json::array();
    for (std::size_t at = 0; at < text.size(); at += 4) {
      int id = 1000 + static_cast<int>(at / 4 % 30000);
      if (!pieces) {
        tokens.push_back(id);
        continue;
      }
      std::string piece = text.substr(at, 4);
      json value = json::array();
      if (valid_utf8(piece)) value = piece;
      else
        for (unsigned char c : piece) value.push_back(c);
      tokens.push_back({{"id", id}, {"piece", value}});
    }
    res.set_content(json{{"tokens", tokens}}.dump(), "application/json");
  });

  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    const long counted = prompt_tokens(json::parse(req.body, nullptr, false), image_tokens);
    if (counted >= ctx) {
      res.status = 400;
      nlohmann::ordered_json error = {{"code", 400},
                    {"message", "request (" + std::to_string(counted) + " tokens) exceeds the available context size (" +
                                    std::to_string(ctx) + " tokens), try increasing it"},
                    {"type", "exceed_context_size_error"},
                    {"n_prompt_tokens", counted},
                    {"n_ctx", ctx}};
      res.set_content(nlohmann::ordered_json{{"error", error}}.dump(), "application/json");
      return;
    }
    json chat = script.value("chat", json::object());
    if (chat.contains("status") && chat["status"].get<int>() != 200) {
      res.status = chat["status"].get<int>();
      std::string body = chat.value("body", "");
      bool is_json = !json::parse(body, nullptr, false).is_discarded();
      res.set_content(body, is_json ? "application/json" : "text/plain");
      return;
    }
    auto slot = queue_beyond_slots ? std::make_shared<SlotHold>(slots) : nullptr;
    auto events = std::make_shared<json>(chat.contains("events") ? chat["events"] : default_events(std::max(counted, 0L)));
    bool done = chat.value("done", true);
    int delay_ms = chat.value("delayMs", 0);
    double per_second = chat.value("perSecond", 0.0);
    auto paced_from = std::make_shared<std::chrono::steady_clock::time_point>();
    int hang_ms = chat.value("hangMs", 0);
    auto next = std::make_shared<std::size_t>(0);
    std::shared_ptr<ComputePool> pool;
    if (chat.contains("compute"))
      pool = std::make_shared<ComputePool>(chat["compute"].value("threads", 1), chat["compute"].value("work", 0L));
    auto first_token = std::make_shared<std::chrono::steady_clock::time_point>();
    auto tokens = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
      (void)slot;  // held by the provider, so it is given back when the response goes
      if (*next < events->size()) {
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (per_second > 0) {
          if (*next == 0) *paced_from = std::chrono::steady_clock::now();
          std::this_thread::sleep_until(*paced_from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(*next / per_second)));
        }
        json e = (*events)[(*next)++];
        if (pool && e.contains("timings") && *tokens > 0) {
          double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *first_token).count();
          e["timings"]["predicted_n"] = *tokens;
          e["timings"]["predicted_ms"] = ms;
          e["timings"]["predicted_per_second"] = *tokens * 1000.0 / ms;
        } else if (pool) {
          if (*tokens == 0) *first_token = std::chrono::steady_clock::now();
          pool->token();
          ++*tokens;
        }
        std::string line = "data: " + (e.is_string() ? e.get<std::string>() : e.dump()) + "\n\n";
        return sink.write(line.data(), line.size());
      }
      if (*next == events->size()) {
        ++*next;
        if (done) {
          std::string line = "data: [DONE]\n\n";
          if (!sink.write(line.data(), line.size())) return false;
        }
        if (hang_ms > 0) {
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_ms);
          while (std::chrono::steady_clock::now() < until && sink.is_writable())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      sink.done();
      return true;
    });
  });

  if (!server.bind_to_port(opts.host, opts.port)) {
    std::fprintf(stderr, "error: couldn't bind HTTP server socket, hostname: %s, port: %d\n", opts.host.c_str(),
                 opts.port);
    std::fflush(stderr);
    if (script.value("holdBindFailure", false)) {
      const std::string release = opts.model + ".release." + std::to_string(::getpid());
      while (::access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
  }
  std::fprintf(stderr, "main: server is listening on http://%s:%d\n", opts.host.c_str(), opts.port);
  std::fflush(stderr);
  server.listen_after_bind();
  return 0;
}
