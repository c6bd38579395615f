// The tests' one builder of a read block's tag list: TagItems in a chain of real list nodes.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "contract/poll_block.h"

namespace fakes {

// Marks of a tag that the code has not touched.
constexpr uint16_t kUntouchedStatus = 0xBEEF;
constexpr float kUntouchedValue = -12345.5f;

// TagList: TagItems in a chain of real list nodes; pointers stay valid while it lives.
class TagList {
 public:
  TagList() = default;
  explicit TagList(const std::vector<int32_t>& registerIndexes);
  TagList(const TagList&) = delete;
  TagList& operator=(const TagList&) = delete;
  // Add: one more tag, marked untouched; AddNullNode: a node whose data pointer is null.
  TagItem& Add(int32_t registerIndex);
  void AddNullNode();
  // Attach: links the nodes and puts the head into the block's list.
  void Attach(PollBlock& block);
  bool AllUntouched() const;
  bool AllMarked() const;  // status 0, value untouched
  std::deque<TagItem> items;

 private:
  std::deque<PtrListNode> nodes_;
};

}  // namespace fakes
