// A download whose process is killed midway resumes after the next start with the right bytes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "download_fixture.hpp"

extern char** environ;

namespace velmor::testing {
namespace {

// The child's half: runs only when started by the test below, which gives it a job through the environment,
// and downloads until it is killed.
TEST(KillChild, DownloadsUntilKilled) {
  const char* url = std::getenv("VELMOR_TEST_KILL_URL");
  if (!url) GTEST_SKIP() << "runs only as the child process of DownloadKill";
  FileSpec f;
  f.url = url;
  f.dest = std::getenv("VELMOR_TEST_KILL_DEST");
  f.size = std::stoull(std::getenv("VELMOR_TEST_KILL_SIZE"));
  f.sha256 = std::getenv("VELMOR_TEST_KILL_SHA");
  ASSERT_TRUE(start_download("model", "killed", "Killed", {f}, Json{{"type", "model"}}));
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

using DownloadKill = DownloadTest;

TEST_F(DownloadKill, ResumesAfterSigkillWithTheFileIntact) {
  const std::string bytes = pattern_bytes(4 * 1048576);
  FileSpec f = file("/killed.gguf", bytes);
  Behaviour slow;
  slow.chunk = 65536;
  slow.delay = milliseconds(15);
  server.script("/killed.gguf", {slow});

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LOCALAPPDATA=")) env_text.emplace_back(*e);
  env_text.push_back("LOCALAPPDATA=" + home.root.string());
  env_text.push_back("VELMOR_TEST_KILL_URL=" + f.url);
  env_text.push_back("VELMOR_TEST_KILL_DEST=" + f.dest);
  env_text.push_back("VELMOR_TEST_KILL_SIZE=" + std::to_string(f.size));
  env_text.push_back("VELMOR_TEST_KILL_SHA=" + *f.sha256);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KillChild.DownloadsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);

  const std::string part = part_path(f.dest);
  bool midway = eventually([&] { return length_of(part) >= 1048576; });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(midway) << "the child never got going";
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::uint64_t kept = length_of(part);
  ASSERT_LT(kept, bytes.size());
  EXPECT_TRUE(read_text(part) == bytes.substr(0, kept)) << "the partial file is a prefix of the file";

  // The next start: the job comes back paused with its progress, and resuming asks for the rest only.
  restore_downloads();
  std::string id;
  {
    auto views = DOWNLOADS.views();
    ASSERT_EQ(views.size(), 1u);
    id = views.front().id;
    EXPECT_EQ(views.front().state, "paused");
    EXPECT_EQ(views.front().done, kept);
  }
  ASSERT_TRUE(invoke("download_resume", {{"id", id}}).ok);
  ASSERT_TRUE(wait_event("installed", id));
  EXPECT_EQ(entry(id)->state, DownloadState::done);
  EXPECT_TRUE(read_text(f.dest) == bytes);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace velmor::testing
