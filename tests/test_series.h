// Deterministic data and scratch files shared by the tests and the benchmarks.
#ifndef KELVA_TESTS_TEST_SERIES_H
#define KELVA_TESTS_TEST_SERIES_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kelva_test {

// Uniform values in [0, 1) with full mantissas; the same seed gives the same sequence on
// every platform, so generated columns and the codecs they route to never drift.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

// A fresh directory under /tmp; the files named through file() go with it.
class ScratchDir {
 public:
  // False when the directory cannot be made.
  bool make(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;
    return true;
  }
  const std::string& path() const { return dir_; }
  size_t num_files() const { return files_.size(); }
  // Path of a file inside the directory, removed by remove_all.
  std::string file(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  // Names of the directory's entries, "." and ".." left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* const d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }
  // Removes every file in the directory (temporary files a writer left too), then it.
  void remove_all() {
    for (const std::string& p : files_) std::remove(p.c_str());
    files_.clear();
    if (dir_.empty()) return;
    for (const std::string& name : entries()) std::remove((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Runs body(0) ... body(n - 1) on n threads that all start once every one of them is up,
// so that their first steps race, and joins them.
template <typename Body>
void run_together(int n, Body&& body) {
  std::atomic<int> waiting{n};
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(k);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace kelva_test

#endif  // KELVA_TESTS_TEST_SERIES_H
