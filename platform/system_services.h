// Private to platform/: the real service objects of this build, one per service file, which
// platform.cpp gathers into System().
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
