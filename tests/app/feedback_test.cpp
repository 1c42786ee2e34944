/*
 * Drives the send_feedback command through invoke and checks the exact JSON report a fake server
 * receives, its headers, and the error text returned for refusals, server failures and bad
 * arguments. The fixture starts a FakeHttpServer whose POST handler records each request in
 * RequestLog and answers with answer_status. ScopedEnv points VELMOR_TEST_MAKER_ORIGIN at that
 * server, so the command posts there. Tests compare log counts before and after a send to tell
 * whether anything went out.
 */
#include "app/feedback.hpp"

#include <gtest/gtest.h>

#include "fakes/http_fakes.hpp"
#include "base/settings.hpp"
#include "support/test_support.hpp"

using namespace velmor;
using namespace velmor::testing;

namespace {

struct FeedbackTest : ::testing::Test {
  CleanNetwork network;
  RequestLog log;
  // Read by the handler at each request, so a test can change it before sending and the next
  // request gets that status.
  int answer_status = 200;
  // The handler runs on the server's thread and captures this, so the log and answer_status it
  // touches are the fixture's own members.
  FakeHttpServer maker{[this](httplib::Server& s) {
    s.Post("/api/app-feedback", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.status = answer_status;
      res.set_content(R"({"ok":true})", "application/json");
    });
  }};
  // Members are initialised in declaration order, so maker is already built and its origin known
  // when this line runs.
  ScopedEnv origin{"VELMOR_TEST_MAKER_ORIGIN", maker.origin()};

  // Builds the four-key argument object send_feedback reads, all as strings; wrong-typed arguments
  // are therefore tested through invoke directly.
  Reply send(const std::string& category, const std::string& message, const std::string& contact,
             const std::string& locale) {
    return invoke("send_feedback",
                  Json{{"category", category}, {"message", message}, {"contact", contact}, {"locale", locale}});
  }
};

// Concatenates piece the given number of times; zero or a negative count gives an empty string.
// For example, repeat("é", 250) is 250 characters but 500 bytes.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The fixed part of every report around the varying keys, in sorted key order.
std::string report(const std::string& category, const std::string& contact_pair, const std::string& locale,
                   const std::string& message) {
  // A pair beginning "contact" sorts before "device" and one beginning "email" sorts after it, so
  // the pair goes on the matching side of device. An empty pair matches neither prefix and leaves
  // both slots empty.
  std::string contact_before_device, email_after_device;
  if (contact_pair.starts_with(R"("contact")")) contact_before_device = contact_pair + ",";
  if (contact_pair.starts_with(R"("email")")) email_after_device = contact_pair + ",";
  // Message and locale are pasted in unescaped and uncut, so callers pass the value they expect
  // after trimming and cutting.
  return R"({"app":"velmor","appName":"Velmor","category":")" + category + R"(",)" + contact_before_device +
         R"("device":"Linux",)" + email_after_device + R"("locale":")" + locale + R"(","message":")" + message +
         R"(","version":"1.0.4"})";
}

TEST_F(FeedbackTest, ReportBodiesFollowTheRules) {
  struct Case {
    std::string category, message, contact, locale;
    std::string body;
  };
  // This is 312 bytes, far above the 200-character cut applied to a plain contact, yet it arrives
  // whole under "email".
  const std::string long_email = repeat("x", 300) + "@example.com";
  // These are 250 two-byte characters; the expected report keeps 200 of them, so the cut counts
  // characters, not bytes.
  const std::string accents = repeat("é", 250);
  // Read case by case: outer ASCII and Unicode blanks are trimmed from message and contact, but
  // the locale keeps its leading blanks. The category must match exactly, so "Bug", "bug " and
  // "other" become "feedback". A blank contact is left out. A contact with an at sign and no space
  // goes under "email", otherwise under "contact". The locale is cut to 16 characters. The message
  // is cut to 4000 characters: 3999 a's plus the whole emoji, with every b dropped.
  const Case cases[] = {
      {"bug", "  abc  ", "  me@example.com\n", "tr",
       R"({"app":"velmor","appName":"Velmor","category":"bug","device":"Linux","email":"me@example.com","locale":"tr","message":"abc","version":"1.0.4"})"},
      {"suggestion", "\u3000Idea\u2003", "Jane Doe", "  en-US",
       R"({"app":"velmor","appName":"Velmor","category":"suggestion","contact":"Jane Doe","device":"Linux","locale":"  en-US","message":"Idea","version":"1.0.4"})"},
      {"Bug", "abc", "   ", "ug", report("feedback", "", "ug", "abc")},
      {"bug ", "abc", "a @b", "abcdefghijklmnopqrst", report("feedback", R"("contact":"a @b")", "abcdefghijklmnop", "abc")},
      {"other", "abc", long_email, "ar", report("feedback", R"("email":")" + long_email + "\"", "ar", "abc")},
      {"bug", "abc", accents, "ar", report("bug", R"("contact":")" + repeat("é", 200) + "\"", "ar", "abc")},
      {"bug", repeat("a", 3999) + "😀" + repeat("b", 1000), "", "ug",
       report("bug", "", "ug", repeat("a", 3999) + "😀")},
      {"bug", "a😀b", "", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", report("bug", "", repeat("😀", 16), "a😀b")},
  };
  for (const auto& c : cases) {
    // Labels a failure by the start of its message, since several cases share category and locale.
    SCOPED_TRACE(c.message.substr(0, 40));
    // Counting from before the send lets each case demand exactly one new request.
    std::size_t before = log.count();
    Reply reply = send(c.category, c.message, c.contact, c.locale);
    ASSERT_TRUE(reply.ok) << reply.payload;
    // A successful command answers the JSON text null, not the server's {"ok":true}.
    EXPECT_EQ(reply.payload, "null");
    auto seen = log.all();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
    EXPECT_EQ(seen.back().header("User-Agent"), "Velmor/1.0.4");
  }
}

