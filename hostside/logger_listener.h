// The listening side of the logger endpoint, for the tools: takes the logger's name
// "ZrLoggerEx" and receives the lines that the driver's log channel sends, each with its tag
// (the driver's atom). On Windows it is a hidden top-level window of that class whose window
// procedure queues the WM_COPYDATA blocks while its own thread pumps messages; on POSIX it is
// the user's datagram socket of that name. One listener per user (POSIX) or desktop (Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hostside {

// LoggerMessage: one delivered line: the tag and every byte sent, terminating zero included;
// or, with mark set, the listener's own mark (see Mark), which has no tag and no bytes.
struct LoggerMessage {
  uint32_t data;
  std::string bytes;
  bool mark = false;
};

class LoggerListener {
 public:
  virtual ~LoggerListener() = default;
  // Receive: waits at most timeout_ms for the next line; false on time-out or interruption
  // by a signal (the caller decides whether to wait again).
  virtual bool Receive(int timeout_ms, LoggerMessage* message) = 0;

  // Mark: queues a mark behind every line whose delivery returned before the call, so that
  // Receive hands the mark over once it has handed over those lines. The driver delivers its
  // lines synchronously (a window message, or a datagram queued before the send returns), so a
  // mark made after a driver call ends comes after all of the call's lines that came here.
  // Never blocks; false when no mark was queued (the caller then waits for the line to go
  // quiet instead). Receive hands over only the marks that Mark queued.
  virtual bool Mark() = 0;
};

// ListenerStatus: the outcome of CreateLoggerListener.
enum class ListenerStatus {
  kListening,      // the listener holds the name
  kAnotherLogger,  // another live logger holds the name
  kFailed,         // the system refused (detail says why)
};

struct ListenerResult {
  ListenerStatus status;
  std::unique_ptr<LoggerListener> listener;  // set only when kListening
  std::string detail;                        // a readable reason when not kListening
};

// CreateLoggerListener: takes the name "ZrLoggerEx"; the name is given up when the listener
// is destroyed. A name left behind by a logger that died is taken over.
ListenerResult CreateLoggerListener();

}  // namespace hostside
