/*
 * Tests the HTTP layer. http_request buffers a whole answer, while http_stream hands the head and
 * then each chunk to callbacks that may stop it. Both take an HttpClient from new_agent or
 * loopback_client and an HttpRequest with method, URL, headers, body, body limit and cancellation.
 * FakeHttpServer serves well-formed routes, and TcpFake runs raw sockets that stall, trickle, cut
 * off or act as proxies. The tests pin the error texts callers match on, such as "HTTP status N",
 * "aborted", "timeout", "offline", "unreachable: " and "interrupted: ". They also check proxy
 * choice, offline and loopback rules, redirect and size limits, and descriptor inheritance.
 */
#include "base/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/http_fakes.hpp"
#include "base/settings.hpp"

using namespace velmor;
using namespace velmor::testing;

namespace {

struct HttpTest : ::testing::Test {
  CleanNetwork network;
};

// Serves one fixed raw answer to every request and counts connections.
TcpFake::Serve answer_with(std::string raw) {
  // Skips the answer when no request head arrives, as on a connection closed at once. Otherwise it
  // sends the raw text and holds the socket until the client closes it.
  return [raw](int fd) {
    if (read_request_head(fd).empty()) return;
    send_text(fd, raw);
    wait_for_close(fd);
  };
}

TEST_F(HttpTest, StatusOfFourHundredOrMoreIsAFailureCarryingTheStatus) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of the answer", "application/octet-stream");
    });
  });
  struct Case {
    long status;
    bool ok;
  };
  // Every status below 400 succeeds, including 3xx answers without a Location header; from 400 up
  // the request fails.
  for (auto [status, ok] : {Case{200, true}, Case{299, true}, Case{300, true}, Case{399, true}, Case{400, false},
                            Case{404, false}, Case{500, false}, Case{503, false}}) {
    SCOPED_TRACE(status);
    std::string url = server.origin() + "/status/" + std::to_string(status);
    auto answer = http_request(new_agent(), HttpRequest{.url = url});
    ASSERT_EQ(answer.has_value(), ok);
    if (ok) {
      EXPECT_EQ(answer->status, status);
      EXPECT_EQ(answer->body, "body of the answer");
      continue;
    }
    EXPECT_EQ(answer.error(), "HTTP status " + std::to_string(status));
    // http_error_status reads the number back out of the error text.
    EXPECT_EQ(http_error_status(answer.error()), status);

    bool called = false;
    // A stream fails the same way before either callback runs, so an error answer's body never
    // reaches the caller.
    auto streamed = http_stream(
        new_agent(), HttpRequest{.url = url},
        [&](long, const HttpHeaders&) { return called = true; },
        [&](std::string_view) { return called = true; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), "HTTP status " + std::to_string(status));
    EXPECT_FALSE(called);
  }
  // Texts that do not have the exact "HTTP status" plus digits shape give no status.
  EXPECT_EQ(http_error_status("aborted"), std::nullopt);
  EXPECT_EQ(http_error_status("HTTP status 40x"), std::nullopt);
}

TEST_F(HttpTest, FollowsTenRedirectsAndRefusesAnEleventh) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      // Each hop redirects to the next lower number, so /hop/10 takes ten redirects to reach
      // /hop/0.
      if (left > 0) {
        res.set_redirect("/hop/" + std::to_string(left - 1));
        res.set_header("X-Hop", "redirect");
        return;
      }
      res.set_header("X-Hop", "final");
      res.set_content("arrived", "application/octet-stream");
    });
  });
  auto ten = http_request(new_agent(), HttpRequest{.url = server.origin() + "/hop/10"});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  // The answer is the final one: its headers, not the redirects'.
  EXPECT_EQ(ten->header("x-hop"), "final");
  EXPECT_EQ(ten->header("location"), std::nullopt);

  // Eleven redirects go past the limit, and the error says so.
  auto eleven = http_request(new_agent(), HttpRequest{.url = server.origin() + "/hop/11"});
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().find("redirects"), std::string::npos) << eleven.error();
}

