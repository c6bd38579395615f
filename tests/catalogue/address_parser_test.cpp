// The meter address and register address checks with the built-in table, the codes they
// leave behind and the texts the host then reads.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/address_parser.h"
#include "catalogue/error_codes.h"
#include "catalogue/register_table.h"
#include "state/driver_state.h"

namespace {

constexpr int32_t kUntouched = -1;  // the code of a new object: nothing has failed yet
// The bit that the built-in rows carry in typeMask, so a request with it passes their data-type
// test.
constexpr uint16_t kFloat = 0x0080;

// The label becomes the last part of the gtest name through the lambda at the end of the
// instantiation, so it must be unique in the list and hold only letters and digits.
struct DeviceCase {
  std::string label;
  // A bare pointer, so that a case can pass null; a text that is not a literal must therefore
  // outlive the tests.
  const char* text;
  int32_t result;   // 1 valid, 0 invalid
  // A refused text gives 0 here, not the starting value, because the parser writes 0 through a
  // valid pointer even when it fails.
  int32_t address;  // the value written through the result pointer
  int32_t code;     // the stored code afterwards
};

class ParseDeviceAddressTest : public ::testing::TestWithParam<DeviceCase> {};

// The result starts at 77, a value no case expects, so a parser that forgot to write it would fail
// in each row. The state is built anew for each case, and its code of -1 can only change through
// the one call under test.
TEST_P(ParseDeviceAddressTest, AcceptsOnlyNumbersUpTo255) {
  const DeviceCase& c = GetParam();
  DriverState state;
  int32_t address = 77;
  EXPECT_EQ(ParseDeviceAddress(state, c.text, &address), c.result);
  EXPECT_EQ(address, c.address);
  EXPECT_EQ(state.m_nLastError, c.code);
}

// Kept at namespace scope because the case stores only the c_str() pointer. A run of 5000 nines
// overflows any integer type, and the parser must answer with the range code, not with a wrapped
// number.
const std::string kManyDigits(5000, '9');
// 43 characters with the value 255: acceptance must depend on the value, not on the length of the
// digit run.
const std::string kZerosThen255 = std::string(40, '0') + "255";

// The values pin down three rules. The number must not wrap: 4294967297 is 2^32 + 1 and would pass
// as 1 in 32 bits. A full stop or colon ends the number, so "12.7" gives 12 and a lone "." gives
// 0. A foreign character anywhere outranks the range, so "99999999999x" is reported as not
// numeric, while "256.1" holds only permitted characters and is reported as out of range.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDeviceAddressTest,
    ::testing::Values(DeviceCase{"Null", nullptr, 0, 0, ERR_BAD_ARGUMENT},
                      DeviceCase{"Empty", "", 0, 0, ERR_ADDRESS_EMPTY},
                      DeviceCase{"Zero", "0", 1, 0, kUntouched},
                      DeviceCase{"Max", "255", 1, 255, kUntouched},
                      DeviceCase{"JustAbove", "256", 0, 0, ERR_ADDRESS_RANGE},
                      DeviceCase{"Above", "300", 0, 0, ERR_ADDRESS_RANGE},
                      DeviceCase{"Past32Bits", "4294967297", 0, 0, ERR_ADDRESS_RANGE},
                      DeviceCase{"HugeRun", kManyDigits.c_str(), 0, 0, ERR_ADDRESS_RANGE},
                      DeviceCase{"LeadingZeros", kZerosThen255.c_str(), 1, 255, kUntouched},
                      DeviceCase{"LeadingBlank", " 5", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"TrailingBlank", "5 ", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"Minus", "-1", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"Plus", "+1", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"LetterAfter", "12a", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"Tab", "\t5", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"FullWidthDigit", "５", 0, 0, ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"LetterAfterHugeRun", "99999999999x", 0, 0,
                                 ERR_ADDRESS_NOT_NUMERIC},
                      DeviceCase{"FullStop", "12.7", 1, 12, kUntouched},
                      DeviceCase{"Colon", "1:2", 1, 1, kUntouched},
                      DeviceCase{"IpAddress", "192.168.0.7", 1, 192, kUntouched},
                      DeviceCase{"LoneFullStop", ".", 1, 0, kUntouched},
                      DeviceCase{"LoneColon", ":", 1, 0, kUntouched},
                      DeviceCase{"AboveThenFullStop", "256.1", 0, 0, ERR_ADDRESS_RANGE}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.label; });

