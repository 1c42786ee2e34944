// Child processes: exec failures reported synchronously, exit status, and the child dying with its parent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/fake_engine.hpp"
#include "platform/child_process.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// spawn_child reports an exec failure in its own result before it returns, as the system's message
// followed by the errno: a missing program gives ENOENT (2), and a file that exists but may not be
// executed gives EACCES (13).
TEST(ChildProcess, ExecFailuresAnswerTheSystemText) {
  testing::TempHome home;
  SpawnSpec missing{.program = home.root / "no-such-program", .args = {}, .cwd = home.root, .env = {}};
  auto a = spawn_child(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "No such file or directory (os error 2)");

  // The script has a valid interpreter line, so the only thing that makes the exec fail is the
  // missing execute permission.
  testing::write_text(home.root / "not-executable", "#!/bin/sh\n");
  SpawnSpec plain{.program = home.root / "not-executable", .args = {}, .cwd = home.root, .env = {}};
  auto b = spawn_child(plain);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Permission denied (os error 13)");
}

// The read asks for up to 16 bytes and expects only the 4 of "out\n"; the "err" line goes to
// stderr, not to out.
TEST(ChildProcess, ExitStatusIsPeekedThenReaped) {
  SpawnSpec spec{.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 7"}, .cwd = "/", .env = {}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  char buffer[16] = {};
  ASSERT_EQ(::read(child->out.fd, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "out\n");
  // The status can be looked at any number of times before the one reap.
  std::optional<ExitStatus> seen;
  while (!(seen = child->process.has_exited())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // has_exited yields nothing while the child runs and the status once it has ended; the loop
  // above polls it every 5 ms.
  EXPECT_FALSE(seen->signaled);
  EXPECT_EQ(seen->code, 7);
  EXPECT_EQ(::kill(child->process.pid, 0), 0);  // not reaped yet: the id is still ours
  // wait is the one reap, and it returns the same status the peek saw.
  ExitStatus status = child->process.wait();
  EXPECT_EQ(status.code, 7);

  SpawnSpec sleeper{.program = "/bin/sleep", .args = {"60"}, .cwd = "/", .env = {}};
  auto killed = spawn_child(sleeper);
  ASSERT_TRUE(killed);
  // For a death by signal, signaled is set and code holds the signal number, here SIGKILL's,
  // instead of an exit code.
  killed->process.kill_now();
  ExitStatus k = killed->process.wait();
  EXPECT_TRUE(k.signaled);
  EXPECT_EQ(k.code, SIGKILL);
}

// An env entry with no value removes a variable the application has, and one with a value sets it;
// cwd becomes the child's working directory, so pwd prints /tmp.
TEST(ChildProcess, EnvironmentChangesReachTheChild) {
  ::setenv("VELMOR_TEST_INHERITED", "stale", 1);
  SpawnSpec spec{.program = "/bin/sh",
                 .args = {"-c", "echo \"[$VELMOR_TEST_INHERITED][$VELMOR_TEST_SET][$(pwd)]\""},
                 .cwd = "/tmp",
                 .env = {{"VELMOR_TEST_INHERITED", std::nullopt}, {"VELMOR_TEST_SET", "value"}}};
  // The variable is unset in this process only after the spawn, so the empty first bracket shows
  // that the nullopt entry removed it from the child's environment.
  auto child = spawn_child(spec);
  ::unsetenv("VELMOR_TEST_INHERITED");
  ASSERT_TRUE(child);
  std::string out;
  char buffer[256];
  // Reads until the child closes its stdout (read returns 0) or a read fails, appending each
  // chunk.
  for (ssize_t n; (n = ::read(child->out.fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "[][value][/tmp]\n");
}

// libcurl's sockets are not close-on-exec: an engine started while a download runs must not keep that
// connection (or any other descriptor of the application) open for its whole life.
TEST(ChildProcess, OnlyTheThreeStandardStreamsReachTheChild) {
  // A plain socket() has no close-on-exec flag, so only spawn_child's own handling keeps it from
  // the child.
  UniqueFd leaky(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(leaky);
  const std::string fd = std::to_string(leaky.fd);
  SpawnSpec spec{.program = "/bin/sh",
                 .args = {"-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo kept; else echo closed; fi"},
                 .cwd = "/",
                 .env = {}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::read(child->out.fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  // The shell looks for the descriptor's number under /proc/self/fd; "closed" means descriptors
  // above the three standard ones are shut before the exec.
  EXPECT_EQ(out, "closed\n");
  EXPECT_EQ(child->process.wait().code, 0);
}

// Whether the process has ended, reaped or not.
bool process_ended(pid_t pid) {
  // No state means the id names no process any more; 'Z' marks one that has exited and waits to be
  // reaped.
  auto state = testing::process_state(pid);
  return !state || *state == 'Z';
}

// Run only by `ChildDiesWithTheApplication` in a process of its own: starts the fake engine from this
// process's main thread, writes its id and waits to be killed.
TEST(ChildProcess, DISABLED_ParentHelper) {
  // The path comes from the environment that ChildDiesWithTheApplication sets, so the helper fails
  // here when it is run on its own.
  const char* pid_file = std::getenv("VELMOR_TEST_PID_FILE");
  ASSERT_NE(pid_file, nullptr);
  fs::path model = fs::path(pid_file).parent_path() / "model.gguf";
  testing::write_text(model, "{}");
  SpawnSpec spec{.program = testing::fake_llama_server_path(), .args = {"-m", model.string(), "--port", "0"},
                 .cwd = "/", .env = {}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  // The id is written to a temporary file and then renamed into place, so the polling test never
  // reads a half-written number.
  testing::write_text(fs::path(std::string(pid_file) + ".tmp"), std::to_string(child->process.pid));
  fs::rename(std::string(pid_file) + ".tmp", pid_file);
  // Keeps this process alive until the outer test kills it.
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

// The application is played by this same test binary running only the helper. SIGKILL lets none of
// its code run, so the engine's end must come from how spawn_child tied the child to its parent.
TEST(ChildProcess, ChildDiesWithTheApplication) {
  testing::TempHome home;
  fs::path pid_file = home.root / "engine.pid";
  SpawnSpec spec{.program = "/proc/self/exe",
                 .args = {"--gtest_filter=ChildProcess.DISABLED_ParentHelper", "--gtest_also_run_disabled_tests"},
                 .cwd = "/",
                 .env = {{"VELMOR_TEST_PID_FILE", pid_file.string()}}};
  // Replaces the initializer's /proc/self/exe with the file it links to in this process, which is
  // the test binary itself.
  spec.program = fs::read_symlink("/proc/self/exe");
  auto app = spawn_child(spec);
  ASSERT_TRUE(app) << app.error();
  // One 60 s deadline bounds both the wait for the id and the wait for the engine's end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t engine = std::stoi(testing::read_text(pid_file));
  // The engine must be running before the kill, or its later end would prove nothing.
  ASSERT_FALSE(process_ended(engine));

  ::kill(app->process.pid, SIGKILL);
  ExitStatus status = app->process.wait();
  EXPECT_TRUE(status.signaled);
  // The engine is the helper's child, not this process's, so it cannot be waited for here; it is
  // polled until it is gone or a zombie.
  while (!process_ended(engine) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(process_ended(engine)) << "the engine outlived the application";
  // Leaves no engine behind when the expectation failed.
  if (!process_ended(engine)) ::kill(engine, SIGKILL);
}

}  // namespace
}  // namespace velmor
