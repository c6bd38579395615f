// When a line's worker polls which meter. Rounds begin every interval (a round that overruns
// it is followed at once); each round polls the meters due, in the site file's order. A meter
// whose polls keep failing (two in a row) backs off: it is tried every 2, 4, 8 ... intervals
// (an interval of at least 1 s), up to the line's cap, so that a silent meter, which costs its
// three attempts at every try, leaves the others their rate; its first good poll restores its
// own. Rounds in which no meter is due are skipped, not woken for. Times are given, never
// read, so that a test drives the schedule with a clock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace gateway {

class PollSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  PollSchedule(size_t meters, long long intervalMs, long long maxBackoffMs);

  // Reset: every meter due at once and none backing off (the line was opened again).
  void Reset();

  // StartRound: begins a round at now; the meters due in it, in order.
  std::vector<size_t> StartRound(TimePoint now);

  // Polled: the meter's poll in this round ended, good or not; its back-off after it (zero:
  // it stays in every round).
  Duration Polled(size_t meter, bool ok);

  // RoundEnd: a round's length, and whether it took longer than the interval.
  struct RoundEnd {
    Duration took;
    bool overran;
  };

  // EndRound: the round ended at now.
  RoundEnd EndRound(TimePoint now);

  // NextRound: when the next round begins, once this one has ended.
  TimePoint NextRound() const { return next_; }

 private:
  struct Meter {
    int failures = 0;    // polls failed in a row
    Duration backoff{};  // between its tries; zero: every round
    TimePoint due{};     // the round from which it is tried again
  };
  bool IsDue(const Meter& meter, TimePoint round) const;
  TimePoint EarliestDue() const;

  Duration interval_;
  Duration base_;  // the first back-off's step: the interval, at least 1 s
  Duration cap_;
  std::vector<Meter> meters_;
  TimePoint round_{};  // when the round under way began
  TimePoint next_{};
};

}  // namespace gateway
