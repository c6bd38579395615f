// The routes: the page, /healthz, /metrics, the meters' JSON, the gateway's health and /events.
#include "tools/gateway/http/http_routes.h"

#include <sstream>

#include "tools/gateway/http/api.h"
#include "tools/gateway/http/compress.h"
#include "tools/gateway/http/energy_api.h"

namespace gateway {
namespace {

// Turns a decoded request path into a row of the route table and builds that row's reply.
// FindRoute splits the path into segments and stores what each '*' matched in the captures; the
// server then calls the row's function with the shared HttpSources and the request. The reply
// carries a body, sometimes with a gzip copy, or an event stream. Functions may run on several
// server threads at once, so the cached compressed metrics page is guarded by a mutex.
const char kPagePolicy[] =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:";

HttpReply Page(HttpSources&, const HttpRequest&) {
  // Both statics are built once, on the first request, and every later reply shares the same two
  // strings instead of copying or compressing the page again.
  static const auto page = std::make_shared<const std::string>(kServePage);
  static const auto compressed = std::make_shared<const std::string>(Gzip(*page));
  HttpReply reply;
  reply.type = "text/html; charset=utf-8";
  reply.body = page;
  // An empty result means there is no compressed copy; gzip then stays null and the plain body
  // remains usable.
  if (!compressed->empty()) reply.gzip = compressed;
  reply.headers.emplace_back("Content-Security-Policy", kPagePolicy);
  return reply;
}

HttpReply Health(HttpSources&, const HttpRequest&) { return TextReply(200, "ok\n"); }

HttpReply Metrics(HttpSources& sources, const HttpRequest& request) {
  HttpReply reply;
  reply.type = "text/plain; version=0.0.4; charset=utf-8";
  reply.body = sources.MetricsText();
  // The cache compares pointers, so it must get the very pointer that is sent as the body.
  if (request.takesGzip) reply.gzip = sources.CompressedMetrics(reply.body);
  return reply;
}

HttpReply Meters(HttpSources& sources, const HttpRequest&) {
  return JsonReply(200, MetersText(*sources.state));
}

HttpReply Meter(HttpSources& sources, const HttpRequest& request) {
  HttpReply reply;
  const int index = MeterIndex(sources, request, &reply);
  return index < 0 ? reply : JsonReply(200, MeterText(*sources.state, index));
}

HttpReply History(HttpSources& sources, const HttpRequest& request) {
  const HistoryQuery query{request.Query("from"), request.Query("to"), request.Query("step")};
  // Given keeps an absent "last" apart from an empty one, which Query could not. captures[0]
  // exists because the route's pattern has one '*'. UnixNow's seconds become milliseconds.
  ApiReply reply =
      query.given()
          ? SpanHistoryReply(*sources.state, *sources.history,
                             sources.store ? sources.store->reader() : nullptr, request.captures[0],
                             request.Query("keys"), request.Given("last"), query,
                             static_cast<int64_t>(UnixNow() * 1000))
          : HistoryReply(*sources.state, *sources.history, request.captures[0],
                         request.Query("keys"), request.Given("last"));
  return JsonReply(reply.status, std::move(reply.body));
}

HttpReply Energy(HttpSources& sources, const HttpRequest& request) {
  const EnergyQuery query{request.Query("step"), request.Query("from"), request.Query("to"),
                          request.Query("format")};
  EnergyAnswer answer = EnergyReply(*sources.state, sources.energy, request.captures[0], query,
                                    static_cast<int64_t>(UnixNow() * 1000));
  if (answer.csv)
    return TextReply(answer.status, std::move(answer.body), "text/csv; charset=utf-8");
  return JsonReply(answer.status, std::move(answer.body));
}

HttpReply GatewayHealth(HttpSources& sources, const HttpRequest&) {
  return JsonReply(200,
                   HealthText(TakeHealth(sources.health), static_cast<int64_t>(UnixNow() * 1000)));
}

HttpReply Events(HttpSources& sources, const HttpRequest& request) {
  HttpReply reply;
  // A HEAD returns before Join, so it takes no client's place and leaves none to be released.
  if (request.head) {
    reply.type = "text/event-stream";
    reply.streamHead = true;
    return reply;
  }
  reply.stream = sources.events->Join();
  if (!reply.stream) return TextReply(503, "too many event streams are open\n");
  reply.type = "text/event-stream";
  return reply;
}

// kRoutes: every endpoint.
const Route kRoutes[] = {
    {"/", Page},
    {"/healthz", Health},
    {"/metrics", Metrics},
    {"/api/v1/meters", Meters, true},
    {"/api/v1/meters/*", Meter, true},
    {"/api/v1/meters/*/history", History, true},
    {"/api/v1/meters/*/energy", Energy, true},
    {"/api/v1/health", GatewayHealth},
    {"/events", Events},
};

// The path must start with '/', which substr(1) drops. "/" gives no segments, and "/a//b" gives
// "a", "" and "b".
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> segments;
  std::istringstream parts(path.substr(1));
  std::string part;
  while (std::getline(parts, part, '/')) segments.push_back(part);
  // getline yields nothing after a final '/', so an empty segment is added: "/healthz/" becomes
  // "healthz" and "", and does not match "/healthz".
  if (!path.empty() && path.back() == '/' && path.size() > 1) segments.emplace_back();
  return segments;
}

// Matches: the path's segments against a pattern's; the '*'s' segments in *captures.
bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
             std::vector<std::string>* captures) {
  if (pattern.size() != path.size()) return false;
  // A row that failed earlier may have left captures: "/api/v1/meters/7/energy" first stores "7"
  // against the history row. Without the clear, the energy row would end with two.
  captures->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // An empty segment falls through to the comparison with "*" and fails, so "/api/v1/meters/"
    // names no meter.
    if (pattern[i] == "*" && !path[i].empty()) {
      captures->push_back(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// With a repeated argument the first one wins: "step=1&step=2" gives "1".
std::string HttpRequest::Query(const std::string& name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::string();
}

std::optional<std::string> HttpRequest::Given(const std::string& name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

std::shared_ptr<const std::string> HttpSources::CompressedMetrics(
    const std::shared_ptr<const std::string>& page) {
  {
    std::lock_guard<std::mutex> lock(gzipMutex_);
    // Comparing pointers is enough because gzipOf_ keeps its page alive, so no newer page can take
    // the same address.
    if (gzipOf_ == page) return gzip_;
  }
  auto compressed = std::make_shared<const std::string>(Gzip(*page));
  if (compressed->empty()) return nullptr;
  // Two threads may have compressed at once; the last to arrive is kept. Both fields change under
  // one lock, so gzip_ always belongs to gzipOf_.
  std::lock_guard<std::mutex> lock(gzipMutex_);
  gzipOf_ = page;
  gzip_ = compressed;
  return compressed;
}

// Rows are tried in table order and the first match wins. The result points into the static table,
// so a job thread can still use it later. After a null, *captures may hold leftovers.
const Route* FindRoute(const std::string& path, std::vector<std::string>* captures) {
  if (path.empty() || path.front() != '/') return nullptr;
  const std::vector<std::string> segments = Segments(path);
  for (const Route& route : kRoutes)
    if (Matches(Segments(route.pattern), segments, captures)) return &route;
  return nullptr;
}

HttpReply TextReply(int status, std::string body, std::string type) {
  HttpReply reply;
  reply.status = status;
  reply.type = std::move(type);
  reply.body = std::make_shared<const std::string>(std::move(body));
  return reply;
}

HttpReply JsonReply(int status, std::string body) {
  return TextReply(status, std::move(body), "application/json");
}

// *reply is written only when the lookup fails, so the caller must test the index before using it.
int MeterIndex(const HttpSources& sources, const HttpRequest& request, HttpReply* reply) {
  const std::string name = request.captures.empty() ? std::string() : request.captures[0];
  const int index = sources.state->Find(name);
  if (index < 0)
    *reply = JsonReply(404, JsonDump({{"error", "no meter is named " + name}}, false) + "\n");
  return index;
}

std::shared_ptr<const std::string> HttpSources::MetricsText() {
  std::shared_ptr<const std::string> page = metrics_.Text(hub->Dropped(), hub->Families());
  // With nothing to append, the page is shared as it is; otherwise its text is copied, since the
  // shared string is const.
  if (!store && !moreMetrics) return page;
  std::string text = *page + (store ? store->MetricsText() : "");
  if (moreMetrics) moreMetrics(&text);
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace gateway
