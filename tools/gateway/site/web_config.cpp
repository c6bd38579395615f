// Reading the web config with libyaml (yaml_tree.h), checking its certificate with GnuTLS and its
// hashes with libcrypt, and the basic auth check of a request.
#include "tools/gateway/site/web_config.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdlib>
#include <cstring>

#include "tools/gateway/site/small_file.h"
#include "tools/gateway/site/yaml_tree.h"

namespace gateway {
namespace {

// Turns a web config into a checked WebConfig, and checks requests against its users.
// LoadWebConfig reads the file and passes its text to ParseWebConfigText, which has ParseYaml
// build a tree and WebReader walk it; the first fault ends the walk and may leave the config
// partly filled. BasicAuth works on its own copy of the users: Known is a cheap lookup among
// headers that passed, Verify does the bcrypt work and adds to them. Its mutex guards passed_
// alone, since users_ is const and decoy_ is set only in the constructor.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kBcryptLength = 60;
constexpr size_t kBcryptSettingLength = 29;  // "$2b$10$" and the 22 characters of the salt
constexpr size_t kMaxPassed = 64;

// kBcryptPrefixes: the bcrypt variants libcrypt checks.
const char* const kBcryptPrefixes[] = {"$2a$", "$2b$", "$2y$"};

// kBase64: each base64 digit in its place.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ReadWebFile: a regular file of at most kMaxFileBytes.
bool ReadWebFile(const std::string& path, std::string* text, std::string* why) {
  const FileRead read = ReadSmallFile(path, kMaxFileBytes, text);
  switch (read.fault) {
    case FileFault::kNone:
      return true;
    case FileFault::kCannotOpen:
      *why = "cannot read '" + path + "': " + std::strerror(read.error);
      break;
    case FileFault::kNotRegular:
    // The text says 1 MiB in words, so it has to change along with kMaxFileBytes.
    case FileFault::kTooLarge:
      *why = "'" + path + "' is not a regular file of at most 1 MiB";
      break;
    case FileFault::kCannotRead:
    case FileFault::kGrew:
      *why = "cannot read '" + path + "'";
      break;
  }
  return false;
}

// "conf/web.yml" gives "conf", "web.yml" gives "." and "/web.yml" gives "/", where cutting at the
// slash would leave an empty string.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Bcrypt: the hash of password under setting (a whole hash will do); empty when libcrypt
// refuses the setting.
std::string Bcrypt(const std::string& password, const std::string& setting) {
  // crypt_r keeps its working state here, so each call has its own and threads do not share one.
  // make_unique zeroes it, as crypt_r wants before a first use. The struct is large, hence the
  // heap.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
  // libcrypt reports failure either as null or as a string starting with '*', which no real hash
  // does.
  if (hash == nullptr || hash[0] == '*') return std::string();
  return hash;
}

// BcryptCost: the cost a bcrypt hash names ("$2b$10$..." is 10).
int BcryptCost(const std::string& hash) {
  // The two cost digits are at offsets 4 and 5. A string too short to hold them counts as cost 0.
  return hash.size() > 6 ? std::atoi(hash.substr(4, 2).c_str()) : 0;
}

// Length and prefix are tested first because they are cheap; then libcrypt itself is asked whether
// it takes the hash as a setting.
bool IsBcryptHash(const std::string& hash) {
  bool prefixed = false;
  for (const char* prefix : kBcryptPrefixes) prefixed = prefixed || hash.rfind(prefix, 0) == 0;
  if (!prefixed || hash.size() != kBcryptLength) return false;
  // The password does not matter here, so an empty one will do: only the first 29 characters, the
  // setting, are compared, and libcrypt gives those back when it accepts them. A refused setting
  // yields an empty string, which does not match.
  const std::string again = Bcrypt(std::string(), hash);
  return again.compare(0, kBcryptSettingLength, hash, 0, kBcryptSettingLength) == 0;
}

// WebReader: one file's keys into a WebConfig; the first error ends the reading.
class WebReader {
 public:
  WebReader(const std::string& name, const std::string& directory, WebConfig* config)
      : name_(name), directory_(directory), config_(config) {}
  bool Read(const YamlNode& root);
  const std::string& error() const { return error_; }

