// The site file's [mqtt]: the broker, its credentials (a password only from a file or a
// credential worth keeping), the topics' prefixes and forms.
#include "tools/gateway/site/site_reader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "tools/common/option_parser.h"
#include "tools/gateway/site/small_file.h"

namespace gateway {
namespace {

// Turns the [mqtt] table into the site's MqttSetting, and checks the broker's URL, the password
// file and the credentials as a set. ReadMqttTable takes the keys in a fixed order and stops at
// the first that does not pass. ParseMqttUrl and Password have to run before CheckMqttCredentials,
// which compares the tls flag and the password they leave in the setting with the user and the CA
// file. A password file and a systemd credential share one path: both end in passwordFile and are
// read by ReadPasswordFile.
constexpr size_t kMaxPasswordBytes = 4096;

// ReadableByOthers: a file whose mode lets every user read it.
bool ReadableByOthers(const std::string& path) {
  // stat follows a symbolic link, so the mode is that of the file it leads to. A stat that fails
  // counts as not readable by others and gives no warning.
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
}

// CredentialPath: the file of the systemd credential name (LoadCredential=) in
// $CREDENTIALS_DIRECTORY; false when the name is no file name or the variable is not set.
bool CredentialPath(const std::string& name, std::string* path, std::string* error) {
  // The name is appended to the directory below, so a '/' or ".." would lead out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *error = "'" + name + "' is not a credential's name (a file name, no '/')";
    return false;
  }
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  // An empty variable counts as unset; joined with the name, it would give a path at the root of
  // the file system.
  if (directory == nullptr || directory[0] == '\0') {
    *error =
        "$CREDENTIALS_DIRECTORY is not set: the unit's LoadCredential= sets it (to check by "
        "hand: CREDENTIALS_DIRECTORY=/etc/kt58 kt58 serve --config FILE --check)";
    return false;
  }
  *path = std::string(directory) + "/" + name;
  return true;
}

// Choice: a key of two values, the first the default; *value is whether it is the second.
bool Choice(SiteReader* reader, const toml::table& table, const char* key, const char* no,
            const char* yes, bool* value) {
  // Starts as the default, so an absent key passes the test below and gives false.
  std::string text = no;
  if (!reader->String(table, "mqtt.", key, &text, false)) return false;
  if (text != no && text != yes)
    return reader->Fail(table.get(key), std::string("mqtt.") + key,
                        "'" + text + "' is not \"" + no + "\" or \"" + yes + "\"");
  *value = text == yes;
  return true;
}

// MqttForms: the form of the meters' topics and of the discovery configs; shared topics are
// warned about, since two gateways with a meter of one name then write over each other.
bool MqttForms(SiteReader* reader, const toml::table& table) {
  MqttSetting& mqtt = reader->site()->mqtt;
  if (!Choice(reader, table, "meter_topics", "gateway", "shared", &mqtt.sharedTopics) ||
      !Choice(reader, table, "discovery", "sensor", "device", &mqtt.deviceDiscovery))
    return false;
  if (mqtt.sharedTopics) {
    // The node exists here: sharedTopics is true only when the text was "shared", which is not the
    // default and so came from the table.
    const auto line = table.get("meter_topics")->source().begin.line;
    reader->site()->warnings.push_back(
        reader->name() + ":" + std::to_string(line) +
        ": mqtt.meter_topics: \"shared\" publishes the meters at PREFIX/METER/..., where another "
        "gateway's meter of the same name writes too; the default keeps them under the "
        "gateway's id");
  }
  return true;
}

// WarnReadable: the warning about a password file every user may read, named by its key.
void WarnReadable(SiteReader* reader, const toml::node& at, const std::string& key,
                  const std::string& path) {
  reader->site()->warnings.push_back(reader->name() + ":" + std::to_string(at.source().begin.line) +
                                     ": mqtt." + key + ": '" + path +
                                     "' is readable by every user: give it mode 600 (chmod 600)");
}

// Password: at most one of password, password_file and password_credential (a systemd
// credential, read from $CREDENTIALS_DIRECTORY), the password in mqtt->password.
bool Password(SiteReader* reader, const toml::table& table, MqttSetting* mqtt) {
  const char* given = nullptr;
  // Presence counts, not content, so even an empty second key is refused. With password and
  // password_file both given, the error stands at password_file and names password as the other.
  for (const char* key : {"password", "password_file", "password_credential"}) {
    if (table.get(key) == nullptr) continue;
    if (given != nullptr)
      return reader->Fail(table.get(key), std::string("mqtt.") + key,
                          std::string("give ") + given + " or this, not both");
    given = key;
  }
  std::string credential;
  if (!reader->String(table, "mqtt.", "password", &mqtt->password, false) ||
      !reader->String(table, "mqtt.", "password_file", &mqtt->passwordFile, false) ||
      !reader->String(table, "mqtt.", "password_credential", &credential, false))
    return false;
  std::string why;
  // Tested by presence, so that an empty credential name reaches CredentialPath and is refused
  // there. On success the path goes to passwordFile, and the code below treats it like a
  // password_file.
  if (table.get("password_credential") != nullptr &&
      !CredentialPath(credential, &mqtt->passwordFile, &why))
    return reader->Fail(table.get("password_credential"), "mqtt.password_credential", why);
  // Without a path there is nothing to read: the password, if any, came straight from the table.
  if (mqtt->passwordFile.empty()) return true;
  // given is the key that was found above, so the error and the warning point at what the user
  // wrote, not at the path built from it.
  if (!ReadPasswordFile(mqtt->passwordFile, &mqtt->password, &why))
    return reader->Fail(table.get(given), std::string("mqtt.") + given, why);
  if (ReadableByOthers(mqtt->passwordFile))
    WarnReadable(reader, *table.get(given), given, mqtt->passwordFile);
  return true;
}

}  // namespace

