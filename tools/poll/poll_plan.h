// The tool's tags and requests, built as a host builds them: each register name is checked by
// the driver (ParseRegisterAddress), each tag joins the first request block that the driver
// says serves it (CanJoinRequest) or opens a new one, and every block carries its tags in a
// pointer list with real nodes. Poll marks the tags valid and reads every block (ReadDevice).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "contract/poll_block.h"
#include "contract/register_def.h"
#include "contract/tag_address.h"

struct IDeviceDriver;

// kTagTypeFlags: the host data type of the tool's tags, a single-precision value.
constexpr uint16_t kTagTypeFlags = 0x0080;

// PlannedTag: one tag: the register it reads and the record the driver writes.
struct PlannedTag {
  std::string name;  // the register name as the driver's table spells it, GBK
  TagAddress address;
  TagItem item;
  bool valid = false;  // the last poll gave this tag a value
};

// PollOutcome: how one poll went.
enum class PollOutcome {
  kValues,    // every block read, every tag valid
  kRejected,  // the meter answered but a reply was rejected: some tags not valid
  kNoAnswer,  // ReadDevice failed for a block (no reply, or the ratio request failed)
};

class PollPlan {
 public:
  PollPlan(IDeviceDriver* driver, int32_t deviceAddress)
      : driver_(driver), deviceAddress_(deviceAddress) {}
  PollPlan(const PollPlan&) = delete;
  PollPlan& operator=(const PollPlan&) = delete;

  // AddRegister: a tag for the GBK register name; false when the driver refuses the name (its
  // GetErrorText tells why).
  bool AddRegister(const std::string& name);

  // AddAllRegisters: a tag for every register of the table, in table order; false (with the
  // refused name, GBK, in *refused) when the driver turns one down.
  bool AddAllRegisters(const RegisterTableRef& table, std::string* refused);

  // Poll: sets every tag's status to 1 and polls each block; a tag is valid afterwards when its
  // block was read and the driver left its status at 1.
  PollOutcome Poll();

  const std::deque<PlannedTag>& tags() const { return tags_; }
  size_t blockCount() const { return blocks_.size(); }

 private:
  // Block: one request with the nodes of its tag list.
  struct Block {
    PollBlock request{};
    std::deque<PtrListNode> nodes;
    std::vector<PlannedTag*> tags;  // the tags the nodes point to, in list order
  };

  Block* BlockFor(const TagAddress& address);
  static void Append(Block* block, PlannedTag* tag);

  IDeviceDriver* driver_;
  int32_t deviceAddress_;
  std::deque<PlannedTag> tags_;  // deques: the list nodes point into them
  std::deque<Block> blocks_;
};

// kDefaultListBlockSize: the node block size a host's pointer list is created with.
constexpr int32_t kDefaultListBlockSize = 10;
