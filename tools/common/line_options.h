// The serial line options of every command that opens a line (read, scan, scan --probe, probe,
// serve): --port, --baud, --data-bits, --parity, --stop-bits and --timeout, in one table that
// each command's own option table joins (kLineOptions); the driver options (--dll, --log), in
// one table (kDriverOptions) of which each command takes the ones it has; their help, printed
// from the tables; and the PortSettings record that a host would fill from them. A command's
// options derive from LineOptions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "contract/port_settings.h"
#include "tools/common/option_parser.h"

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

// LineOptionRow: one line option whole: its command-line option and setter, its key in the site
// file and on the gateway's worker wire, and its printer, the value as text the setter takes
// back. The site file, the wire and the gateway's plan read the rows; none spells a key again.
struct LineOptionRow {
  OptionSpec<LineOptions> spec;  // "--baud" and SetLineBaud
  const char* siteKey;           // the site file's key in a [[line]] ("baud")
  const char* wireKey;           // the key of the worker's line setting on the gateway's wire
  bool number;                   // the site file gives it as a whole number, else as a string
  bool required;                 // a [[line]] without it is refused
  std::string (*print)(const LineOptions& line);  // "9600", "even": what spec.set takes
  // planBefore, planAfter: around the printed value in the gateway's plan ("parity " "even").
  const char* planBefore;
  const char* planAfter;
};

// kLineOptions: the six line options, --port first.
extern const LineOptionRow kLineOptions[6];

// PrintLineSettingsHelp: "line:" and the help lines of the line options; timeoutHelp is the
// --timeout's, which says what the time-out times for the command.
void PrintLineSettingsHelp(FILE* out, const char* timeoutHelp);

// DriverOption: a driver option, as a bit of the set of them that a command takes.
enum DriverOption : unsigned {
  kDriverDll = 1,  // --dll PATH: a driver file in place of the installed driver
  kDriverLog = 2,  // --log: the log lines on stderr
};

// DriverOptionRow: one driver option: its bit, its entry of an option table and its help.
struct DriverOptionRow {
  DriverOption option;
  OptionSpec<LineOptions> spec;
  const char* help;
};

// kDriverOptions: --dll and --log.
extern const DriverOptionRow kDriverOptions[2];

// LineOptionTable: kLineOptions and the driver options of the set (DriverOption bits), the
// shared table that a command's own table joins.
std::vector<OptionSpec<LineOptions>> LineOptionTable(unsigned driverOptions);

// PrintLineOptionsHelp: the help of the line options with the driver's receive time-out, then
// "driver:" and the help of the driver options of the set, in the table's order.
void PrintLineOptionsHelp(FILE* out, unsigned driverOptions);

// The setters of the line and driver options, in the form of an option table's entries.
bool SetLinePort(const char* value, LineOptions* options, std::string* error);
bool SetLineBaud(const char* value, LineOptions* options, std::string* error);
bool SetLineDataBits(const char* value, LineOptions* options, std::string* error);
bool SetLineParity(const char* value, LineOptions* options, std::string* error);
bool SetLineStopBits(const char* value, LineOptions* options, std::string* error);
bool SetLineTimeout(const char* value, LineOptions* options, std::string* error);
bool SetDriverDll(const char* value, LineOptions* options, std::string* error);
bool SetDriverLog(const char* value, LineOptions* options, std::string* error);

// LineSetter: one of the setters above for a command's options type derived from LineOptions.
template <typename Options, bool (*Set)(const char*, LineOptions*, std::string*)>
bool LineSetter(const char* value, Options* options, std::string* error) {
  return Set(value, options, error);
}

// MakePortSettings: the 20-byte record for OpenPort, naming the port number (COM1 is 0).
PortSettings MakePortSettings(const LineOptions& options, int16_t portNumber);
