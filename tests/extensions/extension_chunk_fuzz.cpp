// Fuzzes the EXTN chunk reader and the id tables built from it: the input is a
// whole image whose first four bytes give the body's offset, so offsets inside
// the body may point anywhere (and outside) the image. Libraries are looked
// for in an empty folder: the tables are built with every function unbound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "runner/extension.h"
#include "runner/extension_loader.h"

namespace {

bool Start() {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  char folder[] = "/tmp/vdk_fuzz_libs_XXXXXX";
  if (mkdtemp(folder) != nullptr) DLL_SetLibraryFolder(folder);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  if (size < 4) return 0;
  uint32_t bodyAt;
  std::memcpy(&bodyAt, data, 4);
  bodyAt = size > 4 ? 4 + bodyAt % uint32_t(size - 4) : 4;
  Extension_LoadChunk(data + bodyAt, uint32_t(size - bodyAt), data, size);
  for (int32_t p = 0; p < Extension_PackageCount(); ++p) {
    Extension_FindPackage("x");
    Extension_FindFunction("y");
    Extension_GetFunctionName(p);
  }
  if (Extension_LoadLibraries()) {
    for (int32_t id = -1; id < 64; ++id) {
      Extension_BoundIndex(id);
      Extension_CallKind(id);
    }
  }
  Extension_Clear();
  Extension_ResetBindings();
  return 0;
}
