// The engine's life against the fake llama-server installed through engine_import: load, readiness,
// death, time-out, stale monitors, stop, removal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "engine/variants.hpp"
#include "fakes/fake_engine.hpp"
#include "fakes/http_fakes.hpp"
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "app/startup.hpp"
#include "models/registry.hpp"
#include "support/ports.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::invoke;
using testing::read_text;
using testing::write_text;

// Whether the process has ended and been reaped.
bool process_gone(pid_t pid) { return !testing::process_state(pid); }

// Whether the process has ended and waits to be reaped.
bool exited_unreaped(pid_t pid) { return testing::process_state(pid) == 'Z'; }

// Holds the first thread that reaches the write hook's `point` until `release`, and tells the decision that
// follows it there (`point` with " written" or " skipped"). Installs the hook; a hold that goes unreleased
// lets the thread go when it is destroyed.
struct HeldAtPoint {
  std::future<void> reached;
  std::future<std::string> decided;
  std::shared_ptr<std::promise<void>> resume = std::make_shared<std::promise<void>>();
  void release() { resume->set_value(); }
};
HeldAtPoint hold_at(const std::string& point) {
  HeldAtPoint hold;
  auto reached = std::make_shared<std::promise<void>>();
  auto decided = std::make_shared<std::promise<std::string>>();
  hold.reached = reached->get_future();
  hold.decided = decided->get_future();
  std::shared_future<void> resumed = hold.resume->get_future().share();
  auto step = std::make_shared<std::atomic<int>>(0);
  set_engine_write_hook([=](const std::string& state) {
    if (state == point && step->fetch_add(1) == 0) {
      reached->set_value();
      resumed.wait();
    } else if (state.starts_with(point + " ") && step->load() == 1 && step->fetch_add(1) == 1) {
      decided->set_value(state);
    }
  });
  return hold;
}

struct EngineRun : ::testing::Test {
  testing::TempHome home;
  std::optional<testing::EventRecorder> events;
  // The ports the engine gets: reserved among all test processes, so none of them answers in its place.
  testing::PortPool engine_ports;

  void SetUp() override {
    set_engine_port_source_for_tests([this] { return engine_ports.take(); });
    EngineTimings t;
    t.poll_loading = 50ms;
    t.poll_ready = 100ms;
    t.exit_grace = 100ms;
    set_engine_timings(t);
    AppState.replace(default_settings());
    fs::path release = testing::make_release_archive(home.root / "fixtures", "llama-b1-bin-ubuntu-x64.tar.gz");
    auto imported = invoke("engine_import", {{"paths", {release.string()}}});
    ASSERT_TRUE(imported.ok) << imported.payload;
    events.emplace();
  }
  void TearDown() override {
    set_engine_write_hook(nullptr);
    for (EngineThread role : {EngineThread::readers, EngineThread::monitor})
      set_engine_thread_start_failure_for_tests(role, false);
    engine_stop();
    set_engine_port_source_for_tests(nullptr);
    set_engine_timings({});
    events.reset();
  }

  // The engine's first port is `taken`, the later ones come from the pool; counts the ports offered.
  std::shared_ptr<std::atomic<int>> offer_taken_port_first(std::uint16_t taken) {
    auto offers = std::make_shared<std::atomic<int>>(0);
    set_engine_port_source_for_tests([this, taken, offers] {
      return offers->fetch_add(1) == 0 ? taken : engine_ports.take();
    });
    return offers;
  }

  fs::path add_model(const std::string& id, const Json& script, std::optional<std::string> mmproj = std::nullopt) {
    fs::path path = home.root / "models" / (std::to_string(std::hash<std::string>{}(id)) + ".gguf");
    write_text(path, to_compact(script));
    Installed record;
    record.id = id;
    record.name = id;
    record.path = path.string();
    record.mmproj = std::move(mmproj);
    record.size = 1;
    record.owned = true;
    EXPECT_TRUE(add_installed(record));
    return path;
  }
  void set(const std::function<void(Settings&)>& change) {
    Settings settings = AppState.copy();
    change(settings);
    AppState.replace(settings);
  }
  std::vector<Json> engine_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : events->snapshot())
      if (name == "engine") out.push_back(payload);
    return out;
  }
  ::testing::AssertionResult wait_state(const std::string& model, const std::string& state) {
    if (events->wait_for("engine", [&](const Json& p) { return p["model"] == model && p["state"] == state; }))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no engine event with state \"" << state << "\" for model \""
                                                 << model << "\"; the events were:";
    for (const Json& e : engine_events()) failure << "\n  " << to_compact(e);
    return failure;
  }
  pid_t engine_pid() {
    return ENGINE.pid_for_tests();
  }
  static std::vector<Json> requests(const std::vector<Json>& record, const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : record)
      if (r["event"] == "request" && r["path"] == path) out.push_back(r);
    return out;
  }
};

