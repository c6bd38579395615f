// Crc16: the CRC-16 of Modbus RTU frames (CRC-16/MODBUS: reflected polynomial 0xA001,
// initial value 0xFFFF, no final XOR). In a frame it follows the covered bytes, low byte first.
#pragma once

#include <cstdint>

// Crc16: the CRC of length bytes; 0xFFFF for a length of 0 or less.
uint16_t Crc16(const uint8_t* bytes, int32_t length);
