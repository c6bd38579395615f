// Starting and stopping the gateway's forward targets.
#include "tools/gateway/forward/forwarders.h"

namespace forward {

bool Forwarders::Start(const std::vector<ForwardTarget>& targets, const MeterLabels& meterLabels,
                       store::Backlog* backlog, const ForwardLog& log, std::string* error) {
  // Opening and starting are separate passes, so no thread runs until every target has opened.
  for (const ForwardTarget& target : targets) {
    const std::string name = target.name;
    // The log wrapper holds copies of log and name, as the forwarder uses it long after this call
    // returns.
    auto forwarder = std::make_unique<Forwarder>(
        target, meterLabels, backlog,
        [log, name](const std::string& line) { log("forward " + name + ": " + line); });
    if (!forwarder->Open(error)) {
      *error = "forward " + name + ": " + *error;
      // Destroys the targets opened so far; none has a thread yet, so there is nothing to join.
      forwarders_.clear();
      return false;
    }
    forwarders_.push_back(std::move(forwarder));
  }
  for (auto& forwarder : forwarders_) forwarder->Start();
  return true;
}

void Forwarders::Stop() {
  // The forwarders stay in the list, so metrics and status can still be read afterwards.
  for (auto& forwarder : forwarders_) forwarder->Stop();
}

void Forwarders::AppendMetrics(std::string* page) const {
  std::vector<const Forwarder*> list;
  for (const auto& forwarder : forwarders_) list.push_back(forwarder.get());
  AppendForwardMetrics(list, page);
}

std::vector<ForwardStatus> Forwarders::Status() const {
  std::vector<ForwardStatus> status;
  for (const auto& forwarder : forwarders_) status.push_back(forwarder->status());
  return status;
}

}  // namespace forward
