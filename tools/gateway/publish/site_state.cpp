// Keeping each meter's last snapshot.
#include "tools/gateway/publish/site_state.h"

namespace gateway {

void SiteState::Consume(const SiteEvent& event) {
  // A meter index past the site's list is turned away first, since snapshots_ has one slot per
  // meter and is written without another check.
  if (event.kind != SiteEvent::Kind::kPoll || event.snapshot->meter >= meters_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  snapshots_[event.snapshot->meter] = event.snapshot;
}

std::vector<std::shared_ptr<const MeterSnapshot>> SiteState::Snapshots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshots_;
}

// Should two meters share a name, the earlier index is returned.
int SiteState::Find(const std::string& name) const {
  for (size_t i = 0; i < meters_.size(); ++i) {
    if (meters_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace gateway