// The text is valid on its own, so the missing result pointer is the only possible cause of the
// failure.
TEST(ParseDeviceAddress, NullResultPointerFailsWithBadArgument) {
  DriverState state;
  EXPECT_EQ(ParseDeviceAddress(state, "5", nullptr), 0);
  EXPECT_EQ(state.m_nLastError, ERR_BAD_ARGUMENT);
}

// RegisterCase: a register address check against the built-in table. The TagAddress starts
// as {111, 222, 333} so that untouched fields show.
struct RegisterCase {
  std::string label;
  const char* device;
  // Owned by the case, unlike device, because several rows build their text by joining temporaries
  // that would be gone before the test runs.
  std::string text;
  uint16_t flags;
  int32_t result;
  // 222 here, with 333 in subNumber, means that nothing was written. Rows with ERR_DATA_TYPE
  // expect a real index instead, as the parser stores the matched row before it tests the data
  // type.
  int32_t registerIndex;
  uint32_t subNumber;
  int32_t code;
};

class ParseRegisterAddressTest : public ::testing::TestWithParam<RegisterCase> {};

// The register parser must leave deviceAddress alone in success and failure alike, hence the fixed
// 111. That lets a caller fill one TagAddress with both parsers without one undoing the other.
TEST_P(ParseRegisterAddressTest, MatchesTrimmedExactNames) {
  const RegisterCase& c = GetParam();
  DriverState state;
  // The spec only borrows the two texts; the parameter object c refers to outlives the call, so
  // the pointers stay valid.
  const TagAddressSpec spec{c.device, c.text.c_str(), c.flags};
  TagAddress address{111, 222, 333};
  EXPECT_EQ(ParseRegisterAddress(state, &spec, &address), c.result);
  EXPECT_EQ(address.deviceAddress, 111);
  EXPECT_EQ(address.registerIndex, c.registerIndex);
  EXPECT_EQ(address.subNumber, c.subNumber);
  EXPECT_EQ(state.m_nLastError, c.code);
}

// The largest number of leading blanks that is still skipped: 32 before the name are accepted, and
// the row with one more is refused.
const std::string kBlanks32(32, ' ');
// Begins with the right name, so a comparison that stopped after seven characters would accept it.
const std::string kLongDevice = "KT58_2M" + std::string(300, 'X');

