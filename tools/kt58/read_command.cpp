// kt58 read: a host's poll of one meter: checks the meter address and the register names with
// the driver, groups the tags into requests, opens the line, polls (once, or with --watch until
// Ctrl-C), prints the values as a table, JSON or CSV with the reason of a failed poll, and
// closes the line. A watch reopens a port that failed on the next interval, and ends with its
// statistics.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_driver.h"
#include "hostside/text_encoding.h"
#include "tools/kt58/commands.h"
#include "tools/kt58/driver_link.h"
#include "tools/kt58/line_session.h"
#include "tools/kt58/meter_address.h"
#include "tools/kt58/meter_poll.h"
#include "tools/kt58/option_parser.h"
#include "tools/kt58/poll_plan.h"
#include "tools/kt58/poll_report.h"
#include "tools/kt58/poll_statistics.h"
#include "tools/kt58/register_glossary.h"
#include "tools/kt58/stop_request.h"
#include "tools/kt58/stoppable_poll.h"
#include "tools/kt58/terminal.h"

namespace {

enum class Format { kTable, kJson, kCsv };

struct ReadOptions : LineOptions {
  std::string address = "1";
  std::string registers;  // NAME,NAME,... in the terminal's encoding; empty: all 29
  Format format = Format::kTable;
  bool watch = false;
  long long intervalMs = 1000;
  bool intervalGiven = false;
  std::string addressWarning;  // set for the broadcast address 0
};

bool SetAddress(const char* value, ReadOptions* options, std::string* error) {
  options->address = value;
  return CheckMeterAddress(options->address, &options->addressWarning, error);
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
    {"--port", true, LineSetter<ReadOptions, SetLinePort>},
    {"--address", true, SetAddress},
    {"--baud", true, LineSetter<ReadOptions, SetLineBaud>},
    {"--data-bits", true, LineSetter<ReadOptions, SetLineDataBits>},
    {"--parity", true, LineSetter<ReadOptions, SetLineParity>},
    {"--stop-bits", true, LineSetter<ReadOptions, SetLineStopBits>},
    {"--timeout", true, LineSetter<ReadOptions, SetLineTimeout>},
    {"--dll", true, LineSetter<ReadOptions, SetLineDll>},
    {"--log", false, LineSetter<ReadOptions, SetLineLog>},
    {"--registers", true, SetRegisters},
    {"--format", true, SetFormat},
    {"--watch", false, SetWatch},
    {"--interval", true, SetInterval},
};

const char kReadUsage[] =
    "usage: kt58 read --port NAME [--address N] [OPTIONS]\n"
    "\n"
    "Poll one meter as a host does and print its values. The driver checks the meter address\n"
    "and the register names, the tags are grouped into requests, the line is opened, polled\n"
    "and closed. A tag whose reply the driver rejected shows \"not valid\".\n"
    "\n"
    "meter:\n"
    "  --address N         the meter's address on the line, 1 to 247 (default 1)\n"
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
    "                      per poll; a value that is not valid is an empty cell. Times are\n"
    "                      ISO 8601 with the offset from UTC\n"
    "  --watch             poll until Ctrl-C (SIGINT/SIGTERM): the poll under way is finished\n"
    "                      and printed, then the statistics go to stderr; a second Ctrl-C\n"
    "                      quits at once (exit code 130). On a terminal the table is redrawn\n"
    "                      after each poll. A port that fails (an adapter unplugged) is\n"
    "                      reopened at each interval until it opens again\n"
    "  --interval MS       with --watch: a poll every MS milliseconds (default 1000)\n"
    "\n"
    "The meter's PT and CT ratios are not shown: the driver keeps them to itself.\n"
    "\n"
    "reasons (the \"reason\" of JSON and CSV): ok, no_reply, partial_reply, wrong_address,\n"
    "exception_reply, crc_error, ratio_request (the PT/CT ratio request failed), port_fault,\n"
    "open_failed. Every one but ok gives exit code 2, open_failed at the start 3.\n"
    "\n";

void PrintUsage(FILE* out) {
  std::fprintf(out, kReadUsage, hostside::GbkToTerminal(kRegisterGlossary[0].name).c_str());
  std::fputs("\n", out);
  PrintLineOptionsHelp(out);
  std::fputs(kReadOutputHelp, out);
  std::fputs("registers (name, key, unit):\n", out);
  for (const RegisterGloss& gloss : kRegisterGlossary) {
    const std::string name = hostside::GbkToTerminal(gloss.name);
    const std::string padding(gloss.name ? 14 - std::strlen(gloss.name) : 1, ' ');
    std::fprintf(out, "  %s%s%-24s %s\n", name.c_str(), padding.c_str(), gloss.key, gloss.unit);
  }
  std::fputs(
      "\nexit codes: 0 the values were read; 1 usage: a bad option, meter address or register\n"
      "            name; 2 the values are not valid (any reason but ok); 3 the port could not\n"
      "            be opened; 4 the driver could not be loaded; 130 a second Ctrl-C (--watch)\n",
      out);
}

// Reader: one run of the command.
class Reader {
 public:
  explicit Reader(const ReadOptions& options) : options_(options), session_("read", options) {}
  int Run();

