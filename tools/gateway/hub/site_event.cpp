// A meter's figures.
#include "tools/gateway/hub/site_event.h"

#include <chrono>

namespace gateway {

void MeterFigures::Add(Reason reason, double seconds, double now) {
  ++polls;
  ++byReason[static_cast<size_t>(reason)];
  // Buckets are cumulative: 0.3 s adds one to each from 0.5 up, and a poll over 30 s adds to none.
  for (size_t i = 0; i < kLatencyBuckets.size(); ++i) buckets[i] += seconds <= kLatencyBuckets[i];
  secondsSum += seconds;
  lastSeconds = seconds;
  if (reason == Reason::kOk) lastSuccess = now;
}

// Follows the system clock, which can be set back, so differences are no reliable durations.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace gateway
