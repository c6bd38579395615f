// The register table as the host reads it, the device-type check and the two table slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalogue/device_type.h"
#include "catalogue/register_table.h"

namespace {

// ExpectedRow: a row of the meter's register map (name, decimals, scaling rule).
struct ExpectedRow {
  const char* name;
  uint8_t decimals;
  uint8_t scaleClass;
};

// The order counts: a row's position here is also its expected wordIndex. The values are written
// out a second time, so a changed table row fails until this list is changed with it.
const ExpectedRow kExpected[kRegisterCount] = {
    {"A相电压", 1, 0},     {"B相电压", 1, 0},     {"C相电压", 1, 0},     {"A相电流", 3, 1},
    {"B相电流", 3, 1},     {"C相电流", 3, 1},     {"零相电流", 3, 1},    {"总有功功率", 3, 1},
    {"A相有功功率", 3, 1}, {"B相有功功率", 3, 1}, {"C相有功功率", 3, 1}, {"总无功功率", 3, 3},
    {"A相无功功率", 3, 3}, {"B相无功功率", 3, 3}, {"C相无功功率", 3, 3}, {"总视在功率", 3, 1},
    {"A相视在功率", 3, 1}, {"B相视在功率", 3, 1}, {"C相视在功率", 3, 1}, {"总功率因素", 2, 0},
    {"A相功率因素", 2, 0}, {"B相功率因素", 2, 0}, {"C相功率因素", 2, 0}, {"A相线电压", 1, 0},
    {"B相线电压", 1, 0},   {"C相线电压", 1, 0},   {"A相频率", 2, 0},     {"B相频率", 2, 0},
    {"C相频率", 2, 0},
};

// Each name carries a single value, so both bounds are 0 and no number may follow it. The word
// index equals the row index, which means that a row inserted in the middle shifts all later ones.
TEST(RegisterTable, RowsMatchTheMetersRegisterMap) {
  for (int i = 0; i < kRegisterCount; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const RegisterDef& row = g_RegisterTable[i];
    EXPECT_STREQ(row.registerName, kExpected[i].name);
    EXPECT_EQ(row.decimals, kExpected[i].decimals);
    EXPECT_EQ(row.scaleClass, kExpected[i].scaleClass);
    EXPECT_EQ(row.wordIndex, i);
    EXPECT_EQ(row.typeMask, 0x0080);
    EXPECT_EQ(row.lowerBound, 0u);
    EXPECT_EQ(row.upperBound, 0u);
  }
}

TEST(RegisterTable, NamesAreZeroFilledAndReservedBytesZero) {
  for (int i = 0; i < kRegisterCount; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const RegisterDef& row = g_RegisterTable[i];
    const size_t length = std::strlen(row.registerName);
    // ASSERT ends the test here if a name has no room for its terminating zero, before the loop
    // over the filler bytes starts.
    ASSERT_LT(length, sizeof row.registerName);
    for (size_t k = length; k < sizeof row.registerName; ++k) EXPECT_EQ(row.registerName[k], 0);
    for (uint8_t b : row.reserved) EXPECT_EQ(b, 0);
  }
}

// Compares raw bytes, because a literal such as those in kExpected would change together with the
// table under another execution character set. In UTF-8 the first name would take 1 + 3 * 3 = 10
// bytes instead of 1 + 3 * 2 = 7.
TEST(RegisterTable, NamesAreGbkBytes) {
  // A相电压 and A相有功功率 in code page 936: one byte per Latin letter, two per character.
  const unsigned char kPhaseAVoltage[] = {0x41, 0xCF, 0xE0, 0xB5, 0xE7, 0xD1, 0xB9};
  const unsigned char kPhaseAActive[] = {0x41, 0xCF, 0xE0, 0xD3, 0xD0, 0xB9,
                                         0xA6, 0xB9, 0xA6, 0xC2, 0xCA};
  // The length is asserted first, so that memcmp compares whole names and not just a common
  // beginning.
  ASSERT_EQ(std::strlen(g_RegisterTable[0].registerName), sizeof kPhaseAVoltage);
  EXPECT_EQ(std::memcmp(g_RegisterTable[0].registerName, kPhaseAVoltage, sizeof kPhaseAVoltage), 0);
  ASSERT_EQ(std::strlen(g_RegisterTable[8].registerName), 11u);
  EXPECT_EQ(std::memcmp(g_RegisterTable[8].registerName, kPhaseAActive, sizeof kPhaseAActive), 0);
}

// The address parser relies on this: with no name the start of another, only an exact name
// can match a row.
TEST(RegisterTable, NoNameIsThePrefixOfAnother) {
  // Each pair is tried in both orders, so comparing over the length of a alone is enough. Two
  // equal names would fail as well.
  for (int i = 0; i < kRegisterCount; ++i) {
    for (int j = 0; j < kRegisterCount; ++j) {
      if (i == j) continue;
      const char* a = g_RegisterTable[i].registerName;
      const char* b = g_RegisterTable[j].registerName;
      EXPECT_NE(std::strncmp(a, b, std::strlen(a)), 0) << "rows " << i << " and " << j;
    }
  }
}

// The distance from the first to the last of 29 rows is 44 * 28 = 1232 bytes. Code that steps
// through the rows by a fixed 44 bytes depends on this, so a field added to RegisterDef must not
// alter the size.
TEST(RegisterTable, RowStrideIs44Bytes) {
  const char* base = reinterpret_cast<const char*>(&g_RegisterTable[0]);
  const char* last = reinterpret_cast<const char*>(&g_RegisterTable[kRegisterCount - 1]);
  EXPECT_EQ(last - base, 44 * (kRegisterCount - 1));
}

struct LookupCase {
  const char* name;
  bool recognised;
};

class LookupDeviceTypeTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupDeviceTypeTest, AnswersTheTableOrNothing) {
  const RegisterTableRef ref = LookupDeviceType(GetParam().name);
  if (GetParam().recognised) {
    EXPECT_EQ(ref.registerCount, kRegisterCount);
    EXPECT_EQ(ref.registers, g_RegisterTable);
  } else {
    EXPECT_EQ(ref.registerCount, 0);
    EXPECT_EQ(ref.registers, nullptr);
  }
}

