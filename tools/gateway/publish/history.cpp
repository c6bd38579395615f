// Keeping each meter's polls in tiers of fixed size.
#include "tools/gateway/publish/history.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

// DaysFromCivil: days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// OffsetMinutes: the zone of the time's tail, "Z", "+02:00" or "-05:30"; false otherwise.
bool OffsetMinutes(const char* tail, int* minutes) {
  if (std::strcmp(tail, "Z") == 0) {
    *minutes = 0;
    return true;
  }
  int hours = 0, mins = 0, used = 0;
  if ((tail[0] != '+' && tail[0] != '-') ||
      std::sscanf(tail + 1, "%2d:%2d%n", &hours, &mins, &used) != 2 || tail[1 + used] != '\0' ||
      used != 5 || hours > 23 || mins > 59)
    return false;
  *minutes = (tail[0] == '-' ? -1 : 1) * (hours * 60 + mins);
  return true;
}

// Tail: what follows the seconds: the milliseconds, when given, and the zone.
bool Tail(const char* text, int* millis, int* offset) {
  *millis = 0;
  if (*text == '.') {
    int used = 0;
    if (std::sscanf(text + 1, "%3d%n", millis, &used) != 1 || used != 3) return false;
    text += 4;
  }
  return OffsetMinutes(text, offset);
}

// PointSum: points added in time order, read as their merge.
class PointSum {
 public:
  void Add(const HistoryPoint& point) {
    merged_.timeMs = point.timeMs;
    merged_.polls += point.polls;
    merged_.failed += point.failed;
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

bool IsoMillis(const std::string& text, int64_t* ms) {
  int year, month, day, hour, minute, second, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  int millis = 0, offset = 0;
  if (!Tail(text.c_str() + used, &millis, &offset)) return false;
  const int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
  *ms = seconds * 1000 + millis;
  return true;
}

bool PointOfPoll(const PollReport& report, HistoryPoint* point) {
  if (!IsoMillis(report.time, &point->timeMs)) return false;
  point->polls = 1;
  point->failed = report.diagnosis.reason != Reason::kOk;
  point->values.fill(kNoValue);
  if (point->failed) return true;
  for (const ReportRow& row : report.rows) {
    const RegisterGloss* gloss = GlossForRegister(row.index);
    const int key = gloss ? HistoryKeyIndex(gloss->key) : -1;
    if (key >= 0 && row.valid) point->values[key] = row.value;
  }
  return true;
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
    ring.slots.resize(tier.capacity ? tier.capacity : 1);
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
      Push(tier + 1, oldest.Point());
    }
    ring.head = (ring.head + take) % ring.slots.size();
    ring.count -= take;
  }
  ring.slots[(ring.head + ring.count) % ring.slots.size()] = point;
  ++ring.count;
}

std::vector<HistoryPoint> MeterHistory::Points() const {
  std::vector<HistoryPoint> points;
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
  if (!PointOfPoll(event.snapshot->report, &point)) return;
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
