// The site's state as the HTTP endpoints read it: the meters, each with its last poll and its
// figures. A publisher: it takes each meter's snapshot from the hub; readers get copies of
// the shared snapshots and never wait for a poll.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tools/gateway/hub/hub.h"

namespace gateway {

class SiteState : public Publisher {
 public:
  explicit SiteState(std::vector<MeterInfo> meters)
      : meters_(std::move(meters)), snapshots_(meters_.size()) {}

  void Consume(const SiteEvent& event) override;
  bool Takes(SiteEvent::Kind kind) const override { return kind == SiteEvent::Kind::kPoll; }

  const std::vector<MeterInfo>& meters() const { return meters_; }

  // Snapshots: each meter's last snapshot, null before its first poll.
  std::vector<std::shared_ptr<const MeterSnapshot>> Snapshots() const;

  // Find: the index of the meter of that name, or -1.
  int Find(const std::string& name) const;

 private:
  const std::vector<MeterInfo> meters_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const MeterSnapshot>> snapshots_;
};

}  // namespace gateway
