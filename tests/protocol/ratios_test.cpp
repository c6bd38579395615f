// Fetching the meter's PT/CT ratios against a scripted meter: the request, the fixed wait,
// the check of the 9-byte reply and the code that each faulty reply stores.
#include "protocol/ratios.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "tests/protocol/meter_fixture.h"

namespace protocol_test {
namespace {

// Runs FetchRatios against the scripted port and fake clock of MeterTest. A test first sets the
// meter's reply, a scripted arrival or a port failure, then calls FetchRatios, and then looks at
// the result, the two ratio caches, the last error, and the writes and sleeps that were recorded.
// A cache entry of -1 means not fetched, and a failed fetch has to leave it so.
struct RatioCase {
  const char* label;
  Bytes reply;  // empty: silence
  // Measured against the fixed wait of 1000 ms: a reply at 1000 still counts, one at 1001 is
  // silence.
  uint32_t delayMs;
  int32_t result;
  // Wider than the 16-bit register, so that 0xFFFF is kept as 65535 and cannot be mistaken for the
  // -1 of an unfetched entry.
  int32_t pt;  // the cache entries afterwards (-1: left unfetched)
  int32_t ct;
  int32_t errorCode;  // -1: left as it was
};

// clang-format off
const RatioCase kRatioCases[] = {
    {"PT 1 CT 40", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED}, 20, 1, 1, 40, -1},
    {"values above 32767", {0x01, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xA7}, 20, 1, 65535, 65535, -1},
    {"just before the wait ends", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED}, 1000, 1, 1, 40, -1},
    {"another meter's address", {0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xCD, 0xED}, 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"function 4", WithCrc({0x01, 0x04, 0x04, 0x00, 0x01, 0x00, 0x28}), 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"exception flag", WithCrc({0x01, 0x83, 0x04, 0x00, 0x01, 0x00, 0x28}), 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"byte count 6", WithCrc({0x01, 0x03, 0x06, 0x00, 0x01, 0x00, 0x28}), 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"8 bytes", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB}, 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"10 bytes", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED, 0x00}, 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"exception reply of 5 bytes", WithCrc({0x01, 0x83, 0x02}), 20, 0, -1, -1, ERR_REPLY_FORMAT},
    {"CRC bytes swapped", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xED, 0xAB}, 20, 0, -1, -1, ERR_CHECKSUM},
    // A corrupted frame's header proves nothing: the CRC is judged first.
    {"another address and a bad CRC", {0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED}, 20, 0, -1, -1, ERR_CHECKSUM},
    {"silence", {}, 20, 0, -1, -1, ERR_NO_RESPONSE},
    {"after the wait", {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED}, 1001, 0, -1, -1, ERR_NO_RESPONSE},
};
// clang-format on

void PrintTo(const RatioCase& c, std::ostream* os) { *os << c.label; }

// MeterTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FetchRatiosTest : public MeterTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(FetchRatiosTest, StoresTheRatiosOfAValidReplyOnly) {
  const RatioCase& c = GetParam();
  meter.ratioReply = c.reply;
  meter.replyDelayMs = c.delayMs;
  EXPECT_EQ(FetchRatios(state, 1), c.result);
  EXPECT_EQ(state.m_PtRatio[1], c.pt);
  EXPECT_EQ(state.m_CtRatio[1], c.ct);
  // Exactly one request goes out in every row: neither silence nor a faulty reply is followed by a
  // retry.
  EXPECT_EQ(scripted.writes, std::vector<Bytes>{kRatioRequest});
  // One sleep of the full 1000 ms, even when the reply arrives after 20 ms: the wait is not cut
  // short by arriving bytes.
  EXPECT_EQ(fake.clock.sleeps, std::vector<uint32_t>{1000});
  EXPECT_TRUE(fake.logger.lines.empty());
  // A successful fetch does not clear or set the last error; it keeps the -1 it had before the
  // call.
  EXPECT_EQ(state.m_nLastError, c.errorCode);
  // Only the entry of the polled meter may change. ASSERT ends the test at the first wrong entry,
  // which saves a failure message for each of the others.
  for (int address = 0; address < kRatioCacheSize; ++address) {
    if (address == 1) continue;
    ASSERT_EQ(state.m_PtRatio[address], -1);
    ASSERT_EQ(state.m_CtRatio[address], -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, FetchRatiosTest, ::testing::ValuesIn(kRatioCases),
                         [](const ::testing::TestParamInfo<RatioCase>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(MeterTest, RatioReplyStillArrivingAfterTheWaitStaysQueued) {
  // Silences the meter, so that the arrival scripted below is the only source of bytes.
  meter.ratioReply = {};
  scripted.Arrive(1001, kRatioReply);
  EXPECT_EQ(FetchRatios(state, 1), 0);
  // All 9 bytes are still queued: the fetch does not discard late input, so the next read on this
  // port would meet them.
  EXPECT_EQ(scripted.Pending(), kRatioReply.size());
}

TEST_F(MeterTest, RatioRequestOfMeter255) {
  // Address 255 is the highest one accepted, since 256 is refused. The reply's words 0x0002 and
  // 0x0005 become PT 2 and CT 5.
  meter.ratioReply = WithCrc({0xFF, 0x03, 0x04, 0x00, 0x02, 0x00, 0x05});
  EXPECT_EQ(FetchRatios(state, 255), 1);
  EXPECT_EQ(scripted.writes, std::vector<Bytes>{WithCrc({0xFF, 0x03, 0x00, 0x59, 0x00, 0x02})});
  EXPECT_EQ(state.m_PtRatio[255], 2);
  EXPECT_EQ(state.m_CtRatio[255], 5);
}

TEST_F(MeterTest, RatioFetchAfterAFailedWriteFailsWithThePortFault) {
  scripted.failWrite = true;
  // Nothing arrives here either, which alone would store ERR_NO_RESPONSE; the failed write takes
  // precedence.
  EXPECT_EQ(FetchRatios(state, 1), 0);
  EXPECT_EQ(state.m_nLastError, ERR_PORT_FAULT);
  EXPECT_EQ(state.m_CtRatio[1], -1);
  // The reply's own fault, here a stale frame of another length, does not hide the write's.
  scripted.Arrive(0, Bytes(5, 0x01));
  EXPECT_EQ(FetchRatios(state, 1), 0);
  EXPECT_EQ(state.m_nLastError, ERR_PORT_FAULT);
}

TEST_F(MeterTest, RatioFetchRefusesAnAddressOutsideTheCaches) {
  // -1 and 256 are the nearest values on either side of the valid range 0 to 255.
  for (int32_t address : {-1, 256, 1000}) {
    EXPECT_EQ(FetchRatios(state, address), 0) << address;
  }
  // The address is checked before the request is sent and before the wait, so a refused call costs
  // no bus traffic and no time.
  EXPECT_TRUE(scripted.writes.empty());
  EXPECT_TRUE(fake.clock.sleeps.empty());
}

}  // namespace
}  // namespace protocol_test