bool ReadMqttTable(SiteReader* reader, const toml::table& table) {
  MqttSetting& mqtt = reader->site()->mqtt;
  if (!reader->OnlyKeys(table, "mqtt.",
                        {"url", "client_id", "user", "password", "password_file",
                         "password_credential", "ca_file", "topic_prefix", "discovery_prefix",
                         "qos", "retain", "meter_topics", "discovery"}))
    return false;
  if (!MqttForms(reader, table)) return false;
  std::string why;
  if (!reader->String(table, "mqtt.", "url", &mqtt.url, true)) return false;
  // Sets host, port and tls from the URL; the check of ca_file further down relies on tls.
  if (!ParseMqttUrl(mqtt.url, &mqtt, &why)) return reader->Fail(table.get("url"), "mqtt.url", why);
  if (!reader->String(table, "mqtt.", "client_id", &mqtt.clientId, false)) return false;
  // An absent client_id stays empty for CompleteGateway, which derives one from the gateway's id;
  // one given as empty is refused.
  if (table.get("client_id") != nullptr &&
      (mqtt.clientId.empty() || mqtt.clientId.size() > kMaxNameBytes))
    return reader->Fail(table.get("client_id"), "mqtt.client_id", "wants 1 to 64 bytes");
  if (!reader->String(table, "mqtt.", "user", &mqtt.user, false)) return false;
  if (!Password(reader, table, &mqtt)) return false;
  if (!reader->String(table, "mqtt.", "ca_file", &mqtt.caFile, false)) return false;
  std::string key;
  if (!CheckMqttCredentials(mqtt, &key, &why)) {
    // The key at fault may be the one that is absent, as when a password has no user; the error
    // then points at the whole table.
    const toml::node* at = table.get(key);
    return reader->Fail(at != nullptr ? at : &table, "mqtt." + key, why);
  }
  for (auto [key, target] : {std::pair{"topic_prefix", &mqtt.prefix},
                             std::pair{"discovery_prefix", &mqtt.discoveryPrefix}}) {
    if (!reader->String(table, "mqtt.", key, target, false)) return false;
    for (const std::string& level : {*target}) {
      std::istringstream levels(level);
      std::string part;
      // The ends are tested apart because getline yields no empty last part: "a/" would come out
      // as "a" alone and pass. An empty level inside, as in "a//b", does come out and
      // CheckTopicLevel refuses it.
      bool ok = !level.empty() && level.front() != '/' && level.back() != '/';
      while (ok && std::getline(levels, part, '/')) ok = CheckTopicLevel(part, &why);
      if (!ok)
        return reader->Fail(table.get(key), std::string("mqtt.") + key,
                            "not a topic prefix: " + why);
    }
  }
  // Integer fills a long long, so the value goes through a local one, which starts from the
  // current setting to keep it when the key is absent.
  long long qos = mqtt.qos;
  if (!reader->Integer(table, "mqtt.", "qos", 0, 2, &qos, false)) return false;
  mqtt.qos = static_cast<int>(qos);
  if (const toml::node* retain = table.get("retain")) {
    if (!retain->is_boolean()) return reader->Fail(retain, "mqtt.retain", "wants true or false");
    mqtt.retain = retain->as_boolean()->get();
  }
  mqtt.enabled = true;
  return true;
}

