// The driver's log inside a tool: a logger listener on a thread of the tool, printing each line
// that the driver sends as "HH:MM:SS.mmm TEXT" in the terminal's encoding. The lines of a
// driver call are queued by the time the call returns; Drain waits until they are printed, so
// that a tool's own output follows the log of the calls before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/logger_listener.h"

class LogTap {
 public:
  explicit LogTap(FILE* out) : out_(out) {}
  ~LogTap() { Stop(); }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // Start: takes the logger's name and starts printing; false with the reason in *error (for
  // instance when 'kt58 log' already runs), and then the tool goes on without the log.
  bool Start(std::string* error);

  // Drain: returns once every line sent before the call has been printed.
  void Drain();

  // Stop: drains, ends the thread and gives the name up.
  void Stop();

 private:
  void Run();
  void Print(const platform::LoggerMessage& message);

  FILE* out_;
  std::unique_ptr<platform::LoggerListener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable idle_;
  uint64_t requested_ = 0;  // drain requests made
  uint64_t drained_ = 0;    // the drain requests that an empty wait has answered
  bool stopping_ = false;
};

// TimeOfDay: the local time with milliseconds, "16:31:02.117".
std::string TimeOfDay();

// LocalTimestamp: the local date and time with milliseconds, "2024-05-01T16:31:02.117".
std::string LocalTimestamp();
