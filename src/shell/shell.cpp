// Building and running the shell: the single-instance service, GTK, the web context, the shell's commands,
// the hidden window whose page starts loading before the rest of the start, and the message loop.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "base/startup_trace.hpp"
#include "base/test_overrides.hpp"
#include "platform/single_instance.hpp"
#include "shell/shell_state.hpp"
#include "shell/updater.hpp"

namespace velmor {
namespace {

// Held from the claim until the process ends; the kernel releases the lock with the process.
InstanceClaim INSTANCE;
guint HAND_OVER_WATCH = 0;

AssetFolder TEST_PAGES;

struct HandOverConnection {
  UniqueFd fd;
  std::string buffer;
};

gboolean on_hand_over_data(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<HandOverConnection*>(data);
  ReadState state = read_hand_over(fd, connection->buffer);
  if (state == ReadState::more) return G_SOURCE_CONTINUE;
  if (state == ReadState::complete) {
    // The arguments and working folder are not used; a second start only brings the window forward.
    if (auto message = decode_hand_over(connection->buffer)) {
      if (SHELL.window && !message->startupId.empty())
        gtk_window_set_startup_id(SHELL.window, message->startupId.c_str());
      bring_main_window_to_front();
    }
    acknowledge_hand_over(fd);
  }
  delete connection;
  return G_SOURCE_REMOVE;
}

gboolean on_hand_over_waiting(gint listener, GIOCondition, gpointer) {
  while (auto accepted = accept_hand_over(listener)) {
    auto* connection = new HandOverConnection{std::move(*accepted), {}};
    g_unix_fd_add(connection->fd.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_hand_over_data,
                  connection);
  }
  return G_SOURCE_CONTINUE;
}

gboolean run_dispatched(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_dispatched(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string startup_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return {};
}

HandOver hand_over_message(int argc, char** argv) {
  HandOver message;
  for (int i = 0; i < argc; ++i) message.args.push_back(lossy_utf8(argv[i]));
  std::error_code ec;
  message.cwd = path_text(fs::current_path(ec));
  message.startupId = startup_token();
  return message;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void install_shell_handle() {
  install_app_handle(AppHandle{
      .emit = queue_event,
      .show_main =
          [] {
            if (on_main_thread()) show_main_window_now();
            else dispatch(show_main_window_now);
          },
  });
}

// An environment variable's value as a message shows it: quoted, or "not set".
std::string shown_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return "not set";
  std::string shown = "\"";
  shown += value;
  shown += '"';
  return shown;
}

void choose_assets() {
  SHELL.assets = embedded_ui_assets();
  if (auto pages = test_overrides().pages) {
    TEST_PAGES = load_asset_folder(*pages);
    SHELL.assets = TEST_PAGES.table();
  }
}

}  // namespace

void dispatch(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_dispatched, new std::function<void()>(std::move(fn)), delete_dispatched);
}

void release_single_instance() {
  if (HAND_OVER_WATCH) g_source_remove(std::exchange(HAND_OVER_WATCH, 0));
  INSTANCE = InstanceClaim{};
}

ShellExit run_shell(const HostingConfig& config, int argc, char** argv, const std::function<void()>& claimed,
                    const std::function<void()>& setup) {
  SHELL.config = config;
  SHELL.automation = automation_requested(argc, argv);

  // The single-instance service comes first: a second start hands over before touching the display.
  InstancePaths paths = instance_paths(instance_dir(data_dir()), config.identifier);
  auto claim = claim_instance(paths);
  if (claim && claim->role == InstanceRole::second) {
    // Whether or not the running instance answers in time, this start ends here.
    send_hand_over(paths.socket, hand_over_message(argc, argv), std::chrono::seconds(10));
    return {0, true};
  }
  if (!claim) std::fprintf(stderr, "velmor: running without the single-instance service: %s\n", claim.error().c_str());
  else INSTANCE = std::move(claim->claim);
  trace_startup("instance claimed");

  g_set_prgname("velmor");
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "velmor: the display could not be opened: check DISPLAY (%s) and WAYLAND_DISPLAY (%s)\n",
                 shown_variable("DISPLAY").c_str(), shown_variable("WAYLAND_DISPLAY").c_str());
    return {101, false};
  }
  trace_startup("toolkit ready");

  install_shell_handle();
  choose_assets();
  register_event_commands(SHELL.config);
  register_window_commands(SHELL.config);
  register_dialog_commands(SHELL.config);
  register_opener_commands(SHELL.config);
  register_updater(SHELL.config);
  create_web_context();
  trace_startup("web context created");
  // The page's process takes most of the start to launch, on its own: its load is asked for first, and the
  // rest of the start runs meanwhile. Nothing of the page (a command, an asset) is served before the loop runs.
  create_main_window();
  if (claimed) claimed();
  trace_startup("core claimed");
  set_window_icons();
  if (INSTANCE.listener)
    HAND_OVER_WATCH = g_unix_fd_add(INSTANCE.listener.fd, G_IO_IN, on_hand_over_waiting, nullptr);
  if (setup) setup();
  gtk_main();
  return {0, false};
}

}  // namespace velmor
