// Running a line's worker process and turning its frames into site events.
#include "tools/gateway/workers/line_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "hostside/text_encoding.h"
#include "platform/posix/network_port.h"
#include "protocol/frames.h"
#include "protocol/ratios.h"
#include "protocol/read_cycle.h"
#include "tools/common/back_off.h"
#include "tools/gateway/store/poll_energy.h"
#include "tools/poll/log_glossary.h"
#include "tools/poll/log_tap.h"

namespace gateway {
namespace {

constexpr long long kStartMs = 2000;  // a worker's start: loading the driver
// kOpenMs: the longest open of a line, twice (the driver's, then the diagnosis's own when it
// fails): a device server's connect, its negotiation, its line settings and its purge.
constexpr long long kOpenMs =
    2 * (platform::posix::kConnectTimeoutMs + 3 * platform::posix::kNegotiationTimeoutMs);
constexpr size_t kReadBytes = 65536;
constexpr char kTapPrefix[] = "kt58-tap-";

using Clock = LineRunner::Clock;

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with exit code " + std::to_string(WEXITSTATUS(status));
}

// PollAllowance: the longest one poll of the line may take: three attempts, each a pause and a
// reply whose every byte comes just within the time-out (which runs from the last arrival), and
// a first poll's ratio request.
std::chrono::milliseconds PollAllowance(const LineSetting& line) {
  return std::chrono::milliseconds(
      kMaxAttempts * (kPollReplySize * line.line.timeoutMs + kRetryPauseMs) + kRatioWaitMs);
}

// EndedAllowance: how long after a due poll a line whose worker ended may still give it: a new
// worker's start and three attempts at the time-out, with the ratio request. No worker was
// receiving meanwhile, so a trickled reply's longest does not apply.
std::chrono::milliseconds EndedAllowance(const LineSetting& line) {
  return std::chrono::milliseconds(kStartMs + kMaxAttempts * (line.line.timeoutMs + kRetryPauseMs) +
                                   kRatioWaitMs);
}

// Reopens: the poll's worker opens the line before its next poll (it found the port gone, or
// could not open it).
bool Reopens(const PollReport& report) {
  const Reason reason = report.diagnosis.reason;
  return reason == Reason::kPortFault || reason == Reason::kOpenFailed;
}

// TimeoutMs: poll()'s time-out until then; -1 for no limit.
int TimeoutMs(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// LogText: a driver line in UTF-8 with its English gloss, as 'kt58 read --log' prints it.
std::string LogText(const std::string& gbk) {
  const char* gloss = LogMessageGloss(gbk);
  const std::string text = hostside::GbkToUtf8(gbk);
  return gloss != nullptr ? text + " (" + gloss + ")" : text;
}

void AddLogEvents(const std::string& line, const WorkerMessage& message,
                  std::vector<SharedEvent>* batch) {
  for (const WorkerLogMessage& log : message.log) {
    SiteEvent event;
    event.kind = SiteEvent::Kind::kLog;
    event.line = line;
    event.timeMs = log.timeMs;
    event.text = LogText(log.bytes);
    batch->push_back(std::make_shared<const SiteEvent>(std::move(event)));
  }
}

// StaleReport: the report of a meter whose line sent no poll when one was due: the last
// report's rows, none valid.
PollReport StaleReport(const PollReport& last, const std::string& port, int address,
                       const std::string& detail) {
  PollReport report;
  report.timeMs = UnixMillisNow();
  report.port = port;
  report.address = address;
  report.diagnosis = {Reason::kWorkerDown, detail};
  report.rows = last.rows;
  for (ReportRow& row : report.rows) {
    row.valid = false;
    row.value = 0;
  }
  return report;
}

}  // namespace

std::string WorkerExecutable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "kt58";
  return std::string(path, static_cast<size_t>(length));
}

void RemoveTapDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.empty() || path[0] != '/' || name.size() != sizeof kTapPrefix - 1 + 6 ||
      name.compare(0, sizeof kTapPrefix - 1, kTapPrefix) != 0)
    return;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) return;
  const int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return;
  if (DIR* entries = fdopendir(directory)) {
    while (const dirent* entry = readdir(entries)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        unlinkat(directory, entry->d_name, 0);  // files only: a directory in it stays, and so it
    }
    closedir(entries);
  } else {
    close(directory);
  }
  rmdir(path.c_str());
}

