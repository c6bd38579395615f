// SiteReader's checks of a table's keys and values, each failure named by file, line and key.
#include "tools/gateway/site/site_reader.h"

namespace gateway {

// Checks single keys of a TOML table and copies their values out. Each check returns true to go
// on; a failure goes through Fail, which writes error_ and returns false, so callers can chain
// checks and stop at the first false. A later Fail would overwrite the earlier message. An
// optional key that is absent passes and leaves the caller's value, and so its default, as it was.
// LineOption and Area read their text through String and then add rules of their own.
bool SiteReader::Fail(const toml::node* at, const std::string& key, const std::string& why) {
  const auto line = at != nullptr ? at->source().begin.line : 0;
  error_ = name_ + (line > 0 ? ":" + std::to_string(line) : "") + ": " + key + ": " + why;
  return false;
}

bool SiteReader::OnlyKeys(const toml::table& table, const std::string& path,
                          const std::vector<const char*>& keys) {
  for (const auto& [key, node] : table) {
    bool known = false;
    std::string list;
    // The loop does not stop at a match, since the message needs the full list of known keys.
    for (const char* allowed : keys) {
      known = known || key.str() == allowed;
      list += (list.empty() ? "" : ", ") + std::string(allowed);
    }
    if (!known)
      return Fail(&node, path + std::string(key.str()), "unknown key (known: " + list + ")");
  }
  return true;
}

bool SiteReader::String(const toml::table& table, const std::string& path, const char* key,
                        std::string* value, bool required) {
  const toml::node* node = table.get(key);
  // A missing key has no node of its own, so the error takes the line of the table.
  if (node == nullptr) return !required || Fail(&table, path + key, "missing");
  if (!node->is_string()) return Fail(node, path + key, "wants a string");
  *value = node->as_string()->get();
  // A TOML string can hold a NUL as an escape. LineOption hands its text on through c_str(), where
  // a NUL would cut it short unnoticed.
  if (value->find('\0') != std::string::npos) return Fail(node, path + key, "holds a NUL");
  return true;
}

bool SiteReader::Integer(const toml::table& table, const std::string& path, const char* key,
                         long long low, long long high, long long* value, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return !required || Fail(&table, path + key, "missing");
  if (!node->is_integer()) return Fail(node, path + key, "wants a whole number");
  const long long number = node->as_integer()->get();
  // Both bounds are allowed: with 1 to 10, 10 passes and 11 fails. *value is written only after
  // this check, so a refused number never reaches it.
  if (number < low || number > high) {
    return Fail(node, path + key,
                std::to_string(number) + " is not from " + std::to_string(low) + " to " +
                    std::to_string(high));
  }
  *value = number;
  return true;
}

// Numbers and strings both end up as text, 5 as "5", because the row's setter takes text. The
// setter then judges the value, and its reason becomes the error.
bool SiteReader::LineOption(const toml::table& table, const LineOptionRow& row, LineOptions* line) {
  const std::string key = std::string("line.") + row.siteKey;
  const toml::node* node = table.get(row.siteKey);
  if (node == nullptr) return !row.required || Fail(&table, key, "missing");
  std::string text;
  // This has to come before as_integer() is dereferenced, which gives null for a node of another
  // type.
  if (row.number && !node->is_integer()) return Fail(node, key, "wants a whole number");
  if (row.number) text = std::to_string(node->as_integer()->get());
  // The key is known to be present here, so String is not asked to require it.
  if (!row.number && !String(table, "line.", row.siteKey, &text, false)) return false;
  if (text.empty()) return !row.required || Fail(node, key, "is empty");
  std::string why;
  return row.spec.set(text.c_str(), line, &why) || Fail(node, key, why);
}
bool SiteReader::Boolean(const toml::table& table, const std::string& path, const char* key,
                         bool* value) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_boolean()) return Fail(node, path + key, "wants true or false");
  *value = node->as_boolean()->get();
  return true;
}

// Area: an optional area name: any script, 1 to 64 bytes, its text as CheckNameText wants it.
bool SiteReader::Area(const toml::table& table, const std::string& path, std::string* area) {
  if (!String(table, path, "area", area, false)) return false;
  // String returns true for an absent key as well as for an empty string. Looking the node up
  // again tells them apart: absent is fine, empty is an error.
  const toml::node* node = table.get("area");
  if (node == nullptr) return true;
  if (area->empty() || area->size() > kMaxNameBytes)
    return Fail(node, path + "area", "wants 1 to 64 bytes");
  std::string why;
  return CheckNameText(*area, &why) || Fail(node, path + "area", why);
}

}  // namespace gateway
