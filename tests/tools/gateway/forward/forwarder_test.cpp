// The forwarder over an in-memory backlog against scripted receivers: a batch counts as sent
// only after a 2xx, the faults a receiver can show (400 for good, 500 then 200, 429 with
// Retry-After, a hang, a close in mid-body) lose nothing that could be kept and double nothing
// it took; the backlog goes oldest first at its rate while the newest still go at once; polls
// the store removed are counted and their minutes go; a store that is away stops nothing.
#include "tools/gateway/forward/forwarder.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/tools/gateway/forward/fake_backlog.h"
#include "tests/tools/gateway/forward/scripted_receiver.h"

namespace {

using forward_test::Act;
using forward_test::FakeBacklog;
using forward_test::ScriptedReceiver;

constexpr int64_t kStartMs = 1700000000000;

forward::ForwardTarget Target(const ScriptedReceiver& receiver) {
  forward::ForwardTarget target;
  target.name = "central";
  target.kind = forward::ForwardKind::kInflux;
  target.url = receiver.url();
  target.timeoutMs = 300;
  target.batchPolls = 10;
  target.backlogRate = 10;
  return target;
}

// Delivered: how often the receiver took each "meter@time" in its 2xx bodies.
std::map<std::string, int> Delivered(ScriptedReceiver* receiver, const char* measurement = "kt58") {
  std::map<std::string, int> seen;
  for (const std::string& body : receiver->accepted()) {
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(std::string(measurement) + ",", 0) != 0) continue;
      const size_t meter = line.find("meter=") + 6;
      seen[line.substr(meter, line.find_first_of(", ", meter) - meter) + "@" +
           line.substr(line.rfind(' ') + 1)]++;
    }
  }
  return seen;
}

std::string Key(int meter, int64_t timeMs) {
  return "m" + std::to_string(meter) + "@" + std::to_string(timeMs) + "000000";
}

// Harness: a forwarder on a fake clock, its log kept.
struct Harness {
  explicit Harness(std::vector<Act> script) : receiver(std::move(script)) {}
  void Open(const forward::ForwardTarget& target) {
    forwarder = std::make_unique<forward::Forwarder>(
        target, forward::MeterLabels{}, &backlog,
        [this](const std::string& line) { log += line + "\n"; });
    std::string error;
    ASSERT_TRUE(forwarder->Open(&error)) << error;
  }
  // Until: rounds, the clock jumping to each next one, until done() or the rounds run out.
  template <typename Done>
  bool Until(Done done, int rounds = 200) {
    for (int i = 0; i < rounds && !done(); ++i) now = std::max(now, forwarder->Cycle(now));
    return done();
  }
  ScriptedReceiver receiver;
  FakeBacklog backlog;
  std::unique_ptr<forward::Forwarder> forwarder;
  std::string log;
  int64_t now = kStartMs;
};

TEST(ForwarderTest, ReceiverFaults) {
  const struct {
    const char* name;
    std::vector<Act> script;
    int64_t firstWaitMs;  // before the second try; -1: no retry
    bool dropped;
    const char* error;  // the last error after the first try begins so (curl's own words follow)
  } cases[] = {
      {"500 then 200",
       {{Act::kAnswer, 500, "", "overloaded"}, {}},
       1000,
       false,
       "HTTP 500: overloaded"},
      {"429 with Retry-After", {{Act::kAnswer, 429, "7", ""}, {}}, 7000, false, "HTTP 429: "},
      {"a hang", {{Act::kHang}, {}}, 1000, false, ""},
      {"a close in mid-body", {{Act::kCloseMidBody}, {}}, 1000, false, ""},
      {"400 to every batch",
       {{Act::kAnswer, 400, "", "unparsable line 3"}},
       -1,
       true,
       "HTTP 400: unparsable line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.script);
    for (int i = 0; i < 25; ++i) h.backlog.Add(i % 4, kStartMs - 25000 + i * 1000, i % 5 != 0);
    h.Open(Target(h.receiver));
    const int64_t next = h.forwarder->Cycle(h.now);
    const forward::ForwardCounts first = h.forwarder->counts();
    EXPECT_EQ(first.lastError.rfind(c.error, 0), 0u) << first.lastError;
    EXPECT_FALSE(first.lastError.empty());
    EXPECT_EQ(first.lastErrorMs, h.now);
    EXPECT_EQ(first.lastSentMs, 0);
    if (c.firstWaitMs >= 0) {
      EXPECT_EQ(first.oldestUnsentMs, kStartMs - 25000);  // the oldest poll, still behind
      EXPECT_EQ(next - h.now, c.firstWaitMs);
      EXPECT_EQ(h.backlog.Cursor("central"), 0);  // nothing counts as sent before a 2xx
      EXPECT_EQ(h.forwarder->counts().retries, 1u);
      EXPECT_FALSE(h.forwarder->counts().up);
    }
    ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 25; }));
    const auto seen = Delivered(&h.receiver);
    const forward::ForwardCounts counts = h.forwarder->counts();
    if (c.dropped) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(counts.droppedSamples, 25u);
      EXPECT_NE(h.log.find("HTTP 400: batch of 10 poll(s) dropped: unparsable line 3"),
                std::string::npos)
          << h.log;
      continue;
    }
    EXPECT_EQ(seen.size(), 25u);
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
    EXPECT_EQ(counts.sentSamples, 25u);
    EXPECT_EQ(counts.droppedSamples, 0u);
    EXPECT_TRUE(counts.up);
    EXPECT_GT(counts.lastSentMs, first.lastErrorMs);
    EXPECT_EQ(counts.lastError, first.lastError);  // the last error stays, with its time
    EXPECT_EQ(counts.oldestUnsentMs, 0);
  }
}