LineRunner::LineRunner(const LineSetting& line, size_t firstMeter, WorkerCommand worker, Hub* hub)
    : line_(line),
      firstMeter_(firstMeter),
      worker_(std::move(worker)),
      hub_(hub),
      figures_(line.meters.size()),
      reasons_(line.meters.size(), -1),
      lastReports_(line.meters.size()),
      energy_(line.meters.size()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LineRunner::~LineRunner() {
  Join();
  if (wake_ >= 0) close(wake_);
}

// Start: SIGPIPE is ignored from now on, in the whole gateway: a worker that ends before its
// settings are written makes the write fail (the worker is reaped as any other), not the
// gateway end. Each worker gets the default back before it runs.
void LineRunner::Start() {
  signal(SIGPIPE, SIG_IGN);
  dueBy_ = Clock::now() + std::chrono::milliseconds(kStartMs + kOpenMs + line_.intervalMs);
  freshUntil_ = dueBy_ + PollAllowance(line_);
  thread_ = std::thread(&LineRunner::Run, this);
}

void LineRunner::Stop() {
  stopping_ = true;
  const uint64_t one = 1;
  const ssize_t written = write(wake_, &one, sizeof one);
  (void)written;
}

void LineRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

// Run: a worker after another. One that stopped cleanly (exit code 0: it was asked to, as by a
// Ctrl-C to the whole process group) is said only once the restart's wait has passed without
// the gateway's own stop. The back-off grows while workers end before their polls have come
// for a good while (one that dies or hangs at its start, again and again): one whose polls came
// for BackOff::kGoodWhile ended by a new failure, and the back-off begins again.
void LineRunner::Run() {
  BackOff backOff;
  while (!stopping_) {
    const auto started = Clock::now();
    lastPoll_ = started;
    const bool spawned = Spawn();
    if (spawned) {
      Pump();
      Reap();
      backOff.Held(lastPoll_ - started);
    }
    if (stopping_) break;
    const bool stoppedCleanly = spawned && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    const std::string ended = "its worker " + ExitText(status_);
    if (spawned && !stoppedCleanly) Say(ended);
    if (!stoppedCleanly)
      Say("starting its worker again in " + std::to_string(backOff.wait().count() / 1000) + " s");
    if (!Sleep(Clock::now() + backOff.wait())) break;
    if (stoppedCleanly) Say(ended + " (it was asked to stop); starting it again");
    backOff.Waited();
  }
}

// Sleep: until then or the stop, watching that the line's polls keep coming; false on the stop.
bool LineRunner::Sleep(Clock::time_point until) {
  while (!stopping_ && Clock::now() < until) {
    const Clock::time_point deadline = reportedDown_ ? until : std::min(until, freshUntil_);
    WaitFor(-1, deadline);
    Batch batch;
    CheckFresh(&batch);
    if (!batch.empty()) hub_->Publish(batch);
  }
  return !stopping_;
}

// WaitFor: fd readable, the stop or the time, whichever comes first; fd's poll events (0: none).
int LineRunner::WaitFor(int fd, Clock::time_point until) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (poll(fds, 2, TimeoutMs(until)) < 0) return 0;
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    const ssize_t got = read(wake_, &count, sizeof count);
    (void)got;
  }
  return fds[0].revents;
}

// Spawn: the worker, as its command says, with pipes for its input and its channel; its
// standard error is the gateway's.
bool LineRunner::Spawn() {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    Say(std::string("cannot make the worker's pipes: ") + std::strerror(errno));
    for (const int fd : in) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  std::vector<char*> argv;  // made before the fork: the child only calls exec
  for (std::string& argument : worker_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    syscall(SYS_close_range, 3U, ~0U, 0U);  // no listening socket or broker link is inherited
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    Say(std::string("cannot start the worker: ") + std::strerror(errno));
    close(in[1]);
    close(out[0]);
    return false;
  }
  pid_ = pid;
  input_ = in[1];
  channel_ = out[0];
  frames_ = FrameReader();
  const std::string setting = EncodeLineSetting(line_);
  const ssize_t written = write(input_, setting.data(), setting.size());
  (void)written;  // a worker that cannot read it says so and ends
  return true;
}

