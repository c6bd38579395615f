// The command line of 'kt58 sim': every option reaches its field, and bad values are refused.
#include "tools/sim/sim_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sim {
namespace {

// Parse: the options of "sim ARGS..."; false when they are refused.
bool Parse(std::vector<std::string> args, SimOptions* options, std::string* error) {
  // The parser is handed the command name as element 0, as in a real argv, so the options start at
  // element 1. args is a copy, so the caller's list stays as it was.
  args.insert(args.begin(), "sim");
  std::vector<char*> argv;
  // The pointers go into the strings of args, so they are collected after the insert, which moves
  // the strings, and args must not change until the parser returns. No null pointer ends this
  // argv; argc alone marks its end.
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(SimOptions, DefaultsServeAddressOneUnpacedWithoutFaults) {
  SimOptions options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error)) << error;
  EXPECT_EQ(options.meter.addresses, std::vector<uint8_t>{1});
  EXPECT_EQ(options.baud, 0u);
  EXPECT_TRUE(options.device.empty());
  const Faults& faults = options.meter.faults;
  // partial is optional because 0 is a value that --partial accepts; has_value() tells "not given"
  // from "given as 0". The same holds for ratioByteCount below.
  EXPECT_FALSE(faults.silent || faults.badCrc || faults.wrongAddress || faults.partial.has_value());
  // 1 is also the lowest value that --answer-on takes; 0 is refused.
  EXPECT_EQ(faults.answerEvery, 1u);
  EXPECT_FALSE(faults.ratioLength.has_value());
  EXPECT_FALSE(faults.ratioWrongAddress || faults.ratioBadCrc || faults.ratioByteCount.has_value());
}

