// Naming a poll's failure from the driver's log lines.
#include "tools/poll/poll_diagnosis.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hostside/text_encoding.h"
#include "log/log_texts.h"
#include "protocol/frames.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/modbus_exceptions.h"

namespace {

constexpr int kReplySize = 63;
constexpr size_t kExceptionReplySize = 5;
constexpr int kReadFunction = 3;
constexpr int kReplyDataBytes = 58;
constexpr size_t kMaxNoise = 16;  // noise longer than this is not looked for

// ReasonText: the key and the check of one reason, in Reason order.
struct ReasonText {
  const char* key;
  const char* check;
};

const ReasonText kReasonTexts[kReasonCount] = {
    {"ok", ""},
    {"no_reply",
     "check the meter's address (--address), that --baud, --parity, --data-bits and --stop-bits "
     "match the "
     "meter's settings, the wiring (A and B swapped? common ground?) and the meter's power, and "
     "that --timeout "
     "leaves the meter time to answer"},
    {"partial_reply",
     "the meter began to answer: check that --baud matches the meter, the line for noise and "
     "reflections "
     "(termination), and that --timeout leaves time for the whole reply"},
    {"wrong_address",
     "check that no other meter on the line has this address, and the line for noise before the "
     "reply"},
    {"exception_reply",
     "the meter refused the request: check that it is a KT58_2M and that it is not busy"},
    {"crc_error",
     "check the line for noise, the wiring and its common ground, and the termination"},
    {"rejected",
     "read why in that logger ('kt58 log' or the host's logger), or close it and read again"},
    {"ratio_request",
     "the meter answered the poll but not the request for its PT and CT ratios (registers 89 and "
     "90): check "
     "the meter's model and firmware, and the line for noise"},
    {"port_fault",
     "the port refused the request: check that the adapter is still plugged in, or that the "
     "device server is on and reachable"},
    {"open_failed", "check the port's name (--port) and that no other program holds it"},
    {"worker_down", "read the gateway's stderr for why its line worker ended or hangs"},
};

bool Contains(const std::string& line, std::string_view text) {
  return line.find(text) != std::string::npos;
}

// LastMessage: the index of the last line holding text, or lines.size().
size_t LastMessage(const std::vector<std::string>& lines, std::string_view text) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (Contains(lines[i], text)) return i;
  }
  return lines.size();
}

bool IsDumpMessage(const std::string& line) {
  if (line.empty() || line.size() % 3 != 0) return false;
  for (size_t i = 0; i < line.size(); i += 3) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) ||
        !std::isxdigit(static_cast<unsigned char>(line[i + 1])) || line[i + 2] != ' ') {
      return false;
    }
  }
  return true;
}

std::string ExceptionDetail(int code) {
  const char* name = ModbusExceptionName(code);
  if (name == nullptr) name = "an unknown code";
  char text[96];
  std::snprintf(text, sizeof text, "an exception reply, code %02X (%s)", code, name);
  return text;
}

// Attempts: "3 attempts", the count of lines holding text (one per attempt that ended so).
std::string Attempts(const std::vector<std::string>& lines, std::string_view text) {
  size_t count = 0;
  for (const std::string& line : lines) count += Contains(line, text);
  return std::to_string(count) + (count == 1 ? " attempt" : " attempts");
}

// Partial: the last attempt's "time out, but receive N chars" line; a 5-byte exception reply is
// named as one.
Diagnosis Partial(const std::vector<std::string>& lines, size_t at) {
  const std::vector<int> bytes = HexDumpBytes(lines, at);
  if (bytes.size() == kExceptionReplySize && (bytes[1] & kExceptionFlag) != 0) {
    return {Reason::kExceptionReply, ExceptionDetail(bytes[2]) + " (the short form, 5 bytes)"};
  }
  const std::string_view mark = LogMark(kLogPartialReply);
  const size_t count = lines[at].find(mark);
  const int received = count != std::string::npos
                           ? std::atoi(lines[at].c_str() + count + mark.size())
                           : static_cast<int>(bytes.size());
  return {Reason::kPartialReply, "a partial reply of " + std::to_string(received) + " bytes (" +
                                     std::to_string(kReplySize) + " expected)"};
}

// NoiseBefore: how many bytes come before the meter's own reply header (address, function 3,
// 58 data bytes) in the reply, or 0 when it is not there.
size_t NoiseBefore(const std::vector<int>& bytes, int address) {
  for (size_t at = 1; at + 2 < bytes.size() && at <= kMaxNoise; ++at) {
    if (bytes[at] == address && bytes[at + 1] == kReadFunction && bytes[at + 2] == kReplyDataBytes)
      return at;
  }
  return 0;
}