// Pump: the worker's frames until its channel ends; a stop request sends SIGTERM once, and
// SIGKILL when the worker has not ended after its poll's longest time.
void LineRunner::Pump() {
  bool termSent = false;
  bool killSent = false;
  const auto grace = std::chrono::milliseconds(8LL * line_.line.timeoutMs + 5000);
  Clock::time_point killAt = Clock::time_point::max();
  while (channel_ >= 0) {
    if (stopping_ && !termSent) {
      kill(pid_, SIGTERM);
      termSent = true;
      killAt = Clock::now() + grace;
    }
    if (termSent && !killSent && Clock::now() >= killAt) {
      Say("its worker did not stop in time; killing it");
      kill(pid_, SIGKILL);
      killSent = true;
      killAt = Clock::time_point::max();
    }
    Clock::time_point until = killAt;
    if (!stopping_ && !reportedDown_) until = std::min(until, freshUntil_);
    if (WaitFor(channel_, until) != 0) ReadChannel();
    if (stopping_) continue;
    Batch batch;
    CheckFresh(&batch);
    if (!batch.empty()) hub_->Publish(batch);
  }
}

// ReadChannel: what the channel holds now; each read's messages go to the hub as one batch.
void LineRunner::ReadChannel() {
  char buffer[kReadBytes];
  const ssize_t got = read(channel_, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    if (frames_.pending() > 0)
      Say("its worker's last frame was cut short (" + std::to_string(frames_.pending()) +
          " bytes)");
    close(channel_);
    channel_ = -1;
    return;
  }
  frames_.Append(buffer, static_cast<size_t>(got));
  Batch batch;
  std::string payload;
  FrameReader::Status status;
  while ((status = frames_.Next(&payload)) == FrameReader::Status::kPayload)
    OnPayload(payload, &batch);
  if (!batch.empty()) hub_->Publish(batch);
  if (status != FrameReader::Status::kBad) return;
  Say("its worker's channel holds something that is not a frame; ending the worker");
  kill(pid_, SIGKILL);
  close(channel_);
  channel_ = -1;
}

void LineRunner::OnPayload(const std::string& payload, Batch* batch) {
  WorkerMessage message;
  std::string error;
  if (!DecodeMessage(payload, &message, &error)) {
    Say("its worker sent " + error);
    return;
  }
  if (message.kind == WorkerMessage::Kind::kPoll) Freshened(message);
  AddLogEvents(line_.name, message, batch);
  switch (message.kind) {
    case WorkerMessage::Kind::kPoll:
      OnPoll(message, batch);
      break;
    case WorkerMessage::Kind::kLine:
      OnLineState(message, batch);
      break;
    case WorkerMessage::Kind::kTap:
      tap_ = message.detail;
      break;
  }
}

// Freshened: a poll came (only a poll: a worker that starts and dies before it polls, again
// and again, must not put the deadline back); the next is due by its time, a poll's longest
// and, when the worker opens the line first, an open's longest.
void LineRunner::Freshened(const WorkerMessage& message) {
  lastPoll_ = Clock::now();
  const long long openMs = Reopens(message.report) ? kOpenMs : 0;
  dueBy_ = lastPoll_ + std::chrono::milliseconds(message.nextMs + openMs);
  freshUntil_ = dueBy_ + PollAllowance(line_);
  reportedDown_ = false;
}

void LineRunner::OnPoll(WorkerMessage& message, Batch* batch) {
  if (message.meter >= line_.meters.size()) return;
  const MeterSetting& meter = line_.meters[message.meter];
  const Reason reason = message.report.diagnosis.reason;
  const int last = reasons_[message.meter];
  reasons_[message.meter] = static_cast<int>(reason);
  if (last != static_cast<int>(reason) && (reason != Reason::kOk || last >= 0)) {
    Say("meter " + meter.name + " (address " + std::to_string(meter.address) + "): " +
        (reason == Reason::kOk
             ? std::string("answers again")
             : std::string(ReasonKey(reason)) + ": " + message.report.diagnosis.detail));
  }
  if (message.roundSeconds >= 0) {
    ++lineFigures_.rounds;
    lineFigures_.overruns += message.overran;
    lineFigures_.lastRoundSeconds = message.roundSeconds;
  }
  std::vector<MeterSnapshot> snapshots(1);
  snapshots[0].meter = message.meter;
  snapshots[0].report = std::move(message.report);
  snapshots[0].figures.lastSeconds = message.seconds;
  snapshots[0].backoffSeconds = static_cast<double>(message.backoffMs) / 1000;
  Publish(&snapshots, batch);
}

