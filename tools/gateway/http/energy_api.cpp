// The energy endpoint: the arguments checked, the store's intervals rolled up, JSON or CSV.
#include "tools/gateway/http/energy_api.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/gateway/http/api.h"
#include "tools/gateway/store/energy_rollup.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;
using store::EnergyBucket;
using store::EnergyStep;

constexpr int64_t kDayMs = 86400 * 1000LL;
constexpr int64_t kDefaultDays = 31;  // the default range of the 1d step

EnergyAnswer Error(int status, const std::string& text) {
  return {status, JsonDump({{"error", text}}, false) + "\n", false};
}

// Range: the query's step and [from, to), or the error's reply in *answer.
struct Range {
  EnergyStep step = EnergyStep::k1h;
  int64_t fromMs = 0, toMs = 0;
  bool csv = false;
};

bool ReadRange(const EnergyQuery& query, int64_t nowMs, Range* range, EnergyAnswer* answer) {
  if (!query.step.empty() && !store::ParseEnergyStep(query.step, &range->step)) {
    *answer = Error(400, "step=" + query.step + " is not one of 15m, 1h, 1d");
    return false;
  }
  if (!query.format.empty() && query.format != "json" && query.format != "csv") {
    *answer = Error(400, "format=" + query.format + " is not json or csv");
    return false;
  }
  range->csv = query.format == "csv";
  range->toMs = nowMs;
  if (!query.to.empty() && !store::ParseTimeArgument(query.to, &range->toMs)) {
    *answer =
        Error(400, "to=" + query.to + " is not a time (Unix ms, YYYY-MM-DD or YYYY-MM-DDTHH:MM)");
    return false;
  }
  range->fromMs = range->toMs - (range->step == EnergyStep::k1d ? kDefaultDays : 1) * kDayMs;
  if (!query.from.empty() && !store::ParseTimeArgument(query.from, &range->fromMs)) {
    *answer = Error(
        400, "from=" + query.from + " is not a time (Unix ms, YYYY-MM-DD or YYYY-MM-DDTHH:MM)");
    return false;
  }
  if (range->fromMs >= range->toMs) {
    *answer = Error(400, "from is not before to");
    return false;
  }
  const int64_t steps = store::StepCount(range->fromMs, range->toMs, range->step);
  if (steps > kMaxEnergySteps) {
    *answer =
        Error(400, "the range holds " + std::to_string(steps) + " steps of " +
                       store::EnergyStepName(range->step) + ", more than " +
                       std::to_string(kMaxEnergySteps) + ": take a longer step or a shorter range");
    return false;
  }
  return true;
}

// Number: an energy or a share, with no more digits than its sums carry.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.12g", value == 0 ? 0.0 : value);
  return text;
}

std::string CsvText(const std::vector<EnergyBucket>& buckets) {
  std::string text = "start,end,active_kwh,reactive_kvarh,measured\r\n";
  for (const EnergyBucket& b : buckets) {
    text += store::LocalTimeText(b.startMs) + "," + store::LocalTimeText(b.endMs) + "," +
            Number(b.activeKwh) + "," + Number(b.reactiveKvarh) + "," + Number(b.MeasuredShare()) +
            "\r\n";
  }
  return text;
}

std::string JsonText(const std::string& name, const Range& range,
                     const std::vector<EnergyBucket>& buckets) {
  Json intervals = Json::array();
  for (const EnergyBucket& b : buckets) {
    Json item;
    item["start"] = store::LocalTimeText(b.startMs);
    item["end"] = store::LocalTimeText(b.endMs);
    item["start_ms"] = b.startMs;
    item["end_ms"] = b.endMs;
    item["active_kwh"] = Json::parse(Number(b.activeKwh));
    item["reactive_kvarh"] = Json::parse(Number(b.reactiveKvarh));
    item["measured"] = Json::parse(Number(b.MeasuredShare()));
    intervals.push_back(item);
  }
  const char* zone = std::getenv("TZ");
  Json json;
  json["meter"] = name;
  json["step"] = store::EnergyStepName(range.step);
  json["time_zone"] = zone != nullptr && *zone != '\0' ? zone : "system";
  json["from"] = store::LocalTimeText(range.fromMs);
  json["to"] = store::LocalTimeText(range.toMs);
  json["units"] = {{"active", "kWh"}, {"reactive", "kvarh"}};
  json["intervals"] = intervals;
  return JsonDump(json, false) + "\n";
}

}  // namespace

EnergyAnswer EnergyReply(const SiteState& state, store::EnergySource* source,
                         const std::string& name, const EnergyQuery& query, int64_t nowMs) {
  if (state.Find(name) < 0) return Error(404, "no meter is named " + name);
  Range range;
  EnergyAnswer answer;
  if (!ReadRange(query, nowMs, &range, &answer)) return answer;
  if (source == nullptr) return Error(503, "the gateway keeps no store: energy is not kept");
  const int64_t first = store::StepStart(range.fromMs, range.step);
  const int64_t last = store::StepStart(range.toMs - 1, range.step);
  std::vector<store::EnergyInterval> intervals;
  std::string error;
  if (!source->ReadIntervals(name, first, store::StepEnd(last, range.step), &intervals, &error))
    return Error(503, "the store cannot be read: " + error);
  const std::vector<EnergyBucket> buckets =
      store::RollUp(intervals, range.step, range.fromMs, range.toMs);
  if (range.csv) return {200, CsvText(buckets), true};
  return {200, JsonText(name, range, buckets), false};
}

}  // namespace gateway
