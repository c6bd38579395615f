// PtrList: a tag list that the driver lays out itself, in the host's pointer-list layout
// (PtrListLayout), for the poll block of the link test. It holds no nodes: the driver adds
// none, and the read cycle only reads the head node pointer.
#pragma once

#include <cstdint>

#include "contract/poll_block.h"

// PtrListClass: what the table pointer of a driver-built list points to; nothing calls it.
struct PtrListClass {
  const char* className;
};

// kPtrListClass: the class constant of the driver's own lists.
extern const PtrListClass kPtrListClass;

// PtrList: constructs an empty list in the given storage and empties it again on destruction,
// so that the storage never outlives the list as a list.
class PtrList {
 public:
  PtrList(PtrListLayout& storage, int32_t blockSize);
  ~PtrList();
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

 private:
  PtrListLayout& storage_;
};
