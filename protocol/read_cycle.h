// The read cycle: one poll of one meter for the tags of a block.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"
#include "state/driver_state.h"

// ReadDevice: slot 18; 1 when the poll completed (values written, or the tags marked not
// valid for a rejected reply), 0 when the meter did not answer or its ratios could not be read.
int32_t ReadDevice(DriverState& state, const PollBlock* block);

// MarkTagsBad: writes status 0 into every listed tag of a read block.
void MarkTagsBad(const PollBlock& block);
