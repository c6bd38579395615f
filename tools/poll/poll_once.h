// One poll of one meter, as every command that polls through the driver writes it ('kt58 read'
// and the gateway's line workers): the driver's register table fetched once, then each poll's
// report stamped with the time it began, its reason and a row per planned tag.
#pragma once

#include <functional>
#include <string>

#include "contract/register_def.h"
#include "tools/poll/line_session.h"
#include "tools/poll/poll_diagnosis.h"
#include "tools/poll/poll_plan.h"
#include "tools/poll/poll_report.h"

// FetchRegisterTable: the driver's register table of the KT58_2M; exit_code::kOk, or kDriver
// after saying that the driver has none.
int FetchRegisterTable(LineSession* session, RegisterTableRef* table);

// PollOnce: the report of one poll of the plan's meter at address on port: stamped with the
// time it began, its diagnosis what poll gives (the plan's Poll named by the session's
// Diagnose, or the reason no poll was made) and its rows from the table, none valid unless the
// reason is kOk.
PollReport PollOnce(const std::string& port, int32_t address, const PollPlan& plan,
                    const RegisterTableRef& table, const std::function<Diagnosis()>& poll);
