// placeholder until implemented
#include "protocol/crc16.h"
uint16_t Crc16(const uint8_t*, int32_t) { return 0xFFFF; }
