// The serial exchange: writing a request, taking what has arrived, and sending a frame and
// collecting its reply under the receive time-out.
#pragma once

#include <cstdint>

#include "state/driver_state.h"

// kReplyCap: the longest reply kept. kReplyBufferSize: the least a caller's buffer holds, the
// reply and a zero byte after it, all cleared before a reply is collected. kChunkSize: the most
// one read takes, a reply buffer's worth.
constexpr int32_t kReplyCap = 2047;
constexpr int32_t kReplyBufferSize = kReplyCap + 1;
constexpr int32_t kChunkSize = kReplyBufferSize;

// SendData: the number of bytes written; 0 for a count below 1; -1 with code 11 on failure.
int32_t SendData(DriverState& state, const uint8_t* buffer, int32_t count);

// ReadAvailable: 1 with the bytes already queued (at most capacity) in buffer, 0 when none.
int32_t ReadAvailable(DriverState& state, uint8_t* buffer, uint32_t capacity, int32_t* received);

// SendAndReceive: sends sendCount bytes from buffer and collects the reply into it (buffer of
// at least kReplyBufferSize bytes) until expectCount bytes or the cap; 0 with code 11 or 7 on
// failure. The log lines name the device deviceName ("(null)" for none).
int32_t SendAndReceive(DriverState& state, const char* deviceName, uint8_t* buffer,
                       int32_t sendCount, int32_t expectCount, int32_t* received);
