// The meter's register table: the 29 measurements of a poll reply, in reply order, as the
// host's register records.
#pragma once

#include <cstdint>

#include "contract/register_def.h"

// kRegisterCount: rows of the register table.
constexpr int32_t kRegisterCount = 29;

// g_RegisterTable: the registers of the meter, constant for the life of the module.
extern const RegisterDef g_RegisterTable[kRegisterCount];
