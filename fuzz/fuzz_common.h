// Shared by the fuzz targets: an assertion that stays on in every build, a byte source for
// the read callbacks and a scratch file that holds the input for the file-opening paths.
#ifndef KELVA_FUZZ_COMMON_H
#define KELVA_FUZZ_COMMON_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelva.h"

#define FUZZ_ASSERT(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: FUZZ_ASSERT(%s) failed\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace kelva_fuzz {

// Bytes in memory served through the read and seek callbacks.
struct MemorySource {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
};

inline kelva_status_t memory_read(void* buffer, uint64_t length, void* user) {
  MemorySource* src = static_cast<MemorySource*>(user);
  if (src->position > src->size || length > src->size - src->position) return KELVA_ERR_IO;
  if (length != 0) std::memcpy(buffer, src->data + src->position, length);
  src->position += length;
  return KELVA_OK;
}

inline kelva_status_t memory_seek(int64_t offset, int whence, void* user) {
  MemorySource* src = static_cast<MemorySource*>(user);
  if (whence != 0 || offset < 0 || static_cast<uint64_t>(offset) > src->size) return KELVA_ERR_IO;
  src->position = static_cast<uint64_t>(offset);
  return KELVA_OK;
}

// One scratch file per process and target, rewritten for every input, removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const char* target) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = std::string(dir) + "/kelva_" + target + "_" + std::to_string(getpid()) + ".kelva";
  }
  ~ScratchFile() { unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const char* path() const { return path_.c_str(); }

  void write(const uint8_t* data, size_t size) const {
    const int fd = open(path(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_ASSERT(fd >= 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      FUZZ_ASSERT(n > 0);
      done += static_cast<size_t>(n);
    }
    close(fd);
  }

 private:
  std::string path_;
};

}  // namespace kelva_fuzz

#endif  // KELVA_FUZZ_COMMON_H
