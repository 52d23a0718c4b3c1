// Fuzzes game loads: any bytes are queued as a buffer load and applied. A load
// may be refused; it must never read outside the save, size anything by a
// damaged count, or leave a world half built. Objects do not exist here, so a
// save naming one is refused; saves of instances without an object load.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/console.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "runner/command_line.h"
#include "runner/game_save.h"
#include "runner/runner.h"
#include "support/headless_gpu.h"

namespace {

bool Start() {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  Runner_Settings().headless = true;
  Runner_WireModules();
  Runner_EarlyInit();
  HeadlessGpu_Start(nullptr, 64, 64);
  if (GC_GetGlobalStruct() == nullptr) Variable_Global_CreateStruct(0, 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  const int32_t b = Buffer_Create(int32_t(size > 0 ? size : 1), buffer_fixed, 1);
  IBuffer* buffer = Buffer_Get(b);
  if (buffer == nullptr) return 0;
  if (size > 0) std::memcpy(buffer->m_data, data, size);
  buffer->m_size = uint32_t(size);
  GameLoad_QueueBuffer(b);
  Buffer_Free(b);
  GameLoad_ApplyPending();
  return 0;
}