 private:
  int CheckAddress();
  int PlanTags();
  std::string RegisterName(const std::string& item) const;
  PollReport PollOnce();
  Diagnosis PollThroughTheDriver();
  bool RecoverPort(PollReport* report);
  void Print(const PollReport& report);
  int Summarize(const PollReport& report);
  void WaitForNextPoll(std::chrono::steady_clock::time_point started) const;

  const ReadOptions& options_;
  LineSession session_;
  int32_t address_ = 0;
  RegisterTableRef table_{};
  std::unique_ptr<PollPlan> plan_;
  bool headerPrinted_ = false;
  bool portLost_ = false;            // a watch reopens the port before the next poll
  bool lossReported_ = false;        // the loss of the port was told
  bool abandoned_ = false;           // a stop left a poll inside the driver: the process must end
  Reason lastReason_ = Reason::kOk;  // a watch explains a failure once, when it begins
  PollStatistics statistics_;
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
  if (code == exit_code::kOk) code = CheckAddress();
  if (code == exit_code::kOk) code = PlanTags();
  if (code == exit_code::kOk) code = session_.OpenLine();
  if (code != exit_code::kOk) return code;
  if (options_.watch) InstallStopRequestHandler(kWatchStopNotice);
  do {
    const auto started = std::chrono::steady_clock::now();
    const PollReport report = PollOnce();
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    statistics_.Add(report.diagnosis.reason, took.count());
    Print(report);
    code = Summarize(report);
    if (options_.watch) WaitForNextPoll(started);
  } while (options_.watch && !StopRequested());
  if (abandoned_) {
    session_.StopLog();
  } else {
    session_.Close();
  }
  const std::string title = "meter " + std::to_string(address_) + " on " + options_.port + ": poll";
  if (options_.watch) std::fputs(statistics_.Text(title, "polls", "answered").c_str(), stderr);
  if (abandoned_) EndWithPollUnderWay(code);
  return code;
}

int Reader::CheckAddress() {
  if (!options_.addressWarning.empty()) session_.Say("warning: " + options_.addressWarning);
  const std::string text = hostside::TerminalToGbk(options_.address);
  if (session_.driver()->ParseDeviceAddress(0, text.c_str(), &address_) != 0) return exit_code::kOk;
  session_.Fail("--address " + options_.address);
  return exit_code::kUsage;
}

// RegisterName: the GBK register name of a --registers item: a key of the glossary stands for
// the name the driver's table gives that row; anything else is a name in the terminal's encoding.
std::string Reader::RegisterName(const std::string& item) const {
  const int row = FindRegisterKeyAnyCase(item);
  if (row >= 0 && row < table_.registerCount) return table_.registers[row].registerName;
  return hostside::TerminalToGbk(item);
}

int Reader::PlanTags() {
  session_.driver()->GetRegisterTable(kDeviceType, &table_);
  if (table_.registerCount <= 0 || table_.registers == nullptr) {
    session_.Say("the driver has no register table for the device type KT58_2M");
    return exit_code::kDriver;
  }
  plan_ = std::make_unique<PollPlan>(session_.driver(), address_);
  std::vector<std::string> names;
  for (const std::string& item : SplitRegisterList(options_.registers))
    names.push_back(RegisterName(item));
  for (int row = 0; options_.registers.empty() && row < table_.registerCount; ++row) {
    names.push_back(table_.registers[row].registerName);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (plan_->AddRegister(names[i])) continue;
    session_.Fail("register '" + hostside::GbkToTerminal(names[i]) + "'");
    return exit_code::kUsage;
  }
  return exit_code::kOk;
}

// PollOnce: the report of one poll, stamped with the time it began; a lost port is reopened
// first, and while it stays shut the report says so and no tag is valid.
PollReport Reader::PollOnce() {
  PollReport report;
  report.time = LocalTimestamp();
  report.port = options_.port;
  report.address = address_;
  if (RecoverPort(&report)) report.diagnosis = PollThroughTheDriver();
  report.rows = ReportRows(*plan_, table_, report.diagnosis.reason);
  return report;
}

// PollThroughTheDriver: ReadDevice for every block, named from the driver's lines of the poll.
// A watch's poll that a stop cuts short is named from the lines of the attempts made.
Diagnosis Reader::PollThroughTheDriver() {
  auto outcome =
      std::make_shared<PollOutcome>(PollOutcome::kNoAnswer);  // the worker may outlive the call
  PollPlan* plan = plan_.get();
  const std::function<void()> poll = [plan, outcome] { *outcome = plan->Poll(); };
  if (!options_.watch) {
    poll();
  } else if (!RunStoppablePoll(poll, &session_)) {
    abandoned_ = true;
    Diagnosis diagnosis = DiagnosePoll(false, session_.PeekLog(), "");
    diagnosis.detail += " (Ctrl-C: the driver's further attempts were not waited for)";
    return diagnosis;
  }
  const Diagnosis diagnosis = DiagnoseOutcome(*outcome, &session_);
  portLost_ = options_.watch && diagnosis.reason == Reason::kPortFault;
  return diagnosis;
}

// RecoverPort: reopens a lost port through the driver, saying so once when it opens; false
// while it stays shut, with the reason in the report.
bool Reader::RecoverPort(PollReport* report) {
  if (!portLost_) return true;
  report->diagnosis = session_.Reopen();
  if (report->diagnosis.reason != Reason::kOk) return false;
  portLost_ = false;
  lossReported_ = false;
  session_.Say("reopened " + options_.port + "; polling again");
  lastReason_ = Reason::kOk;
  return true;
}

void Reader::Print(const PollReport& report) {
  std::string text;
  switch (options_.format) {
    case Format::kTable:
      if (options_.watch && IsTerminal(stdout)) text = "\x1b[H\x1b[2J";  // redraw from the top
      text +=
          TableText(report, options_.watch) + (options_.watch && !IsTerminal(stdout) ? "\n" : "");
      break;
    case Format::kJson:
      text = JsonText(report, !options_.watch);
      break;
    case Format::kCsv:
      if (!headerPrinted_) text = CsvHeader(report);
      text += CsvRow(report);
      break;
  }
  headerPrinted_ = true;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Summarize: the exit code of a poll, and on stderr why it failed; a watch says it once when
// a failure begins (and for a lost port that it will be reopened), not at every poll.
int Reader::Summarize(const PollReport& report) {
  const Reason reason = report.diagnosis.reason;
  const bool repeated = options_.watch && reason == lastReason_;
  const bool recovered = options_.watch && reason == Reason::kOk && !repeated;
  lastReason_ = reason;
  const std::string meter = "meter " + std::to_string(address_) + " on " + options_.port;
  if (recovered) session_.Say(meter + " answers again");
  if (reason == Reason::kOk) return exit_code::kOk;
  if (repeated) return exit_code::kNoAnswer;
  if (!portLost_) {
    session_.Explain(meter, report.diagnosis);
  } else if (!lossReported_) {
    session_.Say("lost " + options_.port + ": " + report.diagnosis.detail +
                 "; reopening it at each interval");
    lossReported_ = true;
  }
  return exit_code::kNoAnswer;
}

// WaitForNextPoll: until --interval after the poll began, or a stop request.
void Reader::WaitForNextPoll(std::chrono::steady_clock::time_point started) const {
  const auto next = started + std::chrono::milliseconds(options_.intervalMs);
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (!StopRequested() && std::chrono::steady_clock::now() + kSlice < next)
    std::this_thread::sleep_for(kSlice);
  if (!StopRequested() && std::chrono::steady_clock::now() < next)
    std::this_thread::sleep_until(next);
}

}  // namespace

int RunReadCommand(int argc, char** argv) {
  ReadOptions options;
  const int early = EarlyExit(ParseOptions("read", argc, argv, kReadOptions, &options), PrintUsage);
  if (early >= 0) return early;
  if (options.port.empty() || (options.intervalGiven && !options.watch)) {
    std::fprintf(stderr, "kt58 read: %s (see 'kt58 read --help')\n",
                 options.port.empty() ? "--port is missing" : "--interval needs --watch");
    return exit_code::kUsage;
  }
  Reader reader(options);
  return reader.Run();
}
