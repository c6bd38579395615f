// PollBlock, TagItem and the tag list: the host's request record and tag records. The host
// lays them out (32-bit pointers) and the driver reads them by offset; the tag list has the
// layout of the host class library's pointer list, of which the driver reads the head node.
#pragma once

#include <cstddef>
#include <cstdint>

// PtrListNode: one node of a tag list.
struct PtrListNode {
  PtrListNode* pNext;  // null after the last node
  PtrListNode* pPrev;
  void* data;  // the TagItem
};

// PtrListLayout: a pointer list object as the host lays it out, 28 bytes on 32-bit Windows.
struct PtrListLayout {
  const void* vtable;
  PtrListNode* pNodeHead;
  PtrListNode* pNodeTail;
  int32_t nCount;
  PtrListNode* pNodeFree;
  void* pBlocks;
  int32_t nBlockSize;
};

// PollBlock: one request of the host; the driver never writes it.
struct PollBlock {
  const char* deviceName;  // device type name, GBK; begins the cycle's log lines
  int32_t deviceAddress;   // meter address 0 to 255
  int32_t type;            // register index of the request, 0 to 28 for a poll
  int32_t start;           // compared by the grouping test for writes
  uint8_t unused16[4];
  int32_t end;
  uint8_t unused24[4];
  uint16_t rw;  // 0 read, anything else a write
  uint8_t unused30[2];
  PtrListLayout tagList;  // list of TagItem
};

// TagItem: the host's record of one tag; the driver touches these three fields only.
struct TagItem {
  uint16_t status;  // 0 marks the value not valid
  uint8_t unused2[6];
  int32_t registerIndex;  // row of the register table
  uint8_t unused12[12];
  float value;  // decoded, scaled value
};

static_assert(offsetof(PtrListNode, pNext) == 0, "list node layout");
static_assert(offsetof(TagItem, status) == 0, "TagItem layout");
static_assert(offsetof(TagItem, registerIndex) == 8, "TagItem layout");
static_assert(offsetof(TagItem, value) == 24, "TagItem layout");
static_assert(sizeof(float) == 4, "value is IEEE 754 single");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PtrListNode, pPrev) == 4, "list node layout");
static_assert(offsetof(PtrListNode, data) == 8, "list node layout");
static_assert(sizeof(PtrListLayout) == 28, "pointer list is 28 bytes");
static_assert(offsetof(PtrListLayout, pNodeHead) == 4, "pointer list layout");
static_assert(offsetof(PtrListLayout, pNodeTail) == 8, "pointer list layout");
static_assert(offsetof(PtrListLayout, nCount) == 12, "pointer list layout");
static_assert(offsetof(PtrListLayout, pNodeFree) == 16, "pointer list layout");
static_assert(offsetof(PtrListLayout, pBlocks) == 20, "pointer list layout");
static_assert(offsetof(PtrListLayout, nBlockSize) == 24, "pointer list layout");
static_assert(offsetof(PollBlock, deviceAddress) == 4, "PollBlock layout");
static_assert(offsetof(PollBlock, type) == 8, "PollBlock layout");
static_assert(offsetof(PollBlock, start) == 12, "PollBlock layout");
static_assert(offsetof(PollBlock, end) == 20, "PollBlock layout");
static_assert(offsetof(PollBlock, rw) == 28, "PollBlock layout");
static_assert(offsetof(PollBlock, tagList) == 32, "PollBlock layout");
static_assert(offsetof(PollBlock, tagList) + offsetof(PtrListLayout, pNodeHead) == 36,
              "head node at 36");
static_assert(sizeof(PollBlock) == 60, "PollBlock is 60 bytes");
#endif
