// Only generic POSIX code: the monotonic clock, sleeps and character times that the terminal
// and network ports share.
#pragma once

#include <cstdint>

#include "platform/serial_port.h"

namespace platform {
namespace posix {

// NowUs: the monotonic clock in microseconds; NowMs: in milliseconds.
uint64_t NowUs();
inline uint64_t NowMs() { return NowUs() / 1000u; }

// SleepUs: sleeps the microseconds, through interruptions.
void SleepUs(uint64_t us);

// CharacterUs: the microseconds one character takes on the line (start bit, data bits, parity
// bit, stop bits); 0 when the rate is unknown.
uint64_t CharacterUs(const LineSettings& line);

}  // namespace posix
}  // namespace platform
