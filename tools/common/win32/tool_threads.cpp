// Only Win32 specific code: the tools' threads and locks over Windows XP's own: threads,
// critical sections, and for a condition one event per waiting thread.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "tools/common/tool_threads.h"

struct ToolMutex::Native {
  Native() { InitializeCriticalSection(&section); }
  ~Native() { DeleteCriticalSection(&section); }
  CRITICAL_SECTION section;
};

ToolMutex::ToolMutex() : native_(new Native) {}
ToolMutex::~ToolMutex() = default;
void ToolMutex::lock() { EnterCriticalSection(&native_->section); }
void ToolMutex::unlock() { LeaveCriticalSection(&native_->section); }

// A waiter enters its event in the list before it lets the caller's lock go, and a notifier
// sets every event listed: a notification made after the waiter's last look at the predicate,
// under the caller's lock, cannot be missed.
struct ToolCondition::Native {
  Native() { InitializeCriticalSection(&section); }
  ~Native() { DeleteCriticalSection(&section); }
  CRITICAL_SECTION section;     // guards waiting
  std::vector<HANDLE> waiting;  // the events of the threads waiting now
};

ToolCondition::ToolCondition() : native_(new Native) {}
ToolCondition::~ToolCondition() = default;

void ToolCondition::NotifyAll() {
  EnterCriticalSection(&native_->section);
  for (HANDLE event : native_->waiting) SetEvent(event);
  native_->waiting.clear();
  LeaveCriticalSection(&native_->section);
}

void ToolCondition::WaitFor(ToolLock& lock, unsigned milliseconds) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {  // no event to wait on: a short sleep, the caller looks again
    lock.unlock();
    Sleep(std::min(milliseconds, 1u));
    lock.lock();
    return;
  }
  EnterCriticalSection(&native_->section);
  native_->waiting.push_back(event);
  LeaveCriticalSection(&native_->section);
  lock.unlock();
  WaitForSingleObject(event, milliseconds == kForever ? INFINITE : milliseconds);
  lock.lock();
  EnterCriticalSection(&native_->section);
  auto& waiting = native_->waiting;
  waiting.erase(std::remove(waiting.begin(), waiting.end(), event), waiting.end());
  LeaveCriticalSection(&native_->section);
  CloseHandle(event);
}

unsigned ToolCondition::NowMs() { return GetTickCount(); }

struct ToolThread::Native {
  HANDLE thread = nullptr;
};

namespace {

DWORD WINAPI RunBody(void* parameter) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  (*body)();
  return 0;
}

}  // namespace

ToolThread::ToolThread() : native_(new Native) {}
ToolThread::~ToolThread() = default;

bool ToolThread::Start(std::function<void()> body) {
  auto* owned = new std::function<void()>(std::move(body));
  native_->thread = CreateThread(nullptr, 0, &RunBody, owned, 0, nullptr);
  if (native_->thread == nullptr) delete owned;
  return native_->thread != nullptr;
}

void ToolThread::Join() {
  WaitForSingleObject(native_->thread, INFINITE);
  CloseHandle(native_->thread);
  native_->thread = nullptr;
}

void ToolThread::Detach() {
  CloseHandle(native_->thread);
  native_->thread = nullptr;
}

bool ToolThread::joinable() const { return native_->thread != nullptr; }
