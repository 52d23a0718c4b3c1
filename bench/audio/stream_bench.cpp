// Streaming decode cost: a generated 60-second stereo Ogg Vorbis sound decoded
// from memory through VorbisMemoryStream into 16 KiB stream items, against a
// plain ov_read loop over the same bytes. Reports plain / stream (aim >= 0.9).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "audio/stream.h"
#include "audio/stream_fixtures.h"

namespace {

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Generated on the first call and kept for the life of the process, so both decoders can hold raw
// pointers into it.
const std::vector<uint8_t>& Sound() {
  static const std::vector<uint8_t> ogg = MakeVorbis(2, 44100, 60L * 44100, 440.0);
  return ogg;
}

struct Memory {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};
// Follows fread: copies no more than what remains and returns whole items, so a read at the end
// gives 0, which vorbisfile takes as end of data.
size_t MemRead(void* dst, size_t size, size_t count, void* src) {
  auto* m = static_cast<Memory*>(src);
  const size_t n = std::min(size * count, m->size - m->at);
  memcpy(dst, m->data + m->at, n);
  m->at += n;
  return size ? n / size : 0;
}
int MemSeek(void* src, ogg_int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(src);
  // The target is checked before it is stored, so a failed seek leaves the position alone; seeking
  // exactly to the end is allowed.
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->size);
  const int64_t to = base + offset;
  if (to < 0 || to > int64_t(m->size)) return -1;
  m->at = size_t(to);
  return 0;
}
long MemTell(void* src) { return long(static_cast<Memory*>(src)->at); }

// Decodes the whole sound with ov_read into a 16 KiB block; returns bytes.
uint64_t PlainDecode(std::vector<uint8_t>& block) {
  Memory m{Sound().data(), Sound().size()};
  OggVorbis_File vf;
  // No close callback: the bytes belong to Sound() and ov_clear has nothing to release.
  const ov_callbacks cb = {MemRead, MemSeek, nullptr, MemTell};
  if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return 0;
  uint64_t total = 0;
  for (;;) {
    size_t used = 0;
    int section = 0;
    long r = 1;
    // One ov_read may return far less than asked, so it repeats until the block is full (16384
    // bytes is 4096 stereo 16-bit frames) or r reports the end or an error.
    while (used < block.size() && (r = ov_read(&vf, reinterpret_cast<char*>(block.data()) + used, int(block.size() - used), 0, 2, 1, &section)) > 0)
      used += size_t(r);
    // Added before r is tested, so the last, partly filled block counts too.
    total += used;
    if (r <= 0) break;
  }
  ov_clear(&vf);
  return total;
}

uint64_t StreamDecode(std::vector<uint8_t>& block) {
  VorbisMemoryStream s(Sound().data(), Sound().size());
  s.Open();
  StreamItem item(block.data(), block.size(), 1);
  uint64_t total = 0;
  // Decode's bytes are added before the state is tested again, so the item that ends the stream is
  // counted.
  while (s.State() == kStreamOpen) {
    item.Reset();
    s.Decode(&item);
    total += item.Used();
  }
  s.Close();
  return total;
}

void BM_VorbisMemoryStreamAgainstOvRead(benchmark::State& state) {
  std::vector<uint8_t> block(16384);
  // Builds the sound before any clock starts; otherwise the first stream decode would be charged
  // for the encoding.
  Sound();
  double streamSeconds = 0, plainSeconds = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    bytes = StreamDecode(block);
    streamSeconds += CpuSeconds() - t0;
    t0 = CpuSeconds();
    const uint64_t plain = PlainDecode(block);
    plainSeconds += CpuSeconds() - t0;
    if (plain != bytes) state.SkipWithError("the two decodes disagree on the length");
  }
  // Summed over all iterations; 0.9 s plain against 1.0 s streamed gives 0.9, and higher means a
  // cheaper stream.
  state.counters["plain_over_stream"] = plainSeconds / streamSeconds;
  state.counters["decoded_MB"] = double(bytes) / 1e6;
  printf("plain ov_read / VorbisMemoryStream: %.3f (aim >= 0.9)\n", plainSeconds / streamSeconds);
}
BENCHMARK(BM_VorbisMemoryStreamAgainstOvRead)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