TEST_F(EngineRun, ReadyWithPropsAndTheKeyOnlyInTheEnvironment) {
  struct Case {
    const char* name;
    bool api;
    std::string key;
    std::optional<std::string> inherited;  // LLAMA_API_KEY of the application's environment
    Json expected_env_key;
    Json expected_props_auth;
  };
  const std::vector<Case> cases = {
      {"api server with key", true, "sk-test", std::nullopt, "sk-test", "Bearer sk-test"},
      {"api server without key", true, "", "stale", nullptr, nullptr},
      {"no api server, inherited key removed", false, "sk-unused", "stale", nullptr, nullptr},
  };
  fs::path projector = home.root / "models" / "proj.gguf";
  write_text(projector, "projector");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReservedPort api_port = testing::reserve_port();
    set([&](Settings& s) {
      s.apiServer = c.api;
      s.apiPort = api_port.port;
      s.apiKey = c.key;
      s.ctx = 4096;
    });
    if (c.inherited) ::setenv("LLAMA_API_KEY", c.inherited->c_str(), 1);
    std::string id = std::string("org/model-") + c.name;
    fs::path model = add_model(id, {{"healthDelayMs", 200}}, projector.string());

    auto reply = invoke("model_load", {{"id", id}});
    ::unsetenv("LLAMA_API_KEY");
    ASSERT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(reply.payload, "null");
    ASSERT_TRUE(wait_state(id, "ready"));

    auto seen = engine_events();
    ASSERT_EQ(seen.size(), 2u);
    Json loading = seen[0], ready = seen[1];
    EXPECT_EQ(loading["state"], "loading");
    EXPECT_EQ(loading["variant"], "cpu");
    EXPECT_EQ(loading["api"], c.api);
    EXPECT_EQ(loading["progress"], 0.0);
    if (c.api) {
      EXPECT_EQ(loading["port"], api_port.port);
    }
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["port"], loading["port"]);
    EXPECT_EQ(ready["vision"], true);
    EXPECT_EQ(ready["ctx"], 4096);  // a key that reached the engine by mistake would make /props fail
    EXPECT_EQ(ready["progress"], 1.0);
    EXPECT_EQ(to_compact(to_json_value(engine_status_snapshot())), to_compact(ready));

    auto record = testing::read_fake_record(model);
    ASSERT_FALSE(record.empty());
    const Json& start = record[0];
    fs::path dir = home.data() / "engine" / "cpu";
    EXPECT_EQ(start["cwd"], dir.string());
    EXPECT_EQ(start["env"]["LLAMA_API_KEY"], c.expected_env_key);
    EXPECT_EQ(start["env"]["LD_LIBRARY_PATH"].get<std::string>().substr(0, dir.string().size()), dir.string());
    for (const Json& arg : start["args"]) {
      EXPECT_NE(arg, "--api-key");
      if (!c.key.empty()) {
        EXPECT_NE(arg, c.key);
      }
    }
    std::vector<std::string> args = start["args"];
    ASSERT_GE(args.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"-m", model.string()}));
    EXPECT_EQ(args[5], std::to_string(loading["port"].get<int>()));
    EXPECT_NE(std::find(args.begin(), args.end(), projector.string()), args.end());

    auto health = requests(record, "/health");
    ASSERT_FALSE(health.empty());
    for (const Json& h : health) EXPECT_TRUE(h["authorization"].is_null());
    auto props = requests(record, "/props");
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0]["authorization"], c.expected_props_auth);
    EXPECT_EQ(engine_key(), c.expected_props_auth.is_null() ? std::nullopt : std::optional<std::string>(c.key));
    EXPECT_EQ(AppState.copy().defaultModel, id);

    engine_stop();
    events.emplace();
  }
}

TEST_F(EngineRun, DeathIsReportedWithTheLinesThatExplainIt) {
  struct Case {
    const char* name;
    Json script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a matching line",
       {{"stderr", "loading\r\nllama_model_load: error loading model: unknown model architecture: 'x'\nmore\nlast\n"},
        {"exitAfterMs", 0},
        {"exitCode", 1}},
       "llama_model_load: error loading model: unknown model architecture: 'x'"},
      {"no matching line", {{"stdout", "1\n2\n3\n4\n5"}, {"exitAfterMs", 0}, {"exitCode", 3}}, "2\n3\n4\n5"},
      {"nothing printed", {{"exitAfterMs", 0}, {"exitCode", 2}}, "exit code: 2"},
      {"killed by a signal", {{"exitAfterMs", 0}, {"crashSignal", 9}}, "signal: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("model ") + c.name;
    add_model(id, c.script);
    auto reply = invoke("model_load", {{"id", id}});
    ASSERT_TRUE(reply.ok) << reply.payload;
    ASSERT_TRUE(wait_state(id, "error"));
    EngineStatus status = engine_status_snapshot();
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.model, id);
    EXPECT_EQ(status.variant, "cpu");
    EXPECT_EQ(engine_pid(), -1);  // reaped and dropped
    auto log = invoke("engine_log").json();
    if (c.script.contains("stdout")) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), "5");
    }
  }
}

