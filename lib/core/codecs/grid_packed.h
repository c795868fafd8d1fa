// Bit-packed grid frames (layout in grid.h) decoded by a vector kernel where the processor
// has one: the fields unpacked, summed up to the frame's order and mapped to doubles in one
// pass, four rows at a time, every value bit for bit what the portable decoder in grid.cpp
// gives. Banded frames too: fields as in a bit-packed frame, but packed in groups of eight
// (fields [8g, 8g + 8)) of a width each, widths[g] (0 to GRID_MAX_WIDTH); group g starts at
// byte widths[0] + ... + widths[g - 1] (a full group of w bits takes w bytes), a last group
// of m < 8 fields takes ceil(m * w / 8) bytes. A zigzagged banded frame's field f stands
// for ref + unzigzag(f) (unzigzag(f) = (f >> 1) ^ -(f & 1)), not ref + f.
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
  bool zigzag;  // banded frames: fields zigzagged around ref; always false for bit-packed ones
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

// Rows [from, to) of a banded frame, as grid_packed_decode: f->width is unused, f->packed is
// its first group's first byte and f->packed_len the bytes of all its groups, widths[g] the
// width of each group of the frame, which the caller has checked to account for exactly
// packed_len bytes. Nothing past f->avail bytes from f->packed is read.
bool grid_packed_decode_banded(uint8_t mode, double base, double scale, const grid_packed_frame* f,
                               const uint8_t* widths, size_t from, size_t to, double* out);

// The same from group `group` on (row 8 group + order), so that a read need not sum the
// fields before it: sums[0] is the index of the row before (8 group + order - 1), sums[1]
// its difference from the row before it and sums[2] the second difference there (only
// those below the order are read; none for order 0, and sums may be null for group 0,
// whose rows start from the seeds). from >= 8 group + order when group > 0, else false
// with nothing written. marks, when not null, takes the sums as sums[] gives them at every
// group 8 j walked (j >= 1, group < 8 j, 64 j <= to - order: a seek point every 64 rows)
// in marks[3 (j - 1)] to marks[3 (j - 1) + 2], for orders 1 to 3 (order 1: the index, 0, 0).
bool grid_packed_decode_banded_from(uint8_t mode, double base, double scale,
                                    const grid_packed_frame* f, const uint8_t* widths, size_t group,
                                    const uint64_t* sums, size_t from, size_t to, double* out,
                                    uint64_t* marks);

// Turns the vector kernel on or off for the whole process (tests compare it with the
// portable decoder); returns whether this build and processor have it. On by default.
bool grid_packed_use_vector(bool on);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_GRID_PACKED_H
