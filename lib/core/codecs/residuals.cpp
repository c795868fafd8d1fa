// Residual stream: form byte, then nonzero residuals and zero runs in row order.
//
//   form 0x10:  i8 (nonzero)   | 00 varint(run)
//   form 0x20:  i16 (nonzero)  | 00 00 varint(run)
//   form 0x00:  varint(zigzag) | 00 varint(run)
#include "core/codecs/residuals.h"

#include "core/bytes.h"
#include "core/common.h"

namespace {

// Bytes available from p up to limit, at least 0.
inline size_t remaining(const uint8_t* p, const uint8_t* limit) {
  return static_cast<size_t>(limit - p);
}

uint64_t magnitude(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  return v < 0 ? uint64_t{0} - u : u;
}

uint8_t choose_form(const int64_t* residuals, size_t n) {
  uint64_t largest = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t m = magnitude(residuals[i]);
    if (m > largest) largest = m;
  }
  if (largest <= 127) return RESIDUALS_FORM_I8;
  if (largest <= 32767) return RESIDUALS_FORM_I16;
  return RESIDUALS_FORM_VARINT;
}

// Appends items to [pos, limit), refusing any item that does not fit whole.
class BodyWriter {
 public:
  BodyWriter(uint8_t* begin, uint8_t* limit) : begin_(begin), pos_(begin), limit_(limit) {}

  bool put_zero_run(uint8_t form, uint64_t run) {
    uint8_t item[2 + kelva::kMaxVarintBytes] = {0, 0};
    const size_t marker = form == RESIDUALS_FORM_I16 ? 2 : 1;
    const size_t len = marker + kelva::varint_put_u64(item + marker, run);
    return put(item, len);
  }

  bool put_residual(uint8_t form, int64_t v) {
    uint8_t item[kelva::kMaxVarintBytes];
    size_t len;
    if (form == RESIDUALS_FORM_I8) {
      item[0] = static_cast<uint8_t>(v);
      len = 1;
    } else if (form == RESIDUALS_FORM_I16) {
      kelva::store_u16_le(item, static_cast<uint16_t>(v));
      len = 2;
    } else {
      len = kelva::varint_put_u64(item, kelva::zigzag_encode(v));
    }
    return put(item, len);
  }

  size_t written() const { return static_cast<size_t>(pos_ - begin_); }

 private:
  bool put(const uint8_t* item, size_t len) {
    if (pos_ == nullptr || remaining(pos_, limit_) < len) return false;
    for (size_t i = 0; i < len; ++i) pos_[i] = item[i];
    pos_ += len;
    return true;
  }

  uint8_t* begin_;
  uint8_t* pos_;
  uint8_t* limit_;
};

// The body of the given form; false when it does not fit.
bool write_body(const int64_t* residuals, size_t n, uint8_t form, BodyWriter* writer) {
  uint64_t zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t v = residuals[i];
    if (v == 0) {
      ++zeros;
      continue;
    }
    if (zeros != 0 && !writer->put_zero_run(form, zeros)) return false;
    zeros = 0;
    if (!writer->put_residual(form, v)) return false;
  }
  return zeros == 0 || writer->put_zero_run(form, zeros);
}

// One varint from [p, limit); null when it is cut short or does not fit 64 bits.
inline const uint8_t* read_varint(const uint8_t* p, const uint8_t* limit, uint64_t* out) {
  return kelva::varint_get_u64(p, limit, out);
}

}  // namespace

