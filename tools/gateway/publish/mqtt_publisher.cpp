// Publishing the site to an MQTT broker, over a connection that a thread of its own holds.
#include "tools/gateway/publish/mqtt_publisher.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/gateway/publish/metrics.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_json.h"
#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
// kLastWordTimeout: how long a stop waits for the broker to take its last messages ("offline"
// for each meter and the gateway), which a loaded machine or a slow link may take seconds for.
constexpr auto kLastWordTimeout = std::chrono::seconds(5);
constexpr auto kConnackWait = std::chrono::seconds(10);
// kStall: how long messages may wait, or the probe be out, before the connection is cut.
constexpr auto kStall = std::chrono::seconds(20);
constexpr auto kProbeEvery = std::chrono::seconds(10);
constexpr auto kAnnounceGap = std::chrono::seconds(5);
constexpr auto kRepeatGap = std::chrono::seconds(60);
// kMaxQueuedMessages, kMaxQueuedBytes: the bound on what waits for the broker; an
// announcement waits for room, a poll's state past it is dropped.
constexpr size_t kMaxQueuedMessages = 4096;
constexpr size_t kMaxQueuedBytes = 4 << 20;
constexpr int kMaxIncomingBytes = 256 << 10;
constexpr size_t kMaxHostBytes = 64;
const char kRetryText[] = "trying again, from 1 s backing off to every 30 s";

// kConnackReasons: the reasons of MQTT 3.1.1's CONNACK return codes 1 to 5.
const char* const kConnackReasons[] = {"unacceptable protocol version", "identifier rejected",
                                       "server unavailable", "bad user name or password",
                                       "not authorised"};

// OnVerify: OpenSSL's check of each certificate of the broker's chain; keeps the first failure
// of the attempt, so that it can be named.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* first = static_cast<std::atomic<long>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  long none = X509_V_OK;
  first->compare_exchange_strong(none, X509_STORE_CTX_get_error(store));
  return ok;
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// MakeTlsContext: TLS 1.2 or later, the broker's certificate checked against the CA file (or
// the system's CAs) and against the broker's host name or address.
SSL_CTX* MakeTlsContext(const MqttSetting& setting, std::atomic<long>* verifyError,
                        std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *error = "mqtt: cannot make the TLS context";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  const bool loaded = setting.caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                             : SSL_CTX_load_verify_locations(
                                                   context, setting.caFile.c_str(), nullptr) == 1;
  X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context);
  const bool named = IsIpAddress(setting.host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(check, setting.host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(check, setting.host.c_str(), 0) == 1;
  if (!loaded || !named) {
    *error = loaded ? "mqtt: cannot check certificates for " + setting.host
                    : "mqtt: cannot read the CA certificates of '" + setting.caFile + "'";
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, OnVerify);
  SSL_CTX_set_app_data(context, verifyError);
  return context;
}

// TlsReason: what a failed TLS handshake was refused for.
std::string TlsReason(long verifyError, const std::string& host) {
  if (verifyError == X509_V_ERR_HOSTNAME_MISMATCH || verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "TLS: host name mismatch: the broker's certificate is not for " + host;
  if (verifyError != X509_V_OK)
    return std::string("TLS: certificate verify failed: ") +
           X509_verify_cert_error_string(verifyError);
  return "TLS: the handshake failed";
}

// RandomToken: 16 hex digits from the kernel's random source, this run's own.
std::string RandomToken() {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = Clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof bytes);
  }
  std::string token;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// Printable: a peer's text as printable ASCII of at most kMaxHostBytes, for a log or a label.
std::string Printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text.substr(0, kMaxHostBytes))
    shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return shown;
}

// Milliseconds: from now to then, at least 1 and at most limit.
int Milliseconds(Clock::time_point now, Clock::time_point then, int limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 1, limit));
}

