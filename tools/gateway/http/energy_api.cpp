// The energy endpoints: the arguments checked, the store's intervals rolled up (and summed over
// a line's or the site's meters), JSON or CSV.
#include "tools/gateway/http/energy_api.h"

#include <algorithm>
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

// Errors go out as JSON with csv false, even when the request asked for CSV.
EnergyAnswer Error(int status, const std::string& text) {
  return {status, JsonDump({{"error", text}}, false) + "\n", false};
}

// Range: the query's step and [from, to), or the error's reply in *answer.
struct Range {
  EnergyStep step = EnergyStep::k1h;
  int64_t fromMs = 0, toMs = 0;
  bool csv = false;
};

// Fills *range field by field and stops at the first argument it cannot take, with the 400 in
// *answer; *range may then be half filled, so callers return *answer at once. The end is settled
// before the start because the default start is counted back from it.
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
  // The default length is in fixed 24-hour days: 31 * 86,400,000 = 2,678,400,000 ms for 1d,
  // 86,400,000 ms for the shorter steps. It counts back from the requested end, not from now.
  range->fromMs = range->toMs - (range->step == EnergyStep::k1d ? kDefaultDays : 1) * kDayMs;
  if (!query.from.empty() && !store::ParseTimeArgument(query.from, &range->fromMs)) {
    *answer = Error(
        400, "from=" + query.from + " is not a time (Unix ms, YYYY-MM-DD or YYYY-MM-DDTHH:MM)");
    return false;
  }
  // An equal pair is refused too: the range is half open and would hold no moment, while SumReply
  // takes the first and last step of the result.
  if (range->fromMs >= range->toMs) {
    *answer = Error(400, "from is not before to");
    return false;
  }
  // Counted before the store is touched, so a range that is too long costs no read. Exactly
  // kMaxEnergySteps steps still pass.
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
  // Twelve significant digits hide the rounding noise of binary sums: 0.1 + 0.2 prints as 0.3. The
  // comparison with 0 also turns a negative zero into a plain 0.
  std::snprintf(text, sizeof text, "%.12g", value == 0 ? 0.0 : value);
  return text;
}

// Share: the part of the step measured, of meters meters' time (their mean share).
double Share(const EnergyBucket& b, int64_t meters) {
  // For a step of one hour and 3 meters the whole is 3 * 3,600,000 = 10,800,000 ms; 8,100,000 ms
  // measured gives 0.75. An empty span gives 0 instead of a division by zero, and the result is
  // capped at 1.
  const int64_t whole = (b.endMs - b.startMs) * meters;
  return whole <= 0 ? 0 : std::min(1.0, static_cast<double>(b.measuredMs) / double(whole));
}

// meters is how many meters were added into each bucket; it only scales the measured share, as the
// energies are already sums.
std::string CsvText(const std::vector<EnergyBucket>& buckets, int64_t meters = 1) {
  std::string text = "start,end,active_kwh,reactive_kvarh,measured\r\n";
  for (const EnergyBucket& b : buckets) {
    text += store::LocalTimeText(b.startMs) + "," + store::LocalTimeText(b.endMs) + "," +
            Number(b.activeKwh) + "," + Number(b.reactiveKvarh) + "," + Number(Share(b, meters)) +
            "\r\n";
  }
  return text;
}

// Going through Number's text gives the JSON the same digits as the CSV; a whole value goes out as
// 3, not 3.0.
Json JsonNumber(double value) { return Json::parse(Number(value)); }

// JsonHead: what every energy reply opens with, after its scope's own key.
void JsonHead(const Range& range, Json* json) {
  // An unset TZ and an empty one are both reported as "system".
  const char* zone = std::getenv("TZ");
  (*json)["step"] = store::EnergyStepName(range.step);
  (*json)["time_zone"] = zone != nullptr && *zone != '\0' ? zone : "system";
  (*json)["from"] = store::LocalTimeText(range.fromMs);
  (*json)["to"] = store::LocalTimeText(range.toMs);
  (*json)["units"] = {{"active", "kWh"}, {"reactive", "kvarh"}};
}

Json IntervalsJson(const std::vector<EnergyBucket>& buckets, int64_t meters = 1) {
  // Starting from an explicit array makes an empty list print as [] and not null.
  Json intervals = Json::array();
  for (const EnergyBucket& b : buckets) {
    Json item;
    item["start"] = store::LocalTimeText(b.startMs);
    item["end"] = store::LocalTimeText(b.endMs);
    item["start_ms"] = b.startMs;
    item["end_ms"] = b.endMs;
    item["active_kwh"] = JsonNumber(b.activeKwh);
    item["reactive_kvarh"] = JsonNumber(b.reactiveKvarh);
    item["measured"] = JsonNumber(Share(b, meters));
    intervals.push_back(item);
  }
  return intervals;
}

std::string JsonText(const std::string& name, const Range& range,
                     const std::vector<EnergyBucket>& buckets) {
  Json json;
  json["meter"] = name;
  JsonHead(range, &json);
  json["intervals"] = IntervalsJson(buckets);
  return JsonDump(json, false) + "\n";
}

// ReadBuckets: the meter's steps over the range; false with the reply in *answer.
bool ReadBuckets(store::EnergySource* source, const std::vector<std::string>& names,
                 const Range& range, std::vector<std::vector<EnergyBucket>>* buckets,
                 EnergyAnswer* answer) {
  // The read is widened to whole steps. With 1h steps and a range of 10:20 to 12:00, first is
  // 10:00 and last is 11:00, so the read ends at 12:00. Because to is exclusive, last is the step
  // of to - 1 ms; using to itself would pull in the step that starts at 12:00.
  const int64_t first = store::StepStart(range.fromMs, range.step);
  const int64_t last = store::StepStart(range.toMs - 1, range.step);
  std::vector<std::vector<store::EnergyInterval>> intervals;
  std::string error;
  if (!source->ReadIntervalsOf(names, first, store::StepEnd(last, range.step), &intervals,
                               &error)) {
    *answer = Error(503, "the store cannot be read: " + error);
    return false;
  }
  // One list per meter is appended in the order the source gave them; SumReply pairs list m with
  // names[m] by index alone.
  buckets->clear();
  for (const std::vector<store::EnergyInterval>& meter : intervals)
    buckets->push_back(store::RollUp(meter, range.step, range.fromMs, range.toMs));
  return true;
}