bool ParseMqttUrl(const std::string& text, MqttSetting* mqtt, std::string* error) {
  // Comes before the other checks because their messages quote the whole text, and would print a
  // password held in it.
  if (text.find('@') != std::string::npos) {
    *error =
        "the URL holds a user or password, which is not shown here; give them as user and "
        "password_file (--mqtt-user and --mqtt-password-file)";
    return false;
  }
  const bool tls = text.rfind("mqtts://", 0) == 0;
  if (!tls && text.rfind("mqtt://", 0) != 0) {
    *error = "'" + text + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  std::string rest = text.substr(tls ? 8 : 7);
  long long port = tls ? 8883 : 1883;
  const size_t colon = rest.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address, not to a port: "[::1]" keeps the
  // default port, while "[::1]:1884" is cut at its last colon and gives 1884.
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    if (!ParseWholeNumber(rest.c_str() + colon + 1, 1, 65535, &port)) {
      *error = "'" + text + "': the port is not from 1 to 65535";
      return false;
    }
    rest.resize(colon);
  }
  if (rest.size() > 1 && rest.front() == '[' && rest.back() == ']')
    rest = rest.substr(1, rest.size() - 2);
  if (rest.empty() || rest.find_first_of("/@?# ") != std::string::npos) {
    *error = "'" + text + "' names no host";
    return false;
  }
  // The setting is touched only from here on, after every check has passed.
  mqtt->url = text;
  mqtt->host = rest;
  mqtt->port = static_cast<int>(port);
  mqtt->tls = tls;
  mqtt->enabled = true;
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::string text;
  const FileRead read = ReadSmallFile(path, kMaxPasswordBytes, &text);
  if (read.fault == FileFault::kNotRegular || read.fault == FileFault::kTooLarge) {
    *error = "'" + path + "' is not a regular file of at most 4096 bytes";
    return false;
  }
  if (read.fault != FileFault::kNone) {
    *error = "cannot read '" + path + "'";
    return false;
  }
  // Keeps the first line without its ending, LF or CRLF, so "secret\n" gives "secret"; a text with
  // no line break is kept whole.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty() || text.find('\0') != std::string::npos) {
    *error = "'" + path + "' holds no password on its first line";
    return false;
  }
  *password = text;
  return true;
}

bool CheckMqttCredentials(const MqttSetting& mqtt, std::string* key, std::string* error) {
  // One way only: a user without a password passes. *key and *error are set only on failure, and
  // *key is the table's key without "mqtt.", which ReadMqttTable adds.
  if (!mqtt.password.empty() && mqtt.user.empty()) {
    *key = "user";
    *error = "missing (a password wants a user)";
    return false;
  }
  if (!mqtt.caFile.empty() && !mqtt.tls) {
    *key = "ca_file";
    *error = "only for TLS (an mqtts:// url)";
    return false;
  }
  return true;
}

}  // namespace gateway
