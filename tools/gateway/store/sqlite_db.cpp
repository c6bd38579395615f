// SQLite connections and statements.
#include "tools/gateway/store/sqlite_db.h"

namespace store {

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

// Members initialise in declaration order, so statement_ is already set when cache_ tests it. If
// the SQL does not prepare, cache_ stays null and the destructor finalizes a null pointer, which
// does nothing. Only the pointer to sql is kept, so the text must outlive the statement.
Statement::Statement(Database* db, const char* sql)
    : statement_(db->Take(sql)), cache_(statement_ ? db : nullptr), sql_(sql) {}

Statement::~Statement() {
  if (cache_ != nullptr)
    cache_->Give(sql_, statement_);
  else
    sqlite3_finalize(statement_);
}

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  sqlite3_bind_double(statement_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a caller may pass a temporary.
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlob(int index, const std::string& bytes) {
  sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(statement_, index);
  return *this;
}

int Statement::Step() {
  if (!statement_) return SQLITE_ERROR;
  const int result = sqlite3_step(statement_);
  // Anything but a row ends the run; the reset lets a loop bind and step the same statement again.
  // Bindings survive it.
  if (result != SQLITE_ROW) sqlite3_reset(statement_);
  return result;
}

std::string Statement::Text(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string(static_cast<const char*>(bytes), size) : std::string();
}

bool Database::Open(const std::string& path, int flags, std::string* error) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) == SQLITE_OK) {
    // Failures then carry extended codes, which code() masks back: 266 (SQLITE_IOERR_READ) & 0xFF
    // gives 10, SQLITE_IOERR.
    sqlite3_extended_result_codes(db_, 1);
    return true;
  }
  // The message lives in the connection, so it is read before Close drops it.
  Fail(error);
  Close();
  return false;
}

void Database::Close() {
  for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
  cache_.clear();
  // With statements still out, close_v2 defers freeing the connection until the last one is
  // finalized, so Give can still ask such a statement for its handle.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Database::Take(const char* sql) {
  const auto cached = cache_.find(sql);
  if (cached != cache_.end()) {
    sqlite3_stmt* statement = cached->second;
    // Leaving the cache while in use keeps a nested query of the same text from resetting this
    // one.
    cache_.erase(cached);
    return statement;
  }
  sqlite3_stmt* statement = nullptr;
  if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

void Database::Give(const char* sql, sqlite3_stmt* statement) {
  if (db_ == nullptr || sqlite3_db_handle(statement) != db_) {  // the connection closed since
    sqlite3_finalize(statement);
    return;
  }
  sqlite3_reset(statement);
  // Drops the old values, so the next user starts with every parameter NULL.
  sqlite3_clear_bindings(statement);
  cache_.emplace(sql, statement);
}

bool Database::Exec(const std::string& sql, std::string* error) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK || Fail(error);
}

bool Database::Single(const std::string& sql, int64_t* value, std::string* error) {
  Statement statement(this, sql.c_str());
  if (!statement.ok() || statement.Step() != SQLITE_ROW) return Fail(error);
  *value = statement.Int(0);
  return true;
}

bool Database::Fail(std::string* error) const {
  *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
  return false;
}

}  // namespace store