// OtherAddress: the driver's "ADDR Error."; when the meter's own reply follows a few bytes,
// those bytes were noise on the line rather than another meter.
Diagnosis OtherAddress(const std::vector<std::string>& lines, const std::vector<int>& reply) {
  const size_t send = LastMessage(lines, LogMark(kLogSend));
  const std::vector<int> request =
      send < lines.size() ? HexDumpBytes(lines, send) : std::vector<int>();
  const size_t noise = request.empty() ? 0 : NoiseBefore(reply, request[0]);
  if (noise > 0) {
    return {Reason::kWrongAddress, std::to_string(noise) +
                                       " bytes of noise before the reply, which the driver took "
                                       "for a reply from another address"};
  }
  const std::string from = reply.empty() ? "" : " (" + std::to_string(reply[0]) + ")";
  return {Reason::kWrongAddress, "a reply from another address" + from};
}

bool IsRejected(const std::vector<std::string>& lines) {
  for (const char* rejection : {kLogAddressError, kLogNakError, kLogCrcError}) {
    if (LastMessage(lines, LogMark(rejection)) < lines.size()) return true;
  }
  return false;
}

// Rejected: a reply the driver turned down, by its line.
Diagnosis Rejected(const std::vector<std::string>& lines) {
  const size_t reply = LastMessage(lines, LogMark(kLogReply));
  const std::vector<int> bytes =
      reply < lines.size() ? HexDumpBytes(lines, reply) : std::vector<int>();
  if (LastMessage(lines, LogMark(kLogAddressError)) < lines.size())
    return OtherAddress(lines, bytes);
  if (LastMessage(lines, LogMark(kLogNakError)) < lines.size()) {
    char function[80];
    std::snprintf(function, sizeof function,
                  "an exception reply, function code %02X (the long form, 63 bytes)",
                  bytes.size() > 1 ? bytes[1] : 0);
    return {Reason::kExceptionReply, function};
  }
  return {Reason::kCrcError, "a reply that failed its CRC check"};
}

// kMessagesElsewhere: the detail of a rejected reply whose lines did not come to the tool.
constexpr char kMessagesElsewhere[] =
    "the driver rejected the reply (every tag not valid); its log lines, which say why, went to "
    "another logger window";

bool HasCode(const DriverMessage* message, const char* code) {
  return message != nullptr && std::strcmp(message->codes, code) == 0;
}

// Ratio: the ratio request failed; the driver's code names why when it is one of the request's.
Diagnosis Ratio(const std::string& errorText) {
  const DriverMessage* message = FindDriverMessage(errorText);
  std::string detail = "no valid answer to the PT/CT ratio request";
  static const char* const kRatioCodes[] = {"7", "8", "11", "16"};
  for (const char* code : kRatioCodes) {
    if (HasCode(message, code)) detail += std::string(": ") + message->gloss;
  }
  return {Reason::kRatioRequest, detail};
}

// FromErrorText: a failed call whose lines name nothing (the log was not ours to take): the
// driver's stored code tells.
Diagnosis FromErrorText(const std::string& errorText) {
  const DriverMessage* message = FindDriverMessage(errorText);
  const std::string said =
      message != nullptr ? std::string(message->gloss) : hostside::GbkToTerminal(errorText);
  if (HasCode(message, "11")) return {Reason::kPortFault, said};
  if (HasCode(message, "5")) return {Reason::kOpenFailed, said};
  if (HasCode(message, "8") || HasCode(message, "16"))
    return Ratio(errorText);  // only its request stores them
  return {Reason::kNoReply, "no reply (" + said + ")"};
}

}  // namespace

const char* ReasonKey(Reason reason) { return kReasonTexts[static_cast<int>(reason)].key; }

const char* ReasonCheck(Reason reason) { return kReasonTexts[static_cast<int>(reason)].check; }

std::vector<int> HexDumpBytes(const std::vector<std::string>& lines, size_t header) {
  std::vector<int> bytes;
  for (size_t i = header + 1; i < lines.size() && IsDumpMessage(lines[i]); ++i) {
    for (size_t at = 0; at < lines[i].size(); at += 3)
      bytes.push_back(std::stoi(lines[i].substr(at, 2), nullptr, 16));
  }
  return bytes;
}

Diagnosis DiagnoseFromLog(PollOutcome outcome, const std::vector<std::string>& lines,
                          const std::string& errorText) {
  if (LastMessage(lines, LogMark(kLogSendFailed)) < lines.size())
    return {Reason::kPortFault, "the write to the port failed"};
  if (outcome != PollOutcome::kNoAnswer && IsRejected(lines)) return Rejected(lines);
  if (outcome == PollOutcome::kRejected) return {Reason::kRejected, kMessagesElsewhere};
  if (outcome == PollOutcome::kValues) return {};
  if (LastMessage(lines, LogMark(kLogRatioError)) < lines.size()) return Ratio(errorText);
  const size_t partial = LastMessage(lines, LogMark(kLogPartialReply));
  const size_t silent = LastMessage(lines, LogMark(kLogNoData));
  if (partial < lines.size() && (silent == lines.size() || partial > silent))
    return Partial(lines, partial);
  if (silent < lines.size())
    return {Reason::kNoReply,
            "no reply within the receive time-out, in " + Attempts(lines, LogMark(kLogNoData))};
  return FromErrorText(errorText);
}
