// The read cycle against a scripted meter on the fake clock: every outcome of one poll, the
// ratio cache across polls, draining (before the request and before each retry), and the
// blocks whose request cannot be built.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "protocol/read_cycle.h"
#include "serial/port.h"
#include "tests/protocol/meter_fixture.h"

namespace protocol_test {
namespace {

// What one poll leaves in the tag list: values from the sample reply, the bad mark on each tag, or
// nothing changed at all. A decoded tag keeps its old status, so decoding shows in the value and
// marking in the status.
enum class Tags { kDecoded, kMarked, kUntouched };

// Fills an attempt's place in a reply list, so that the reply after it falls to the next attempt.
const Bytes kSilence = {};
// The sample reply has 63 bytes. This keeps 62, one short of a whole reply, and the cycle treats
// it like silence.
const Bytes kCutReply(kSampleReply.begin(), kSampleReply.begin() + 62);
// Logged after each failed attempt, the last one included, so three failures give three of these
// lines.
const std::string kRetry = "KT58_2M Retry communication.";

struct Outcome {
  const char* label;
  std::vector<Bytes> replies;  // per attempt; empty: silence
  Bytes ratioReply;            // empty: the ratio request goes unanswered
  // 1 does not mean that values were decoded: a reply rejected for its address, function or CRC
  // also gives 1, with the tags marked. 0 means that no whole reply came or that the ratios could
  // not be fetched.
  int32_t result;
  Tags tags;
  std::vector<std::string> lines;  // the cycle's own lines, in order
  int32_t errorCode;               // -1: left as it was
};

// clang-format off
const Outcome kOutcomes[] = {
    {"valid reply", {kSampleReply}, kRatioReply, 1, Tags::kDecoded, {}, -1},
    {"no reply", {}, kRatioReply, 0, Tags::kUntouched, {kRetry, kRetry, kRetry}, ERR_NO_RESPONSE},
    // A success leaves the code of the failed attempt before it.
    {"answer on the second attempt", {kSilence, kSampleReply}, kRatioReply, 1, Tags::kDecoded, {kRetry}, ERR_NO_RESPONSE},
    {"answer on the third attempt", {kSilence, kSilence, kSampleReply}, kRatioReply, 1, Tags::kDecoded, {kRetry, kRetry}, ERR_NO_RESPONSE},
    {"other address", {Recrc(WithByte(kSampleReply, 0, 0x02))}, kRatioReply, 1, Tags::kMarked, {"KT58_2M ADDR Error."}, -1},
    {"exception reply of 63 bytes", {Recrc(WithByte(kSampleReply, 1, 0x83))}, kRatioReply, 1, Tags::kMarked, {"KT58_2M NAK Error."}, -1},
    {"exception reply of 5 bytes", {{0x01, 0x83, 0x02, 0xC0, 0xF1}, {0x01, 0x83, 0x02, 0xC0, 0xF1}, {0x01, 0x83, 0x02, 0xC0, 0xF1}}, kRatioReply, 0, Tags::kUntouched, {kRetry, kRetry, kRetry}, ERR_NO_RESPONSE},
    {"CRC bytes swapped", {SwappedCrc(kSampleReply)}, kRatioReply, 1, Tags::kMarked, {"KT58_2M CRC error."}, -1},
    {"one data byte changed", {WithByte(kSampleReply, 10, 0x00)}, kRatioReply, 1, Tags::kMarked, {"KT58_2M CRC error."}, -1},
    {"ratio request unanswered", {kSampleReply}, {}, 0, Tags::kUntouched, {"GET PTCT  error."}, ERR_NO_RESPONSE},
    {"ratio reply with a bad CRC", {kSampleReply}, WithByte(kRatioReply, 8, 0x00), 0, Tags::kUntouched, {"GET PTCT  error."}, ERR_CHECKSUM},
    {"ratio reply of another meter", {kSampleReply}, Recrc(WithByte(kRatioReply, 0, 0x07)), 0, Tags::kUntouched, {"GET PTCT  error."}, ERR_REPLY_FORMAT},
    {"ratio reply of 8 bytes", {kSampleReply}, Bytes(kRatioReply.begin(), kRatioReply.end() - 1), 0, Tags::kUntouched, {"GET PTCT  error."}, ERR_REPLY_FORMAT},
    {"longer reply in one chunk", {Concat(kSampleReply, Bytes(40, 0x5A))}, kRatioReply, 1, Tags::kDecoded, {}, -1},
    {"reply cut short every time", {kCutReply, kCutReply, kCutReply}, kRatioReply, 0, Tags::kUntouched, {kRetry, kRetry, kRetry}, ERR_NO_RESPONSE},
};
// clang-format on

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.label; }

// Each row gets a new fixture, so its ratio cache starts unfetched and a valid reply also costs a
// ratio request. That is why a row can fail on the ratio reply although its poll reply is good.
class OutcomeTest : public MeterTest, public ::testing::WithParamInterface<Outcome> {};

// Plays one row of the table through a single poll. The row scripts both replies beforehand,
// because ReadDevice runs its attempts, pauses and ratio fetch to the end before it returns.
TEST_P(OutcomeTest, ResultTagsLinesAndCode) {
  const Outcome& c = GetParam();
  meter.pollReplies = c.replies;
  meter.ratioReply = c.ratioReply;
  TagList tags({0, 3, 11, 19});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), c.result);
  // The whole list is compared, so an extra line or a different order fails too. CycleLines leaves
  // out the send and receive lines.
  EXPECT_EQ(CycleLines(), c.lines);
  EXPECT_EQ(state.m_nLastError, c.errorCode);
  switch (c.tags) {
    case Tags::kDecoded:
      EXPECT_FLOAT_EQ(tags.items[0].value, 220.0f);
      EXPECT_FLOAT_EQ(tags.items[1].value, 200.0f);
      EXPECT_FLOAT_EQ(tags.items[2].value, -40.0f);
      EXPECT_FLOAT_EQ(tags.items[3].value, 0.98f);
      // Decoding writes only the value. The status must still be what the tag list was created
      // with.
      for (const TagItem& tag : tags.items) EXPECT_EQ(tag.status, kUntouchedStatus);
      break;
    case Tags::kMarked:
      EXPECT_TRUE(tags.AllMarked());
      break;
    case Tags::kUntouched:
      EXPECT_TRUE(tags.AllUntouched());
      break;
  }
  // Every attempt sends the request as built, also after a reply overwrote the frame buffer.
  for (const Bytes& frame : scripted.writes) {
    // Only the content of each frame is checked here, not how many there were. The silent meter
    // test below counts them.
    EXPECT_TRUE(frame == kPollRequest || frame == kRatioRequest);
  }
}

