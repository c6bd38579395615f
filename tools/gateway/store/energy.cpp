// Energy from power: the trapezoid between two good polls, split at the 15-minute intervals'
// bounds, each part the trapezoid of the power interpolated in a straight line at the bound.
#include "tools/gateway/store/energy.h"

#include <algorithm>
#include <cmath>

namespace store {
namespace {

constexpr double kMsPerHour = 3600.0 * 1000.0;

// IntervalStart: the start of the interval that holds ms (floor, also before 1970).
int64_t IntervalStart(int64_t ms) {
  const int64_t rest = ms % kEnergyIntervalMs;
  return ms - (rest < 0 ? rest + kEnergyIntervalMs : rest);
}

// Powers: kW and kvar at one instant.
struct Powers {
  double kw;
  double kvar;
};

// At: the powers at ms on the straight line from (fromMs, from) to (toMs, to).
Powers At(int64_t ms, int64_t fromMs, Powers from, int64_t toMs, Powers to) {
  const double share = static_cast<double>(ms - fromMs) / static_cast<double>(toMs - fromMs);
  return {from.kw + (to.kw - from.kw) * share, from.kvar + (to.kvar - from.kvar) * share};
}

// Bridge: the span from fromMs to toMs, both ends good, into the counters and one entry per
// interval it reaches.
void Bridge(EnergyCounters* counters, int64_t fromMs, Powers from, int64_t toMs, Powers to,
            std::vector<EnergyInterval>* touched) {
  for (int64_t start = fromMs; start < toMs;) {
    const int64_t interval = IntervalStart(start);
    const int64_t end = std::min(toMs, interval + kEnergyIntervalMs);
    const Powers a = At(start, fromMs, from, toMs, to);
    const Powers b = At(end, fromMs, from, toMs, to);
    const double hours = static_cast<double>(end - start) / kMsPerHour;
    EnergyInterval part;
    part.startMs = interval;
    part.activeKwh = (a.kw + b.kw) / 2 * hours;
    part.reactiveKvarh = (a.kvar + b.kvar) / 2 * hours;
    part.measuredMs = end - start;
    counters->activeKwh += part.activeKwh;
    counters->reactiveKvarh += part.reactiveKvarh;
    if (touched != nullptr) touched->push_back(part);
    start = end;
  }
}

}  // namespace

// Integrate: a poll at the counters' last time or before it changes nothing (a poll seen twice
// is counted once); a good poll whose powers are not finite counts as a failed one.
void Integrate(EnergyCounters* counters, int64_t timeMs, bool ok, double kw, double kvar,
               int64_t maxGapMs, std::vector<EnergyInterval>* touched) {
  const bool seen = counters->lastMs != 0;
  if (seen && timeMs <= counters->lastMs) return;
  ok = ok && std::isfinite(kw) && std::isfinite(kvar);
  if (seen) {
    const int64_t span = timeMs - counters->lastMs;
    if (counters->lastOk && ok && span <= maxGapMs)
      Bridge(counters, counters->lastMs, {counters->lastKw, counters->lastKvar}, timeMs, {kw, kvar},
             touched);
    else
      counters->unmeasuredSeconds += static_cast<double>(span) / 1000;
  }
  counters->lastMs = timeMs;
  counters->lastOk = ok;
  counters->lastKw = ok ? kw : 0;
  counters->lastKvar = ok ? kvar : 0;
}

}  // namespace store
