// kt58 read: a host's poll of one meter, or of several on one line in turn: checks the meter
// addresses and the register names with the driver, groups the tags into requests, opens the
// line, polls (once, or with --watch until Ctrl-C), prints the values as a table, JSON or CSV
// with the reason of a failed poll, and closes the line. A watch reopens a port that failed on the
// next interval, and ends with its statistics.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/device_driver.h"
#include "hostside/text_encoding.h"
#include "tools/common/line_pacing.h"
#include "tools/common/option_parser.h"
#include "tools/common/stop_request.h"
#include "tools/common/terminal.h"
#include "tools/common/tool_clock.h"
#include "tools/kt58/commands.h"
#include "tools/kt58/read/stoppable_poll.h"
#include "tools/poll/driver_link.h"
#include "tools/poll/line_session.h"
#include "tools/poll/meter_address.h"
#include "tools/poll/poll_json.h"
#include "tools/poll/poll_once.h"
#include "tools/poll/poll_plan.h"
#include "tools/poll/poll_report.h"
#include "tools/poll/poll_statistics.h"
#include "tools/poll/register_glossary.h"

namespace {

enum class Format { kTable, kJson, kCsv };

struct ReadOptions : LineOptions {
  std::vector<std::string> addresses;  // each --address as given; none: meter 1
  std::string registers;               // NAME,NAME,... in the terminal's encoding; empty: all 29
  Format format = Format::kTable;
  bool watch = false;
  long long intervalMs = 1000;
  bool intervalGiven = false;
  std::vector<std::string> addressWarnings;  // for the broadcast address 0
};

// SetAddress: one more meter to read; each address once.
bool SetAddress(const char* value, ReadOptions* options, std::string* error) {
  std::string warning;
  if (!AddMeterAddress(value, true, &options->addresses, &warning, error)) return false;
  if (!warning.empty()) options->addressWarnings.push_back(warning);
  return true;
}

bool SetRegisters(const char* value, ReadOptions* options, std::string* error) {
  options->registers = value;
  if (!SplitRegisterList(options->registers).empty()) return true;
  *error = "the list names no register";
  return false;
}

bool SetFormat(const char* value, ReadOptions* options, std::string* error) {
  const struct {
    const char* name;
    Format format;
  } kFormats[] = {{"table", Format::kTable}, {"json", Format::kJson}, {"csv", Format::kCsv}};
  for (const auto& entry : kFormats) {
    if (std::strcmp(value, entry.name) != 0) continue;
    options->format = entry.format;
    return true;
  }
  *error = std::string("'") + value + "' is not table, json or csv";
  return false;
}

bool SetWatch(const char*, ReadOptions* options, std::string*) { return options->watch = true; }

bool SetInterval(const char* value, ReadOptions* options, std::string* error) {
  options->intervalGiven = true;
  return SetNumber(value, 0, 86400000, &options->intervalMs, error);
}

const OptionSpec<ReadOptions> kReadOptions[] = {
    {"--address", true, SetAddress},   {"--registers", true, SetRegisters},
    {"--format", true, SetFormat},     {"--watch", false, SetWatch},
    {"--interval", true, SetInterval},
};

const char kReadUsage[] =
    "usage: kt58 read --port NAME [--address N ...] [OPTIONS]\n"
    "\n"
    "Poll one meter (or several, in turn) as a host does and print its values. The driver\n"
    "checks the meter address and the register names, the tags are grouped into requests, the\n"
    "line is opened, polled and closed. A tag whose reply the driver rejected shows \"not\n"
    "valid\".\n"
    "\n"
    "meter:\n"
    "  --address N         the meter's address on the line, 1 to 247 (default 1); repeated,\n"
    "                      the meters are read in turn on the one line, each under its own\n"
    "                      \"meter N\" in the table, its \"address\" in JSON (one-shot: an\n"
    "                      array of the meters' objects) and an address column in CSV\n"
    "  --registers LIST    read only these registers: names or keys (in any case) of the\n"
    "                      table below, separated by commas, e.g.\n"
    "                      --registers %s,total_active_power\n";

const char kReadOutputHelp[] =
    "output:\n"
    "  --format F          table (default), json or csv. json: one object with the time the\n"
    "                      poll began, the port, the meter's address, ok, the reason key (and\n"
    "                      its detail when not ok) and the registers (name, key, gloss, unit,\n"
    "                      value, valid); with --watch one object per line. csv: a header row\n"
    "                      (timestamp, reason, then one column per register key) and one row\n"
    "                      per poll; a value that is not valid is an empty cell; appended to\n"
    "                      a file that is not empty (>>), the rows come without the header.\n"
    "                      Times are ISO 8601 with the offset from UTC\n"
    "  --watch             poll until Ctrl-C (SIGINT/SIGTERM): the poll under way is finished\n"
    "                      and printed, then the statistics go to stderr; a second Ctrl-C\n"
    "                      quits at once (exit code 130). On a terminal the table is redrawn\n"
    "                      after each poll. A port that fails (an adapter unplugged) is\n"
    "                      reopened at each interval until it opens again\n"
    "  --interval MS       with --watch: a poll every MS milliseconds (default 1000); 0 polls\n"
    "                      back to back, as fast as the line allows: each poll begins when\n"
    "                      the one before it ends\n"
    "\n"
    "The meter's PT and CT ratios are not shown: the driver keeps them to itself.\n"
    "\n"
    "reasons (the \"reason\" of JSON and CSV): ok, no_reply, partial_reply, wrong_address,\n"
    "exception_reply, crc_error, rejected (a rejected reply whose log lines went to another\n"
    "logger window), ratio_request (the PT/CT ratio request failed), port_fault, open_failed.\n"
    "Every one but ok gives exit code 2 (with --watch: if any poll of the run had it),\n"
    "open_failed at the start 3.\n"
    "\n";

void PrintUsage(FILE* out) {
  std::fprintf(out, kReadUsage, hostside::GbkToTerminal(kRegisterGlossary[0].name).c_str());
  std::fputs("\n", out);
  PrintLineOptionsHelp(out, kDriverDll | kDriverLog);
  std::fputs(kReadOutputHelp, out);
  std::fputs("registers (name, key, unit):\n", out);
  for (const RegisterGloss& gloss : kRegisterGlossary) {
    const std::string name = hostside::GbkToTerminal(gloss.name);
    const std::string padding(gloss.name ? 14 - std::strlen(gloss.name) : 1, ' ');
    std::fprintf(out, "  %s%s%-24s %s\n", name.c_str(), padding.c_str(), gloss.key, gloss.unit);
  }
  std::fputs(
      "\nexit codes: 0 the values were read; 1 usage: a bad option, meter address or register\n"
      "            name; 2 the values are not valid (any reason but ok, for any meter;\n"
      "            with --watch, for any poll of the run);\n"
      "            3 the port could not be opened; 4 the driver could not be loaded;\n"
      "            130 a second Ctrl-C (--watch)\n",
      out);
}

// Meter: one meter of the run, with its tags and what its polls gave.
struct Meter {
  std::string text;  // the --address as given
  int32_t address = 0;
  std::unique_ptr<PollPlan> plan;
  Reason lastReason = Reason::kOk;  // a watch explains a failure once, when it begins
  RunStatistics statistics;
};

// Reader: one run of the command.
class Reader {
 public:
  explicit Reader(const ReadOptions& options)
      : options_(options), session_("read", options), pacer_(options) {}
  int Run();

