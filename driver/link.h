// The link test of slot 19: the driver's orchestration of a reopen and one poll through the
// object's own interface.
#pragma once

#include <cstdint>

#include "contract/device_driver.h"
#include "contract/tag_address.h"
#include "state/driver_state.h"

// TestLink: slot 19; reopens the port from m_PortSettings and polls the tag's meter through
// slot 18 of self with an empty tag list. For another device type than this driver's the poll
// sends nothing, and the link test answers 0 with code 10.
int32_t TestLink(DriverState& state, IDeviceDriver* self, const char* deviceType,
                 const TagAddress* address);
