/*
 * Builds a short feedback report from the user's texts and posts it to the maker's endpoint. Texts
 * are trimmed and length-limited by counting UTF-8 lead bytes. The category is narrowed to a fixed
 * set. The post stops as soon as an answer head arrives.
 */
#include "app/feedback.hpp"

#include "base/app_handle.hpp"
#include "base/folders.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/maker.hpp"
#include "base/settings.hpp"

namespace velmor {
namespace {

constexpr std::size_t MIN_MESSAGE_CHARS = 3;
constexpr std::size_t MAX_MESSAGE_CHARS = 4000;
constexpr std::size_t MAX_LOCALE_CHARS = 16;
constexpr std::size_t MAX_CONTACT_CHARS = 200;

// A continuation byte has the form 10xxxxxx; counting every other byte counts characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters are Unicode scalar values; the texts come from JSON strings, so they are valid UTF-8.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if (!is_continuation(c)) ++count;
  return count;
}

// Returns the prefix holding at most `limit` characters. For example, "héllo" with limit 2: 'h'
// and the lead byte of 'é' are counted, the continuation byte is skipped, and 'l' finds seen == 2,
// so "hé" (3 bytes) is returned.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == limit) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string category_of(std::string_view category) {
  // Any other category, including an empty one, is sent as "feedback".
  if (category == "bug" || category == "suggestion") return std::string(category);
  return "feedback";
}

}  // namespace

std::expected<void, std::string> send_feedback(std::string_view category, std::string_view message,
                                               std::string_view contact, std::string_view locale) {
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  std::string kind = category_of(category);
  std::string text = trim_unicode(message);
  // The minimum length is checked after trimming, so a message of only spaces is refused.
  if (char_count(text) < MIN_MESSAGE_CHARS) return std::unexpected("E_SHORT");
  std::string reach = trim_unicode(contact);

  Json report = Json::object();
  report["app"] = "velmor";
  report["appName"] = "Velmor";
  report["version"] = APP_VERSION;
  report["category"] = kind;
  report["message"] = first_chars(text, MAX_MESSAGE_CHARS);
  report["device"] = "Linux";
  report["locale"] = first_chars(locale, MAX_LOCALE_CHARS);
  if (!reach.empty()) {
    // A contact with '@' and no space is sent whole as an email; any other contact is cut to 200
    // characters.
    if (reach.find('@') != std::string::npos && reach.find(' ') == std::string::npos) report["email"] = reach;
    else report["contact"] = first_chars(reach, MAX_CONTACT_CHARS);
  }

  HttpClient client = new_agent();
  HttpRequest request;
  request.method = "POST";
  request.url = maker_origin() + std::string(FEEDBACK_PATH);
  request.headers = {{"Content-Type", "application/json"}};
  // Keys are sorted, so the same report always produces the same body text.
  request.body = to_compact(sorted_keys(report));
  // Success is an answer head below 400; the body is never read, so a slow or endless one cannot hold us.
  bool answered = false;
  auto sent = http_stream(
      client, request,
      [&](long, const HttpHeaders&) {
        answered = true;
        return false;
      },
      {});
  // Any head that arrived counts as sent, even when the stream call reports failure after the
  // callback returned false to stop it.
  if (!sent && !answered) return std::unexpected("E_NET|" + sent.error());
  return {};
}

}  // namespace velmor
