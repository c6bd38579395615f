// The store's tables and the check of their version.
#include "tools/gateway/store/store_schema.h"

#include "tools/gateway/store/store_reader.h"

namespace store {

// Builds the store's tables, decides from two SQLite queries whether a file may be used, moves
// version 1 files to the present layout and looks up single figures. The version that CheckVersion
// finds is what UpgradeSchema takes to choose its work. The table script skips whatever already
// exists, so it can run again on a filled store, but for the same reason it cannot re-key an old
// minutes table; that takes UpgradeSchema.
const char kSchemaSql[] =
    "CREATE TABLE IF NOT EXISTS meters(id INTEGER PRIMARY KEY, line TEXT NOT NULL,"
    " address INTEGER NOT NULL, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS results(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS recent(position INTEGER PRIMARY KEY, meter INTEGER NOT NULL,"
    " time_ms INTEGER NOT NULL, result INTEGER NOT NULL, active_kwh REAL NOT NULL,"
    " reactive_kvarh REAL NOT NULL, unmeasured_s REAL NOT NULL, vals BLOB);"
    "CREATE TABLE IF NOT EXISTS raw(first_position INTEGER PRIMARY KEY,"
    " last_position INTEGER NOT NULL, minute_ms INTEGER NOT NULL, meter INTEGER NOT NULL,"
    " polls INTEGER NOT NULL, block BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS raw_minute ON raw(minute_ms, meter);"
    "CREATE TABLE IF NOT EXISTS minutes(minute_ms INTEGER NOT NULL, meter INTEGER NOT NULL,"
    " record BLOB NOT NULL, PRIMARY KEY(meter, minute_ms)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS minutes_time ON minutes(minute_ms);"
    "CREATE TABLE IF NOT EXISTS energy(start_ms INTEGER NOT NULL, meter INTEGER NOT NULL,"
    " active_kwh REAL NOT NULL, reactive_kvarh REAL NOT NULL, measured_ms INTEGER NOT NULL,"
    " PRIMARY KEY(start_ms, meter)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS counters(meter INTEGER PRIMARY KEY, active_kwh REAL NOT NULL,"
    " reactive_kvarh REAL NOT NULL, unmeasured_s REAL NOT NULL, last_ms INTEGER NOT NULL,"
    " last_ok INTEGER NOT NULL, last_kw REAL NOT NULL, last_kvar REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cursors(target TEXT PRIMARY KEY, position INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS facts(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO results(id, key) VALUES(0, 'ok');";

// Once both queries succeed, *fresh and *version are set even if the file is then refused; a
// failed query leaves them untouched. An empty file at version 0 passes as fresh.
bool CheckVersion(Database* db, const std::string& path, bool* fresh, std::string* error,
                  int64_t* version) {
  int64_t found = 0, tables = 0;
  if (!db->Single("PRAGMA user_version", &found, error) ||
      !db->Single("SELECT count(*) FROM sqlite_master", &tables, error))
    return false;
  *fresh = tables == 0;
  if (version != nullptr) *version = found;
  // Tested before the fresh case, so a file with a newer version is refused even when it holds no
  // tables.
  if (found > kSchemaVersion) {
    *error = path + ": schema version " + std::to_string(found) + " is newer than this kt58's " +
             std::to_string(kSchemaVersion) + "; a newer kt58 wrote it";
    return false;
  }
  // SQLite's user_version is 0 until something sets it, so tables at version 0 mean another
  // program's database.
  if (!*fresh && found < 1) {
    *error = path + ": not a kt58 store (schema version " + std::to_string(found) + ")";
    return false;
  }
  return true;
}

// UpgradeSchema: version 1 kept the minutes by (minute_ms, meter): one meter's minutes of a
// day lay on as many pages as the day has minutes. They are copied into the table by (meter,
// minute_ms) a day at a time, each day's old rows removed as it goes, so that the file takes
// their pages again rather than growing by the tier; in one transaction with the version.
bool UpgradeSchema(Database* db, int64_t version, std::string* error) {
  if (version != 1) return true;
  // IMMEDIATE takes the write lock at once, so no other connection can add minutes between the
  // passes.
  if (!db->Exec("BEGIN IMMEDIATE;"
                "CREATE TABLE minutes_by_meter(minute_ms INTEGER NOT NULL, meter INTEGER NOT NULL,"
                " record BLOB NOT NULL, PRIMARY KEY(meter, minute_ms)) WITHOUT ROWID",
                error))
    return false;
  bool ok = true;
  for (;;) {
    // min() gives one row even on an empty table, with NULL in it: no row is an error, NULL is the
    // end of the copying.
    Statement oldest(db, "SELECT min(minute_ms) FROM minutes");
    if (oldest.Step() != SQLITE_ROW) {
      ok = db->Fail(error);
      break;
    }
    if (oldest.IsNull(0)) break;
    // The day runs from the oldest row, not from midnight: with 1000 the pass moves rows below
    // 86401000, and a row at 86401000 waits for the next. Gaps cost no passes, and each pass
    // removes at least the oldest row, so the loop ends.
    const int64_t end = oldest.Int(0) + 86400000;
    Statement copy(db,
                   "INSERT INTO minutes_by_meter SELECT minute_ms, meter, record FROM minutes"
                   " WHERE minute_ms < ?1");
    Statement remove(db, "DELETE FROM minutes WHERE minute_ms < ?1");
    // The delete runs only once the copy has finished.
    if (copy.Bind(1, end).Step() != SQLITE_DONE || remove.Bind(1, end).Step() != SQLITE_DONE) {
      ok = db->Fail(error);
      break;
    }
  }
  std::string ignored;
  // Dropping the old table drops its index too, which frees the name minutes_time.
  if (ok && db->Exec("DROP TABLE minutes; ALTER TABLE minutes_by_meter RENAME TO minutes;"
                     "CREATE INDEX minutes_time ON minutes(minute_ms); PRAGMA user_version = 2;"
                     "COMMIT",
                     error))
    return true;
  // The rollback's own error goes to ignored, so *error keeps the first failure.
  db->Exec("ROLLBACK", &ignored);
  return false;
}

int64_t Fact(Database* db, const char* key, int64_t fallback) {
  Statement statement(db, "SELECT value FROM facts WHERE key = ?");
  // A failed query and a missing key both give the fallback, so the caller cannot tell them apart.
  if (!statement.ok() || statement.Bind(1, std::string(key)).Step() != SQLITE_ROW) return fallback;
  return statement.Int(0);
}

}  // namespace store
