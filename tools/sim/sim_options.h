// The command line of 'kt58 sim': options into a meter configuration and the line to serve.
// Parsing only; reading the profile file and opening the line are the line server's
// (line_server.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/meter_model.h"

namespace sim {

// SimOptions: what the command line asks for.
struct SimOptions {
  bool help = false;
  std::string device;       // serve this tty; empty: a new pseudo-terminal
  std::string link;         // also make this symlink to the line (removed on exit)
  std::string group;        // --group: the pseudo-terminal's group, a name or a number
  long long groupId = -1;   // the group resolved (sim_command.cpp); -1: the one it was given
  int mode = -1;            // --mode: the pseudo-terminal's permission bits; -1: as it came
  std::string profilePath;  // empty: the default values
  std::vector<std::pair<uint16_t, uint16_t>> registerOverrides;  // register, raw value
  uint32_t baud = 0;                                             // 0: unpaced
  bool verbose = false;
  MeterConfig meter;  // addresses and faults; registers are filled by the command
};

// kSimUsage: the --help text.
extern const char kSimUsage[];

// ParseSimOptions: argv[0] is the command name; false with the reason in error.
bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error);

// ParseRegisterOverride: "K=RAW": K a register number 0 to 90, a measurement key, pt or ct; RAW 0
// to 65535, -32768 to -1 (two's complement) or 0x0000 to 0xFFFF.
bool ParseRegisterOverride(const std::string& text, std::pair<uint16_t, uint16_t>* override,
                           std::string* error);

// BuildRegisters: the profile's registers with the overrides applied.
Registers BuildRegisters(const Profile& profile,
                         const std::vector<std::pair<uint16_t, uint16_t>>& overrides);

}  // namespace sim