 private:
  int CheckAddresses();
  int PlanTags();
  std::string RegisterName(const std::string& item) const;
  int PollRound();
  PollReport PollMeter(Meter* meter);
  Diagnosis PollThroughTheDriver(Meter* meter);
  bool RecoverPort(Diagnosis* reopened);
  void Print(const PollReport& report, bool firstOfRound);
  void PrintJsonArray();
  int Summarize(Meter* meter, const PollReport& report);
  void WaitForNextPoll(ToolClock::time_point started) const;
  std::string MeterName(const Meter& meter) const;

  const ReadOptions& options_;
  LineSession session_;
  LinePacer pacer_;  // the line's silence between one poll's reply and the next request
  std::vector<Meter> meters_;
  RegisterTableRef table_{};
  std::vector<PollReport> pendingJson_;  // a one-shot read of several meters prints one array
  bool headerPrinted_ = false;
  bool portLost_ = false;      // a watch reopens the port before the next poll
  bool lossReported_ = false;  // the loss of the port was told
  bool abandoned_ = false;     // a stop left a poll inside the driver: the process must end
};

// EndWithPollUnderWay: ends the process while a worker thread is still in the driver's poll;
// nothing may be destroyed under it.
[[noreturn]] void EndWithPollUnderWay(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

const char kWatchStopNotice[] =
    "kt58 read: stopping after the poll under way (Ctrl-C again quits at once)\n";

int Reader::Run() {
  int code = session_.Start();
  if (code == exit_code::kOk) code = CheckAddresses();
  if (code == exit_code::kOk) code = PlanTags();
  if (code == exit_code::kOk) code = session_.OpenLine();
  if (code != exit_code::kOk) return code;
  if (options_.watch) InstallStopRequestHandler(kWatchStopNotice);
  do {  // a watch exits kNoAnswer when any poll of it failed, even one before a recovery
    const auto started = ToolClock::now();
    if (PollRound() != exit_code::kOk) code = exit_code::kNoAnswer;
    if (options_.watch && !abandoned_) WaitForNextPoll(started);
  } while (options_.watch && !abandoned_ && !StopRequested());
  if (abandoned_) {
    session_.StopLog();
  } else {
    session_.Close();
  }
  for (const Meter& meter : meters_) {
    const std::string title = MeterName(meter) + ": poll";
    if (options_.watch)
      std::fputs(meter.statistics.Text(title, "polls", "answered").c_str(), stderr);
  }
  if (abandoned_) EndWithPollUnderWay(code);
  return code;
}

// PollRound: one poll of each meter in turn, printed as it ends; a stop ends the round after
// the poll under way. Every meter read: kOk, else kNoAnswer.
int Reader::PollRound() {
  int code = exit_code::kOk;
  for (size_t i = 0; i < meters_.size() && !abandoned_; ++i) {
    if (i > 0 && options_.watch && StopRequested()) break;
    pacer_.AwaitSilence();
    const auto started = ToolClock::now();
    const PollReport report = PollMeter(&meters_[i]);
    const auto ended = ToolClock::now();
    pacer_.Ended(ended);
    const std::chrono::duration<double, std::milli> took = ended - started;
    meters_[i].statistics.Add(report.diagnosis.reason, took.count());
    Print(report, i == 0);
    if (Summarize(&meters_[i], report) != exit_code::kOk) code = exit_code::kNoAnswer;
  }
  PrintJsonArray();
  return code;
}

int Reader::CheckAddresses() {
  for (const std::string& warning : options_.addressWarnings) session_.Say("warning: " + warning);
  const std::vector<std::string> given =
      options_.addresses.empty() ? std::vector<std::string>{"1"} : options_.addresses;
  for (const std::string& address : given) {
    Meter meter;
    meter.text = address;
    const std::string text = hostside::TerminalToGbk(address);
    if (session_.driver()->ParseDeviceAddress(0, text.c_str(), &meter.address) == 0) {
      session_.Fail("--address " + address);
      return exit_code::kUsage;
    }
    meters_.push_back(std::move(meter));
  }
  return exit_code::kOk;
}

std::string Reader::MeterName(const Meter& meter) const {
  return "meter " + std::to_string(meter.address) + " on " + options_.port;
}

// RegisterName: the GBK register name of a --registers item: a key of the glossary stands for
// the name the driver's table gives that row; anything else is a name in the terminal's encoding.
std::string Reader::RegisterName(const std::string& item) const {
  const int row = FindRegisterKeyAnyCase(item);
  if (row >= 0 && row < table_.registerCount) return table_.registers[row].registerName;
  return hostside::TerminalToGbk(item);
}

int Reader::PlanTags() {
  if (FetchRegisterTable(&session_, &table_) != exit_code::kOk) return exit_code::kDriver;
  std::vector<std::string> names;
  for (const std::string& item : SplitRegisterList(options_.registers))
    names.push_back(RegisterName(item));
  for (int row = 0; options_.registers.empty() && row < table_.registerCount; ++row) {
    names.push_back(table_.registers[row].registerName);
  }
  for (Meter& meter : meters_) {
    meter.plan = std::make_unique<PollPlan>(session_.driver(), meter.address);
    for (const std::string& name : names) {
      if (meter.plan->AddRegister(name)) continue;
      session_.Fail("register '" + hostside::GbkToTerminal(name) + "'");
      return exit_code::kUsage;
    }
  }
  return exit_code::kOk;
}

// PollMeter: the report of one poll; a lost port is reopened first, and while it stays shut
// the report says so and no tag is valid.
PollReport Reader::PollMeter(Meter* meter) {
  return PollOnce(options_.port, meter->address, *meter->plan, table_, [this, meter] {
    Diagnosis reopened;
    return RecoverPort(&reopened) ? PollThroughTheDriver(meter) : reopened;
  });
}

// PollThroughTheDriver: ReadDevice for every block, named from the driver's lines of the poll.
// A watch's poll that a stop cuts short is named from the lines of the attempts made.
Diagnosis Reader::PollThroughTheDriver(Meter* meter) {
  auto outcome =
      std::make_shared<PollOutcome>(PollOutcome::kNoAnswer);  // the worker may outlive the call
  PollPlan* plan = meter->plan.get();
  const std::function<void()> poll = [plan, outcome] { *outcome = plan->Poll(); };
  if (!options_.watch) {
    poll();
  } else if (!RunStoppablePoll(poll, &session_)) {
    abandoned_ = true;
    Diagnosis diagnosis = DiagnoseFromLog(PollOutcome::kNoAnswer, session_.PeekLog(), "");
    diagnosis.detail += " (Ctrl-C: the driver's further attempts were not waited for)";
    return diagnosis;
  }
  const Diagnosis diagnosis = session_.Diagnose(*outcome);
  portLost_ = options_.watch && diagnosis.reason == Reason::kPortFault;
  return diagnosis;
}

// RecoverPort: reopens a lost port through the driver, saying so once when it opens; false
// while it stays shut, with the reason in *reopened.
bool Reader::RecoverPort(Diagnosis* reopened) {
  if (!portLost_) return true;
  *reopened = session_.Reopen();
  if (reopened->reason != Reason::kOk) return false;
  portLost_ = false;
  lossReported_ = false;
  session_.Say("reopened " + options_.port + "; polling again");
  for (Meter& meter : meters_) meter.lastReason = Reason::kOk;
  return true;
}

// Print: one meter's poll; a table is redrawn from the top of a terminal at a round's first
// meter, and tables of one round stand a blank line apart.
void Reader::Print(const PollReport& report, bool firstOfRound) {
  const bool several = meters_.size() > 1;
  std::string text;
  switch (options_.format) {
    case Format::kTable:
      if (options_.watch && IsTerminal(stdout) && firstOfRound) text = "\x1b[H\x1b[2J";
      if (several && !firstOfRound && !(options_.watch && !IsTerminal(stdout))) text += "\n";
      text +=
          TableText(report, options_.watch) + (options_.watch && !IsTerminal(stdout) ? "\n" : "");
      break;
    case Format::kJson:
      if (several && !options_.watch) {
        pendingJson_.push_back(report);
        return;
      }
      text = JsonText(report, !options_.watch);
      break;
    case Format::kCsv:
      // Rows appended to an earlier run's file continue under its header.
      if (!headerPrinted_ && !IsNonEmptyFile(stdout)) text = CsvHeader(report, several);
      text += CsvRow(report, several);
      break;
  }
  headerPrinted_ = true;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// PrintJsonArray: the reports of a one-shot read of several meters, as one JSON array.
void Reader::PrintJsonArray() {
  if (pendingJson_.empty()) return;
  const std::string text = JsonArrayText(pendingJson_);
  pendingJson_.clear();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Summarize: the exit code of a poll, and on stderr why it failed; a watch says it once when
// a failure begins (and for a lost port that it will be reopened), not at every poll.
int Reader::Summarize(Meter* meter, const PollReport& report) {
  const Reason reason = report.diagnosis.reason;
  const bool repeated = options_.watch && reason == meter->lastReason;
  const bool recovered = options_.watch && reason == Reason::kOk && !repeated;
  meter->lastReason = reason;
  const std::string name = MeterName(*meter);
  if (recovered) session_.Say(name + " answers again");
  if (reason == Reason::kOk) return exit_code::kOk;
  if (repeated) return exit_code::kNoAnswer;
  if (!portLost_) {
    session_.Explain(name, report.diagnosis);
  } else if (!lossReported_) {
    session_.Say("lost " + options_.port + ": " + report.diagnosis.detail +
                 "; reopening it at each interval");
    lossReported_ = true;
  }
  return exit_code::kNoAnswer;
}

// WaitForNextPoll: until --interval after the poll began, or a stop request.
void Reader::WaitForNextPoll(ToolClock::time_point started) const {
  const auto next = started + std::chrono::milliseconds(options_.intervalMs);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - ToolClock::now());
  if (left.count() > 0) WaitForStopRequest(left.count());
}

}  // namespace

int RunReadCommand(int argc, char** argv) {
  ReadOptions options;
  const int early = EarlyExit(ParseOptions("read", argc, argv, kReadOptions,
                                           LineOptionTable(kDriverDll | kDriverLog), &options),
                              PrintUsage);
  if (early >= 0) return early;
  if (options.port.empty() || (options.intervalGiven && !options.watch)) {
    std::fprintf(stderr, "kt58 read: %s (see 'kt58 read --help')\n",
                 options.port.empty() ? "--port is missing" : "--interval needs --watch");
    return exit_code::kUsage;
  }
  Reader reader(options);
  return reader.Run();
}
