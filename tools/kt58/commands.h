// The subcommands of kt58, the table main.cpp dispatches through. Each takes the arguments
// after its name (argv[0] is the name) and returns the process's exit code, one of
// exit_code::k* (tools/common/exit_codes.h).
#pragma once

#include "tools/common/exit_codes.h"

// kExitCodesHelp: the exit codes as the --help texts list them.
extern const char kExitCodesHelp[];

int RunLogCommand(int argc, char** argv);         // kt58 log: print the driver's log lines
int RunSimCommand(int argc, char** argv);         // kt58 sim: a simulated meter on a serial line
int RunReadCommand(int argc, char** argv);        // kt58 read: poll a meter and print its values
int RunScanCommand(int argc, char** argv);        // kt58 scan: find the meters on a line
int RunProbeCommand(int argc, char** argv);       // kt58 probe: raw register read, no driver
int RunRegisterCommand(int argc, char** argv);    // kt58 register: DllRegisterServer
int RunUnregisterCommand(int argc, char** argv);  // kt58 unregister: DllUnregisterServer
int RunServeCommand(int argc, char** argv);       // kt58 serve: the site gateway (tools/gateway/)
int RunExportCommand(int argc, char** argv);      // kt58 export: a meter's polls from a store
int RunSeedCommand(int argc, char** argv);        // kt58 seed: a store of synthetic polls
