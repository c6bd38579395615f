// The history's span: parsing from, to and step, the tier chosen, the points merged per step.
#include "tools/gateway/publish/history_span.h"

#include <cmath>
#include <functional>
#include <limits>

#include "tools/gateway/publish/store_publisher.h"
#include "tools/gateway/store/energy_rollup.h"

namespace gateway {
namespace {

// Answers a query for a meter's history over a stretch of time. ParseHistorySpan turns the three
// texts into a checked span, and SpanPoints then picks one source for the whole of it: the
// in-memory history, the stored raw polls or the stored minutes. Points from memory and raw polls
// are collected first and grouped by Steps, while minutes stream through MinuteSteps one at a
// time. Both number a step by its whole step lengths from the span's start, so they rely on input
// in time order that does not begin before it.
constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kDefaultSpanMs = 3600 * 1000;
constexpr int64_t kDefaultSteps = 1000;

// kUnits: a step's units, longest suffix first.
const struct {
  const char* suffix;
  int64_t ms;
} kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", kMinuteMs}, {"h", 3600000}, {"d", 86400000}};

bool Digits(const std::string& text) {
  // Signs, spaces and decimal points fail here, and 15 digits are few enough that std::stoll
  // cannot throw out of range.
  return !text.empty() && text.size() <= 15 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

bool ParseTime(const std::string& text, const char* name, int64_t* ms, std::string* error) {
  // Digits are tried first, so 20240501 is read as milliseconds and not as a date.
  if (Digits(text)) {
    *ms = std::stoll(text);
    return true;
  }
  if (store::IsoMillis(text, ms)) return true;
  *error = std::string(name) + "=" + text + " is not Unix milliseconds or an ISO 8601 time";
  return false;
}

// A bare number is seconds, unlike the bare milliseconds of ParseTime: 15 gives 15000. On failure
// ms may already be overwritten.
bool ParseStep(const std::string& text, int64_t* ms, std::string* error) {
  for (const auto& unit : kUnits) {
    const size_t length = std::char_traits<char>::length(unit.suffix);
    // The suffix needs digits before it, so a lone "s" and "1.5s" are both refused.
    if (text.size() > length && text.compare(text.size() - length, length, unit.suffix) == 0 &&
        Digits(text.substr(0, text.size() - length))) {
      *ms = std::stoll(text.substr(0, text.size() - length)) * unit.ms;
      if (*ms > 0) return true;
      break;
    }
  }
  if (Digits(text) && (*ms = std::stoll(text) * 1000) > 0) return true;
  *error = "step=" + text + " is not a duration above 0 (500ms, 15s, 5m, 1h, 1d)";
  return false;
}

// Steps: points merged per step, each stamped with its step's start; merge does the merging
// of one step's points.
template <typename Merge>
std::vector<HistoryPoint> Steps(const std::vector<HistoryPoint>& points, const HistorySpan& span,
                                Merge merge) {
  std::vector<HistoryPoint> out;
  for (size_t begin = 0; begin < points.size();) {
    // With from at 0 and steps of 4000 ms, points at 4000, 5000 and 7999 share step 1 and are
    // stamped 4000; one at 8000 opens step 2. A step without points yields nothing.
    const int64_t step = (points[begin].timeMs - span.fromMs) / span.stepMs;
    size_t end = begin;
    while (end < points.size() && (points[end].timeMs - span.fromMs) / span.stepMs == step) ++end;
    HistoryPoint point = merge(&points[begin], end - begin);
    point.timeMs = span.fromMs + step * span.stepMs;
    out.push_back(point);
    begin = end;
  }
  return out;
}

// Columns: the keys a span is asked for; every key when none are named.
std::vector<size_t> Columns(const std::vector<int>& asked) {
  std::vector<size_t> columns;
  // Each place must lie within kHistoryKeys, as it later indexes the value arrays unchecked. A key
  // named twice doubles both its sum and its weight, which leaves its mean the same.
  for (int column : asked) columns.push_back(size_t(column));
  if (asked.empty())
    for (size_t k = 0; k < kHistoryKeys.size(); ++k) columns.push_back(k);
  return columns;
}

// MinuteSteps: minute aggregates, oldest first, merged into the span's steps as they come, so
// that weeks of minutes are never held at once: each step's counts added, each asked key's
// mean over the step's good polls (NaN where none was good; NaN for the keys not asked) and,
// for a band, its least and greatest value of the minutes with a good poll.
class MinuteSteps {
 public:
  MinuteSteps(const HistorySpan& span, const std::vector<size_t>& columns,
              std::vector<HistoryPoint>* points, SpanBand* band)
      : span_(span), columns_(columns), points_(points), band_(band) {}

  void Add(const store::MinuteAggregate& minute) {
    const int64_t step = (minute.minuteMs - span_.fromMs) / span_.stepMs;
    // A minute of another step closes the open one, so minutes out of order would split a step
    // into several points.
    if (open_ && step != step_) Emit();
    if (!open_) Open(step);
    mean_.polls += minute.polls;
    mean_.failed += minute.failed;
    // Failed polls carry no weight here, whereas MergePoints blanks the whole point for one
    // failure. Minutes with means of 230 over 60 good polls and 234 over 20 give 18480 / 80 = 231.
    const double good = minute.polls - minute.failed;
    for (size_t k : columns_) {
      if (std::isnan(minute.mean[k]) || good == 0) continue;
      sums_[k] += double(minute.mean[k]) * good;
      weights_[k] += good;
    }
    if (minute.polls == minute.failed) return;
    for (size_t k : columns_) {
      Extreme(minute.min[k], std::less<float>(), &low_.values[k]);
      Extreme(minute.max[k], std::greater<float>(), &high_.values[k]);
    }
  }

  // Must follow the last minute, or the step still open is lost; with no minutes it adds nothing.
  void Finish() {
    if (open_) Emit();
  }

 private:
  template <typename Beyond>
  static void Extreme(float value, Beyond beyond, float* kept) {
    // Comparisons with NaN are false, so the first real value has to replace the NaN that Open set
    // by its own test.
    if (!std::isnan(value) && (std::isnan(*kept) || beyond(value, *kept))) *kept = value;
  }
  void Open(int64_t step) {
    open_ = true;
    step_ = step;
    mean_ = low_ = high_ = HistoryPoint();
    for (HistoryPoint* point : {&mean_, &low_, &high_}) {
      point->timeMs = span_.fromMs + step * span_.stepMs;
      // A new HistoryPoint holds zeros, which would pass for measurements in the keys not asked
      // for.
      point->values.fill(std::numeric_limits<float>::quiet_NaN());
    }
    sums_.fill(0);
    weights_.fill(0);
  }
  void Emit() {
    for (size_t k : columns_)
      if (weights_[k] > 0) mean_.values[k] = float(sums_[k] / weights_[k]);
    points_->push_back(mean_);
    if (band_) {
      band_->low.push_back(low_);
      band_->high.push_back(high_);
    }
    open_ = false;
  }

  // The span and the columns are held by reference and must outlive this object.
  const HistorySpan& span_;
  const std::vector<size_t>& columns_;
  std::vector<HistoryPoint>* points_;
  SpanBand* band_;
  bool open_ = false;
  int64_t step_ = 0;
  HistoryPoint mean_, low_, high_;
  std::array<double, kHistoryKeys.size()> sums_{}, weights_{};
};

}  // namespace

bool ParseHistorySpan(const std::string& from, const std::string& to, const std::string& step,
                      int64_t nowMs, HistorySpan* span, std::string* error) {
  // The end is settled before the start, whose default is counted back from it.
  span->toMs = nowMs;
  if (!to.empty() && !ParseTime(to, "to", &span->toMs, error)) return false;
  span->fromMs = span->toMs - kDefaultSpanMs;
  if (!from.empty() && !ParseTime(from, "from", &span->fromMs, error)) return false;
  if (span->fromMs >= span->toMs) {
    *error = "from is not before to";
    return false;
  }
  const int64_t length = span->toMs - span->fromMs;
  // Rounded up to whole seconds: the default hour gives 3600 ms, raised to 4000, and so 900 steps.
  span->stepMs = std::max<int64_t>(1000, (length / kDefaultSteps + 999) / 1000 * 1000);
  if (!step.empty() && !ParseStep(step, &span->stepMs, error)) return false;
  if (length / span->stepMs <= kMaxSpanPoints) return true;
  *error = "from, to and step make more than " + std::to_string(kMaxSpanPoints) + " steps";
  return false;
}

bool SpanPoints(store::StoreReader* store, const History& history, size_t meter,
                const std::string& name, const HistorySpan& span, std::vector<HistoryPoint>* points,
                std::string* tier, std::string* error, SpanBand* band,
                const std::vector<int>& keys) {
  points->clear();
  if (band) *band = SpanBand();
  if (!store) {
    *tier = "memory";
    for (const HistoryPoint& point : history.Points(meter)) {
      // A merged point carries the time of its last poll, so it falls as a whole into the span and
      // step of that poll.
      if (point.timeMs >= span.fromMs && point.timeMs < span.toMs) points->push_back(point);
    }
    *points = Steps(*points, span, MergePoints);
    return true;
  }
  int64_t oldestRaw = 0;
  if (!store->OldestRawMs(name, &oldestRaw, error)) return false;
  std::vector<HistoryPoint> found;
  std::vector<store::MinuteAggregate> minutes;
  // raw polls serve a short step where they reach back to from, or to the first minute kept
  bool raw = span.stepMs < kMinuteMs && oldestRaw != 0;
  // Raw polls that start more than one step late give way to the minute tier if it reaches further
  // back. For a span from 10:00 with raw polls from 12:00, earlier minutes send the whole span to
  // that tier; without them the raw polls still serve.
  if (raw && oldestRaw > span.fromMs + span.stepMs) {
    if (!store->ReadMeterMinutes(name, span.fromMs, oldestRaw - kMinuteMs, &minutes, error))
      return false;
    raw = minutes.empty();
  }
  if (raw) {
    *tier = "raw";
    std::vector<store::StoredPoll> polls;
    if (!store->ReadPolls(name, span.fromMs, span.toMs, &polls, error)) return false;
    for (const store::StoredPoll& poll : polls) found.push_back(HistoryPointOf(poll));
    *points = Steps(found, span, MergePoints);
    return true;
  }
  *tier = "minute";
  const std::vector<size_t> columns = Columns(keys);
  MinuteSteps steps(span, columns, points, band);
  // Steps are appended while the minutes stream in, so after a failure points may hold part of the
  // span.
  if (!store->ForEachMeterMinute(
          name, span.fromMs, span.toMs,
          [&](const store::MinuteAggregate& minute) { steps.Add(minute); }, error))
    return false;
  steps.Finish();
  return true;
}

}  // namespace gateway
