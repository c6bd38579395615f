// The gateway's forward targets: a Forwarder per [[forward]] table over the store's backlog,
// each on a thread of its own, so that a receiver that hangs stalls only its own target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/gateway/forward/forwarder.h"

namespace forward {

class Forwarders {
 public:
  ~Forwarders() { Stop(); }

  // Start: opens every target (credentials, cursors), then starts them; false with *error
  // naming the target when one cannot be opened, and none started.
  bool Start(const std::vector<ForwardTarget>& targets, const MeterLabels& meterLabels,
             store::Backlog* backlog, const ForwardLog& log, std::string* error);

  // Stop: ends every target's thread; a request under way is tried again at the next start.
  void Stop();

  // AppendMetrics: the targets' families (AppendForwardMetrics) for /metrics.
  void AppendMetrics(std::string* page) const;

  // Status: each target's counts, in the site file's order, for the health endpoint.
  std::vector<ForwardStatus> Status() const;

 private:
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
};

}  // namespace forward