namespace kelva {

kelva_status_t ResidualReader::init(const uint8_t* stream, size_t length) {
  if (stream == nullptr || length == 0) return KELVA_ERR_FORMAT;
  const uint8_t form = stream[0];
  if (form != RESIDUALS_FORM_I8 && form != RESIDUALS_FORM_I16 && form != RESIDUALS_FORM_VARINT) {
    return KELVA_ERR_FORMAT;
  }
  form_ = form;
  pos_ = stream + 1;
  end_ = stream + length;
  pending_zeros_ = 0;
  return KELVA_OK;
}

kelva_status_t ResidualReader::read(int64_t* out, size_t count) {
  if (count == 0) return KELVA_OK;
  if (pos_ == nullptr || out == nullptr) return KELVA_ERR_FORMAT;
  size_t produced = 0;
  while (produced < count) {
    if (pending_zeros_ != 0) {
      const size_t owed = count - produced;
      const size_t take = pending_zeros_ < owed ? static_cast<size_t>(pending_zeros_) : owed;
      for (size_t i = 0; i < take; ++i) out[produced + i] = 0;
      produced += take;
      pending_zeros_ -= take;
      continue;
    }
    if (pos_ >= end_) return KELVA_ERR_FORMAT;
    const uint8_t* p = pos_;
    bool run = false;
    int64_t value = 0;
    if (form_ == RESIDUALS_FORM_I8) {
      const uint8_t byte = *p++;
      if (byte == 0) {
        run = true;
      } else {
        value = static_cast<int8_t>(byte);
      }
    } else if (form_ == RESIDUALS_FORM_I16) {
      if (remaining(p, end_) < 2) return KELVA_ERR_FORMAT;
      const uint16_t bits = load_u16_le(p);
      p += 2;
      if (bits == 0) {
        run = true;
      } else {
        value = static_cast<int16_t>(bits);
      }
    } else if (*p == 0) {
      ++p;
      run = true;
    } else {
      uint64_t zz;
      p = read_varint(p, end_, &zz);
      if (p == nullptr) return KELVA_ERR_FORMAT;
      value = zigzag_decode(zz);
    }
    if (run) {
      p = read_varint(p, end_, &pending_zeros_);
      if (p == nullptr) return KELVA_ERR_FORMAT;
    } else {
      out[produced++] = value;
    }
    pos_ = p;
  }
  return KELVA_OK;
}

}  // namespace kelva

extern "C" {

kelva_status_t residuals_encode_auto(const int64_t* residuals, size_t n, uint8_t* out,
                                     size_t capacity, size_t* out_len) {
  if (out_len == nullptr) return KELVA_ERR_PARAM;
  if (n == 0) {
    *out_len = 0;
    return KELVA_OK;
  }
  if (out == nullptr || capacity < 2) return KELVA_ERR_MEMORY;
  if (residuals == nullptr) return KELVA_ERR_PARAM;
  const uint8_t form = choose_form(residuals, n);
  BodyWriter writer(out + 1, out + capacity);
  if (!write_body(residuals, n, form, &writer)) return KELVA_ERR_MEMORY;
  out[0] = form;
  *out_len = writer.written() + 1;
  return KELVA_OK;
}

kelva_status_t residuals_decode(const uint8_t* stream, size_t length, int64_t* out, size_t n) {
  if (n == 0) return KELVA_OK;
  if (out == nullptr) return KELVA_ERR_PARAM;
  kelva::ResidualReader reader;
  KELVA_TRY(reader.init(stream, length));
  return reader.read(out, n);
}

kelva_status_t residuals_encode_rle(const int64_t* residuals, size_t n, uint8_t* out,
                                    size_t capacity, size_t* out_len) {
  if (out_len == nullptr) return KELVA_ERR_PARAM;
  if (n == 0) {
    *out_len = 0;
    return KELVA_OK;
  }
  if (residuals == nullptr) return KELVA_ERR_PARAM;
  if (out == nullptr) return KELVA_ERR_MEMORY;
  BodyWriter writer(out, out + capacity);
  if (!write_body(residuals, n, RESIDUALS_FORM_VARINT, &writer)) return KELVA_ERR_MEMORY;
  *out_len = writer.written();
  return KELVA_OK;
}

kelva_status_t residuals_encode_zeros(size_t n, uint8_t* out, size_t capacity, size_t* out_len) {
  if (out_len == nullptr) return KELVA_ERR_PARAM;
  if (n == 0) {
    *out_len = 0;
    return KELVA_OK;
  }
  const size_t len = 2 + kelva::varint_size_u64(n);
  if (out == nullptr || capacity < len) return KELVA_ERR_MEMORY;
  out[0] = RESIDUALS_FORM_I8;
  out[1] = 0x00;
  kelva::varint_put_u64(out + 2, n);
  *out_len = len;
  return KELVA_OK;
}

}  // extern "C"

