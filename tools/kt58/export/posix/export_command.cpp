// kt58 export: a meter's polls from a gateway's store file, read-only (the gateway may be
// writing it meanwhile): every poll over a span, or with --step its points from the store's
// tier that fits, as the history endpoint gives them; CSV or JSON on stdout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/option_parser.h"
#include "tools/gateway/publish/history_span.h"
#include "tools/gateway/store/energy_rollup.h"
#include "tools/gateway/store/store_reader.h"
#include "tools/kt58/commands.h"
#include "tools/poll/poll_report.h"

namespace {

// What the command line asked for, still as text: from, to and step are parsed together later by
// ParseHistorySpan. An empty string means the option was not given, which the checks in
// RunExportCommand rely on.
struct ExportOptions {
  std::string store, meter, from, to, step;
  std::string format = "csv";
};

// One setter for the plain text options: the member pointer is a template argument, so each
// instance is an ordinary function that fits OptionSpec's set pointer.
template <std::string ExportOptions::*Field>
bool SetText(const char* value, ExportOptions* options, std::string* error) {
  // "--step=" reaches this as an empty value. Stored, it would look like an option never given,
  // and the export would write every poll instead of points.
  if (*value == '\0') {
    *error = "is empty";
    return false;
  }
  options->*Field = value;
  return true;
}

// The match is exact, so "CSV" is refused. The field is overwritten before the check, which does
// no harm because a false return ends the command as a usage error.
bool SetFormat(const char* value, ExportOptions* options, std::string* error) {
  options->format = value;
  if (options->format == "csv" || options->format == "json") return true;
  *error = "'" + options->format + "' is not csv or json";
  return false;
}

// Every option here takes a value. --help and -h need no entry, since ParseOptions answers them
// before it searches the table.
const OptionSpec<ExportOptions> kExportOptions[] = {
    {"--store", true, SetText<&ExportOptions::store>},
    {"--meter", true, SetText<&ExportOptions::meter>},
    {"--from", true, SetText<&ExportOptions::from>},
    {"--to", true, SetText<&ExportOptions::to>},
    {"--step", true, SetText<&ExportOptions::step>},
    {"--format", true, SetFormat},
};

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: kt58 export --store FILE --meter NAME [--from TIME] [--to TIME] [--step D]\n"
      "                   [--format csv|json]\n"
      "\n"
      "A meter's polls from the store file of 'kt58 serve', read-only while the gateway runs:\n"
      "every poll (its time, result, 29 values and energy counters), or with --step one point\n"
      "per step (polls, failed, the mean of each register) from the raw polls or the minute\n"
      "aggregates, as /api/v1/meters/NAME/history gives them.\n"
      "\n"
      "  --store FILE     the store (the gateway's [store] path; 'kt58 serve --check' says it)\n"
      "  --meter NAME     the meter, as the site names it\n"
      "  --from, --to     Unix milliseconds or ISO 8601 (2024-05-01T16:31:02Z); default the\n"
      "                   last hour\n"
      "  --step D         500ms, 15s, 5m, 1h, 1d\n"
      "  --format F       csv (default) or json\n"
      "\n"
      "exit codes: 0 written; 1 usage; 3 the store cannot be read\n",
      out);
}

// NaN or infinity becomes an empty CSV cell, not a word that a reader of numbers would trip over.
std::string Value(float value) { return std::isfinite(value) ? ShortestValue(value) : ""; }

nlohmann::ordered_json JsonValue(float value) {
  return std::isfinite(value) ? nlohmann::ordered_json(std::stod(ShortestValue(value)))
                              : nlohmann::ordered_json(nullptr);
}

// CSV rows are printed as they are made; JSON rows are gathered and printed as one array at the
// end. With no polls the output is the header alone, or an empty array.
void WritePolls(const std::vector<store::StoredPoll>& polls, bool csv) {
  if (csv) {
    std::string header = "time,result";
    for (const char* key : gateway::kHistoryKeys) header += std::string(",") + key;
    std::printf("%s,active_energy_kwh,reactive_energy_kvarh,unmeasured_seconds\n", header.c_str());
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const store::StoredPoll& poll : polls) {
    // A poll with another result keeps its row, time and energy counters, but its register values
    // are left blank or null, whatever the stored floats hold.
    const bool ok = poll.result == "ok";
    if (!csv) {
      nlohmann::ordered_json row = {{"time", store::UtcIsoMillis(poll.timeMs)},
                                    {"time_ms", poll.timeMs},
                                    {"result", poll.result}};
      // Keys and values are paired by position, so kHistoryKeys and the poll's values must keep
      // the same order; the CSV header depends on it too.
      for (size_t k = 0; k < gateway::kHistoryKeys.size(); ++k)
        row[gateway::kHistoryKeys[k]] = ok ? JsonValue(poll.values[k]) : nullptr;
      row["active_energy_kwh"] = poll.activeEnergyKwh;
      row["reactive_energy_kvarh"] = poll.reactiveEnergyKvarh;
      row["unmeasured_seconds"] = poll.unmeasuredSeconds;
      rows.push_back(row);
      continue;
    }
    std::string line = store::UtcIsoMillis(poll.timeMs) + "," + poll.result;
    // The comma is added even for a blank value, which keeps the energy columns in place on a
    // failed poll's line.
    for (float value : poll.values) line += "," + (ok ? Value(value) : "");
    // Nine significant digits: 1234567.891 kWh is written as 1234567.89. The JSON rows carry the
    // number without this rounding.
    std::printf("%s,%.9g,%.9g,%.3f\n", line.c_str(), poll.activeEnergyKwh, poll.reactiveEnergyKvarh,
                poll.unmeasuredSeconds);
  }
  if (!csv) std::printf("%s\n", rows.dump(1).c_str());
}

