// Only generic POSIX code: the tools' threads and locks over the standard library's.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/common/tool_threads.h"

// Each class forwards to one standard library object held in its Native, which is complete here so
// that the defaulted destructors can delete it. ToolCondition releases and retakes the ToolMutex
// through the ToolLock it is given. A ToolThread destroyed while still joinable ends the process,
// as std::thread does.
struct ToolMutex::Native {
  std::mutex mutex;
};

ToolMutex::ToolMutex() : native_(new Native) {}
ToolMutex::~ToolMutex() = default;
void ToolMutex::lock() { native_->mutex.lock(); }
void ToolMutex::unlock() { native_->mutex.unlock(); }

struct ToolCondition::Native {
  // The _any variant, because std::condition_variable accepts only a std::unique_lock<std::mutex>
  // and a ToolLock is over ToolMutex.
  std::condition_variable_any condition;
};

ToolCondition::ToolCondition() : native_(new Native) {}
ToolCondition::~ToolCondition() = default;
void ToolCondition::NotifyAll() { native_->condition.notify_all(); }

void ToolCondition::WaitFor(ToolLock& lock, unsigned milliseconds) {
  if (milliseconds == kForever) {
    native_->condition.wait(lock);
  } else {
    native_->condition.wait_for(lock, std::chrono::milliseconds(milliseconds));
  }
}

unsigned ToolCondition::NowMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits; the unsigned difference taken in the predicate WaitFor stays
  // right across one wrap.
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

struct ToolThread::Native {
  std::thread thread;
};

ToolThread::ToolThread() : native_(new Native) {}
ToolThread::~ToolThread() = default;

bool ToolThread::Start(std::function<void()> body) {
  try {
    native_->thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ToolThread::Join() { native_->thread.join(); }
void ToolThread::Detach() { native_->thread.detach(); }
bool ToolThread::joinable() const { return native_->thread.joinable(); }
