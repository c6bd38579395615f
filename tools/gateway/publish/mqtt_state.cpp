// The state message of a poll, written straight from its report: the text is the JSON
// library's dump of the object that the tool's --json builds of the same values, without
// building the object for every poll.
#include "tools/gateway/publish/mqtt_publisher.h"
#include "tools/poll/json_text.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_json.h"
#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

// AppendKeyed: one register key of an object and its value, a comma before all but the first.
template <typename Value>
void AppendKeyed(std::string* out, const RegisterGloss& gloss, bool first, Value value) {
  out->append(first ? "\"" : ",\"");
  out->append(gloss.key);
  out->append("\":");
  value();
}

// AppendEnergy: the meter's energy counters, once they are kept, as "energy".
void AppendEnergy(std::string* out, const MeterEnergy& energy) {
  if (!energy.counted) return;
  out->append(",\"energy\":{\"active_kwh\":");
  json_text::AppendDouble(out, energy.activeKwh);
  out->append(",\"reactive_kvarh\":");
  json_text::AppendDouble(out, energy.reactiveKvarh);
  out->append(",\"unmeasured_seconds\":");
  json_text::AppendDouble(out, energy.unmeasuredSeconds);
  *out += '}';
}

}  // namespace

// StatePayload: each register's key once, where its first row stands, with the value of its
// last row, as an object keyed by name keeps them.
std::string StatePayload(const MeterInfo& meter, const MeterSnapshot& snapshot) {
  const PollReport& report = snapshot.report;
  const ReportRow* last[kGlossaryRowCount] = {};
  std::vector<int> order;  // the registers' indices, in the order of their first rows
  order.reserve(report.rows.size());
  for (const ReportRow& row : report.rows) {
    if (GlossForRegister(row.index) == nullptr) continue;
    if (last[row.index] == nullptr) order.push_back(row.index);
    last[row.index] = &row;
  }
  std::string out = "{\"time\":";
  out.reserve(96 * (order.size() + 2));
  json_text::AppendText(&out, LocalTimestampMs(report.timeMs));
  out.append(",\"line\":");
  json_text::AppendText(&out, meter.line);
  out.append(",\"address\":");
  json_text::AppendInteger(&out, meter.address);
  out.append(",\"ok\":");
  json_text::AppendBool(&out, report.diagnosis.reason == Reason::kOk);
  out.append(",\"reason\":");
  json_text::AppendText(&out, ReasonKey(report.diagnosis.reason));
  if (!report.diagnosis.detail.empty()) {
    out.append(",\"detail\":");
    json_text::AppendText(&out, report.diagnosis.detail);
  }
  out.append(",\"values\":{");
  for (const int index : order) {
    AppendKeyed(&out, kRegisterGlossary[index], index == order.front(),
                [&] { AppendJsonValue(&out, *last[index]); });
  }
  out.append("},\"valid\":{");
  for (const int index : order) {
    AppendKeyed(&out, kRegisterGlossary[index], index == order.front(),
                [&] { json_text::AppendBool(&out, last[index]->valid); });
  }
  out += '}';  // the valid object's end
  AppendEnergy(&out, snapshot.energy);
  out += '}';
  return out;
}

}  // namespace gateway