// TopicsNamed: the state topic and the availability topics a discovery config names.
std::vector<std::string> TopicsNamed(const std::string& payload) {
  std::vector<std::string> topics;
  const Json config = Json::parse(payload, nullptr, false);
  if (!config.is_object()) return topics;
  const auto state = config.find("state_topic");
  if (state != config.end() && state->is_string()) topics.push_back(*state);
  const auto availability = config.find("availability");
  if (availability == config.end() || !availability->is_array()) return topics;
  for (const Json& entry : *availability) {
    if (entry.is_object() && entry.contains("topic") && entry["topic"].is_string())
      topics.push_back(entry["topic"]);
  }
  return topics;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool RepeatLimit::Allow(const std::string& key, Clock::time_point now, uint64_t* skipped) {
  auto [at, fresh] = seen_.try_emplace(key, Seen{now, 0});
  *skipped = 0;
  if (fresh) return true;
  if (now - at->second.said < kRepeatGap) {
    ++at->second.skipped;
    return false;
  }
  *skipped = at->second.skipped;
  at->second = Seen{now, 0};
  return true;
}

std::string ConnackReason(int code) {
  if (code >= 1 && code <= 5) return kConnackReasons[code - 1];
  return "refused with code " + std::to_string(code);
}

MqttPublisher::MqttPublisher(const SiteConfig& site, std::vector<MeterInfo> meters)
    : setting_(site.mqtt),
      gatewayId_(site.gatewayId),
      instance_(RandomToken()),
      host_(Printable(HostName())),
      meters_(std::move(meters)),
      online_(meters_.size(), -1),
      states_(meters_.size()) {
  std::vector<std::string> areas;
  for (const LineSetting& line : site.lines) {
    for (const MeterSetting& meter : line.meters) areas.push_back(meter.area);
  }
  areas.resize(meters_.size());
  for (size_t m = 0; m < meters_.size(); ++m) {
    const MeterInfo& meter = meters_[m];
    const DiscoveryTopics topics{StatusTopic(), StateTopic(meter), AvailabilityTopic(meter)};
    if (setting_.deviceDiscovery)
      configs_.push_back(
          {DeviceDiscoveryConfig(setting_.discoveryPrefix, gatewayId_, meter, areas[m], topics)});
    else
      configs_.push_back(
          DiscoveryConfigs(setting_.discoveryPrefix, gatewayId_, meter, areas[m], topics));
    for (const auto& config : configs_.back()) configTopics_.insert(config.first);
    meterTopics_.insert(topics.state);
    meterTopics_.insert(topics.availability);
  }
}

MqttPublisher::~MqttPublisher() {
  Stop();
  mosquitto_lib_cleanup();
}

std::string MqttPublisher::StatusTopic() const {
  return setting_.prefix + "/" + gatewayId_ + "/status";
}

std::string MqttPublisher::InstanceTopic() const {
  return setting_.prefix + "/" + gatewayId_ + "/instance";
}

std::string MqttPublisher::StateTopic(const MeterInfo& meter) const {
  return setting_.prefix + "/" + (setting_.sharedTopics ? "" : gatewayId_ + "/") + meter.name +
         "/state";
}

std::string MqttPublisher::AvailabilityTopic(const MeterInfo& meter) const {
  return setting_.prefix + "/" + (setting_.sharedTopics ? "" : gatewayId_ + "/") + meter.name +
         "/availability";
}

bool MqttPublisher::Start(std::string* error) {
  mosquitto_lib_init();
  client_ = mosquitto_new(setting_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    *error = "mqtt: cannot make the client";
    return false;
  }
  if (!Configure(error)) return false;
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_message_callback_set(client_, OnMessage);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    *error = std::string("mqtt: cannot make an eventfd: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread(&MqttPublisher::Run, this);
  return true;
}

// Configure: the client's will, credentials and options, and for mqtts:// its TLS context.
bool MqttPublisher::Configure(std::string* error) {
  const std::string offline = "offline";
  int rc = mosquitto_will_set(client_, StatusTopic().c_str(), static_cast<int>(offline.size()),
                              offline.data(), setting_.qos, true);
  if (rc == MOSQ_ERR_SUCCESS && !setting_.user.empty())
    rc = mosquitto_username_pw_set(client_, setting_.user.c_str(),
                                   setting_.password.empty() ? nullptr : setting_.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_threaded_set(client_, true);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  if (rc == MOSQ_ERR_SUCCESS && setting_.tls) {
    tls_ = MakeTlsContext(setting_, &verifyError_, error);
    if (tls_ == nullptr) return false;
    rc = mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls_);
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  if (rc == MOSQ_ERR_SUCCESS) return true;
  *error = std::string("mqtt: ") + mosquitto_strerror(rc);
  return false;
}

// Run: the connection's thread: an attempt, then the back-off's wait, until stopped. Only a
// connection that held for BackOff::kGoodWhile starts the back-off again from its first step; after
// giving way to another gateway of the same id, it waits for the stop alone.
void MqttPublisher::Run() {
  pthread_setname_np(pthread_self(), "kt58-mqtt");
  BackOff backOff;
  while (!Stopping()) {
    const Clock::time_point start = Clock::now();
    if (Attempt()) backOff.Held(Clock::now() - start);
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ == Phase::kYielded) {
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    lock.unlock();
    if (!WaitBeforeRetry(backOff.wait())) return;
    backOff.Waited();
  }
}

// NewConnection: what an attempt starts afresh. Messages of QoS 0 that libmosquitto still
// held are gone with the old connection; those of QoS 1 and 2 it sends again, and they stay
// counted until taken.
void MqttPublisher::NewConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  cameUp_ = false;
  refusal_.clear();
  cut_.clear();
  endRc_ = MOSQ_ERR_SUCCESS;
  phase_ = Phase::kDown;
  attemptStart_ = Clock::now();
  lastTaken_ = attemptStart_;
  probeOut_ = false;
  announcement_ = Announcement{};
  clearedTopics_.clear();
  if (setting_.qos != 0) return;
  queued_.clear();
  takenEarly_.clear();
  queuedMessages_ = 0;
  queuedBytes_ = 0;
}

// Attempt: one connection, from its start to its end; whether it came up.
bool MqttPublisher::Attempt() {
  verifyError_ = X509_V_OK;
  NewConnection();
  const int rc =
      mosquitto_connect_async(client_, setting_.host.c_str(), setting_.port, kKeepAliveSeconds);
  const int error = errno;
  if (rc == MOSQ_ERR_SUCCESS) {
    if (AwaitSocket(error)) Serve();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    endRc_ = rc;
    endErrno_ = error;
  }
  bool cameUp = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || phase_ == Phase::kYielded) return false;
    cameUp = cameUp_;
  }
  const std::string reason = EndReason();
  Down(reason);
  if (cameUp)
    SayLimited("lost", "lost the broker (" + reason + "); " + kRetryText);
  else
    Failed(reason);
  return cameUp;
}

