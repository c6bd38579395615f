// The history: a meter's points stay within the tiers' bounds however many polls come, older
// polls are merged into points of their mean, a failed poll leaves a point without values
// (a gap) in every tier it reaches, and the endpoint's JSON names its columns and refuses keys
// it does not keep.
#include "tools/gateway/publish/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "tools/gateway/http/api.h"

namespace gateway {
namespace {

// kSmall: three tiers of 4 polls, 2 points of 2 polls and 2 points of 4 polls.
const std::vector<HistoryTier> kSmall = {{4, 1}, {2, 2}, {2, 4}};

// It indexes a point's values and is also the register row that feeds that column, which is why
// Report's row 7 comes back as a power of 7.5.
constexpr int kPower = 7;  // total_active_power in kHistoryKeys

// Poll: a point at second t with power p, failed when p < 0.
HistoryPoint Poll(int t, float p) {
  HistoryPoint point;
  point.timeMs = t * 1000;
  point.polls = 1;
  // failed is a count that merges add up, so a single poll gives 0 or 1.
  point.failed = p < 0;
  // The other columns get a constant 1, or NAN for a failed poll; the power is then written over
  // its own column.
  point.values.fill(p < 0 ? NAN : 1.0f);
  point.values[kPower] = p < 0 ? NAN : p;
  return point;
}

// Described: each point as "t:polls/failed=power" (power "-" for none), oldest first.
std::string Described(const std::vector<HistoryPoint>& points) {
  std::string text;
  for (const HistoryPoint& p : points) {
    char item[64];
    std::snprintf(item, sizeof item, "%s%lld:%u/%u=", text.empty() ? "" : " ",
                  static_cast<long long>(p.timeMs / 1000), p.polls, p.failed);
    text += item;
    // The cast cuts off the fraction: polls 9 to 12 with powers 9, 10, 11 and 12 have a mean of
    // 10.5, which is written as 10.
    text += std::isnan(p.values[kPower]) ? "-" : std::to_string(int(p.values[kPower]));
  }
  return text;
}

// A merged point takes the time of its later half. With nine polls under kSmall, the 5th, 7th and
// 9th each push the oldest two singles into the second tier, as points at 2, 4 and 6. The third of
// these overfills that tier, so 2 and 4 become one point of 4 polls at 4, leaving 6 and the
// singles 7, 8 and 9.
struct TierCase {
  const char* what;
  std::vector<float> powers;  // one poll a second from t = 1; negative: a failed poll
  const char* points;
};

// clang-format off
const TierCase kTierCases[] = {
    {"fewer polls than the first tier", {10, 20, 30}, "1:1/0=10 2:1/0=20 3:1/0=30"},
    {"the first tier full", {10, 20, 30, 40}, "1:1/0=10 2:1/0=20 3:1/0=30 4:1/0=40"},
    {"one more: the oldest two merged into their mean", {10, 20, 30, 40, 50}, "2:2/0=15 3:1/0=30 4:1/0=40 5:1/0=50"},
    {"second tier full: its oldest two merged into one of 4 polls", {1, 3, 5, 7, 9, 11, 13, 15, 17}, "4:4/0=4 6:2/0=10 7:1/0=13 8:1/0=15 9:1/0=17"},
    {"every tier full, the oldest dropped", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
     "12:4/0=10 16:4/0=14 18:2/0=17 19:1/0=19 20:1/0=20 21:1/0=21 22:1/0=22"},
    {"a failed poll is a gap", {10, -1, 30}, "1:1/0=10 2:1/1=- 3:1/0=30"},
    {"a merge that holds a failed poll keeps the gap", {10, -1, 30, 40, 50}, "2:2/1=- 3:1/0=30 4:1/0=40 5:1/0=50"},
    {"and so does the next tier's merge", {10, -1, 30, 40, 50, 60, 70, 80, 90}, "4:4/1=- 6:2/0=55 7:1/0=70 8:1/0=80 9:1/0=90"},
    {"the gap stays as narrow as its merges", {10, 20, 30, 40, -1, 60, 70, 80, 90, 100, 110},
     "4:4/0=25 6:2/1=- 8:2/0=75 9:1/0=90 10:1/0=100 11:1/0=110"},
};
// clang-format on

TEST(History, TiersBoundMergeAndKeepGaps) {
  for (const TierCase& c : kTierCases) {
    MeterHistory history(kSmall);
    // The size is taken before the first Add and compared after the last, so a history that grew
    // with its polls would fail.
    const size_t bytes = history.Bytes();
    for (size_t i = 0; i < c.powers.size(); ++i) history.Add(Poll(int(i) + 1, c.powers[i]));
    EXPECT_EQ(Described(history.Points()), c.points) << c.what;
    EXPECT_EQ(history.Bytes(), bytes) << c.what;
  }
}

TEST(History, TheDefaultTiersKeepAQuarterHourOfRoundsASecondWithinFixedMemory) {
  MeterHistory history({kHistoryTiers.begin(), kHistoryTiers.end()});
  const size_t bytes = history.Bytes();
  // Six hours are 21600 polls, far more than the tiers hold. The powers run from 0 to 6 and are
  // never negative, so no poll counts as failed.
  for (int t = 1; t <= 6 * 3600; ++t) history.Add(Poll(t, float(t % 7)));
  const std::vector<HistoryPoint> points = history.Points();
  EXPECT_LE(points.size(), 2048u);
  EXPECT_EQ(history.Bytes(), bytes);
  // Counts back from the newest point for as long as each point is a single poll, which measures
  // the stretch not yet merged.
  size_t single = 0;
  while (single < points.size() && points[points.size() - 1 - single].polls == 1) ++single;
  EXPECT_GE(single, 900u);  // 15 minutes, poll by poll
  EXPECT_EQ(points.back().timeMs, 6 * 3600 * 1000);
  // The oldest point has been through the merges and stands for 16 polls.
  EXPECT_EQ(points.front().polls, 16u);
  // Strictly rising times show that the tiers join without overlapping or repeating a point.
  for (size_t i = 1; i < points.size(); ++i) ASSERT_LT(points[i - 1].timeMs, points[i].timeMs);
}

// Report: a poll of the registers 0 to 28 at that time, each worth its row, or failed.
PollReport Report(int64_t timeMs, bool ok) {
  PollReport report;
  report.timeMs = timeMs;
  report.diagnosis.reason = ok ? Reason::kOk : Reason::kNoReply;
  // A failed report still carries numbers, with ok false in each row, so the nulls expected later
  // must come from the failure and not from missing values. The added 0.5 is exact in a float, so
  // the JSON compares equal.
  for (int row = 0; row < 29; ++row) report.rows.push_back({row, "", 1, float(row) + 0.5f, ok});
  return report;
}

// meter is an index into the site's list of meters, not an address: 1 means the second one, a-2.
SiteEvent PollEvent(size_t meter, const PollReport& report) {
  auto snapshot = std::make_shared<MeterSnapshot>();
  snapshot->meter = meter;
  snapshot->report = report;
  SiteEvent event;
  event.kind = SiteEvent::Kind::kPoll;
  event.snapshot = snapshot;
  return event;
}

TEST(History, TheEndpointServesTheKeysAskedFor) {
  // Both meters share a line and differ in address and name, and only the second gets polls, so a
  // lookup that found the wrong meter would show no points.
  SiteState state({{"a", "/dev/ttyS0", 1, "a-1", {}}, {"a", "/dev/ttyS0", 2, "a-2", {}}});
  History history(2, kSmall);
  history.Consume(PollEvent(1, Report(1798884000250, true)));  // 2027-01-02T10:00:00.250Z
  history.Consume(PollEvent(1, Report(1798884001250, false)));

  // The blank after the comma must be ignored, and the reply keeps the order asked for, although
  // the voltage comes before the power in kHistoryKeys.
  const ApiReply reply = HistoryReply(state, history, "a-2", "total_active_power, phase_a_voltage");
  ASSERT_EQ(reply.status, 200);
  const auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["meter"], "a-2");
  EXPECT_EQ(json["keys"], nlohmann::json({"total_active_power", "phase_a_voltage"}));
  EXPECT_EQ(json["units"], nlohmann::json({"kW", "V"}));
  EXPECT_EQ(json["time"], nlohmann::json({1798884000250, 1798884001250}));
  EXPECT_EQ(json["polls"], nlohmann::json({1, 1}));
  EXPECT_EQ(json["failed"], nlohmann::json({0, 1}));
  EXPECT_EQ(json["values"]["total_active_power"], nlohmann::json({7.5, nullptr}));
  EXPECT_EQ(json["values"]["phase_a_voltage"], nlohmann::json({0.5, nullptr}));
  // An empty list of keys means every key, and a meter without polls still names its columns.
  EXPECT_EQ(nlohmann::json::parse(HistoryReply(state, history, "a-1", "").body)["keys"].size(),
            kHistoryKeys.size());
  // last keeps the newest points; asking for 900 when there are 2 gives both and is no error.
  for (const auto& [last, times] : {std::pair<const char*, nlohmann::json>{"1", {1798884001250}},
                                    {"2", {1798884000250, 1798884001250}},
                                    {"900", {1798884000250, 1798884001250}}}) {
    const auto newest = nlohmann::json::parse(HistoryReply(state, history, "a-2", "", last).body);
    EXPECT_EQ(newest["time"], times) << last;
    EXPECT_EQ(newest["values"]["total_active_power"].size(), times.size()) << last;
  }

