// The raw probe's exchange against the scripted port on the fake clock: the request bytes, each
// kind of reply named exactly and judged by the driver's rule for a ratio reply, a frame that is
// complete ends the wait after a short silence, a reply in chunks is collected whole, a reply
// later than the driver's read, stale input is dropped before the request, a failed write, and
// one set of exception names with the read's diagnosis.
#include "tools/lineprobe/probe_exchange.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "protocol/crc16.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/scripted_serial_port.h"
#include "tools/poll/modbus_exceptions.h"
#include "tools/poll/poll_diagnosis.h"

namespace {

using fakes::Bytes;

constexpr int32_t kTimeoutMs = 50;
// kRatios: the words of the ratio reply below, PT 1 and CT 40.
const std::vector<uint16_t> kRatios = {1, 40};

// WithCrc: the bytes followed by their CRC, low byte first.
Bytes WithCrc(Bytes frame) {
  const uint16_t crc = Crc16(frame.data(), static_cast<int32_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// The fixture: a driver state with the scripted port open and a 50 ms receive time-out.
class ProbeExchangeTest : public ::testing::Test {
 protected:
  ProbeExchangeTest() : port_(fake_.clock) {
    fake_.services.serial = &port_;
    installed_ = std::make_unique<platform::ScopedServices>(fake_.services);
    state_.m_hComPort = port_.Open("\\\\.\\COM1");
    state_.m_nRecvTimeout = kTimeoutMs;
  }
  // ReplyOnWrite: each chunk arrives at its delay after the request is written.
  void ReplyOnWrite(std::vector<std::pair<uint32_t, Bytes>> chunks) {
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
  EXPECT_EQ(ReadRequest(1, 89, 2), (Bytes{0x01, 0x03, 0x00, 0x59, 0x00, 0x02, 0x14, 0x18}));
  EXPECT_EQ(ReadRequest(1, 0, 29), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3}));
  EXPECT_EQ(ReadRequest(247, 0x1234, 125), WithCrc({0xF7, 0x03, 0x12, 0x34, 0x00, 0x7D}));
}

// kKept: DriverRatioCode's answer for a ratio reply that the driver keeps.
constexpr int kKept = kRatioAccepted;

TEST_F(ProbeExchangeTest, EachReplyIsNamedExactlyAndJudgedAsTheDriverWould) {
  const Bytes ratios = WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28});
  Bytes swapped = ratios;
  std::swap(swapped[7], swapped[8]);
  Bytes padded = ratios;
  padded.push_back(0x00);
  // clang-format off
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> chunks;
    ProbeOutcome outcome;
    uint8_t detail;
    bool waitsOutTheTimeout;  // after the last chunk: an incomplete frame is waited out
    int driverCode;           // what the driver makes of it as the reply to its ratio request
  } cases[] = {
      {"the ratios", {{10, ratios}}, ProbeOutcome::kAnswered, 0, false, kKept},
      {"in two chunks 40 ms apart", {{10, Bytes(ratios.begin(), ratios.begin() + 4)}, {50, Bytes(ratios.begin() + 4, ratios.end())}}, ProbeOutcome::kAnswered, 0, false, kKept},
      {"padded to 10 bytes", {{10, padded}}, ProbeOutcome::kAnswered, 0, false, 8},
      {"with a trailing byte after it", {{10, ratios}, {15, {0x00}}}, ProbeOutcome::kAnswered, 0, false, 8},
      {"silence", {}, ProbeOutcome::kNoReply, 0, true, 7},
      {"four bytes", {{10, Bytes(ratios.begin(), ratios.begin() + 4)}}, ProbeOutcome::kPartial, 0, true, 8},
      {"a swapped CRC", {{10, swapped}}, ProbeOutcome::kBadCrc, 0, false, 16},
      {"noise", {{10, {0x55, 0x12, 0x99, 0x00, 0x01, 0x02}}}, ProbeOutcome::kBadCrc, 0, true, 8},
      {"address 7", {{10, WithCrc({0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28})}}, ProbeOutcome::kOtherAddress, 7, false, 8},
      {"a short exception", {{10, WithCrc({0x01, 0x83, 0x02})}}, ProbeOutcome::kException, 2, false, 8},
      {"a long exception", {{10, WithCrc({0x01, 0x83, 0x04, 0x00, 0x01, 0x00, 0x28})}}, ProbeOutcome::kLongException, 0x83, false, 8},
      {"one register of two", {{10, WithCrc({0x01, 0x03, 0x02, 0x00, 0x01})}}, ProbeOutcome::kMalformed, 0, false, 8},
      {"function 4", {{10, WithCrc({0x01, 0x04, 0x04, 0x00, 0x01, 0x00, 0x28})}}, ProbeOutcome::kMalformed, 0, true, 8},
  };
  // clang-format on
  for (const auto& test : cases) {
    ReplyOnWrite(test.chunks);
    const uint32_t began = fake_.clock.now;
    const ProbeReply reply = ProbeRead(state_, 1, 89, 2);
    EXPECT_EQ(reply.outcome, test.outcome) << test.name << ": " << DescribeOutcome(reply);
    EXPECT_EQ(reply.detail, test.detail) << test.name;
    const std::vector<uint16_t> words =
        test.outcome == ProbeOutcome::kAnswered ? kRatios : std::vector<uint16_t>();
    EXPECT_EQ(reply.words, words) << test.name;
    const uint32_t lastChunk = test.chunks.empty() ? 0 : test.chunks.back().first;
    EXPECT_EQ(fake_.clock.now - began > lastChunk + kTimeoutMs, test.waitsOutTheTimeout)
        << test.name;
    EXPECT_EQ(DriverRatioCode(reply, 1), test.driverCode) << test.name;
    fake_.clock.now += 1000;  // whatever is left arrives before the next case, which drains it
  }
}