// Works like WritePolls, but a point has no result to test: a cell is blank only when its value is
// not finite. The tier is the same for all points and appears in the JSON rows only.
void WritePoints(const std::vector<gateway::HistoryPoint>& points, const std::string& tier,
                 bool csv) {
  if (csv) {
    std::string header = "time,polls,failed";
    for (const char* key : gateway::kHistoryKeys) header += std::string(",") + key;
    std::printf("%s\n", header.c_str());
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const gateway::HistoryPoint& point : points) {
    if (!csv) {
      nlohmann::ordered_json row = {{"time", store::UtcIsoMillis(point.timeMs)},
                                    {"time_ms", point.timeMs},
                                    {"tier", tier},
                                    {"polls", point.polls},
                                    {"failed", point.failed}};
      for (size_t k = 0; k < gateway::kHistoryKeys.size(); ++k)
        row[gateway::kHistoryKeys[k]] = JsonValue(point.values[k]);
      rows.push_back(row);
      continue;
    }
    std::string line = store::UtcIsoMillis(point.timeMs) + "," + std::to_string(point.polls) + "," +
                       std::to_string(point.failed);
    for (float value : point.values) line += "," + Value(value);
    std::printf("%s\n", line.c_str());
  }
  if (!csv) std::printf("%s\n", rows.dump(1).c_str());
}

// Messages go to stderr, so stdout carries nothing but exported data; the code is handed back so
// that a caller can report and return in one statement.
int Fail(const std::string& text, int code) {
  std::fprintf(stderr, "kt58 export: %s\n", text.c_str());
  return code;
}

}  // namespace

// Options and span are checked before the store is opened, so a usage error is reported even when
// the file cannot be read.
int RunExportCommand(int argc, char** argv) {
  ExportOptions options;
  const int early =
      EarlyExit(ParseOptions("export", argc, argv, kExportOptions, &options), PrintUsage);
  // EarlyExit answers -1 to go on; 0 after --help is an exit code as well, so the test has to
  // include it.
  if (early >= 0) return early;
  if (options.store.empty() || options.meter.empty())
    return Fail("--store and --meter are needed (see 'kt58 export --help')", exit_code::kUsage);
  gateway::HistorySpan span;
  std::string error;
  // Widened to 64 bits before the multiplication, so the milliseconds cannot overflow where time_t
  // is 32 bits wide.
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
  if (!gateway::ParseHistorySpan(options.from, options.to, options.step, now, &span, &error))
    return Fail(error, exit_code::kUsage);
  store::StoreReader file;
  if (!file.Open(options.store, true, &error)) return Fail(error, exit_code::kPort);
  std::vector<std::string> names;
  if (!file.MeterNames(&names, &error)) return Fail(options.store + ": " + error, exit_code::kPort);
  // Looked up first so that a mistyped name is an error that lists the known meters, while a known
  // meter without polls in the span still exports an empty result.
  if (std::find(names.begin(), names.end(), options.meter) == names.end()) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return Fail(options.store + " holds no meter " + options.meter + " (it holds " +
                    (list.empty() ? "none" : list) + ")",
                exit_code::kUsage);
  }
  const bool csv = options.format == "csv";
  // Without --step the stored polls are written one by one; with it, the points that SpanPoints
  // works out.
  if (options.step.empty()) {
    std::vector<store::StoredPoll> polls;
    // Everything is read before anything is written, so a failed read leaves stdout empty rather
    // than holding half an export.
    if (!file.ReadPolls(options.meter, span.fromMs, span.toMs, &polls, &error))
      return Fail(options.store + ": " + error, exit_code::kPort);
    WritePolls(polls, csv);
    return exit_code::kOk;
  }
  std::vector<gateway::HistoryPoint> points;
  std::string tier;
  // SpanPoints also wants a History; this command has polled nothing itself, so it passes one to
  // which nothing was added.
  gateway::History none(0);
  if (!gateway::SpanPoints(&file, none, 0, options.meter, span, &points, &tier, &error))
    return Fail(options.store + ": " + error, exit_code::kPort);
  WritePoints(points, tier, csv);
  return exit_code::kOk;
}
