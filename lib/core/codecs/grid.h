// Bounded grid codec: every value rounded to a grid point, the grid indices delta-coded and
// bit-packed in frames of 256 rows that decode on their own, behind the statistics header
// of the values written (so whole blocks answer aggregates exactly, without decoding).
//
//   payload := stats_hdr[48] mode:u8 places:u8 frame_rows:u16 step:f64 base:f64 frame*
//              exceptions:u16 (row:u16 value:f64)*
//            | stats_hdr[48] mode:u8 places:u8 frame_rows:u16 [step:f64 base:f64] section
//              exceptions:u16 (row:u16 value:f64)*        (mode with GRID_CODED_FLAG)
//            | stats_hdr[48] mode:u8 places:u8 frame_rows:u16 [step:f64 base:f64] banded*
//              exceptions:u16 (row:u16 value:f64)*        (mode with GRID_BANDED_FLAG)
//   mode    := 0 step grid | 1 decimal grid | 2 bit grid, plus GRID_CODED_FLAG (0x80) when
//              the frames are entropy-coded: then a section (entropy.h) holds them, or
//              GRID_BANDED_FLAG (0x40, never with the other) when they are banded; either
//              way only the step grid keeps step and base
//   frame   := head:u8 seed:varint{order} ref:varint packed[ceil(m * width / 8)]
//   head    := order << 6 | width          order 0 to 3; width 0 to 56
//   banded  := length:varint bhead:u8 seed:varint{order} ref:varint widths[] groups[]
//   bhead   := order << 6 | rice << 4 | zigzag << 3      order 0 to 3; rice 0 to 3
//
// Grid index q of a row: mode 0 (a bound eps > 0): value = base + q * step with step = 2 eps,
// so every decoded value is within step / 2 of the one written; mode 1 (exact decimals):
// value = q / 10^places, which the encoder checks gives back every value bit for bit, but
// for at most one row in 16 that sits on no such grid (an interpolated reading among
// decimals): those rows are exceptions, listed after the frames with their values (rows
// ascending), and their indices repeat a neighbour's;
// mode 2 (any doubles, exactly): q is the double's bit pattern mapped to an integer of the
// same order (sign bit set on positive values, all bits flipped on negative ones, minus
// 2^63), so that noisy doubles of one sign and magnitude delta-code to their spread in
// units of the last place.
// Whatever the mode, the exception list holds the rows with NaN or an infinity (at most one
// in 16 of them, with the decimal grid's misfits), which no index stands for; their values
// are the listed ones, bit for bit.
// A frame holds k = min(frame_rows, rows left) indices and packs, at the order the encoder
// finds smallest, the k - order differences of that order from row `order` on, minus ref:
// order 0 the indices themselves, 1 their differences, 2 the second and 3 the third
// differences (smooth curves). Its seeds rebuild the first rows: q[0] (order 1 on),
// q[1] - q[0] (order 2 on) and the second difference at row 2 (order 3). The packed fields
// are width bits each, least significant bit first; seeds and ref are zigzag varints.
// Frames follow each other without gaps.
//
// A banded frame means what a bit-packed frame of the same order, seeds and ref means, but
// its fields are packed in groups of eight (group g: fields [8g, 8g + 8)), each group at a
// width of its own, so that a quiet stretch takes fewer bits than the frame's widest one.
// With zigzag set, a field f stands for the difference ref + unzigzag(f) (unzigzag(f) =
// (f >> 1) ^ -(f & 1), wrapping) instead of ref + f: ref is then a centre of the frame's
// differences (the encoder takes a median of them), so that differences spread around zero
// take the bits of their distance from it rather than of the frame's whole spread. The
// head's three low bits are zero.
// Group g's bytes start sum_{h<g} widths[h] bytes after the first group's (a group of eight
// fields of w bits takes w bytes; a last group of m < 8 fields ceil(m * w / 8)), its fields
// least significant bit first. The widths come first, read least significant bit first and
// padded to a whole byte: the first group's in 6 bits; with rice 3 every other group has
// that width too; else each is coded from the one before it, z = zigzag(width - previous)
// as z >> rice ones, a zero and the rice low bits of z, or, when z >> rice is 16 or more,
// as 16 ones and the width itself in 6 bits. length counts the bytes after it, which the
// head, seeds, ref, widths and groups fill exactly, so that frames are found without
// decoding the ones before them.
#ifndef KELVA_CORE_CODECS_GRID_H
#define KELVA_CORE_CODECS_GRID_H

#include <cstddef>
#include <cstdint>

#include "core/codecs/entropy.h"
#include "core/codecs/summary.h"
#include "kelva.h"

#define GRID_HDR_SIZE 68
#define GRID_CODED_EXACT_HDR_SIZE 52  // entropy-coded decimal and bit grids: no step, base
#define GRID_FRAME_ROWS 256
#define GRID_MAX_WIDTH 56
#define GRID_MAX_ROWS 65535  // exception rows are 16-bit
#define GRID_BANDED_FLAG 0x40u