TEST_F(HttpTest, AsksForGzipAndUndoesIt) {
  RequestLog log;
  std::string text;
  // 2000 lines of 27 bytes, about 54000 bytes that compress well.
  for (int i = 0; i < 2000; ++i) text += "velmor compressible line " + std::to_string(i % 7) + "\n";
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.set_content(text, "text/plain");
    });
  });
  auto answer = http_request(new_agent(), HttpRequest{.url = server.origin() + "/text"});
  ASSERT_TRUE(answer) << answer.error();
  // The answer still reports gzip in its header, though the body arrives decoded.
  EXPECT_EQ(answer->header("content-encoding"), "gzip");
  EXPECT_EQ(answer->body, text);
  // The default request offers gzip.
  EXPECT_NE(log.all().at(0).header("Accept-Encoding").find("gzip"), std::string::npos);

  // The body limit counts the undone bytes, not the far fewer bytes on the wire.
  auto limited = http_request(new_agent(), HttpRequest{.url = server.origin() + "/text", .body_limit = 10000});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "body larger than 10000 bytes");

  // A caller's own Accept-Encoding replaces the default (downloads count stored bytes).
  auto plain = http_request(new_agent(), HttpRequest{.url = server.origin() + "/text",
                                                     .headers = {{"Accept-Encoding", "identity"}}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->header("content-encoding"), std::nullopt);
  EXPECT_EQ(plain->body, text);
  // Index 2, because the limited request was log entry 1.
  EXPECT_EQ(log.all().at(2).header("Accept-Encoding"), "identity");
}

TEST_F(HttpTest, SendsUserAgentMethodHeadersAndBodyOverHttp11) {
  RequestLog log;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.set_content("posted", "application/octet-stream");
    });
    s.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.set_content("0123456789", "application/octet-stream");
    });
  });
  auto posted = http_request(new_agent(), HttpRequest{.method = "POST",
                                                      .url = server.origin() + "/echo",
                                                      .headers = {{"Content-Type", "application/json"}},
                                                      .body = R"({"k":"v"})"});
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->body, "posted");
  auto ranged = http_request(new_agent(), HttpRequest{.url = server.origin() + "/file",
                                                      .headers = {{"Range", "bytes=4-"}}});
  ASSERT_TRUE(ranged) << ranged.error();
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "456789");

  auto seen = log.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // The request goes out as HTTP/1.1 and carries the app's user agent.
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].header("User-Agent"), "Velmor/1.0.4");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("Range"), "bytes=4-");
}

TEST_F(HttpTest, HeadLimitEndsASilentServerButNeverASlowBody) {
  HttpClient client = new_agent();
  // The 300 ms limit covers only the wait for the answer head.
  client.header_timeout_ms = 300;

  std::atomic<bool> seen{false};
  // The fake reads the request and never answers.
  TcpFake silent(stall_after_request(seen));
  auto stalled = http_request(client, HttpRequest{.url = silent.origin() + "/never"});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("timeout")) << stalled.error();

  // Each request of a redirect chain has its own limit.
  FakeHttpServer redirecting([&](httplib::Server& s) {
    s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(silent.origin() + "/never");
    });
  });
  // The first hop answers at once and the second stalls; the timeout still fires because the limit
  // starts again for the second request.
  auto redirected = http_request(client, HttpRequest{.url = redirecting.origin() + "/moved"});
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().starts_with("timeout")) << redirected.error();
  // One connection from the direct request and one from the redirected request.
  EXPECT_EQ(silent.connections(), 2);

  // The body takes several times the head limit to arrive.
  TcpFake trickle([](int fd) {
    if (read_request_head(fd).empty()) return;
    if (!send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n")) return;
    for (char c : std::string("abcdef")) {
      // Six bytes sent 200 ms apart take about 1.2 s, four times the head limit, yet the request
      // succeeds.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!send_text(fd, std::string(1, c))) return;
    }
    wait_for_close(fd);
  });
  auto slow = http_request(client, HttpRequest{.url = trickle.origin() + "/slow"});
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body, "abcdef");
}

