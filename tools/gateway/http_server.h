// The gateway's HTTP side, on libmicrohttpd's epoll threads: a few threads serve every connection,
// so a slow or silent client costs a connection, never a thread. Every request is held to caps:
// connections in all (under the process's descriptor limit, so that held connections never keep
// a line's worker from starting) and per client address, the header's size and count, the time
// to send a request, and the time a connection may make no progress. Methods other than GET and
// HEAD get 405. With a web config it serves HTTPS and asks for a user.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tools/gateway/http_routes.h"
#include "tools/gateway/site_config.h"
#include "tools/gateway/web_config.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace gateway {

// ConnectionCap: the connections at once that leave, under the process's descriptor limit,
// room for the workers of that many lines, the broker and the gateway's own files.
unsigned ConnectionCap(size_t lines);

class HttpServer {
 public:
  HttpServer(const HttpSetting& setting, const WebConfig& web, unsigned maxConnections,
             const SiteState* state, EventStream* events, const Hub* hub, const History* history);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Start: binds the listener and serves; false with the reason in *error.
  bool Start(std::string* error);

  // SetStore: the store the history and metrics read too; before Start.
  void SetStore(StorePublisher* store) { sources_.store = store; }

  // port: the port bound (the one asked for, or the one the system gave for 0).
  int port() const { return port_; }

  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  // Tracked: a connection whose request must come by deadline (pending), as the warden sees it.
  struct Tracked {
    int fd = -1;
    bool pending = true;
    Clock::time_point deadline;
  };

  // RequestState: what the server keeps of a request between libmicrohttpd's calls.
  enum class Auth { kUnchecked, kChecking, kPassed, kFailed };
  struct RequestState {
    Auth auth = Auth::kUnchecked;
  };

  // PasswordCheck: a request suspended while the checker checks its credentials.
  struct PasswordCheck {
    MHD_Connection* connection;
    std::string credentials;
    RequestState* state;
  };

  friend struct HttpGlue;
  bool Admit();
  void Opened(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  void Waiting(MHD_Connection* connection, bool pending);
  int Refused(MHD_Connection* connection, const char* method);
  int Answer(MHD_Connection* connection, const char* url, RequestState* state);
  int Authorize(MHD_Connection* connection, RequestState* state);
  int Check(MHD_Connection* connection, const std::string& credentials, RequestState* state);
  void CheckPasswords();
  int Send(MHD_Connection* connection, HttpReply reply);
  int SendStream(MHD_Connection* connection, HttpReply reply);
  void StreamEnded(const std::shared_ptr<EventStream::Client>& client);
  void Watch();

  HttpSetting setting_;
  WebConfig web_;
  BasicAuth auth_;
  unsigned maxConnections_;
  HttpSources sources_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;

  std::mutex mutex_;  // the tracked connections and the warden's state
  std::condition_variable wake_;
  std::unordered_map<MHD_Connection*, Tracked> tracked_;
  size_t streams_ = 0;
  Clock::time_point nextKeepAlive_;
  bool stopping_ = false;
  std::thread warden_;

  std::mutex checkMutex_;  // the password checks waiting
  std::condition_variable checkReady_;
  std::deque<PasswordCheck> checks_;
  bool checksStopping_ = false;
  std::thread checker_;
};

}  // namespace gateway
