// kt58 scan: finds the meters on a line as a host's link test does: opens the line once (so the
// driver keeps its settings), then tests the link of every address in turn (TestLink) and polls
// one tag of each address that passes, with a progress bar on a terminal or plain progress
// lines otherwise, and lists the meters that answered, with the statistics of the link tests.
// Ctrl-C ends the scan after the address under test and lists what was found; a second Ctrl-C
// quits at once.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "contract/device_driver.h"
#include "tools/common/line_pacing.h"
#include "tools/common/option_parser.h"
#include "tools/common/stop_request.h"
#include "tools/common/terminal.h"
#include "tools/common/tool_clock.h"
#include "tools/kt58/commands.h"
#include "tools/kt58/scan/scan.h"
#include "tools/poll/driver_link.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/line_session.h"
#include "tools/poll/poll_plan.h"
#include "tools/poll/poll_statistics.h"

namespace {

constexpr int kLowestAddress = 0;
constexpr int kHighestAddress = 255;
constexpr int kBarWidth = 30;

struct ScanOptions : LineOptions, AddressRange {};

const OptionSpec<ScanOptions> kScanOptions[] = {
    {"--from", true, SetFrom<ScanOptions, kLowestAddress, kHighestAddress>},
    {"--to", true, SetTo<ScanOptions, kLowestAddress, kHighestAddress>},
};

const char kScanUsage[] =
    "usage: kt58 scan --port NAME [--from N] [--to N] [OPTIONS]\n"
    "\n"
    "Find the meters on a line: the line is opened once, then the driver's link test runs for\n"
    "each address from --from to --to, and where it passes one tag is polled (the link test\n"
    "has no tag, so it passes a reply that the driver rejects). Progress goes to stderr (a bar\n"
    "on a terminal), the meters that answered to stdout, one \"meter at address N\" line each;\n"
    "an address whose replies the driver rejects is named on stderr. Ctrl-C stops the\n"
    "scan after the address under test and lists the meters found so far, and a second one\n"
    "quits at once (exit code 130). The statistics of the link tests end the scan, on stderr.\n"
    "\n"
    "An address that stays silent costs three receive time-outs plus 1.2 s of waits in the\n"
    "link test (reopening the port, settling, pauses between attempts), so scan with a short\n"
    "time-out: --timeout 100 on a line at 9600 baud. A meter that answers costs about 1.6 s\n"
    "(the driver also fetches its PT and CT ratios, which it keeps to itself: they are not\n"
    "shown).\n"
    "\n"
    "'kt58 scan --probe' asks each address once, straight over the line, in about 13 s for 1 to\n"
    "247 ('kt58 scan --probe --help').\n"
    "\n"
    "addresses:\n"
    "  --from N            first address, 0 to 255 (default 1)\n"
    "  --to N              last address, 0 to 255 (default 247)\n"
    "\n";

const char kScanExitHelp[] =
    "exit codes: 0 at least one meter answered; 1 usage: a bad option; 2 no meter answered;\n"
    "            3 the port could not be opened (or reopened); 4 the driver could not be\n"
    "            loaded; 130 a second Ctrl-C\n";

void PrintUsage(FILE* out) {
  std::fputs(kScanUsage, out);
  PrintLineOptionsHelp(out, kDriverDll | kDriverLog);
  std::fprintf(out, "\n%s", kScanExitHelp);
}

// Progress: the scan's progress on stderr: a redrawn bar on a terminal, lines otherwise.
class Progress {
 public:
  Progress(int from, int to) : from_(from), count_(to - from + 1), bar_(IsTerminal(stderr)) {}

