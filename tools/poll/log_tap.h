// The driver's log inside a tool: a logger listener on a thread of the tool that keeps each
// line the driver sends (GBK) for the tool to read, and with echo also prints it as
// "HH:MM:SS.mmm TEXT (English gloss)" in the terminal's encoding. The lines of a driver call
// are queued by the time the call returns; Drain waits until they are taken, so that a tool's
// own output follows the log of the calls before it and TakeMessages holds all of them. Drain
// queues the listener's mark behind them and waits for it; where no mark can be queued, it
// waits until the log has been quiet for 20 ms, and a mark that never comes ends so too. While
// no drain waits, the tap's thread waits for the next message without a time-out. On POSIX
// the tap listens under a logger name of its own process, so two tools never share lines, and
// passes every line on to the user's logger ('kt58 log') when one listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostside/logger_listener.h"
#include "hostside/logger_relay.h"
#include "tools/common/tool_threads.h"

// LogMessage: a message of the driver's log as the tap took it: when it came, and its bytes
// (GBK, no terminator).
struct LogMessage {
  std::chrono::system_clock::time_point time;
  std::string bytes;
};

// MessageTexts: the bytes of each message.
std::vector<std::string> MessageTexts(const std::vector<LogMessage>& messages);

class LogTap {
 public:
  // out: where echoed lines go; echo: print them (--log), else only keep them.
  LogTap(FILE* out, bool echo) : out_(out), echo_(echo) {}
  ~LogTap() { Stop(); }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // Start: takes the logger's name and starts listening; false with the reason in *error, and
  // then the tool goes on without the log.
  bool Start(std::string* error);

  // Listen: takes the lines of listener instead, under its name as it is, without a relay (a
  // test's listener); false when there is no thread for it.
  bool Listen(std::unique_ptr<hostside::LoggerListener> listener);

  // Drain: returns once every line sent before the call has been taken in.
  void Drain();

  // TakeMessages: drains, then hands over the log messages kept since the last call (GBK, no
  // terminator).
  std::vector<std::string> TakeMessages();

  // TakeTimedMessages: TakeMessages with the time each message came.
  std::vector<LogMessage> TakeTimedMessages();

  // PeekMessages: the messages kept since the last TakeMessages, as far as they arrived, without
  // waiting.
  std::vector<std::string> PeekMessages();

  // CountMessages: how many of the messages kept since the last TakeMessages hold text, without
  // waiting.
  size_t CountMessages(std::string_view text);

  // Stop: drains, ends the thread and gives the name up.
  void Stop();

  bool listening() const { return thread_.joinable(); }
  // privateName: what UsePrivateLoggerName gave (POSIX: its directory); empty when none.
  const std::string& privateName() const { return privateName_; }

 private:
  void Run();
  void Keep(const hostside::LoggerMessage& message);
  void Answer(uint64_t request);

  FILE* out_;
  bool echo_;
  std::unique_ptr<hostside::LoggerListener> listener_;
  std::unique_ptr<hostside::LoggerRelay> relay_;  // to the shared logger, with a private name
  std::string privateName_;                       // the process's own logger name, given up by Stop
  ToolThread thread_;
  ToolMutex mutex_;
  ToolCondition idle_;
  std::vector<LogMessage> messages_;  // kept since the last TakeMessages
  uint64_t requested_ = 0;            // drain requests made
  uint64_t drained_ = 0;              // the drain requests answered, by a mark or an empty wait
  std::deque<uint64_t> marked_;       // the drain requests whose marks are queued, in order
  bool stopping_ = false;
};

// TimeOfDay: the local time with milliseconds, "16:31:02.117".
std::string TimeOfDay();

// LocalTimestamp: the local date and time with milliseconds and the offset from UTC, ISO 8601:
// "2024-05-01T16:31:02.117+02:00"; LocalTimestampAt: the same of another time.
std::string LocalTimestamp();
std::string LocalTimestampAt(std::chrono::system_clock::time_point time);

// UnixMillis: the time as Unix milliseconds, the way polls and log lines carry their times;
// UnixMillisNow: of now. LocalTimestampMs: their text, as LocalTimestampAt writes it.
int64_t UnixMillis(std::chrono::system_clock::time_point time);
int64_t UnixMillisNow();
std::string LocalTimestampMs(int64_t unixMs);
