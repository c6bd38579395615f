// The back-off between failing tries: doubling from 1 s to at most 30 s, and begun again only by
// a try that held for a good while.
#include "tools/common/back_off.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(BackOffTest, DoublesFromOneSecondUpToThirty) {
  BackOff backOff;
  std::vector<long long> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(backOff.wait().count());
    backOff.Waited();
  }
  EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(BackOffTest, OnlyAGoodWhileStartsTheWaitsAgain) {
  struct Case {
    milliseconds lasted;
    long long wait;  // the wait after four failures and a try that held this long
  };
  const Case cases[] = {
      {milliseconds(0), 16000},
      {milliseconds(29999), 16000},
      {milliseconds(30000), 1000},
      {std::chrono::hours(2), 1000},
  };
  for (const Case& c : cases) {
    BackOff backOff;
    for (int i = 0; i < 4; ++i) backOff.Waited();
    backOff.Held(c.lasted);
    EXPECT_EQ(backOff.wait().count(), c.wait) << c.lasted.count() << " ms";
  }
  BackOff fine;  // nanoseconds, as a steady clock measures them
  for (int i = 0; i < 4; ++i) fine.Waited();
  fine.Held(std::chrono::nanoseconds(29999999999));
  EXPECT_EQ(fine.wait().count(), 16000);
}

}  // namespace
