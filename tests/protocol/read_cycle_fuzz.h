// The read cycle's fuzz target: one poll of a tag list against whatever bytes the meter sends.
//
// Input: byte 0 selects the case (bits 0-1 the receive time-out 1000/30/0/-1 ms, bit 2 a
// write block, bit 3 type 29, bit 4 ratios already cached, bits 5-6 the device name
// "KT58_2M"/"kt58_2m"/"OTHER"/none, bit 7 meter 255 instead of 1); then arrivals, each a delay
// byte (10 ms units after the arrival before it, the first after the start of the poll), a
// 16-bit length (high byte first) and that many bytes (cut at the end of the input).
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol_test {

// RunReadCycleInput: polls once; false when a tag got anything but status 0 or a value.
bool RunReadCycleInput(const uint8_t* data, size_t size);

}  // namespace protocol_test

// LLVMFuzzerTestOneInput: the libFuzzer entry; aborts when RunReadCycleInput finds a fault.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
