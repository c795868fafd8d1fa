// The per-thread record behind kelva_last_error(). Every public operation that fails sets it
// through kelva_fail, with a message that carries the context a caller needs (the path and
// the system's reason, the column asked for, the counts that did not match).
#ifndef KELVA_ADAPTERS_LAST_ERROR_H
#define KELVA_ADAPTERS_LAST_ERROR_H

#include <cstdarg>

#include "kelva.h"

extern "C" {

// Records status with a printf-style message for this thread and returns status, so a
// failure path reads `return kelva_fail(KELVA_ERR_PARAM, "row has %zu values", n);`.
// Messages are cut to fit the record (511 bytes).
kelva_status_t kelva_fail(kelva_status_t status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// As kelva_fail, with ": " and the system's text for the error number err appended.
kelva_status_t kelva_fail_errno(kelva_status_t status, int err, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends printf-style text to this thread's current message (context an outer layer adds
// to a failure already recorded); the status stays.
void kelva_fail_append(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Gives the failure already recorded on this thread another status, keeping its message
// (an operation that reports every failure of a step it calls under one status); returns it.
kelva_status_t kelva_fail_restate(kelva_status_t status);

// As kelva_fail, taking a va_list.
kelva_status_t kelva_fail_v(kelva_status_t status, const char* format, va_list args);

}  // extern "C"

#endif  // KELVA_ADAPTERS_LAST_ERROR_H
