// The launcher as a process, headless and with no hosts to reach: time from
// process start to its first presented frame, CPU time per frame while it
// idles at 60 frames a second, and resident memory after ten seconds of idling.
// Aims: first frame under 150 ms, an idle frame under 1 ms of CPU, resident
// memory under 60 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kIdleSeconds = 10.0;
constexpr double kFramesPerSecond = 60.0;

// Starts the program in a scratch folder without a display; extra environment
// entries first.
pid_t Start(const std::string& folder, const std::vector<std::string>& extraEnv) {
  const fs::path program(VDK_LAUNCHER_PATH);
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string game = (program.parent_path() / "data.win").string();
  const std::string out = folder + "/out.txt";
  std::vector<std::string> args = {program.string(), "-game", game, "-output", out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// User plus system CPU seconds of a live process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 14 and 15 of the file (utime, stime), counted after the command.
  if (fields.size() < 13) return 0.0;
  const double ticks = double(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double ResidentMegabytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

std::string ScratchFolder() {
  char pattern[] = "/tmp/vdk_launcher_bench_XXXXXX";
  return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
}

void BM_LauncherFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    const std::string folder = ScratchFolder();
    const auto start = Clock::now();
    const pid_t pid = Start(folder, {"VDK_FRAME_DIR=" + folder});
    if (pid < 0) {
      state.SkipWithError("cannot start the launcher");
      return;
    }
    const std::string first = folder + "/frame_000001.png";
    while (!fs::exists(first) && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Stop(pid);
    fs::remove_all(folder);
    state.SetIterationTime(seconds);
    state.counters["first_frame_ms"] = seconds * 1000.0;
  }
}
BENCHMARK(BM_LauncherFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LauncherIdle(benchmark::State& state) {
  for (auto _ : state) {
    const std::string folder = ScratchFolder();
    const pid_t pid = Start(folder, {});
    if (pid < 0) {
      state.SkipWithError("cannot start the launcher");
      return;
    }
    // Start-up is not idling: measure from one second in.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuBefore = CpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds - 1.0));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(pid) - cpuBefore;
    const double resident = ResidentMegabytes(pid);
    Stop(pid);
    fs::remove_all(folder);
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_idle_frame"] = cpu * 1000.0 / (wall * kFramesPerSecond);
    state.counters["resident_mb_after_10s"] = resident;
  }
}
BENCHMARK(BM_LauncherIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
