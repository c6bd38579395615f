// The store's writer: the lock, opening (and moving a broken file aside), the commit of the
// polls taken with their counters and intervals, the packing of finished minutes, the budget.
#include "tools/gateway/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/gateway/store/store_schema.h"
#include "tools/poll/poll_diagnosis.h"
#include "tools/poll/register_glossary.h"

namespace store {
namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kGrowthPerPoll = 256;  // what a poll may add to the file before it is packed
constexpr int kMaxEvictions = 100000;    // minutes removed in one commit, at most

int64_t MinuteOf(int64_t ms) { return ms - ((ms % kMinuteMs) + kMinuteMs) % kMinuteMs; }

// WalReserve: the part of the budget the WAL may take between its checkpoints.
int64_t WalReserve(int64_t budget) { return std::max<int64_t>(budget / 16, 64 << 10); }

// FileCap: the most the main file may take: SQLite refuses a page beyond it.
int64_t FileCap(int64_t budget) { return budget - WalReserve(budget); }

// EvictionMark: what the eviction keeps the file's used pages below, short of the cap by the
// room a commit and its packing may take.
int64_t EvictionMark(int64_t budget) {
  return FileCap(budget) - std::max<int64_t>(FileCap(budget) / 16, 32 << 10);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// MakeParents: the directories above path, made (0700) where missing.
bool MakeParents(const std::string& path, std::string* error) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno(directory);
      return false;
    }
  }
  return true;
}

std::string UtcStamp() {
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

BlockPoll BlockPollOf(const Statement& row) {
  BlockPoll poll;
  poll.position = row.Int(0);
  poll.timeMs = row.Int(2);
  poll.result = static_cast<int>(row.Int(3));
  const std::string values = row.Text(7);
  if (values.size() == sizeof poll.values)
    std::memcpy(poll.values.data(), values.data(), values.size());
  return poll;
}

// StateAfter: a meter's counters right after the recent row's poll.
EnergyCounters StateAfter(const Statement& row, const BlockPoll& poll) {
  static const int active = FindRegisterKey("total_active_power");
  static const int reactive = FindRegisterKey("total_reactive_power");
  EnergyCounters state{row.Real(4), row.Real(5), row.Real(6), poll.timeMs,
                       poll.result == kOkResult};
  state.lastKw = state.lastOk ? poll.values[active] : 0;
  state.lastKvar = state.lastOk ? poll.values[reactive] : 0;
  return state;
}

}  // namespace

Store::Store(StoreSettings settings, std::vector<StoreMeter> meters)
    : settings_(std::move(settings)), meters_(std::move(meters)) {}

Store::~Store() { Close(); }

void Store::Close() {
  reader_.Close();
  db_.Close();
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

bool Store::Open(std::string* error, std::string* notice) {
  Close();
  notice->clear();
  upgraded_.clear();
  if (!MakeParents(settings_.path, error) || !TakeLock(error)) return false;
  bool broken = false;
  if (!OpenFile(error, &broken)) {
    if (!broken || !MoveAside(notice, error) || !OpenFile(error, &broken)) {
      Close();
      return false;
    }
  }
  suspect_ = false;
  if (!upgraded_.empty()) *notice = notice->empty() ? upgraded_ : *notice + "; " + upgraded_;
  upgraded_.clear();
  if (reader_.Open(settings_.path, false, error)) return true;
  Close();
  return false;
}

// TakeLock: PATH.lock, held (flock) while the store is open; it names its holder.
bool Store::TakeLock(std::string* error) {
  const std::string path = settings_.path + ".lock";
  lockFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    *error = Errno(path);
    return false;
  }
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    char holder[256] = {};
    const ssize_t got = pread(lockFd_, holder, sizeof holder - 1, 0);
    std::string who(holder, got > 0 ? size_t(got) : 0);
    while (!who.empty() && who.back() == '\n') who.pop_back();
    *error = settings_.path + ": in use by another writer (" + (who.empty() ? "unknown" : who) +
             "); a store takes one gateway only";
    close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  const std::string who = settings_.owner + ", pid " + std::to_string(getpid()) + "\n";
  if (ftruncate(lockFd_, 0) != 0 || pwrite(lockFd_, who.data(), who.size(), 0) < 0) {
    *error = Errno(path);
    return false;
  }
  return true;
}

