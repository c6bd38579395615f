// A thin hold on SQLite for the store: a connection that closes itself, and statements that
// bind, step and read their columns by index. Every failure is returned with SQLite's own
// words and its primary result code, so that the store can tell a full disk from a corrupt file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace store {

class Database;

// Statement: one prepared statement of a Database; finalized when it goes, or, when taken
// from the Database's cache, reset and given back to it, so that a query run again and again
// (a forwarder's reads, the API's) is prepared once.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const char* sql);
  Statement(Database* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, double value);
  Statement& Bind(int index, const std::string& text);
  Statement& BindBlob(int index, const std::string& bytes);
  Statement& BindNull(int index);
  // Step: SQLITE_ROW, SQLITE_DONE, or the failure's code.
  int Step();
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Text(int column) const;
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* statement_ = nullptr;
  Database* cache_ = nullptr;  // the connection whose cache it came from; null: its own
  const char* sql_ = nullptr;
};

// Database: one connection.
class Database {
 public:
  Database() = default;
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Open: with SQLite's flags (SQLITE_OPEN_READONLY, ...); false with *error.
  bool Open(const std::string& path, int flags, std::string* error);
  void Close();
  bool open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Exec: statements without rows; false with *error.
  bool Exec(const std::string& sql, std::string* error);
  // Single: the first column of the statement's first row as an integer; false with *error.
  bool Single(const std::string& sql, int64_t* value, std::string* error);
  // Fail: the connection's last failure as text, with *error set to it; always false.
  bool Fail(std::string* error) const;
  // code: the primary result code of the last failure (SQLITE_FULL, SQLITE_CORRUPT, ...).
  int code() const { return db_ ? sqlite3_errcode(db_) & 0xFF : SQLITE_CANTOPEN; }

  // Take: a prepared statement of sql, from the cache or new; null when it does not prepare.
  // One in use is not in the cache, so a query may run inside another of the same text.
  sqlite3_stmt* Take(const char* sql);
  // Give: a statement that Take gave, reset, back to the cache.
  void Give(const char* sql, sqlite3_stmt* statement);

 private:
  sqlite3* db_ = nullptr;
  std::unordered_multimap<std::string, sqlite3_stmt*> cache_;  // by the SQL's text
};

// Damaged: whether a result code says that the file is not a sound database.
inline bool Damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace store