// Publish: the snapshots (meter: the line's index) with the figures that count them, as polls.
void LineRunner::Publish(std::vector<MeterSnapshot>* snapshots, Batch* batch) {
  for (MeterSnapshot& item : *snapshots) {
    const size_t index = item.meter;
    MeterFigures& figures = figures_[index];
    figures.Add(item.report.diagnosis.reason, item.figures.lastSeconds, UnixNow());
    lastReports_[index] = item.report;
    auto snapshot = std::make_shared<MeterSnapshot>(std::move(item));
    snapshot->meter = firstMeter_ + index;
    snapshot->figures = figures;
    snapshot->sequence = ++sequence_;
    snapshot->line = lineFigures_;
    snapshot->energy = CountEnergy(index, snapshot->report);
    SiteEvent event;
    event.kind = SiteEvent::Kind::kPoll;
    event.line = line_.name;
    event.snapshot = std::move(snapshot);
    batch->push_back(std::make_shared<const SiteEvent>(std::move(event)));
  }
}

void LineRunner::SeedEnergy(store::EnergySource* source) {
  for (size_t m = 0; m < energy_.size(); ++m) {
    std::string error;
    store::EnergyCounters counters;
    if (source->ReadCounters(line_.meters[m].name, &counters, &error))
      energy_[m] = counters;
    else
      Say("meter " + line_.meters[m].name + ": its energy counters start at 0: " + error);
  }
}

// CountEnergy: the poll integrated into the meter's counters (index: the line's).
MeterEnergy LineRunner::CountEnergy(size_t index, const PollReport& report) {
  store::EnergyCounters& counters = energy_[index];
  store::IntegratePoll(&counters, report, EnergyMaxGapMs(line_), nullptr);
  return MeterEnergy{true, counters.activeKwh, counters.reactiveKvarh, counters.unmeasuredSeconds};
}

// CheckFresh: once a poll is overdue, every meter of the line is reported down, once, and a
// worker that runs but does not answer is killed, to be started again as one that ended.
void LineRunner::CheckFresh(Batch* batch) {
  if (reportedDown_ || Clock::now() < freshUntil_) return;
  reportedDown_ = true;
  const std::string detail =
      "no poll came when one was due: " +
      std::string(pid_ < 0 ? "its worker is not running" : "its worker does not answer");
  Say("its meters are down (worker_down): " + detail);
  LineEvent("meters down: " + detail, batch);
  std::vector<MeterSnapshot> snapshots(line_.meters.size());
  for (size_t m = 0; m < snapshots.size(); ++m) {
    snapshots[m].meter = m;
    snapshots[m].report =
        StaleReport(lastReports_[m], line_.line.port, line_.meters[m].address, detail);
    reasons_[m] = static_cast<int>(Reason::kWorkerDown);
  }
  Publish(&snapshots, batch);
  if (pid_ < 0) return;
  Say("its worker does not answer; killing it");
  kill(pid_, SIGKILL);
}

void LineRunner::OnLineState(const WorkerMessage& message, Batch* batch) {
  switch (message.state) {
    case WorkerMessage::LineState::kOpened:
      openFailing_ = false;
      Say("opened " + line_.line.port);
      LineEvent("opened " + line_.line.port, batch);
      break;
    case WorkerMessage::LineState::kOpenFailed:
      if (!openFailing_) {
        Say("cannot open " + line_.line.port + ": " + message.detail + "; trying again, from " +
            std::to_string(message.nextMs / 1000) + " s up to every 30 s");
        LineEvent("cannot open " + line_.line.port + ": " + message.detail, batch);
      }
      openFailing_ = true;
      break;
    case WorkerMessage::LineState::kLost:
      Say("lost " + line_.line.port + ": " + message.detail + "; reopening it");
      LineEvent("lost " + line_.line.port + ": " + message.detail, batch);
      break;
  }
}

// Reap: the worker's end, and what it left behind.
void LineRunner::Reap() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  status_ = 0;
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // nothing receives any more: the due poll may come only from a new worker, in its time
  freshUntil_ = std::min(freshUntil_, dueBy_ + EndedAllowance(line_));
  RemoveTap();
  if (!stopping_ && !(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)) {
    Batch batch;
    LineEvent("worker " + ExitText(status_), &batch);
    hub_->Publish(batch);
  }
  for (int& reason : reasons_) {
    if (reason != static_cast<int>(Reason::kWorkerDown)) reason = -1;
  }
}

void LineRunner::RemoveTap() {
  if (!tap_.empty()) RemoveTapDirectory(tap_);
  tap_.clear();
}

void LineRunner::Say(const std::string& text) {
  const std::string line = "kt58 serve: line " + line_.name + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LineRunner::LineEvent(const std::string& text, Batch* batch) {
  SiteEvent event;
  event.kind = SiteEvent::Kind::kLine;
  event.line = line_.name;
  event.timeMs = UnixMillisNow();
  event.text = text;
  batch->push_back(std::make_shared<const SiteEvent>(std::move(event)));
}

}  // namespace gateway
