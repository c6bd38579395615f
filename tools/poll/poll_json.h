// The poll report as JSON values, written once for every JSON that carries a poll: the tool's
// --format json, the gateway's API and events and its MQTT state, and the one dump of JSON
// to text that all of them use. Names are UTF-8; values read back to the driver's float.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/poll/poll_report.h"

// JsonValue: the row's value as JSON reads it back to the same float: a whole number as an
// integer, else the shortest decimals; null when the row is not valid or not finite.
nlohmann::ordered_json JsonValue(const ReportRow& row);

// AppendJsonValue: JsonValue's text, as its dump writes it, appended to *out.
void AppendJsonValue(std::string* out, const ReportRow& row);

// JsonRegister: {"name", "key", "gloss", "unit", "value", "valid"} of one row.
nlohmann::ordered_json JsonRegister(const ReportRow& row);

// AddJsonOutcome: "ok", "reason" and, when there is one, "detail" of the poll, appended to json.
void AddJsonOutcome(const PollReport& report, nlohmann::ordered_json* json);

// JsonReport: {"time", "port", "address", the outcome, "registers": [JsonRegister...]}.
nlohmann::ordered_json JsonReport(const PollReport& report);

// JsonText: JsonReport as text and a newline; pretty: indented, otherwise one line.
std::string JsonText(const PollReport& report, bool pretty);

// JsonArrayText: the reports as one indented JSON array of JsonText's objects.
std::string JsonArrayText(const std::vector<PollReport>& reports);

// JsonDump: the JSON on one line, or indented when pretty; bytes that are not UTF-8 replaced.
// Either of nlohmann's key orders; a braced list is an ordered_json.
template <typename BasicJson = nlohmann::ordered_json>
std::string JsonDump(const BasicJson& json, bool pretty) {
  return json.dump(pretty ? 2 : -1, ' ', false, BasicJson::error_handler_t::replace);
}
