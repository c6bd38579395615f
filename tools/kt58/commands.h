// The subcommands of kt58. Each takes the arguments after its name (argv[0] is the name) and
// returns the process's exit code: 0 success, 1 usage, 2 the meter did not answer or the reply
// was rejected, 3 the port could not be opened.
#pragma once

int RunLogCommand(int argc, char** argv);       // kt58 log: print the driver's log lines
int RunSimCommand(int argc, char** argv);       // kt58 sim: a simulated meter on a serial line
int RunReadCommand(int argc, char** argv);      // kt58 read: poll a meter and print its values
int RunScanCommand(int argc, char** argv);      // kt58 scan: find the meters on a line
int RunRegisterCommand(int argc, char** argv);  // kt58 register: DllRegisterServer
int RunUnregisterCommand(int argc, char** argv);  // kt58 unregister: DllUnregisterServer