// OpenFile: the file opened for writing and made ready; *broken: it is not a sound database
// (checked whole when a commit found it damaged).
bool Store::OpenFile(std::string* error, bool* broken) {
  std::string why;
  *broken = false;
  if (!db_.Open(settings_.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &why)) {
    *error = settings_.path + ": " + why;
    return false;
  }
  std::string verdict = "ok";
  Statement check(db_.handle(), "PRAGMA quick_check(1)");
  if (suspect_ && check.Step() == SQLITE_ROW) verdict = check.Text(0);
  if (verdict != "ok") {
    *broken = true;
    *error = settings_.path + ": " + verdict;
    return false;
  }
  if (sqlite3_db_readonly(db_.handle(), "main") == 1) {
    *error = settings_.path + ": the file is read-only";
    return false;
  }
  if (Prepare(&why)) return true;
  *broken = Damaged(db_.code());
  *error = why.rfind(settings_.path, 0) == 0 ? why : settings_.path + ": " + why;
  return false;
}

// MoveAside: the broken file (and its WAL) renamed with the time in its name, never removed.
bool Store::MoveAside(std::string* notice, std::string* error) {
  db_.Close();
  const std::string aside = settings_.path + ".corrupt-" + UtcStamp();
  if (rename(settings_.path.c_str(), aside.c_str()) != 0) {
    *error = Errno("moving " + settings_.path + " aside");
    return false;
  }
  rename((settings_.path + "-wal").c_str(), (aside + "-wal").c_str());
  unlink((settings_.path + "-shm").c_str());
  *notice = settings_.path + ": not a sound store (" + *error + "); moved aside as " + aside +
            ", a new one started";
  return true;
}

// Prepare: WAL, full syncs, the tables, the budget's hard cap; the meters, results, counters
// and the next position read.
bool Store::Prepare(std::string* error) {
  bool fresh = false;
  int64_t version = 0;
  if (!CheckVersion(&db_, settings_.path, &fresh, error, &version)) return false;
  sqlite3_busy_timeout(db_.handle(), 5000);
  int64_t pageSize = 4096;
  const int64_t reserve = WalReserve(settings_.maxBytes);
  const int64_t checkpoint = std::clamp<int64_t>(reserve / pageSize / 2, 8, 1000);
  const auto began = std::chrono::steady_clock::now();
  if (!db_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) ||
      (!fresh && !UpgradeSchema(&db_, version, error)))
    return false;
  if (!fresh && version < kSchemaVersion) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    upgraded_ = settings_.path + ": upgraded from schema version " + std::to_string(version) +
                " to " + std::to_string(kSchemaVersion) + " in " + took + " s";
  }
  if (!db_.Exec(std::string(kSchemaSql) + "PRAGMA user_version=" + std::to_string(kSchemaVersion),
                error) ||
      !db_.Single("PRAGMA page_size", &pageSize, error) ||
      !db_.Exec("PRAGMA wal_autocheckpoint=" + std::to_string(checkpoint) +
                    "; PRAGMA journal_size_limit=" + std::to_string(reserve) +
                    "; PRAGMA max_page_count=" +
                    std::to_string(std::max<int64_t>(8, FileCap(settings_.maxBytes) / pageSize)),
                error))
    return false;
  int64_t recent = 0;
  if (!LoadMeters(error) || !LoadCounters(error) ||
      !db_.Single("SELECT coalesce(max(position), 0) FROM recent", &recent, error))
    return false;
  for (int reason = 0; reason < kReasonCount; ++reason) {
    if (ResultId(ReasonKey(static_cast<Reason>(reason)), error) < 0) return false;
  }
  nextPosition_ = std::max(recent, Fact(&db_, "last_position", 0)) + 1;
  newestMs_ = Fact(&db_, "newest_ms", 0);
  int64_t pages = 0;
  if (db_.Single("PRAGMA page_count", &pages, error)) bytes_ = pages * pageSize;
  return true;
}

// LoadMeters: each meter's id, by its name; a new meter gets one, a moved one its new place.
bool Store::LoadMeters(std::string* error) {
  meterIds_.clear();
  for (const StoreMeter& meter : meters_) {
    Statement upsert(&db_,
                     "INSERT INTO meters(line, address, name) VALUES(?1, ?2, ?3) ON CONFLICT(name)"
                     " DO UPDATE SET line = excluded.line, address = excluded.address");
    upsert.Bind(1, meter.line).Bind(2, int64_t(meter.address)).Bind(3, meter.name);
    Statement id(&db_, "SELECT id FROM meters WHERE name = ?");
    if (upsert.Step() != SQLITE_DONE || id.Bind(1, meter.name).Step() != SQLITE_ROW)
      return db_.Fail(error);
    meterIds_.push_back(id.Int(0));
  }
  return true;
}

