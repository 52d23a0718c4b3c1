// Names from scripts, saves and downloads against the sandbox's rules: with
// the sandbox on and nothing allowed, whatever the name and whichever folder
// the game runs in, a write lands in the save area and a read beside the data
// file, or the name is refused; a resolved path never holds a "." or ".."
// segment or an empty one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runner_state.h"
#include "io/load_save.h"

namespace {

std::string g_root;

bool Clean(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char* bad : {"//", "/./", "/../"}) {
    if (path.find(bad) != std::string::npos) return false;
  }
  const auto endsWith = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
  };
  return !endsWith("/.") && !endsWith("/..");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vdk_sandbox_fuzz.XXXXXX";
  g_root = mkdtemp(pattern);
  for (const char* folder : {"/game", "/save", "/game/sub"}) {
    if (mkdir((g_root + folder).c_str(), 0700) != 0) std::abort();
  }
  std::atexit([] {
    if (chdir("/") != 0) return;
    for (const char* folder : {"/game/sub", "/game", "/save", ""}) rmdir((g_root + folder).c_str());
  });
  Folder_State().workingDirectory = g_root + "/game/";
  Folder_State().savePrePend = g_root + "/save/";
  LoadSave_SetSandboxOff(false);
  FileAllowList_Clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the folder the game runs in: beside the data file,
  // below it, above both roots, inside the save area or the file system's root.
  static const char* const kFolders[] = {"/game", "/game/sub", "", "/save", nullptr};
  const char* folder = kFolders[data[0] % 5];
  const std::string cwd = folder != nullptr ? g_root + folder : std::string("/");
  if (chdir(cwd.c_str()) != 0) std::abort();
  const std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string save = LoadSave_SaveArea();
  const std::string bundle = LoadSave_BundleDirectory();
  char out[kLoadSavePathBytes];
  if (LoadSave_ResolveSavePath(out, sizeof out, name.c_str()) == 0 && out[0] != '\0') {
    if (!Path_HasPrefix(out, save) || !Clean(out)) std::abort();
  }
  LoadSave_ResolveBundlePath(out, sizeof out, name.c_str());
  if (out[0] != '\0' && (!Path_HasPrefix(out, bundle) || !Clean(out))) std::abort();
  return 0;
}
