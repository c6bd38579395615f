// The link test through slot 18 of a driver double: the reopen, the settle pause, the poll of
// the temporary block, and what fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "driver/link.h"
#include "protocol/ptr_list.h"
#include "protocol/read_cycle.h"
#include "tests/fakes/stub_device_driver.h"
#include "tests/protocol/meter_fixture.h"

namespace protocol_test {
namespace {

// SeenBlock: what slot 18 was given, copied while the temporary block lived.
struct SeenBlock {
  const char* deviceName;
  int32_t deviceAddress, type, start, end;
  uint16_t rw;
  PtrListLayout tagList;
};

// LinkDriver: an IDeviceDriver whose slot 18 runs the read cycle on the test's state; every
// other slot answers trivially.
class LinkDriver final : public fakes::StubDeviceDriver {
 public:
  explicit LinkDriver(DriverState& state) : state_(state) {}
  int32_t STDMETHODCALLTYPE ReadDevice(const PollBlock* block) override {
    seen.push_back({block->deviceName, block->deviceAddress, block->type, block->start, block->end,
                    block->rw, block->tagList});
    if (throwInRead) throw std::runtime_error("slot 18 failed");
    return ::ReadDevice(state_, block);
  }

  std::vector<SeenBlock> seen;
  bool throwInRead = false;

