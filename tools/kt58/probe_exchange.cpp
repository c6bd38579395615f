// The raw probe's exchange: builds the function-3 request with the project's CRC, writes it
// with SendData, collects the reply with ReadAvailable until the frame it begins is complete
// (an exception reply with a good CRC, or a reply whose byte count is reached) or until the line
// is silent for the receive time-out, and says exactly what came back.
#include "tools/kt58/probe_exchange.h"

#include "log/log_channel.h"
#include "platform/platform.h"
#include "protocol/crc16.h"
#include "protocol/frames.h"
#include "serial/exchange.h"

namespace {

constexpr uint8_t kReadFunction = 0x03;
constexpr uint8_t kExceptionFlag = 0x80;
// kHeaderAndCrc: address, function and byte count, then the two CRC bytes.
constexpr size_t kHeaderAndCrc = 5;
// kIdleWaitMs: the wait between two empty looks at the input queue.
constexpr uint32_t kIdleWaitMs = 5;
// kLongestFrame: a Modbus RTU frame is at most 256 bytes; more is kept for the dump only.
constexpr size_t kLongestFrame = 256;

// FrameEnd: the length of the complete frame the bytes begin, or 0 while none is complete.
size_t FrameEnd(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderAndCrc) return 0;
  if ((bytes[1] & kExceptionFlag) != 0 && TrailingCrcMatches(bytes.data(), 3)) return kHeaderAndCrc;
  const size_t length = kHeaderAndCrc + bytes[2];
  return bytes[1] == kReadFunction && bytes.size() >= length ? length : 0;
}

// StillArriving: the bytes are the beginning of a frame that was cut short.
bool StillArriving(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderAndCrc) return true;
  return bytes[1] == kReadFunction && bytes.size() < kHeaderAndCrc + bytes[2];
}

// StillMissing: the fewest bytes that can complete the frame the bytes begin (the header and
// CRC until the header is there), which the wait may collect in one call.
uint32_t StillMissing(const std::vector<uint8_t>& bytes) {
  size_t length = kHeaderAndCrc;
  if (bytes.size() >= 3 && bytes[1] == kReadFunction) length += bytes[2];
  return bytes.size() < length ? static_cast<uint32_t>(length - bytes.size()) : 1;
}

// ClassifyFrame: a frame of length bytes with a good CRC, against the request.
ProbeReply ClassifyFrame(const std::vector<uint8_t>& request, ProbeReply reply, size_t length) {
  const std::vector<uint8_t>& frame = reply.bytes;
  const size_t count = static_cast<size_t>(request[4]) << 8 | request[5];
  if (frame[0] != request[0]) {
    reply.outcome = ProbeOutcome::kOtherAddress;
    reply.detail = frame[0];
  } else if (frame[1] == (kReadFunction | kExceptionFlag)) {
    reply.outcome = ProbeOutcome::kException;
    reply.detail = frame[2];
  } else if (frame[1] != kReadFunction || frame[2] != 2 * count ||
             length != kHeaderAndCrc + 2 * count) {
    reply.outcome = ProbeOutcome::kMalformed;
  } else {
    reply.outcome = ProbeOutcome::kAnswered;
    for (size_t i = 0; i < count; ++i)
      reply.words.push_back(static_cast<uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
  }
  return reply;
}

// DrainInput: drops what arrived before the request, as the read cycle does before a poll.
void DrainInput(DriverState& state) {
  uint8_t stale[kChunkSize];
  int32_t got = 0;
  while (ReadAvailable(state, stale, sizeof stale, &got) != 0) {
  }
}

// CollectReply: reads until the frame is complete (true) or the time-out passes with no chunk.
bool CollectReply(DriverState& state, std::vector<uint8_t>* bytes) {
  platform::Services& system = platform::Current();
  uint8_t chunk[kChunkSize];
  uint32_t start = system.clock->TickCount();
  while (state.m_nRecvTimeout >= 0 &&
         system.clock->TickCount() - start <= static_cast<uint32_t>(state.m_nRecvTimeout)) {
    int32_t length = 0;
    if (ReadAvailable(state, chunk, sizeof chunk, &length) == 0) {
      const uint32_t hold = static_cast<uint32_t>(state.m_nRecvTimeout);
      system.serial->WaitForInput(state.m_hComPort, {kIdleWaitMs, StillMissing(*bytes), hold});
      continue;
    }
    bytes->insert(bytes->end(), chunk, chunk + length);
    if (FrameEnd(*bytes) != 0) return true;
    if (bytes->size() > kChunkSize) return false;
    start = system.clock->TickCount();
  }
  return false;
}

}  // namespace