TEST_F(FeedbackTest, RefusalsSendNothing) {
  struct Case {
    bool offline;
    std::string message;
    std::string error;
  };
  // After trimming, two characters are refused while three ("abc" elsewhere) pass, so the minimum
  // is counted in characters, not bytes.
  const Case cases[] = {
      {false, " ab ", "E_SHORT"},
      {false, "😀😀", "E_SHORT"},           // two characters of four bytes each
      {false, "\u3000ab\u2003\n", "E_SHORT"},  // Unicode white space is trimmed
      {true, "a long enough message", "E_OFFLINE"},
      {true, "ab", "E_OFFLINE"},  // offline is tested first
  };
  for (const auto& c : cases) {
    // The flag is read when the command runs, so setting it per case is enough.
    OFFLINE.store(c.offline);
    Reply reply = send("bug", c.message, "", "en");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, c.error) << c.message;
  }
  // Checked once after all cases: no refusal reaches the network.
  EXPECT_EQ(log.count(), 0u);
}

TEST_F(FeedbackTest, FailedRequestsAnswerTheClientText) {
  // The handler reads this at request time, so the next send is answered with a 500.
  answer_status = 500;
  Reply server_error = send("bug", "abc", "", "en");
  EXPECT_FALSE(server_error.ok);
  // The payload joins the error code and the HTTP layer's text with a bar.
  EXPECT_EQ(server_error.payload, "E_NET|HTTP status 500");

  std::string closed_origin;
  {
    // The fake is destroyed at the end of this block, so nothing listens at the saved origin and a
    // connection there fails.
    TcpFake closed([](int) {});
    closed_origin = closed.origin();
  }
  // This ScopedEnv overrides the fixture's origin for the rest of the test.
  ScopedEnv unreachable("VELMOR_TEST_MAKER_ORIGIN", closed_origin);
  Reply refused = send("bug", "abc", "", "en");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.payload.starts_with("E_NET|")) << refused.payload;
  // More than the six characters of "E_NET|", so the network error's own text follows the bar.
  EXPECT_GT(refused.payload.size(), 6u);
}

TEST_F(FeedbackTest, SucceedsAtTheHeadOfAnEndlessAnswer) {
  // endless_body streams a body that never ends; the send still succeeds after the head.
  TcpFake endless(endless_body());
  ScopedEnv elsewhere("VELMOR_TEST_MAKER_ORIGIN", endless.origin());
  Reply reply = send("bug", "abc", "", "en");
  EXPECT_TRUE(reply.ok) << reply.payload;
  // One connection shows the request was not retried.
  EXPECT_EQ(endless.connections(), 1);
}

TEST_F(FeedbackTest, ArgumentsAreReadInOrder) {
  // The message key is left out while the keys around it are present.
  Reply missing = invoke("send_feedback", Json{{"category", "bug"}, {"contact", ""}, {"locale", "en"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload,
            "invalid args `message` for command `send_feedback`: command send_feedback missing required key message");

  // Both category and message have the wrong type, but only category is named, so reading stops at
  // the first failing key in argument order.
  Reply wrong = invoke("send_feedback", Json{{"category", 5}, {"message", 7}, {"contact", ""}, {"locale", "en"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.payload.starts_with("invalid args `category` for command `send_feedback`: ")) << wrong.payload;
  // Argument errors end the command before any request is made.
  EXPECT_EQ(log.count(), 0u);
}

}  // namespace
