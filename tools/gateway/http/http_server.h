// The gateway's HTTP side, on libmicrohttpd's epoll threads: a few threads serve every connection,
// so a slow or silent client costs a connection, never a thread. Every request is held to caps:
// connections in all (under the process's descriptor limit, so that held connections never keep
// a line's worker from starting) and per client address, the header's size and count, the time
// to send a request, and the time a connection may make no progress. At the cap in all, a new
// connection from an address that holds fewer than the address holding most takes the place of
// that address's longest idle one (idle a few seconds or more), so that idle connections spread
// over many addresses never lock a client out. A request whose framing could be read two ways
// is refused (http_framing.h). Methods other than GET and HEAD get 405. Work that would hold an
// epoll thread (a password's bcrypt check, a meter list's JSON) is done on threads of its own
// while its request waits, so that /healthz and /metrics never wait behind it. With a web
// config it serves HTTPS and asks for a user.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/gateway/http/http_framing.h"
#include "tools/gateway/http/http_routes.h"
#include "tools/gateway/site/site_config.h"
#include "tools/gateway/site/web_config.h"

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
  // SetMoreMetrics: what appends more families to /metrics (the forward targets'); before Start.
  void SetMoreMetrics(std::function<void(std::string*)> more) {
    sources_.moreMetrics = std::move(more);
  }

  // SetHealth: where /api/v1/health takes each room's snapshot; before Start.
  void SetHealth(HealthFeeds feeds) { sources_.health = std::move(feeds); }

  // port: the port bound (the one asked for, or the one the system gave for 0).
  int port() const { return port_; }

  // ServeEnergy: before Start, the store the energy endpoint reads (null: none).
  void ServeEnergy(store::EnergySource* source) { sources_.energy = source; }

  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  // Tracked: a connection whose request must come by deadline (pending, waiting since then), as
  // the warden sees it; yielded once it was shut down to make way for a new one.
  struct Tracked {
    int fd = -1;
    std::string address;  // the client's address, as bytes
    bool pending = true;
    bool yielded = false;
    Clock::time_point since;
    Clock::time_point deadline;
  };

  // RequestState: what the server keeps of a request between libmicrohttpd's calls: what its
  // target alone earns, its user's check, and a reply built off the epoll threads.
  enum class Auth { kUnchecked, kChecking, kPassed, kFailed };
  struct RequestState {
    bool started = false;  // its headers were seen
    Refusal target;
    Auth auth = Auth::kUnchecked;
    std::unique_ptr<HttpReply> built;
  };

  // Job: work done on the job threads while its request is suspended: run(false) does it,
  // run(true) (the server stops) only fails it; the request is resumed after either.
  struct Job {
    MHD_Connection* connection;
    std::function<void(bool stopping)> run;
  };

  friend struct HttpGlue;
  bool Admit(const std::string& address);
  bool MakeWay(const std::string& address);
  void Opened(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  void Waiting(MHD_Connection* connection, bool pending);
  int Refused(MHD_Connection* connection, const char* method, const char* version,
              const RequestState& state);
  int Answer(MHD_Connection* connection, const char* url, const char* method, RequestState* state);
  int Authorize(MHD_Connection* connection, RequestState* state);
  int Build(MHD_Connection* connection, const Route& route, HttpRequest request,
            RequestState* state);
  bool Post(MHD_Connection* connection, std::function<void(bool stopping)> run);
  void RunJobs();
  int Send(MHD_Connection* connection, HttpReply reply);
  int SendStream(MHD_Connection* connection, HttpReply reply);
  int SendStreamHead(MHD_Connection* connection, const HttpReply& reply);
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
  size_t yielding_ = 0;  // connections shut down to make way, not yet closed
  size_t streams_ = 0;
  Clock::time_point nextKeepAlive_;
  bool stopping_ = false;
  std::thread warden_;

  std::mutex jobMutex_;  // the jobs waiting
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  bool jobsStopping_ = false;
  std::vector<std::thread> jobThreads_;
};

}  // namespace gateway
