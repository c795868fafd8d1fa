// The vector kernel on banded grid frames against the same kernel on bit-packed frames of
// the same fields (one width a frame: the widest of its groups), a hot block of 4096 rows in
// 16 frames of 256, decoded frame by frame into one buffer, beside memcpy of the decoded
// bytes measured in the same run. Each figure is the best of three rounds of at least 50 ms;
// `x memcpy` is memcpy's time over the kernel's (1: as fast as copying the doubles).
// Then reads of 64 rows from a seek point inside a frame, against the same reads from the
// frame's start. Width mixes: every group at 8, 16 or 24 bits, each group at its own width in 8-24
// or 4-40 bits, and 12 bits with every fourth group at 40 (a noisy stretch).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "core/codecs/grid.h"
#include "core/codecs/grid_packed.h"
#include "core/codecs/grid_packed_reference.h"

namespace {

constexpr size_t kFrames = 16;
constexpr size_t kRows = kFrames * GRID_FRAME_ROWS;

uint64_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state >> 11;
}

struct Mix {
  const char* name;
  unsigned lo;
  unsigned hi;     // groups take widths in [lo, hi]
  unsigned every;  // when not 0, every such group takes hi and the others lo
};

// 16 frames of one order, as banded and as bit-packed frames of the same fields, each kind
// in one payload (frames back to back, then two bytes as an empty exception list).
struct Block {
  std::vector<std::vector<uint8_t>> widths;
  std::vector<uint8_t> banded_bytes, packed_bytes;
  std::vector<grid_packed_frame> banded, packed;
};

void add_frame(const grid_packed_frame& head, const std::vector<uint64_t>& values,
               const std::vector<uint8_t>& widths, std::vector<uint8_t>* payload,
               std::vector<grid_packed_frame>* frames) {
  const size_t at = payload->size();
  const size_t len = kelva::banded_reference::packed_size(widths.data(), values.size());
  payload->resize(at + len);
  kelva::banded_reference::pack(values.data(), values.size(), widths.data(), payload->data() + at);
  grid_packed_frame f = head;
  f.packed_len = len;
  f.avail = at;  // its offset until the payload is whole
  frames->push_back(f);
}

void finish(std::vector<uint8_t>* payload, std::vector<grid_packed_frame>* frames) {
  payload->resize(payload->size() + 2);
  for (grid_packed_frame& f : *frames) {
    f.packed = payload->data() + f.avail;
    f.avail = payload->size() - f.avail;
  }
}

Block make_block(unsigned order, const Mix& mix, uint64_t seed) {
  Block b;
  const size_t fields = GRID_FRAME_ROWS - order;
  const size_t groups = (fields + 7) / 8;
  for (size_t fi = 0; fi < kFrames; ++fi) {
    std::vector<uint8_t> widths(groups);
    unsigned widest = 0;
    for (size_t g = 0; g < groups; ++g) {
      const uint64_t r = next_random(&seed);
      widths[g] = static_cast<uint8_t>(mix.every != 0 ? (g % mix.every == 0 ? mix.hi : mix.lo)
                                                      : mix.lo + r % (mix.hi - mix.lo + 1));
      widest = widths[g] > widest ? widths[g] : widest;
    }
    std::vector<uint64_t> values(fields);
    for (size_t i = 0; i < fields; ++i) {
      const unsigned w = widths[i / 8];
      values[i] = w == 0 ? 0 : next_random(&seed) & (~uint64_t{0} >> (64 - w));
    }
    grid_packed_frame f{};
    f.order = order;
    f.width = widest;
    // Centred fields: the sums of each order stay small.
    f.ref =
        static_cast<uint64_t>(-static_cast<int64_t>(widest == 0 ? 0 : uint64_t{1} << (widest - 1)));
    add_frame(f, values, widths, &b.banded_bytes, &b.banded);
    add_frame(f, values, std::vector<uint8_t>(groups, static_cast<uint8_t>(widest)),
              &b.packed_bytes, &b.packed);
    b.widths.push_back(std::move(widths));
  }
  finish(&b.banded_bytes, &b.banded);
  finish(&b.packed_bytes, &b.packed);
  return b;
}

double bytes_per_row(const std::vector<uint8_t>& payload) {
  return static_cast<double>(payload.size() - 2) / kRows;
}

}  // namespace

