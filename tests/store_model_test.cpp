// The tiered store against a plain model: random pushes (single rows, batches, runs past
// several blocks, rows slightly out of order and rows too late to take), queries over random
// windows, syncs, close and reopen, under small warm limits, with and without a cold file.
// Every count must be exact and every answer within its reported bound of the exact answer
// over the rows the store keeps; after a sync or close the cold file read back through the
// reader holds exactly the rows pushed, in the order the store promises (push order, each
// block's rows sorted by timestamp with ties in push order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kelva.h"
#include "test_series.h"

namespace {

const char* const kNames[] = {"wave", "level"};
const kelva_coltype_t kTypes[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
constexpr double kEpsilon = 0.01;
constexpr size_t kBlockRows = 4096;

struct Row {
  int64_t ts;
  double v[2];
};

// The rows the store must answer on, grouped the way the store groups them: finished blocks
// (each sorted when it was made) and the rows still buffered.
struct Model {
  std::vector<std::vector<Row>> blocks;
  std::vector<Row> hot;
  bool any_block = false;
  int64_t newest_in_block = 0;
  uint32_t keep_blocks = 0;  // without a cold file: the warm block limit, older blocks drop

  void make_block() {
    if (hot.empty()) return;
    std::stable_sort(hot.begin(), hot.end(),
                     [](const Row& a, const Row& b) { return a.ts < b.ts; });
    newest_in_block = any_block ? std::max(newest_in_block, hot.back().ts) : hot.back().ts;
    any_block = true;
    blocks.push_back(hot);
    hot.clear();
    if (keep_blocks != 0 && blocks.size() > keep_blocks) blocks.erase(blocks.begin());
  }
  // Whether the store takes the row, and if so the model takes it too.
  bool accepts(int64_t ts) const {
    int64_t newest = newest_in_block;
    bool flushed = any_block;
    if (hot.size() == kBlockRows) {
      int64_t hot_max = hot[0].ts;
      for (const Row& r : hot) hot_max = std::max(hot_max, r.ts);
      newest = flushed ? std::max(newest, hot_max) : hot_max;
      flushed = true;
    }
    return !flushed || ts >= newest;
  }
  void push(const Row& r) {
    if (hot.size() == kBlockRows) make_block();
    hot.push_back(r);
  }
  std::vector<Row> all() const {
    std::vector<Row> out;
    for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), hot.begin(), hot.end());
    return out;
  }
};

bool in_window(int64_t ts, int64_t t0, int64_t t1) {
  return (t0 == 0 || ts >= t0) && (t1 == 0 || ts <= t1);
}

struct Config {
  const char* name;
  bool cold;
  uint32_t warm_blocks;
  uint32_t warm_mb;
  uint64_t seed;
};

class StoreModel : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_model_")); }
  void TearDown() override { dir_.remove_all(); }
  kelva_test::ScratchDir dir_;
};

void check_queries(kelva_store_t* s, const Model& model, std::mt19937_64& rng, int rounds) {
  const std::vector<Row> rows = model.all();
  int64_t lo = rows.empty() ? 1 : rows.front().ts, hi = lo;
  for (const Row& r : rows) lo = std::min(lo, r.ts), hi = std::max(hi, r.ts);
  for (int q = 0; q < rounds; ++q) {
    std::uniform_int_distribution<int64_t> pick(lo - 50, hi + 50);
    int64_t t0 = rng() % 4 == 0 ? 0 : pick(rng);
    int64_t t1 = rng() % 4 == 0 ? 0 : pick(rng);
    if (t0 != 0 && t1 != 0 && t0 > t1 && rng() % 2 == 0) std::swap(t0, t1);
    uint64_t n = 0;
    double sum[2] = {0, 0}, mn[2] = {INFINITY, INFINITY}, mx[2] = {-INFINITY, -INFINITY};
    for (const Row& r : rows) {
      if (!in_window(r.ts, t0, t1)) continue;
      ++n;
      for (int c = 0; c < 2; ++c) {
        sum[c] += r.v[c];
        mn[c] = std::min(mn[c], r.v[c]);
        mx[c] = std::max(mx[c], r.v[c]);
      }
    }
    uint64_t got = 0;
    ASSERT_EQ(kelva_store_query_count(s, t0, t1, &got), KELVA_OK);
    ASSERT_EQ(got, n) << "window " << t0 << " " << t1;
    for (int c = 0; c < 2; ++c) {
      const double exact[3] = {n ? sum[c] / double(n) : 0, mn[c], mx[c]};
      kelva_status_t (*const queries[3])(kelva_store_t*, const char*, int64_t, int64_t,
                                         kelva_result_t*) = {
          kelva_store_query_mean, kelva_store_query_min, kelva_store_query_max};
      for (int k = 0; k < 3; ++k) {
        kelva_result_t r{};
        const kelva_status_t status = queries[k](s, kNames[c], t0, t1, &r);
        if (n == 0) {
          EXPECT_EQ(status, KELVA_ERR_NOTFOUND);
          continue;
        }
        ASSERT_EQ(status, KELVA_OK) << "query " << k << " column " << c;
        const double slack = 1e-9 * (1 + std::fabs(exact[k]));
        EXPECT_LE(std::fabs(r.value - exact[k]), r.error_bound + slack)
            << "query " << k << " column " << c << " window " << t0 << " " << t1;
        EXPECT_LE(r.error_bound, kEpsilon + slack);
      }
    }
  }
}