bool Store::LoadCounters(std::string* error) {
  counters_.assign(meters_.size(), EnergyCounters());
  countersDirty_.assign(meters_.size(), false);
  for (size_t i = 0; i < meters_.size(); ++i) {
    Statement row(&db_, "SELECT * FROM counters WHERE meter = ?");
    const int step = row.Bind(1, meterIds_[i]).Step();
    if (step == SQLITE_ROW)
      counters_[i] = {row.Real(1),     row.Real(2), row.Real(3), row.Int(4),
                      row.Int(5) != 0, row.Real(6), row.Real(7)};
    else if (step != SQLITE_DONE)
      return db_.Fail(error);
  }
  return true;
}

// ResultId: the key's id in the results table, made when new; -1 with *error.
int Store::ResultId(const std::string& key, std::string* error) {
  const auto known = resultIds_.find(key);
  if (known != resultIds_.end()) return known->second;
  Statement insert(&db_, "INSERT OR IGNORE INTO results(key) VALUES(?)");
  Statement id(&db_, "SELECT id FROM results WHERE key = ?");
  if (insert.Bind(1, key).Step() != SQLITE_DONE || id.Bind(1, key).Step() != SQLITE_ROW) {
    db_.Fail(error);
    return -1;
  }
  return resultIds_[key] = static_cast<int>(id.Int(0));
}

void Store::Add(const NewPoll& poll) {
  static const int active = FindRegisterKey("total_active_power");
  static const int reactive = FindRegisterKey("total_reactive_power");
  if (poll.meter >= meters_.size()) return;
  const bool ok = poll.result == "ok";
  std::vector<EnergyInterval> touched;
  Integrate(&counters_[poll.meter], poll.timeMs, ok, ok ? poll.values[active] : 0,
            ok ? poll.values[reactive] : 0, meters_[poll.meter].maxGapMs, &touched);
  for (const EnergyInterval& part : touched) {
    EnergyInterval& kept = touched_[{part.startMs, poll.meter}];
    kept.startMs = part.startMs;
    kept.activeKwh += part.activeKwh;
    kept.reactiveKvarh += part.reactiveKvarh;
    kept.measuredMs += part.measuredMs;
  }
  countersDirty_[poll.meter] = true;
  pending_.push_back({nextPosition_++, poll, counters_[poll.meter]});
}

bool Store::Commit(std::string* error, bool* damaged) {
  *damaged = false;
  if (!db_.open()) {
    *error = "the store is not open";
    return false;
  }
  if (pending_.empty()) return true;
  const bool written = db_.Exec("BEGIN IMMEDIATE", error) &&
                       KeepBudget(int64_t(pending_.size()) * kGrowthPerPoll, error) &&
                       WriteRecent(error) && WriteEnergy(error) && Pack(error) &&
                       db_.Exec("COMMIT", error);
  if (!written) {
    *damaged = suspect_ = Damaged(db_.code());
    std::string ignored;
    db_.Exec("ROLLBACK", &ignored);
    *error = settings_.path + ": " + *error;
    return false;
  }
  pending_.clear();
  touched_.clear();
  countersDirty_.assign(meters_.size(), false);
  int64_t pages = 0, size = 0;
  std::string ignored;
  if (db_.Single("PRAGMA page_count", &pages, &ignored) &&
      db_.Single("PRAGMA page_size", &size, &ignored))
    bytes_ = pages * size;
  return true;
}

bool Store::WriteRecent(std::string* error) {
  Statement insert(&db_, "INSERT INTO recent VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (const Kept& kept : pending_) {
    const int result = ResultId(kept.poll.result, error);
    if (result < 0) return false;
    const std::string values(reinterpret_cast<const char*>(kept.poll.values.data()),
                             sizeof kept.poll.values);
    insert.Bind(1, kept.position).Bind(2, meterIds_[kept.poll.meter]).Bind(3, kept.poll.timeMs);
    insert.Bind(4, int64_t(result)).Bind(5, kept.after.activeKwh);
    insert.Bind(6, kept.after.reactiveKvarh).Bind(7, kept.after.unmeasuredSeconds);
    if (result == kOkResult)
      insert.BindBlob(8, values);
    else
      insert.BindNull(8);
    if (insert.Step() != SQLITE_DONE) return db_.Fail(error);
    newestMs_ = std::max(newestMs_, kept.poll.timeMs);
  }
  SetFact("newest_ms", newestMs_);
  return true;
}

