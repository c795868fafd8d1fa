// Status messages of the public interface.
#include "kelva.h"

namespace {

// Indexed by status + 11, so KELVA_ERR_FULL comes first and KELVA_OK last.
constexpr const char* kMessages[] = {
    "file is full",                    // -11
    "unsupported format version",      // -10
    "data corruption (CRC mismatch)",  // -9
    "not implemented",                 // -8
    "not found",                       // -7
    "query error",                     // -6
    "codec error",                     // -5
    "invalid parameter",               // -4
    "out of memory",                   // -3
    "format error",                    // -2
    "I/O error",                       // -1
    "OK",                              // 0
};
constexpr unsigned kNumMessages = sizeof kMessages / sizeof kMessages[0];
static_assert(kNumMessages == 12);

}  // namespace

extern "C" const char* kelva_status_str(kelva_status_t status) {
  // Unsigned arithmetic: anything below -11 wraps to a large index and falls through.
  const unsigned index = static_cast<unsigned>(static_cast<int>(status)) + 11u;
  return index < kNumMessages ? kMessages[index] : "unknown error";
}
