// A poll as the energy's integration takes it: its time from the report's stamp, and its total
// active and reactive powers when it is good. The gateway's counters (for publishing) and the
// store's (kept in its file) both read polls through here, so that they agree.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gateway/store/energy.h"
#include "tools/poll/poll_report.h"

namespace store {

// PollPowers: a poll's part in the integration.
struct PollPowers {
  int64_t timeMs = 0;  // when the poll began, Unix milliseconds
  bool ok = false;     // a good poll whose two total powers are valid and finite
  double kw = 0;       // total active power
  double kvar = 0;     // total reactive power
};

// ReadPollPowers: the report's part.
void ReadPollPowers(const PollReport& report, PollPowers* powers);

// IntegratePoll: the report into the counters, as Integrate does; a report whose time cannot
// be read changes nothing.
void IntegratePoll(EnergyCounters* counters, const PollReport& report, int64_t maxGapMs,
                   std::vector<EnergyInterval>* touched);

}  // namespace store
