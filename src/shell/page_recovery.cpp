#include "shell/page_recovery.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/settings.hpp"
#include "base/test_overrides.hpp"
#include "chat/running_requests.hpp"
#include "platform/file_values.hpp"
#include "shell/shell_state.hpp"

namespace velmor {

AfterPageEnd after_page_end(PageEnds& ends, std::chrono::steady_clock::time_point now) {
  while (!ends.recent.empty() && now - ends.recent.front() >= ends.span) ends.recent.pop_front();
  ends.recent.push_back(now);
  return ends.recent.size() >= PAGE_ENDS_BEFORE_ASKING ? AfterPageEnd::ask_to_quit : AfterPageEnd::reload;
}

namespace {

struct LanguageTexts {
  std::string_view code;
  PageStoppedTexts texts;
};

// Each field holds the dictionaries' app.stoppedQuestion text of the same name (ui/src/i18n), which the
// interface's dictionary tests hold this table to.
constexpr LanguageTexts PAGE_STOPPED[] = {
    {"ug",
     {.title = "كۆزنەك قايتا-قايتا توختاپ قالماقتا",
      .detail = "ئۇ بىر مىنۇت ئىچىدە ئۈچ قېتىم توختاپ قالدى، بەلكىم كومپيۇتېرنىڭ ئەسلىكى يەتمىگەندۇ. سۆھبەتلىرىڭىز ۋە "
                "چۈشۈرۈشلىرىڭىز ساقلىنىپ قالدى. ۋېلموردىن چېكىنىڭ ياكى قايتا سىناڭ.",
      .quit = "چېكىنىش",
      .retry = "قايتا سىناش",
      .rtl = true}},
    {"ar",
     {.title = "النافذة تتوقف مرارًا",
      .detail = "توقفت ثلاث مرات خلال دقيقة، ربما لأن ذاكرة الحاسوب لا تكفي. محادثاتك وتنزيلاتك محفوظة. يمكنك إنهاء "
                "Velmor أو إعادة المحاولة.",
      .quit = "إنهاء",
      .retry = "إعادة المحاولة",
      .rtl = true}},
    {"en",
     {.title = "The window keeps stopping",
      .detail = "It stopped three times within a minute, perhaps because the computer is short of memory. Your "
                "chats and downloads are safe. You can quit Velmor or try again.",
      .quit = "Quit",
      .retry = "Try again",
      .rtl = false}},
    {"tr",
     {.title = "Pencere tekrar tekrar kapanıyor",
      .detail = "Bir dakika içinde üç kez kapandı; bilgisayarın belleği yetmiyor olabilir. Sohbetleriniz ve "
                "indirmeleriniz güvende. Velmor’dan çıkabilir ya da tekrar deneyebilirsiniz.",
      .quit = "Çık",
      .retry = "Tekrar dene",
      .rtl = false}},
};

static_assert(PAGE_STOPPED[2].code == "en");

constexpr int RESPONSE_QUIT = 1;
constexpr int RESPONSE_RETRY = 2;

// A test build may stretch the span, so that a slow machine's page loads still fall within it.
std::chrono::steady_clock::duration page_ends_span() {
  const std::optional<std::string> set = test_overrides().page_ends_span;
  const std::optional<std::uint64_t> seconds = set ? parse_decimal(*set) : std::nullopt;
  return seconds > 0u ? std::chrono::seconds(*seconds) : PAGE_ENDS_SPAN;
}

PageEnds ENDS{.span = page_ends_span()};
// The chat whose answer the last end stopped with text in it, which its stream keeps; "" when none.
std::string ANSWER_KEPT_IN;

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated on request";
  }
  return "ended";
}

void load_page_again() {
  // Chat identifiers are letters, digits and hyphens: nothing to escape.
  const std::string uri = ANSWER_KEPT_IN.empty() ? std::string(APP_RESTARTED_URI)
                                                 : std::string(APP_RESTARTED_KEPT_URI) + "&chat=" + ANSWER_KEPT_IN;
  if (SHELL.view) webkit_web_view_load_uri(SHELL.view, uri.c_str());
}

