// Reading a store file: a meter's raw polls and minute aggregates over a span (for the history
// endpoint, the page's trends and 'kt58 export'), every poll after a position with its counters
// (for the forwarders), the energy counters and intervals, and what the file holds. A reader
// never blocks the gateway's writer (WAL), and one opened read-only never writes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tools/gateway/store/backlog.h"
#include "tools/gateway/store/energy.h"
#include "tools/gateway/store/sqlite_db.h"

namespace store {

// kSchemaVersion: the file's layout, in PRAGMA user_version; a newer one is refused by name.
constexpr int64_t kSchemaVersion = 1;

// StoreSummary: what a store file holds, for --check and the metrics.
struct StoreSummary {
  int64_t bytes = 0;  // the file's size (its pages in use)
  int64_t rawPolls = 0;
  int64_t oldestRawMs = 0;  // 0: none
  int64_t minutes = 0;      // minute aggregates of all meters
  int64_t oldestMinuteMs = 0;
  int64_t intervals = 0;  // 15-minute energy intervals of all meters
  int64_t meters = 0;
};

// StoreReach: how far back each tier reaches: the start of its oldest entry, 0 when it holds
// none.
struct StoreReach {
  int64_t rawMs = 0;       // the oldest raw poll's minute (packed) or time (not yet packed)
  int64_t minuteMs = 0;    // the oldest minute aggregate's minute
  int64_t intervalMs = 0;  // the oldest 15-minute energy interval's start
};

// SummaryText: "1.2 MB: 5231 raw polls from 2024-05-01T16:31:02Z, ..." in one line.
std::string SummaryText(const StoreSummary& summary);

class StoreReader : public Backlog, public EnergySource {
 public:
  StoreReader() = default;

  // Open: the file as it is; readOnly: never written (no cursor can be saved). False with
  // *error for a file that is missing, not a store, or of a newer schema (named so).
  bool Open(const std::string& path, bool readOnly, std::string* error);
  void Close();

  // ReadPolls: the meter's polls from fromMs (inclusive) to toMs (exclusive), in time order.
  bool ReadPolls(const std::string& meter, int64_t fromMs, int64_t toMs,
                 std::vector<StoredPoll>* polls, std::string* error);
  // ReadMeterMinutes: the meter's minute aggregates whose minute starts in [fromMs, toMs).
  bool ReadMeterMinutes(const std::string& meter, int64_t fromMs, int64_t toMs,
                        std::vector<MinuteAggregate>* minutes, std::string* error);
  // OldestRawMs: the time of the meter's oldest raw poll kept; 0 when none.
  bool OldestRawMs(const std::string& meter, int64_t* ms, std::string* error);
  bool Summary(StoreSummary* summary, std::string* error);
  // Reach: each tier's oldest entry, read from the tables' keys: a few index lookups, however
  // large the file.
  bool Reach(StoreReach* reach, std::string* error);
  // MeterNames: the names of the meters the file holds polls of, in the order first seen.
  bool MeterNames(std::vector<std::string>* names, std::string* error);

  bool ReadAfter(int64_t after, size_t max, std::vector<StoredPoll>* polls,
                 std::string* error) override;
  int64_t Newest() override;
  bool ReadMinutes(int64_t fromMs, int64_t toMs, std::vector<MinuteAggregate>* minutes,
                   std::string* error) override;
  bool LoadCursor(const std::string& target, int64_t* position, std::string* error) override;
  bool SaveCursor(const std::string& target, int64_t position, std::string* error) override;
  bool ReadIntervals(const std::string& meter, int64_t fromMs, int64_t toMs,
                     std::vector<EnergyInterval>* intervals, std::string* error) override;
  bool ReadCounters(const std::string& meter, EnergyCounters* counters,
                    std::string* error) override;

 private:
  struct MeterRow {
    int64_t id = 0;
    std::string line, name;
    int address = 0;
  };
  bool Ready(std::string* error);
  bool LoadNames(std::string* error);
  const MeterRow* FindMeter(const std::string& name) const;
  const MeterRow* MeterOf(int64_t id) const;
  bool Blocks(const char* sql, int64_t a, int64_t b, int64_t c, std::vector<StoredPoll>* polls,
              std::string* error);
  bool Recent(const char* sql, int64_t a, int64_t b, int64_t c, std::vector<StoredPoll>* polls,
              std::string* error);
  bool Minutes(const char* sql, int64_t a, int64_t b, int64_t c,
               std::vector<MinuteAggregate>* minutes, std::string* error);
  std::string ResultKey(int64_t id) const;

  std::mutex mutex_;  // one connection, one caller at a time
  Database db_;
  std::string path_;
  bool readOnly_ = true;
  std::vector<MeterRow> meters_;
  std::vector<std::string> results_;  // by result id
};

}  // namespace store
