// The printed forms of a poll.
#include "tools/kt58/poll_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/text_encoding.h"
#include "tools/kt58/register_glossary.h"

namespace {

// Renders one poll report as an aligned table, a JSON object or CSV lines. Each row's register
// index is looked up in the glossary for its English text, key and unit, while the GBK name is
// converted to the encoding the output needs. The table shows values with the row's fixed number
// of decimals; JSON and CSV use the shortest text that reads back as the same float. A row that is
// not valid stays in place as "not valid", null or an empty field.
constexpr size_t kNameColumn = 14;   // display columns: a GBK name's bytes are its columns
constexpr size_t kGlossColumn = 30;
constexpr int kValueColumn = 10;

// Empty strings instead of null pointers let callers read the fields of an unknown register
// without a check.
const RegisterGloss kNoGloss = {"", "", "", ""};

const RegisterGloss& GlossOf(const ReportRow& row) {
  const RegisterGloss* gloss = GlossForRegister(row.index);
  return gloss != nullptr ? *gloss : kNoGloss;
}

// Padded: text and blanks up to width columns (at least one blank).
std::string Padded(const std::string& text, size_t columns, size_t width) {
  return text + std::string(columns < width ? width - columns : 1, ' ');
}

std::string TableLine(const ReportRow& row) {
  const RegisterGloss& gloss = GlossOf(row);
  char value[32];
  std::snprintf(value, sizeof value, "%*s", kValueColumn, row.valid ? FixedValue(row.value, row.decimals).c_str() : "not valid");
  // The width is taken from the name before conversion: two Chinese characters are 4 bytes in GBK
  // and get 10 blanks, whereas their 6 bytes in UTF-8 would get only 8.
  std::string line = Padded(platform::GbkToTerminal(row.name), row.name.size(), kNameColumn);
  line += Padded(gloss.gloss, std::string(gloss.gloss).size(), kGlossColumn) + value;
  if (*gloss.unit != '\0') line += std::string("  ") + gloss.unit;
  return line + "\n";
}

std::string JsonRegister(const ReportRow& row) {
  const RegisterGloss& gloss = GlossOf(row);
  return "{\"name\": " + JsonString(platform::GbkToUtf8(row.name)) + ", \"key\": " + JsonString(gloss.key) +
         ", \"gloss\": " + JsonString(gloss.gloss) + ", \"unit\": " + JsonString(gloss.unit) +
         ", \"value\": " + (row.valid ? ShortestValue(row.value) : "null") +
         ", \"valid\": " + (row.valid ? "true" : "false") + "}";
}

}  // namespace

std::string FixedValue(float value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

// Tries 0 to 9 decimals and stops at the first text that parses back to the same float: 0.1f fails
// as "0" and passes as "0.1". Values too small for that fall through to nine significant digits,
// which are enough to restore any float. NaN and infinity have no JSON number, hence "null".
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

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
  // control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string TableText(const PollReport& report, bool withTime) {
  std::string text = "meter " + std::to_string(report.address) + " on " + report.port;
  if (withTime) text += "  " + report.time;
  text += "\n" + Padded("register", 8, kNameColumn) + Padded("English", 7, kGlossColumn);
  char value[16];
  std::snprintf(value, sizeof value, "%*s", kValueColumn, "value");
  text += std::string(value) + "  unit\n";
  for (const ReportRow& row : report.rows) text += TableLine(row);
  return text;
}

// Without pretty the whole object is on one line ending in a line break, so successive reports can
// be read line by line.
std::string JsonText(const PollReport& report, bool pretty) {
  const std::string field = pretty ? ",\n  " : ", ";
  const std::string item = pretty ? "\n    " : "";
  const bool ok = report.outcome == PollOutcome::kValues;
  std::string text = std::string(pretty ? "{\n  " : "{") + "\"time\": " + JsonString(report.time);
  text += field + "\"port\": " + JsonString(report.port);
  text += field + "\"address\": " + std::to_string(report.address);
  text += field + "\"ok\": " + (ok ? "true" : "false");
  text += field + "\"registers\": [";
  // The comma goes before each item except the first, so an empty list also stays valid JSON.
  for (size_t i = 0; i < report.rows.size(); ++i) text += (i ? "," : "") + item + JsonRegister(report.rows[i]);
  return text + (pretty ? "\n  ]\n}\n" : "]}\n");
}

std::string CsvHeader(const PollReport& report) {
  std::string text = "timestamp";
  for (const ReportRow& row : report.rows) text += std::string(",") + GlossOf(row).key;
  return text + "\n";
}

// A value that is not valid still gets its comma, so later values keep their columns; the rows
// must come in the order used for the header.
std::string CsvRow(const PollReport& report) {
  std::string text = report.time;
  for (const ReportRow& row : report.rows) text += "," + (row.valid ? ShortestValue(row.value) : std::string());
  return text + "\n";
}
