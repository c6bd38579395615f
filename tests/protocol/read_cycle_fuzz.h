// The read cycle's fuzz target: one poll of a tag list against whatever bytes the meter sends,
// on a port that may fail, for a block and a driver state that the input also chooses.
//
// Input: a 4-byte header, then arrivals.
// - byte 0: bits 0-1 the receive time-out 1000/30/0/-1 ms, bit 2 a write block, bits 3-4 the
//   device name "KT58_2M"/"kt58_2m"/"OTHER"/none, bits 5-7 the meter address
//   1/255/0/256/-1/257/INT32_MAX/INT32_MIN;
// - byte 1: bits 0-5 the block's type (0 to 47, then -1 to -16), bits 6-7 the ratio cache of
//   every address: unfetched / PT 1 and CT 40 / PT 1 without CT / CT 40 without PT;
// - byte 2, the port and the block: bit 0 every write fails, bit 1 every read fails, bit 2 the
//   port was closed, bit 3 no port was ever opened, bit 4 writes fail after the first one,
//   bit 5 an empty tag list, bit 6 no block at all, bit 7 one write takes at most 4 bytes;
// - byte 3, the port's reads: bits 0-5 reads fail once 4 times that many bytes were read (0:
//   never), bits 6-7 how many reads answer with nothing although bytes are queued;
// - then arrivals, each a delay byte (10 ms units after the arrival before it, the first after
//   the start of the poll), a 16-bit length (high byte first) and that many bytes (cut at the
//   end of the input).
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol_test {

// kHeaderSize: the header bytes before the arrivals.
constexpr size_t kHeaderSize = 4;

// Header bits of byte 0: a read block of "KT58_2M" at meter 1 has none of these.
constexpr uint8_t kWriteBlock = 0x04;
constexpr uint8_t kNameBits = 0x18;
constexpr uint8_t kAddressBits = 0xE0;
constexpr uint8_t kMeter255 = 0x20;  // address choice 1: meter 255
// Byte 1: the type bits and the ratio cache choices.
constexpr uint8_t kTypeBits = 0x3F;
constexpr uint8_t kCacheBoth = 0x40;
constexpr uint8_t kCachePtOnly = 0x80;
constexpr uint8_t kCacheCtOnly = 0xC0;
// Byte 2: the port's failure switches and the block's shape.
constexpr uint8_t kFailWrite = 0x01;
constexpr uint8_t kFailRead = 0x02;
constexpr uint8_t kClosedPort = 0x04;
constexpr uint8_t kNoPort = 0x08;
constexpr uint8_t kFailSecondWrite = 0x10;
constexpr uint8_t kEmptyTagList = 0x20;
constexpr uint8_t kNullBlock = 0x40;
constexpr uint8_t kShortWrites = 0x80;
// Byte 3: the read faults.
constexpr uint8_t kFailReadAfterBits = 0x3F;
constexpr uint8_t kEmptyReadBits = 0xC0;

// RunReadCycleInput: polls once; false, with the broken rule on stderr, when the outcome
// breaks one of the rules every host relies on.
bool RunReadCycleInput(const uint8_t* data, size_t size);

}  // namespace protocol_test

// LLVMFuzzerTestOneInput: the libFuzzer entry; aborts when RunReadCycleInput finds a fault.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
