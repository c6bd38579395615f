// The steps of a meter's poll that every polling host of the tool shares.
#include "tools/kt58/common/meter_poll.h"

#include "tools/kt58/common/driver_link.h"
#include "tools/kt58/common/line_session.h"

// Takes the session's lines out once and diagnoses the poll from their texts plus the driver's
// error text.
Diagnosis DiagnoseOutcome(PollOutcome outcome, LineSession* session, std::vector<LogLine>* taken) {
  std::vector<LogLine> lines = session->TakeTimedLog();
  const Diagnosis diagnosis =
      DiagnosePoll(outcome, LogTexts(lines), DriverErrorText(session->driver()));
  // Moved only after DiagnosePoll has read the texts; moved earlier, the diagnosis would see no
  // lines.
  if (taken != nullptr) *taken = std::move(lines);
  return diagnosis;
}

std::vector<ReportRow> ReportRows(const PollPlan& plan, const RegisterTableRef& table,
                                  Reason reason) {
  std::vector<ReportRow> rows;
  for (const PlannedTag& tag : plan.tags()) {
    const int index = tag.address.registerIndex;
    // An index outside the table gives a row with 0 decimals instead of a read past the registers.
    const bool known = index >= 0 && index < table.registerCount;
    const bool valid = reason == Reason::kOk && tag.valid;  // no look at a tag still in a poll
    // An invalid row carries 0, so only its valid flag tells it from a measured zero.
    const float value = valid ? tag.item.value : 0.0f;
    rows.push_back(
        ReportRow{index, tag.name, known ? table.registers[index].decimals : 0, value, valid});
  }
  return rows;
}

// Stops at the first refusal; tags added before it stay in the plan, and *refused is written only
// on failure.
bool PlanAllRegisters(const RegisterTableRef& table, PollPlan* plan, std::string* refused) {
  for (int row = 0; row < table.registerCount; ++row) {
    if (plan->AddRegister(table.registers[row].registerName)) continue;
    *refused = table.registers[row].registerName;
    return false;
  }
  return true;
}
