// The worker process of one line.
#include "tools/gateway/workers/line_worker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_driver.h"
#include "hostside/text_encoding.h"
#include "tools/common/back_off.h"
#include "tools/common/exit_codes.h"
#include "tools/common/line_pacing.h"
#include "tools/common/stop_request.h"
#include "tools/gateway/workers/poll_schedule.h"
#include "tools/gateway/workers/worker_wire.h"
#include "tools/poll/driver_link.h"
#include "tools/poll/line_session.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_once.h"
#include "tools/poll/poll_report.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Meter: one meter's tags.
struct Meter {
  int32_t address = 0;
  std::unique_ptr<PollPlan> plan;
};

// Channel: the frames' descriptor. Standard output is moved here and pointed at standard
// error, so that nothing else the process prints can come between two frames.
int g_channel = STDOUT_FILENO;

void TakeChannel() {
  const int channel = dup(STDOUT_FILENO);
  if (channel < 0) return;
  g_channel = channel;
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Send: one message, written whole.
void Send(const WorkerMessage& message) {
  const std::string frame = EncodeMessage(message);
  for (size_t done = 0; done < frame.size();) {
    const ssize_t wrote = write(g_channel, frame.data() + done, frame.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // the gateway is gone: the end of standard input stops the worker
    done += static_cast<size_t>(wrote);
  }
}

// Stamped: the log lines with their times in Unix milliseconds.
std::vector<WorkerLogMessage> Stamped(const std::vector<LogMessage>& messages) {
  std::vector<WorkerLogMessage> stamped;
  stamped.reserve(messages.size());
  for (const LogMessage& message : messages)
    stamped.push_back({UnixMillis(message.time), message.bytes});
  return stamped;
}

long long MillisecondsUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return std::max<long long>(left, 0);
}

// WaitUntil: until the time or a stop request, asleep.
void WaitUntil(Clock::time_point until) {
  const long long left = MillisecondsUntil(until);
  if (left > 0) WaitForStopRequest(left);
}

// WatchInput: the end of standard input (the gateway gone) stops the worker as SIGTERM does.
void WatchInput() {
  std::thread([] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

class Worker {
 public:
  explicit Worker(const LineSetting& line)
      : line_(line),
        who_("serve: line " + line.name),
        session_(who_.c_str(), line_.line),
        pacer_(line_.line),
        schedule_(line.meters.size(), line.intervalMs, line.maxBackoffMs) {}
  int Run();

 private:
  int Plan();
  bool OpenWithBackOff();
  void PollRounds();
  void PollMeter(size_t index, bool lastOfRound);
  void SendLineState(WorkerMessage::LineState state, const std::string& detail, long long nextMs,
                     const std::vector<LogMessage>& log);
  void ReportShut(const Diagnosis& opened, long long retryMs);

  LineSetting line_;
  std::string who_;  // "serve: line NAME", how the session names the worker on stderr
  LineSession session_;
  LinePacer pacer_;
  PollSchedule schedule_;
  RegisterTableRef table_{};
  std::vector<Meter> meters_;
  bool lost_ = false;  // a poll found the port gone: reopen it before the next round
};

// Run: the log name's directory is sent first, so that the gateway can remove it if this
// process is killed.
int Worker::Run() {
  int code = session_.Start();
  WorkerMessage tap;
  tap.kind = WorkerMessage::Kind::kTap;
  tap.detail = session_.logDirectory();
  if (!tap.detail.empty()) Send(tap);
  if (code == exit_code::kOk) code = Plan();
  if (code != exit_code::kOk) return code;
  while (!StopRequested() && OpenWithBackOff()) PollRounds();
  session_.Close();
  return exit_code::kOk;
}

int Worker::Plan() {
  if (FetchRegisterTable(&session_, &table_) != exit_code::kOk) return exit_code::kDriver;
  for (const MeterSetting& setting : line_.meters) {
    Meter meter;
    const std::string text = std::to_string(setting.address);
    if (session_.driver()->ParseDeviceAddress(0, text.c_str(), &meter.address) == 0) {
      session_.Fail("meter " + setting.name + ": address " + text);
      return exit_code::kUsage;
    }
    meter.plan = std::make_unique<PollPlan>(session_.driver(), meter.address);
    std::string refused;
    if (!meter.plan->AddAllRegisters(table_, &refused)) {
      session_.Fail("register '" + hostside::GbkToTerminal(refused) + "'");
      return exit_code::kDriver;
    }
    meters_.push_back(std::move(meter));
  }
  return exit_code::kOk;
}

void Worker::SendLineState(WorkerMessage::LineState state, const std::string& detail,
                           long long nextMs, const std::vector<LogMessage>& log) {
  WorkerMessage message;
  message.kind = WorkerMessage::Kind::kLine;
  message.state = state;
  message.detail = detail;
  message.nextMs = nextMs;
  message.log = Stamped(log);
  Send(message);
}

// OpenWithBackOff: opens the line, waiting 1 s, 2 s, 4 s ... up to 30 s between tries while it
// will not open (BackOff); false when a stop came first.
bool Worker::OpenWithBackOff() {
  BackOff backOff;
  while (!StopRequested()) {
    std::vector<LogMessage> log;
    const Diagnosis opened = session_.Reopen(&log);
    if (opened.reason == Reason::kOk) {
      lost_ = false;
      schedule_.Reset();
      SendLineState(WorkerMessage::LineState::kOpened, "", 0, log);
      return true;
    }
    const long long waitMs = backOff.wait().count();
    SendLineState(WorkerMessage::LineState::kOpenFailed, opened.detail, waitMs, log);
    ReportShut(opened, waitMs);
    WaitUntil(Clock::now() + backOff.wait());
    backOff.Waited();
  }
  return false;
}

// PollRounds: round after round, until a stop or the port's loss.
void Worker::PollRounds() {
  while (!StopRequested()) {
    const std::vector<size_t> due = schedule_.StartRound(Clock::now());
    for (size_t i = 0; i < due.size() && !StopRequested() && !lost_; ++i)
      PollMeter(due[i], i + 1 == due.size());
    if (lost_) return;
    WaitUntil(schedule_.NextRound());
  }
}

// ReportShut: while the line will not open, each try counts as a failed poll of every meter,
// as a watch of 'kt58 read' counts it, so that no meter keeps showing its values.
void Worker::ReportShut(const Diagnosis& opened, long long retryMs) {
  for (size_t index = 0; index < meters_.size(); ++index) {
    WorkerMessage message;
    message.meter = index;
    message.nextMs = retryMs;
    const Meter& meter = meters_[index];
    message.report =
        PollOnce(line_.line.port, meter.address, *meter.plan, table_, [&] { return opened; });
    Send(message);
  }
}

// PollMeter: one meter's poll after the line's silence, sent with its log lines; the last of
// a round also says how the round went and when the next begins.
void Worker::PollMeter(size_t index, bool lastOfRound) {
  Meter& meter = meters_[index];
  WorkerMessage message;
  message.meter = index;
  Clock::time_point ended;
  std::vector<LogMessage> log;
  message.report = PollOnce(line_.line.port, meter.address, *meter.plan, table_, [&] {
    pacer_.AwaitSilence();
    const auto started = Clock::now();
    const PollOutcome outcome = meter.plan->Poll();
    ended = Clock::now();
    pacer_.Ended();
    message.seconds = std::chrono::duration<double>(ended - started).count();
    return session_.Diagnose(outcome, &log);
  });
  message.log = Stamped(log);
  const PollReport& report = message.report;
  lost_ = report.diagnosis.reason == Reason::kPortFault;
  const auto backoff = schedule_.Polled(index, report.diagnosis.reason == Reason::kOk || lost_);
  message.backoffMs = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
  if (lastOfRound && !lost_) {
    const PollSchedule::RoundEnd round = schedule_.EndRound(ended);
    message.roundSeconds = std::chrono::duration<double>(round.took).count();
    message.overran = round.overran;
    message.nextMs = MillisecondsUntil(schedule_.NextRound());
  }
  Send(message);
  if (lost_) SendLineState(WorkerMessage::LineState::kLost, report.diagnosis.detail, 0, {});
}

}  // namespace

int RunLineWorker() {
  std::string text;
  LineSetting line;
  if (!std::getline(std::cin, text) || !DecodeLineSetting(text, &line)) {
    std::fprintf(stderr, "kt58 serve: a line worker wants its line's settings on its input\n");
    return exit_code::kUsage;
  }
  TakeChannel();
  line.line.log = false;  // the log lines go up the channel with their polls
  InstallStopRequestHandler("", false);
  WatchInput();
  Worker worker(line);
  return worker.Run();
}

}  // namespace gateway
