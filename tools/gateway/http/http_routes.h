// The gateway's HTTP endpoints as one table of routes: a path pattern and the function that
// answers it. A route only reads; the server (http_server.h) takes care of methods, limits,
// authentication, compression and the event stream's connection. A new endpoint is one row of
// kRoutes (http_routes.cpp).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/gateway/http/event_stream.h"
#include "tools/gateway/http/health_api.h"
#include "tools/gateway/hub/hub.h"
#include "tools/gateway/publish/history.h"
#include "tools/gateway/publish/metrics.h"
#include "tools/gateway/publish/site_state.h"
#include "tools/gateway/publish/store_publisher.h"
#include "tools/gateway/store/energy.h"

namespace gateway {

// kServePage: the page, built into the binary from tools/gateway/http/page.html.
extern const char kServePage[];

// HttpRequest: what a route sees of a request.
struct HttpRequest {
  std::string path;                   // percent-decoded, without the query
  std::vector<std::string> captures;  // the path segments that the route's '*'s matched
  std::vector<std::pair<std::string, std::string>> query;  // the query's arguments, decoded
  bool takesGzip = false;  // the client takes gzip: a route that keeps its body compressed says
  bool head = false;       // a HEAD: a stream's route answers its headers only

  // Query: the argument of that name; empty when absent.
  std::string Query(const std::string& name) const;

  // Given: the argument of that name, which may be empty; none when absent.
  std::optional<std::string> Given(const std::string& name) const;
};

// HttpReply: a route's answer: a body (compressed for a client that takes gzip: gzip when the
// route keeps it compressed, else compressed by the server), or an event stream.
struct HttpReply {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const std::string> gzip;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<EventStream::Client> stream;  // /events: the client whose frames are sent
  bool streamHead = false;  // a HEAD of /events: the stream's headers, no body, then the close
};

// HttpSources: what the routes read, and the compressed /metrics kept while it stays the same.
class HttpSources {
 public:
  HttpSources(const SiteState* state, EventStream* events, const Hub* hub, const History* history)
      : state(state), events(events), hub(hub), history(history), metrics_(*state) {}

  const SiteState* const state;
  EventStream* const events;
  const Hub* const hub;
  const History* const history;
  store::EnergySource* energy = nullptr;          // the energy endpoint's store; null: none
  StorePublisher* store = nullptr;                // the store of every poll, when there is one
  std::function<void(std::string*)> moreMetrics;  // appends the forward targets' families
  HealthFeeds health;                             // the rooms' snapshots /api/v1/health shows

  // MetricsText: the exposition as of now, the store's and the targets' after the site's.
  std::shared_ptr<const std::string> MetricsText();

  // CompressedMetrics: page compressed, kept while the page stays the same; a page that
  // changed is compressed outside the lock, so that the scrapes of another page do not wait.
  std::shared_ptr<const std::string> CompressedMetrics(
      const std::shared_ptr<const std::string>& page);

 private:
  MetricsPage metrics_;
  std::mutex gzipMutex_;
  std::shared_ptr<const std::string> gzipOf_;  // the page gzip_ holds compressed
  std::shared_ptr<const std::string> gzip_;
};

// Route: a path ('*' stands for one segment) and its answer; a heavy one (a reply that grows
// with the site) is answered off the epoll threads, so that light ones never wait behind it.
struct Route {
  const char* pattern;
  HttpReply (*answer)(HttpSources& sources, const HttpRequest& request);
  bool heavy = false;
};

// FindRoute: the route of the path, with the segments its '*'s matched in *captures; null when
// none matches.
const Route* FindRoute(const std::string& path, std::vector<std::string>* captures);

// TextReply, JsonReply: a reply of that text.
HttpReply TextReply(int status, std::string body, std::string type = "text/plain; charset=utf-8");
HttpReply JsonReply(int status, std::string body);

// MeterIndex: the meter the request's first '*' names, or -1 with the JSON 404 in *reply.
int MeterIndex(const HttpSources& sources, const HttpRequest& request, HttpReply* reply);

}  // namespace gateway
