// Starting the engine: `engine_load`, its command line, the port, the output readers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "engine/variants.hpp"
#include "base/app_handle.hpp"
#include "base/folders.hpp"

namespace velmor {

namespace {

void push_arg_pair(std::vector<std::string>& args, std::string option, std::string value) {
  args.push_back(std::move(option));
  args.push_back(std::move(value));
}

void push_saver_options(std::vector<std::string>& args) {
  push_arg_pair(args, "--cache-ram", "256");
  push_arg_pair(args, "--ctx-checkpoints", "4");
  push_arg_pair(args, "-ctk", "q8_0");
  push_arg_pair(args, "-ctv", "q8_0");
  push_arg_pair(args, "--sleep-idle-seconds", "300");
}

// Follows a symbolic link: the file must be there, not only its link.
bool model_file_there(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Records the process, then writes the status "loading", each while the start is still current. False when a
// stop came first; the status "loading" may also be overtaken right after it is written. Either way the
// caller announces the status that stands.
bool publish_start(EngineProc proc, EngineStatus loading) {
  const std::uint64_t generation = proc.generation;
  run_engine_write_hook("start");
  bool started = ENGINE.start_if_current(std::move(proc));
  run_engine_write_hook(started ? "start written" : "start skipped");
  if (!started) return false;
  run_engine_write_hook("loading");
  bool written = ENGINE_STATUS.write_if_current(generation, [&](EngineStatus& s) { s = std::move(loading); });
  run_engine_write_hook(written ? "loading written" : "loading skipped");
  return written;
}

#ifdef VELMOR_TEST_HOOKS
std::atomic<bool> thread_start_fails[2]{};
#endif

// A thread per output stream of the engine.
std::expected<void, std::string> start_log_readers(UniqueFd out, UniqueFd err) {
  auto reader = [](UniqueFd stream) {
    return [fd = std::move(stream)]() mutable { engine_log_reader(std::move(fd)); };
  };
  if (auto started = start_engine_thread(EngineThread::readers, reader(std::move(out))); !started) return started;
  return start_engine_thread(EngineThread::readers, reader(std::move(err)));
}

#ifdef VELMOR_TEST_HOOKS
std::mutex port_source_lock;
std::function<std::uint16_t()> port_source;

std::function<std::uint16_t()> port_source_for_tests() {
  std::lock_guard guard(port_source_lock);
  return port_source;
}
#endif

}  // namespace

// True when something accepts connections on 127.0.0.1:`port` (or the answer cannot be had).
bool loopback_listener(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno == ECONNREFUSED) return false;
  if (errno != EINPROGRESS) return true;
  pollfd waiting{sock.fd, POLLOUT, 0};
  if (::poll(&waiting, 1, 1000) != 1) return true;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return true;
  return error != ECONNREFUSED;
}

std::expected<void, std::string> start_engine_thread(EngineThread role, std::move_only_function<void()> body) {
  try {
#ifdef VELMOR_TEST_HOOKS
    if (thread_start_fails[static_cast<int>(role)].load()) throw std::system_error(EAGAIN, std::generic_category());
#else
    (void)role;
#endif
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("E_SPAWN|" + system_error_text(e.code()));
  }
  return {};
}

#ifdef VELMOR_TEST_HOOKS
void set_engine_thread_start_failure_for_tests(EngineThread role, bool fail) {
  thread_start_fails[static_cast<int>(role)].store(fail);
}

void set_engine_port_source_for_tests(std::function<std::uint16_t()> source) {
  std::lock_guard guard(port_source_lock);
  port_source = std::move(source);
}
#endif

std::vector<std::string> engine_arguments(const EngineLaunch& launch) {
  const Settings& s = launch.settings;
  std::vector<std::string> args;
  push_arg_pair(args, "-m", launch.model_path);
  push_arg_pair(args, "--host", "127.0.0.1");
  push_arg_pair(args, "--port", std::to_string(launch.port));
  args.push_back("--no-webui");
  push_arg_pair(args, "-np", "1");
  args.push_back("--jinja");
  push_arg_pair(args, "--alias", launch.model_id);
  if (s.ctx != 0) push_arg_pair(args, "-c", std::to_string(s.ctx));
  if (launch.variant == "cpu" || s.gpu == "off") push_arg_pair(args, "-ngl", "0");
  else if (s.gpu == "all") push_arg_pair(args, "-ngl", "all");
  if (s.threads != 0) push_arg_pair(args, "-t", std::to_string(s.threads));
  if (launch.projector) push_arg_pair(args, "--mmproj", *launch.projector);
  if (s.memory == "saver") {
    push_saver_options(args);
  } else if (s.memory != "fast") {
    std::uint64_t gib = launch.total_memory >> 30;
    if (gib <= 8) {
      push_saver_options(args);
    } else if (gib <= 16) {
      push_arg_pair(args, "--cache-ram", "1024");
      push_arg_pair(args, "--ctx-checkpoints", "8");
    }
  }
  return args;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::expected<std::uint16_t, std::string> choose_engine_port(bool api_server, std::uint16_t api_port) {
  if (api_server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    std::string service = std::to_string(api_port);
    if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found) == 0) {
      bool bound = false;
      bool in_use = false;
      for (addrinfo* ai = found; ai && !bound; ai = ai->ai_next) {
        UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!sock) continue;
        // Connections of an engine that was just stopped linger in TIME_WAIT on this port; only a live
        // listener must make the probe fail.
        int one = 1;
        ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bound = ::bind(sock.fd, ai->ai_addr, ai->ai_addrlen) == 0;
        in_use = in_use || (!bound && errno == EADDRINUSE);
      }
      ::freeaddrinfo(found);
      if (bound) return api_port;
      // The TIME_WAIT sockets of a stopped engine still block that bind when the engine's listener used
      // SO_REUSEPORT alone (as cpp-httplib does on Linux); the engine's own bind succeeds then. Only a
      // live listener takes the port.
      if (in_use && !loopback_listener(api_port)) return api_port;
    }
    return std::unexpected("E_PORT|" + std::to_string(api_port));
  }
