/*
 * Writes new content beside a file and swaps it in by rename. The atomic_file record carries the
 * state between calls: open settles the target, creates the temporary file and fills the stream
 * and both names, the caller writes to the stream, commit or abandon takes the stream away, and
 * free releases the names. The names outlive the stream because commit's messages and abandon's
 * unlink still need them. A failed open has already released what it took, while a failed commit
 * still needs the free.
 */
#include "adapters/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "adapters/last_error.h"
#include "core/common.h"

namespace {

constexpr int kNameAttempts = 64;
constexpr size_t kRandomChars = 6;
constexpr char kTempInfix[] = ".tmp-";

std::atomic<uint64_t> name_counter{0};

// The SplitMix64 step: its additions, shifts and odd multiplications are all reversible modulo
// 2^64, so different inputs give different outputs.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Different in every process, thread and call, so concurrent writers never pick one name.
uint64_t name_seed(const void* address) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Relaxed order is enough: the counter orders no other memory, it just has to give out distinct
  // numbers.
  const uint64_t counter = name_counter.fetch_add(1, std::memory_order_relaxed);
  return mix(static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
             (static_cast<uint64_t>(getpid()) << 44) ^ reinterpret_cast<uintptr_t>(address) ^
             mix(counter));
}

char* copy_text(const char* text, size_t length) {
  char* const copy = static_cast<char*>(kelva::mem_alloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Where the file goes: the path itself, or the target of a symbolic link, so that writing
// through a link replaces the file it points at and not the link.
kelva_status_t final_path(const char* path, char** out) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    // realpath needs an existing target, so a dangling link is refused here rather than replaced
    // by a file.
    char* const target = realpath(path, nullptr);
    if (target == nullptr) {
      return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot follow the link '%s'", path);
    }
    *out = target;
  } else {
    *out = copy_text(path, std::strlen(path));
    if (*out == nullptr) return kelva_fail(KELVA_ERR_MEMORY, "out of memory for the path");
  }
  // A missing target is fine, as commit then creates it. On the failures below *out stays set, and
  // atomic_file_open releases it through file->path.
  if (stat(*out, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return kelva_fail(KELVA_ERR_IO, "'%s' exists and is not a regular file", *out);
    }
  } else if (errno != ENOENT) {
    return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot write '%s'", *out);
  }
  return KELVA_OK;
}

// Makes the rename itself durable. Some file systems cannot sync a directory (EINVAL);
// there is nothing more to do on those.
kelva_status_t sync_directory(const char* path) {
  const char* const slash = std::strrchr(path, '/');
  char* dir;
  if (slash == nullptr) {
    dir = copy_text(".", 1);
  } else {
    // The root keeps its slash: "/a" gives "/", while "data/a" gives "data".
    dir = copy_text(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  }
  if (dir == nullptr) return kelva_fail(KELVA_ERR_MEMORY, "out of memory for the directory name");
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (fsync(fd) != 0) err = errno;
    close(fd);
  }
  kelva_status_t status = KELVA_OK;
  if (err != 0 && err != EINVAL) {
    // The rename has already happened, so this failure means the new content is at the path but
    // may not survive a crash.
    status = kelva_fail_errno(KELVA_ERR_IO, err,
                              "'%s' is in place but its directory '%s' "
                              "could not be synced",
                              path, dir);
  }
  kelva::mem_free(dir);
  return status;
}

kelva_status_t fail_commit(atomic_file* file, int err, const char* what) {
  // A zero err means that no system reason is known, so the message goes without one.
  if (err != 0) {
    kelva_fail_errno(KELVA_ERR_IO, err, "cannot %s '%s'", what, file->temp_path);
  } else {
    kelva_fail(KELVA_ERR_IO, "cannot %s '%s'", what, file->temp_path);
  }
  kelva_fail_append("; '%s' is unchanged and what was written stays in '%s'", file->path,
                    file->temp_path);
  return KELVA_ERR_IO;
}

}  // namespace

