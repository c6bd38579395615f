// The device library update's fuzz target: the input is the whole library file; the update
// runs over it in memory, and the file afterwards, the log and the message boxes are compared
// with a plain model of the update.
#pragma once

#include <cstddef>
#include <cstdint>

namespace regtest {

// RunLibraryUpdateInput: one update of a library holding the bytes; false, with the
// difference on stderr, when the outcome is not the model's.
bool RunLibraryUpdateInput(const uint8_t* data, size_t size);

}  // namespace regtest

// LLVMFuzzerTestOneInput: the libFuzzer entry; aborts when the outcome is not the model's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
