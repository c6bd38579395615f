// Only Win32 specific code: the tools' own logger name is none; the logger window is found by its
// class on the desktop, so the tap listens under the shared name.
#include <string>

#include "tools/poll/private_logger.h"

bool UsePrivateLoggerName(std::string*) { return false; }

void ReleasePrivateLoggerName(const std::string&) {}
