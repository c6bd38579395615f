// placeholder until implemented
#include "protocol/decode.h"
void DecodeTags(const DriverState&, const PollBlock&, const uint8_t*) {}
