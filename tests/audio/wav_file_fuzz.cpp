// Fuzzes the WAV file reader: any bytes as a file opened through the file
// hooks, read by the info routine and decoded by a looping WAV stream.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "audio/stream.h"

namespace {

// The input's file lives only while that input runs: removed on every return,
// so neither a finished run nor one stopped by its time limit leaves it in /tmp.
struct InputFile {
  std::string path;
  ~InputFile() { unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputFile file{"/tmp/wav_file_fuzz_" + std::to_string(getpid()) + ".wav"};
  const std::string& path = file.path;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  StreamInfo info;
  WavFileGetInfo(path.c_str(), &info);
  WavFileStream s(path);
  s.Open();
  if (!s.IsOpen()) return 0;
  s.SetLoopEnd(size > 0 ? data[0] / 1000.0 : 0.0);
  s.SetLoopStart(size > 1 ? data[1] / 2000.0 : 0.0);
  s.SetLoopFlag(size > 2 && (data[2] & 1));
  static uint8_t block[16384];
  for (int i = 0; i < 4 && s.State() == kStreamOpen; ++i) {
    StreamItem item(block, sizeof block, 1);
    s.Decode(&item);
    if (item.Used() > sizeof block) __builtin_trap();
  }
  s.Seek(0.0);
  s.Close();
  return 0;
}
