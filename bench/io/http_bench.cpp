// Downloading a 50 MB file from the local file host through the engine's HTTP
// path (worker, transfer, file completion) against the curl command line
// fetching the same file; prints the time ratio (aim: 1.05 or less).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/http.h"
#include "io/http_builtins.h"
#include "platform/http/http_transfer.h"

#include "support/host_process.h"

// The host doubles are found from the source tree, here from the benchmark's own
// place in the build tree (build/<preset>/bench/bench_io); the tests' generated
// paths file is not built with the benchmarks.
const char* const build_paths::kSourceDir = strdup(
    std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path().c_str());

namespace {

constexpr size_t kDownloadBytes = 50u << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_HttpDownloadVsCurl(benchmark::State& state) {
  const testhosts::Certificates& certs = testhosts::TestCertificates();
  if (!certs.ok) {
    state.SkipWithError("no test certificates");
    return;
  }
  char pattern[] = "/tmp/vdk_http_bench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  {
    std::string data(kDownloadBytes, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(root + "/big.bin", std::ios::binary) << data;
  }
  testhosts::HostProcess host(testhosts::FileHostArgs(root));
  if (host.Port() == 0) {
    state.SkipWithError("file host did not start");
    return;
  }
  HttpTransfer_SetTrustFile(certs.ca());
  Async_SetReapHook(Http_ReapThreads);
  const std::string url = "https://localhost:" + std::to_string(host.Port()) + "/big.bin";
  double ours = 0, curl = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    os::UniqueFd folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Http_GetFile(url.c_str(), std::move(folder), "ours.bin", Http_CompleteToFile, nullptr,
                 new std::string(root + "/ours.bin"), kHttpConnectTimeoutDefault);
    while (AsyncRequest_Head() != nullptr) {
      Async_Pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ours += Seconds(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    RunCommand({"curl", "-s", "--http1.1", "--cacert", certs.ca(), "-o", root + "/curl.bin", url});
    curl += Seconds(std::chrono::steady_clock::now() - start);
  }
  if (std::filesystem::file_size(root + "/ours.bin") != kDownloadBytes) state.SkipWithError("download incomplete");
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["curl_s"] = curl / state.iterations();
  state.counters["ratio"] = curl > 0 ? ours / curl : 0;
  HttpTransfer_SetTrustFile("");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HttpDownloadVsCurl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
