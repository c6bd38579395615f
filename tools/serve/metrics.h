// /metrics: the site in the Prometheus text format (version 0.0.4). Measurements are in base
// units (kW, kvar and kVA times 1000, shifted as decimals so the figure is the driver's own);
// a value that is not valid is left out; every sample has the labels line, address and meter
// (and the meter's own).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/serve/site_state.h"

namespace serve {

// MetricsText: the whole exposition; dropped: each publisher's count of dropped events.
std::string MetricsText(const SiteState& state,
                        const std::vector<std::pair<std::string, uint64_t>>& dropped);

// ShiftDecimal: a decimal number's text with the point moved right by places: ("12.345", 3)
// is "12345", ("-0.04", 3) "-40".
std::string ShiftDecimal(const std::string& text, int places);

// EscapeLabelValue: backslash, double quote and line feed escaped as the format wants.
std::string EscapeLabelValue(const std::string& value);

}  // namespace serve
