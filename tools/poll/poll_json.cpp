// The poll report's JSON values: registers, outcome and the report whole.
#include "tools/poll/poll_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "hostside/text_encoding.h"
#include "tools/poll/log_tap.h"

namespace {

using Json = nlohmann::ordered_json;

// JsonNumber: a whole number as an integer, else the shortest decimals; null when not finite.
Json JsonNumber(float value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) return nullptr;
  // Going through the decimal text keeps the float's widening out of the output: 0.1f becomes 0.1,
  // not 0.10000000149011612.
  const double shortest = std::strtod(ShortestValue(value).c_str(), nullptr);
  // Whole values become integers, so 230 is written without ".0". The limit also keeps the cast
  // defined, since a float can reach about 3.4e38, far beyond long long.
  if (shortest == std::floor(shortest) && std::fabs(shortest) < 1e15)
    return static_cast<long long>(shortest);
  return shortest;
}

}  // namespace

Json JsonValue(const ReportRow& row) { return row.valid ? JsonNumber(row.value) : nullptr; }

void AppendJsonValue(std::string* out, const ReportRow& row) {
  const Json value = JsonValue(row);
  // Null and fractions go through the library's dump; only integers take the direct path, which
  // formats into a local buffer.
  if (!value.is_number_integer()) {
    out->append(value.dump());
    return;
  }
  // The longest long long takes 20 characters with its sign, so to_chars can't run out of room. It
  // writes no terminator, hence the append by length.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value.get<long long>());
  out->append(digits, written.ptr);
}

Json JsonRegister(const ReportRow& row) {
  const RegisterGloss& gloss = GlossOf(row);
  Json item;
  item["name"] = hostside::GbkToUtf8(row.name);
  item["key"] = gloss.key;
  item["gloss"] = gloss.gloss;
  item["unit"] = gloss.unit;
  item["value"] = JsonValue(row);
  item["valid"] = row.valid;
  return item;
}

void AddJsonOutcome(const PollReport& report, Json* json) {
  (*json)["ok"] = report.diagnosis.reason == Reason::kOk;
  (*json)["reason"] = ReasonKey(report.diagnosis.reason);
  if (!report.diagnosis.detail.empty()) (*json)["detail"] = report.diagnosis.detail;
}

Json JsonReport(const PollReport& report) {
  Json json;
  json["time"] = LocalTimestampMs(report.timeMs);
  json["port"] = report.port;
  json["address"] = report.address;
  // ordered_json keeps insertion order, so this call's place puts the outcome between the address
  // and the registers.
  AddJsonOutcome(report, &json);
  // Set explicitly so that a report without rows gives [] rather than null.
  json["registers"] = Json::array();
  for (const ReportRow& row : report.rows) json["registers"].push_back(JsonRegister(row));
  return json;
}

std::string JsonText(const PollReport& report, bool pretty) {
  return JsonDump(JsonReport(report), pretty) + "\n";
}

std::string JsonArrayText(const std::vector<PollReport>& reports) {
  Json array = Json::array();
  for (const PollReport& report : reports) array.push_back(JsonReport(report));
  return JsonDump(array, true) + "\n";
}
