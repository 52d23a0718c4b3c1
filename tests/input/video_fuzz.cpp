// Fuzzes the video decoder with media files: whatever the bytes, the open is
// refused cleanly or the frames come out whole (RGBA of their stated size,
// sizes within the limit, times not going back) until the end, and a seek in
// the middle keeps it so.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/video/video_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/vdk_video_fuzz.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  std::string error;
  auto decoder = video::Decoder::Open(path, &error);
  if (decoder != nullptr) {
    video::Frame frame;
    // A clip of a few seconds at most is a test case; more is not worth the time.
    for (int i = 0; i < 600 && decoder->NextFrame(&frame); ++i) {
      if (frame.width <= 0 || frame.height <= 0 || frame.width > video::kMaxFrameSide ||
          frame.height > video::kMaxFrameSide ||
          frame.rgba.size() != static_cast<size_t>(frame.width) * frame.height * 4 || frame.end <= frame.start) {
        std::abort();
      }
      if (i == 3) decoder->Seek(frame.start / 2);
      std::vector<uint8_t> pcm;
      decoder->TakeAudio(&pcm);
      if (pcm.size() % 2 != 0) std::abort();
      decoder->Recycle(std::move(frame.rgba));
    }
  }
  unlink(path);
  return 0;
}
