// The exit codes of kt58, the same for every subcommand, and for the libraries below the commands
// that answer with one.
#pragma once

namespace exit_code {
constexpr int kOk = 0;
constexpr int kUsage = 1;     // bad options, a bad meter address or register name
constexpr int kNoAnswer = 2;  // the meter did not answer, or its reply was rejected
constexpr int kPort = 3;      // the port could not be opened
constexpr int kDriver = 4;    // the driver could not be loaded, or its registration failed
}  // namespace exit_code
