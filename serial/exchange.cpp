// placeholder until implemented
#include "serial/exchange.h"
int32_t SendData(DriverState&, const uint8_t*, int32_t) { return -1; }
int32_t ReadAvailable(DriverState&, uint8_t*, uint32_t, int32_t* received) { if (received) *received = 0; return 0; }
int32_t SendAndReceive(DriverState&, const PollBlock&, uint8_t*, int32_t, int32_t, int32_t*) { return 0; }
