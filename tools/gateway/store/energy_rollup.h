// The 15-minute energy intervals rolled up into the steps a reader asks for: 15 minutes,
// hours and days of the site's local time, each with the share of it that was measured. Local
// time is the process's own: the site's time zone is set once, as TZ, before any thread starts
// (UseTimeZone), so that localtime_r and mktime read it from every thread without a lock and
// never see it change. A day is a local day: 23 or 25 hours long on a change of daylight
// saving time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/gateway/store/energy.h"

namespace store {

// EnergyStep: the length of the steps rolled up into.
enum class EnergyStep { k15m, k1h, k1d };

// ParseEnergyStep: "15m", "1h" or "1d"; false for anything else.
bool ParseEnergyStep(const std::string& text, EnergyStep* step);

// EnergyStepName: the step as ParseEnergyStep reads it.
const char* EnergyStepName(EnergyStep step);

// EnergyBucket: the energy of one step, [startMs, endMs), and how much of it was measured.
struct EnergyBucket {
  int64_t startMs = 0;
  int64_t endMs = 0;
  double activeKwh = 0;
  double reactiveKvarh = 0;
  int64_t measuredMs = 0;

  // MeasuredShare: measuredMs of the step's length, 0 to 1.
  double MeasuredShare() const;
};

// StepStart: the start of the local step that holds ms.
int64_t StepStart(int64_t ms, EnergyStep step);

// StepEnd: the start of the step after the one that starts at start.
int64_t StepEnd(int64_t start, EnergyStep step);

// StepCount: how many steps RollUp gives for [fromMs, toMs).
int64_t StepCount(int64_t fromMs, int64_t toMs, EnergyStep step);

// RollUp: every step that holds a moment of [fromMs, toMs), oldest first, each with the
// intervals (oldest first, as the store reads them) that start in it; a step with none has
// nothing measured.
std::vector<EnergyBucket> RollUp(const std::vector<EnergyInterval>& intervals, EnergyStep step,
                                 int64_t fromMs, int64_t toMs);

// LocalTimeText: ms as local ISO 8601 with its offset, "2024-03-31T03:00:00+02:00".
std::string LocalTimeText(int64_t ms);

// ParseTimeArgument: a moment as a reader gives it: Unix milliseconds ("1711839600000"), a
// local date ("2024-03-31", its midnight) or a date and time ("2024-03-31T02:30",
// "2024-03-31T02:30:00"), local unless it ends in "Z" or an offset ("+02:00"). False for
// anything else.
bool ParseTimeArgument(const std::string& text, int64_t* ms);

// IsoMillis: an ISO 8601 time with its seconds and its zone, the form the gateway's JSON
// writes ("2024-05-01T16:31:02.117+02:00", "2024-05-01T14:31:02Z"), as Unix milliseconds;
// false for any other text, a local time among them.
bool IsoMillis(const std::string& text, int64_t* ms);

// UtcIsoMillis: Unix milliseconds as ISO 8601 in UTC with its milliseconds
// ("2024-05-01T14:31:02.117Z"), which IsoMillis reads back: the commands' times.
std::string UtcIsoMillis(int64_t ms);

// UseTimeZone: makes name (a tz database name, checked by the site file) the process's local
// time; empty keeps the system's. Only before any thread starts.
void UseTimeZone(const std::string& name);

}  // namespace store
