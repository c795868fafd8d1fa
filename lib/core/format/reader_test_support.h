// Test helpers for the read path: small data files built in memory with the format writer,
// byte sources over memory, and temporary files.
#ifndef KELVA_CORE_FORMAT_READER_TEST_SUPPORT_H
#define KELVA_CORE_FORMAT_READER_TEST_SUPPORT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/crc32.h"
#include "core/codecs/decimal.h"
#include "core/codecs/dod.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/format/writer.h"

namespace kelva_test {

using Bytes = std::vector<uint8_t>;

// A column entry given byte for byte instead of raw values.
struct CustomColumn {
  uint32_t codec = 0;
  Bytes payload;
  Bytes aux;
};

struct BlockSpec {
  std::vector<int64_t> ts;
  // Indexed by column number, so a raw column needs the places before it filled even when custom
  // holds those columns; a missing index makes build_file throw.
  std::vector<std::vector<double>> cols;    // raw-with-statistics values, one vector per column
  std::map<uint32_t, CustomColumn> custom;  // columns stored as given instead
};

// E, the seek entries, L and the delta-of-delta stream of the timestamps.
inline Bytes ts_section(const std::vector<int64_t>& ts) {
  Bytes stream(dod_max_stream_size(ts.size()) + 16);
  size_t stream_len = 0;
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  uint16_t entries = 0;
  if (dod_encode_indexed(ts.data(), ts.size(), stream.data(), stream.size(), &stream_len, index,
                         &entries) != KELVA_OK) {
    std::abort();
  }
  // E takes 2 bytes, L takes 4 and each seek entry 16, so 1 entry and 20 stream bytes give 42.
  // fmt_block_frame_parse relies on this layout.
  Bytes out(6 + 16u * entries + stream_len);
  kelva::store_u16_le(out.data(), entries);
  for (uint16_t i = 0; i < entries; ++i) dod_seek_entry_store(out.data() + 2 + 16 * i, &index[i]);
  kelva::store_u32_le(out.data() + 2 + 16 * entries, static_cast<uint32_t>(stream_len));
  std::memcpy(out.data() + 6 + 16 * entries, stream.data(), stream_len);
  return out;
}

// A sealed block record: head, the given timestamp section, the column entries, CRC-32C.
inline Bytes block_record(const std::vector<int64_t>& ts, const Bytes& section,
                          const std::vector<CustomColumn>& cols) {
  // The head starts as zeros, so the flags word at 0 stays clear. ts fills only the row count and
  // the first and last timestamps; nothing here checks that the given section agrees with it.
  Bytes b(28);
  kelva::store_u32_le(b.data() + 4, static_cast<uint32_t>(ts.size()));
  kelva::store_i64_le(b.data() + 8, ts.empty() ? 0 : ts.front());
  kelva::store_i64_le(b.data() + 16, ts.empty() ? 0 : ts.back());
  kelva::store_u32_le(b.data() + 24, static_cast<uint32_t>(section.size()));
  b.insert(b.end(), section.begin(), section.end());
  for (const CustomColumn& col : cols) {
    uint8_t head[5];
    head[0] = static_cast<uint8_t>(col.codec);
    kelva::store_u32_le(head + 1, static_cast<uint32_t>(col.payload.size()));
    b.insert(b.end(), head, head + 5);
    b.insert(b.end(), col.payload.begin(), col.payload.end());
    uint8_t aux_len[4];
    kelva::store_u32_le(aux_len, static_cast<uint32_t>(col.aux.size()));
    b.insert(b.end(), aux_len, aux_len + 4);
    b.insert(b.end(), col.aux.begin(), col.aux.end());
  }
  uint8_t crc[4];
  // Computed before the checksum is appended, so it covers everything but its own 4 bytes, the
  // same range reseal_block uses.
  kelva::store_u32_le(crc, kelva_crc32c_of(b.data(), b.size()));
  b.insert(b.end(), crc, crc + 4);
  return b;
}

// A raw-with-statistics column entry of the values.
inline CustomColumn raw_column(const std::vector<double>& values) {
  CustomColumn col;
  col.codec = KELVA_CODEC_RAW_STATS;
  col.payload.resize(raw_stats_payload_size(values.size()));
  raw_stats_encode(values.data(), static_cast<uint32_t>(values.size()), col.payload.data(),
                   col.payload.size());
  return col;
}

// A column entry of the values in the given codec (segment codecs at error bound 0.01).
inline CustomColumn coded_column(uint32_t codec, const std::vector<double>& values) {
  CustomColumn col;
  col.codec = codec;
  const uint32_t n = static_cast<uint32_t>(values.size());
  Bytes out(64 + 34 * values.size() + 16 * values.size() + 64);
  size_t length = 0;
  switch (codec) {
    case KELVA_CODEC_RAW_STATS:
      return raw_column(values);
    case KELVA_CODEC_RLE:
      if (rle_encode(values.data(), n, out.data(), out.size(), &length) != KELVA_OK) std::abort();
      break;
    case KELVA_CODEC_DECIMAL:
      length = decimal_encode(values.data(), n, out.data(), out.size());
      break;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      length = quant_encode(values.data(), n, codec == KELVA_CODEC_QUANT8 ? 8 : 16, out.data(),
                            out.size());
      break;
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3: {
      Bytes residuals(10 * values.size() + 16);
      size_t segments = 0, residual_len = 0;
      uint8_t cubic = 0;
      if (pla_encode(values.data(), values.size(), codec == KELVA_CODEC_PLA_CHEB3 ? 64 : 0,
                     out.data(), out.size(), &segments, 0.01, &cubic, residuals.data(),
                     residuals.size(), &residual_len) != KELVA_OK) {
        std::abort();
      }
      // The encoder reports which form it produced, and the stored codec follows that report, not
      // the request. The record size below must follow it too, or the payload would be cut at the
      // wrong length.
      col.codec = cubic ? KELVA_CODEC_PLA_CHEB3 : KELVA_CODEC_PLA_LINEAR;
      length = segments * (cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE);
      col.aux.assign(residuals.begin(), residuals.begin() + residual_len);
      break;
    }
    default:
      std::abort();
  }
  // decimal_encode and quant_encode give a length and no status, so 0 is taken as failure here. It
  // also stops a segment encoding that has no segments.
  if (length == 0) std::abort();
  col.payload.assign(out.begin(), out.begin() + length);
  return col;
}

// Output callback for the writer: user is the Bytes being built, and each call appends, so a
// byte's position in the vector is its file offset.
inline kelva_status_t append_sink(const void* bytes, uint64_t length, void* user) {
  Bytes* out = static_cast<Bytes*>(user);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + length);
  return KELVA_OK;
}

