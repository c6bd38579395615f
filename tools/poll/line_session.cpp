// The host steps of every command that polls through the driver.
#include "tools/poll/line_session.h"

#include <cstdio>

#include "contract/device_driver.h"
#include "tools/common/exit_codes.h"
#include "tools/common/open_failure.h"
#include "tools/common/port_name.h"
#include "tools/poll/driver_link.h"

// Runs the driver as its host: Start must succeed first, since OpenLine, Reopen and Diagnose use
// the loaded driver without a check. Each open or diagnosis takes the log lines gathered so far,
// so the next diagnosis sees only lines that came later. A log that cannot start does not stop the
// session.
int LineSession::Start() {
  std::string error;
  if (!ResolvePortNumber(options_.port, &portNumber_, &error)) {
    Say("--port: " + error);
    return exit_code::kUsage;
  }
  if (!log_.Start(&error) && options_.log) Say("no log: " + error);
  if (!LoadDriver(options_.dll, &driver_, &error)) {
    Say(error);
    return exit_code::kDriver;
  }
  return exit_code::kOk;
}

int LineSession::OpenLine() {
  const Diagnosis opened = Reopen();
  if (opened.reason == Reason::kOk) return exit_code::kOk;
  Explain("cannot open " + options_.port, opened);
  return exit_code::kPort;
}

Diagnosis LineSession::Reopen(std::vector<LogMessage>* taken) {
  const PortSettings settings = MakePortSettings(options_, portNumber_);
  open_ = driver_->OpenPort(&settings) != 0;
  std::vector<LogMessage> messages = TakeTimedLog();
  if (taken != nullptr) *taken = std::move(messages);
  return open_ ? Diagnosis{} : OpenFailure();
}

Diagnosis LineSession::OpenFailure() const {
  return {Reason::kOpenFailed, OpenFailureReason(options_.port, portNumber_)};
}

void LineSession::Close() {
  if (open_) driver_->ClosePort();
  // Cleared so that a second Close, such as the destructor's, does not close the port again.
  open_ = false;
  // Last, so that lines logged during ClosePort are still taken in.
  log_.Stop();
}

Diagnosis LineSession::Diagnose(PollOutcome outcome, std::vector<LogMessage>* taken) {
  std::vector<LogMessage> messages = TakeTimedLog();
  const Diagnosis diagnosis =
      DiagnoseFromLog(outcome, MessageTexts(messages), DriverErrorText(driver()));
  // Moved only after the diagnosis has read the messages.
  if (taken != nullptr) *taken = std::move(messages);
  return diagnosis;
}

void LineSession::Fail(const std::string& what) {
  std::string summary = "unknown";
  // Guards a call made without a loaded driver; the summary then stays "unknown".
  if (driver_) summary = DriverErrorSummary(driver_.get());
  Say(what + ": " + summary);
}

void LineSession::Explain(const std::string& what, const Diagnosis& diagnosis) {
  Say(what + ": " + diagnosis.detail + "; " + ReasonCheck(diagnosis.reason));
}

void LineSession::Say(const std::string& text) {
  log_.Drain();
  // stdout is buffered apart from stderr; flushing it first keeps earlier output ahead of this
  // line.
  std::fflush(stdout);
  std::fprintf(stderr, "kt58 %s: %s\n", command_, text.c_str());
  std::fflush(stderr);
}
