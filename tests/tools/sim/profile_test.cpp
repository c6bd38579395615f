// Profile files of the simulated meter: both forms, and errors named with their line (a JSON
// syntax error as the library reports it).
#include "tools/sim/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

// Checks ParseProfile on both text forms, key = value lines and JSON, and then what a parsed load
// does in LoadAt and in a running MeterModel. The tests for good input go through Parsed, which
// reports a refused text as a failure but still returns the profile, so the value checks run as
// well. The tests for bad input call ParseProfile themselves and compare the whole message, so any
// change of wording or line counting in the parser shows up here. Values sit in an array indexed
// by register number and, like the two ratios, are optional, so a key that was not given differs
// from one given as 0.
Profile Parsed(const std::string& text) {
  Profile profile;
  std::string error;
  EXPECT_TRUE(ParseProfile(text, "test.profile", &profile, &error)) << error;
  return profile;
}

TEST(Profile, JsonSetsValuesByKeyAndNumberAndTheRatios) {
  const Profile profile = Parsed(
      "{\n"
      "  \"phase_a_voltage\": 230.5,\n"
      "  \"3\": 150,\n"
      "  \"total_reactive_power\" : -12.5e1,\n"
      "  \"pt\": 100, \"ct\": 50\n"
      "}\n");
  EXPECT_EQ(profile.values[0], 230.5);
  EXPECT_EQ(profile.values[3], 150.0);
  // A register can be named by its key or by its number: total_reactive_power lands at index 11,
  // as "3" lands at index 3. The exponent is applied, so -12.5e1 gives -125.
  EXPECT_EQ(profile.values[11], -125.0);
  EXPECT_EQ(profile.pt, 100);
  EXPECT_EQ(profile.ct, 50);
  EXPECT_FALSE(profile.values[1].has_value());
}

// The text mixes CRLF and LF endings, a comment after a value, an indented numeric key, and a last
// line with no newline. A stray \r or the trailing comment left in a value would make it fail as a
// number.
TEST(Profile, KeyValueLinesWithCommentsAndBlankLines) {
  const Profile profile = Parsed(
      "# a meter at the end of a long feeder\r\n"
      "\r\n"
      "phase_a_voltage = 207.1   # low\r\n"
      "  28=49.9\n"
      "ct=5");
  EXPECT_EQ(profile.values[0], 207.1);
  EXPECT_EQ(profile.values[28], 49.9);
  EXPECT_EQ(profile.ct, 5);
  EXPECT_FALSE(profile.pt.has_value());
}

// A load's points in time order, whatever order they are written in; LoadAt holds before a
// step, follows a ramp's straight line, and holds the ends.
TEST(Profile, ALoadOfStepsAndRampsFollowsItsPoints) {
  sim::Profile profile;
  std::string error;
  ASSERT_TRUE(
      sim::ParseProfile("ramp.30 = 10\nstep.0 = 40\nstep.10 = 90\n", "load", &profile, &error))
      << error;
  ASSERT_EQ(profile.load.size(), 3u);
  const struct {
    double seconds, kw;
  } kCases[] = {{-1, 40}, {0, 40}, {9.99, 40}, {10, 90}, {20, 50}, {29, 14}, {30, 10}, {99, 10}};
  for (const auto& c : kCases)
    EXPECT_NEAR(sim::LoadAt(profile.load, c.seconds), c.kw, 1e-9) << c.seconds;
  sim::MeterConfig config;
  config.registers = sim::RegistersFromProfile(profile);
  config.load = profile.load;
  sim::MeterModel meter(config);
  // The clock is set before the request so that the meter answers from the ramp's midpoint, 50 kW,
  // and not from the load at 0 s.
  meter.SetClock(20);
  // A Modbus RTU read, function 3, to address 1: start register 7, count 1, both high byte first.
  // AppendCrc adds the checksum that ends the frame.
  std::vector<uint8_t> request = {1, 3, 0, 7, 0, 1};
  sim::AppendCrc(&request);
  const auto served = meter.Receive(request.data(), request.size());
  // ASSERT, because the next line indexes served[0].
  ASSERT_EQ(served.size(), 1u);
  const std::vector<uint8_t>& reply = served[0].reply.at(0).bytes;
  // Bytes 0 to 2 of the reply are address, function and byte count, so the register starts at byte
  // 3, high byte first. The profile sets no ct; the 40 comes from the registers that
  // RegistersFromProfile fills by default. 50 kW / 40 = 1.25 kW, read as 1250.
  EXPECT_EQ(reply[3] << 8 | reply[4], 1250);  // 50 kW at CT 40: 1.250 kW on the secondary
}

TEST(Profile, EmptyProfilesSetNothing) {
  // The last text starts with a space, so the JSON form has to be recognised past leading white
  // space. An empty object and an empty text are both valid profiles.
  for (const char* text : {"", "\n# nothing\n", "{}", " {\n}\n"}) {
    const Profile profile = Parsed(text);
    EXPECT_FALSE(profile.ct.has_value()) << text;
    for (const auto& value : profile.values) EXPECT_FALSE(value.has_value()) << text;
  }
}