TEST(ForwarderTest, BackOffDoublesUpTo60Seconds) {
  Harness h({{Act::kAnswer, 503}});
  h.backlog.Add(1, kStartMs);
  h.Open(Target(h.receiver));
  std::vector<int64_t> waits;
  for (int i = 0; i < 9; ++i) {
    const int64_t next = h.forwarder->Cycle(h.now);
    waits.push_back(next - h.now);
    h.now = next;
  }
  EXPECT_EQ(waits,
            (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_EQ(h.backlog.Cursor("central"), 0);
}

TEST(ForwarderTest, BacklogGoesOldestFirstAtItsRateWhileTheNewestGoAtOnce) {
  Harness h({Act()});
  forward::ForwardTarget target = Target(h.receiver);
  h.backlog.Add(0, kStartMs - 1000);
  h.Open(target);
  h.now = h.forwarder->Cycle(h.now);  // the receiver answers: the forwarder is up
  for (int i = 0; i < 200; ++i) h.backlog.Add(i % 8, kStartMs + i * 125);  // an outage's polls
  h.now += 1000;
  h.forwarder->Cycle(h.now);  // the backlog is split off; one batch of it goes
  EXPECT_EQ(h.backlog.Cursor("central/live_from"), 201);
  EXPECT_EQ(h.backlog.Cursor("central"), 11);
  // a new poll goes within the flush interval, ahead of the backlog's next batch
  const int64_t fresh = h.now + 500;
  h.backlog.Add(3, fresh);
  const size_t before = h.receiver.requests();
  h.now = h.forwarder->Cycle(h.now + 1000);
  EXPECT_EQ(Delivered(&h.receiver).count(Key(3, fresh)), 1u);
  EXPECT_LE(h.receiver.requests() - before, 2u);
  EXPECT_EQ(h.backlog.Cursor("central/live"), 202);
  // the backlog: 10 polls a second at most, oldest first
  const int64_t from = h.now;
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 202; }, 400));
  EXPECT_GE(h.now - from, (200 - 20) / 10 * 1000);
  const auto seen = Delivered(&h.receiver);
  EXPECT_EQ(seen.size(), 202u);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
  EXPECT_NE(h.log.find("backlog of 200 poll(s)"), std::string::npos) << h.log;
}

TEST(ForwarderTest, AReceiverBackAfterFailingSplitsTheBacklogAtItsFirst2xx) {
  Harness h({{Act::kAnswer, 503}, {}});
  for (int i = 0; i < 200; ++i) h.backlog.Add(i % 8, kStartMs + i * 125);  // an outage's polls
  h.Open(Target(h.receiver));
  h.now = h.forwarder->Cycle(h.now);  // refused: the forwarder is down
  ASSERT_FALSE(h.forwarder->counts().up);
  h.forwarder->Cycle(h.now);  // the oldest batch is taken; what lies behind it is the backlog
  EXPECT_EQ(h.backlog.Cursor("central/live_from"), 200);
  EXPECT_LE(h.backlog.Cursor("central"), 20);
  EXPECT_NE(h.log.find("backlog of 190 poll(s)"), std::string::npos) << h.log;
  // the backlog ends with no newer poll for the head: one cursor again, and said so
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 200; }));
  EXPECT_NE(h.log.find("backlog sent"), std::string::npos) << h.log;
  EXPECT_EQ(h.forwarder->counts().backlogSamples, 0);
  const int64_t fresh = h.now + 500;
  h.backlog.Add(3, fresh);
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 201; }, 2));
  const auto seen = Delivered(&h.receiver);
  EXPECT_EQ(seen.size(), 201u);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

TEST(ForwarderTest, ARestartMidBacklogResumesWithoutGapOrDouble) {
  Harness h({Act()});
  const forward::ForwardTarget target = Target(h.receiver);
  h.backlog.Add(0, kStartMs - 1000);
  h.Open(target);
  h.now = h.forwarder->Cycle(h.now);
  for (int i = 0; i < 100; ++i) h.backlog.Add(i % 4, kStartMs + i * 250);
  h.forwarder->Cycle(h.now += 1000);
  h.backlog.Add(1, kStartMs + 30000);
  h.forwarder->Cycle(h.now += 1000);
  ASSERT_GT(h.backlog.Cursor("central/live_from"), h.backlog.Cursor("central"));
  h.Open(target);  // the gateway again, on the same store
  h.backlog.Add(2, kStartMs + 31000);
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 103; }));
  const auto seen = Delivered(&h.receiver);
  EXPECT_EQ(seen.size(), 103u);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

