// The worker process of one line.
#include "tools/serve/line_worker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_driver.h"
#include "hostside/text_encoding.h"
#include "tools/kt58/commands.h"
#include "tools/kt58/common/stop_request.h"
#include "tools/poll/driver_link.h"
#include "tools/poll/line_session.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_report.h"
#include "tools/serve/worker_wire.h"

namespace serve {
namespace {

constexpr long long kFirstBackOffMs = 1000;
constexpr long long kLastBackOffMs = 30000;
constexpr auto kSlice = std::chrono::milliseconds(20);

// Meter: one meter's tags.
struct Meter {
  int32_t address = 0;
  std::unique_ptr<PollPlan> plan;
};

void Send(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// WaitUntil: until the time or a stop request.
void WaitUntil(std::chrono::steady_clock::time_point until) {
  while (!StopRequested() && std::chrono::steady_clock::now() < until) {
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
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
  explicit Worker(const LineSetting& line) : line_(line), session_("serve", line_.line) {}
  int Run();

 private:
  int Plan();
  bool OpenWithBackOff();
  bool PollRound();
  void PollMeter(size_t index);
  void ReportShut(const Diagnosis& opened);

  LineSetting line_;
  LineSession session_;
  RegisterTableRef table_{};
  std::vector<Meter> meters_;
  bool lost_ = false;  // a poll found the port gone: reopen it before the next round
};

int Worker::Run() {
  int code = session_.Start();
  if (code == exit_code::kOk) code = Plan();
  if (code != exit_code::kOk) return code;
  while (!StopRequested() && OpenWithBackOff()) {
    while (!StopRequested()) {
      const auto started = std::chrono::steady_clock::now();
      if (!PollRound()) break;
      WaitUntil(started + std::chrono::milliseconds(line_.intervalMs));
    }
  }
  session_.Close();
  return exit_code::kOk;
}

int Worker::Plan() {
  session_.driver()->GetRegisterTable(kDeviceType, &table_);
  if (table_.registerCount <= 0 || table_.registers == nullptr) {
    session_.Say("the driver has no register table for the device type KT58_2M");
    return exit_code::kDriver;
  }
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

// OpenWithBackOff: opens the line, waiting 1 s, 2 s, 4 s ... up to 30 s between tries while it
// will not open; false when a stop came first.
bool Worker::OpenWithBackOff() {
  long long waitMs = kFirstBackOffMs;
  while (!StopRequested()) {
    const Diagnosis opened = session_.Reopen();
    if (opened.reason == Reason::kOk) {
      lost_ = false;
      Send(EncodeLineState(WorkerMessage::Kind::kOpened, "", 0));
      return true;
    }
    Send(EncodeLineState(WorkerMessage::Kind::kOpenFailed, opened.detail, waitMs));
    ReportShut(opened);
    WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
    waitMs = std::min(waitMs * 2, kLastBackOffMs);
  }
  return false;
}

// PollRound: each meter once; false when the port was lost (it must be reopened).
bool Worker::PollRound() {
  for (size_t index = 0; index < meters_.size() && !StopRequested() && !lost_; ++index) {
    PollMeter(index);
  }
  return !lost_;
}

// ReportShut: while the line will not open, each try counts as a failed poll of every meter,
// as a watch of 'kt58 read' counts it, so that no meter keeps showing its values.
void Worker::ReportShut(const Diagnosis& opened) {
  for (size_t index = 0; index < meters_.size(); ++index) {
    PollReport report;
    report.time = LocalTimestamp();
    report.port = line_.line.port;
    report.address = meters_[index].address;
    report.diagnosis = opened;
    report.rows = ReportRows(*meters_[index].plan, table_, opened.reason);
    Send(EncodePoll(index, 0, report));
  }
}

void Worker::PollMeter(size_t index) {
  Meter& meter = meters_[index];
  PollReport report;
  report.time = LocalTimestamp();
  report.port = line_.line.port;
  report.address = meter.address;
  const auto started = std::chrono::steady_clock::now();
  const PollOutcome outcome = meter.plan->Poll();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  report.diagnosis = session_.Diagnose(outcome);
  report.rows = ReportRows(*meter.plan, table_, report.diagnosis.reason);
  Send(EncodePoll(index, took.count(), report));
  if (report.diagnosis.reason != Reason::kPortFault) return;
  Send(EncodeLineState(WorkerMessage::Kind::kLost, report.diagnosis.detail, 0));
  lost_ = true;
}

}  // namespace

int RunLineWorker() {
  std::string text;
  LineSetting line;
  if (!std::getline(std::cin, text) || !DecodeLineSetting(text, &line)) {
    std::fprintf(stderr, "kt58 serve: a line worker wants its line's settings on its input\n");
    return exit_code::kUsage;
  }
  line.line.log = true;
  InstallStopRequestHandler("");
  WatchInput();
  Worker worker(line);
  return worker.Run();
}

}  // namespace serve
