// The seeded store: the same site and span give the same store; it holds what the store's own
// rules make of the polls (counters that are the sum of the intervals, minutes that count the
// raw polls, the minute tier's retention); the first meter's silence is no_reply polls that
// back off as a worker's do, with the energy's intervals at its edges partly measured; and a
// store already there, a gap limit shorter than the interval or a store turned off is refused.
#include "tools/gateway/seed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "tools/gateway/store/store.h"
#include "tools/gateway/store/store_reader.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kTo = 1717243200000;  // 2024-06-01T12:00:00Z
const char* const kMeters[] = {"a-1", "a-2", "b-1"};

class Seed : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kt58-seed-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Site: lines a (two meters) and b (one), their rounds every intervalMs, a's meters backing
  // off up to a minute; extra goes into line a's table.
  SiteConfig Site(const std::string& file, long long intervalMs, const std::string& extra = "") {
    const std::string text = "[gateway]\nid = \"gw-seed\"\n[store]\npath = \"" + root_ + "/" +
                             file +
                             "\"\n[[line]]\nname = \"a\"\nport = \"/dev/null\"\ninterval_ms = " +
                             std::to_string(intervalMs) + "\nmax_backoff_ms = 60000\n" + extra +
                             "  [[line.meter]]\n  address = 1\n  [[line.meter]]\n  address = 2\n"
                             "[[line]]\nname = \"b\"\nport = \"/dev/zero\"\ninterval_ms = " +
                             std::to_string(intervalMs) + "\n  [[line.meter]]\n  address = 1\n";
    SiteConfig site;
    std::string error;
    EXPECT_TRUE(ParseSiteText(text, root_ + "/site.toml", &site, &error)) << error;
    return site;
  }
  SeedFigures Written(const SiteConfig& site, int64_t fromMs, long long intervalMs = 0) {
    SeedFigures figures;
    std::string error;
    EXPECT_EQ(SeedStore(site, {fromMs, kTo, intervalMs}, &figures, &error), SeedOutcome::kWritten)
        << error;
    return figures;
  }
  store::StoreReader& Open(const SiteConfig& site) {
    std::string error;
    readers_.emplace_back(std::make_unique<store::StoreReader>());
    EXPECT_TRUE(readers_.back()->Open(site.store.path, true, &error)) << error;
    return *readers_.back();
  }

  std::string root_;
  std::vector<std::unique_ptr<store::StoreReader>> readers_;
};

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Seed, TheSameSiteAndSpanGiveTheSameStore) {
  const SiteConfig one = Site("one.sqlite", 600000), two = Site("two.sqlite", 600000);
  Written(one, kTo - 3 * kDayMs);
  Written(two, kTo - 3 * kDayMs);
  store::StoreReader &a = Open(one), &b = Open(two);
  std::string error;
  for (const char* meter : kMeters) {
    std::vector<store::StoredPoll> pa, pb;
    ASSERT_TRUE(a.ReadPolls(meter, 0, kTo, &pa, &error) && b.ReadPolls(meter, 0, kTo, &pb, &error));
    ASSERT_EQ(pa.size(), pb.size()) << meter;
    ASSERT_EQ(pa.size(), 3u * 144) << meter;  // a poll every 10 minutes
    for (size_t i = 0; i < pa.size(); ++i) {
      EXPECT_EQ(pa[i].timeMs, pb[i].timeMs);
      EXPECT_EQ(pa[i].result, pb[i].result);
      EXPECT_EQ(pa[i].activeEnergyKwh, pb[i].activeEnergyKwh);
      for (size_t r = 0; r < store::kStoredRegisters; ++r)
        EXPECT_TRUE(SameBits(pa[i].values[r], pb[i].values[r])) << meter << " " << i << " " << r;
    }
    std::vector<store::EnergyInterval> ia, ib;
    ASSERT_TRUE(a.ReadIntervals(meter, 0, kTo, &ia, &error) &&
                b.ReadIntervals(meter, 0, kTo, &ib, &error));
    ASSERT_EQ(ia.size(), ib.size());
    for (size_t i = 0; i < ia.size(); ++i) EXPECT_EQ(ia[i].activeKwh, ib[i].activeKwh);
  }
}

// 32 days at a poll every two minutes: the store's rules on what the polls made.
TEST_F(Seed, TheStoreHoldsWhatItsOwnRulesMakeOfThePolls) {
  const SiteConfig site = Site("store.sqlite", 120000);
  const SeedFigures figures = Written(site, kTo - 32 * kDayMs);
  store::StoreReader& file = Open(site);
  std::string error;
  int64_t polls = 0;
  for (const char* meter : kMeters) {
    std::vector<store::StoredPoll> raw;
    std::vector<store::MinuteAggregate> minutes;
    std::vector<store::EnergyInterval> intervals;
    store::EnergyCounters counters;
    ASSERT_TRUE(file.ReadPolls(meter, 0, kTo, &raw, &error) &&
                file.ReadMeterMinutes(meter, 0, kTo, &minutes, &error) &&
                file.ReadIntervals(meter, 0, kTo, &intervals, &error) &&
                file.ReadCounters(meter, &counters, &error))
        << error;
    polls += raw.size();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(counters.lastMs, raw.back().timeMs);
    EXPECT_LT(raw.back().timeMs, kTo);
    EXPECT_GE(raw.front().timeMs, kTo - 32 * kDayMs);
    double kwh = 0;
    for (const store::EnergyInterval& interval : intervals) kwh += interval.activeKwh;
    EXPECT_NEAR(counters.activeKwh, kwh, 1e-6 * kwh) << meter;  // the counters, the intervals
    EXPECT_NEAR(raw.back().activeEnergyKwh, kwh, 1e-6 * kwh);   // and the polls' agree
    EXPECT_GT(kwh, 32 * 24 * 5.0);                              // a load of kW, all along
    // the minute tier keeps 30 days before the newest poll, each minute its polls counted
    ASSERT_FALSE(minutes.empty());
    EXPECT_GE(minutes.front().minuteMs, raw.back().timeMs - store::kMinuteRetentionMs);
    EXPECT_LT(minutes.front().minuteMs, raw.back().timeMs - store::kMinuteRetentionMs + kHourMs);
    std::map<int64_t, uint32_t> counted;
    for (const store::StoredPoll& poll : raw) ++counted[poll.timeMs / kMinuteMs * kMinuteMs];
    for (const store::MinuteAggregate& minute : minutes)
      EXPECT_EQ(minute.polls, counted[minute.minuteMs]) << meter << " " << minute.minuteMs;
  }
  EXPECT_EQ(polls, figures.polls);
}