// AwaitSocket: waits until the attempt's TCP connection is up (true) or has failed, or Stop
// comes. libmosquitto starts TLS on a socket that is still connecting and, when the connection
// is then refused, turns in its loop without noticing; so it gets the socket once connected.
// connectErrno: the error left by the connect call, for a failure the socket no longer holds.
bool MqttPublisher::AwaitSocket(int connectErrno) {
  pollfd waits[2] = {{mosquitto_socket(client_), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
  if (waits[0].fd >= 0) {
    while (poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
  }
  if (waits[1].revents != 0) return false;
  int error = waits[0].fd >= 0 ? 0 : ENOTCONN;
  socklen_t size = sizeof error;
  if (error == 0) getsockopt(waits[0].fd, SOL_SOCKET, SO_ERROR, &error, &size);
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  if (error == 0 && getpeername(waits[0].fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0)
    return true;
  const bool fromConnect = connectErrno != 0 && connectErrno != EINPROGRESS;
  std::lock_guard<std::mutex> lock(mutex_);
  endRc_ = MOSQ_ERR_ERRNO;
  endErrno_ = error != 0 ? error : fromConnect ? connectErrno : ENOTCONN;
  return false;
}

// Serve: the socket's loop, which sleeps until the socket, a message to send (libmosquitto's
// wake-up pipe) or the next deadline (the CONNACK, a stall, the probe, an announcement) has
// work for it. A connection cut, or given up to another gateway, ends with a DISCONNECT, so
// that the broker keeps the last will to itself where it can.
void MqttPublisher::Serve() {
  int rc = MOSQ_ERR_SUCCESS;
  bool ended = false;
  while (rc == MOSQ_ERR_SUCCESS && !Stopping()) {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended = phase_ == Phase::kYielded;
    }
    if (ended || (ended = Overdue(now))) break;
    Pump();
    Probe(now);
    rc = mosquitto_loop(client_, WaitMs(Clock::now()), 1);
  }
  const int error = errno;
  // the DISCONNECT written before the socket closes: a cut's or a yield's, made here, or a
  // stop's, which Stop makes (now or in a moment)
  if (ended || (rc == MOSQ_ERR_SUCCESS && Stopping())) {
    if (ended) mosquitto_disconnect(client_);
    for (int turn = 0; turn < 10 && mosquitto_loop(client_, 100, 1) == MOSQ_ERR_SUCCESS; ++turn) {
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (endRc_ == MOSQ_ERR_SUCCESS) {  // no disconnection callback said how it ended
    endRc_ = rc;
    endErrno_ = error;
  }
}

// Overdue: whether the connection is to be cut: no CONNACK, messages that wait, or a probe
// not back, for too long; the reason goes to cut_.
bool MqttPublisher::Overdue(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cameUp_ && now - attemptStart_ >= kConnackWait)
    cut_ = "no CONNACK within " + std::to_string(kConnackWait.count()) + " s";
  else if (queuedMessages_ > 0 && now - lastTaken_ >= kStall)
    cut_ = "the broker took no message for " + std::to_string(kStall.count()) + " s";
  else if (probeOut_ && now - probeSent_ >= kStall)
    cut_ = "the broker sent nothing back for " + std::to_string(kStall.count()) + " s";
  return !cut_.empty();
}

// WaitMs: how long the loop may sleep: until the nearest deadline, at most the keep-alive.
int MqttPublisher::WaitMs(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int limit = kKeepAliveSeconds * 1000;
  int wait = limit;
  if (!cameUp_) wait = std::min(wait, Milliseconds(now, attemptStart_ + kConnackWait, limit));
  if (queuedMessages_ > 0) wait = std::min(wait, Milliseconds(now, lastTaken_ + kStall, limit));
  if (probeOut_)
    wait = std::min(wait, Milliseconds(now, probeSent_ + kStall, limit));
  else if (phase_ == Phase::kClear)
    wait = std::min(wait, Milliseconds(now, probeSent_ + kProbeEvery, limit));
  if (announcement_.scheduled) wait = std::min(wait, Milliseconds(now, announcement_.due, limit));
  return wait;
}

// WaitBeforeRetry: false when Stop came first.
bool MqttPublisher::WaitBeforeRetry(BackOff::Duration delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

bool MqttPublisher::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

// EndReason: why the attempt's connection failed or ended, in words.
std::string MqttPublisher::EndReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!refusal_.empty()) return "the broker refused the connection: " + refusal_;
  if (!cut_.empty()) return cut_;
  if (endRc_ == MOSQ_ERR_TLS) return TlsReason(verifyError_, setting_.host);
  if (endRc_ == MOSQ_ERR_ERRNO) return std::strerror(endErrno_);
  if (endRc_ == MOSQ_ERR_EAI) return "the host name does not resolve";
  return mosquitto_strerror(endRc_);
}

// Down: the connection is not up, for that reason: since the first failure after it was.
void MqttPublisher::Down(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (downReason_.empty()) sinceMs_ = UnixMillisNow();
  downReason_ = reason;
}

// Failed: names a failed attempt, once for as long as the attempts fail for the same reason.
void MqttPublisher::Failed(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason == lastFailure_) return;
    lastFailure_ = reason;
  }
  Say("cannot connect to " + setting_.host + ":" + std::to_string(setting_.port) + ": " + reason +
      "; " + kRetryText);
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(publisher->mutex_);
    if (rc != 0) {
      publisher->refusal_ = ConnackReason(rc);
      return;
    }
    publisher->connected_ = true;
    publisher->cameUp_ = true;
    publisher->lastFailure_.clear();
    publisher->downReason_.clear();
    publisher->sinceMs_ = UnixMillisNow();
  }
  publisher->Say("connected to " + publisher->setting_.host + ":" +
                 std::to_string(publisher->setting_.port));
  publisher->Check();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->connected_ = false;
  if (publisher->phase_ != Phase::kYielded) publisher->phase_ = Phase::kDown;
  publisher->endRc_ = rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc;
  publisher->endErrno_ = errno;
  publisher->published_.notify_all();
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(publisher->mutex_);
  const auto queued = publisher->queued_.find(mid);
  if (queued != publisher->queued_.end()) {
    --publisher->queuedMessages_;
    publisher->queuedBytes_ -= queued->second;
    publisher->queued_.erase(queued);
    publisher->lastTaken_ = Clock::now();
  } else if (publisher->takenEarly_.size() < kMaxQueuedMessages) {
    publisher->takenEarly_.insert(mid);
  }
  if (mid == publisher->lastMid_) publisher->lastSent_ = true;
  publisher->published_.notify_all();
}

