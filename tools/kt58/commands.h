// The subcommands of kt58. Each takes the arguments after its name (argv[0] is the name) and
// returns the process's exit code, one of exit_code::k*.
#pragma once

// The exit codes, the same for every subcommand.
namespace exit_code {
constexpr int kOk = 0;
constexpr int kUsage = 1;     // bad options, a bad meter address or register name
constexpr int kNoAnswer = 2;  // the meter did not answer, or its reply was rejected
constexpr int kPort = 3;      // the port could not be opened
constexpr int kDriver = 4;    // the driver could not be loaded, or its registration failed
}  // namespace exit_code

// kExitCodesHelp: the exit codes as the --help texts list them.
extern const char kExitCodesHelp[];

int RunLogCommand(int argc, char** argv);         // kt58 log: print the driver's log lines
int RunSimCommand(int argc, char** argv);         // kt58 sim: a simulated meter on a serial line
int RunReadCommand(int argc, char** argv);        // kt58 read: poll a meter and print its values
int RunScanCommand(int argc, char** argv);        // kt58 scan: find the meters on a line
int RunProbeCommand(int argc, char** argv);       // kt58 probe: raw register read, no driver
int RunProbeScanCommand(int argc, char** argv);   // kt58 scan --probe: the fast scan
bool WantsProbeScan(int argc, char** argv);       // the scan's arguments ask for --probe
int RunRegisterCommand(int argc, char** argv);    // kt58 register: DllRegisterServer
int RunUnregisterCommand(int argc, char** argv);  // kt58 unregister: DllUnregisterServer
int RunServeCommand(int argc, char** argv);       // kt58 serve: the site gateway (tools/serve/)
