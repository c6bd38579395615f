// Request grouping. One poll reads all 29 registers of a meter, so every tag of the same meter
// joins a read block whose type is a register of the table.
#include "protocol/grouping.h"

#include "catalogue/device_type.h"
#include "catalogue/register_table.h"

namespace {

// kWriteAccess: the rw value that the grouping test takes as a write.
constexpr uint16_t kWriteAccess = 1;
// kLastRegister: the highest register index, compared unsigned so negatives lie above it.
constexpr uint32_t kLastRegister = kRegisterCount - 1;

}  // namespace

int32_t CanJoinRequest(const PollBlock* block, const TagAddress* address) {
  if (block == nullptr || address == nullptr) return 0;
  if (block->deviceAddress != address->deviceAddress) return 0;
  if (block->rw == kWriteAccess)
    return address->subNumber == static_cast<uint32_t>(block->start) ? 1 : 0;
  if (LookupDeviceType(block->deviceName).registers == nullptr) return 1;
  if (static_cast<uint32_t>(address->registerIndex) > kLastRegister) return 1;
  return static_cast<uint32_t>(block->type) <= kLastRegister ? 1 : 0;
}
