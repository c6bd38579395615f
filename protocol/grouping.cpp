// Request grouping and the link test. One poll reads all 29 registers of a meter, so every
// tag of the same meter joins a read block whose type is a register of the table; the link
// test reopens the line and polls one meter of this driver's type with a block that lists no
// tags.
#include "protocol/grouping.h"

#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "platform/platform.h"
#include "protocol/ptr_list.h"
#include "serial/port.h"

namespace {

// kLinkTestBlockSize: the node block size of the link test's empty list.
constexpr int32_t kLinkTestBlockSize = 10;
// kLinkSettleMs: pause between reopening the port and the poll.
constexpr uint32_t kLinkSettleMs = 500;
// kWriteAccess: the rw value that the grouping test takes as a write.
constexpr uint16_t kWriteAccess = 1;
// kLastRegister: the highest register index, compared unsigned so negatives lie above it.
constexpr uint32_t kLastRegister = kRegisterCount - 1;

bool IsCacheIndex(int32_t deviceAddress) { return deviceAddress >= 0 && deviceAddress < kRatioCacheSize; }

// PollThroughSlot: the poll of the link test: the temporary block and its list live for
// the call of slot 18 only, and the list is destroyed on every way out.
int32_t PollThroughSlot(IDeviceDriver* self, const char* deviceType, int32_t deviceAddress) {
  PollBlock block = {};
  block.deviceName = deviceType;
  block.deviceAddress = deviceAddress;
  PtrList tags(block.tagList, kLinkTestBlockSize);
  return self->ReadDevice(&block);
}

}  // namespace

int32_t CanJoinRequest(const PollBlock* block, const TagAddress* address) {
  if (block == nullptr || address == nullptr) return 0;
  if (block->deviceAddress != address->deviceAddress) return 0;
  if (block->rw == kWriteAccess) return address->subNumber == static_cast<uint32_t>(block->start) ? 1 : 0;
  if (LookupDeviceType(block->deviceName).registers == nullptr) return 1;
  if (static_cast<uint32_t>(address->registerIndex) > kLastRegister) return 1;
  return static_cast<uint32_t>(block->type) <= kLastRegister ? 1 : 0;
}

int32_t TestLink(DriverState& state, IDeviceDriver* self, const char* deviceType, const TagAddress* address) {
  if (self == nullptr || address == nullptr || !IsCacheIndex(address->deviceAddress)) {
    state.m_nLastError = ERR_BAD_ARGUMENT;
    return 0;
  }
  if (OpenComm(state, state.m_PortSettings) == 0) return 0;
  // Another device type has no request of this driver: nothing is sent, so nothing answered.
  if (LookupDeviceType(deviceType).registers == nullptr) {
    state.m_nLastError = ERR_DEVICE_NAME;
    return 0;
  }
  platform::Current().clock->Sleep(kLinkSettleMs);
  return PollThroughSlot(self, deviceType, address->deviceAddress);
}
