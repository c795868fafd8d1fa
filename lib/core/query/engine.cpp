// The engine record and column resolution.
#include "core/query/engine.h"

#include <cstring>

extern "C" {

kelva_status_t engine_init(engine* eng, const block_provider* provider) {
  if (eng == nullptr || provider == nullptr) return KELVA_ERR_PARAM;
  eng->provider = provider;
  // Any cache must be attached after this call, which clears both pointers; while cache is null,
  // column_summary_get succeeds but yields no index.
  eng->cache = nullptr;
  eng->rows = nullptr;
  return KELVA_OK;
}

kelva_status_t engine_resolve_column(const engine* eng, const char* name, uint32_t* col) {
  if (eng == nullptr || eng->provider == nullptr || name == nullptr || col == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const block_provider& provider = *eng->provider;
  if (provider.num_cols == 0 || provider.columns == nullptr) return KELVA_ERR_NOTFOUND;
  // Caps the search so that a column number found here stays a valid index into col_epsilon, even
  // when num_cols is larger.
  const uint32_t cols =
      provider.num_cols < KELVA_MAX_COLUMNS ? provider.num_cols : KELVA_MAX_COLUMNS;
  for (uint32_t c = 0; c < cols; ++c) {
    // The terminator is compared too, so "temp" does not match "temperature".
    if (std::strncmp(name, provider.columns[c].name, KELVA_MAX_NAME_LEN) == 0) {
      *col = c;
      return KELVA_OK;
    }
  }
  return KELVA_ERR_NOTFOUND;
}

}  // extern "C"
