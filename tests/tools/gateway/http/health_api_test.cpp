// The health endpoint's JSON from the rooms' snapshots: a site without a store, a broker or
// targets says so; the store's size, budget and each tier's reach; a target up, down with its
// error and backlog, and not yet tried; the broker connected, and not with its reason; every
// time as the site's local time with its offset, and null where there is none yet.
#include "tools/gateway/http/health_api.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/gateway/publish/metrics.h"
#include "tools/gateway/store/energy_rollup.h"

namespace gateway {
namespace {

using Json = nlohmann::json;

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kDayMs = 86400000;

// The fixture fixes both the time zone and the present moment, so the local times the tests expect
// are plain constants. Each test fills a HealthFeeds, lets TakeHealth turn it into a snapshot and
// reads the JSON that Ask gives back.
class HealthApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone has to be set before the time is parsed: the text has no offset and is read as
    // local time, so 12:00 in Berlin's summer is 10:00 UTC.
    store::UseTimeZone("Europe/Berlin");
    ASSERT_TRUE(store::ParseTimeArgument("2024-05-01T12:00", &now_));  // summer time: +02:00
  }
  void TearDown() override {
    // TZ belongs to the whole process, so it must not leak into tests that run later. tzset makes
    // the C library read the environment again, which localtime_r need not do by itself.
    unsetenv("TZ");
    tzset();
  }
  // Rendering takes now_ as its present, so ages such as reach_seconds come out exact. Text that
  // is not valid JSON makes parse throw, which fails the test.
  Json Ask(const HealthSnapshot& health) { return Json::parse(HealthText(health, now_)); }
  int64_t now_ = 0;
};

TEST_F(HealthApi, ASiteWithoutStoreBrokerOrTargetsSaysSo) {
  // Only the id is set. A feed left unset is how a site without that part is told apart from one
  // whose part is down.
  HealthFeeds feeds;
  feeds.gatewayId = "plant-a";
  const Json json = Ask(TakeHealth(feeds));
  EXPECT_EQ(json["time"], "2024-05-01T12:00:00+02:00");
  EXPECT_EQ(json["time_ms"], now_);
  EXPECT_EQ(json["gateway"], (Json{{"id", "plant-a"}, {"version", ToolVersion()}}));
  // The whole object is compared, so a disabled store must carry no other field, not even a null
  // one.
  EXPECT_EQ(json["store"], (Json{{"enabled", false}}));
  EXPECT_EQ(json["forward"], Json::array());
  EXPECT_EQ(json["mqtt"], (Json{{"enabled", false}}));
}

TEST_F(HealthApi, TheStoreSaysItsSizeBudgetAndHowFarBackEachTierReaches) {
  StoreHealth store;
  store.enabled = store.up = true;
  store.path = "/var/lib/kt58/plant-a.sqlite";
  store.bytes = 12500000;
  store.budgetBytes = int64_t(1024) << 20;
  // The order is raw, minute, energy, the same as the tiers in the JSON. A 0 stands for no data
  // and must come out as null, not as a date in 1970.
  store.reach = {now_ - 90 * kMinuteMs, now_ - 3 * kDayMs, 0};  // no energy interval yet
  HealthFeeds feeds;
  // The feed captures store by reference, so the changes made further down show up in the next
  // TakeHealth without building the feeds again.
  feeds.store = [&] { return store; };
  Json json = Ask(TakeHealth(feeds))["store"];
  EXPECT_EQ(json["up"], true);
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_EQ(json["path"], store.path);
  EXPECT_EQ(json["bytes"], 12500000);
  EXPECT_EQ(json["budget_bytes"], 1073741824);
  const Json tiers = json["tiers"];
  ASSERT_EQ(tiers.size(), 3u);
  const struct {
    const char* tier;
    // These are Json so that one column can hold a string, a number or null. The raw tier's reach
    // is 90 minutes * 60 = 5400 seconds.
    Json oldest, reach, kept;
  } want[] = {
      {"raw", "2024-05-01T10:30:00+02:00", 5400, nullptr},  // as far as the budget allows
      {"minute", "2024-04-28T12:00:00+02:00", 3 * 86400, 30},
      {"energy", nullptr, nullptr, 3653},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].tier);
    EXPECT_EQ(tiers[i]["tier"], want[i].tier);
    EXPECT_EQ(tiers[i]["oldest"], want[i].oldest);
    EXPECT_EQ(tiers[i]["reach_seconds"], want[i].reach);
    EXPECT_EQ(tiers[i]["kept_days"], want[i].kept);
  }
  EXPECT_EQ(tiers[0]["oldest_ms"], now_ - 90 * kMinuteMs);

  store.up = false;  // a full disk: the reason, and what waits in memory
  store.fault = "/var/lib/kt58/plant-a.sqlite: database or disk is full";
  store.heldPolls = 80;
  // The earlier json is a finished copy, so the health has to be taken again to see the failure.
  json = Ask(TakeHealth(feeds))["store"];
  EXPECT_EQ(json["up"], false);
  EXPECT_EQ(json["error"], store.fault);
  EXPECT_EQ(json["held_polls"], 80);
}

