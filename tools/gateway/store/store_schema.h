// The store file's tables, and the check of its version that readers and the writer share.
//   meters    a meter's id, line, address and name (ids are kept by name)
//   results   the result keys by id; "ok" is 0
//   recent    each poll of the last minutes, one row each, until its minute is packed
//   raw       a meter's polls of one minute as one compressed block (block_codec.h), keyed by
//             the block's first position
//   minutes   a meter's one-minute aggregate of each register, kept by meter and minute (a
//             meter's trend over weeks reads pages of its own), and indexed by minute
//   energy    a meter's 15-minute energy intervals
//   counters  a meter's energy counters as of its last poll kept
//   cursors   each forward target's last acknowledged position
//   facts     the file's own figures: the newest position packed, the widest block's span
#pragma once

#include <string>

#include "tools/gateway/store/sqlite_db.h"

namespace store {

// kSchemaSql: the tables, made when missing.
extern const char kSchemaSql[];

// CheckVersion: the file's PRAGMA user_version (into *version when given); one newer than
// kSchemaVersion is refused by name ("PATH: schema version 7 is newer than this kt58's 2"), and
// so is a file of tables without a version. *fresh: a file with no tables. An older version is
// read as it is (its tables answer the same queries) until a writer upgrades it.
bool CheckVersion(Database* db, const std::string& path, bool* fresh, std::string* error,
                  int64_t* version = nullptr);

// UpgradeSchema: a file of an older version brought to kSchemaVersion, in one transaction; a
// file of this version is left as it is.
bool UpgradeSchema(Database* db, int64_t version, std::string* error);

// Fact: a figure of the facts table; fallback when it is not there.
int64_t Fact(Database* db, const char* key, int64_t fallback);

}  // namespace store
