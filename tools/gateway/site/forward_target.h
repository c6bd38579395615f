// One forward target of the site file's [[forward]] sections: where the store's polls go, in
// which format, with which credentials and labels, and at which pace; and what the target's
// forwarder says of itself, the record that /metrics and the health endpoint read. That record
// is kept here, beside the target's settings, below both the forward room that fills it and the
// HTTP room that shows it.
#pragma once

#include <cstdint>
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

// ForwardCounts: a target's state as its forwarder last published it. A sample here is one
// stored poll of a meter; a time is the forwarder's clock's Unix milliseconds, 0 for none yet.
struct ForwardCounts {
  bool up = false;              // the last request was answered 2xx
  int64_t backlogSamples = 0;   // stored polls not yet sent
  double backlogSeconds = 0;    // from the oldest of them to the newest poll
  uint64_t sentSamples = 0;     // polls the receiver took
  uint64_t retries = 0;         // requests to be tried again
  uint64_t droppedSamples = 0;  // polls of batches the receiver refused for good
  uint64_t lostSamples = 0;     // polls the store removed before they went out
  int64_t oldestUnsentMs = 0;   // the time of the oldest stored poll not yet sent
  int64_t lastSentMs = 0;       // the last 2xx
  std::string lastError;        // the last failure, a request's or the store's, as logged
  int64_t lastErrorMs = 0;
};

// ForwardStatus: one target's name, kind and counts.
struct ForwardStatus {
  std::string name;
  ForwardKind kind = ForwardKind::kRemoteWrite;
  ForwardCounts counts;
};

// kEnergyKeys: the keys of the counters a poll carries besides the registers.
constexpr const char* kEnergyKeys[] = {"active_energy", "reactive_energy", "energy_unmeasured"};

// IsForwardKey: a register's key or one of kEnergyKeys.
bool IsForwardKey(const std::string& key);

}  // namespace forward