// WriteEnergy: the moved counters, and what the polls added to their intervals.
bool Store::WriteEnergy(std::string* error) {
  Statement counter(&db_, "INSERT OR REPLACE INTO counters VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  for (size_t i = 0; i < meters_.size(); ++i) {
    if (!countersDirty_[i]) continue;
    const EnergyCounters& c = counters_[i];
    counter.Bind(1, meterIds_[i]).Bind(2, c.activeKwh).Bind(3, c.reactiveKvarh);
    counter.Bind(4, c.unmeasuredSeconds).Bind(5, c.lastMs).Bind(6, int64_t(c.lastOk));
    counter.Bind(7, c.lastKw).Bind(8, c.lastKvar);
    if (counter.Step() != SQLITE_DONE) return db_.Fail(error);
  }
  Statement interval(&db_,
                     "INSERT INTO energy VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(start_ms, meter)"
                     " DO UPDATE SET active_kwh = active_kwh + excluded.active_kwh,"
                     " reactive_kvarh = reactive_kvarh + excluded.reactive_kvarh,"
                     " measured_ms = measured_ms + excluded.measured_ms");
  for (const auto& [key, part] : touched_) {
    interval.Bind(1, part.startMs).Bind(2, meterIds_[key.second]).Bind(3, part.activeKwh);
    interval.Bind(4, part.reactiveKvarh).Bind(5, part.measuredMs);
    if (interval.Step() != SQLITE_DONE) return db_.Fail(error);
  }
  return true;
}

// Pack: the recent polls of the minutes that ended a grace ago, a block and an aggregate per
// meter and minute; then the aggregate tiers' retention.
bool Store::Pack(std::string* error) {
  const int64_t cutoff = MinuteOf(newestMs_ - kPackGraceMs);
  Statement rows(&db_, "SELECT * FROM recent WHERE time_ms < ? ORDER BY meter, position");
  rows.Bind(1, cutoff);
  std::vector<BlockPoll> group;
  BlockHeader header;
  int64_t meter = -1, minute = 0;
  bool any = false;
  PackedFacts facts{Fact(&db_, "block_span", 0), Fact(&db_, "last_position", 0)};
  const PackedFacts before = facts;
  for (int step = rows.Step(); step != SQLITE_DONE; step = rows.Step()) {
    if (step != SQLITE_ROW) return db_.Fail(error);
    const BlockPoll poll = BlockPollOf(rows);
    if (!group.empty() && (rows.Int(1) != meter || MinuteOf(poll.timeMs) != minute)) {
      if (!PackGroup(minute, meter, group, header, &facts, error)) return false;
      group.clear();
    }
    if (group.empty()) {
      meter = rows.Int(1);
      minute = MinuteOf(poll.timeMs);
      header.start = StateAfter(rows, poll);
      header.maxGapMs = 3000;
      for (size_t i = 0; i < meterIds_.size(); ++i) {
        if (meterIds_[i] == meter) header.maxGapMs = meters_[i].maxGapMs;
      }
    }
    group.push_back(poll);
    any = true;
  }
  if (!group.empty() && !PackGroup(minute, meter, group, header, &facts, error)) return false;
  if (!any) return true;
  if (facts.blockSpan != before.blockSpan) SetFact("block_span", facts.blockSpan);
  if (facts.lastPosition != before.lastPosition) SetFact("last_position", facts.lastPosition);
  Statement remove(&db_, "DELETE FROM recent WHERE time_ms < ?");
  if (remove.Bind(1, cutoff).Step() != SQLITE_DONE) return db_.Fail(error);
  return Retain(error);
}

