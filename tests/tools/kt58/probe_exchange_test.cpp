// The raw probe's exchange against the scripted port on the fake clock: the request bytes, each
// kind of reply named exactly, a frame that is complete ends the wait at once, a reply in chunks
// is collected whole, stale input is dropped before the request, a failed write.
#include "tools/kt58/probe_exchange.h"

#include <gtest/gtest.h>

#include <memory>

#include "protocol/crc16.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/scripted_serial_port.h"

namespace {

using fakes::Bytes;

// The time-out handed to the driver state and also the mark that tells a wait ended early from one
// waited out, so both uses change together.
constexpr int32_t kTimeoutMs = 50;
// kRatios: the words of the ratio reply below, PT 1 and CT 40.
const std::vector<uint16_t> kRatios = {1, 40};

// WithCrc: the bytes followed by their CRC, low byte first.
Bytes WithCrc(Bytes frame) {
  // The CRC is taken before anything is appended, so it covers the payload alone. For 01 03 00 59
  // 00 02 it is 0x1814, appended as 14 and then 18.
  const uint16_t crc = Crc16(frame.data(), static_cast<int32_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// The fixture: a driver state with the scripted port open and a 50 ms receive time-out.
class ProbeExchangeTest : public ::testing::Test {
 protected:
  // The port runs on the fake's clock, so fake_ must be declared before port_. installed_ is
  // declared after both so that it is destroyed while they still exist.
  ProbeExchangeTest() : port_(fake_.clock) {
    fake_.services.serial = &port_;
    installed_ = std::make_unique<platform::ScopedServices>(fake_.services);
    state_.m_hComPort = port_.Open("\\\\.\\COM1");
    state_.m_nRecvTimeout = kTimeoutMs;
  }
  // ReplyOnWrite: each chunk arrives at its delay after the request is written.
  void ReplyOnWrite(std::vector<std::pair<uint32_t, Bytes>> chunks) {
    // The callback outlives this call, so it keeps its own copy of the chunks and a pointer to the
    // fixture's port. Assigning it replaces the script of the case before.
    fakes::ScriptedSerialPort* port = &port_;
    port_.onWrite = [port, chunks](const Bytes&) {
      for (const auto& chunk : chunks) port->Arrive(chunk.first, chunk.second);
    };
  }

  fakes::FakePlatform fake_;
  fakes::ScriptedSerialPort port_;
  std::unique_ptr<platform::ScopedServices> installed_;
  DriverState state_;
};

TEST(ProbeRequest, IsAFunctionThreeFrameWithItsCrc) {
  // Register 89 is 0x59 and goes out high byte first, as does the count; only the CRC is low byte
  // first.
  EXPECT_EQ(ReadRequest(1, 89, 2), (Bytes{0x01, 0x03, 0x00, 0x59, 0x00, 0x02, 0x14, 0x18}));
  EXPECT_EQ(ReadRequest(1, 0, 29), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}));
  EXPECT_EQ(ReadRequest(247, 0x1234, 125), WithCrc({0xF7, 0x03, 0x12, 0x34, 0x00, 0x7D}));
}

TEST_F(ProbeExchangeTest, EachReplyIsNamedExactly) {
  // Nine bytes: address, function, byte count 4 for two registers, the words 0x0001 and 0x0028
  // (40), and the CRC at indexes 7 and 8, which the swap below exchanges.
  const Bytes ratios = WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28});
  Bytes swapped = ratios;
  std::swap(swapped[7], swapped[8]);
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> chunks;
    ProbeOutcome outcome;
    uint8_t detail;
    // True where more than 50 ms of fake time must pass. The two-chunk reply completes at exactly
    // 50 ms and still counts as false. Noise and a swapped CRC share an outcome but differ here:
    // the swapped frame has its full nine bytes.
    bool waitsOutTheTimeout;
  } cases[] = {
      {"the ratios", {{10, ratios}}, ProbeOutcome::kAnswered, 0, false},
      {"in two chunks 40 ms apart",
       {{10, Bytes(ratios.begin(), ratios.begin() + 4)},
        {50, Bytes(ratios.begin() + 4, ratios.end())}},
       ProbeOutcome::kAnswered,
       0,
       false},
      {"with a trailing byte", {{10, ratios}, {10, {0x00}}}, ProbeOutcome::kAnswered, 0, false},
      {"silence", {}, ProbeOutcome::kNoReply, 0, true},
      {"four bytes",
       {{10, Bytes(ratios.begin(), ratios.begin() + 4)}},
       ProbeOutcome::kPartial,
       0,
       true},
      {"a swapped CRC", {{10, swapped}}, ProbeOutcome::kBadCrc, 0, false},
      {"noise", {{10, {0x55, 0x12, 0x99, 0x00, 0x01, 0x02}}}, ProbeOutcome::kBadCrc, 0, true},
      {"address 7",
       {{10, WithCrc({0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28})}},
       ProbeOutcome::kOtherAddress,
       7,
       false},
      {"a short exception",
       {{10, WithCrc({0x01, 0x83, 0x02})}},
       ProbeOutcome::kException,
       2,
       false},
      {"a long exception",
       {{10, WithCrc({0x01, 0x83, 0x04, 0x00, 0x01, 0x00, 0x28})}},
       ProbeOutcome::kException,
       4,
       true},
      {"one register of two",
       {{10, WithCrc({0x01, 0x03, 0x02, 0x00, 0x01})}},
       ProbeOutcome::kMalformed,
       0,
       false},
      {"function 4",
       {{10, WithCrc({0x01, 0x04, 0x04, 0x00, 0x01, 0x00, 0x28})}},
       ProbeOutcome::kMalformed,
       0,
       true},
  };
  for (const auto& test : cases) {
    ReplyOnWrite(test.chunks);
    const uint32_t began = fake_.clock.now;
    const ProbeReply reply = ProbeRead(state_, 1, 89, 2);
    EXPECT_EQ(reply.outcome, test.outcome) << test.name << ": " << DescribeOutcome(reply);
    EXPECT_EQ(reply.detail, test.detail) << test.name;
    // Words may come back only with an answered read; for every other outcome the list must be
    // empty, even where the frame held register data.
    const std::vector<uint16_t> words =
        test.outcome == ProbeOutcome::kAnswered ? kRatios : std::vector<uint16_t>();
    EXPECT_EQ(reply.words, words) << test.name;
    EXPECT_EQ(fake_.clock.now - began > kTimeoutMs, test.waitsOutTheTimeout) << test.name;
    fake_.clock.now += 1000;  // whatever is left arrives before the next case, which drains it
  }
}

