// g_DriverAtom: the module-wide global atom of the driver name, sent with every log line.
// 0 until the first driver object is constructed. Every construction writes it while other
// threads' log lines may read it (a host with a driver object per serial line), so it is an
// atomic; relaxed order is enough, as it carries only its own value.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint16_t> g_DriverAtom;
