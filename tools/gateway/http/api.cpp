// The JSON of the meters.
#include "tools/gateway/http/api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "tools/poll/meter_address.h"
#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;

// The JSON of a meter's running figures; MeterJson adds it only once the meter has a snapshot.
Json Statistics(const MeterFigures& figures) {
  Json json;
  json["polls"] = figures.polls;
  Json results;
  // A reason that never occurred is still written, with its count of 0, so the set of keys stays
  // the same from one answer to the next.
  for (int reason = 0; reason < kReasonCount; ++reason)
    results[ReasonKey(static_cast<Reason>(reason))] = figures.byReason[reason];
  json["results"] = results;
  json["last_seconds"] = figures.lastSeconds;
  // With no polls counted the average is 0.0, which avoids a division by zero.
  json["average_seconds"] = figures.polls ? figures.secondsSum / figures.polls : 0.0;
  // Rounded to the millisecond: 12.34567 becomes 12345.67, then 12346, then 12.346. A time of 0
  // stands for no success so far and is written as null.
  json["last_success"] =
      figures.lastSuccess > 0 ? Json(std::round(figures.lastSuccess * 1000) / 1000) : Json(nullptr);
  return json;
}

ApiReply ErrorReply(int status, const std::string& text) {
  return {status, JsonDump({{"error", text}}, false) + "\n"};
}

std::string KeptKeysText() {
  std::string text;
  for (const char* key : kHistoryKeys) text += (text.empty() ? "" : ", ") + std::string(key);
  return text;
}

// HistoryColumns: the kept keys that the query names, in its order; false with the reason.
bool HistoryColumns(const std::string& keys, std::vector<int>* columns, std::string* error) {
  // columns must come in empty, since the code below appends to it and looks for duplicates in it.
  // No keys at all selects every kept one, in the table's order.
  if (keys.empty()) {
    for (size_t i = 0; i < kHistoryKeys.size(); ++i) columns->push_back(static_cast<int>(i));
    return true;
  }
  for (const std::string& key : SplitRegisterList(keys)) {
    const int column = HistoryKeyIndex(key);
    if (column < 0) {
      *error = "the history keeps no '" + key + "'; it keeps " + KeptKeysText();
      return false;
    }
    // A repeated key would appear twice as a member of the same "values" object, so it is refused.
    if (std::find(columns->begin(), columns->end(), column) != columns->end()) {
      *error = "'" + key + "' is asked for twice";
      return false;
    }
    columns->push_back(column);
  }
  // Reached with no columns when the text was not empty but its split yielded no key.
  if (columns->empty()) *error = "keys= names no key; the history keeps " + KeptKeysText();
  return !columns->empty();
}

// NumberColumn: one field of every point as a JSON array, written as is: the values with the
// fewest decimals that read back as the same float, as the poll's JSON gives them.
template <typename Field>
std::string NumberColumn(const std::vector<HistoryPoint>& points, Field field) {
  // The field's text goes in unescaped, so it must be valid JSON by itself. No points give "[]".
  std::string text = "[";
  for (size_t i = 0; i < points.size(); ++i) text += (i ? "," : "") + field(points[i]);
  return text + "]";
}

// NewestCount: last= as a count of points, 1 or more (a larger one than the points held
// gives them all).
bool NewestCount(const std::string& text, size_t* count) {
  // Nine digits at most keep the value within 32 bits, so stoul cannot throw. The digit check also
  // refuses the signs and leading spaces that stoul would accept.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *count = std::stoul(text);
  // Zeros such as "000" pass the digit check and are refused here.
  return *count > 0;
}

std::string Count(uint32_t count) { return std::to_string(count); }

// ValuesText: {KEY: [value of each point]} of the columns.
std::string ValuesText(const std::vector<int>& columns, const std::vector<HistoryPoint>& points) {
  // The keys need no escaping: they come from kHistoryKeys by index, not from the query's text.
  std::string text = "{";
  for (size_t i = 0; i < columns.size(); ++i) {
    const int column = columns[i];
    text += std::string(i ? "," : "") + "\"" + kHistoryKeys[column] + "\":" +
            NumberColumn(points, [column](auto& p) { return ShortestValue(p.values[column]); });
  }
  return text + "}";
}

// BandText: the minute tier's "min" and "max" beside the means; nothing for another tier.
std::string BandText(const std::vector<int>& columns, const std::string& tier,
                     const SpanBand& band) {
  // The text starts with a comma because it continues the members that SpanHistoryReply puts
  // before it.
  if (tier != "minute") return "";
  return ",\"min\":" + ValuesText(columns, band.low) + ",\"max\":" + ValuesText(columns, band.high);
}

