// The simulated meter served on a line, for 'kt58 sim' (POSIX only: posix/line_server.cpp): the
// profile file read into the meter's registers, and the meter played on a new pseudo-terminal
// or a tty device until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sim/sim_options.h"

namespace sim {

// LoadProfileRegisters: options->meter.registers from the profile file (none: the default
// values) with the overrides applied; false with the reason in *error.
bool LoadProfileRegisters(SimOptions* options, std::string* error);

// IsTtySpeed: a tty device can be set to this --baud.
bool IsTtySpeed(uint32_t baud);

// ServeMeter: serves options.meter on a new pseudo-terminal, or on options.device, with the
// symlink options.link, and prints the line's path on stdout once it serves; returns at SIGINT
// or SIGTERM with the requests served in *served. False with the reason in *error when the line
// could not be opened or linked.
bool ServeMeter(const SimOptions& options, uint64_t* served, std::string* error);

}  // namespace sim
