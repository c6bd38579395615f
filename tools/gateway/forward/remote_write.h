// Prometheus remote write 1.0: a WriteRequest of TimeSeries, each its labels (sorted by name,
// __name__ among them) and its samples (a double and a time in Unix milliseconds), encoded as
// protobuf by hand for these three messages and compressed by snappy's block format.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace forward {

// Label: one name and value of a series.
using Label = std::pair<std::string, std::string>;

// Sample: one value of a series at one time.
struct Sample {
  double value = 0;
  int64_t timeMs = 0;
};

// Series: one series and its samples in a request, oldest first.
struct Series {
  std::vector<Label> labels;  // sorted by name, as receivers want
  std::vector<Sample> samples;
};

// EncodeWriteRequest: the WriteRequest's protobuf bytes, not yet compressed.
std::string EncodeWriteRequest(const std::vector<Series>& series);

// RemoteWriteBody: what a remote write POST carries: the request, snappy-compressed.
std::string RemoteWriteBody(const std::vector<Series>& series);

}  // namespace forward
