// Construction defaults of a driver object's state.
#include "state/driver_state.h"

#include <cstring>

DriverState::DriverState()
    : m_nLastError(-1), m_nRecvTimeout(1000), m_hComPort(platform::kInvalidPort), m_PortSettings() {
  std::memset(&m_PortSettings, 0, sizeof m_PortSettings);
  for (int i = 0; i < kRatioCacheSize; ++i) {
    m_PtRatio[i] = -1;
    m_CtRatio[i] = -1;
  }
}
