// Only generic POSIX code: the millisecond tick counter on CLOCK_MONOTONIC and sleeping with
// nanosleep.
#include <cerrno>
#include <ctime>

#include "platform/system_services.h"

namespace platform {
namespace {

class PosixClock final : public Clock {
 public:
  // TickCount: monotonic milliseconds cut to 32 bits, so it wraps like GetTickCount.
  uint32_t TickCount() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long ms = static_cast<unsigned long long>(now.tv_sec) * 1000u +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

  // Sleep: the whole time, resumed with what is left after a signal.
  void Sleep(uint32_t milliseconds) override {
    timespec rest{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

}  // namespace platform
