// The serial port: opening, configuring and closing the driver object's one line.
#pragma once

#include <cstdint>

#include "contract/port_settings.h"
#include "state/driver_state.h"

// OpenPort: slot 15; copies the settings into m_PortSettings, then OpenComm on the copy.
int32_t OpenPort(DriverState& state, const PortSettings* settings);

// OpenComm: opens and configures the port the settings name; 1, or 0 with code 5.
int32_t OpenComm(DriverState& state, const PortSettings& settings);

// ClosePort: slot 16; 1 when no port was open, otherwise the result of closing the handle.
int32_t ClosePort(DriverState& state);
