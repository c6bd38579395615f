// Only generic POSIX code: the help texts: device paths and device servers name ports too, the
// registry is a file.
#include "tools/common/platform_help.h"

const char kPortOptionHelp[] =
    "  --port NAME         the serial port: COM1, COM2, ... (COM3 is port number 2: KT58_COM3,\n"
    "                      else /dev/ttyS2), a device path such as /dev/ttyUSB0 or\n"
    "                      /dev/serial/by-id/..., or a device server's port: tcp://HOST:PORT\n"
    "                      (raw) or rfc2217://HOST:PORT (which takes the line settings)\n";

const char kRegistrationPlatformHelp[] =
    "Natively the registry is a file (KT58_REGISTRY, else ~/.config/kt58/registry) and message\n"
    "boxes go to stderr.\n";
