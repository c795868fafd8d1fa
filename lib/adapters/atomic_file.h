// Replacing a file all at once: bytes go to a temporary file in the same directory, named
// "<path>.tmp-XXXXXX" (six random letters and digits), and only a commit puts them at the
// path: flush, fsync, close, rename over the path, fsync of the directory. Until then the
// path keeps whatever it held, and a reader that has that file open or mapped keeps it.
//
// A temporary file whose commit failed, or whose writer died, stays where it is: it holds
// every byte that reached it, and kelva_repair can rebuild a file from its intact blocks.
#ifndef KELVA_ADAPTERS_ATOMIC_FILE_H
#define KELVA_ADAPTERS_ATOMIC_FILE_H

#include <cstdio>

#include "adapters/file_io.h"
#include "kelva.h"

extern "C" {

struct atomic_file {
  file_io_cell stream;  // the temporary file, open for binary writing; null once closed
  char* path;           // where a commit puts the file (a symbolic link's target)
  char* temp_path;      // the temporary file
};

// Creates the temporary file beside path. Refuses (KELVA_ERR_IO, nothing created) a path
// that exists and is not a regular file, or one whose directory cannot take the file.
// Sets the last error on failure; *file is then empty.
kelva_status_t atomic_file_open(atomic_file* file, const char* path);

// Puts the written bytes at the path. On failure (KELVA_ERR_IO, last error set, naming the
// temporary file) the path is unchanged and the temporary file stays. The stream is closed
// whatever happens; atomic_file_free must still be called.
kelva_status_t atomic_file_commit(atomic_file* file);

// Closes the stream if still open and, when remove is set, deletes the temporary file.
void atomic_file_abandon(atomic_file* file, bool remove);

// Releases the names (after commit or abandon).
void atomic_file_free(atomic_file* file);

}  // extern "C"

#endif  // KELVA_ADAPTERS_ATOMIC_FILE_H
