// Logger endpoint service: delivers one diagnostic line to the host's logger, found anew by
// its name "ZrLoggerEx" for every line. On Windows the logger is the top-level window of that
// class and the line travels as WM_COPYDATA; on POSIX it is a local datagram endpoint of that
// name in a directory that only the user can write.
#pragma once

#include <cstdint>

namespace platform {

class LoggerEndpoint {
 public:
  virtual ~LoggerEndpoint() = default;
  // Send: hands count bytes (the line and its terminating zero) tagged with data (the
  // driver's atom) to the logger. False when no logger exists; a refused delivery is not
  // noticed.
  virtual bool Send(uint32_t data, const void* bytes, uint32_t count) = 0;
};

}  // namespace platform
