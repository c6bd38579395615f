// A batch of the store's polls, or of its minute aggregates, as one request body for a
// target's receiver. Every poll is sent at its own time: kt58_up 1 with the registers of a good
// poll, kt58_up 0 and kt58_poll_failure{reason="KEY"} 1 for a failed one, and the energy
// counters with each. Remote write's names and units follow /metrics; InfluxDB's fields are the
// register keys and the energy keys, in the driver's and the store's units (kW, kWh), with
// up and result. Each series has the labels line, address and meter, the meter's own labels
// and the target's external labels.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/gateway/site/forward_target.h"
#include "tools/gateway/store/backlog.h"

namespace forward {

// MeterLabels: each meter's labels of the site file, by the meter's name.
using MeterLabels = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// BatchBody: the encoder of one target.
class BatchBody {
 public:
  BatchBody(const ForwardTarget& target, MeterLabels meterLabels);

  // Polls: the request body of the polls; *samples: how many values it carries.
  std::string Polls(const std::vector<store::StoredPoll>& polls, size_t* samples) const;

  // Minutes: the body of minute aggregates, at each minute's start: per register its min,
  // mean and max (remote write: NAME:min_1m, :mean_1m, :max_1m; influx: the measurement
  // kt58_minute with KEY_min, KEY_mean, KEY_max), and the minute's count of polls and of
  // failed ones.
  std::string Minutes(const std::vector<store::MinuteAggregate>& minutes, size_t* samples) const;

 private:
  std::string RemoteWritePolls(const std::vector<store::StoredPoll>& polls, size_t* samples) const;
  std::string InfluxPolls(const std::vector<store::StoredPoll>& polls, size_t* samples) const;
  std::string RemoteWriteMinutes(const std::vector<store::MinuteAggregate>& minutes,
                                 size_t* samples) const;
  std::string InfluxMinutes(const std::vector<store::MinuteAggregate>& minutes,
                            size_t* samples) const;

  ForwardTarget target_;
  MeterLabels meterLabels_;
  std::vector<bool> registers_;  // by register row: sent or not
  std::vector<bool> energy_;     // by kEnergyKeys' index
};

// ValueText: a register's float as its shortest decimal text, the point moved right by shift
// places (kW to W): (12.345f, 3) is "12345".
std::string ValueText(float value, int shift);

}  // namespace forward
