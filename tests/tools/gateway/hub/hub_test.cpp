// The hub: a publisher that stalls loses its oldest events, counted, and holds up neither the
// producer nor the other publishers; a batch arrives in order, each publisher taking only the
// kinds it takes; an inline publisher takes its kinds on the publishing thread. The event
// stream: the log lines kept for a client that joins later.
#include "tools/gateway/hub/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/gateway/http/event_stream.h"
#include "tools/poll/log_tap.h"

namespace gateway {
namespace {

// Gate: a publisher of the kinds given that waits for an open gate before it takes each event.
class Gate : public Publisher {
 public:
  Gate() = default;
  explicit Gate(std::vector<SiteEvent::Kind> kinds) : kinds_(std::move(kinds)) {}
  bool Takes(SiteEvent::Kind kind) const override {
    return kinds_.empty() || std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }
  void Consume(const SiteEvent& event) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    texts_.push_back(event.text);
    taken_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    taken_.wait(lock, [&] { return texts_.size() >= count; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable taken_;
  bool open_ = false;
  std::vector<std::string> texts_;
  std::vector<SiteEvent::Kind> kinds_;  // empty: every kind
};

SiteEvent Text(int n, SiteEvent::Kind kind = SiteEvent::Kind::kLine) {
  SiteEvent event;
  event.kind = kind;
  event.text = std::to_string(n);
  return event;
}

TEST(HubTest, AStalledPublisherDropsItsOldestAndStopsNoOther) {
  Gate stalled;
  Gate flowing;
  flowing.Open();
  Hub hub;
  hub.AttachQueued("stalled", &stalled, 3);
  hub.AttachQueued("flowing", &flowing, 100);
  hub.Start();
  hub.Publish(Text(0));
  // the stalled one holds event 0 (or has it queued); publishing never waits for it
  for (int n = 1; n <= 10; ++n) hub.Publish(Text(n));
  EXPECT_EQ(flowing.WaitFor(11).back(), "10");
  stalled.Open();
  hub.Stop();
  const std::vector<std::string> taken = stalled.WaitFor(1);
  EXPECT_EQ(taken.back(), "10");
  EXPECT_LE(taken.size(), 4u);
  const auto dropped = hub.Dropped();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].first, "stalled");
  EXPECT_EQ(dropped[0].second + taken.size(), 11u);
  EXPECT_EQ(dropped[1].second, 0u);
}

TEST(HubTest, ABatchArrivesInOrderWithTheKindsEachTakes) {
  Gate all;
  Gate lines({SiteEvent::Kind::kLine});
  all.Open();
  lines.Open();
  Hub hub;
  hub.AttachQueued("all", &all, 100);
  hub.AttachQueued("lines", &lines, 100);
  hub.Start();
  std::vector<SharedEvent> batch;
  for (int n = 0; n < 5; ++n)
    batch.push_back(std::make_shared<const SiteEvent>(
        Text(n, n == 4 ? SiteEvent::Kind::kLine : SiteEvent::Kind::kLog)));
  hub.Publish(batch);
  hub.Publish(Text(5));
  EXPECT_EQ(all.WaitFor(6), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(lines.WaitFor(2), (std::vector<std::string>{"4", "5"}));
  hub.Stop();
  EXPECT_EQ(hub.Dropped()[1].second, 0u);  // what it does not take is not dropped
}

// Kept: a publisher of the kinds given, attached inline, that keeps each event's text and thread.
class Kept : public Publisher {
 public:
  explicit Kept(std::vector<SiteEvent::Kind> kinds) : kinds_(std::move(kinds)) {}
  bool Takes(SiteEvent::Kind kind) const override {
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }
  void Consume(const SiteEvent& event) override {
    texts.push_back(event.text);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;

 private:
  std::vector<SiteEvent::Kind> kinds_;
};

TEST(HubTest, AnInlinePublisherTakesItsKindsBeforePublishReturnsAndNoneAfterTheStop) {
  Kept polls({SiteEvent::Kind::kPoll});
  Gate stalled;  // a queued publisher that never opens holds up no inline one
  Hub hub;
  hub.AttachInline("polls", &polls);
  hub.AttachQueued("stalled", &stalled, 1);
  hub.Start();
  std::vector<SharedEvent> batch;
  for (int n = 0; n < 4; ++n)
    batch.push_back(std::make_shared<const SiteEvent>(
        Text(n, n % 2 == 0 ? SiteEvent::Kind::kPoll : SiteEvent::Kind::kLog)));
  hub.Publish(batch);
  hub.Publish(Text(4, SiteEvent::Kind::kPoll));
  EXPECT_EQ(polls.texts, (std::vector<std::string>{"0", "2", "4"}));  // past its capacity too
  EXPECT_EQ(polls.threads,
            std::vector<std::thread::id>(polls.texts.size(), std::this_thread::get_id()));
  stalled.Open();
  hub.Stop();
  hub.Publish(Text(5, SiteEvent::Kind::kPoll));
  EXPECT_EQ(polls.texts.size(), 3u);
  EXPECT_EQ(hub.Dropped()[0].second, 0u);
}

TEST(EventStreamTest, ALaterClientGetsTheLastLogLinesKept) {
  EventStream events({}, 2, 1000, 1);
  for (int n = 0; n < 3; ++n) {
    SiteEvent event = Text(n, SiteEvent::Kind::kLog);
    event.line = "panel1";
    event.timeMs = 1714573860000 + n * 1000;  // 2024-05-01T14:31:0N.000Z
    events.Consume(event);
  }
  events.Consume(Text(9, SiteEvent::Kind::kLine));  // not kept: no client was there
  const auto client = events.Join();
  ASSERT_TRUE(client);
  EXPECT_FALSE(events.Join());  // one client at most
  // next: the first frame queued, as the connection would take it
  std::deque<std::string> taken;
  const auto next = [&](std::string* frame) {
    std::string text;
    if (taken.empty() && client->Take(&text, [] {}))
      for (size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2)
        taken.push_back(text.substr(at, end + 2 - at));
    if (taken.empty()) return false;
    *frame = taken.front();
    taken.pop_front();
    return true;
  };
  std::string frame;
  ASSERT_TRUE(next(&frame));
  EXPECT_EQ(frame, "event: log\ndata: {\"line\":\"panel1\",\"time\":\"" +
                       LocalTimestampMs(1714573861000) + "\",\"text\":\"1\"}\n\n");
  ASSERT_TRUE(next(&frame));
  EXPECT_NE(frame.find("\"text\":\"2\""), std::string::npos);
  events.Consume(Text(7, SiteEvent::Kind::kLine));  // live, now that a client is there
  ASSERT_TRUE(next(&frame));
  EXPECT_EQ(frame.rfind("event: line\n", 0), 0u);
  EXPECT_NE(frame.find("\"text\":\"7\""), std::string::npos);
  EXPECT_FALSE(next(&frame));
}

}  // namespace
}  // namespace gateway
