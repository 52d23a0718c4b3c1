// Fuzzes a mapping file's text: the count returned must match the records the
// database gained, every record must write, and a lookup by a GUID taken from
// the input must find a record of this platform or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "input/gamepad_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Gamepad_ClearMappingDatabase();
  const int32_t added = Gamepad_ParseMappingText(data, size);
  int32_t listed = 0;
  for (const GamepadMapping* m = Gamepad_MappingDatabase(); m != nullptr; m = m->next) {
    if (!m->inDatabase || m->ToString().empty()) std::abort();
    ++listed;
  }
  if (listed != added) std::abort();
  uint8_t guid[16] = {};
  std::memcpy(guid, data, size < 16 ? size : 16);
  const GamepadMapping* found = Gamepad_FindMapping(guid);
  if (found != nullptr && found->platform != kMappingPlatformRunning) std::abort();
  return 0;
}
