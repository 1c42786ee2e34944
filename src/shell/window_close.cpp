// Closing the window loses nothing written or answered. Every stream is stopped at once; the page is asked,
// every time, to finish its saves (the answer whose final event it is about to take, the saves it has asked
// for); then the close waits for the streams to end, each writing its answer's final keep. Both waits
// together last at most CLOSE_WAIT_MS, so that a page that hangs never keeps the application from quitting:
// what such a page did not save is kept by the streams themselves. After the loop, the process waits for a
// save being written before it ends (stop_core).
#include <cstdio>
#include <utility>

#include "chat/running_requests.hpp"
#include "shell/shell_state.hpp"

namespace velmor {
namespace {

constexpr guint CLOSE_WAIT_MS = 3000;
constexpr guint STREAM_LOOK_MS = 10;

// The page registers the function once it has loaded; its promise settles once its saves are done and
// rejects with the failure of one that failed.
constexpr const char* BEFORE_CLOSE =
    "const finish = window.__velmorBeforeClose; if (typeof finish === 'function') await finish(); return null;";

bool CLOSING = false;
guint CLOSE_TIMER = 0;
guint STREAM_TIMER = 0;

void close_now() {
  if (CLOSE_TIMER) g_source_remove(std::exchange(CLOSE_TIMER, 0));
  if (STREAM_TIMER) g_source_remove(std::exchange(STREAM_TIMER, 0));
  if (SHELL.window) gtk_widget_destroy(GTK_WIDGET(SHELL.window));
}

gboolean on_stream_look(gpointer) {
  if (requests_streaming()) return G_SOURCE_CONTINUE;
  STREAM_TIMER = 0;
  close_now();
  return G_SOURCE_REMOVE;
}

// The page is done: the streams' final keeps are what is left to wait for.
void close_after_streams() {
  if (!requests_streaming()) return close_now();
  if (!STREAM_TIMER) STREAM_TIMER = g_timeout_add(STREAM_LOOK_MS, on_stream_look, nullptr);
}

void on_page_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "velmor: closing: the page could not save everything: %s\n", error->message);
    g_error_free(error);
  }
  close_after_streams();
}

gboolean on_close_wait_over(gpointer) {
  CLOSE_TIMER = 0;
  std::fprintf(stderr, "velmor: closing: %s did not end in time\n",
               requests_streaming() ? "an answer being written" : "the page's saves");
  close_now();
  return G_SOURCE_REMOVE;
}

}  // namespace

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (CLOSING) return TRUE;
  CLOSING = true;
  stop_all_requests();
  CLOSE_TIMER = g_timeout_add(CLOSE_WAIT_MS, on_close_wait_over, nullptr);
  if (!SHELL.view) {
    close_after_streams();
    return TRUE;
  }
  webkit_web_view_call_async_javascript_function(SHELL.view, BEFORE_CLOSE, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_finished, nullptr);
  return TRUE;
}

}  // namespace velmor