// SumReply: the meters' steps summed; line names the line, empty for the site.
EnergyAnswer SumReply(const SiteState& state, store::EnergySource* source, const std::string& line,
                      bool wholeSite, const EnergyQuery& query, int64_t nowMs) {
  // An unknown line is answered before the arguments are looked at, so a request wrong in both
  // gets the 404.
  std::vector<std::string> names;
  for (const MeterInfo& meter : state.meters()) {
    if (wholeSite || meter.line == line) names.push_back(meter.name);
  }
  if (names.empty()) return Error(404, "no line is named " + line);
  Range range;
  EnergyAnswer answer;
  if (!ReadRange(query, nowMs, &range, &answer)) return answer;
  // Checked after the arguments: a bad argument gets its 400 even where there is no store.
  if (source == nullptr) return Error(503, "the gateway keeps no store: energy is not kept");
  std::vector<std::vector<EnergyBucket>> buckets;
  if (!ReadBuckets(source, names, range, &buckets, &answer)) return answer;
  std::vector<EnergyBucket> sums = buckets.front();  // every meter has the same steps
  // The copy is wanted for its step bounds only. Its quantities are zeroed because the loop below
  // adds every meter, the first included, which would otherwise count twice.
  for (EnergyBucket& sum : sums) sum.activeKwh = sum.reactiveKvarh = sum.measuredMs = 0;
  std::vector<EnergyBucket> parts(names.size());  // each meter's whole range
  double total = 0;
  for (size_t m = 0; m < names.size(); ++m) {
    // One pass fills both views: sums adds across meters for each step, parts adds across steps
    // for each meter. Indexing buckets[m] by sums' size relies on the lists being equally long.
    for (size_t i = 0; i < sums.size(); ++i) {
      const EnergyBucket& b = buckets[m][i];
      sums[i].activeKwh += b.activeKwh;
      sums[i].reactiveKvarh += b.reactiveKvarh;
      sums[i].measuredMs += b.measuredMs;
      parts[m].activeKwh += b.activeKwh;
      parts[m].reactiveKvarh += b.reactiveKvarh;
      parts[m].measuredMs += b.measuredMs;
    }
    // Share needs the span for a meter's part. It runs over whole steps, from the first one's
    // start to the last one's end, so it can be wider than the requested range.
    parts[m].startMs = sums.front().startMs;
    parts[m].endMs = sums.back().endMs;
    total += parts[m].activeKwh;
  }
  const int64_t n = static_cast<int64_t>(names.size());
  // CSV carries only the summed steps; the per-meter parts are in the JSON alone. Passing n turns
  // the added measured time back into a mean share.
  if (range.csv) return {200, CsvText(sums, n), true};
  const Json intervals = IntervalsJson(sums, n);
  Json meters = Json::array();
  for (size_t m = 0; m < names.size(); ++m) {
    Json item;
    item["meter"] = names[m];
    item["active_kwh"] = JsonNumber(parts[m].activeKwh);
    item["reactive_kvarh"] = JsonNumber(parts[m].reactiveKvarh);
    item["measured"] = JsonNumber(Share(parts[m], 1));
    // Parts of 30 and 10 kWh give shares of 0.75 and 0.25; a total that is not above 0 gives 0 for
    // each meter.
    item["share"] = JsonNumber(total > 0 ? parts[m].activeKwh / total : 0);
    meters.push_back(item);
  }
  Json json;
  // The JSON type keeps insertion order, so the line is set first to lead the reply.
  if (!wholeSite) json["line"] = line;
  JsonHead(range, &json);
  json["meters"] = meters;
  json["intervals"] = intervals;
  return {200, JsonDump(json, false) + "\n", false};
}

}  // namespace

EnergyAnswer EnergyReply(const SiteState& state, store::EnergySource* source,
                         const std::string& name, const EnergyQuery& query, int64_t nowMs) {
  // Find gives a negative index for an unknown name; as in SumReply, this 404 comes before the
  // argument checks.
  if (state.Find(name) < 0) return Error(404, "no meter is named " + name);
  Range range;
  EnergyAnswer answer;
  if (!ReadRange(query, nowMs, &range, &answer)) return answer;
  if (source == nullptr) return Error(503, "the gateway keeps no store: energy is not kept");
  std::vector<std::vector<EnergyBucket>> buckets;
  // The one-name list shares the read path of the summed replies, and front() is this meter's
  // steps.
  if (!ReadBuckets(source, {name}, range, &buckets, &answer)) return answer;
  if (range.csv) return {200, CsvText(buckets.front()), true};
  return {200, JsonText(name, range, buckets.front()), false};
}

EnergyAnswer LineEnergyReply(const SiteState& state, store::EnergySource* source,
                             const std::string& line, const EnergyQuery& query, int64_t nowMs) {
  return SumReply(state, source, line, false, query, nowMs);
}

EnergyAnswer SiteEnergyReply(const SiteState& state, store::EnergySource* source,
                             const EnergyQuery& query, int64_t nowMs) {
  // With wholeSite true the line is never compared, so the empty name matches every meter and no
  // "line" key is written.
  return SumReply(state, source, "", true, query, nowMs);
}

}  // namespace gateway
