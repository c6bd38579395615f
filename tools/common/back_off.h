// The wait between tries of something that keeps failing (a line that will not open, a worker
// that keeps ending, a broker that refuses): 1 s, 2 s, 4 s ... up to 30 s. A try that held for
// a good while ended by a new failure, so the waits begin again from the first.
#pragma once

#include <algorithm>
#include <chrono>

class BackOff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirst{1000};
  static constexpr Duration kLast{30000};
  // kGoodWhile: a try that held this long starts the waits again (Held).
  static constexpr Duration kGoodWhile{30000};

  // wait: the wait before the next try.
  Duration wait() const { return wait_; }

  // Waited: the wait was spent on a failure; the next is twice as long, at most kLast.
  void Waited() { wait_ = std::min(wait_ * 2, kLast); }

  // Held: the try lasted this long; a good while (kGoodWhile or more) starts the waits again.
  template <class Rep, class Period>
  void Held(std::chrono::duration<Rep, Period> lasted) {
    if (lasted >= kGoodWhile) wait_ = kFirst;
  }

 private:
  Duration wait_ = kFirst;
};
