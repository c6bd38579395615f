// What passes between the gateway and a line's worker process. Down its standard input: the
// line's settings, one JSON line. Up its standard output: one ordered channel of frames,
// pkt-line-like: eight hex digits that give the payload's length alone (git's pkt-line counts
// its own four digits in its length), then the payload, a JSON object with its kind. A poll
// carries the driver's log lines its diagnosis took (each with the time it came and its GBK
// bytes), so a poll and its lines arrive together and in order; the line's events (opened,
// could not open, lost) carry the lines of the open. A report crosses whole (each value as its
// float's bits, each name as the driver's GBK bytes), so the gateway shows exactly what the
// driver gave the worker.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/gateway/site/site_config.h"
#include "tools/poll/poll_report.h"

namespace gateway {

// kMaxFramePayload: the longest payload a frame may declare; a longer one is refused.
constexpr size_t kMaxFramePayload = 16u << 20;

// FramePayload: the frame of a payload.
std::string FramePayload(const std::string& payload);

// FrameReader: the bytes of the channel as they come, cut into payloads.
class FrameReader {
 public:
  enum class Status { kPayload, kWanting, kBad };

  void Append(const char* bytes, size_t size) { pending_.append(bytes, size); }

  // Next: kPayload with the next whole payload; kWanting while its bytes have not all come;
  // kBad when the bytes are not a frame (its length is not hex or is too long).
  Status Next(std::string* payload);

  // pending: bytes of a frame begun and not ended (at the channel's end: a truncated frame).
  size_t pending() const { return pending_.size() - start_; }

 private:
  std::string pending_;
  size_t start_ = 0;  // where the next frame begins in pending_
};

// WorkerLogMessage: a driver log line as the worker's tap took it.
struct WorkerLogMessage {
  int64_t timeMs = 0;  // when the tap took it, Unix milliseconds
  std::string bytes;   // GBK, as the driver sent it
};

// WorkerMessage: one message of a worker.
struct WorkerMessage {
  enum class Kind { kPoll, kLine, kTap };
  enum class LineState { kOpened, kOpenFailed, kLost };

  Kind kind = Kind::kPoll;
  std::vector<WorkerLogMessage> log;  // the driver's lines that came before it
  long long nextMs = 0;               // how long until the worker's next poll begins

  // kPoll: one meter's poll.
  size_t meter = 0;          // index in the line's meters
  double seconds = 0;        // how long the poll took
  PollReport report;         //
  long long backoffMs = 0;   // how long the meter waits before its next try beyond the interval
  double roundSeconds = -1;  // the poll ended a round that took this long; -1: it did not
  bool overran = false;      // that round took longer than the interval

  // kLine: the line opened, could not be opened (retried in nextMs) or was lost.
  LineState state = LineState::kOpened;
  std::string detail;  // kLine: why; kTap: the directory of the worker's log name
};

std::string EncodeLineSetting(const LineSetting& line);
bool DecodeLineSetting(const std::string& text, LineSetting* line);

// EncodeMessage: the message's frame.
std::string EncodeMessage(const WorkerMessage& message);

// DecodeMessage: a payload into *message; false, with why in *error, for a payload that is
// not a worker's message (not JSON, an unknown kind, a field missing or of another type).
bool DecodeMessage(const std::string& payload, WorkerMessage* message, std::string* error);

}  // namespace gateway
