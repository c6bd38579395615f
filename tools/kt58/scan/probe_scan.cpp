// kt58 scan --probe: the fast scan. Each address from --from to --to is asked once, with a
// short time-out, for its PT and CT ratios through the raw probe (not through the driver, whose
// link test takes three attempts and fixed waits per silent address). An address that answers,
// also with an exception reply, is a meter; any other reply is named on stderr. The statistics
// of the probes end the scan, on stderr, as they end the driver's scan.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/option_parser.h"
#include "tools/common/stop_request.h"
#include "tools/common/terminal.h"
#include "tools/common/tool_clock.h"
#include "tools/kt58/commands.h"
#include "tools/kt58/scan/scan.h"
#include "tools/lineprobe/probe_line.h"
#include "tools/poll/meter_address.h"
#include "tools/poll/poll_statistics.h"

namespace {

// kProbeScanTimeoutMs: the default silence after which an address counts as empty; at 9600
// baud the request and a two-register reply take 16 ms on the line.
constexpr int16_t kProbeScanTimeoutMs = 50;

struct ProbeScanOptions : LineOptions, AddressRange {
  ProbeScanOptions() { timeoutMs = kProbeScanTimeoutMs; }
};

bool SetProbe(const char*, ProbeScanOptions*, std::string*) { return true; }

const OptionSpec<ProbeScanOptions> kProbeScanOptions[] = {
    {"--probe", false, SetProbe},
    {"--from", true, SetFrom<ProbeScanOptions, 1, kHighestMeterAddress>},
    {"--to", true, SetTo<ProbeScanOptions, 1, kHighestMeterAddress>},
};

const char kProbeScanUsage[] =
    "usage: kt58 scan --probe --port NAME [--from N] [--to N] [OPTIONS]\n"
    "\n"
    "Find the meters on a line fast: each address from --from to --to is asked once for its PT\n"
    "and CT ratios (registers 89 and 90) with one Modbus request straight over the line, not\n"
    "through the driver. A silent address costs one --timeout (default 50 ms here) and about a\n"
    "millisecond, so 1 to 247 take 12.6 s at 9600 baud (measured against the simulator; about\n"
    "14.5 s under Wine), and 5.8 s with --timeout 20 where every meter begins its reply within\n"
    "20 ms. The meters that answered go to stdout, one \"meter at address N\" line each; every\n"
    "address that answered anything goes to stderr with what it said.\n"
    "A meter that takes longer than the time-out to begin its reply is missed: behind a slow\n"
    "adapter or a device server, give --timeout 200. Ctrl-C stops the scan after the address\n"
    "under test. The statistics of the probes end the scan, on stderr. Without --probe, 'kt58\n"
    "scan' runs the driver's own link test, as a host does.\n"
    "\n"
    "addresses:\n"
    "  --from N            first address, 1 to 247 (default 1)\n"
    "  --to N              last address, 1 to 247 (default 247)\n"
    "\n";

const char kProbeScanExitHelp[] =
    "\n"
    "exit codes: 0 at least one meter answered; 1 usage: a bad option; 2 no meter answered;\n"
    "            3 the port could not be opened\n";

void PrintUsage(FILE* out) {
  std::fputs(kProbeScanUsage, out);
  PrintProbeLineHelp(out, kProbeScanTimeoutMs);
  std::fputs(kProbeScanExitHelp, out);
}

// Refused: the meter answered with its ratios, but not as the driver takes them.
bool Refused(int address, const ProbeReply& reply) {
  return reply.outcome == ProbeOutcome::kAnswered &&
         DriverRatioCode(reply, static_cast<uint8_t>(address)) != kRatioAccepted;
}

// Report: what an address that said anything said, on stderr; for ratios that the driver
// refuses, why.
void Report(int address, const ProbeReply& reply, bool terminal) {
  std::string what = DescribeOutcome(reply);
  if (reply.outcome == ProbeOutcome::kAnswered && reply.words.size() == kRatioCount) {
    what += ", PT " + std::to_string(reply.words[0]) + ", CT " + std::to_string(reply.words[1]);
  }
  if (Refused(address, reply)) {
    what += ", but in " + std::to_string(reply.bytes.size()) + " bytes; " +
            DescribeDriverRatioCode(DriverRatioCode(reply, static_cast<uint8_t>(address)));
  }
  std::fprintf(stderr, "%saddress %d: %s\n", terminal ? "\r" : "", address, what.c_str());
}

// StatisticsReason: the reason key a probe is counted under; a reply that does not fit the
// request counts as another address's, the key of a reply that is not ours, and ratios that the
// driver refuses as a failed ratio request.
Reason StatisticsReason(int address, const ProbeReply& reply) {
  if (Refused(address, reply)) return Reason::kRatioRequest;
  switch (reply.outcome) {
    case ProbeOutcome::kAnswered:
      return Reason::kOk;
    case ProbeOutcome::kNoReply:
      return Reason::kNoReply;
    case ProbeOutcome::kPartial:
      return Reason::kPartialReply;
    case ProbeOutcome::kBadCrc:
      return Reason::kCrcError;
    case ProbeOutcome::kException:
    case ProbeOutcome::kLongException:
      return Reason::kExceptionReply;
    case ProbeOutcome::kPortFault:
      return Reason::kPortFault;
    default:
      return Reason::kWrongAddress;
  }
}

// TimedRead: one probe of the ratios, counted in the statistics with its latency.
ProbeReply TimedRead(ProbeLine* line, int address, RunStatistics* statistics) {
  const auto started = ToolClock::now();
  ProbeReply reply = line->Read(static_cast<uint8_t>(address), kRatioStart, kRatioCount);
  const std::chrono::duration<double, std::milli> took = ToolClock::now() - started;
  statistics->Add(StatisticsReason(address, reply), took.count());
  return reply;
}

void PrintStatistics(const ProbeScanOptions& options, const RunStatistics& statistics) {
  std::fputs(statistics.Text("scan of " + options.port + ": probe", "probes", "answered").c_str(),
             stderr);
}

int Scan(const ProbeScanOptions& options, ProbeLine* line) {
  const bool terminal = IsTerminal(stderr);
  std::vector<int> found;
  RunStatistics statistics;
  int address = options.from;
  for (; address <= options.to && !StopRequested(); ++address) {
    if (terminal) std::fprintf(stderr, "\rprobing address %d ", address);
    const ProbeReply reply = TimedRead(line, address, &statistics);
    if (reply.outcome == ProbeOutcome::kPortFault) {
      line->Say(DescribeOutcome(reply) + " at address " + std::to_string(address));
      PrintStatistics(options, statistics);
      return exit_code::kNoAnswer;
    }
    if (reply.outcome == ProbeOutcome::kAnswered || reply.outcome == ProbeOutcome::kException ||
        reply.outcome == ProbeOutcome::kLongException) {
      found.push_back(address);
    }
    if (reply.outcome != ProbeOutcome::kNoReply) Report(address, reply, terminal);
  }
  if (terminal) std::fputc('\n', stderr);
  for (int meter : found) std::printf("meter at address %d\n", meter);
  std::fflush(stdout);
  std::fprintf(stderr, "%zu meter(s) answered on %s (addresses %d to %d%s)\n", found.size(),
               options.port.c_str(), options.from, address - 1,
               address <= options.to ? ", stopped" : "");
  PrintStatistics(options, statistics);
  return found.empty() ? exit_code::kNoAnswer : exit_code::kOk;
}

}  // namespace

bool WantsProbeScan(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--probe") == 0) return true;
  }
  return false;
}

int RunProbeScanCommand(int argc, char** argv) {
  ProbeScanOptions options;
  const int early = EarlyExit(
      ParseOptions("scan", argc, argv, kProbeScanOptions, LineOptionTable(kDriverLog), &options),
      PrintUsage);
  if (early >= 0) return early;
  if (options.port.empty() || options.from > options.to) {
    std::fprintf(stderr, "kt58 scan: %s (see 'kt58 scan --probe --help')\n",
                 options.port.empty() ? "--port is missing" : "--from is above --to");
    return exit_code::kUsage;
  }
  ProbeLine line("scan", options);
  int code = line.Open();
  if (code != exit_code::kOk) return code;
  InstallStopRequestHandler(
      "kt58 scan: stopping after the address under test (Ctrl-C again quits at once)\n");
  code = Scan(options, &line);
  line.Close();
  return code;
}
