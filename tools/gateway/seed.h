// A site's store seeded with synthetic polls, as 'kt58 seed' writes it: the site's meters polled
// round after round over a span of the past, each line by its own schedule (workers/
// poll_schedule.h, a failing meter backing off as a worker's does), every poll handed to the
// store's own writer (store/store.h), which packs the raw blocks and minute aggregates, moves
// the energy counters and intervals and keeps the budget and the tiers' retention as the
// gateway's store does. So the file is what the gateway would hold had it polled those meters
// then, and a gateway started on it goes on from it. The readings are those of panel meters
// (voltages with noise, a load that follows the day, steps and drifts), a function of the meter
// and the time alone: the same site and span give the same file. The site's first meter does
// not answer for kSeedGapMs, ending kSeedGapEndMs before the span's end: a gap in its trends
// and a partly measured stretch of its energy (and of its line's) that a reader can find.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/gateway/site/site_config.h"
#include "tools/gateway/store/backlog.h"

namespace gateway {

// kSeedGapMs, kSeedGapEndMs: the first meter's silence, and how long before the end it ends.
constexpr int64_t kSeedGapMs = 12 * 3600 * 1000LL;
constexpr int64_t kSeedGapEndMs = 34 * 3600 * 1000LL;

// SeedSpan: what to write: the polls of [fromMs, toMs); intervalMs, when above 0, the time
// between a line's rounds in place of each line's interval_ms (and, where a line gives no
// max_gap_ms, three of it the energy's gap limit).
struct SeedSpan {
  int64_t fromMs = 0;
  int64_t toMs = 0;
  long long intervalMs = 0;
};

// SeedFigures: what was written: the polls, the failed ones, and the first meter's silence as
// it fell in the span (gapFromMs == gapToMs: none).
struct SeedFigures {
  int64_t polls = 0;
  int64_t failed = 0;
  std::string gapMeter;
  int64_t gapFromMs = 0;
  int64_t gapToMs = 0;
};

// SyntheticReading: the meter's 29 registers (the register table's order) at timeMs, as the
// driver gives them (decimal numbers of its places); meter is the meter's place in the site.
std::array<float, store::kStoredRegisters> SyntheticReading(size_t meter, int64_t timeMs);

// SeedOutcome: the store written; refused (a file is already there, the site's store is off,
// or a line's max_gap_ms is shorter than the seed's interval, so that none of its energy would
// be measured); or the store could not be written.
enum class SeedOutcome { kWritten, kRefused, kFailed };

// SeedStore: the site's store (site.store.path, with its max_size_mb), made new and filled with
// the span's polls; *error says why when it is not written.
SeedOutcome SeedStore(const SiteConfig& site, const SeedSpan& span, SeedFigures* figures,
                      std::string* error);

}  // namespace gateway
