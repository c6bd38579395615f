// The tools' monotonic clock, for watch intervals and latencies: a std::chrono clock that no
// change of the system time moves. The win32 thread-model runtime that kt58.exe is built with
// has a std::chrono::steady_clock that follows the system time, so the tools use this one.
#pragma once

#include <chrono>
#include <cstdint>

struct ToolClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ToolClock>;
  static constexpr bool is_steady = true;

  // now: the time since an arbitrary start (POSIX: CLOCK_MONOTONIC; Windows: the performance
  // counter).
  static time_point now();
};

// CountsToNanoseconds: counts of a counter that ticks frequency times a second, in nanoseconds,
// without overflowing for any count a day's uptime reaches.
constexpr int64_t CountsToNanoseconds(int64_t counts, int64_t frequency) {
  return counts / frequency * 1000000000 + counts % frequency * 1000000000 / frequency;
}
