// Reading the store's tiers, its counters, intervals and cursors.
#include "tools/gateway/store/store_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/gateway/store/block_codec.h"
#include "tools/gateway/store/store_schema.h"
#include "tools/poll/register_glossary.h"

namespace store {
namespace {

// Turns rows of a SQLite store file into polls, minute aggregates, energy intervals, counters and
// cursors for its callers. A public read takes mutex_, passes through Ready, which reloads the
// meter and result names, and then runs its query; the private helpers take no lock themselves and
// count on the caller holding it. Polls live in two tables: packed blocks in raw, which Blocks
// decodes and Replay gives their counters, and loose rows in recent, which carry their counters
// with them. Calls that return polls merge both tables and put them in order. A meter name the
// file does not know is an empty success, not an error.
constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int kBusyMs = 5000;  // how long a reader waits for the writer's lock, at most

// Rounds down to the minute's start, also below zero, where C++'s % gives a negative remainder:
// 125000 gives 120000, and -1 gives -60000 rather than 0.
int64_t MinuteOf(int64_t ms) { return ms - ((ms % kMinuteMs) + kMinuteMs) % kMinuteMs; }

// Replay: each poll's counters: the first poll's are the block's, the others integrated again
// from them as the writer did.
void Replay(const BlockHeader& header, const std::vector<BlockPoll>& polls,
            std::vector<StoredPoll>* out) {
  // The register indexes are looked up once, on the first call, and kept for later ones.
  static const int active = FindRegisterKey("total_active_power");
  static const int reactive = FindRegisterKey("total_reactive_power");
  // header.start already includes the first poll, so the loop integrates from the second on;
  // integrating the first as well would count its step twice.
  EnergyCounters counters = header.start;
  std::vector<EnergyInterval> touched;
  for (size_t i = 0; i < polls.size(); ++i) {
    const BlockPoll& poll = polls[i];
    const bool ok = poll.result == kOkResult;
    // The gap limit comes from the block's header, not from any current setting, so old polls
    // replay under the limit stored with them. A failed poll passes zeros with ok false.
    if (i > 0)
      Integrate(&counters, poll.timeMs, ok, ok ? poll.values[active] : 0,
                ok ? poll.values[reactive] : 0, header.maxGapMs, &touched);
    // Integrate also reports the intervals it moved; a replay wants only the counters, so the list
    // is emptied each round instead of growing.
    touched.clear();
    // The block's polls must already be the last polls.size() entries of out, in the same order:
    // with 100 entries and a block of 60, poll 0 is entry 40.
    StoredPoll& stored = (*out)[out->size() - polls.size() + i];
    stored.activeEnergyKwh = counters.activeKwh;
    stored.reactiveEnergyKvarh = counters.reactiveKvarh;
    stored.unmeasuredSeconds = counters.unmeasuredSeconds;
  }
}

std::string IsoUtc(int64_t ms) {
  // The division drops the milliseconds, so the text names the whole second.
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string SummaryText(const StoreSummary& s) {
  char size[32];
  // A megabyte here is 1,000,000 bytes: 1,228,800 bytes print as "1.2 MB".
  std::snprintf(size, sizeof size, "%.1f MB", double(s.bytes) / 1e6);
  std::string text = std::string(size) + ", " + std::to_string(s.meters) +
                     " meter(s): " + std::to_string(s.rawPolls) + " raw poll(s)";
  // Zero stands for "none", so an empty tier gets no "from" part instead of a date in 1970.
  if (s.oldestRawMs) text += " from " + IsoUtc(s.oldestRawMs);
  text += ", " + std::to_string(s.minutes) + " minute aggregate(s)";
  if (s.oldestMinuteMs) text += " from " + IsoUtc(s.oldestMinuteMs);
  return text + ", " + std::to_string(s.intervals) + " energy interval(s)";
}

bool StoreReader::Open(const std::string& path, bool readOnly, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  readOnly_ = readOnly;
  // Meter ids belong to one file, so those of a file opened earlier must not survive.
  meters_.clear();
  // Neither flag set includes SQLITE_OPEN_CREATE, so a missing file is an error and is not made
  // here.
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!db_.Open(path, flags, error)) {
    *error = path + ": " + *error;
    return false;
  }
  // Set before CheckVersion, so that its reads too wait for a lock instead of failing at once.
  sqlite3_busy_timeout(db_.handle(), kBusyMs);
  bool fresh = false;
  std::string why;
  // A database without tables passes as fresh, which a writer could fill but a reader has no use
  // for, so both cases close the connection again.
  if (!CheckVersion(&db_, path, &fresh, &why) || fresh) {
    *error = fresh ? path + ": not a kt58 store (no tables)" : why;
    db_.Close();
    return false;
  }
  // In WAL mode FULL syncs the log at each commit, so a cursor saved here survives a power loss.
  return db_.Exec("PRAGMA synchronous=FULL", error);
}

void StoreReader::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  db_.Close();
}

// Ready: the connection is open and knows the file's meters and result keys.
bool StoreReader::Ready(std::string* error) {
  // Callers may come before Open or after Close; they get an error here instead of a query on a
  // closed connection.
  if (!db_.open()) {
    *error = "the store is not open";
    return false;
  }
  // The names are loaded on every call, so a meter or result key the writer has added since the
  // last read is known before its rows are turned into polls.
  return LoadNames(error);
}

// LoadNames: the meters and result keys, read again when a name is not yet known.
bool StoreReader::LoadNames(std::string* error) {
  // Both lists are built aside and moved in only once both queries have ended well, so a failure
  // halfway leaves the earlier names whole.
  std::vector<MeterRow> meters;
  Statement rows(&db_, "SELECT id, line, address, name FROM meters ORDER BY id");
  for (int step = rows.Step(); step != SQLITE_DONE; step = rows.Step()) {
    if (step != SQLITE_ROW) return db_.Fail(error);
    meters.push_back({rows.Int(0), rows.Text(1), rows.Text(3), static_cast<int>(rows.Int(2))});
  }
  std::vector<std::string> results;
  Statement keys(&db_, "SELECT id, key FROM results ORDER BY id");
  for (int step = keys.Step(); step != SQLITE_DONE; step = keys.Step()) {
    // Ids index the results vector directly, so the range check keeps a bad row from a negative
    // index or a huge resize; the vector never passes 256 entries.
    if (step != SQLITE_ROW || keys.Int(0) < 0 || keys.Int(0) > 255) return db_.Fail(error);
    // Gaps between ids become empty strings: ids 0 and 3 alone give four entries, with 1 and 2
    // empty. ResultKey treats those as unknown.
    results.resize(std::max<size_t>(results.size(), keys.Int(0) + 1));
    results[keys.Int(0)] = keys.Text(1);
  }
  meters_ = std::move(meters);
  results_ = std::move(results);
  return true;
}

// The pointer leads into meters_ and dies at the next LoadNames, so it may be used only within the
// call that holds mutex_.
const StoreReader::MeterRow* StoreReader::FindMeter(const std::string& name) const {
  for (const MeterRow& meter : meters_) {
    if (meter.name == name) return &meter;
  }
  return nullptr;
}

// Null for an id without a meters row; the callers then leave the line and name empty and the
// address 0 but still return the data.
const StoreReader::MeterRow* StoreReader::MeterOf(int64_t id) const {
  for (const MeterRow& meter : meters_) {
    if (meter.id == id) return &meter;
  }
  return nullptr;
}

// An id without a key still gets a readable result: 7 becomes "result_7".
std::string StoreReader::ResultKey(int64_t id) const {
  return id >= 0 && size_t(id) < results_.size() && !results_[id].empty()
             ? results_[id]
             : "result_" + std::to_string(id);
}

// Blocks: the polls of the raw blocks the query selects (columns first_position, minute_ms,
// meter, block), appended in the blocks' order.
bool StoreReader::Blocks(const char* sql, int64_t a, int64_t b, int64_t c,
                         std::vector<StoredPoll>* polls, std::string* error) {
  Statement rows(&db_, sql);
  // The values go to ?1, ?2 and ?3 in order; callers whose query uses fewer pass 0 for the rest.
  rows.Bind(1, a).Bind(2, b).Bind(3, c);
  BlockHeader header;
  std::vector<BlockPoll> decoded;
  for (int step = rows.Step(); step != SQLITE_DONE; step = rows.Step()) {
    if (step != SQLITE_ROW) return db_.Fail(error);
    // One damaged block ends the whole read with an error, though polls of the blocks before it
    // are already in the list.
    if (!DecodeBlock(rows.Text(3), &header, &decoded)) {
      *error = path_ + ": the raw block at position " + std::to_string(rows.Int(0)) + " is damaged";
      return false;
    }
    const MeterRow* meter = MeterOf(rows.Int(2));
    for (const BlockPoll& poll : decoded) {
      StoredPoll stored;
      stored.position = poll.position;
      stored.line = meter ? meter->line : "";
      stored.address = meter ? meter->address : 0;
      stored.meter = meter ? meter->name : "";
      stored.timeMs = poll.timeMs;
      stored.result = ResultKey(poll.result);
      // Only an "ok" poll has measured values; any other keeps StoredPoll's initial ones.
      if (poll.result == kOkResult) stored.values = poll.values;
      polls->push_back(stored);
    }
    // Must follow the loop above, since Replay fills in the counters of the entries just appended
    // at the end of the list.
    Replay(header, decoded, polls);
  }
  return true;
}

// Recent: the polls of the recent rows the query selects (every column of recent).
bool StoreReader::Recent(const char* sql, int64_t a, int64_t b, int64_t c,
                         std::vector<StoredPoll>* polls, std::string* error) {
  // Columns are read by number from a SELECT *, so this depends on the table's order: position,
  // meter, time, result, three counters, values. A column added or moved in the schema has to be
  // matched here.
  Statement rows(&db_, sql);
  rows.Bind(1, a).Bind(2, b).Bind(3, c);
  for (int step = rows.Step(); step != SQLITE_DONE; step = rows.Step()) {
    if (step != SQLITE_ROW) return db_.Fail(error);
    const MeterRow* meter = MeterOf(rows.Int(1));
    StoredPoll stored;
    stored.position = rows.Int(0);
    stored.line = meter ? meter->line : "";
    stored.address = meter ? meter->address : 0;
    stored.meter = meter ? meter->name : "";
    stored.timeMs = rows.Int(2);
    stored.result = ResultKey(rows.Int(3));
    // These counters were stored with the row, so no replay is needed as it is for blocks.
    stored.activeEnergyKwh = rows.Real(4);
    stored.reactiveEnergyKvarh = rows.Real(5);
    stored.unmeasuredSeconds = rows.Real(6);
    // The values are the raw bytes of the float array; a blob of another size is not copied, which
    // keeps memcpy within both buffers.
    const std::string values = rows.Text(7);
    if (values.size() == sizeof stored.values)
      std::memcpy(stored.values.data(), values.data(), values.size());
    polls->push_back(stored);
  }
  return true;
}

bool StoreReader::ReadPolls(const std::string& name, int64_t fromMs, int64_t toMs,
                            std::vector<StoredPoll>* polls, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  polls->clear();
  if (!Ready(error)) return false;
  const MeterRow* meter = FindMeter(name);
  if (!meter) return true;
  // Blocks are keyed by their minute's start, so the lower bound is rounded down: a span from
  // 12:00:30 needs the block of 12:00:00, which a plain comparison would miss.
  if (!Blocks("SELECT first_position, minute_ms, meter, block FROM raw WHERE minute_ms >= ?1"
              " AND minute_ms < ?2 AND meter = ?3 ORDER BY minute_ms, first_position",
              MinuteOf(fromMs), toMs, meter->id, polls, error) ||
      !Recent("SELECT * FROM recent WHERE time_ms >= ?1 AND time_ms < ?2 AND meter = ?3"
              " ORDER BY position",
              fromMs, toMs, meter->id, polls, error))
    return false;
  // Whole blocks were decoded, so polls outside the span at either end are dropped here: with a
  // span from 12:00:30, those of 12:00:00 to 12:00:29.
  polls->erase(
      std::remove_if(polls->begin(), polls->end(),
                     [&](const StoredPoll& p) { return p.timeMs < fromMs || p.timeMs >= toMs; }),
      polls->end());
  // Packed and recent polls were appended one table after the other, and a late poll may be out of
  // order; polls with equal times keep the order in which they were read.
  std::stable_sort(polls->begin(), polls->end(),
                   [](const StoredPoll& x, const StoredPoll& y) { return x.timeMs < y.timeMs; });
  return true;
}

bool StoreReader::OldestRawMs(const std::string& name, int64_t* ms, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *ms = 0;
  if (!Ready(error)) return false;
  const MeterRow* meter = FindMeter(name);
  if (!meter) return true;
  for (const char* sql : {"SELECT min(time_ms) FROM recent WHERE meter = ?",
                          "SELECT min(minute_ms) FROM raw WHERE meter = ?"}) {
    // min() over no rows still returns one row, holding NULL, so an empty table shows up as IsNull
    // and not as a missing row.
    Statement row(&db_, sql);
    if (row.Bind(1, meter->id).Step() != SQLITE_ROW) return db_.Fail(error);
    // The earlier of the two tables wins. For packed polls that is the minute's start: a poll at
    // 12:00:07 counts as 12:00:00.
    if (!row.IsNull(0) && (*ms == 0 || row.Int(0) < *ms)) *ms = row.Int(0);
  }
  return true;
}

// Minutes: the aggregates of the rows the query selects (minute_ms, meter, record).
bool StoreReader::Minutes(const char* sql, int64_t a, int64_t b, int64_t c,
                          std::vector<MinuteAggregate>* minutes, std::string* error) {
  Statement rows(&db_, sql);
  rows.Bind(1, a).Bind(2, b).Bind(3, c);
  for (int step = rows.Step(); step != SQLITE_DONE; step = rows.Step()) {
    if (step != SQLITE_ROW) return db_.Fail(error);
    MinuteAggregate minute;
    if (!DecodeMinute(rows.Text(2), &minute)) {
      *error = path_ + ": the minute aggregate at " + IsoUtc(rows.Int(0)) + " is damaged";
      return false;
    }
    // The meter and the minute come from the row's columns, not the record, and are set after the
    // decoding.
    const MeterRow* meter = MeterOf(rows.Int(1));
    minute.line = meter ? meter->line : "";
    minute.address = meter ? meter->address : 0;
    minute.meter = meter ? meter->name : "";
    minute.minuteMs = rows.Int(0);
    minutes->push_back(minute);
  }
  return true;
}

bool StoreReader::ReadMeterMinutes(const std::string& name, int64_t fromMs, int64_t toMs,
                                   std::vector<MinuteAggregate>* minutes, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  minutes->clear();
  if (!Ready(error)) return false;
  const MeterRow* meter = FindMeter(name);
  // The start is not rounded down as in ReadPolls: from 12:00:30 the first aggregate is that of
  // 12:01:00.
  return !meter || Minutes(
                       "SELECT minute_ms, meter, record FROM minutes WHERE minute_ms >= ?1"
                       " AND minute_ms < ?2 AND meter = ?3 ORDER BY minute_ms",
                       fromMs, toMs, meter->id, minutes, error);
}

bool StoreReader::ReadMinutes(int64_t fromMs, int64_t toMs, std::vector<MinuteAggregate>* minutes,
                              std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  minutes->clear();
  return Ready(error) && Minutes(
                             "SELECT minute_ms, meter, record FROM minutes WHERE minute_ms >= ?1"
                             " AND minute_ms < ?2 ORDER BY minute_ms, meter",
                             fromMs, toMs, 0, minutes, error);
}

bool StoreReader::ReadAfter(int64_t after, size_t max, std::vector<StoredPoll>* polls,
                            std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  polls->clear();
  if (!Ready(error)) return false;
  // a block holds positions up to its span above its first: those that may reach past after
  const int64_t span = Fact(&db_, "block_span", 0);
  // Gathered aside, so the caller's list stays empty when a query fails.
  std::vector<StoredPoll> found;
  // The lowest max positions of recent are enough, since no more than max polls are returned.
  if (!Recent("SELECT * FROM recent WHERE position > ?1 ORDER BY position LIMIT ?2", after,
              static_cast<int64_t>(max), 0, &found, error))
    return false;
  Statement blocks(&db_,
                   "SELECT first_position, minute_ms, meter, block FROM raw"
                   " WHERE first_position > ?1 ORDER BY first_position");
  // Positions run across all meters while a block holds one meter's, so a block may start below
  // after and end above it. With after 1000 and a span of 120, blocks from 880 on are read, and
  // one covering 900 to 1015 still gives its polls above 1000.
  blocks.Bind(1, after - span - 1);
  for (int step = blocks.Step(); step == SQLITE_ROW; step = blocks.Step()) {
    const int64_t first = blocks.Int(0);
    const size_t below = std::count_if(found.begin(), found.end(),
                                       [&](const StoredPoll& p) { return p.position < first; });
    // Blocks come by rising first position, so once max polls lie below this one's start, neither
    // it nor a later one can add a lower position. With max 3 and 1001 to 1003 found, a block
    // starting at 1010 ends the search before it is decoded.
    if (below >= max) break;
    if (!Blocks("SELECT first_position, minute_ms, meter, block FROM raw WHERE first_position = ?1",
                first, 0, 0, &found, error))
      return false;
    // Has to happen after each block, not once at the end: polls at or below after would count in
    // below and stop the search too early.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const StoredPoll& p) { return p.position <= after; }),
                found.end());
  }
  // Blocks of different meters overlap in position, so the order is made here, before the cut to
  // max; cutting first could drop a poll that a forwarder's cursor would then pass over.
  std::sort(found.begin(), found.end(),
            [](const StoredPoll& x, const StoredPoll& y) { return x.position < y.position; });
  if (found.size() > max) found.resize(max);
  *polls = std::move(found);
  return true;
}

