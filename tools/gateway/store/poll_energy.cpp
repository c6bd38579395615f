// A poll's time and total powers, for the energy's integration.
#include "tools/gateway/store/poll_energy.h"

#include <cmath>
#include <cstring>
#include <string>

namespace store {
namespace {

// kActiveKey, kReactiveKey: the registers integrated.
constexpr char kActiveKey[] = "total_active_power";
constexpr char kReactiveKey[] = "total_reactive_power";

// RowValue: the valid, finite value of the row with that key; false when there is none.
bool RowValue(const PollReport& report, const char* key, double* value) {
  for (const ReportRow& row : report.rows) {
    if (std::strcmp(GlossOf(row).key, key) != 0) continue;
    *value = row.value;
    return row.valid && std::isfinite(row.value);
  }
  return false;
}

}  // namespace

void ReadPollPowers(const PollReport& report, PollPowers* powers) {
  powers->timeMs = report.timeMs;
  powers->ok = report.diagnosis.reason == Reason::kOk &&
               RowValue(report, kActiveKey, &powers->kw) &&
               RowValue(report, kReactiveKey, &powers->kvar);
}

void IntegratePoll(EnergyCounters* counters, const PollReport& report, int64_t maxGapMs,
                   std::vector<EnergyInterval>* touched) {
  PollPowers powers;
  ReadPollPowers(report, &powers);
  Integrate(counters, powers.timeMs, powers.ok, powers.kw, powers.kvar, maxGapMs, touched);
}

}  // namespace store