TEST(ForwarderTest, PollsTheStoreRemovedAreCountedAndTheirMinutesGo) {
  Harness h({Act()});
  for (int i = 0; i < 5; ++i) h.backlog.Add(1, kStartMs + i * 1000);
  h.Open(Target(h.receiver));
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 5; }));
  for (int i = 0; i < 200; ++i) h.backlog.Add(1, kStartMs + 5000 + i * 1000);
  h.backlog.Trim(150);  // a longer outage than the store keeps
  for (int minute = 0; minute < 4; ++minute) {
    store::MinuteAggregate aggregate;
    aggregate.line = "l";
    aggregate.address = 1;
    aggregate.meter = "m1";
    aggregate.minuteMs = kStartMs - kStartMs % 60000 + minute * 60000;
    aggregate.polls = 60;
    h.backlog.AddMinute(aggregate);
  }
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 205; }));
  EXPECT_EQ(h.forwarder->counts().lostSamples, 145u);
  // the minutes from the last poll sent to the first kept, not the one after
  EXPECT_EQ(Delivered(&h.receiver, "kt58_minute").size(), 3u);
  const auto seen = Delivered(&h.receiver);
  EXPECT_EQ(seen.size(), 5u + 55u);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
  EXPECT_NE(h.log.find("145 poll(s) removed by the store's budget"), std::string::npos);
}

TEST(ForwarderTest, ANewTargetStartsAtTheOldestPollKeptWithNothingLost) {
  Harness h({Act()});
  for (int i = 0; i < 30; ++i) h.backlog.Add(1, kStartMs + i * 1000);
  h.backlog.Trim(20);
  h.Open(Target(h.receiver));
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 30; }));
  EXPECT_EQ(h.forwarder->counts().lostSamples, 0u);
  EXPECT_EQ(Delivered(&h.receiver).size(), 10u);
}

TEST(ForwarderTest, AStoreThatIsAwayIsLoggedOnceAndSendsOnceBack) {
  Harness h({Act()});
  h.backlog.Add(1, kStartMs);
  h.Open(Target(h.receiver));
  h.backlog.SetFailing(true);
  for (int i = 0; i < 5; ++i) {
    const int64_t next = h.forwarder->Cycle(h.now);
    EXPECT_EQ(next - h.now, 1000);
    h.now = next;
  }
  EXPECT_EQ(h.receiver.requests(), 0u);
  EXPECT_EQ(h.log, "the store: disk I/O error\n");
  EXPECT_EQ(h.forwarder->counts().lastError, "the store: disk I/O error");
  h.backlog.SetFailing(false);
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 1; }));
}

TEST(ForwarderTest, SendsItsCredentialsAndFormatHeaders) {
  Harness h({Act()});
  char path[] = "/tmp/kt58-forward-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(write(fd, "t0ken\n", 6), 0);
  close(fd);
  forward::ForwardTarget target = Target(h.receiver);
  target.kind = forward::ForwardKind::kRemoteWrite;
  target.bearerTokenFile = path;
  h.backlog.Add(1, kStartMs);
  h.Open(target);
  ASSERT_TRUE(h.Until([&] { return h.backlog.Cursor("central") == 1; }));
  unlink(path);
  const std::string headers = h.receiver.lastHeaders();
  for (const char* header :
       {"Authorization: Bearer t0ken", "Content-Encoding: snappy",
        "Content-Type: application/x-protobuf", "X-Prometheus-Remote-Write-Version: 0.1.0"})
    EXPECT_NE(headers.find(header), std::string::npos) << header << "\n" << headers;
}

TEST(ForwarderTest, MetricsPassPromtool) {
  Harness h({{Act::kAnswer, 400, "", "no"}});
  h.backlog.Add(1, kStartMs);
  h.Open(Target(h.receiver));
  h.forwarder->Cycle(h.now);
  std::string page;
  forward::AppendForwardMetrics({h.forwarder.get()}, &page);
  for (const char* line : {"kt58_forward_up{target=\"central\"} 0\n",
                           "kt58_forward_dropped_samples_total{target=\"central\"} 1\n",
                           "kt58_forward_backlog_samples{target=\"central\"} 0\n"})
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  FILE* promtool = popen("promtool check metrics >/dev/null 2>&1", "w");
  ASSERT_NE(promtool, nullptr);
  fwrite(page.data(), 1, page.size(), promtool);
  EXPECT_EQ(pclose(promtool), 0) << page;
}

}  // namespace