int64_t StoreReader::Newest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is no error to return, so a closed store or a failed query reads as 0.
  if (!db_.open()) return 0;
  int64_t recent = 0;
  std::string error;
  if (!db_.Single("SELECT coalesce(max(position), 0) FROM recent", &recent, &error)) return 0;
  // recent empties as its minutes are packed; the last_position fact keeps the answer from falling
  // back to 0 then.
  return std::max(recent, Fact(&db_, "last_position", 0));
}

bool StoreReader::LoadCursor(const std::string& target, int64_t* position, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *position = 0;
  if (!Ready(error)) return false;
  Statement row(&db_, "SELECT position FROM cursors WHERE target = ?");
  const int step = row.Bind(1, target).Step();
  // A target without a row is no error: it keeps position 0, from which ReadAfter starts at the
  // oldest poll kept.
  if (step == SQLITE_ROW) *position = row.Int(0);
  return step == SQLITE_ROW || step == SQLITE_DONE || db_.Fail(error);
}

bool StoreReader::SaveCursor(const std::string& target, int64_t position, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused before any SQL runs, since this call writes to the file.
  if (readOnly_) {
    *error = path_ + ": opened read-only";
    return false;
  }
  if (!Ready(error)) return false;
  // One row per target: the first save inserts it and later ones overwrite it, even with a lower
  // position, so a cursor can be set back.
  Statement row(&db_,
                "INSERT INTO cursors(target, position) VALUES(?1, ?2)"
                " ON CONFLICT(target) DO UPDATE SET position = excluded.position");
  return row.Bind(1, target).Bind(2, position).Step() == SQLITE_DONE || db_.Fail(error);
}

