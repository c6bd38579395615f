// Why a poll failed, named from the driver's own log lines of that poll (and, where the lines
// say nothing, its error text): each cause has a stable key for JSON and CSV, an English
// account of what happened and what to check. A host sees only "not valid" or a failed call;
// the log tells no reply from a partial one, another address, an exception reply, a CRC error
// or the PT/CT ratio request. The outcome itself comes from the calls' results and the tags,
// never from the log: the lines only name it.
#pragma once

#include <string>
#include <vector>

#include "tools/poll/poll_plan.h"

// Reason: the outcome of one poll or open.
enum class Reason {
  kOk,              // values read
  kNoReply,         // no byte came back within the receive time-out, in each attempt
  kPartialReply,    // some bytes, fewer than the reply's 63
  kWrongAddress,    // a reply of another meter address
  kExceptionReply,  // the meter refused the request (function code with bit 7 set)
  kCrcError,        // the reply failed its CRC check
  kRejected,        // the driver marked the tags not valid, and its lines went elsewhere
  kRatioRequest,    // the poll was answered, the PT/CT ratio request was not
  kPortFault,       // the port refused the request (the write failed)
  kOpenFailed,      // the port could not be opened
  kWorkerDown,      // no poll came when one was due: the gateway's line worker ended or hangs
};

// Diagnosis: the reason with its account, "a partial reply of 5 bytes (63 expected)".
struct Diagnosis {
  Reason reason = Reason::kOk;
  std::string detail;  // English; empty for kOk
};

// ReasonKey: "ok", "no_reply", "partial_reply", "wrong_address", "exception_reply",
// "crc_error", "rejected", "ratio_request", "port_fault", "open_failed", "worker_down".
const char* ReasonKey(Reason reason);

// ReasonCheck: what the user should check for the reason; empty for kOk.
const char* ReasonCheck(Reason reason);

// kReasonCount: the reasons, kOk included, for tables indexed by Reason.
constexpr int kReasonCount = static_cast<int>(Reason::kWorkerDown) + 1;

// DiagnoseFromLog: the reason of a poll (ReadDevice, or TestLink's poll) from its outcome, named
// by the driver's log messages (GBK) where they came; errorText: GetErrorText afterwards (GBK).
// A rejected outcome whose messages did not come is kRejected, never ok. LineSession::Diagnose
// calls it with the messages that the session's log tap took.
Diagnosis DiagnoseFromLog(PollOutcome outcome, const std::vector<std::string>& lines,
                          const std::string& errorText);

// HexDumpBytes: the bytes of the driver's hex dump lines that follow the line at index
// header, up to the next line that is not a dump.
std::vector<int> HexDumpBytes(const std::vector<std::string>& lines, size_t header);
