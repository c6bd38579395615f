// g_DriverAtom: the module-wide global atom of the driver name, sent with every log line.
// 0 until the first driver object is constructed.
#pragma once

#include <cstdint>

extern uint16_t g_DriverAtom;
