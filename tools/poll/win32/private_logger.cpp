// The tools' own logger name on Windows: none; the logger window is found by its class on the
// desktop, so the tap listens under the shared name.
#include <string>

#include "tools/kt58/common/log_tap.h"

bool UsePrivateLoggerName(std::string*) { return false; }

void ReleasePrivateLoggerName(const std::string&) {}
