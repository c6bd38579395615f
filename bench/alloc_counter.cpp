// Counting replacements of the process's allocation functions. They forward to glibc's own
// entry points (__libc_malloc and friends), so the memory is the same allocator's whatever
// function frees it; the counter is a plain word because the benchmark runs one thread.
// Under the sanitizers the runtime owns these symbols, so nothing is replaced there.
#include "bench/alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <new>

namespace {
bool g_armed = false;
uint64_t g_count = 0;

inline void Note() {
  if (g_armed) ++g_count;
}
}  // namespace

namespace bench {
void ArmAllocCounter() { g_armed = true; }
void DisarmAllocCounter() { g_armed = false; }
uint64_t CountedAllocations() { return g_count; }
}  // namespace bench

#if KT58_BENCH_COUNT_ALLOCS

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
  Note();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Note();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  Note();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
void* memalign(size_t alignment, size_t size) {
  Note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Note();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
}  // extern "C"

// The C++ allocation functions: the plain and aligned forms, throwing and not; the other
// library forms (arrays, sized deletes) forward to these.
void* operator new(size_t size) {
  void* pointer = malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  void* pointer = memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void operator delete(void* pointer) noexcept { free(pointer); }
void operator delete[](void* pointer) noexcept { free(pointer); }
void operator delete(void* pointer, size_t) noexcept { free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { free(pointer); }

namespace bench {
// AllocCounterAvailable: the replacements are in use when an armed malloc and an armed new
// are both counted (called through volatile pointers, so the compiler cannot drop them).
bool AllocCounterAvailable() {
  static const bool counting = [] {
    void* (*volatile allocate)(size_t) = malloc;
    void* (*volatile allocateNew)(size_t) = ::operator new;
    const uint64_t before = g_count;
    ArmAllocCounter();
    void* a = allocate(24);
    void* b = allocateNew(24);
    DisarmAllocCounter();
    free(a);
    ::operator delete(b);
    return g_count - before == 2;
  }();
  return counting;
}
}  // namespace bench

#else

namespace bench {
bool AllocCounterAvailable() { return false; }
}  // namespace bench

#endif
