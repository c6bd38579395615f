// The statistics of the poll benchmarks: nearest-rank percentiles and means of per-poll times.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

// Percentile: nearest-rank percentile of the values (0 for none).
inline double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

inline double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / values.size();
}

}  // namespace bench
