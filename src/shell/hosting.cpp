/*
 * Builds the fixed hosting configuration and answers the checks made against it. generate_context
 * fills a HostingConfig with the policy below, the sorted list of granted plugin commands and the
 * URL patterns the opener may use. is_granted then looks a command up in that list by binary
 * search, so the list must stay sorted. url_in_scope refuses malformed URLs before glob_match
 * tests them against the patterns, and is_app_uri tells whether a URI lies under the application's
 * origin.
 */
#include "base/ascii.hpp"
#include "base/test_overrides.hpp"
#include "shell/hosting.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmor {
namespace {

// The page reaches the native side through the script message handler, never over the network, so
// `connect-src` names no HTTP origin for it. The interface has no frames: none may load, so no other
// document can sit beside the bridge. Workers (the PDF reader's) would fall back to `child-src`: they keep
// the application's own files.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'self' ipc:; img-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; frame-src 'none'; child-src 'none'; "
    "worker-src 'self'";

// One command family: its name becomes the middle part of "plugin:<name>|<command>" for each of
// its commands.
struct Family {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// Expands each family into full command names, e.g. family "dialog" with command "open" gives
// "plugin:dialog|open", then sorts the lot.
std::vector<std::string> granted_list() {
  const std::array<Family, 12> families{{
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "start_dragging",
        "minimize", "toggle_maximize", "close", "show", "set_focus"}},
      {"dialog", {"message", "save", "open"}},
      {"opener", {"open_url", "reveal_item_in_dir", "open_path"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  }};
  std::vector<std::string> out;
  for (const Family& f : families)
    for (std::string_view c : f.commands) out.push_back("plugin:" + std::string(f.name) + "|" + std::string(c));
  // The end-to-end tests' picture of the page (window_commands.cpp).
  if (test_hooks_compiled()) out.push_back("plugin:webview|snapshot");
  // is_granted searches this list with std::binary_search, which finds entries only in a sorted
  // range; left unsorted, granted commands would be refused.
  std::sort(out.begin(), out.end());
  return out;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.': "git+ssh" passes, "1http"
// fails at its first character.
bool is_scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

// Built once at start; register_plugin_command consults granted_commands, so a command absent from
// granted_list is never registered.
HostingConfig generate_context() {
  HostingConfig config;
  config.version = VELMOR_VERSION;
  config.content_security_policy = CONTENT_SECURITY_POLICY;
  config.granted_commands = granted_list();
  // Each pattern ends in '*', so any URL of these four schemes matches once url_in_scope has
  // accepted its form.
  config.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return config;
}

bool is_granted(const HostingConfig& config, std::string_view command) {
  return std::binary_search(config.granted_commands.begin(), config.granted_commands.end(), command);
}

// Walks text and pattern together, remembering the last '*' and where in the text it began.
// Example "a*c" against "abc": 'a' matches; '*' is recorded with resume 1; 'c' fails on 'b', so
// the star takes 'b' and matching resumes at text index 2, where 'c' matches and both ends are
// reached.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with back-tracking to the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a '*': let that star swallow one more character and retry the rest of the
      // pattern from just after it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(std::string_view url, const std::vector<std::string>& scope) {
  // A colon at index 0 or no colon at all means no scheme, and the URL is refused.
  std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i], i == 0)) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  std::string normalised(url);
  std::transform(normalised.begin(), normalised.begin() + static_cast<std::ptrdiff_t>(colon), normalised.begin(),
                 ascii_lower);
  std::string_view scheme(normalised.data(), colon);
  if (scheme == "http" || scheme == "https") {
    std::string_view rest(normalised);
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::size_t host_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, host_end);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':') return false;
  }
  return std::any_of(scope.begin(), scope.end(), [&](const std::string& p) { return glob_match(p, normalised); });
}

bool is_app_uri(std::string_view uri) {
  // The origin must end where a path, query or fragment begins: APP_ORIGIN followed by "le" starts
  // with the origin yet is refused, while the bare origin or the origin plus "/", "?" or "#" is
  // accepted.
  if (!uri.starts_with(APP_ORIGIN)) return false;
  uri.remove_prefix(APP_ORIGIN.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

}  // namespace velmor
