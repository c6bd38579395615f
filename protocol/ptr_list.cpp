// The driver's own pointer list: an empty list in the host's layout.
#include "protocol/ptr_list.h"

const PtrListClass kPtrListClass = {"PtrList"};

PtrList::PtrList(PtrListLayout& storage, int32_t blockSize) : storage_(storage) {
  storage_ = PtrListLayout{&kPtrListClass, nullptr, nullptr, 0, nullptr, nullptr, blockSize};
}

PtrList::~PtrList() { storage_ = PtrListLayout{}; }
