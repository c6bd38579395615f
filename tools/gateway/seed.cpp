// The seeding of a site's store: the synthetic readings, the lines' schedules played on a clock
// of the span's own, the polls handed to the store's writer in time order.
#include "tools/gateway/seed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <vector>

#include "tools/gateway/store/store.h"
#include "tools/gateway/workers/poll_schedule.h"

namespace gateway {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kLineStaggerMs = 37;  // each line's rounds begin this much after the one before
constexpr size_t kCommitPolls = 10000;  // the polls of one commit, at most
constexpr int kAttempts = 3;            // a silent meter's poll: three attempts ...
constexpr int64_t kRetryPauseMs = 200;  // ... each followed by the driver's pause
constexpr double kRequestAndReply = 8 + 63 + 3.5;  // characters of a poll on the line

// kPlaces: each register's decimals as the driver gives them, in the register table's order.
constexpr int kPlaces[store::kStoredRegisters] = {1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                  3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 2, 2, 2};

// Mix: splitmix64's finalizer, the readings' noise.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Noise: a number of [-1, 1) of the meter, the time and the salt alone.
double Noise(size_t meter, int64_t timeMs, int salt) {
  const uint64_t bits = Mix(Mix(uint64_t(timeMs)) ^ (uint64_t(meter) << 8) ^ uint64_t(salt));
  return double(bits >> 11) / double(uint64_t(1) << 52) - 1;
}

float Decimal(double value, int places) {
  const double scale = std::pow(10.0, places);
  return static_cast<float>(std::round(value * scale) / scale);
}

// LoadKw: the meter's total active power at timeMs: a base of its own, a working day's rise
// (weekends lower), machines that step every 15 minutes, a slow drift and a little noise.
double LoadKw(size_t meter, int64_t timeMs) {
  const double hours = double(timeMs % kDayMs) / kHourMs + 0.5 * double(meter % 4);
  const double day = std::max(0.0, std::sin(kPi * (hours - 6) / 12));
  const int64_t weekday = (timeMs / kDayMs + 3) % 7;  // 1970-01-01 was a Thursday; Monday 0
  const double week = weekday >= 5 ? 0.6 : 1.0;
  const double steps = 3.0 * double((timeMs / (15 * 60 * 1000) + int64_t(meter)) % 4);
  const double drift = 2 * std::sin(double(timeMs) / (5 * kHourMs) + double(meter));
  const double base = 12 + 6 * double(meter % 5);
  return (base * (0.5 + 0.5 * day * week) + steps + drift) * (1 + 0.01 * Noise(meter, timeMs, 1));
}

// PollMs: how long a poll takes on the line: its frames at the line's speed, or, for a meter
// that does not answer, three attempts at the time-out with the driver's pause after each.
int64_t PollMs(const LineOptions& line, bool ok) {
  if (!ok) return kAttempts * (line.timeoutMs + kRetryPauseMs);
  const double bits = 1 + line.dataBits + (line.parity != 0 ? 1 : 0) + line.stopBits;
  return std::max<int64_t>(1, std::llround(kRequestAndReply * bits * 1000 / line.baud) + 2);
}

// LineRun: one line's schedule on the span's clock: the round under way and the next poll.
struct LineRun {
  const LineSetting* line;
  size_t firstMeter;  // its first meter's place in the site
  PollSchedule schedule;
  std::vector<size_t> due;
  size_t next = 0;
  int64_t atMs = 0;  // when the next poll (or the next round) begins
};

PollSchedule::TimePoint At(int64_t ms) {
  return PollSchedule::TimePoint(std::chrono::milliseconds(ms));
}

int64_t Ms(PollSchedule::TimePoint at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// StoreMeters: the site's meters as the store keeps them, each with the gap limit of the
// seed's interval; false with *error for a line whose limit is shorter than the interval.
bool StoreMeters(const SiteConfig& site, const SeedSpan& span, std::vector<store::StoreMeter>* out,
                 std::string* error) {
  for (const LineSetting& line : site.lines) {
    LineSetting seeded = line;
    if (span.intervalMs > 0) seeded.intervalMs = span.intervalMs;
    const long long gap = EnergyMaxGapMs(seeded);
    if (gap < seeded.intervalMs) {
      *error = "line " + line.name + ": max_gap_ms " + std::to_string(gap) +
               " is shorter than the interval of " + std::to_string(seeded.intervalMs) +
               " ms: none of its energy would be measured";
      return false;
    }
    for (const MeterSetting& meter : line.meters)
      out->push_back({line.name, meter.address, meter.name, gap});
  }
  return true;
}

}  // namespace

std::array<float, store::kStoredRegisters> SyntheticReading(size_t meter, int64_t timeMs) {
  std::array<double, store::kStoredRegisters> v{};
  const double total = LoadKw(meter, timeMs);
  const double shares[3] = {0.34, 0.31, 0.35};
  double p = 0, q = 0;
  for (int phase = 0; phase < 3; ++phase) {
    const double pf = 0.93 +
                      0.03 * std::sin(double(timeMs) / (2 * kHourMs) + double(meter + phase)) +
                      0.004 * Noise(meter, timeMs, 10 + phase);
    const double kw = total * shares[phase] * (1 + 0.01 * Noise(meter, timeMs, 20 + phase));
    const double kvar = kw * std::sqrt(1 - pf * pf) / pf;
    const double volts = 230 + 2 * std::sin(double(timeMs) / (7 * kHourMs) + double(meter)) +
                         0.3 * Noise(meter, timeMs, 30 + phase);
    v[0 + phase] = volts;
    v[3 + phase] = kw / pf * 1000 / volts;
    v[8 + phase] = kw;
    v[12 + phase] = kvar;
    v[16 + phase] = kw / pf;
    v[20 + phase] = pf;
    v[23 + phase] = volts * std::sqrt(3.0) + 0.4 * Noise(meter, timeMs, 40 + phase);
    v[26 + phase] = 50 + 0.02 * Noise(meter, timeMs, 50 + (phase == 0 ? 0 : 1));
    p += kw;
    q += kvar;
  }
  v[6] = 0.15 * std::fabs(v[3] - v[5]) + 0.05 * std::fabs(Noise(meter, timeMs, 60));
  v[7] = p;
  v[11] = q;
  v[15] = std::sqrt(p * p + q * q);
  v[19] = p / v[15];
  std::array<float, store::kStoredRegisters> reading{};
  for (size_t r = 0; r < reading.size(); ++r) reading[r] = Decimal(v[r], kPlaces[r]);
  return reading;
}

SeedOutcome SeedStore(const SiteConfig& site, const SeedSpan& span, SeedFigures* figures,
                      std::string* error) {
  *figures = SeedFigures();
  const std::string& path = site.store.path;
  struct stat status {};
  if (!site.store.enabled) {
    *error = "the site's store is off ([store] enabled = false)";
    return SeedOutcome::kRefused;
  }
  if (stat(path.c_str(), &status) == 0 || errno != ENOENT) {
    *error = path + ": already there: a seed makes a new store (remove it, or name another)";
    return SeedOutcome::kRefused;
  }
  std::vector<store::StoreMeter> meters;
  if (!StoreMeters(site, span, &meters, error)) return SeedOutcome::kRefused;
  store::Store file({path, site.store.maxSizeMb << 20, "kt58 seed"}, meters);
  std::string notice;
  if (!file.Open(error, &notice)) return SeedOutcome::kFailed;

  std::vector<LineRun> runs;
  for (size_t i = 0, first = 0; i < site.lines.size(); first += site.lines[i++].meters.size()) {
    const LineSetting& line = site.lines[i];
    const long long interval = span.intervalMs > 0 ? span.intervalMs : line.intervalMs;
    runs.push_back(
        {&line, first, PollSchedule(line.meters.size(), interval, line.maxBackoffMs), {}});
    LineRun& run = runs.back();
    run.atMs = span.fromMs + int64_t(i) * kLineStaggerMs;
    run.due = run.schedule.StartRound(At(run.atMs));
  }
  const int64_t gapTo = span.toMs - kSeedGapEndMs, gapFrom = gapTo - kSeedGapMs;
  if (!meters.empty() && gapTo > span.fromMs) {
    figures->gapMeter = meters.front().name;
    figures->gapFromMs = std::max(gapFrom, span.fromMs);
    figures->gapToMs = gapTo;
  }

  using Next = std::pair<int64_t, size_t>;  // (when, line): the earliest first
  std::priority_queue<Next, std::vector<Next>, std::greater<Next>> order;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].due.empty()) order.push({runs[i].atMs, i});  // a line of no meters polls none
  }
  bool damaged = false;
  while (!order.empty()) {
    LineRun& run = runs[order.top().second];
    order.pop();
    if (run.next == run.due.size()) {  // the round ended: the next one
      run.schedule.EndRound(At(run.atMs));
      run.atMs = Ms(run.schedule.NextRound());
      run.due = run.schedule.StartRound(At(run.atMs));
      run.next = 0;
    }
    if (run.atMs >= span.toMs) continue;
    const size_t index = run.due[run.next++];
    store::NewPoll poll;
    poll.meter = run.firstMeter + index;
    poll.timeMs = run.atMs;
    const bool ok = !(poll.meter == 0 && poll.timeMs >= gapFrom && poll.timeMs < gapTo);
    if (ok) {
      poll.values = SyntheticReading(poll.meter, poll.timeMs);
    } else {
      poll.result = "no_reply";
      poll.values.fill(std::numeric_limits<float>::quiet_NaN());
      ++figures->failed;
    }
    file.Add(poll);
    ++figures->polls;
    run.atMs += PollMs(run.line->line, ok);
    run.schedule.Polled(index, ok);
    order.push({run.atMs, size_t(&run - runs.data())});
    if (file.Pending() >= kCommitPolls && !file.Commit(error, &damaged))
      return SeedOutcome::kFailed;
  }
  return file.Commit(error, &damaged) ? SeedOutcome::kWritten : SeedOutcome::kFailed;
}

}  // namespace gateway