// GoogleTest takes only letters, digits and underscores in these names and needs each to be
// unique. "reply cut short every time" becomes "reply_cut_short_every_time", so two labels that
// differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Polls, OutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Adds up the cost of a dead meter: three time-outs of 1000 ms and three pauses of 200 ms give
// 3600 ms. The upper bound of 3660 ms allows each attempt to overrun its time-out by 20 ms.
TEST_F(MeterTest, SilentMeterCostsThreeTimeOutsAndThreePauses) {
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 0);
  // No ratio request is among the frames: the ratios are asked for only after a poll reply has
  // been accepted.
  EXPECT_EQ(scripted.writes, std::vector<Bytes>(3, kPollRequest));
  int pauses = 0;
  // The waits for incoming bytes sleep on the same clock, so only sleeps of exactly 200 ms count
  // as pauses between attempts.
  for (uint32_t ms : fake.clock.sleeps) pauses += ms == 200 ? 1 : 0;
  EXPECT_EQ(pauses, 3);
  EXPECT_GE(fake.clock.now, 3u * 1000u + 600u);
  EXPECT_LE(fake.clock.now, 3u * 1000u + 600u + 3u * 20u);
}

// A failed write uses up an attempt just as silence does, with the same three retry lines. Only
// the code differs: the port fault must not be replaced by ERR_NO_RESPONSE.
TEST_F(MeterTest, PortFaultOnEveryAttempt) {
  scripted.failWrite = true;
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 0);
  EXPECT_EQ(state.m_nLastError, ERR_PORT_FAULT);
  EXPECT_EQ(Count(kRetry), 3);
  EXPECT_TRUE(tags.AllUntouched());
}

