// The request bodies of a target: the series of remote write, or the lines of the InfluxDB
// line protocol, built from the store's polls and minute aggregates.
#include "tools/gateway/forward/batch_body.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "tools/gateway/forward/remote_write.h"
#include "tools/poll/register_glossary.h"

namespace forward {
namespace {

// Measure: a register's family on /metrics, its label (null: none) and value, and the
// decimal places that take its unit to the base unit.
struct Measure {
  const char* key;
  const char* family;
  const char* label;
  const char* value;
  // With shift 3, a stored 1.5 goes out as 1500 under its base-unit family; 0 leaves the number as
  // stored.
  int shift;
};

constexpr char kVolts[] = "kt58_phase_voltage_volts";
constexpr char kLineVolts[] = "kt58_line_voltage_volts";
constexpr char kAmperes[] = "kt58_phase_current_amperes";
constexpr char kNeutral[] = "kt58_neutral_current_amperes";
constexpr char kWatts[] = "kt58_active_power_watts";
constexpr char kVars[] = "kt58_reactive_power_vars";
constexpr char kVoltAmperes[] = "kt58_apparent_power_volt_amperes";
constexpr char kFactor[] = "kt58_power_factor";
constexpr char kHertz[] = "kt58_frequency_hertz";

// clang-format off
const Measure kMeasures[] = {
    {"phase_a_voltage", kVolts, "phase", "a", 0},        {"phase_b_voltage", kVolts, "phase", "b", 0},
    {"phase_c_voltage", kVolts, "phase", "c", 0},        {"line_voltage_a", kLineVolts, "phases", "ab", 0},
    {"line_voltage_b", kLineVolts, "phases", "bc", 0},   {"line_voltage_c", kLineVolts, "phases", "ca", 0},
    {"phase_a_current", kAmperes, "phase", "a", 0},      {"phase_b_current", kAmperes, "phase", "b", 0},
    {"phase_c_current", kAmperes, "phase", "c", 0},      {"zero_phase_current", kNeutral, nullptr, nullptr, 0},
    {"total_active_power", kWatts, "phase", "total", 3}, {"phase_a_active_power", kWatts, "phase", "a", 3},
    {"phase_b_active_power", kWatts, "phase", "b", 3},   {"phase_c_active_power", kWatts, "phase", "c", 3},
    {"total_reactive_power", kVars, "phase", "total", 3}, {"phase_a_reactive_power", kVars, "phase", "a", 3},
    {"phase_b_reactive_power", kVars, "phase", "b", 3},  {"phase_c_reactive_power", kVars, "phase", "c", 3},
    {"total_apparent_power", kVoltAmperes, "phase", "total", 3},
    {"phase_a_apparent_power", kVoltAmperes, "phase", "a", 3},
    {"phase_b_apparent_power", kVoltAmperes, "phase", "b", 3},
    {"phase_c_apparent_power", kVoltAmperes, "phase", "c", 3},
    {"total_power_factor", kFactor, "phase", "total", 0}, {"phase_a_power_factor", kFactor, "phase", "a", 0},
    {"phase_b_power_factor", kFactor, "phase", "b", 0},  {"phase_c_power_factor", kFactor, "phase", "c", 0},
    {"phase_a_frequency", kHertz, "phase", "a", 0},      {"phase_b_frequency", kHertz, "phase", "b", 0},
    {"phase_c_frequency", kHertz, "phase", "c", 0},
};
// clang-format on

static_assert(sizeof kMeasures / sizeof kMeasures[0] == store::kStoredRegisters,
              "a measure for each stored register");

// Energy: a counter of the store in its base unit: kWh and kvarh times 3.6e6.
struct Energy {
  const char* key;
  const char* name;
  double scale;
};

// The order must match kEnergyKeys and the index cases in EnergyValue, since all three are paired
// by position. One kWh becomes 3600000 joules; the seconds are already in their base unit.
const Energy kEnergies[] = {
    {kEnergyKeys[0], "kt58_active_energy_joules_total", 3.6e6},
    {kEnergyKeys[1], "kt58_reactive_energy_var_seconds_total", 3.6e6},
    {kEnergyKeys[2], "kt58_energy_unmeasured_seconds_total", 1},
};

// EnergyValue: the counter in its base unit for remote write, in the store's for InfluxDB.
double EnergyValue(const store::StoredPoll& poll, int index, bool base = true) {
  const double value = index == 0   ? poll.activeEnergyKwh
                       : index == 1 ? poll.reactiveEnergyKvarh
                                    : poll.unmeasuredSeconds;
  return base ? value * kEnergies[index].scale : value;
}

// MeasureOf: the measure of a stored register's row (the store keeps the table's order).
const Measure& MeasureOf(size_t row) {
  // Built once, on the first call. The row found for each key indexes the vector unchecked, so
  // every key in kMeasures has to be a register key whose row lies below kStoredRegisters.
  static const std::vector<const Measure*> byRow = [] {
    std::vector<const Measure*> rows(store::kStoredRegisters, &kMeasures[0]);
    for (const Measure& measure : kMeasures) rows[FindRegisterKey(measure.key)] = &measure;
    return rows;
  }();
  return *byRow[row];
}

std::string DoubleText(double value) {
  // The shortest text that reads back as the same double needs at most 24 characters, so 32 always
  // suffice.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Escaped: text with a backslash before each of the characters given.
std::string Escaped(const std::string& text, const char* special) {
  std::string out;
  for (char c : text) {
    if (std::strchr(special, c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string TagText(const std::string& text) { return Escaped(text, ", ="); }

// Labels: a meter's labels, without __name__: line, address, meter, its own, the target's.
std::vector<Label> MeterLabelsOf(const std::string& line, int address, const std::string& meter,
                                 const MeterLabels& own, const ForwardTarget& target) {
  // The order here does not matter: SeriesSet::Add and InfluxTags both sort the finished list.
  std::vector<Label> labels{{"line", line}, {"address", std::to_string(address)}, {"meter", meter}};
  const auto found = own.find(meter);
  if (found != own.end()) labels.insert(labels.end(), found->second.begin(), found->second.end());
  labels.insert(labels.end(), target.externalLabels.begin(), target.externalLabels.end());
  return labels;
}

// SeriesSet: a request's series, found again by a key of their own.
class SeriesSet {
 public:
  // The labels callback runs only when the key is new, so a series' labels are built once however
  // many samples follow. The key must therefore tell apart everything the labels tell apart: a
  // later call with the same key adds to the first series without looking at its labels. The
  // context is needed only during the call.
  void Add(const std::string& key, std::vector<Label> (*labels)(const void*), const void* context,
           double value, int64_t timeMs) {
    auto [at, fresh] = index_.try_emplace(key, series_.size());
    if (fresh) {
      series_.push_back(Series{labels(context), {}});
      // Remote write requires the labels of a series in order of their names.
      std::sort(series_.back().labels.begin(), series_.back().labels.end());
    }
    series_[at->second].samples.push_back(Sample{value, timeMs});
    ++samples_;
  }
  std::string Body() const { return RemoteWriteBody(series_); }
  size_t samples() const { return samples_; }

 private:
  // Holds positions in series_, not pointers, because the vector moves its elements as it grows.
  // Series are only appended, so a position stays valid.
  std::unordered_map<std::string, size_t> index_;
  std::vector<Series> series_;
  size_t samples_ = 0;
};

// SeriesName: what a series is made of: the meter's labels, its name, one label more.
struct SeriesName {
  // Not owned: the meter's label vector has to live until AddSample returns.
  const std::vector<Label>* meter;
  std::string name;
  const char* label;
  std::string value;
};

// Casts the context back to the SeriesName that AddSample passed; the two must agree on the type,
// as the compiler cannot check it through the void pointer.
std::vector<Label> LabelsOf(const void* context) {
  const auto& name = *static_cast<const SeriesName*>(context);
  std::vector<Label> labels = *name.meter;
  labels.emplace_back("__name__", name.name);
  if (name.label != nullptr) labels.emplace_back(name.label, name.value);
  return labels;
}

void AddSample(SeriesSet* set, const std::string& meterKey, const SeriesName& name, double value,
               int64_t timeMs) {
  // The label's name is left out of the key because a family uses the same label name throughout;
  // its value is what separates phase a from phase b. A series without an extra label ends in an
  // empty part.
  const std::string key =
      meterKey + '\x1f' + name.name + '\x1f' + (name.label ? name.value : std::string());
  set->Add(key, LabelsOf, &name, value, timeMs);
}

std::string MeterKey(const std::string& line, int address, const std::string& meter) {
  // The separator keeps neighbouring parts from running together: without it, address 1 with meter
  // "2x" and address 12 with meter "x" would both read 12x and share a series.
  return line + '\x1f' + std::to_string(address) + '\x1f' + meter;
}

// InfluxTags: the measurement and its tags, sorted by key as InfluxDB prefers.
std::string InfluxTags(const char* measurement, std::vector<Label> labels) {
  std::sort(labels.begin(), labels.end());
  std::string out = measurement;
  for (const Label& label : labels) out += "," + TagText(label.first) + "=" + TagText(label.second);
  return out;
}

// Appending six zeros turns milliseconds into nanoseconds without arithmetic: 1700000000123
// becomes 1700000000123000000.
std::string NanoTime(int64_t timeMs) { return std::to_string(timeMs) + "000000"; }

}  // namespace

// Moves the decimal point in the text instead of multiplying, so the float's binary error does not
// surface. For 0.0125 and shift 3, whole is "0" and fraction "0125"; three digits move over,
// giving "0012" and "5", and the stripped result is "12.5".
std::string ValueText(float value, int shift) {
  char text[64];
  // Fixed notation never yields an exponent, which the digit shifting below could not handle. The
  // shortest fixed text of any finite float fits in 64 characters. The batch builders skip values
  // that are not finite before calling.
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  std::string digits(text, end);
  if (shift == 0) return digits;
  const bool negative = !digits.empty() && digits[0] == '-';
  // The sign is set aside so that the leading zeros can be stripped, and put back at the end.
  if (negative) digits.erase(0, 1);
  size_t point = digits.find('.');
  if (point == std::string::npos) point = digits.size();
  std::string whole = digits.substr(0, point);
  std::string fraction = point < digits.size() ? digits.substr(point + 1) : "";
  // Pads so that there are enough digits to move: 1.5 with shift 3 has the fraction "5", which
  // becomes "500" and gives 1500.
  fraction.resize(std::max<size_t>(fraction.size(), shift), '0');
  whole += fraction.substr(0, shift);
  fraction.erase(0, shift);
  // Keeps at least one digit: for "0000" the search finds nothing, and the minimum limits the
  // erasure to three zeros.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  std::string out = (negative ? "-" : "") + whole;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? out : out + "." + fraction;
}

// A target without keys selects every register and energy counter. Otherwise all flags start false
// and each listed key turns on its own.
BatchBody::BatchBody(const ForwardTarget& target, MeterLabels meterLabels)
    : target_(target),
      meterLabels_(std::move(meterLabels)),
      registers_(store::kStoredRegisters, target.keys.empty()),
      energy_(std::size(kEnergyKeys), target.keys.empty()) {
  for (const std::string& key : target.keys) {
    const int row = FindRegisterKey(key.c_str());
    // A row outside the stored range selects nothing here. The key is still compared with the
    // energy keys, and one that matches neither has no effect.
    if (row >= 0 && row < static_cast<int>(registers_.size())) registers_[row] = true;
    for (size_t i = 0; i < std::size(kEnergyKeys); ++i)
      if (key == kEnergyKeys[i]) energy_[i] = true;
  }
}

std::string BatchBody::Polls(const std::vector<store::StoredPoll>& polls, size_t* samples) const {
  // Every kind other than kRemoteWrite takes the line protocol. The builders overwrite *samples
  // rather than add to it.
  return target_.kind == ForwardKind::kRemoteWrite ? RemoteWritePolls(polls, samples)
                                                   : InfluxPolls(polls, samples);
}

std::string BatchBody::Minutes(const std::vector<store::MinuteAggregate>& minutes,
                               size_t* samples) const {
  return target_.kind == ForwardKind::kRemoteWrite ? RemoteWriteMinutes(minutes, samples)
                                                   : InfluxMinutes(minutes, samples);
}

std::string BatchBody::RemoteWritePolls(const std::vector<store::StoredPoll>& polls,
                                        size_t* samples) const {
  // One set spans all polls, so two polls of the same meter give one kt58_up series with two
  // samples. Samples stay in the order of the polls.
  SeriesSet set;
  for (const store::StoredPoll& poll : polls) {
    const std::vector<Label> meter =
        MeterLabelsOf(poll.line, poll.address, poll.meter, meterLabels_, target_);
    const std::string key = MeterKey(poll.line, poll.address, poll.meter);
    const bool ok = poll.result == "ok";
    AddSample(&set, key, {&meter, "kt58_up", nullptr, ""}, ok ? 1 : 0, poll.timeMs);
    // The failure series gets a sample only when a poll fails, with the result text as its reason;
    // kt58_up carries a 0 at the same time.
    if (!ok)
      AddSample(&set, key, {&meter, "kt58_poll_failure", "reason", poll.result}, 1, poll.timeMs);
    // A failed poll sends no register values, hence ok in the loop condition. The energy counters
    // below are sent all the same.
    for (size_t row = 0; ok && row < registers_.size(); ++row) {
      if (!registers_[row] || !std::isfinite(poll.values[row])) continue;
      const Measure& m = MeasureOf(row);
      // Reading the decimal text back gives the double nearest to the printed number: 230.1 stays
      // 230.1, whereas widening the float would give 230.10000610351562. strtod expects the
      // decimal point of the current C locale, so that has to be a dot.
      const double value = std::strtod(ValueText(poll.values[row], m.shift).c_str(), nullptr);
      // A family without a label has a null value too, which must not reach the std::string
      // constructor.
      AddSample(&set, key, {&meter, m.family, m.label, m.value ? m.value : ""}, value, poll.timeMs);
    }
    for (size_t i = 0; i < energy_.size(); ++i) {
      if (energy_[i])
        AddSample(&set, key, {&meter, kEnergies[i].name, nullptr, ""}, EnergyValue(poll, i),
                  poll.timeMs);
    }
  }
  *samples = set.samples();
  return set.Body();
}

std::string BatchBody::InfluxPolls(const std::vector<store::StoredPoll>& polls,
                                   size_t* samples) const {
  std::string body;
  *samples = 0;
  for (const store::StoredPoll& poll : polls) {
    const bool ok = poll.result == "ok";
    body += InfluxTags("kt58",
                       MeterLabelsOf(poll.line, poll.address, poll.meter, meterLabels_, target_));
    // The up field comes first on every line, so each later field can simply start with a comma
    // and a failed poll still has a field. The i suffix marks an integer. Result is a quoted
    // string, where quotes and backslashes need escaping; it is counted together with up as one
    // sample.
    body += std::string(" up=") + (ok ? "1i" : "0i") + ",result=\"" + Escaped(poll.result, "\"\\") +
            "\"";
    *samples += 1;
    for (size_t row = 0; ok && row < registers_.size(); ++row) {
      if (!registers_[row] || !std::isfinite(poll.values[row])) continue;
      // Shift 0 keeps the register's stored unit, unlike the remote write path, which converts to
      // the base unit. The field name comes from the same row of the glossary.
      body += "," + std::string(kRegisterGlossary[row].key) + "=" + ValueText(poll.values[row], 0);
      *samples += 1;
    }
    for (size_t i = 0; i < energy_.size(); ++i) {
      if (!energy_[i]) continue;
      // Passing false leaves the counter in the store's unit, to match its key.
      body += "," + std::string(kEnergyKeys[i]) + "=" + DoubleText(EnergyValue(poll, i, false));
      *samples += 1;
    }
    body += " " + NanoTime(poll.timeMs) + "\n";
  }
  return body;
}

std::string BatchBody::RemoteWriteMinutes(const std::vector<store::MinuteAggregate>& minutes,
                                          size_t* samples) const {
  SeriesSet set;
  for (const store::MinuteAggregate& minute : minutes) {
    const std::vector<Label> meter =
        MeterLabelsOf(minute.line, minute.address, minute.meter, meterLabels_, target_);
    const std::string key = MeterKey(minute.line, minute.address, minute.meter);
    // Both counts are sent even for a minute in which every poll failed, so such a minute remains
    // visible.
    AddSample(&set, key, {&meter, "kt58_polls:count_1m", nullptr, ""}, minute.polls,
              minute.minuteMs);
    AddSample(&set, key, {&meter, "kt58_polls_failed:count_1m", nullptr, ""}, minute.failed,
              minute.minuteMs);
    // Registers are sent only if at least one poll succeeded: with 5 polls and 5 failures the
    // minute yields just its two counts.
    for (size_t row = 0; minute.polls > minute.failed && row < registers_.size(); ++row) {
      if (!registers_[row]) continue;
      const Measure& m = MeasureOf(row);
      const std::string label = m.value ? m.value : "";
      // Each suffix extends the family name, so one register gives up to three series, such as
      // kt58_phase_voltage_volts:min_1m, and their keys differ by that name.
      const std::pair<const char*, float> parts[] = {{":min_1m", minute.min[row]},
                                                     {":mean_1m", minute.mean[row]},
                                                     {":max_1m", minute.max[row]}};
      for (const auto& [suffix, value] : parts) {
        // Tested for each part alone, so one that is not finite does not hold back the other two.
        if (!std::isfinite(value)) continue;
        AddSample(&set, key, {&meter, m.family + std::string(suffix), m.label, label},
                  std::strtod(ValueText(value, m.shift).c_str(), nullptr), minute.minuteMs);
      }
    }
  }
  *samples = set.samples();
  return set.Body();
}

std::string BatchBody::InfluxMinutes(const std::vector<store::MinuteAggregate>& minutes,
                                     size_t* samples) const {
  std::string body;
  *samples = 0;
  for (const store::MinuteAggregate& minute : minutes) {
    // A measurement of its own keeps the aggregates apart from the single polls, which are written
    // under kt58.
    body += InfluxTags("kt58_minute", MeterLabelsOf(minute.line, minute.address, minute.meter,
                                                    meterLabels_, target_));
    // These two integer fields are always present, so the line is valid even when no register
    // follows; each counts as a sample.
    body += " polls=" + std::to_string(minute.polls) + "i,failed=" + std::to_string(minute.failed) +
            "i";
    *samples += 2;
    for (size_t row = 0; minute.polls > minute.failed && row < registers_.size(); ++row) {
      if (!registers_[row]) continue;
      const std::pair<const char*, float> parts[] = {
          {"_min", minute.min[row]}, {"_mean", minute.mean[row]}, {"_max", minute.max[row]}};
      for (const auto& [suffix, value] : parts) {
        if (!std::isfinite(value)) continue;
        // The suffix goes on the field name, as in phase_a_voltage_mean, and the value keeps the
        // register's stored unit.
        body += "," + std::string(kRegisterGlossary[row].key) + suffix + "=" + ValueText(value, 0);
        *samples += 1;
      }
    }
    body += " " + NanoTime(minute.minuteMs) + "\n";
  }
  return body;
}

}  // namespace forward
