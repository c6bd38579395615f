// Energy from power: the trapezoid between good polls, the gaps left unmeasured, the split at
// the intervals' bounds.
#include "tools/gateway/store/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using store::EnergyCounters;
using store::EnergyInterval;
using store::Integrate;
using store::kEnergyIntervalMs;

constexpr int64_t kT0 = 1711800000000;  // 2024-03-30T12:00:00Z, an interval's start
constexpr double kKwsPerKwh = 3600;

// Poll: one call of Integrate.
struct Poll {
  int64_t ms;  // after kT0
  bool ok;
  double kw, kvar;
};

struct Case {
  const char* name;
  std::vector<Poll> polls;
  double activeKws, reactiveKvars;  // expected, in kW·s and kvar·s
  double unmeasuredSeconds;
  int64_t measuredMs;  // over every touched entry
};

const double kNan = std::numeric_limits<double>::quiet_NaN();

const Case kCases[] = {
    {"the first poll starts the counters", {{0, true, 5, 1}}, 0, 0, 0, 0},
    {"two good polls: the mean power times the span",
     {{0, true, 2, -1}, {1000, true, 4, -3}},
     3,
     -2,
     0,
     1000},
    {"a gap at the limit is bridged", {{0, true, 2, 0}, {3000, true, 2, 0}}, 6, 0, 0, 3000},
    {"a gap beyond the limit is unmeasured", {{0, true, 2, 0}, {3001, true, 2, 0}}, 0, 0, 3.001, 0},
    {"a failed poll leaves both its spans unmeasured",
     {{0, true, 2, 0}, {1000, false, 0, 0}, {2000, true, 2, 0}, {3000, true, 4, 0}},
     3,
     0,
     2,
     1000},
    {"an older or repeated poll changes nothing",
     {{1000, true, 2, 0}, {500, true, 100, 0}, {1000, true, 100, 0}, {2000, true, 2, 0}},
     2,
     0,
     0,
     1000},
    {"a power that is not finite is a failed poll",
     {{0, true, 2, 0}, {1000, true, kNan, 0}, {2000, true, 2, 0}},
     0,
     0,
     2,
     0},
    {"the counters never go back with negative reactive power",
     {{0, true, 0, -2}, {2000, true, 0, -2}},
     0,
     -4,
     0,
     2000},
};

class IntegrateCases : public ::testing::TestWithParam<Case> {};

TEST_P(IntegrateCases, CountsAsTheTrapezoidRuleWants) {
  const Case& c = GetParam();
  EnergyCounters counters;
  std::vector<EnergyInterval> touched;
  for (const Poll& poll : c.polls)
    Integrate(&counters, kT0 + poll.ms, poll.ok, poll.kw, poll.kvar, 3000, &touched);
  EXPECT_NEAR(counters.activeKwh * kKwsPerKwh, c.activeKws, 1e-9) << c.name;
  EXPECT_NEAR(counters.reactiveKvarh * kKwsPerKwh, c.reactiveKvars, 1e-9) << c.name;
  EXPECT_NEAR(counters.unmeasuredSeconds, c.unmeasuredSeconds, 1e-9) << c.name;
  int64_t measured = 0;
  double intervalsKwh = 0;
  for (const EnergyInterval& interval : touched) {
    measured += interval.measuredMs;
    intervalsKwh += interval.activeKwh;
  }
  EXPECT_EQ(measured, c.measuredMs) << c.name;
  EXPECT_NEAR(intervalsKwh, counters.activeKwh, 1e-12) << c.name;
  EXPECT_EQ(counters.lastMs, kT0 + std::max_element(c.polls.begin(), c.polls.end(),
                                                    [](auto& a, auto& b) { return a.ms < b.ms; })
                                       ->ms)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Energy, IntegrateCases, ::testing::ValuesIn(kCases));

// A span across an interval's bound is split there, each part the trapezoid of the power drawn
// in a straight line between the polls: 0 kW a second before, 4 kW three seconds after, so
// 1 kW at the bound.
TEST(Energy, SplitsASpanAtTheIntervalsBound) {
  const int64_t bound = kT0 + kEnergyIntervalMs;
  EnergyCounters counters;
  std::vector<EnergyInterval> touched;
  Integrate(&counters, bound - 1000, true, 0, 0, 60000, &touched);
  Integrate(&counters, bound + 3000, true, 4, 8, 60000, &touched);
  ASSERT_EQ(touched.size(), 2u);
  EXPECT_EQ(touched[0].startMs, kT0);
  EXPECT_EQ(touched[0].measuredMs, 1000);
  EXPECT_NEAR(touched[0].activeKwh * kKwsPerKwh, 0.5, 1e-9);
  EXPECT_NEAR(touched[0].reactiveKvarh * kKwsPerKwh, 1.0, 1e-9);
  EXPECT_EQ(touched[1].startMs, bound);
  EXPECT_EQ(touched[1].measuredMs, 3000);
  EXPECT_NEAR(touched[1].activeKwh * kKwsPerKwh, 7.5, 1e-9);
  EXPECT_NEAR(counters.activeKwh * kKwsPerKwh, 8, 1e-9);
}

// A gap longer than a whole interval, when the limit allows it, reaches each interval between.
TEST(Energy, ALongBridgedSpanReachesEveryIntervalItCrosses) {
  EnergyCounters counters;
  std::vector<EnergyInterval> touched;
  Integrate(&counters, kT0 + 1000, true, 1, 0, 4 * kEnergyIntervalMs, &touched);
  Integrate(&counters, kT0 + 2 * kEnergyIntervalMs + 1000, true, 1, 0, 4 * kEnergyIntervalMs,
            &touched);
  ASSERT_EQ(touched.size(), 3u);
  EXPECT_EQ(touched[0].measuredMs, kEnergyIntervalMs - 1000);
  EXPECT_EQ(touched[1].measuredMs, kEnergyIntervalMs);
  EXPECT_EQ(touched[2].measuredMs, 1000);
  EXPECT_NEAR(counters.activeKwh, 0.5, 1e-12);  // 1 kW for half an hour
}

}  // namespace
