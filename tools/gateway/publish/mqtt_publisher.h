// The MQTT publisher (libmosquitto): after each poll the meter's state as JSON on
// PREFIX/<gateway id>/METER/state (values by register key, their validity, the outcome, the
// time and the energy counters: active_kwh, reactive_kvarh, unmeasured_seconds;
// PREFIX/METER/state with shared topics), the meter's availability beside it on
// .../availability ("online" after a good poll, "offline" after a failed one, retained), the
// gateway's own on PREFIX/<gateway id>/status ("online", and "offline" as the broker's last
// will, retained), and Home Assistant's discovery configs (ha_discovery.h, retained).
//
// A thread of its own holds the connection: it connects, serves the socket (waking only for
// the socket, a message to send or a deadline), and after a failure waits 1 s, backing off to
// 30 s, before it tries again; a connection that ends within 30 s of its start does not start
// the back-off again. A failure is named once with its reason until a connection comes up, and
// a repeating event is logged at most once a minute, with the count of those not logged.
//
// What the gateway hands to libmosquitto and the broker has not yet taken is bounded, in
// messages and in bytes; a message past the bound is dropped and counted, and a connection
// over which nothing goes (messages wait, or the gateway's probe of its own topic comes not
// back) for 20 s is cut. A broker that sends no CONNACK within 10 s is left. An incoming
// message larger than 256 KiB is refused: neither copied nor acted on. (libmosquitto has read
// it whole by then; MQTT 3.1.1 has no way to ask the broker for less.)
//
// On each connection the gateway first asks whether another live gateway has its id: its
// probe on PREFIX/<gateway id>/instance (its instance's random token and host) comes back
// after the retained one; a token not its own that is live, or that was retained there after
// this gateway's own, is another gateway. Then it says so by name, stops publishing and
// leaves the broker alone for the rest of its run. Otherwise it announces its configs, each
// meter's last availability and state, in the room the bound leaves, and clears the retained
// configs under its own id that name a meter no longer in the site, with that meter's state
// and availability. Home Assistant's birth ("online" on DISCOVERY/status) asks for the same
// announcement again: one at a time, at most one every 5 s. A poll made while the broker is
// away is dropped and counted, and no poll waits for the broker. The password goes to the
// library only, never to a log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/common/back_off.h"
#include "tools/gateway/hub/hub.h"
#include "tools/gateway/publish/ha_discovery.h"
#include "tools/gateway/site/site_config.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway {

// RepeatLimit: which repeats of an event are logged: the first, then one a minute at most.
class RepeatLimit {
 public:
  // Allow: whether the event of key is logged at now; *skipped: how many were not since.
  bool Allow(const std::string& key, std::chrono::steady_clock::time_point now, uint64_t* skipped);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point said;
    uint64_t skipped = 0;
  };
  std::map<std::string, Seen> seen_;
};

// MqttHealth: the broker's connection as its thread last saw it, for the health endpoint.
struct MqttHealth {
  // connected: the broker's CONNACK came, the connection holds and the gateway publishes there
  // (no other live gateway has its id)
  bool connected = false;
  std::string broker;   // HOST:PORT
  std::string reason;   // while not connected, why; empty while the first attempt is under way
  int64_t sinceMs = 0;  // since when it is so, Unix ms; 0 while the first attempt is under way
};

class MqttPublisher : public Publisher {
 public:
  using Clock = std::chrono::steady_clock;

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

  // Families: whether the gateway is connected and publishes, the messages dropped by the
  // bound and refused by size, and whether another live gateway has this one's id.
  std::string Families() const override;

  // Health: a copy of the connection's state, taken under the publisher's lock.
  MqttHealth Health() const;

  // Stop: "offline" for every meter and the gateway, then the disconnection.
  void Stop();

  // StatusTopic, StateTopic, AvailabilityTopic, InstanceTopic: the topics named above.
  std::string StatusTopic() const;
  std::string StateTopic(const MeterInfo& meter) const;
  std::string AvailabilityTopic(const MeterInfo& meter) const;
  std::string InstanceTopic() const;

 private:
  // Phase: where a connection is: not up, asking about its id, publishing, or given up to
  // another gateway of the same id.
  enum class Phase { kDown, kChecking, kClear, kYielded };
  // Announcement: how far the announcement has got: the gateway's own messages, then per
  // meter its configs, its availability and its state.
  struct Announcement {
    bool scheduled = false;  // one is to begin at due
    Clock::time_point due{};
    bool active = false;
    bool again = false;  // a birth asked for one more after this
    size_t meter = 0;
    size_t item = 0;
  };
  // Bound: what a message past the bound does: dropped and counted (a poll's), refused to be
  // tried again (an announcement's), or sent all the same (the few of the check and the stop).
  enum class Bound { kDrop, kWait, kNone };

