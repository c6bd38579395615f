// The store's tables and the check of their version.
#include "tools/gateway/store/store_schema.h"

#include "tools/gateway/store/store_reader.h"

namespace store {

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
    " record BLOB NOT NULL, PRIMARY KEY(minute_ms, meter)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS energy(start_ms INTEGER NOT NULL, meter INTEGER NOT NULL,"
    " active_kwh REAL NOT NULL, reactive_kvarh REAL NOT NULL, measured_ms INTEGER NOT NULL,"
    " PRIMARY KEY(start_ms, meter)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS counters(meter INTEGER PRIMARY KEY, active_kwh REAL NOT NULL,"
    " reactive_kvarh REAL NOT NULL, unmeasured_s REAL NOT NULL, last_ms INTEGER NOT NULL,"
    " last_ok INTEGER NOT NULL, last_kw REAL NOT NULL, last_kvar REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cursors(target TEXT PRIMARY KEY, position INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS facts(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO results(id, key) VALUES(0, 'ok');";

bool CheckVersion(Database* db, const std::string& path, bool* fresh, std::string* error) {
  int64_t version = 0, tables = 0;
  if (!db->Single("PRAGMA user_version", &version, error) ||
      !db->Single("SELECT count(*) FROM sqlite_master", &tables, error))
    return false;
  *fresh = tables == 0;
  if (version > kSchemaVersion) {
    *error = path + ": schema version " + std::to_string(version) + " is newer than this kt58's " +
             std::to_string(kSchemaVersion) + "; a newer kt58 wrote it";
    return false;
  }
  if (!*fresh && version != kSchemaVersion) {
    *error = path + ": not a kt58 store (schema version " + std::to_string(version) + ")";
    return false;
  }
  return true;
}

int64_t Fact(Database* db, const char* key, int64_t fallback) {
  Statement statement(db, "SELECT value FROM facts WHERE key = ?");
  if (!statement.ok() || statement.Bind(1, std::string(key)).Step() != SQLITE_ROW) return fallback;
  return statement.Int(0);
}

}  // namespace store
