// placeholder until implemented
#include "protocol/frames.h"
int32_t FormatCommand(const PollBlock&, uint8_t*, int32_t*, int32_t*) { return 1; }
int32_t GetPtCt(DriverState&, int32_t) { return 0; }
