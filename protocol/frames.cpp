// The meter's two requests, both function 3 (read registers): the poll of all 29 measurement
// registers and the fetch of the PT/CT ratios, with the ratio reply's check.
#include "protocol/frames.h"

#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "catalogue/register_table.h"
#include "platform/platform.h"
#include "protocol/crc16.h"
#include "serial/exchange.h"

namespace {

// Function codes: read registers, and the empty function of a request for no register.
constexpr uint8_t kReadRegisters = 0x03;
constexpr uint8_t kNoFunction = 0x00;
// The header bytes that the CRC of a request covers.
constexpr int32_t kRequestHeaderSize = kRequestSize - 2;
// The ratio request reads PT and CT; the meter answers within this wait.
constexpr uint16_t kRatioRegisterCount = 2;
constexpr uint32_t kRatioWaitMs = 1000;
// One read of the ratio reply takes at most this: the buffer less one byte.
constexpr uint32_t kRatioReadCapacity = kFrameBufferSize - 1;

// PutRequest: the 8 request bytes: address, function, first register and count (high byte
// first), then the CRC of the six, low byte first.
void PutRequest(uint8_t* frame, int32_t deviceAddress, uint8_t function, uint16_t first,
                uint16_t count) {
  frame[0] = static_cast<uint8_t>(deviceAddress & 0xFF);
  frame[1] = function;
  frame[2] = static_cast<uint8_t>(first >> 8);
  frame[3] = static_cast<uint8_t>(first & 0xFF);
  frame[4] = static_cast<uint8_t>(count >> 8);
  frame[5] = static_cast<uint8_t>(count & 0xFF);
  const uint16_t crc = Crc16(frame, kRequestHeaderSize);
  frame[6] = static_cast<uint8_t>(crc & 0xFF);
  frame[7] = static_cast<uint8_t>(crc >> 8);
}

// Word: the 16-bit value at offset, high byte first.
uint16_t Word(const uint8_t* frame, int32_t offset) {
  return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

// kRatioReplyGood: RatioReplyFault's answer for a reply that passes.
constexpr int32_t kRatioReplyGood = -1;

// RatioReplyFault: the error code of what is wrong with the ratio reply, kRatioReplyGood when
// nothing is: no byte at all is no response; a frame whose CRC fails is a check error, judged
// before its header, which a corrupted frame cannot vouch for; any other length, or a header
// that is not the asked meter's answer to function 3 with 4 data bytes, is a format error.
int32_t RatioReplyFault(const uint8_t* frame, int32_t received, int32_t deviceAddress) {
  if (received == 0) return ERR_NO_RESPONSE;
  if (received != kRatioReplySize) return ERR_REPLY_FORMAT;
  if (!TrailingCrcMatches(frame, kRatioReplySize - 2)) return ERR_CHECKSUM;
  const bool asked = frame[0] == (deviceAddress & 0xFF) && frame[1] == kReadRegisters &&
                     frame[2] == kRatioRegisterCount * 2;
  return asked ? kRatioReplyGood : ERR_REPLY_FORMAT;
}

}  // namespace

bool TrailingCrcMatches(const uint8_t* frame, int32_t length) {
  const uint16_t sent = static_cast<uint16_t>(frame[length] | frame[length + 1] << 8);
  return Crc16(frame, length) == sent;
}

int32_t FormatCommand(const PollBlock& block, uint8_t* buffer, int32_t* sendCount,
                      int32_t* expectCount) {
  if (LookupDeviceType(block.deviceName).registers == nullptr) return 1;
  if (block.rw != 0) return 1;  // no write requests are built
  const bool isPoll = block.type >= 0 && block.type < kRegisterCount;
  if (isPoll) *expectCount = kPollReplySize;
  *sendCount = kRequestSize;
  PutRequest(buffer, block.deviceAddress, isPoll ? kReadRegisters : kNoFunction, 0,
             isPoll ? static_cast<uint16_t>(kRegisterCount) : 0);
  return 1;
}

int32_t GetPtCt(DriverState& state, int32_t deviceAddress) {
  if (!IsCacheIndex(deviceAddress)) return 0;
  uint8_t frame[kFrameBufferSize] = {};
  PutRequest(frame, deviceAddress, kReadRegisters, kRatioRegister, kRatioRegisterCount);
  // A failed write has stored code 11; the reply's check below then keeps that code.
  const bool sent = SendData(state, frame, kRequestSize) >= 0;
  platform::Current().clock->Sleep(kRatioWaitMs);
  int32_t received = 0;
  ReadAvailable(state, frame, kRatioReadCapacity, &received);
  const int32_t fault = RatioReplyFault(frame, received, deviceAddress);
  if (fault != kRatioReplyGood) {
    if (sent) state.m_nLastError = fault;
    return 0;
  }
  state.m_PtRatio[deviceAddress] = Word(frame, 3);
  state.m_CtRatio[deviceAddress] = Word(frame, 5);
  return 1;
}
