/*
 * Answers every matching release request with the status and body last set by answer, read under
 * lock_ because server threads serve while the test changes them; each request is logged before
 * routing.
 */
#include "fakes/fake_release_api.hpp"

namespace velmor::testing {

FakeReleaseApi::FakeReleaseApi() {
  server = std::make_unique<FakeHttpServer>([this](httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      log.add(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get(R"(/repos/([^/]+)/([^/]+)/releases/tags/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(lock_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  });
}

void FakeReleaseApi::answer(int status, std::string body) {
  std::lock_guard guard(lock_);
  status_ = status;
  body_ = std::move(body);
}

void FakeReleaseApi::publish(Json assets) {
  // The fixed tag_name is sent whatever tag was requested.
  answer(200, to_compact(Json{{"tag_name", "b11829"}, {"assets", std::move(assets)}}));
}

}  // namespace velmor::testing
