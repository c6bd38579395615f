// The gateway's energy against the exact integral of a simulated load: ten minutes of steps
// and ramps polled at a round a second, on the simulator's clock and a fake one for the poll
// stamps (no waiting). Each poll is a Modbus read of the simulated meter, its reply's total
// active power scaled as the meter documents it, the report stamped as the worker stamps it,
// and integrated as the line's runner does. A silent stretch is counted unmeasured, not
// bridged.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "tools/gateway/store/poll_energy.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/register_glossary.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/profile.h"

namespace {

// kLoadProfile: 40 kW, a step to 90 kW at 2 min, a ramp down to 10 kW at 5 min, up to 60 kW at
// 7 min, a step to 25 kW at 8.5 min. Its exact integral over the 10 minutes, in kW·s:
// 40·120 + (90+10)/2·180 + (10+60)/2·120 + 60·90 + 25·90 = 25650 (7.125 kWh).
const char kLoadProfile[] =
    "ct = 40\n"
    "step.0 = 40\n"
    "step.120 = 90\n"
    "ramp.300 = 10\n"
    "ramp.420 = 60\n"
    "step.510 = 25\n";
constexpr double kExactKws = 25650;
constexpr double kKwsPerKwh = 3600;
constexpr int64_t kStartMs = 1714573800000;  // 2024-05-01T14:30:00Z, the fake clock's start
const int kActiveRow = sim::FindMeasurement("total_active_power");
const int kReactiveRow = sim::FindMeasurement("total_reactive_power");
constexpr int64_t kMaxGapMs = 3000;  // three intervals of a second

// RampKws: the exact integral from a to b seconds on the ramp from 90 kW at 120 s to 10 kW at
// 300 s.
double RampKws(double a, double b) {
  const auto power = [](double t) { return 90 - 80 * (t - 120) / 180; };
  return (power(a) + power(b)) / 2 * (b - a);
}

// PollTenMinutes: the counters after ten minutes of polls, the polls numbered in silent (1-based)
// unanswered; *gap the last good poll's and the next good one's time around them, seconds.
store::EnergyCounters PollTenMinutes(const std::vector<uint64_t>& silent,
                                     std::pair<double, double>* gap) {
  sim::Profile profile;
  std::string error;
  EXPECT_TRUE(sim::ParseProfile(kLoadProfile, "load", &profile, &error)) << error;
  sim::MeterConfig config;
  config.registers = sim::RegistersFromProfile(profile);
  config.load = profile.load;
  config.faults.silent = !silent.empty();
  config.faults.faultPolls = silent;
  sim::MeterModel meter(config);
  std::vector<uint8_t> request = {1, 3, 0, 0, 0, 29};
  sim::AppendCrc(&request);
  store::EnergyCounters counters;
  double lastGood = -1;
  for (int i = 0; i <= 600; ++i) {
    const int64_t ms = i * 1000LL + (i * 37) % 50;  // the round's start, and its poll's jitter
    meter.SetClock(static_cast<double>(ms) / 1000);
    const std::vector<sim::Served> served = meter.Receive(request.data(), request.size());
    PollReport report;
    report.timeMs = kStartMs + ms;
    report.diagnosis.reason = Reason::kNoReply;
    if (served.size() == 1 && !served[0].reply.empty()) {
      const std::vector<uint8_t>& reply = served[0].reply[0].bytes;
      const int raw = reply[3 + 2 * kActiveRow] << 8 | reply[4 + 2 * kActiveRow];
      report.diagnosis.reason = Reason::kOk;
      report.rows.push_back(ReportRow{kActiveRow, kRegisterGlossary[kActiveRow].name, 3,
                                      static_cast<float>(raw / 1000.0 * 40), true});
      report.rows.push_back(
          ReportRow{kReactiveRow, kRegisterGlossary[kReactiveRow].name, 3, -1.0f, true});
    }
    const double seconds = static_cast<double>(ms) / 1000;
    if (report.diagnosis.reason == Reason::kOk) {
      if (lastGood >= 0 && seconds - lastGood > 1.5) *gap = {lastGood, seconds};
      lastGood = seconds;
    }
    store::IntegratePoll(&counters, report, kMaxGapMs, nullptr);
  }
  return counters;
}

TEST(EnergyAccuracy, TenMinutesOfStepsAndRampsWithinHalfAPercent) {
  std::pair<double, double> gap{0, 0};
  const store::EnergyCounters counters = PollTenMinutes({}, &gap);
  const double kws = counters.activeKwh * kKwsPerKwh;
  EXPECT_NEAR(kws, kExactKws, 0.005 * kExactKws) << counters.activeKwh << " kWh";
  EXPECT_EQ(counters.unmeasuredSeconds, 0);
  EXPECT_NEAR(counters.reactiveKvarh * kKwsPerKwh, -600, 1e-6);  // -1 kvar for 600 s
}

// Polls 201 to 261 (200 s to 260 s) go unanswered: the span from the last good poll before to
// the first after is unmeasured, and its energy is not there.
TEST(EnergyAccuracy, ASilentStretchIsUnmeasuredNotInterpolated) {
  std::vector<uint64_t> silent;
  for (uint64_t poll = 201; poll <= 261; ++poll) silent.push_back(poll);
  std::pair<double, double> gap{0, 0};
  const store::EnergyCounters counters = PollTenMinutes(silent, &gap);
  ASSERT_GT(gap.second - gap.first, 60);
  EXPECT_NEAR(counters.unmeasuredSeconds, gap.second - gap.first, 1e-9);
  const double expected = kExactKws - RampKws(gap.first, gap.second);
  const double kws = counters.activeKwh * kKwsPerKwh;
  EXPECT_NEAR(kws, expected, 0.005 * expected) << counters.activeKwh << " kWh";
  EXPECT_GT(kExactKws - kws, 0.08 * kExactKws);  // the gap held about a tenth of it
}

}  // namespace
