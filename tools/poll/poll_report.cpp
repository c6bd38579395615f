// A poll's report rows, read from the plan's tags, and their printed forms.
#include "tools/poll/poll_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hostside/text_encoding.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/register_glossary.h"

namespace {

constexpr size_t kNameColumn = 14;  // display columns: a GBK name's bytes are its columns
constexpr size_t kGlossColumn = 30;
constexpr int kValueColumn = 10;

const RegisterGloss kNoGloss = {"", "", "", ""};

// Padded: text and blanks up to width columns (at least one blank).
std::string Padded(const std::string& text, size_t columns, size_t width) {
  return text + std::string(columns < width ? width - columns : 1, ' ');
}

std::string TableRowText(const ReportRow& row) {
  const RegisterGloss& gloss = GlossOf(row);
  char value[32];
  std::snprintf(value, sizeof value, "%*s", kValueColumn,
                row.valid ? FixedValue(row.value, row.decimals).c_str() : "not valid");
  std::string line = Padded(hostside::GbkToTerminal(row.name), row.name.size(), kNameColumn);
  line += Padded(gloss.gloss, std::string(gloss.gloss).size(), kGlossColumn) + value;
  if (*gloss.unit != '\0') line += std::string("  ") + gloss.unit;
  return line + "\n";
}

}  // namespace

std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

const RegisterGloss& GlossOf(const ReportRow& row) {
  const RegisterGloss* gloss = GlossForRegister(row.index);
  return gloss != nullptr ? *gloss : kNoGloss;
}

std::string FixedValue(float value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

// ShortestValue: printf's digits and strtof's reading, which the C runtime of kt58.exe has on
// every Windows it runs on (the C++ library's floating-point to_chars and from_chars would bring
// SSE code and imports of their own into it).
std::string ShortestValue(float value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  for (int decimals = 0; decimals <= 9; ++decimals) {
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) return text;
  }
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string TableText(const PollReport& report, bool withTime) {
  std::string text = "meter " + std::to_string(report.address) + " on " + report.port;
  if (withTime) text += "  " + LocalTimestampMs(report.timeMs);
  text += "\n" + Padded("register", 8, kNameColumn) + Padded("English", 7, kGlossColumn);
  char value[16];
  std::snprintf(value, sizeof value, "%*s", kValueColumn, "value");
  text += std::string(value) + "  unit\n";
  for (const ReportRow& row : report.rows) text += TableRowText(row);
  return text;
}

std::string CsvHeader(const PollReport& report, bool withAddress) {
  std::string text = withAddress ? "timestamp,address,reason" : "timestamp,reason";
  for (const ReportRow& row : report.rows) text += "," + CsvCell(GlossOf(row).key);
  return text + "\n";
}

std::string CsvRow(const PollReport& report, bool withAddress) {
  std::string text = CsvCell(LocalTimestampMs(report.timeMs)) + ",";
  if (withAddress) text += std::to_string(report.address) + ",";
  text += ReasonKey(report.diagnosis.reason);
  for (const ReportRow& row : report.rows)
    text += "," + (row.valid ? ShortestValue(row.value) : std::string());
  return text + "\n";
}

std::vector<ReportRow> ReportRows(const PollPlan& plan, const RegisterTableRef& table,
                                  Reason reason) {
  std::vector<ReportRow> rows;
  for (const PlannedTag& tag : plan.tags()) {
    const int index = tag.address.registerIndex;
    const bool known = index >= 0 && index < table.registerCount;
    const bool valid = reason == Reason::kOk && tag.valid;  // no look at a tag still in a poll
    const float value = valid ? tag.item.value : 0.0f;
    rows.push_back(
        ReportRow{index, tag.name, known ? table.registers[index].decimals : 0, value, valid});
  }
  return rows;
}
