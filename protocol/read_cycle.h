// The read cycle: one poll of one meter for the tags of a block.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"
#include "state/driver_state.h"

// kMaxAttempts: the attempts of a request in one poll; kRetryPauseMs: the pause after each
// failed one. A host that watches a poll (the gateway's runner) allows for both.
constexpr int kMaxAttempts = 3;
constexpr uint32_t kRetryPauseMs = 200;

// ReadDevice: slot 18; 1 when the poll completed (values written, or the tags marked not
// valid for a rejected reply), 0 when the meter did not answer or its ratios could not be read.
int32_t ReadDevice(DriverState& state, const PollBlock* block);

// MarkTagsBad: writes status 0 into every listed tag of a read block.
void MarkTagsBad(const PollBlock& block);
