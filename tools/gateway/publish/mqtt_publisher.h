// The MQTT publisher (libmosquitto): after each poll the meter's state as JSON on
// PREFIX/METER/state (values by register key, their validity, the outcome and the time), the
// meter's availability on PREFIX/METER/availability ("online" after a good poll, "offline"
// after a failed one, retained), the gateway's own on PREFIX/<gateway id>/status ("online",
// and "offline" as the broker's last will, retained), and a Home Assistant discovery config
// per measurement per meter (ha_discovery.h, retained).
//
// A thread of its own holds the connection: it connects, serves the socket (waking only for
// the socket, a message to send or the keep-alive), and after a failure waits 1 s, backing off
// to 30 s, before it tries again. A failure is named once with its reason (the broker's
// refusal, the TLS check that failed, the socket's error) until a connection comes up. On each
// connection, and when Home Assistant says it is back ("online" on DISCOVERY/status), the
// gateway announces its configs, each meter's last availability and state again, and clears
// the retained configs under its own id that name a meter no longer in the site. A poll made
// while the broker is away is dropped and counted, and no poll waits for the broker. The
// password goes to the library only, never to a log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/gateway/hub/hub.h"
#include "tools/gateway/publish/ha_discovery.h"
#include "tools/gateway/site/site_config.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MqttPublisher : public Publisher {
 public:
  // MqttPublisher: the site's broker, gateway id and areas; meters in the site's order.
  MqttPublisher(const SiteConfig& site, std::vector<MeterInfo> meters);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Start: the client, its TLS context, will and credentials, and the connection's thread.
  bool Start(std::string* error);

  void Consume(const SiteEvent& event) override;
  bool Takes(SiteEvent::Kind kind) const override { return kind == SiteEvent::Kind::kPoll; }

  // Dropped: the polls whose state could not go to the broker.
  uint64_t Dropped() const override;

  // Stop: "offline" for every meter and the gateway, then the disconnection.
  void Stop();

  // StatusTopic, StateTopic, AvailabilityTopic: the topics named above.
  std::string StatusTopic() const;
  std::string StateTopic(const MeterInfo& meter) const;
  std::string AvailabilityTopic(const MeterInfo& meter) const;

 private:
  bool Configure(std::string* error);
  // the connection's thread
  void Run();
  bool Attempt();
  bool AwaitSocket(int connectErrno);
  void Serve();
  bool WaitBeforeRetry(std::chrono::seconds delay);
  bool Stopping();
  std::string EndReason();
  void Failed(const std::string& reason);

  static void OnConnect(mosquitto* client, void* self, int rc);
  static void OnDisconnect(mosquitto* client, void* self, int rc);
  static void OnPublish(mosquitto* client, void* self, int mid);
  static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);
  void Subscribe();
  void Announce();
  void ClearIfStale(const std::string& topic, bool retained, int length);
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               int* mid = nullptr);
  void PublishLastWord();
  void Say(const std::string& text);

  MqttSetting setting_;
  std::string gatewayId_;
  std::vector<MeterInfo> meters_;
  std::vector<std::vector<std::pair<std::string, std::string>>> configs_;  // per meter
  std::set<std::string> configTopics_;  // every config topic the site has now
  mosquitto* client_ = nullptr;
  void* tls_ = nullptr;               // the TLS context (OpenSSL's SSL_CTX), for mqtts://
  std::atomic<long> verifyError_{0};  // the first certificate check of an attempt that failed
  std::thread thread_;
  int stopFd_ = -1;  // an eventfd that Stop signals, for the wait on a connecting socket
  mutable std::mutex mutex_;
  std::condition_variable wake_;       // Stop, for the back-off's wait
  std::condition_variable published_;  // the last word went out, or the connection ended
  bool stopping_ = false;
  bool connected_ = false;
  bool cameUp_ = false;              // the attempt under way got its connection
  std::string refusal_;              // the attempt's refusal by the broker, if any
  int endRc_ = 0;                    // how the attempt's connection ended: libmosquitto's code
  int endErrno_ = 0;                 // and the socket's error
  std::string lastFailure_;          // named already; cleared by a connection
  std::vector<int> online_;          // per meter: -1 not yet polled, 0, 1
  std::vector<std::string> states_;  // per meter: the last state payload
  int lastMid_ = -1;                 // the last message that Stop waits for
  bool lastSent_ = false;
  uint64_t dropped_ = 0;
};

// StatePayload: the state JSON of a poll.
std::string StatePayload(const MeterInfo& meter, const MeterSnapshot& snapshot);

// ConnackReason: the broker's reason for refusing a connection (an MQTT 3.1.1 CONNACK code).
std::string ConnackReason(int code);

}  // namespace gateway