struct FileSpec {
  std::vector<std::string> names = {"v"};
  double epsilon = 0.5;
  std::vector<double> col_epsilon;  // per column, 0 when absent
  std::vector<BlockSpec> blocks;
};

// Writes the file through the format writer; columns without custom bytes are stored raw.
inline Bytes build_file(const FileSpec& spec) {
  std::vector<column_descriptor> cols(spec.names.size());
  for (size_t c = 0; c < cols.size(); ++c) {
    // Zeroed whole so that no field is left undefined when the writer takes the descriptor; the
    // name is then cut to its field, terminator included.
    std::memset(&cols[c], 0, sizeof cols[c]);
    std::snprintf(cols[c].name, sizeof cols[c].name, "%s", spec.names[c].c_str());
  }
  auto writer = std::make_unique<fmt_writer>();
  Bytes out;
  if (fmt_writer_init(writer.get(), cols.data(), static_cast<uint32_t>(cols.size()), append_sink,
                      &out, spec.epsilon) != KELVA_OK) {
    std::abort();
  }
  // Has to come before the header is written, because the descriptors in it carry these bounds.
  // Entries beyond the last column are ignored.
  for (size_t c = 0; c < spec.col_epsilon.size() && c < cols.size(); ++c) {
    writer->col_epsilon[c] = spec.col_epsilon[c];
  }
  if (fmt_writer_write_header(writer.get()) != KELVA_OK) std::abort();
  for (const BlockSpec& block : spec.blocks) {
    encoded_block enc;
    // The sums below start from this zero, and raw columns keep a null aux of length 0.
    std::memset(&enc, 0, sizeof enc);
    const Bytes section = ts_section(block.ts);
    enc.num_rows = static_cast<uint32_t>(block.ts.size());
    // front and back need at least one timestamp, so a block without rows cannot be built here.
    enc.ts_first = block.ts.front();
    enc.ts_last = block.ts.back();
    enc.ts_section = section.data();
    enc.ts_section_len = static_cast<uint32_t>(section.size());
    // enc holds plain pointers into these buffers, so they have to live until
    // fmt_writer_write_block returns. Sizing the outer vector once keeps the pointers valid while
    // later columns are filled.
    std::vector<Bytes> payloads(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) {
      encoded_column& col = enc.cols[c];
      auto custom = block.custom.find(static_cast<uint32_t>(c));
      if (custom != block.custom.end()) {
        col.codec = custom->second.codec;
        col.payload = custom->second.payload.data();
        col.payload_len = static_cast<uint32_t>(custom->second.payload.size());
        col.aux = custom->second.aux.data();
        col.aux_len = static_cast<uint32_t>(custom->second.aux.size());
        // The custom bytes are not decoded, so minimum, maximum and sum stay 0 whatever they
        // encode. With the count equal to the rows, fmt_stats_sound still accepts them, as 0 <= 0
        // holds.
        col.stats.count = enc.num_rows;
        continue;
      }
      const std::vector<double>& values = block.cols.at(c);
      payloads[c].resize(raw_stats_payload_size(values.size()));
      raw_stats_encode(values.data(), static_cast<uint32_t>(values.size()), payloads[c].data(),
                       payloads[c].size());
      col.codec = KELVA_CODEC_RAW_STATS;
      col.payload = payloads[c].data();
      col.payload_len = static_cast<uint32_t>(payloads[c].size());
      // Seeded with the first value, not 0: for values 0.25 to 9.25 a start at 0 would give a
      // minimum of 0. A NaN in first place stays, since comparisons with it are false.
      col.stats.min = values.front();
      col.stats.max = values.front();
      for (double v : values) {
        col.stats.sum += v;
        if (v < col.stats.min) col.stats.min = v;
        if (v > col.stats.max) col.stats.max = v;
      }
      col.stats.count = values.size();
    }
    if (fmt_writer_write_block(writer.get(), &enc) != KELVA_OK) std::abort();
  }
  if (fmt_writer_write_footer(writer.get()) != KELVA_OK) std::abort();
  return out;
}

