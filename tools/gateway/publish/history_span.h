// The history over a span of time: from, to and step, each point one step of it. The points
// come from the store's tier that fits: the raw polls for a step under a minute while they reach
// back to from, else the minute aggregates; from the gateway's own history when it has no store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/gateway/publish/history.h"
#include "tools/gateway/store/store_reader.h"

namespace gateway {

// HistorySpan: [fromMs, toMs) in steps of stepMs.
struct HistorySpan {
  int64_t fromMs = 0;
  int64_t toMs = 0;
  int64_t stepMs = 0;
};

// kMaxSpanPoints: the most steps a span may have.
constexpr int64_t kMaxSpanPoints = 20000;

// ParseHistorySpan: from and to as Unix milliseconds or ISO 8601 ("2024-05-01T16:31:02Z");
// to defaults to nowMs, from to an hour before to; step as "500ms", "15s", "5m", "1h", "1d" or
// seconds, by default the span in about 1000 steps (whole seconds). False with the reason.
bool ParseHistorySpan(const std::string& from, const std::string& to, const std::string& step,
                      int64_t nowMs, HistorySpan* span, std::string* error);

// SpanBand: the least and the greatest value of each step, beside its mean: points of the same
// times as the mean's, each value the least (greatest) of the step's minutes, NaN where none
// was good. Only the minute tier has them; the other tiers leave both empty.
struct SpanBand {
  std::vector<HistoryPoint> low, high;
};

// SpanPoints: the meter's points over the span, one per step that holds a poll (its time the
// step's start), and the tier they came from: "raw", "minute" or "memory" (no store); with a
// band, the minute tier's least and greatest values too. keys: the history's columns asked
// for (kHistoryKeys' places), every one when empty; the minute tier merges only those, the
// others' values NaN.
bool SpanPoints(store::StoreReader* store, const History& history, size_t meter,
                const std::string& name, const HistorySpan& span, std::vector<HistoryPoint>* points,
                std::string* tier, std::string* error, SpanBand* band = nullptr,
                const std::vector<int>& keys = {});

}  // namespace gateway
