// A poll's report rows, read from the plan's tags, and their printed forms.
#include "tools/poll/poll_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hostside/text_encoding.h"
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

// CsvCell: a field quoted as RFC 4180 wants when it holds a comma, a quote or a line break.
std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

const RegisterGloss& GlossOf(const ReportRow& row) {
  const RegisterGloss* gloss = GlossForRegister(row.index);
  return gloss != nullptr ? *gloss : kNoGloss;
}

std::string FixedValue(float value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

// ShortestValue: std::to_chars writes the digits that printf's "%.*f" and "%.9g" write in the C
// locale, and std::from_chars reads them as std::strtof does there, at a fraction of their cost
// (the gateway formats 29 values a poll).
std::string ShortestValue(float value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  const double wide = value;
  for (int decimals = 0; decimals <= 9; ++decimals) {
    const char* end =
        std::to_chars(text, text + sizeof text, wide, std::chars_format::fixed, decimals).ptr;
    float back = 0;
    const auto read = std::from_chars(text, end, back);
    if (read.ec == std::errc{} && back == value) return std::string(text, end - text);
  }
  const char* end =
      std::to_chars(text, text + sizeof text, wide, std::chars_format::general, 9).ptr;
  return std::string(text, end - text);
}

std::string TableText(const PollReport& report, bool withTime) {
  std::string text = "meter " + std::to_string(report.address) + " on " + report.port;
  if (withTime) text += "  " + report.time;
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
  std::string text = CsvCell(report.time) + ",";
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
