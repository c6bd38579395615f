// The table of the devices this driver records in the host's device library.
#pragma once

#include <cstdint>

#include "contract/device_record.h"

// kDeviceRecordCount: records in g_DeviceRecords.
constexpr int32_t kDeviceRecordCount = 1;

// g_DeviceRecords: the built-in records, in the order they are recorded.
extern const DeviceRecord g_DeviceRecords[kDeviceRecordCount];
