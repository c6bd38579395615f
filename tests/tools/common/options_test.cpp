// The shared line options and the port names: what each option sets, what it refuses, how a
// command's own table joins the shared one, and which port number a name gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/line_options.h"
#include "tools/common/option_parser.h"
#include "tools/common/port_name.h"

namespace {

struct TestOptions : LineOptions {
  bool own = false;
};

bool SetOwn(const char*, TestOptions* options, std::string*) { return options->own = true; }

const OptionSpec<TestOptions> kSpecs[] = {{"--own", false, SetOwn}};

// Parse: the words as a command parses them whose shared table has the driver options of the
// set (by default both).
ParseResult Parse(std::vector<std::string> words, TestOptions* options,
                  unsigned driverOptions = kDriverDll | kDriverLog) {
  words.insert(words.begin(), "test");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return ParseOptions("test", static_cast<int>(argv.size()), argv.data(), kSpecs,
                      LineOptionTable(driverOptions), options);
}

// HelpText: what PrintLineOptionsHelp prints for the set.
std::string HelpText(unsigned driverOptions) {
  FILE* file = std::tmpfile();
  PrintLineOptionsHelp(file, driverOptions);
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

TEST(LineOptionsTest, DefaultsAreTheHostsUsualLine) {
  TestOptions options;
  ASSERT_EQ(Parse({"--port", "COM3"}, &options), ParseResult::kRun);
  const PortSettings settings = MakePortSettings(options, 2);
  EXPECT_EQ(settings.port, 2);
  EXPECT_EQ(settings.baudRate, 9600u);
  EXPECT_EQ(settings.dataBits, 8);
  EXPECT_EQ(settings.parity, 0);
  EXPECT_EQ(settings.stopBits, 1);
  EXPECT_EQ(settings.timeout, 1000);
  EXPECT_FALSE(options.log);
}

TEST(LineOptionsTest, EveryOptionReachesThePortSettings) {
  TestOptions options;
  ASSERT_EQ(Parse({"--port=COM1", "--baud", "19200", "--data-bits=7", "--parity", "even",
                   "--stop-bits", "2", "--timeout", "100", "--dll", "x.so", "--log"},
                  &options),
            ParseResult::kRun);
  const PortSettings settings = MakePortSettings(options, 0);
  EXPECT_EQ(settings.baudRate, 19200u);
  EXPECT_EQ(settings.dataBits, 7);
  EXPECT_EQ(settings.parity, 2);
  EXPECT_EQ(settings.stopBits, 2);
  EXPECT_EQ(settings.timeout, 100);
  EXPECT_EQ(options.dll, "x.so");
  EXPECT_TRUE(options.log);
}

// A time-out of 0 is the driver's too: it takes what came by the first look after the request.
TEST(LineOptionsTest, TimeoutFromZeroToTheLongestTheDriverTakes) {
  for (const char* value : {"0", "32767"}) {
    TestOptions options;
    ASSERT_EQ(Parse({"--timeout", value}, &options), ParseResult::kRun) << value;
    EXPECT_EQ(MakePortSettings(options, 0).timeout, std::stoi(value)) << value;
  }
}

TEST(LineOptionsTest, ParityWordsInTheHostsCoding) {
  // clang-format off
  const struct {
    const char* word;
    uint8_t code;
  } kCases[] = {
      {"none", 0},
      {"odd", 1},
      {"even", 2},
      {"mark", 3},
      {"space", 4},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    TestOptions options;
    ASSERT_EQ(Parse({"--parity", entry.word}, &options), ParseResult::kRun) << entry.word;
    EXPECT_EQ(options.parity, entry.code) << entry.word;
  }
}

TEST(LineOptionsTest, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> kCases = {
      {"--baud", "0"},
      {"--baud", "96OO"},
      {"--baud", "-9600"},
      {"--data-bits", "9"},
      {"--parity", "Odd"},
      {"--stop-bits", "0"},
      {"--stop-bits", "3"},
      {"--timeout", "-1"},
      {"--timeout", "32768"},
      {"--port", ""},
      {"--port"},
      {"--log=yes"},
      {"--speed", "9600"},
      {"COM3"},
      {"--dll="},
  };
  for (const auto& words : kCases) {
    TestOptions options;
    EXPECT_EQ(Parse(words, &options), ParseResult::kUsage) << words[0];
  }
}

// A command takes the driver options of its set and no other, and its help lists those alone.
TEST(LineOptionsTest, EachCommandTakesAndListsOnlyItsDriverOptions) {
  // clang-format off
  const struct {
    unsigned set;
    bool dll;
    bool log;
  } kCases[] = {
      {0, false, false},
      {kDriverDll, true, false},
      {kDriverLog, false, true},
      {kDriverDll | kDriverLog, true, true},
  };
  // clang-format on
  for (const auto& c : kCases) {
    TestOptions options;
    const ParseResult dll = Parse({"--dll", "x.so"}, &options, c.set);
    EXPECT_EQ(dll, c.dll ? ParseResult::kRun : ParseResult::kUsage) << c.set;
    const ParseResult log = Parse({"--log", "--own"}, &options, c.set);
    EXPECT_EQ(log, c.log ? ParseResult::kRun : ParseResult::kUsage) << c.set;
    const std::string help = HelpText(c.set);
    EXPECT_NE(help.find("  --timeout MS "), std::string::npos) << help;
    EXPECT_EQ(help.find("driver:\n") != std::string::npos, c.set != 0) << help;
    EXPECT_EQ(help.find("  --dll PATH ") != std::string::npos, c.dll) << help;
    EXPECT_EQ(help.find("  --log ") != std::string::npos, c.log) << help;
  }
}

TEST(LineOptionsTest, HelpWins) {
  TestOptions options;
  EXPECT_EQ(Parse({"--baud", "9600", "--help"}, &options), ParseResult::kHelp);
  EXPECT_EQ(Parse({"-h"}, &options), ParseResult::kHelp);
}

// JoinedOptions: a command whose own table also has a --timeout, and which notes each shared
// option it is given, as the gateway notes a one-line option.
struct JoinedOptions : LineOptions {
  int ownTimeout = 0;
  int sharedSeen = 0;
};

bool SetOwnTimeout(const char* value, JoinedOptions* options, std::string* error) {
  return SetNumber(value, 1, 9, &options->ownTimeout, error);
}

void NoteShared(JoinedOptions* options) { ++options->sharedSeen; }

// clang-format off
const OptionSpec<JoinedOptions> kJoinedSpecs[] = {
    {"--timeout", true, SetOwnTimeout},
    {"--log", false, LineSetter<JoinedOptions, SetDriverLog>},
};
// clang-format on

TEST(LineOptionsTest, TheCommandsOwnTableComesFirstAndOnlySharedOptionsAreNoted) {
  std::vector<std::string> words = {"joined", "--timeout", "5",   "--baud=19200",
                                    "--log",  "--port",    "COM2"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  JoinedOptions options;
  ASSERT_EQ(ParseOptions("joined", static_cast<int>(argv.size()), argv.data(), kJoinedSpecs,
                         LineOptionTable(0), &options, NoteShared),
            ParseResult::kRun);
  EXPECT_EQ(options.ownTimeout, 5);
  EXPECT_EQ(options.timeoutMs, 1000);  // the shared --timeout was not taken
  EXPECT_EQ(options.baud, 19200u);
  EXPECT_EQ(options.port, "COM2");
  EXPECT_TRUE(options.log);
  EXPECT_EQ(options.sharedSeen, 2);  // --baud and --port
}

TEST(PortNameTest, ComNames) {
  // clang-format off
  const struct {
    const char* name;
    int number;  // 0: refused
  } kCases[] = {
      {"COM1", 1},
      {"COM3", 3},
      {"com10", 10},
      {"\\\\.\\COM7", 7},
      {"COM32768", 32768},
      {"COM0", 0},
      {"COM", 0},
      {"COM32769", 0},
      {"COM-1", 0},
      {"COM3 ", 0},
      {"COMX", 0},
      {"LPT1", 0},
      {"\\\\.\\COM", 0},
      {"", 0},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    int number = 0;
    EXPECT_EQ(ParseComName(entry.name, &number), entry.number != 0) << entry.name;
    if (entry.number != 0) {
      EXPECT_EQ(number, entry.number) << entry.name;
    }
  }
}

TEST(PortNameTest, Com3IsPortNumberTwo) {
  int16_t port = -1;
  std::string error;
  ASSERT_TRUE(ResolvePortNumber("COM3", &port, &error)) << error;
  EXPECT_EQ(port, 2);
  ASSERT_TRUE(ResolvePortNumber("COM32768", &port, &error)) << error;
  EXPECT_EQ(port, 32767);
}

TEST(OptionParserTest, WholeNumbers) {
  long long value = 0;
  EXPECT_TRUE(ParseWholeNumber("255", 0, 255, &value));
  EXPECT_EQ(value, 255);
  EXPECT_FALSE(ParseWholeNumber("256", 0, 255, &value));
  EXPECT_FALSE(ParseWholeNumber("+1", 0, 255, &value));
  EXPECT_FALSE(ParseWholeNumber(" 1", 0, 255, &value));
  EXPECT_FALSE(ParseWholeNumber("1.5", 0, 255, &value));
  EXPECT_FALSE(ParseWholeNumber("99999999999999999999", 0, 255, &value));
  EXPECT_FALSE(ParseWholeNumber("", 0, 255, &value));
}

}  // namespace
