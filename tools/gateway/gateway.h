// The gateway's run of a site: the hub that fans the lines' polls and log lines out to its
// publishers (the state the HTTP endpoints read, each meter's history, the event stream, MQTT
// and the store of every poll), the HTTP server, and a line runner per line, each with its worker
// process. It runs until a stop is asked for (SIGINT, SIGTERM or SIGHUP), then stops the lines
// after their polls, publishes "offline" and ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/gateway/forward/forwarders.h"
#include "tools/gateway/http/event_stream.h"
#include "tools/gateway/http/health_api.h"
#include "tools/gateway/hub/hub.h"
#include "tools/gateway/publish/history.h"
#include "tools/gateway/publish/mqtt_publisher.h"
#include "tools/gateway/publish/site_state.h"
#include "tools/gateway/publish/store_publisher.h"
#include "tools/gateway/site/site_config.h"
#include "tools/gateway/site/web_config.h"
#include "tools/gateway/store/energy.h"
#include "tools/gateway/workers/line_runner.h"

namespace gateway {

class Gateway {
 public:
  // worker: the argv that starts a line's worker process (RunLineWorker).
  Gateway(const SiteConfig& site, const WebConfig& web, WorkerCommand worker);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Run: false with *error when the HTTP side cannot listen or the broker's client cannot be
  // made, before any line starts; true once a requested stop has ended the run.
  bool Run(std::string* error);

  // UseBacklog: the store's polls the [[forward]] targets read; without one, a site with
  // targets does not start.
  void UseBacklog(store::Backlog* backlog) { backlog_ = backlog; }

  // AppendForwardMetrics: the targets' families, for /metrics.
  void AppendForwardMetrics(std::string* page) const { forwarders_.AppendMetrics(page); }

  // UseEnergySource: before Run, the store the energy endpoint reads and the lines' energy
  // counters start from (LineRunner::SeedEnergy); without one, the endpoint answers 503 and
  // the counters start at 0.
  void UseEnergySource(store::EnergySource* source) { energy_ = source; }

 private:
  void StartLines();
  HealthFeeds HealthFeedsOf();

  const SiteConfig& site_;
  const WebConfig& web_;
  const WorkerCommand worker_;
  std::vector<MeterInfo> meters_;
  Hub hub_;
  SiteState state_;
  History history_;
  EventStream events_;
  std::unique_ptr<MqttPublisher> mqtt_;
  std::unique_ptr<StorePublisher> store_;
  std::vector<std::unique_ptr<LineRunner>> runners_;
  store::Backlog* backlog_ = nullptr;
  forward::Forwarders forwarders_;
  store::EnergySource* energy_ = nullptr;
};

}  // namespace gateway
