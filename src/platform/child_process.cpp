#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/folders.hpp"

extern char** environ;

namespace velmor {

namespace {

// Called through syscall(): glibc 2.36 declares these without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd(std::move(other.pidfd)),
      reaped(std::exchange(other.reaped, false)),
      status(other.status) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid >= 0 && !reaped) {
      kill_now();
      wait();
    }
    pid = std::exchange(other.pid, -1);
    pidfd = std::move(other.pidfd);
    reaped = std::exchange(other.reaped, false);
    status = other.status;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid >= 0 && !reaped) {
    kill_now();
    wait();
  }
}

namespace {

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signaled = true;
    s.code = info.si_status;
  }
  return s;
}

}  // namespace

std::optional<ExitStatus> ChildProcess::has_exited() const {
  if (reaped) return status;
  if (pid < 0) return std::nullopt;
  siginfo_t info{};
  int rc = pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.fd), &info, WEXITED | WNOHANG | WNOWAIT)
                 : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc != 0 || info.si_pid == 0) return std::nullopt;
  return status_from(info);
}

void ChildProcess::kill_now() {
  // While the child is not reaped its id (and its group's id) cannot be reused, so the group signal is safe.
  if (pid < 0 || reaped) return;
  ::kill(-pid, SIGKILL);
  if (pidfd) send_pidfd_signal(pidfd.fd, SIGKILL);
  else ::kill(pid, SIGKILL);
}

ExitStatus ChildProcess::wait() {
  if (pid < 0 || reaped) return status;
  siginfo_t info{};
  for (;;) {
    int rc = pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.fd), &info, WEXITED)
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    if (rc == 0) {
      status = status_from(info);
      break;
    }
    if (errno != EINTR) break;  // ECHILD: someone else reaped it; nothing left to wait for
  }
  reaped = true;
  pidfd.reset();
  return status;
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment(const SpawnSpec& spec) {
  std::vector<std::string> out;
  auto changed = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& [key, value] : spec.env)
      if (key == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!changed(*e)) out.emplace_back(*e);
  for (const auto& [key, value] : spec.env)
    if (value) out.push_back(key + "=" + *value);
  return out;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void child_after_fork(pid_t parent, int devnull, int out, int err, int report, const char* cwd,
                                   const char* program, char* const* argv, char* const* envp) {
  auto fail = [&](int error_number) {
    ssize_t ignored = ::write(report, &error_number, sizeof error_number);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
  if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(errno);
  // Libraries open descriptors without close-on-exec (libcurl's socket pairs): the engine gets none of them.
  // Close-on-exec rather than closed, so the report pipe still carries an exec failure.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Ignored signals and the mask survive exec; the engine gets the defaults (a closed pipe must not be
  // silently ignored, and SIGTERM/SIGINT must work).
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const SpawnSpec& spec) {
  std::string program = spec.program.string();
  std::string cwd = spec.cwd.string();
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return std::unexpected(system_error_text(errno));
  auto out = make_pipe();
  if (!out) return std::unexpected(system_error_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(system_error_text(err.error()));
  auto report = make_pipe();
  if (!report) return std::unexpected(system_error_text(report.error()));

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error_text(errno));
  if (pid == 0)
    child_after_fork(parent, devnull.fd, out->write.fd, err->write.fd, report->write.fd, cwd.c_str(),
                     program.c_str(), argv.data(), envp.data());

  SpawnedChild child;
  child.process.pid = pid;
  child.process.pidfd.reset(open_pidfd(pid));  // -1 on an old kernel: the pid alone is used then
  out->write.reset();
  err->write.reset();
  report->write.reset();

  int error_number = 0;
  ssize_t n;
  do {
    n = ::read(report->read.fd, &error_number, sizeof error_number);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error_number)) {
    child.process.wait();
    return std::unexpected(system_error_text(error_number));
  }
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  return child;
}

}  // namespace velmor
