// The metrics: base units shifted as decimals, values not valid left out, the counters and
// the histogram of a meter; the page kept between scrapes; gzip alone offered.
#include "tools/gateway/publish/metrics.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "tools/gateway/http/compress.h"
#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

// The shift works on the decimal text: "12.345" by 3 puts the point past its last digit, so it is
// dropped, "-0.04" sheds its leading zeros to become "-40", and "0.0005" keeps one zero before the
// point. A zero stays a bare "0" and loses its sign, and 0 places leaves the text as it was.
TEST(MetricsTest, ShiftDecimalMovesThePoint) {
  // clang-format off
  const struct {
    const char* text;
    int places;
    const char* shifted;
  } kCases[] = {
      {"132", 3, "132000"},
      {"12.345", 3, "12345"},
      {"-0.04", 3, "-40"},
      {"0.0005", 3, "0.5"},
      {"1.23456", 3, "1234.56"},
      {"-0", 3, "0"},
      {"220.5", 0, "220.5"},
      {"0", 3, "0"},
  };
  // clang-format on
  for (const auto& c : kCases) EXPECT_EQ(ShiftDecimal(c.text, c.places), c.shifted) << c.text;
}

// The input holds a real quote, a backslash and a newline. Each comes back as two characters, the
// newline as a backslash and the letter n, so a label cannot end its quotes or its line early.
TEST(MetricsTest, LabelValuesAreEscaped) {
  EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// Number: a figure as the page writes it.
std::string Number(double value) {
  // The longest %.15g result is a sign, 15 digits, a point and an exponent such as e-308, 22
  // characters and the terminator, so 40 is ample. Trailing zeros are dropped: 8.0 gives "8".
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Report: a poll of the first registers; valid as given.
PollReport Report(Reason reason, std::initializer_list<std::pair<int, float>> values) {
  // Each index goes straight into kRegisterGlossary with no bounds check, so it must be a real
  // register index. A failed report still carries its values, but every row is marked invalid,
  // which is what the tests of left-out values rely on.
  PollReport report;
  report.timeMs = 1714573862117;
  report.address = 1;
  report.diagnosis.reason = reason;
  for (const auto& [index, value] : values)
    report.rows.push_back(
        ReportRow{index, kRegisterGlossary[index].name, 1, value, reason == Reason::kOk});
  return report;
}

// Both meters sit on the line "panel1"; only the first has a label of its own, building, which the
// page writes after line, address and meter. The expected strings depend on that order.
class SiteFixture : public ::testing::Test {
 protected:
  SiteFixture()
      : state_({MeterInfo{"panel1", "/dev/ttyUSB0", 1, "incomer", {{"building", "A"}}},
                MeterInfo{"panel1", "/dev/ttyUSB0", 2, "panel1-2", {}}}) {}

  // The meter argument indexes both the site's meters and figures_, so it must be 0 or 1. Each
  // call consumes a fresh snapshot, while figures_ and sequence_ carry on from call to call within
  // one test.
  void Poll(size_t meter, const PollReport& report, double seconds, double backoff = 0,
            LineFigures line = {}) {
    // Counted before the copy below, so the snapshot's figures include this very poll. The half
    // second is exact in binary and differs from the report's own 1714573862.117 s, so the
    // last-success check shows which of the two times reaches the page.
    figures_[meter].Add(report.diagnosis.reason, seconds, 1714573862.5);
    auto snapshot = std::make_shared<MeterSnapshot>();
    snapshot->meter = meter;
    snapshot->report = report;
    snapshot->figures = figures_[meter];
    snapshot->backoffSeconds = backoff;
    // One sequence runs across both meters and starts at 1, so a later snapshot has the higher
    // number whichever meter it is of.
    snapshot->sequence = ++sequence_;
    snapshot->line = line;
    SiteEvent event;
    event.kind = SiteEvent::Kind::kPoll;
    event.snapshot = snapshot;
    state_.Consume(event);
  }

  SiteState state_;
  MeterFigures figures_[2];
  uint64_t sequence_ = 0;
};

TEST_F(SiteFixture, ValidValuesInBaseUnitsAndNoInvalidOnes) {
  // Register 7 is in kilowatts: 132.125 moves three places to 132125 W. 0.98f must come out as
  // 0.98, not as the longer digits of its binary value, and the zero current is a valid reading,
  // so it is written.
  Poll(0, Report(Reason::kOk, {{0, 220.5f}, {7, 132.125f}, {19, 0.98f}, {6, 0.0f}}), 0.08);
  Poll(1, Report(Reason::kNoReply, {{0, 0.0f}, {7, 0.0f}}), 3.2);
  const std::string text = MetricsText(state_, {{"mqtt", 4}});
  // Kept without braces so that a check can add phase or le before closing the set.
  const std::string labels = "line=\"panel1\",address=\"1\",meter=\"incomer\",building=\"A\"";
  EXPECT_NE(text.find("kt58_phase_voltage_volts{" + labels + ",phase=\"a\"} 220.5\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_active_power_watts{" + labels + ",phase=\"total\"} 132125\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_power_factor{" + labels + ",phase=\"total\"} 0.98\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_neutral_current_amperes{" + labels + "} 0\n"), std::string::npos);
  // This meter has no label of its own, so a phase would follow its name directly; finding none
  // means that no per-phase value of it is on the page.
  EXPECT_EQ(text.find("meter=\"panel1-2\",phase="), std::string::npos);  // not valid: left out
  EXPECT_NE(text.find("kt58_up{" + labels + "} 1\n"), std::string::npos);
  EXPECT_NE(text.find("kt58_up{line=\"panel1\",address=\"2\",meter=\"panel1-2\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_polls_total{line=\"panel1\",address=\"2\",meter=\"panel1-2\",result="
                      "\"no_reply\"} 1\n"),
            std::string::npos);
  // Buckets are cumulative: 0.08 s is above 0.05 and within 0.1, so the first bucket to count it
  // is 0.1.
  EXPECT_NE(text.find("kt58_poll_duration_seconds_bucket{" + labels + ",le=\"0.1\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_poll_duration_seconds_bucket{" + labels + ",le=\"0.05\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_poll_duration_seconds_count{" + labels + "} 1\n"), std::string::npos);
  EXPECT_NE(text.find("kt58_last_success_timestamp_seconds{" + labels + "} 1714573862.5\n"),
            std::string::npos);
  // A meter that has never answered has no last-success line at all, rather than a time of zero.
  EXPECT_EQ(text.find("kt58_last_success_timestamp_seconds{line=\"panel1\",address=\"2\""),
            std::string::npos);
  EXPECT_NE(text.find("kt58_serve_dropped_events_total{publisher=\"mqtt\"} 4\n"),
            std::string::npos);
}

// The energy in base units: 1.5 kWh is 5.4 MJ, -0.25 kvarh -900 kvar·s (net: a gauge); a meter
// whose counters are not kept shows none.
TEST_F(SiteFixture, EnergyCountersInJoulesAndVarSecondsWithTheUnmeasuredTime) {
  // Built by hand because Poll leaves the snapshot's energy at its default, which is just what the
  // second meter needs below.
  auto snapshot = std::make_shared<MeterSnapshot>();
  snapshot->meter = 0;
  snapshot->report = Report(Reason::kOk, {{7, 132.125f}});
  // One kWh is 3,600,000 J, so 1.5 becomes 5400000, and -0.25 kvarh becomes -900000 by the same
  // factor. The unmeasured time is already in seconds and passes unchanged.
  snapshot->energy = MeterEnergy{true, 1.5, -0.25, 42.5};
  SiteEvent event;
  event.kind = SiteEvent::Kind::kPoll;
  event.snapshot = snapshot;
  state_.Consume(event);
  Poll(1, Report(Reason::kOk, {{7, 1.0f}}), 0.1);
  const std::string text = MetricsText(state_, {});
  const std::string labels = "{line=\"panel1\",address=\"1\",meter=\"incomer\",building=\"A\"} ";
  EXPECT_NE(text.find("# TYPE kt58_active_energy_joules_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE kt58_reactive_energy_var_seconds gauge\n"), std::string::npos);
  EXPECT_NE(text.find("kt58_active_energy_joules_total" + labels + "5400000\n"), std::string::npos);
  EXPECT_NE(text.find("kt58_reactive_energy_var_seconds" + labels + "-900000\n"),
            std::string::npos);
  EXPECT_NE(text.find("kt58_energy_unmeasured_seconds_total" + labels + "42.5\n"),
            std::string::npos);
  EXPECT_EQ(text.find("kt58_active_energy_joules_total{line=\"panel1\",address=\"2\""),
            std::string::npos);
}

TEST_F(SiteFixture, LineVoltagesAreLabelledByTheirPairOfPhases) {
  // The registers are looked up by key, so the test does not depend on their place in the
  // glossary. The suffixes a, b and c must come out as the pairs ab, bc and ca.
  Poll(0,
       Report(Reason::kOk, {{FindRegisterKey("line_voltage_a"), 380.5f},
                            {FindRegisterKey("line_voltage_b"), 381.0f},
                            {FindRegisterKey("line_voltage_c"), 379.5f}}),
       0.08);
  const std::string text = MetricsText(state_, {});
  const std::string labels = "line=\"panel1\",address=\"1\",meter=\"incomer\",building=\"A\"";
  for (const char* pair :
       {"phases=\"ab\"} 380.5\n", "phases=\"bc\"} 381\n", "phases=\"ca\"} 379.5\n"})
    EXPECT_NE(text.find("kt58_line_voltage_volts{" + labels + "," + pair), std::string::npos)
        << pair;
  // A line voltage lies between two phases, so the single-phase label must not appear in this
  // family.
  EXPECT_EQ(text.find("kt58_line_voltage_volts{" + labels + ",phase="), std::string::npos);
}

// The line's families follow its latest poll, whichever meter it was of: the line is up while
// that poll found the port open from a running worker; a failing meter's back-off is its own.
TEST_F(SiteFixture, TheLineFollowsItsLatestPoll) {
  const std::string line = "{line=\"panel1\"} ";
  // Before any poll the line is already listed, and counts as down.
  EXPECT_NE(MetricsText(state_, {}).find("kt58_line_up" + line + "0\n"), std::string::npos);
  // clang-format off
  const struct {
    size_t meter;
    Reason reason;
    double backoff;
    const char* up;
  } kCases[] = {
      {0, Reason::kOk, 0, "1"},
      {1, Reason::kNoReply, 8, "1"},  // a failing meter backs off; its line stays up
      {0, Reason::kPortFault, 0, "0"},  // the port was lost
      {1, Reason::kOpenFailed, 0, "0"},  // and does not open
      {0, Reason::kOk, 0, "1"},
      {1, Reason::kWorkerDown, 0, "0"},  // no poll came when one was due
  };
  // clang-format on
  uint64_t overruns = 0;
  // The rows run in order against one state_, so each also checks that the previous row's line
  // state has been replaced: the fifth must bring the line back up after two failures of the port.
  for (const auto& c : kCases) {
    // Braced initialisers are evaluated left to right, so the increment in the first is seen by
    // the other two: the third row gets {9, 3, 0.75}. Quarters are exact in binary and print in
    // full.
    const LineFigures figures{++overruns * 3, overruns, 0.25 * static_cast<double>(overruns)};
    Poll(c.meter, Report(c.reason, {{0, 220.0f}}), 0.05, c.backoff, figures);
    const std::string text = MetricsText(state_, {});
    const std::string labels =
        c.meter == 0 ? "{line=\"panel1\",address=\"1\",meter=\"incomer\",building=\"A\"} "
                     : "{line=\"panel1\",address=\"2\",meter=\"panel1-2\"} ";
    EXPECT_NE(text.find("kt58_line_up" + line + c.up + "\n"), std::string::npos)
        << ReasonKey(c.reason);
    EXPECT_NE(text.find("kt58_line_round_overruns_total" + line + std::to_string(overruns) + "\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("kt58_line_round_duration_seconds" + line + Number(figures.lastRoundSeconds)),
        std::string::npos);
    EXPECT_NE(text.find("kt58_meter_backoff_seconds" + labels + Number(c.backoff) + "\n"),
              std::string::npos);
    // The meter's own up follows the result alone: in the second row it is 0 while its line stays
    // at 1.
    EXPECT_NE(text.find("kt58_up" + labels + (c.reason == Reason::kOk ? "1" : "0")),
              std::string::npos);
  }
  const std::string text = MetricsText(state_, {});
  // The missing poll is still counted in the meter's results, under its own reason.
  EXPECT_NE(text.find("result=\"worker_down\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE kt58_build_info gauge\nkt58_build_info{version=\""),
            std::string::npos);
}

// Values belong to the latest poll and go when it fails, while the result counters are a history:
// the earlier ok stays at 1 beside the new crc_error.
TEST_F(SiteFixture, AFailedPollTakesTheLastValuesAway) {
  Poll(0, Report(Reason::kOk, {{0, 220.0f}}), 0.05);
  Poll(0, Report(Reason::kCrcError, {{0, 0.0f}}), 0.3);
  const std::string text = MetricsText(state_, {});
  EXPECT_EQ(text.find("kt58_phase_voltage_volts{"), std::string::npos);
  EXPECT_NE(text.find("result=\"crc_error\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("meter=\"incomer\",building=\"A\",result=\"ok\"} 1\n"), std::string::npos);
}

TEST_F(SiteFixture, TheKeptPageChangesOnlyWithTheState) {
  // Made before the polls, the page must still show them, so it follows state_ as it changes, and
  // state_ has to outlive it.
  MetricsPage page(state_);
  Poll(0, Report(Reason::kOk, {{0, 220.5f}}), 0.08);
  Poll(1, Report(Reason::kOk, {{0, 221.5f}}), 0.08);
  const auto first = page.Text({{"mqtt", 0}});
  EXPECT_EQ(*first, MetricsText(state_, {{"mqtt", 0}}));
  // One rendering for each of the two meters.
  EXPECT_EQ(page.rendered(), 2u);
  // This compares the pointers, not the text: an unchanged page is handed out again without being
  // built anew.
  EXPECT_EQ(page.Text({{"mqtt", 0}}), first);  // nothing changed: the same page, shared
  EXPECT_EQ(page.rendered(), 2u);

  Poll(1, Report(Reason::kOk, {{0, 230.25f}}), 0.08);
  const auto second = page.Text({{"mqtt", 0}});
  EXPECT_EQ(page.rendered(), 3u);  // the meter polled alone is rendered again
  EXPECT_EQ(*second, MetricsText(state_, {{"mqtt", 0}}));
  EXPECT_NE(second->find("meter=\"panel1-2\",phase=\"a\"} 230.25\n"), std::string::npos);
  // The old reading must be gone; a stale piece of the kept page would still hold it.
  EXPECT_EQ(second->find("221.5"), std::string::npos);
  EXPECT_NE(second->find("meter=\"incomer\",building=\"A\",phase=\"a\"} 220.5\n"),
            std::string::npos);

  // The dropped count comes from the caller and not from state_, so the page has to compare it
  // too: no meter was polled here, yet a new page is due.
  const auto third = page.Text({{"mqtt", 2}});  // a count of dropped events changed
  EXPECT_NE(third, second);
  EXPECT_NE(third->find("kt58_serve_dropped_events_total{publisher=\"mqtt\"} 2\n"),
            std::string::npos);
}

// Only gzip's own standing matters: br at a higher weight does not win over it, names match in
// either case, and a weight of zero refuses however many decimals it has. A missing header means
// no compression.
TEST(CompressTest, GzipAloneIsTaken) {
  // clang-format off
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZip;q=0.5", true},
      {"br, gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"x-gzip", true},
      {"*", true},
      {"br, *;q=0", false},
      {"gzip;q=0, *", false},  // named, gzip's own weight counts
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(CompressTest, GzipReadsBack) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "kt58_up{line=\"panel1\",meter=\"m" + std::to_string(i) + "\"} 1\n";
  const std::string compressed = Gzip(text);
  // A gzip member's fixed header is 10 bytes and its trailer 8, so anything up to 18 could hold no
  // data.
  ASSERT_GT(compressed.size(), 18u);
  EXPECT_LT(compressed.size(), text.size() / 4);
  z_stream stream{};
  // 15 is the largest window and adding 16 makes zlib accept the gzip wrapper only, so a plain
  // zlib stream would fail here.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // a gzip member, header and trailer
  // The spare byte lets output that is one too long show up in the comparison.
  std::string back(text.size() + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(back.data());
  stream.avail_out = static_cast<uInt>(back.size());
  // With Z_FINISH in a single call, Z_STREAM_END means that the whole member was read and its
  // trailing checksum and length matched.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  back.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace gateway