// OnMessage: a message larger than kMaxIncomingBytes is refused; the instance topic is the
// check of the id; Home Assistant's birth asks for an announcement; a retained config under
// the gateway's id that names no meter of the site is cleared.
void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::string topic = message->topic;
  if (message->payloadlen > kMaxIncomingBytes) {
    {
      std::lock_guard<std::mutex> lock(publisher->mutex_);
      ++publisher->refusedMessages_;
    }
    publisher->SayLimited("refused", "refused a message of " + std::to_string(message->payloadlen) +
                                         " bytes on " + Printable(topic) + ": more than 256 KiB");
    return;
  }
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<size_t>(message->payloadlen));
  if (topic == publisher->InstanceTopic())
    publisher->OnInstance(payload, message->retain);
  else if (topic == publisher->setting_.discoveryPrefix + "/status") {
    if (payload == "online" && !message->retain) publisher->OnBirth();
  } else
    publisher->ClearIfStale(topic, message->retain, payload);
}

// Check: the start of the check of the id: the instance topic subscribed, then the probe,
// which the broker delivers after the topic's retained message.
void MqttPublisher::Check() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = Phase::kChecking;
  }
  mosquitto_subscribe(client_, nullptr, InstanceTopic().c_str(), 0);
  Probe(Clock::now());
}