// Blocks of `rows` rows each with timestamps 1000 + 10*i and, per column c, value i*(c+1)+0.25.
inline FileSpec simple_spec(uint32_t num_blocks, uint32_t rows, uint32_t num_cols = 1) {
  FileSpec spec;
  spec.names.clear();
  for (uint32_t c = 0; c < num_cols; ++c) spec.names.push_back("c" + std::to_string(c));
  // Time and value carry on from block to block: with 100 rows, block 1 starts at t = 2000 and x =
  // 100, so blocks are in time order and their value ranges do not overlap.
  int64_t t = 1000;
  double x = 0;
  for (uint32_t b = 0; b < num_blocks; ++b) {
    BlockSpec block;
    block.cols.resize(num_cols);
    for (uint32_t i = 0; i < rows; ++i, t += 10, x += 1) {
      block.ts.push_back(t);
      for (uint32_t c = 0; c < num_cols; ++c) block.cols[c].push_back(x * (c + 1) + 0.25);
    }
    spec.blocks.push_back(block);
  }
  return spec;
}

// A seekable byte source over memory for the format reader's callbacks.
struct MemSource {
  const Bytes* bytes = nullptr;
  uint64_t position = 0;
  uint64_t reads = 0;
};

inline kelva_status_t mem_read(void* buffer, uint64_t length, void* user) {
  MemSource* src = static_cast<MemSource*>(user);
  ++src->reads;
  // The first test keeps the subtraction from wrapping below zero, and comparing length with what
  // is left avoids an overflowing position + length. A refused read copies nothing and leaves the
  // position alone.
  if (src->position > src->bytes->size() || length > src->bytes->size() - src->position) {
    return KELVA_ERR_IO;
  }
  if (length != 0) std::memcpy(buffer, src->bytes->data() + src->position, length);
  src->position += length;
  return KELVA_OK;
}

inline kelva_status_t mem_seek(int64_t offset, int whence, void* user) {
  MemSource* src = static_cast<MemSource*>(user);
  // Seeking exactly to the end is allowed; a read of 1 or more bytes from there then fails.
  if (whence != 0 || offset < 0 || static_cast<uint64_t>(offset) > src->bytes->size()) {
    return KELVA_ERR_IO;
  }
  src->position = static_cast<uint64_t>(offset);
  return KELVA_OK;
}

