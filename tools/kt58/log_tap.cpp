// The in-process logger of the tools.
#include "tools/kt58/log_tap.h"

#include <chrono>
#include <ctime>

#include "platform/text_encoding.h"

namespace {

// kWaitMs: one wait for a line; a wait that ends empty after this long means the queue is empty.
constexpr int kWaitMs = 20;

std::string FormatNow(const char* format) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  {
    static std::mutex localtimeMutex;  // std::localtime shares one result between threads
    std::lock_guard<std::mutex> lock(localtimeMutex);
    if (const std::tm* converted = std::localtime(&seconds)) local = *converted;
  }
  char stamp[48];
  const size_t length = std::strftime(stamp, sizeof stamp, format, &local);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03lld", ms);
  return stamp;
}

}  // namespace

std::string TimeOfDay() { return FormatNow("%H:%M:%S"); }

std::string LocalTimestamp() { return FormatNow("%Y-%m-%dT%H:%M:%S"); }

bool LogTap::Start(std::string* error) {
  platform::ListenerResult result = platform::CreateLoggerListener();
  if (result.status != platform::ListenerStatus::kListening) {
    const bool taken = result.status == platform::ListenerStatus::kAnotherLogger;
    *error = (taken ? "another logger ('kt58 log'?) holds the log: " : "cannot listen to the log: ") + result.detail;
    return false;
  }
  listener_ = std::move(result.listener);
  thread_ = std::thread(&LogTap::Run, this);
  return true;
}

void LogTap::Drain() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t request = ++requested_;
  idle_.wait(lock, [&] { return drained_ >= request; });
}

void LogTap::Stop() {
  if (!thread_.joinable()) return;
  Drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  listener_.reset();
}

// Run: prints lines; a wait that stays empty for its whole time answers the drain requests
// made before it began (a wait cut short by a signal answers none).
void LogTap::Run() {
  platform::LoggerMessage message;
  for (;;) {
    uint64_t before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      before = requested_;
    }
    const auto start = std::chrono::steady_clock::now();
    if (listener_->Receive(kWaitMs, &message)) {
      Print(message);
      continue;
    }
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kWaitMs)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    drained_ = before;
    idle_.notify_all();
  }
}

// Print: one line; its text ends at the first zero byte (the terminator).
void LogTap::Print(const platform::LoggerMessage& message) {
  const std::string text = message.bytes.substr(0, message.bytes.find('\0'));
  const std::string line = TimeOfDay() + " " + platform::GbkToTerminal(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}
