// The descriptors of a site against RLIMIT_NOFILE: the need, the raise and the refusal.
#include "tools/gateway/site/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace gateway {
namespace {

// LimitText: a limit as a number, or "unlimited".
std::string LimitText(rlim_t limit) {
  return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit);
}

}  // namespace

// A site of 10 lines needs 24 + 8 * 10 + 8 = 112 descriptors.
unsigned long long DescriptorsNeeded(size_t lines) {
  return kReservedFds + kReservedFdsPerLine * static_cast<unsigned long long>(lines) +
         kMinConnections;
}

unsigned long long SoftLimitFor(unsigned long long soft, unsigned long long hard,
                                unsigned long long needed) {
  // The hard limit caps the result, so it can come out below needed; the caller has to compare
  // again. With soft 256 and hard 4096, a need of 112 gives 1024 and a need of 1632 gives 1632;
  // with hard 512 both give 512.
  return std::max(soft, std::min(hard, std::max(needed, kSelectableFds)));
}

bool RaiseDescriptorLimit(size_t lines, std::string* error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // nothing to raise or to check
  const unsigned long long needed = DescriptorsNeeded(lines);
  const rlim_t wanted = SoftLimitFor(limit.rlim_cur, limit.rlim_max, needed);
  if (wanted != limit.rlim_cur) {
    rlimit raised{wanted, limit.rlim_max};
    // Only a successful call updates the local copy, so the check below judges the limit really in
    // force. A refused raise is no error by itself: the old limit may still hold the site.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  if (limit.rlim_cur >= needed) return true;
  *error = "the site's " + std::to_string(lines) + " line(s) need " + std::to_string(needed) +
           " descriptors (" + std::to_string(kReservedFds) + " for the gateway, " +
           std::to_string(kReservedFdsPerLine) + " a line, " + std::to_string(kMinConnections) +
           " kept for HTTP clients), more than the limit of " + LimitText(limit.rlim_cur) +
           " (hard " + LimitText(limit.rlim_max) +
           "): raise it (LimitNOFILE= in the unit, ulimit -n) or split the site between gateways";
  return false;
}

}  // namespace gateway