TEST_F(MeterTest, AnotherMetersRatioReplyIsNotCached) {
  // Meter 7 answers the ratio request of meter 1: its CT of 100 must not scale meter 1's values.
  meter.pollReplies = {kSampleReply, kSampleReply};
  // The CRC is correct, so only the address byte 0x07 gives the reply away. The last two bytes,
  // 0x0064, are the CT of 100.
  meter.ratioReply = WithCrc({0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x64});
  TagList tags({3});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 0);
  // -1 marks a ratio as not fetched. Neither the meter that was asked nor the one that answered
  // may get an entry, or the next poll would use it without asking again.
  EXPECT_EQ(state.m_CtRatio[1], -1);
  EXPECT_EQ(state.m_CtRatio[7], -1);
  meter.ratioReply = kRatioReply;
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.ratioRequests, 2);
  EXPECT_FLOAT_EQ(tags.items[0].value, 200.0f);  // CT 40, meter 1's own
}

TEST_F(MeterTest, RetryDrainsTheLateTailOfTheReplyBefore) {
  // The meter is slower than the time-out: the first 40 bytes of its reply come in time, the
  // other 23 only after the attempt has timed out. The retry's reply must not begin with them.
  const Bytes head(kSampleReply.begin(), kSampleReply.begin() + 40);
  const Bytes tail(kSampleReply.begin() + 40, kSampleReply.end());
  // The first attempt ends at about 1000 ms and the pause runs to about 1200 ms. The tail, due at
  // 1100 ms, falls into the pause and is already queued when the retry begins.
  scripted.Arrive(20, head);
  scripted.Arrive(1100, tail);
  // With both ratios preset no ratio request goes out, so the frames written are the poll requests
  // alone.
  state.m_PtRatio[1] = 1;
  state.m_CtRatio[1] = 40;
  // The first attempt gets no scripted answer because its bytes come from the two arrivals above.
  meter.pollReplies = {kSilence, kSampleReply};
  TagList tags({0, 3});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(CycleLines(), std::vector<std::string>{kRetry});
  EXPECT_FLOAT_EQ(tags.items[0].value, 220.0f);
  EXPECT_FLOAT_EQ(tags.items[1].value, 200.0f);
  EXPECT_EQ(scripted.writes, std::vector<Bytes>(2, kPollRequest));
  // Nothing may be left over: the tail was discarded and the retry's reply was read in full.
  EXPECT_EQ(scripted.Pending(), 0u);
}

// The counterpart of the test above: a leftover tail is thrown away, but a whole reply that came
// late is used. The first attempt ends at about 100 ms, the reply arrives at 150 ms, and the retry
// starts after the 200 ms pause. No poll reply is scripted, so the decoded values can only come
// from the late one.
TEST_F(MeterTest, LateReplyWholeIsTheRetrysReply) {
  // The meter answers 150 ms late against a time-out of 100 ms: the first attempt hears
  // nothing, and the reply, queued whole when the retry starts, is the retry's reply.
  state.m_nRecvTimeout = 100;
  state.m_PtRatio[1] = 1;
  state.m_CtRatio[1] = 40;
  scripted.Arrive(150, kSampleReply);
  TagList tags({0, 3});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(CycleLines(), std::vector<std::string>{kRetry});
  // Counted once: the second attempt found its reply and did not time out.
  EXPECT_EQ(Count("KT58_2M time Out! No data found."), 1);
  EXPECT_EQ(Count("KT58_2M receive 63 Bytes: "), 1);
  EXPECT_FLOAT_EQ(tags.items[0].value, 220.0f);
  EXPECT_FLOAT_EQ(tags.items[1].value, 200.0f);
  EXPECT_EQ(scripted.writes, std::vector<Bytes>(2, kPollRequest));
}

TEST_F(MeterTest, RatiosAreFetchedOnceForTheLifeOfTheState) {
  meter.pollReplies = {kSampleReply, kSampleReply};
  TagList tags({3});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.ratioRequests, 1);
  // The order matters. The ratios are fetched after the first poll's reply and before decoding,
  // which needs them, and the second poll goes straight from its reply to decoding.
  EXPECT_EQ(scripted.writes, (std::vector<Bytes>{kPollRequest, kRatioRequest, kPollRequest}));
  EXPECT_EQ(state.m_PtRatio[1], 1);
  EXPECT_EQ(state.m_CtRatio[1], 40);
}

