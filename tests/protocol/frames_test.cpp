// The meter's frames: the poll request of a block, the CRC, and the ratio request with the
// check of its 9-byte reply against a scripted meter.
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

// One row holds a block's fields and what FormatCommand must leave behind: the bytes, the number
// to send and the number of reply bytes to expect.
struct CommandCase {
  const char* label;
  const char* deviceName;
  // Only the low 8 bits reach the frame, so 0x101 produces the same request as 1.
  int32_t deviceAddress;
  int32_t type;
  uint16_t rw;
  Bytes frame;  // empty: nothing written
  int32_t sendCount;
  // A full poll reply is 3 header bytes, 29 registers of 2 bytes and 2 CRC bytes, which makes 63.
  int32_t expectCount;
};

// A known device with a type outside 0 to 28 still gets an 8-byte frame, but with function 0 and
// no reply expected. Write blocks and unknown names leave the buffer empty with both counts 0. The
// trailing space in one name is deliberate: it makes the name a different one.
const CommandCase kCommandCases[] = {
    {"poll of meter 1",
     "KT58_2M",
     1,
     0,
     0,
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3},
     8,
     63},
    {"name in lower case",
     "kt58_2m",
     1,
     0,
     0,
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3},
     8,
     63},
    {"meter 255", "KT58_2M", 255, 0, 0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x90, 0x1D}, 8, 63},
    {"low 8 bits of the address",
     "KT58_2M",
     0x101,
     0,
     0,
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3},
     8,
     63},
    {"type 29", "KT58_2M", 1, 29, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xCA}, 8, 0},
    {"type -1", "KT58_2M", 1, -1, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xCA}, 8, 0},
    {"write", "KT58_2M", 1, 0, 1, {}, 0, 0},
    {"rw 2 is a write too", "KT58_2M", 1, 0, 2, {}, 0, 0},
    {"another device type", "KT58_2M ", 1, 0, 0, {}, 0, 0},
    {"no device name", nullptr, 1, 0, 0, {}, 0, 0},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class FormatCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(FormatCommandTest, WritesTheRequestAndItsCounts) {
  const CommandCase& c = GetParam();
  PollBlock block{};
  block.deviceName = c.deviceName;
  block.deviceAddress = c.deviceAddress;
  block.type = c.type;
  block.rw = c.rw;
  // The buffer starts at zero so that the comparison of its full length below also catches bytes
  // written past the request.
  uint8_t buffer[kFrameBufferSize] = {};
  int32_t sendCount = 0;
  int32_t expectCount = 0;
  // The result is 1 even where nothing is written, so a caller has to look at sendCount to learn
  // whether there is a frame to send.
  EXPECT_EQ(FormatCommand(block, buffer, &sendCount, &expectCount), 1);
  EXPECT_EQ(sendCount, c.sendCount);
  EXPECT_EQ(expectCount, c.expectCount);
  Bytes expected = c.frame;
  expected.resize(kFrameBufferSize, 0);  // nothing after the request
  EXPECT_EQ(Bytes(buffer, buffer + kFrameBufferSize), expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FormatCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                           // Test names may hold only letters, digits and underscores, so other
                           // characters are replaced: "type -1" becomes "type__1". Labels must
                           // stay distinct after this, because GoogleTest rejects duplicate names.
                           std::string name = info.param.label;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The type does not select a register in the request: each of the 29 types asks for the whole
// table from register 0, so one reply can serve tags of different rows.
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

TEST(Crc16, CheckValuesOfTheModbusCrc) {
  const char* digits = "123456789";
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x4B37);
  // The CRC value 0xC385 travels low byte first, which is why the request ends in 85 C3.
  EXPECT_EQ(Crc16(kPollRequest.data(), 6), 0xC385);
  EXPECT_EQ(Crc16(kRatioRequest.data(), 6), 0x1814);
  // With no bytes the CRC stays at its starting value. A negative length counts as empty too, and
  // the null pointer is not read in either case.
  EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
  EXPECT_EQ(Crc16(nullptr, -5), 0xFFFF);
}

TEST(TrailingCrcMatches, ComparesLowByteFirst) {
  // The 7 is the number of bytes the CRC covers; the CRC itself is read from the two bytes after
  // them, at indexes 7 and 8.
  EXPECT_TRUE(TrailingCrcMatches(kRatioReply.data(), 7));
  Bytes swapped = kRatioReply;
  std::swap(swapped[7], swapped[8]);
  EXPECT_FALSE(TrailingCrcMatches(swapped.data(), 7));
}

// The ratio fetch against a meter that answers the ratio request with a scripted reply.
struct RatioCase {
  const char* label;
  Bytes reply;  // empty: silence
  // Delay of the reply on the fake clock, counted from the write of the request.
  uint32_t delayMs;
  int32_t result;
  int32_t pt;  // the cache entries afterwards (-1: left unfetched)
  int32_t ct;
  int32_t errorCode;  // -1: left as it was
};

// The rows pin down the order of the checks. A reply that is not 9 bytes long is a format error
// even when its CRC is valid, then the CRC is judged, then address, function and byte count. The
// delays 1000 and 1001 mark the edge of the wait: a reply arriving exactly at its end still
// counts.
const RatioCase kRatioCases[] = {
    {"PT 1 CT 40", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED}, 20, 1, 1, 40, -1},
    {"values above 32767",
     {0x01, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xA7},
     20,
     1,
     65535,
     65535,
     -1},
    {"just before the wait ends",
     {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED},
     1000,
     1,
     1,
     40,
     -1},
    {"another meter's address",
     {0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xCD, 0xED},
     20,
     0,
     -1,
     -1,
     ERR_REPLY_FORMAT},
    {"function 4", WithCrc({0x01, 0x04, 0x04, 0x00, 0x01, 0x00, 0x28}), 20, 0, -1, -1,
     ERR_REPLY_FORMAT},
    {"exception flag", WithCrc({0x01, 0x83, 0x04, 0x00, 0x01, 0x00, 0x28}), 20, 0, -1, -1,
     ERR_REPLY_FORMAT},
    {"byte count 6", WithCrc({0x01, 0x03, 0x06, 0x00, 0x01, 0x00, 0x28}), 20, 0, -1, -1,
     ERR_REPLY_FORMAT},
    {"8 bytes", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB}, 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"10 bytes",
     {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED, 0x00},
     20,
     0,
     -1,
     -1,
     ERR_REPLY_FORMAT},
    {"exception reply of 5 bytes", WithCrc({0x01, 0x83, 0x02}), 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"CRC bytes swapped",
     {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xED, 0xAB},
     20,
     0,
     -1,
     -1,
     ERR_CHECKSUM},
    // A corrupted frame's header proves nothing: the CRC is judged first.
    {"another address and a bad CRC",
     {0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED},
     20,
     0,
     -1,
     -1,
     ERR_CHECKSUM},
    {"silence", {}, 20, 0, -1, -1, ERR_NO_RESPONSE},
    {"after the wait",
     {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED},
     1001,
     0,
     -1,
     -1,
     ERR_NO_RESPONSE},
};

