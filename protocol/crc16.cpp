// CRC-16/MODBUS, bit by bit: the frames are short (8 to 63 bytes), and this form is the one
// the protocol documents, so it is kept over a table.
#include "protocol/crc16.h"

uint16_t Crc16(const uint8_t* bytes, int32_t length) {
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                       : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}
