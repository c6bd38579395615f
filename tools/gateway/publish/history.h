// The gateway's history of each meter: a bounded record of its recent polls, for the trends of
// the page. A publisher: it takes each poll from the hub. Each meter's points sit in tiers of
// fixed size, the newest polls one point each, older ones merged a few to a point, the oldest
// dropped, so that its memory is fixed once the meters are known and stays so however long
// the gateway runs. A point that holds a failed poll keeps no values: a trend shows a gap
// there, never a line through it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/gateway/hub/hub.h"

namespace gateway {

// kHistoryKeys: the registers kept: every one, in the register table's order (the store's).
constexpr std::array<const char*, 29> kHistoryKeys = {
    "phase_a_voltage",        "phase_b_voltage",        "phase_c_voltage",
    "phase_a_current",        "phase_b_current",        "phase_c_current",
    "zero_phase_current",     "total_active_power",     "phase_a_active_power",
    "phase_b_active_power",   "phase_c_active_power",   "total_reactive_power",
    "phase_a_reactive_power", "phase_b_reactive_power", "phase_c_reactive_power",
    "total_apparent_power",   "phase_a_apparent_power", "phase_b_apparent_power",
    "phase_c_apparent_power", "total_power_factor",     "phase_a_power_factor",
    "phase_b_power_factor",   "phase_c_power_factor",   "line_voltage_a",
    "line_voltage_b",         "line_voltage_c",         "phase_a_frequency",
    "phase_b_frequency",      "phase_c_frequency"};

// HistoryKeyIndex: the key's place in kHistoryKeys, or -1.
int HistoryKeyIndex(const std::string& key);

// HistoryPoint: one poll, or a few merged: the time of its last poll, how many it holds and
// how many of them failed, and the mean of each kept value (NaN once any poll in it failed,
// or where the register was not valid).
struct HistoryPoint {
  int64_t timeMs = 0;  // Unix time in milliseconds
  uint32_t polls = 0;
  uint32_t failed = 0;
  std::array<float, kHistoryKeys.size()> values{};
};

// HistoryTier: points of one resolution; each point merges `polls` polls of the newest tier.
struct HistoryTier {
  size_t capacity;
  uint32_t polls;
};

// kHistoryTiers: 1024 polls one by one (17 minutes at a round a second), then 512 points of 4
// polls (34 minutes more), then 512 of 16 (2 h 16 min more): 2048 points of a meter in all.
constexpr std::array<HistoryTier, 3> kHistoryTiers = {{{1024, 1}, {512, 4}, {512, 16}}};

// PointOfPoll: a report as one point.
void PointOfPoll(const PollReport& report, HistoryPoint* point);

// MergePoints: points in time order as one: the last one's time, their polls and failures
// added, their values averaged by polls (NaN when any failed).
HistoryPoint MergePoints(const HistoryPoint* points, size_t count);

// MeterHistory: one meter's tiers, each a ring of fixed capacity, allocated at once.
class MeterHistory {
 public:
  explicit MeterHistory(const std::vector<HistoryTier>& tiers);

  // Add: the newest point; a full tier merges its oldest points into one for the next tier,
  // and the last tier drops its oldest.
  void Add(const HistoryPoint& point);

  // Points: every point held, oldest first.
  std::vector<HistoryPoint> Points() const;

  // Bytes: the memory of the points, fixed at construction.
  size_t Bytes() const;

 private:
  struct Ring {
    std::vector<HistoryPoint> slots;
    size_t head = 0;  // the oldest point's slot
    size_t count = 0;
    uint32_t merge = 1;  // points of the tier before that make one of this tier
  };
  void Push(size_t tier, const HistoryPoint& point);
  static const HistoryPoint& At(const Ring& ring, size_t i) {
    return ring.slots[(ring.head + i) % ring.slots.size()];
  }

  std::vector<Ring> rings_;
};

class History : public Publisher {
 public:
  explicit History(size_t meters, const std::vector<HistoryTier>& tiers = {kHistoryTiers.begin(),
                                                                           kHistoryTiers.end()});

  void Consume(const SiteEvent& event) override;
  bool Takes(SiteEvent::Kind kind) const override { return kind == SiteEvent::Kind::kPoll; }

  // Seed: points of the meter's polls from before the start (from the store), oldest first,
  // ahead of any poll to come.
  void Seed(size_t meter, const std::vector<HistoryPoint>& points);

  // Points: the meter's points, oldest first; none for an index out of range.
  std::vector<HistoryPoint> Points(size_t meter) const;

  // Bytes: the memory of every meter's points.
  size_t Bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MeterHistory> meters_;
};

}  // namespace gateway
