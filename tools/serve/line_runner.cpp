// Running a line's worker process and turning its output into site events.
#include "tools/serve/line_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tools/poll/log_tap.h"

extern char** environ;

namespace serve {
namespace {

constexpr long long kFirstRestartMs = 1000;
constexpr long long kLastRestartMs = 30000;
constexpr int kPumpMs = 100;
// a poll's log lines wait for its report, at most this long, to go to the hub with it
constexpr auto kBatchWait = std::chrono::milliseconds(50);
constexpr size_t kMaxPendingBytes = 1 << 20;  // a worker's line longer than this is cut
constexpr char kLocale[] = "LC_ALL=C.UTF-8";  // the worker's log lines come as UTF-8

// ChildEnvironment: this process's environment with the worker's locale.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LC_ALL=", 7) != 0) variables.emplace_back(*variable);
  }
  variables.emplace_back(kLocale);
  return variables;
}

// SplitLines: the whole lines of pending (kept for the next read: a partial last line).
std::vector<std::string> SplitLines(std::string* pending) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = pending->find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(pending->substr(start, end - start));
  pending->erase(0, start);
  if (pending->size() > kMaxPendingBytes) pending->clear();
  return lines;
}

bool IsLogLine(const std::string& text) {
  // "HH:MM:SS.mmm TEXT", as the log tap echoes a line of the driver
  return text.size() > 13 && text[2] == ':' && text[5] == ':' && text[8] == '.' && text[12] == ' ';
}

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string WorkerExecutable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "kt58";
  return std::string(path, static_cast<size_t>(length));
}

void LineRunner::Start() { thread_ = std::thread(&LineRunner::Run, this); }

void LineRunner::Stop() { stopping_ = true; }

void LineRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

void LineRunner::Run() {
  long long restartMs = kFirstRestartMs;
  while (!stopping_) {
    if (Spawn()) {
      const auto started = std::chrono::steady_clock::now();
      Pump();
      Reap();
      if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kLastRestartMs))
        restartMs = kFirstRestartMs;  // it ran a good while: this is a new failure
    }
    if (stopping_) break;
    Say("starting its worker again in " + std::to_string(restartMs / 1000) + " s");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(restartMs);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPumpMs));
    restartMs = std::min(restartMs * 2, kLastRestartMs);
  }
}

// Spawn: the worker, "kt58 serve --line-worker", with pipes for its three standard streams.
bool LineRunner::Spawn() {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    Say(std::string("cannot make the worker's pipes: ") + std::strerror(errno));
    return false;
  }
  const std::vector<std::string> variables = ChildEnvironment();
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  std::string command = "serve", flag = "--line-worker";
  char* argv[] = {executable_.data(), command.data(), flag.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    syscall(SYS_close_range, 3U, ~0U, 0U);  // no listening socket or broker link is inherited
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    Say(std::string("cannot start the worker: ") + std::strerror(errno));
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return false;
  }
  pid_ = pid;
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  const std::string setting = EncodeLineSetting(line_);
  const ssize_t written = write(input_, setting.data(), setting.size());
  (void)written;  // a worker that cannot read it says so and ends
  return true;
}

// Pump: the worker's output until it closes both streams; a stop request sends SIGTERM once.
void LineRunner::Pump() {
  bool termSent = false;
  bool killSent = false;
  // a worker finishes its poll within the driver's attempts and the ratio request
  const auto grace = std::chrono::milliseconds(8LL * line_.line.timeoutMs + 5000);
  std::chrono::steady_clock::time_point killAt;
  while (output_ >= 0 || errors_ >= 0) {
    if (stopping_ && !termSent) {
      kill(pid_, SIGTERM);
      termSent = true;
      killAt = std::chrono::steady_clock::now() + grace;
    }
    if (termSent && !killSent && std::chrono::steady_clock::now() > killAt) {
      Say("its worker did not stop in time; killing it");
      kill(pid_, SIGKILL);
      killSent = true;
    }
    int waitMs = kPumpMs;
    if (!batch_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          batchDue_ - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kPumpMs));
    }
    pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    if (poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[8192];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::string& pending = i == 0 ? outputPending_ : errorsPending_;
      if (got > 0) {
        pending.append(buffer, static_cast<size_t>(got));
        for (const std::string& text : SplitLines(&pending))
          i == 0 ? OnOutput(text) : OnError(text);
        continue;
      }
      close(fds[i].fd);
      (i == 0 ? output_ : errors_) = -1;
      pending.clear();
    }
    if (!batch_.empty() && std::chrono::steady_clock::now() >= batchDue_) Flush();
  }
  Flush();
}

