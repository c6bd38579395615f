// The meter's frames: their sizes, the 8-byte function-3 request, the poll request of a block,
// the trailing CRC and the register words of a reply.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"

// Frame sizes of the meter protocol.
constexpr int32_t kRequestSize = 8;
constexpr int32_t kPollReplySize = 63;
constexpr int32_t kRatioReplySize = 9;
// kReplyHeaderSize: address, function code and byte count come before register word 0.
constexpr int32_t kReplyHeaderSize = 3;
// kFrameBufferSize: a frame buffer of the read cycle, larger than the exchange's reply buffer.
constexpr int32_t kFrameBufferSize = 2064;
// kReadRegisters: the function code of both requests.
constexpr uint8_t kReadRegisters = 0x03;
// kExceptionFlag: the bit of a reply's function code that marks a Modbus exception reply.
constexpr uint8_t kExceptionFlag = 0x80;
// The ratio registers: PT at 89 (0x59), CT at 90.
constexpr uint16_t kRatioRegister = 0x0059;

// FormatCommand: writes the poll request of the block into buffer (all zero on entry) and
// sets *sendCount and *expectCount (both 0 on entry) as far as the block allows; returns 1.
int32_t FormatCommand(const PollBlock& block, uint8_t* buffer, int32_t* sendCount,
                      int32_t* expectCount);

// TrailingCrcMatches: the Crc16 of the first length bytes of frame equals the two bytes after
// them, low byte first (length >= 0; frame holds length + 2 bytes).
bool TrailingCrcMatches(const uint8_t* frame, int32_t length);

// PutRequest: the 8 request bytes into frame: the low byte of deviceAddress, function, first
// register and count (high byte first), then the CRC of the six, low byte first.
void PutRequest(uint8_t* frame, int32_t deviceAddress, uint8_t function, uint16_t first,
                uint16_t count);

// RegisterWord: register word w of a function-3 reply (after its header), high byte first.
uint16_t RegisterWord(const uint8_t* reply, int32_t w);
