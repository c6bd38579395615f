// The MQTT publisher (libmosquitto): after each poll the meter's state as JSON on
// PREFIX/METER/state (values by register key, their validity, the outcome and the time), the
// meter's availability on PREFIX/METER/availability ("online" after a good poll, "offline"
// after a failed one, retained), the gateway's own on PREFIX/status ("online", and
// "offline" as the broker's last will, retained), and a Home Assistant discovery config per
// measurement per meter on DISCOVERY/sensor/<unique id>/config (retained). The library's
// thread connects and reconnects (1 s backing off to 30 s); a publish made while the broker
// is away is counted as dropped, and no poll waits for the broker. The password goes to the
// library only, never to a log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/serve/hub.h"
#include "tools/serve/site_config.h"

struct mosquitto;

namespace serve {

class MqttPublisher : public Publisher {
 public:
  MqttPublisher(const MqttSetting& setting, std::vector<MeterInfo> meters);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Start: the client, its will and credentials, and the first (asynchronous) connection.
  bool Start(std::string* error);

  void Consume(const SiteEvent& event) override;
  bool Takes(SiteEvent::Kind kind) const override { return kind == SiteEvent::Kind::kPoll; }

  // Stop: "offline" for every meter and the gateway, then the disconnection.
  void Stop();

  // StatusTopic, StateTopic, AvailabilityTopic: the topics named above.
  std::string StatusTopic() const;
  std::string StateTopic(const MeterInfo& meter) const;
  std::string AvailabilityTopic(const MeterInfo& meter) const;

  // DiscoveryConfigs: (topic, payload) of every discovery config of a meter.
  std::vector<std::pair<std::string, std::string>> DiscoveryConfigs(const MeterInfo& meter) const;

 private:
  static void OnConnect(mosquitto* client, void* self, int rc);
  static void OnDisconnect(mosquitto* client, void* self, int rc);
  static void OnPublish(mosquitto* client, void* self, int mid);
  void Announce();
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               int* mid = nullptr);
  void Say(const std::string& text);

  MqttSetting setting_;
  std::vector<MeterInfo> meters_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable published_;
  std::vector<int> online_;          // per meter: -1 not yet polled, 0, 1
  std::vector<std::string> states_;  // per meter: the last state payload
  int lastMid_ = -1;                 // the last message that Stop waits for
  bool lastSent_ = false;
  bool connected_ = false;
  bool everConnected_ = false;
  uint64_t dropped_ = 0;
};

// StatePayload: the state JSON of a poll.
std::string StatePayload(const MeterInfo& meter, const MeterSnapshot& snapshot);

}  // namespace serve
