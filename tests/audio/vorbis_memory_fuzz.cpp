// Fuzzes the Vorbis memory stream: any bytes opened, decoded into items with
// a loop set from the input, seeked, and decoded whole.
#include <cstring>
#include <vector>

#include "audio/qzal_hooks.h"
#include "audio/stream.h"

namespace {
void Quiet(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    QZAL_LoggingFunctions t = {Quiet};
    QZAL_SetLoggingFunction(&t);
    return true;
  }();
  (void)quiet;
  std::vector<uint8_t> bytes(data, data + size);
  {
    VorbisMemoryStream s(bytes.data(), bytes.size());
    s.Open();
    if (s.IsOpen()) {
      s.SetLoopEnd(size > 0 ? data[0] / 100.0 : 0.0);
      s.SetLoopStart(size > 1 ? data[1] / 200.0 : 0.0);
      s.SetLoopFlag(size > 2 && (data[2] & 1));
      static uint8_t block[16384];
      for (int i = 0; i < 8 && s.State() == kStreamOpen; ++i) {
        StreamItem item(block, sizeof block, 1);
        s.Decode(&item);
      }
      s.Seek(size > 3 ? data[3] / 50.0 : 0.0);
    }
  }
  if (StreamItem* item = DecodeMemoryStreamToItem(bytes.data(), bytes.size())) {
    QZAL_Allocator().free(item->Data());
    delete item;
  }
  return 0;
}
