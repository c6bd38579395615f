// The driver module on a pseudo-terminal with `kt58 sim` at the other end, driven through
// IDeviceDriver as a host drives it: a normal first and second poll, a silent meter, a line
// freed by the release of its object, and each fault the simulator can inject with the
// outcome of the read cycle for it, seen in the result, the error text, the tags and the log
// lines received by a logger in this process.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <csignal>
#include "contract/device_driver.h"

#include "catalogue/register_table.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/sim_process.h"

namespace {

using e2e::LogLine;

constexpr int kCom = 41;  // the driver opens \\.\COM41, mapped to the simulator's line
const std::string kRetry = "KT58_2M Retry communication.";
const char kNoResponseText[] = "设备无响应";
const char kReplyFormatText[] = "数据返回格式错";
// kRejections: the lines of a reply that the read cycle rejects.
const std::string kRejections[] = {"KT58_2M ADDR Error.", "KT58_2M NAK Error.",
                                   "KT58_2M CRC error."};

// Tags: what a poll leaves in the block.
enum class Tags { kDecoded, kMarkedBad, kUntouched };

class SimLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(capture_.Start(&error)) << error;
    ASSERT_TRUE(e2e::LoadDriver(&driver_, &error)) << error;
    freshErrorText_ = driver_->GetErrorText();
  }

  // StartMeter: the simulator with these options, and the driver's port open on its line.
  void StartMeter(const std::vector<std::string>& args, int timeoutMs) {
    std::string error;
    ASSERT_TRUE(sim_.Start(args, &error)) << error;
    const PortSettings settings = e2e::Settings(kCom, sim_.path(), timeoutMs);
    ASSERT_EQ(driver_->OpenPort(&settings), 1) << e2e::Dump(capture_.Take());
    capture_.Take();  // the open's own lines
  }

  // StopMeter: closes the port and stops the simulator; the requests it counted.
  int StopMeter() {
    EXPECT_EQ(driver_->ClosePort(), 1);
    std::string errors;
    EXPECT_EQ(sim_.Stop(SIGTERM, &errors), 0) << errors;
    return e2e::ServedRequests(errors);
  }

  static void ExpectSampleValues(const e2e::TagBlock& tags) {
    for (int row = 0; row < kRegisterCount; ++row) {
      EXPECT_FLOAT_EQ(tags.tags[row].value, e2e::kSampleValues[row]) << "row " << row;
      EXPECT_EQ(tags.tags[row].status, e2e::kUntouchedStatus) << "row " << row;
    }
  }

  e2e::LogCapture capture_;
  hostside::LoadedDriver driver_;
  fakes::SimProcess sim_{KT58_TOOL};
  std::string freshErrorText_;
};

TEST_F(SimLineTest, FirstPollFetchesTheRatiosAndTheSecondSendsNoRatioRequest) {
  ASSERT_NO_FATAL_FAILURE(StartMeter({}, 1000));
  e2e::TagBlock first(1);
  ASSERT_EQ(driver_->ReadDevice(&first.block), 1);
  ExpectSampleValues(first);
  const std::vector<LogLine> lines = capture_.Take();
  const std::vector<std::string> expected = {
      "KT58_2M Send 8 characters.",
      "01 03 00 00 00 1D 85 C3 ",
      "KT58_2M receive 63 Bytes: ",
      "01 03 3A 08 98 08 A2 08 8E 13 88 13 88 13 88 00 00 0C E4 04 4C ",
      "04 4C 04 4C FC 18 00 00 00 00 00 00 0D AC 04 B0 04 B0 04 4C 00 ",
      "62 00 62 00 62 00 62 0E E2 0E EC 0E D8 13 88 13 88 13 88 E2 A7 ",
  };
  ASSERT_EQ(lines.size(), expected.size()) << e2e::Dump(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i]);
    EXPECT_TRUE(lines[i].zeroTerminated) << "the terminating zero travels with the line";
    EXPECT_NE(lines[i].atom, 0u) << "a live driver object sends its atom";
    EXPECT_EQ(lines[i].atom, lines[0].atom);
  }

  e2e::TagBlock second(1);
  ASSERT_EQ(driver_->ReadDevice(&second.block), 1);
  ExpectSampleValues(second);
  EXPECT_EQ(capture_.Take().size(), expected.size()) << "the same exchange, and nothing else";
  EXPECT_EQ(StopMeter(), 3) << "poll, ratio request, poll";
}