// PackGroup: one meter's polls of one minute as a raw block, and the minute's aggregate (with
// the polls of a block already packed for it, when a late poll makes a second one); *facts
// follows the widest block and the newest position packed, for Pack to keep.
bool Store::PackGroup(int64_t minute, int64_t meter, const std::vector<BlockPoll>& polls,
                      const BlockHeader& header, PackedFacts* facts, std::string* error) {
  std::vector<BlockPoll> all = polls;
  Statement earlier(&db_, "SELECT block FROM raw WHERE minute_ms = ?1 AND meter = ?2");
  earlier.Bind(1, minute).Bind(2, meter);
  BlockHeader ignored;
  std::vector<BlockPoll> decoded;
  for (int step = earlier.Step(); step == SQLITE_ROW; step = earlier.Step()) {
    if (DecodeBlock(earlier.Text(0), &ignored, &decoded))
      all.insert(all.end(), decoded.begin(), decoded.end());
  }
  std::vector<BlockPoll> sorted = polls;
  std::sort(sorted.begin(), sorted.end(),
            [](const BlockPoll& a, const BlockPoll& b) { return a.position < b.position; });
  Statement block(&db_, "INSERT INTO raw VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  block.Bind(1, sorted.front().position).Bind(2, sorted.back().position).Bind(3, minute);
  block.Bind(4, meter).Bind(5, int64_t(polls.size())).BindBlob(6, EncodeBlock(header, polls));
  Statement aggregate(&db_, "INSERT OR REPLACE INTO minutes VALUES(?1, ?2, ?3)");
  aggregate.Bind(1, minute).Bind(2, meter).BindBlob(3, EncodeMinute(all));
  if (block.Step() != SQLITE_DONE || aggregate.Step() != SQLITE_DONE) return db_.Fail(error);
  facts->blockSpan = std::max(facts->blockSpan, sorted.back().position - sorted.front().position);
  facts->lastPosition = std::max(facts->lastPosition, sorted.back().position);
  return true;
}

void Store::SetFact(const char* key, int64_t value) {
  Statement fact(&db_, "INSERT OR REPLACE INTO facts VALUES(?1, ?2)");
  fact.Bind(1, std::string(key)).Bind(2, value).Step();
}

// Retain: minute aggregates and energy intervals older than their retention go.
bool Store::Retain(std::string* error) {
  Statement minutes(&db_, "DELETE FROM minutes WHERE minute_ms < ?");
  Statement energy(&db_, "DELETE FROM energy WHERE start_ms < ?");
  return (minutes.Bind(1, newestMs_ - kMinuteRetentionMs).Step() == SQLITE_DONE &&
          energy.Bind(1, newestMs_ - kEnergyRetentionMs).Step() == SQLITE_DONE) ||
         db_.Fail(error);
}

bool Store::UsedBytes(int64_t* used, std::string* error) {
  int64_t pages = 0, free = 0, size = 0;
  if (!db_.Single("PRAGMA page_count", &pages, error) ||
      !db_.Single("PRAGMA freelist_count", &free, error) ||
      !db_.Single("PRAGMA page_size", &size, error))
    return false;
  *used = (pages - free) * size;
  return true;
}

// KeepBudget: the oldest data removed until what the commit may add fits below the eviction
// mark: raw polls first, then minute aggregates, then energy intervals.
bool Store::KeepBudget(int64_t growth, std::string* error) {
  const int64_t cap = EvictionMark(settings_.maxBytes);
  for (int round = 0; round < kMaxEvictions; ++round) {
    int64_t used = 0;
    bool evicted = false;
    if (!UsedBytes(&used, error)) return false;
    if (used + growth <= cap) return true;
    if (!EvictOldest(&evicted, error)) return false;
    if (!evicted) return true;
  }
  return true;
}

// EvictOldest: the oldest minute of raw blocks, else the oldest day of minute aggregates, else
// of energy intervals; *evicted false when every tier is empty.
bool Store::EvictOldest(bool* evicted, std::string* error) {
  static const char* const kTiers[][2] = {
      {"SELECT min(minute_ms) FROM raw", "DELETE FROM raw WHERE minute_ms <= ?1"},
      {"SELECT min(minute_ms) FROM minutes", "DELETE FROM minutes WHERE minute_ms < ?1 + 86400000"},
      {"SELECT min(start_ms) FROM energy", "DELETE FROM energy WHERE start_ms < ?1 + 86400000"}};
  *evicted = false;
  for (const auto& tier : kTiers) {
    Statement oldest(&db_, tier[0]);
    if (oldest.Step() != SQLITE_ROW) return db_.Fail(error);
    if (oldest.IsNull(0)) continue;
    Statement remove(&db_, tier[1]);
    if (remove.Bind(1, oldest.Int(0)).Step() != SQLITE_DONE) return db_.Fail(error);
    *evicted = true;
    return true;
  }
  return true;
}

}  // namespace store
