// Reading and checking the [[forward]] tables.
#include "tools/gateway/site/forward_config.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "tools/gateway/site/site_config.h"
#include "tools/poll/register_glossary.h"

namespace forward {
namespace {

// The refusals in Labels and Read spell out 16, 256 and 64 in their text, so a changed limit needs
// its message changed as well.
constexpr size_t kMaxLabels = 16;
constexpr size_t kMaxValueBytes = 256;
constexpr size_t kMaxNameBytes = 64;

// Setting: one whole-number key, its bounds and where it goes.
struct Setting {
  const char* key;
  long long low;
  long long high;
  // A pointer to member lets the one loop in Numbers check and store every whole-number key.
  long long ForwardTarget::*value;
};

// Both bounds are allowed values. OnlyKeys takes its known names from these rows too, so a new row
// is at once accepted, checked and stored.
const Setting kSettings[] = {
    {"timeout_ms", 100, 600000, &ForwardTarget::timeoutMs},
    {"batch_polls", 1, 100000, &ForwardTarget::batchPolls},
    {"backlog_rate", 1, 1000000, &ForwardTarget::backlogRate},
    {"flush_ms", 100, 10000, &ForwardTarget::flushMs},
};

// This list only makes the names known to OnlyKeys. Each value is fetched by its own String call
// in Read or Url; a name added here alone would be accepted and then ignored.
const char* const kStrings[] = {
    "name", "kind", "url", "ca_file", "user", "password_file", "bearer_token_file"};

// TableReader: one [[forward]] table; the first error ends it.
class TableReader {
 public:
  TableReader(const std::string& name, std::string* error) : name_(name), error_(error) {}
  bool Read(const toml::table& table, ForwardTarget* target);

 private:
  bool Fail(const toml::node* at, const std::string& key, const std::string& why) {
    const auto line = at != nullptr ? at->source().begin.line : 0;
    *error_ =
        name_ + (line > 0 ? ":" + std::to_string(line) : "") + ": forward." + key + ": " + why;
    return false;
  }
  bool OnlyKeys(const toml::table& table);
  bool String(const toml::table& table, const char* key, std::string* value);
  bool Url(const toml::table& table, ForwardTarget* target);
  bool Credentials(const toml::table& table, const ForwardTarget& target);
  bool Labels(const toml::table& table, ForwardTarget* target);
  bool Keys(const toml::table& table, ForwardTarget* target);
  bool Numbers(const toml::table& table, ForwardTarget* target);