TEST_F(SimLineTest, SilentMeterGivesThreeRetriesAndNoResponse) {
  ASSERT_NO_FATAL_FAILURE(StartMeter({"--silent"}, 100));
  e2e::TagBlock tags(1);
  EXPECT_EQ(driver_->ReadDevice(&tags.block), 0);
  const std::vector<LogLine> lines = capture_.Take();
  EXPECT_EQ(e2e::Count(lines, kRetry), 3) << e2e::Dump(lines);
  EXPECT_EQ(e2e::Count(lines, "KT58_2M time Out! No data found."), 3) << e2e::Dump(lines);
  EXPECT_EQ(e2e::Count(lines, "KT58_2M Send 8 characters."), 3);
  EXPECT_EQ(lines.back().text, kRetry)
      << "the third failed attempt is followed by its retry line too";
  EXPECT_STREQ(driver_->GetErrorText(), kNoResponseText);
  EXPECT_TRUE(tags.AllUntouched());
  EXPECT_EQ(StopMeter(), 3);
}

TEST_F(SimLineTest, ReleasedObjectFreesTheLineForTheNextObject) {
  // The line is held exclusively while open; a host that releases its object with the port
  // still open must find it free for the next object.
  ASSERT_NO_FATAL_FAILURE(StartMeter({}, 1000));
  driver_.Reset();
  hostside::LoadedDriver next;
  std::string error;
  ASSERT_TRUE(e2e::LoadDriver(&next, &error)) << error;
  const PortSettings settings = e2e::Settings(kCom, sim_.path(), 1000);
  EXPECT_EQ(next->OpenPort(&settings), 1) << e2e::Dump(capture_.Take());
  e2e::TagBlock tags(1);
  EXPECT_EQ(next->ReadDevice(&tags.block), 1);
  ExpectSampleValues(tags);
  EXPECT_EQ(next->ClosePort(), 1);
  std::string errors;
  EXPECT_EQ(sim_.Stop(SIGTERM, &errors), 0) << errors;
}

// FaultCase: one fault option of the simulator and the outcome of the read cycle for it.
struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  int timeoutMs;
  int polls;  // each poll of a fresh block must give the same outcome
  int32_t result;
  const char* line;  // a line each poll logs
  int lineCount;     // how often
  int retries;       // retry lines of each poll
  Tags tags;
  const char* errorText;  // the error text afterwards; null: the fresh object's, unchanged
  int served;             // requests the simulator counted in all
};

