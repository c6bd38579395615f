// The log channel against a capturing logger: the exact bytes and byte counts of lines, the
// atom they carry, the bound on long lines and the shapes of hex dump lines.
#include "log/log_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/driver_atom.h"
#include "tests/fakes/fake_platform.h"

namespace {

// Each test calls LogMessage or LogHexDump and then inspects what fake_.logger recorded, so no
// real logger takes part. The fixture keeps the fake's services installed for the life of the test
// object. The tag of a line comes from the global g_DriverAtom, which is saved before and restored
// after each test so that a value set in one does not reach the next. Tests that loop over cases
// clear the recorded lines first, because the capture accumulates.
class LogChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_atom_ = g_DriverAtom; }
  void TearDown() override { g_DriverAtom = saved_atom_; }

  fakes::FakePlatform fake_;
  // Must stay declared after fake_: it is initialised from fake_.services and is destroyed before
  // fake_ goes away.
  platform::ScopedServices installed_{fake_.services};
  uint16_t saved_atom_ = 0;
};

TEST_F(LogChannelTest, SendsTheLineWithItsTerminatingZero) {
  g_DriverAtom = 0xC001;
  EXPECT_TRUE(LogMessage("%s Send %d characters.", "KT58_2M", 8));
  ASSERT_EQ(fake_.logger.lines.size(), 1u);
  const fakes::LoggedLine& line = fake_.logger.lines[0];
  EXPECT_EQ(line.data, 0xC001u);
  // 26 characters of text plus the terminating zero.
  EXPECT_EQ(line.bytes.size(), 27u);
  // The explicit length keeps the zero in the expected string; built from the pointer alone it
  // would end at 26 bytes.
  EXPECT_EQ(line.bytes, std::string("KT58_2M Send 8 characters.\0", 27));
}

TEST_F(LogChannelTest, FormatsTheConversionsTheCallersUse) {
  const std::string gbk_name = "A相电压";  // the literal is compiled to GBK
  // One byte for the A and three times two for the rest; a UTF-8 literal would give 10 and fail
  // here first.
  ASSERT_EQ(gbk_name.size(), 7u);          // two bytes per Chinese character
  LogMessage("%08X", 0x1234ABCDu);
  LogMessage("%s: %d", gbk_name.c_str(), -5);
  LogMessage("%s", "");
  EXPECT_EQ(fake_.logger.Texts(), (std::vector<std::string>{"1234ABCD", gbk_name + ": -5", ""}));
  for (const fakes::LoggedLine& line : fake_.logger.lines) {
    ASSERT_FALSE(line.bytes.empty());
    EXPECT_EQ(line.bytes.back(), '\0');
    // The first zero is also the last byte, so nothing trails the text. The empty message passes
    // as a line of one byte.
    EXPECT_EQ(line.bytes.find('\0'), line.bytes.size() - 1);
  }
}

TEST_F(LogChannelTest, CarriesAtomZeroBeforeAnyDriverObject) {
  g_DriverAtom = 0;
  LogMessage("registered");
  ASSERT_EQ(fake_.logger.lines.size(), 1u);
  EXPECT_EQ(fake_.logger.lines[0].data, 0u);
}

TEST_F(LogChannelTest, WithoutLoggerTheLineIsDroppedAndFalseReturned) {
  fake_.logger.listening = false;
  EXPECT_FALSE(LogMessage("%s Send %d characters.", "KT58_2M", 8));
  EXPECT_TRUE(fake_.logger.lines.empty());
  LogHexDump(reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);  // dropped quietly as well
  EXPECT_TRUE(fake_.logger.lines.empty());
}

