// Port names for the tools: the driver opens a port by number (PortSettings.port, COM1 is 0).
// "COMn" and "\\.\COMn" name port n-1 on every platform; on POSIX a device path (/dev/ttyUSB0,
// /dev/serial/by-id/...) is given a number n whose variable KT58_COMn is set to the path, which
// is where the POSIX serial layer looks for "\\.\COMn".
#pragma once

#include <cstdint>
#include <string>

// kHighestComNumber: COM numbers run from 1 to this, so that n-1 fits the 16-bit port field.
constexpr int kHighestComNumber = 32768;

// ParseComName: n of "COMn" or "\\.\COMn" (ASCII case ignored), 1 to kHighestComNumber; false
// for anything else.
bool ParseComName(const std::string& name, int* number);

// ResolvePortNumber: the port number for a --port NAME; false with the reason in *error.
bool ResolvePortNumber(const std::string& name, int16_t* port, std::string* error);

// MapDevicePath: a COM number for a device path (POSIX: through KT58_COMn; Windows: none).
bool MapDevicePath(const std::string& path, int* number, std::string* error);
