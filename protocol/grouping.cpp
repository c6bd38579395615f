// placeholder until implemented
#include "protocol/grouping.h"
int32_t CanJoinRequest(const PollBlock*, const TagAddress*) { return 1; }
int32_t TestLink(DriverState&, IDeviceDriver*, const char*, const TagAddress*) { return 0; }