TEST_F(HealthApi, EachTargetIsUpDownOrWaitingWithItsBacklogAndLastError) {
  // Neither down nor waiting sets up. They differ in that down has an error, retries and an
  // earlier send, while waiting has only a backlog that was never tried.
  forward::ForwardCounts up, down, waiting;
  up.up = true;
  up.sentSamples = 4000;
  up.lastSentMs = now_ - 1000;
  down.backlogSamples = 1234;
  // Half a second is exact in binary, so the comparison below can be for equality.
  down.backlogSeconds = 1200.5;
  down.oldestUnsentMs = now_ - 20 * kMinuteMs;
  down.lastSentMs = now_ - 21 * kMinuteMs;
  down.retries = 9;
  down.lastError = "Couldn't connect to server";
  down.lastErrorMs = now_ - 2000;
  waiting.backlogSamples = 3;
  waiting.oldestUnsentMs = now_ - 3000;
  HealthFeeds feeds;
  feeds.forward = [&] {
    return std::vector<forward::ForwardStatus>{{"vm", forward::ForwardKind::kRemoteWrite, up},
                                               {"influx", forward::ForwardKind::kInflux, down},
                                               {"new", forward::ForwardKind::kInflux, waiting}};
  };
  const Json targets = Ask(TakeHealth(feeds))["forward"];
  ASSERT_EQ(targets.size(), 3u);
  const struct {
    const char* name;
    const char* kind;
    const char* state;
    // A time or error that the counts above leave at its default is expected as null: up has no
    // oldest unsent sample, and waiting has no last send.
    Json backlog, oldest, sent, error, errorTime;
  } want[] = {
      {"vm", "remote_write", "up", 0, nullptr, "2024-05-01T11:59:59+02:00", nullptr, nullptr},
      {"influx", "influx", "down", 1234, "2024-05-01T11:40:00+02:00", "2024-05-01T11:39:00+02:00",
       "Couldn't connect to server", "2024-05-01T11:59:58+02:00"},
      {"new", "influx", "waiting", 3, "2024-05-01T11:59:57+02:00", nullptr, nullptr, nullptr},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(targets[i]["name"], want[i].name);
    EXPECT_EQ(targets[i]["kind"], want[i].kind);
    EXPECT_EQ(targets[i]["state"], want[i].state);
    // The std::string is needed because == on two const char* would compare addresses. The flag
    // must be true for the state "up" alone, so waiting counts as not up.
    EXPECT_EQ(targets[i]["up"], std::string(want[i].state) == "up");
    EXPECT_EQ(targets[i]["backlog_samples"], want[i].backlog);
    EXPECT_EQ(targets[i]["oldest_unsent"], want[i].oldest);
    EXPECT_EQ(targets[i]["last_sent"], want[i].sent);
    EXPECT_EQ(targets[i]["last_error"], want[i].error);
    EXPECT_EQ(targets[i]["last_error_time"], want[i].errorTime);
  }
  EXPECT_EQ(targets[1]["backlog_seconds"], 1200.5);
  EXPECT_EQ(targets[1]["retries"], 9);
  EXPECT_EQ(targets[0]["sent_samples"], 4000);
}

TEST_F(HealthApi, TheBrokerIsConnectedOrNotWithTheReason) {
  const struct {
    const char* name;
    bool connected;
    const char* broker;
    const char* reason;  // as the publisher holds it
    int64_t agoMs;       // since when it is so; -1: not yet
    Json wantReason, wantSince;
  } cases[] = {
      {"connected", true, "127.0.0.1:1883", "", 5 * kMinuteMs, nullptr,
       "2024-05-01T11:55:00+02:00"},
      {"refused", false, "127.0.0.1:1883", "Connection refused", 5 * kMinuteMs,
       "Connection refused", "2024-05-01T11:55:00+02:00"},
      {"the first attempt under way", false, "[::1]:8883", "", -1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative agoMs becomes the time 0, which must be shown as a null since; 5 minutes ago
    // becomes 11:55 local time.
    const MqttHealth mqtt{c.connected, c.broker, c.reason, c.agoMs < 0 ? 0 : now_ - c.agoMs};
    HealthFeeds feeds;
    feeds.mqtt = [&] { return mqtt; };
    const Json json = Ask(TakeHealth(feeds))["mqtt"];
    EXPECT_EQ(json["enabled"], true);
    EXPECT_EQ(json["connected"], c.connected);
    EXPECT_EQ(json["broker"], c.broker);
    // An empty reason must come out as null, both when connected and while the first attempt is
    // still under way.
    EXPECT_EQ(json["reason"], c.wantReason);
    EXPECT_EQ(json["since"], c.wantSince);
  }
}

}  // namespace
}  // namespace gateway