TEST_F(HttpTest, AnswerHeadOver64KiBFails) {
  // A single header line of over 70 KiB pushes the head past the limit.
  std::string big_header = "X-Big: " + std::string(70 * 1024, 'h') + "\r\n";
  TcpFake server(answer_with("HTTP/1.1 200 OK\r\n" + big_header + "Content-Length: 2\r\n\r\nok"));
  auto answer = http_request(new_agent(), HttpRequest{.url = server.origin() + "/"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "answer head larger than 64 KiB");
}

TEST_F(HttpTest, ProxyChoiceFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> proxy;
    std::string no_proxy;
  };
  // The pairs show which name wins: ALL_PROXY over all_proxy, all_proxy over https_proxy, and
  // HTTPS_PROXY over both https_proxy and http_proxy. An empty proxy value is skipped as if unset.
  // NO_PROXY that is set, even to an empty value, wins over no_proxy.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{{"HTTP_PROXY", "http://h:1"}}, "http://h:1", ""},
      {{{"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}}, "http://s:2", ""},
      {{{"HTTPS_PROXY", "http://s:2"}, {"https_proxy", "http://t:3"}}, "http://s:2", ""},
      {{{"https_proxy", "http://t:3"}, {"all_proxy", "http://a:4"}}, "http://a:4", ""},
      {{{"all_proxy", "http://a:4"}, {"ALL_PROXY", "http://b:5"}}, "http://b:5", ""},
      {{{"ALL_PROXY", ""}, {"http_proxy", "http://h:1"}}, "http://h:1", ""},  // empty counts as unset
      {{{"NO_PROXY", "a.example,b.example"}, {"no_proxy", "c.example"}}, std::nullopt, "a.example,b.example"},
      {{{"NO_PROXY", ""}, {"no_proxy", "c.example"}}, std::nullopt, ""},  // set, even empty, it wins
      {{{"no_proxy", "c.example"}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1", "c.example"},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so the real environment is not read; names not in the case give
    // nullptr.
    auto chosen = proxy_from_environment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(chosen.proxy, c.proxy) << ::testing::PrintToString(c.env);
    EXPECT_EQ(chosen.no_proxy, c.no_proxy) << ::testing::PrintToString(c.env);
  }
}

TEST_F(HttpTest, EnvironmentProxyCarriesEverySchemeButNeverLoopback) {
  std::mutex lock;
  std::vector<std::string> through_a, through_b;
  TcpFake proxy_a(proxy_answering(lock, through_a));
  TcpFake proxy_b(proxy_answering(lock, through_b));
  RequestLog direct;
  FakeHttpServer origin([&](httplib::Server& s) {
    s.Get("/here", [&](const httplib::Request& req, httplib::Response& res) {
      direct.add(req);
      res.set_content("direct", "application/octet-stream");
    });
  });
  // Copies under the lock, since the proxies append lines from their own threads.
  auto lines = [&](std::vector<std::string>& v) {
    std::lock_guard guard(lock);
    return v;
  };

  // libcurl on its own ignores the upper-case HTTP_PROXY and uses no proxy at all for https by it.
  network.set("HTTP_PROXY", proxy_a.origin());
  // A .invalid host cannot resolve, so getting a body back means the proxy answered.
  auto plain = http_request(new_agent(), HttpRequest{.url = "http://velmor-proxy-test.invalid/file"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->body, "proxied");
  auto secure = http_request(new_agent(), HttpRequest{.url = "https://velmor-proxy-test.invalid/file"});
  EXPECT_FALSE(secure);  // the fake proxy refuses to tunnel
  // The http request went to the proxy as an absolute URL, and the https one as a CONNECT to port
  // 443.
  EXPECT_EQ(lines(through_a), (std::vector<std::string>{"GET http://velmor-proxy-test.invalid/file HTTP/1.1",
                                                          "CONNECT velmor-proxy-test.invalid:443 HTTP/1.1"}));

  // Loopback goes directly, by address or by name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto local = http_request(new_agent(),
                              HttpRequest{.url = "http://" + host + ":" + std::to_string(origin.port) + "/here"});
    ASSERT_TRUE(local) << host << ": " << local.error();
    EXPECT_EQ(local->body, "direct");
  }
  EXPECT_EQ(direct.count(), 2u);
  // The loopback requests added nothing to the proxy's log.
  EXPECT_EQ(lines(through_a).size(), 2u);

  // ALL_PROXY comes first.
  network.set("ALL_PROXY", proxy_b.origin());
  auto first = http_request(new_agent(), HttpRequest{.url = "http://velmor-proxy-test.invalid/other"});
  ASSERT_TRUE(first) << first.error();
  // The new request went only through proxy_b.
  EXPECT_EQ(lines(through_b), (std::vector<std::string>{"GET http://velmor-proxy-test.invalid/other HTTP/1.1"}));
  EXPECT_EQ(lines(through_a).size(), 2u);
}

TEST_F(HttpTest, OfflineClientSendsNothingEvenAfterTheSwitchGoesOff) {
  TcpFake server(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  std::mutex lock;
  std::vector<std::string> proxied;
  TcpFake proxy(proxy_answering(lock, proxied));
  network.set("HTTP_PROXY", proxy.origin());

  // OFFLINE is taken when the client is made, so switching it off afterwards does not free this
  // client.
  OFFLINE.store(true);
  HttpClient offline = new_agent();
  OFFLINE.store(false);
  // A direct address, loopback by name, and an https URL that would go through the proxy are all
  // refused.
  const std::string urls[] = {server.origin() + "/a", "http://localhost:" + std::to_string(server.port) + "/b",
                              "https://velmor-offline-test.invalid/c"};
  for (const auto& url : urls) {
    auto answer = http_request(offline, HttpRequest{.url = url});
    ASSERT_FALSE(answer) << url;
    EXPECT_TRUE(answer.error().starts_with("offline")) << answer.error();
    bool called = false;
    auto streamed = http_stream(
        offline, HttpRequest{.url = url}, [&](long, const HttpHeaders&) { return called = true; },
        [&](std::string_view) { return called = true; });
    EXPECT_FALSE(streamed);
    EXPECT_FALSE(called);
  }
  // Nothing connected, either directly or through the proxy.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(proxy.connections(), 0);

  // A client made while online sends normally.
  auto fresh = http_request(new_agent(), HttpRequest{.url = server.origin() + "/d"});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->body, "ok");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpTest, LoopbackClientIgnoresOfflineAndProxiesAndStaysLocal) {
  std::mutex lock;
  std::vector<std::string> proxied;
  TcpFake proxy(proxy_answering(lock, proxied));
  network.set("ALL_PROXY", proxy.origin());
  FakeHttpServer engine([](httplib::Server& s) {
    s.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/octet-stream");
    });
    s.Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://velmor-loopback-test.invalid/");
    });
  });
  // The loopback client reaches the local engine even with OFFLINE on and ALL_PROXY set.
  OFFLINE.store(true);
  HttpClient client = loopback_client();

  auto health = http_request(client, HttpRequest{.url = engine.origin() + "/health"});
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->body, "{}");

  auto outside = http_request(client, HttpRequest{.url = "http://velmor-loopback-test.invalid/health"});
  ASSERT_FALSE(outside);
  // A host that is not loopback is refused before any connection is made.
  EXPECT_TRUE(outside.error().starts_with("not a loopback address")) << outside.error();

  auto away = http_request(client, HttpRequest{.url = engine.origin() + "/away"});
  ASSERT_TRUE(away) << away.error();
  // The redirect is not followed: the 302 itself comes back and nothing reaches the proxy.
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(HttpTest, StreamGivesTheHeadBeforeTheBodyAndStopsWhenAsked) {
  const std::vector<std::string> parts = {"part0-", "part1-", "part2-", "part3-", "part4"};
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/chunks", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Kind", "chunks");
      res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
        // The offset counts bytes already sent, and the loop skips that many parts. For example,
        // offset 12 skips part0- and part1- and sends part2-.
        std::size_t index = 0;
        for (std::size_t sent = 0; index < parts.size() && sent < offset; ++index) sent += parts[index].size();
        if (index == parts.size()) {
          sink.done();
          return true;
        }
        sink.write(parts[index].data(), parts[index].size());
        return true;
      });
    });
  });
  const std::string url = server.origin() + "/chunks";

  std::vector<std::string> events;
  std::string body;
  auto whole = http_stream(
      new_agent(), HttpRequest{.url = url},
      [&](long status, const HttpHeaders& headers) {
        events.push_back("head " + std::to_string(status));
        for (const auto& [name, value] : headers)
          if (name == "x-kind") events.push_back("x-kind " + value);
        return true;
      },
      [&](std::string_view chunk) {
        events.push_back("data");
        body += chunk;
        return true;
      });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  // A stream's result carries the status but an empty body, since the data went to the callback.
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(body, "part0-part1-part2-part3-part4");
  // At least one data event follows the two head events.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "head 200");
  EXPECT_EQ(events[1], "x-kind chunks");

  int chunks = 0;
  auto data_stop = http_stream(
      new_agent(), HttpRequest{.url = url}, [](long, const HttpHeaders&) { return true; },
      [&](std::string_view) {
        ++chunks;
        // Returning false from the data callback ends the transfer as aborted after one chunk.
        return false;
      });
  ASSERT_FALSE(data_stop);
  EXPECT_EQ(data_stop.error(), "aborted");
  EXPECT_EQ(chunks, 1);

  bool got_data = false;
  auto head_stop = http_stream(
      new_agent(), HttpRequest{.url = url}, [](long, const HttpHeaders&) { return false; },
      [&](std::string_view) { return got_data = true; });
  ASSERT_FALSE(head_stop);
  EXPECT_EQ(head_stop.error(), "aborted");
  EXPECT_FALSE(got_data);

  // Streams are not held to the buffered body limit.
  std::size_t received = 0;
  auto unlimited = http_stream(
      new_agent(), HttpRequest{.url = url, .body_limit = 4}, [](long, const HttpHeaders&) { return true; },
      [&](std::string_view chunk) {
        received += chunk.size();
        return true;
      });
  ASSERT_TRUE(unlimited) << unlimited.error();
  EXPECT_EQ(received, body.size());
}

