// The HTTP side's web config: TLS and basic auth, in the file format of the Prometheus
// exporters, so that a site that already writes one for its exporters writes the same here:
//
//   tls_server_config:
//     cert_file: server.pem      # PEM; relative paths are the file's own directory's
//     key_file: server-key.pem
//   basic_auth_users:
//     prometheus: $2b$10$...     # bcrypt hashes
//
// Every value is checked when the file is loaded (so at --check too): a bad one is named by
// the file, its line and the key. Passwords are checked against their bcrypt hashes by
// libcrypt, the outcome compared in constant time.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

// WebConfig: what the file holds, the certificate and key read in.
struct WebConfig {
  std::string path;  // the file; empty when there is none
  std::string certFile;
  std::string keyFile;
  std::string certPem;
  std::string keyPem;
  std::vector<std::pair<std::string, std::string>> users;  // name and bcrypt hash

  bool tls() const { return !certPem.empty(); }
};

// LoadWebConfig: reads and checks the file; false with "FILE:LINE: KEY: why" in *error.
bool LoadWebConfig(const std::string& path, WebConfig* config, std::string* error);

// ParseWebConfigText: the same for text already read; name stands for the file in messages and
// directory for its directory (where relative paths start).
bool ParseWebConfigText(const std::string& text, const std::string& name,
                        const std::string& directory, WebConfig* config, std::string* error);

// BasicAuth: the users' check of an Authorization header. A header that passed is kept (as its
// SHA-256) so that a scraper's every request does not cost a bcrypt check.
class BasicAuth {
 public:
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users);

  // enabled: whether requests must carry a user.
  bool enabled() const { return !users_.empty(); }

  // Known: whether the header passed before (cheap).
  bool Known(const std::string& header);

  // Verify: whether the header ("Basic BASE64(user:password)") names a user with its password,
  // the whole decoded password (a NUL in it is no end); a bcrypt check: tens of milliseconds. An
  // unknown user is checked against the users' costliest hash, so that no user answers slower.
  bool Verify(const std::string& header);

 private:
  static std::string Digest(const std::string& header);

  const std::vector<std::pair<std::string, std::string>> users_;
  std::string decoy_;  // the costliest hash, checked for an unknown user
  std::mutex mutex_;
  std::set<std::string> passed_;
};

// SameText: a and b equal, in a time that depends on their lengths alone.
bool SameText(const std::string& a, const std::string& b);

// DecodeBase64: standard base64 (with padding); false on anything else.
bool DecodeBase64(const std::string& text, std::string* bytes);

}  // namespace gateway
