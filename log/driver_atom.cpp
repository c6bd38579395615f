// The module-wide atom of the driver name; 0 until a driver object registers the name.
#include "log/driver_atom.h"

std::atomic<uint16_t> g_DriverAtom{0};
