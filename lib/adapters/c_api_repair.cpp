// kelva_repair: a complete data file rebuilt from the intact blocks of a damaged or unfinished
// one, written like every file of the library (temporary file, then rename into place).
#include <errno.h>
#include <inttypes.h>

#include <cstdio>
#include <memory>

#include "adapters/atomic_file.h"
#include "adapters/file_io.h"
#include "adapters/last_error.h"
#include "core/common.h"
#include "core/repair.h"
#include "kelva.h"

namespace {

// Runs a repair in two stages: the source is opened and its blocks are planned before any output
// exists, then the plan is written to an atomic file that is committed on success or abandoned on
// failure. The source stream, its cell and the plan stay alive throughout, because writing still
// draws on them. Failures leave a message naming the path concerned, and the status goes back to
// the caller.
struct FileCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};

// Returns the status it was given, so callers can return its result directly or call it just for
// the message.
kelva_status_t describe_source_failure(const char* path, kelva_status_t status) {
  switch (status) {
    case KELVA_ERR_FORMAT:
      return kelva_fail(status,
                        "'%s' cannot be repaired: it does not begin with the header of a data "
                        "file",
                        path);
    case KELVA_ERR_VERSION:
      return kelva_fail(status, "'%s' cannot be repaired: its format version is not %u to %u", path,
                        unsigned{kelva::kMinFormatVersion}, unsigned{kelva::kMaxFormatVersion});
    case KELVA_ERR_MEMORY:
      return kelva_fail(status, "out of memory repairing '%s'", path);
    default:
      return kelva_fail(status, "cannot read '%s': %s", path, kelva_status_str(status));
  }
}

}  // namespace

extern "C" {

kelva_status_t kelva_repair(const char* src_path, const char* dst_path, uint32_t* blocks_kept,
                            uint64_t* rows_kept) {
  if (src_path == nullptr || dst_path == nullptr) {
    return kelva_fail(KELVA_ERR_PARAM, "%s is NULL", src_path == nullptr ? "src_path" : "dst_path");
  }
  std::unique_ptr<FILE, FileCloser> stream(std::fopen(src_path, "rb"));
  if (!stream) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open '%s'", src_path);
  // The source keeps using this cell through its address, so it must outlive repair_write.
  file_io_cell cell = stream.get();
  const uint64_t size = file_io_size(cell);
  kelva::HeapArray<repair_source> source = kelva::make_heap_array<repair_source>(1);
  kelva::HeapArray<repair_plan> plan = kelva::make_heap_array<repair_plan>(1);
  if (!source || !plan)
    return kelva_fail(KELVA_ERR_MEMORY, "out of memory repairing '%s'", src_path);
  kelva_status_t status = repair_open(source.get(), file_io_read, file_io_seek, &cell, size);
  if (status != KELVA_OK) return describe_source_failure(src_path, status);
  status = repair_plan_blocks(source.get(), plan.get());
  if (status != KELVA_OK) return describe_source_failure(src_path, status);

  // Opened only once the plan exists, so an unreadable source creates no temporary file.
  atomic_file out;
  KELVA_TRY(atomic_file_open(&out, dst_path));
  // Cleared so that a write failure does not report an error left by an earlier call.
  errno = 0;
  status = repair_write(source.get(), plan.get(), file_io_write, &out.stream);
  if (status != KELVA_OK) {
    // KELVA_ERR_IO can come from either side; the output stream's error flag tells a failed write
    // from a failed read.
    if (status == KELVA_ERR_IO && std::ferror(out.stream)) {
      kelva_fail_errno(status, errno, "cannot write '%s'", out.temp_path);
    } else {
      describe_source_failure(src_path, status);
    }
    // Must precede atomic_file_free, since the message uses out.path.
    kelva_fail_append("; '%s' is unchanged", out.path);
    atomic_file_abandon(&out, true);
    atomic_file_free(&out);
    return status;
  }
  status = atomic_file_commit(&out);
  atomic_file_free(&out);
  if (status != KELVA_OK) return status;
  // Counts are stored only after the commit, so a failed repair leaves the caller's variables
  // untouched.
  if (blocks_kept != nullptr) *blocks_kept = plan[0].num_blocks;
  if (rows_kept != nullptr) *rows_kept = plan[0].total_rows;
  return KELVA_OK;
}

}  // extern "C"