// Only blanks are trimmed from the address text, so a tab on either side is refused, and the
// device name is not trimmed at all, although its case is ignored. One shared flag bit is enough:
// 0x0081 & 0x0080 is not zero, while 0x0001 fails. In CutAt63 the name takes 7 bytes in GBK, and 7
// + 56 blanks = 63, so "junk" begins exactly where the working copy ends.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseRegisterAddressTest,
    ::testing::Values(
        RegisterCase{"PhaseACurrent", "KT58_2M", "A相电流", kFloat, 1, 3, 0, kUntouched},
        RegisterCase{"BlanksAround", "KT58_2M", "  C相频率  ", kFloat, 1, 28, 0, kUntouched},
        RegisterCase{"OneSharedBit", "KT58_2M", "A相电压", 0x0081, 1, 0, 0, kUntouched},
        RegisterCase{"WrongDataType", "KT58_2M", "A相电压", 0x0001, 0, 0, 0, ERR_DATA_TYPE},
        RegisterCase{"NoDataType", "KT58_2M", "C相频率", 0x0000, 0, 28, 0, ERR_DATA_TYPE},
        RegisterCase{"NameAndDigit", "KT58_2M", "A相电流1", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"LowerCaseLetter", "KT58_2M", "a相电流", kFloat, 0, 222, 333,
                     ERR_REGISTER_NAME},
        RegisterCase{"NameCut", "KT58_2M", "A相电", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"Empty", "KT58_2M", "", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"BlanksOnly", "KT58_2M", "     ", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"ManyBlanksOnly", "KT58_2M", std::string(200, ' '), kFloat, 0, 222, 333,
                     ERR_REGISTER_NAME},
        RegisterCase{"TabBefore", "KT58_2M", "\tA相电流", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"TabAfter", "KT58_2M", "A相电流\t", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"BlankInside", "KT58_2M", "A 相电流", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"ThirtyTwoBlanks", "KT58_2M", kBlanks32 + "A相电压", kFloat, 1, 0, 0,
                     kUntouched},
        RegisterCase{"ThirtyThreeBlanks", "KT58_2M", kBlanks32 + " A相电压", kFloat, 0, 222, 333,
                     ERR_REGISTER_NAME},
        // The working copy keeps the first 63 characters; what follows is never seen.
        RegisterCase{"CutAt63", "KT58_2M", "A相电压" + std::string(56, ' ') + "junk", kFloat, 1, 0,
                     0, kUntouched},
        RegisterCase{"DeviceLowerCase", "kt58_2m", "A相电流", kFloat, 1, 3, 0, kUntouched},
        RegisterCase{"DeviceTrailingBlank", "KT58_2M ", "A相电流", kFloat, 0, 222, 333,
                     ERR_REGISTER_NAME},
        RegisterCase{"DeviceOther", "KT58_3M", "A相电流", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"DeviceEmpty", "", "A相电流", kFloat, 0, 222, 333, ERR_REGISTER_NAME},
        RegisterCase{"DeviceLong", kLongDevice.c_str(), "A相电流", kFloat, 0, 222, 333,
                     ERR_REGISTER_NAME}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) { return info.param.label; });

// Every row of the built-in table is found by its own name, bare or between blanks.
TEST(ParseRegisterAddress, EveryNameFindsItsRow) {
  for (int32_t i = 0; i < kRegisterCount; ++i) {
    const std::string name = g_RegisterTable[i].registerName;
    // The braced list of strings lives until the loop ends, which keeps text.c_str() valid inside
    // the spec.
    for (const std::string& text : {name, "  " + name, name + "   ", " " + name + " "}) {
      // The row and length go into the failure message, since the bytes of a GBK name may not
      // print readably.
      SCOPED_TRACE("row " + std::to_string(i) + " text length " + std::to_string(text.size()));
      DriverState state;
      const TagAddressSpec spec{"KT58_2M", text.c_str(), kFloat};
      TagAddress address{111, 222, 333};
      EXPECT_EQ(ParseRegisterAddress(state, &spec, &address), 1);
      EXPECT_EQ(address.registerIndex, i);
      EXPECT_EQ(address.subNumber, 0u);
      EXPECT_EQ(state.m_nLastError, kUntouched);
    }
  }
}

// NullCase: a record or text the host left out.
struct NullCase {
  std::string label;
  // False passes a null pointer for the whole spec; device and text then play no part in the call.
  bool specGiven;
  const char* device;
  const char* text;
  bool addressGiven;
};

class ParseRegisterAddressNulls : public ::testing::TestWithParam<NullCase> {};

