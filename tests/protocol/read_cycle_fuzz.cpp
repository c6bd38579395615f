// The read cycle's fuzz target: a scripted port delivers the input's arrivals, or fails as the
// input says, while ReadDevice polls a list of tags. Every tag must end untouched, marked not
// valid (status 0, value kept), or with a finite value and its status kept; the outcome must
// agree with the port's faults, the block and the ratio cache the input chose.
#include "tests/protocol/read_cycle_fuzz.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "catalogue/register_table.h"
#include "platform/platform.h"
#include "protocol/read_cycle.h"
#include "state/driver_state.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/scripted_serial_port.h"
#include "tests/fakes/tag_list.h"

namespace protocol_test {
namespace {

constexpr uint16_t kFuzzStatus = 0x7E57;
constexpr float kFuzzValue = -7777.25f;
// Register indexes of the tags: every row, two outside the table; one more node has no data.
constexpr int kTagCount = 31;

const int32_t kTimeouts[] = {1000, 30, 0, -1};
const char* const kNames[] = {"KT58_2M", "kt58_2m", "OTHER", nullptr};
const int32_t kAddresses[] = {1, 255, 0, 256, -1, 257, INT32_MAX, INT32_MIN};

// Choice: what the header asks for.
struct Choice {
  int32_t timeout;
  bool write;
  const char* name;
  int32_t address;
  int32_t type;
  uint8_t cache;  // byte 1's cache bits
  uint8_t port;   // byte 2
  uint8_t reads;  // byte 3
};

Choice ChoiceOf(const uint8_t* header) {
  const int32_t type = header[1] & kTypeBits;
  return Choice{kTimeouts[header[0] & 3],
                (header[0] & kWriteBlock) != 0,
                kNames[(header[0] & kNameBits) >> 3],
                kAddresses[(header[0] & kAddressBits) >> 5],
                type < 48 ? type : 47 - type,
                static_cast<uint8_t>(header[1] & 0xC0),
                header[2],
                header[3]};
}

// Poll: the tags and the block of one input.
struct Poll {
  fakes::TagList tags;
  PollBlock block;
};

void BuildPoll(Poll& poll, const Choice& choice) {
  for (int i = 0; i < kTagCount; ++i) {
    if (i == kTagCount / 2) poll.tags.AddNullNode();
    TagItem& tag = poll.tags.Add(i < 29 ? i : (i == 29 ? 29 : -1));
    tag.status = kFuzzStatus;
    tag.value = kFuzzValue;
  }
  poll.block = PollBlock{};
  poll.block.deviceName = choice.name;
  poll.block.deviceAddress = choice.address;
  poll.block.type = choice.type;
  poll.block.rw = choice.write ? 1 : 0;
  if ((choice.port & kEmptyTagList) == 0) poll.tags.Attach(poll.block);
}

void FillCache(DriverState& state, uint8_t cache) {
  for (int a = 0; a < kRatioCacheSize; ++a) {
    if (cache == kCacheBoth || cache == kCachePtOnly) state.m_PtRatio[a] = 1;
    if (cache == kCacheBoth || cache == kCacheCtOnly) state.m_CtRatio[a] = 40;
  }
}

// SetUpPort: the port's failure switches, and the handle the driver state holds.
void SetUpPort(fakes::ScriptedSerialPort& port, DriverState& state, uint8_t switches,
               uint8_t reads) {
  state.m_hComPort = port.Open("\\\\.\\COM1");
  if (switches & kClosedPort) port.Close(state.m_hComPort);
  if (switches & kNoPort) state.m_hComPort = platform::kInvalidPort;
  port.failWrite = (switches & kFailWrite) != 0;
  port.failRead = (switches & kFailRead) != 0;
  if (switches & kFailSecondWrite) port.failWriteAfter = 1;
  if (switches & kShortWrites) port.writeLimit = 4;
  if (reads & kFailReadAfterBits) port.failReadAfterBytes = 4u * (reads & kFailReadAfterBits);
  port.emptyReads = (reads & kEmptyReadBits) >> 6;
}

// ScriptArrivals: the input after the header, as arrivals on the port.
void ScriptArrivals(fakes::ScriptedSerialPort& port, const uint8_t* data, size_t size) {
  size_t at = kHeaderSize;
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

bool Untouched(const TagItem& tag) { return tag.status == kFuzzStatus && tag.value == kFuzzValue; }
bool GotValue(const TagItem& tag) { return tag.status == kFuzzStatus && tag.value != kFuzzValue; }

bool TagIsSound(const TagItem& tag) {
  const bool marked = tag.status == 0;
  const bool valueKept = tag.value == kFuzzValue;
  if (!marked && tag.status != kFuzzStatus) return false;
  if (marked) return valueKept;
  if (tag.registerIndex < 0 || tag.registerIndex > 28) return valueKept;
  return std::isfinite(tag.value);
}

bool IsRatio(int32_t value) { return value >= 0 && value <= 0xFFFF; }

// Outcome: everything one poll left behind, and the rules it must keep.
struct Outcome {
  const Choice& choice;
  const DriverState& before;
  const DriverState& after;
  const fakes::ScriptedSerialPort& port;
  const Poll& poll;
  int32_t result;

  bool AllTags(bool (*test)(const TagItem&)) const {
    for (const TagItem& tag : poll.tags.items) {
      if (!test(tag)) return false;
    }
    return true;
  }
  bool AnyValue() const {
    return !AllTags([](const TagItem& tag) { return !GotValue(tag); });
  }
  bool ValidArgument() const {
    return (choice.port & kNullBlock) == 0 && choice.address >= 0 &&
           choice.address < kRatioCacheSize;
  }
  // BuildsRequest: a read of this driver's meter that the cycle has to send.
  bool BuildsRequest() const {
    return ValidArgument() && !choice.write && LookupDeviceType(choice.name).registers != nullptr &&
           choice.type >= 0 && choice.type < kRegisterCount;
  }
  // DeadPort: a port on which no whole poll reply can be read.
  bool DeadPort() const {
    const uint32_t readable = 4u * (choice.reads & kFailReadAfterBits);
    return (choice.port & (kFailWrite | kFailRead | kClosedPort | kNoPort)) != 0 ||
           (readable != 0 && readable < 63);
  }

  bool CacheKept() const {
    for (int a = 0; a < kRatioCacheSize; ++a) {
      const bool same =
          after.m_PtRatio[a] == before.m_PtRatio[a] && after.m_CtRatio[a] == before.m_CtRatio[a];
      const bool fetched =
          a == choice.address && IsRatio(after.m_PtRatio[a]) && IsRatio(after.m_CtRatio[a]);
      if (!same && !fetched) return false;
    }
    return true;
  }

  // Broken: the first rule the outcome breaks, or null.
  const char* Broken() const {
    if (result != 0 && result != 1) return "the result is 0 or 1";
    if (!AllTags(TagIsSound)) return "a tag ends untouched, marked or with a finite value";
    if (!CacheKept()) return "only the polled address's ratios change, and only to fetched values";
    if (!ValidArgument()) {
      if (result != 0 || after.m_nLastError != ERR_BAD_ARGUMENT)
        return "a bad block fails with code 14";
      if (!port.writes.empty() || !AllTags(Untouched))
        return "a bad block sends nothing and touches no tag";
      return nullptr;
    }
    if (choice.write && (!port.writes.empty() || !AllTags(Untouched) || result != 1)) {
      return "a write block sends nothing, touches no tag and returns 1";
    }
    if (AnyValue()) {
      if (result != 1 || port.writes.empty()) return "values come only from a completed poll";
      if (!IsRatio(after.m_PtRatio[choice.address]) || !IsRatio(after.m_CtRatio[choice.address])) {
        return "values are scaled only with both ratios fetched";
      }
    }
    if (BuildsRequest() && DeadPort()) {
      if (result != 0 || !AllTags(Untouched))
        return "a dead port fails the poll and touches no tag";
      const int32_t code = after.m_nLastError;
      if (code != ERR_NO_RESPONSE && code != ERR_PORT_FAULT)
        return "a dead port stores code 7 or 11";
    }
    return nullptr;
  }
};

platform::Services WithPort(const fakes::FakePlatform& fake, platform::SerialPort* port) {
  platform::Services services = fake.services;
  services.serial = port;
  return services;
}

}  // namespace

bool RunReadCycleInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return true;
  const Choice choice = ChoiceOf(data);
  fakes::FakePlatform fake;
  fakes::ScriptedSerialPort port(fake.clock);
  platform::ScopedServices installed(WithPort(fake, &port));
  DriverState state;
  SetUpPort(port, state, choice.port, choice.reads);
  state.m_nRecvTimeout = choice.timeout;
  FillCache(state, choice.cache);
  const DriverState before = state;
  ScriptArrivals(port, data, size);
  Poll poll;
  BuildPoll(poll, choice);
  const int32_t result = ReadDevice(state, (choice.port & kNullBlock) ? nullptr : &poll.block);
  const char* broken = Outcome{choice, before, state, port, poll, result}.Broken();
  if (broken != nullptr) std::fprintf(stderr, "read cycle fuzz: violated: %s\n", broken);
  return broken == nullptr;
}

}  // namespace protocol_test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!protocol_test::RunReadCycleInput(data, size)) std::abort();
  return 0;
}
