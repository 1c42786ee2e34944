// The rule that picks what of a conversation is sent to fit the engine's context.
#include <gtest/gtest.h>

#include <map>

#include "chat/chat_fit.hpp"
#include "chat/chat_text.hpp"

namespace velmor {
namespace {

Message msg(std::string id, std::string role, std::string content) {
  Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

Message with_file(Message m, std::string name, std::string text) {
  m.files.push_back(Attachment{std::move(name), std::move(text)});
  return m;
}

Message with_error(Message m) {
  m.error = "E_NET|refused";
  return m;
}

Message with_image(Message m) {
  m.images.push_back("data:image/png;base64,AA");
  return m;
}

// A turn of `bytes` bytes each way: "u<i>" asks, "a<i>" answers; every text its own.
std::vector<Message> turns(int count, std::size_t bytes) {
  std::vector<Message> out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(msg("u" + n, "user", n + std::string(bytes - n.size(), 'q')));
    out.push_back(msg("a" + n, "assistant", n + std::string(bytes - n.size(), 'a')));
  }
  return out;
}

// Counts as the fake engine does (a token per 4 bytes, rounded up), remembers what it counted, how often it
// was asked and how many bytes.
struct Counter {
  std::map<std::string, std::size_t, std::less<>> counted;
  int requests = 0;
  std::vector<std::string> asked;
  // Knows every text's count without being asked: what a count of the whole chat would give.
  bool knows_all = false;
  TokenCounter fn() {
    return {
        .known = [this](std::string_view text) -> std::optional<std::size_t> {
          if (knows_all) return (text.size() + 3) / 4;
          auto it = counted.find(text);
          if (it == counted.end()) return std::nullopt;
          return it->second;
        },
        .count =
            [this](const std::vector<std::string_view>& texts) {
              ++requests;
              std::vector<std::optional<std::size_t>> out;
              for (auto t : texts) {
                out.push_back(counted[std::string(t)] = (t.size() + 3) / 4);
                asked.emplace_back(t);
              }
              return out;
            },
    };
  }
};

std::vector<std::string> sent_ids(const FitResult& fit) {
  std::vector<std::string> ids;
  for (const auto& e : fit.entries)
    for (const auto& p : e.parts) ids.push_back(p.id);
  return ids;
}

struct Case {
  const char* name;
  std::vector<Message> messages;
  std::optional<std::string> system;
  std::size_t ctx;
  std::size_t room;
  std::size_t floor;
  bool continues = false;
  // Expected:
  bool too_long = false;
  bool shrunk = false;  // the room for the answer is less than wished, not less than the floor
  std::vector<std::string> sent = {};  // message ids, oldest first
  std::optional<std::string> from = std::nullopt;
  std::vector<CutFile> files = {};
};

std::vector<Message> cat(std::vector<Message> a, const std::vector<Message>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChatFitTest, PicksWhatIsSent) {
  // Each turn of 400 + 400 bytes counts 100 + 8 tokens a message, so 216 a turn; the template's 32 and a
  // system prompt's 8 + its text come on top.
  const std::string doc(8000, 'd');  // 2,000 tokens
  const Case cases[] = {
      {"a chat that fits is sent whole", turns(3, 400), "be brief", 4096, 1024, 256,
       false, false, false, {"u0", "a0", "u1", "a1", "u2", "a2"}},
      {"the oldest whole turns are left out, the system prompt and the newest question kept",
       cat(turns(10, 400), {msg("q", "user", "newest")}), std::string(400, 's'), 1500, 500, 128,
       false, false, false, {"u7", "a7", "u8", "a8", "u9", "a9", "q"}, "u7"},
      {"merged user messages go or stay together",
       {msg("u0", "user", std::string(800, 'x')), with_error(msg("e0", "assistant", "failed")), msg("u0b", "user", std::string(800, 'y')),
        msg("a0", "assistant", std::string(400, 'z')), msg("u1", "user", std::string(400, 'x')),
        msg("a1", "assistant", std::string(400, 'z')), msg("u2", "user", "q")},
       std::nullopt, 1000, 300, 128, false, false, false, {"u1", "a1", "u2"}, "u1"},
      {"a cut answer stays with its question",
       cat(turns(6, 400), {msg("q", "user", std::string(400, 'q')), msg("part", "assistant", std::string(400, 'p'))}),
       std::nullopt, 1000, 300, 128, false, false, false, {"u4", "a4", "u5", "a5", "q", "part"}, "u4"},
      {"images count in what fits",
       cat(turns(4, 40), {with_image(msg("q", "user", "what is this?"))}), std::nullopt, 1000, 300, 128,
       false, false, false, {"u3", "a3", "q"}, "u3"},
      {"the newest question's document is cut to leave the room wished",
       cat(turns(2, 400), {with_file(msg("q", "user", "summarise"), "long.txt", doc)}), std::nullopt, 2048, 512, 128,
       false, false, false, {"q"}, "q", {CutFile{"q", "long.txt", 0, 8000}}},
      {"a document cut to leave the floor, when the question leaves too little of the room wished",
       cat(turns(2, 400), {with_file(msg("q", "user", std::string(5200, 'q')), "long.txt", doc)}), std::nullopt, 2048, 512,
       128, false, false, true, {"q"}, "q", {CutFile{"q", "long.txt", 0, 8000}}},
      {"nothing useful of a document fits above the floor: too long",
       {with_file(msg("q", "user", std::string(6600, 'q')), "long.txt", doc)}, std::nullopt, 2048, 512, 128, false, true},
      {"a long question is sent alone with the room shrunk to what is left",
       cat(turns(3, 400), {msg("q", "user", std::string(6000, 'q'))}), "be brief", 2048, 512, 128,
       false, false, true, {"q"}, "q"},
      {"a continuation keeps the answer it continues, and its question",
       cat(turns(3, 400), {msg("q", "user", std::string(4800, 'q')), msg("part", "assistant", std::string(1600, 'p')),
                           msg("c", "user", "continue")}),
       std::nullopt, 2048, 512, 128, true, false, true, {"q", "part", "c"}, "q"},
      {"a question that leaves less than the floor: too long",
       {msg("a", "user", "hi"), msg("b", "assistant", "hello"), msg("q", "user", std::string(7600, 'q'))}, std::nullopt,
       2048, 512, 128, false, true},
      {"a typed question longer than the context: too long",
       {msg("a", "user", "hi"), msg("b", "assistant", "hello"), msg("q", "user", std::string(9000, 'q'))}, std::nullopt,
       2048, 512, 128, false, true},
      {"a system prompt that leaves less than the floor: too long", {msg("q", "user", "hi")}, std::string(7600, 's'),
       2048, 512, 128, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    FitLimits limits{.ctx = c.ctx, .answer_room = c.room, .answer_floor = c.floor};
    limits.per_image = 600;
    FitResult fit = fit_conversation(conversation_entries(c.messages), c.system, limits, counter.fn(), c.continues);
    EXPECT_EQ(fit.too_long, c.too_long);
    if (c.too_long) {
      EXPECT_GT(fit.needed, c.ctx);
      EXPECT_TRUE(fit.entries.empty());
      continue;
    }
    EXPECT_EQ(sent_ids(fit), c.sent);
    EXPECT_EQ(fit.from, c.from);
    ASSERT_EQ(fit.files.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(fit.files[i].message, c.files[i].message);
      EXPECT_EQ(fit.files[i].name, c.files[i].name);
      EXPECT_EQ(fit.files[i].total, c.files[i].total);
      EXPECT_GT(fit.files[i].kept, 0u);
      EXPECT_LT(fit.files[i].kept, fit.files[i].total);
    }
    // What is sent fits with the room wished for the answer, or, shrunk, with its floor, as the fake engine counts.
    std::size_t prompt = 32 + (c.system ? 8 + (c.system->size() + 3) / 4 : 0);
    for (const auto& e : fit.entries) prompt += 8 + (entry_text(e).size() + 3) / 4 + e.images.size() * 600;
    EXPECT_EQ(prompt + c.room > c.ctx, c.shrunk);
    EXPECT_LE(prompt + c.floor, c.ctx);
    ASSERT_FALSE(fit.entries.empty());
    EXPECT_EQ(fit.entries.front().role, "user");
  }
}

TEST(ChatFitTest, ACutDocumentKeepsItsBeginningAndTheQuestion) {
  std::string doc;
  for (int i = 0; doc.size() < 40000; ++i) doc += "line " + std::to_string(i) + " é\n";
  Counter counter;
  FitLimits limits{.ctx = 2048, .answer_room = 512};
  auto entries = conversation_entries({with_file(with_file(msg("q", "user", "compare"), "a.txt", doc), "b.txt", "short")});
  FitResult fit = fit_conversation(entries, std::nullopt, limits, counter.fn());
  ASSERT_FALSE(fit.too_long);
  ASSERT_EQ(fit.files.size(), 1u);  // the short one goes whole
  const Attachment& kept = fit.entries[0].parts[0].files[0];
  EXPECT_TRUE(doc.starts_with(kept.text));
  EXPECT_EQ(fit.files[0].kept, count_chars(kept.text));
  EXPECT_EQ(fit.entries[0].parts[0].files[1].text, "short");
  EXPECT_TRUE(entry_text(fit.entries[0]).ends_with("compare"));
  Json context = context_value(fit);
  EXPECT_EQ(context["from"], nullptr);
  EXPECT_EQ(context["files"][0]["name"], "a.txt");
  EXPECT_EQ(context["files"][0]["total"], count_chars(doc));
}

TEST(ChatFitTest, CountsOnlyWhenWhatIsKnownDoesNotFit) {
  FitLimits limits{.ctx = 8192, .answer_room = 2048};
  Counter counter;
  {
    FitResult fit = fit_conversation(conversation_entries(turns(3, 300)), "sys", limits, counter.fn());
    EXPECT_EQ(counter.requests, 0) << "a chat below the bound is sent without a count";
    EXPECT_FALSE(fit.left_out());
  }
  // 10 turns of 300 bytes pass the bound but fit: everything is counted in one request, nothing left out.
  auto chat = turns(10, 300);
  {
    FitResult fit = fit_conversation(conversation_entries(chat), "sys", limits, counter.fn());
    EXPECT_EQ(counter.requests, 1);
    EXPECT_FALSE(fit.left_out());
    EXPECT_EQ(fit.entries.size(), 20u);
  }
  // The chat goes on: what was counted is known, the new question fits by its bound, nothing is asked.
  chat.push_back(msg("q", "user", std::string(300, 'n')));
  {
    FitResult fit = fit_conversation(conversation_entries(chat), "sys", limits, counter.fn());
    EXPECT_EQ(counter.requests, 1);
    EXPECT_EQ(fit.entries.size(), 21u);
  }
  // No context known: everything goes, nothing is counted.
  {
    FitResult fit = fit_conversation(conversation_entries(turns(100, 300)), std::nullopt, FitLimits{}, counter.fn());
    EXPECT_EQ(counter.requests, 1);
    EXPECT_EQ(fit.entries.size(), 200u);
  }
}

TEST(ChatFitTest, ALongColdChatCountsOnlyItsNewestTexts) {
  // 600 turns (480 KB of 400 + 400 bytes, or 9.6 KB of 8 + 8) against a budget of 1,536 tokens, none of it
  // counted before: the newest texts are counted, about the budget's worth of bytes, the older ones never.
  const FitLimits limits{.ctx = 2048, .answer_room = 512};
  const std::size_t budget = 1536;
  struct Cold {
    const char* name;
    std::vector<Message> messages;
  };
  const Cold cases[] = {
      {"a short newest question", cat(turns(600, 400), {msg("q", "user", "newest")})},
      {"a newest question whose document is cut",
       cat(turns(600, 400), {with_file(msg("q", "user", "summarise"), "long.txt", std::string(5000, 'd'))})},
      {"short turns after a document that fills the first count and is cut",
       cat(turns(600, 8), {with_file(msg("q", "user", "summarise"), "long.txt", std::string(12000, 'd'))})},
  };
  for (const Cold& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = conversation_entries(c.messages);
    Counter all;
    all.knows_all = true;
    FitResult whole = fit_conversation(entries, "be brief", limits, all.fn());
    Counter cold;
    FitResult fit = fit_conversation(entries, "be brief", limits, cold.fn());
    ASSERT_FALSE(fit.too_long);
    EXPECT_EQ(sent_ids(fit), sent_ids(whole)) << "the same as when every text is counted";
    EXPECT_EQ(fit.from, whole.from);
    EXPECT_EQ(fit.files.size(), whole.files.size());
    EXPECT_TRUE(fit.from.has_value());
    std::size_t turn_bytes = 0;
    for (const auto& text : cold.asked)
      for (std::size_t e = 0; e + 1 < entries.size(); ++e)
        if (text == entry_text(entries[e])) turn_bytes += text.size();
    EXPECT_GT(turn_bytes, 0u);
    EXPECT_LE(turn_bytes, 2 * 8 * budget);
  }
}

TEST(ChatFitTest, AnswerRoomAndFloor) {
  EXPECT_EQ(answer_room(8192, std::nullopt), 2048u);
  EXPECT_EQ(answer_room(2048, std::nullopt), 512u);
  EXPECT_EQ(answer_room(131072, std::nullopt), 2048u);
  EXPECT_EQ(answer_room(8192, 300), 300u);
  EXPECT_EQ(answer_room(2048, 4000), 1024u);
  EXPECT_EQ(answer_room(8192, 0), 2048u);
  EXPECT_EQ(answer_floor(2048, std::nullopt), 128u);
  EXPECT_EQ(answer_floor(4096, std::nullopt), 256u);
  EXPECT_EQ(answer_floor(131072, std::nullopt), 512u);
  EXPECT_EQ(answer_floor(1024, std::nullopt), 128u);
  EXPECT_EQ(answer_floor(256, std::nullopt), 64u);  // never above the room wished
  EXPECT_EQ(answer_floor(8192, 100), 100u);
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// The body is written without passing the pictures through the JSON writer, byte for byte as that writer
// would write it: the engine's prompt cache matches requests by their bytes.
TEST(RequestBodyTest, WritesWhatTheJsonWriterWould) {
  const Json frame = sorted_keys(Json{{"stream", true}, {"max_tokens", 5}, {"messages", Json::array()}, {"temperature", 0.7}});
  auto entry = [](std::string role, std::string content, std::vector<std::string> urls) {
    std::vector<SentPicture> images;
    for (auto& url : urls) images.push_back(own_picture(std::move(url)));
    return ConversationEntry{std::move(role), {SentPart{"m", {}, std::move(content)}}, std::move(images)};
  };
  // A picture held in a larger text, as one read from a chat file is.
  auto held = std::make_shared<const std::string>("[\"data:image/png;base64,AB+/=\"]");
  ConversationEntry viewed = entry("user", "a \x01 mark", {"data:z"});
  viewed.images.insert(viewed.images.begin(), SentPicture{held, std::string_view(*held).substr(2, 27), true});
  const std::vector<std::string> awkward_urls = {
      "data:image/jpeg;base64,/9j/4AAQ+==", "data:a\"b", "data:a\\b", "data:a\nb\x01", "data:\xC3\xA9", "data:\xC3", "",
  };
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::vector<ConversationEntry> entries;
  } cases[] = {
      {"nothing", std::nullopt, {}},
      {"system alone", "be \"brief\"\n", {}},
      {"texts", std::nullopt, {entry("user", "hi \x02 \xFF", {}), entry("assistant", "yes", {})}},
      {"pictures of every kind", "s", {entry("user", "see", awkward_urls), entry("assistant", "a", {"data:x"}),
                                       entry("user", "", {"data:y"})}},
      {"a picture held in another text", std::nullopt, {viewed, entry("user", "", awkward_urls)}},
  };
  for (const auto& c : cases) {
    Json body = frame;
    body["messages"] = encode_messages(c.system, c.entries);
    const RequestBody written = request_body(frame, c.system, c.entries);
    EXPECT_EQ(written.whole(), to_compact(body)) << c.name;
    EXPECT_EQ(written.size(), written.whole()->size()) << c.name;
    // Read in small pieces, as the connection takes it.
    BodyReader reader(written);
    std::string read;
    char piece[7];
    for (std::size_t n; (n = reader.read(piece, sizeof piece).value_or(0)) > 0;) read.append(piece, n);
    EXPECT_EQ(read, to_compact(body)) << c.name;
  }
}

}  // namespace
}  // namespace velmor
