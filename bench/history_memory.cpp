// The gateway's history under an hour of rounds: 128 meters (16 lines of 8), a round a second,
// one poll in 50 failed, fed to the store as the hub hands the polls over. Prints, every 15
// simulated minutes, the heap in use (glibc's count of allocated bytes, the store's and all
// else the program holds) and the points a meter holds, then what a poll costs the store and
// what the endpoint's JSON of one meter costs. The store's memory must be flat: the heap at
// the hour's end no larger than after its first quarter. (Under the sanitizers, whose
// allocator glibc does not see, the heap reads 0: bench/run builds without them.)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "tools/gateway/http/api.h"
#include "tools/gateway/publish/history.h"

namespace {

constexpr size_t kMeters = 128;
constexpr int kSeconds = 3600;
constexpr int kSampleEvery = 900;               // simulated seconds between the memory rows
constexpr int kFailEvery = 50;                  // one poll in this many fails
constexpr int64_t kMaxGrowthBytes = 16 * 1024;  // the allocator's own noise

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // the small blocks and the mapped ones
}

// PollEvent: meter's poll of that second, the 29 registers, or failed with no_reply.
gateway::SiteEvent PollEvent(size_t meter, time_t second, bool failed) {
  auto snapshot = std::make_shared<gateway::MeterSnapshot>();
  snapshot->meter = meter;
  PollReport& report = snapshot->report;
  report.timeMs = int64_t(second) * 1000 + static_cast<int>(meter * 7 % 1000);
  report.address = static_cast<int>(meter % 8) + 1;
  report.diagnosis.reason = failed ? Reason::kNoReply : Reason::kOk;
  for (int row = 0; row < 29; ++row)
    report.rows.push_back({row, "", 1, 220.0f + float(second % 60) / 10 + row, !failed});
  gateway::SiteEvent event;
  event.kind = gateway::SiteEvent::Kind::kPoll;
  event.snapshot = std::move(snapshot);
  return event;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const size_t before = HeapInUse();
  std::vector<gateway::MeterInfo> infos;
  for (size_t i = 0; i < kMeters; ++i)
    infos.push_back(
        {"line" + std::to_string(i / 8), "/dev/null", int(i % 8) + 1, "m" + std::to_string(i), {}});
  gateway::SiteState state(infos);
  gateway::History history(kMeters);
  std::printf(
      "# the gateway's history (kt58_history_bench): %zu meters, a round a second for an "
      "hour of simulated\n# polls (1 in %d failed); heap = glibc's bytes in use above the "
      "program's start\n%7s %10s %12s\n",
      kMeters, kFailEvery, "minute", "heap_KiB", "points/meter");
  const time_t start = 1798884000;  // 2027-01-02T10:00:00Z
  double consumeSeconds = 0;
  size_t quarter = 0, last = 0;
  for (int s = 0; s <= kSeconds; ++s) {
    if (s % kSampleEvery == 0) {
      last = HeapInUse() - before;
      if (s == kSampleEvery) quarter = last;
      std::printf("%7d %10zu %12zu\n", s / 60, last / 1024, history.Points(0).size());
    }
    if (s == kSeconds) break;
    for (size_t m = 0; m < kMeters; ++m) {
      const gateway::SiteEvent event = PollEvent(m, start + s, (s + m) % kFailEvery == 0);
      const auto t0 = std::chrono::steady_clock::now();
      history.Consume(event);
      consumeSeconds += Since(t0);
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int replies = 50;
  size_t bytes = 0;
  for (int i = 0; i < replies; ++i)
    bytes = gateway::HistoryReply(state, history, "m5", "").body.size();
  const double replyMs = Since(t0) * 1000 / replies;
  const int64_t growth = int64_t(last) - int64_t(quarter);
  std::printf(
      "store: %zu KiB for %zu meters; %.0f ns a poll; the JSON of one meter, every key "
      "(%zu KiB): %.2f ms\ngrowth from minute 15 to 60: %.1f KiB  %s(<=16KiB)\n",
      history.Bytes() / 1024, kMeters, consumeSeconds * 1e9 / (double(kSeconds) * kMeters),
      bytes / 1024, replyMs, double(growth) / 1024, growth <= kMaxGrowthBytes ? "PASS" : "GAP");
  return 0;
}