namespace {

// One item of a residual stream at *pos: a residual (*run false, *value set) or a zero run
// (*run true, *value its length). False when the stream ends inside or before the item.
bool next_item(uint8_t form, const uint8_t** pos, const uint8_t* end, bool* run, uint64_t* value) {
  const uint8_t* p = *pos;
  if (p >= end) return false;
  *run = false;
  if (form == RESIDUALS_FORM_I8) {
    const uint8_t byte = *p++;
    if (byte == 0) {
      *run = true;
    } else {
      *value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(byte)));
    }
  } else if (form == RESIDUALS_FORM_I16) {
    if (remaining(p, end) < 2) return false;
    const uint16_t bits = kelva::load_u16_le(p);
    p += 2;
    if (bits == 0) {
      *run = true;
    } else {
      *value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(bits)));
    }
  } else if (*p == 0) {
    ++p;
    *run = true;
  } else {
    uint64_t zz;
    p = read_varint(p, end, &zz);
    if (p == nullptr) return false;
    *value = static_cast<uint64_t>(kelva::zigzag_decode(zz));
  }
  if (*run) {
    p = read_varint(p, end, value);
    if (p == nullptr) return false;
  }
  *pos = p;
  return true;
}

// Bytes of one residual of the fixed-width forms (0 for the varint form).
inline unsigned fixed_width(uint8_t form) {
  return form == RESIDUALS_FORM_I8 ? 1 : (form == RESIDUALS_FORM_I16 ? 2 : 0);
}

