// The allocation wrapper and its fault hook.
#include "core/common.h"

#include <cstdlib>

namespace kelva {

namespace {

#ifdef KELVA_ALLOC_HOOK
thread_local uint64_t fail_at = 0;
thread_local uint64_t allocations = 0;

// Counts the allocation and tells whether it is the one to fail.
bool inject_failure() {
  ++allocations;
  if (fail_at == 0 || allocations != fail_at) return false;
  fail_at = 0;
  return true;
}
#else
bool inject_failure() { return false; }
#endif

}  // namespace

void* mem_alloc(size_t bytes) {
  if (inject_failure()) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* mem_calloc(size_t count, size_t size) {
  if (inject_failure()) return nullptr;
  if (count == 0 || size == 0) return std::calloc(1, 1);
  return std::calloc(count, size);
}

void* mem_realloc(void* p, size_t bytes) {
  if (inject_failure()) return nullptr;
  return std::realloc(p, bytes == 0 ? 1 : bytes);
}

void mem_free(void* p) { std::free(p); }

#ifdef KELVA_ALLOC_HOOK
void alloc_fail_at(uint64_t k) {
  fail_at = k;
  allocations = 0;
}

uint64_t alloc_count() { return allocations; }
#else
void alloc_fail_at(uint64_t) {}
uint64_t alloc_count() { return 0; }
#endif

}  // namespace kelva
