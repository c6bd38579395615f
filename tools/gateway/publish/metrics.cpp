// Writing the Prometheus exposition of the site.
#include "tools/gateway/publish/metrics.h"

#include <cmath>
#include <cstdio>

#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

// Family: one metric family of the measurements.
struct Family {
  const char* name;
  const char* help;
};

// The position in this table is both the family number used in kMeasures and the section number on
// the page, so a row inserted or moved here shifts both.
const Family kFamilies[] = {
    {"kt58_phase_voltage_volts", "Phase voltage."},
    {"kt58_line_voltage_volts", "Line (phase to phase) voltage, by the pair of phases."},
    {"kt58_phase_current_amperes", "Phase current."},
    {"kt58_neutral_current_amperes", "Zero-phase (neutral) current."},
    {"kt58_active_power_watts", "Active power, total and per phase."},
    {"kt58_reactive_power_vars", "Reactive power, total and per phase."},
    {"kt58_apparent_power_volt_amperes", "Apparent power, total and per phase."},
    {"kt58_power_factor", "Power factor, total and per phase."},
    {"kt58_frequency_hertz", "Frequency per phase."},
};

// Measure: a register key's family, its label (null: none) and that label's value, and the
// decimal places that take its unit to the base unit. Line voltages are between two phases.
struct Measure {
  const char* key;
  // Index into kFamilies, and so also the section the sample is written to.
  int family;
  const char* label;
  const char* value;
  // Applied to the value's text by ShiftDecimal: with 3, a power of 1.234 is written as 1234.
  int shift;
};

// Holds the comma before the label and its opening quote; Sample adds the closing quote after the
// value.
constexpr char kPhase[] = ",phase=\"";
constexpr char kPhases[] = ",phases=\"";

// clang-format off
const Measure kMeasures[] = {
    {"phase_a_voltage", 0, kPhase, "a", 0},           {"phase_b_voltage", 0, kPhase, "b", 0},
    {"phase_c_voltage", 0, kPhase, "c", 0},           {"line_voltage_a", 1, kPhases, "ab", 0},
    {"line_voltage_b", 1, kPhases, "bc", 0},          {"line_voltage_c", 1, kPhases, "ca", 0},
    {"phase_a_current", 2, kPhase, "a", 0},           {"phase_b_current", 2, kPhase, "b", 0},
    {"phase_c_current", 2, kPhase, "c", 0},           {"zero_phase_current", 3, nullptr, nullptr, 0},
    {"total_active_power", 4, kPhase, "total", 3},    {"phase_a_active_power", 4, kPhase, "a", 3},
    {"phase_b_active_power", 4, kPhase, "b", 3},      {"phase_c_active_power", 4, kPhase, "c", 3},
    {"total_reactive_power", 5, kPhase, "total", 3},  {"phase_a_reactive_power", 5, kPhase, "a", 3},
    {"phase_b_reactive_power", 5, kPhase, "b", 3},    {"phase_c_reactive_power", 5, kPhase, "c", 3},
    {"total_apparent_power", 6, kPhase, "total", 3},  {"phase_a_apparent_power", 6, kPhase, "a", 3},
    {"phase_b_apparent_power", 6, kPhase, "b", 3},    {"phase_c_apparent_power", 6, kPhase, "c", 3},
    {"total_power_factor", 7, kPhase, "total", 0},    {"phase_a_power_factor", 7, kPhase, "a", 0},
    {"phase_b_power_factor", 7, kPhase, "b", 0},      {"phase_c_power_factor", 7, kPhase, "c", 0},
    {"phase_a_frequency", 8, kPhase, "a", 0},         {"phase_b_frequency", 8, kPhase, "b", 0},
    {"phase_c_frequency", 8, kPhase, "c", 0},
};
// clang-format on

// MeasureOf: the measure of a register table row, or null.
const Measure* MeasureOf(int index) {
  // Built on the first call and kept, so that a row finds its measure by index instead of by
  // comparing keys in each render.
  static const std::vector<const Measure*> byRow = [] {
    std::vector<const Measure*> rows(kGlossaryRowCount, nullptr);
    for (const Measure& measure : kMeasures) {
      const int row = FindRegisterKey(measure.key);
      // A key the register table does not know is left out, and its measure then never appears.
      if (row >= 0) rows[row] = &measure;
    }
    return rows;
  }();
  // The index comes from a report row, so it is checked against the table before use.
  return index >= 0 && index < static_cast<int>(byRow.size()) ? byRow[index] : nullptr;
}

