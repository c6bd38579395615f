// Private to platform/: the real service objects of this build, one per service file.
#pragma once

#include "platform/platform.h"

namespace platform {

SerialPort& SystemSerialPort();
Clock& SystemClock();
Atoms& SystemAtoms();
LoggerEndpoint& SystemLoggerEndpoint();
Registry& SystemRegistry();
Paths& SystemPaths();
MessageDialog& SystemMessageDialog();
Files& SystemFiles();

}  // namespace platform