TEST_F(HttpTest, CancellationStopsASilentAndAnEndlessRequest) {
  HttpClient client = new_agent();
  client.header_timeout_ms = 0;  // only the cancellation can end the silent request

  std::atomic<bool> seen{false};
  TcpFake silent(stall_after_request(seen));
  // Cancellation is polled during the silent wait, and fires once the fake has seen the request.
  auto stalled = http_request(client, HttpRequest{.url = silent.origin() + "/", .cancelled = [&] {
                                                    return seen.load();
                                                  }});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "aborted");

  TcpFake endless(endless_body());
  std::size_t received = 0;
  auto flowing = http_stream(
      client, HttpRequest{.url = endless.origin() + "/", .cancelled = [&] { return received > 100000; }},
      [](long, const HttpHeaders&) { return true; },
      [&](std::string_view chunk) {
        received += chunk.size();
        return true;
      });
  ASSERT_FALSE(flowing);
  EXPECT_EQ(flowing.error(), "aborted");
}

// The sockets a process started now would hold: started as WebKit starts the page's process, keeping every
// descriptor not marked close-on-exec, it names each of its open sockets.
std::set<std::string> sockets_a_child_inherits() {
  int out[2];
  // The pipe is close-on-exec; only the copy made on descriptor 1 reaches the child, so the pipe
  // itself does not appear in the list.
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The shell prints the target of each of its own open descriptors; sockets appear with a
  // "socket:" prefix.
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Checked after draining, so the read end is closed on both paths.
  if (spawned != 0) return {"spawn failed"};
  ::waitpid(child, nullptr, 0);
  std::set<std::string> sockets;
  std::istringstream lines(text);
  // Only socket entries are kept; files and pipes are ignored.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("socket:")) sockets.insert(line);
  return sockets;
}

