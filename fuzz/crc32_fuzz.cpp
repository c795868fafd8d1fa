// Every CRC-32C path gives the one-byte-at-a-time register on any bytes, from any starting
// register, and feeding the bytes in two pieces gives the same as feeding them at once.
// Input: 4 bytes of starting register, 2 bytes of split point, then the data.
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/codecs/crc32.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) {
    FUZZ_ASSERT(kelva_crc32c_update(0xFFFFFFFFu, data, size) ==
                kelva_crc32c_update_bytewise(0xFFFFFFFFu, data, size));
    return 0;
  }
  const uint32_t reg = kelva::load_u32_le(data);
  const size_t split_seed = kelva::load_u16_le(data + 4);
  const uint8_t* bytes = data + 6;
  const size_t length = size - 6;
  const size_t split = length == 0 ? 0 : split_seed % (length + 1);

  const uint32_t expected = kelva_crc32c_update_bytewise(reg, bytes, length);
  FUZZ_ASSERT(kelva_crc32c_update_slice8(reg, bytes, length) == expected);
  FUZZ_ASSERT(kelva_crc32c_update(reg, bytes, length) == expected);
  if (kelva_crc32c_hw_available()) {
    FUZZ_ASSERT(kelva_crc32c_update_hw(reg, bytes, length) == expected);
  }
  FUZZ_ASSERT(kelva_crc32c_update(kelva_crc32c_update(reg, bytes, split), bytes + split,
                                  length - split) == expected);
  const uint32_t finished = kelva_crc32c(reg, bytes, length);
  FUZZ_ASSERT(kelva_crc32c(kelva_crc32c(reg, bytes, split), bytes + split, length - split) ==
              finished);
  FUZZ_ASSERT(finished == (length == 0 ? reg : ~kelva_crc32c_update_bytewise(~reg, bytes, length)));
  return 0;
}
