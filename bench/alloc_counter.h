// Heap allocation counter of the latency benchmark: malloc, calloc, realloc, the aligned
// allocations and operator new are replaced in the benchmark binary by forwarders to the C
// library's allocator that count the calls made while the counter is armed.
#pragma once

#include <cstdint>

namespace bench {

// AllocCounterAvailable: false in builds where the allocator cannot be replaced (sanitizers).
bool AllocCounterAvailable();

// ArmAllocCounter / DisarmAllocCounter: count allocations between the two calls.
void ArmAllocCounter();
void DisarmAllocCounter();

// CountedAllocations: allocations counted while armed, since the program started.
uint64_t CountedAllocations();

}  // namespace bench