// Probe: this run's token on the instance topic, unretained: while checking at once, then
// every kProbeEvery; its coming back shows that the connection moves both ways.
void MqttPublisher::Probe(Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastWord_) return;
    const bool checking = phase_ == Phase::kChecking && !probeOut_;
    const bool due = phase_ == Phase::kClear && !probeOut_ && now - probeSent_ >= kProbeEvery;
    if (!checking && !due) return;
    probeOut_ = true;
    probeSent_ = now;
  }
  const Json probe = {{"instance", instance_}, {"host", host_}};
  Publish(InstanceTopic(), JsonDump(probe, false), false, nullptr, Bound::kNone);
}

// OnInstance: a message on the instance topic: this run's own probe back ends the check (or
// shows the connection alive); another token live now, or retained after this run's own, is
// another gateway with this id. Another token retained before that may be an earlier run's.
void MqttPublisher::OnInstance(const std::string& payload, bool retained) {
  const Json message = Json::parse(payload, nullptr, false);
  if (!message.is_object()) return;
  const std::string token = message.value("instance", std::string());
  const std::string host = message.contains("host") && message["host"].is_string()
                               ? message["host"].get<std::string>()
                               : std::string();
  std::unique_lock<std::mutex> lock(mutex_);
  if (token == instance_) {
    if (retained) return;
    probeOut_ = false;
    if (phase_ != Phase::kChecking) return;
    lock.unlock();
    Cleared();
    return;
  }
  if (retained && !claimed_) return;
  lock.unlock();
  Yield(Printable(host));
}

