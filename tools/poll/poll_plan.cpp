// Building and polling the tool's requests through the driver interface.
#include "tools/poll/poll_plan.h"

#include "contract/device_driver.h"
#include "tools/poll/driver_link.h"

bool PollPlan::AddRegister(const std::string& name) {
  PlannedTag tag{};
  tag.name = name;
  tag.address.deviceAddress = deviceAddress_;
  const TagAddressSpec spec{kDeviceType, tag.name.c_str(), kTagTypeFlags};
  if (driver_->ParseRegisterAddress(&spec, &tag.address) == 0) return false;
  tag.item.registerIndex = tag.address.registerIndex;
  tags_.push_back(tag);
  Append(BlockFor(tags_.back().address), &tags_.back());
  return true;
}

// BlockFor: the first block that serves the address, or a new block made for it, as a host
// opens a request from the first tag that no request takes.
PollPlan::Block* PollPlan::BlockFor(const TagAddress& address) {
  for (Block& block : blocks_) {
    if (driver_->CanJoinRequest(&block.request, &address) != 0) return &block;
  }
  blocks_.emplace_back();
  PollBlock& request = blocks_.back().request;
  request.deviceName = kDeviceType;
  request.deviceAddress = address.deviceAddress;
  request.type = address.registerIndex;
  request.start = static_cast<int32_t>(address.subNumber);
  request.end = static_cast<int32_t>(address.subNumber);
  request.rw = 0;
  request.tagList.nBlockSize = kDefaultListBlockSize;
  return &blocks_.back();
}

// Append: a node for the tag's item at the tail of the block's list.
void PollPlan::Append(Block* block, PlannedTag* tag) {
  PtrListLayout& list = block->request.tagList;
  block->nodes.push_back(PtrListNode{nullptr, list.pNodeTail, &tag->item});
  block->tags.push_back(tag);
  PtrListNode* node = &block->nodes.back();
  if (list.pNodeTail != nullptr) list.pNodeTail->pNext = node;
  if (list.pNodeHead == nullptr) list.pNodeHead = node;
  list.pNodeTail = node;
  ++list.nCount;
}

bool PollPlan::AddAllRegisters(const RegisterTableRef& table, std::string* refused) {
  for (int row = 0; row < table.registerCount; ++row) {
    if (AddRegister(table.registers[row].registerName)) continue;
    *refused = table.registers[row].registerName;
    return false;
  }
  return true;
}

PollOutcome PollPlan::Poll() {
  for (PlannedTag& tag : tags_) tag.item.status = 1;
  PollOutcome outcome = PollOutcome::kValues;
  for (Block& block : blocks_) {
    const bool answered = driver_->ReadDevice(&block.request) != 0;
    if (!answered) outcome = PollOutcome::kNoAnswer;
    for (PlannedTag* tag : block.tags) {
      tag->valid = answered && tag->item.status != 0;
      if (answered && !tag->valid && outcome == PollOutcome::kValues)
        outcome = PollOutcome::kRejected;
    }
  }
  return outcome;
}
