// The in-process logger of the tools.
#include "tools/poll/log_tap.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "hostside/text_encoding.h"
#include "tools/common/tool_clock.h"
#include "tools/poll/log_glossary.h"
#include "tools/poll/private_logger.h"

namespace {

// kWaitMs: one wait for a line while a drain waits; a wait that ends empty after this long
// means the queue is empty. kForever: the wait while none does.
constexpr int kWaitMs = 20;
constexpr int kForever = -1;

// LocalParts: the local and the UTC calendar time of seconds (std::localtime and std::gmtime
// share their results between threads). The last second's are kept: a poll's stamps mostly
// fall in one second, and std::localtime looks at the system's time zone file each time, so
// a change of zone still shows from the next second on.
void LocalParts(std::time_t seconds, std::tm* local, std::tm* utc) {
  static ToolMutex timeMutex;
  static std::time_t keptSeconds = -1;
  static std::tm keptLocal{};
  static std::tm keptUtc{};
  std::lock_guard<ToolMutex> lock(timeMutex);
  if (seconds != keptSeconds) {
    keptLocal = std::tm{};
    keptUtc = std::tm{};
    if (const std::tm* converted = std::localtime(&seconds)) keptLocal = *converted;
    if (const std::tm* converted = std::gmtime(&seconds)) keptUtc = *converted;
    keptSeconds = seconds;
  }
  *local = keptLocal;
  *utc = keptUtc;
}

// OffsetText: "+02:00", the local time's offset from UTC.
std::string OffsetText(const std::tm& local, const std::tm& utc) {
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const int minutes = (days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
  const int hours = std::abs(minutes) / 60 % 100;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', hours,
                std::abs(minutes) % 60);
  return text;
}

std::string FormatTime(std::chrono::system_clock::time_point now, const char* format,
                       bool withOffset) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  std::tm utc{};
  LocalParts(seconds, &local, &utc);
  char stamp[48];
  const size_t length = std::strftime(stamp, sizeof stamp, format, &local);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03lld", ms);
  return withOffset ? stamp + OffsetText(local, utc) : stamp;
}

}  // namespace

std::vector<std::string> MessageTexts(const std::vector<LogMessage>& messages) {
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const LogMessage& message : messages) texts.push_back(message.bytes);
  return texts;
}

std::string TimeOfDay() { return FormatTime(std::chrono::system_clock::now(), "%H:%M:%S", false); }

std::string LocalTimestamp() { return LocalTimestampAt(std::chrono::system_clock::now()); }

std::string LocalTimestampAt(std::chrono::system_clock::time_point time) {
  return FormatTime(time, "%Y-%m-%dT%H:%M:%S", true);
}

int64_t UnixMillis(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

int64_t UnixMillisNow() { return UnixMillis(std::chrono::system_clock::now()); }

std::string LocalTimestampMs(int64_t unixMs) {
  return LocalTimestampAt(std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs)));
}

// Start: the relay is made for the shared name before the private name replaces it, and kept
// only under a private name: under the shared one it would hand the tap its own lines.
bool LogTap::Start(std::string* error) {
  std::unique_ptr<hostside::LoggerRelay> relay = hostside::CreateLoggerRelay();
  if (UsePrivateLoggerName(&privateName_)) relay_ = std::move(relay);
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  if (result.status != hostside::ListenerStatus::kListening) {
    relay_.reset();
    ReleasePrivateLoggerName(privateName_);
    privateName_.clear();
    const bool taken = result.status == hostside::ListenerStatus::kAnotherLogger;
    *error =
        (taken ? "another logger ('kt58 log'?) holds the log: " : "cannot listen to the log: ") +
        result.detail;
    return false;
  }
  if (Listen(std::move(result.listener))) return true;
  relay_.reset();
  ReleasePrivateLoggerName(privateName_);
  privateName_.clear();
  *error = "cannot listen to the log: no thread for the listener";
  return false;
}

