// The device library update over any table of device records; UpdateDeviceLibrary() runs it
// over the built-in table. Separate so that tests can record other tables.
#pragma once

#include <cstdint>

#include "registration/device_record.h"

// RecordDevices: finds the library and records each of the count records in table order.
void RecordDevices(const DeviceRecord* records, int32_t count);