// The driver reads its ratio reply once, 1000 ms after the request: a probe that waits longer
// sees a reply that the driver misses, whole or in part.
TEST_F(ProbeExchangeTest, ARatioReplyLaterThanTheDriversReadIsRefused) {
  state_.m_nRecvTimeout = 2000;
  const Bytes ratios = WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28});
  // clang-format off
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> chunks;
    size_t byRatioRead;
    int driverCode;
  } cases[] = {
      {"just in time", {{990, ratios}}, 9, kKept},
      {"after the read", {{1200, ratios}}, 0, 7},
      {"across the read", {{900, Bytes(ratios.begin(), ratios.begin() + 4)}, {1100, Bytes(ratios.begin() + 4, ratios.end())}}, 4, 8},
  };
  // clang-format on
  for (const auto& test : cases) {
    ReplyOnWrite(test.chunks);
    const ProbeReply reply = ProbeRead(state_, 1, 89, 2);
    EXPECT_EQ(reply.outcome, ProbeOutcome::kAnswered) << test.name;
    EXPECT_EQ(reply.byRatioRead, test.byRatioRead) << test.name;
    EXPECT_EQ(DriverRatioCode(reply, 1), test.driverCode) << test.name;
    fake_.clock.now += 3000;
  }
}

TEST_F(ProbeExchangeTest, StaleInputIsDroppedBeforeTheRequest) {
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
  ProbeReply reply;
  reply.bytes = {1, 2, 3};
  // clang-format off
  const struct {
    ProbeOutcome outcome;
    uint8_t detail;
    const char* text;
  } cases[] = {
      {ProbeOutcome::kNoReply, 0, "no reply"},
      {ProbeOutcome::kPartial, 0, "a partial reply of 3 bytes"},
      {ProbeOutcome::kBadCrc, 0, "a reply of 3 bytes with a CRC error"},
      {ProbeOutcome::kOtherAddress, 9, "a reply from another address (9)"},
      {ProbeOutcome::kException, 2, "exception 2 (illegal data address)"},
      {ProbeOutcome::kException, 99, "exception 99"},
      {ProbeOutcome::kLongException, 0x83, "an exception reply in the long form: function code 83 in a frame of 3 bytes, a full reply's length"},
  };
  // clang-format on
  for (const auto& test : cases) {
    reply.outcome = test.outcome;
    reply.detail = test.detail;
    EXPECT_EQ(DescribeOutcome(reply), test.text);
  }
}

TEST(DriverRatioCodeText, NamesTheCodeTheDriverStores) {
  EXPECT_EQ(DescribeDriverRatioCode(kRatioAccepted), "the driver keeps it");
  // clang-format off
  const struct {
    int code;
    const char* gloss;
  } cases[] = {
      {7, "the device does not respond"},
      {8, "format of the returned data wrong"},
      {16, "data check error"},
  };
  // clang-format on
  for (const auto& test : cases) {
    const std::string text = DescribeDriverRatioCode(test.code);
    EXPECT_NE(text.find("code " + std::to_string(test.code) + " ("), std::string::npos) << text;
    EXPECT_NE(text.find(test.gloss), std::string::npos) << text;
    EXPECT_NE(text.find("ratio_request"), std::string::npos) << text;
  }
}

// read names a short exception reply from the driver's lines, probe from the bytes: both give
// the same standard name for each code.
TEST(ExceptionNames, ReadAndProbeNameEachCodeAlike) {
  for (int code : {1, 2, 3, 4, 6, 11}) {
    const char* name = ModbusExceptionName(code);
    ASSERT_NE(name, nullptr) << code;
    char dump[32];
    std::snprintf(dump, sizeof dump, "01 83 %02X 00 00 ", code);
    const std::vector<std::string> lines = {"KT58_2M time out, but receive 5 chars: ", dump};
    const Diagnosis read = DiagnoseFromLog(PollOutcome::kNoAnswer, lines, "");
    EXPECT_EQ(read.reason, Reason::kExceptionReply) << code;
    EXPECT_NE(read.detail.find(std::string("(") + name + ")"), std::string::npos) << read.detail;
    ProbeReply probe;
    probe.outcome = ProbeOutcome::kException;
    probe.detail = static_cast<uint8_t>(code);
    EXPECT_NE(DescribeOutcome(probe).find(std::string("(") + name + ")"), std::string::npos)
        << DescribeOutcome(probe);
  }
  EXPECT_EQ(ModbusExceptionName(7), nullptr);
}

}  // namespace