// A failed fetch leaves the entry at -1, which makes the next poll ask again. Storing anything
// else on failure would end the retries and scale later values wrongly.
TEST_F(MeterTest, FailedRatioFetchIsTriedAgainOnTheNextPoll) {
  meter.pollReplies = {kSampleReply, kSampleReply};
  meter.ratioReply = {};
  TagList tags({3});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 0);
  EXPECT_EQ(state.m_CtRatio[1], -1);
  meter.ratioReply = kRatioReply;
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.ratioRequests, 2);
  EXPECT_FLOAT_EQ(tags.items[0].value, 200.0f);
}

// The ratio request gets no second attempt within a poll. One failed write ends the cycle with 0
// and without a retry line, although a valid poll reply had been received.
TEST_F(MeterTest, RatioRequestWhoseWriteFailsEndsThePollWithThePortFault) {
  meter.pollReplies = {kSampleReply};
  scripted.failWriteAfter = 1;  // the poll request goes out, the ratio request does not
  TagList tags({0, 3});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 0);
  EXPECT_EQ(CycleLines(), std::vector<std::string>{"GET PTCT  error."});
  EXPECT_EQ(state.m_nLastError, ERR_PORT_FAULT);  // left by the failed write
  EXPECT_TRUE(tags.AllUntouched());
  EXPECT_EQ(scripted.writes, std::vector<Bytes>{kPollRequest});
  EXPECT_EQ(state.m_PtRatio[1], -1);
  EXPECT_EQ(state.m_CtRatio[1], -1);
}

TEST_F(MeterTest, RatiosOutliveClosingAndReopeningThePort) {
  meter.pollReplies = {kSampleReply, kSampleReply};
  TagList tags({3});
  PollBlock block = PollBlockFor(tags);
  ASSERT_EQ(ReadDevice(state, &block), 1);
  ASSERT_FLOAT_EQ(tags.items[0].value, 200.0f);  // CT 40

  PortSettings settings{};
  settings.baudRate = 9600;
  settings.dataBits = 8;
  settings.timeout = 1000;
  const platform::PortHandle first = state.m_hComPort;
  EXPECT_EQ(ClosePort(state), 1);
  EXPECT_EQ(OpenPort(state, &settings), 1);
  // A different handle proves that the port was really closed and opened again, so the cache had a
  // chance to be lost.
  EXPECT_NE(state.m_hComPort, first);
  EXPECT_EQ(scripted.openCount, 1);

  // The meter now reports a CT of 100; the object keeps the 40 it fetched.
  meter.ratioReply = WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x64});
  // Wipes the 200 of the first poll, so that the check below can pass only if the second poll
  // decodes again.
  tags.items[0].value = kUntouchedValue;
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.ratioRequests, 1);
  EXPECT_EQ(scripted.writes, (std::vector<Bytes>{kPollRequest, kRatioRequest, kPollRequest}));
  EXPECT_FLOAT_EQ(tags.items[0].value, 200.0f);
  EXPECT_EQ(state.m_PtRatio[1], 1);
  EXPECT_EQ(state.m_CtRatio[1], 40);
}

// One missing ratio is enough for a fetch, and only -1 counts as missing. In the first poll PT is
// -1, so one request goes out. In the second, PT is 1 and CT is 0, and the count stays at 1.
TEST_F(MeterTest, OnlyAMissingEntryTriggersTheRatioFetch) {
  meter.pollReplies = {kSampleReply, kSampleReply};
  TagList tags({3});
  PollBlock block = PollBlockFor(tags);
  state.m_CtRatio[1] = 40;  // PT still unfetched
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.ratioRequests, 1);
  state.m_PtRatio[1] = 1;
  // A test for zero or less in place of -1 would ask this meter for its ratios on every poll.
  state.m_CtRatio[1] = 0;  // fetched: the meter reports a CT of 0
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.ratioRequests, 1);
  EXPECT_EQ(tags.items[0].value, 0.0f);
}

// Any block with rw other than 0 is a write. It gives 1 without a request, a ratio fetch or a
// mark.
TEST_F(MeterTest, WriteBlockSendsNothingAndTouchesNoTag) {
  TagList tags({0, 3});
  PollBlock block = PollBlockFor(tags);
  block.rw = 1;
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_TRUE(scripted.writes.empty());
  EXPECT_TRUE(HasLine("KT58_2M Send 0 characters."));
  EXPECT_TRUE(CycleLines().empty());
  EXPECT_TRUE(tags.AllUntouched());
  EXPECT_EQ(meter.ratioRequests, 0);
}