// clang-format off
const FaultCase kFaultCases[] = {
    {"wrong address", {"--wrong-address"}, 100, 2, 1, "KT58_2M ADDR Error.", 1, 0, Tags::kMarkedBad, nullptr, 2},
    {"bad CRC", {"--bad-crc"}, 100, 2, 1, "KT58_2M CRC error.", 1, 0, Tags::kMarkedBad, nullptr, 2},
    {"63-byte exception", {"--exception", "long"}, 100, 1, 1, "KT58_2M NAK Error.", 1, 0, Tags::kMarkedBad, nullptr, 1},
    {"5-byte exception", {"--exception", "short"}, 100, 1, 0, "KT58_2M time out, but receive 5 chars: ", 3, 3, Tags::kUntouched, kNoResponseText, 3},
    {"partial reply", {"--partial", "40"}, 100, 1, 0, "KT58_2M time out, but receive 40 chars: ", 3, 3, Tags::kUntouched, kNoResponseText, 3},
    {"reply in chunks", {"--chunks", "16:20"}, 500, 1, 1, "KT58_2M receive 63 Bytes: ", 1, 0, Tags::kDecoded, nullptr, 2},
    {"trailing bytes", {"--trailing", "4"}, 500, 2, 1, "KT58_2M receive 67 Bytes: ", 1, 0, Tags::kDecoded, nullptr, 3},
    {"answer on the second attempt", {"--answer-on", "2"}, 300, 1, 1, "KT58_2M receive 63 Bytes: ", 1, 1, Tags::kDecoded, kNoResponseText, 3},
    // The tail of each reply comes 250 ms after its head, past the 150 ms time-out but within
    // the pause before the retry: each retry drains it, so no retry takes it for its reply.
    {"meter slower than the time-out", {"--chunks", "40:250"}, 150, 1, 0, "KT58_2M time out, but receive 40 chars: ", 3, 3, Tags::kUntouched, kNoResponseText, 3},
    {"ratio reply of 8 bytes", {"--ratio-length", "8"}, 500, 2, 0, "GET PTCT  error.", 1, 0, Tags::kUntouched, kReplyFormatText, 4},
    {"ratio reply of 10 bytes", {"--ratio-length", "10"}, 500, 2, 0, "GET PTCT  error.", 1, 0, Tags::kUntouched, kReplyFormatText, 4},
    {"ratio reply of another meter", {"--ratio-wrong-address"}, 500, 2, 0, "GET PTCT  error.", 1, 0, Tags::kUntouched, kReplyFormatText, 4},
    {"ratio reply with byte count 6", {"--ratio-byte-count", "6"}, 500, 2, 0, "GET PTCT  error.", 1, 0, Tags::kUntouched, kReplyFormatText, 4},
    {"ratio reply with a bad CRC", {"--ratio-bad-crc"}, 500, 2, 0, "GET PTCT  error.", 1, 0, Tags::kUntouched, "数据校验错误", 4},
    {"ratio reply after the wait", {"--ratio-delay", "1500"}, 500, 1, 0, "GET PTCT  error.", 1, 0, Tags::kUntouched, kNoResponseText, 2},
};
// clang-format on

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class FaultTest : public SimLineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, GivesTheOutcomeOfTheReadCycle) {
  const FaultCase& fault = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartMeter(fault.args, fault.timeoutMs));
  for (int poll = 0; poll < fault.polls; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll + 1));
    e2e::TagBlock tags(1);
    EXPECT_EQ(driver_->ReadDevice(&tags.block), fault.result);
    const std::vector<LogLine> lines = capture_.Take();
    EXPECT_EQ(e2e::Count(lines, fault.line), fault.lineCount) << e2e::Dump(lines);
    EXPECT_EQ(e2e::Count(lines, kRetry), fault.retries) << e2e::Dump(lines);
    for (const std::string& rejection : kRejections) {
      if (rejection != fault.line) {
        EXPECT_EQ(e2e::Count(lines, rejection), 0) << rejection;
      }
    }
    if (fault.tags == Tags::kDecoded) ExpectSampleValues(tags);
    if (fault.tags == Tags::kMarkedBad) {
      EXPECT_TRUE(tags.AllMarkedBad());
    }
    if (fault.tags == Tags::kUntouched) {
      EXPECT_TRUE(tags.AllUntouched());
    }
    EXPECT_EQ(driver_->GetErrorText(),
              fault.errorText != nullptr ? fault.errorText : freshErrorText_);
  }
  EXPECT_EQ(StopMeter(), fault.served);
}

INSTANTIATE_TEST_SUITE_P(SimFaults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// HexBytes: the values of the bytes of a hex dump line ("0A FF ...").
std::vector<int> HexBytes(const std::string& dump) {
  std::vector<int> bytes;
  for (size_t at = 0; at + 2 <= dump.size(); at += 3)
    bytes.push_back(std::stoi(dump.substr(at, 2), nullptr, 16));
  return bytes;
}

// RejectionOf: the line of the first check of the read cycle that a reply beginning with
// these bytes fails, when its CRC does not cover them.
std::string RejectionOf(const std::vector<int>& first) {
  if (first.at(0) != 0x01) return "KT58_2M ADDR Error.";
  if ((first.at(1) & 0x80) != 0) return "KT58_2M NAK Error.";
  return "KT58_2M CRC error.";
}

TEST_F(SimLineTest, NoiseBeforeTheReplyIsJudgedAsTheReplyItsFirstBytesMake) {
  // The noise arrives with the reply and the collected bytes start with it: the checks look at
  // the noise, so the poll is rejected by the first check that it fails, and nothing is left
  // queued for the next poll.
  ASSERT_NO_FATAL_FAILURE(StartMeter({"--noise", "5"}, 500));
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll + 1));
    e2e::TagBlock tags(1);
    EXPECT_EQ(driver_->ReadDevice(&tags.block), 1);
    const std::vector<LogLine> lines = capture_.Take();
    const int received = e2e::Find(lines, "KT58_2M receive 68 Bytes: ");
    ASSERT_GE(received, 0) << e2e::Dump(lines);
    ASSERT_LT(received + 1, static_cast<int>(lines.size()));
    EXPECT_EQ(e2e::Count(lines, RejectionOf(HexBytes(lines[received + 1].text))), 1)
        << e2e::Dump(lines);
    EXPECT_TRUE(tags.AllMarkedBad());
    EXPECT_EQ(driver_->GetErrorText(), freshErrorText_);
  }
  EXPECT_EQ(StopMeter(), 2);
}

}  // namespace
