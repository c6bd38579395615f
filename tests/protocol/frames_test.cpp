// The meter's frames: the poll request of a block, the CRC and the register words of a reply.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "protocol/crc16.h"
#include "protocol/frames.h"
#include "tests/protocol/meter_fixture.h"

namespace protocol_test {
namespace {

// Checks the frame helpers by calling them directly on byte arrays, with no port and no clock.
// Each row of the case table becomes one poll block; FormatCommand fills a zeroed buffer from it,
// and the whole buffer and both counts are compared with the row. The other tests pass fixed
// requests and replies to RegisterWord, Crc16 and TrailingCrcMatches.
struct CommandCase {
  const char* label;
  const char* deviceName;
  int32_t deviceAddress;
  int32_t type;
  uint16_t rw;
  Bytes frame;  // empty: nothing written
  int32_t sendCount;
  // 63 is the whole poll reply: 3 header bytes, 29 words of 2 bytes and 2 CRC bytes. A type
  // outside 0 to 28 expects no reply, although 8 bytes are still written.
  int32_t expectCount;
};

// clang-format off
const CommandCase kCommandCases[] = {
    {"poll of meter 1", "KT58_2M", 1, 0, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}, 8, 63},
    {"name in lower case", "kt58_2m", 1, 0, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}, 8, 63},
    {"meter 255", "KT58_2M", 255, 0, 0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x90, 0x1D}, 8, 63},
    {"low 8 bits of the address", "KT58_2M", 0x101, 0, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}, 8, 63},
    {"type 29", "KT58_2M", 1, 29, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xCA}, 8, 0},
    {"type -1", "KT58_2M", 1, -1, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xCA}, 8, 0},
    {"write", "KT58_2M", 1, 0, 1, {}, 0, 0},
    {"rw 2 is a write too", "KT58_2M", 1, 0, 2, {}, 0, 0},
    {"another device type", "KT58_2M ", 1, 0, 0, {}, 0, 0},
    {"no device name", nullptr, 1, 0, 0, {}, 0, 0},
};
// clang-format on

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class FormatCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(FormatCommandTest, WritesTheRequestAndItsCounts) {
  const CommandCase& c = GetParam();
  PollBlock block{};
  block.deviceName = c.deviceName;
  block.deviceAddress = c.deviceAddress;
  block.type = c.type;
  block.rw = c.rw;
  uint8_t buffer[kFrameBufferSize] = {};
  int32_t sendCount = 0;
  int32_t expectCount = 0;
  // The result is 1 for write blocks and unknown names too, so a caller learns from the counts,
  // not from the result, whether there is a request.
  EXPECT_EQ(FormatCommand(block, buffer, &sendCount, &expectCount), 1);
  EXPECT_EQ(sendCount, c.sendCount);
  EXPECT_EQ(expectCount, c.expectCount);
  Bytes expected = c.frame;
  expected.resize(kFrameBufferSize, 0);  // nothing after the request
  EXPECT_EQ(Bytes(buffer, buffer + kFrameBufferSize), expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FormatCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                           std::string name = info.param.label;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "type -1" becomes "type__1". Two
                           // labels that differ only in punctuation would collide.
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(FormatCommand, EveryRegisterTypeGivesTheSameFrame) {
  for (int32_t type = 0; type <= 28; ++type) {
    PollBlock block{};
    block.deviceName = "KT58_2M";
    block.deviceAddress = 1;
    block.type = type;
    uint8_t buffer[kFrameBufferSize] = {};
    int32_t sendCount = 0;
    int32_t expectCount = 0;
    FormatCommand(block, buffer, &sendCount, &expectCount);
    EXPECT_EQ(Bytes(buffer, buffer + 8), kPollRequest) << "type " << type;
    EXPECT_EQ(expectCount, 63) << "type " << type;
  }
}

// The register words of a reply: after its 3 header bytes, high byte first, the ratio
// reply's PT and CT as the poll reply's first and last measurement.
TEST(RegisterWord, TakesTheWordsAfterTheHeader) {
  // Word n lies at bytes 3 + 2n and 4 + 2n, so word 28, the last one, is bytes 59 and 60, just
  // before the CRC. 0xFF01 has its top bit set and must come back unsigned.
  Bytes poll(63, 0);
  poll[3] = 0x08, poll[4] = 0x98, poll[59] = 0xFF, poll[60] = 0x01;
  EXPECT_EQ(RegisterWord(poll.data(), 0), 0x0898);
  EXPECT_EQ(RegisterWord(poll.data(), 28), 0xFF01);
  EXPECT_EQ(RegisterWord(kRatioReply.data(), 0), 1);
  EXPECT_EQ(RegisterWord(kRatioReply.data(), 1), 40);
}

TEST(Crc16, CheckValuesOfTheModbusCrc) {
  const char* digits = "123456789";
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x4B37);
  // The CRC covers the first 6 bytes; 0xC385 travels as 0x85, 0xC3, the request's last two bytes.
  EXPECT_EQ(Crc16(kPollRequest.data(), 6), 0xC385);
  EXPECT_EQ(Crc16(kRatioRequest.data(), 6), 0x1814);
  // A length of zero or less yields the CRC's starting value, without reading the null pointer.
  EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
  EXPECT_EQ(Crc16(nullptr, -5), 0xFFFF);
}

TEST(TrailingCrcMatches, ComparesLowByteFirst) {
  // 7 is the number of bytes the CRC covers; the CRC itself is read from bytes 7 and 8.
  EXPECT_TRUE(TrailingCrcMatches(kRatioReply.data(), 7));
  Bytes swapped = kRatioReply;
  std::swap(swapped[7], swapped[8]);
  EXPECT_FALSE(TrailingCrcMatches(swapped.data(), 7));
}

}  // namespace
}  // namespace protocol_test
