// The meter's PT and CT ratios: fetched once per device address, by a request of its own
// and a fixed wait, into the driver state's caches.
#pragma once

#include <cstdint>

#include "state/driver_state.h"

// kRatioWaitMs: the wait between the ratio request and the one read of its reply.
constexpr uint32_t kRatioWaitMs = 1000;

// FetchRatios: sends the ratio request to the meter, waits 1000 ms, reads once and stores its
// PT and CT ratios in the caches; 1 when both were read. 0 when the write failed (code 11) or
// the reply is missing (7), not the asked meter's 9-byte answer (8) or fails its CRC (16).
// deviceAddress must be 0..255.
int32_t FetchRatios(DriverState& state, int32_t deviceAddress);
