// Unpacking a 50 MB archive of many files with zip_unzip's path against the
// unzip command line unpacking the same archive; prints the time ratio (aim:
// 1.1 or less).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/zip.h"

extern char** environ;

namespace {

constexpr int kFiles = 800;
constexpr size_t kFileBytes = 64 * 1024;  // 800 x 64 KB: about 50 MB unpacked

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Half random, half repeated bytes, so deflate has real work either way.
bool MakeArchive(const std::string& path, std::vector<std::string>* keep) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return false;
  std::mt19937 random(11);
  keep->reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string data(kFileBytes, static_cast<char>('a' + i % 26));
    for (size_t j = 0; j < kFileBytes / 2; ++j) data[j] = static_cast<char>(random());
    keep->push_back(std::move(data));
    zip_source_t* src = zip_source_buffer(z, keep->back().data(), keep->back().size(), 0);
    const std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
    if (zip_file_add(z, name.c_str(), src, 0) < 0) {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

void BM_ZipUnzipVsUnzip(benchmark::State& state) {
  char pattern[] = "/tmp/vdk_zip_bench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::vector<std::string> keep;
  if (!MakeArchive(root + "/a.zip", &keep)) {
    state.SkipWithError("could not build the archive");
    return;
  }
  keep.clear();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(root + "/ours");
    std::filesystem::remove_all(root + "/theirs");
    auto start = std::chrono::steady_clock::now();
    const int32_t n = Zip_Unzip((root + "/a.zip").c_str(), (root + "/ours").c_str());
    ours += Seconds(std::chrono::steady_clock::now() - start);
    if (n != kFiles) state.SkipWithError("unpacking failed");

    start = std::chrono::steady_clock::now();
    Run({"unzip", "-q", "-o", root + "/a.zip", "-d", root + "/theirs"});
    baseline += Seconds(std::chrono::steady_clock::now() - start);
  }
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["unzip_s"] = baseline / state.iterations();
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ZipUnzipVsUnzip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
