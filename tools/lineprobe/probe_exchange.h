// The raw probe: one Modbus function-3 request for a range of holding registers, sent straight
// over the serial layer (no driver object, no retries, no ratio request) and its reply
// collected until the frame is complete and the line falls silent, or until it stays silent for
// the time-out. The reply is classified exactly, so that an integrator sees what the meter said,
// not what a host made of it; a reply to the ratio request is also judged by the driver's rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/driver_state.h"

// kProbeMaxCount: the most registers one function-3 request may ask for.
constexpr int kProbeMaxCount = 125;

// ProbeOutcome: what came back for one request.
enum class ProbeOutcome {
  kAnswered,       // a well-formed reply with the words asked for
  kNoReply,        // nothing within the time-out
  kPartial,        // some bytes, then silence before the frame was complete
  kBadCrc,         // a complete frame whose CRC does not match
  kOtherAddress,   // a valid frame from another address
  kException,      // a valid exception reply (function 0x83), the 5-byte form
  kLongException,  // a valid frame with the exception flag and a full reply's length
  kMalformed,      // a valid frame of another function or length than asked for
  kPortFault,      // the request could not be written
};

// ProbeReply: the outcome with the bytes received and, when answered, the words.
struct ProbeReply {
  ProbeOutcome outcome = ProbeOutcome::kNoReply;
  std::vector<uint8_t> bytes;   // every byte received for this request
  std::vector<uint16_t> words;  // kAnswered: the registers, in order
  // kException: the exception code; kLongException: the function code; kOtherAddress: the
  // address.
  uint8_t detail = 0;
  size_t byRatioRead = 0;  // the bytes in by the driver's one read, 1000 ms after the request
};

// kRatioStart, kRatioCount: the registers of the driver's ratio request, PT then CT.
constexpr uint16_t kRatioStart = 89;
constexpr uint16_t kRatioCount = 2;

// kDriverRatioWaitMs: how long after its ratio request the driver reads the reply, once.
constexpr uint32_t kDriverRatioWaitMs = 1000;

// kRatioAccepted: DriverRatioCode's answer for a ratio reply that the driver keeps.
constexpr int kRatioAccepted = -1;

// ReadRequest: the 8-byte request for count registers from start at a bus address.
std::vector<uint8_t> ReadRequest(uint8_t address, uint16_t start, uint16_t count);

// ProbeRead: drains stale input, sends the request on the state's open port and collects the
// reply under the state's receive time-out (restarted by every chunk, as the exchange does).
ProbeReply ProbeRead(DriverState& state, uint8_t address, uint16_t start, uint16_t count);

// ClassifyReply: the outcome of the bytes received for a request; complete tells whether the
// frame's own length was reached before the line went silent.
ProbeReply ClassifyReply(const std::vector<uint8_t>& request, std::vector<uint8_t> bytes,
                         bool complete);

// DescribeOutcome: one line's text: "no reply", "a partial reply of 3 bytes", "exception 2
// (illegal data address)", ...
std::string DescribeOutcome(const ProbeReply& reply);

// DriverRatioCode: what the driver makes of this reply to its ratio request from the address:
// it takes the bytes of its one read (byRatioRead) and keeps them only when they are exactly 9,
// with the address, function 3, byte count 4 and a good CRC (kRatioAccepted). Otherwise its
// poll fails with the code it stores: 7 nothing came, 16 nine bytes with a bad CRC, 8 any other
// reply, 11 the request could not be written.
int DriverRatioCode(const ProbeReply& reply, uint8_t address);

// DescribeDriverRatioCode: "the driver keeps it", or what the driver does with the reply:
// "for the driver this is code 8 (数据返回格式错, format of the returned data wrong): every poll
// of this meter fails with ratio_request".
std::string DescribeDriverRatioCode(int code);
