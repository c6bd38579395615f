// A line of the site as the gateway runs it: a thread that starts the line's worker process,
// reads its channel of frames (worker_wire.h) and hands each read's messages to the hub as one
// batch of site events (a poll's log lines, then the poll, with the meter's figures kept
// here), says on stderr what changes (a line opened or lost, a meter failing or answering
// again), and starts the worker again, backing off from 1 s to 30 s, when it ends by itself.
// A line from which no poll came for longer than its next poll was due (said by the last
// poll, so counted from the last poll result, never from a worker's start) plus a poll's
// longest (three attempts whose replies come a byte a time-out) and its ratio request has its
// meters reported down (reason worker_down), as polls, so that every publisher shows it; a
// worker that runs but does not answer is then killed and started again with the back-off;
// what a killed worker left in the temporary folder (its log name's directory) is removed. The
// thread sleeps on the channel, its stop and its next deadline, never in slices.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/hub/hub.h"
#include "tools/gateway/site/site_config.h"
#include "tools/gateway/store/energy.h"
#include "tools/gateway/workers/worker_wire.h"

namespace gateway {

// WorkerCommand: the worker's argv, its program first: the command that runs the gateway says
// how it is started as a line's worker.
using WorkerCommand = std::vector<std::string>;

class LineRunner {
 public:
  using Clock = std::chrono::steady_clock;

  // firstMeter: the index of the line's first meter in the site's meter list.
  LineRunner(const LineSetting& line, size_t firstMeter, WorkerCommand worker, Hub* hub);
  ~LineRunner();
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // SeedEnergy: before Start, the meters' energy counters from the store's, so that they go on
  // from there; a meter the store cannot read starts at 0, and that is said. Without a seed
  // they start at 0 (a meter first seen).
  void SeedEnergy(store::EnergySource* source);

  void Start();

  // Stop: asks the worker to end after its poll under way (SIGTERM); Join waits for it.
  void Stop();
  void Join();

 private:
  using Batch = std::vector<SharedEvent>;

  void Run();
  bool Spawn();
  void Pump();
  bool Sleep(Clock::time_point until);
  int WaitFor(int fd, Clock::time_point until);
  void ReadChannel();
  void OnPayload(const std::string& payload, Batch* batch);
  void OnPoll(WorkerMessage& message, Batch* batch);
  void OnLineState(const WorkerMessage& message, Batch* batch);
  void Freshened(const WorkerMessage& message);
  void CheckFresh(Batch* batch);
  void Publish(std::vector<MeterSnapshot>* snapshots, Batch* batch);
  MeterEnergy CountEnergy(size_t index, const PollReport& report);
  void Reap();
  void RemoveTap();
  void Say(const std::string& text);
  void LineEvent(const std::string& text, Batch* batch);

  LineSetting line_;
  size_t firstMeter_;
  WorkerCommand worker_;
  Hub* hub_;
  std::vector<MeterFigures> figures_;
  std::vector<int> reasons_;  // the last reason of each meter, -1 before its first poll
  std::vector<PollReport> lastReports_;
  std::vector<store::EnergyCounters> energy_;  // each meter's, integrated at each poll
  LineFigures lineFigures_;
  uint64_t sequence_ = 0;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;  // an eventfd that Stop writes to
  std::thread thread_;
  pid_t pid_ = -1;
  int channel_ = -1;          // the worker's standard output: its frames
  int input_ = -1;            // its standard input, held open while it runs
  int status_ = 0;            // how the last worker ended (waitpid)
  bool openFailing_ = false;  // the failure to open was said
  FrameReader frames_;
  std::string tap_;               // the worker's log directory, to remove after it
  Clock::time_point dueBy_;       // when the last poll result said the next is due
  Clock::time_point freshUntil_;  // a poll is due by then
  Clock::time_point lastPoll_;    // when the worker's last poll came (at first: its start)
  bool reportedDown_ = false;     // the meters were reported down since the last message
};

// WorkerExecutable: the path of the running program, which the workers are.
std::string WorkerExecutable();

// RemoveTapDirectory: removes a directory that a worker's log name left ("kt58-tap-" and six
// characters, this user's), with the files in it; anything else is left alone.
void RemoveTapDirectory(const std::string& path);

}  // namespace gateway
