// The serial line options that 'kt58 read' and 'kt58 scan' share (--port, --baud, --data-bits,
// --parity, --stop-bits, --timeout), the driver options (--dll, --log), and the PortSettings
// record that a host would fill from them. A command's options derive from LineOptions and
// list these setters in their option table through LineSetter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "contract/port_settings.h"

// LineOptions: what the line and driver options ask for.
struct LineOptions {
  std::string port;  // "COM3", or on POSIX a device path
  uint32_t baud = 9600;
  uint8_t dataBits = 8;
  uint8_t parity = 0;  // the PortSettings coding: 0 none, 1 odd, 2 even, 3 mark, 4 space
  int16_t stopBits = 1;
  int16_t timeoutMs = 1000;  // the driver's receive time-out
  std::string dll;           // load this driver file; empty: the installed driver
  bool log = false;          // print the driver's log lines on stderr
};

// PrintLineOptionsHelp: the help lines of these options.
void PrintLineOptionsHelp(FILE* out);

// The setters, in the form of an option table's entries.
bool SetLinePort(const char* value, LineOptions* options, std::string* error);
bool SetLineBaud(const char* value, LineOptions* options, std::string* error);
bool SetLineDataBits(const char* value, LineOptions* options, std::string* error);
bool SetLineParity(const char* value, LineOptions* options, std::string* error);
bool SetLineStopBits(const char* value, LineOptions* options, std::string* error);
bool SetLineTimeout(const char* value, LineOptions* options, std::string* error);
bool SetLineDll(const char* value, LineOptions* options, std::string* error);
bool SetLineLog(const char* value, LineOptions* options, std::string* error);

// LineSetter: one of the setters above for a command's options type derived from LineOptions.
template <typename Options, bool (*Set)(const char*, LineOptions*, std::string*)>
bool LineSetter(const char* value, Options* options, std::string* error) {
  return Set(value, options, error);
}

// MakePortSettings: the 20-byte record for OpenPort, naming the port number (COM1 is 0).
PortSettings MakePortSettings(const LineOptions& options, int16_t portNumber);
