// The probe's line: OpenComm and ClosePort of the serial layer on the tool's own driver state,
// and the help of its options.
#include "tools/lineprobe/probe_line.h"

#include <cstdio>

#include "serial/port.h"
#include "tools/common/exit_codes.h"
#include "tools/common/open_failure.h"
#include "tools/common/port_name.h"
#include "tools/poll/poll_diagnosis.h"

namespace {

// kProbeTimeoutHelp: --timeout for the probe, whose time-out ends a reply.
const char kProbeTimeoutHelp[] =
    "  --timeout MS        the silence after which a reply counts as ended, 0 to 32767 ms\n"
    "                      (default %d)\n";

// kProbeLogHelp: --log for the probe, which has no driver.
const char kProbeLogHelp[] =
    "  --log               also print the serial layer's log lines and the frames on stderr\n";

}  // namespace

void PrintProbeLineHelp(FILE* out, int defaultTimeoutMs) {
  char timeoutHelp[sizeof kProbeTimeoutHelp + 16];
  std::snprintf(timeoutHelp, sizeof timeoutHelp, kProbeTimeoutHelp, defaultTimeoutMs);
  PrintLineSettingsHelp(out, timeoutHelp);
  std::fputs(kProbeLogHelp, out);
}

int ProbeLine::Open() {
  std::string error;
  int16_t portNumber = 0;
  if (!ResolvePortNumber(options_.port, &portNumber, &error)) {
    Say("--port: " + error);
    return exit_code::kUsage;
  }
  if (!log_.Start(&error) && options_.log) Say("no log: " + error);
  if (OpenComm(state_, MakePortSettings(options_, portNumber)) != 0) return exit_code::kOk;
  Say("cannot open " + options_.port + ": " + OpenFailureReason(options_.port, portNumber) + "; " +
      ReasonCheck(Reason::kOpenFailed));
  return exit_code::kPort;
}

ProbeReply ProbeLine::Read(uint8_t address, uint16_t start, uint16_t count) {
  ProbeReply reply = ProbeRead(state_, address, start, count);
  // Only printed lines need to be in before what follows them; the probe reads no line.
  if (options_.log) log_.Drain();
  return reply;
}

void ProbeLine::Close() {
  ClosePort(state_);
  log_.Stop();
}

void ProbeLine::Say(const std::string& text) {
  log_.Drain();
  std::fflush(stdout);
  std::fprintf(stderr, "kt58 %s: %s\n", command_, text.c_str());
  std::fflush(stderr);
}
