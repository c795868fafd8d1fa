// Scalar numeric kernels: byte shuffle and its inverse, batch evaluation of a cubic
// Chebyshev segment, and the statistics reduction the codecs store in their headers.
// Declared in the public header; this header only brings it in for library modules.
#ifndef KELVA_PLATFORM_SIMD_SCALAR_H
#define KELVA_PLATFORM_SIMD_SCALAR_H

#include "kelva.h"

#endif  // KELVA_PLATFORM_SIMD_SCALAR_H
