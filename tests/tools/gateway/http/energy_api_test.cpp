// The energy endpoints over a store that a fake plays: a meter's steps of local time with their
// measured share, as JSON and CSV, and every argument or store it cannot take refused by name;
// a line's and the site's steps, each the sum of its meters' as their own endpoint gives them.
#include "tools/gateway/http/energy_api.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "tools/gateway/store/energy_rollup.h"

namespace gateway {
namespace {

using store::EnergyInterval;
using store::kEnergyIntervalMs;

// FakeEnergy: a store holding the intervals given, or failing every read.
class FakeEnergy : public store::EnergySource {
 public:
  // Plays the store's range as half-open: an interval starting at fromMs is in, one starting at
  // toMs is out. Meters other than incomer read as empty, not as an error.
  bool ReadIntervals(const std::string& meter, int64_t fromMs, int64_t toMs,
                     std::vector<EnergyInterval>* intervals, std::string* error) override {
    // The range is noted before the failure check, so a test can see what the endpoint asked for
    // whether or not the read succeeds.
    asked = {fromMs, toMs};
    if (broken) {
      *error = "database disk image is malformed";
      return false;
    }
    for (const EnergyInterval& interval : kept)
      if (meter == "incomer" && interval.startMs >= fromMs && interval.startMs < toMs)
        intervals->push_back(interval);
    return true;
  }
  bool ReadCounters(const std::string&, store::EnergyCounters*, std::string*) override {
    return false;
  }
  std::vector<EnergyInterval> kept;
  std::pair<int64_t, int64_t> asked{0, 0};
  bool broken = false;
};

// Fixture for one meter, incomer, on the day the clocks in Berlin go forward. That day has 23
// hours, so code that takes a day for 24 hours or adds fixed offsets to local times gives wrong
// steps here.
class EnergyApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone has to be set before the date is parsed: day_ is to be midnight in Berlin, and the
    // starts of all intervals are counted from it.
    store::UseTimeZone("Europe/Berlin");
    ASSERT_TRUE(store::ParseTimeArgument("2024-03-31", &day_));
    // the spring day of 23 hours: its first 20 hours measured, 1 kWh and -0.5 kvarh each
    // quarter, but for one quarter measured half
    for (int i = 0; i < 80; ++i)
      fake_.kept.push_back({day_ + i * kEnergyIntervalMs, 1, -0.5,
                            i == 5 ? kEnergyIntervalMs / 2 : kEnergyIntervalMs});
  }
  // The time zone belongs to the whole process, so it is taken back here; otherwise tests that run
  // later in this binary would inherit Berlin. tzset makes the C library read the changed
  // environment.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Now is 12 elapsed hours after midnight, which the clock shows as 13:00 because the hour from
  // 02:00 is skipped. The query's fields are given in the order step, from, to, format.
  EnergyAnswer Ask(const EnergyQuery& query, store::EnergySource* source) {
    return EnergyReply(state_, source, "incomer", query, day_ + 12 * 3600 * 1000LL);
  }

  SiteState state_{{MeterInfo{"panel1", "/dev/ttyUSB0", 1, "incomer", {}}}};
  FakeEnergy fake_;
  int64_t day_ = 0;
};

