// Closing the window while an answer is being written: the page is given a moment to stop the answer and
// save what was written, at most CLOSE_WAIT_MS, so that a page that hangs never keeps the application from
// quitting. Without a streaming request the window closes at once, as it always did.
#include <cstdio>
#include <utility>

#include "chat/chat_stream.hpp"
#include "shell/shell_state.hpp"

namespace velmor {
namespace {

constexpr guint CLOSE_WAIT_MS = 3000;

// The page registers the function when it has something to keep; its promise settles once that is saved.
constexpr const char* BEFORE_CLOSE =
    "const keep = window.__velmorBeforeClose; if (typeof keep === 'function') await keep(); return null;";

bool CLOSING = false;
guint CLOSE_TIMER = 0;

void close_now() {
  if (CLOSE_TIMER) g_source_remove(std::exchange(CLOSE_TIMER, 0));
  if (SHELL.window) gtk_widget_destroy(GTK_WIDGET(SHELL.window));
}

void on_page_kept(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "velmor: closing: the page could not keep its answer: %s\n", error->message);
    g_error_free(error);
  }
  close_now();
}

gboolean on_close_wait_over(gpointer) {
  CLOSE_TIMER = 0;
  std::fprintf(stderr, "velmor: closing: the page did not keep its answer in time\n");
  close_now();
  return G_SOURCE_REMOVE;
}

}  // namespace

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (CLOSING) return TRUE;
  if (!SHELL.view || STREAMING_REQUESTS.copy().empty()) return FALSE;
  CLOSING = true;
  webkit_web_view_call_async_javascript_function(SHELL.view, BEFORE_CLOSE, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_kept, nullptr);
  CLOSE_TIMER = g_timeout_add(CLOSE_WAIT_MS, on_close_wait_over, nullptr);
  return TRUE;
}

}  // namespace velmor