// An empty list is no short cut: the meter is still polled, and the ratios are cached for later
// blocks.
TEST_F(MeterTest, EmptyTagListStillPollsAndFetchesTheRatios) {
  meter.pollReplies = {kSampleReply};
  TagList tags;
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(meter.polls, 1);
  EXPECT_EQ(meter.ratioRequests, 1);
  EXPECT_EQ(state.m_CtRatio[1], 40);
}

// The first poll walks the list to decode, the second, with its CRC swapped, walks it to mark.
// Null nodes stand first and in the middle, so both walks must step over them and go on. They have
// no entry in items, so items[0] is the tag behind the first null node.
TEST_F(MeterTest, NullDataNodesAreSkippedByDecodingAndMarking) {
  meter.pollReplies = {kSampleReply, SwappedCrc(kSampleReply)};
  TagList tags;
  tags.AddNullNode();
  tags.Add(0);
  tags.AddNullNode();
  tags.Add(3);
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_FLOAT_EQ(tags.items[0].value, 220.0f);
  EXPECT_FLOAT_EQ(tags.items[1].value, 200.0f);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(tags.items[0].status, 0);
  EXPECT_EQ(tags.items[1].status, 0);
}

// If the 100 bytes stayed queued, the reply would begin with 0xAA and fail the address check.
TEST_F(MeterTest, StaleBytesAreDrainedBeforeTheRequest) {
  scripted.Arrive(0, Bytes(100, 0xAA));
  meter.pollReplies = {kSampleReply};
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_FLOAT_EQ(tags.items[0].value, 220.0f);
}

TEST_F(MeterTest, DrainTakesAtMost2048Bytes) {
  // The 2049th stale byte stays queued and begins the reply, which then has the wrong address.
  scripted.Arrive(0, Bytes(2049, 0xAA));
  meter.pollReplies = {kSampleReply};
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_EQ(CycleLines(), std::vector<std::string>{"KT58_2M ADDR Error."});
  EXPECT_TRUE(tags.AllMarked());
}

// The reply has 63 + 4000 = 4063 bytes. One read takes 2048 of them, keeps 2047 and drops one,
// which leaves 2015 queued. The ratios are preset because a ratio fetch would run into that rest,
// as the next test shows.
TEST_F(MeterTest, ReplyBeyondTheCapIsValidatedByItsFirst63Bytes) {
  state.m_PtRatio[1] = 1;
  state.m_CtRatio[1] = 40;
  meter.pollReplies = {Concat(kSampleReply, Bytes(4000, 0x00))};
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 1);
  EXPECT_FLOAT_EQ(tags.items[0].value, 220.0f);
  EXPECT_EQ(scripted.Pending(), 4063u - 2047u - 1u);  // one chunk read; the cut byte is dropped
}

// The queue is not drained between the poll reply and the ratio request. The 2015 zero bytes left
// over stand before the ratio reply, so the fetch fails. A reply only 40 bytes too long is read in
// one go and leaves nothing behind.
TEST_F(MeterTest, LeftoverOfALongReplySpoilsTheRatioReply) {
  meter.pollReplies = {Concat(kSampleReply, Bytes(4000, 0x00))};
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  EXPECT_EQ(ReadDevice(state, &block), 0);
  EXPECT_EQ(CycleLines(), std::vector<std::string>{"GET PTCT  error."});
  EXPECT_TRUE(tags.AllUntouched());
}

TEST(MarkTagsBad, MarksEveryTagOfAReadBlockOnly) {
  TagList tags({0, 29, -1});
  tags.AddNullNode();
  PollBlock block = PollBlockFor(tags);
  // The write comes first because a marked tag cannot show afterwards that it was left alone.
  // Marking ignores the tag's number, so 29 and -1 are marked like 0.
  block.rw = 1;
  MarkTagsBad(block);
  EXPECT_TRUE(tags.AllUntouched());
  block.rw = 0;
  MarkTagsBad(block);
  EXPECT_TRUE(tags.AllMarked());
}

