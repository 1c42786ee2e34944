// The hosting configuration: the application's identity, its one window, the content-security policy, and
// which of the shell's own commands the page may call. Fixed at build time; built once at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Velmor";
  int width = 1220;
  int height = 800;
  int min_width = 980;
  int min_height = 640;
  bool visible_at_start = false;  // shown only by `show_main`
  bool native_frame = false;      // the interface draws its own title bar
  bool centred = true;
  bool resizable = true;
};

struct HostingConfig {
  std::string product_name = "Velmor";
  std::string version;
  std::string identifier = "com.korvo.ai";
  std::string description = "Velmor - offline AI models on your computer";
  std::string authors = "Korvo";
  WindowConfig window;
  std::string content_security_policy;
  // Shell commands the page may call, as "plugin:<family>|<command>".
  std::vector<std::string> granted_commands;
  // Glob patterns ('*' = any text) of the URLs `plugin:opener|open_url` may open.
  std::vector<std::string> opener_url_scope;
};

HostingConfig generate_context();

bool is_granted(const HostingConfig& config, std::string_view command);

// The URL matches one of `scope`'s patterns. The scheme is compared case-insensitively; a URL that is not
// well formed (no scheme, white space or control characters, an HTTP address without a host) never matches.
bool url_in_scope(std::string_view url, const std::vector<std::string>& scope);

// '*' matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The origin the application's pages come from, and whether a URI lies under it.
inline constexpr std::string_view APP_SCHEME = "velmor";
inline constexpr std::string_view APP_ORIGIN = "velmor://app";
inline constexpr std::string_view APP_START_URI = "velmor://app/";
bool is_app_uri(std::string_view uri);

}  // namespace velmor