 private:
  DriverState& state_;
};

class TestLinkTest : public MeterTest {
 protected:
  TestLinkTest() {
    // The state starts as a fresh object: no port open, settings of COM1 at 9600 baud.
    scripted.Close(state.m_hComPort);
    state.m_hComPort = platform::kInvalidPort;
    state.m_PortSettings.baudRate = 9600;
    state.m_PortSettings.dataBits = 8;
    state.m_PortSettings.timeout = 1000;
    scripted.calls.clear();
  }
  int Sleeps(uint32_t ms) const {
    return static_cast<int>(std::count(fake.clock.sleeps.begin(), fake.clock.sleeps.end(), ms));
  }
  LinkDriver driver{state};
  const TagAddress meter1{1, 0, 0};
};

TEST_F(TestLinkTest, AnsweringMeterLinksAndStaysOpen) {
  meter.pollReplies = {kSampleReply, kSampleReply};
  const char* name = "KT58_2M";
  EXPECT_EQ(TestLink(state, &driver, name, &meter1), 1);
  EXPECT_EQ(scripted.calls.front(), "Open \\\\.\\COM1");
  EXPECT_EQ(scripted.openCount, 1);
  EXPECT_NE(state.m_hComPort, platform::kInvalidPort);
  EXPECT_EQ(Sleeps(500), 1);
  EXPECT_EQ(meter.ratioRequests, 1);
  ASSERT_EQ(driver.seen.size(), 1u);
  const SeenBlock& seen = driver.seen[0];
  EXPECT_EQ(seen.deviceName, name);
  EXPECT_EQ(seen.deviceAddress, 1);
  EXPECT_EQ(seen.type, 0);
  EXPECT_EQ(seen.start, 0);
  EXPECT_EQ(seen.end, 0);
  EXPECT_EQ(seen.rw, 0);
  EXPECT_EQ(seen.tagList.vtable, &kPtrListClass);
  EXPECT_EQ(seen.tagList.pNodeHead, nullptr);
  EXPECT_EQ(seen.tagList.pNodeTail, nullptr);
  EXPECT_EQ(seen.tagList.nCount, 0);
  EXPECT_EQ(seen.tagList.nBlockSize, 10);

  EXPECT_EQ(TestLink(state, &driver, name, &meter1), 1);
  EXPECT_EQ(meter.ratioRequests, 1);  // the ratios of meter 1 are known now
  EXPECT_EQ(scripted.openCount, 1);
}

TEST_F(TestLinkTest, RejectedReplyStillLinks) {
  meter.pollReplies = {SwappedCrc(kSampleReply)};
  EXPECT_EQ(TestLink(state, &driver, "KT58_2M", &meter1), 1);
  EXPECT_EQ(meter.ratioRequests, 0);
}

TEST_F(TestLinkTest, SilentMeterFailsAfterThreeAttempts) {
  EXPECT_EQ(TestLink(state, &driver, "kt58_2m", &meter1), 0);
  EXPECT_EQ(Count("kt58_2m Retry communication."), 3);
  EXPECT_EQ(state.m_nLastError, ERR_NO_RESPONSE);
  EXPECT_EQ(scripted.openCount, 1);
}

// RatioFailure: a meter that answers the poll while its ratio request fails.
struct RatioFailure {
  const char* label;
  Bytes ratioReply;       // empty: unanswered
  size_t failWriteAfter;  // writes that go out before the port refuses
  int32_t errorCode;      // left in the object afterwards
};

TEST_F(TestLinkTest, FailedRatioRequestFailsTheLinkAndLeavesThePortOpen) {
  const RatioFailure cases[] = {
      {"unanswered", {}, SIZE_MAX, ERR_NO_RESPONSE},
      {"reply with a bad CRC", WithByte(kRatioReply, 8, 0x00), SIZE_MAX, ERR_CHECKSUM},
      {"reply of another meter", Recrc(WithByte(kRatioReply, 0, 0x02)), SIZE_MAX, ERR_REPLY_FORMAT},
      {"write refused", kRatioReply, 1, ERR_PORT_FAULT},
  };
  for (const RatioFailure& c : cases) {
    SCOPED_TRACE(c.label);
    meter = Meter{{kSampleReply}, c.ratioReply};
    scripted.writes.clear();
    scripted.failWriteAfter = c.failWriteAfter;
    fake.logger.lines.clear();
    state.m_nLastError = ERR_ADDRESS_RANGE;  // a code from an earlier failure
    EXPECT_EQ(TestLink(state, &driver, "KT58_2M", &meter1), 0);
    EXPECT_EQ(state.m_nLastError, c.errorCode);
    EXPECT_EQ(CycleLines(), std::vector<std::string>{"GET PTCT  error."});
    EXPECT_EQ(meter.polls, 1);
    EXPECT_EQ(state.m_CtRatio[1], -1);
    EXPECT_NE(state.m_hComPort, platform::kInvalidPort);
    EXPECT_EQ(scripted.openCount, 1);
  }
}

TEST_F(TestLinkTest, PortThatDoesNotOpen) {
  scripted.failOpen = true;
  EXPECT_EQ(TestLink(state, &driver, "KT58_2M", &meter1), 0);
  EXPECT_EQ(state.m_nLastError, ERR_OPEN_PORT);
  EXPECT_TRUE(scripted.writes.empty());
  EXPECT_EQ(Sleeps(500), 0);
  EXPECT_TRUE(driver.seen.empty());
}

TEST_F(TestLinkTest, BeforeAnyOpenPortOpensComOneFromTheZeroSettings) {
  std::memset(&state.m_PortSettings, 0, sizeof state.m_PortSettings);
  meter.pollReplies = {kSampleReply};
  meter.replyDelayMs = 0;  // a receive time-out of 0 leaves no time to wait
  EXPECT_EQ(TestLink(state, &driver, "KT58_2M", &meter1), 1);
  EXPECT_EQ(scripted.calls.front(), "Open \\\\.\\COM1");
  EXPECT_EQ(state.m_nRecvTimeout, 0);
}

TEST_F(TestLinkTest, ReopensAPortThatIsOpen) {
  meter.pollReplies = {kSampleReply};
  state.m_hComPort = scripted.Open("\\\\.\\COM1");
  scripted.calls.clear();
  EXPECT_EQ(TestLink(state, &driver, "KT58_2M", &meter1), 1);
  EXPECT_EQ(scripted.calls.front().rfind("Close ", 0), 0u);
  EXPECT_EQ(scripted.openCount, 1);
}

struct BadLink {
  const char* label;
  bool withAddress;
  int32_t deviceAddress;
};

TEST_F(TestLinkTest, ArgumentsThatCannotBePolledOpenNothing) {
  const BadLink cases[] = {
      {"no address", false, 0}, {"address 256", true, 256}, {"address -1", true, -1}};
  for (const BadLink& c : cases) {
    const TagAddress address{c.deviceAddress, 0, 0};
    state.m_nLastError = -1;
    EXPECT_EQ(TestLink(state, &driver, "KT58_2M", c.withAddress ? &address : nullptr), 0)
        << c.label;
    EXPECT_EQ(state.m_nLastError, ERR_BAD_ARGUMENT) << c.label;
  }
  EXPECT_TRUE(scripted.calls.empty());
  EXPECT_TRUE(driver.seen.empty());
  EXPECT_TRUE(fake.clock.sleeps.empty());
}

// Another device type takes the link test's whole path: the reopen, the settle pause, and the
// poll of the temporary block, which drains the port and logs that its request cannot be
// built. Only the answer and the code are the link test's own.
TEST_F(TestLinkTest, AnotherDeviceTypeTakesTheWholePathAndAnswersCodeTen) {
  struct OtherType {
    const char* type;
    const char* line;
  };
  const OtherType cases[] = {
      {"OTHER", "OTHER FormatCommand fail. rw=0,type=0,start=0,end=0"},
      {"KT58_2M ", "KT58_2M  FormatCommand fail. rw=0,type=0,start=0,end=0"},
      {"", " FormatCommand fail. rw=0,type=0,start=0,end=0"},
      {nullptr, " FormatCommand fail. rw=0,type=0,start=0,end=0"},
  };
  for (const OtherType& c : cases) {
    SCOPED_TRACE(c.type != nullptr ? c.type : "(null)");
    scripted.reads = 0;
    fake.clock.sleeps.clear();
    fake.logger.lines.clear();
    driver.seen.clear();
    state.m_nLastError = -1;
    scripted.Arrive(100, {0xAA, 0x55});  // stale bytes that come in during the settle pause
    EXPECT_EQ(TestLink(state, &driver, c.type, &meter1), 0);
    EXPECT_EQ(state.m_nLastError, ERR_DEVICE_NAME);
    EXPECT_EQ(scripted.openCount, 1) << "the port is reopened and stays open";
    EXPECT_NE(state.m_hComPort, platform::kInvalidPort);
    EXPECT_EQ(Sleeps(500), 1);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].deviceName, c.type);
    EXPECT_EQ(driver.seen[0].deviceAddress, 1);
    EXPECT_EQ(driver.seen[0].rw, 0);
    EXPECT_EQ(scripted.reads, 1u) << "the poll drains the port";
    EXPECT_EQ(scripted.Pending(), 0u);
    EXPECT_EQ(CycleLines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(scripted.writes.empty());
  EXPECT_EQ(meter.polls + meter.ratioRequests, 0);
}

TEST_F(TestLinkTest, AnotherDeviceTypeOnAPortThatDoesNotOpenIsTheOpenFailure) {
  scripted.failOpen = true;
  EXPECT_EQ(TestLink(state, &driver, "OTHER", &meter1), 0);
  EXPECT_EQ(state.m_nLastError, ERR_OPEN_PORT);
}

TEST_F(TestLinkTest, ExceptionFromSlot18LeavesThroughTestLink) {
  driver.throwInRead = true;
  EXPECT_THROW(TestLink(state, &driver, "KT58_2M", &meter1), std::runtime_error);
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(scripted.openCount, 1);
}

}  // namespace
}  // namespace protocol_test
