// Only generic POSIX code: the private seam to the Linux-only setting of arbitrary baud rates.
#pragma once

namespace platform {
namespace posix {

// SetArbitraryBaud: sets both speeds of the terminal to the rate in bits per second with the
// termios2 interface (BOTHER); true when the rate read back lies within 2 % of the request.
bool SetArbitraryBaud(int fd, unsigned rate);

}  // namespace posix
}  // namespace platform
