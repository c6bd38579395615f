// The meter's frames: the request bytes, the poll request of a block, the trailing CRC and the
// register words of a reply.
#include "protocol/frames.h"

#include "catalogue/device_type.h"
#include "catalogue/register_table.h"
#include "protocol/crc16.h"

namespace {

// kNoFunction: the empty function of a request for no register.
constexpr uint8_t kNoFunction = 0x00;
// The header bytes that the CRC of a request covers.
constexpr int32_t kRequestHeaderSize = kRequestSize - 2;

}  // namespace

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

uint16_t RegisterWord(const uint8_t* reply, int32_t w) {
  const int32_t offset = kReplyHeaderSize + 2 * w;
  return static_cast<uint16_t>(reply[offset] << 8 | reply[offset + 1]);
}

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
