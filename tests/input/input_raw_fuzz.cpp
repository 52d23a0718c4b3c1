// Fuzzes the raw input file's record reader: any bytes, cut or padded to one
// record, read into the frame copy; keyboard_string must stay inside its
// capacity and terminated, and the frame must encode back without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "input/input_record.h"
#include "input/io_state.h"
#include "platform/window/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Window_SetMain(nullptr);
  IO_SetHooks(IoHooks{});
  IO_Init();
  static uint8_t record[kInputRawRecordSize];
  std::memset(record, 0, sizeof record);
  std::memcpy(record, data, size < sizeof record ? size : sizeof record);
  InputRaw_Decode(record);
  const int32_t length = IO_StringLength();
  if (length < 0 || length > kIoStringMax || IO_Frame().keyboardString[length] != 0) std::abort();
  for (int32_t i = 0; i < length; ++i) {
    const uint32_t cp = IO_Frame().keyboardString[i];
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) std::abort();
  }
  uint8_t again[kInputRawRecordSize];
  InputRaw_Encode(again);
  return 0;
}
