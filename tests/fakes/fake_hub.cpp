/*
 * Serves a model hub from in-memory maps on a loopback FakeHttpServer, with the maps, the search
 * queue, the scripts and the redirect count guarded by lock_, since handlers run on server threads
 * while the test edits them. Each request is first logged by the pre-routing handler, then
 * answered from scripts_ when its exact path has a script, skipping every route. Otherwise the
 * routes look up trees, information, cards or files by "<owner>/<name>" and answer 404 when
 * nothing is set; file downloads may hop through "/cdn/<n>/" redirects first. The constructor
 * returns only once the server loop runs.
 */
#include "fakes/fake_hub.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <cstdint>
#include <stdexcept>

namespace velmor::testing {
namespace {

// A table-driven checksum: the table is built once, on the first call, and each byte then costs
// one lookup; the start value and the result are both inverted.
std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Low byte first: v 0x1234 with two bytes appends 0x34, then 0x12.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Joins the first two capture groups as "<owner>/<name>", the key every map uses.
std::string repo_of(const httplib::Request& req) { return req.matches[1].str() + "/" + req.matches[2].str(); }

}  // namespace

std::string gzip_stored(std::string_view bytes) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t offset = 0;
  // A do-while, so empty input still gets one final stored block of length zero. A stored block
  // holds at most 65535 bytes: 70000 bytes become a block of 65535 with the final flag clear, then
  // one of 4465 with it set.
  do {
    std::size_t n = std::min<std::size_t>(65535, bytes.size() - offset);
    bool last = offset + n == bytes.size();
    out.push_back(last ? 1 : 0);
    put_le(out, static_cast<std::uint32_t>(n), 2);
    // Each length is followed by its one's complement, as stored deflate blocks require.
    put_le(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    out.append(bytes.substr(offset, n));
    offset += n;
  } while (offset < bytes.size());
  // The gzip trailer: the checksum of the uncompressed bytes, then their count modulo 2^32.
  put_le(out, crc32(bytes), 4);
  put_le(out, static_cast<std::uint32_t>(bytes.size()), 4);
  return out;
}

FakeHub::FakeHub() {
  server = std::make_unique<FakeHttpServer>([this](httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      // scripted hands back its own copy taken under the lock, so answer runs here without holding
      // lock_.
      if (auto scripted_answer = scripted(req.path)) {
        answer(*scripted_answer, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/models", [this](const httplib::Request&, httplib::Response& res) {
      HubAnswer page;
      page.body = "[]";
      {
        std::lock_guard guard(lock_);
        // Pages are used once, in push order; an empty queue answers "[]" with status 200.
        if (!search_pages_.empty()) {
          page = std::move(search_pages_.front());
          search_pages_.pop_front();
        }
      }
      answer(page, res);
    });
    // The tree route is tested before the information route, which would also match it.
    s.Get(R"(/api/models/([^/]+)/([^/]+)/tree/main)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      auto it = trees_.find(repo_of(req));
      if (it == trees_.end()) return answer(HubAnswer{.status = 404, .body = R"({"error":"Repository not found"})"}, res);
      answer(HubAnswer{.body = to_compact(it->second)}, res);
    });
    s.Get(R"(/api/models/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      auto it = infos_.find(repo_of(req));
      if (it == infos_.end()) return answer(HubAnswer{.status = 404, .body = R"({"error":"Repository not found"})"}, res);
      answer(HubAnswer{.body = to_compact(it->second)}, res);
    });
    s.Get(R"(/([^/]+)/([^/]+)/raw/main/README\.md)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      auto it = cards_.find(repo_of(req));
      if (it == cards_.end()) return answer(HubAnswer{.status = 404, .body = "Entry not found", .content_type = "text/plain"}, res);
      answer(HubAnswer{.body = it->second, .content_type = "text/plain; charset=utf-8"}, res);
    });
    // serve_file takes lock_ itself, so callers must not hold it: the resolve route reads the hop
    // count in its own block and releases it first. With two hops, ".../resolve/main/a.bin" goes
    // to "/cdn/1/<repo>/a.bin", then "/cdn/0/<repo>/a.bin", which sends the bytes.
    auto serve_file = [this](const std::string& key, int hops_left, httplib::Response& res) {
      std::lock_guard guard(lock_);
      if (hops_left > 0) {
        res.status = 302;
        res.set_header("Location", "/cdn/" + std::to_string(hops_left - 1) + "/" + key);
        return;
      }
      // The key has the "<repo>/<path>" form that set_file stores.
      auto it = files_.find(key);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      // The status is left unset so that the server answers a byte range with 206 and Content-Range.
      res.set_content(it->second, "application/octet-stream");
    };
    s.Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))", [this, serve_file](const httplib::Request& req, httplib::Response& res) {
      int hops;
      {
        std::lock_guard guard(lock_);
        hops = file_redirects_;
      }
      serve_file(repo_of(req) + "/" + req.matches[3].str(), hops, res);
    });
    s.Get(R"(/cdn/(\d+)/(.+))", [serve_file](const httplib::Request& req, httplib::Response& res) {
      // The hop count travels in the path, so a chain started before set_file_redirects changes
      // keeps its length.
      serve_file(req.matches[2].str(), std::stoi(req.matches[1].str()), res);
    });
  });
  // A server stopped before its loop runs would never stop: wait for the loop.
  for (int waited = 0; !server->server.is_running(); ++waited) {
    if (waited == 10000) throw std::runtime_error("fake hub did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeHub::answer(const HubAnswer& scripted_answer, httplib::Response& res) const {
  res.status = scripted_answer.status;
  for (const auto& [name, value] : scripted_answer.headers) res.set_header(name.c_str(), value);
  if (!scripted_answer.location.empty()) {
    std::string target = scripted_answer.location;
    // "/x" becomes origin() + "/x"; absolute targets are sent unchanged.
    if (target.starts_with("/")) target = origin() + target;
    res.set_header("Location", target);
  }
  if (scripted_answer.gzip) {
    // A content type the server does not compress by itself, so the body is encoded once.
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip_stored(scripted_answer.body), "application/octet-stream");
  } else {
    res.set_content(scripted_answer.body, scripted_answer.content_type.c_str());
  }
}

