// The line options of every command that opens a line, and the driver options.
#include "tools/common/line_options.h"

#include <cstdio>
#include <cstring>

#include "tools/common/option_parser.h"
#include "tools/common/platform_help.h"

namespace {

// kLineSettingsHelp: the help lines after --port's, before --timeout's.
const char kLineSettingsHelp[] =
    "  --baud N            bits per second (default 9600)\n"
    "  --data-bits N       5 to 8 (default 8)\n"
    "  --parity P          none, odd, even, mark or space (default none)\n"
    "  --stop-bits N       1 or 2 (default 1)\n";

// kDriverTimeoutHelp: --timeout for the commands that poll through the driver.
const char kDriverTimeoutHelp[] =
    "  --timeout MS        the driver's receive time-out, 0 to 32767 ms (default 1000; 0 takes\n"
    "                      only a reply that is whole at the first look)\n";

// kParityNames: the --parity words in the order of the PortSettings coding.
const char* const kParityNames[] = {"none", "odd", "even", "mark", "space"};

// The printers of kLineOptions' rows.
std::string PrintPort(const LineOptions& line) { return line.port; }
std::string PrintBaud(const LineOptions& line) { return std::to_string(line.baud); }
std::string PrintDataBits(const LineOptions& line) { return std::to_string(line.dataBits); }
// The remainder keeps the index inside the five names whatever the field holds. Code 2 prints
// "even", which SetLineParity turns back into 2.
std::string PrintParity(const LineOptions& line) { return kParityNames[line.parity % 5]; }
std::string PrintStopBits(const LineOptions& line) { return std::to_string(line.stopBits); }
std::string PrintTimeout(const LineOptions& line) { return std::to_string(line.timeoutMs); }

}  // namespace

// clang-format off
const LineOptionRow kLineOptions[6] = {
    {{"--port", true, SetLinePort}, "port", "port", false, true, PrintPort, "", ""},
    {{"--baud", true, SetLineBaud}, "baud", "baud", true, false, PrintBaud, " ", " baud"},
    {{"--data-bits", true, SetLineDataBits}, "data_bits", "data_bits", true, false, PrintDataBits,
     ", ", " data bits"},
    {{"--parity", true, SetLineParity}, "parity", "parity", false, false, PrintParity,
     ", parity ", ""},
    {{"--stop-bits", true, SetLineStopBits}, "stop_bits", "stop_bits", true, false, PrintStopBits,
     ", ", " stop bit(s)"},
    {{"--timeout", true, SetLineTimeout}, "timeout_ms", "timeout_ms", true, false, PrintTimeout,
     ", time-out ", " ms"},
};
// The order here is the order in both the option table and the help. --log is marked as taking no
// value, so ParseWith refuses "--log=x" and does not take the argument after it.
const DriverOptionRow kDriverOptions[2] = {
    {kDriverDll, {"--dll", true, SetDriverDll},
     "  --dll PATH          load this driver file through its DllGetClassObject instead of the\n"
     "                      installed driver\n"},
    {kDriverLog, {"--log", false, SetDriverLog},
     "  --log               also print the driver's log lines, with their time and the English\n"
     "                      of the Chinese ones, on stderr\n"},
};
// clang-format on

std::vector<OptionSpec<LineOptions>> LineOptionTable(unsigned driverOptions) {
  std::vector<OptionSpec<LineOptions>> table;
  for (const LineOptionRow& row : kLineOptions) table.push_back(row.spec);
  for (const DriverOptionRow& row : kDriverOptions) {
    // driverOptions is a set of bits: 0 leaves only the line options, kDriverLog (2) adds --log
    // alone, and both bits (3) add --dll and then --log.
    if (driverOptions & row.option) table.push_back(row.spec);
  }
  return table;
}

void PrintLineSettingsHelp(FILE* out, const char* timeoutHelp) {
  std::fputs("line:\n", out);
  std::fputs(kPortOptionHelp, out);
  std::fputs(kLineSettingsHelp, out);
  std::fputs(timeoutHelp, out);
}

void PrintLineOptionsHelp(FILE* out, unsigned driverOptions) {
  PrintLineSettingsHelp(out, kDriverTimeoutHelp);
  // An empty set prints no heading, so the help then ends after --timeout.
  if (driverOptions != 0) std::fputs("driver:\n", out);
  for (const DriverOptionRow& row : kDriverOptions) {
    if (driverOptions & row.option) std::fputs(row.help, out);
  }
}

bool SetLinePort(const char* value, LineOptions* options, std::string* error) {
  // The value is stored before it is checked, so a refusal leaves the port empty. "--port="
  // arrives here as an empty string.
  options->port = value;
  if (!options->port.empty()) return true;
  *error = "the port name is empty";
  return false;
}

bool SetLineBaud(const char* value, LineOptions* options, std::string* error) {
  // SetNumber casts to the field's type after the range check, so the limits in these setters must
  // fit their fields. A refused number leaves the old value in place.
  return SetNumber(value, 1, 4000000, &options->baud, error);
}

bool SetLineDataBits(const char* value, LineOptions* options, std::string* error) {
  return SetNumber(value, 5, 8, &options->dataBits, error);
}

bool SetLineParity(const char* value, LineOptions* options, std::string* error) {
  // The index of the matching word is the code stored: "even" is found at 2, so parity becomes 2.
  // Reordering kParityNames would change the codes. The comparison is exact, so "Even" is refused.
  for (uint8_t code = 0; code < sizeof kParityNames / sizeof kParityNames[0]; ++code) {
    if (std::strcmp(value, kParityNames[code]) != 0) continue;
    options->parity = code;
    return true;
  }
  *error = std::string("'") + value + "' is not none, odd, even, mark or space";
  return false;
}

bool SetLineStopBits(const char* value, LineOptions* options, std::string* error) {
  return SetNumber(value, 1, 2, &options->stopBits, error);
}

bool SetLineTimeout(const char* value, LineOptions* options, std::string* error) {
  // 32767 is the largest int16_t, the type of timeoutMs; a higher limit would let the cast change
  // the value.
  return SetNumber(value, 0, 32767, &options->timeoutMs, error);
}

bool SetDriverDll(const char* value, LineOptions* options, std::string* error) {
  // An empty dll stands for the installed driver, so "--dll=" is an error instead of quietly
  // choosing that driver.
  options->dll = value;
  if (!options->dll.empty()) return true;
  *error = "the path is empty";
  return false;
}

bool SetDriverLog(const char*, LineOptions* options, std::string*) { return options->log = true; }

PortSettings MakePortSettings(const LineOptions& options, int16_t portNumber) {
  // The braces zero any field not assigned below. The port number comes from the caller, already
  // counted from 0 (COM3 is 2); the name in options.port is not read here.
  PortSettings settings{};
  settings.port = portNumber;
  settings.baudRate = options.baud;
  settings.dataBits = options.dataBits;
  settings.stopBits = options.stopBits;
  settings.parity = options.parity;
  settings.timeout = options.timeoutMs;
  return settings;
}