int main() {
  if (!grid_packed_use_vector(true)) {
    std::printf("no vector kernel on this processor\n");
    return 0;
  }
  const double memcpy_ns = 8.0 / kelva_bench::memcpy_bytes_per_second(kRows * sizeof(double)) * 1e9;
  std::printf("memcpy of %zu doubles: %.3f ns/row\n", kRows, memcpy_ns);
  std::printf("%-8s %-5s %-12s %9s %9s %9s %9s %9s %9s\n", "grid", "order", "widths", "B/row",
              "banded", "x memcpy", "B/row", "packed", "x memcpy");
  const Mix mixes[] = {{"8", 8, 8, 0},     {"16", 16, 16, 0},  {"24", 24, 24, 0},
                       {"8-24", 8, 24, 0}, {"4-40", 4, 40, 0}, {"12,40/4", 12, 40, 4}};
  const struct {
    const char* name;
    uint8_t mode;
    double base, scale;
  } grids[] = {{"step", GRID_MODE_STEP, -3.25, 0.001},
               {"decimal", GRID_MODE_DECIMAL, 0.0, 1000.0},
               {"bits", GRID_MODE_BITS, 0.0, 1.0}};
  std::vector<double> out(kRows);
  for (const auto& grid : grids) {
    for (unsigned order = 0; order <= 3; ++order) {
      for (const Mix& mix : mixes) {
        const Block b = make_block(order, mix, 17 + order);
        const auto banded = [&] {
          for (size_t fi = 0; fi < kFrames; ++fi) {
            grid_packed_decode_banded(grid.mode, grid.base, grid.scale, &b.banded[fi],
                                      b.widths[fi].data(), 0, GRID_FRAME_ROWS,
                                      out.data() + fi * GRID_FRAME_ROWS);
          }
          benchmark::ClobberMemory();
        };
        const auto packed = [&] {
          for (size_t fi = 0; fi < kFrames; ++fi) {
            grid_packed_decode(grid.mode, grid.base, grid.scale, &b.packed[fi], 0, GRID_FRAME_ROWS,
                               out.data() + fi * GRID_FRAME_ROWS);
          }
          benchmark::ClobberMemory();
        };
        const double banded_ns = kelva_bench::seconds_per_call(banded) * 1e9 / kRows;
        const double packed_ns = kelva_bench::seconds_per_call(packed) * 1e9 / kRows;
        std::printf("%-8s %-5u %-12s %9.2f %9.3f %9.2f %9.2f %9.3f %9.2f\n", grid.name, order,
                    mix.name, bytes_per_row(b.banded_bytes), banded_ns, memcpy_ns / banded_ns,
                    bytes_per_row(b.packed_bytes), packed_ns, memcpy_ns / packed_ns);
        std::fflush(stdout);
      }
    }
  }
  // A read of 64 rows from a seek point (group 8 j, the sums there known, as a row reader
  // keeps them), against the same rows read from the frame's start.
  std::printf("\n64 rows at rows 64 j + order (j = 1 to 3) of every frame, ns a read:\n");
  std::printf("%-8s %-5s %-12s %9s %9s\n", "grid", "order", "widths", "seek", "start");
  for (const auto& grid : grids) {
    for (unsigned order = 1; order <= 3; ++order) {
      const Mix& mix = mixes[3];
      const Block b = make_block(order, mix, 29 + order);
      std::vector<uint64_t> sums(kFrames * 3 * 3);
      for (size_t fi = 0; fi < kFrames; ++fi) {
        for (size_t j = 1; j <= 3; ++j) {
          kelva::banded_reference::sums_at(b.banded[fi], b.widths[fi].data(), 8 * j,
                                           &sums[(fi * 3 + j - 1) * 3]);
        }
      }
      const auto read = [&](bool seek) {
        for (size_t fi = 0; fi < kFrames; ++fi) {
          for (size_t j = 1; j <= 3; ++j) {
            const size_t from = 64 * j + order;
            double* const at = out.data() + (fi * 3 + j - 1) * 64;
            if (seek) {
              grid_packed_decode_banded_from(
                  grid.mode, grid.base, grid.scale, &b.banded[fi], b.widths[fi].data(), 8 * j,
                  &sums[(fi * 3 + j - 1) * 3], from, from + 64, at, nullptr);
            } else {
              grid_packed_decode_banded(grid.mode, grid.base, grid.scale, &b.banded[fi],
                                        b.widths[fi].data(), from, from + 64, at);
            }
          }
        }
        benchmark::ClobberMemory();
      };
      const double reads = kFrames * 3;
      const double seek_ns = kelva_bench::seconds_per_call([&] { read(true); }) * 1e9 / reads;
      const double start_ns = kelva_bench::seconds_per_call([&] { read(false); }) * 1e9 / reads;
      std::printf("%-8s %-5u %-12s %9.1f %9.1f\n", grid.name, order, mix.name, seek_ns, start_ns);
      std::fflush(stdout);
    }
  }
  return 0;
}
