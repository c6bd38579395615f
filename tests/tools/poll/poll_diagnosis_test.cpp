// Naming causes from the driver's log lines, the statistics, the tool's own input checks and
// the glosses of the driver's Chinese lines. The log fixtures are the lines the driver sends
// for each fault, as its read cycle and serial exchange format them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/poll/log_glossary.h"
#include "tools/poll/meter_address.h"
#include "tools/poll/poll_diagnosis.h"
#include "tools/poll/poll_statistics.h"

namespace {

using Lines = std::vector<std::string>;

const char kSend[] = "KT58_2M Send 8 characters.";
// Asks for 0x1D = 29 registers, so a full reply is 3 + 58 + 2 = 63 bytes; the 3A in the reply
// fixtures is that byte count of 58.
const char kRequest[] = "01 03 00 00 00 1D 85 C3 ";
const char kRetry[] = "KT58_2M Retry communication.";
const char kSilent[] = "KT58_2M time Out! No data found.";
// The driver's error text for a device that does not respond. It names the cause when there are no
// log lines to go by.
const char kNoResponse[] = "设备无响应";

// Attempts: three failed attempts with the given line after each send.
Lines Attempts(const Lines& failure) {
  // Each round ends with the retry line, the last one too, so the silent fixture has twelve lines
  // and is expected to count as 3 attempts.
  Lines lines;
  for (int i = 0; i < 3; ++i) {
    lines.insert(lines.end(), {kSend, kRequest});
    lines.insert(lines.end(), failure.begin(), failure.end());
    lines.push_back(kRetry);
  }
  return lines;
}

// Answered: one attempt that drew a reply of full length; an empty verdict adds no line. The dump
// is abridged: the header says 63 bytes while the three lines hold fewer, so an expected length of
// 63 does not come from counting them.
Lines Answered(const char* firstDumpLine, const char* verdict) {
  Lines lines = {
      kSend, kRequest, "KT58_2M receive 63 Bytes: ", firstDumpLine, "04 4C 04 4C ", "62 00 "};
  if (*verdict != '\0') lines.push_back(verdict);
  return lines;
}

TEST(PollDiagnosisTest, EachFaultHasItsReason) {
  // clang-format off
  const struct {
    const char* name;
    PollOutcome outcome;
    // The lines tell apart rows with the same verdict. Both ADDR rows end alike, but 02 at the
    // start is another address, while 00 A7 before 01 03 3A is two bytes of noise. In the stopped
    // row a send without its request follows the retry, and the count stays at 1 attempt.
    Lines lines;
    // Decides the rows without lines: with the same outcome, three different texts lead to a port
    // fault, no reply and a failed ratio request.
    const char* errorText;
    Reason reason;
    // A part of the expected detail, not the whole; an empty string matches whatever is there.
    const char* detail;
  } kCases[] = {
      {"values", PollOutcome::kValues, Answered("01 03 3A 08 98 ", ""), "未知错", Reason::kOk, ""},
      {"silent", PollOutcome::kNoAnswer, Attempts({kSilent}), kNoResponse, Reason::kNoReply, "no reply within the receive time-out, in 3 attempts"},
      {"stopped after one attempt", PollOutcome::kNoAnswer, {kSend, kRequest, kSilent, kRetry, kSend}, "", Reason::kNoReply, "in 1 attempt"},
      {"partial", PollOutcome::kNoAnswer, Attempts({"KT58_2M time out, but receive 20 chars: ", "01 03 3A 08 98 08 A2 "}), kNoResponse, Reason::kPartialReply, "a partial reply of 20 bytes (63 expected)"},
      {"short exception", PollOutcome::kNoAnswer, Attempts({"KT58_2M time out, but receive 5 chars: ", "01 83 04 40 F3 "}), kNoResponse, Reason::kExceptionReply, "code 04 (server device failure) (the short form, 5 bytes)"},
      {"another address", PollOutcome::kRejected, Answered("02 03 3A 08 98 ", "KT58_2M ADDR Error."), "未知错", Reason::kWrongAddress, "a reply from another address (2)"},
      {"noise before the reply", PollOutcome::kRejected, Answered("00 A7 01 03 3A 08 ", "KT58_2M ADDR Error."), "未知错", Reason::kWrongAddress, "2 bytes of noise before the reply"},
      {"long exception", PollOutcome::kRejected, Answered("01 83 02 08 98 ", "KT58_2M NAK Error."), "未知错", Reason::kExceptionReply, "function code 83 (the long form, 63 bytes)"},
      {"crc", PollOutcome::kRejected, Answered("01 03 3A 08 98 ", "KT58_2M CRC error."), "未知错", Reason::kCrcError, "CRC"},
      {"ratio", PollOutcome::kNoAnswer, {kSend, kRequest, "KT58_2M receive 63 Bytes: ", "01 03 ", "GET PTCT  error."}, kNoResponse, Reason::kRatioRequest, "ratio request: the device does not respond"},
      {"write failed", PollOutcome::kNoAnswer, Attempts({"KT58_2M SendData fail. handle=0X00000005"}), "串口工作不正常", Reason::kPortFault, "the write to the port failed"},
      {"no lines, code 11", PollOutcome::kNoAnswer, {}, "串口工作不正常", Reason::kPortFault, "not working normally"},
      {"no lines, code 7", PollOutcome::kNoAnswer, {}, kNoResponse, Reason::kNoReply, "does not respond"},
      {"no lines, code 16", PollOutcome::kNoAnswer, {}, "数据校验错误", Reason::kRatioRequest, "ratio request: data check error"},
      // Another logger window took the lines: the tags alone say that the reply was rejected.
      {"rejected, no lines", PollOutcome::kRejected, {}, "未知错", Reason::kRejected, "went to another logger window"},
      {"rejected, only the open's line", PollOutcome::kRejected, {"KT58_2M打开 COM1 成功(0X00000005)."}, "未知错", Reason::kRejected, "every tag not valid"},
      // A link test that passed has no tag to mark: its lines still name a rejected reply.
      {"link test, CRC", PollOutcome::kValues, Answered("01 03 3A 08 98 ", "KT58_2M CRC error."), "未知错", Reason::kCrcError, "CRC"},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    const Diagnosis diagnosis = DiagnoseFromLog(entry.outcome, entry.lines, entry.errorText);
    // Comparing keys instead of enum values makes a failure print readable names; the std::string
    // makes it compare characters and not pointers.
    EXPECT_EQ(ReasonKey(diagnosis.reason), std::string(ReasonKey(entry.reason))) << entry.name;
    EXPECT_NE(diagnosis.detail.find(entry.detail), std::string::npos)
        << entry.name << ": " << diagnosis.detail;
  }
}

TEST(PollDiagnosisTest, ThePartialReplyOfTheLastAttemptCounts) {
  // The first attempt brought 7 bytes and the second none. A scan that kept the first partial
  // reply it met would name the poll kPartialReply.
  const Lines lines = {kSend,
                       kRequest,
                       "KT58_2M time out, but receive 7 chars: ",
                       "01 03 3A 08 98 08 A2 ",
                       kRetry,
                       kSend,
                       kRequest,
                       kSilent,
                       kRetry};
  EXPECT_EQ(DiagnoseFromLog(PollOutcome::kNoAnswer, lines, kNoResponse).reason, Reason::kNoReply);
}

TEST(PollDiagnosisTest, ReasonKeysAreStable) {
  // Indexed by the value of Reason, so the order must follow the enum. A reason added without its
  // key here leaves a null entry, and the comparison below fails.
  const char* const kKeys[kReasonCount] = {
      "ok",       "no_reply",      "partial_reply", "wrong_address", "exception_reply", "crc_error",
      "rejected", "ratio_request", "port_fault",    "open_failed",   "worker_down"};
  for (int reason = 0; reason < kReasonCount; ++reason) {
    EXPECT_STREQ(ReasonKey(static_cast<Reason>(reason)), kKeys[reason]);
    EXPECT_EQ(*ReasonCheck(static_cast<Reason>(reason)) == '\0', reason == 0) << kKeys[reason];
  }
}

TEST(RunStatisticsTest, CountsByReasonAndLatencyOfTheAnsweredPolls) {
  RunStatistics statistics;
  statistics.Add(Reason::kOk, 12.0);
  // A failed poll's time stays out of the latency: with only 12 and 18 counted the average is 15
  // and the maximum 18, not 3600.
  statistics.Add(Reason::kNoReply, 3600.0);
  statistics.Add(Reason::kOk, 18.0);
  statistics.Add(Reason::kCrcError, 15.0);
  EXPECT_EQ(statistics.Text("COM3 poll", "polls", "answered"),
            "--- COM3 poll statistics ---\n"
            "4 polls sent, 2 answered, 2 failed (50.0%): no_reply 1, crc_error 1\n"
            "latency min/avg/max = 12.0/15.0/18.0 ms\n");
}

TEST(RunStatisticsTest, NothingAnswered) {
  RunStatistics statistics;
  // With no answered poll there is no minimum or average to give, so the latency line says that
  // instead, using the caller's word for success.
  statistics.Add(Reason::kOpenFailed, 1.0);
  EXPECT_EQ(statistics.Text("scan", "link tests", "passed"),
            "--- scan statistics ---\n1 link tests sent, 0 passed, 1 failed (100.0%): open_failed "
            "1\nlatency: none passed\n");
}

TEST(MeterAddressTest, WholeNumbersFromOneTo247) {
  // clang-format off
  const struct {
    // Leading zeros are allowed, a leading blank or a sign is not. Above 247 the message changes
    // at 256: 248 and 255 are reserved, 256 is out of range.
    const char* text;
    bool accepted;
    const char* said;  // in the error, or in the warning when accepted
  } kCases[] = {
      {"1", true, ""},
      {"247", true, ""},
      {"007", true, ""},
      {"0", true, "broadcast"},
      {"1.5", false, "not a whole number"},
      {"abc", false, "not a whole number"},
      {"", false, "not a whole number"},
      {" 5", false, "not a whole number"},
      {"-1", false, "not a whole number"},
      {"248", false, "reserved"},
      {"255", false, "reserved"},
      {"256", false, "out of range"},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    std::string warning;
    std::string error;
    EXPECT_EQ(CheckMeterAddress(entry.text, &warning, &error), entry.accepted) << entry.text;
    EXPECT_NE((entry.accepted ? warning : error).find(entry.said), std::string::npos) << entry.text;
    // An empty said is found in any string, so the check above proves nothing for these rows; a
    // plain address must give no warning at all.
    if (entry.accepted && *entry.said == '\0') {
      EXPECT_EQ(warning, "") << entry.text;
    }
  }
}

// Every command's --address: each address once, whatever its zeros; the broadcast address
// warned of where it is allowed, refused where not.
TEST(MeterAddressTest, EachAddressOnceAndBroadcastWhereAllowed) {
  // clang-format off
  const struct {
    // Duplicates are judged by number and reported as typed: 03 clashes with the 3 already listed,
    // and the error says 03.
    const char* text;
    bool broadcastAllowed;
    bool accepted;
    const char* said;  // in the error, or in the warning when accepted
  } kCases[] = {
      {"4", false, true, ""},
      {"03", true, false, "03 is given twice"},
      {"2", true, false, "2 is given twice"},
      {"0", true, true, "broadcast"},
      {"0", false, false, "0 is the broadcast address, which no meter answers"},
      {"248", true, false, "reserved"},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    std::vector<std::string> addresses = {"2", "3"};
    std::string warning;
    std::string error;
    EXPECT_EQ(AddMeterAddress(entry.text, entry.broadcastAllowed, &addresses, &warning, &error),
              entry.accepted)
        << entry.text;
    EXPECT_NE((entry.accepted ? warning : error).find(entry.said), std::string::npos) << entry.text;
    EXPECT_EQ(addresses.size(), entry.accepted ? 3u : 2u) << entry.text;
  }
}

TEST(MeterAddressTest, RegisterListsTrimBlanksAndDropEmptyItems) {
  // The two commas at the end give empty items, and the blanks trimmed include a tab.
  EXPECT_EQ(SplitRegisterList(" A相电压 ,\tTotal_Active_Power,,"),
            (std::vector<std::string>{"A相电压", "Total_Active_Power"}));
  EXPECT_TRUE(SplitRegisterList(" , ,").empty());
  // 0 is a valid result, so a caller must test for -1 to detect an unknown name.
  EXPECT_EQ(FindRegisterKeyAnyCase("TOTAL_ACTIVE_POWER"), 7);
  EXPECT_EQ(FindRegisterKeyAnyCase("phase_a_voltage"), 0);
  EXPECT_EQ(FindRegisterKeyAnyCase("phase_d_voltage"), -1);
}

TEST(LogGlossaryTest, ChineseLinesGetTheirGloss) {
  // clang-format off
  const struct {
    const char* line;
    const char* gloss;
  } kCases[] = {
      {"KT58_2M打开 COM1 成功(0X00000005).", "port opened"},
      {"KT58_2M打开 COM3 失败.", "the port could not be opened"},
      {"未找到 host/rawdev.lib", "not found: the device library was not updated"},
      {"找到'host/rawdev.lib'", "found the device library"},
      {"设备库文件无效(不足512字节)'host/rawdev.lib'", "not a device library: shorter than 512 bytes; not updated"},
  };
  // clang-format on
  for (const auto& entry : kCases)
    EXPECT_STREQ(LogMessageGloss(entry.line), entry.gloss) << entry.gloss;
  // This line is English already: it gets null, not an empty string, so a caller must check before
  // printing.
  EXPECT_EQ(LogMessageGloss("KT58_2M Send 8 characters."), nullptr);
}

TEST(LogGlossaryTest, WhetherTheLibraryWasUpdated) {
  // clang-format off
  const struct {
    // A found line followed by a registration line, new or repeated, means updated. A found line
    // alone leaves the cause open, and the result of opening the file then decides between a
    // library that could not be opened and a name already taken.
    Lines lines;
    const char* openFailure;  // what the open of the library found says
    const char* why;          // empty: updated
  } kCases[] = {
      {{"找到'host/rawdev.lib'", "增加注册'vrok - KT58_2M'"}, "", ""},
      {{"找到'host/rawdev.lib'", "重新注册'vrok - KT58_2M'"}, "", ""},
      {{"未找到 host/rawdev.lib"}, "", "the device library was not found"},
      {{"找到'host/rawdev.lib'", "设备库文件无效(不足512字节)'host/rawdev.lib'"}, "", "shorter than 512 bytes"},
      {{"找到'host/rawdev.lib'"}, "", "the name KT58_2M is taken"},
      {{"找到'host/rawdev.lib'"}, "it is a directory", "the device library host/rawdev.lib could not be opened: it is a directory"},
      {{"找到'it's/rawdev.lib'"}, "it is a FIFO", "the device library it's/rawdev.lib could not be opened: it is a FIFO"},
      {{}, "", "logged nothing"},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    std::string asked;
    // The callback stands in for opening the file and records the path it was asked for. The path
    // has to be cut at the outer quotes: it's/rawdev.lib holds a quote of its own.
    const std::string why = LibraryNotUpdated(entry.lines, [&](const std::string& path) {
      asked = path;
      return std::string(entry.openFailure);
    });
    SCOPED_TRACE(entry.why);
    if (*entry.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(entry.why), std::string::npos) << why;
    }
    // rfind with position 0 tests for a prefix, so a line that starts with 未找到 (not found) does
    // not count although it contains 找到. The open may be tried only when the found line is the
    // only one.
    const bool silentAfterFound = entry.lines.size() == 1 && entry.lines[0].rfind("找到", 0) == 0;
    EXPECT_EQ(asked.empty(), !silentAfterFound) << asked;
  }
}

}  // namespace
