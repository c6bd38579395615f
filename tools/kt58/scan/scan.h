// What the two scans of 'kt58 scan' share: the --probe switch from the driver's scan
// (scan_command.cpp) to the fast one (probe_scan.cpp), and their --from and --to.
#pragma once

#include <string>

#include "tools/common/option_parser.h"

// WantsProbeScan: the scan's arguments ask for --probe.
bool WantsProbeScan(int argc, char** argv);

// RunProbeScanCommand: kt58 scan --probe, the fast scan.
int RunProbeScanCommand(int argc, char** argv);

// AddressRange: the addresses a scan tests, --from to --to.
struct AddressRange {
  int from = 1;
  int to = 247;
};

// SetFrom, SetTo: the range's ends, each a whole number from kLow to kHigh.
template <typename Options, int kLow, int kHigh>
bool SetFrom(const char* value, Options* options, std::string* error) {
  return SetNumber(value, kLow, kHigh, &options->from, error);
}

template <typename Options, int kLow, int kHigh>
bool SetTo(const char* value, Options* options, std::string* error) {
  return SetNumber(value, kLow, kHigh, &options->to, error);
}
