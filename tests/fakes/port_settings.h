// The tests' one builder of the host's port settings record.
#pragma once

#include <cstdint>
#include <cstring>

#include "contract/port_settings.h"

namespace fakes {

// Settings: a zero-filled record for port number `port` (COM<port + 1>), 9600 baud 8N1 and a
// receive time-out of 1000 ms unless told otherwise.
inline PortSettings Settings(int16_t port, uint32_t baud = 9600, uint8_t dataBits = 8,
                             int16_t stopBits = 1, uint8_t parity = 0, int16_t timeout = 1000) {
  PortSettings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.port = port;
  settings.baudRate = baud;
  settings.dataBits = dataBits;
  settings.stopBits = stopBits;
  settings.parity = parity;
  settings.timeout = timeout;
  return settings;
}

}  // namespace fakes