// Whether any of the items of `width` bytes (1 or 2) in the word w is zero: a run marker.
inline bool has_zero_item(uint64_t w, unsigned width) {
  if (width == 1) return ((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0;
  return ((w - 0x0001000100010001u) & ~w & 0x8000800080008000u) != 0;
}

// Puts the cursor at noted place k: its row is k * RESIDUAL_CURSOR_SPACING.
void cursor_to_place(residual_cursor* c, uint32_t k) {
  c->pos = c->stream + c->places[k].offset;
  c->next_row = uint64_t{k} * RESIDUAL_CURSOR_SPACING;
  c->pending_zeros = c->places[k].pending_zeros;
}

}  // namespace

extern "C" {

kelva_status_t residual_cursor_open(const uint8_t* stream, size_t length, uint32_t n,
                                    residual_cursor* out) {
  if (out == nullptr) return KELVA_ERR_PARAM;
  if (n == 0) return KELVA_ERR_FORMAT;
  kelva::ResidualReader check;
  KELVA_TRY(check.init(stream, length));
  // The whole stream once, item by item as residuals_decode reads it, noting where each
  // place's row starts: at an item, or inside a run of zeros.
  const uint8_t form = stream[0];
  const unsigned width = fixed_width(form);
  const uint8_t* p = stream + 1;
  const uint8_t* const end = stream + length;
  uint64_t row = 0;
  uint32_t places = 0;
  const auto note = [&](const uint8_t* at, uint64_t zeros) {
    out->places[places].offset = static_cast<uint32_t>(at - stream);
    out->places[places].pending_zeros = static_cast<uint32_t>(zeros < n ? zeros : n);
    ++places;
  };
  const auto place_row = [&] { return uint64_t{places} * RESIDUAL_CURSOR_SPACING; };
  while (row < n) {
    if (places < RESIDUAL_CURSOR_PLACES && place_row() == row) note(p, 0);
    // Fixed-width residuals, a word at a time while none of them is a run marker.
    if (width != 0) {
      const uint64_t per_word = 8 / width;
      while (n - row >= per_word && end - p >= 8 && !has_zero_item(kelva::load_u64_le(p), width)) {
        while (places < RESIDUAL_CURSOR_PLACES && place_row() < row + per_word) {
          note(p + (place_row() - row) * width, 0);
        }
        p += 8;
        row += per_word;
      }
      if (row >= n) break;
      if (places < RESIDUAL_CURSOR_PLACES && place_row() == row) note(p, 0);
    }
    bool run = false;
    uint64_t value = 0;
    if (!next_item(form, &p, end, &run, &value)) return KELVA_ERR_FORMAT;
    if (!run) {
      ++row;
      continue;
    }
    // Rows row ... row + value - 1 are zero; places after row among them start inside the
    // run (a place at row itself was noted before the item).
    const uint64_t run_end = value < n - row ? row + value : n;
    while (places < RESIDUAL_CURSOR_PLACES && place_row() > row && place_row() < run_end) {
      note(p, run_end - place_row());
    }
    row = run_end;
  }
  out->stream = stream;
  out->end = end;
  out->num_rows = n;
  out->form = form;
  out->num_places = static_cast<uint8_t>(places);
  cursor_to_place(out, 0);
  return KELVA_OK;
}

int64_t residual_cursor_at(residual_cursor* c, uint32_t row) {
  // The nearest place at or before the row, when it lies after the cursor or the row
  // lies before it.
  if (c->num_places > 0) {
    uint32_t k = row / RESIDUAL_CURSOR_SPACING;
    if (k >= c->num_places) k = c->num_places - 1;
    if (row < c->next_row || uint64_t{k} * RESIDUAL_CURSOR_SPACING > c->next_row) {
      cursor_to_place(c, k);
    }
  }
  for (;;) {
    if (c->pending_zeros != 0) {
      // Rows next_row ... next_row + pending_zeros - 1 are zero.
      if (row - c->next_row < c->pending_zeros) {
        c->pending_zeros -= row - c->next_row + 1;
        c->next_row = static_cast<uint64_t>(row) + 1;
        return 0;
      }
      c->next_row += c->pending_zeros;
      c->pending_zeros = 0;
    }
    // Fixed-width residuals before the row, a word at a time.
    const unsigned width = fixed_width(c->form);
    if (width != 0) {
      const uint64_t per_word = 8 / width;
      while (row - c->next_row >= per_word && c->end - c->pos >= 8 &&
             !has_zero_item(kelva::load_u64_le(c->pos), width)) {
        c->pos += 8;
        c->next_row += per_word;
      }
    }
    bool run = false;
    uint64_t value = 0;
    // The stream was checked on open to hold every row's residual.
    if (!next_item(c->form, &c->pos, c->end, &run, &value)) return 0;
    if (run) {
      c->pending_zeros = value;
      continue;
    }
    if (c->next_row++ == row) return static_cast<int64_t>(value);
  }
}

void residual_cursor_read(residual_cursor* c, uint32_t first, uint32_t count, int64_t* out) {
  if (count == 0) return;
  out[0] = residual_cursor_at(c, first);
  uint32_t i = 1;
  while (i < count) {
    if (c->pending_zeros != 0) {
      const uint64_t owed = count - i;
      const uint32_t take =
          static_cast<uint32_t>(c->pending_zeros < owed ? c->pending_zeros : owed);
      for (uint32_t j = 0; j < take; ++j) out[i + j] = 0;
      i += take;
      c->pending_zeros -= take;
      c->next_row += take;
      continue;
    }
    // Fixed-width residuals straight up to the next run marker.
    if (c->form == RESIDUALS_FORM_I8) {
      const uint8_t* p = c->pos;
      const uint32_t start = i;
      while (i < count && p < c->end && *p != 0) out[i++] = static_cast<int8_t>(*p++);
      c->pos = p;
      c->next_row += i - start;
      if (i == count) break;
    } else if (c->form == RESIDUALS_FORM_I16) {
      const uint8_t* p = c->pos;
      const uint32_t start = i;
      while (i < count && c->end - p >= 2) {
        const uint16_t bits = kelva::load_u16_le(p);
        if (bits == 0) break;
        out[i++] = static_cast<int16_t>(bits);
        p += 2;
      }
      c->pos = p;
      c->next_row += i - start;
      if (i == count) break;
    }
    bool run = false;
    uint64_t value = 0;
    if (!next_item(c->form, &c->pos, c->end, &run, &value)) {
      // Not reached on a stream checked on open: the rows left read as zero.
      for (; i < count; ++i) out[i] = 0;
      return;
    }
    if (run) {
      c->pending_zeros = value;
      continue;
    }
    out[i++] = static_cast<int64_t>(value);
    ++c->next_row;
  }
}

bool residual_stream_all_zero(const uint8_t* stream, size_t length, uint32_t n) {
  if (stream == nullptr || length < 2) return false;
  const uint8_t form = stream[0];
  const uint8_t* pos = stream + 1;
  const uint8_t* end = stream + length;
  uint64_t zeros = 0;
  while (zeros < n) {
    bool run = false;
    uint64_t value = 0;
    if (!next_item(form, &pos, end, &run, &value) || !run) return false;
    zeros += value;
  }
  return true;
}

}  // extern "C"
