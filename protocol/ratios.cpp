// Fetching the meter's PT/CT ratios: one function-3 request for registers 89 and 90, a fixed
// wait, one read of what came, and the check of that 9-byte reply.
#include "protocol/ratios.h"

#include "catalogue/error_codes.h"
#include "platform/platform.h"
#include "protocol/frames.h"
#include "serial/exchange.h"

namespace {

// The ratio request reads PT and CT.
constexpr uint16_t kRatioRegisterCount = 2;
// One read of the ratio reply takes at most this: the buffer less one byte.
constexpr uint32_t kRatioReadCapacity = kFrameBufferSize - 1;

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

int32_t FetchRatios(DriverState& state, int32_t deviceAddress) {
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
  state.m_PtRatio[deviceAddress] = RegisterWord(frame, 0);
  state.m_CtRatio[deviceAddress] = RegisterWord(frame, 1);
  return 1;
}
