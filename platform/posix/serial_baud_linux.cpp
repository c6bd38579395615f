// Only Linux specific code: termios2 with BOTHER, kept apart because <asm/termbits.h> clashes
// with <termios.h>.
#include "platform/posix/serial_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform {
namespace posix {

namespace {

// kRateTolerancePercent: a UART tolerates this deviation; drivers may round to a divisor.
constexpr unsigned long long kRateTolerancePercent = 2;

// Close: the rate the device reports is near enough to the one asked for.
bool Close(unsigned asked, unsigned got) {
  const unsigned long long difference = asked > got ? asked - got : got - asked;
  return difference * 100 <= static_cast<unsigned long long>(asked) * kRateTolerancePercent;
}

}  // namespace

bool SetArbitraryBaud(int fd, unsigned rate) {
  struct termios2 settings;
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~CBAUD;
  settings.c_cflag |= BOTHER;
  settings.c_cflag &= ~(CBAUD << IBSHIFT);
  settings.c_cflag |= BOTHER << IBSHIFT;
  settings.c_ispeed = rate;
  settings.c_ospeed = rate;
  if (ioctl(fd, TCSETS2, &settings) != 0) return false;
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  return Close(rate, settings.c_ospeed) && Close(rate, settings.c_ispeed);
}

}  // namespace posix
}  // namespace platform
