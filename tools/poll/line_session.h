// What every command that polls through the driver shares as a host ('kt58 read', 'kt58 scan'
// and the gateway's line workers): resolving the port, the driver's log taken
// in-process (kept for naming causes; printed on stderr with --log), loading the driver,
// opening, reopening and closing the line, and the failure summaries on stderr.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostside/driver_loader.h"
#include "tools/common/line_options.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_diagnosis.h"

struct IDeviceDriver;

class LineSession {
 public:
  LineSession(const char* command, const LineOptions& options)
      : command_(command), options_(options), log_(stderr, options.log) {}
  ~LineSession() { Close(); }
  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  // Start: resolves the port, starts the log and loads the driver. Returns exit_code::kOk, or
  // the exit code after printing why.
  int Start();

  // OpenLine: OpenPort with the line options; exit_code::kOk, or kPort after printing why.
  int OpenLine();

  // Reopen: OpenPort again, as after an unplugged adapter; kOk, or kOpenFailed and why. taken,
  // when given, gets the driver's log messages of the open.
  Diagnosis Reopen(std::vector<LogMessage>* taken = nullptr);

  // OpenFailure: why the port did not open: the system's reason for the device tried.
  Diagnosis OpenFailure() const;

  // Close: ClosePort when the line is open, then the log's last lines.
  void Close();

  // TakeLog: the driver's log lines (GBK) since the last call, once they are all in.
  std::vector<std::string> TakeLog() { return log_.TakeMessages(); }
  std::vector<LogMessage> TakeTimedLog() { return log_.TakeTimedMessages(); }

  // PeekLog and CountLogMessages: the log messages since the last TakeLog as far as they arrived
  // (for a poll still under way).
  std::vector<std::string> PeekLog() { return log_.PeekMessages(); }
  size_t CountLogMessages(std::string_view text) { return log_.CountMessages(text); }

  // StopLog: the log's last lines and its name given up, the line left as it is (for a process
  // that ends while the driver is still in a call).
  void StopLog() { log_.Stop(); }

  // Diagnose: the reason of a poll that ran to its end, from the log lines the session took of
  // it and the driver's error text (DiagnoseFromLog); taken, when given, gets those messages with
  // their times.
  Diagnosis Diagnose(PollOutcome outcome, std::vector<LogMessage>* taken = nullptr);

  // Fail: prints "kt58 COMMAND: what: <driver message> (<gloss>); <what to check>", after
  // the log lines of the calls so far.
  void Fail(const std::string& what);

  // Explain: prints "kt58 COMMAND: what: <detail>; <what to check>".
  void Explain(const std::string& what, const Diagnosis& diagnosis);

  // Say: prints "kt58 COMMAND: text" on stderr, after the log lines of the calls so far.
  void Say(const std::string& text);

  IDeviceDriver* driver() const { return driver_.get(); }
  // logDirectory: the private directory of the log's name (POSIX), empty when there is none.
  const std::string& logDirectory() const { return log_.privateName(); }
  int16_t portNumber() const { return portNumber_; }

 private:
  const char* command_;
  const LineOptions& options_;
  LogTap log_;
  hostside::LoadedDriver driver_;
  int16_t portNumber_ = 0;
  bool open_ = false;
};
