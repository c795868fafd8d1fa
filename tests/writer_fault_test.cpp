// Failure injection on the write path: a sink that fails at its k-th write, for every k over
// a small file of several blocks. The writer must report the sink's failure and must never
// report success for a file that lost bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "adapters/file_io.h"
#include "core/encoder.h"
#include "core/format/layout.h"

namespace {

struct FreeEncoder {
  void operator()(encoder* e) const { std::free(e); }
};

// Fails its fail_at-th call (1-based); with sticky set, every call after it too.
struct FailingSink {
  uint64_t fail_at = 0;
  bool sticky = false;
  uint64_t calls = 0;
  uint64_t calls_after_failure = 0;
  static kelva_status_t write(const void*, uint64_t, void* user) {
    FailingSink* const s = static_cast<FailingSink*>(user);
    ++s->calls;
    if (s->fail_at != 0 && s->calls > s->fail_at) ++s->calls_after_failure;
    const bool fail =
        s->calls == s->fail_at || (s->sticky && s->fail_at != 0 && s->calls > s->fail_at);
    return fail ? KELVA_ERR_IO : KELVA_OK;
  }
};

constexpr uint32_t kCols = 3;
constexpr size_t kRows = 4096 + 50;  // two blocks: one flushed by a row, one at close

double value(size_t i, uint32_t c) {
  const double x = static_cast<double>(i);
  switch (c) {
    case 0:
      return std::sin(x * 0.01);
    case 1:
      return std::fmod(x * 0.618033988749895, 1.0) * 1e3;
    default:
      return static_cast<double>((i / 300) % 4);
  }
}

struct RunResult {
  bool saw_io_error = false;
  bool any_other_error = false;
  kelva_status_t close_status = KELVA_OK;
};

// Writes the small file through an encoder whose sink is (write, user).
RunResult run_encoder(encoder* enc, fmt_write_fn write, void* user) {
  RunResult r;
  column_descriptor cols[kCols] = {};
  for (uint32_t c = 0; c < kCols; ++c) std::snprintf(cols[c].name, sizeof cols[c].name, "c%u", c);
  kelva_opts_t opts{};
  opts.epsilon = 0.001;
  const kelva_status_t init = encoder_init(enc, cols, kCols, &opts, write, user);
  if (init != KELVA_OK) {
    r.saw_io_error = init == KELVA_ERR_IO;
    r.any_other_error = init != KELVA_ERR_IO;
    r.close_status = init;
    return r;
  }
  double row[kCols];
  for (size_t i = 0; i < kRows; ++i) {
    for (uint32_t c = 0; c < kCols; ++c) row[c] = value(i, c);
    const kelva_status_t s = encoder_add_row(enc, static_cast<int64_t>(i) * 1000, row, kCols);
    if (s == KELVA_ERR_IO) r.saw_io_error = true;
    if (s != KELVA_OK && s != KELVA_ERR_IO) r.any_other_error = true;
  }
  r.close_status = encoder_close(enc);
  return r;
}

class WriterFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enc_.reset(static_cast<encoder*>(std::calloc(1, sizeof(encoder))));
    ASSERT_NE(enc_, nullptr);
  }
  std::unique_ptr<encoder, FreeEncoder> enc_;
};

TEST_F(WriterFaultTest, EveryFailingWriteIsReported) {
  FailingSink clean;
  ASSERT_EQ(run_encoder(enc_.get(), FailingSink::write, &clean).close_status, KELVA_OK);
  const uint64_t total = clean.calls;
  ASSERT_GT(total, 100u);
  for (int sticky = 0; sticky < 2; ++sticky) {
    for (uint64_t k = 1; k <= total; ++k) {
      FailingSink sink;
      sink.fail_at = k;
      sink.sticky = sticky != 0;
      const RunResult r = run_encoder(enc_.get(), FailingSink::write, &sink);
      ASSERT_EQ(r.close_status, KELVA_ERR_IO) << "k " << k << " sticky " << sticky;
      ASSERT_FALSE(r.any_other_error) << "k " << k;
      // Once the sink has failed the file position is unknown; nothing more is written.
      ASSERT_EQ(sink.calls_after_failure, 0u) << "k " << k;
      ASSERT_TRUE(encoder_sink_failed(enc_.get()));
      ASSERT_EQ(encoder_write_footer(enc_.get()), KELVA_ERR_IO);
    }
  }
}

// The same through the stream callbacks, with a stream that refuses its k-th write.
struct CookieState {
  uint64_t fail_at = 0;
  uint64_t calls = 0;
};

ssize_t cookie_write(void* cookie, const char*, size_t size) {
  CookieState* const s = static_cast<CookieState*>(cookie);
  ++s->calls;
  return s->calls == s->fail_at ? -1 : static_cast<ssize_t>(size);
}

TEST_F(WriterFaultTest, FailingStreamWritesAreIoErrors) {
  cookie_io_functions_t io = {};
  io.write = cookie_write;
  uint64_t total = 0;
  for (uint64_t k = 0;; ++k) {
    CookieState state;
    state.fail_at = k;
    FILE* stream = fopencookie(&state, "w", io);
    ASSERT_NE(stream, nullptr);
    // Unbuffered: every callback write reaches the cookie at once.
    ASSERT_EQ(std::setvbuf(stream, nullptr, _IONBF, 0), 0);
    file_io_cell cell = stream;
    const RunResult r = run_encoder(enc_.get(), file_io_write, &cell);
    std::fclose(stream);
    if (k == 0) {
      ASSERT_EQ(r.close_status, KELVA_OK);
      total = state.calls;
      continue;
    }
    ASSERT_EQ(r.close_status, KELVA_ERR_IO)
        << "k " << k << " of " << total << " calls " << state.calls;
    ASSERT_FALSE(r.any_other_error) << "k " << k;
    if (k == total) break;
  }
}

}  // namespace
