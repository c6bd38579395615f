// The raw probe's exchange: builds the function-3 request with the project's CRC, writes it
// with SendData, collects the reply with ReadAvailable until the frame it begins is complete
// (an exception reply with a good CRC, or a reply whose byte count is reached) and the bytes
// after it have stopped, or until the line is silent for the receive time-out, and says exactly
// what came back, and what the driver makes of a ratio reply.
#include "tools/lineprobe/probe_exchange.h"

#include <cstdio>

#include "catalogue/error_codes.h"
#include "hostside/text_encoding.h"
#include "log/log_channel.h"
#include "platform/platform.h"
#include "protocol/crc16.h"
#include "protocol/frames.h"
#include "serial/exchange.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/modbus_exceptions.h"

namespace {

// kHeaderAndCrc: address, function and byte count, then the two CRC bytes.
constexpr size_t kHeaderAndCrc = 5;
// kIdleWaitMs: the wait between two empty looks at the input queue.
constexpr uint32_t kIdleWaitMs = 5;
// kLongestFrame: a Modbus RTU frame is at most 256 bytes; more is kept for the dump only.
constexpr size_t kLongestFrame = 256;
// kTrailingGapMs: the silence after a complete frame that ends the reply (at most the time-out):
// bytes after the frame are kept, since the driver's one read of a ratio reply takes them too.
constexpr int32_t kTrailingGapMs = 20;

// FrameEnd: the length of the complete frame the bytes begin, or 0 while none is complete: a
// short exception reply, or a function-3 reply, also one with the exception flag and a good CRC
// at the length its byte count gives.
size_t FrameEnd(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderAndCrc) return 0;
  const bool flagged = (bytes[1] & kExceptionFlag) != 0;
  if (flagged && TrailingCrcMatches(bytes.data(), 3)) return kHeaderAndCrc;
  const size_t length = kHeaderAndCrc + bytes[2];
  if ((bytes[1] & ~kExceptionFlag) != kReadRegisters || bytes.size() < length) return 0;
  if (flagged && !TrailingCrcMatches(bytes.data(), static_cast<int32_t>(length - 2))) return 0;
  return length;
}

// StillArriving: the bytes are the beginning of a frame that was cut short.
bool StillArriving(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderAndCrc) return true;
  return bytes[1] == kReadRegisters && bytes.size() < kHeaderAndCrc + bytes[2];
}

// StillMissing: the fewest bytes that can complete the frame the bytes begin (the header and
// CRC until the header is there), which the wait may collect in one call.
uint32_t StillMissing(const std::vector<uint8_t>& bytes) {
  size_t length = kHeaderAndCrc;
  if (bytes.size() >= 3 && bytes[1] == kReadRegisters) length += bytes[2];
  return bytes.size() < length ? static_cast<uint32_t>(length - bytes.size()) : 1;
}