TEST_F(EnergyApi, DaysAreLocalDaysWithTheirMeasuredShare) {
  const EnergyAnswer answer = Ask({"1d", "2024-03-30", "2024-04-01", ""}, &fake_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(answer.csv);
  const nlohmann::json json = nlohmann::json::parse(answer.body);
  EXPECT_EQ(json["meter"], "incomer");
  EXPECT_EQ(json["step"], "1d");
  EXPECT_EQ(json["time_zone"], "Europe/Berlin");
  EXPECT_EQ(json["units"]["active"], "kWh");
  ASSERT_EQ(json["intervals"].size(), 2u);
  // The 30th has no intervals in the store, yet it still gets its step, with zero energy and a
  // measured share of 0. A gap is thus told from a day of no consumption by its share, not by a
  // missing row.
  const nlohmann::json& before = json["intervals"][0];
  EXPECT_EQ(before["start"], "2024-03-30T00:00:00+01:00");
  EXPECT_EQ(before["measured"], 0);
  EXPECT_EQ(before["active_kwh"], 0);
  const nlohmann::json& spring = json["intervals"][1];
  EXPECT_EQ(spring["start"], "2024-03-31T00:00:00+01:00");
  EXPECT_EQ(spring["end"], "2024-04-01T00:00:00+02:00");
  EXPECT_EQ(spring["end_ms"].get<int64_t>() - spring["start_ms"].get<int64_t>(), 23 * 3600000LL);
  // All 80 quarters count in full, 80 * 1 kWh and 80 * -0.5 kvarh. The half-measured quarter
  // lowers the measured share but its energy is not scaled.
  EXPECT_DOUBLE_EQ(spring["active_kwh"].get<double>(), 80);
  EXPECT_DOUBLE_EQ(spring["reactive_kvarh"].get<double>(), -40);
  // 80 quarters are 20 hours, less half a quarter, 0.125 hours, over the 23 hours the day has:
  // 19.875 / 23, about 0.864. Dividing by 24 would give about 0.828.
  EXPECT_NEAR(spring["measured"].get<double>(), (20 - 0.125) / 23, 1e-11);
  EXPECT_EQ(fake_.asked.first, day_ - 24 * 3600000LL);  // the store is asked for whole steps
  EXPECT_EQ(fake_.asked.second, day_ + 23 * 3600000LL);
}

TEST_F(EnergyApi, CsvGivesARowPerStep) {
  // The range starts at quarter 4 of the day and ends before quarter 7, so the middle row is
  // quarter 5, the one measured half: its energy stays 1 and its share is 0.5. Rows end in CRLF,
  // the last one too.
  const EnergyAnswer answer = Ask({"15m", "2024-03-31T01:00", "2024-03-31T01:45", "csv"}, &fake_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.csv);
  EXPECT_EQ(answer.body,
            "start,end,active_kwh,reactive_kvarh,measured\r\n"
            "2024-03-31T01:00:00+01:00,2024-03-31T01:15:00+01:00,1,-0.5,1\r\n"
            "2024-03-31T01:15:00+01:00,2024-03-31T01:30:00+01:00,1,-0.5,0.5\r\n"
            "2024-03-31T01:30:00+01:00,2024-03-31T01:45:00+01:00,1,-0.5,1\r\n");
}

// The default range is the day up to now (13:00 on the spring day), by hour: 02:00 does not
// exist that day.
TEST_F(EnergyApi, DefaultsToTheDayUpToNowByHour) {
  const EnergyAnswer answer = Ask({}, &fake_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json json = nlohmann::json::parse(answer.body);
  EXPECT_EQ(json["step"], "1h");
  // The range is 24 elapsed hours, not the same clock time a day earlier: from 13:00 summer time
  // it reaches back to 12:00 winter time. Step 12 is therefore midnight, and step 14, two hours
  // later, starts at 03:00.
  ASSERT_EQ(json["intervals"].size(), 24u);
  EXPECT_EQ(json["intervals"][0]["start"], "2024-03-30T12:00:00+01:00");
  EXPECT_EQ(json["intervals"][12]["start"], "2024-03-31T00:00:00+01:00");
  EXPECT_EQ(json["intervals"][13]["start"], "2024-03-31T01:00:00+01:00");
  EXPECT_EQ(json["intervals"][13]["measured"], 0.875);  // a quarter of it measured half
  EXPECT_EQ(json["intervals"][14]["start"], "2024-03-31T03:00:00+02:00");
  EXPECT_EQ(json["intervals"][14]["measured"], 1);
}

// A query and the refusal it should get; error is a piece to be found in the body, so the words
// around it may change freely.
struct Refusal {
  EnergyQuery query;
  int status;
  const char* error;
};

class EnergyRefusals : public EnergyApi, public ::testing::WithParamInterface<Refusal> {};

TEST_P(EnergyRefusals, NameWhatTheyCannotTake) {
  const Refusal& r = GetParam();
  const EnergyAnswer answer = Ask(r.query, &fake_);
  EXPECT_EQ(answer.status, r.status);
  EXPECT_NE(answer.body.find(r.error), std::string::npos) << answer.body;
  EXPECT_FALSE(answer.csv);
}

// Each row breaks one rule, so the table does not settle which fault is named when there are two.
// 2024-02-30 must be refused, not rolled over into March, and an equal from and to is refused as
// an empty range. The last row would need 14588 quarters: 152 days of 96, less the 4 of the
// skipped hour. The exact limit is not pinned here.
const Refusal kRefusals[] = {
    {{"1w", "", "", ""}, 400, "step=1w is not one of 15m, 1h, 1d"},
    {{"", "", "", "xml"}, 400, "format=xml is not json or csv"},
    {{"", "last week", "", ""}, 400, "from=last week is not a time"},
    {{"", "", "2024-02-30", ""}, 400, "to=2024-02-30 is not a time"},
    {{"", "2024-04-01", "2024-03-31", ""}, 400, "from is not before to"},
    {{"", "2024-03-31", "2024-03-31", ""}, 400, "from is not before to"},
    {{"15m", "2024-01-01", "2024-06-01", ""}, 400, "take a longer step or a shorter range"},
};

INSTANTIATE_TEST_SUITE_P(Energy, EnergyRefusals, ::testing::ValuesIn(kRefusals));

// An unknown meter is a 404 even with a working store; no store and a failing store are both a
// 503. The store's own error text has to reach the body, so that the two can be told apart.
TEST_F(EnergyApi, AnUnknownMeterOrAMissingStoreIsSaid) {
  EXPECT_EQ(EnergyReply(state_, &fake_, "pump", {}, day_).status, 404);
  const EnergyAnswer none = Ask({}, nullptr);
  EXPECT_EQ(none.status, 503);
  EXPECT_NE(none.body.find("keeps no store"), std::string::npos);
  fake_.broken = true;
  const EnergyAnswer broken = Ask({}, &fake_);
  EXPECT_EQ(broken.status, 503);
  EXPECT_NE(broken.body.find("database disk image is malformed"), std::string::npos);
}

// ManyMeters: a store of several meters' intervals.
class ManyMeters : public store::EnergySource {
 public:
  bool ReadIntervals(const std::string& meter, int64_t fromMs, int64_t toMs,
                     std::vector<EnergyInterval>* intervals, std::string*) override {
    // operator[] makes an empty list for a name it does not hold, so an unknown meter reads as a
    // success with no intervals.
    for (const EnergyInterval& interval : kept[meter])
      if (interval.startMs >= fromMs && interval.startMs < toMs) intervals->push_back(interval);
    return true;
  }
  bool ReadCounters(const std::string&, store::EnergyCounters*, std::string*) override {
    return false;
  }
  std::map<std::string, std::vector<EnergyInterval>> kept;
};

// Two lines: panel1 of incomer and feeder, panel2 of pump, over the spring day's first 6
// hours (local 00:00 to 07:00, 02:00 skipped): each quarter of incomer's 1 kWh, of feeder's
// 0.5 up to 05:00 and none after (but its second quarter of 03:00, measured half), of pump's 2.
class LineEnergyApi : public ::testing::Test {
 protected:
  void SetUp() override {
    store::UseTimeZone("Europe/Berlin");
    ASSERT_TRUE(store::ParseTimeArgument("2024-03-31", &day_));
    // i counts elapsed quarters, so from i = 8 on local time runs an hour ahead of it: i = 9 is
    // 03:15, and feeder's last quarter, i = 15, starts at 04:45.
    for (int i = 0; i < 24; ++i) {
      const int64_t start = day_ + i * kEnergyIntervalMs;
      store_.kept["incomer"].push_back({start, 1, 0.25, kEnergyIntervalMs});
      if (i < 16)
        store_.kept["feeder"].push_back(
            {start, 0.5, -0.5, i == 9 ? kEnergyIntervalMs / 2 : kEnergyIntervalMs});
      store_.kept["pump"].push_back({start, 2, 1, kEnergyIntervalMs});
    }
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static nlohmann::json Parsed(const EnergyAnswer& answer) {
    return nlohmann::json::parse(answer.body);
  }

  // The address 1 is used on both lines, so a meter is told by its name or by line and address
  // together, not by address alone.
  SiteState state_{{MeterInfo{"panel1", "/dev/ttyUSB0", 1, "incomer", {}},
                    MeterInfo{"panel1", "/dev/ttyUSB0", 2, "feeder", {}},
                    MeterInfo{"panel2", "/dev/ttyUSB1", 1, "pump", {}}}};
  ManyMeters store_;
  int64_t day_ = 0;
};

// The meters must stand in the order the reply lists them, which the test compares one by one, and
// there must be at least one. A step with nothing measured counts as partial too.
struct Scope {
  const char* line;  // null: the site
  std::vector<const char*> meters;
  EnergyQuery query;
  int partial;  // steps only partly measured
};

class LineSums : public LineEnergyApi, public ::testing::WithParamInterface<Scope> {};

// Each step's kWh and kvarh are the sums of the meters' own numbers, its measured share their
// mean; each meter's part is its own steps added, its share of the whole; the CSV the same.
TEST_P(LineSums, AreTheMetersOwnNumbersAdded) {
  const Scope& scope = GetParam();
  const int64_t now = day_ + 12 * 3600 * 1000LL;
  const EnergyAnswer answer = scope.line
                                  ? LineEnergyReply(state_, &store_, scope.line, scope.query, now)
                                  : SiteEnergyReply(state_, &store_, scope.query, now);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json json = Parsed(answer);
  EXPECT_EQ(json.contains("line"), scope.line != nullptr);
  if (scope.line) {
    EXPECT_EQ(json["line"], scope.line);
  }
  // The expected numbers come from the single-meter endpoint with the same query and the same now,
  // so both replies cover the same steps. What that endpoint itself gives is pinned by the
  // EnergyApi tests above.
  std::vector<nlohmann::json> own;
  for (const char* meter : scope.meters)
    own.push_back(Parsed(EnergyReply(state_, &store_, meter, scope.query, now)));
  const nlohmann::json& intervals = json["intervals"];
  // This has to stop the test on a mismatch, since the loop below indexes the meters' steps by the
  // line's.
  ASSERT_EQ(intervals.size(), own[0]["intervals"].size());
  int partial = 0;
  double total = 0;
  for (size_t i = 0; i < intervals.size(); ++i) {
    double kwh = 0, kvarh = 0, measured = 0;
    for (const nlohmann::json& meter : own) {
      EXPECT_EQ(intervals[i]["start"], meter["intervals"][i]["start"]);
      EXPECT_EQ(intervals[i]["end_ms"], meter["intervals"][i]["end_ms"]);
      kwh += meter["intervals"][i]["active_kwh"].get<double>();
      kvarh += meter["intervals"][i]["reactive_kvarh"].get<double>();
      // Each meter weighs the same, whatever its energy. For panel1's hour from 03:00, incomer
      // gives 1 and feeder 0.875, so the step's share is 0.9375.
      measured += meter["intervals"][i]["measured"].get<double>() / double(own.size());
    }
    EXPECT_NEAR(intervals[i]["active_kwh"].get<double>(), kwh, 1e-9) << i;
    EXPECT_NEAR(intervals[i]["reactive_kvarh"].get<double>(), kvarh, 1e-9) << i;
    EXPECT_NEAR(intervals[i]["measured"].get<double>(), measured, 1e-9) << i;
    partial += intervals[i]["measured"].get<double>() < 1;
    total += kwh;
  }
  EXPECT_EQ(partial, scope.partial);
  ASSERT_EQ(json["meters"].size(), scope.meters.size());
  double shares = 0;
  for (size_t m = 0; m < own.size(); ++m) {
    const nlohmann::json& part = json["meters"][m];
    EXPECT_EQ(part["meter"], scope.meters[m]);
    double kwh = 0;
    for (const nlohmann::json& interval : own[m]["intervals"])
      kwh += interval["active_kwh"].get<double>();
    EXPECT_NEAR(part["active_kwh"].get<double>(), kwh, 1e-9);
    // The total must not be zero, so a scope has to take in some energy. For panel1 incomer has 24
    // kWh and feeder 16 * 0.5 = 8, which makes shares of 0.75 and 0.25.
    EXPECT_NEAR(part["share"].get<double>(), kwh / total, 1e-12);
    shares += part["share"].get<double>();
  }
  EXPECT_NEAR(shares, 1, 1e-12);

  EnergyQuery csv = scope.query;
  csv.format = "csv";
  const EnergyAnswer rows = scope.line ? LineEnergyReply(state_, &store_, scope.line, csv, now)
                                       : SiteEnergyReply(state_, &store_, csv, now);
  ASSERT_TRUE(rows.csv);
  std::string expected = "start,end,active_kwh,reactive_kvarh,measured\r\n";
  // The rows are built from the JSON reply, with dump() writing the numbers back, so the CSV has
  // to match it in text and not just in value: a different rounding in one of the two formats
  // fails here.
  for (const nlohmann::json& interval : intervals) {
    expected += interval["start"].get<std::string>() + "," + interval["end"].get<std::string>() +
                "," + interval["active_kwh"].dump() + "," + interval["reactive_kvarh"].dump() +
                "," + interval["measured"].dump() + "\r\n";
  }
  EXPECT_EQ(rows.body, expected);
}

// In the third scope the partial step is 03:15, where the share is (1 + 0.5 + 1) / 3. In the last
// one both days are partial: the 30th has nothing, and the 31st has 6, 3.875 and 6 hours of its
// 23, a mean share of about 0.23.
const Scope kScopes[] = {
    // by hour: 00:00, 01:00 and 04:00 whole; 03:00 half of one quarter of feeder's; 05:00 and
    // 06:00 without feeder's; 07:00 to 09:00 nothing measured
    {"panel1", {"incomer", "feeder"}, {"1h", "2024-03-31", "2024-03-31T10:00", ""}, 6},
    {"panel2", {"pump"}, {"1h", "2024-03-31", "2024-03-31T07:00", ""}, 0},
    {nullptr,
     {"incomer", "feeder", "pump"},
     {"15m", "2024-03-31T03:00", "2024-03-31T04:00", ""},
     1},
    {nullptr, {"incomer", "feeder", "pump"}, {"1d", "2024-03-30", "2024-04-01", ""}, 2},
};

INSTANTIATE_TEST_SUITE_P(Energy, LineSums, ::testing::ValuesIn(kScopes));

// line is null for the site, as in Scope; store false hands the endpoint a null source instead of
// the fixture's store.
struct LineRefusal {
  const char* line;
  EnergyQuery query;
  bool store;
  int status;
  const char* error;
};

class LineRefusals : public LineEnergyApi, public ::testing::WithParamInterface<LineRefusal> {};

TEST_P(LineRefusals, NameWhatTheyCannotTake) {
  const LineRefusal& r = GetParam();
  store::EnergySource* source = r.store ? &store_ : nullptr;
  const EnergyAnswer answer = r.line ? LineEnergyReply(state_, source, r.line, r.query, day_)
                                     : SiteEnergyReply(state_, source, r.query, day_);
  EXPECT_EQ(answer.status, r.status);
  EXPECT_NE(answer.body.find(r.error), std::string::npos) << answer.body;
}

// The 404 and 400 rows run with a store present and the 503 rows with a valid line and query, so
// the order in which these checks are made is left open.
const LineRefusal kLineRefusals[] = {
    {"panel9", {}, true, 404, "no line is named panel9"},
    {"incomer", {}, true, 404, "no line is named incomer"},  // a meter's name is no line's
    {"panel1", {"1w", "", "", ""}, true, 400, "step=1w is not one of 15m, 1h, 1d"},
    {nullptr, {"", "2024-04-01", "2024-03-31", ""}, true, 400, "from is not before to"},
    {"panel1", {}, false, 503, "keeps no store"},
    {nullptr, {}, false, 503, "keeps no store"},
};

INSTANTIATE_TEST_SUITE_P(Energy, LineRefusals, ::testing::ValuesIn(kLineRefusals));

}  // namespace
}  // namespace gateway