// A round every 10 s: the first meter's silence is polls that fail, 20, 40, then 60 s apart
// (its line's back-off), and only those; its energy's intervals at the silence's edges are
// measured in part, those within it not at all, and its neighbours' are whole.
TEST_F(Seed, TheFirstMeterFallsSilentBackingOff) {
  const SiteConfig site = Site("gap.sqlite", 10000);
  const SeedFigures figures = Written(site, kTo - 48 * kHourMs);
  EXPECT_EQ(figures.gapMeter, "a-1");
  EXPECT_EQ(figures.gapToMs, kTo - kSeedGapEndMs);
  EXPECT_EQ(figures.gapFromMs, kTo - kSeedGapEndMs - kSeedGapMs);
  store::StoreReader& file = Open(site);
  std::string error;
  std::vector<store::StoredPoll> polls;
  ASSERT_TRUE(file.ReadPolls("a-1", 0, kTo, &polls, &error)) << error;
  std::vector<int64_t> failed;
  for (const store::StoredPoll& poll : polls) {
    const bool silent = poll.timeMs >= figures.gapFromMs && poll.timeMs < figures.gapToMs;
    EXPECT_EQ(poll.result, silent ? "no_reply" : "ok") << poll.timeMs;
    if (silent) failed.push_back(poll.timeMs);
  }
  ASSERT_GT(failed.size(), 10u);
  EXPECT_EQ(figures.failed, int64_t(failed.size()));
  EXPECT_LT(failed[0] - figures.gapFromMs, 10000);
  EXPECT_NEAR(double(failed[2] - failed[1]), 20000, 4000);  // a failed poll takes 3.6 s
  EXPECT_NEAR(double(failed[3] - failed[2]), 40000, 4000);
  for (size_t i = 4; i < failed.size(); ++i)
    EXPECT_NEAR(double(failed[i] - failed[i - 1]), 60000, 4000);

  std::vector<store::EnergyInterval> intervals;
  ASSERT_TRUE(file.ReadIntervals("a-1", 0, kTo, &intervals, &error));
  int partial = 0;  // but the span's last, measured up to its last poll
  for (const store::EnergyInterval& interval : intervals) {
    partial += interval.measuredMs < store::kEnergyIntervalMs && &interval != &intervals.back();
    EXPECT_FALSE(interval.startMs >= figures.gapFromMs + store::kEnergyIntervalMs &&
                 interval.startMs < figures.gapToMs - store::kEnergyIntervalMs)
        << "measured within the silence: " << interval.startMs;
  }
  EXPECT_EQ(partial, 2);                      // where it fell silent and where it answered again
  for (const char* meter : {"a-2", "b-1"}) {  // whole, but for the span's first and last
    ASSERT_TRUE(file.ReadIntervals(meter, 0, kTo, &intervals, &error));
    EXPECT_EQ(intervals.size(), 48u * 4);
    for (size_t i = 1; i + 1 < intervals.size(); ++i)
      EXPECT_EQ(intervals[i].measuredMs, store::kEnergyIntervalMs) << meter << " " << i;
  }
}

TEST_F(Seed, WhatCannotBeSeededIsRefused) {
  struct Case {
    std::string extra;
    long long intervalMs;
    bool existing;
    const char* error;
  } cases[] = {
      {"", 60000, true, "already there: a seed makes a new store"},
      {"max_gap_ms = 30000\n", 60000, false, "line a: max_gap_ms 30000 is shorter than the"},
      {"", 0, false, ""},  // the site's own interval, 1 s: refused only by the store off
  };
  for (const Case& c : cases) {
    SiteConfig site = Site("refused.sqlite", 1000, c.extra);
    if (c.existing) std::ofstream(site.store.path) << "someone's file";
    if (*c.error == '\0') site.store.enabled = false;
    SeedFigures figures;
    std::string error;
    EXPECT_EQ(SeedStore(site, {kTo - kDayMs, kTo, c.intervalMs}, &figures, &error),
              SeedOutcome::kRefused);
    EXPECT_NE(error.find(*c.error ? c.error : "the site's store is off"), std::string::npos)
        << error;
    EXPECT_EQ(fs::exists(site.store.path), c.existing);
    fs::remove(site.store.path);
  }
}

}  // namespace
}  // namespace gateway