// Blocks whose request cannot be built, and arguments that cannot be polled.
struct Refusal {
  const char* label;
  // May be null. The name is then logged as empty, which is why those lines begin with a space.
  const char* deviceName;
  int32_t deviceAddress;
  int32_t type;
  uint16_t rw;
  // 0 is kept for refused addresses. A read whose request cannot be built gives 1 and marks its
  // tags, and a write gives 1 and marks nothing.
  int32_t result;
  Tags tags;
  std::vector<std::string> lines;  // every line logged
  int32_t errorCode;
};

// clang-format off
const Refusal kRefusals[] = {
    {"another device type", "KT58_2X", 1, 0, 0, 1, Tags::kMarked, {"KT58_2X FormatCommand fail. rw=0,type=0,start=5,end=9"}, -1},
    {"type outside the table", "KT58_2M", 1, 29, 0, 1, Tags::kMarked, {"KT58_2M FormatCommand fail. rw=0,type=29,start=5,end=9"}, -1},
    {"negative type", "KT58_2M", 1, -1, 0, 1, Tags::kMarked, {"KT58_2M FormatCommand fail. rw=0,type=-1,start=5,end=9"}, -1},
    {"no device name", nullptr, 1, 0, 0, 1, Tags::kMarked, {" FormatCommand fail. rw=0,type=0,start=5,end=9"}, -1},
    {"write without a device name", nullptr, 1, 0, 1, 1, Tags::kUntouched, {" Send 0 characters."}, -1},
    {"write of another device type", "KT58_2X", 1, 0, 2, 1, Tags::kUntouched, {"KT58_2X Send 0 characters."}, -1},
    {"address 256", "KT58_2M", 256, 0, 0, 0, Tags::kUntouched, {}, ERR_BAD_ARGUMENT},
    {"address -1", "KT58_2M", -1, 0, 0, 0, Tags::kUntouched, {}, ERR_BAD_ARGUMENT},
    {"write to address 300", "KT58_2M", 300, 0, 1, 0, Tags::kUntouched, {}, ERR_BAD_ARGUMENT},
};
// clang-format on

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class RefusalTest : public MeterTest, public ::testing::WithParamInterface<Refusal> {};

// Runs a block that must never reach the port. The address is checked before anything else: a
// write to address 300 is refused with ERR_BAD_ARGUMENT, although a write to a valid address sends
// nothing either.
TEST_P(RefusalTest, NothingIsSent) {
  const Refusal& c = GetParam();
  meter.pollReplies = {kSampleReply};
  TagList tags({0, 3});
  PollBlock block = PollBlockFor(tags, c.deviceName);
  block.deviceAddress = c.deviceAddress;
  block.type = c.type;
  block.rw = c.rw;
  // These two only have to turn up in the logged text.
  block.start = 5;
  block.end = 9;
  EXPECT_EQ(ReadDevice(state, &block), c.result);
  EXPECT_TRUE(scripted.writes.empty());
  // Compares everything logged, not only the cycle's own lines, so a stray send or receive line
  // fails the test.
  EXPECT_EQ(fake.logger.Texts(), c.lines);
  EXPECT_EQ(state.m_nLastError, c.errorCode);
  EXPECT_TRUE(c.tags == Tags::kMarked ? tags.AllMarked() : tags.AllUntouched());
  // A request that cannot be built is not retried, so no time is spent on pauses or time-outs.
  EXPECT_TRUE(fake.clock.sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Blocks, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(MeterTest, AddressOutsideTheCachesIsRefusedBeforeThePortIsTouched) {
  scripted.Arrive(0, Bytes(10, 0xAA));
  TagList tags({0});
  PollBlock block = PollBlockFor(tags);
  block.deviceAddress = 256;
  EXPECT_EQ(ReadDevice(state, &block), 0);
  // The refusal comes before even the drain, so the ten queued bytes stay where they were.
  EXPECT_EQ(scripted.reads, 0u);
  EXPECT_EQ(scripted.Pending(), 10u);
}

TEST_F(MeterTest, NullBlockIsABadArgument) {
  EXPECT_EQ(ReadDevice(state, nullptr), 0);
  EXPECT_EQ(state.m_nLastError, ERR_BAD_ARGUMENT);
  EXPECT_TRUE(scripted.writes.empty());
}

}  // namespace
}  // namespace protocol_test
