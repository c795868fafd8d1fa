// Bit-packed grid frames (layout in grid.h) decoded by a vector kernel where the processor
// has one: the fields unpacked, summed up to the frame's order and mapped to doubles in one
// pass, four rows at a time, every value bit for bit what the portable decoder in grid.cpp
// gives.
#ifndef KELVA_CORE_CODECS_GRID_PACKED_H
#define KELVA_CORE_CODECS_GRID_PACKED_H

#include <cstddef>
#include <cstdint>

extern "C" {

// A bit-packed frame's head as read from the payload, and where its fields lie.
struct grid_packed_frame {
  unsigned order;    // 0 to 3
  unsigned width;    // 0 to GRID_MAX_WIDTH
  uint64_t seed[3];  // q[0], q[1] - q[0], the second difference at row 2 (0 past the order)
  uint64_t ref;
  const uint8_t* packed;
  size_t packed_len;  // bytes of its fields
  size_t avail;       // bytes from packed to the payload's end
};

// Rows [from, to) of a frame (from < to <= its rows) on the grid of the given mode (base and
// scale: the step grid's base and step, the decimal grid's power of ten) into
// out[0, to - from). False, with nothing written, when this build or processor has no
// vector kernel or it is turned off: the caller then decodes the frame itself.
bool grid_packed_decode(uint8_t mode, double base, double scale, const grid_packed_frame* f,
                        size_t from, size_t to, double* out);

// Turns the vector kernel on or off for the whole process (tests compare it with the
// portable decoder); returns whether this build and processor have it. On by default.
bool grid_packed_use_vector(bool on);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_GRID_PACKED_H
