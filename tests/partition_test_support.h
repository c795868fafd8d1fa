// Scratch directories and small helpers for the manifest and partitioned-store tests.
#ifndef KELVA_TESTS_PARTITION_TEST_SUPPORT_H
#define KELVA_TESTS_PARTITION_TEST_SUPPORT_H

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelva.h"

namespace kelva_test {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  // Memory-backed when possible: syncs there cost nothing, and a killed process leaves the
  // same files as on a disk.
  TempDir() {
    char shm[] = "/dev/shm/kelva_p_XXXXXX";
    char tmp[] = "/tmp/kelva_p_XXXXXX";
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp);
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Names of the regular files in the directory (or in a subdirectory), sorted.
  std::vector<std::string> files(const std::string& sub = "") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path_ : file(sub), ec)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A configuration of float64 columns named as given.
inline kelva_partition_config_t partition_config(const std::string& dir,
                                                 const std::vector<std::string>& names,
                                                 uint32_t granularity, double epsilon) {
  kelva_partition_config_t c;
  std::memset(&c, 0, sizeof c);
  std::snprintf(c.dir, sizeof c.dir, "%s", dir.c_str());
  c.granularity = granularity;
  c.num_cols = static_cast<uint32_t>(names.size());
  for (size_t i = 0; i < names.size() && i < KELVA_MAX_COLUMNS; ++i) {
    std::snprintf(c.columns[i].name, sizeof c.columns[i].name, "%s", names[i].c_str());
    c.columns[i].type = KELVA_COL_FLOAT64;
  }
  c.epsilon = epsilon;
  return c;
}

}  // namespace kelva_test

#endif  // KELVA_TESTS_PARTITION_TEST_SUPPORT_H
