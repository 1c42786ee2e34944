// The web view: its profile, the application's URI scheme, the bridge script, the `ipc` message handler and
// the navigation guard, plus the queue that carries replies and events to the page.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/folders.hpp"
#include "base/startup_trace.hpp"
#include "base/test_overrides.hpp"
#include "base/tasks.hpp"
#include "base/uuid.hpp"
#include "chat/chat_pictures.hpp"
#include "shell/shell_state.hpp"

namespace velmor {

ShellState SHELL;

PendingReply::PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
    : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply(std::exchange(other.reply, nullptr)), context(std::exchange(other.context, nullptr)) {}

PendingReply::~PendingReply() {
  if (reply) webkit_script_message_reply_unref(reply);
  if (context) g_object_unref(context);
}

namespace {

// Defines `window.__velmor` before any page script runs. Drag regions: a press on an element that itself
// carries `data-drag-region` moves the window once the pointer moves; a double click on it toggles
// maximize. Children (buttons inside the title bar) do neither.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (window.__velmor) return;
  const frame = '__VELMOR_FRAME_TOKEN__';
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  // Taken now, before any page script runs: replacing JSON or the port's postMessage later changes nothing.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const post = port ? port.postMessage.bind(port) : null;
  const listeners = new Map();
  // Commands are answered only for this script: the token is its alone. It is joined in as text, never handed
  // to stringify, so no toJSON of the page ever sees it.
  const invoke = (cmd, args) => {
    let text;
    try {
      text = '{"frame":"' + frame + '",' + stringify({ cmd, args: args === undefined ? {} : args }).slice(1);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!post) return Promise.reject('The application bridge is not available.');
    return post(text).then((reply) => {
      const r = parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  };
  // The handler takes events from the call on: an event that a command invoked right after `listen`
  // emits may arrive before the subscription's own reply.
  const listen = (event, handler) => {
    const key = {};
    listeners.set(key, { event, handler });
    return invoke('plugin:event|listen', { event }).then(
      (id) => () => {
        if (listeners.delete(key)) invoke('plugin:event|unlisten', { event, id }).catch(() => {});
      },
      (e) => {
        listeners.delete(key);
        throw e;
      },
    );
  };
  const emit = (event, payload) => {
    for (const l of Array.from(listeners.values())) {
      if (l.event !== event) continue;
      try {
        l.handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  // The shell hands over the events that queued since its last delivery, [[event, payload], ...], at once.
  const deliver = (events) => {
    for (const [event, payload] of events) emit(event, payload);
  };
  const isRegion = (el) => el instanceof Element && el.hasAttribute('data-drag-region');
  let press = null;
  window.addEventListener('mousedown', (e) => {
    press = e.button === 0 && e.detail < 2 && isRegion(e.target) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 3) return;
    press = null;
    invoke('plugin:window|start_dragging').catch(() => {});
  }, true);
  window.addEventListener('mouseup', () => { press = null; }, true);
  window.addEventListener('dblclick', (e) => {
    if (e.button === 0 && isRegion(e.target)) invoke('plugin:window|toggle_maximize').catch(() => {});
  }, true);
  Object.defineProperty(window, '__velmor', {
    value: Object.freeze({ invoke, listen, emit, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

void finish_request_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new(G_IO_ERROR, code, "%s", text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_request(WebKitURISchemeRequest* request, const std::string& mime,
                    const std::vector<std::pair<std::string, std::string>>& header_list, std::string body_bytes) {
  auto* body = new std::string(std::move(body_bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : header_list) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A stored picture is read from its chat file on the task pool and handed back on the main thread.
struct PictureReply {
  WebKitURISchemeRequest* request;
  std::expected<ServedPicture, std::string> picture;
};

gboolean finish_picture_request(gpointer data) {
  std::unique_ptr<PictureReply> reply(static_cast<PictureReply*>(data));
  if (!reply->picture) {
    finish_request_error(reply->request, G_IO_ERROR_NOT_FOUND, reply->picture.error());
  } else {
    // A picture is never a document: nothing it holds runs, and nothing guesses another type for it.
    finish_request(reply->request, reply->picture->mime,
                   {{"Content-Security-Policy", "default-src 'none'; sandbox"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Cache-Control", "no-cache"}},
                   std::move(reply->picture->bytes));
  }
  g_object_unref(reply->request);
  return G_SOURCE_REMOVE;
}

void serve_picture_request(WebKitURISchemeRequest* request, std::string path) {
  g_object_ref(request);
  auto started = run_task([request, path = std::move(path)] {
    auto* reply = new PictureReply{request, serve_picture(path)};
    g_idle_add_full(G_PRIORITY_DEFAULT, finish_picture_request, reply, nullptr);
  });
  if (!started) {
    finish_request_error(request, G_IO_ERROR_FAILED, started.error());
    g_object_unref(request);
  }
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri)) {
    finish_request_error(request, G_IO_ERROR_NOT_FOUND, "no such page");
    return;
  }
  const char* asked = webkit_uri_scheme_request_get_path(request);
  std::string_view path = asked ? asked : "";
  if (path.starts_with(PICTURE_PATH_PREFIX)) {
    serve_picture_request(request, std::string(path));
    return;
  }
  trace_startup("asset asked", {{"path", path}});
  auto served = serve_asset(SHELL.assets, path, SHELL.config.content_security_policy);
  if (!served) {
    finish_request_error(request, G_IO_ERROR_FAILED, served.error());
    return;
  }
  const std::size_t size = served->body.size();
  finish_request(request, served->mime, served->headers, std::move(served->body));
  trace_startup("asset served", {{"path", path}, {"bytes", size}});
}

gboolean flush_outbox(gpointer);

gboolean flush_when_interval_ends(gpointer) {
  SHELL.pacing_timer = 0;
  return flush_outbox(nullptr);
}

gboolean flush_outbox(gpointer) {
  DeliveryPacing::Due due = SHELL.pacing.flush(DeliveryPacing::Clock::now());
  for (Delivery& delivery : due.now) {
    if (delivery.kind == Delivery::Kind::events) {
      if (!SHELL.view) continue;
      webkit_web_view_evaluate_javascript(SHELL.view, delivery.text.c_str(), static_cast<gssize>(delivery.text.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    auto it = SHELL.pending.find(delivery.reply_id);
    if (it == SHELL.pending.end()) continue;
    JSCValue* value = jsc_value_new_string(it->second.context, delivery.text.c_str());
    webkit_script_message_reply_return_value(it->second.reply, value);
    g_object_unref(value);
    SHELL.pending.erase(it);
  }
  if (due.come_back && SHELL.pacing_timer == 0) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due.come_back);
    SHELL.pacing_timer = g_timeout_add_full(G_PRIORITY_DEFAULT,
                                            static_cast<guint>(std::max<std::int64_t>(wait.count(), 1)),
                                            flush_when_interval_ends, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Only the top frame's bridge script holds the token, so only what it sends is answered: a subframe's own
  // handler, or a script that posts to the handler itself, gets no answer (WebKit resolves its promise with
  // undefined). The bridge answers whoever calls it in the top frame; the policy keeps every frame empty.
  if (!jsc_value_is_string(value)) return TRUE;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (!carries_frame_token(text, SHELL.frame_token)) return TRUE;

  const std::uint64_t id = SHELL.next_call++;
  SHELL.pending.emplace(id, PendingReply(reply, jsc_value_get_context(value)));
  Answer answer = reply_channel(id);
  if (startup_traced()) {
    // The command's name is read again here only for the trace; the call itself is parsed below.
    auto call = parse_ipc_message(text);
    std::string cmd = call ? call->cmd : "?";
    trace_startup("command asked", {{"cmd", cmd}});
    answer = [answer, cmd](bool ok, const std::string& payload) {
      trace_startup("command answered", {{"cmd", cmd}});
      answer(ok, payload);
    };
  }
  // Only the application's own pages hold the bridge.
  const char* uri = SHELL.view ? webkit_web_view_get_uri(SHELL.view) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    answer(false, "IPC refused: the page is not the application's own");
    return TRUE;
  }
  auto call = parse_ipc_message(text);
  if (!call) {
    answer(false, call.error());
    return TRUE;
  }
  route_call(*call, answer);
  return TRUE;
}

// Nothing leaves the application's origin: no navigation elsewhere (a file dropped outside a drop target,
// a link, `location = ...`), no new window, no download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (target && is_app_uri(target)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The view asks to be closed (an automation session ending): that is closing the window.
void on_close(WebKitWebView*, gpointer) {
  if (SHELL.window) gtk_widget_destroy(GTK_WIDGET(SHELL.window));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) EVENT_SUBSCRIPTIONS.clear();
  static constexpr const char* names[] = {"load started", "load redirected", "load committed", "load finished"};
  trace_startup(names[event]);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    if (SHELL.last_press) gdk_event_free(SHELL.last_press);
    SHELL.last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
  SHELL.window = nullptr;
  SHELL.view = nullptr;
  SHELL.pending.clear();
  gtk_main_quit();
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  create_main_window();
  return SHELL.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

// A GPU that WebKit could render with shows as a DRM render node.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

void create_web_context() {
  OUTBOX.set_flush_scheduler([] { g_idle_add_full(G_PRIORITY_DEFAULT, flush_outbox, nullptr, nullptr); });

  // The profile (local storage) lives in a folder named after the identifier, beside the data folder.
  fs::path profile = data_dir().parent_path() / SHELL.config.identifier;
  make_private_folder(profile);  // local storage holds the interface's state
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                      (profile / "cache").c_str(), nullptr);
  SHELL.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(SHELL.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(APP_SCHEME);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(SHELL.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(SHELL.context, scheme.c_str(), on_app_request, nullptr, nullptr);

  if (startup_traced())
    g_signal_connect(SHELL.context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { trace_startup("page process launching"); }),
                     nullptr);

  if (SHELL.automation) {
    webkit_web_context_set_automation_allowed(SHELL.context, TRUE);
    g_signal_connect(SHELL.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
}

void drop_page_traffic() {
  // A late answer to one of the old page's calls finds no reply to go to; events wait for a new subscription.
  SHELL.pending.clear();
  EVENT_SUBSCRIPTIONS.clear();
  SHELL.pacing.drop();
}

void create_main_window() {
  if (SHELL.window) return;
  const WindowConfig& w = SHELL.config.window;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  if (w.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, w.resizable);
  if (!w.native_frame) {
    // An empty title bar that is never shown: GTK draws the window itself (client-side decoration), so it
    // keeps its resize edges and shadow without a native title bar.
    gtk_window_set_titlebar(window, gtk_event_box_new());
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  SHELL.frame_token = new_uuid_v4();
  std::string bridge = BRIDGE_SCRIPT;
  constexpr std::string_view placeholder = "__VELMOR_FRAME_TOKEN__";
  bridge.replace(bridge.find(placeholder), placeholder.size(), SHELL.frame_token);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message), nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", test_hooks_compiled(), "enable-write-console-messages-to-stdout",
      test_hooks_compiled(), "javascript-can-open-windows-automatically", FALSE, nullptr);
  // Without a GPU, WebKit composites through Mesa's software renderer: several times the CPU of its own
  // painter, spread over every core at each frame, which stalls an engine whose threads wait for each other.
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SHELL.context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            SHELL.automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);

  // The minimum belongs to the page's area, whatever the decoration around it takes.
  gtk_widget_set_size_request(GTK_WIDGET(view), w.min_width, w.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Realized (never mapped), the hidden window gives the page its size: the page lays out its first screen at
  // the size it is shown at, not again when `show_main` maps the window.
  gtk_widget_realize(GTK_WIDGET(window));
  SHELL.window = window;
  SHELL.view = view;

  if (startup_traced()) watch_start_for_trace();
  webkit_web_view_load_uri(view, std::string(APP_START_URI).c_str());
  trace_startup("page asked");
}

}  // namespace velmor