 private:
  bool Fail(const YamlNode& at, const std::string& key, const std::string& why);
  bool OnlyKeys(const YamlNode& map, const std::string& path,
                std::initializer_list<const char*> keys);
  bool String(const YamlNode& map, const std::string& path, const char* key, std::string* value);
  bool Tls(const YamlNode& map);
  bool Pem(const YamlNode& map, const char* key, std::string* file, std::string* pem);
  bool CheckPair(const YamlNode& map);
  bool Users(const YamlNode& map);

  std::string name_;
  std::string directory_;
  WebConfig* config_;
  std::string error_;
};

bool WebReader::Fail(const YamlNode& at, const std::string& key, const std::string& why) {
  error_ = name_ + (at.line > 0 ? ":" + std::to_string(at.line) : "") + ": " + key + ": " + why;
  return false;
}

bool WebReader::OnlyKeys(const YamlNode& map, const std::string& path,
                         std::initializer_list<const char*> keys) {
  for (const auto& [name, value] : map.pairs) {
    bool known = false;
    std::string list;
    for (const char* allowed : keys) {
      known = known || name.scalar == allowed;
      list += (list.empty() ? "" : ", ") + std::string(allowed);
    }
    // The error is placed at the key's own node, so it names the line of the unknown key and not
    // that of the map.
    if (!known) return Fail(name, path + name.scalar, "unknown key (known: " + list + ")");
  }
  return true;
}

bool WebReader::String(const YamlNode& map, const std::string& path, const char* key,
                       std::string* value) {
  const YamlNode* node = map.Find(key);
  if (node == nullptr) return Fail(map, path + key, "missing");
  // A key with nothing after it is a null node, not a scalar, and fails here just like a quoted
  // empty string.
  if (node->kind != YamlNode::Kind::kScalar || node->scalar.empty())
    return Fail(*node, path + key, "wants a string");
  *value = node->scalar;
  return true;
}

bool WebReader::Read(const YamlNode& root) {
  if (root.kind == YamlNode::Kind::kNull) return true;  // an empty file asks for nothing
  if (root.kind != YamlNode::Kind::kMap) return Fail(root, "web config", "wants a map of keys");
  if (!OnlyKeys(root, "", {"tls_server_config", "basic_auth_users"})) return false;
  const YamlNode* tls = root.Find("tls_server_config");
  const YamlNode* users = root.Find("basic_auth_users");
  // Both sections are optional. TLS is read first, so a fault there is reported before any user's
  // hash is computed.
  return (tls == nullptr || Tls(*tls)) && (users == nullptr || Users(*users));
}

bool WebReader::Tls(const YamlNode& map) {
  if (map.kind != YamlNode::Kind::kMap)
    return Fail(map, "tls_server_config", "wants cert_file and key_file");
  if (!OnlyKeys(map, "tls_server_config.", {"cert_file", "key_file"})) return false;
  // CheckPair has to come last, as it works on the two PEM texts that the Pem calls have loaded.
  return Pem(map, "cert_file", &config_->certFile, &config_->certPem) &&
         Pem(map, "key_file", &config_->keyFile, &config_->keyPem) && CheckPair(map);
}

// Pem: a file named under tls_server_config, read in.
bool WebReader::Pem(const YamlNode& map, const char* key, std::string* file, std::string* pem) {
  const std::string path = std::string("tls_server_config.") + key;
  if (!String(map, "tls_server_config.", key, file)) return false;
  // front() relies on String having refused an empty value. With the directory "/etc/gw",
  // "server.pem" becomes "/etc/gw/server.pem".
  if (file->front() != '/') *file = directory_ + "/" + *file;
  std::string why;
  // Find(key) can be dereferenced because String has already found the key.
  if (!ReadWebFile(*file, pem, &why)) return Fail(*map.Find(key), path, why);
  if (pem->empty()) return Fail(*map.Find(key), path, "'" + *file + "' is empty");
  return true;
}

// CheckPair: the certificate parses, and the key parses and is the certificate's.
bool WebReader::CheckPair(const YamlNode& map) {
  // Both datums point into the config's own strings without copying, so the strings must stay
  // unchanged until the GnuTLS calls below are done.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(config_->certPem.data()),
                      static_cast<unsigned>(config_->certPem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(config_->keyPem.data()),
                     static_cast<unsigned>(config_->keyPem.size())};
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  // The certificates are parsed on their own first, so that a bad certificate is reported under
  // cert_file. A failure of the later pairing can then be put down to key_file.
  int result = gnutls_x509_crt_list_import2(&certs, &count, &cert, GNUTLS_X509_FMT_PEM, 0);
  if (result < 0)
    return Fail(
        *map.Find("cert_file"), "tls_server_config.cert_file",
        "'" + config_->certFile + "' holds no PEM certificate (" + gnutls_strerror(result) + ")");
  // GnuTLS allocated both the certificates and the array that holds them, so each is released, the
  // array last. They served only to prove that the text parses.
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_allocate_credentials(&credentials);
  // GnuTLS refuses a key that does not belong to the certificate. Success may be a positive
  // number, so only a negative result counts as failure.
  result = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
  // Freed before the result is looked at, so that both ways out release it; the message needs only
  // the result code.
  gnutls_certificate_free_credentials(credentials);
  if (result < 0)
    return Fail(*map.Find("key_file"), "tls_server_config.key_file",
                "'" + config_->keyFile + "' is not the certificate's PEM key (" +
                    gnutls_strerror(result) + ")");
  return true;
}

bool WebReader::Users(const YamlNode& map) {
  // An empty map is refused and not taken as no users, because BasicAuth::enabled() is false for
  // an empty list and requests would then need no user.
  if (map.kind != YamlNode::Kind::kMap || map.pairs.empty())
    return Fail(map, "basic_auth_users", "wants a map of users to bcrypt hashes");
  for (const auto& [name, hash] : map.pairs) {
    const std::string& user = name.scalar;
    const std::string path = "basic_auth_users." + user;
    // Verify splits the decoded header at its first colon, so a name with a colon in it could
    // never match.
    if (user.empty() || user.find(':') != std::string::npos)
      return Fail(name, path, "a user name is not empty and holds no ':'");
    // IsBcryptHash computes a full bcrypt hash, so loading takes that time for each user, more
    // with a higher cost.
    if (hash.kind != YamlNode::Kind::kScalar || !IsBcryptHash(hash.scalar))
      return Fail(hash, path, "not a bcrypt hash ($2b$, $2y$ or $2a$, 60 characters)");
    config_->users.emplace_back(user, hash.scalar);
  }
  return true;
}

}  // namespace

bool ParseWebConfigText(const std::string& text, const std::string& name,
                        const std::string& directory, WebConfig* config, std::string* error) {
  YamlNode root;
  std::string why;
  if (!ParseYaml(text, &root, &why)) {
    *error = name + ":" + why;
    return false;
  }
  config->path = name;
  WebReader reader(name, directory, config);
  if (reader.Read(root)) return true;
  *error = reader.error();
  return false;
}

bool LoadWebConfig(const std::string& path, WebConfig* config, std::string* error) {
  std::string text;
  std::string why;
  if (!ReadWebFile(path, &text, &why)) {
    *error = "web config: " + why;
    return false;
  }
  return ParseWebConfigText(text, path, DirectoryOf(path), config, error);
}

bool SameText(const std::string& a, const std::string& b) {
  // Starting from the lengths matters: the shorter text is padded with zeros below, so "a" and "a"
  // followed by a NUL would otherwise compare equal.
  unsigned char differ = a.size() != b.size();
  const size_t length = std::max(a.size(), b.size());
  // The loop runs over the longer text and gathers differences without leaving early, so the time
  // does not show where the texts part.
  for (size_t i = 0; i < length; ++i)
    differ |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
  return differ == 0;
}

// Each digit adds 6 bits, and a byte is taken off whenever 8 are held. For "TQ==", T is 19 and Q
// is 16: 19 * 64 + 16 = 1232 with 12 bits held, and 1232 >> 4 = 77, the letter M. Empty text
// passes and gives no bytes.
bool DecodeBase64(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  unsigned bits = 0;
  int held = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // '=' counts as padding only in the last two places; anywhere else it is looked up as a digit
    // and refused.
    if (text[i] == '=' && i + 2 >= text.size()) {
      ++padding;
      continue;
    }
    // strchr would find a NUL at the end of kBase64 and take it for a digit, so NUL is ruled out
    // first. The padding test below refuses a digit after '=', as in "TQ=A".
    const char* digit = text[i] != '\0' ? std::strchr(kBase64, text[i]) : nullptr;
    if (digit == nullptr || padding > 0) return false;
    bits = (bits << 6) | static_cast<unsigned>(digit - kBase64);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes->push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return true;
}

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users)
    : users_(std::move(users)) {
  // On equal costs the first user's hash stays. Without users decoy_ is empty, and Verify returns
  // before it would use it.
  for (const auto& [name, hash] : users_)
    if (decoy_.empty() || BcryptCost(hash) > BcryptCost(decoy_)) decoy_ = hash;
}

