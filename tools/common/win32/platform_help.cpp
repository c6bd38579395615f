// Only Win32 specific code: the help texts: ports are COMn, the registry is the system's.
#include "tools/common/platform_help.h"

const char kPortOptionHelp[] =
    "  --port NAME         the serial port: COM1, COM2, ... (COM3 is port number 2)\n";

const char kRegistrationPlatformHelp[] = "";
