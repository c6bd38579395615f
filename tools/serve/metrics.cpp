// Writing the Prometheus exposition of the site.
#include "tools/serve/metrics.h"

#include <cmath>
#include <cstdio>

#include "tools/kt58/common/register_glossary.h"

namespace serve {
namespace {

// Family: one metric family of the measurements.
struct Family {
  // Its position in kFamilies is the number that Measure::family holds.
  const char* name;
  const char* help;
};

// The order is a contract: kMeasures names these entries by index, so inserting or moving one
// means renumbering the family column there. It is also the order in which MetricsText writes
// them.
const Family kFamilies[] = {
    {"kt58_phase_voltage_volts", "Phase voltage."},
    {"kt58_line_voltage_volts", "Line (phase to phase) voltage."},
    {"kt58_phase_current_amperes", "Phase current."},
    {"kt58_neutral_current_amperes", "Zero-phase (neutral) current."},
    {"kt58_active_power_watts", "Active power, total and per phase."},
    {"kt58_reactive_power_vars", "Reactive power, total and per phase."},
    {"kt58_apparent_power_volt_amperes", "Apparent power, total and per phase."},
    {"kt58_power_factor", "Power factor, total and per phase."},
    {"kt58_frequency_hertz", "Frequency per phase."},
};

// Measure: a register key's family, its phase label (null: none) and the decimal places that
// take its unit to the base unit.
struct Measure {
  // Looked up with FindRegisterKey, so it has to match the register table's spelling.
  const char* key;
  int family;
  const char* phase;
  // 3 turns 1.5 kW into 1500 W; 0 leaves the figure as it is.
  int shift;
};

// The power and power factor families carry phase="total" beside a, b and c, so a query that sums
// a power family over the phase label counts the load twice.
const Measure kMeasures[] = {
    {"phase_a_voltage", 0, "a", 0},          {"phase_b_voltage", 0, "b", 0},
    {"phase_c_voltage", 0, "c", 0},          {"line_voltage_a", 1, "a", 0},
    {"line_voltage_b", 1, "b", 0},           {"line_voltage_c", 1, "c", 0},
    {"phase_a_current", 2, "a", 0},          {"phase_b_current", 2, "b", 0},
    {"phase_c_current", 2, "c", 0},          {"zero_phase_current", 3, nullptr, 0},
    {"total_active_power", 4, "total", 3},   {"phase_a_active_power", 4, "a", 3},
    {"phase_b_active_power", 4, "b", 3},     {"phase_c_active_power", 4, "c", 3},
    {"total_reactive_power", 5, "total", 3}, {"phase_a_reactive_power", 5, "a", 3},
    {"phase_b_reactive_power", 5, "b", 3},   {"phase_c_reactive_power", 5, "c", 3},
    {"total_apparent_power", 6, "total", 3}, {"phase_a_apparent_power", 6, "a", 3},
    {"phase_b_apparent_power", 6, "b", 3},   {"phase_c_apparent_power", 6, "c", 3},
    {"total_power_factor", 7, "total", 0},   {"phase_a_power_factor", 7, "a", 0},
    {"phase_b_power_factor", 7, "b", 0},     {"phase_c_power_factor", 7, "c", 0},
    {"phase_a_frequency", 8, "a", 0},        {"phase_b_frequency", 8, "b", 0},
    {"phase_c_frequency", 8, "c", 0},
};

// MeasureOf: the measure of a register table row, or null.
const Measure* MeasureOf(int index) {
  // Built on the first call and then reused; initialising a function's static is thread-safe. The
  // pointers stay good because they point into the static kMeasures.
  static const std::vector<const Measure*> byRow = [] {
    std::vector<const Measure*> rows(kGlossaryRowCount, nullptr);
    for (const Measure& measure : kMeasures) {
      // A key that the register table does not know gives a negative row and is passed over, so
      // its measure never appears.
      const int row = FindRegisterKey(measure.key);
      if (row >= 0) rows[row] = &measure;
    }
    return rows;
  }();
  return index >= 0 && index < static_cast<int>(byRow.size()) ? byRow[index] : nullptr;
}

using Snapshots = std::vector<std::shared_ptr<const MeterSnapshot>>;

// Goes before the family's samples and once per family, since the text format wants all lines of a
// family in one group.
void Header(std::string* text, const char* name, const char* help, const char* type) {
  *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Labels: 'line="..",address="..",meter=".."' and the meter's own labels.
std::string Labels(const MeterInfo& meter) {
  // The text has no trailing comma, because callers append further labels such as ',phase="a"'
  // themselves. Only values are escaped; label names are written as they stand.
  std::string text = "line=\"" + EscapeLabelValue(meter.line) + "\",address=\"" +
                     std::to_string(meter.address) + "\",meter=\"" + EscapeLabelValue(meter.name) +
                     "\"";
  for (const auto& [name, value] : meter.labels)
    text += "," + name + "=\"" + EscapeLabelValue(value) + "\"";
  return text;
}

void Sample(std::string* text, const std::string& name, const std::string& labels,
            const std::string& value) {
  *text += name + "{" + labels + "} " + value + "\n";
}

// FamilySamples: the valid values of one family for every meter.
void FamilySamples(std::string* text, int family, const Snapshots& snapshots,
                   const std::vector<std::string>& labels) {
  // snapshots and labels are parallel, with entry m of both belonging to the same meter.
  for (size_t m = 0; m < snapshots.size(); ++m) {
    // After a failed poll the meter's measurements are left out rather than repeated from an
    // earlier poll; kt58_up then shows 0.
    if (!snapshots[m] || snapshots[m]->report.diagnosis.reason != Reason::kOk) continue;
    for (const ReportRow& row : snapshots[m]->report.rows) {
      // The rows are scanned again for each family, which is what keeps a family's samples
      // together across meters.
      const Measure* measure = MeasureOf(row.index);
      if (!row.valid || measure == nullptr || measure->family != family ||
          !std::isfinite(row.value))
        continue;
      const std::string phase =
          measure->phase ? std::string(",phase=\"") + measure->phase + "\"" : std::string();
      // The point is moved in the text because multiplying would show the float's error: 1.1 kW as
      // a float times 1000 is about 1100.0000238, while the shifted text is 1100.
      Sample(text, kFamilies[family].name, labels[m] + phase,
             ShiftDecimal(ShortestValue(row.value), measure->shift));
    }
  }
}

// Fifteen significant digits keep 0.1 as 0.1, where seventeen would print 0.10000000000000001. The
// longest result, with sign, point and exponent, fits well within 40 characters.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// A meter with no snapshot yet gets no kt58_up and no timestamp, but its counters and histogram
// are written as zeros.
void PollFamilies(std::string* text, const Snapshots& snapshots,
                  const std::vector<std::string>& labels) {
  Header(text, "kt58_up", "1 after a good poll of the meter, 0 after a failed one.", "gauge");
  for (size_t m = 0; m < snapshots.size(); ++m) {
    if (snapshots[m])
      Sample(text, "kt58_up", labels[m],
             snapshots[m]->report.diagnosis.reason == Reason::kOk ? "1" : "0");
  }
  Header(text, "kt58_polls_total", "Polls of the meter by result: ok or the reason key.",
         "counter");
  for (size_t m = 0; m < snapshots.size(); ++m) {
    // Reasons that have not occurred are written too, with 0, so that a later first failure shows
    // as an increase.
    for (int reason = 0; reason < kReasonCount; ++reason) {
      const uint64_t count = snapshots[m] ? snapshots[m]->figures.byReason[reason] : 0;
      Sample(text, "kt58_polls_total",
             labels[m] + ",result=\"" + ReasonKey(static_cast<Reason>(reason)) + "\"",
             std::to_string(count));
    }
  }
  Header(text, "kt58_poll_duration_seconds", "How long a poll of the meter took.", "histogram");
  for (size_t m = 0; m < snapshots.size(); ++m) {
    const MeterFigures figures = snapshots[m] ? snapshots[m]->figures : MeterFigures{};
    // Prometheus reads buckets as cumulative, and the counts are not summed here, so
    // figures.buckets must already hold them that way.
    for (size_t b = 0; b < kLatencyBuckets.size(); ++b) {
      Sample(text, "kt58_poll_duration_seconds_bucket",
             labels[m] + ",le=\"" + Number(kLatencyBuckets[b]) + "\"",
             std::to_string(figures.buckets[b]));
    }
    // The +Inf bucket and _count must agree, so both come from figures.polls.
    Sample(text, "kt58_poll_duration_seconds_bucket", labels[m] + ",le=\"+Inf\"",
           std::to_string(figures.polls));
    Sample(text, "kt58_poll_duration_seconds_sum", labels[m], Number(figures.secondsSum));
    Sample(text, "kt58_poll_duration_seconds_count", labels[m], std::to_string(figures.polls));
  }
  Header(text, "kt58_last_success_timestamp_seconds", "When the meter last answered a poll.",
         "gauge");
  for (size_t m = 0; m < snapshots.size(); ++m) {
    // Without a success the sample is left out, since 0 would read as a success in 1970. Otherwise
    // the time is rounded to milliseconds.
    if (snapshots[m] && snapshots[m]->figures.lastSuccess > 0)
      Sample(text, "kt58_last_success_timestamp_seconds", labels[m],
             Number(std::round(snapshots[m]->figures.lastSuccess * 1000) / 1000));
  }
}

}  // namespace

// The text must be a plain decimal without an exponent, and places must not be negative. For
// ("-0.04", 3) the sign is set aside, "0" and "04" are split, the fraction is padded to "040" and
// joined as "0040", and stripping zeros gives "40", then "-40".
std::string ShiftDecimal(const std::string& text, int places) {
  // Unshifted text is returned untouched, including any trailing zeros.
  if (places == 0) return text;
  const bool negative = !text.empty() && text[0] == '-';
  std::string digits = text.substr(negative ? 1 : 0);
  size_t point = digits.find('.');
  if (point == std::string::npos) point = digits.size();
  std::string whole = digits.substr(0, point);
  std::string fraction = point < digits.size() ? digits.substr(point + 1) : "";
  // Only ever lengthens: "5" from "1.5" becomes "500", giving 1500. A longer fraction keeps its
  // rest, so "1.23456" by 3 gives 1234.56.
  fraction.resize(std::max<size_t>(fraction.size(), places), '0');
  whole += fraction.substr(0, places);
  fraction = fraction.substr(places);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  const std::string number = whole + (fraction.empty() ? "" : "." + fraction);
  // Drops the sign of a zero, so "-0.0" comes out as "0".
  return (negative && number != "0" ? "-" : "") + number;
}

// One pass over the input, so the backslashes it adds are not escaped again. Other bytes, UTF-8
// included, pass unchanged.
std::string EscapeLabelValue(const std::string& value) {
  std::string text;
  for (char c : value) {
    if (c == '\\')
      text += "\\\\";
    else if (c == '"')
      text += "\\\"";
    else if (c == '\n')
      text += "\\n";
    else
      text += c;
  }
  return text;
}

std::string MetricsText(const SiteState& state,
                        const std::vector<std::pair<std::string, uint64_t>>& dropped) {
  // Taken once, so that all families describe the same polls even if new ones finish meanwhile.
  const Snapshots snapshots = state.Snapshots();
  std::vector<std::string> labels;
  // Relies on meters() and Snapshots() having the same order.
  for (const MeterInfo& meter : state.meters()) labels.push_back(Labels(meter));
  std::string text;
  // Only an estimate to spare reallocations, 16384 bytes for two meters; longer text still fits.
  text.reserve(4096 + snapshots.size() * 6144);
  for (int family = 0; family < static_cast<int>(sizeof kFamilies / sizeof kFamilies[0]);
       ++family) {
    Header(&text, kFamilies[family].name, kFamilies[family].help, "gauge");
    FamilySamples(&text, family, snapshots, labels);
  }
  PollFamilies(&text, snapshots, labels);
  Header(&text, "kt58_serve_dropped_events_total",
         "Site events a publisher's full queue had to drop.", "counter");
  // These counts belong to a publisher, not a meter, so publisher is the only label.
  for (const auto& [name, count] : dropped)
    Sample(&text, "kt58_serve_dropped_events_total", "publisher=\"" + name + "\"",
           std::to_string(count));
  return text;
}

}  // namespace serve