// Yield: another live gateway has this one's id: said once, by name, then nothing more is
// published for the rest of the run.
void MqttPublisher::Yield(const std::string& host) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kYielded) return;
    phase_ = Phase::kYielded;
    yieldedTo_ = host.empty() ? "?" : host;
    sinceMs_ = UnixMillisNow();
  }
  Say("another gateway with the id " + gatewayId_ + " is live on this broker (on the host " +
      (host.empty() ? "?" : host) +
      "): this one stops publishing there and leaves its configs alone; give each gateway its "
      "own [gateway] id (or let a cloned machine make its own, see the README) and start this "
      "one again");
}

// Cleared: no other gateway has the id: the token retained, the configs and Home Assistant's
// status subscribed, the gateway online, and an announcement at once.
void MqttPublisher::Cleared() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = Phase::kClear;
    claimed_ = true;
    announcement_.scheduled = true;
    announcement_.due = Clock::now();
  }
  const Json claim = {{"instance", instance_}, {"host", host_}};
  Publish(InstanceTopic(), JsonDump(claim, false), true, nullptr, Bound::kNone);
  const std::string node = "/+/config";
  for (const std::string& topic : {DiscoveryNode(setting_.discoveryPrefix, gatewayId_) + node,
                                   DiscoveryNode(setting_.discoveryPrefix, gatewayId_, true) + node,
                                   setting_.discoveryPrefix + "/status"})
    mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
  Publish(StatusTopic(), "online", true, nullptr, Bound::kNone);
}

// OnBirth: Home Assistant is back: one announcement more, after the one under way and no
// sooner than kAnnounceGap after the last one began; any number of births make one.
void MqttPublisher::OnBirth() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != Phase::kClear) return;
    if (announcement_.active) {
      announcement_.again = true;
    } else if (!announcement_.scheduled) {
      announcement_.scheduled = true;
      announcement_.due = std::max(Clock::now(), lastAnnounced_ + kAnnounceGap);
    }
  }
  SayLimited("birth", "Home Assistant is online again: announcing the meters again");
}

// Pump: the announcement, as far as the bound has room; the loop calls it again as the broker
// takes what waits.
void MqttPublisher::Pump() {
  for (;;) {
    size_t meter = 0;
    size_t item = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Announcement& a = announcement_;
      if (lastWord_) return;  // a stop under way: nothing begins after its last word
      if (!a.active && a.scheduled && Clock::now() >= a.due && phase_ == Phase::kClear) {
        a.scheduled = false;
        a.active = true;
        a.meter = 0;
        a.item = 0;
        lastAnnounced_ = Clock::now();
      }
      if (!a.active) return;
      if (a.meter >= meters_.size()) {
        a.active = false;
        a.scheduled = a.again;
        a.again = false;
        a.due = lastAnnounced_ + kAnnounceGap;
        return;
      }
      meter = a.meter;
      item = a.item;
    }
    bool done = false;
    if (!AnnounceItem(meter, item, &done)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    announcement_.item = done ? 0 : item + 1;
    announcement_.meter += done ? 1 : 0;
  }
}

// AnnounceItem: one step of a meter's announcement: each config, then its last availability,
// then its last state; *done after the last. false when the bound has no room for it yet.
bool MqttPublisher::AnnounceItem(size_t meter, size_t item, bool* done) {
  const auto& configs = configs_[meter];
  if (item < configs.size())
    return Publish(configs[item].first, configs[item].second, true, nullptr, Bound::kWait);
  int online = -1;
  std::string state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    online = online_[meter];
    state = states_[meter];
  }
  if (item == configs.size())
    return online < 0 || Publish(AvailabilityTopic(meters_[meter]), online ? "online" : "offline",
                                 true, nullptr, Bound::kWait);
  *done = true;
  return state.empty() ||
         Publish(StateTopic(meters_[meter]), state, setting_.retain, nullptr, Bound::kWait);
}

