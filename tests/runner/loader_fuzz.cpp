// Fuzzes the data-file loader: any bytes, framed with a matching FORM size so
// that the chunk walk is reached, go through both passes with every chunk
// reader the program registers (the extension chunk's first pass among them).
// A load may fail; it must never read or write outside the image nor size a
// table by a damaged number. Libraries the extension chunk names are looked
// for in an empty folder, so that no file of the build is ever loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/console.h"
#include "core/function_table.h"
#include "runner/builtin_groups.h"
#include "runner/code_chunks.h"
#include "runner/extension.h"
#include "runner/extension_loader.h"
#include "runner/command_line.h"
#include "runner/runner.h"
#include "runner/wad.h"
#include "support/headless_gpu.h"

namespace {

struct LoadEnded : std::exception {};

// An unbound name ends the process in the program; here it ends one input.
[[noreturn]] void EndLoad(int) { throw LoadEnded(); }

void NoOp(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

void AddHarnessBuiltin() { Function_Add("vdk_fuzz_builtin", NoOp, 0, 0); }

bool Start() {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  Runner_Settings().headless = true;
  Runner_WireModules();
  Runner_EarlyInit();
  // The full pass hands texture pages and fonts to the graphics layer.
  HeadlessGpu_Start(nullptr, 64, 64);
  CodeChunks_SetExit(EndLoad);
  char folder[] = "/tmp/vdk_fuzz_libs_XXXXXX";
  if (mkdtemp(folder) != nullptr) DLL_SetLibraryFolder(folder);
  AddHarnessBuiltin();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  std::vector<uint8_t> image(data, data + size);
  if (image.size() >= 8) {
    const uint32_t formSize = static_cast<uint32_t>(image.size() - 8);
    std::memcpy(&image[4], &formSize, 4);
  }
  Wad_AdoptImage(std::move(image));
  try {
    if (Code_Load(Wad_Image(), Wad_ImageSize())) LoadGameData();
  } catch (const LoadEnded&) {
  }
  Wad_Free();
  Extension_Clear();
  Extension_ResetBindings();
  // Each load registers every built-in again, as a fresh process would; the old
  // table goes first, or it grows by a full set per input and every duplicate
  // name is reported as an error.
  Function_FreeTable();
  AddHarnessBuiltin();
  return 0;
}
