// One meter's poll as 'kt58 read' makes it, for every host of the tool that polls meters: the
// driver's outcome of a poll named from its log lines, and the report's rows read from the
// tags (a tag counts as valid only when the poll as a whole was).
#pragma once

#include <string>
#include <vector>

#include "contract/register_def.h"
#include "tools/kt58/common/log_tap.h"
#include "tools/kt58/common/poll_plan.h"
#include "tools/kt58/common/poll_report.h"

class LineSession;

// DiagnoseOutcome: the reason of a poll that ran to its end, from the session's log lines of
// it and the driver's error text; taken, when given, gets those lines with their times.
Diagnosis DiagnoseOutcome(PollOutcome outcome, LineSession* session,
                          std::vector<LogLine>* taken = nullptr);

// ReportRows: a row per planned tag, in plan order, with the table's decimals; no value is
// valid unless the reason is kOk.
std::vector<ReportRow> ReportRows(const PollPlan& plan, const RegisterTableRef& table,
                                  Reason reason);

// PlanAllRegisters: a tag for every register of the table; false (with the refused name, GBK,
// in *refused) when the driver turns one down.
bool PlanAllRegisters(const RegisterTableRef& table, PollPlan* plan, std::string* refused);
