// Fuzzes the input recorder's reader: any bytes as a compressed recording, or
// (first byte odd) the rest compressed here, so that the header and frame
// reader see arbitrary inflated content; every loaded recording is played to
// its end, which must come within as many frames as the data has bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  InputRecorder_Reset();
  std::vector<uint8_t> bytes(data, data + size);
  if (size > 0 && (data[0] & 1) != 0) {
    uLongf packed = compressBound(uLong(size - 1));
    bytes.assign(packed, 0);
    if (compress(bytes.data(), &packed, data + 1, uLong(size - 1)) != Z_OK) return 0;
    bytes.resize(packed);
  }
  if (!InputRecorder_LoadBytes(bytes.data(), bytes.size())) return 0;
  const size_t frames = InputRecorder_State().play.size();
  InputRecorder_StartPlayback();
  for (size_t i = 0; i <= frames && InputRecorder_State().playing; ++i) {
    InputRecorder_PlayFrame();
    if (IO_StringLength() < 0 || IO_StringLength() > kIoStringMax) std::abort();
  }
  if (InputRecorder_State().playing) std::abort();
  InputRecorder_Reset();
  return 0;
}
