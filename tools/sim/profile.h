// Profile files of the simulated meter: engineering values by register and the PT/CT ratios,
// written either as one flat JSON object or as key=value lines.
//
//   { "phase_a_voltage": 230.5, "3": 150, "ct": 50 }
//
//   # a comment
//   phase_a_voltage = 230.5
//   3 = 150
//   ct = 50
//
// A key is a measurement key (see kMeasurements: phase_a_voltage ... phase_c_frequency) or its
// register number 0 to 28, or "pt" / "ct" (whole numbers 0 to 65535). Values are numbers. The
// text is parsed as JSON when its first non-blank character is '{'. Each register may be set
// once.
//
// A load that changes in time sets the total active power (kW) by the meter's clock, seconds
// since it started, as points: "step.T = KW" holds the power before until T s, then jumps to
// KW; "ramp.T = KW" goes to KW at T s in a straight line from the point before. Its exact
// integral is the sum of those rectangles and trapezoids:
//
//   step.0 = 40      # 40 kW from the start
//   step.120 = 90    # 90 kW from 2 minutes on
//   ramp.300 = 10    # down to 10 kW at 5 minutes, in a straight line
#pragma once

#include <string>
#include <string_view>

#include "tools/sim/meter_model.h"

namespace sim {

// ParseProfile: fills profile from the text; false otherwise, with "NAME:LINE: what" in error;
// for a JSON syntax error what was found and expected, and the column: "NAME:3: unexpected '}';
// expected string literal (column 1, while parsing object key)".
bool ParseProfile(std::string_view text, std::string_view sourceName, Profile* profile,
                  std::string* error);

// SetProfileEntry: sets one key to a number as the profile does; false with the reason in error.
bool SetProfileEntry(std::string_view key, double value, Profile* profile, std::string* error);

}  // namespace sim
