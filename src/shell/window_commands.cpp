// The window "main": showing it, bringing it to the front, its icons, the title bar's commands, and (test
// builds) a picture of the page.
#include <cstring>
#include <utility>

#include "base/settings.hpp"
#include "base/startup_trace.hpp"
#include "base/test_overrides.hpp"
#include "shell/shell_state.hpp"

namespace velmor {
namespace {

// What WebKitGTK answers to `prefers-color-scheme`: the toolkit's dark preference or a dark theme.
bool toolkit_prefers_dark() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  bool dark = prefer_dark || (theme && std::strstr(theme, "dark"));
  g_free(theme);
  return dark;
}

// The page's background (--bg in ui/src/styles/base.css) in the theme it is drawn in. The window maps a frame
// before the page's first frame reaches it; that frame shows this colour, not the toolkit's light grey.
void paint_window_in_page_background() {
  const std::string theme = AppState.copy().theme;
  const bool dark = theme == "dark" || (theme == "system" && toolkit_prefers_dark());
  const char* background = dark ? "#0e1120" : "#f5f6fa";
  GdkRGBA colour;
  gdk_rgba_parse(&colour, background);
  webkit_web_view_set_background_color(SHELL.view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(SHELL.window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The page's own account of its start, on the clock of the trace: its document and scripts (fetched, parsed,
// run), the first paint.
constexpr const char* PAGE_TIMINGS = R"JS((() => {
  const at = (t) => performance.timeOrigin + t;
  const nav = performance.getEntriesByType('navigation')[0] || {};
  return JSON.stringify({
    origin: performance.timeOrigin,
    html: at(nav.responseEnd || 0),
    interactive: at(nav.domInteractive || 0),
    contentLoaded: at(nav.domContentLoadedEventEnd || 0),
    loaded: at(nav.loadEventEnd || 0),
    resources: performance.getEntriesByType('resource').map((r) => ({
      name: r.name.replace(/^.*\//, ''), start: at(r.startTime), end: at(r.responseEnd), bytes: r.encodedBodySize,
    })),
    paint: performance.getEntriesByType('paint').map((p) => ({ name: p.name, at: at(p.startTime) })),
  });
})())JS";

void on_page_timings(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  char* text = jsc_value_to_string(value);
  if (auto timings = parse_json(text ? text : "")) trace_startup("page timings", *timings);
  g_free(text);
  g_object_unref(value);
}

bool WINDOW_SHOWN = false;

}  // namespace

void watch_start_for_trace() {
  g_signal_connect(SHELL.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     trace_startup("window mapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(SHELL.view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                     static bool drawn = false;
                     if (WINDOW_SHOWN && !std::exchange(drawn, true)) trace_startup("page drawn in window");
                     return FALSE;
                   }),
                   nullptr);
}

void show_main_window_now() {
  if (!SHELL.window) return;
  if (startup_traced() && !WINDOW_SHOWN) {
    trace_startup("show asked");
    if (SHELL.view)
      webkit_web_view_evaluate_javascript(SHELL.view, PAGE_TIMINGS, -1, nullptr, nullptr, nullptr, on_page_timings,
                                          nullptr);
  }
  WINDOW_SHOWN = true;
  if (SHELL.view && !gtk_widget_get_visible(GTK_WIDGET(SHELL.window))) paint_window_in_page_background();
  gtk_widget_show(GTK_WIDGET(SHELL.window));
  gtk_window_present(SHELL.window);
}

void bring_main_window_to_front() {
  if (!SHELL.window) return;
  gtk_window_deiconify(SHELL.window);
  gtk_widget_show(GTK_WIDGET(SHELL.window));
  gtk_window_present(SHELL.window);
}

void set_window_icons() {
  GList* icons = nullptr;
  for (const AssetFile& file : embedded_icons()) {
    auto bytes = asset_bytes(file);
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  // An icon that cannot be loaded leaves the window without one; start-up goes on.
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

namespace {

cairo_status_t append_png_bytes(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    (*answer)(false, error ? error->message : "no snapshot");
    if (error) g_error_free(error);
    return;
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png_bytes, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return (*answer)(false, cairo_status_to_string(status));
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  (*answer)(true, to_compact(Json(std::string(base64))));
  g_free(base64);
}

}  // namespace

void register_window_commands(const HostingConfig& config) {
  // The page's visible part as a base64 PNG, painted by the web process. WebDriver's own screenshot waits for
  // a presentation update that WebKitGTK's software rendering can leave unanswered after a pointer click.
  if (test_hooks_compiled())
    register_plugin_command(config, "plugin:webview|snapshot", [](const Args&, Answer answer) {
      if (!SHELL.view) return answer(false, "no page");
      webkit_web_view_get_snapshot(SHELL.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                   on_snapshot, new Answer(std::move(answer)));
    });
  register_plugin_command(config, "plugin:window|is_maximized", [](const Args&, Answer answer) {
    answer(true, SHELL.window && gtk_window_is_maximized(SHELL.window) ? "true" : "false");
  });
  register_plugin_command(config, "plugin:window|minimize", [](const Args&, Answer answer) {
    if (SHELL.window) gtk_window_iconify(SHELL.window);
    answer(true, "null");
  });
  register_plugin_command(config, "plugin:window|toggle_maximize", [](const Args&, Answer answer) {
    if (SHELL.window) {
      if (gtk_window_is_maximized(SHELL.window)) gtk_window_unmaximize(SHELL.window);
      else gtk_window_maximize(SHELL.window);
    }
    answer(true, "null");
  });
  register_plugin_command(config, "plugin:window|close", [](const Args&, Answer answer) {
    answer(true, "null");
    // Closing the only window ends the message loop. A window never shown has no native window to send
    // the close request to, so it is destroyed directly.
    if (!SHELL.window) return;
    if (gtk_widget_get_realized(GTK_WIDGET(SHELL.window))) gtk_window_close(SHELL.window);
    else gtk_widget_destroy(GTK_WIDGET(SHELL.window));
  });
  register_plugin_command(config, "plugin:window|start_dragging", [](const Args&, Answer answer) {
    // The move needs the press that started it (Wayland checks its serial).
    if (!SHELL.window || !SHELL.last_press) return answer(false, "no pointer press to drag the window from");
    const GdkEventButton& press = SHELL.last_press->button;
    gtk_window_begin_move_drag(SHELL.window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    answer(true, "null");
  });
}

}  // namespace velmor
