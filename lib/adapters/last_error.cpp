#include "adapters/last_error.h"

#include <cstdio>
#include <cstring>

namespace {

// Trivially constructed, so no thread pays for it before its first failure.
thread_local kelva_error_t last_error = {KELVA_OK, {0}};

// Appends text after the first `used` bytes of the message, cutting it to fit.
void append(size_t used, const char* text) {
  const size_t room = sizeof last_error.message;
  if (used >= room - 1) return;
  std::snprintf(last_error.message + used, room - used, "%s", text);
}

}  // namespace

extern "C" {

kelva_status_t kelva_fail_v(kelva_status_t status, const char* format, va_list args) {
  last_error.status = status;
  const int written = std::vsnprintf(last_error.message, sizeof last_error.message, format, args);
  if (written < 0) {
    std::snprintf(last_error.message, sizeof last_error.message, "%s", kelva_status_str(status));
  }
  return status;
}

kelva_status_t kelva_fail(kelva_status_t status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kelva_fail_v(status, format, args);
  va_end(args);
  return status;
}

kelva_status_t kelva_fail_errno(kelva_status_t status, int err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kelva_fail_v(status, format, args);
  va_end(args);
  char reason[128];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(err, reason, sizeof reason);
  const size_t used = std::strlen(last_error.message);
  append(used, ": ");
  append(used + 2, text);
  return status;
}

void kelva_fail_append(const char* format, ...) {
  const size_t used = std::strlen(last_error.message);
  const size_t room = sizeof last_error.message;
  if (used >= room - 1) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(last_error.message + used, room - used, format, args);
  va_end(args);
}

kelva_status_t kelva_fail_restate(kelva_status_t status) {
  last_error.status = status;
  return status;
}

const kelva_error_t* kelva_last_error(void) { return &last_error; }

}  // extern "C"