// OwnMeterTopic: a state or availability topic of this gateway's form that no meter of the
// site has now: one a removed (or renamed) meter left.
bool MqttPublisher::OwnMeterTopic(const std::string& topic) const {
  const std::string under = setting_.prefix + "/" + (setting_.sharedTopics ? "" : gatewayId_ + "/");
  const std::string meter = topic.substr(std::min(topic.size(), under.size()));
  return topic.rfind(under, 0) == 0 && meterTopics_.count(topic) == 0 &&
         meter.find('/') == meter.rfind('/') && meter.find('/') != std::string::npos &&
         meter.find('/') > 0 && (EndsWith(topic, "/state") || EndsWith(topic, "/availability"));
}

// ClearIfStale: a retained config of a meter taken out of the site, and the retained state
// and availability it names, cleared by an empty retained payload; the config last, so that
// what the bound had no room for is found again at the next connection. Only retained
// messages count: the configs the gateway publishes itself come back unretained.
void MqttPublisher::ClearIfStale(const std::string& topic, bool retained,
                                 const std::string& payload) {
  if (!retained || payload.empty() || configTopics_.count(topic) != 0) return;
  for (const std::string& named : TopicsNamed(payload)) {
    if (!OwnMeterTopic(named)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (clearedTopics_.count(named) != 0) continue;
    }
    if (!Publish(named, "", true, nullptr, Bound::kWait)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clearedTopics_.insert(named);
  }
  Publish(topic, "", true, nullptr, Bound::kWait);
}

// Publish: hands a message to libmosquitto within the bound (a message past it is dropped and
// counted under kDrop, refused under kWait, sent anyway under kNone) and counts it until the
// broker takes it.
bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain,
                            int* mid, Bound bound) {
  const size_t bytes = topic.size() + payload.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound != Bound::kNone &&
        (queuedMessages_ >= kMaxQueuedMessages || queuedBytes_ + bytes > kMaxQueuedBytes)) {
      droppedMessages_ += bound == Bound::kDrop ? 1 : 0;
      return false;
    }
    if (queuedMessages_ == 0) lastTaken_ = Clock::now();
    ++queuedMessages_;
    queuedBytes_ += bytes;
  }
  int id = 0;
  const int rc = mosquitto_publish(client_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), setting_.qos, retain);
  std::lock_guard<std::mutex> lock(mutex_);
  if (rc != MOSQ_ERR_SUCCESS || takenEarly_.erase(id) != 0) {
    --queuedMessages_;
    queuedBytes_ -= bytes;
  } else {
    queued_[id] = bytes;
  }
  if (mid != nullptr) *mid = id;
  return rc == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::Consume(const SiteEvent& event) {
  if (event.kind != SiteEvent::Kind::kPoll || event.snapshot->meter >= meters_.size()) return;
  const size_t m = event.snapshot->meter;
  const std::string state = StatePayload(meters_[m], *event.snapshot);
  const int online = event.snapshot->report.diagnosis.reason == Reason::kOk ? 1 : 0;
  bool changed = false;
  bool clear = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = online_[m] != online;
    online_[m] = online;
    states_[m] = state;
    clear = phase_ == Phase::kClear && connected_;
  }
  if (clear && Publish(StateTopic(meters_[m]), state, setting_.retain)) {
    if (changed) Publish(AvailabilityTopic(meters_[m]), online ? "online" : "offline", true);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++dropped_;
}

