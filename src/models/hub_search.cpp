// `hub_search`: one page of GGUF repositories, with up to two further requests in the newest-first order.
#include "base/folders.hpp"
#include "base/settings.hpp"
#include "models/hub.hpp"

namespace velmor {
namespace {

constexpr std::size_t NEWEST_ENOUGH = 20;
constexpr int NEWEST_MAX_REQUESTS = 3;

HubRepo hub_repo(const Json& element) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = json_member(&element, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
  };
  HubRepo repo;
  repo.id = text("id").value_or("");
  repo.downloads = json_count(json_member(&element, "downloads")).value_or(0);
  repo.likes = json_count(json_member(&element, "likes")).value_or(0);
  repo.created = text("createdAt").value_or("");
  repo.updated = text("lastModified").value_or(repo.created);
  return repo;
}

}  // namespace

std::optional<std::string> next_cursor(std::optional<std::string_view> link) {
  if (!link) return std::nullopt;
  for (unsigned char c : *link)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return std::nullopt;
  std::string_view rest = *link;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece.find("rel=\"next\"") != std::string_view::npos) {
      auto at = piece.find("cursor=");
      if (at == std::string_view::npos) return std::nullopt;
      std::string_view value = piece.substr(at + 7);
      value = value.substr(0, value.find_first_of("&>"));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

std::expected<HubSearchResult, std::string> hub_search(std::string_view query, std::string_view task,
                                                       const std::optional<std::string>& sort_given,
                                                       const std::optional<std::string>& cursor_given) {
  if (OFFLINE.load()) return std::unexpected("E_OFFLINE");
  std::string search = percent_encode(trim_unicode(query));
  std::string tag = percent_encode(trim_unicode(task));
  std::string sort = "downloads";
  if (sort_given && (*sort_given == "likes" || *sort_given == "trendingScore" || *sort_given == "createdAt"))
    sort = *sort_given;
  bool newest = sort == "createdAt";
  int limit = newest ? 500 : 40;
  std::optional<std::string> cursor = cursor_given;

  HubSearchResult result;
  for (int request = 1;; ++request) {
    std::string url = hub_origin() + "/api/models?filter=gguf&pipeline_tag=" + tag + "&search=" + search +
                      "&sort=" + sort + "&direction=-1&limit=" + std::to_string(limit);
    if (cursor) url += "&cursor=" + *cursor;
    HttpResponse response;
    auto page = hub_get_json(url, &response);
    if (!page) return std::unexpected(page.error());
    auto link = response.header("link");
    result.next = next_cursor(link ? std::optional<std::string_view>(*link) : std::nullopt);
    if (page->is_array()) {
      for (const auto& element : *page) {
        HubRepo repo = hub_repo(element);
        std::string lower = unicode_lower(repo.id);
        if (lower.find("lora") != std::string::npos || lower.find("adapter") != std::string::npos) continue;
        if (newest && repo.downloads < 500 && repo.likes < 3) continue;
        result.repos.push_back(std::move(repo));
      }
    }
    if (!newest || result.repos.size() >= NEWEST_ENOUGH || !result.next || request == NEWEST_MAX_REQUESTS) break;
    cursor = result.next;
  }
  return result;
}

}  // namespace velmor