  bool Configure(std::string* error);
  // the connection's thread
  void Run();
  bool Attempt();
  bool AwaitSocket(int connectErrno);
  void Serve();
  int WaitMs(Clock::time_point now);
  bool Overdue(Clock::time_point now);
  bool WaitBeforeRetry(BackOff::Duration delay);
  bool Stopping();
  std::string EndReason();
  void Failed(const std::string& reason);
  void Down(const std::string& reason);
  void NewConnection();

  static void OnConnect(mosquitto* client, void* self, int rc);
  static void OnDisconnect(mosquitto* client, void* self, int rc);
  static void OnPublish(mosquitto* client, void* self, int mid);
  static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);
  void Check();
  void Probe(Clock::time_point now);
  void OnInstance(const std::string& payload, bool retained);
  void Yield(const std::string& host);
  void Cleared();
  void OnBirth();
  void Pump();
  bool AnnounceItem(size_t meter, size_t item, bool* done);
  void ClearIfStale(const std::string& topic, bool retained, const std::string& payload);
  bool OwnMeterTopic(const std::string& topic) const;
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               int* mid = nullptr, Bound bound = Bound::kDrop);
  void PublishLastWord();
  void Say(const std::string& text);
  void SayLimited(const std::string& key, const std::string& text);

  MqttSetting setting_;
  std::string gatewayId_;
  std::string instance_;  // this run's random token on the instance topic
  std::string host_;
  std::vector<MeterInfo> meters_;
  std::vector<std::vector<std::pair<std::string, std::string>>> configs_;  // per meter
  std::set<std::string> configTopics_;  // every config topic the site has now
  std::set<std::string> meterTopics_;   // every state and availability topic it has now
  mosquitto* client_ = nullptr;
  void* tls_ = nullptr;               // the TLS context (OpenSSL's SSL_CTX), for mqtts://
  std::atomic<long> verifyError_{0};  // the first certificate check of an attempt that failed
  std::thread thread_;
  int stopFd_ = -1;  // an eventfd that Stop signals, for the wait on a connecting socket
  mutable std::mutex mutex_;
  std::condition_variable wake_;       // Stop, for the back-off's wait
  std::condition_variable published_;  // the last word went out, or the connection ended
  bool lastWord_ = false;              // a stop has begun: its last word, then stopping_
  bool stopping_ = false;
  bool connected_ = false;  // the broker's CONNACK came and the connection holds
  Phase phase_ = Phase::kDown;
  bool cameUp_ = false;  // the attempt under way got its connection
  Clock::time_point attemptStart_{};
  std::string refusal_;      // the attempt's refusal by the broker, if any
  std::string cut_;          // why the gateway cut the attempt's connection, if it did
  int endRc_ = 0;            // how the attempt's connection ended: libmosquitto's code
  int endErrno_ = 0;         // and the socket's error
  std::string lastFailure_;  // named already; cleared by a connection
  std::string downReason_;  // why the last attempt failed or its connection ended; cleared likewise
  int64_t sinceMs_ = 0;     // when the connection last came up, failed or gave way (Unix ms)
  RepeatLimit repeats_;
  // the check of the id: whether this run's token was retained on an earlier connection, and
  // the probe that is out
  bool claimed_ = false;
  bool probeOut_ = false;
  Clock::time_point probeSent_{};
  std::string yieldedTo_;  // the host of the gateway this one gave way to
  // the bound: messages and bytes handed to libmosquitto and not yet taken, by message id
  size_t queuedMessages_ = 0;
  size_t queuedBytes_ = 0;
  std::unordered_map<int, size_t> queued_;
  std::unordered_set<int> takenEarly_;  // taken before their publish call returned
  Clock::time_point lastTaken_{};       // the last message taken, or the first that waited
  uint64_t droppedMessages_ = 0;
  uint64_t refusedMessages_ = 0;
  Announcement announcement_;
  Clock::time_point lastAnnounced_{};
  std::set<std::string> clearedTopics_;  // cleared already on this connection
  std::vector<int> online_;              // per meter: -1 not yet polled, 0, 1
  std::vector<std::string> states_;      // per meter: the last state payload
  int lastMid_ = -1;                     // the last message that Stop waits for
  bool lastSent_ = false;
  uint64_t dropped_ = 0;
};

// StatePayload: the state JSON of a poll.
std::string StatePayload(const MeterInfo& meter, const MeterSnapshot& snapshot);

// ConnackReason: the broker's reason for refusing a connection (an MQTT 3.1.1 CONNACK code).
std::string ConnackReason(int code);

}  // namespace gateway
