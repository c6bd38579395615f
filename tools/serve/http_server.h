// The gateway's HTTP side (cpp-httplib): the page (/), /metrics, /api/v1/meters[/NAME],
// /events and /healthz. Every endpoint only reads: other methods get 405. Requests are held
// to small sizes and short time-outs, so that a slow or hostile client costs one of the pool's
// threads for a few seconds at most, and never a poll.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/serve/event_stream.h"
#include "tools/serve/history.h"
#include "tools/serve/hub.h"
#include "tools/serve/metrics.h"
#include "tools/serve/site_config.h"
#include "tools/serve/site_state.h"

namespace httplib {
class Server;
}

namespace serve {

// kServePage: the page, built into the binary from tools/serve/page.html.
extern const char kServePage[];

class HttpServer {
 public:
  HttpServer(const HttpSetting& setting, const SiteState* state, EventStream* events,
             const Hub* hub, const History* history);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Start: binds the listener and serves on a thread; false with the reason in *error.
  bool Start(std::string* error);

  // port: the port bound (the one asked for, or the one the system gave for 0).
  int port() const { return port_; }

  void Stop();

 private:
  void Route();
  std::shared_ptr<const std::string> CompressedMetrics(
      const std::shared_ptr<const std::string>& page);

  HttpSetting setting_;
  const SiteState* state_;
  MetricsPage metrics_;
  std::mutex gzipMutex_;
  std::shared_ptr<const std::string> gzipOf_;  // the page gzip_ holds compressed
  std::shared_ptr<const std::string> gzip_;
  EventStream* events_;
  const Hub* hub_;
  const History* history_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace serve
