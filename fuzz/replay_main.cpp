// Runs one fuzz target over every file in the directories or files named on the command line,
// so that the corpus and the inputs that once crashed stay regression tests:
//
//   fuzz_replay <target> <corpus directory or file>...
//
// Every target is linked into this one program under its own entry point.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using ReplayFn = int (*)(const uint8_t* data, size_t size);
ReplayFn kelva_replay_target(const char* name);

namespace {

int run_file(ReplayFn run, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  std::fclose(f);
  run(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayFn run = argc > 1 ? kelva_replay_target(argv[1]) : nullptr;
  if (run == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <corpus>...: unknown target\n", argv[0]);
    return 2;
  }
  int failures = 0;
  size_t inputs = 0;
  // The empty input always runs.
  run(nullptr, 0);
  for (int i = 2; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;  // a target without a corpus yet
    if (S_ISDIR(st.st_mode)) {
      DIR* dir = opendir(argv[i]);
      if (dir == nullptr) continue;
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        failures += run_file(run, std::string(argv[i]) + "/" + entry->d_name);
        ++inputs;
      }
      closedir(dir);
    } else {
      failures += run_file(run, argv[i]);
      ++inputs;
    }
  }
  std::printf("replayed %zu inputs\n", inputs);
  return failures == 0 ? 0 : 1;
}