uint64_t MqttPublisher::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::string MqttPublisher::Families() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = "gateway_id=\"" + EscapeLabelValue(gatewayId_) + "\"";
  const bool up = connected_ && phase_ != Phase::kYielded;
  return std::string(
             "# HELP kt58_mqtt_up 1 while the gateway is connected to its broker and "
             "publishes there.\n# TYPE kt58_mqtt_up gauge\nkt58_mqtt_up ") +
         (up ? "1" : "0") +
         "\n# HELP kt58_mqtt_dropped_messages_total Messages for the broker dropped: what waited "
         "for it was at its bound.\n"
         "# TYPE kt58_mqtt_dropped_messages_total counter\n"
         "kt58_mqtt_dropped_messages_total " +
         std::to_string(droppedMessages_) +
         "\n# HELP kt58_mqtt_refused_messages_total Messages from the broker refused: larger "
         "than 256 KiB.\n"
         "# TYPE kt58_mqtt_refused_messages_total counter\n"
         "kt58_mqtt_refused_messages_total " +
         std::to_string(refusedMessages_) +
         "\n# HELP kt58_mqtt_gateway_id_clash 1 when another live gateway has this gateway's id "
         "on the broker, and this one stopped publishing there.\n"
         "# TYPE kt58_mqtt_gateway_id_clash gauge\n"
         "kt58_mqtt_gateway_id_clash{" +
         id +
         (yieldedTo_.empty() ? "} 0\n"
                             : ",other_host=\"" + EscapeLabelValue(yieldedTo_) + "\"} 1\n");
}

MqttHealth MqttPublisher::Health() const {
  MqttHealth health;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool bracket = setting_.host.find(':') != std::string::npos;
  health.broker =
      (bracket ? "[" + setting_.host + "]" : setting_.host) + ":" + std::to_string(setting_.port);
  health.connected = connected_ && phase_ != Phase::kYielded;
  if (phase_ == Phase::kYielded)
    health.reason = "another gateway with the id " + gatewayId_ +
                    " is live on this broker (on the host " + yieldedTo_ + ")";
  else if (!connected_)
    health.reason = downReason_;
  health.sinceMs = sinceMs_;
  return health;
}

// PublishLastWord: the instance's token cleared, "offline" for every meter and then the
// gateway, waiting (a little) for the last of them to go out; its mid is known only after the
// call, so the callback may come first.
void MqttPublisher::PublishLastWord() {
  Publish(InstanceTopic(), "", true, nullptr, Bound::kNone);
  for (const MeterInfo& meter : meters_)
    Publish(AvailabilityTopic(meter), "offline", true, nullptr, Bound::kNone);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastSent_ = false;
  }
  int mid = 0;
  if (!Publish(StatusTopic(), "offline", true, &mid, Bound::kNone)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  lastMid_ = mid;
  published_.wait_for(lock, kLastWordTimeout, [this] { return lastSent_ || !connected_; });
}

// Stop: the last word first, while the socket's loop still runs to write it (libmosquitto, in
// its threaded mode, only queues what is published from another thread), then the loop ended
// and the connection closed with a DISCONNECT.
void MqttPublisher::Stop() {
  if (client_ == nullptr) return;
  bool clear = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastWord_ = true;
    clear = connected_ && phase_ == Phase::kClear;
  }
  if (clear) PublishLastWord();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  const uint64_t one = 1;
  if (stopFd_ >= 0 && write(stopFd_, &one, sizeof one) < 0) {
    // the eventfd cannot be full: it is written once
  }
  mosquitto_disconnect(client_);  // wakes the socket's loop through libmosquitto's pipe
  if (thread_.joinable()) thread_.join();
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
  mosquitto_destroy(client_);
  client_ = nullptr;
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  tls_ = nullptr;
}

void MqttPublisher::Say(const std::string& text) {
  const std::string line = "kt58 serve: mqtt: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// SayLimited: a repeating event's line, at most once a minute for its key, with the count of
// those not said since.
void MqttPublisher::SayLimited(const std::string& key, const std::string& text) {
  uint64_t skipped = 0;
  bool allowed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed = repeats_.Allow(key, Clock::now(), &skipped);
  }
  if (!allowed) return;
  Say(text + (skipped > 0 ? " (and " + std::to_string(skipped) + " more like it not logged)" : ""));
}

}  // namespace gateway
