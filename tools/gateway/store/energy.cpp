// Integrating a meter's power into its energy counters and 15-minute intervals.
#include "tools/gateway/store/energy.h"

#include <algorithm>

namespace store {
namespace {

constexpr double kMsPerHour = 3600.0 * 1000.0;

// AddSpan: the span from fromMs to toMs, measured (with the trapezoid's mean powers) or not,
// split at the intervals' bounds into *touched.
void AddSpan(int64_t fromMs, int64_t toMs, bool measured, double kw, double kvar,
             std::vector<EnergyInterval>* touched) {
  for (int64_t at = fromMs; at < toMs;) {
    const int64_t start = at - ((at % kEnergyIntervalMs) + kEnergyIntervalMs) % kEnergyIntervalMs;
    const int64_t end = std::min(toMs, start + kEnergyIntervalMs);
    if (touched->empty() || touched->back().startMs != start) touched->push_back({start});
    EnergyInterval& interval = touched->back();
    if (measured) {
      interval.activeKwh += kw * double(end - at) / kMsPerHour;
      interval.reactiveKvarh += kvar * double(end - at) / kMsPerHour;
      interval.measuredMs += end - at;
    }
    at = end;
  }
}

}  // namespace

void Integrate(EnergyCounters* counters, int64_t timeMs, bool ok, double kw, double kvar,
               int64_t maxGapMs, std::vector<EnergyInterval>* touched) {
  if (counters->lastMs != 0 && timeMs < counters->lastMs) return;
  if (counters->lastMs != 0 && timeMs > counters->lastMs) {
    const int64_t span = timeMs - counters->lastMs;
    const bool measured = ok && counters->lastOk && span <= maxGapMs;
    const double meanKw = (counters->lastKw + kw) / 2, meanKvar = (counters->lastKvar + kvar) / 2;
    if (measured) {
      counters->activeKwh += meanKw * double(span) / kMsPerHour;
      counters->reactiveKvarh += meanKvar * double(span) / kMsPerHour;
    } else {
      counters->unmeasuredSeconds += double(span) / 1000.0;
    }
    AddSpan(counters->lastMs, timeMs, measured, meanKw, meanKvar, touched);
  }
  counters->lastMs = timeMs;
  counters->lastOk = ok;
  counters->lastKw = ok ? kw : 0;
  counters->lastKvar = ok ? kvar : 0;
}

}  // namespace store