// HistoryText: the points as columns; the names are JSON-escaped, the numbers written as is.
std::string HistoryText(const std::string& name, const std::vector<int>& columns,
                        const std::vector<HistoryPoint>& points, const std::string& extra = "") {
  // units runs parallel to keys: a key without a gloss gets "" so that both arrays keep the same
  // length.
  Json keys = Json::array(), units = Json::array();
  for (const int column : columns) {
    keys.push_back(kHistoryKeys[column]);
    const RegisterGloss* gloss = GlossForRegister(FindRegisterKey(kHistoryKeys[column]));
    units.push_back(gloss ? gloss->unit : "");
  }
  // extra is raw JSON placed between two members, so it is either empty or starts with a comma and
  // has no trailing one.
  std::string text =
      "{\"meter\":" + JsonDump(Json(name), false) + extra + ",\"keys\":" + JsonDump(keys, false);
  text += ",\"units\":" + JsonDump(units, false);
  // Each column from here on has one entry per point, so one index reads the same point in all of
  // them.
  text += ",\"time\":" + NumberColumn(points, [](auto& p) { return std::to_string(p.timeMs); });
  text += ",\"polls\":" + NumberColumn(points, [](auto& p) { return Count(p.polls); });
  text += ",\"failed\":" + NumberColumn(points, [](auto& p) { return Count(p.failed); });
  return text + ",\"values\":" + ValuesText(columns, points) + "}\n";
}

}  // namespace

ApiReply HistoryReply(const SiteState& state, const History& history, const std::string& name,
                      const std::string& keys, const std::optional<std::string>& last) {
  const int index = state.Find(name);
  if (index < 0) return ErrorReply(404, "no meter is named " + name);
  std::vector<int> columns;
  std::string error;
  if (!HistoryColumns(keys, &columns, &error)) return ErrorReply(400, error);
  // Without last= the limit is larger than any size, so nothing is trimmed below.
  size_t newest = SIZE_MAX;
  if (last && !NewestCount(*last, &newest))
    return ErrorReply(400, "last=" + *last + " is not a whole number above 0");
  std::vector<HistoryPoint> points = history.Points(index);
  // The points are oldest first, so the front goes: with 10 points and last=3, the first 7 are
  // erased. The size check keeps the iterator in range.
  if (points.size() > newest) points.erase(points.begin(), points.end() - newest);
  return {200, HistoryText(name, columns, points)};
}

ApiReply SpanHistoryReply(const SiteState& state, const History& history, store::StoreReader* store,
                          const std::string& name, const std::string& keys,
                          const std::optional<std::string>& last, const HistoryQuery& query,
                          int64_t nowMs) {
  // The arguments are all checked before the points are fetched, so a bad request gets its 404 or
  // 400 even when the store cannot be read.
  const int index = state.Find(name);
  if (index < 0) return ErrorReply(404, "no meter is named " + name);
  std::vector<int> columns;
  std::string error, tier;
  HistorySpan span;
  if (!HistoryColumns(keys, &columns, &error)) return ErrorReply(400, error);
  // Presence alone counts here, so an empty last= is refused too.
  if (last) return ErrorReply(400, "last= goes with no from, to or step");
  if (!ParseHistorySpan(query.from, query.to, query.step, nowMs, &span, &error))
    return ErrorReply(400, error);
  std::vector<HistoryPoint> points;
  SpanBand band;
  if (!SpanPoints(store, history, index, name, span, &points, &tier, &error, &band, columns))
    return ErrorReply(503, "the store cannot be read: " + error);
  // For the minute tier the extra text reads
  // ,"tier":"minute","step_ms":60000,"min":{...},"max":{...} when the step is one minute.
  return {200, HistoryText(name, columns, points,
                           ",\"tier\":\"" + tier + "\",\"step_ms\":" + std::to_string(span.stepMs) +
                               BandText(columns, tier, band))};
}
Json MeterJson(const MeterInfo& meter, const MeterSnapshot* snapshot) {
  Json json;
  json["name"] = meter.name;
  json["line"] = meter.line;
  json["port"] = meter.port;
  json["address"] = meter.address;
  // Set before the loop so that a meter without labels shows {} and the member is not left out.
  json["labels"] = Json::object();
  for (const auto& [name, value] : meter.labels) json["labels"][name] = value;
  json["polled"] = snapshot != nullptr;
  // Before the first poll the members "poll" and "statistics" are absent, not null.
  if (snapshot == nullptr) return json;
  Json poll = JsonReport(snapshot->report);
  // Rows and JSON registers are paired by index, so JsonReport must keep the order and number of
  // the rows. A mismatch would put "shown" on the wrong register or grow the array.
  for (size_t i = 0; i < snapshot->report.rows.size(); ++i) {
    const ReportRow& row = snapshot->report.rows[i];
    poll["registers"][i]["shown"] = row.valid ? FixedValue(row.value, row.decimals) : "not valid";
  }
  json["poll"] = std::move(poll);
  json["statistics"] = Statistics(snapshot->figures);
  return json;
}

std::string MetersText(const SiteState& state) {
  // Taken once for the whole list; entry i belongs to meter i, and the local keeps the snapshots
  // in reach while their pointers are used.
  const auto snapshots = state.Snapshots();
  Json meters = Json::array();
  for (size_t i = 0; i < state.meters().size(); ++i)
    meters.push_back(MeterJson(state.meters()[i], snapshots[i].get()));
  return JsonDump(Json{{"meters", meters}}, false) + "\n";
}

// index must be a position in state.meters(), such as a result of Find that is not negative; it is
// not checked here.
std::string MeterText(const SiteState& state, int index) {
  const auto snapshots = state.Snapshots();
  return JsonDump(MeterJson(state.meters()[index], snapshots[index].get()), false) + "\n";
}

}  // namespace gateway
