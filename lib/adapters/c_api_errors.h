// Messages for the failures of the reading side of the public interface: why a path is not
// an open-able data file, which columns a file has when a name is unknown, and what a query
// found instead of rows. Each records the last error and returns the status it reports.
#ifndef KELVA_ADAPTERS_C_API_ERRORS_H
#define KELVA_ADAPTERS_C_API_ERRORS_H

#include <cstddef>
#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// Looks at path again to say why it could not be opened as a data file: the system's reason
// (KELVA_ERR_IO), not a data file or cut short (KELVA_ERR_FORMAT), an unsupported version
// (KELVA_ERR_VERSION), or a damaged header or footer (the format reader's status).
kelva_status_t kelva_fail_open(const char* path);

// "[t_start, t_end]", "unbounded" for a 0 bound.
void kelva_describe_window(int64_t t_start, int64_t t_end, char* out, size_t size);

// "no column named 'x'; the file has: a, b, c" (KELVA_ERR_NOTFOUND).
kelva_status_t kelva_fail_column(const engine* eng, const char* name);

// Describes a failed query on one column (column may be null for the row count): an unknown
// column, an empty or reversed window, or the engine's status with the window. `what` names
// the query ("mean", "count", ...). Returns status.
kelva_status_t kelva_fail_query(const engine* eng, kelva_status_t status, const char* what,
                                const char* column, int64_t t_start, int64_t t_end);

}  // extern "C"

#endif  // KELVA_ADAPTERS_C_API_ERRORS_H
