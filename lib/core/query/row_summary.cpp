// Row summaries; see row_summary.h.
#include "core/query/row_summary.h"

#include "core/common.h"

extern "C" {

// Lets the codec reduce the rows in place where it can, and otherwise reads them through the
// cursor into scratch and reduces them there.
kelva_status_t engine_row_cursor_summary(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                         double* scratch, row_summary* out) {
  if (cursor == nullptr || out == nullptr || first > last || last >= cursor->num_rows) {
    return KELVA_ERR_PARAM;
  }
  if (codec_summarise_rows(cursor, first, last, out)) return KELVA_OK;
  // Checked only after the codec has declined, so rows reduced in place need no scratch.
  if (scratch == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(engine_row_cursor_read(cursor, first, last, scratch));
  kelva::summarise(
      last - first + 1, [&](uint32_t i) { return scratch[i]; }, out);
  return KELVA_OK;
}

}  // extern "C"
