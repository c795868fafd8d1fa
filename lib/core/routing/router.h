// Codec router: picks the codec of a column once per file from a sample of its first block,
// trying the cheapest candidates first (run-length, fitted segments, decimal, quantisation)
// and falling back to raw values with statistics.
#ifndef KELVA_CORE_ROUTING_ROUTER_H
#define KELVA_CORE_ROUTING_ROUTER_H

#include <cstdint>

#include "kelva.h"

extern "C" {

// Sample sizes: the distinct-value count looks at up to 10 000 values, the segment trials,
// the decimal test and the quantisation range at up to 256.
#define KELVA_ROUTER_UNIQUE_SAMPLE 10000
#define KELVA_ROUTER_TRIAL_SAMPLE 256

// Chooses one of KELVA_CODEC_PLA_LINEAR, _PLA_CHEB3, _RAW_STATS, _RLE, _DECIMAL, _QUANT8 or
// _QUANT16 for the values under error bound eps (eps not above 0, or NaN, means none was
// given: no quantisation, and segment trials use the segment codec's own bound).
// KELVA_ERR_PARAM for null pointers; otherwise KELVA_OK.
kelva_status_t router_select(const double* values, uint64_t count, uint32_t* codec, double eps);

}  // extern "C"

#endif  // KELVA_CORE_ROUTING_ROUTER_H