std::vector<uint8_t> ReadRequest(uint8_t address, uint16_t start, uint16_t count) {
  std::vector<uint8_t> request{address,
                               kReadFunction,
                               static_cast<uint8_t>(start >> 8),
                               static_cast<uint8_t>(start),
                               static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
  const uint16_t crc = Crc16(request.data(), static_cast<int32_t>(request.size()));
  request.push_back(static_cast<uint8_t>(crc));
  request.push_back(static_cast<uint8_t>(crc >> 8));
  return request;
}

ProbeReply ClassifyReply(const std::vector<uint8_t>& request, std::vector<uint8_t> bytes,
                         bool complete) {
  ProbeReply reply;
  reply.bytes = std::move(bytes);
  const std::vector<uint8_t>& got = reply.bytes;
  if (got.empty()) return reply;
  size_t length = complete ? FrameEnd(got) : 0;
  if (!complete && got.size() >= kHeaderAndCrc && got.size() <= kLongestFrame &&
      TrailingCrcMatches(got.data(), static_cast<int32_t>(got.size() - 2))) {
    length = got.size();
  }
  if (length == 0 && !complete && StillArriving(got)) {
    reply.outcome = ProbeOutcome::kPartial;
  } else if (length == 0 || !TrailingCrcMatches(got.data(), static_cast<int32_t>(length - 2))) {
    reply.outcome = ProbeOutcome::kBadCrc;
  } else {
    return ClassifyFrame(request, std::move(reply), length);
  }
  return reply;
}

ProbeReply ProbeRead(DriverState& state, uint8_t address, uint16_t start, uint16_t count) {
  DrainInput(state);
  const std::vector<uint8_t> request = ReadRequest(address, start, count);
  LogMessage("kt58 probe Send %d characters.", static_cast<int>(request.size()));
  LogHexDump(request.data(), static_cast<int32_t>(request.size()));
  if (SendData(state, request.data(), static_cast<int32_t>(request.size())) < 0) {
    ProbeReply reply;
    reply.outcome = ProbeOutcome::kPortFault;
    return reply;
  }
  std::vector<uint8_t> bytes;
  const bool complete = CollectReply(state, &bytes);
  LogMessage("kt58 probe receive %d Bytes%s", static_cast<int>(bytes.size()),
             bytes.empty() ? "." : ": ");
  LogHexDump(bytes.data(), static_cast<int32_t>(bytes.size()));
  return ClassifyReply(request, std::move(bytes), complete);
}

namespace {

// ExceptionName: the standard meaning of a Modbus exception code, or null.
const char* ExceptionName(uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return nullptr;
  }
}

}  // namespace

std::string DescribeOutcome(const ProbeReply& reply) {
  const std::string count = std::to_string(reply.bytes.size());
  switch (reply.outcome) {
    case ProbeOutcome::kAnswered:
      return "answered";
    case ProbeOutcome::kNoReply:
      return "no reply";
    case ProbeOutcome::kPartial:
      return "a partial reply of " + count + " bytes";
    case ProbeOutcome::kBadCrc:
      return "a reply of " + count + " bytes with a CRC error";
    case ProbeOutcome::kOtherAddress:
      return "a reply from another address (" + std::to_string(reply.detail) + ")";
    case ProbeOutcome::kException: {
      const char* name = ExceptionName(reply.detail);
      return "exception " + std::to_string(reply.detail) +
             (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    case ProbeOutcome::kMalformed:
      return "a reply of " + count + " bytes that does not fit the request";
    case ProbeOutcome::kPortFault:
      return "the request could not be written to the port";
  }
  return "?";
}
