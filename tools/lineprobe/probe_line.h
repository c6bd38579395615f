// The line of 'kt58 probe' and 'kt58 scan --probe': the port resolved as the other commands do
// (COMn, or on POSIX a device path through KT58_COMn), opened and configured by the project's
// serial layer on a driver state of the tool's own, with the log on stderr (--log).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "state/driver_state.h"
#include "tools/common/line_options.h"
#include "tools/lineprobe/probe_exchange.h"
#include "tools/poll/log_tap.h"

// PrintProbeLineHelp: the help lines of the probe's line options and its --log, with the
// command's default --timeout.
void PrintProbeLineHelp(FILE* out, int defaultTimeoutMs);

class ProbeLine {
 public:
  ProbeLine(const char* command, const LineOptions& options)
      : command_(command), options_(options) {}
  ~ProbeLine() { Close(); }
  ProbeLine(const ProbeLine&) = delete;
  ProbeLine& operator=(const ProbeLine&) = delete;

  // Open: resolves the port, starts the log when asked and opens the line; exit_code::kOk, or
  // the exit code after printing why.
  int Open();

  // Read: one probe of count registers from start at the address.
  ProbeReply Read(uint8_t address, uint16_t start, uint16_t count);

  // Close: closes the line when open, then prints the log's last lines.
  void Close();

  // Say: prints "kt58 COMMAND: text" on stderr, after the log lines so far.
  void Say(const std::string& text);

 private:
  const char* command_;
  const LineOptions& options_;
  DriverState state_;
  LogTap log_{stderr, options_.log};  // always listening, so no other logger gets the lines
};
