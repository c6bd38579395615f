// The statistics of a watch or a scan, printed on stderr at its end as ping and mbpoll do:
// polls sent, answered, failed by reason, and the latency of the answered ones.
#pragma once

#include <string>

#include "tools/poll/poll_diagnosis.h"

// RunStatistics: the polls of one run of a command (a watch, a scan), apart from the gateway's
// MeterFigures, which count a meter's polls for as long as the gateway runs.
class RunStatistics {
 public:
  // Add: one poll's outcome and how long it took.
  void Add(Reason reason, double milliseconds);

  // Text: "--- TITLE statistics ---", the counts, the failures by reason key and the latency
  // min/avg/max of the polls that went well; noun names what was sent ("polls", "link tests"),
  // passed how those are counted ("answered", "passed").
  std::string Text(const std::string& title, const char* noun, const char* passed) const;

 private:
  int sent_ = 0;
  int byReason_[kReasonCount] = {};
  double minMs_ = 0;
  double maxMs_ = 0;
  double sumMs_ = 0;
};