void PrintTo(const RatioCase& c, std::ostream* os) { *os << c.label; }

// MeterTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class GetPtCtTest : public MeterTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(GetPtCtTest, StoresTheRatiosOfAValidReplyOnly) {
  const RatioCase& c = GetParam();
  // The reply must be set before GetPtCt runs, because the meter queues it from the port's write
  // callback.
  meter.ratioReply = c.reply;
  meter.replyDelayMs = c.delayMs;
  EXPECT_EQ(GetPtCt(state, 1), c.result);
  EXPECT_EQ(state.m_PtRatio[1], c.pt);
  EXPECT_EQ(state.m_CtRatio[1], c.ct);
  // Exactly one request is written whatever the reply, so a failed fetch is not retried at this
  // level.
  EXPECT_EQ(scripted.writes, std::vector<Bytes>{kRatioRequest});
  // There is one sleep of 1000 ms even when the reply arrives after 20 ms; the fetch does not
  // return early.
  EXPECT_EQ(fake.clock.sleeps, std::vector<uint32_t>{1000});
  EXPECT_TRUE(fake.logger.lines.empty());
  EXPECT_EQ(state.m_nLastError, c.errorCode);
  // The other entries must keep -1, the mark of an unfetched ratio, so a reply cannot land in
  // another meter's slot. ASSERT stops at the first bad entry instead of reporting hundreds.
  for (int address = 0; address < kRatioCacheSize; ++address) {
    if (address == 1) continue;
    ASSERT_EQ(state.m_PtRatio[address], -1);
    ASSERT_EQ(state.m_CtRatio[address], -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, GetPtCtTest, ::testing::ValuesIn(kRatioCases),
                         [](const ::testing::TestParamInfo<RatioCase>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(MeterTest, RatioReplyStillArrivingAfterTheWaitStaysQueued) {
  // The meter is silenced so that the arrival scripted below is the only data on the port.
  meter.ratioReply = {};
  scripted.Arrive(1001, kRatioReply);
  EXPECT_EQ(GetPtCt(state, 1), 0);
  // All 9 bytes are still pending after the failure: the fetch does not drain the port after its
  // wait, so a late reply can meet whatever reads next.
  EXPECT_EQ(scripted.Pending(), kRatioReply.size());
}

// Address 255 is the last one the caches hold. The distinct ratios 2 and 5 would reveal PT and CT
// being stored the wrong way round.
TEST_F(MeterTest, RatioRequestOfMeter255) {
  meter.ratioReply = WithCrc({0xFF, 0x03, 0x04, 0x00, 0x02, 0x00, 0x05});
  EXPECT_EQ(GetPtCt(state, 255), 1);
  EXPECT_EQ(scripted.writes, std::vector<Bytes>{WithCrc({0xFF, 0x03, 0x00, 0x59, 0x00, 0x02})});
  EXPECT_EQ(state.m_PtRatio[255], 2);
  EXPECT_EQ(state.m_CtRatio[255], 5);
}

// The ratio stays at -1 after the failed write, so the cache does not pass for fetched.
TEST_F(MeterTest, RatioFetchAfterAFailedWriteFailsWithThePortFault) {
  scripted.failWrite = true;
  EXPECT_EQ(GetPtCt(state, 1), 0);
  EXPECT_EQ(state.m_nLastError, ERR_PORT_FAULT);
  EXPECT_EQ(state.m_CtRatio[1], -1);
  // The reply's own fault, here a stale frame of another length, does not hide the write's.
  scripted.Arrive(0, Bytes(5, 0x01));
  // By itself a 5-byte reply would store ERR_REPLY_FORMAT, as the table of replies shows; after a
  // failed write the port fault has to win.
  EXPECT_EQ(GetPtCt(state, 1), 0);
  EXPECT_EQ(state.m_nLastError, ERR_PORT_FAULT);
}

// The address is checked before any I/O, so a refused call costs neither a request nor the wait.
TEST_F(MeterTest, RatioFetchRefusesAnAddressOutsideTheCaches) {
  for (int32_t address : {-1, 256, 1000}) {
    EXPECT_EQ(GetPtCt(state, address), 0) << address;
  }
  EXPECT_TRUE(scripted.writes.empty());
  EXPECT_TRUE(fake.clock.sleeps.empty());
}

}  // namespace
}  // namespace protocol_test
