// Unpacking a 50 MB archive of many files with zip_unzip's path against the
// unzip command line unpacking the same archive; prints the time ratio (aim:
// 1.1 or less). Packing the same files with zip_save (loads, build, save and
// its event, pumped as a game would) against the zip command line; prints the
// time ratio (aim: 1.3 or less).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "corelib/buffer_table.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/buffer_async.h"
#include "io/load_save.h"
#include "io/zip.h"

extern char** environ;

namespace {

constexpr int kFiles = 800;
constexpr size_t kFileBytes = 64 * 1024;  // 800 x 64 KB: about 50 MB unpacked

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Finds the program on the PATH and waits for it to end, so a timing around this call includes
// process start and exit. Returns the exit code, or -1 when the program cannot be started or is
// ended by a signal. The argument pointers borrow from argv, which outlives the call.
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
  // libzip is given pointers into these strings, not copies, so they must stay in place and alive
  // until zip_close returns. Reserving up front keeps the vector from reallocating while files are
  // added.
  keep->reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string data(kFileBytes, static_cast<char>('a' + i % 26));
    for (size_t j = 0; j < kFileBytes / 2; ++j) data[j] = static_cast<char>(random());
    keep->push_back(std::move(data));
    // The last argument, 0, leaves the buffer's ownership with keep; libzip will not free it.
    zip_source_t* src = zip_source_buffer(z, keep->back().data(), keep->back().size(), 0);
    // Files are spread over 20 folders: file 45 becomes d5/f45.bin.
    const std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
    if (zip_file_add(z, name.c_str(), src, 0) < 0) {
      // A source belongs to the archive only once zip_file_add succeeds; on failure it must be
      // freed here, before the archive is discarded.
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  // The buffers are read, compressed and written here, so a failure in any of that shows up only
  // in this result.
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
  // The archive is complete on disk by now, so the 50 MB of source data can go before anything is
  // timed.
  keep.clear();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    // Both output folders are removed before the clock starts, so each side creates every file
    // anew in every iteration.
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

int g_events = 0;
// Starts as a failure; the createWith hook below overwrites it with the "status" value of an
// event, where 0 means success.
int32_t g_status = 1;

// The same files are packed twice per iteration: first through the script routines, with the event
// pumped on this thread, then by the zip command. The engine state set up before the loop serves
// all iterations.
void BM_ZipSaveVsZip(benchmark::State& state) {
  // The runner switches the pools on at start-up.
  if (!MemoryManager::IsInitialised()) MemoryManager::Init();
  char pattern[] = "/tmp/vdk_zip_save_bench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::filesystem::create_directories(root + "/save/src");
  std::filesystem::create_directories(root + "/game");
  std::mt19937 random(13);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    std::string data(kFileBytes, static_cast<char>('a' + i % 26));
    for (size_t j = 0; j < kFileBytes / 2; ++j) data[j] = static_cast<char>(random());
    // Names are relative to the save folder and serve both as the file to load and as the name
    // inside the archive.
    names.push_back("src/f" + std::to_string(i) + ".bin");
    FILE* f = fopen((root + "/save/" + names.back()).c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  // The engine's side: a sandbox over the folder, the buffer table, a collector
  // and event hooks that only count.
  const int chdirOk = chdir((root + "/game").c_str());
  (void)chdirOk;
  Folder_State().workingDirectory = root + "/game/";
  Folder_State().savePrePend = root + "/save/";
  GC_SetMultithreaded(false);
  GC_Reset();
  Variable_InitTables(0, 0, 0);
  // The root object is allocated in the oldest generation; the setting then goes back to 0 for the
  // objects made during the run.
  GC_SetAllocGeneration(kGCOldestGeneration);
  GC_InitRoots(QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct));
  GC_SetAllocGeneration(0);
  ObjectRuntime_Install();
  LoadSave_InstallBufferHooks();
  AsyncMapHooks hooks;
  // No map is built: the hook only picks out the status and returns 0 as a dummy index, which is
  // why destroy has nothing to do.
  hooks.createWith = [](const AsyncMapPair* pairs, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      if (std::string(pairs[i].key) == "status") g_status = static_cast<int32_t>(pairs[i].number);
    }
    return 0;
  };
  hooks.destroy = [](int32_t) {};
  hooks.generation = nullptr;
  Async_SetMapHooks(hooks);
  Async_SetEventDispatcher([](int32_t) { ++g_events; });

  double ours = 0, baseline = 0;
  for (auto _ : state) {
    // Old archives go first, outside the timing. The zip command would otherwise update an
    // existing archive instead of writing a new one.
    std::filesystem::remove(root + "/save/default/ours.zip");
    std::filesystem::remove(root + "/theirs.zip");
    auto start = std::chrono::steady_clock::now();
    RValue zip{};
    F_ZipCreate(zip, nullptr, nullptr, 0, nullptr);
    for (const std::string& name : names) {
      RValue args[3] = {zip, {}, {}};
      RValue_SetString(&args[1], name.c_str());
      RValue_SetString(&args[2], name.c_str());
      RValue result{};
      F_ZipAddFile(result, nullptr, nullptr, 3, args);
      // Only the two strings made in this pass are released; args[0] is the archive itself, still
      // needed for the next file and the save.
      RValue_FreeIfCounted(&args[1]);
      RValue_FreeIfCounted(&args[2]);
    }
    RValue args[2] = {zip, {}};
    RValue_SetString(&args[1], "ours.zip");
    RValue id{};
    // Reset before the save is requested, so that the wait below ends on an event dispatched after
    // this point.
    g_events = 0;
    F_ZipSave(id, nullptr, nullptr, 2, args);
    RValue_FreeIfCounted(&args[1]);
    while (g_events == 0) {
      Async_Pump();
      // The result may be noticed up to about 200 microseconds late, and that delay counts in the
      // engine's time.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ours += Seconds(std::chrono::steady_clock::now() - start);
    if (g_status != 0) state.SkipWithError("zip_save failed");

    start = std::chrono::steady_clock::now();
    // Changing into the save folder first makes the stored names start with src/, the same as in
    // the engine's archive. Starting the shell is part of the baseline time.
    Run({"sh", "-c", "cd '" + root + "/save' && zip -q -r '" + root + "/theirs.zip' src"});
    baseline += Seconds(std::chrono::steady_clock::now() - start);
    // Collects each iteration's garbage outside both timed spans, so it neither piles up nor
    // counts against either side.
    GC_Update(kGCOldestGeneration);
  }
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["zip_s"] = baseline / state.iterations();
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  // The sizes are those of the last iteration's archives and must be read before the folder is
  // removed. They show whether a better time was bought with weaker compression.
  state.counters["ours_bytes"] = static_cast<double>(std::filesystem::file_size(root + "/save/default/ours.zip"));
  state.counters["zip_bytes"] = static_cast<double>(std::filesystem::file_size(root + "/theirs.zip"));
  Async_SetEventDispatcher(nullptr);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ZipSaveVsZip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
