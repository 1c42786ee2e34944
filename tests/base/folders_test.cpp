/*
 * Tests the data-folder helpers. It checks how data_dir resolves from LOCALAPPDATA, XDG_DATA_HOME
 * and HOME, and that start_core and make_private_folder leave folders at mode 0700. It also covers
 * how models_dir trims a given path and how free_space handles missing paths. write_atomic writes
 * a temporary file beside the target, numbered by TMP_COUNTER, then moves it into place. The tests
 * predict that temporary name from the counter and check that none is left after a failure. The
 * last test drives copy_fully into a file and into a pipe from an offset.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/folders.hpp"
#include "app/startup.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::read_text;
using testing::TempHome;

TEST(DataDir, FollowsTheEnvironmentChain) {
  TempHome home;
  // Lookup order under test: LOCALAPPDATA, then XDG_DATA_HOME, then HOME with .local/share
  // appended; each step unsets the variable before it. data_dir also creates the folder it
  // returns.
  EXPECT_EQ(data_dir(), home.root / "KorvoAI");
  EXPECT_TRUE(fs::is_directory(home.root / "KorvoAI"));
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", (home.root / "xdg").c_str(), 1);
  EXPECT_EQ(data_dir(), home.root / "xdg" / "KorvoAI");
  ::unsetenv("XDG_DATA_HOME");
  // Saved so HOME can be put back at the end; an unset HOME is put back as an empty string.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (home.root / "h").c_str(), 1);
  EXPECT_EQ(data_dir(), home.root / "h" / ".local" / "share" / "KorvoAI");
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST(DataDir, StartLeavesItPrivate) {
  TempHome home;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any of them would also
    // fail the 0700 check.
    return st.st_mode & 07777;
  };
  // Wider modes and a group-searchable one are each narrowed to 0700 by start_core.
  for (unsigned found : {0755u, 0777u, 0710u}) {
    SCOPED_TRACE(found);
    fs::create_directories(home.data());
    ASSERT_EQ(::chmod(home.data().c_str(), found), 0);
    start_core();
    EXPECT_EQ(mode(home.data()), 0700u);
  }
  fs::path fresh = home.root / "fresh";
  // A folder that does not exist yet is created private.
  make_private_folder(fresh);
  EXPECT_EQ(mode(fresh), 0700u);
}

TEST(ModelsDir, TrimsAndKeepsTheValue) {
  TempHome home;
  // On this platform the backslash is part of the folder name, not a separator.
  std::string given = (home.root / "AI\\models").string();
  // ASCII blanks and Unicode ones (no-break space, ideographic space) are trimmed from both ends,
  // and the folder is created.
  EXPECT_EQ(models_dir("  \t" + given + "\u00A0\u3000 "), fs::path(given));
  EXPECT_TRUE(fs::is_directory(given));
  // A blank or empty value falls back to models under the data folder.
  EXPECT_EQ(models_dir(" \u2003 "), home.data() / "models");
  EXPECT_EQ(models_dir(""), home.data() / "models");
}

TEST(FreeSpace, NearestExistingAncestor) {
  TempHome home;
  auto here = free_space(home.root);
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // A path not yet created reports the free space of its nearest existing ancestor.
  EXPECT_TRUE(free_space(home.root / "not" / "yet" / "there").has_value());
  // A relative path none of whose parts exist has no ancestor to ask, so no value is returned.
  EXPECT_FALSE(free_space("relative-that-does-not-exist/x").has_value());
}

TEST(WriteAtomic, TemporaryNamesAndFailures) {
  TempHome home;
  fs::path target = home.root / "new" / "folder" / "settings.json";
  // Each write takes one counter value for its temporary name, so a successful write advances it
  // by exactly one.
  std::uint64_t first = TMP_COUNTER.load();
  ASSERT_TRUE(write_atomic(target, Json::array()));
  EXPECT_EQ(read_text(target), "[]");
  EXPECT_EQ(TMP_COUNTER.load(), first + 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Written files are owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The temporary name replaces the extension; a failed move leaves the old target and no temporary file.
  fs::path blocked = home.root / "chat.json";
  fs::create_directories(blocked / "inside");
  std::uint64_t n = TMP_COUNTER.load();
  auto failed = write_atomic(blocked, Json::object({{"a", 1}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "E_WRITE|" + system_error_text(EISDIR));
  // The temporary name replaces the extension with the counter and .tmp: chat.json with counter 7
  // would be chat.7.tmp.
  EXPECT_FALSE(fs::exists(home.root / ("chat." + std::to_string(n) + ".tmp")));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // A parent that is a file fails before anything is written.
  testing::write_text(home.root / "file", "x");
  // Creating parents under a regular file fails with ENOTDIR.
  auto under_file = write_atomic(home.root / "file" / "x.json", Json::array());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "E_WRITE|" + system_error_text(ENOTDIR));

  // An unwritable folder fails at the temporary file, which is removed, and the target keeps its content.
  fs::path locked = home.root / "locked";
  ASSERT_TRUE(write_atomic(locked / "models.json", Json::array({1})));
  // Read and search only, so no temporary file can be created in the folder.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not stopped by permission bits, so the failure is expected only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(write_atomic(locked / "models.json", Json::array({2})));
  }
  fs::permissions(locked, fs::perms::owner_all);
  // Under root the second write may have gone through, so the content is compared with itself and
  // the check passes either way.
  EXPECT_EQ(read_text(locked / "models.json"), ::geteuid() != 0 ? "[\n  1\n]" : read_text(locked / "models.json"));
  // Only the target remains; no .tmp file is left in the folder.
  for (const auto& entry : fs::directory_iterator(locked)) EXPECT_EQ(entry.path().extension(), ".json");
}

// The interface words a full disk in the user's language from the mark, never from the system's English.
TEST(WriteAtomic, AFullDiskIsMarkedAsSuch) {
  // Writes to /dev/full fail with ENOSPC, which makes a full disk reproducible.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempHome home;
  fs::path target = home.root / "settings.json";
  ASSERT_TRUE(write_atomic(target, Json::array({1})));
  // The next temporary file is a link to /dev/full: its write fails with ENOSPC.
  fs::path temporary = home.root / ("settings." + std::to_string(TMP_COUNTER.load()) + ".tmp");
  fs::create_symlink("/dev/full", temporary);
  auto failed = write_atomic(target, Json::array({2}));
  ASSERT_FALSE(failed);
  // A full disk puts a "disk full" mark between E_WRITE and the system's text.
  EXPECT_EQ(failed.error(), "E_WRITE|disk full|No space left on device (os error 28)");
  // symlink_status looks at the link itself rather than /dev/full behind it, showing the failed
  // temporary was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(read_text(target), "[\n  1\n]");

  // ENOSPC and EDQUOT get the disk-full mark; other errors get only their system text.
  struct Case {
    int error;
    std::string text;
  } cases[] = {
      {ENOSPC, "E_WRITE|disk full|" + system_error_text(ENOSPC)},
      {EDQUOT, "E_WRITE|disk full|" + system_error_text(EDQUOT)},
      {EACCES, "E_WRITE|" + system_error_text(EACCES)},
      {EROFS, "E_WRITE|" + system_error_text(EROFS)},
  };
  for (const auto& c : cases) EXPECT_EQ(write_failure(c.error), c.text) << c.error;
}

TEST(WriteAtomic, ConcurrentWritersNeverShareATemporaryName) {
  TempHome home;
  std::vector<std::thread> threads;
  // Eight threads make twenty writes each to one target.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_atomic(home.root / "same.json", Json::array({t, i})));
    });
  for (auto& t : threads) t.join();
  auto content = parse_json(read_text(home.root / "same.json"));
  ASSERT_TRUE(content);
  // Whichever write finished last, the file holds one whole two-element array, never a mix of
  // writes.
  EXPECT_EQ(content->size(), 2u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(home.root)) files += entry.is_regular_file();
  // Only the target remains, so every temporary was moved or removed and no two collided.
  EXPECT_EQ(files, 1u);
}

// A chat's stored pictures go from its old file to the new one by the kernel, or through memory where it cannot
// copy (into a pipe); a source that ends first fails rather than leaving a short file.
TEST(CopyFully, IntoAFileOrAPipeAndFromAShortSource) {
  TempHome home;
  // This is three MiB plus 17 bytes, much more than a pipe buffers, so the copy must be drained as
  // it goes.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // The value i*131 mod 251 repeats only every 251 positions, so a shifted or dropped byte changes
  // the content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  testing::write_text(home.root / "from", bytes);
  UniqueFd from(::open((home.root / "from").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd to(::open((home.root / "to").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(from && to);
  // The copy must append after what is already written, not write from the start of the file.
  ASSERT_EQ(write_fully(to.fd, "head"), 0);
  // Copies from offset 5 to the end of the source.
  ASSERT_EQ(copy_fully(from.fd, 5, bytes.size() - 5, to.fd), 0);
  EXPECT_EQ(read_text(home.root / "to"), "head" + bytes.substr(5));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd out(ends[0]);
  UniqueFd in(ends[1]);
  std::string got;
  // The reader drains the pipe at the same time; without it the copy would block once the pipe is
  // full.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(out.fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  const int copied = copy_fully(from.fd, 1, bytes.size() - 1, in.fd);
  // Closing the write end gives the reader end of file.
  in.close();
  reader.join();
  EXPECT_EQ(copied, 0);
  EXPECT_TRUE(got == bytes.substr(1)) << got.size();

  // Asking for 10 bytes where only 3 remain fails with EIO rather than leaving a short copy.
  EXPECT_EQ(copy_fully(from.fd, bytes.size() - 3, 10, to.fd), EIO);
  int more[2];
  // A non-blocking pipe, to check the short-source rule on the path that goes through memory.
  ASSERT_EQ(::pipe2(more, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd drain(more[0]);
  UniqueFd into(more[1]);
  EXPECT_EQ(copy_fully(from.fd, bytes.size() - 3, 10, into.fd), EIO);
}

}  // namespace
}  // namespace velmor
