// Why a port did not open, in the system's own words: the driver says only "打开串口失败", so
// after its failure the tool tries the same device itself and names what the system answered
// (no such file, is a directory, permission denied, busy: another program has the port).
#pragma once

#include <cstdint>
#include <string>

// kBusyReason: the account of a port that another program holds.
extern const char kBusyReason[];

// SystemErrorText: the system's words for an error number (errno on POSIX, a GetLastError code
// on Windows), without a closing full stop.
std::string SystemErrorText(unsigned long error);

// OpenFailureReason: the device tried for the port number (COM1 is 0), when it is not the name
// the user gave, and the system's reason: "/dev/ttyS2: No such file or directory".
std::string OpenFailureReason(const std::string& name, int16_t portNumber);
