// The tools' relay of the driver's lines to the user's logger. A tool that takes the driver's
// lines under a logger name of its own (POSIX: a private directory) passes each line on to the
// logger that holds the shared name "ZrLoggerEx", when one listens, so that 'kt58 log' shows the
// lines of every tool as it shows a host's.
#pragma once

#include <memory>

#include "hostside/logger_listener.h"

namespace hostside {

class LoggerRelay {
 public:
  virtual ~LoggerRelay() = default;
  // Forward: hands the line, with its tag, to the shared logger; false when none listens or it
  // did not take the line (a logger that stops reading delays the relay once, as it does the
  // driver).
  virtual bool Forward(const LoggerMessage& message) = 0;
};

// CreateLoggerRelay: a relay to the logger that the shared name selects now, made before the
// tool moves to a name of its own; null where the tools listen under the shared name itself
// (Windows: the logger window is one per desktop).
std::unique_ptr<LoggerRelay> CreateLoggerRelay();

}  // namespace hostside
