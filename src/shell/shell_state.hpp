// State of the GTK side of the shell. Everything here belongs to the main thread: it has no lock, and no
// other thread may touch it (other threads reach it through `dispatch`).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>

#include "shell/assets.hpp"
#include "shell/hosting.hpp"
#include "shell/ipc.hpp"

namespace velmor {

// A page's call waiting for its reply; owns its references.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();
};

struct ShellState {
  HostingConfig config;
  AssetTable assets;
  bool automation = false;
  WebKitWebContext* context = nullptr;
  GtkWindow* window = nullptr;  // the window "main"; null until created and after it is destroyed
  WebKitWebView* view = nullptr;
  GdkEvent* last_press = nullptr;  // the page's latest primary-button press, for window dragging
  std::string frame_token;  // known to the bridge script of the main frame only
  std::map<std::uint64_t, PendingReply> pending;
  DeliveryPacing pacing;
  guint pacing_timer = 0;  // the flush that held events wait for; 0 when none is due
  std::uint64_t next_call = 1;
};
extern ShellState SHELL;

// webview.cpp
void create_web_context();
void create_main_window();  // once; later calls do nothing
// The page's process has ended: its pending replies, its subscriptions and what waits for it are dropped.
void drop_page_traffic();

// page_recovery.cpp: the view's "web-process-terminated"
void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);

// window_close.cpp: the window's "delete-event"; holds the close while the page keeps a streaming answer
gboolean on_window_delete(GtkWidget* window, GdkEvent* event, gpointer);

// window_commands.cpp
void register_window_commands(const HostingConfig& config);
void show_main_window_now();           // `show_main`: show, then focus
void watch_start_for_trace();          // test builds: the window's mapping, first frame and the page's timings
void bring_main_window_to_front();     // a second start: unminimise, show, focus
void set_window_icons();

// dialogs.cpp, opener.cpp
void register_dialog_commands(const HostingConfig& config);
void register_opener_commands(const HostingConfig& config);

}  // namespace velmor