// The 32 raw bytes stand in for the header in passed_, so the set does not hold the password that
// the header carries.
std::string BasicAuth::Digest(const std::string& header) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, header.data(), header.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// False does not mean that the header is wrong: it may be new, or dropped when passed_ was
// cleared. Only Verify can refuse it.
bool BasicAuth::Known(const std::string& header) {
  const std::string digest = Digest(header);
  std::lock_guard<std::mutex> lock(mutex_);
  return passed_.count(digest) != 0;
}

bool BasicAuth::Verify(const std::string& header) {
  std::string pair;
  if (header.rfind("Basic ", 0) != 0 || !DecodeBase64(header.substr(6), &pair)) return false;
  // Only the first colon separates, so "ann:x:y" is the user "ann" with the password "x:y".
  const size_t colon = pair.find(':');
  if (colon == std::string::npos || users_.empty()) return false;
  const std::string user = pair.substr(0, colon);
  const std::string password = pair.substr(colon + 1);
  const std::string* hash = &decoy_;  // an unknown user costs the costliest check
  bool known = false;
  // The loop goes on after a match, so its length does not tell where a name stands in the list.
  // If a name is there twice, the last entry counts.
  for (const auto& [name, userHash] : users_) {
    if (SameText(name, user)) {
      hash = &userHash;
      known = true;
    }
  }
  // libcrypt reads the password to its first NUL: one with a NUL in it is checked, and fails
  const bool whole = password.find('\0') == std::string::npos;
  // Bcrypt stands first so that it runs whatever known and whole are; testing those first would
  // let an unknown user be answered sooner. The stored hash serves as its own setting, and the
  // right password reproduces it.
  const bool passed = SameText(Bcrypt(password, *hash), *hash) && known && whole;
  if (!passed) return false;
  // The lock is taken only after the slow hash, so other requests can use Known meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the whole set keeps it to 64 entries at most; a dropped header costs one more bcrypt
  // check when it comes again.
  if (passed_.size() >= kMaxPassed) passed_.clear();
  passed_.insert(Digest(header));
  return true;
}

}  // namespace gateway
