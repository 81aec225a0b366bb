#include "upstream/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morlith::upstream {
namespace {

// Feeds `pieces` in order and finishes; returns the data of every event
// (event names as "name|data" when set), then "ERR <message prefix>" when a
// call failed.
std::vector<std::string> run(const std::vector<std::string>& pieces, bool finish = true) {
  SseParser p;
  std::vector<std::string> out;
  auto drain = [&] {
    while (auto ev = p.next_event()) out.push_back(ev->event.empty() ? ev->data : ev->event + "|" + ev->data);
  };
  for (const auto& piece : pieces) {
    auto r = p.feed(piece);
    drain();
    if (!r) {
      out.push_back("ERR " + r.error().message);
      return out;
    }
  }
  if (finish) {
    auto r = p.finish();
    drain();
    if (!r) out.push_back("ERR " + r.error().message);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(SseParser, Cases) {
  struct Case {
    std::string_view name;
    V pieces;
    V want;
  };
  const Case cases[] = {
      {"one event", {"data: hello\n\n"}, {"hello"}},
      {"data lines joined with LF", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"CRLF line ends", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}},
      {"CR line ends", {"data: a\rdata: b\r\r"}, {"a\nb"}},
      {"CRLF split across pieces", {"data: a\r", "\n", "\r", "\ndata: b\n\n"}, {"a", "b"}},
      {"line split across pieces", {"da", "ta: x", "yz\n", "\n"}, {"xyz"}},
      {"only one space dropped", {"data:  two\ndata:none\n\n"}, {" two\nnone"}},
      {"empty data line", {"data:\n\n"}, {""}},
      {"data without colon", {"data\n\n"}, {""}},
      {"two empty data lines", {"data\ndata\n\n"}, {"\n"}},
      {"no data: not dispatched", {"event: x\n\n"}, {}},
      {"comments ignored", {": keep-alive\n\ndata: x\n: mid\n\n"}, {"x"}},
      {"event name", {"event: delta\ndata: {}\n\n"}, {"delta|{}"}},
      {"name does not leak to next event", {"event: a\ndata: 1\n\ndata: 2\n\n"}, {"a|1", "2"}},
      {"unknown fields ignored", {"foo: bar\ndata: x\n\n"}, {"x"}},
      {"byte-order mark skipped", {"\xEF\xBB\xBF" "data: x\n\n"}, {"x"}},
      {"unfinished last event dropped", {"data: a\n\ndata: b\n"}, {"a"}},
      {"unfinished last line dropped", {"data: a\n\ndata: b"}, {"a"}},
      {"blank lines alone", {"\n\n\r\n"}, {}},
      {"multi-byte text split across pieces", {"data: \xE4\xBD", "\xA0\n\n"}, {"\xE4\xBD\xA0"}},
      {"invalid UTF-8 after a complete event", {"data: ok\n\ndata: \xFF\n\n"}, {"ok", "ERR UTF8 error: invalid utf-8 sequence of 1 bytes from index 16"}},
      {"truncated UTF-8 at the end", {"data: \xE4\xBD"}, {"ERR UTF8 error: incomplete utf-8 byte sequence from index 6"}},
      {"surrogate rejected", {"data: \xED\xA0\x80\n\n"}, {"ERR UTF8 error: invalid utf-8 sequence of 1 bytes from index 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.pieces), c.want);
  }
}

TEST(SseParser, ByteByByteEqualsWhole) {
  const std::string text = "event: e\r\ndata: 1\r\n\r\n: c\rdata: \xC3\xA9\r\rid: 7\ndata: z\n\n";
  V pieces;
  for (char c : text) pieces.emplace_back(1, c);
  EXPECT_EQ(run(pieces), run({text}));
  EXPECT_EQ(run({text}), (V{"e|1", "\xC3\xA9", "z"}));
}

TEST(SseParser, IdPersistsAndRetryIsReported) {
  SseParser p;
  ASSERT_TRUE(p.feed("id: 1\nretry: 250\ndata: a\n\ndata: b\n\nretry: x\nid\ndata: c\n\n"));
  auto a = p.next_event();
  auto b = p.next_event();
  auto c = p.next_event();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->id, "1");
  EXPECT_EQ(a->retry, 250u);
  EXPECT_EQ(b->id, "1");
  EXPECT_EQ(b->retry, std::nullopt);
  EXPECT_EQ(c->id, "");  // "id" with no value resets it
  EXPECT_EQ(c->retry, std::nullopt);
}

TEST(SseParser, EventsComeInOrderWhenTakenBetweenFeeds) {
  SseParser p;
  std::string taken;
  int next = 0;
  for (int round = 0; round < 6; ++round) {
    std::string text;
    for (int i = 0; i < 3; ++i) text += "data: " + std::to_string(next++) + "\n\n";
    ASSERT_TRUE(p.feed(text));
    for (int i = 0; i < 2; ++i) {  // one more event comes in each round than is taken
      auto ev = p.next_event();
      ASSERT_TRUE(ev);
      taken += ev->data + " ";
    }
  }
  while (auto ev = p.next_event()) taken += ev->data + " ";
  EXPECT_EQ(taken, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 ");
}

TEST(SseParser, BoundsLineAndEventSize) {
  SseParser p(16);
  auto r = p.feed("data: 0123456789abcdef\n\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SseError::Kind::kParse);
  EXPECT_TRUE(r.error().message.starts_with("Parse error: "));
  EXPECT_FALSE(p.feed("data: x\n\n"));  // stays failed

  SseParser q(16);
  ASSERT_TRUE(q.feed("data: 0123456\ndata: 0123456\n"));
  auto r2 = q.feed("data: 0123456\n\n");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, SseError::Kind::kParse);
}

}  // namespace
}  // namespace morlith::upstream