bool LogTap::Listen(std::unique_ptr<hostside::LoggerListener> listener) {
  listener_ = std::move(listener);
  if (thread_.Start([this] { Run(); })) return true;
  listener_.reset();
  return false;
}

// Drain: the mark is queued under the lock, so that marks queue in the order of their requests.
// Mark never blocks, so the listener's thread never waits for this one's send.
void LogTap::Drain() {
  if (!thread_.joinable()) return;
  ToolLock lock(mutex_);
  const uint64_t request = ++requested_;
  if (listener_->Mark()) marked_.push_back(request);
  idle_.Wait(lock, [&] { return drained_ >= request; });
}

std::vector<std::string> LogTap::TakeMessages() { return MessageTexts(TakeTimedMessages()); }

std::vector<LogMessage> LogTap::TakeTimedMessages() {
  Drain();
  std::lock_guard<ToolMutex> lock(mutex_);
  std::vector<LogMessage> messages;
  messages.swap(messages_);
  return messages;
}

std::vector<std::string> LogTap::PeekMessages() {
  std::lock_guard<ToolMutex> lock(mutex_);
  return MessageTexts(messages_);
}

size_t LogTap::CountMessages(std::string_view text) {
  std::lock_guard<ToolMutex> lock(mutex_);
  size_t count = 0;
  for (const LogMessage& message : messages_)
    count += message.bytes.find(text) != std::string::npos;
  return count;
}

void LogTap::Stop() {
  if (!thread_.joinable()) return;
  Drain();
  {
    // A request that no one waits for: its mark wakes the thread from its wait.
    std::lock_guard<ToolMutex> lock(mutex_);
    stopping_ = true;
    const uint64_t wake = ++requested_;
    if (listener_->Mark()) marked_.push_back(wake);
  }
  thread_.Join();
  listener_.reset();
  relay_.reset();
  ReleasePrivateLoggerName(privateName_);
  privateName_.clear();
}

// Run: keeps lines. A mark answers the drain request that queued it (and any before it): every
// line sent before that request came ahead of it. A wait that stays empty for its whole time
// answers the drain requests made before it began, marked or not: their marks, if any, were
// taken or lost (a wait cut short by a signal answers none). Only a wait while a drain request
// is open has a time-out: an idle tap sleeps until the next line or mark.
void LogTap::Run() {
  hostside::LoggerMessage message;
  for (;;) {
    uint64_t before = 0;
    int waitMs = kForever;
    {
      std::lock_guard<ToolMutex> lock(mutex_);
      if (stopping_) return;
      before = requested_;
      if (requested_ > drained_) waitMs = kWaitMs;
    }
    const auto start = ToolClock::now();
    if (listener_->Receive(waitMs, &message)) {
      if (!message.mark) {
        Keep(message);
        continue;
      }
      std::lock_guard<ToolMutex> lock(mutex_);
      if (!marked_.empty()) Answer(marked_.front());
      continue;
    }
    if (waitMs == kForever || ToolClock::now() - start < std::chrono::milliseconds(kWaitMs))
      continue;
    std::lock_guard<ToolMutex> lock(mutex_);
    Answer(before);
  }
}

// Answer: the drain requests up to request are answered; called with the lock held.
void LogTap::Answer(uint64_t request) {
  if (request > drained_) drained_ = request;
  while (!marked_.empty() && marked_.front() <= drained_) marked_.pop_front();
  idle_.NotifyAll();
}

// Keep: one line, passed on to the shared logger; its text ends at the first zero byte (the
// terminator).
void LogTap::Keep(const hostside::LoggerMessage& message) {
  const std::string text = message.bytes.substr(0, message.bytes.find('\0'));
  if (relay_) relay_->Forward(message);
  {
    std::lock_guard<ToolMutex> lock(mutex_);
    messages_.push_back(LogMessage{std::chrono::system_clock::now(), text});
  }
  if (!echo_) return;
  const std::string line = TimeOfDay() + " " + GlossedLogMessage(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}
