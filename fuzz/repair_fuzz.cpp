// Repairs arbitrary bytes as a damaged data file, through memory callbacks. Nothing may
// crash; whatever comes out is a complete file whose every block reads back with a good
// checksum, holding the blocks and rows the plan counted, and repairing it again changes
// nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common.h"
#include "core/format/reader.h"
#include "core/repair.h"
#include "fuzz_common.h"
#include "kelva.h"

namespace {

using kelva_fuzz::memory_read;
using kelva_fuzz::memory_seek;
using kelva_fuzz::MemorySource;

kelva_status_t memory_write(const void* bytes, uint64_t length, void* user) {
  std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(user);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + length);
  return KELVA_OK;
}

// Repairs data into out; false when the bytes have no usable header.
bool repair(const uint8_t* data, size_t size, std::vector<uint8_t>* out, repair_plan* plan) {
  MemorySource src = {data, size, 0};
  kelva::HeapArray<repair_source> source = kelva::make_heap_array<repair_source>(1);
  FUZZ_ASSERT(source);
  if (repair_open(source.get(), memory_read, memory_seek, &src, size) != KELVA_OK) return false;
  FUZZ_ASSERT(repair_plan_blocks(source.get(), plan) == KELVA_OK);
  FUZZ_ASSERT(plan->num_blocks <= KELVA_MAX_BLOCKS);
  FUZZ_ASSERT(repair_write(source.get(), plan, memory_write, out) == KELVA_OK);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva::HeapArray<repair_plan> plan = kelva::make_heap_array<repair_plan>(1);
  FUZZ_ASSERT(plan);
  std::vector<uint8_t> repaired;
  if (!repair(data, size, &repaired, plan.get())) return 0;

  MemorySource src = {repaired.data(), repaired.size(), 0};
  kelva::HeapArray<fmt_reader> reader = kelva::make_heap_array<fmt_reader>(1);
  FUZZ_ASSERT(reader);
  FUZZ_ASSERT(fmt_reader_open(reader.get(), memory_read, memory_seek, &src, repaired.size()) ==
              KELVA_OK);
  FUZZ_ASSERT(reader[0].num_blocks == plan[0].num_blocks);
  FUZZ_ASSERT(reader[0].total_rows == plan[0].total_rows);
  std::vector<uint8_t> block;
  for (uint32_t b = 0; b < reader[0].num_blocks; ++b) {
    block.resize(reader[0].index[b].size);
    uint32_t length = 0;
    FUZZ_ASSERT(fmt_reader_read_block_raw(reader.get(), b, block.data(), block.size(), &length) ==
                KELVA_OK);
  }

  kelva::HeapArray<repair_plan> again = kelva::make_heap_array<repair_plan>(1);
  FUZZ_ASSERT(again);
  std::vector<uint8_t> twice;
  FUZZ_ASSERT(repair(repaired.data(), repaired.size(), &twice, again.get()));
  FUZZ_ASSERT(twice == repaired);
  return 0;
}
