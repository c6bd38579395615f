// The health endpoint's JSON from the rooms' snapshots.
#include "tools/gateway/http/health_api.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/gateway/publish/metrics.h"
#include "tools/gateway/store/energy_rollup.h"
#include "tools/gateway/store/store.h"
#include "tools/poll/poll_json.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kDayMs = 86400 * 1000LL;

// Time: a moment as the site's local ISO 8601 with its offset; null for none (0).
Json Time(int64_t ms) { return ms > 0 ? Json(store::LocalTimeText(ms)) : Json(nullptr); }

// Lets a reader tell "nothing to report" by null, without testing for an empty string.
Json Text(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Tier: one tier's reach: its oldest entry, how far back from now that is, and how long the
// store keeps it (null: as long as the budget allows).
Json Tier(const char* name, int64_t oldestMs, int64_t keptMs, int64_t nowMs) {
  Json tier;
  tier["tier"] = name;
  tier["oldest"] = Time(oldestMs);
  tier["oldest_ms"] = oldestMs > 0 ? Json(oldestMs) : Json(nullptr);
  // An oldest entry later than now counts as a reach of 0. Part seconds are dropped: 90,500 ms
  // gives 90.
  tier["reach_seconds"] =
      oldestMs > 0 ? Json(std::max<int64_t>(0, nowMs - oldestMs) / 1000) : Json(nullptr);
  tier["kept_days"] = keptMs > 0 ? Json(keptMs / kDayMs) : Json(nullptr);
  return tier;
}

Json StoreJson(const std::optional<StoreHealth>& store, int64_t nowMs) {
  Json json;
  // An absent snapshot and a store reporting itself disabled look the same to the reader:
  // "enabled": false and no other key.
  const bool enabled = store.has_value() && store->enabled;
  json["enabled"] = enabled;
  if (!enabled) return json;
  json["up"] = store->up;
  // The fault is shown only while the store is down, even if the snapshot still carries a text.
  json["error"] = store->up ? Json(nullptr) : Text(store->fault);
  json["path"] = store->path;
  json["bytes"] = store->bytes;
  json["budget_bytes"] = store->budgetBytes;
  json["held_polls"] = store->heldPolls;
  json["dropped_polls"] = store->droppedPolls;
  // The raw tier passes 0 as its retention, which Tier turns into a null kept_days; the other two
  // have fixed limits.
  json["tiers"] = {Tier("raw", store->reach.rawMs, 0, nowMs),
                   Tier("minute", store->reach.minuteMs, store::kMinuteRetentionMs, nowMs),
                   Tier("energy", store->reach.intervalMs, store::kEnergyRetentionMs, nowMs)};
  return json;
}

// TargetState: up after a 2xx, down after a failure, waiting before its first request.
const char* TargetState(const forward::ForwardCounts& counts) {
  // up is tested first, so an error text left from an earlier failure does not make a working
  // target "down". Only a target that is not up and has no error is "waiting".
  if (counts.up) return "up";
  return counts.lastError.empty() ? "waiting" : "down";
}

Json TargetJson(const forward::ForwardStatus& target) {
  const forward::ForwardCounts& c = target.counts;
  Json json;
  json["name"] = target.name;
  json["kind"] = target.kind == forward::ForwardKind::kInflux ? "influx" : "remote_write";
  json["state"] = TargetState(c);
  json["up"] = c.up;
  json["backlog_samples"] = c.backlogSamples;
  json["backlog_seconds"] = c.backlogSeconds;
  json["oldest_unsent"] = Time(c.oldestUnsentMs);
  json["last_sent"] = Time(c.lastSentMs);
  // Unlike the store's error, this is given whatever the state, so a target that is up can still
  // show its last failure and the time of it.
  json["last_error"] = Text(c.lastError);
  json["last_error_time"] = Time(c.lastErrorMs);
  json["sent_samples"] = c.sentSamples;
  json["retries"] = c.retries;
  json["dropped_samples"] = c.droppedSamples;
  json["lost_samples"] = c.lostSamples;
  return json;
}

Json MqttJson(const std::optional<MqttHealth>& mqtt) {
  Json json;
  // As with the store, a missing part is reduced to "enabled": false, and the return below keeps
  // the empty optional from being read.
  json["enabled"] = mqtt.has_value();
  if (!mqtt) return json;
  json["connected"] = mqtt->connected;
  json["broker"] = mqtt->broker;
  json["reason"] = mqtt->connected ? Json(nullptr) : Text(mqtt->reason);
  json["since"] = Time(mqtt->sinceMs);
  return json;
}

}  // namespace

HealthSnapshot TakeHealth(const HealthFeeds& feeds) {
  HealthSnapshot health;
  health.gatewayId = feeds.gatewayId;
  health.version = ToolVersion();
  // Calling an empty std::function throws, so each feed is tested first; an untaken part stays an
  // empty optional or an empty list. The feeds are called one after another, so the parts are not
  // from one single instant.
  if (feeds.store) health.store = feeds.store();
  if (feeds.mqtt) health.mqtt = feeds.mqtt();
  if (feeds.forward) health.forward = feeds.forward();
  return health;
}

// Works on the snapshot alone and calls no feed. The same nowMs gives the reported time and the
// tiers' reach, so the two agree within a reply.
std::string HealthText(const HealthSnapshot& health, int64_t nowMs) {
  Json json;
  json["time"] = Time(nowMs);
  json["time_ms"] = nowMs;
  json["gateway"] = {{"id", health.gatewayId}, {"version", health.version}};
  json["store"] = StoreJson(health.store, nowMs);
  // Set before the loop so that a site without targets gives [] and the key is still there.
  json["forward"] = Json::array();
  for (const forward::ForwardStatus& target : health.forward)
    json["forward"].push_back(TargetJson(target));
  json["mqtt"] = MqttJson(health.mqtt);
  return JsonDump(json, false) + "\n";
}

}  // namespace gateway
