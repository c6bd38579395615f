// Keeping each meter's polls in tiers of fixed size.
#include "tools/gateway/publish/history.h"

#include <cmath>
#include <limits>

#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

// Turns each poll into a point and keeps a bounded run of points for each meter. Consume converts
// the poll's report with PointOfPoll and hands the point to its meter's MeterHistory, whose first
// ring takes it; a full ring folds its oldest points into the next ring through PointSum, and the
// last ring lets its oldest go. One mutex in History guards the rings, which take no lock
// themselves. Points must arrive in time order, as nothing here sorts them.
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

// PointSum: points added in time order, read as their merge.
class PointSum {
 public:
  void Add(const HistoryPoint& point) {
    merged_.timeMs = point.timeMs;
    merged_.polls += point.polls;
    merged_.failed += point.failed;
    // Weighted by polls: a mean of 230 over 4 polls and one of 234 over 12 give 3728 / 16 = 233. A
    // NaN value stays NaN in the sum, so it blanks its own key only.
    for (size_t k = 0; k < sums_.size(); ++k) sums_[k] += double(point.values[k]) * point.polls;
  }
  HistoryPoint Point() const {
    HistoryPoint point = merged_;
    for (size_t k = 0; k < sums_.size(); ++k)
      point.values[k] = point.failed || !point.polls ? kNoValue : float(sums_[k] / point.polls);
    return point;
  }

 private:
  HistoryPoint merged_;
  std::array<double, kHistoryKeys.size()> sums_{};
};

}  // namespace

int HistoryKeyIndex(const std::string& key) {
  for (size_t i = 0; i < kHistoryKeys.size(); ++i) {
    if (key == kHistoryKeys[i]) return static_cast<int>(i);
  }
  return -1;
}

void PointOfPoll(const PollReport& report, HistoryPoint* point) {
  point->timeMs = report.timeMs;
  point->polls = 1;
  point->failed = report.diagnosis.reason != Reason::kOk;
  // Filled before the early return, so a failed poll, an invalid row and a key the report lacks
  // all read as no value rather than 0.
  point->values.fill(kNoValue);
  if (point->failed) return;
  for (const ReportRow& row : report.rows) {
    const RegisterGloss* gloss = GlossForRegister(row.index);
    const int key = gloss ? HistoryKeyIndex(gloss->key) : -1;
    if (key >= 0 && row.valid) point->values[key] = row.value;
  }
}

HistoryPoint MergePoints(const HistoryPoint* points, size_t count) {
  PointSum sum;
  for (size_t i = 0; i < count; ++i) sum.Add(points[i]);
  return sum.Point();
}

MeterHistory::MeterHistory(const std::vector<HistoryTier>& tiers) {
  uint32_t polls = 1;
  for (const HistoryTier& tier : tiers) {
    Ring ring;
    // At least one slot, since ring positions are taken modulo the slot count.
    ring.slots.resize(tier.capacity ? tier.capacity : 1);
    // Tiers of 1, 4 and 16 polls get merges of 1, 4 and 4: points of the tier before, not polls.
    ring.merge = tier.polls > polls ? tier.polls / polls : 1;
    polls = tier.polls > polls ? tier.polls : polls;
    rings_.push_back(std::move(ring));
  }
}

void MeterHistory::Add(const HistoryPoint& point) {
  if (!rings_.empty()) Push(0, point);
}

// Push: makes room in a full tier, merging its oldest points into the next tier (or dropping
// the oldest from the last), then appends the point.
void MeterHistory::Push(size_t tier, const HistoryPoint& point) {
  Ring& ring = rings_[tier];
  if (ring.count == ring.slots.size()) {
    const bool last = tier + 1 == rings_.size();
    const size_t take = last ? 1 : std::min<size_t>(rings_[tier + 1].merge, ring.count);
    if (!last) {
      PointSum oldest;
      for (size_t i = 0; i < take; ++i) oldest.Add(At(ring, i));
      // The next tier may be full too, so one push can cascade down to the last tier, where the
      // recursion ends.
      Push(tier + 1, oldest.Point());
    }
    // With the default tiers the 1025th poll frees 4 slots of 1024 and leaves 1021 points after
    // the append, so the next three polls merge nothing.
    ring.head = (ring.head + take) % ring.slots.size();
    ring.count -= take;
  }
  ring.slots[(ring.head + ring.count) % ring.slots.size()] = point;
  ++ring.count;
}

std::vector<HistoryPoint> MeterHistory::Points() const {
  std::vector<HistoryPoint> points;
  // The last tier holds the oldest points, so walking the tiers backwards gives time order.
  for (size_t tier = rings_.size(); tier-- > 0;) {
    for (size_t i = 0; i < rings_[tier].count; ++i) points.push_back(At(rings_[tier], i));
  }
  return points;
}

size_t MeterHistory::Bytes() const {
  size_t bytes = sizeof(*this) + rings_.capacity() * sizeof(Ring);
  for (const Ring& ring : rings_) bytes += ring.slots.capacity() * sizeof(HistoryPoint);
  return bytes;
}

History::History(size_t meters, const std::vector<HistoryTier>& tiers)
    : meters_(meters, MeterHistory(tiers)) {}

void History::Consume(const SiteEvent& event) {
  if (event.kind != SiteEvent::Kind::kPoll || event.snapshot->meter >= meters_.size()) return;
  HistoryPoint point;
  // Converted before the lock is taken, which is then held only for the push.
  PointOfPoll(event.snapshot->report, &point);
  std::lock_guard<std::mutex> lock(mutex_);
  meters_[event.snapshot->meter].Add(point);
}

void History::Seed(size_t meter, const std::vector<HistoryPoint>& points) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (meter >= meters_.size()) return;
  for (const HistoryPoint& point : points) meters_[meter].Add(point);
}

std::vector<HistoryPoint> History::Points(size_t meter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meter < meters_.size() ? meters_[meter].Points() : std::vector<HistoryPoint>();
}

size_t History::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t bytes = sizeof(*this);
  for (const MeterHistory& meter : meters_) bytes += meter.Bytes();
  return bytes;
}

}  // namespace gateway