std::optional<HubAnswer> FakeHub::scripted(const std::string& path) {
  std::lock_guard guard(lock_);
  auto it = scripts_.find(path);
  if (it == scripts_.end()) return std::nullopt;
  return it->second;
}

void FakeHub::set_tree(const std::string& repo, Json tree) {
  std::lock_guard guard(lock_);
  // Each setter replaces what an earlier call set for the same key.
  trees_[repo] = std::move(tree);
}

void FakeHub::set_info(const std::string& repo, Json info) {
  std::lock_guard guard(lock_);
  infos_[repo] = std::move(info);
}

void FakeHub::set_card(const std::string& repo, std::string text) {
  std::lock_guard guard(lock_);
  cards_[repo] = std::move(text);
}

void FakeHub::set_file(const std::string& repo, const std::string& path, std::string bytes) {
  std::lock_guard guard(lock_);
  files_[repo + "/" + path] = std::move(bytes);
}

void FakeHub::push_search_page(HubAnswer page) {
  std::lock_guard guard(lock_);
  search_pages_.push_back(std::move(page));
}

void FakeHub::script(const std::string& path, HubAnswer scripted_answer) {
  std::lock_guard guard(lock_);
  // The path must match req.path exactly; a later call for it replaces the earlier script.
  scripts_[path] = std::move(scripted_answer);
}

void FakeHub::set_file_redirects(int hops) {
  std::lock_guard guard(lock_);
  // Read on each resolve request, so it affects only downloads that start after this call.
  file_redirects_ = hops;
}

}  // namespace velmor::testing