// All the ways of leaving something out share one code, and the check comes before any write: a
// present address record keeps its three starting values even when only a text inside the spec is
// null.
TEST_P(ParseRegisterAddressNulls, FailWithBadArgumentAndWriteNothing) {
  const NullCase& c = GetParam();
  DriverState state;
  const TagAddressSpec spec{c.device, c.text, kFloat};
  TagAddress address{111, 222, 333};
  EXPECT_EQ(ParseRegisterAddress(state, c.specGiven ? &spec : nullptr,
                                 c.addressGiven ? &address : nullptr),
            0);
  EXPECT_EQ(state.m_nLastError, ERR_BAD_ARGUMENT);
  EXPECT_EQ(address.deviceAddress, 111);
  EXPECT_EQ(address.registerIndex, 222);
  EXPECT_EQ(address.subNumber, 333u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ParseRegisterAddressNulls,
    ::testing::Values(NullCase{"NoSpec", false, "KT58_2M", "A相电压", true},
                      NullCase{"NoAddress", true, "KT58_2M", "A相电压", false},
                      NullCase{"NoDeviceType", true, nullptr, "A相电压", true},
                      NullCase{"NoAddressText", true, "KT58_2M", nullptr, true},
                      NullCase{"NothingAtAll", false, nullptr, nullptr, false}),
    [](const ::testing::TestParamInfo<NullCase>& info) { return info.param.label; });

// This variant takes the device lookup as a function pointer, so that pointer needs a null check
// of its own; the spec and address are valid here to single it out.
TEST(ParseRegisterAddressIn, NullLookupFailsWithBadArgument) {
  DriverState state;
  const TagAddressSpec spec{"KT58_2M", "A相电压", kFloat};
  TagAddress address{111, 222, 333};
  EXPECT_EQ(ParseRegisterAddressIn(state, nullptr, &spec, &address), 0);
  EXPECT_EQ(state.m_nLastError, ERR_BAD_ARGUMENT);
  EXPECT_EQ(address.registerIndex, 222);
}

// The initial code -1 belongs to no listed failure, so the text comes from the fallback, not from
// a null pointer or an empty string.
TEST(GetErrorText, NewStateGivesTheShortFallback) {
  DriverState state;
  EXPECT_STREQ(GetErrorText(state), "未知错");
}

// A success never clears the code: the text still names the latest failure.
TEST(GetErrorText, LastFailureStaysAfterSuccesses) {
  // After "300" fails, "5" and a valid register name both succeed, yet the range code stays. A
  // caller must therefore look at the return value first and read the text only after a 0.
  DriverState state;
  int32_t address = 0;
  ASSERT_EQ(ParseDeviceAddress(state, "300", &address), 0);
  EXPECT_STREQ(GetErrorText(state), "地址定义越界");
  ASSERT_EQ(ParseDeviceAddress(state, "5", &address), 1);
  EXPECT_EQ(address, 5);
  const TagAddressSpec spec{"KT58_2M", "A相电压", kFloat};
  TagAddress tag{};
  ASSERT_EQ(ParseRegisterAddress(state, &spec, &tag), 1);
  EXPECT_EQ(state.m_nLastError, ERR_ADDRESS_RANGE);
  EXPECT_STREQ(GetErrorText(state), "地址定义越界");
}

// Three failures in a row on one state, from both parsers, show that they share the one code and
// that the newest replaces the older. The return values are left unchecked because each text
// already proves its failure.
TEST(GetErrorText, EachFailureOverwritesTheCode) {
  DriverState state;
  int32_t address = 0;
  ParseDeviceAddress(state, "", &address);
  EXPECT_STREQ(GetErrorText(state), "设备地址为空！");
  const TagAddressSpec spec{"KT58_2M", "nothing", kFloat};
  TagAddress tag{};
  ParseRegisterAddress(state, &spec, &tag);
  EXPECT_STREQ(GetErrorText(state), "寄存器名错");
  ParseDeviceAddress(state, "x", &address);
  EXPECT_STREQ(GetErrorText(state), "设备地址应为数字！");
}

// The code lives in the DriverState and not in a global: a failure in one object must not change
// the text another reports, checked in both directions.
TEST(GetErrorText, TwoStatesKeepSeparateCodes) {
  DriverState first;
  DriverState second;
  int32_t address = 0;
  ParseDeviceAddress(first, nullptr, &address);
  EXPECT_STREQ(GetErrorText(first), "调用参数错误！");
  EXPECT_STREQ(GetErrorText(second), "未知错");
  ParseDeviceAddress(second, "999", &address);
  EXPECT_STREQ(GetErrorText(first), "调用参数错误！");
  EXPECT_STREQ(GetErrorText(second), "地址定义越界");
}

}  // namespace