// Location of fields inside a built file, for tests that damage them.
inline uint64_t footer_offset_of(const Bytes& file) {
  // Taken from the last 8 bytes of the file itself and not from an open reader, so this and the
  // helpers built on it also work on files the reader refuses.
  return kelva::load_u64_le(file.data() + file.size() - 8);
}
inline uint64_t index_entry_pos(const Bytes& file, uint32_t num_cols, uint32_t block) {
  // num_cols must be the file's own count, since it sets the stride; block is not checked against
  // the number of blocks.
  return footer_offset_of(file) + block * kelva::footer_block_size(num_cols);
}
inline uint64_t block_offset_of(const Bytes& file, uint32_t num_cols, uint32_t block) {
  return kelva::load_u64_le(file.data() + index_entry_pos(file, num_cols, block));
}
inline uint32_t block_size_of(const Bytes& file, uint32_t num_cols, uint32_t block) {
  return kelva::load_u32_le(file.data() + index_entry_pos(file, num_cols, block) + 8);
}
// Recomputes the checksum of a block after a deliberate change to its bytes.
inline void reseal_block(Bytes* file, uint32_t num_cols, uint32_t block) {
  const uint64_t offset = block_offset_of(*file, num_cols, block);
  const uint32_t size = block_size_of(*file, num_cols, block);
  kelva::store_u32_le(file->data() + offset + size - 4,
                      kelva_crc32c_of(file->data() + offset, size - 4));
}

// Rewrites a version 3 file as version 1 or 2: descriptors lose their error bound, so the
// blocks and the footer move and their offsets are fixed up.
inline Bytes downgrade(const Bytes& file, uint8_t version) {
  const uint32_t cols = kelva::load_u16_le(file.data() + 8);
  Bytes out(file.begin(), file.begin() + kelva::kHeaderFixedSize);
  out[6] = version;
  size_t p = kelva::kHeaderFixedSize;
  for (uint32_t c = 0; c < cols; ++c) {
    // A descriptor is 3 fixed bytes, the first being the name's length, then the name and the
    // 8-byte error bound. Copying 3 + length and stepping 8 further drops the bound: c0 goes from
    // 13 bytes to 5.
    const size_t length = 3 + file[p];
    out.insert(out.end(), file.begin() + p, file.begin() + p + length);
    p += length + 8;
  }
  // Taken before the rest is appended, while both sides stand at the end of their descriptors: for
  // columns c0 and c1 it is 90 - 74 = 16, 8 for each column.
  const uint64_t shift = p - out.size();
  out.insert(out.end(), file.begin() + p, file.end());
  const uint64_t footer = footer_offset_of(file) - shift;
  kelva::store_u64_le(out.data() + out.size() - 8, footer);
  const uint64_t blocks = (out.size() - 8 - footer) / kelva::footer_block_size(cols);
  for (uint64_t b = 0; b < blocks; ++b) {
    uint8_t* entry = out.data() + footer + b * kelva::footer_block_size(cols);
    // Only the offset in the index entry changes; the block records are copied byte for byte, so
    // their checksums still match.
    kelva::store_u64_le(entry, kelva::load_u64_le(entry) - shift);
  }
  return out;
}

// A file in the temporary directory holding the given bytes, removed on destruction.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    // Memory-backed when possible: the sweeps rewrite their file thousands of times.
    char shm_name[] = "/dev/shm/kelva_f_XXXXXX";
    // mkstemp rewrites the template in place, so these are writable arrays, with a separate one
    // for the fallback.
    char tmp_name[] = "/tmp/kelva_f_XXXXXX";
    char* name = shm_name;
    int fd = mkstemp(shm_name);
    if (fd < 0) {
      name = tmp_name;
      fd = mkstemp(tmp_name);
    }
    if (fd < 0) std::abort();
    path_ = name;
    if (!bytes.empty() &&
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  // A copy's destructor would unlink the path while the other object still uses it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }
  void rewrite(const Bytes& bytes) const {
    // Opening with wb empties the file and keeps its path, so shorter contents leave no old tail
    // and path() stays valid.
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::abort();
    }
    std::fclose(f);
  }

 private:
  std::string path_;
};

}  // namespace kelva_test

#endif  // KELVA_CORE_FORMAT_READER_TEST_SUPPORT_H
