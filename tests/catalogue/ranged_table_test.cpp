// The register parser over a small table of its own, with ranged rows: a register named by
// a letter and followed by a number within its bounds.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/address_parser.h"
#include "catalogue/error_codes.h"
#include "state/driver_state.h"

namespace {

// The error code a fresh DriverState holds. In the code column it means that a successful parse
// wrote no error.
constexpr int32_t kUntouched = -1;
// Every row but "W" has this type mask. "W" has 0x0004, which shares no bit with it, so a kFloat
// tag on "W" is refused.
constexpr uint16_t kFloat = 0x0080;

// kRows: "X" 1..8 ahead of a plain "X" and a plain "X5b"; "Z" spans every 32-bit number;
// "W" 10..20 serves integer tags only.
const RegisterDef kRows[] = {
    {"Y", 0, 0, kFloat, 0, 0, 0, {}},           {"X", 1, 8, kFloat, 1, 0, 0, {}},
    {"X", 0, 0, kFloat, 2, 0, 0, {}},           {"X5b", 0, 0, kFloat, 3, 0, 0, {}},
    {"Z", 0, 0xFFFFFFFFu, kFloat, 4, 0, 0, {}}, {"W", 10, 20, 0x0004, 5, 0, 0, {}},
};

std::string g_seenDevice;  // the device name the last lookup received

// The lookup handed to the parser in place of the real catalogue. It records the name before
// judging it, so a test can tell whether it was called and with what. "T" gets the six rows; other
// names get count 0 and a null pointer.
RegisterTableRef SmallTable(const char* deviceName) {
  g_seenDevice = deviceName;
  if (g_seenDevice != "T") return {0, nullptr};
  return {static_cast<int32_t>(sizeof kRows / sizeof kRows[0]), kRows};
}

// One address text with its expected outcome. An expected registerIndex of 222 and subNumber of
// 333 are the starting values, meaning that the parser left the output alone. The label becomes
// part of the test's name, so it must be unique and alphanumeric.
struct RangedCase {
  std::string label;
  std::string text;
  uint16_t flags;
  int32_t result;
  int32_t registerIndex;
  uint32_t subNumber;
  int32_t code;
};

class RangedRows : public ::testing::TestWithParam<RangedCase> {};

// The address starts with three distinct values so that a field the parser does not write stays
// recognisable. deviceAddress must remain 111 in success and failure alike.
TEST_P(RangedRows, FirstDecidingRowWins) {
  const RangedCase& c = GetParam();
  DriverState state;
  const TagAddressSpec spec{"T", c.text.c_str(), c.flags};
  TagAddress address{111, 222, 333};
  EXPECT_EQ(ParseRegisterAddressIn(state, SmallTable, &spec, &address), c.result);
  EXPECT_EQ(address.deviceAddress, 111);
  EXPECT_EQ(address.registerIndex, c.registerIndex);
  EXPECT_EQ(address.subNumber, c.subNumber);
  EXPECT_EQ(state.m_nLastError, c.code);
}

// "X5" and dots up to the letter: the letter at position 31 is checked, at 32 it is not.
const std::string kLetterAt31 = "X5" + std::string(29, '.') + "a";
// "X" and "5" take positions 0 and 1, so 30 dots fill positions 2 to 31 and put the letter at 32;
// one dot fewer puts it at 31.
const std::string kLetterAt32 = "X5" + std::string(30, '.') + "a";

// Row order decides several cases. "X" stops at the ranged row 1 with a missing number, although
// the plain row 2 has that very name, while the letter in "X5b" makes row 1 pass and row 3 takes
// it. 4294967296 would wrap to 0, inside the range of "Z", so that case shows the overflow is
// caught. "W15" with the wrong type fails after 5 and 15 are written; "W25" fails on the range
// first and writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Addresses, RangedRows,
    ::testing::Values(
        RangedCase{"InRange", "X5", kFloat, 1, 1, 5, kUntouched},
        RangedCase{"Bounds", "X1", kFloat, 1, 1, 1, kUntouched},
        RangedCase{"UpperBound", "X8", kFloat, 1, 1, 8, kUntouched},
        RangedCase{"FullStopEndsNumber", "X5.7", kFloat, 1, 1, 5, kUntouched},
        RangedCase{"Blanks", "  X5  ", kFloat, 1, 1, 5, kUntouched},
        RangedCase{"LeadingZeros", "X" + std::string(40, '0') + "5", kFloat, 1, 1, 5, kUntouched},
        RangedCase{"BareNameEndsSearch", "X", kFloat, 0, 222, 333, ERR_REGISTER_NUMBER_MISSING},
        RangedCase{"BelowLower", "X0", kFloat, 0, 222, 333, ERR_BELOW_LOWER_BOUND},
        RangedCase{"AboveUpper", "X9", kFloat, 0, 222, 333, ERR_ABOVE_UPPER_BOUND},
        RangedCase{"ColonGivesZero", "X:3", kFloat, 0, 222, 333, ERR_BELOW_LOWER_BOUND},
        RangedCase{"LoneFullStop", "X.", kFloat, 0, 222, 333, ERR_BELOW_LOWER_BOUND},
        RangedCase{"TooManyDigits", "X99999999999", kFloat, 0, 222, 333, ERR_ABOVE_UPPER_BOUND},
        RangedCase{"LetterPassesToNextRows", "X5a", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RangedCase{"LaterRowTakesIt", "X5b", kFloat, 1, 3, 0, kUntouched},
        RangedCase{"BlankAfterName", "X 5", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RangedCase{"CheckedAt31", kLetterAt31, kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RangedCase{"UncheckedAt32", kLetterAt32, kFloat, 1, 1, 5, kUntouched},
        RangedCase{"PlainRowBeforeRanged", "Y", kFloat, 1, 0, 0, kUntouched},
        RangedCase{"Largest32Bit", "Z4294967295", kFloat, 1, 4, 0xFFFFFFFFu, kUntouched},
        RangedCase{"Past32Bits", "Z4294967296", kFloat, 0, 222, 333, ERR_ABOVE_UPPER_BOUND},
        RangedCase{"ZeroInFullRange", "Z0", kFloat, 1, 4, 0, kUntouched},
        RangedCase{"DataTypeAfterRange", "W15", kFloat, 0, 5, 15, ERR_DATA_TYPE},
        RangedCase{"DataTypeAllowed", "W15", 0x0004, 1, 5, 15, kUntouched},
        RangedCase{"RangeBeforeDataType", "W25", 0x0000, 0, 222, 333, ERR_ABOVE_UPPER_BOUND}),
    [](const ::testing::TestParamInfo<RangedCase>& info) { return info.param.label; });

// The 41-character name reaches the lookup as "T" and 30 letters. That is not "T", so the table is
// empty and the search ends with the register name error.
TEST(RangedRows, LookupSeesTheDeviceNameCutTo31Characters) {
  DriverState state;
  const std::string device = "T" + std::string(40, 'q');
  const TagAddressSpec spec{device.c_str(), "X5", kFloat};
  TagAddress address{111, 222, 333};
  EXPECT_EQ(ParseRegisterAddressIn(state, SmallTable, &spec, &address), 0);
  EXPECT_EQ(g_seenDevice, device.substr(0, 31));
  EXPECT_EQ(state.m_nLastError, ERR_REGISTER_NAME);
}

// g_seenDevice outlives each test, so it is set to a marker first. The marker still standing at
// the end proves that the blank address was refused without a lookup.
TEST(RangedRows, EmptyAddressFailsBeforeTheLookup) {
  DriverState state;
  g_seenDevice = "none";
  const TagAddressSpec spec{"T", "   ", kFloat};
  TagAddress address{111, 222, 333};
  EXPECT_EQ(ParseRegisterAddressIn(state, SmallTable, &spec, &address), 0);
  EXPECT_EQ(state.m_nLastError, ERR_REGISTER_NAME);
  EXPECT_EQ(g_seenDevice, "none");
}

}  // namespace