// ClassifyFrame: a frame of length bytes with a good CRC, against the request.
ProbeReply ClassifyFrame(const std::vector<uint8_t>& request, ProbeReply reply, size_t length) {
  const std::vector<uint8_t>& frame = reply.bytes;
  const size_t count = static_cast<size_t>(request[4]) << 8 | request[5];
  if (frame[0] != request[0]) {
    reply.outcome = ProbeOutcome::kOtherAddress;
    reply.detail = frame[0];
  } else if ((frame[1] & kExceptionFlag) != 0 && length == kHeaderAndCrc) {
    reply.outcome = ProbeOutcome::kException;
    reply.detail = frame[2];
  } else if ((frame[1] & kExceptionFlag) != 0) {
    reply.outcome = ProbeOutcome::kLongException;
    reply.detail = frame[1];
  } else if (frame[1] != kReadRegisters || frame[2] != 2 * count ||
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

// Collected: what came back for a request.
struct Collected {
  std::vector<uint8_t> bytes;
  size_t byRatioRead = 0;  // of them, those in by the driver's read of a ratio reply
  bool complete = false;   // a frame was complete before the line went silent
};

// CollectReply: reads until the time-out passes with no chunk, or, once the frame is complete,
// until the trailing gap does. sentAt: the tick when the request was written.
Collected CollectReply(DriverState& state, uint32_t sentAt) {
  platform::Services& system = platform::Current();
  Collected got;
  uint8_t chunk[kChunkSize];
  const int32_t gap = state.m_nRecvTimeout < kTrailingGapMs ? state.m_nRecvTimeout : kTrailingGapMs;
  uint32_t quietSince = system.clock->TickCount();
  while (state.m_nRecvTimeout >= 0 &&
         system.clock->TickCount() - quietSince <=
             static_cast<uint32_t>(got.complete ? gap : state.m_nRecvTimeout)) {
    int32_t length = 0;
    if (ReadAvailable(state, chunk, sizeof chunk, &length) == 0) {
      const uint32_t hold = static_cast<uint32_t>(state.m_nRecvTimeout);
      system.serial->WaitForInput(state.m_hComPort,
                                  {kIdleWaitMs, got.complete ? 1 : StillMissing(got.bytes), hold});
      continue;
    }
    got.bytes.insert(got.bytes.end(), chunk, chunk + length);
    quietSince = system.clock->TickCount();
    if (quietSince - sentAt <= kDriverRatioWaitMs) got.byRatioRead = got.bytes.size();
    got.complete = got.complete || FrameEnd(got.bytes) != 0;
    if (got.bytes.size() > kChunkSize) break;
  }
  return got;
}

}  // namespace

std::vector<uint8_t> ReadRequest(uint8_t address, uint16_t start, uint16_t count) {
  std::vector<uint8_t> request{address,
                               kReadRegisters,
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
  const uint32_t sentAt = platform::Current().clock->TickCount();
  if (SendData(state, request.data(), static_cast<int32_t>(request.size())) < 0) {
    ProbeReply reply;
    reply.outcome = ProbeOutcome::kPortFault;
    return reply;
  }
  Collected got = CollectReply(state, sentAt);
  LogMessage("kt58 probe receive %d Bytes%s", static_cast<int>(got.bytes.size()),
             got.bytes.empty() ? "." : ": ");
  LogHexDump(got.bytes.data(), static_cast<int32_t>(got.bytes.size()));
  ProbeReply reply = ClassifyReply(request, std::move(got.bytes), got.complete);
  reply.byRatioRead = got.byRatioRead;
  return reply;
}

int DriverRatioCode(const ProbeReply& reply, uint8_t address) {
  if (reply.outcome == ProbeOutcome::kPortFault) return ERR_PORT_FAULT;
  const size_t count =
      reply.byRatioRead < reply.bytes.size() ? reply.byRatioRead : reply.bytes.size();
  if (count == 0) return ERR_NO_RESPONSE;
  if (count != static_cast<size_t>(kRatioReplySize)) return ERR_REPLY_FORMAT;
  const uint8_t* frame = reply.bytes.data();
  if (!TrailingCrcMatches(frame, kRatioReplySize - 2)) return ERR_CHECKSUM;
  const bool asked =
      frame[0] == address && frame[1] == kReadRegisters && frame[2] == 2 * kRatioCount;
  return asked ? kRatioAccepted : ERR_REPLY_FORMAT;
}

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
      const char* name = ModbusExceptionName(reply.detail);
      return "exception " + std::to_string(reply.detail) +
             (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    case ProbeOutcome::kLongException: {
      char function[8];
      std::snprintf(function, sizeof function, "%02X", reply.detail);
      return "an exception reply in the long form: function code " + std::string(function) +
             " in a frame of " + count + " bytes, a full reply's length";
    }
    case ProbeOutcome::kMalformed:
      return "a reply of " + count + " bytes that does not fit the request";
    case ProbeOutcome::kPortFault:
      return "the request could not be written to the port";
  }
  return "?";
}

std::string DescribeDriverRatioCode(int code) {
  if (code == kRatioAccepted) return "the driver keeps it";
  const DriverMessage& message = kDriverMessages[code];
  return "for the driver this is code " + std::to_string(code) + " (" +
         hostside::GbkToTerminal(message.text) + ", " + message.gloss +
         "): every poll of this meter fails with ratio_request";
}
