// Only generic POSIX code: the monotonic clock, sleeps and character times of the ports.
#include "platform/posix/line_timing.h"

#include <time.h>

#include <cerrno>

namespace platform {
namespace posix {

uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void SleepUs(uint64_t us) {
  timespec pause{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

uint64_t CharacterUs(const LineSettings& line) {
  if (line.baudRate == 0) return 0;
  const uint64_t bits =
      1u + line.byteSize + (line.parity != 0 ? 1u : 0u) + (line.stopBits != 0 ? 2u : 1u);
  return bits * 1000000u / line.baudRate;
}

}  // namespace posix
}  // namespace platform
