// PortSettings: the host's 20-byte serial line settings record, read at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>

struct PortSettings {
  int16_t port;  // port number from 0: 0 is COM1
  uint8_t unused2[2];
  uint32_t baudRate;  // bits per second
  uint8_t dataBits;   // data bits per character
  uint8_t unused9;
  int16_t stopBits;  // 2 selects two stop bits, anything else one
  uint8_t parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t unused13;
  int16_t timeout;  // receive time-out in milliseconds, widened with its sign
  uint8_t unused16[4];
};

static_assert(sizeof(PortSettings) == 20, "PortSettings is 20 bytes");
static_assert(offsetof(PortSettings, port) == 0, "PortSettings layout");
static_assert(offsetof(PortSettings, baudRate) == 4, "PortSettings layout");
static_assert(offsetof(PortSettings, dataBits) == 8, "PortSettings layout");
static_assert(offsetof(PortSettings, stopBits) == 10, "PortSettings layout");
static_assert(offsetof(PortSettings, parity) == 12, "PortSettings layout");
static_assert(offsetof(PortSettings, timeout) == 14, "PortSettings layout");
