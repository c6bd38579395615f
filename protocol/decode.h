// Value decoding: the scaled engineering value of each tag from a validated poll reply.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"
#include "state/driver_state.h"

// DecodeTags: writes the value of every listed tag whose registerIndex is 0..28, from the
// reply in frame and the CT ratio of the block's device address.
void DecodeTags(const DriverState& state, const PollBlock& block, const uint8_t* frame);
