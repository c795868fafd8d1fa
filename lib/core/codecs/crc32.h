// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and final xor
// 0xFFFFFFFF. Seals every block record of a data file.
#ifndef KELVA_CORE_CODECS_CRC32_H
#define KELVA_CORE_CODECS_CRC32_H

#include <cstddef>
#include <cstdint>

#include "kelva.h"

extern "C" {

// The CRC-32C of the bytes: kelva_crc32c(0, data, length).
uint32_t kelva_crc32c_of(const void* data, size_t length);

// Advances a raw register that is not complemented between calls. Starting from
// 0xFFFFFFFF and complementing at the end gives the CRC-32C of everything fed.
uint32_t kelva_crc32c_update(uint32_t reg, const void* data, size_t length);

// The paths behind kelva_crc32c_update, exposed so that tests can hold them against each other.
// One table lookup per byte: the definition every other path must match.
uint32_t kelva_crc32c_update_bytewise(uint32_t reg, const void* data, size_t length);
// Eight bytes per step with eight tables; portable.
uint32_t kelva_crc32c_update_slice8(uint32_t reg, const void* data, size_t length);
// Nonzero when the processor has a CRC-32C instruction that kelva_crc32c_update uses.
int kelva_crc32c_hw_available(void);
// The instruction path; only call it when kelva_crc32c_hw_available() is nonzero.
uint32_t kelva_crc32c_update_hw(uint32_t reg, const void* data, size_t length);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_CRC32_H