// The page opens again only once the streams its end stopped have written their final keeps (bounded, as the
// window's close waits): it then reads its chat as the native side settled it, not an older keep.
constexpr guint STREAM_LOOK_MS = 10;
constexpr std::chrono::milliseconds STREAM_WAIT{3000};
guint RELOAD_TIMER = 0;
std::chrono::steady_clock::time_point RELOAD_BY;

gboolean on_reload_look(gpointer) {
  if (requests_streaming() && std::chrono::steady_clock::now() < RELOAD_BY) return G_SOURCE_CONTINUE;
  RELOAD_TIMER = 0;
  load_page_again();
  return G_SOURCE_REMOVE;
}

void load_page_after_streams() {
  if (!requests_streaming()) return load_page_again();
  RELOAD_BY = std::chrono::steady_clock::now() + STREAM_WAIT;
  if (!RELOAD_TIMER) RELOAD_TIMER = g_timeout_add(STREAM_LOOK_MS, on_reload_look, nullptr);
}

void set_direction(GtkWidget* widget, gpointer direction) {
  gtk_widget_set_direction(widget, static_cast<GtkTextDirection>(GPOINTER_TO_INT(direction)));
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), set_direction, direction);
}

void on_question_answered(GtkDialog* dialog, gint response, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Any other answer (Try again, Escape, the question's own close button) brings the page back: the window
  // must not stay dead.
  if (response != RESPONSE_QUIT) return load_page_again();
  std::fprintf(stderr, "velmor: quitting: the page kept stopping\n");
  // Closing the only window ends the loop; the engine stops as at any ordinary exit.
  if (SHELL.window) gtk_widget_destroy(GTK_WIDGET(SHELL.window));
}

// No page runs while it stands, so no second end can ask again.
void ask_to_quit() {
  // The locale's first name is the one the web view gives the page as navigator.language.
  const std::string setting = AppState.copy().language;
  const PageStoppedTexts& t = page_stopped_texts(interface_language(setting, g_get_language_names()[0]));
  GtkWidget* dialog = gtk_message_dialog_new(SHELL.window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", t.title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", t.detail);
  gtk_window_set_title(GTK_WINDOW(dialog), SHELL.config.product_name.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), t.retry, RESPONSE_RETRY);
  gtk_dialog_add_button(GTK_DIALOG(dialog), t.quit, RESPONSE_QUIT);
  // Enter takes Try again: an Enter meant for the composer, pressed just as the question appears, must not
  // end the application.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), RESPONSE_RETRY);
  set_direction(dialog, GINT_TO_POINTER(t.rtl ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR));
  g_signal_connect(dialog, "response", G_CALLBACK(on_question_answered), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace

const PageStoppedTexts& page_stopped_texts(std::string_view language) {
  for (const LanguageTexts& l : PAGE_STOPPED)
    if (l.code == language) return l.texts;
  return PAGE_STOPPED[2].texts;  // English
}

std::string_view interface_language(std::string_view setting, std::string_view system_locale) {
  if (!setting.empty()) return setting;
  const std::string two = lower_ascii(system_locale.substr(0, 2));
  return two == "ar" ? "ar" : two == "tr" ? "tr" : "ug";
}

void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (view != SHELL.view) return;
  drop_page_traffic();
  // No page is left to stop them: they would hold the engine's only slot, some of them without end.
  const StoppedRequests stopped = stop_all_requests();
  ANSWER_KEPT_IN = stopped.kept_chats.empty() ? std::string() : stopped.kept_chats.front();
  AfterPageEnd next = after_page_end(ENDS, std::chrono::steady_clock::now());
  std::fprintf(stderr, "velmor: the page's process %s; %s\n", reason_text(reason),
               next == AfterPageEnd::reload ? "loading the page again" : "asking whether to quit");
  if (next == AfterPageEnd::reload) load_page_after_streams();
  else ask_to_quit();
}

}  // namespace velmor
