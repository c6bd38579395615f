// The store's publisher: the queue, the writing thread, its faults and figures.
#include "tools/gateway/publish/store_publisher.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace gateway {
namespace {

constexpr int64_t kReopenMs = 30000;        // how often a store that cannot open is tried again
constexpr size_t kMaxPendingPolls = 20000;  // given to the store while its commits fail, at most

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Say(const std::string& text) {
  std::fprintf(stderr, "kt58 serve: store: %s\n", text.c_str());
  std::fflush(stderr);
}

std::vector<store::StoreMeter> StoreMeters(const SiteConfig& site) {
  std::vector<store::StoreMeter> meters;
  for (const LineSetting& line : site.lines) {
    for (const MeterSetting& meter : line.meters)
      meters.push_back({line.name, meter.address, meter.name, EnergyMaxGapMs(line)});
  }
  return meters;
}

// The size limit is turned from MiB into bytes by the shift: 512 becomes 536870912.
store::StoreSettings Settings(const SiteConfig& site) {
  return {site.store.path, site.store.maxSizeMb << 20, "gateway " + site.gatewayId};
}

}  // namespace

// A register with no valid row stays NaN, so it differs from a measured 0. Of several valid rows
// for one register the last wins, and a later invalid row does not erase it.
void NewPollOf(const MeterSnapshot& snapshot, store::NewPoll* poll) {
  const PollReport& report = snapshot.report;
  poll->timeMs = report.timeMs;
  poll->meter = snapshot.meter;
  poll->result = ReasonKey(report.diagnosis.reason);
  poll->values.fill(std::numeric_limits<float>::quiet_NaN());
  for (const ReportRow& row : report.rows) {
    // The sign is tested before the cast, as a negative index would become a huge size_t.
    if (row.valid && row.index >= 0 && size_t(row.index) < poll->values.size())
      poll->values[row.index] = row.value;
  }
}

// The stored result is the text NewPollOf took from ReasonKey. A poll that did not end "ok" keeps
// NaN for each register, even where the store holds values for it.
HistoryPoint HistoryPointOf(const store::StoredPoll& poll) {
  HistoryPoint point;
  point.timeMs = poll.timeMs;
  point.polls = 1;
  point.failed = poll.result != "ok";
  point.values.fill(std::numeric_limits<float>::quiet_NaN());
  if (!point.failed) std::copy(poll.values.begin(), poll.values.end(), point.values.begin());
  return point;
}

std::string StoreCheckText(const StoreSetting& setting) {
  std::string text = StorePlanText(setting);
  struct stat status {};
  if (!setting.enabled) return text;
  if (stat(setting.path.c_str(), &status) != 0)
    return text + "  no file yet: the first start makes it\n";
  store::StoreReader file;
  store::StoreSummary summary;
  std::string error;
  // Summary runs only once Open has succeeded, so error holds the reason of whichever step failed.
  if (!file.Open(setting.path, true, &error) || !file.Summary(&summary, &error))
    return text + "  cannot be read: " + error + "\n";
  return text + "  holds " + store::SummaryText(summary) + "\n";
}

StorePublisher::StorePublisher(const SiteConfig& site, const std::vector<MeterInfo>& meters)
    : meters_(meters),
      intervalMs_(site.store.commitIntervalMs),
      enabled_(site.store.enabled),
      budgetBytes_(site.store.maxSizeMb << 20),
      store_(Settings(site), StoreMeters(site)) {}

StorePublisher::~StorePublisher() { Stop(); }

// The first attempt to open runs on the caller's thread, before the writing thread exists, so
// reader() and SeedHistory can be used as soon as Start returns. A failed attempt does not prevent
// the start: Cycle tries again.
void StorePublisher::Start() {
  TryOpen();
  thread_ = std::thread(&StorePublisher::Run, this);
}

// The mutex is released before the join because the last cycle needs it. A second call, such as
// the destructor's, finds nothing to join.
void StorePublisher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StorePublisher::Consume(const SiteEvent& event) {
  store::NewPoll poll;
  if (event.kind != SiteEvent::Kind::kPoll) return;
  NewPollOf(*event.snapshot, &poll);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  // A full queue turns away the newest poll, whereas Cycle drops the oldest of held_. Nothing
  // wakes the thread here: a poll waits for the next commit interval.
  if (queue_.size() >= kStoreHeldPolls) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(poll));
}

uint64_t StorePublisher::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// Run: a cycle every commit interval, and the last one at the stop.
void StorePublisher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stopping_; });
    // Cycle takes the same mutex itself, so holding it across the call would deadlock.
    lock.unlock();
    Cycle(false);
    lock.lock();
  }
  lock.unlock();
  // Consume takes nothing once stopping_ is set, so this cycle finds every poll that was accepted
  // before the stop.
  Cycle(true);
  store_.Close();
}