TEST(SimOptions, EachOptionSetsItsField) {
  using Overrides = std::vector<std::pair<uint16_t, uint16_t>>;
  // clang-format off
  const struct {
    std::vector<std::string> args;
    // Each check looks at the field in its stored unit. Most times are given in milliseconds with
    // up to three decimals and kept as whole microseconds, so 0.25 becomes 250 and 600000.000
    // becomes 600000000; --ratio-delay stays in milliseconds. --byte-gap is stored as chunks of
    // one byte. A repeated --address or --register adds to its list, whereas a second
    // --fault-polls replaces the first: 5,1,3 and then 1,3 leaves {1, 3}. --mode is read as octal,
    // with or without a leading 0.
    std::function<bool(const SimOptions&)> check;
  } cases[] = {
      {{"--device", "/dev/ttyS1"}, [](const SimOptions& o) {return o.device == "/dev/ttyS1";}},
      {{"--link=/tmp/meter"}, [](const SimOptions& o) {return o.link == "/tmp/meter";}},
      {{"--profile", "p.json"}, [](const SimOptions& o) {return o.profilePath == "p.json";}},
      {{"--group", "dialout", "--mode", "660"}, [](const SimOptions& o) {return o.group == "dialout" && o.mode == 0660;}},
      {{"--mode=0604"}, [](const SimOptions& o) {return o.mode == 0604;}},
      {{"--mode", "0"}, [](const SimOptions& o) {return o.mode == 0;}},
      {{"--address", "7", "--address=255"}, [](const SimOptions& o) {return o.meter.addresses == std::vector<uint8_t>{7, 255};}},
      {{"--baud", "9600"}, [](const SimOptions& o) {return o.baud == 9600;}},
      {{"--verbose"}, [](const SimOptions& o) {return o.verbose;}},
      {{"-h"}, [](const SimOptions& o) {return o.help;}},
      {{"--silent"}, [](const SimOptions& o) {return o.meter.faults.silent;}},
      {{"--answer-on", "3"}, [](const SimOptions& o) {return o.meter.faults.answerEvery == 3;}},
      {{"--partial", "0"}, [](const SimOptions& o) {return o.meter.faults.partial == 0u;}},
      {{"--chunks", "10:25"}, [](const SimOptions& o) {return o.meter.faults.chunkSize == 10 && o.meter.faults.chunkGapUs == 25000;}},
      {{"--chunks", "16:0.25"}, [](const SimOptions& o) {return o.meter.faults.chunkSize == 16 && o.meter.faults.chunkGapUs == 250;}},
      {{"--byte-gap", "1.5"}, [](const SimOptions& o) {return o.meter.faults.chunkSize == 1 && o.meter.faults.chunkGapUs == 1500;}},
      {{"--tail=30:150"}, [](const SimOptions& o) {return o.meter.faults.tailAfter == 30 && o.meter.faults.tailGapUs == 150000 && o.meter.faults.chunkSize == 0;}},
      {{"--delay", "150"}, [](const SimOptions& o) {return o.meter.faults.delayUs == 150000;}},
      {{"--delay", "0.001"}, [](const SimOptions& o) {return o.meter.faults.delayUs == 1;}},
      {{"--delay", "600000.000"}, [](const SimOptions& o) {return o.meter.faults.delayUs == 600000000;}},
      {{"--fault-polls", "2"}, [](const SimOptions& o) {return o.meter.faults.faultPolls == std::vector<uint64_t>{2};}},
      {{"--fault-polls", "5,1,3", "--fault-polls", "1,3"}, [](const SimOptions& o) {return o.meter.faults.faultPolls == std::vector<uint64_t>{1, 3};}},
      {{"--trailing", "4"}, [](const SimOptions& o) {return o.meter.faults.trailing == 4;}},
      {{"--wrong-address"}, [](const SimOptions& o) {return o.meter.faults.wrongAddress;}},
      {{"--exception", "short"}, [](const SimOptions& o) {return o.meter.faults.exception == ExceptionFault::kShort;}},
      {{"--exception=long"}, [](const SimOptions& o) {return o.meter.faults.exception == ExceptionFault::kLong;}},
      {{"--bad-crc"}, [](const SimOptions& o) {return o.meter.faults.badCrc;}},
      {{"--noise", "12", "--seed", "99"}, [](const SimOptions& o) {return o.meter.faults.noise == 12 && o.meter.noiseSeed == 99;}},
      {{"--ratio-length", "8"}, [](const SimOptions& o) {return o.meter.faults.ratioLength == 8;}},
      {{"--ratio-length", "10"}, [](const SimOptions& o) {return o.meter.faults.ratioLength == 10;}},
      {{"--ratio-delay", "1500"}, [](const SimOptions& o) {return o.meter.faults.ratioDelayMs == 1500;}},
      {{"--ratio-wrong-address"}, [](const SimOptions& o) {return o.meter.faults.ratioWrongAddress;}},
      {{"--ratio-byte-count", "6"}, [](const SimOptions& o) {return o.meter.faults.ratioByteCount == 6;}},
      {{"--ratio-byte-count=0"}, [](const SimOptions& o) {return o.meter.faults.ratioByteCount == 0;}},
      {{"--ratio-bad-crc"}, [](const SimOptions& o) {return o.meter.faults.ratioBadCrc;}},
      {{"--register", "0=2305", "--register", "ct=0x10"}, [](const SimOptions& o) {return o.registerOverrides == Overrides{{0, 2305}, {90, 16}};}},
  };
  // clang-format on
  for (const auto& test : cases) {
    // New options for each case, as --address and --register collect values and would carry them
    // into the next one.
    SimOptions options;
    std::string error;
    // ASSERT ends the whole test at the first refused case, so the cases after it are not tried.
    // The message names only the first argument, which several cases share; the parser's error
    // helps to tell them apart.
    ASSERT_TRUE(Parse(test.args, &options, &error)) << test.args[0] << ": " << error;
    EXPECT_TRUE(test.check(options)) << test.args[0];
  }
}

