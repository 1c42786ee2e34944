// When the page's web process ends (a crash, the kernel's out-of-memory killer), the window loads the page
// again: the native side still holds the chats, the downloads and the engine, so only what the page alone
// held is lost. That holds once the process has told WebKit its number, moments after
// it starts: a process killed before then makes WebKit itself end the whole application, and nothing here
// runs. A page that keeps ending is not loaded again and again: the user is asked whether to quit.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

namespace velmor {

// The third end within a minute asks the user instead of loading the page again.
inline constexpr std::size_t PAGE_ENDS_BEFORE_ASKING = 3;
inline constexpr std::chrono::steady_clock::duration PAGE_ENDS_SPAN = std::chrono::minutes(1);

enum class AfterPageEnd { reload, ask_to_quit };

// The ends of the page's process within the last `span`, oldest first.
struct PageEnds {
  std::deque<std::chrono::steady_clock::time_point> recent;
  std::chrono::steady_clock::duration span = PAGE_ENDS_SPAN;
};

// Records an end at `now` and says what follows it.
AfterPageEnd after_page_end(PageEnds& ends, std::chrono::steady_clock::time_point now);

// The question asked when the page keeps ending, in one of the interface's languages.
struct PageStoppedTexts {
  const char* title;
  const char* detail;
  const char* quit;
  const char* retry;
  bool rtl;  // the question is laid out right to left
};

// The texts of `language` (the settings' code); English for an empty or unknown code.
const PageStoppedTexts& page_stopped_texts(std::string_view language);

// The language the page shows: the setting when set, else Arabic or Turkish when the system's locale (as
// "ar_EG.UTF-8") is one of them, else Uyghur.
std::string_view interface_language(std::string_view setting, std::string_view system_locale);

// The address the page is loaded from again: the interface sees the query's mark and tells the user, once,
// that the window had stopped and was reopened; the mark's value "kept" adds that a chat answer being written
// was stopped there and kept in its chat (its stream keeps it from its first text), whose identifier follows
// as `chat`, for the page to open it.
inline constexpr std::string_view APP_RESTARTED_URI = "velmor://app/?restarted";
inline constexpr std::string_view APP_RESTARTED_KEPT_URI = "velmor://app/?restarted=kept";

}  // namespace velmor
