// The link test: it reopens the line and polls one meter of this driver's type with a block
// that lists no tags, through slot 18 of the object, as the host's own poll would go.
#include "driver/link.h"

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

int32_t TestLink(DriverState& state, IDeviceDriver* self, const char* deviceType,
                 const TagAddress* address) {
  if (self == nullptr || address == nullptr || !IsCacheIndex(address->deviceAddress)) {
    state.m_nLastError = ERR_BAD_ARGUMENT;
    return 0;
  }
  if (OpenComm(state, state.m_PortSettings) == 0) return 0;
  platform::Current().clock->Sleep(kLinkSettleMs);
  const int32_t result = PollThroughSlot(self, deviceType, address->deviceAddress);
  // Another device type goes the whole way: the poll drains the port and logs that its request
  // cannot be built, and sends nothing. Nothing answered, so the link is not confirmed.
  if (LookupDeviceType(deviceType).registers == nullptr) {
    state.m_nLastError = ERR_DEVICE_NAME;
    return 0;
  }
  return result;
}
