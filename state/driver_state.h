// DriverState: the fields of a driver object that outlive a single call. The subsystems work
// on this record; the COM object (driver_object.h) carries it after its base.
#pragma once

#include <cstdint>

#include "contract/port_settings.h"
#include "platform/serial_port.h"

// kRatioCacheSize: one PT and one CT entry per device address 0..255.
constexpr int kRatioCacheSize = 256;

// IsCacheIndex: the device address has an entry in the ratio caches.
constexpr bool IsCacheIndex(int32_t deviceAddress) {
  return deviceAddress >= 0 && deviceAddress < kRatioCacheSize;
}

struct DriverState {
  DriverState();

  int32_t m_nLastError;                // code of the latest failure; -1 until one happens
  int32_t m_nRecvTimeout;              // receive time-out of the exchange, milliseconds
  platform::PortHandle m_hComPort;     // the open port, or kInvalidPort
  PortSettings m_PortSettings;         // copy of the latest OpenPort settings
  int32_t m_PtRatio[kRatioCacheSize];  // PT ratio per device address; -1 not fetched
  int32_t m_CtRatio[kRatioCacheSize];  // CT ratio per device address; -1 not fetched
};