// The cold file, read through the reader, against the rows the model says it holds.
void check_file(const std::string& path, const std::vector<Row>& expected) {
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  uint64_t n = 0;
  ASSERT_EQ(kelva_query_count(r, 0, 0, &n), KELVA_OK);
  ASSERT_EQ(n, expected.size());
  if (!expected.empty()) {
    std::vector<double> values(expected.size() * 2);
    std::vector<int64_t> ts(expected.size());
    uint32_t got_rows = 0, got_cols = 0;
    ASSERT_EQ(kelva_query_scan(r, nullptr, 0, 0, 0, values.data(), ts.data(),
                               static_cast<uint32_t>(expected.size()), &got_rows, &got_cols),
              KELVA_OK);
    ASSERT_EQ(got_rows, expected.size());
    ASSERT_EQ(got_cols, 2u);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(ts[i], expected[i].ts) << "row " << i;
      for (int c = 0; c < 2; ++c) {
        ASSERT_NEAR(values[i * 2 + c], expected[i].v[c], kEpsilon + 1e-9) << "row " << i;
      }
    }
  }
  kelva_reader_close(r);
}

TEST_P(StoreModel, AnswersOnEveryRowPushedAndTheFileHoldsThemAll) {
  const Config cfg = GetParam();
  std::mt19937_64 rng(cfg.seed);
  const std::string path = dir_.file("cold.kelva");
  kelva_store_opts_t opts{};
  opts.epsilon_b = kEpsilon;
  opts.warm_max_blocks = cfg.warm_blocks;
  opts.warm_max_memory_mb = cfg.warm_mb;
  opts.cold_path = cfg.cold ? path.c_str() : nullptr;
  kelva_store_t* s = kelva_store_create(kNames, kTypes, 2, &opts);
  ASSERT_NE(s, nullptr);
  Model model;
  model.keep_blocks = cfg.cold ? 0 : cfg.warm_blocks;
  int64_t clock = 1'700'000'000'000'000'000;
  uint64_t i = 0;
  auto next_row = [&]() {
    // Mostly ascending with ties, sometimes a little back, now and then too far back.
    const uint64_t dice = rng() % 100;
    int64_t ts;
    if (dice < 5) {
      ts = clock;
    } else if (dice < 12) {
      ts = clock - int64_t(rng() % 3000);
    } else if (dice < 13) {
      ts = clock - 10'000'000;
    } else {
      clock += 1000 + int64_t(rng() % 1000);
      ts = clock;
    }
    ++i;
    return Row{ts, {50 + 10 * std::sin(double(i) / 60.0), double((i / 37) % 5)}};
  };

  for (int op = 0; op < 120; ++op) {
    const uint64_t dice = rng() % 100;
    if (dice < 45) {
      const size_t n = rng() % 8 == 0 ? 3000 + rng() % 7000 : 1 + rng() % 40;
      if (rng() % 2 == 0) {
        for (size_t k = 0; k < n; ++k) {
          const Row r = next_row();
          const kelva_status_t status = kelva_store_push(s, r.ts, r.v, 2);
          if (model.accepts(r.ts)) {
            ASSERT_EQ(status, KELVA_OK);
            model.push(r);
          } else {
            ASSERT_EQ(status, KELVA_ERR_PARAM);
          }
        }
      } else {
        std::vector<Row> batch;
        for (size_t k = 0; k < n; ++k) batch.push_back(next_row());
        Model trial = model;
        bool ok = true;
        for (const Row& r : batch) {
          if (!trial.accepts(r.ts)) {
            ok = false;
            break;
          }
          trial.push(r);
        }
        std::vector<int64_t> ts;
        std::vector<double> values;
        for (const Row& r : batch)
          ts.push_back(r.ts), values.push_back(r.v[0]), values.push_back(r.v[1]);
        size_t stored = 99;
        const kelva_status_t status =
            kelva_store_push_rows(s, ts.data(), values.data(), batch.size(), 2, &stored);
        ASSERT_EQ(status, ok ? KELVA_OK : KELVA_ERR_PARAM);
        ASSERT_EQ(stored, ok ? batch.size() : 0u);
        if (ok) model = trial;
      }
    } else if (dice < 80) {
      check_queries(s, model, rng, 3);
    } else if (dice < 92) {
      ASSERT_EQ(kelva_store_sync(s), KELVA_OK);
      model.make_block();
      if (cfg.cold) check_file(path, model.all());
    } else if (cfg.cold) {
      ASSERT_EQ(kelva_store_close(s), KELVA_OK);
      model.make_block();
      check_file(path, model.all());
      kelva_store_opts_t reopen{};
      reopen.warm_max_blocks = cfg.warm_blocks;
      reopen.warm_max_memory_mb = cfg.warm_mb;
      s = kelva_store_open(path.c_str(), &reopen);
      ASSERT_NE(s, nullptr);
      check_queries(s, model, rng, 2);
    }
  }
  check_queries(s, model, rng, 4);
  ASSERT_EQ(kelva_store_close(s), KELVA_OK);
  model.make_block();
  if (cfg.cold) check_file(path, model.all());
}

INSTANTIATE_TEST_SUITE_P(Configs, StoreModel,
                         ::testing::Values(Config{"cold_one_warm_block", true, 1, 0, 1},
                                           Config{"cold_three_warm_blocks", true, 3, 0, 2},
                                           Config{"cold_one_mib", true, 0, 1, 3},
                                           Config{"memory_two_blocks", false, 2, 0, 4},
                                           Config{"memory_defaults", false, 0, 0, 5}),
                         [](const ::testing::TestParamInfo<Config>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