// The page's sections, in order: the measurement families, then the poll families.
constexpr int kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];
// The nine measurement families take sections 0 to 8, so this is 9 and the energy families start
// at 14. Rendering, headers and page order all share these numbers.
constexpr int kUp = kFamilyCount;
constexpr int kPolls = kFamilyCount + 1;
constexpr int kDuration = kFamilyCount + 2;
constexpr int kLastSuccess = kFamilyCount + 3;
constexpr int kBackoff = kFamilyCount + 4;
constexpr int kEnergy = kFamilyCount + 5;  // the energy counters' three families from here

// EnergyFamily: an energy family and its type.
struct EnergyFamily {
  const char* name;
  const char* help;
  const char* type;
};

// kEnergyFamilies: the energy counters, in base units: joules (W·s) and var-seconds, 3.6e6
// to the kWh and kvarh the gateway counts in. The meter's active power is never negative, so
// its energy only grows: a counter. Its reactive power is signed (capacitive below 0), so the
// net reactive energy may fall: a gauge, which rate() would misread as a counter's resets.
const EnergyFamily kEnergyFamilies[] = {
    {"kt58_active_energy_joules_total",
     "Active energy integrated from the polled total active power: an estimate, not a billing "
     "meter's.",
     "counter"},
    {"kt58_reactive_energy_var_seconds",
     "Net reactive energy integrated from the polled total reactive power (signed): an estimate.",
     "gauge"},
    {"kt58_energy_unmeasured_seconds_total",
     "Time no energy was counted for: failed polls and gaps longer than the line's max_gap_ms.",
     "counter"},
};
constexpr int kEnergyFamilyCount = sizeof kEnergyFamilies / sizeof kEnergyFamilies[0];
constexpr double kSecondsPerHour = 3600;
// One kWh is 1000 W for 3600 s, or 3.6e6 J.
constexpr double kBasePerKilo = 1000 * kSecondsPerHour;  // J per kWh, var·s per kvarh
// Stops the build when a family is added without widening the section arrays of MetricsPage, which
// are indexed by these constants.
static_assert(kEnergy + kEnergyFamilyCount == MetricsPage::kSections, "a section for each family");