  std::string name_;
  std::string* error_;
};

// Read calls this before it looks at any value, so a misspelt optional key is reported with the
// known names instead of quietly leaving its default in force.
bool TableReader::OnlyKeys(const toml::table& table) {
  std::vector<std::string> known(std::begin(kStrings), std::end(kStrings));
  known.insert(known.end(), {"external_labels", "keys"});
  for (const Setting& setting : kSettings) known.push_back(setting.key);
  for (const auto& [key, node] : table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    std::string list;
    for (const std::string& one : known) list += (list.empty() ? "" : ", ") + one;
    return Fail(&node, std::string(key.str()), "unknown key (known: " + list + ")");
  }
  return true;
}

// An absent key is a success and leaves *value as it was; a caller that must have the key tests
// for it separately, as Url does.
bool TableReader::String(const toml::table& table, const char* key, std::string* value) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_string()) return Fail(node, key, "wants a string");
  *value = node->as_string()->get();
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
  // and so count as below 0x20.
  for (char c : *value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(node, key, "holds a control character");
  return true;
}

// Url: http:// or https:// and a host; credentials in it are refused, never repeated.
bool TableReader::Url(const toml::table& table, ForwardTarget* target) {
  if (table.get("url") == nullptr) return Fail(&table, "url", "missing");
  if (!String(table, "url", &target->url)) return false;
  const std::string& url = target->url;
  const bool tls = url.rfind("https://", 0) == 0;
  if (!tls && url.rfind("http://", 0) != 0)
    return Fail(table.get("url"), "url", "wants http://HOST[:PORT]/PATH or https://...");
  const size_t start = url.find("//") + 2;
  const std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (authority.find('@') != std::string::npos)
    return Fail(table.get("url"), "url",
                "holds a user or password: give user and password_file, or bearer_token_file");
  if (authority.empty() || url.find(' ') != std::string::npos)
    return Fail(table.get("url"), "url", "wants a host");
  if (!String(table, "ca_file", &target->caFile)) return false;
  if (!target->caFile.empty() && !tls)
    return Fail(table.get("ca_file"), "ca_file", "wants an https:// url");
  return true;
}

// Credentials: basic auth (user with password_file) or a bearer token, each file readable.
bool TableReader::Credentials(const toml::table& table, const ForwardTarget& target) {
  // True when exactly one of the two is given. The error names the absent one: a user alone is
  // reported under password_file.
  if (!target.user.empty() != !target.passwordFile.empty())
    return Fail(&table, target.user.empty() ? "user" : "password_file",
                "user and password_file go together");
  // Testing the user is enough: the check above has made sure that a password_file never comes
  // without one.
  if (!target.user.empty() && !target.bearerTokenFile.empty())
    return Fail(table.get("bearer_token_file"), "bearer_token_file",
                "give user and password_file or this, not both");
  // The secret is read only to find an unusable file while the configuration is being checked; it
  // is dropped here, and the target keeps just the path.
  for (const char* key : {"password_file", "bearer_token_file"}) {
    const std::string& path = key[0] == 'p' ? target.passwordFile : target.bearerTokenFile;
    std::string secret, why;
    if (!path.empty() && !gateway::ReadPasswordFile(path, &secret, &why))
      return Fail(table.get(key), key, why);
  }
  return true;
}

// Prometheus keeps names that begin with "__" for its own use, and its label names cannot begin
// with a digit.
bool LabelName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || std::isdigit(name[0]) ||
      name.rfind("__", 0) == 0)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool TableReader::Labels(const toml::table& table, ForwardTarget* target) {
  const toml::node* node = table.get("external_labels");
  if (node == nullptr) return true;
  if (!node->is_table()) return Fail(node, "external_labels", "wants a table of strings");
  const toml::table& labels = *node->as_table();
  if (labels.size() > kMaxLabels) return Fail(node, "external_labels", "at most 16 labels");
  for (const auto& [key, value] : labels) {
    const std::string name(key.str());
    const std::string at = "external_labels." + name;
    // "gateway" is allowed here on purpose: a site that sets it keeps its own value, as
    // CompleteForwardTargets adds the label only where none is present.
    if (!LabelName(name) || name == "line" || name == "address" || name == "meter")
      return Fail(&value, at,
                  "not a label name of ours (letters, digits, '_'; not line, address or meter)");
    if (!value.is_string()) return Fail(&value, at, "wants a string");
    const std::string text = value.as_string()->get();
    if (text.empty() || text.size() > kMaxValueBytes ||
        std::any_of(text.begin(), text.end(), [](char c) { return c >= 0 && c < 0x20; }))
      return Fail(&value, at, "wants 1 to 256 bytes, no control character");
    // No search for duplicates is needed, unlike in Keys: a TOML table cannot hold the same key
    // twice.
    target->externalLabels.emplace_back(name, text);
  }
  return true;
}

// Without the key target->keys stays empty, which ForwardPlanText words as every register and the
// energy counters. An empty list is therefore refused, or it would mean everything instead of
// nothing.
bool TableReader::Keys(const toml::table& table, ForwardTarget* target) {
  const toml::node* node = table.get("keys");
  if (node == nullptr) return true;
  if (!node->is_array() || node->as_array()->empty())
    return Fail(node, "keys", "wants a list of register keys and energy keys");
  for (const toml::node& key : *node->as_array()) {
    if (!key.is_string()) return Fail(&key, "keys", "wants strings");
    const std::string text = key.as_string()->get();
    if (!IsForwardKey(text))
      return Fail(&key, "keys",
                  "'" + text +
                      "' is not a register key, active_energy, "
                      "reactive_energy or energy_unmeasured");
    if (std::find(target->keys.begin(), target->keys.end(), text) != target->keys.end())
      return Fail(&key, "keys", "'" + text + "' twice");
    target->keys.push_back(text);
  }
  return true;
}

bool TableReader::Numbers(const toml::table& table, ForwardTarget* target) {
  for (const Setting& setting : kSettings) {
    const toml::node* node = table.get(setting.key);
    if (node == nullptr) continue;
    // A TOML float is refused even when it is whole: 5000 passes, 5000.0 does not.
    if (!node->is_integer()) return Fail(node, setting.key, "wants a whole number");
    const long long number = node->as_integer()->get();
    if (number < setting.low || number > setting.high)
      return Fail(node, setting.key,
                  std::to_string(number) + " is not from " + std::to_string(setting.low) + " to " +
                      std::to_string(setting.high));
    // The dot binds tighter than ->*, so this picks the member that setting.value points to, in
    // *target.
    target->*setting.value = number;
  }
  return true;
}

