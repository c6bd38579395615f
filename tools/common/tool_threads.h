// The tools' few threads and locks, on a seam of their own: a thread, a mutex and a condition
// with a timed wait. POSIX builds them on the standard library's; Windows on plain Win32
// (threads, critical sections, events), so that kt58.exe, built with the win32 thread-model
// compiler, has no thread runtime and imports nothing newer than Windows XP.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

// ToolMutex: a lock for std::lock_guard and std::unique_lock; a thread takes it once at a time.
class ToolMutex {
 public:
  ToolMutex();
  ~ToolMutex();
  ToolMutex(const ToolMutex&) = delete;
  ToolMutex& operator=(const ToolMutex&) = delete;
  void lock();
  void unlock();

  struct Native;

 private:
  friend class ToolCondition;
  std::unique_ptr<Native> native_;
};

using ToolLock = std::unique_lock<ToolMutex>;

// ToolCondition: waits under a ToolMutex until another thread notifies; a wait may also end
// without a notification, so callers wait for a predicate.
class ToolCondition {
 public:
  ToolCondition();
  ~ToolCondition();
  ToolCondition(const ToolCondition&) = delete;
  ToolCondition& operator=(const ToolCondition&) = delete;

  // NotifyAll: wakes every thread waiting now.
  void NotifyAll();

  // WaitFor: releases the lock, waits until notified or at most milliseconds, retakes the lock.
  void WaitFor(ToolLock& lock, unsigned milliseconds);

  // WaitFor: until ready() holds (checked under the lock) or milliseconds have passed; the
  // last ready().
  template <typename Ready>
  bool WaitFor(ToolLock& lock, unsigned milliseconds, Ready ready);

  // Wait: until ready() holds.
  template <typename Ready>
  void Wait(ToolLock& lock, Ready ready) {
    while (!ready()) WaitFor(lock, kForever);
  }

  struct Native;

 private:
  static constexpr unsigned kForever = ~0u;
  // NowMs: a millisecond count from an arbitrary start, wrapping at 32 bits.
  static unsigned NowMs();
  std::unique_ptr<Native> native_;
};

template <typename Ready>
bool ToolCondition::WaitFor(ToolLock& lock, unsigned milliseconds, Ready ready) {
  const unsigned start = NowMs();
  while (!ready()) {
    const unsigned waited = NowMs() - start;
    if (waited >= milliseconds) return false;
    WaitFor(lock, milliseconds - waited);
  }
  return true;
}

// ToolThread: runs a function on a thread of its own; Join or Detach before destruction.
class ToolThread {
 public:
  ToolThread();
  ~ToolThread();
  ToolThread(const ToolThread&) = delete;
  ToolThread& operator=(const ToolThread&) = delete;

  // Start: runs body on a new thread; false when the system refused one.
  bool Start(std::function<void()> body);
  // Join: waits for the thread to end.
  void Join();
  // Detach: lets the thread run on by itself.
  void Detach();
  bool joinable() const;

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};
