// placeholder until implemented
#include "serial/port.h"
int32_t OpenPort(DriverState&, const PortSettings*) { return 0; }
int32_t OpenComm(DriverState&, const PortSettings&) { return 0; }
int32_t ClosePort(DriverState&) { return 1; }