// Right for its first seven characters only, to catch a comparison that stops at the length of the
// driver's name.
const std::string kLongName = "KT58_2M" + std::string(100, 'X');

// Case is ignored, but the length and every other character must agree: a blank or tab at either
// end is not trimmed. Null and the empty text count as unknown names.
INSTANTIATE_TEST_SUITE_P(
    Names, LookupDeviceTypeTest,
    ::testing::Values(LookupCase{"KT58_2M", true}, LookupCase{"kt58_2m", true},
                      LookupCase{"Kt58_2m", true}, LookupCase{"kT58_2M", true},
                      LookupCase{"KT58_2M ", false}, LookupCase{" KT58_2M", false},
                      LookupCase{"KT58_2", false}, LookupCase{"KT58_2MM", false},
                      LookupCase{"KT58-2M", false}, LookupCase{"KT58_2M\t", false},
                      LookupCase{"", false}, LookupCase{nullptr, false},
                      LookupCase{kLongName.c_str(), false}));

// The record starts with -5 and null, so both fields must really be written for the test to pass.
TEST(GetRegisterTable, FillsTheRecordForThisDevice) {
  RegisterTableRef ref{-5, nullptr};
  EXPECT_EQ(GetRegisterTable("KT58_2M", &ref), 1);
  EXPECT_EQ(ref.registerCount, 29);
  EXPECT_EQ(ref.registers, g_RegisterTable);
}

// The return value does not tell whether the device is known; a caller has to look at the record.
// It starts with plausible old contents, 7 rows and a real table, which must be cleared.
TEST(GetRegisterTable, OtherNamesGiveAnEmptyRecordAndStillSucceed) {
  // The cast gives the last element the type const char*; with a bare nullptr the type of the
  // braced list could not be deduced.
  for (const char* name : {"KT58_2M ", "", "other", static_cast<const char*>(nullptr)}) {
    RegisterTableRef ref{7, g_RegisterTable};
    EXPECT_EQ(GetRegisterTable(name, &ref), 1);
    EXPECT_EQ(ref.registerCount, 0);
    EXPECT_EQ(ref.registers, nullptr);
  }
}

TEST(GetRegisterTable, NullRecordIsSurvivedAndAnswersOne) {
  EXPECT_EQ(GetRegisterTable("KT58_2M", nullptr), 1);
  EXPECT_EQ(GetRegisterTable(nullptr, nullptr), 1);
}

struct RowCase {
  const char* device;
  // Unsigned, so values from 0x80000000 up are simply too large. Taken as signed they would be
  // negative and slip past a test for less than 29.
  uint32_t index;
  const char* expectedName;  // null: no row
};

class GetRegisterDefTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(GetRegisterDefTest, ReturnsTheRowOrNull) {
  const RegisterDef* row = GetRegisterDef(GetParam().device, GetParam().index);
  if (GetParam().expectedName == nullptr) {
    EXPECT_EQ(row, nullptr);
  } else {
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->registerName, GetParam().expectedName);
  }
}

// Index 28 is the last row and 29 the first one outside. An unknown device gives null even for an
// index that would be valid.
INSTANTIATE_TEST_SUITE_P(
    Indexes, GetRegisterDefTest,
    ::testing::Values(RowCase{"KT58_2M", 0, "A相电压"}, RowCase{"KT58_2M", 28, "C相频率"},
                      RowCase{"kt58_2m", 8, "A相有功功率"}, RowCase{"KT58_2M", 29, nullptr},
                      RowCase{"KT58_2M", 0xFFFFFFFFu, nullptr},
                      RowCase{"KT58_2M", 0x80000000u, nullptr}, RowCase{"KT58_2M ", 0, nullptr},
                      RowCase{"XX", 28, nullptr}, RowCase{nullptr, 0, nullptr}));

// The two functions must hand out the same memory, not copies: row 28 lies 44 * 28 = 1232 bytes
// after the pointer in the record, so a host may use either way to reach a row.
TEST(GetRegisterDef, RowPointerIsTableAddressPlus44TimesIndex) {
  RegisterTableRef ref{};
  GetRegisterTable("KT58_2M", &ref);
  for (uint32_t i = 0; i < 29; ++i) {
    const RegisterDef* row = GetRegisterDef("KT58_2M", i);
    EXPECT_EQ(row, ref.registers + i);
    EXPECT_EQ(reinterpret_cast<const char*>(row) - reinterpret_cast<const char*>(ref.registers),
              static_cast<ptrdiff_t>(44 * i));
  }
}

}  // namespace
