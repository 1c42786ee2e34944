/*
 * Pins the generated hosting configuration: the exact content security policy, window size and
 * identity, and which plugin commands are granted. It also checks glob_match, the opener's URL
 * scope and is_app_uri on edge cases.
 */
#include <gtest/gtest.h>

#include "shell/hosting.hpp"

namespace velmor {
namespace {

TEST(Hosting, ContentSecurityPolicy) {
  // Compared as one exact string, so any change to the policy's order or spacing fails here.
  EXPECT_EQ(generate_context().content_security_policy,
            "default-src 'self'; connect-src 'self' ipc:; img-src 'self' data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; frame-src 'none'; child-src 'none'; "
            "worker-src 'self'");
}

TEST(Hosting, WindowAndIdentity) {
  HostingConfig c = generate_context();
  EXPECT_EQ(c.identifier, "com.korvo.ai");
  EXPECT_EQ(c.version, "1.0.4");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1220);
  EXPECT_EQ(c.window.height, 800);
  EXPECT_EQ(c.window.min_width, 980);
  EXPECT_EQ(c.window.min_height, 640);
  EXPECT_FALSE(c.window.visible_at_start);
  EXPECT_FALSE(c.window.native_frame);
}

TEST(Hosting, GrantedCommands) {
  HostingConfig c = generate_context();
  for (const char* granted : {"plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
                              "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:updater|check",
                              "plugin:updater|download_and_install", "plugin:window|start_dragging",
                              "plugin:window|is_maximized", "plugin:event|listen", "plugin:menu|new",
                              "plugin:app|version"})
    EXPECT_TRUE(is_granted(c, granted)) << granted;
  // Grants match only exactly: a trailing space, different case, a missing plugin prefix or an
  // empty name are refused, as are commands that were never granted.
  for (const char* refused : {"plugin:fs|read_file", "plugin:shell|execute", "plugin:window|set_size",
                              "plugin:dialog|ask", "plugin:opener|open_url ", "plugin:Dialog|open", "dialog|open",
                              "get_settings", ""})
    EXPECT_FALSE(is_granted(c, refused)) << refused;
}

TEST(Hosting, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"https://*", "https://x.org/a", true}, {"https://*", "https://", true},   {"https://*", "http://x", false},
      {"mailto:*", "mailto:a@b.c", true},     {"a*b*c", "aXbYc", true},          {"a*b*c", "aXbY", false},
      {"*", "", true},                        {"", "", true},                    {"", "a", false},
      {"a*a", "a", false},                    {"*.gguf", "model.gguf.part", false},
  };
  // A star matches any run of characters, including none, and the whole text must match: a*a needs
  // two a's so a lone a fails, and *.gguf fails when anything follows.
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Hosting, OpenerScope) {
  const auto scope = generate_context().opener_url_scope;
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://huggingface.co/org/model", true},
      {"http://example.org", true},
      {"HTTPS://Example.org/Path", true},
      {"mailto:someone@example.org", true},
      {"tel:+90123", true},
      {"https://user@host/x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"velmor://app/", false},
      {"ftp://example.org", false},
      {"data:text/html,x", false},
      {"", false},
      {"https:", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:80/", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"mailto:a@b\r\nBcc: c@d", false},
      {":https://x", false},
      {"1https://x", false},
      {"https//x", false},
  };
  // Expected scope: http, https, mailto and tel with the scheme in any case; http and https need a
  // non-empty host; any whitespace or control character, a scheme not starting with a letter, a
  // missing colon or any other scheme is refused.
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url, scope), c.allowed) << c.url;
}

TEST(Hosting, AppOrigin) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"velmor://app/", true},        {"velmor://app", true},          {"velmor://app/index.html?x#y", true},
      {"velmor://app?x", true},       {"velmor://application/", false}, {"velmor://app.evil/", false},
      {"velmor://app@evil/", false},  {"file:///tmp/x.html", false},   {"about:blank", false},
      {"https://velmor://app/", false},
  };
  // Only the host app exactly counts, followed by nothing, a slash or a query; a longer host, a
  // suffix, user info before it or another scheme in front is refused.
  for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

}  // namespace
}  // namespace velmor
