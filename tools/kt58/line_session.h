// What 'kt58 read' and 'kt58 scan' share as hosts: resolving the port, the driver's log on
// stderr (--log), loading the driver, opening and closing the line, and the failure summaries
// on stderr that name the driver's message, its English gloss and what to check.
#pragma once

#include <cstdint>
#include <string>

#include "platform/driver_loader.h"
#include "tools/kt58/line_options.h"
#include "tools/kt58/log_tap.h"

struct IDeviceDriver;

class LineSession {
 public:
  LineSession(const char* command, const LineOptions& options) : command_(command), options_(options) {}
  ~LineSession() { Close(); }
  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  // Start: resolves the port, starts the log when asked and loads the driver. Returns
  // exit_code::kOk, or the exit code after printing why.
  int Start();

  // OpenLine: OpenPort with the line options; exit_code::kOk, or kPort after printing why.
  int OpenLine();

  // Close: ClosePort when the line is open, then the log's last lines.
  void Close();

  // DrainLog: the log lines of the calls so far are printed.
  void DrainLog() { log_.Drain(); }

  // Fail: prints "kt58 COMMAND: what: <driver message> (<gloss>); <what to check>", after
  // the log lines of the calls so far.
  void Fail(const std::string& what);

  // Say: prints "kt58 COMMAND: text" on stderr, after the log lines of the calls so far.
  void Say(const std::string& text);

  IDeviceDriver* driver() const { return driver_.get(); }
  int16_t portNumber() const { return portNumber_; }

 private:
  const char* command_;
  const LineOptions& options_;
  LogTap log_{stderr};
  platform::LoadedDriver driver_;
  int16_t portNumber_ = 0;
  bool open_ = false;
};
