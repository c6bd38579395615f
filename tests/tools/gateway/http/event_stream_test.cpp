// The event stream's clients: a waiting client is woken once per wait, a client that falls a
// queue's worth of bytes behind is dropped (and a keep-alive only goes to a quiet one), and
// the routes' table finds each endpoint with its captured segments.
#include "tools/gateway/http/event_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/gateway/http/http_routes.h"
#include "tools/poll/log_tap.h"

namespace gateway {
namespace {

SiteEvent LineEvent(const std::string& text) {
  SiteEvent event;
  event.kind = SiteEvent::Kind::kLine;
  event.line = "a";
  event.text = text;
  return event;
}

TEST(EventStreamTest, AWaitingClientIsWokenOncePerWait) {
  EventStream events({}, 0, 4096, 2);
  const auto client = events.Join();
  ASSERT_TRUE(client);
  int wakes = 0;
  int waits = 0;
  client->SetWake([&] { ++wakes; });
  std::string out;
  ASSERT_TRUE(client->Take(&out, [&] { ++waits; }));  // nothing queued: it waits
  EXPECT_EQ(out, "");
  events.Consume(LineEvent("1"));
  events.Consume(LineEvent("2"));  // already woken: no second wake
  EXPECT_EQ((std::pair{waits, wakes}), (std::pair{1, 1}));
  ASSERT_TRUE(client->Take(&out, [&] { ++waits; }));
  EXPECT_NE(out.find("\"text\":\"1\""), std::string::npos);
  EXPECT_NE(out.find("\"text\":\"2\""), std::string::npos);
  events.KeepAlive();  // nothing queued: a comment frame, and a wake only once it waits
  EXPECT_EQ(wakes, 1);
  out.clear();
  ASSERT_TRUE(client->Take(&out, [&] { ++waits; }));
  EXPECT_EQ(out, ": keep-alive\n\n");
  ASSERT_TRUE(client->Take(&out, [&] { ++waits; }));
  events.CloseAll();  // the end wakes it too
  EXPECT_EQ((std::pair{waits, wakes}), (std::pair{2, 2}));
  EXPECT_FALSE(client->Take(&out, [&] { ++waits; }));
}

TEST(EventStreamTest, AClientThatStopsReadingIsDropped) {
  const std::string data = R"({"line":"a","time":")" + LocalTimestampMs(0) + R"(","text":"x"})";
  const size_t frame = EventStream::Frame("line", data).size();
  EventStream events({}, 0, 3 * frame, 2);
  const auto slow = events.Join();
  const auto reader = events.Join();
  EXPECT_FALSE(events.Join());  // two clients at most
  std::string out;
  for (int n = 0; n < 5; ++n) {
    events.Consume(LineEvent("x"));
    out.clear();
    ASSERT_TRUE(reader->Take(&out, [] {}));  // the reader keeps up
    EXPECT_EQ(out.size(), frame);
  }
  EXPECT_TRUE(slow->closed());  // the fourth frame would have passed its bound
  out.clear();
  EXPECT_FALSE(slow->Take(&out, [] {}));
  EXPECT_EQ(out, "");  // its queue was freed
  EXPECT_FALSE(reader->closed());
  events.Leave(slow);
  EXPECT_TRUE(events.Join());  // its place is free again
}

TEST(HttpRoutesTest, EachPathFindsItsRoute) {
  struct Case {
    const char* path;
    const char* pattern;  // null: none
    std::vector<std::string> captures;
  };
  // clang-format off
  const Case cases[] = {
      {"/", "/", {}},
      {"/metrics", "/metrics", {}},
      {"/api/v1/meters", "/api/v1/meters", {}},
      {"/api/v1/meters/a-1", "/api/v1/meters/*", {"a-1"}},
      {"/api/v1/meters/一号柜", "/api/v1/meters/*", {"一号柜"}},
      {"/api/v1/meters/", nullptr, {}},
      {"/api/v1/meters/a-1/history", "/api/v1/meters/*/history", {"a-1"}},
      {"/api/v1/meters/a-1/x", nullptr, {}},
      {"/metrics/", nullptr, {}},
      {"//", nullptr, {}},
      {"/nope", nullptr, {}},
      {"metrics", nullptr, {}},
      {"", nullptr, {}},
  };
  // clang-format on
  for (const Case& test : cases) {
    std::vector<std::string> captures;
    const Route* route = FindRoute(test.path, &captures);
    if (test.pattern == nullptr) {
      EXPECT_EQ(route, nullptr) << test.path;
      continue;
    }
    ASSERT_NE(route, nullptr) << test.path;
    EXPECT_STREQ(route->pattern, test.pattern);
    EXPECT_EQ(captures, test.captures) << test.path;
  }
}

}  // namespace
}  // namespace gateway
