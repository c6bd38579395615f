// The meter's frames: the poll request of a block and the PT/CT ratio request.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"
#include "state/driver_state.h"

// Frame sizes of the meter protocol.
constexpr int32_t kRequestSize = 8;
constexpr int32_t kPollReplySize = 63;
constexpr int32_t kRatioReplySize = 9;
constexpr int32_t kFrameBufferSize = 2064;
// The ratio registers: PT at 89 (0x59), CT at 90.
constexpr uint16_t kRatioRegister = 0x0059;

// FormatCommand: writes the poll request of the block into buffer (all zero on entry) and
// sets *sendCount and *expectCount (both 0 on entry) as far as the block allows; returns 1.
int32_t FormatCommand(const PollBlock& block, uint8_t* buffer, int32_t* sendCount,
                      int32_t* expectCount);

// TrailingCrcMatches: the Crc16 of the first length bytes of frame equals the two bytes after
// them, low byte first (length >= 0; frame holds length + 2 bytes).
bool TrailingCrcMatches(const uint8_t* frame, int32_t length);

// GetPtCt: sends the ratio request to the meter and stores its PT and CT ratios in the caches;
// 1 when both were read. 0 when the write failed (code 11) or the reply is missing (7), not
// the asked meter's 9-byte answer (8) or fails its CRC (16). deviceAddress must be 0..255.
int32_t GetPtCt(DriverState& state, int32_t deviceAddress);
