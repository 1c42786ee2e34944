// Every file read back from the data folder, replaced by something that is not a regular file of a sane
// size: each reader gives up at once and answers as for a file it cannot read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "chat/translations.hpp"
#include "download/downloads.hpp"
#include "engine/variants.hpp"
#include "base/folders.hpp"
#include "app/ping.hpp"
#include "base/settings.hpp"
#include "app/startup.hpp"
#include "models/registry.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::invoke;
using testing::TempHome;
using testing::write_text;

enum class Hostile { fifo, folder, link_to_fifo, oversized };

const char* hostile_name(Hostile h) {
  switch (h) {
    case Hostile::fifo: return "FIFO";
    case Hostile::folder: return "folder";
    case Hostile::link_to_fifo: return "link to a FIFO";
    case Hostile::oversized: return "oversized file";
  }
  return "";
}

constexpr const char* PLANTED_ID = "0b5a2c1e-3f4d-4e6a-8b7c-9d0e1f2a3b4c";

// Puts the hostile thing at `path`. An oversized file is one byte past `cap`: `valid` content padded with
// blanks (read whole, it would be taken), or a sparse file when there is no such content.
void plant(Hostile h, const fs::path& path, std::size_t cap, const std::string& valid = "") {
  fs::create_directories(path.parent_path());
  switch (h) {
    case Hostile::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::folder: fs::create_directories(path / "inside"); break;
    case Hostile::link_to_fifo: {
      fs::path target = path.parent_path() / ".fifo-target";
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      fs::create_symlink(target, path);
      break;
    }
    case Hostile::oversized: {
      if (valid.empty()) {
        write_text(path, "[");
        fs::resize_file(path, cap + 1);
      } else {
        write_text(path, valid + std::string(cap + 1 - valid.size(), ' '));
      }
      break;
    }
  }
}

// Runs `check` on another thread and fails when it has not returned within a second. A reader stuck on
// a FIFO is set free by opening that FIFO for writing once, so the test itself never hangs.
void gives_up_at_once(const fs::path& planted, const std::function<void()>& check) {
  auto done = std::async(std::launch::async, check);
  if (done.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    done.get();
    return;
  }
  ADD_FAILURE() << "still reading after a second";
  for (const fs::path& p : {planted, planted.parent_path() / ".fifo-target"}) {
    int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
}

TEST(HostileFiles, EveryReaderGivesUpAndAnswersAsForAnUnreadableFile) {
  struct Loader {
    const char* name;
    std::function<fs::path(const TempHome&)> file;
    std::size_t cap;
    std::function<void()> check;  // the answer for an unreadable file
    std::string valid = "";       // content the reader would take (small caps only)
  };
  const std::vector<Loader> loaders = {
      {"settings", [](const TempHome& h) { return h.data() / "settings.json"; }, SMALL_FILE_CAP,
       [] {
         init_settings();
         EXPECT_EQ(to_compact(to_json_value(AppState.copy())), to_compact(to_json_value(default_settings())));
       },
       R"({"theme":"dark"})"},
      {"engine choice", [](const TempHome&) { return engine_config_path(); }, SMALL_FILE_CAP,
       [] { EXPECT_FALSE(read_engine_config(engine_config_path())); }, R"({"active":"cpu"})"},
      {"engine marker",
       [](const TempHome& h) {
         write_text(h.data() / "engine" / "cpu" / std::string(ENGINE_PROGRAM), "program");
         return h.data() / "engine" / "cpu" / "korvo-engine.json";
       },
       SMALL_FILE_CAP, [] { EXPECT_EQ(engine_build("cpu"), "custom"); }, R"({"build":"b9","variant":"cpu"})"},
      {"model registry", [](const TempHome& h) { return h.data() / "models.json"; }, LIST_FILE_CAP,
       [] { EXPECT_TRUE(load_installed().empty()); }},
      {"ignore list", [](const TempHome& h) { return h.data() / "ignored-models.json"; }, LIST_FILE_CAP,
       [] { EXPECT_TRUE(load_ignored().empty()); }},
      {"saved downloads", [](const TempHome& h) { return h.data() / "downloads.json"; }, LIST_FILE_CAP,
       [] {
         restore_downloads();
         EXPECT_TRUE(DOWNLOADS.views().empty());
       }},
      {"translations", [](const TempHome& h) { return h.data() / "translations.json"; }, LIST_FILE_CAP,
       [] { EXPECT_EQ(invoke("translations").payload, "[]"); }},
      {"chat file",
       [](const TempHome& h) {
         write_text(h.data() / "chats" / "good.json",
                    R"({"id":"good","title":"T","model":"m","created":1,"updated":1,"messages":[]})");
         return h.data() / "chats" / "bad.json";
       },
       CHAT_FILE_CAP,
       [] {
         auto list = invoke("chat_list");
         ASSERT_TRUE(list.ok) << list.payload;
         ASSERT_EQ(list.json().size(), 1u);
         EXPECT_EQ(list.json()[0]["id"], "good");
         EXPECT_EQ(invoke("chat_search", {{"query", "t"}}).json().size(), 1u);
         EXPECT_EQ(invoke("chat_get", {{"id", "bad"}}).payload, "null");
       }},
      {"install id", [](const TempHome& h) { return h.data() / "install-id"; }, SMALL_FILE_CAP,
       [] {
         std::string id = install_id();
         EXPECT_TRUE(is_install_id_form(id));
         EXPECT_NE(id, PLANTED_ID);
       },
       PLANTED_ID},
  };
  for (const Loader& loader : loaders) {
    for (Hostile h : {Hostile::fifo, Hostile::folder, Hostile::link_to_fifo, Hostile::oversized}) {
      SCOPED_TRACE(std::string(loader.name) + ", " + hostile_name(h));
      TempHome home;
      fs::path path = loader.file(home);
      plant(h, path, loader.cap, loader.valid);
      gives_up_at_once(path, loader.check);
    }
  }
}

TEST(HostileFiles, StartGoesOnPastFifosInPlaceOfSettingsAndDownloads) {
  TempHome home;
  for (const char* name : {"settings.json", "downloads.json"}) plant(Hostile::fifo, home.data() / name, 0);
  gives_up_at_once(home.data() / "settings.json", [] { start_core(); });
  EXPECT_TRUE(invoke("save_settings", {{"value", {{"theme", "dark"}}}}).ok);
  EXPECT_TRUE(fs::is_regular_file(home.data() / "settings.json"));
}

}  // namespace
}  // namespace velmor