extern "C" {

kelva_status_t atomic_file_open(atomic_file* file, const char* path) {
  if (file == nullptr || path == nullptr) return kelva_fail(KELVA_ERR_PARAM, "path is NULL");
  // Clearing first lets the failure paths call atomic_file_free before both names are set. Names
  // from an earlier use must be freed beforehand, as they are overwritten here.
  std::memset(file, 0, sizeof *file);
  if (path[0] == '\0') return kelva_fail(KELVA_ERR_PARAM, "path is empty");
  kelva_status_t status = final_path(path, &file->path);
  if (status != KELVA_OK) {
    atomic_file_free(file);
    return status;
  }
  const size_t length = std::strlen(file->path);
  // sizeof kTempInfix counts its terminator, which leaves room for the final one: "data/x" takes 6
  // + 6 + 6 = 18 bytes for 17 characters.
  file->temp_path = static_cast<char*>(kelva::mem_alloc(length + sizeof kTempInfix + kRandomChars));
  if (file->temp_path == nullptr) {
    atomic_file_free(file);
    return kelva_fail(KELVA_ERR_MEMORY, "out of memory for the temporary file's name");
  }
  std::memcpy(file->temp_path, file->path, length);
  std::memcpy(file->temp_path + length, kTempInfix, sizeof kTempInfix - 1);
  char* const random = file->temp_path + length + sizeof kTempInfix - 1;
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    uint64_t bits = name_seed(file);
    // Takes base-62 digits, lowest first: bits = 125 gives 'b' (125 % 62 = 1), then 'c' (2), then
    // four times 'a'.
    for (size_t i = 0; i < kRandomChars; ++i, bits /= 62) random[i] = kAlphabet[bits % 62];
    random[kRandomChars] = '\0';
    // O_EXCL refuses a name that exists, so no other writer's file is opened; that case alone is
    // retried with a new seed.
    fd = open(file->temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = fd < 0 ? errno : 0;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    kelva_fail_errno(KELVA_ERR_IO, err, "cannot create a temporary file beside '%s' ('%s')",
                     file->path, file->temp_path);
    atomic_file_free(file);
    return KELVA_ERR_IO;
  }
  file->stream = fdopen(fd, "wb");
  if (file->stream == nullptr) {
    // Saved before close and unlink can change errno. Without a stream the descriptor has no other
    // owner and is closed by hand.
    err = errno;
    close(fd);
    unlink(file->temp_path);
    kelva_fail_errno(KELVA_ERR_IO, err, "cannot open a stream on '%s'", file->temp_path);
    atomic_file_free(file);
    return KELVA_ERR_IO;
  }
  return KELVA_OK;
}

kelva_status_t atomic_file_commit(atomic_file* file) {
  if (file == nullptr || file->stream == nullptr) {
    return kelva_fail(KELVA_ERR_PARAM, "no file is open for writing");
  }
  FILE* const stream = file->stream;
  // Taken out of the record at once, so a later abandon cannot close it twice and a second commit
  // is refused.
  file->stream = nullptr;
  // ferror may report an earlier failed write while fflush succeeds; a stale errno would then be
  // given as the reason.
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream)) {
    const int err = errno;
    std::fclose(stream);
    return fail_commit(file, err, "write");
  }
  // fflush only reaches the kernel. The data must be on disk before the rename, or a crash could
  // leave the path naming an incomplete file.
  if (fsync(fileno(stream)) != 0) {
    const int err = errno;
    std::fclose(stream);
    return fail_commit(file, err, "sync");
  }
  if (std::fclose(stream) != 0) return fail_commit(file, errno, "close");
  if (std::rename(file->temp_path, file->path) != 0) {
    const int err = errno;
    kelva_fail_errno(KELVA_ERR_IO, err, "cannot rename '%s' to '%s'", file->temp_path, file->path);
    kelva_fail_append("; '%s' is unchanged and the complete file stays in '%s'", file->path,
                      file->temp_path);
    return KELVA_ERR_IO;
  }
  return sync_directory(file->path);
}

void atomic_file_abandon(atomic_file* file, bool remove) {
  if (file == nullptr) return;
  if (file->stream != nullptr) {
    std::fclose(file->stream);
    file->stream = nullptr;
  }
  if (remove && file->temp_path != nullptr) unlink(file->temp_path);
}

// Leaves the stream alone, so commit or abandon must come first.
void atomic_file_free(atomic_file* file) {
  if (file == nullptr) return;
  kelva::mem_free(file->path);
  kelva::mem_free(file->temp_path);
  file->path = nullptr;
  file->temp_path = nullptr;
}

}  // extern "C"
