// Only generic POSIX code: parsing "tcp://HOST:PORT" and "rfc2217://HOST:PORT".
#include "platform/posix/network_endpoint.h"

#include <cctype>
#include <cstddef>

namespace platform {
namespace posix {
namespace {

// Scheme: a network name's prefix, and whether it is the RFC 2217 form.
struct Scheme {
  const char* prefix;
  bool rfc2217;
};

constexpr Scheme kSchemes[] = {{"tcp://", false}, {"rfc2217://", true}};

// StartsWithFolded: name begins with the lower-case prefix, ASCII case ignored.
bool StartsWithFolded(const std::string& name, const std::string& prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

const Scheme* SchemeOf(const std::string& name) {
  for (const Scheme& scheme : kSchemes) {
    if (StartsWithFolded(name, scheme.prefix)) return &scheme;
  }
  return nullptr;
}

// ValidPort: 1 to 65535, digits only.
bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

// ValidHost: no blanks, slashes, brackets or control characters in a name or address.
bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '/' || c == '[' || c == ']' || c == '@' || c == '?')
      return false;
  }
  return true;
}

// SplitHostPort: "host:port" or "[v6]:port" into its parts; false when there is no port.
bool SplitHostPort(const std::string& rest, std::string* host, std::string* port) {
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return false;
    *host = rest.substr(1, close - 1);
    *port = rest.substr(close + 2);
    return host->find(':') != std::string::npos;
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  *host = rest.substr(0, colon);
  *port = rest.substr(colon + 1);
  return host->find(':') == std::string::npos;
}

}  // namespace

bool IsNetworkName(const std::string& name) { return SchemeOf(name) != nullptr; }

bool ParseNetworkEndpoint(const std::string& name, NetworkEndpoint* endpoint, std::string* error) {
  const Scheme* scheme = SchemeOf(name);
  if (scheme == nullptr) {
    *error = "'" + name + "' is not tcp://HOST:PORT or rfc2217://HOST:PORT";
    return false;
  }
  std::string rest = name.substr(std::char_traits<char>::length(scheme->prefix));
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  std::string port;
  if (!SplitHostPort(rest, &host, &port) || !ValidHost(host) || !ValidPort(port)) {
    *error = "'" + name + "' is not " + scheme->prefix +
             "HOST:PORT with a host and a port from 1 to 65535 ([ADDRESS]:PORT for IPv6)";
    return false;
  }
  endpoint->rfc2217 = scheme->rfc2217;
  endpoint->host = host;
  endpoint->port = port;
  return true;
}

}  // namespace posix
}  // namespace platform
