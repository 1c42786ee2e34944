/*
 * Tests of the command dispatcher, run through `invoke`: exact name matching, argument error
 * texts, optional arguments, and the answers of `app_info`, `free_space` and `show_main`. Most
 * tests work in a `TempHome`. Two tests drive the task pool: one changes its idle limit and start
 * failure for the whole process and sets them again before it ends, and the other checks which
 * lock is held when a finished task's captures are freed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "base/tasks.hpp"
#include "base/settings.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::EventRecorder;
using testing::invoke;
using testing::TempHome;
namespace fs = std::filesystem;

TEST(Dispatcher, NameMatchingIsExact) {
  TempHome home;
  init_settings();
  // A different case, a trailing space, an empty name and near names all go unhandled; only the
  // exact name is handled.
  for (const char* name : {"App_Info", "app_info ", "", "model_download_visio", "nonexistent_command_x"})
    EXPECT_FALSE(invoke(name).handled) << name;
  EXPECT_TRUE(invoke("app_info").handled);
}

TEST(Dispatcher, ArgumentTexts) {
  TempHome home;
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `path` for command `free_space`: command free_space missing required key path"},
      {{{"path", 5}}, "invalid args `path` for command `free_space`: invalid type: integer `5`, expected a string"},
      {{{"path", nullptr}}, "invalid args `path` for command `free_space`: invalid type: null, expected a string"},
  };
  // Every case reaches the command (handled) but fails, and the payload names both the key and the
  // command.
  for (const auto& c : cases) {
    auto r = invoke("free_space", c.args);
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, c.error);
  }
}

// Polls up to 1000 times, 10 ms apart (about 10 s), then checks once more so that the last state
// decides.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(Dispatcher, TaskWorkersRetireWhenIdleAndAFailedStartIsAnswered) {
  TempHome home;
  // With a 50 ms idle limit, workers left by earlier tests retire before the count is checked.
  set_task_idle_limit_for_tests(std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually([] { return task_worker_count() == 0; }));

  // A burst of tasks that all wait: each gets its own worker, and none stays long after the burst.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> ran;
  // Each task blocks on `released`, so no worker is free to take the next one, and six tasks need
  // six workers.
  for (int i = 0; i < 6; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    ran.push_back(done->get_future());
    ASSERT_TRUE(run_task([released, done] {
      released.wait();
      done->set_value();
    }));
  }
  EXPECT_EQ(task_worker_count(), 6u);
  release.set_value();
  for (auto& f : ran) f.wait();
  EXPECT_TRUE(eventually([] { return task_worker_count() == 0; }));

  // No worker is idle and none can start: the command is answered with the system's text.
  set_task_start_failure_for_tests(true);
  auto refused = invoke("chat_list");
  set_task_start_failure_for_tests(false);
  ASSERT_TRUE(refused.handled);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(invoke("chat_list").ok);
  // Sets a 30 s idle limit for whatever runs next.
  set_task_idle_limit_for_tests(std::chrono::milliseconds(30000));
}

TEST(Dispatcher, AFinishedTaskIsFreedOutsideThePoolLock) {
  // Freeing a task's captures (a large chat, say) must not hold up every other caller of the pool.
  auto held_when_freed = std::make_shared<std::promise<bool>>();
  auto freed = held_when_freed->get_future();
  // The deleter runs when the last copy of `capture` goes, that is, when the pool frees the
  // finished task. It records, from a separate thread, whether the pool's lock is held at that
  // moment.
  std::shared_ptr<int> capture(new int(0), [held_when_freed](int* p) {
    delete p;
    bool held = false;
    std::thread([&held] { held = task_pool_lock_held_for_tests(); }).join();
    held_when_freed->set_value(held);
  });
  ASSERT_TRUE(run_task([capture = std::move(capture)] {}));
  // The 30 s bound turns a deleter that never runs into a failure rather than a hang.
  ASSERT_EQ(freed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(freed.get());
}

TEST(Dispatcher, OptionalArgumentsTakeNullAndAbsence) {
  Json args = {{"a", nullptr}, {"b", "x"}, {"c", 3}};
  Args a{args, "cmd"};
  // Null and absence both give `nullopt`, but a value of the wrong type is still an error, and one
  // string is not a sequence.
  EXPECT_EQ(a.get<std::optional<std::string>>("a").value(), std::nullopt);
  EXPECT_EQ(a.get<std::optional<std::string>>("missing").value(), std::nullopt);
  EXPECT_EQ(a.get<std::optional<std::string>>("b").value(), "x");
  EXPECT_EQ(a.get<std::optional<std::string>>("c").error(),
            "invalid args `c` for command `cmd`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(a.get<std::vector<std::string>>("b").error(),
            "invalid args `b` for command `cmd`: invalid type: string \"x\", expected a sequence");
}

TEST(Dispatcher, AppInfoFreeSpaceAndShowMain) {
  TempHome home;
  EventRecorder recorder;
  init_settings();
  auto info = invoke("app_info");
  ASSERT_TRUE(info.ok);
  Json j = info.json();
  // The keys are compared as arrays, so their order in the answer is checked as well.
  EXPECT_EQ(to_compact(Json::array({"version", "dataDir", "modelsDir", "modelsFree"})),
            to_compact([&] {
              Json keys = Json::array();
              for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
              return keys;
            }()));
  EXPECT_EQ(j["version"], "1.0.4");
  EXPECT_EQ(j["modelsDir"], (home.data() / "models").string());
  EXPECT_TRUE(j["modelsFree"].is_number_unsigned());
  EXPECT_TRUE(fs::is_directory(home.data() / "models"));

  // A path whose folders do not exist still gets a number; a relative path gets `null`.
  auto space = invoke("free_space", {{"path", (home.root / "a" / "b").string()}});
  ASSERT_TRUE(space.ok);
  EXPECT_TRUE(space.json().is_number_unsigned());
  EXPECT_EQ(invoke("free_space", {{"path", "no-such-relative/x"}}).payload, "null");

  EXPECT_EQ(invoke("show_main").payload, "null");
  EXPECT_EQ(recorder.show_main_calls, 1);
}

}  // namespace
}  // namespace velmor
