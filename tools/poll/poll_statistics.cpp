// Counting polls and their latency.
#include "tools/poll/poll_statistics.h"

#include <algorithm>
#include <cstdio>

void RunStatistics::Add(Reason reason, double milliseconds) {
  ++sent_;
  ++byReason_[static_cast<int>(reason)];
  if (reason != Reason::kOk) return;
  const bool first = byReason_[static_cast<int>(Reason::kOk)] == 1;
  minMs_ = first ? milliseconds : std::min(minMs_, milliseconds);
  maxMs_ = first ? milliseconds : std::max(maxMs_, milliseconds);
  sumMs_ += milliseconds;
}

std::string RunStatistics::Text(const std::string& title, const char* noun,
                                const char* passed) const {
  const int answered = byReason_[static_cast<int>(Reason::kOk)];
  const int failed = sent_ - answered;
  char line[160];
  std::snprintf(line, sizeof line, "%d %s sent, %d %s, %d failed (%.1f%%)", sent_, noun, answered,
                passed, failed, sent_ ? 100.0 * failed / sent_ : 0.0);
  std::string text = "--- " + title + " statistics ---\n" + line;
  const char* separator = ": ";
  for (int reason = 1; reason < kReasonCount; ++reason) {
    if (byReason_[reason] == 0) continue;
    text += separator + std::string(ReasonKey(static_cast<Reason>(reason))) + " " +
            std::to_string(byReason_[reason]);
    separator = ", ";
  }
  if (answered == 0) return text + "\nlatency: none " + passed + "\n";
  std::snprintf(line, sizeof line, "\nlatency min/avg/max = %.1f/%.1f/%.1f ms\n", minMs_,
                sumMs_ / answered, maxMs_);
  return text + line;
}