bool StoreReader::ReadIntervals(const std::string& name, int64_t fromMs, int64_t toMs,
                                std::vector<EnergyInterval>* intervals, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  intervals->clear();
  if (!Ready(error)) return false;
  const MeterRow* meter = FindMeter(name);
  if (!meter) return true;
  // Selected by the interval's start: from 12:10, the interval that began at 12:00 is left out and
  // 12:15 is the first.
  Statement rows(&db_,
                 "SELECT start_ms, active_kwh, reactive_kvarh, measured_ms FROM energy"
                 " WHERE start_ms >= ?1 AND start_ms < ?2 AND meter = ?3 ORDER BY start_ms");
  rows.Bind(1, fromMs).Bind(2, toMs).Bind(3, meter->id);
  for (int step = rows.Step(); step != SQLITE_DONE; step = rows.Step()) {
    if (step != SQLITE_ROW) return db_.Fail(error);
    intervals->push_back({rows.Int(0), rows.Real(1), rows.Real(2), rows.Int(3)});
  }
  return true;
}

bool StoreReader::ReadCounters(const std::string& name, EnergyCounters* counters,
                               std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *counters = EnergyCounters();
  if (!Ready(error)) return false;
  const MeterRow* meter = FindMeter(name);
  if (!meter) return true;
  // Column 0 is the meter; columns 1 to 7 fill EnergyCounters by position, so the table's column
  // order and the struct's member order must change together.
  Statement row(&db_, "SELECT * FROM counters WHERE meter = ?");
  const int step = row.Bind(1, meter->id).Step();
  if (step == SQLITE_ROW)
    *counters = {row.Real(1),     row.Real(2), row.Real(3), row.Int(4),
                 row.Int(5) != 0, row.Real(6), row.Real(7)};
  // A known meter without a counters row returns true with the counters in their initial state.
  return step == SQLITE_ROW || step == SQLITE_DONE || db_.Fail(error);
}