TEST_F(ProbeExchangeTest, StaleInputIsDroppedBeforeTheRequest) {
  // These bytes look like the start of a reply with four data bytes. Left in the buffer, they
  // would sit in front of the real reply, whose byte count is 2.
  port_.Arrive(0, {0x01, 0x03, 0x04});
  ReplyOnWrite({{10, WithCrc({0x01, 0x03, 0x02, 0x12, 0x34})}});
  const ProbeReply reply = ProbeRead(state_, 1, 0, 1);
  ASSERT_EQ(reply.outcome, ProbeOutcome::kAnswered) << DescribeOutcome(reply);
  EXPECT_EQ(reply.words, std::vector<uint16_t>{0x1234});
  EXPECT_EQ(port_.writes, std::vector<Bytes>{ReadRequest(1, 0, 1)});
}

TEST_F(ProbeExchangeTest, AFailedWriteIsAPortFault) {
  port_.failWrite = true;
  const ProbeReply reply = ProbeRead(state_, 1, 89, 2);
  EXPECT_EQ(reply.outcome, ProbeOutcome::kPortFault);
  EXPECT_EQ(DescribeOutcome(reply), "the request could not be written to the port");
}

TEST(ProbeOutcomeText, SaysWhatCameBack) {
  // One reply serves all rows; its three bytes matter only to the texts that quote a length.
  ProbeReply reply;
  reply.bytes = {1, 2, 3};
  const struct {
    ProbeOutcome outcome;
    // The address or the exception code, depending on the outcome. Code 99 has no name, so its
    // text ends at the number.
    uint8_t detail;
    const char* text;
  } cases[] = {
      {ProbeOutcome::kNoReply, 0, "no reply"},
      {ProbeOutcome::kPartial, 0, "a partial reply of 3 bytes"},
      {ProbeOutcome::kBadCrc, 0, "a reply of 3 bytes with a CRC error"},
      {ProbeOutcome::kOtherAddress, 9, "a reply from another address (9)"},
      {ProbeOutcome::kException, 2, "exception 2 (illegal data address)"},
      {ProbeOutcome::kException, 99, "exception 99"},
  };
  for (const auto& test : cases) {
    reply.outcome = test.outcome;
    reply.detail = test.detail;
    EXPECT_EQ(DescribeOutcome(reply), test.text);
  }
}

}  // namespace
