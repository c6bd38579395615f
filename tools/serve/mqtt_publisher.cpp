// Publishing the site to an MQTT broker.
#include "tools/serve/mqtt_publisher.h"

#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/poll/register_glossary.h"

namespace serve {
namespace {

using Json = nlohmann::ordered_json;

// By the MQTT standard a broker that hears nothing for one and a half times this, 45 s, gives the
// client up and publishes its will.
constexpr int kKeepAliveSeconds = 30;
constexpr unsigned kFirstReconnectSeconds = 1;
constexpr unsigned kLastReconnectSeconds = 30;
// The longest that Stop waits for the gateway's own "offline" to go out.
constexpr auto kLastWordTimeout = std::chrono::seconds(2);

// DeviceClass: Home Assistant's class for a register's unit.
const char* DeviceClass(const std::string& unit) {
  static const struct {
    const char* unit;
    const char* deviceClass;
  } kClasses[] = {{"V", "voltage"},           {"A", "current"},          {"kW", "power"},
                  {"kvar", "reactive_power"}, {"kVA", "apparent_power"}, {"", "power_factor"},
                  {"Hz", "frequency"}};
  for (const auto& entry : kClasses) {
    if (unit == entry.unit) return entry.deviceClass;
  }
  return nullptr;
}

// IdPart: letters, digits, '_' and '-' kept, anything else '_', as discovery ids want.
std::string IdPart(const std::string& text) {
  // The bytes are read as unsigned char because isalnum is undefined for negative values. "hall
  // 1/a" becomes "hall_1_a".
  std::string id;
  for (unsigned char c : text) id += std::isalnum(c) || c == '-' || c == '_' ? char(c) : '_';
  return id;
}

// Parsing the shortest text keeps a float's 0.1 as 0.1 in the JSON; converted directly to double
// it would print as 0.10000000149011612. Text that is not valid JSON yields null instead of an
// exception.
Json ValueOf(const ReportRow& row) {
  if (!row.valid) return nullptr;
  const Json value = Json::parse(ShortestValue(row.value), nullptr, false);
  return value.is_discarded() ? Json(nullptr) : value;
}

}  // namespace

// A failed poll gets a payload too, with ok false and its reason, so subscribers see the failure
// and not just silence.
std::string StatePayload(const MeterInfo& meter, const MeterSnapshot& snapshot) {
  const PollReport& report = snapshot.report;
  Json json;
  json["time"] = report.time;
  json["line"] = meter.line;
  json["address"] = meter.address;
  json["ok"] = report.diagnosis.reason == Reason::kOk;
  json["reason"] = ReasonKey(report.diagnosis.reason);
  if (!report.diagnosis.detail.empty()) json["detail"] = report.diagnosis.detail;
  // Made objects at once, so a report without rows gives {} and not null.
  Json values = Json::object();
  Json valid = Json::object();
  for (const ReportRow& row : report.rows) {
    // A row without a glossary entry has no key to go under and is left out of both objects, which
    // therefore have the same keys.
    const RegisterGloss* gloss = GlossForRegister(row.index);
    if (gloss == nullptr) continue;
    values[gloss->key] = ValueOf(row);
    valid[gloss->key] = row.valid;
  }
  json["values"] = values;
  json["valid"] = valid;
  // Written on one line. Bytes that are not valid UTF-8 are replaced, because the default handler
  // would throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// meters has been moved from by the time the vectors are sized, so they use meters_.size(). This
// needs meters_ to stay declared before online_ and states_.
MqttPublisher::MqttPublisher(const MqttSetting& setting, std::vector<MeterInfo> meters)
    : setting_(setting),
      meters_(std::move(meters)),
      online_(meters_.size(), -1),
      states_(meters_.size()) {}

// Stop comes first because it ends the library's thread and destroys the client, which must be
// gone before the library is cleaned up.
MqttPublisher::~MqttPublisher() {
  Stop();
  if (client_ != nullptr) mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

std::string MqttPublisher::StatusTopic() const { return setting_.prefix + "/status"; }

// Consume, Announce and the discovery configs all take the topic from here, so what is announced
// and what is published agree.
std::string MqttPublisher::StateTopic(const MeterInfo& meter) const {
  return setting_.prefix + "/" + meter.name + "/state";
}

std::string MqttPublisher::AvailabilityTopic(const MeterInfo& meter) const {
  return setting_.prefix + "/" + meter.name + "/availability";
}

// With prefix "site", meter "m1" and key "phase_a_voltage" the id is site_m1_phase_a_voltage,
// which is also part of the config's topic.
std::vector<std::pair<std::string, std::string>> MqttPublisher::DiscoveryConfigs(
    const MeterInfo& meter) const {
  std::vector<std::pair<std::string, std::string>> configs;
  const std::string device = IdPart(setting_.prefix + "_" + meter.name);
  for (const RegisterGloss& gloss : kRegisterGlossary) {
    const std::string id = device + "_" + gloss.key;
    Json config;
    config["name"] = gloss.gloss;
    config["unique_id"] = id;
    config["object_id"] = id;
    config["state_topic"] = StateTopic(meter);
    // Reads from the "values" object that StatePayload builds under the same glossary keys;
    // renaming either side breaks the sensor.
    config["value_template"] = std::string("{{ value_json.values.") + gloss.key + " }}";
    if (*gloss.unit != '\0') config["unit_of_measurement"] = gloss.unit;
    if (const char* deviceClass = DeviceClass(gloss.unit)) config["device_class"] = deviceClass;
    config["state_class"] = "measurement";
    config["availability"] =
        Json::array({{{"topic", StatusTopic()}}, {{"topic", AvailabilityTopic(meter)}}});
    config["availability_mode"] = "all";
    config["availability_topic"] = AvailabilityTopic(meter);
    // The same identifier in each of a meter's configs groups its sensors under one device.
    config["device"] = {{"identifiers", Json::array({device})},
                        {"name", meter.name},
                        {"model", "KT58_2M"},
                        {"suggested_area", meter.line}};
    configs.emplace_back(setting_.discoveryPrefix + "/sensor/" + id + "/config",
                         config.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return configs;
}

// On false the reason is in *error and the client may already exist; the destructor releases it.
bool MqttPublisher::Start(std::string* error) {
  mosquitto_lib_init();
  // The true asks for a clean session: the broker remembers nothing between connections, which
  // suits Announce sending everything again.
  client_ = mosquitto_new(setting_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    *error = "mqtt: cannot make the client";
    return false;
  }
  const std::string offline = "offline";
  // The will travels in the connect request, so it must be set before connecting. It is retained,
  // so a later subscriber also learns that the gateway is gone.
  int rc = mosquitto_will_set(client_, StatusTopic().c_str(), static_cast<int>(offline.size()),
                              offline.data(), setting_.qos, true);
  if (rc == MOSQ_ERR_SUCCESS && !setting_.user.empty())
    rc = mosquitto_username_pw_set(client_, setting_.user.c_str(),
                                   setting_.password.empty() ? nullptr : setting_.password.c_str());
  // Without a CA file the system's certificate directory is used.
  if (rc == MOSQ_ERR_SUCCESS && setting_.tls)
    rc = mosquitto_tls_set(client_, setting_.caFile.empty() ? nullptr : setting_.caFile.c_str(),
                           setting_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                           nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("mqtt: ") + mosquitto_strerror(rc);
    return false;
  }
  // Set before the loop starts, since the library's thread may call them as soon as it runs.
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_reconnect_delay_set(client_, kFirstReconnectSeconds, kLastReconnectSeconds, true);
  rc = mosquitto_connect_async(client_, setting_.host.c_str(), setting_.port, kKeepAliveSeconds);
  // MOSQ_ERR_ERRNO is a system error, such as a broker that cannot be reached, and does not fail
  // the start: the loop keeps trying. Other errors do.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
    *error =
        std::string("mqtt: cannot connect to ") + setting_.host + ": " + mosquitto_strerror(rc);
    return false;
  }
  if (rc == MOSQ_ERR_ERRNO) Say("cannot reach " + setting_.host + " yet; trying again");
  rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("mqtt: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

// Runs on the library's thread. A refused connection leaves connected_ false, so Consume goes on
// counting drops.
void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    publisher->Say(std::string("the broker refused the connection: ") +
                   mosquitto_connack_string(rc));
    return;
  }
  publisher->Say("connected to " + publisher->setting_.host + ":" +
                 std::to_string(publisher->setting_.port));
  publisher->Announce();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(publisher->mutex_);
    publisher->connected_ = false;
  }
  // rc is 0 when the client itself asked to disconnect, as Stop does, and then nothing is logged.
  if (rc != 0) publisher->Say("lost the broker; reconnecting, from 1 s up to every 30 s");
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(publisher->mutex_);
  // Called for every message sent; only the one Stop waits for sets the flag.
  if (mid == publisher->lastMid_) publisher->lastSent_ = true;
  publisher->published_.notify_all();
}

// Announce: on each connection: the gateway online, the discovery configs, each meter's last
// availability and state.
void MqttPublisher::Announce() {
  std::vector<int> online;
  std::vector<std::string> states;
  {
    // The values are copied so the lock is released before publishing: Publish takes the same
    // non-recursive mutex when it fails.
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    everConnected_ = true;
    online = online_;
    states = states_;
  }
  Publish(StatusTopic(), "online", true);
  for (size_t m = 0; m < meters_.size(); ++m) {
    for (const auto& [topic, payload] : DiscoveryConfigs(meters_[m])) Publish(topic, payload, true);
    // A meter not yet polled has -1 and an empty state, and nothing is said about it.
    if (online[m] >= 0)
      Publish(AvailabilityTopic(meters_[m]), online[m] ? "online" : "offline", true);
    if (!states[m].empty()) Publish(StateTopic(meters_[m]), states[m], setting_.retain);
  }
}

// True means the library accepted the message, not that the broker has it. Call it without holding
// mutex_, which the failure path locks.
bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain,
                            int* mid) {
  const int rc = mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), setting_.qos, retain);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  ++dropped_;
  return false;
}