// Queue: an event for the next batch; Flush: the batch to the hub.
void LineRunner::Queue(SiteEvent&& event) {
  if (batch_.empty()) batchDue_ = std::chrono::steady_clock::now() + kBatchWait;
  batch_.push_back(std::make_shared<const SiteEvent>(std::move(event)));
}

void LineRunner::Flush() {
  if (batch_.empty()) return;
  hub_->Publish(batch_);
  batch_.clear();
}

void LineRunner::Reap() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (!stopping_) {
    Say("its worker " + ExitText(status));
    PublishLine("worker " + ExitText(status));
  }
  for (size_t i = 0; i < reasons_.size(); ++i) reasons_[i] = -1;
}

void LineRunner::OnOutput(const std::string& text) {
  WorkerMessage message;
  if (!DecodeWorkerMessage(text, &message)) return;
  if (message.kind == WorkerMessage::Kind::kPoll) {
    OnPoll(message);
  } else {
    OnState(message);
  }
}

// OnError: a log line of the driver goes to the hub; anything else the worker said, to stderr.
void LineRunner::OnError(const std::string& text) {
  if (!IsLogLine(text)) {
    const std::string own = "kt58 serve: ";
    Say(text.rfind(own, 0) == 0 ? text.substr(own.size()) : text);
    return;
  }
  SiteEvent event;
  event.kind = SiteEvent::Kind::kLog;
  event.line = line_.name;
  event.time = text.substr(0, 12);
  event.text = text.substr(13);
  Queue(std::move(event));
}

void LineRunner::OnPoll(WorkerMessage& message) {
  if (message.meter >= line_.meters.size()) return;
  const MeterSetting& meter = line_.meters[message.meter];
  const Reason reason = message.report.diagnosis.reason;
  MeterFigures& figures = figures_[message.meter];
  figures.Add(reason, message.seconds, UnixNow());
  const int last = reasons_[message.meter];
  reasons_[message.meter] = static_cast<int>(reason);
  if (last != static_cast<int>(reason) && (reason != Reason::kOk || last >= 0)) {
    Say("meter " + meter.name + " (address " + std::to_string(meter.address) + "): " +
        (reason == Reason::kOk
             ? std::string("answers again")
             : std::string(ReasonKey(reason)) + ": " + message.report.diagnosis.detail));
  }
  auto snapshot = std::make_shared<MeterSnapshot>();
  snapshot->meter = firstMeter_ + message.meter;
  snapshot->report = std::move(message.report);
  snapshot->figures = figures;
  SiteEvent event;
  event.kind = SiteEvent::Kind::kPoll;
  event.line = line_.name;
  event.snapshot = std::move(snapshot);
  Queue(std::move(event));
  Flush();
}

void LineRunner::OnState(const WorkerMessage& message) {
  switch (message.kind) {
    case WorkerMessage::Kind::kOpened:
      openFailing_ = false;
      Say("opened " + line_.line.port);
      PublishLine("opened " + line_.line.port);
      break;
    case WorkerMessage::Kind::kOpenFailed:
      if (!openFailing_) {
        Say("cannot open " + line_.line.port + ": " + message.detail + "; trying again, from " +
            std::to_string(message.retryMs / 1000) + " s up to every 30 s");
        PublishLine("cannot open " + line_.line.port + ": " + message.detail);
      }
      openFailing_ = true;
      break;
    case WorkerMessage::Kind::kLost:
      Say("lost " + line_.line.port + ": " + message.detail + "; reopening it");
      PublishLine("lost " + line_.line.port + ": " + message.detail);
      break;
    default:
      break;
  }
}

void LineRunner::Say(const std::string& text) {
  const std::string line = "kt58 serve: line " + line_.name + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LineRunner::PublishLine(const std::string& text) {
  SiteEvent event;
  event.kind = SiteEvent::Kind::kLine;
  event.line = line_.name;
  event.time = LocalTimestamp();
  event.text = text;
  Queue(std::move(event));
  Flush();
}

}  // namespace serve
