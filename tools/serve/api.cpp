// The JSON of the meters.
#include "tools/serve/api.h"

#include <cmath>

namespace serve {
namespace {

using Json = nlohmann::ordered_json;

Json Statistics(const MeterFigures& figures) {
  Json json;
  json["polls"] = figures.polls;
  // Each reason gets its key even at a count of zero, so the set of keys stays the same from poll
  // to poll.
  Json results;
  for (int reason = 0; reason < kReasonCount; ++reason)
    results[ReasonKey(static_cast<Reason>(reason))] = figures.byReason[reason];
  json["results"] = results;
  json["last_seconds"] = figures.lastSeconds;
  json["average_seconds"] = figures.polls ? figures.secondsSum / figures.polls : 0.0;
  // Rounded to milliseconds, so 12.34567 becomes 12.346; null stands for no success so far.
  json["last_success"] =
      figures.lastSuccess > 0 ? Json(std::round(figures.lastSuccess * 1000) / 1000) : Json(nullptr);
  return json;
}

}  // namespace

std::string DumpJson(const Json& json) {
  // With the default handler dump would throw on invalid UTF-8. The indent of -1 keeps the text on
  // one line, which the event stream's single data field relies on.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json MeterJson(const MeterInfo& meter, const MeterSnapshot* snapshot) {
  Json json;
  json["name"] = meter.name;
  json["line"] = meter.line;
  json["port"] = meter.port;
  json["address"] = meter.address;
  json["labels"] = Json::object();
  for (const auto& [name, value] : meter.labels) json["labels"][name] = value;
  json["polled"] = snapshot != nullptr;
  // A meter without a snapshot ends here, with neither "poll" nor "statistics".
  if (snapshot == nullptr) return json;
  Json poll = Json::parse(JsonText(snapshot->report, false), nullptr, false);
  // The parse is told not to throw, so a failure shows as a discarded value. With the empty object
  // put in its place, "registers" has size 0 and the loop below adds nothing.
  if (poll.is_discarded()) poll = Json::object();
  for (size_t i = 0; i < snapshot->report.rows.size() && i < poll["registers"].size(); ++i) {
    const ReportRow& row = snapshot->report.rows[i];
    poll["registers"][i]["shown"] = row.valid ? FixedValue(row.value, row.decimals) : "not valid";
  }
  json["poll"] = poll;
  json["statistics"] = Statistics(snapshot->figures);
  return json;
}

std::string MetersText(const SiteState& state) {
  const auto snapshots = state.Snapshots();
  Json meters = Json::array();
  for (size_t i = 0; i < state.meters().size(); ++i)
    meters.push_back(MeterJson(state.meters()[i], snapshots[i].get()));
  return DumpJson(Json{{"meters", meters}}) + "\n";
}

// The index is not checked here: the caller must pass one from 0 to below the number of meters.
std::string MeterText(const SiteState& state, int index) {
  const auto snapshots = state.Snapshots();
  return DumpJson(MeterJson(state.meters()[index], snapshots[index].get())) + "\n";
}

}  // namespace serve