#ifdef VELMOR_TEST_HOOKS
  if (auto source = port_source_for_tests()) return source();
#endif
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(system_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(system_error_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(system_error_text(errno));
  return ntohs(addr.sin_port);
}

void engine_log_reader(UniqueFd stream) {
  // A line longer than this is stored in pieces, so a stream without line feeds cannot grow without end.
  constexpr std::size_t max_line = 1 << 20;
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ENGINE_LOG.append(lossy_utf8(line));
    }
    pending.erase(0, start);
    if (pending.size() > max_line) {
      ENGINE_LOG.append(lossy_utf8(pending));
      pending.clear();
    }
  }
  if (!pending.empty()) ENGINE_LOG.append(lossy_utf8(pending));
}

std::expected<std::optional<EngineMonitorTarget>, std::string> launch_engine(const EngineLaunch& launch,
                                                                            std::uint64_t generation) {
  const Settings& settings = launch.settings;
  std::optional<std::string> key;
  if (settings.apiServer && !settings.apiKey.empty()) key = settings.apiKey;

  fs::path dir = engine_root() / launch.variant;  // active_engine answers safe names only
  SpawnSpec spec;
  spec.program = dir / ENGINE_PROGRAM;
  spec.args = engine_arguments(launch);
  spec.cwd = dir;
  // The key travels in the environment (llama-server reads LLAMA_API_KEY for --api-key); an inherited
  // value must not lock the application out when there is none.
  spec.env.emplace_back("LLAMA_API_KEY", key);
  // The release's libraries lie beside the program; they must win over any inherited library path.
  std::string library_path = dir.string();
  if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
    library_path += std::string(":") + inherited;
  spec.env.emplace_back("LD_LIBRARY_PATH", library_path);

  auto spawned = spawn_child(spec);
  if (!spawned) return std::unexpected("E_SPAWN|" + spawned.error());
  // Without its readers the engine would block on a full pipe; it goes with `spawned`.
  if (auto readers = start_log_readers(std::move(spawned->out), std::move(spawned->err)); !readers)
    return std::unexpected(readers.error());

  EngineProc proc;
  proc.process = std::move(spawned->process);
  proc.model = launch.model_id;
  proc.variant = launch.variant;
  proc.key = key;
  proc.generation = generation;
  EngineStatus loading;
  loading.state = "loading";
  loading.model = launch.model_id;
  loading.variant = launch.variant;
  loading.port = launch.port;
  loading.api = settings.apiServer;
  // A stop from a task (an unload, a model or variant removal, an install, the updater) may land at any point
  // since the generation was taken. Before the process is recorded, the start kills it itself; after, the
  // stop does. Such a start ends as an unload: the stop is the user's, not an engine error.
  bool started = publish_start(std::move(proc), std::move(loading));
  publish_engine_status();
  if (!started) return std::nullopt;
  return EngineMonitorTarget{launch, key, generation};
}

std::expected<void, std::string> engine_load(const ModelToLoad& model) {
  const std::string& id = model.id;
  if (!model_file_there(model.path)) return std::unexpected("E_MISSING");

  Settings settings = AppState.choose_default_model(id);

  std::optional<std::string> projector;
  if (model.projector && model_file_there(*model.projector)) projector = *model.projector;

  auto variant = active_engine();
  if (!variant) return std::unexpected("E_ENGINE_MISSING");

  // The old engine's status is replaced by "stopped" quietly; every way on from here announces the status
  // that stands, when that has changed.
  const bool shown_engine_stopped = engine_stop(EngineEnd::replaced);
  ENGINE_LOG.clear();
  run_engine_write_hook("before start");
  const std::uint64_t start_generation = ENGINE.begin_start(id, *variant);
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    ENGINE.abandon_start(start_generation);
    if (shown_engine_stopped) publish_engine_status();
    return std::unexpected(std::move(error));
  };
  // A removal that stopped before the start was pending did not see it; one that stops later will. Its
  // model or variant is looked up again here, so the two cannot pass each other.
  if (!engine_build(*variant)) return fail("E_ENGINE_MISSING");
  if (model.still_installed && !model.still_installed()) return fail("E_NOT_FOUND");

  auto port = choose_engine_port(settings.apiServer, settings.apiPort);
  if (!port) return fail(port.error());
  run_engine_write_hook("port chosen");

  EngineLaunch launch{model.path, id, *variant, *port, projector, settings, total_memory_bytes()};
  auto launched = launch_engine(launch, start_generation);
  if (!launched) return fail(launched.error());
  if (!*launched) return {};
  auto monitor = start_engine_monitor(std::move(**launched));
  // Without its monitor nothing would ever report the engine ready or dead: it goes, and "loading" with it. A
  // stop that came first has done both.
  if (!monitor && engine_stop_if_current(start_generation)) publish_engine_status();
  return monitor;
}

}  // namespace velmor
