// Entropy-coded grid frames: the grid indices of a block (grid.h) reduced to differences of
// one order and coded with range asymmetric numeral systems (rANS) over one frequency table
// for the block, each frame its own coded stream, so that frames still decode on their own.
//
// After the grid header (whose mode byte has GRID_CODED_FLAG set) the payload holds
//
//   section := head:u8 origin:zigzag-varint mult:varint S:varint freq:varint[S] frame*
//   head    := (11 - scale_bits) << 3 | order        scale_bits 8 to 11, order 0 to 7
//   frame   := B:varint body[B]
//   body    := (empty) | state0:u32 state1:u32 renorm-bytes ... extra-bits reversed
//
// Indices are q = origin + mult * u (wrapping), origin the block's first index and mult the
// largest common divisor of every index's distance from it. The row i of a frame (i from 0)
// contributes one field: the difference of order min(i, order) of u at that row, taken
// within the frame (so field 0 is u itself, field 1 the first difference ...). A field maps
// to z = zigzag(field) and z to a symbol: z itself below 16, else a class of its bit length
// b (5 to 64) and the bit below the top one, symbol 16 + 2 * (b - 5) + that bit, followed by
// the b - 2 bits under it as extra bits. Symbols are at most GRID_CODED_SYMBOLS.
//
// The table lists the quantised frequency of symbols 0 to S - 1 (0: absent), summing to
// 2^scale_bits (fewer bits for blocks of few rows, whose tables then take fewer bytes). A
// frame's symbols are coded in reverse, even rows by one state and odd rows by another (so
// that decoding the two overlaps), each from 2^23 and kept in [2^23, 2^31) by moving whole
// bytes out into one stream; the decoder reads the final states (little endian), then the
// bytes it needs, forward. An empty body stands for both states at 2^23 and no bytes (every
// symbol of probability one). Extra bits are written least significant first,
// the fields in row order, into bytes that follow the coded bytes in reverse, so that the
// decoder reads them backwards from the body's end.
#ifndef KELVA_CORE_CODECS_ENTROPY_H
#define KELVA_CORE_CODECS_ENTROPY_H

#include <cstddef>
#include <cstdint>

#define GRID_CODED_FLAG 0x80u
#define GRID_CODED_MAX_ORDER 7
#define GRID_CODED_SYMBOLS 136
#define GRID_CODED_SCALE_BITS 11  // the most
#define GRID_CODED_MIN_SCALE_BITS 8
#define GRID_CODED_SCALE (1u << GRID_CODED_SCALE_BITS)

extern "C" {

// The section's table and difference order, as read from a payload.
struct grid_coded_section {
  unsigned order;
  unsigned scale_bits;
  uint64_t origin;
  uint64_t mult;
  uint16_t freq[GRID_CODED_SYMBOLS];
  uint16_t cum[GRID_CODED_SYMBOLS];
  const uint8_t* frames;  // the first frame
};

// One frame's body.
struct grid_coded_frame {
  const uint8_t* body;
  size_t length;
  const uint8_t* next;  // just past the frame
};

// Reads the section at p (just past the grid header); false when it is malformed (a head
// byte outside its grammar, too many symbols, frequencies not summing to the scale).
bool grid_coded_read_section(const uint8_t* p, const uint8_t* end, grid_coded_section* out);

// Reads the frame at p; false when its length runs past end or its state is out of range.
bool grid_coded_read_frame(const uint8_t* p, const uint8_t* end, grid_coded_frame* out);

// What decoding looks a state's slot up in, with the section's order, scale, origin and
// multiplier. Wide: an entry a slot of the section's scale (its symbol, the symbol's
// frequency and the slot's distance from the symbol's first slot), one load a row, for
// decoding many rows. Narrow: the symbol of each slot and an entry a symbol, quicker to
// build, and fewer cache lines to bring in, for decoding a few. The entries lie outside the
// table, so that a built table can be kept and shared read-only by every copy of it.
struct grid_coded_table {
  unsigned order;
  unsigned scale_bits;
  uint64_t origin;
  uint64_t mult;
  const uint32_t* entry;  // null: not built
  const uint8_t* symbol;  // narrow tables only; null for a wide one
};

// Room for building either kind of table.
struct grid_coded_table_space {
  uint32_t entry[GRID_CODED_SCALE];
  uint8_t symbol[GRID_CODED_SCALE];
};

// The section's order, scale, origin and multiplier into table, its entries left unbuilt.
void grid_coded_table_params(const grid_coded_section* section, grid_coded_table* table);

// Builds a table into entry (1 << scale_bits entries when wide, GRID_CODED_SYMBOLS when
// narrow) and, for a narrow table, symbol (1 << scale_bits bytes; null asks for a wide one).
void grid_coded_table_build(const grid_coded_section* section, uint32_t* entry, uint8_t* symbol,
                            grid_coded_table* table);

// Grid indices of rows [0, to) of a frame into q. Any body decodes to some indices.
void grid_coded_indices(const grid_coded_table* table, const grid_coded_frame* frame, size_t to,
                        int64_t* q);

// Seek points: where the decoding of a frame stands before rows 64, 128 and 192 (both
// states, the coded bytes and extra bits read, the differences summed so far), recorded by
// one decoding of the frame, so that a later read of rows from there on starts there.
#define GRID_CODED_SEEK_ROWS 64
#define GRID_CODED_SEEKS_PER_FRAME 3

// Bytes the seek points of one frame take at a table's order: 3 * (16 + 8 * order).
size_t grid_coded_seek_size(unsigned order);

// Decodes the first k rows of a frame once and records its seek points below row k into
// seeks (grid_coded_seek_size(table->order) bytes).
void grid_coded_seek_build(const grid_coded_table* table, const grid_coded_frame* frame, size_t k,
                           uint64_t* seeks);

// As grid_coded_indices for rows [0, k) of a frame, recording its seek points below row k
// into seeks on the way, as grid_coded_seek_build does.
void grid_coded_indices_record(const grid_coded_table* table, const grid_coded_frame* frame,
                               size_t k, int64_t* q, uint64_t* seeks);

// Grid indices of rows [from, to) of a frame into q[0, to - from), bit for bit those that
// grid_coded_indices gives: decoded from the seek point at or before from, out of seeks as
// grid_coded_seek_build recorded them for this frame and table (null: from the frame's start).
void grid_coded_indices_from(const grid_coded_table* table, const grid_coded_frame* frame,
                             const uint64_t* seeks, size_t from, size_t to, int64_t* q);

// Writes the section and frames of n grid indices (frames of frame_rows rows), trying
// difference orders 0 to max_order; returns the bytes written, or 0 when they do not fit in
// capacity.
size_t grid_coded_encode(const int64_t* q, size_t n, size_t frame_rows, unsigned max_order,
                         uint8_t* out, size_t capacity);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_ENTROPY_H
