// placeholder until implemented
#include "protocol/read_cycle.h"
int32_t ReadDevice(DriverState&, const PollBlock*) { return 0; }
void MarkTagsBad(const PollBlock&) {}