// Another program that takes a port between the start's choice and the engine's bind: it answers /health and
// /props there. Its listener shares the port with nobody. The engine, unable to bind, waits to exit (its
// script holds the failure) until the monitor's request for /health arrives here: the monitor meets this
// answer and the engine's end together, as in the race.
std::unique_ptr<testing::FakeHttpServer> another_program(const std::optional<std::string>& its_model,
                                                         const fs::path& engine_model, int at = 0) {
  return std::make_unique<testing::FakeHttpServer>(
      [its_model, engine_model](httplib::Server& server) {
        server.set_socket_options([](socket_t sock) {
          int one = 1;
          ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        });
        server.Get("/health", [engine_model](const httplib::Request&, httplib::Response& res) {
          const pid_t engine = ENGINE.pid_for_tests();
          write_text(engine_model.string() + ".release." + std::to_string(engine), "");
          const auto limit = std::chrono::steady_clock::now() + 30s;
          while (!exited_unreaped(engine) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
          res.set_content(R"({"status":"ok"})", "application/json");
        });
        server.Get("/props", [its_model](const httplib::Request&, httplib::Response& res) {
          Json body = {{"default_generation_settings", {{"n_ctx", 1234}}}, {"modalities", {{"vision", true}}}};
          if (its_model) body["model_path"] = *its_model;
          res.set_content(to_compact(body), "application/json");
        });
      },
      at);
}

std::vector<std::string> started_ports(const fs::path& model) {
  std::vector<std::string> ports;
  for (const Json& r : testing::read_fake_record(model)) {
    if (r["event"] != "start") continue;
    std::vector<std::string> args = r["args"];
    auto at = std::find(args.begin(), args.end(), "--port");
    ports.push_back(at != args.end() && at + 1 != args.end() ? *(at + 1) : "");
  }
  return ports;
}

// Another program takes the engine's port: its answer is never taken for the engine's. A port that the
// application chose (the local API off) is chosen anew, once, whether the monitor meets the other program's
// answer or the engine's exit first; the API's port, which the user chose, fails the start with the advice to
// choose another.
TEST_F(EngineRun, AnotherProgramOnThePortIsNeverTakenForTheEngine) {
  struct Case {
    const char* name;
    bool api;
    std::optional<std::string> its_model;  // the model_path that the other program's /props names
    bool new_port_taken;                    // another program takes the port chosen anew as well
    bool engine_waits;                      // the engine exits only once the other program answered /health
    std::string error;                      // "{port}" stands for the last port; empty: ready on a new port
  };
  const std::vector<Case> cases = {
      {"API off", false, "/elsewhere/other.gguf", false, true, ""},
      {"API off, the engine exits first", false, "/elsewhere/other.gguf", false, false, ""},
      {"API off, it names no model", false, std::nullopt, false, true, ""},
      {"API off, the new port taken too", false, "/elsewhere/other.gguf", true, true, "E_ENGINE_PORT|{port}"},
      {"API on", true, "/elsewhere/other.gguf", false, true, "E_PORT|{port}"},
      {"API on, it names no model", true, std::nullopt, false, true,
       "error: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: {port}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("model while ") + c.name;
    fs::path model = add_model(id, {{"holdBindFailure", c.engine_waits}});
    struct Ports {
      std::mutex lock;
      std::vector<std::uint16_t> offered;  // to the start and its restart, in order
      std::vector<std::unique_ptr<testing::FakeHttpServer>> others;
    };
    auto ports = std::make_shared<Ports>();
    testing::ReservedPort api_port = testing::reserve_port();
    set([&](Settings& s) {
      s.apiServer = c.api;
      s.apiPort = api_port.port;
    });
    if (c.api) {
      // The API port is free when the start looks; the other program binds it before the engine does.
      set_engine_write_hook([ports, its_model = c.its_model, model, at = api_port.port](const std::string& state) {
        std::lock_guard guard(ports->lock);
        if (state == "port chosen") ports->others.push_back(another_program(its_model, model, at));
      });
    } else {
      set_engine_port_source_for_tests([this, ports, its_model = c.its_model, model, taken = c.new_port_taken] {
        std::lock_guard guard(ports->lock);
        if (ports->offered.empty() || taken) {
          ports->others.push_back(another_program(its_model, model));
          ports->offered.push_back(static_cast<std::uint16_t>(ports->others.back()->port));
        } else {
          ports->offered.push_back(engine_ports.take());
        }
        return ports->offered.back();
      });
    }

    ASSERT_TRUE(invoke("model_load", {{"id", id}}).ok);
    pid_t first = engine_pid();
    ASSERT_TRUE(wait_state(id, c.error.empty() ? "ready" : "error"));
    set_engine_write_hook(nullptr);
    set_engine_port_source_for_tests([this] { return engine_ports.take(); });
    std::vector<std::uint16_t> offered;
    {
      std::lock_guard guard(ports->lock);
      offered = ports->offered;
    }
    EngineStatus status = engine_status_snapshot();
    EXPECT_EQ(status.model, id);
    const std::vector<std::string> starts = started_ports(model);
    ASSERT_FALSE(starts.empty());
    const std::string port = starts.back();
    EXPECT_TRUE(process_gone(first));
    std::vector<std::string> states;
    for (const Json& e : engine_events()) states.push_back(e["state"]);
    auto log = invoke("engine_log").json();
    // How the monitor met the other program on the first port: its answer naming another model while the
    // engine waits for it, or the engine's exit with the other program listening there when the answer names
    // none. An engine that exits at once may be met either way.
    auto logged = [&log](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    const std::string answers =
        "another program answers on 127.0.0.1:" + starts.front() + " (it runs " + c.its_model.value_or("") + ")";
    const std::string listens = "another program listens on 127.0.0.1:" + starts.front();

    if (c.error.empty()) {
      // Started again on the port chosen anew; the status said "loading" until the engine was ready there.
      ASSERT_EQ(offered.size(), 2u);
      EXPECT_EQ(starts, (std::vector<std::string>{std::to_string(offered[0]), std::to_string(offered[1])}));
      EXPECT_EQ(states, (std::vector<std::string>{"loading", "loading", "ready"}));
      EXPECT_EQ(status.port, offered[1]);
      EXPECT_EQ(status.ctx, 8192u);  // the engine's own /props, not the other program's
      EXPECT_FALSE(process_gone(engine_pid()));
      const std::string again = "; the engine starts again on another port";
      if (!c.its_model) {
        EXPECT_TRUE(logged(listens + again));
      } else if (c.engine_waits) {
        EXPECT_TRUE(logged(answers + again));
      } else {
        EXPECT_TRUE(logged(answers + again) || logged(listens + again));
      }
      engine_stop();
      events.emplace();
      continue;
    }
    std::string error = c.error;
    error.replace(error.find("{port}"), 6, port);
    EXPECT_EQ(status.error, error);
    EXPECT_EQ(std::find(states.begin(), states.end(), "ready"), states.end());
    EXPECT_EQ(engine_pid(), -1);
    if (c.api) {
      EXPECT_EQ(port, std::to_string(api_port.port));
    }
    // Chosen anew at most once: the API's port never, and a start whose own port was taken a second time
    // fails.
    EXPECT_EQ(starts.size(), c.new_port_taken ? 2u : 1u);
    EXPECT_EQ(offered.size(), c.api ? 0u : starts.size());
    if (c.its_model) {
      EXPECT_TRUE(logged("another program answers on 127.0.0.1:" + port + " (it runs " + *c.its_model +
                         "); the engine is stopped"));
    }
    engine_stop();
    events.emplace();
  }
}

// A stop or another load that comes while a monitor is about to start its engine on a new port retires it:
// nothing starts again, and the status is what the stop or the load made it.
TEST_F(EngineRun, AStopOrALoadBeforeARestartLeavesNothingRestarted) {
  add_model("next", Json::object());
  for (const char* interloper : {"unload", "load"}) {
    SCOPED_TRACE(interloper);
    std::string id = std::string("model before a restart and ") + interloper;
    fs::path model = add_model(id, {{"holdBindFailure", true}});
    std::unique_ptr<testing::FakeHttpServer> other = another_program("/elsewhere/other.gguf", model);
    const auto taken = static_cast<std::uint16_t>(other->port);
    auto offers = offer_taken_port_first(taken);
    HeldAtPoint restart = hold_at("restart");
    ASSERT_TRUE(invoke("model_load", {{"id", id}}).ok);
    ASSERT_EQ(restart.reached.wait_for(30s), std::future_status::ready);
    // The interloper runs here, on the thread that outlives the engines it starts.
    const bool unload = std::string(interloper) == "unload";
    if (unload) {
      engine_unload();
    } else {
      ASSERT_TRUE(invoke("model_load", {{"id", "next"}}).ok);
    }
    restart.release();
    ASSERT_EQ(restart.decided.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(restart.decided.get(), "restart skipped");
    set_engine_write_hook(nullptr);

    if (!unload) {
      ASSERT_TRUE(wait_state("next", "ready"));
    }
    EngineStatus status = engine_status_snapshot();
    EXPECT_EQ(status.state, unload ? "stopped" : "ready");
    EXPECT_EQ(started_ports(model), (std::vector<std::string>{std::to_string(taken)}));
    EXPECT_EQ(offers->load(), unload ? 1 : 2);
    EXPECT_EQ(to_compact(engine_events().back()), to_compact(to_json_value(status)));
    engine_stop();
    events.emplace();
  }
}

// With no thread left for the engine's output readers or its monitor, a start fails with "E_SPAWN" and the
// system's text and leaves no engine process behind, neither running nor unreaped: a load answers it and
// leaves the status "stopped" (announced when "loading" was), and a start again on a new port, on the
// monitor's thread, ends in "error" with it.
TEST_F(EngineRun, NoThreadForTheEngineFailsTheStart) {
  const std::string no_threads = "E_SPAWN|" + system_error_text(EAGAIN);
  struct Case {
    const char* name;
    EngineThread role;
    std::vector<std::string> announced;  // the states of the engine events
  };
  const Case cases[] = {
      {"the output readers", EngineThread::readers, {}},
      {"the monitor", EngineThread::monitor, {"loading", "stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("model loaded without a thread for ") + c.name;
    add_model(id, Json::object());
    set_engine_thread_start_failure_for_tests(c.role, true);
    auto reply = invoke("model_load", {{"id", id}});
    set_engine_thread_start_failure_for_tests(c.role, false);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, no_threads);
    EXPECT_EQ(engine_status_snapshot().state, "stopped");
    EXPECT_EQ(engine_pid(), -1);
    std::vector<std::string> states;
    for (const Json& e : engine_events()) states.push_back(e["state"]);
    EXPECT_EQ(states, c.announced);
    EXPECT_EQ(testing::child_processes(), std::vector<pid_t>{});
    events.emplace();
  }
  {
    SCOPED_TRACE("a start again on a new port");
    const std::string id = "model restarted without threads";
    fs::path model = add_model(id, {{"holdBindFailure", true}});
    std::unique_ptr<testing::FakeHttpServer> other = another_program("/elsewhere/other.gguf", model);
    const auto taken = static_cast<std::uint16_t>(other->port);
    auto offers = offer_taken_port_first(taken);
    set_engine_write_hook([](const std::string& state) {
      if (state == "restart written") set_engine_thread_start_failure_for_tests(EngineThread::readers, true);
    });
    ASSERT_TRUE(invoke("model_load", {{"id", id}}).ok);
    ASSERT_TRUE(wait_state(id, "error"));
    set_engine_write_hook(nullptr);
    set_engine_thread_start_failure_for_tests(EngineThread::readers, false);
    EngineStatus status = engine_status_snapshot();
    EXPECT_EQ(status.error, no_threads);
    EXPECT_EQ(status.model, id);
    EXPECT_EQ(offers->load(), 2);
    EXPECT_EQ(engine_pid(), -1);
    EXPECT_EQ(testing::child_processes(), std::vector<pid_t>{});
  }
}

TEST_F(EngineRun, ReadyEngineKilledFromOutside) {
  add_model("m", Json::object());
  ASSERT_TRUE(invoke("model_load", {{"id", "m"}}).ok);
  ASSERT_TRUE(wait_state("m", "ready"));
  pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_state("m", "error"));
  EngineStatus status = engine_status_snapshot();
  EXPECT_EQ(status.progress, 1.0f);  // the fields of "ready" stay
  ASSERT_TRUE(status.error);
  // How it ended comes first: the lines of an engine that was ready rarely say why it stopped.
  EXPECT_TRUE(status.error->starts_with("E_ENGINE_EXITED|signal: 9|")) << *status.error;
  EXPECT_NE(status.error->find("server is listening"), std::string::npos) << *status.error;
}

TEST_F(EngineRun, TimeOutStopsTheEngineAndReportsOnce) {
  EngineTimings t = engine_timings();
  t.ready_timeout = 600ms;
  set_engine_timings(t);
  add_model("slow", {{"neverReady", true}, {"ignoreSigterm", true}});
  ASSERT_TRUE(invoke("model_load", {{"id", "slow"}}).ok);
  pid_t pid = engine_pid();
  ASSERT_TRUE(wait_state("slow", "error"));
  auto seen = engine_events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(to_compact(seen[1]),
            R"({"state":"error","model":"slow","variant":"","port":0,"vision":false,"ctx":0,"error":"E_TIMEOUT","progress":0.0,"api":false})");
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EngineRun, QuickReloadRetiresTheOldMonitor) {
  add_model("a", {{"healthDelayMs", 60000}});
  add_model("b", Json::object());
  ASSERT_TRUE(invoke("model_load", {{"id", "a"}}).ok);
  pid_t first = engine_pid();
  ASSERT_TRUE(invoke("model_load", {{"id", "b"}}).ok);
  EXPECT_TRUE(process_gone(first));
  ASSERT_TRUE(wait_state("b", "ready"));
  auto seen = engine_events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["model"], "a");
  EXPECT_EQ(seen[1]["model"], "b");
  EXPECT_EQ(seen[1]["state"], "loading");
  EXPECT_EQ(seen[2]["model"], "b");

  // The exit callback stops the engine without an event.
  pid_t second = engine_pid();
  stop_core();
  EXPECT_TRUE(process_gone(second));
  EXPECT_EQ(engine_events().size(), 3u);
}

TEST_F(EngineRun, MonitorNeverWritesOverANewerGeneration) {
  // A stop lands between a monitor's decision to write and its write: the write must not happen.
  struct Case {
    const char* name;
    Json script;
    std::string state;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {"ready", Json::object(), "ready", 600s},
      {"death", {{"neverReady", true}, {"exitAfterMs", 100}, {"exitCode", 1}}, "error", 600s},
      {"time-out", {{"neverReady", true}}, "error", 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTimings t = engine_timings();
    t.ready_timeout = c.timeout;
    set_engine_timings(t);
    auto decided = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::atomic<int>>(0);
    set_engine_write_hook([=](const std::string& state) {
      if (state == c.state && once->fetch_add(1) == 0) engine_stop();
      else if (state.rfind(c.state + " ", 0) == 0 && once->load() == 1 && once->fetch_add(1) == 1)
        decided->set_value(state);
    });
    std::string id = std::string("model ") + c.name;
    add_model(id, c.script);
    ASSERT_TRUE(invoke("model_load", {{"id", id}}).ok);
    auto future = decided->get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), c.state + " skipped");
    EXPECT_EQ(engine_status_snapshot().state, "stopped");
    auto seen = engine_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["state"], "loading");
    set_engine_write_hook(nullptr);
    events.emplace();
  }
}

TEST_F(EngineRun, StopNeverWritesOverANewerLoad) {
  // A load starts on another thread between a stop's kill and its status write: the load's status stands.
  add_model("b", Json::object());
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto decided = std::make_shared<std::string>();
  set_engine_write_hook([=](const std::string& state) {
    if (state == "stopped" && stops->fetch_add(1) == 0) EXPECT_TRUE(invoke("model_load", {{"id", "b"}}).ok);
    else if (state.starts_with("stopped ") && stops->load() == 2) *decided = state;
  });
  engine_stop();
  set_engine_write_hook(nullptr);
  EXPECT_EQ(*decided, "stopped skipped");
  ASSERT_TRUE(wait_state("b", "ready"));
  EngineStatus status = engine_status_snapshot();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.model, "b");
  EXPECT_NE(status.port, 0);
}

