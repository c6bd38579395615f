// The benchmarks' poll of meter 1: the sample 63-byte reply (CT 40, PT 1) and a PollBlock
// whose tag list is a real node chain of 29 TagItems, one per register row, in row order.
#pragma once

#include <cmath>
#include <cstdint>

#include "catalogue/device_type.h"
#include "catalogue/register_table.h"
#include "contract/poll_block.h"

namespace bench {

constexpr int32_t kSampleAddress = 1;
constexpr int32_t kSampleCt = 40;
constexpr int32_t kSamplePt = 1;
constexpr int32_t kSampleReplySize = 63;

// kSampleReply: the poll reply of meter 1 with a sample value in each register, CRC included.
constexpr uint8_t kSampleReply[kSampleReplySize] = {
    0x01, 0x03, 0x3A, 0x08, 0x98, 0x08, 0xA2, 0x08, 0x8E, 0x13, 0x88, 0x13, 0x88, 0x13, 0x88, 0x00,
    0x00, 0x0C, 0xE4, 0x04, 0x4C, 0x04, 0x4C, 0x04, 0x4C, 0xFC, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x0D, 0xAC, 0x04, 0xB0, 0x04, 0xB0, 0x04, 0x4C, 0x00, 0x62, 0x00, 0x62, 0x00, 0x62, 0x00,
    0x62, 0x0E, 0xE2, 0x0E, 0xEC, 0x0E, 0xD8, 0x13, 0x88, 0x13, 0x88, 0x13, 0x88, 0xE2, 0xA7};

// ExpectedValue: one row's value decoded from kSampleReply with CT 40.
struct ExpectedValue {
  int32_t row;
  float value;
};

// kExpectedValues: a row of each kind of register, as the sample reply decodes.
constexpr ExpectedValue kExpectedValues[] = {{0, 220.0f}, {3, 200.0f},  {6, 0.0f},
                                             {7, 132.0f}, {11, -40.0f}, {15, 140.0f},
                                             {19, 0.98f}, {23, 381.0f}, {26, 50.0f}};

// SampleBlock: the block and the records its list points to; not copyable (the chain
// points into the object itself).
struct SampleBlock {
  TagItem tags[kRegisterCount];
  PtrListNode nodes[kRegisterCount];
  PollBlock block;

  SampleBlock() : tags(), nodes(), block() {
    for (int32_t i = 0; i < kRegisterCount; ++i) {
      tags[i].status = 1;
      tags[i].registerIndex = i;
      nodes[i].pNext = i + 1 < kRegisterCount ? &nodes[i + 1] : nullptr;
      nodes[i].pPrev = i > 0 ? &nodes[i - 1] : nullptr;
      nodes[i].data = &tags[i];
    }
    block.deviceName = kDriverName;
    block.deviceAddress = kSampleAddress;
    block.type = 0;
    block.rw = 0;
    block.tagList.pNodeHead = &nodes[0];
    block.tagList.pNodeTail = &nodes[kRegisterCount - 1];
    block.tagList.nCount = kRegisterCount;
  }
  SampleBlock(const SampleBlock&) = delete;
  SampleBlock& operator=(const SampleBlock&) = delete;

  // Clear: forgets the values of the last poll, so the next check sees fresh ones.
  void Clear() {
    for (TagItem& tag : tags) tag.value = -12345.0f;
  }

  // HoldsSampleValues: true when the tags carry the values of the sample reply.
  bool HoldsSampleValues() const {
    for (const ExpectedValue& expected : kExpectedValues) {
      const float value = tags[expected.row].value;
      if (std::fabs(value - expected.value) > 1e-4f * (1.0f + std::fabs(expected.value)))
        return false;
    }
    return true;
  }
};

}  // namespace bench
