// The gateway's run of a site: the hub and its publishers, the HTTP server, a line runner per
// line, and the clean stop.
#include "tools/gateway/gateway.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tools/common/stop_request.h"
#include "tools/gateway/http/http_server.h"
#include "tools/gateway/store/energy_rollup.h"

namespace gateway {
namespace {

constexpr size_t kMqttQueue = 4096;  // the events MQTT may fall behind by
constexpr size_t kLogKept = 300;
constexpr size_t kClientBytes = 512 * 1024;  // a browser that falls this far behind is dropped
constexpr size_t kMaxEventClients = 16;

std::vector<MeterInfo> MeterList(const SiteConfig& site) {
  std::vector<MeterInfo> meters;
  for (const LineSetting& line : site.lines) {
    for (const MeterSetting& meter : line.meters)
      meters.push_back(
          MeterInfo{line.name, line.line.port, meter.address, meter.name, meter.labels});
  }
  return meters;
}

void Say(const std::string& text) {
  std::fprintf(stderr, "kt58 serve: %s\n", text.c_str());
  std::fflush(stderr);
}

// MeterLabels: each meter's own labels, by its name, for the forward targets' series.
forward::MeterLabels MeterLabelsOf(const std::vector<MeterInfo>& meters) {
  forward::MeterLabels labels;
  for (const MeterInfo& meter : meters) labels[meter.name] = meter.labels;
  return labels;
}

std::string HostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// HistorySpan: how far back the history's tiers reach at the slowest line's pace.
int64_t HistorySpan(const SiteConfig& site) {
  int64_t polls = 0, intervalMs = 1000;
  for (const HistoryTier& tier : kHistoryTiers) polls += int64_t(tier.capacity) * tier.polls;
  for (const LineSetting& line : site.lines)
    intervalMs = std::max<int64_t>(intervalMs, line.intervalMs);
  return polls * intervalMs;
}

}  // namespace

Gateway::Gateway(const SiteConfig& site, const WebConfig& web, WorkerCommand worker)
    : site_(site),
      web_(web),
      worker_(std::move(worker)),
      meters_(MeterList(site)),
      state_(meters_),
      history_(meters_.size()),
      events_(meters_, kLogKept, kClientBytes, kMaxEventClients) {}

Gateway::~Gateway() = default;

// Run: the site's time zone is the process's from its start, before any thread (energy_rollup.h).
bool Gateway::Run(std::string* error) {
  store::UseTimeZone(site_.timeZone);
  if (site_.store.enabled) {
    store_ = std::make_unique<StorePublisher>(site_, meters_);
    store_->Start();
    store_->SeedHistory(&history_, HistorySpan(site_));
    if (!backlog_) backlog_ = store_->backlog();
    if (!energy_) energy_ = store_->energy();
  }
  // inline: a snapshot, a point, a formatted frame or a poll for the store's own writer kept
  // under a short lock, never a wait
  hub_.AttachInline("state", &state_);
  hub_.AttachInline("events", &events_);
  hub_.AttachInline("history", &history_);
  if (store_) hub_.AttachInline("store", store_.get());
  if (site_.mqtt.enabled) {
    mqtt_ = std::make_unique<MqttPublisher>(site_, meters_);
    hub_.AttachQueued("mqtt", mqtt_.get(), kMqttQueue);
  }
  if (!site_.forward.empty() && backlog_ == nullptr) {
    *error = site_.source +
             ": [[forward]]: the targets send what the gateway's store keeps: "
             "no store is open";
    return false;
  }
  if (!forwarders_.Start(site_.forward, MeterLabelsOf(meters_), backlog_, Say, error)) return false;
  HttpServer http(site_.http, web_, ConnectionCap(site_.lines.size()), &state_, &events_, &hub_,
                  &history_);
  http.ServeEnergy(energy_);
  http.SetStore(store_.get());
  if (!site_.forward.empty())
    http.SetMoreMetrics([this](std::string* page) { forwarders_.AppendMetrics(page); });
  http.SetHealth(HealthFeedsOf());
  if (!http.Start(error) || (mqtt_ && !mqtt_->Start(error))) return false;
  InstallStopRequestHandler("kt58 serve: stopping: each line finishes the poll under way\n");
  hub_.Start();
  Say(std::string("listening on ") + (web_.tls() ? "https" : "http") + "://" +
      HostText(site_.http.host) + ":" + std::to_string(http.port()) + "/");
  StartLines();
  Say("polling " + std::to_string(meters_.size()) + " meter(s) on " +
      std::to_string(runners_.size()) + " line(s)");
  WaitForStopRequest(-1);  // asleep until SIGINT, SIGTERM or SIGHUP
  for (auto& runner : runners_) runner->Stop();
  for (auto& runner : runners_) runner->Join();
  hub_.Stop();
  forwarders_.Stop();
  if (mqtt_) mqtt_->Stop();
  if (store_) store_->Stop();
  http.Stop();
  Say("stopped");
  return true;
}

// HealthFeedsOf: each room's snapshot for the health endpoint, from the rooms the site has.
HealthFeeds Gateway::HealthFeedsOf() {
  HealthFeeds feeds;
  feeds.gatewayId = site_.gatewayId;
  if (store_) feeds.store = [this] { return store_->Health(); };
  if (mqtt_) feeds.mqtt = [this] { return mqtt_->Health(); };
  if (!site_.forward.empty()) feeds.forward = [this] { return forwarders_.Status(); };
  return feeds;
}

// StartLines: a runner per line, its energy counters seeded from the store when there is one.
void Gateway::StartLines() {
  size_t first = 0;
  for (const LineSetting& line : site_.lines) {
    runners_.push_back(std::make_unique<LineRunner>(line, first, worker_, &hub_));
    if (energy_ != nullptr) runners_.back()->SeedEnergy(energy_);
    runners_.back()->Start();
    first += line.meters.size();
  }
}

}  // namespace gateway
