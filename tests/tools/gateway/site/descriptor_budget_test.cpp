// The descriptors of a site: what it needs, the soft limit asked for against the limits the
// process was given, and the refusal that names the numbers.
#include "tools/gateway/site/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace gateway {
namespace {

struct LimitCase {
  unsigned long long soft, hard, needed;
  unsigned long long asked;  // the soft limit SoftLimitFor asks for
};

// clang-format off
const LimitCase kLimits[] = {
    {64,      4096,          40,   1024},          // up to the hard one, stopping at 1024
    {64,      512,           40,   512},           // the hard one, below 1024
    {1024,    524288,        1040, 1040},          // past 1024 only as far as the site needs
    {64,      64,            184,  64},            // nothing to raise: the site is refused
    {64,      100,           184,  100},           // raised, still short: refused
    {4096,    524288,        40,   4096},          // never lowered
    {1024,    RLIM_INFINITY, 40,   1024},
    {1024,    RLIM_INFINITY, 5000, 5000},
};
// clang-format on

TEST(DescriptorBudgetTest, TheSoftLimitGoesTowardTheHardOneAsFarAsNeeded) {
  for (const LimitCase& c : kLimits)
    EXPECT_EQ(SoftLimitFor(c.soft, c.hard, c.needed), c.asked)
        << c.soft << " " << c.hard << " " << c.needed;
}

// RestoredLimit: the process's descriptor limit, as the test found it, put back at the end.
class RestoredLimit {
 public:
  RestoredLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~RestoredLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(DescriptorBudgetTest, ASiteTheHardLimitCannotHoldIsRefusedWithTheNumbers) {
  RestoredLimit restored;
  const rlim_t hard = restored.saved().rlim_max;
  if (hard == RLIM_INFINITY || hard > 1u << 20) GTEST_SKIP() << "no finite hard limit to exceed";
  const size_t lines = static_cast<size_t>(hard / kReservedFdsPerLine);
  std::string error;
  EXPECT_FALSE(RaiseDescriptorLimit(lines, &error));
  EXPECT_EQ(error, "the site's " + std::to_string(lines) + " line(s) need " +
                       std::to_string(DescriptorsNeeded(lines)) +
                       " descriptors (24 for the gateway, 8 a line, 8 kept for HTTP clients), more "
                       "than the limit of " +
                       std::to_string(hard) + " (hard " + std::to_string(hard) +
                       "): raise it (LimitNOFILE= in the unit, ulimit -n) or split the site "
                       "between gateways");
  EXPECT_TRUE(RaiseDescriptorLimit(1, &error));
}

}  // namespace
}  // namespace gateway
