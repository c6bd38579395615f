// Request grouping and the link test.
#pragma once

#include <cstdint>

#include "catalogue/tag_address.h"
#include "driver/device_driver.h"
#include "driver/driver_state.h"
#include "protocol/poll_block.h"

// CanJoinRequest: slot 17; 1 when the block's request also serves the tag.
int32_t CanJoinRequest(const PollBlock* block, const TagAddress* address);

// TestLink: slot 19; reopens the port from m_PortSettings and polls the tag's meter through
// slot 18 of self with an empty tag list. Another device type than this driver's is not
// polled: 0 with code 10 once the port is open.
int32_t TestLink(DriverState& state, IDeviceDriver* self, const char* deviceType, const TagAddress* address);