// The help text is written as it stands, so it must hold no line break or backslash.
void Header(std::string* text, const char* name, const char* help, const char* type) {
  text->append("# HELP ").append(name).append(" ").append(help);
  text->append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// SectionHeader: the HELP and TYPE lines that open a section.
std::string SectionHeader(int section) {
  std::string text;
  if (section < kFamilyCount) {
    Header(&text, kFamilies[section].name, kFamilies[section].help, "gauge");
  } else if (section == kUp) {
    Header(&text, "kt58_up", "1 after a good poll of the meter, 0 after a failed one.", "gauge");
  } else if (section == kPolls) {
    Header(&text, "kt58_polls_total", "Polls of the meter by result: ok or the reason key.",
           "counter");
  } else if (section == kDuration) {
    Header(&text, "kt58_poll_duration_seconds", "How long a poll of the meter took.", "histogram");
  } else if (section == kLastSuccess) {
    Header(&text, "kt58_last_success_timestamp_seconds", "When the meter last answered a poll.",
           "gauge");
  } else if (section >= kEnergy) {
    // Tested before the final branch, which is left with the backoff section alone. A new section
    // needs a branch of its own, or it would open with the backoff header.
    const EnergyFamily& family = kEnergyFamilies[section - kEnergy];
    Header(&text, family.name, family.help, family.type);
  } else {
    Header(&text, "kt58_meter_backoff_seconds",
           "Time between the tries of a meter whose polls keep failing; 0: polled every round.",
           "gauge");
  }
  return text;
}

// Labels: 'line="..",address="..",meter=".."' and the meter's own labels.
std::string Labels(const MeterInfo& meter) {
  // Label values are escaped, but label names are written unchanged and must already be valid
  // Prometheus names.
  std::string text = "line=\"" + EscapeLabelValue(meter.line) + "\",address=\"" +
                     std::to_string(meter.address) + "\",meter=\"" + EscapeLabelValue(meter.name) +
                     "\"";
  for (const auto& [name, value] : meter.labels)
    text += "," + name + "=\"" + EscapeLabelValue(value) + "\"";
  return text;
}

// Sample: 'NAME{LABELS EXTRA} VALUE', appended in place.
void Sample(std::string* text, const char* name, const std::string& labels, const char* extra,
            const char* extraValue, const std::string& value) {
  text->append(name).append("{").append(labels);
  // The extra label starts with a comma, so labels must not be empty when one is given. Its value
  // is not escaped here.
  if (extra != nullptr) text->append(extra).append(extraValue).append("\"");
  text->append("} ").append(value).append("\n");
}

std::string Number(double value) {
  char text[40];
  // Fifteen significant digits print 0.1 as 0.1 without binary noise, and still hold a Unix time
  // in seconds to the millisecond. The longest result, with sign and exponent, fits the buffer.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// kBucketBounds: the histogram's le labels.
const std::vector<std::string>& BucketBounds() {
  static const std::vector<std::string> bounds = [] {
    std::vector<std::string> texts;
    for (double bound : kLatencyBuckets) texts.push_back(Number(bound));
    // Comes last, one past the bounds of kLatencyBuckets, where Render picks it up with back().
    texts.emplace_back("+Inf");
    return texts;
  }();
  return bounds;
}

// IsLineUp: the line's latest poll found its port open, from a worker that was running.
bool IsLineUp(const MeterSnapshot* latest) {
  // A line none of whose meters has been polled counts as down.
  if (latest == nullptr) return false;
  const Reason reason = latest->report.diagnosis.reason;
  // Other failures leave the line up: a meter that fails a poll for another reason says nothing
  // against the port or the worker.
  return reason != Reason::kOpenFailed && reason != Reason::kPortFault &&
         reason != Reason::kWorkerDown;
}

// RenderEnergy: the meter's energy counters, once they are kept.
void RenderEnergy(const std::string& labels, const MeterSnapshot* snapshot,
                  std::array<std::string, MetricsPage::kSections>* sections) {
  // Without counted energy the sections stay empty and the page shows only their headers, rather
  // than zeros that would look like real totals.
  if (snapshot == nullptr || !snapshot->energy.counted) return;
  const MeterEnergy& energy = snapshot->energy;
  // The order must match kEnergyFamilies, since value and family are paired by index. Half a kWh
  // is written as 1800000 joules.
  const double values[kEnergyFamilyCount] = {energy.activeKwh * kBasePerKilo,
                                             energy.reactiveKvarh * kBasePerKilo,
                                             energy.unmeasuredSeconds};
  for (int f = 0; f < kEnergyFamilyCount; ++f)
    Sample(&(*sections)[kEnergy + f], kEnergyFamilies[f].name, labels, nullptr, nullptr,
           Number(values[f]));
}

#ifdef KT58_TOOL_VERSION
constexpr char kToolVersion[] = KT58_TOOL_VERSION;
#else
constexpr char kToolVersion[] = "unknown";
#endif

}  // namespace

const char* ToolVersion() { return kToolVersion; }

// Render: a meter's samples, section by section.
void MetricsPage::Render(const std::string& labels, const MeterSnapshot* snapshot,
                         std::array<std::string, kSections>* sections) {
  // The strings are reused from one render to the next, and the samples below are appended.
  for (std::string& section : *sections) section.clear();
  // Measurements come only from a good poll, so after a failed one the meter's values leave the
  // page instead of standing at their last reading.
  if (snapshot != nullptr && snapshot->report.diagnosis.reason == Reason::kOk) {
    for (const ReportRow& row : snapshot->report.rows) {
      const Measure* measure = MeasureOf(row.index);
      if (!row.valid || measure == nullptr || !std::isfinite(row.value)) continue;
      // The point is moved in the text rather than the value multiplied, so no rounding adds
      // digits to it.
      Sample(&(*sections)[measure->family], kFamilies[measure->family].name, labels, measure->label,
             measure->value, ShiftDecimal(ShortestValue(row.value), measure->shift));
    }
  }
  // A meter not yet polled has no sample here: 0 would claim a failed poll.
  if (snapshot != nullptr)
    Sample(&(*sections)[kUp], "kt58_up", labels, nullptr, nullptr,
           snapshot->report.diagnosis.reason == Reason::kOk ? "1" : "0");
  // Before the first poll the figures are zeros, so the counters and the histogram are on the page
  // from the start and a rate can be taken from 0.
  const MeterFigures figures = snapshot ? snapshot->figures : MeterFigures{};
  // Each reason gets a sample even at 0, so a result's series exists before it first occurs.
  for (int reason = 0; reason < kReasonCount; ++reason) {
    Sample(&(*sections)[kPolls], "kt58_polls_total", labels, ",result=\"",
           ReasonKey(static_cast<Reason>(reason)), std::to_string(figures.byReason[reason]));
  }
  std::string& duration = (*sections)[kDuration];
  const std::vector<std::string>& bounds = BucketBounds();
  // The counts are written as they stand, so they must already be cumulative, as Prometheus
  // expects of le buckets: each includes the polls of the smaller bounds.
  for (size_t b = 0; b < kLatencyBuckets.size(); ++b) {
    Sample(&duration, "kt58_poll_duration_seconds_bucket", labels, ",le=\"", bounds[b].c_str(),
           std::to_string(figures.buckets[b]));
  }
  // The last bucket takes in every poll, so it has to equal the count sample below.
  Sample(&duration, "kt58_poll_duration_seconds_bucket", labels, ",le=\"", bounds.back().c_str(),
         std::to_string(figures.polls));
  Sample(&duration, "kt58_poll_duration_seconds_sum", labels, nullptr, nullptr,
         Number(figures.secondsSum));
  Sample(&duration, "kt58_poll_duration_seconds_count", labels, nullptr, nullptr,
         std::to_string(figures.polls));
  // Zero stands for no success yet and gives no sample. The time is rounded to milliseconds, so
  // 1714581062.12345 is written as 1714581062.123.
  if (figures.lastSuccess > 0)
    Sample(&(*sections)[kLastSuccess], "kt58_last_success_timestamp_seconds", labels, nullptr,
           nullptr, Number(std::round(figures.lastSuccess * 1000) / 1000));
  if (snapshot != nullptr)
    Sample(&(*sections)[kBackoff], "kt58_meter_backoff_seconds", labels, nullptr, nullptr,
           Number(snapshot->backoffSeconds));
  RenderEnergy(labels, snapshot, sections);
}

MetricsPage::MetricsPage(const SiteState& state) : state_(state), meters_(state.meters().size()) {
  for (size_t m = 0; m < meters_.size(); ++m) {
    const MeterInfo& meter = state.meters()[m];
    meters_[m].labels = Labels(meter);
    // Rendered without a snapshot, so that the first page already has the zero counters of meters
    // still to be polled.
    Render(meters_[m].labels, nullptr, &meters_[m].sections);
    const std::string line = "line=\"" + EscapeLabelValue(meter.line) + "\"";
    // Only the line before is compared, so the meters of one line must be adjacent in the site's
    // list. Meters on lines A, A, B give two entries, holding 0 and 1, then 2; with A, B, A the
    // line A would appear twice.
    if (lines_.empty() || lines_.back().labels != line) lines_.push_back(Line{line, {}});
    lines_.back().meters.push_back(m);
  }
  // The headers depend on nothing that changes, so they are built once.
  for (int section = 0; section < kSections; ++section) headers_[section] = SectionHeader(section);
}

std::shared_ptr<const std::string> MetricsPage::Text(const Dropped& dropped,
                                                     const std::string& families) {
  const std::vector<std::shared_ptr<const MeterSnapshot>> snapshots = state_.Snapshots();
  // Guards the cached sections and page, so concurrent callers take turns and the later one can
  // reuse what the earlier one rendered.
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = !page_ || dropped != dropped_ || families != families_;
  for (size_t m = 0; m < meters_.size(); ++m) {
    Meter& meter = meters_[m];
    // Compares pointers, not contents: a new poll must bring a new snapshot object. The one kept
    // here stays alive, so its address cannot be reused for a newer one.
    if (meter.snapshot == snapshots[m]) continue;
    meter.snapshot = snapshots[m];
    Render(meter.labels, meter.snapshot.get(), &meter.sections);
    ++rendered_;
    changed = true;
  }
  // With nothing changed the callers share one page and no text is built.
  if (!changed) return page_;
  // Spare room for the line, build and dropped-event families; it is only a reserve, and the
  // string still grows past it.
  size_t size = 1024;
  for (int section = 0; section < kSections; ++section) {
    size += headers_[section].size();
    for (const Meter& meter : meters_) size += meter.sections[section].size();
  }
  auto page = std::make_shared<std::string>();
  page->reserve(size);
  // Goes by section first and meter second, because the exposition format wants all samples of a
  // family together under its one header.
  for (int section = 0; section < kSections; ++section) {
    page->append(headers_[section]);
    for (const Meter& meter : meters_) page->append(meter.sections[section]);
  }
  AppendLines(page.get());
  Header(page.get(), "kt58_build_info", "The gateway's version; always 1.", "gauge");
  Sample(page.get(), "kt58_build_info", "version=\"" + EscapeLabelValue(ToolVersion()) + "\"",
         nullptr, nullptr, "1");
  Header(page.get(), "kt58_serve_dropped_events_total",
         "Site events a publisher dropped: its queue full, or (mqtt) the broker away.", "counter");
  for (const auto& [name, count] : dropped) {
    // The publisher's name goes in unescaped, so it must hold no quote, backslash or line break.
    Sample(page.get(), "kt58_serve_dropped_events_total", "publisher=\"" + name + "\"", nullptr,
           nullptr, std::to_string(count));
  }
  // Appended verbatim, so it must be complete exposition text with families not used above, and
  // should end in a line break.
  page->append(families);
  // Kept to be compared on the next call, since a change in either has to rebuild the page even
  // when no meter was polled.
  dropped_ = dropped;
  families_ = families;
  // A new string replaces the old page rather than overwriting it, so a caller still sending the
  // old one keeps it intact.
  page_ = std::move(page);
  return page_;
}

// AppendLines: each line's families, from the latest snapshot of its meters.
void MetricsPage::AppendLines(std::string* page) const {
  // One text per family, because the loop goes line by line while each family's samples must stay
  // together.
  std::string up, duration, overruns;
  for (const Line& line : lines_) {
    const MeterSnapshot* latest = nullptr;
    for (size_t m : line.meters) {
      const MeterSnapshot* snapshot = meters_[m].snapshot.get();
      // The highest sequence marks the newest snapshot, whichever meter it belongs to, and that
      // one carries the line's current figures.
      if (snapshot != nullptr && (latest == nullptr || snapshot->sequence > latest->sequence))
        latest = snapshot;
    }
    // A line without any snapshot still gets its samples, with zero figures.
    const LineFigures figures = latest != nullptr ? latest->line : LineFigures{};
    Sample(&up, "kt58_line_up", line.labels, nullptr, nullptr, IsLineUp(latest) ? "1" : "0");
    Sample(&duration, "kt58_line_round_duration_seconds", line.labels, nullptr, nullptr,
           Number(figures.lastRoundSeconds));
    Sample(&overruns, "kt58_line_round_overruns_total", line.labels, nullptr, nullptr,
           std::to_string(figures.overruns));
  }
  Header(page, "kt58_line_up",
         "1 while the line's worker runs with its port open and its polls come when due.", "gauge");
  page->append(up);
  Header(page, "kt58_line_round_duration_seconds", "How long the line's last round of polls took.",
         "gauge");
  page->append(duration);
  Header(page, "kt58_line_round_overruns_total",
         "Rounds of the line that took longer than its interval.", "counter");
  page->append(overruns);
}

uint64_t MetricsPage::rendered() const {
  // Text raises the count under the same lock. The renders made in the constructor are not
  // counted.
  std::lock_guard<std::mutex> lock(mutex_);
  return rendered_;
}

// Works on plain decimal text with places of 0 or more; an exponent would be split as if it were
// digits. With 3 places, 1.2345 becomes 1234.5 and -0.5 becomes -500.
std::string ShiftDecimal(const std::string& text, int places) {
  if (places == 0) return text;
  const bool negative = !text.empty() && text[0] == '-';
  std::string digits = text.substr(negative ? 1 : 0);
  size_t point = digits.find('.');
  // A whole number is treated as if its point stood at the end, so 12 with 3 places becomes 12000.
  if (point == std::string::npos) point = digits.size();
  std::string whole = digits.substr(0, point);
  std::string fraction = point < digits.size() ? digits.substr(point + 1) : "";
  // Padded with zeros so that there are enough digits to move: for 0.5 the fraction 5 becomes 500,
  // the whole part 0500, and the leading zero is then stripped.
  fraction.resize(std::max<size_t>(fraction.size(), places), '0');
  whole += fraction.substr(0, places);
  fraction = fraction.substr(places);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  const std::string number = whole + (fraction.empty() ? "" : "." + fraction);
  // The sign is dropped from a zero, so -0.0 is written as 0.
  return (negative && number != "0" ? "-" : "") + number;
}

std::string EscapeLabelValue(const std::string& value) {
  std::string text;
  // A single pass, so the backslashes it adds are not escaped again. These three characters are
  // the ones the exposition format requires to be escaped in a label value.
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
  // Builds a page for this call alone, so each meter is rendered afresh; a caller that asks
  // repeatedly gains from keeping a MetricsPage.
  MetricsPage page(state);
  return *page.Text(dropped);
}

}  // namespace gateway