TEST_F(EngineRun, AStopThatOvertakesALoadLeavesNoEngine) {
  // A task's stop (model removal, engine removal, an update) lands while a load publishes its engine: before
  // the process is recorded, or after that and before the status.
  for (const char* point : {"start", "loading"}) {
    SCOPED_TRACE(point);
    std::string id = std::string("model at ") + point;
    fs::path model = add_model(id, Json::object());
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    set_engine_write_hook([=](const std::string& state) {
      if (state == point && !stopped->exchange(true)) engine_stop();
    });
    auto reply = invoke("model_load", {{"id", id}});
    set_engine_write_hook(nullptr);
    ASSERT_TRUE(stopped->load());
    // Answered as an unload: the stop is not an engine error.
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.payload, "null");
    EXPECT_EQ(engine_pid(), -1);
    EXPECT_FALSE(testing::process_with_argument(model.string()));
    EXPECT_EQ(engine_status_snapshot().state, "stopped");
    // The page is told the status that stands, never "loading".
    auto seen = engine_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["state"], "stopped");
    events.emplace();
  }
}

TEST_F(EngineRun, TimeOutSparesAnEngineLoadedDuringItsLastRequest) {
  EngineTimings t = engine_timings();
  t.ready_timeout = 400ms;
  set_engine_timings(t);
  add_model("slow", {{"neverReady", true}});
  add_model("next", Json::object());
  // The old monitor has decided to time out; the user loads another model before it acts.
  HeldAtPoint timeout = hold_at("time-out");
  ASSERT_TRUE(invoke("model_load", {{"id", "slow"}}).ok);
  ASSERT_EQ(timeout.reached.wait_for(30s), std::future_status::ready);
  // The next engine's monitor reads the limit when it starts: the short one is the old engine's alone.
  t.ready_timeout = EngineTimings{}.ready_timeout;
  set_engine_timings(t);
  ASSERT_TRUE(invoke("model_load", {{"id", "next"}}).ok);
  pid_t next = engine_pid();
  timeout.release();
  ASSERT_EQ(timeout.decided.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(timeout.decided.get(), "time-out skipped");
  set_engine_write_hook(nullptr);
  EXPECT_EQ(engine_pid(), next);
  EXPECT_FALSE(process_gone(next));
  ASSERT_TRUE(wait_state("next", "ready"));
  for (const Json& e : engine_events()) EXPECT_NE(e["error"], "E_TIMEOUT") << to_compact(e);
}

TEST_F(EngineRun, UnloadStopsAndTheApiPortIsFreeAgain) {
  testing::ReservedPort api_port = testing::reserve_port();
  const std::uint16_t port = api_port.port;
  set([&](Settings& s) {
    s.apiServer = true;
    s.apiPort = port;
  });
  add_model("m", {{"ignoreSigterm", true}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto loaded = invoke("model_load", {{"id", "m"}});
    ASSERT_TRUE(loaded.ok) << loaded.payload;
    ASSERT_TRUE(wait_state("m", "ready"));
    pid_t pid = engine_pid();
    EXPECT_EQ(engine_status_snapshot().port, port);
    auto unloaded = invoke("model_unload");
    EXPECT_EQ(unloaded.payload, "null");
    EXPECT_TRUE(process_gone(pid));  // killed although it ignores SIGTERM, and reaped
    auto seen = engine_events();
    EXPECT_EQ(seen.back()["state"], "stopped");
    EXPECT_FALSE(invoke("engine_log").json().empty());  // a stop keeps the log
    events.emplace();
  }
  auto nothing = invoke("model_unload");
  EXPECT_EQ(nothing.payload, "null");
  EXPECT_EQ(engine_events().size(), 1u);
}

TEST_F(EngineRun, LoadFailures) {
  fs::path settings_file = home.data() / "settings.json";
  fs::path present = add_model("present", Json::object());
  fs::path gone = add_model("gone", Json::object());
  fs::remove(gone);

  auto unknown = invoke("model_load", {{"id", "nobody"}});
  EXPECT_EQ(unknown.payload, "E_NOT_FOUND");
  auto missing = invoke("model_load", {{"id", "gone"}});
  EXPECT_EQ(missing.payload, "E_MISSING");
  EXPECT_FALSE(fs::exists(settings_file));

  // A program that cannot be executed: refused synchronously, status "stopped", no event.
  fs::path program = home.data() / "engine" / "cpu" / "llama-server";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  auto spawn = invoke("model_load", {{"id", "present"}});
  EXPECT_EQ(spawn.payload, "E_SPAWN|Permission denied (os error 13)");
  EXPECT_EQ(engine_status_snapshot().state, "stopped");
  EXPECT_TRUE(engine_events().empty());
  fs::permissions(program, fs::perms::owner_all);

  // A port held by another program: the running engine is stopped first and the log emptied.
  ASSERT_TRUE(invoke("model_load", {{"id", "present"}}).ok);
  ASSERT_TRUE(wait_state("present", "ready"));
  pid_t running = engine_pid();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t held = ntohs(addr.sin_port);
  set([&](Settings& s) {
    s.apiServer = true;
    s.apiPort = held;
  });
  auto port = invoke("model_load", {{"id", "present"}});
  ::close(holder);
  EXPECT_EQ(port.payload, "E_PORT|" + std::to_string(held));
  EXPECT_TRUE(process_gone(running));
  EXPECT_TRUE(invoke("engine_log").json().empty());

  // No variant: the default model is recorded all the same.
  add_model("other", Json::object());
  ASSERT_TRUE(invoke("engine_remove", {{"variant", "cpu"}}).ok);
  auto no_engine = invoke("model_load", {{"id", "other"}});
  EXPECT_EQ(no_engine.payload, "E_ENGINE_MISSING");
  EXPECT_EQ(load_settings_file().defaultModel, "other");
  EXPECT_EQ(AppState.copy().defaultModel, "other");
}

TEST_F(EngineRun, RemovalAndInstallStopOnlyTheirVariant) {
  fs::path vulkan = testing::make_release_archive(home.root / "fixtures", "llama-b2-bin-ubuntu-vulkan-x64.tar.gz", "b2");
  ASSERT_EQ(invoke("engine_import", {{"paths", {vulkan.string()}}}).payload, "\"vulkan\"");
  ASSERT_EQ(active_engine(), "cpu");  // the first import's choice stays
  add_model("m", Json::object());
  ASSERT_TRUE(invoke("model_load", {{"id", "m"}}).ok);
  ASSERT_TRUE(wait_state("m", "ready"));
  pid_t pid = engine_pid();
  events.emplace();

  ASSERT_TRUE(invoke("engine_remove", {{"variant", "vulkan"}}).ok);
  EXPECT_FALSE(process_gone(pid));
  ASSERT_EQ(engine_events().size(), 1u);
  EXPECT_EQ(engine_events()[0]["state"], "ready");

  // Reinstalling the running variant stops it without an event.
  fs::path cpu = testing::make_release_archive(home.root / "fixtures", "again.tar.gz", "b3");
  ASSERT_TRUE(install_engine("cpu", {cpu.string()}, "b3"));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(engine_status_snapshot().state, "stopped");
  EXPECT_EQ(engine_events().size(), 1u);

  ASSERT_TRUE(invoke("model_load", {{"id", "m"}}).ok);
  ASSERT_TRUE(wait_state("m", "ready"));
  pid = engine_pid();
  events.emplace();
  ASSERT_TRUE(invoke("engine_remove", {{"variant", "cpu"}}).ok);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(home.data() / "engine" / "cpu"));
  ASSERT_EQ(engine_events().size(), 1u);
  EXPECT_EQ(engine_events()[0]["state"], "stopped");
}

// Stops that land while a load publishes its engine, at each point where it writes: the stop of the updater
// and the unload, the removal of the loading model, the removal of its variant. Whatever the order, the page's
// last event is the status that stands, a process is recorded exactly while the status is not "stopped", and
// no engine keeps running a model or a variant that was removed.
TEST_F(EngineRun, AStopDuringALoadLeavesTheTruthShown) {
  struct Stopper {
    const char* name;
    std::function<void(const std::string& id)> stop;
  };
  const std::vector<Stopper> stoppers = {
      {"engine stop", [](const std::string&) { engine_unload(); }},
      {"model removal",
       [](const std::string& id) { EXPECT_TRUE(invoke("model_remove", {{"id", id}, {"deleteFiles", false}}).ok); }},
      {"variant removal",
       [](const std::string&) { EXPECT_TRUE(invoke("engine_remove", {{"variant", "cpu"}}).ok); }},
  };
  for (const char* point : {"start", "start written", "loading", "loading written", "ready written"}) {
    for (const Stopper& stopper : stoppers) {
      SCOPED_TRACE(std::string(point) + " / " + stopper.name);
      if (!fs::exists(home.data() / "engine" / "cpu")) {
        fs::path release = testing::make_release_archive(home.root / "fixtures", "llama-b1-bin-ubuntu-x64.tar.gz");
        ASSERT_TRUE(invoke("engine_import", {{"paths", {release.string()}}}).ok);
      }
      events.emplace();
      std::string id = std::string("m ") + point + " " + stopper.name;
      fs::path model = add_model(id, Json::object());
      // The stop runs on the thread that reached the point (the load's, or the monitor's for "ready").
      auto fired = std::make_shared<std::atomic<bool>>(false);
      auto stopped = std::make_shared<std::promise<std::size_t>>();
      set_engine_write_hook([this, point, id, stop = stopper.stop, fired, stopped](const std::string& state) {
        if (state != point || fired->exchange(true)) return;
        stop(id);
        stopped->set_value(engine_events().size());
      });
      auto reply = invoke("model_load", {{"id", id}});
      auto done = stopped->get_future();
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
      std::size_t after_stop = done.get();
      set_engine_write_hook(nullptr);
      // Answered as an unload is: no error for a stop the user caused.
      EXPECT_TRUE(reply.ok);
      EXPECT_EQ(reply.payload, "null");
      if (std::string(point) == "ready written") {
        // The monitor's own announcement, which follows its write (and the stop that the hook ran).
        std::unique_lock guard(events->lock);
        ASSERT_TRUE(events->changed.wait_for(guard, 30s, [&] {
          std::size_t n = 0;
          for (auto& e : events->events) n += e.first == "engine";
          return n > after_stop;
        }));
      }

      EngineStatus status = engine_status_snapshot();
      auto seen = engine_events();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(to_compact(seen.back()), to_compact(to_json_value(status)));
      EXPECT_EQ(engine_pid() == -1, status.state == "stopped") << status.state;
      EXPECT_EQ(status.state, "stopped");
      EXPECT_FALSE(testing::process_with_argument(model.string()));
      if (std::string(stopper.name) == "model removal") {
        EXPECT_FALSE(find_installed(id));
      }
      engine_stop();
    }
  }
}

// A removal that runs all its steps after a load looked its model up, before the load took its generation:
// the load finds what it looked up gone, and no engine runs it.
TEST_F(EngineRun, ARemovalJustBeforeALoadStartsLeavesNoEngine) {
  struct Case {
    const char* removal;
    const char* answer;
  };
  for (const Case& c : {Case{"model", "E_NOT_FOUND"}, Case{"variant", "E_ENGINE_MISSING"}}) {
    SCOPED_TRACE(c.removal);
    if (!fs::exists(home.data() / "engine" / "cpu")) {
      fs::path release = testing::make_release_archive(home.root / "fixtures", "llama-b1-bin-ubuntu-x64.tar.gz");
      ASSERT_TRUE(invoke("engine_import", {{"paths", {release.string()}}}).ok);
    }
    events.emplace();
    std::string id = std::string("removed ") + c.removal;
    fs::path model = add_model(id, Json::object());
    auto fired = std::make_shared<std::atomic<bool>>(false);
    set_engine_write_hook([removal = std::string(c.removal), id, fired](const std::string& state) {
      if (state != "before start" || fired->exchange(true)) return;
      if (removal == "model")
        EXPECT_TRUE(invoke("model_remove", {{"id", id}, {"deleteFiles", false}}).ok);
      else
        EXPECT_TRUE(invoke("engine_remove", {{"variant", "cpu"}}).ok);
    });
    auto reply = invoke("model_load", {{"id", id}});
    set_engine_write_hook(nullptr);
    ASSERT_TRUE(fired->load());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, c.answer);
    EngineStatus status = engine_status_snapshot();
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(engine_pid(), -1);
    EXPECT_FALSE(testing::process_with_argument(model.string()));
    auto seen = engine_events();
    if (!seen.empty()) {
      EXPECT_EQ(to_compact(seen.back()), to_compact(to_json_value(status)));
    }
  }
}