TEST(Profile, ErrorsNameTheSourceAndLine) {
  // clang-format off
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"ct = 40\nphase_d_voltage = 1\n", "test.profile:2: unknown key 'phase_d_voltage'"},
      {"29 = 1", "test.profile:1: unknown key '29'"},
      {"-1 = 1", "test.profile:1: unknown key '-1'"},
      {"\n\nphase_a_voltage\n", "test.profile:3: expected key = value"},
      {"phase_a_voltage = high", "test.profile:1: the value of 'phase_a_voltage' is not a number"},
      {"phase_a_voltage = nan", "test.profile:1: the value of 'phase_a_voltage' is not a number"},
      {"phase_a_voltage = 1e999", "test.profile:1: the value of 'phase_a_voltage' is not a number"},
      {"phase_a_voltage = 0x10", "test.profile:1: the value of 'phase_a_voltage' is not a number"},
      {"0 = 1\nphase_a_voltage = 2", "test.profile:2: register 0 (phase_a_voltage) set twice"},
      {"ct = 1\nct = 2", "test.profile:2: ct set twice"},
      {"step.0 = 1\nramp.0 = 2", "test.profile:2: the load's point at 0 s set twice"},
      {"step.soon = 1", "test.profile:1: 'step.soon': the time after 'step.' is not a number of seconds, 0 or more"},
      {"ramp.-5 = 1", "test.profile:1: 'ramp.-5': the time after 'ramp.' is not a number of seconds, 0 or more"},
      {"pt = 1.5", "test.profile:1: pt must be a whole number from 0 to 65535"},
      {"ct = 65536", "test.profile:1: ct must be a whole number from 0 to 65535"},
      {"ct = -1", "test.profile:1: ct must be a whole number from 0 to 65535"},
  };
  // clang-format on
  for (const auto& test : cases) {
    // A new profile for each case, since a value left from the case before could turn the expected
    // error into "set twice".
    Profile profile;
    std::string error;
    EXPECT_FALSE(ParseProfile(test.text, "test.profile", &profile, &error)) << test.text;
    EXPECT_EQ(error, test.error) << test.text;
  }
}

// The JSON form's errors: a syntax error as the other errors are said, with its line, what was
// found and expected, and its column; a member that the profile does not accept is named with
// the line of its key.
TEST(Profile, JsonErrorsNameTheLineAndWhatWasExpected) {
  // clang-format off
  const struct {
    const char* text;
    // The column is that of the last character read: in {"ct" 40} the number ends at column 8, and
    // {"ct": 40 is nine characters long, so its end is column 10. The second pt, given an array,
    // is reported for its type and not as a duplicate, so the type is checked first.
    std::string error;
  } cases[] = {
      {"{\n\"ct\": 40,\n}", "test.profile:3: unexpected '}'; expected string literal (column 1, while parsing object key)"},
      {"{\"ct\" 40}", "test.profile:1: unexpected number literal; expected ':' (column 8, while parsing object separator)"},
      {"{\"ct\": 40", "test.profile:1: unexpected end of input; expected '}' (column 10, while parsing object)"},
      {"{\"ct\": 40}\n{}", "test.profile:2: unexpected '{'; expected end of input (column 1, while parsing value)"},
      {"{\"ct\": 4O}", "test.profile:1: invalid literal; last read: '4O'; expected '}' (column 9, while parsing object)"},
      {"{\n\"ct\":\n 1e999}", "test.profile:3: number overflow parsing '1e999'"},
      {"{\n\"ct\": 40,\n\"bogus\": 1\n}", "test.profile:3: unknown key 'bogus'"},
      {"{\"ct\": 1,\n \"ct\"\n: 2}", "test.profile:2: ct set twice"},
      {"{\n\n  \"pt\":\n  7,\n  \"pt\": [\n1]}", "test.profile:5: the value of 'pt' is not a number (array)"},
      {"{\"0\": 1, \"phase_a_voltage\": 2}", "test.profile:1: register 0 (phase_a_voltage) set twice"},
      {"{\"pt\": 2.5}", "test.profile:1: pt must be a whole number from 0 to 65535"},
      {"{\"ct\": \"40\"}", "test.profile:1: the value of 'ct' is not a number (string)"},
      {"{\"ct\": true}", "test.profile:1: the value of 'ct' is not a number (boolean)"},
      {"{\"ct\": null}", "test.profile:1: the value of 'ct' is not a number (null)"},
      {"{\"ct\": [40]}", "test.profile:1: the value of 'ct' is not a number (array)"},
      {"{\"ct\": {\"pt\": 1}}", "test.profile:1: the value of 'ct' is not a number (object)"},
  };
  // clang-format on
  for (const auto& test : cases) {
    Profile profile;
    std::string error;
    EXPECT_FALSE(ParseProfile(test.text, "test.profile", &profile, &error)) << test.text;
    EXPECT_EQ(error, test.error) << test.text;
  }
}

TEST(Profile, JsonTakesEscapedKeysAndIntegersOfEveryKind) {
  const Profile profile =
      Parsed("{\"phase_a_\\u0076oltage\": 230, \"ct\": 65535, \"27\": -1, \"28\": 4.5e1}");
  EXPECT_EQ(profile.values[0], 230.0);
  EXPECT_EQ(profile.ct, 65535);
  EXPECT_EQ(profile.values[27], -1.0);
  EXPECT_EQ(profile.values[28], 45.0);
}

}  // namespace
}  // namespace sim
