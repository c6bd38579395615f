// Only Win32 specific code: no relay; a tool's logger window is the one the driver finds.
#include "hostside/logger_relay.h"

namespace hostside {

std::unique_ptr<LoggerRelay> CreateLoggerRelay() { return nullptr; }

}  // namespace hostside
