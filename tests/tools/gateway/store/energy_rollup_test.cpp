// The energy intervals rolled up into local hours and days, under the tz database's own rules:
// a spring day of 23 hours, an autumn day of 25 with its hour from 2 to 3 twice, a zone half an
// hour off UTC; and the moments a reader may give.
#include "tools/gateway/store/energy_rollup.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using store::EnergyBucket;
using store::EnergyInterval;
using store::EnergyStep;
using store::kEnergyIntervalMs;

constexpr int64_t kHourMs = 3600 * 1000;

// LocalZone: the test's process in that zone (gtest runs one test at a time, on one thread).
class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* zone) { store::UseTimeZone(zone); }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// Measured: every interval of [fromMs, toMs) fully measured at 4 kW and -1 kvar.
std::vector<EnergyInterval> Measured(int64_t fromMs, int64_t toMs) {
  std::vector<EnergyInterval> intervals;
  for (int64_t start = fromMs; start < toMs; start += kEnergyIntervalMs)
    intervals.push_back({start, 1.0, -0.25, kEnergyIntervalMs});
  return intervals;
}

int64_t Local(const std::string& text) {
  int64_t ms = 0;
  EXPECT_TRUE(store::ParseTimeArgument(text, &ms)) << text;
  return ms;
}

// DayCase: a local day of a zone and the hours it has.
struct DayCase {
  const char* zone;
  const char* day;
  const char* next;
  int hours;
};

class LocalDays : public LocalZone, public ::testing::WithParamInterface<DayCase> {};

TEST_P(LocalDays, ADayIsALocalDayOfItsOwnLength) {
  const DayCase& c = GetParam();
  Use(c.zone);
  const int64_t from = Local(c.day), to = Local(c.next);
  ASSERT_EQ(to - from, c.hours * kHourMs);
  const std::vector<EnergyBucket> days =
      store::RollUp(Measured(from - kHourMs, to + kHourMs), EnergyStep::k1d, from, to);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].startMs, from);
  EXPECT_EQ(days[0].endMs, to);
  EXPECT_DOUBLE_EQ(days[0].activeKwh, 4.0 * c.hours);
  EXPECT_DOUBLE_EQ(days[0].reactiveKvarh, -1.0 * c.hours);
  EXPECT_DOUBLE_EQ(days[0].MeasuredShare(), 1.0);
  EXPECT_EQ(store::LocalTimeText(days[0].startMs).substr(0, 19), std::string(c.day) + "T00:00:00");
  const std::vector<EnergyBucket> hours =
      store::RollUp(Measured(from, to), EnergyStep::k1h, from, to);
  EXPECT_EQ(hours.size(), static_cast<size_t>(c.hours));
  for (const EnergyBucket& hour : hours) EXPECT_EQ(hour.endMs - hour.startMs, kHourMs);
}

const DayCase kDays[] = {
    {"Europe/Berlin", "2024-03-31", "2024-04-01", 23},
    {"Europe/Berlin", "2024-10-27", "2024-10-28", 25},
    {"Europe/Berlin", "2024-06-15", "2024-06-16", 24},
    {"America/New_York", "2024-03-10", "2024-03-11", 23},
    {"America/New_York", "2024-11-03", "2024-11-04", 25},
    {"Australia/Sydney", "2024-04-07", "2024-04-08", 25},
    {"UTC", "2024-02-29", "2024-03-01", 24},
};

INSTANTIATE_TEST_SUITE_P(Energy, LocalDays, ::testing::ValuesIn(kDays));

// The autumn day's hour from 2 to 3 comes twice, first at +02:00, then at +01:00: two hours.
TEST_F(LocalZone, TheRepeatedHourIsTwoHours) {
  Use("Europe/Berlin");
  const int64_t first = Local("2024-10-27T02:00:00+02:00");
  const std::vector<EnergyBucket> hours = store::RollUp(
      Measured(first, first + 2 * kHourMs), EnergyStep::k1h, first, first + 2 * kHourMs);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(store::LocalTimeText(hours[0].startMs), "2024-10-27T02:00:00+02:00");
  EXPECT_EQ(store::LocalTimeText(hours[1].startMs), "2024-10-27T02:00:00+01:00");
  EXPECT_DOUBLE_EQ(hours[1].activeKwh, 4.0);
}

// In a zone half an hour off UTC the local hours start at half past, UTC's.
TEST_F(LocalZone, HoursFollowTheLocalClock) {
  Use("Asia/Kolkata");
  const int64_t from = Local("2024-05-01T10:00:00Z");
  const std::vector<EnergyBucket> hours =
      store::RollUp(Measured(from, from + 2 * kHourMs), EnergyStep::k1h, from, from + 2 * kHourMs);
  ASSERT_EQ(hours.size(), 3u);
  EXPECT_EQ(store::LocalTimeText(hours[0].startMs), "2024-05-01T15:00:00+05:30");
  EXPECT_EQ(hours[0].startMs, from - kHourMs / 2);
  EXPECT_DOUBLE_EQ(hours[0].MeasuredShare(), 0.5);  // its first half precedes the intervals
  EXPECT_DOUBLE_EQ(hours[1].MeasuredShare(), 1.0);
}