  // clang-format off
  const struct { const char* name; const char* keys; const char* last; int status; const char* error; } kBad[] = {
      {"a-3", "", "", 404, "no meter is named a-3"},
      {"a-1", "total_active_power,nope", "", 400, "the history keeps no 'nope'; it keeps phase_a_voltage, "},
      {"a-1", "active_energy", "", 400, "the history keeps no 'active_energy'"},
      {"a-1", "phase_a_voltage,phase_a_voltage", "", 400, "'phase_a_voltage' is asked for twice"},
      {"a-1", " , ", "", 400, "keys= names no key"},
      {"a-1", "", "0", 400, "last=0 is not a whole number above 0"},
      {"a-1", "", "-3", 400, "last=-3 is not"},
      {"a-1", "", "1.5", 400, "last=1.5 is not"},
      {"a-1", "", "99999999999", 400, "last=99999999999 is not"},
      {"a-1", "", "", 400, "last= is not a whole number above 0"},
  };
  // clang-format on
  for (const auto& c : kBad) {
    // Most key cases also pass an empty last, which is itself refused in the final row. Their
    // expected errors therefore fix the order of the checks: name first, then keys, then last.
    const ApiReply bad = HistoryReply(state, history, c.name, c.keys, c.last);
    EXPECT_EQ(bad.status, c.status) << c.keys << c.last;
    EXPECT_NE(nlohmann::json::parse(bad.body)["error"].get<std::string>().find(c.error),
              std::string::npos)
        << bad.body;
  }
}

}  // namespace
}  // namespace gateway
