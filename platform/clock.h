// Clock service: the system's millisecond tick counter and sleeping on the calling thread.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // TickCount: milliseconds since an arbitrary start, wrapping at 32 bits (GetTickCount).
  virtual uint32_t TickCount() = 0;
  // Sleep: blocks the calling thread for the given milliseconds.
  virtual void Sleep(uint32_t milliseconds) = 0;
};

}  // namespace platform
