// Status forwarding and allocation helpers shared by every module.
#ifndef KELVA_CORE_COMMON_H
#define KELVA_CORE_COMMON_H

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "kelva.h"

#define KELVA_TRY(expr)               \
  do {                                \
    const kelva_status_t s_ = (expr); \
    if (s_ != KELVA_OK) return s_;    \
  } while (0)

namespace kelva {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An array from malloc whose allocation failure the caller turns into a status.
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// Allocates count elements (uninitialised); null on failure or overflow. Zero elements
// still allocate one byte so that a null result always means failure.
template <typename T>
HeapArray<T> make_heap_array(size_t count) {
  if (count > static_cast<size_t>(-1) / sizeof(T)) return HeapArray<T>();
  const size_t bytes = count * sizeof(T);
  return HeapArray<T>(static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

}  // namespace kelva

#endif  // KELVA_CORE_COMMON_H
