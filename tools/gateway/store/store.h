// The gateway's store: one SQLite file (WAL) that keeps every poll of every meter, in tiers
// within one budget of bytes: the raw polls (each minute of a meter packed as one compressed
// block once the minute is over), the minute aggregates of every register, and the 15-minute
// energy intervals, with each meter's energy counters and each forward target's cursor.
//
// One writer: the file's lock (PATH.lock, flock) is held while the store is open, and a second
// gateway is refused by name. The writer takes polls in memory (Add) and writes them, with the
// counters and intervals they move, in one transaction (Commit): a kill loses at most what was
// not yet committed, and the counters never go back. A commit that fails (a full disk) keeps
// its polls for the next one. When the file outgrows its budget the oldest raw polls go first;
// minute aggregates are kept 30 days and energy intervals 10 years, as the budget allows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/gateway/store/block_codec.h"
#include "tools/gateway/store/store_reader.h"

namespace store {

// StoreMeter: a meter the store keeps, with the gap its energy is not bridged over.
struct StoreMeter {
  std::string line;
  int address = 0;
  std::string name;
  int64_t maxGapMs = 3000;
};

// StoreSettings: the file and its budget.
struct StoreSettings {
  std::string path;
  int64_t maxBytes = int64_t(1024) << 20;
  std::string owner;  // who the lock file names to a second writer: "gateway ID"
};

// Retention: how long the aggregate tiers are kept (the raw polls fill the rest of the budget).
// 30 days of minute aggregates: with 32 meters at a second, 90 days of them would leave the
// raw polls less than 72 hours of the default budget (bench/store_fill.cpp measures it).
constexpr int64_t kMinuteRetentionMs = int64_t(30) * 86400 * 1000;
constexpr int64_t kEnergyRetentionMs = int64_t(3653) * 86400 * 1000;
// kPackGraceMs: how long after a minute's end its polls wait in recent for a late one.
constexpr int64_t kPackGraceMs = 10 * 1000;

// NewPoll: a poll to keep: its meter (index in the store's meters), start, result key and,
// when "ok", its values in the register table's order.
struct NewPoll {
  size_t meter = 0;
  int64_t timeMs = 0;
  std::string result = "ok";
  std::array<float, kStoredRegisters> values{};
};

class Store {
 public:
  Store(StoreSettings settings, std::vector<StoreMeter> meters);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Open: takes the lock and opens (or makes) the file. A file that is not a sound database
  // is moved aside as PATH.corrupt-YYYYmmddTHHMMSSZ and a new one started (*notice says so).
  // False with *error: held by another writer, of a newer schema, read-only, or unusable.
  bool Open(std::string* error, std::string* notice);
  bool IsOpen() const { return db_.open(); }
  void Close();

  // Add: a poll, kept in memory until the next Commit; it takes its position and moves its
  // meter's counters now. Polls of a meter are expected in time order (an older one is kept
  // but adds no energy).
  void Add(const NewPoll& poll);

  // Commit: what Add took since the last commit, in one transaction with the counters and
  // intervals, the finished minutes packed, the budget kept. False with *error, the polls kept
  // for the next commit; *damaged: the file itself is broken (Open again moves it aside).
  bool Commit(std::string* error, bool* damaged);

  // Pending: the polls taken and not yet in the file.
  size_t Pending() const { return pending_.size(); }
  // Bytes: the file's size as of the last commit.
  int64_t Bytes() const { return bytes_.load(); }
  const StoreSettings& settings() const { return settings_; }

  // reader: the file as the endpoints and the forwarders read it (any thread), once open.
  StoreReader& reader() { return reader_; }

 private:
  struct Kept {
    int64_t position;
    NewPoll poll;
    EnergyCounters after;
  };
  bool TakeLock(std::string* error);
  bool OpenFile(std::string* error, bool* broken);
  bool MoveAside(std::string* notice, std::string* error);
  bool Prepare(std::string* error);
  bool LoadMeters(std::string* error);
  bool LoadCounters(std::string* error);
  int ResultId(const std::string& key, std::string* error);
  bool WriteRecent(std::string* error);
  bool WriteEnergy(std::string* error);
  // PackedFacts: the facts a packing moves: the widest block's span, the newest position.
  struct PackedFacts {
    int64_t blockSpan;
    int64_t lastPosition;
  };
  bool Pack(std::string* error);
  bool PackGroup(int64_t minute, int64_t meter, const std::vector<BlockPoll>& polls,
                 const BlockHeader& header, PackedFacts* facts, std::string* error);
  bool KeepBudget(int64_t growth, std::string* error);
  bool Retain(std::string* error);
  bool UsedBytes(int64_t* used, std::string* error);
  bool EvictOldest(bool* evicted, std::string* error);
  void SetFact(const char* key, int64_t value);

  const StoreSettings settings_;
  const std::vector<StoreMeter> meters_;
  int lockFd_ = -1;
  bool suspect_ = false;  // a commit found the file damaged: the next open checks it whole
  std::string upgraded_;  // what the open's schema upgrade did, for its notice
  Database db_;
  StoreReader reader_;
  std::vector<int64_t> meterIds_;                                 // by meter index
  std::map<std::string, int> resultIds_;                          // result key to id
  std::vector<EnergyCounters> counters_;                          // as of the last poll taken
  std::vector<bool> countersDirty_;                               // moved since the last commit
  std::map<std::pair<int64_t, size_t>, EnergyInterval> touched_;  // (start, meter)
  std::vector<Kept> pending_;
  int64_t nextPosition_ = 1;
  int64_t newestMs_ = 0;  // the newest poll's time committed
  std::atomic<int64_t> bytes_{0};
};

}  // namespace store