bool StoreReader::MeterNames(std::vector<std::string>* names, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  names->clear();
  if (!Ready(error)) return false;
  // In id order, as LoadNames reads them.
  for (const MeterRow& meter : meters_) names->push_back(meter.name);
  return true;
}

bool StoreReader::Summary(StoreSummary* s, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *s = StoreSummary();
  int64_t pages = 0, size = 0, recent = 0;
  // The chain stops at the first failing query. The assignments inside it end in ", true" so that
  // a value of 0 does not stop it as well. The size is pages times page size: 300 pages of 4096
  // bytes give 1,228,800. Packed polls are summed from the raw table's polls column, without
  // decoding a block, and the recent rows are added.
  return Ready(error) && db_.Single("PRAGMA page_count", &pages, error) &&
         db_.Single("PRAGMA page_size", &size, error) && (s->bytes = pages * size, true) &&
         db_.Single("SELECT count(*) FROM recent", &recent, error) &&
         db_.Single("SELECT coalesce(sum(polls), 0) FROM raw", &s->rawPolls, error) &&
         (s->rawPolls += recent, true) &&
         db_.Single("SELECT coalesce(min(minute_ms), 0) FROM raw", &s->oldestRawMs, error) &&
         db_.Single("SELECT count(*) FROM minutes", &s->minutes, error) &&
         db_.Single("SELECT coalesce(min(minute_ms), 0) FROM minutes", &s->oldestMinuteMs, error) &&
         db_.Single("SELECT count(*) FROM energy", &s->intervals, error) &&
         db_.Single("SELECT count(*) FROM meters", &s->meters, error);
}

bool StoreReader::Reach(StoreReach* reach, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *reach = StoreReach();
  int64_t recent = 0;
  if (!Ready(error) ||
      !db_.Single("SELECT coalesce(min(minute_ms), 0) FROM raw", &reach->rawMs, error) ||
      !db_.Single("SELECT coalesce(min(time_ms), 0) FROM recent", &recent, error) ||
      !db_.Single("SELECT coalesce(min(minute_ms), 0) FROM minutes", &reach->minuteMs, error) ||
      !db_.Single("SELECT coalesce(min(start_ms), 0) FROM energy", &reach->intervalMs, error))
    return false;
  // Zero means an empty table, so it must not win as the smaller time: with no blocks and a recent
  // poll at 5000 the result is 5000, and with blocks but no recent polls rawMs stays as it is.
  if (recent != 0 && (reach->rawMs == 0 || recent < reach->rawMs)) reach->rawMs = recent;
  return true;
}

}  // namespace store
