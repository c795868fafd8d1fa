// Status forwarding and allocation helpers shared by every module.
#ifndef KELVA_CORE_COMMON_H
#define KELVA_CORE_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kelva.h"

#define KELVA_TRY(expr)               \
  do {                                \
    const kelva_status_t s_ = (expr); \
    if (s_ != KELVA_OK) return s_;    \
  } while (0)

namespace kelva {

// Every allocation of the library goes through these two, so that a test build can make
// the k-th one fail (alloc_fail_at) and check that each failure becomes a status. Zero
// bytes still allocate one, so a null result always means failure; mem_free(nullptr) is a
// no-op. Memory from mem_alloc may also be released with std::free.
void* mem_alloc(size_t bytes);
void* mem_calloc(size_t count, size_t size);
// As std::realloc; on failure p is left as it was.
void* mem_realloc(void* p, size_t bytes);
void mem_free(void* p);

// Test builds only (KELVA_ALLOC_HOOK): from now on, allocation number k (1 for the next)
// of this thread fails, once; 0 turns the hook off. alloc_count() is the number of
// allocations this thread asked for since the last alloc_fail_at.
void alloc_fail_at(uint64_t k);
uint64_t alloc_count();

struct FreeDeleter {
  void operator()(void* p) const { mem_free(p); }
};

// An array whose allocation failure the caller turns into a status.
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// Allocates count elements (uninitialised); null on failure or overflow.
template <typename T>
HeapArray<T> make_heap_array(size_t count) {
  if (count > static_cast<size_t>(-1) / sizeof(T)) return HeapArray<T>();
  return HeapArray<T>(static_cast<T*>(mem_alloc(count * sizeof(T))));
}

// As make_heap_array, every byte zero.
template <typename T>
HeapArray<T> make_zeroed_heap_array(size_t count) {
  return HeapArray<T>(static_cast<T*>(mem_calloc(count, sizeof(T))));
}

}  // namespace kelva

#endif  // KELVA_CORE_COMMON_H
