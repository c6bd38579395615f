// The store as a publisher of the hub: each poll is taken under a short lock on the line's
// thread (never a wait on the disk), and the store's own thread writes what came every commit
// interval. When the store fails (a full disk, a read-only or foreign file, another writer) the
// gateway goes on: the store says so in the log and in kt58_store_up, keeps the polls in memory
// up to a bound (counting what it must drop), tries again, and resumes by itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/hub/hub.h"
#include "tools/gateway/publish/history.h"
#include "tools/gateway/site/site_config.h"
#include "tools/gateway/store/store.h"

namespace gateway {

// kStoreHeldPolls: the polls kept in memory while the store cannot write, at most (an hour of
// 32 meters at a round a second); beyond it the oldest are dropped and counted.
constexpr size_t kStoreHeldPolls = 32 * 3600;

// NewPollOf: a snapshot's poll as the store takes it.
void NewPollOf(const MeterSnapshot& snapshot, store::NewPoll* poll);

// HistoryPointOf: a stored poll as one point of the history.
HistoryPoint HistoryPointOf(const store::StoredPoll& poll);

// StoreCheckText: what --check says of the store: where it is, and what the file holds (read
// only, while a gateway may write it), or why it cannot be read.
std::string StoreCheckText(const StoreSetting& setting);

// StoreHealth: the store as its thread last saw it, the figures /metrics and the health
// endpoint read: whether it writes, its size against its budget and each tier's reach.
struct StoreHealth {
  bool enabled = false;
  bool up = false;          // every poll is written
  std::string path;         // the file
  std::string fault;        // while it is not up: why
  int64_t bytes = 0;        // the file's size as of the last commit
  int64_t budgetBytes = 0;  // [store] max_size_mb
  store::StoreReach reach;  // as of the last commit; all 0 before the first
  uint64_t droppedPolls = 0;
  size_t heldPolls = 0;  // taken from the lines and not yet in the file
};

class StorePublisher : public Publisher {
 public:
  StorePublisher(const SiteConfig& site, const std::vector<MeterInfo>& meters);
  ~StorePublisher() override;

  // Start: the first open (said in the log when it fails), then the writing thread.
  void Start();
  // Stop: the last commit of what came, then the file closed.
  void Stop();

  void Consume(const SiteEvent& event) override;
  bool Takes(SiteEvent::Kind kind) const override { return kind == SiteEvent::Kind::kPoll; }
  uint64_t Dropped() const override;

  // SeedHistory: each meter's polls of the span the history holds, from the store.
  void SeedHistory(History* history, int64_t spanMs);

  // MetricsText: kt58_store_up, _bytes and _dropped_polls_total, from Health().
  std::string MetricsText() const;

  // Health: a copy of the figures, taken under the publisher's lock; never a wait on the disk.
  StoreHealth Health() const;

  // reader: the store's file for the endpoints; null while it is not open.
  store::StoreReader* reader();
  // backlog: the store's polls and cursors as the forward targets read them; each call fails
  // while the store is not open.
  store::Backlog* backlog() { return &store_.reader(); }
  // energy: the store's counters and intervals, for the energy endpoint and the lines' start;
  // each call fails while the store is not open.
  store::EnergySource* energy() { return &store_.reader(); }

 private:
  void Run();
  void Cycle(bool last);
  void TryOpen();
  void Feed();
  void CommitNow();
  void SetUp(bool up, const std::string& why);
  void ReadReach();

  const std::vector<MeterInfo> meters_;
  const long long intervalMs_;
  const bool enabled_;
  const int64_t budgetBytes_;
  store::Store store_;
  mutable std::mutex mutex_;  // queue_, stopping_, the figures
  std::condition_variable wake_;
  std::vector<store::NewPoll> queue_;  // taken from the hub, for the thread
  std::deque<store::NewPoll> held_;    // the thread's: not yet given to the store
  bool stopping_ = false;
  bool up_ = false;
  bool open_ = false;
  std::string lastFault_;
  store::StoreReach reach_;
  size_t heldPolls_ = 0;
  uint64_t dropped_ = 0;
  int64_t nextOpenMs_ = 0;
  std::thread thread_;
};

}  // namespace gateway
