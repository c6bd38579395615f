// The hub: a publisher that stalls loses its oldest events, counted, and holds up neither the
// producer nor the other publishers.
#include "tools/serve/hub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace serve {
namespace {

// Gate: a publisher that waits for an open gate before it takes each event.
class Gate : public Publisher {
 public:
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
};

SiteEvent Text(int n) {
  SiteEvent event;
  event.text = std::to_string(n);
  return event;
}

TEST(HubTest, AStalledPublisherDropsItsOldestAndStopsNoOther) {
  Gate stalled;
  Gate flowing;
  flowing.Open();
  Hub hub;
  hub.Attach("stalled", &stalled, 3);
  hub.Attach("flowing", &flowing, 100);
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

}  // namespace
}  // namespace serve
