// The tools' monotonic clock (common/posix/tool_clock.cpp natively, common/win32/tool_clock.cpp
// under Wine): counter readings become nanoseconds without overflow at any counter rate, and the
// clock never goes back and measures a sleep as the system clock does.
#include "tools/common/tool_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct CountsCase {
  int64_t counts;
  int64_t frequency;
  int64_t nanoseconds;
};

TEST(ToolClockTest, CountsBecomeNanosecondsWithoutOverflow) {
  constexpr int64_t kDay = 86400;
  // clang-format off
  const CountsCase cases[] = {
      {0, 1000, 0},
      {1500, 1000, 1500000000},  // the tick counter's milliseconds
      {1, 3, 333333333},  // the remainder rounds down
      {kDay * 10000000, 10000000, kDay * 1000000000},  // a 10 MHz counter after a day
      {kDay * 3000000000LL, 3000000000LL, kDay * 1000000000},  // a 3 GHz counter after a day
      {3000000000LL * 7 + 1500000000LL, 3000000000LL, 7500000000LL},
  };
  // clang-format on
  for (const CountsCase& c : cases) {
    EXPECT_EQ(CountsToNanoseconds(c.counts, c.frequency), c.nanoseconds)
        << c.counts << " at " << c.frequency << " Hz";
  }
}

TEST(ToolClockTest, NeverGoesBackAndMeasuresASleepAsTheSystemClock) {
  ToolClock::time_point last = ToolClock::now();
  for (int i = 0; i < 10000; ++i) {
    const ToolClock::time_point now = ToolClock::now();
    ASSERT_GE(now, last);
    last = now;
  }
  const auto systemStart = std::chrono::system_clock::now();
  const auto start = ToolClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const auto measured =
      std::chrono::duration_cast<std::chrono::milliseconds>(ToolClock::now() - start);
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - systemStart);
  EXPECT_GE(measured.count(), 40);
  EXPECT_NEAR(static_cast<double>(measured.count()), static_cast<double>(system.count()), 20.0);
}

}  // namespace
