// Publishing the site to an MQTT broker, over a connection that a thread of its own holds.
#include "tools/gateway/mqtt_publisher.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace gateway {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(30);
constexpr auto kLastWordTimeout = std::chrono::seconds(2);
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

}  // namespace

std::string ConnackReason(int code) {
  if (code >= 1 && code <= 5) return kConnackReasons[code - 1];
  return "refused with code " + std::to_string(code);
}

MqttPublisher::MqttPublisher(const SiteConfig& site, std::vector<MeterInfo> meters)
    : setting_(site.mqtt),
      gatewayId_(site.gatewayId),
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
    configs_.push_back(
        DiscoveryConfigs(setting_.discoveryPrefix, gatewayId_, meter, areas[m], topics));
    for (const auto& config : configs_.back()) configTopics_.insert(config.first);
  }
}

MqttPublisher::~MqttPublisher() {
  Stop();
  mosquitto_lib_cleanup();
}

std::string MqttPublisher::StatusTopic() const {
  return setting_.prefix + "/" + gatewayId_ + "/status";
}

std::string MqttPublisher::StateTopic(const MeterInfo& meter) const {
  return setting_.prefix + "/" + meter.name + "/state";
}

std::string MqttPublisher::AvailabilityTopic(const MeterInfo& meter) const {
  return setting_.prefix + "/" + meter.name + "/availability";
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

// Run: the connection's thread: an attempt, then the back-off's wait, until stopped. A
// connection that came up starts the back-off again from its first step.
void MqttPublisher::Run() {
  pthread_setname_np(pthread_self(), "kt58-mqtt");
  std::chrono::seconds delay = kFirstRetry;
  while (!Stopping()) {
    if (Attempt()) delay = kFirstRetry;
    if (!WaitBeforeRetry(delay)) return;
    delay = std::min(delay * 2, std::chrono::seconds(kLastRetry));
  }
}

// Attempt: one connection, from its start to its end; whether it came up.
bool MqttPublisher::Attempt() {
  verifyError_ = X509_V_OK;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cameUp_ = false;
    refusal_.clear();
    endRc_ = MOSQ_ERR_SUCCESS;
  }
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
  if (Stopping()) return false;
  bool cameUp = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cameUp = cameUp_;
  }
  const std::string reason = EndReason();
  if (cameUp)
    Say("lost the broker (" + reason + "); " + kRetryText);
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
// wake-up pipe) or the keep-alive has work for it.
void MqttPublisher::Serve() {
  int rc = MOSQ_ERR_SUCCESS;
  while (rc == MOSQ_ERR_SUCCESS && !Stopping())
    rc = mosquitto_loop(client_, kKeepAliveSeconds * 1000, 1);
  const int error = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  if (endRc_ == MOSQ_ERR_SUCCESS) {  // no disconnection callback said how it ended
    endRc_ = rc;
    endErrno_ = error;
  }
}

// WaitBeforeRetry: false when Stop came first.
bool MqttPublisher::WaitBeforeRetry(std::chrono::seconds delay) {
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
  if (endRc_ == MOSQ_ERR_TLS) return TlsReason(verifyError_, setting_.host);
  if (endRc_ == MOSQ_ERR_ERRNO) return std::strerror(endErrno_);
  if (endRc_ == MOSQ_ERR_EAI) return "the host name does not resolve";
  return mosquitto_strerror(endRc_);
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
  }
  publisher->Say("connected to " + publisher->setting_.host + ":" +
                 std::to_string(publisher->setting_.port));
  publisher->Subscribe();
  publisher->Announce();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->connected_ = false;
  publisher->endRc_ = rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc;
  publisher->endErrno_ = errno;
  publisher->published_.notify_all();
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(publisher->mutex_);
  if (mid == publisher->lastMid_) publisher->lastSent_ = true;
  publisher->published_.notify_all();
}

// OnMessage: Home Assistant's birth message makes the gateway announce again; a retained
// config under the gateway's id that names no meter of the site is cleared.
void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::string topic = message->topic;
  if (topic != publisher->setting_.discoveryPrefix + "/status") {
    publisher->ClearIfStale(topic, message->retain, message->payloadlen);
    return;
  }
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<size_t>(message->payloadlen));
  if (payload != "online" || message->retain) return;
  publisher->Say("Home Assistant is online again: announcing the meters again");
  publisher->Announce();
}

// Subscribe: to the gateway's own retained configs (a new subscription receives them) and to
// Home Assistant's status.
void MqttPublisher::Subscribe() {
  const std::string configs = DiscoveryNode(setting_.discoveryPrefix, gatewayId_) + "/+/config";
  const std::string status = setting_.discoveryPrefix + "/status";
  for (const std::string& topic : {configs, status})
    mosquitto_subscribe(client_, nullptr, topic.c_str(), 0);
}

// ClearIfStale: an empty retained payload over a config of a meter taken out of the site. Only
// retained messages count: the configs the gateway publishes itself come back unretained.
void MqttPublisher::ClearIfStale(const std::string& topic, bool retained, int length) {
  if (!retained || length == 0 || configTopics_.count(topic) != 0) return;
  Publish(topic, "", true);
}

// Announce: on each connection: the gateway online, the discovery configs, each meter's last
// availability and state.
void MqttPublisher::Announce() {
  std::vector<int> online;
  std::vector<std::string> states;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    online = online_;
    states = states_;
  }
  Publish(StatusTopic(), "online", true);
  for (size_t m = 0; m < meters_.size(); ++m) {
    for (const auto& [topic, payload] : configs_[m]) Publish(topic, payload, true);
    if (online[m] >= 0)
      Publish(AvailabilityTopic(meters_[m]), online[m] ? "online" : "offline", true);
    if (!states[m].empty()) Publish(StateTopic(meters_[m]), states[m], setting_.retain);
  }
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain,
                            int* mid) {
  return mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), setting_.qos, retain) == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::Consume(const SiteEvent& event) {
  if (event.kind != SiteEvent::Kind::kPoll || event.snapshot->meter >= meters_.size()) return;
  const size_t m = event.snapshot->meter;
  const std::string state = StatePayload(meters_[m], *event.snapshot);
  const int online = event.snapshot->report.diagnosis.reason == Reason::kOk ? 1 : 0;
  bool changed = false;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = online_[m] != online;
    online_[m] = online;
    states_[m] = state;
    connected = connected_;
  }
  if (connected && Publish(StateTopic(meters_[m]), state, setting_.retain)) {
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

// PublishLastWord: "offline" for every meter and then the gateway, waiting (a little) for the
// last of them to go out; its mid is known only after the call, so the callback may come first.
void MqttPublisher::PublishLastWord() {
  for (const MeterInfo& meter : meters_) Publish(AvailabilityTopic(meter), "offline", true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastSent_ = false;
  }
  int mid = 0;
  if (!Publish(StatusTopic(), "offline", true, &mid)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  lastMid_ = mid;
  published_.wait_for(lock, kLastWordTimeout, [this] { return lastSent_ || !connected_; });
}

void MqttPublisher::Stop() {
  if (client_ == nullptr) return;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    connected = connected_;
  }
  wake_.notify_all();
  const uint64_t one = 1;
  if (stopFd_ >= 0 && write(stopFd_, &one, sizeof one) < 0) {
    // the eventfd cannot be full: it is written once
  }
  if (connected) PublishLastWord();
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

}  // namespace gateway