  // Tested: how: "answered", "no answer" or what went wrong.
  void Tested(int address, const std::string& how, size_t found) {
    const int done = address - from_ + 1;
    if (!bar_) {
      std::fprintf(stderr, "address %d: %s\n", address, how.c_str());
      return;
    }
    const int filled = done * kBarWidth / count_;
    std::fprintf(stderr, "\r[%s%s] %d/%d  address %d  found %zu ", std::string(filled, '#').c_str(),
                 std::string(kBarWidth - filled, '.').c_str(), done, count_, address, found);
    if (done == count_) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  // Interrupted: ends a bar that was not drawn to its end.
  void Interrupted() {
    if (bar_) std::fputc('\n', stderr);
  }

 private:
  int from_;
  int count_;
  bool bar_;
};

// FirstRegisterName: the name of the driver's first register (GBK), the tag of the check poll;
// empty when the driver has no table.
std::string FirstRegisterName(IDeviceDriver* driver) {
  RegisterTableRef table{};
  driver->GetRegisterTable(kDeviceType, &table);
  if (table.registerCount <= 0 || table.registers == nullptr) return "";
  return table.registers[0].registerName;
}

// CheckPoll: one poll of one tag at the address. A link test has no tag, so it passes a reply
// that the driver rejects; only a tag's validity tells the two apart, whatever the log says.
PollOutcome CheckPoll(IDeviceDriver* driver, const std::string& registerName, int address) {
  PollPlan plan(driver, address);
  if (!plan.AddRegister(registerName)) return PollOutcome::kValues;  // nothing to check with
  return plan.Poll();
}

// TestAddress: the driver's link test of one address and, when it passes, the check poll,
// named from the log lines of both; each request keeps the line's silence after the exchange
// before it.
Diagnosis TestAddress(LineSession* session, LinePacer* pacer, const std::string& registerName,
                      int address) {
  IDeviceDriver* driver = session->driver();
  const TagAddress tag{address, 0, 0};
  pacer->AwaitSilence();
  const bool passed = driver->TestLink(kDeviceType, &tag) != 0;
  pacer->Ended();
  std::vector<std::string> lines = session->TakeLog();
  PollOutcome outcome = PollOutcome::kNoAnswer;
  if (passed) {
    pacer->AwaitSilence();
    outcome = CheckPoll(driver, registerName, address);
    pacer->Ended();
  }
  const std::vector<std::string> checkMessages = session->TakeLog();
  lines.insert(lines.end(), checkMessages.begin(), checkMessages.end());
  const std::string error = DriverErrorText(driver);
  if (!passed && error == kOpenPortText) return session->OpenFailure();
  return DiagnoseFromLog(outcome, lines, error);
}

// Account: the progress line's words for a link test.
std::string Account(const Diagnosis& diagnosis) {
  if (diagnosis.reason == Reason::kOk) return "answered";
  if (diagnosis.reason == Reason::kNoReply) return "no answer";
  return std::string(ReasonKey(diagnosis.reason)) + ": " + diagnosis.detail;
}

// IsRejectedReply: something answered, but the driver rejected its reply: no values come from
// this address, so it is no meter found.
bool IsRejectedReply(Reason reason) {
  return reason == Reason::kWrongAddress || reason == Reason::kExceptionReply ||
         reason == Reason::kCrcError || reason == Reason::kRejected;
}

// Answered: a meter is there: it passed, or it began to answer the poll or answered it but not
// the ratio request.
bool Answered(Reason reason) {
  return reason == Reason::kOk || reason == Reason::kRatioRequest ||
         reason == Reason::kPartialReply;
}

// AddressList: "2, 5".
std::string AddressList(const std::vector<int>& addresses) {
  std::string text;
  for (int address : addresses) text += (text.empty() ? "" : ", ") + std::to_string(address);
  return text;
}

int Scan(const ScanOptions& options, LineSession* session) {
  std::vector<int> found;
  std::vector<int> rejected;
  Progress progress(options.from, options.to);
  int code = exit_code::kOk;
  int address = options.from;
  RunStatistics statistics;
  LinePacer pacer(options);
  const std::string registerName = FirstRegisterName(session->driver());
  for (; address <= options.to && !StopRequested(); ++address) {
    const auto started = ToolClock::now();
    const Diagnosis result = TestAddress(session, &pacer, registerName, address);
    const std::chrono::duration<double, std::milli> took = ToolClock::now() - started;
    statistics.Add(result.reason, took.count());
    if (result.reason == Reason::kOpenFailed) {
      progress.Interrupted();
      session->Explain("cannot reopen " + options.port + " for address " + std::to_string(address),
                       result);
      code = exit_code::kPort;
      break;
    }
    if (Answered(result.reason)) found.push_back(address);
    if (IsRejectedReply(result.reason)) rejected.push_back(address);
    progress.Tested(address, Account(result), found.size());
  }
  if (StopRequested() && address <= options.to) progress.Interrupted();
  for (int meter : found) std::printf("meter at address %d\n", meter);
  std::fflush(stdout);
  std::fprintf(stderr, "%zu meter(s) answered on %s (addresses %d to %d%s)\n", found.size(),
               options.port.c_str(), options.from, address - 1,
               StopRequested() && address <= options.to ? ", stopped" : "");
  if (!rejected.empty())
    std::fprintf(stderr, "replies rejected by the driver from address(es) %s\n",
                 AddressList(rejected).c_str());
  std::fputs(
      statistics.Text("scan of " + options.port + ": link test", "link tests", "passed").c_str(),
      stderr);
  if (code == exit_code::kOk && found.empty()) code = exit_code::kNoAnswer;
  return code;
}

}  // namespace

int RunScanCommand(int argc, char** argv) {
  if (WantsProbeScan(argc, argv)) return RunProbeScanCommand(argc, argv);
  ScanOptions options;
  const int early = EarlyExit(ParseOptions("scan", argc, argv, kScanOptions,
                                           LineOptionTable(kDriverDll | kDriverLog), &options),
                              PrintUsage);
  if (early >= 0) return early;
  if (options.port.empty() || options.from > options.to) {
    std::fprintf(stderr, "kt58 scan: %s (see 'kt58 scan --help')\n",
                 options.port.empty() ? "--port is missing" : "--from is above --to");
    return exit_code::kUsage;
  }
  LineSession session("scan", options);
  int code = session.Start();
  if (code == exit_code::kOk) code = session.OpenLine();
  if (code != exit_code::kOk) return code;
  InstallStopRequestHandler(
      "kt58 scan: stopping after the address under test (Ctrl-C again quits at once)\n");
  code = Scan(options, &session);
  session.Close();
  return code;
}
