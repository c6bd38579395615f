// What one poll gave, and two of its printed forms: a table for people (the register names in
// the terminal's encoding) and CSV rows keyed by the English register keys; its JSON is
// poll_json's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/register_def.h"
#include "tools/poll/poll_diagnosis.h"
#include "tools/poll/poll_plan.h"
#include "tools/poll/register_glossary.h"

// ReportRow: one register of the poll.
struct ReportRow {
  int index = -1;    // row of the register table
  std::string name;  // GBK, as the driver's table spells it
  int decimals = 0;  // the register's decimals, for the table's fixed-point form
  float value = 0;
  bool valid = false;
};

// PollReport: one poll of one meter.
struct PollReport {
  // timeMs: when the poll began, Unix milliseconds; its text, "2024-05-01T16:31:02.117+02:00"
  // (local), only where it is printed (LocalTimestampMs).
  int64_t timeMs = 0;
  std::string port;  // as the user named it
  int address = 0;
  Diagnosis diagnosis;  // kOk, or why the values are not valid
  std::vector<ReportRow> rows;
};

// ReportRows: a row per planned tag, in plan order, with the table's decimals; no value is
// valid unless the reason is kOk.
std::vector<ReportRow> ReportRows(const PollPlan& plan, const RegisterTableRef& table,
                                  Reason reason);

// TableText: a header line "meter N on PORT" (with the time when withTime) and one line per
// register: name, English gloss, value (or "not valid"), unit.
std::string TableText(const PollReport& report, bool withTime);

// CsvHeader: "timestamp", "reason" and one column per register key, in the report's order;
// withAddress: an "address" column after the timestamp, for rows of several meters.
std::string CsvHeader(const PollReport& report, bool withAddress = false);

// CsvRow: the time, the reason key and the values; a value that is not valid is an empty cell.
// Cells are quoted as RFC 4180 wants. withAddress: the meter's address after the time.
std::string CsvRow(const PollReport& report, bool withAddress = false);

// CsvCell: a field quoted as RFC 4180 wants when it holds a comma, a quote or a line break.
std::string CsvCell(const std::string& text);

// GlossOf: the row's English key, gloss and unit; blank for a row outside the glossary.
const RegisterGloss& GlossOf(const ReportRow& row);

// FixedValue: the value with the given number of decimals, "220.0".
std::string FixedValue(float value, int decimals);

// ShortestValue: the fewest decimals that read back as the same float, "0.98", "220"; JSON null
// for a value that is not finite.
std::string ShortestValue(float value);