TEST_F(EngineRun, ALoadBetweenAStopsStepsSurvivesIt) {
  // A stop (the updater's) has advanced the generation; a load comes before the stop kills: the stop ends the
  // engine it found, never the newer one. The load runs on this thread, which outlives the engine it spawns.
  add_model("old", Json::object());
  add_model("new", Json::object());
  ASSERT_TRUE(invoke("model_load", {{"id", "old"}}).ok);
  ASSERT_TRUE(wait_state("old", "ready"));
  pid_t old = engine_pid();

  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  auto bumped = std::make_shared<std::promise<void>>();
  set_engine_write_hook([fired, loaded, bumped](const std::string& state) {
    if (state != "stop bumped" || fired->exchange(true)) return;
    bumped->set_value();
    // Lets the load go as far as it can: to its end, or until it waits for the engine's lock.
    while (!loaded->load() && ENGINE.waiting_for_tests() == 0) std::this_thread::yield();
  });
  std::thread stop([] { engine_unload(); });
  ASSERT_EQ(bumped->get_future().wait_for(30s), std::future_status::ready);
  auto reply = invoke("model_load", {{"id", "new"}});
  loaded->store(true);
  stop.join();
  set_engine_write_hook(nullptr);
  EXPECT_EQ(reply.payload, "null");
  EXPECT_TRUE(process_gone(old));
  ASSERT_TRUE(wait_state("new", "ready"));
  pid_t running = engine_pid();
  EXPECT_NE(running, -1);
  EXPECT_FALSE(process_gone(running));
  EngineStatus status = engine_status_snapshot();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.model, "new");
  EXPECT_EQ(to_compact(engine_events().back()), to_compact(to_json_value(status)));
}

}  // namespace
}  // namespace velmor
