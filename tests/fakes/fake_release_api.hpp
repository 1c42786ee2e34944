// A loopback stand-in for the publisher's release API: GET /repos/<owner>/<repo>/releases/tags/<tag> answers
// what the test set (by default 404), and every request is logged with its headers. Point the engine at it
// with `ReleaseApiOverride`.
#pragma once

#include <mutex>
#include <string>

#include "fakes/http_fakes.hpp"
#include "base/json.hpp"

namespace velmor::testing {

struct FakeReleaseApi {
  FakeReleaseApi();
  std::string origin() const { return server->origin(); }
  // The answer of every release request from now on.
  void answer(int status, std::string body);
  // A release listing these assets ({"name", "size", "digest"} objects).
  void publish(Json assets);

  RequestLog log;

 private:
  std::mutex lock_;
  int status_ = 404;
  std::string body_ = R"({"message":"Not Found"})";
  std::unique_ptr<FakeHttpServer> server;
};

struct ReleaseApiOverride {
  ScopedEnv env;
  explicit ReleaseApiOverride(const FakeReleaseApi& api) : env("VELMOR_TEST_RELEASE_API", api.origin()) {}
};

}  // namespace velmor::testing
