// The line's schedule on a clock of the test's: a line of good meters keeps its interval; a
// meter whose polls keep failing is tried every 2, 4, 8 ... intervals up to the cap while the
// others keep their rate; its first good poll restores its own; a cap no longer than the
// interval keeps it in every round; a round longer than the interval counts as an overrun and
// the next follows at once; and no round is woken for in which no meter is due.
#include "tools/gateway/workers/poll_schedule.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace gateway {
namespace {

using std::chrono::milliseconds;
using TimePoint = PollSchedule::TimePoint;

constexpr long long kGoodPollMs = 60;      // one meter's good poll at 9600 baud
constexpr long long kSilentPollMs = 3600;  // three attempts of a silent meter at 1000 ms

// Outcome: what the schedule did over a run.
struct Outcome {
  std::vector<std::vector<long long>> tries;  // per meter, when each of its polls began (ms)
  long long overruns = 0;
  long long emptyRounds = 0;
  std::vector<long long> lastBackoffMs;
};

// Simulate: runMs of rounds; a meter in silent fails until recoversAtMs (-1: never).
Outcome Simulate(size_t meters, long long intervalMs, long long capMs,
                 const std::set<size_t>& silent, long long recoversAtMs, long long runMs) {
  PollSchedule schedule(meters, intervalMs, capMs);
  Outcome run;
  run.tries.resize(meters);
  run.lastBackoffMs.resize(meters);
  const TimePoint start{};
  TimePoint now = start;
  const auto at = [&] { return std::chrono::duration_cast<milliseconds>(now - start).count(); };
  while (at() < runMs) {
    const std::vector<size_t> due = schedule.StartRound(now);
    run.emptyRounds += due.empty();
    for (size_t meter : due) {
      run.tries[meter].push_back(at());
      const bool ok = silent.count(meter) == 0 || (recoversAtMs >= 0 && at() >= recoversAtMs);
      now += milliseconds(ok ? kGoodPollMs : kSilentPollMs);
      run.lastBackoffMs[meter] =
          std::chrono::duration_cast<milliseconds>(schedule.Polled(meter, ok)).count();
    }
    run.overruns += schedule.EndRound(now).overran;
    now = std::max(now, schedule.NextRound());
  }
  return run;
}

std::vector<long long> Spacings(const std::vector<long long>& tries, size_t count) {
  std::vector<long long> spacings;
  for (size_t i = 1; i < tries.size() && spacings.size() < count; ++i)
    spacings.push_back(tries[i] - tries[i - 1]);
  return spacings;
}

TEST(PollScheduleTest, AFailingMeterBacksOffAndTheOthersKeepTheirRate) {
  // clang-format off
  const struct {
    const char* name;
    size_t meters;
    long long intervalMs, capMs;
    std::set<size_t> silent;
    long long recoversAtMs;
    std::vector<long long> silentSpacings;  // meter 0's first spacings, ms
    double othersRate;                      // the others' polls over the run's rounds, at least
    long long lastBackoffMs;                // meter 0's back-off at the end
  } kCases[] = {
      {"all good", 3, 1000, 60000, {}, -1, {1000, 1000, 1000}, 1.0, 0},
      // 1 silent of 8 at 1 s: its try (3.6 s) overruns its round, the grid starts again after
      // it (the 20 ms: the other seven's polls), and it waits 2, 4, 8 ... s, then 60 s
      {"one silent of eight", 8, 1000, 60000, {0}, -1, {4020, 4020, 4020, 8020, 16020, 32020, 60020, 60020}, 0.9, 60000},
      {"it answers again", 4, 1000, 60000, {0}, 40000, {3780, 3780, 3780, 7780, 15780, 31780, 1000, 1000, 1000}, 0.9, 0},
      {"a cap no longer than the interval", 2, 1000, 1000, {0}, -1, {3660, 3660, 3660, 3660}, 0.25, 0},
      // at 200 ms the back-off steps by 1 s: 2 s, 4 s, then the cap
      {"a short interval", 2, 200, 5000, {0}, -1, {3660, 3660, 4060, 5060, 5060}, 0.3, 5000},
  };
  // clang-format on
  for (const auto& c : kCases) {
    const Outcome run = Simulate(c.meters, c.intervalMs, c.capMs, c.silent, c.recoversAtMs, 300000);
    EXPECT_EQ(Spacings(run.tries[0], c.silentSpacings.size()), c.silentSpacings) << c.name;
    const double rounds = 300000.0 / c.intervalMs;
    for (size_t m = 1; m < c.meters; ++m)
      EXPECT_GE(run.tries[m].size(), c.othersRate * rounds) << c.name << " meter " << m;
    EXPECT_EQ(run.lastBackoffMs[0], c.lastBackoffMs) << c.name;
    EXPECT_EQ(run.emptyRounds, 0) << c.name;
  }
}

TEST(PollScheduleTest, AFailingMeterIsTriedAtLeastOncePerCap) {
  const Outcome run = Simulate(4, 1000, 20000, {0, 2}, -1, 600000);
  for (size_t m : {0, 2}) {
    for (long long spacing : Spacings(run.tries[m], run.tries[m].size()))
      EXPECT_LE(spacing, 20000 + 500) << m;  // the round nearest its time
  }
}

TEST(PollScheduleTest, ALongRoundOverrunsAndTheNextFollowsAtOnce) {
  PollSchedule schedule(3, 100, 60000);
  const TimePoint start{};
  EXPECT_EQ(schedule.StartRound(start).size(), 3u);
  for (size_t m = 0; m < 3; ++m) schedule.Polled(m, true);
  const PollSchedule::RoundEnd slow = schedule.EndRound(start + milliseconds(150));
  EXPECT_TRUE(slow.overran);
  EXPECT_EQ(slow.took, milliseconds(150));
  EXPECT_EQ(schedule.NextRound(), start + milliseconds(150));
  schedule.StartRound(start + milliseconds(150));
  const PollSchedule::RoundEnd quick = schedule.EndRound(start + milliseconds(200));
  EXPECT_FALSE(quick.overran);
  EXPECT_EQ(schedule.NextRound(), start + milliseconds(250));
}

TEST(PollScheduleTest, WithEveryMeterBackedOffTheRoundsBetweenAreSkipped) {
  PollSchedule schedule(2, 1000, 60000);
  TimePoint now{};
  std::vector<long long> rounds;
  for (int round = 0; round < 4; ++round) {
    rounds.push_back(std::chrono::duration_cast<milliseconds>(now - TimePoint{}).count());
    const std::vector<size_t> due = schedule.StartRound(now);
    EXPECT_EQ(due.size(), 2u) << round;
    for (size_t m : due) schedule.Polled(m, false);
    schedule.EndRound(now + milliseconds(100));
    now = schedule.NextRound();
  }
  // the second failure waits 2 s, the third 4 s: the rounds at 2, 4, 5 and 6 s are skipped
  EXPECT_EQ(rounds, (std::vector<long long>{0, 1000, 3000, 7000}));
}

}  // namespace
}  // namespace gateway
