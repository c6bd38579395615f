// /api/v1/meters/NAME/energy?step=15m|1h|1d&from=&to=&format=json|csv: a meter's energy per
// step of the site's local time, from the store's 15-minute intervals, with the share of each
// step that was measured. from and to take Unix milliseconds, a local date or a date and time
// (store::ParseTimeArgument); by default the day (1d: the 31 days) up to now. Every step that
// holds a moment of [from, to) is given, one with nothing measured as 0 of 0.
// /api/v1/lines/LINE/energy and /api/v1/site/energy take the same arguments and give the
// same steps for a line's meters or the site's, each step the sum of the meters' (the numbers
// their own endpoint gives, added), with each meter's part of the range.
#pragma once

#include <cstdint>
#include <string>

#include "tools/gateway/publish/site_state.h"
#include "tools/gateway/store/energy.h"

namespace gateway {

// EnergyQuery: the request's arguments as given; empty: the default.
struct EnergyQuery {
  std::string step, from, to, format;
};

// EnergyAnswer: the status, the body and whether it is CSV (else JSON).
struct EnergyAnswer {
  int status = 200;
  std::string body;
  bool csv = false;
};

// kMaxEnergySteps: the most steps one request gets; a longer range wants a longer step.
constexpr int64_t kMaxEnergySteps = 10000;

// EnergyReply: the JSON {"meter", "step", "time_zone", "from", "to", "units", "intervals":
// [{"start", "end" (local ISO 8601), "start_ms", "end_ms", "active_kwh", "reactive_kvarh",
// "measured"}]}, or CSV with a header row "start,end,active_kwh,reactive_kvarh,measured". 404
// for no such meter, 400 for an argument it cannot take, 503 without a store or when the
// store cannot be read.
EnergyAnswer EnergyReply(const SiteState& state, store::EnergySource* source,
                         const std::string& name, const EnergyQuery& query, int64_t nowMs);

// LineEnergyReply: the JSON {"line", "step", "time_zone", "from", "to", "units", "meters":
// [{"meter", "active_kwh", "reactive_kvarh", "measured", "share"}], "intervals": [as a
// meter's]}: each interval's kWh and kvarh the sums of the line's meters' (in the site file's
// order), its "measured" the share of their time measured (the mean of theirs, so that a step
// is whole only where every meter's is); "meters" each meter's sums over the range, the share
// of its time measured and its share of the line's kWh (0 when the line's is 0). CSV as a
// meter's, of the sums. 404 for no such line; else as EnergyReply.
EnergyAnswer LineEnergyReply(const SiteState& state, store::EnergySource* source,
                             const std::string& line, const EnergyQuery& query, int64_t nowMs);

// SiteEnergyReply: LineEnergyReply's over every meter of the site, without "line".
EnergyAnswer SiteEnergyReply(const SiteState& state, store::EnergySource* source,
                             const EnergyQuery& query, int64_t nowMs);

}  // namespace gateway