void MqttPublisher::Consume(const SiteEvent& event) {
  // The index is checked because it selects entries of meters_, online_ and states_.
  if (event.kind != SiteEvent::Kind::kPoll || event.snapshot->meter >= meters_.size()) return;
  const size_t m = event.snapshot->meter;
  const std::string state = StatePayload(meters_[m], *event.snapshot);
  const int online = event.snapshot->report.diagnosis.reason == Reason::kOk ? 1 : 0;
  bool changed = false;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // online_ starts at -1, so a meter's first poll always counts as a change.
    changed = online_[m] != online;
    online_[m] = online;
    // Stored even while the broker is away, so Announce can send the latest state on reconnection;
    // states in between are not kept.
    states_[m] = state;
    connected = connected_;
  }
  if (!connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    return;
  }
  Publish(StateTopic(meters_[m]), state, setting_.retain);
  if (changed) Publish(AvailabilityTopic(meters_[m]), online ? "online" : "offline", true);
}

void MqttPublisher::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (client_ == nullptr) return;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected = connected_;
  }
  if (connected) {
    // After an orderly disconnection the broker discards the will, so "offline" has to be
    // published here. The gateway's own goes last, as the message to wait for.
    for (const MeterInfo& meter : meters_) Publish(AvailabilityTopic(meter), "offline", true);
    int mid = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastSent_ = false;
    }
    // the last word: its mid is known only after the call, so the callback may come first
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // The lock is taken only after Publish returns, because a failing Publish locks mutex_ itself.
    if (Publish(StatusTopic(), "offline", true, &mid)) {
      lock.lock();
      lastMid_ = mid;
      published_.wait_for(lock, kLastWordTimeout, [this] { return lastSent_ || !connected_; });
      lock.unlock();
    }
    mosquitto_disconnect(client_);
  }
  // After a disconnect request the thread is left to finish; without a connection it may be
  // retrying endlessly, so it is forced to stop.
  mosquitto_loop_stop(client_, !connected);
  mosquitto_destroy(client_);
  client_ = nullptr;
}

// The line is built whole and written in one call, so messages from different threads do not mix
// within a line.
void MqttPublisher::Say(const std::string& text) {
  const std::string line = "kt58 serve: mqtt: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace serve
