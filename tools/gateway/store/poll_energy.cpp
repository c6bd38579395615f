// A poll's time and total powers, for the energy's integration.
#include "tools/gateway/store/poll_energy.h"

#include <cmath>
#include <cstring>
#include <string>

#include "tools/gateway/store/energy_rollup.h"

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

// ReportTimeMs: the stamp without its milliseconds read as a moment with its offset, then
// those milliseconds; a stamp with no offset is refused, as it would depend on the zone.
bool ReportTimeMs(const std::string& stamp, int64_t* ms) {
  const size_t point = stamp.find('.');
  if (point != 19 || stamp.size() < 23) return false;
  const std::string fraction = stamp.substr(20, 3);
  if (fraction.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string zone = stamp.substr(23);
  if (zone.empty()) return false;
  int64_t seconds = 0;
  if (!ParseTimeArgument(stamp.substr(0, 19) + zone, &seconds)) return false;
  *ms = seconds + std::stoi(fraction);
  return true;
}

bool ReadPollPowers(const PollReport& report, PollPowers* powers) {
  if (!ReportTimeMs(report.time, &powers->timeMs)) return false;
  powers->ok = report.diagnosis.reason == Reason::kOk &&
               RowValue(report, kActiveKey, &powers->kw) &&
               RowValue(report, kReactiveKey, &powers->kvar);
  return true;
}

void IntegratePoll(EnergyCounters* counters, const PollReport& report, int64_t maxGapMs,
                   std::vector<EnergyInterval>* touched) {
  PollPowers powers;
  if (!ReadPollPowers(report, &powers)) return;
  Integrate(counters, powers.timeMs, powers.ok, powers.kw, powers.kvar, maxGapMs, touched);
}

}  // namespace store
