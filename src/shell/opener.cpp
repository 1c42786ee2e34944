// Opening links and folders for the page. `open_url` opens only what the configuration's scope admits
// (mail, telephone and web addresses); `open_path` opens only an existing folder, since handing an arbitrary
// file to its default handler could run it; `reveal_item_in_dir` shows an existing item in its folder.
#include <cstdlib>
#include <filesystem>

#include "base/folders.hpp"
#include "base/test_overrides.hpp"
#include "shell/shell_state.hpp"
#include "shell/test_hooks.hpp"

namespace velmor {
namespace {

// Made on the heap for each launch and deleted by on_launched. It carries the Answer, so the page
// gets its reply only when the launch finishes, and the target, which goes into the error text.
struct LaunchRequest {
  Answer answer;
  std::string target;
};

// Answers exactly once with "null" on success, or with the target and GLib's message, or "unknown
// error" when GLib gave none.
void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<LaunchRequest*>(data);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    request->answer(true, "null");
  } else {
    request->answer(false, "Failed to open " + request->target + ": " + (error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  delete request;
}

// The Answer is moved into the request, so the caller must not use it afterwards; the reply comes
// from on_launched.
void launch_uri(const std::string& uri, Answer answer) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr, on_launched,
                                          new LaunchRequest{std::move(answer), uri});
  g_object_unref(context);
}

// Empty when GLib cannot turn the path into a file URI. Callers read that as a refusal or as a
// failure to open.
std::optional<std::string> file_uri(const fs::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

// When the test overrides' opener log takes the record, the call counts as done and answers "null"
// without launching anything. False means the caller goes on and launches.
bool recorded(const char* command, const std::string& target, const Answer& answer) {
  if (append_test_record(test_overrides().opener_log, Json{{"cmd", command}, {"target", target}})) {
    answer(true, "null");
    return true;
  }
  return false;
}

// Lives across two asynchronous steps, getting the session bus and then the ShowItems call.
// Whichever callback finishes the request deletes it.
struct RevealRequest {
  Answer answer;
  fs::path item;
};

// Falls back to opening the item's folder when no file manager takes the request.
void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<RevealRequest*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    request->answer(true, "null");
  } else {
    g_clear_error(&error);
    // The ShowItems error is dropped. The parent folder is opened instead, and the Answer moves on
    // to that launch, which then gives the only reply.
    auto uri = file_uri(request->item.parent_path());
    if (uri) launch_uri(*uri, std::move(request->answer));
    else request->answer(false, "Failed to open " + path_text(request->item.parent_path()));
  }
  delete request;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<RevealRequest*>(data);
  // A failure to reach the bus is not reported. It leads to the same fallback as a missing item
  // URI: opening the parent folder.
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  auto uri = file_uri(request->item);
  if (!bus || !uri) {
    if (bus) g_object_unref(bus);
    auto folder = file_uri(request->item.parent_path());
    if (folder) launch_uri(*folder, std::move(request->answer));
    else request->answer(false, "Failed to open " + path_text(request->item.parent_path()));
    delete request;
    return;
  }
  const char* uris[] = {uri->c_str(), nullptr};
  // ShowItems takes a list of URIs plus a startup id, empty here, and the call waits at most 5000
  // ms. The request's ownership passes to on_show_items.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, request);
  g_object_unref(bus);
}

}  // namespace

// Each command is left unregistered when the hosting configuration does not grant it.
void register_opener_commands(const HostingConfig& config) {
  // The URL scope is copied when the command is registered, so later changes to the configuration
  // do not reach it.
  register_plugin_command(config, "plugin:opener|open_url", [scope = config.opener_url_scope](const Args& args, Answer answer) {
    auto url = args.get<std::string>("url");
    if (!url) return answer(false, url.error());
    if (!url_in_scope(*url, scope)) return answer(false, "Not allowed to open url " + *url);
    if (recorded("open_url", *url, answer)) return;
    launch_uri(*url, std::move(answer));
  });

  register_plugin_command(config, "plugin:opener|open_path", [](const Args& args, Answer answer) {
    auto path = args.get<std::string>("path");
    if (!path) return answer(false, path.error());
    std::error_code ec;
    fs::path folder = *path;
    // The error_code keeps filesystem errors from throwing. A path that cannot be read counts as
    // not a folder, so it gets the same refusal as a relative path.
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return answer(false, "Not allowed to open path " + *path);
    auto uri = file_uri(folder);
    if (!uri) return answer(false, "Not allowed to open path " + *path);
    // The test log is written only after the checks, so it records only admitted targets.
    if (recorded("open_path", *path, answer)) return;
    launch_uri(*uri, std::move(answer));
  });

  register_plugin_command(config, "plugin:opener|reveal_item_in_dir", [](const Args& args, Answer answer) {
    auto paths = args.get<std::vector<std::string>>("paths");
    if (!paths) return answer(false, paths.error());
    // Takes a list but needs exactly one entry; ["/a", "/b"] is refused.
    if (paths->size() != 1) return answer(false, "reveal_item_in_dir takes one path");
    std::error_code ec;
    fs::path item = paths->front();
    if (!item.is_absolute() || !fs::exists(item, ec) || !item.has_parent_path())
      return answer(false, "Not allowed to reveal path " + paths->front());
    if (recorded("reveal_item_in_dir", paths->front(), answer)) return;
    // Without a session bus GLib would start one of its own; open the folder instead.
    const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty bus address counts the same as an unset one.
    if (!bus_address || !*bus_address) {
      auto folder = file_uri(item.parent_path());
      if (!folder) return answer(false, "Not allowed to reveal path " + paths->front());
      return launch_uri(*folder, std::move(answer));
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new RevealRequest{std::move(answer), item});
  });
}

}  // namespace velmor
