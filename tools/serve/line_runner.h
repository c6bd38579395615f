// A line of the site as the gateway runs it: a thread that starts the line's worker process,
// feeds its polls and log lines to the hub as site events (with each meter's figures kept
// here) in batches, a poll with the log lines before it, says on stderr what changes (a line opened
// or lost, a meter failing or answering again), and starts the worker again, backing off from 1 s
// to 30 s, when it ends by itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/serve/hub.h"
#include "tools/serve/site_config.h"
#include "tools/serve/worker_wire.h"

namespace serve {

class LineRunner {
 public:
  // firstMeter: the index of the line's first meter in the site's meter list.
  LineRunner(const LineSetting& line, size_t firstMeter, std::string executable, Hub* hub)
      : line_(line),
        firstMeter_(firstMeter),
        executable_(std::move(executable)),
        hub_(hub),
        figures_(line.meters.size()),
        reasons_(line.meters.size(), -1) {}
  ~LineRunner() { Join(); }
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  void Start();

  // Stop: asks the worker to end after its poll under way (SIGTERM); Join waits for it.
  void Stop();
  void Join();

 private:
  void Run();
  bool Spawn();
  void Pump();
  void OnOutput(const std::string& text);
  void OnError(const std::string& text);
  void OnPoll(WorkerMessage& message);
  void OnState(const WorkerMessage& message);
  void Reap();
  void Say(const std::string& text);
  void PublishLine(const std::string& text);
  void Queue(SiteEvent&& event);
  void Flush();

  LineSetting line_;
  size_t firstMeter_;
  std::string executable_;
  Hub* hub_;
  std::vector<MeterFigures> figures_;
  std::vector<int> reasons_;  // the last reason of each meter, -1 before its first poll
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  pid_t pid_ = -1;
  int output_ = -1;           // the worker's standard output
  int errors_ = -1;           // its standard error
  int input_ = -1;            // its standard input, held open while it runs
  bool openFailing_ = false;  // the failure to open was said
  std::string outputPending_;
  std::string errorsPending_;
  std::vector<SharedEvent> batch_;  // events for the hub: a poll's log lines, then its poll
  std::chrono::steady_clock::time_point batchDue_;
};

// WorkerExecutable: the path of the running kt58, which the workers are.
std::string WorkerExecutable();

}  // namespace serve
