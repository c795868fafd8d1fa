// Shared by the fuzz targets: an assertion that stays on in every build.
#ifndef KELVA_FUZZ_COMMON_H
#define KELVA_FUZZ_COMMON_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_ASSERT(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: FUZZ_ASSERT(%s) failed\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

#endif  // KELVA_FUZZ_COMMON_H
