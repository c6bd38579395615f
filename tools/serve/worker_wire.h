// What passes between the gateway and a line's worker process, one JSON object a line: the
// line's settings down its standard input; polls and line states up its standard output. A
// report crosses whole (each value as its float's bits, each name as the driver's GBK bytes),
// so the gateway shows exactly what the driver gave the worker.
#pragma once

#include <string>

#include "tools/poll/poll_report.h"
#include "tools/serve/site_config.h"

namespace serve {

// WorkerMessage: one line from a worker.
struct WorkerMessage {
  enum class Kind { kPoll, kOpened, kOpenFailed, kLost, kUnknown };
  Kind kind = Kind::kUnknown;
  size_t meter = 0;       // kPoll: index in the line's meters
  double seconds = 0;     // kPoll: how long the poll took
  PollReport report;      // kPoll
  std::string detail;     // kOpenFailed, kLost: why
  long long retryMs = 0;  // kOpenFailed: when the worker tries again
};

std::string EncodeLineSetting(const LineSetting& line);
bool DecodeLineSetting(const std::string& text, LineSetting* line);

std::string EncodePoll(size_t meter, double seconds, const PollReport& report);
std::string EncodeLineState(WorkerMessage::Kind kind, const std::string& detail, long long retryMs);

// DecodeWorkerMessage: false for a line that is not a worker's message.
bool DecodeWorkerMessage(const std::string& text, WorkerMessage* message);

}  // namespace serve
