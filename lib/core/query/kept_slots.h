// Slots that a reader handle fills once per block (or column) and then only reads, shared by
// the threads querying through it: the first thread to build an entry publishes it by one
// exchange, and a thread that loses the race frees its own copy and takes the winner's.
#ifndef KELVA_CORE_QUERY_KEPT_SLOTS_H
#define KELVA_CORE_QUERY_KEPT_SLOTS_H

#include <atomic>
#include <cstdint>
#include <new>

#include "core/common.h"

namespace kelva {

// n empty slots from mem_alloc (freed with mem_free), or null when memory runs out.
template <typename T>
std::atomic<T*>* kept_slots_new(uint32_t n) {
  void* const raw = mem_alloc(sizeof(std::atomic<T*>) * n);
  if (raw == nullptr) return nullptr;
  std::atomic<T*>* const slots = static_cast<std::atomic<T*>*>(raw);
  for (uint32_t i = 0; i < n; ++i) new (slots + i) std::atomic<T*>(nullptr);
  return slots;
}

// Publishes made (from mem_alloc) into an empty slot: true; or, when another thread published
// first, frees made: false (the slot then holds theirs).
template <typename T>
bool kept_slot_publish(std::atomic<T*>* slot, T* made) {
  T* expected = nullptr;
  if (slot->compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return true;
  mem_free(made);
  return false;
}

}  // namespace kelva

#endif  // KELVA_CORE_QUERY_KEPT_SLOTS_H
