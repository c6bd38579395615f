// Energy from power: the meter reports total active and reactive power, not energy, so the
// gateway integrates them, by the trapezoid rule between consecutive good polls, into counters
// that never go back and into 15-minute intervals with the share of each that was measured. A
// gap longer than the limit is not bridged: its time is counted as unmeasured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace store {

// kEnergyIntervalMs: the intervals' length; they start at multiples of it in Unix time.
constexpr int64_t kEnergyIntervalMs = 15 * 60 * 1000;

// EnergyCounters: one meter's counters since it was first seen, and the poll they end at.
struct EnergyCounters {
  double activeKwh = 0;
  double reactiveKvarh = 0;
  double unmeasuredSeconds = 0;
  int64_t lastMs = 0;   // the last poll's time; 0: none yet
  bool lastOk = false;  // whether that poll was good
  double lastKw = 0;    // its total active power, kW
  double lastKvar = 0;  // its total reactive power, kvar
};

// EnergyInterval: one meter's energy over the 15-minute interval that starts at startMs.
struct EnergyInterval {
  int64_t startMs = 0;
  double activeKwh = 0;
  double reactiveKvarh = 0;
  int64_t measuredMs = 0;  // of kEnergyIntervalMs
};

// Integrate: adds a poll at timeMs (ok, with its powers) to the counters. The span since the
// previous poll is energy when both polls are good and at most maxGapMs apart, else
// unmeasured; its energy is added to *touched, split at the intervals' bounds, one entry per
// interval it reaches (to be added to what the store holds for that interval). A poll older
// than the counters' last is ignored.
void Integrate(EnergyCounters* counters, int64_t timeMs, bool ok, double kw, double kvar,
               int64_t maxGapMs, std::vector<EnergyInterval>* touched);

// EnergySource: the intervals the store keeps, as the energy endpoints read them.
class EnergySource {
 public:
  virtual ~EnergySource() = default;
  // ReadIntervals: the meter's intervals that start in [fromMs, toMs), oldest first; an
  // interval the store holds nothing for is absent (nothing measured).
  virtual bool ReadIntervals(const std::string& meter, int64_t fromMs, int64_t toMs,
                             std::vector<EnergyInterval>* intervals, std::string* error) = 0;
  // ReadIntervalsOf: ReadIntervals of each of the meters, (*intervals)[i] those of meters[i];
  // a source may read them at once.
  virtual bool ReadIntervalsOf(const std::vector<std::string>& meters, int64_t fromMs, int64_t toMs,
                               std::vector<std::vector<EnergyInterval>>* intervals,
                               std::string* error) {
    intervals->assign(meters.size(), {});
    for (size_t i = 0; i < meters.size(); ++i) {
      if (!ReadIntervals(meters[i], fromMs, toMs, &(*intervals)[i], error)) return false;
    }
    return true;
  }
  // ReadCounters: the meter's counters; false with *error when the store cannot be read.
  virtual bool ReadCounters(const std::string& meter, EnergyCounters* counters,
                            std::string* error) = 0;
};

}  // namespace store
