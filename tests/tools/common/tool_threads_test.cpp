// The tools' threads and locks (common/posix/tool_threads.cpp natively,
// common/win32/tool_threads.cpp under Wine): a wait that nobody answers ends false and holds the
// lock again, a notification wakes every thread waiting, two threads that hand a count to each
// other never miss a notification (one missed would hang the test until its time-out), and a
// detached thread runs on.
#include "tools/common/tool_threads.h"

#include <gtest/gtest.h>

namespace {

TEST(ToolThreadsTest, AWaitNobodyAnswersEndsFalseWithTheLockHeld) {
  ToolMutex mutex;
  ToolCondition condition;
  ToolLock lock(mutex);
  EXPECT_FALSE(condition.WaitFor(lock, 10, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(condition.WaitFor(lock, 0, [] { return true; }));
}

TEST(ToolThreadsTest, NotifyAllWakesEveryWaiter) {
  ToolMutex mutex;
  ToolCondition condition;
  int waiting = 0;
  int woken = 0;
  bool go = false;
  ToolThread threads[3];
  for (ToolThread& thread : threads) {
    ASSERT_TRUE(thread.Start([&] {
      ToolLock lock(mutex);
      ++waiting;
      condition.NotifyAll();
      condition.Wait(lock, [&] { return go; });
      ++woken;
    }));
  }
  {
    ToolLock lock(mutex);
    condition.Wait(lock, [&] { return waiting == 3; });
    go = true;
  }
  condition.NotifyAll();
  for (ToolThread& thread : threads) thread.Join();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(threads[0].joinable());
}

TEST(ToolThreadsTest, TwoThreadsHandingACountOverMissNoNotification) {
  constexpr int kRounds = 2000;
  ToolMutex mutex;
  ToolCondition turn;
  int count = 0;
  // Play: counts up whenever the count's parity is mine, until kRounds.
  auto play = [&](int mine) {
    ToolLock lock(mutex);
    for (;;) {
      turn.Wait(lock, [&] { return count >= kRounds || count % 2 == mine; });
      if (count >= kRounds) return;
      ++count;
      turn.NotifyAll();
    }
  };
  ToolThread odd;
  ASSERT_TRUE(odd.Start([&] { play(1); }));
  play(0);
  odd.Join();
  EXPECT_EQ(count, kRounds);
}

TEST(ToolThreadsTest, ADetachedThreadRunsOn) {
  ToolMutex mutex;
  ToolCondition condition;
  bool go = false;
  bool done = false;
  ToolThread thread;
  ASSERT_TRUE(thread.Start([&] {
    ToolLock lock(mutex);
    condition.Wait(lock, [&] { return go; });
    done = true;
    condition.NotifyAll();
  }));
  thread.Detach();
  EXPECT_FALSE(thread.joinable());
  ToolLock lock(mutex);
  go = true;
  condition.NotifyAll();
  condition.Wait(lock, [&] { return done; });
  EXPECT_TRUE(done);
}

}  // namespace
