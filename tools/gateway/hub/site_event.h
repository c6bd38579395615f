// What the lines of a site produce and the hub fans out: a meter's poll with the meter's
// figures after it, a driver log line, and a line's notable events (opened, lost, restarted).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/poll/poll_diagnosis.h"
#include "tools/poll/poll_report.h"

namespace gateway {

// MeterInfo: a meter of the site as its metrics, topics and pages name it.
struct MeterInfo {
  std::string line;  // the line's name
  std::string port;
  int address = 0;
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
};

// kLatencyBuckets: the upper bounds, in seconds, of the poll duration histogram.
constexpr std::array<double, 10> kLatencyBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// MeterFigures: a meter's counts since the gateway started.
struct MeterFigures {
  uint64_t polls = 0;
  std::array<uint64_t, kReasonCount> byReason{};           // indexed by Reason
  std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // polls at most that long, each
  double secondsSum = 0;
  double lastSeconds = 0;
  double lastSuccess = 0;  // Unix time of the last good poll; 0: none yet

  // Add: one poll's outcome and duration, ending at Unix time now.
  void Add(Reason reason, double seconds, double now);
};

// LineFigures: a line's rounds since the gateway started, over all its workers.
struct LineFigures {
  uint64_t rounds = 0;
  uint64_t overruns = 0;        // rounds that took longer than the line's interval
  double lastRoundSeconds = 0;  // how long the last round took
};

// MeterEnergy: a meter's energy counters after the poll, integrated from its powers by the
// line's runner (store/energy.h), for the publishers; they go on from the store's at a start.
struct MeterEnergy {
  bool counted = false;  // false: the counters were not kept for this snapshot
  double activeKwh = 0;
  double reactiveKvarh = 0;
  double unmeasuredSeconds = 0;  // the spans no energy was counted for
};

// MeterSnapshot: a meter after a poll: the poll's report and the figures that include it, with
// its line's figures as of that poll.
struct MeterSnapshot {
  size_t meter = 0;  // index in the site's meter list
  PollReport report;
  MeterFigures figures;
  double backoffSeconds = 0;  // between the meter's tries while it backs off; 0: every round
  uint64_t sequence = 0;      // the line's count of snapshots: the highest is its latest
  LineFigures line;
  MeterEnergy energy;
};

// SiteEvent: one item for the publishers.
struct SiteEvent {
  enum class Kind { kPoll, kLog, kLine };
  static constexpr int kKinds = static_cast<int>(Kind::kLine) + 1;  // the count of kinds
  Kind kind = Kind::kLine;
  std::shared_ptr<const MeterSnapshot> snapshot;  // kPoll
  std::string line;                               // kLog, kLine: the line's name
  int64_t timeMs = 0;  // kLog: when the log line was taken; kLine: when it happened; Unix ms
  std::string text;    // kLog: the line with its English gloss (UTF-8); kLine: what happened
};

// UnixNow: the wall-clock time in seconds.
double UnixNow();

}  // namespace gateway
