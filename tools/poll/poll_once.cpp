// One poll of one meter: the register table, the report's stamp, reason and rows.
#include "tools/poll/poll_once.h"

#include "contract/device_driver.h"
#include "tools/common/exit_codes.h"
#include "tools/poll/driver_link.h"
#include "tools/poll/log_tap.h"

int FetchRegisterTable(LineSession* session, RegisterTableRef* table) {
  session->driver()->GetRegisterTable(kDeviceType, table);
  if (table->registerCount > 0 && table->registers != nullptr) return exit_code::kOk;
  session->Say("the driver has no register table for the device type KT58_2M");
  return exit_code::kDriver;
}

PollReport PollOnce(const std::string& port, int32_t address, const PollPlan& plan,
                    const RegisterTableRef& table, const std::function<Diagnosis()>& poll) {
  PollReport report;
  report.timeMs = UnixMillisNow();
  report.port = port;
  report.address = address;
  report.diagnosis = poll();
  report.rows = ReportRows(plan, table, report.diagnosis.reason);
  return report;
}
