// One forward target of the site file's [[forward]] sections: where the store's polls go, in
// which format, with which credentials and labels, and at which pace.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace forward {

// ForwardKind: the receiver's format.
enum class ForwardKind {
  kRemoteWrite,  // Prometheus remote write 1.0: protobuf, snappy
  kInflux,       // InfluxDB line protocol, nanosecond times
};

// ForwardTarget: one receiver.
struct ForwardTarget {
  std::string name;  // its cursor's name in the store and its metrics' label; default the url
  ForwardKind kind = ForwardKind::kRemoteWrite;
  std::string url;     // http:// or https://, with no user or password in it
  std::string caFile;  // the CA that signs an https receiver's certificate; empty: the system's
  std::string user;    // basic auth, with the password from passwordFile
  std::string passwordFile;
  std::string bearerTokenFile;  // or a bearer token from this file
  std::vector<std::pair<std::string, std::string>> externalLabels;  // on every series
  std::vector<std::string> keys;  // what is sent of each poll; empty: every register and energy
  long long timeoutMs = 10000;    // one request, connecting included
  long long batchPolls = 1000;    // the most polls one request carries
  long long backlogRate = 2000;   // the backlog's polls per second at most
  long long flushMs = 1000;       // how often the newest polls go out
  int sourceLine = 0;             // its table's line in the site file
};

// kEnergyKeys: the keys of the counters a poll carries besides the registers.
constexpr const char* kEnergyKeys[] = {"active_energy", "reactive_energy", "energy_unmeasured"};

// IsForwardKey: a register's key or one of kEnergyKeys.
bool IsForwardKey(const std::string& key);

}  // namespace forward