TEST_F(HttpTest, AProcessStartedDuringARequestInheritsNoneOfItsDescriptors) {
  TcpFake endless(endless_body());
  // Sockets already open in the process, such as the fake's listener, form the baseline.
  const std::set<std::string> before = sockets_a_child_inherits();
  {
    // The probe sees a socket pair left without the flag.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A pair made without close-on-exec adds two entries, which shows the probe can see such
    // sockets.
    EXPECT_EQ(sockets_a_child_inherits().size(), before.size() + 2);
    ::close(pair[0]);
    ::close(pair[1]);
  }
  std::set<std::string> during;
  auto stream = http_stream(
      new_agent(), HttpRequest{.url = endless.origin() + "/"}, [](long, const HttpHeaders&) { return true; },
      [&](std::string_view) {
        // Probes while the request's connection is open, inside the data callback, then aborts.
        during = sockets_a_child_inherits();
        return false;
      });
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "aborted");
  std::vector<std::string> inherited;
  // Any socket present during the request but not before was inherited from the request.
  std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(inherited));
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

TEST_F(HttpTest, BufferedBodyLimit) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'b'), "application/octet-stream");
    });
  });
  // A limit equal to the body size passes, and one byte less fails.
  auto exact = http_request(new_agent(), HttpRequest{.url = server.origin() + "/bytes", .body_limit = 1000});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = http_request(new_agent(), HttpRequest{.url = server.origin() + "/bytes", .body_limit = 999});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "body larger than 999 bytes");
}