// The steps are chained so that the first failure ends the reading and its message stays in
// *error. Credentials compares the user and the file paths, so it has to come after the String
// calls that fill them.
bool TableReader::Read(const toml::table& table, ForwardTarget* target) {
  // Kept for CompleteForwardTargets, which reports a duplicate name when the TOML node is no
  // longer at hand.
  target->sourceLine = static_cast<int>(table.source().begin.line);
  std::string kind;
  if (!OnlyKeys(table) || !String(table, "kind", &kind)) return false;
  // An absent kind is still the empty string here and fails this test too; the error then points
  // at the table, for want of a node of its own.
  if (kind != "remote_write" && kind != "influx")
    return Fail(table.get("kind") ? table.get("kind") : &table, "kind",
                "wants \"remote_write\" or \"influx\"");
  target->kind = kind == "influx" ? ForwardKind::kInflux : ForwardKind::kRemoteWrite;
  if (!String(table, "name", &target->name) || !Url(table, target) ||
      !String(table, "user", &target->user) ||
      !String(table, "password_file", &target->passwordFile) ||
      !String(table, "bearer_token_file", &target->bearerTokenFile))
    return false;
  // An absent name passes and is filled in later with the url. As a given name has no '/' and
  // every url has "//", a given name can never equal such a default.
  if (table.get("name") != nullptr &&
      (target->name.empty() || target->name.size() > kMaxNameBytes ||
       target->name.find('/') != std::string::npos))
    return Fail(table.get("name"), "name", "wants 1 to 64 bytes, no '/'");
  return Credentials(table, *target) && Labels(table, target) && Keys(table, target) &&
         Numbers(table, target);
}

}  // namespace

bool IsForwardKey(const std::string& key) {
  if (FindRegisterKey(key.c_str()) >= 0) return true;
  for (const char* energy : kEnergyKeys)
    if (key == energy) return true;
  return false;
}

// Targets are appended as they are read: when the third table fails, the first two are already in
// *targets, so the caller should not use the list after a false.
bool ReadForwardTables(const toml::node& node, const std::string& name,
                       std::vector<ForwardTarget>* targets, std::string* error) {
  // This check also guarantees that as_table() in the loop below is not null.
  if (!node.is_array_of_tables() || node.as_array()->empty()) {
    *error = name + ":" + std::to_string(node.source().begin.line) +
             ": forward: wants [[forward]] tables";
    return false;
  }
  for (const toml::node& table : *node.as_array()) {
    ForwardTarget target;
    if (!TableReader(name, error).Read(*table.as_table(), &target)) return false;
    targets->push_back(target);
  }
  return true;
}

// Runs on the list ReadForwardTables filled, as it relies on each sourceLine and on empty names
// meaning "not given".
bool CompleteForwardTargets(const std::string& gatewayId, const std::string& name,
                            std::vector<ForwardTarget>* targets, std::string* error) {
  std::set<std::string> names;
  for (ForwardTarget& target : *targets) {
    // The default has to be set before the names are compared: two unnamed targets with the same
    // url then collide and are refused until one gets a name. The same url under two different
    // names is accepted.
    if (target.name.empty()) target.name = target.url;
    const auto& labels = target.externalLabels;
    if (std::none_of(labels.begin(), labels.end(),
                     [](const auto& label) { return label.first == "gateway"; }))
      target.externalLabels.emplace_back("gateway", gatewayId);
    if (!names.insert(target.name).second) {
      *error = name + ":" + std::to_string(target.sourceLine) + ": forward.name: '" + target.name +
               "' names another target too: give each its own name";
      return false;
    }
  }
  return true;
}

// Gives one line a target. For credentials it shows the user and the paths of the files, never
// what the files hold.
std::string ForwardPlanText(const std::vector<ForwardTarget>& targets) {
  if (targets.empty()) return "forward: none\n";
  std::string text;
  for (const ForwardTarget& t : targets) {
    text += "forward " + t.name + ": " +
            (t.kind == ForwardKind::kInflux ? "InfluxDB line protocol" : "remote write") + " to " +
            t.url;
    if (!t.caFile.empty()) text += ", CA file " + t.caFile;
    if (!t.user.empty()) text += ", user " + t.user + ", password from " + t.passwordFile;
    if (!t.bearerTokenFile.empty()) text += ", bearer token from " + t.bearerTokenFile;
    for (const auto& [label, value] : t.externalLabels) text += ", " + label + "=\"" + value + "\"";
    text += t.keys.empty() ? ", every register and the energy counters"
                           : ", " + std::to_string(t.keys.size()) + " key(s)";
    text += ", batches of " + std::to_string(t.batchPolls) + " poll(s), the backlog at " +
            std::to_string(t.backlogRate) + " poll(s)/s\n";
  }
  return text;
}

}  // namespace forward
