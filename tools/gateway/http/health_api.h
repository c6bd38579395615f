// /api/v1/health: the gateway's own state as JSON, for the page's health strip and for a
// monitor: its id and version; the store (whether it writes, its size against its budget, how
// far back each tier reaches); each forward target (up, down or not yet tried, its backlog in
// samples and in time, its last error); and the broker's connection with the reason it is not
// up. Each part is a snapshot that the room owning it published, copied under that room's own
// lock: the endpoint reads no file and waits on no peer. Times go out as the site's local ISO
// 8601 with its offset (and as Unix milliseconds beside them where a reader counts with them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateway/publish/mqtt_publisher.h"
#include "tools/gateway/publish/store_publisher.h"
#include "tools/gateway/site/forward_target.h"

namespace gateway {

// HealthFeeds: where each part's snapshot comes from; an empty feed is a part the site does
// not have (no store, no broker, no [[forward]] target).
struct HealthFeeds {
  std::string gatewayId;
  std::function<StoreHealth()> store;
  std::function<MqttHealth()> mqtt;
  std::function<std::vector<forward::ForwardStatus>()> forward;
};

// HealthSnapshot: the parts as taken at one request.
struct HealthSnapshot {
  std::string gatewayId;
  std::string version;
  std::optional<StoreHealth> store;  // none: the store is off
  std::optional<MqttHealth> mqtt;    // none: no broker
  std::vector<forward::ForwardStatus> forward;
};

// TakeHealth: every feed's snapshot, with the gateway's version.
HealthSnapshot TakeHealth(const HealthFeeds& feeds);

// HealthText: {"time", "time_ms", "gateway": {"id", "version"}, "store": {"enabled", "up",
// "error", "path", "bytes", "budget_bytes", "held_polls", "dropped_polls", "tiers": [{"tier":
// "raw"|"minute"|"energy", "oldest", "oldest_ms", "reach_seconds", "kept_days"}]}, "forward":
// [{"name", "kind", "state": "up"|"down"|"waiting", "up", "backlog_samples",
// "backlog_seconds", "oldest_unsent", "last_sent", "last_error", "last_error_time",
// "sent_samples", "retries", "dropped_samples", "lost_samples"}], "mqtt": {"enabled",
// "connected", "broker", "reason", "since"}}; null for a time or a text that is not there yet.
std::string HealthText(const HealthSnapshot& health, int64_t nowMs);

}  // namespace gateway