TEST(SimOptions, HelpExplainsEveryOption) {
  // This list is kept by hand. An option added to the parser is checked against the help only once
  // its name is added here too.
  const char* const options[] = {
      "--device",           "--link",          "--group",         "--mode",
      "--address",          "--baud",          "--verbose",       "--profile",
      "--register",         "--silent",        "--answer-on",     "--partial",
      "--chunks",           "--byte-gap",      "--tail",          "--delay",
      "--fault-polls",      "--trailing",      "--wrong-address", "--exception",
      "--bad-crc",          "--noise",         "--seed",          "--ratio-wrong-address",
      "--ratio-byte-count", "--ratio-bad-crc", "--ratio-length",  "--ratio-delay"};
  const std::string usage = kSimUsage;
  for (const char* option : options) {
    SimOptions parsed;
    std::string error;
    // The result is ignored on purpose. Options that need a value are refused here with "wants a
    // value", and that still proves the name is known; only "unknown option" counts as a failure.
    // When the parse succeeds, error stays empty and the search finds nothing.
    Parse({option}, &parsed, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << option << " is an option";
    // Each has its line: the name, then its value or description, or its description below.
    const std::string line = std::string("\n  ") + option;
    // The name must start a line after exactly two spaces and be followed by a space or a newline.
    // A mention inside another option's description does not count, nor does a longer name that
    // begins the same way.
    const bool listed =
        usage.find(line + " ") != std::string::npos || usage.find(line + "\n") != std::string::npos;
    EXPECT_TRUE(listed) << option;
  }
}

TEST(SimOptions, BadValuesAreRefusedWithTheOption) {
  // clang-format off
  const struct {
    // Several cases sit just past a limit that EachOptionSetsItsField shows from the inside:
    // 600000.5 against 600000.000, 256 against 255. Others pin the syntax: a time needs digits on
    // both sides of its point, an empty piece between commas is refused, a switch given =1 is an
    // unknown option, and an empty value after = counts as missing.
    std::vector<std::string> args;
    // For a pair or a list the message quotes only the part that failed, such as '0' from 0:5. The
    // clash of --tail with --chunks or --byte-gap is tried with --tail first and with --tail last,
    // so the check cannot depend on the order of the options.
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--silent=1"}, "unknown option '--silent=1'"},
      {{"--address"}, "--address wants a value"},
      {{"--address", "256"}, "--address: '256' is not a number from 0 to 255"},
      {{"--address", "1x"}, "--address: '1x' is not a number from 0 to 255"},
      {{"--answer-on", "0"}, "--answer-on: '0' is not a number from 1 to 1000000"},
      {{"--chunks", "5"}, "--chunks: wants N:MS"},
      {{"--chunks", "0:5"}, "--chunks: '0' is not a number from 1 to 4096"},
      {{"--chunks", "4:-1"}, "--chunks: '-1' is not a time from 0 to 600000 ms (up to 3 decimals)"},
      {{"--byte-gap", "1.2345"}, "--byte-gap: '1.2345' is not a time from 0 to 600000 ms (up to 3 decimals)"},
      {{"--byte-gap", "1."}, "--byte-gap: '1.' is not a time from 0 to 600000 ms (up to 3 decimals)"},
      {{"--delay", ".5"}, "--delay: '.5' is not a time from 0 to 600000 ms (up to 3 decimals)"},
      {{"--delay", "1.-5"}, "--delay: '1.-5' is not a time from 0 to 600000 ms (up to 3 decimals)"},
      {{"--delay", "600000.5"}, "--delay: '600000.5' is not a time from 0 to 600000 ms (up to 3 decimals)"},
      {{"--tail", "30"}, "--tail: wants N:MS"},
      {{"--tail", "0:150"}, "--tail: '0' is not a number from 1 to 4096"},
      {{"--tail", "30:150", "--chunks", "16:20"}, "--tail does not combine with --chunks or --byte-gap"},
      {{"--byte-gap", "2", "--tail", "1:5"}, "--tail does not combine with --chunks or --byte-gap"},
      {{"--fault-polls", "0"}, "--fault-polls: '0' is not a number from 1 to 1000000000"},
      {{"--fault-polls", "1,,2"}, "--fault-polls: '' is not a number from 1 to 1000000000"},
      {{"--fault-polls", "1,"}, "--fault-polls: '' is not a number from 1 to 1000000000"},
      {{"--fault-polls", "1 2"}, "--fault-polls: '1 2' is not a number from 1 to 1000000000"},
      {{"--exception", "medium"}, "--exception: wants short or long"},
      {{"--ratio-length", "9"}, "--ratio-length: wants 8 or 10"},
      {{"--ratio-byte-count", "256"}, "--ratio-byte-count: '256' is not a number from 0 to 255"},
      {{"--ratio-bad-crc=1"}, "unknown option '--ratio-bad-crc=1'"},
      {{"--device="}, "--device wants a value"},
      {{"--mode", "668"}, "--mode: '668' is not octal permissions from 0 to 777 (e.g. 660)"},
      {{"--mode", "1777"}, "--mode: '1777' is not octal permissions from 0 to 777 (e.g. 660)"},
      {{"--mode", "rw"}, "--mode: 'rw' is not octal permissions from 0 to 777 (e.g. 660)"},
      {{"--group="}, "--group wants a value"},
      {{"--device", "/dev/ttyS1", "--mode", "660"}, "--group and --mode are for the pseudo-terminal, not a --device"},
      {{"--baud", "-1"}, "--baud: '-1' is not a number from 0 to 4000000"},
      {{"--register", "phase_d_voltage=1"}, "--register: 'phase_d_voltage' is neither a register 0-90 nor a key"},
  };
  // clang-format on
  for (const auto& test : cases) {
    SimOptions options;
    std::string error;
    // Only the result and the error are checked; what a refused command line leaves in options is
    // not tested.
    EXPECT_FALSE(Parse(test.args, &options, &error)) << test.args[0];
    EXPECT_EQ(error, test.error) << test.args[0];
  }
}

TEST(SimOptions, RegisterOverridesTakeNumbersKeysAndThreeForms) {
  // clang-format off
  const struct {
    // A register is given by number, 0 to 90, or by key, where pt is 89 and ct is 90. The value
    // may be decimal, negative or hexadecimal after 0x; a sign after 0x is refused, and so is an
    // empty side of the =.
    const char* text;
    bool ok;
    uint16_t number;
    // The 16 bits as they are stored, with no scaling: 4990 stays 4990. Negative values become
    // two's complement, so -1000 is 65536 - 1000 = 64536 = 0xFC18. Both signed and unsigned values
    // fit, so 65535 passes while 65536 and -32769 do not.
    uint16_t raw;
  } cases[] = {
      {"0=2305", true, 0, 2305},
      {"phase_c_frequency=4990", true, 28, 4990},
      {"90=0x0028", true, 90, 40},
      {"11=-1000", true, 11, 0xFC18},
      {"45=65535", true, 45, 0xFFFF},
      {"pt=100", true, 89, 100},
      {"ct=0", true, 90, 0},
      {"91=1", false, 0, 0},
      {"0=65536", false, 0, 0},
      {"0=-32769", false, 0, 0},
      {"0=0x10000", false, 0, 0},
      {"0=0x-5", false, 0, 0},
      {"0", false, 0, 0},
      {"0=", false, 0, 0},
      {"=5", false, 0, 0},
  };
  // clang-format on
  for (const auto& test : cases) {
    std::pair<uint16_t, uint16_t> override{0, 0};
    std::string error;
    EXPECT_EQ(ParseRegisterOverride(test.text, &override, &error), test.ok) << test.text;
    // A refused text has no result to compare: number and raw are 0 in those rows, and what the
    // parser leaves in override is not tested. The error text is not compared here either.
    if (test.ok) {
      EXPECT_EQ(override, std::make_pair(test.number, test.raw)) << test.text;
    }
  }
}

// Register 0 and the CT ratio are set in both places, so each shows which one wins. If the profile
// were applied last, ct would read 20 and not 5.
TEST(SimOptions, OverridesApplyAfterTheProfile) {
  Profile profile;
  profile.ct = 20;
  profile.values[0] = 230.0;
  const Registers registers = BuildRegisters(profile, {{0, 0x1234}, {kCtRegister, 5}});
  // The override goes in as raw bits, whereas the profile's 230.0 is a measured value that has to
  // be turned into a register first.
  EXPECT_EQ(registers[0], 0x1234);
  EXPECT_EQ(registers[kCtRegister], 5);
  // Register 3 is set by neither the profile nor an override, so it keeps its sample value.
  // BuildRegisters thus works in three layers: the samples, the profile over them, and the
  // overrides on top.
  EXPECT_EQ(registers[3], SampleRegisters()[3]);
}

}  // namespace
}  // namespace sim
