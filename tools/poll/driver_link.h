// Reaching the driver as a host does: the installed driver, or with --dll a given file through
// its DllGetClassObject; and its error text, converted for the terminal and explained.
#pragma once

#include <string>

#include "hostside/driver_loader.h"

struct IDeviceDriver;

// kDeviceType: the device type name a host gives the driver for this meter (ASCII, so the same
// bytes in GBK).
extern const char kDeviceType[];

// LoadDriver: dll empty: the installed driver (installed_driver.h); otherwise that file.
bool LoadDriver(const std::string& dll, hostside::LoadedDriver* driver, std::string* error);

// DriverErrorSummary: the driver's current GetErrorText in the terminal's encoding, its English
// gloss and what to check, as one line's text: "设备无响应 (the device does not respond); check
// ...".
std::string DriverErrorSummary(IDeviceDriver* driver);

// DriverErrorText: the GBK text of GetErrorText; empty when it gave none.
std::string DriverErrorText(IDeviceDriver* driver);