extern "C" {

enum grid_mode : uint8_t {
  GRID_MODE_STEP = 0,
  GRID_MODE_DECIMAL = 1,
  GRID_MODE_BITS = 2,
};

// Largest payload grid_encode can produce for n values.
size_t grid_capacity(size_t n);

// Encodes n values into out. With exact false and eps > 0 on the grid of step 2 eps from
// the smallest finite value; otherwise exactly: on the decimal grid of the fewest places (0
// to 7) that rebuilds every value, else on the bit grid. NaN and infinities are exceptions,
// kept bit for bit. Returns the payload length, or 0 when the values cannot be stored so
// (more than one row in 16 not finite, too fine a grid for the range, values too far apart
// for the bit grid, no room).
size_t grid_encode(const double* values, size_t n, double eps, bool exact, uint8_t* out,
                   size_t capacity);

// Frames as grid_encode_as lays them out: grid_encode's choice among the kinds (bit-packed
// frames within 1/64 of the smallest payload, else banded frames unless entropy-coded ones
// are more than 1/32 smaller), bit-packed frames only (what readers of format version 4
// know), entropy-coded frames (entropy.h) or banded frames whatever their size.
enum grid_frames : uint8_t {
  GRID_FRAMES_SMALLER = 0,
  GRID_FRAMES_PACKED = 1,
  GRID_FRAMES_CODED = 2,
  GRID_FRAMES_BANDED = 3,
};

// Whether a payload of len bytes in slower frames is kept over one of fast_len bytes of the
// same values in faster frames (entropy-coded over banded or bit-packed, banded over
// bit-packed): when it saves more than 1/64 of them.
bool grid_coded_pays(size_t len, size_t fast_len);

// As grid_encode, with the frames laid out as asked.
size_t grid_encode_as(const double* values, size_t n, double eps, bool exact, grid_frames frames,
                      uint8_t* out, size_t capacity);

// Decodes rows [first, first + count) of a payload of n rows into out. KELVA_ERR_PARAM for
// null pointers or a range beyond n; KELVA_ERR_FORMAT for a malformed payload.
kelva_status_t grid_decode_range(const uint8_t* payload, size_t length, size_t n, size_t first,
                                 size_t count, double* out);

// KELVA_OK when the payload's header and its frame heads hold n rows, else
// KELVA_ERR_FORMAT (KELVA_ERR_PARAM for a null payload). Reads no packed fields: every
// payload that passes decodes, whatever those hold.
kelva_status_t grid_check(const uint8_t* payload, size_t length, size_t n);

// Decodes all n rows.
kelva_status_t grid_decode(const uint8_t* payload, size_t length, double* out, size_t n);

// True when the payload's frames are entropy-coded (entropy.h), which readers of format
// version 5 on know.
bool grid_is_coded(const uint8_t* payload, size_t length);

// True when the payload's frames are banded, which readers of format version 7 on know.
bool grid_is_banded(const uint8_t* payload, size_t length);

// How far a decoded value may lie from the value written: step / 2 for the step grid,
// 0 for the decimal grid; infinity for a payload too short to say.
double grid_error_bound(const uint8_t* payload, size_t length);

// Frames whose offsets a row reader keeps (a block's 4096 rows in frames of 256).
#define GRID_READER_FRAMES 16

// Rows of a payload checked once on opening, read in place frame by frame: the offsets of
// the frames and of the exception list are found then, so that a row costs the decoding of
// its own frame only (payloads of more frames than the reader lists are walked per read).
// A reader of entropy-coded frames builds their code table on every read, unless it was
// given one to keep (grid_row_reader_keep_table), and decodes a frame from its start, unless
// it keeps the frames' seek points (grid_row_reader_keep_seeks).
struct grid_row_reader {
  const uint8_t* payload;
  size_t length;
  uint32_t num_rows;
  uint32_t num_frames;  // frames listed in frame_at; 0 when there are more
  uint32_t exceptions;  // offset of the exception list
  uint32_t frame_at[GRID_READER_FRAMES];
  grid_coded_table coded;  // entropy-coded frames: the section's table, entries if kept
  uint64_t* seeks;         // coded or banded frames: their seek points if kept, else null
};

// Checks the payload as grid_check does (same status) and opens a reader on it.
kelva_status_t grid_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                    grid_row_reader* out);
// Rows [first, first + count) of an opened reader (first + count <= num_rows) into out,
// bit for bit the values grid_decode_range gives.
void grid_read_rows(const grid_row_reader* reader, uint32_t first, uint32_t count, double* out);
// Bytes of the code table that a reader of entropy-coded frames listed in frame_at can keep
// (a narrow one: 544 + (1 << scale bits), 800 B to 2.6 KB); 0 for any other reader.
size_t grid_row_reader_table_size(const grid_row_reader* reader);
// Builds that table into memory (that many bytes) for the reader and every copy of it made
// afterwards, which then only read it: memory must outlive them all and not change.
void grid_row_reader_keep_table(grid_row_reader* reader, uint32_t* memory);
// Bytes of the seek points inside the frames that a reader of entropy-coded or banded
// frames listed in frame_at can keep: 8 and, per frame, grid_coded_seek_size of the
// section's order (entropy.h; 776 to 3464 bytes for a block of 16 frames) or 176 for
// banded frames (its head and widths, and where the groups of fields 64, 128 and 192 start
// with the sums there: 2824 bytes for 16 frames); 0 for any other reader.
size_t grid_row_reader_seek_size(const grid_row_reader* reader);
// Gives the reader, and every copy of it made afterwards, memory (that many bytes, 8-aligned,
// outliving them all) for the frames' seek points, which then let a read start at the one
// at or before its first row. They are recorded once, by the first read of all the rows
// through any of these readers (on the way, at no cost), or else by the first read of
// fewer rows (which then decodes the block once more); the memory's first word says
// whether they are there, taken and set atomically, so the copies may read in several
// threads at once. Reads before they are there decode frames from their start.
void grid_row_reader_keep_seeks(grid_row_reader* reader, uint64_t* memory);
// Count, sum and extremes of rows [first, first + count) of an opened reader (count >= 1,
// first + count <= num_rows), decoded a frame at a time: no buffer of the rows is needed.
void grid_summarise_rows(const grid_row_reader* reader, uint32_t first, uint32_t count,
                         row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_GRID_H
