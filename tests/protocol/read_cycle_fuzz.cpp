// The read cycle's fuzz target: a scripted port delivers the input's arrivals while
// ReadDevice polls a list of tags; every tag must end untouched, marked not valid (status 0,
// value kept), or with a finite value and its status kept.
#include "tests/protocol/read_cycle_fuzz.h"

#include <cmath>
#include <cstdlib>

#include "driver/driver_state.h"
#include "platform/platform.h"
#include "protocol/read_cycle.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/scripted_serial_port.h"

namespace protocol_test {
namespace {

constexpr uint16_t kFuzzStatus = 0x7E57;
constexpr float kFuzzValue = -7777.25f;
// Register indexes of the tags: every row, two outside the table; one more node has no data.
constexpr int kTagCount = 31;
constexpr int kNodeCount = kTagCount + 1;

const int32_t kTimeouts[] = {1000, 30, 0, -1};
const char* const kNames[] = {"KT58_2M", "kt58_2m", "OTHER", nullptr};

// Poll: the tags and the block of one input.
struct Poll {
  TagItem tags[kTagCount];
  PtrListNode nodes[kNodeCount];
  PollBlock block;
};

void BuildPoll(Poll& poll, uint8_t flags) {
  for (int i = 0; i < kTagCount; ++i) {
    poll.tags[i] = TagItem{};
    poll.tags[i].status = kFuzzStatus;
    poll.tags[i].registerIndex = i < 29 ? i : (i == 29 ? 29 : -1);
    poll.tags[i].value = kFuzzValue;
  }
  for (int i = 0; i < kNodeCount; ++i) {
    poll.nodes[i].pNext = i + 1 < kNodeCount ? &poll.nodes[i + 1] : nullptr;
    poll.nodes[i].pPrev = i > 0 ? &poll.nodes[i - 1] : nullptr;
    poll.nodes[i].data = i == kTagCount / 2 ? nullptr : &poll.tags[i < kTagCount / 2 ? i : i - 1];
  }
  poll.block = PollBlock{};
  poll.block.deviceName = kNames[(flags >> 5) & 3];
  poll.block.deviceAddress = (flags & 0x80) ? 255 : 1;
  poll.block.type = (flags & 0x08) ? 29 : 0;
  poll.block.rw = (flags & 0x04) ? 1 : 0;
  poll.block.tagList.pNodeHead = &poll.nodes[0];
  poll.block.tagList.pNodeTail = &poll.nodes[kNodeCount - 1];
  poll.block.tagList.nCount = kNodeCount;
}

// ScriptArrivals: the input after byte 0, as arrivals on the port.
void ScriptArrivals(fakes::ScriptedSerialPort& port, const uint8_t* data, size_t size) {
  size_t at = 1;
  uint32_t delayMs = 0;
  while (at + 3 <= size) {
    delayMs += data[at] * 10u;
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    port.Arrive(delayMs, fakes::Bytes(data + at, data + at + length));
    at += length;
  }
}

bool TagIsSound(const TagItem& tag) {
  const bool marked = tag.status == 0;
  const bool valueKept = tag.value == kFuzzValue;
  if (!marked && tag.status != kFuzzStatus) return false;
  if (marked) return valueKept;
  if (tag.registerIndex < 0 || tag.registerIndex > 28) return valueKept;
  return std::isfinite(tag.value);
}

platform::Services WithPort(const fakes::FakePlatform& fake, platform::SerialPort* port) {
  platform::Services services = fake.services;
  services.serial = port;
  return services;
}

}  // namespace

bool RunReadCycleInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  fakes::FakePlatform fake;
  fakes::ScriptedSerialPort port(fake.clock);
  platform::ScopedServices installed(WithPort(fake, &port));
  DriverState state;
  state.m_hComPort = port.Open("\\\\.\\COM1");
  state.m_nRecvTimeout = kTimeouts[data[0] & 3];
  const bool cached = (data[0] & 0x10) != 0;
  for (int a = 0; a < kRatioCacheSize && cached; ++a) state.m_PtRatio[a] = 1, state.m_CtRatio[a] = 40;
  ScriptArrivals(port, data, size);
  Poll poll;
  BuildPoll(poll, data[0]);
  const int32_t result = ReadDevice(state, &poll.block);
  if (result != 0 && result != 1) return false;
  for (const TagItem& tag : poll.tags) {
    if (!TagIsSound(tag)) return false;
  }
  return true;
}

}  // namespace protocol_test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!protocol_test::RunReadCycleInput(data, size)) std::abort();
  return 0;
}