// Cycle: what came taken over, the store opened if it is not, fed and committed.
void StorePublisher::Cycle(bool last) {
  std::vector<store::NewPoll> came;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the swap happens under the lock, so Consume does not wait while the store is written.
    came.swap(queue_);
  }
  for (store::NewPoll& poll : came) held_.push_back(std::move(poll));
  uint64_t over = 0;
  for (; held_.size() > kStoreHeldPolls; ++over) held_.pop_front();
  if (over) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += over;
  }
  // The last cycle ignores the retry time, as there will be no later chance to write what is held.
  if (!store_.IsOpen() && (last || NowMs() >= nextOpenMs_)) TryOpen();
  if (store_.IsOpen()) {
    Feed();
    CommitNow();
  }
  // Asked again because CommitNow closes a damaged store.
  if (store_.IsOpen()) ReadReach();
  std::lock_guard<std::mutex> lock(mutex_);
  // held_ is used by the writing thread without the lock, so its size is published here for
  // Health.
  heldPolls_ = held_.size() + store_.Pending();
}

// ReadReach: how far back each tier reaches now, for Health(); a failed read keeps the last.
void StorePublisher::ReadReach() {
  store::StoreReach reach;
  std::string error;
  if (!store_.reader().Reach(&reach, &error)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  reach_ = reach;
}

void StorePublisher::TryOpen() {
  if (!enabled_) return;
  // Set before the attempt, so a failed one is not repeated at every commit interval.
  nextOpenMs_ = NowMs() + kReopenMs;
  std::string error, notice;
  const bool opened = store_.Open(&error, &notice);
  if (!notice.empty()) Say(notice);
  if (!opened) {
    SetUp(false, error + "; polling goes on, the store is tried again every 30 s");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  SetUp(true, "writing " + store_.settings().path);
}

// Feed: the held polls given to the store, no more than it may keep while its commits fail.
void StorePublisher::Feed() {
  // What does not fit stays in held_, where Cycle's limit applies to it.
  while (!held_.empty() && store_.Pending() < kMaxPendingPolls) {
    store_.Add(held_.front());
    held_.pop_front();
  }
}

void StorePublisher::CommitNow() {
  std::string error;
  bool damaged = false;
  if (store_.Commit(&error, &damaged)) {
    SetUp(true, "writing " + store_.settings().path);
    return;
  }
  // The changing count stands after the semicolon, where SetUp does not compare it.
  SetUp(false, error + "; " + std::to_string(store_.Pending() + held_.size()) +
                   " poll(s) kept in memory, tried again at each commit");
  // Other failures leave the store open with its polls pending, and the next cycle commits again.
  if (!damaged) return;
  store_.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  // Zero lets the next cycle reopen the store at once instead of after 30 s.
  nextOpenMs_ = 0;
}

// SetUp: the store's state; said in the log when it changes.
void StorePublisher::SetUp(bool up, const std::string& why) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the text before the first semicolon is compared: "disk full; 12 poll(s)" followed by
    // "disk full; 15 poll(s)" is one fault and is logged once. Success clears lastFault_, so the
    // same fault after a recovery is logged again.
    changed = up != up_ || (!up && why.substr(0, why.find(';')) != lastFault_);
    up_ = up;
    lastFault_ = up ? "" : why.substr(0, why.find(';'));
  }
  if (changed) Say(why);
}

void StorePublisher::SeedHistory(History* history, int64_t spanMs) {
  store::StoreReader* file = reader();
  if (!file) return;
  const int64_t now = NowMs();
  std::vector<store::StoredPoll> polls;
  for (size_t meter = 0; meter < meters_.size(); ++meter) {
    std::string error;
    if (!file->ReadPolls(meters_[meter].name, now - spanMs, now + 1, &polls, &error)) {
      // One meter's failed read leaves the others to be seeded.
      Say("the history of " + meters_[meter].name + " cannot be read: " + error);
      continue;
    }
    std::vector<HistoryPoint> points;
    for (const store::StoredPoll& poll : polls) points.push_back(HistoryPointOf(poll));
    history->Seed(meter, points);
  }
}

std::string StorePublisher::MetricsText() const {
  // All figures come from one copy, so they belong to the same moment.
  const StoreHealth health = Health();
  if (!health.enabled) return "";
  return "# HELP kt58_store_up Whether the store writes every poll: 0 while it fails (see the "
         "log).\n# TYPE kt58_store_up gauge\nkt58_store_up " +
         std::to_string(health.up ? 1 : 0) +
         "\n# HELP kt58_store_bytes The store file's size.\n# TYPE kt58_store_bytes gauge\n"
         "kt58_store_bytes " +
         std::to_string(health.bytes) +
         "\n# HELP kt58_store_dropped_polls_total Polls the store could not keep: its memory was "
         "full while it could not write.\n# TYPE kt58_store_dropped_polls_total counter\n"
         "kt58_store_dropped_polls_total " +
         std::to_string(health.droppedPolls) + "\n";
}

StoreHealth StorePublisher::Health() const {
  StoreHealth health;
  std::lock_guard<std::mutex> lock(mutex_);
  health.enabled = enabled_;
  health.up = up_;
  health.path = store_.settings().path;
  health.fault = lastFault_;
  health.bytes = store_.Bytes();
  health.budgetBytes = budgetBytes_;
  health.reach = reach_;
  health.droppedPolls = dropped_;
  // heldPolls_ dates from the end of the last cycle, so polls taken over by a running cycle are
  // not counted until it ends.
  health.heldPolls = queue_.size() + heldPolls_;
  return health;
}

// Null until an open succeeds, and again after damage until the store is reopened, so callers must
// check it. The reader belongs to the store.
store::StoreReader* StorePublisher::reader() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ ? &store_.reader() : nullptr;
}

}  // namespace gateway
