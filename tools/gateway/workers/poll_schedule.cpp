// The rounds of a line and the back-off of its failing meters.
#include "tools/gateway/workers/poll_schedule.h"

#include <algorithm>

namespace gateway {
namespace {

constexpr auto kMinBackoffStep = std::chrono::seconds(1);
constexpr int kFailuresBeforeBackoff = 2;

}  // namespace

PollSchedule::PollSchedule(size_t meters, long long intervalMs, long long maxBackoffMs)
    : interval_(std::chrono::milliseconds(intervalMs)),
      base_(std::max<Duration>(interval_, kMinBackoffStep)),
      cap_(std::chrono::milliseconds(maxBackoffMs)),
      meters_(meters) {}

void PollSchedule::Reset() {
  for (Meter& meter : meters_) meter = Meter{};
}

// IsDue: a meter at the line's rate always; a backed-off one from the round nearest its time,
// so that it keeps its spacing in rounds.
bool PollSchedule::IsDue(const Meter& meter, TimePoint round) const {
  return meter.backoff == Duration::zero() || round + interval_ / 2 >= meter.due;
}

std::vector<size_t> PollSchedule::StartRound(TimePoint now) {
  round_ = now;
  std::vector<size_t> due;
  for (size_t m = 0; m < meters_.size(); ++m) {
    if (IsDue(meters_[m], now)) due.push_back(m);
  }
  return due;
}

PollSchedule::Duration PollSchedule::Polled(size_t meter, bool ok) {
  Meter& state = meters_[meter];
  state.failures = ok ? 0 : state.failures + 1;
  state.backoff = Duration::zero();
  if (state.failures >= kFailuresBeforeBackoff && cap_ > interval_) {
    Duration step = base_;
    for (int f = kFailuresBeforeBackoff; f <= state.failures && step < cap_; ++f) step *= 2;
    state.backoff = std::min(step, cap_);
  }
  state.due = round_ + state.backoff;
  return state.backoff;
}

PollSchedule::TimePoint PollSchedule::EarliestDue() const {
  TimePoint earliest = TimePoint::max();
  for (const Meter& meter : meters_) {
    earliest = std::min(
        earliest, meter.backoff == Duration::zero() ? TimePoint::min() : meter.due - interval_ / 2);
  }
  return earliest;
}

// EndRound: the next round is the first on the interval's grid (from this round's start, or
// from now after an overrun) in which a meter is due.
PollSchedule::RoundEnd PollSchedule::EndRound(TimePoint now) {
  const Duration took = now - round_;
  const bool overran = interval_ > Duration::zero() && took > interval_;
  const TimePoint first = std::max(round_ + interval_, now);
  const TimePoint earliest = EarliestDue();
  next_ = first;
  if (earliest > first) {
    if (interval_ == Duration::zero()) {
      next_ = earliest;
    } else {
      const auto steps = (earliest - first + interval_ - Duration(1)) / interval_;
      next_ = first + steps * interval_;
    }
  }
  return {took, overran};
}

}  // namespace gateway
