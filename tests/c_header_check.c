/* Compiled as C99: the public header must be plain C. The function reports what C sees of
 * the public records so a C++ test can compare it with the C++ view. */
#include <stddef.h>

#include "kelva.h"

size_t kelva_c_view(int what) {
  switch (what) {
    case 0:
      return sizeof(kelva_opts_t);
    case 1:
      return sizeof(kelva_result_t);
    case 2:
      return sizeof(kelva_file_info_t);
    case 3:
      return sizeof(kelva_store_opts_t);
    case 4:
      return offsetof(kelva_opts_t, col_skip);
    case 5:
      return offsetof(kelva_file_info_t, col_compressed_bytes);
    case 6:
      return sizeof(kelva_status_t);
    case 7:
      return sizeof(kelva_coltype_t);
    case 8:
      return sizeof(kelva_cmp_t);
    case 10:
      return sizeof(kelva_opts_ex_t);
    case 11:
      return offsetof(kelva_opts_ex_t, opts);
    default:
      return kelva_status_str(KELVA_ERR_CORRUPT)[0] == 'd' &&
             kelva_version() == KELVA_VERSION_NUMBER;
  }
}