// No connection to the server: the transfer's text after the word that tells it from the server's answers.
TEST_F(HttpTest, NoConnectionIsUnreachable) {
  std::string refused;
  {
    TcpFake closed([](int) {});
    refused = closed.origin();
  }
  FullListener full;
  HttpClient impatient = new_agent();
  // The second case, named timed out, relies on this 200 ms connect limit.
  impatient.connect_timeout_ms = 200;
  struct Case {
    const char* name;
    HttpClient client;
    std::string url;
  };
  for (const auto& c : {Case{"refused", new_agent(), refused + "/"}, Case{"timed out", impatient, full.origin() + "/"}}) {
    SCOPED_TRACE(c.name);
    auto failed = http_request(c.client, HttpRequest{.url = c.url});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("unreachable: ")) << failed.error();
    EXPECT_GT(failed.error().size(), std::string_view("unreachable: ").size());
    // Unreachable errors carry no HTTP status.
    EXPECT_EQ(http_error_status(failed.error()), std::nullopt);
  }
}

// A proxy that closes or refuses before the tunnel stands made no connection to the server; a server that
// closes once connected broke it off.
TEST_F(HttpTest, ProxyGivingUpIsUnreachableAndAServerClosingIsInterrupted) {
  // Ends the connection in both directions without sending anything.
  auto shut = [](int fd) { ::shutdown(fd, SHUT_RDWR); };
  // Reads the request, sends `text` and closes.
  auto answer_and_shut = [&](std::string text) {
    return [=](int fd) {
      read_request_head(fd);
      send_text(fd, text);
      shut(fd);
    };
  };
  struct Case {
    const char* name;
    TcpFake::Serve serve;
    bool proxy;
    const char* word;
  };
  const Case cases[] = {
      {"proxy closes at once", shut, true, "unreachable: "},
      {"proxy closes after the tunnel request", answer_and_shut(""), true, "unreachable: "},
      {"proxy answers garbage", answer_and_shut("garbage\r\n\r\n"), true, "unreachable: "},
      {"proxy refuses the tunnel", answer_and_shut("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), true,
       "unreachable: "},
      {"server closes after the request", answer_and_shut(""), false, "interrupted: "},
      {"server cuts the body", answer_and_shut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"), false,
       "interrupted: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpFake fake(c.serve);
    HttpClient client = new_agent();
    std::string url = fake.origin() + "/file";
    // The fake acts as the proxy for an https URL, so every proxy failure happens before the
    // tunnel is up.
    if (c.proxy) {
      client.proxy = fake.origin();
      url = "https://velmor-proxy-test.invalid/file";
    }
    auto failed = http_request(client, HttpRequest{.url = url});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.word)) << failed.error();
  }
}

// A 403 that says a request limit was reached keeps its status and is marked as such; other refusals are not.
TEST_F(HttpTest, RateLimitedRefusalIsMarked) {
  // /<status>/<header>/<value>: that status with that header.
  FakeHttpServer server([](httplib::Server& s) {
    s.Get(R"(/(\d+)/([\w-]+)/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header(req.matches[2].str(), req.matches[3].str());
    });
  });
  struct Case {
    const char* path;
    long status;
    const char* error;
  };
  // Only a 403 with X-RateLimit-Remaining of 0, or with any Retry-After, gets the rate-limited
  // mark. 429 and 503 keep the plain text, and http_error_status still reads the status when the
  // mark is present.
  for (auto [path, status, error] : {Case{"/403/X-RateLimit-Remaining/0", 403, "HTTP status 403|rate limited"},
                                     Case{"/403/Retry-After/60", 403, "HTTP status 403|rate limited"},
                                     Case{"/403/X-RateLimit-Remaining/59", 403, "HTTP status 403"},
                                     Case{"/429/Retry-After/60", 429, "HTTP status 429"},
                                     Case{"/503/Retry-After/60", 503, "HTTP status 503"}}) {
    SCOPED_TRACE(path);
    auto failed = http_request(new_agent(), HttpRequest{.url = server.origin() + path});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error);
    EXPECT_EQ(http_error_status(failed.error()), status);
  }
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  // Reserved characters, space and percent are escaped with upper-case hex.
  EXPECT_EQ(url_encode("a b&c=d/e?f+g%"), "a%20b%26c%3Dd%2Fe%3Ff%2Bg%25");
  // Non-ASCII text is escaped byte by byte from UTF-8: two bytes for é and four for the emoji.
  EXPECT_EQ(url_encode("é😀"), "%C3%A9%F0%9F%98%80");
  EXPECT_EQ(url_encode(""), "");
}

}  // namespace