// A line longer than the buffer is cut at the buffer's end; the AddressSanitizer build shows
// that nothing is written beyond it.
TEST_F(LogChannelTest, BoundsLongLinesToTheBuffer) {
  struct Case {
    size_t text_length;
    size_t sent_bytes;
  };
  // 4094 characters and the zero make 4095 bytes and 4095 fill the 4096 exactly; from 4096 on,
  // 4095 characters and the zero remain.
  const Case cases[] = {{4094, 4095}, {4095, 4096}, {4096, 4096}, {10000, 4096}};
  for (const Case& c : cases) {
    fake_.logger.lines.clear();
    const std::string text(c.text_length, 'x');
    LogMessage("%s", text.c_str());
    ASSERT_EQ(fake_.logger.lines.size(), 1u);
    const std::string& bytes = fake_.logger.lines[0].bytes;
    ASSERT_EQ(bytes.size(), c.sent_bytes) << c.text_length;
    EXPECT_EQ(bytes.back(), '\0');
    EXPECT_EQ(bytes.find_first_not_of('x'), bytes.size() - 1);
  }
}

std::vector<uint8_t> Sequence(int count) {
  std::vector<uint8_t> bytes;
  for (int index = 0; index < count; ++index) bytes.push_back(static_cast<uint8_t>(index));
  return bytes;
}

TEST_F(LogChannelTest, HexDumpSendsLinesOfTwentyOneBytes) {
  struct Case {
    int count;
    std::vector<size_t> line_lengths;
  };
  // Each byte takes three characters, so a full line has 21 * 3 = 63. 43 bytes give 63, 63 and 3,
  // while exact multiples such as 42 add no empty line at the end.
  const Case cases[] = {{0, {}},           {-3, {}},          {1, {3}},      {2, {6}},
                        {20, {60}},        {21, {63}},        {22, {63, 3}}, {42, {63, 63}},
                        {43, {63, 63, 3}}, {63, {63, 63, 63}}};
  for (const Case& c : cases) {
    fake_.logger.lines.clear();
    // Counts of zero and below still get a one-byte buffer, so the count and not a null pointer is
    // what stops the dump.
    const std::vector<uint8_t> bytes = Sequence(c.count > 0 ? c.count : 1);
    LogHexDump(bytes.data(), c.count);
    std::vector<size_t> lengths;
    for (const fakes::LoggedLine& line : fake_.logger.lines) {
      lengths.push_back(line.Text().size());
      EXPECT_EQ(line.bytes.size(), line.Text().size() + 1);
    }
    EXPECT_EQ(lengths, c.line_lengths) << c.count << " bytes";
  }
}

TEST_F(LogChannelTest, HexDumpLineText) {
  const std::vector<uint8_t> bytes = Sequence(22);
  LogHexDump(bytes.data(), 22);
  EXPECT_EQ(fake_.logger.Texts(),
            (std::vector<std::string>{
                "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 ",
                "15 ",
            }));
}

TEST_F(LogChannelTest, HexDumpPrintsHighBytesAsTwoUpperCaseDigits) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // 0x0A needs its leading zero, and 0x7F to 0x81 cross the sign bit: a sign-extended 0x80 would
  // print as FFFFFF80.
  const Case cases[] = {
      {{0x0A, 0xFF}, "0A FF "},
      {{0x7F, 0x80, 0x81}, "7F 80 81 "},
      {{0xAB, 0xCD, 0xEF, 0xFE}, "AB CD EF FE "},
  };
  for (const Case& c : cases) {
    fake_.logger.lines.clear();
    LogHexDump(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(fake_.logger.Texts(), std::vector<std::string>{c.text});
  }
}

TEST_F(LogChannelTest, HexDumpLinesCarryTheAtom) {
  g_DriverAtom = 0xC123;
  // 30 bytes split into lines of 21 and 9, so the atom is checked on a continuation line too.
  const std::vector<uint8_t> bytes = Sequence(30);
  LogHexDump(bytes.data(), 30);
  ASSERT_EQ(fake_.logger.lines.size(), 2u);
  for (const fakes::LoggedLine& line : fake_.logger.lines) EXPECT_EQ(line.data, 0xC123u);
}

TEST_F(LogChannelTest, HexDumpOfNoBufferSendsNothing) {
  // The count is positive, so only the null pointer can stop this dump.
  LogHexDump(nullptr, 8);
  EXPECT_TRUE(fake_.logger.lines.empty());
}

}  // namespace