// Intervals the store holds nothing for, or holds in part, show as that share of the step.
TEST_F(LocalZone, AStepShowsTheShareThatWasMeasured) {
  Use("UTC");
  const int64_t from = Local("2024-05-01T00:00Z");
  std::vector<EnergyInterval> intervals = {{from, 0.5, 0, kEnergyIntervalMs / 2},
                                           {from + 2 * kEnergyIntervalMs, 1, 0, kEnergyIntervalMs}};
  const std::vector<EnergyBucket> quarters =
      store::RollUp(intervals, EnergyStep::k15m, from, from + kHourMs);
  ASSERT_EQ(quarters.size(), 4u);
  EXPECT_DOUBLE_EQ(quarters[0].MeasuredShare(), 0.5);
  EXPECT_DOUBLE_EQ(quarters[1].MeasuredShare(), 0.0);
  EXPECT_DOUBLE_EQ(quarters[1].activeKwh, 0.0);
  EXPECT_DOUBLE_EQ(quarters[2].MeasuredShare(), 1.0);
  const std::vector<EnergyBucket> hour =
      store::RollUp(intervals, EnergyStep::k1h, from + 1, from + kHourMs - 1);
  ASSERT_EQ(hour.size(), 1u);
  EXPECT_DOUBLE_EQ(hour[0].MeasuredShare(), 0.375);
  EXPECT_DOUBLE_EQ(hour[0].activeKwh, 1.5);
  EXPECT_EQ(store::StepCount(from, from + kHourMs, EnergyStep::k15m), 4);
  EXPECT_TRUE(store::RollUp(intervals, EnergyStep::k1h, from, from).empty());
}

// TimeCase: a moment as a reader writes it, in Berlin.
struct TimeCase {
  const char* text;
  bool ok;
  const char* local;  // as LocalTimeText writes it
};

class TimeArguments : public LocalZone, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeArguments, ReadAsTheirZoneSays) {
  const TimeCase& c = GetParam();
  Use("Europe/Berlin");
  int64_t ms = 0;
  ASSERT_EQ(store::ParseTimeArgument(c.text, &ms), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(store::LocalTimeText(ms), c.local) << c.text;
  }
}

const TimeCase kTimes[] = {
    {"1711846800000", true, "2024-03-31T03:00:00+02:00"},
    {"2024-03-31", true, "2024-03-31T00:00:00+01:00"},
    {"2024-03-31T04:30", true, "2024-03-31T04:30:00+02:00"},
    {"2024-03-31T04:30:15", true, "2024-03-31T04:30:15+02:00"},
    {"2024-03-31T00:00:00Z", true, "2024-03-31T01:00:00+01:00"},
    {"2024-03-31T00:00:00-05:00", true, "2024-03-31T07:00:00+02:00"},
    {"2024-02-29", true, "2024-02-29T00:00:00+01:00"},
    {"2023-02-29", false, ""},
    {"2024-13-01", false, ""},
    {"2024-03-31T24:00", false, ""},
    {"2024-03-31 04:30", false, ""},
    {"2024-03-31T04:30+2", false, ""},
    {"yesterday", false, ""},
    {"", false, ""},
    {"-5", false, ""},
    {"99999999999999999999", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Energy, TimeArguments, ::testing::ValuesIn(kTimes));

TEST(EnergySteps, NamesReadBack) {
  for (const char* name : {"15m", "1h", "1d"}) {
    EnergyStep step;
    ASSERT_TRUE(store::ParseEnergyStep(name, &step)) << name;
    EXPECT_STREQ(store::EnergyStepName(step), name);
  }
  EnergyStep step;
  for (const char* name : {"", "1w", "15M", "60m"})
    EXPECT_FALSE(store::ParseEnergyStep(name, &step));
}

struct IsoCase {
  const char* text;
  bool ok;
  long long ms;
};

// clang-format off
const IsoCase kIsoCases[] = {
    {"1970-01-01T00:00:00.000Z", true, 0},
    {"2024-05-01T16:31:02.117+02:00", true, 1714573862117},
    {"2024-05-01T14:31:02.117Z", true, 1714573862117},
    {"2024-02-29T23:59:59.999-05:30", true, 1709270999999},
    {"2027-01-02T10:41:02+00:00", true, 1798886462000},
    {"10:41:02.117", false, 0},
    {"2024-13-01T00:00:00.000Z", false, 0},
    {"2024-05-01T16:31:02.11Z", false, 0},
    {"2024-05-01T16:31:02.117", false, 0},
    {"2024-05-01T16:31:02.117+2:00", false, 0},
    {"2024-05-01T16:31:02.117+02:00x", false, 0},
    {"2024-02-30T00:00:00.000Z", false, 0},
    {"2024-05-01", false, 0},
    {"2024-05-01T16:31Z", false, 0},
};
// clang-format on

TEST(IsoMillisTest, ReadsTheJsonsTimesWithTheirZoneOnly) {
  for (const IsoCase& c : kIsoCases) {
    int64_t ms = -1;
    EXPECT_EQ(store::IsoMillis(c.text, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

}  // namespace
