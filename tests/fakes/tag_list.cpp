// The tag list builder of the tests.
#include "tests/fakes/tag_list.h"

namespace fakes {

// Builds a doubly linked chain over two deques, one for the tag items and one for the nodes
// pointing at them. Appending to a deque moves no existing element, which keeps those pointers
// valid. New nodes stay unlinked until Attach runs, so it must be called again after later
// additions.
TagList::TagList(const std::vector<int32_t>& registerIndexes) {
  for (int32_t index : registerIndexes) Add(index);
}

TagItem& TagList::Add(int32_t registerIndex) {
  TagItem item{};
  item.status = kUntouchedStatus;
  item.registerIndex = registerIndex;
  item.value = kUntouchedValue;
  items.push_back(item);
  nodes_.push_back(PtrListNode{nullptr, nullptr, &items.back()});
  return items.back();
}

void TagList::AddNullNode() { nodes_.push_back(PtrListNode{nullptr, nullptr, nullptr}); }

void TagList::Attach(PollBlock& block) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].pPrev = i > 0 ? &nodes_[i - 1] : nullptr;
    nodes_[i].pNext = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
  }
  block.tagList.pNodeHead = nodes_.empty() ? nullptr : &nodes_.front();
  block.tagList.pNodeTail = nodes_.empty() ? nullptr : &nodes_.back();
  // Null nodes count too, so this can exceed items.size().
  block.tagList.nCount = static_cast<int32_t>(nodes_.size());
  block.tagList.nBlockSize = 10;
}

bool TagList::AllUntouched() const {
  // Null nodes have no item and are not checked; an empty list answers true.
  for (const TagItem& item : items) {
    if (item.status != kUntouchedStatus || item.value != kUntouchedValue) return false;
  }
  return true;
}

bool TagList::AllMarked() const {
  for (const TagItem& item : items) {
    if (item.status != 0 || item.value != kUntouchedValue) return false;
  }
  return true;
}

}  // namespace fakes
