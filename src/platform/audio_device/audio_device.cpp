// Output back-ends: SDL2, null, WAV file and test sink.
#include "platform/audio_device/audio_device.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

AudioDeviceServices g_services{};

// Change-pending holds 1 while nothing is pending; the exchange makes two
// changes before one poll count once.
std::atomic<int32_t> g_changePending{1};
std::atomic<bool> g_noChangeYet{true};

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int level, const char* format, ...) {
  if (!g_services.log) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_services.log(level, text);
}

constexpr int kLogError = 2;
constexpr int kLogWarning = 3;

// Float output formats by channel count; any other count is opened as stereo.
int32_t FloatFormatFor(int channels) {
  switch (channels) {
    case 1: return 0x10010;
    case 2: return 0x10011;
    case 4: return 0x1206;
    case 6: return 0x120C;
    case 7: return 0x120F;
    case 8: return 0x1212;
    default: return 0;
  }
}

int SdlRenderLoop(void* arg) {
  auto* d = static_cast<ALCdevice_sdl*>(arg);
  const uint32_t frameBytes = uint32_t(d->channels * d->bytesPerSample);
  while (!g_services.threadStopRequested(d->thread)) {
    if (SDL_GetAudioDeviceStatus(d->deviceId) == SDL_AUDIO_STOPPED) {
      Log(kLogError, "Error: audio output device was lost\n");
      DefaultDeviceChanged();
      break;
    }
    uint32_t queued = SDL_GetQueuedAudioSize(d->deviceId) / frameBytes;
    uint32_t frames = queued < d->queueFrames ? d->queueFrames - queued : 0;
    if (frames == 0) {
      g_services.threadSleep(1);
      continue;
    }
    d->block.resize(size_t(frames) * frameBytes);
    g_services.render(d, d->block.data(), frames, true);
    if (SDL_QueueAudio(d->deviceId, d->block.data(), uint32_t(d->block.size())) != 0) {
      Log(kLogError, "Error: Failed to queue audio: %s\n", SDL_GetError());
      DefaultDeviceChanged();
      break;
    }
    // A mix slower than the device plays would otherwise follow the last one
    // at once, for as long as it stays behind, and the script thread would
    // never win the mixer's locks: it gets a turn after every block.
    g_services.threadSleep(1);
  }
  return 0;
}

int NullLoop(void* arg) {
  auto* d = static_cast<ALCdevice_null*>(arg);
  d->block.assign(size_t(d->bytesPerSample) * size_t(d->channels) * d->updateSize, 0);
  int64_t reference = g_services.nowNanoseconds();
  d->paced.store(true);
  const double blockSeconds = double(d->updateSize) / double(d->frequency);
  // Whole microseconds, as the wait is measured: 33,333,000 ns for 1600 frames at 48 kHz.
  const int64_t blockNs = int64_t(blockSeconds * 1000000.0) * 1000;
  while (!g_services.threadStopRequested(d->thread)) {
    int64_t elapsed = int64_t(double(g_services.nowNanoseconds() - reference) / 1e9 * d->frequency);
    if (elapsed < int64_t(d->updateSize)) {
      g_services.threadSleep(1);
      continue;
    }
    // Nobody hears this device: far behind time (a suspended process, a mix
    // slower than the rate), the gap beyond a few blocks is played through
    // unmixed, so the sources keep time without the thread mixing for as
    // long as the gap lasted. The gap goes after the first mixed block: a
    // sound started since the last block has its rate set by its first mix.
    const int64_t due = elapsed / int64_t(d->updateSize);
    int64_t skipped = 0;
    if (due > kNullMixedBlocksMax && !d->MixesEveryBlock()) {
      skipped = due - kNullMixedBlocksMax;
      elapsed -= skipped * int64_t(d->updateSize);
      reference += skipped * blockNs;
    }
    while (elapsed >= int64_t(d->updateSize)) {
      g_services.render(d, d->block.data(), d->updateSize, false);
      if (skipped > 0) {
        g_services.advance(d, uint64_t(skipped) * d->updateSize);
        skipped = 0;
      }
      d->Consume(d->block.data(), d->block.size());
      ++d->blocksMixed;
      elapsed -= d->updateSize;
      reference += blockNs;
      // Blocks mixed back to back would keep the script thread from the
      // mixer's locks for the whole burst: it gets a turn between them. A
      // device that keeps every block (a recording) mixes them as they come.
      if (elapsed >= int64_t(d->updateSize) && !d->MixesEveryBlock()) g_services.threadSleep(1);
    }
  }
  return 0;
}

void PutU32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void PutU16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

}  // namespace

void AudioDevice_SetServices(const AudioDeviceServices& services) { g_services = services; }
const AudioDeviceServices& AudioDevice_Services() { return g_services; }

void DefaultDeviceChanged() {
  g_changePending.exchange(0);
  g_noChangeYet.store(false);
}
bool PollDefaultDeviceChange() { return g_changePending.exchange(1) == 0; }
bool NoDeviceChangeYet() { return g_noChangeYet.load(); }

ALCdevice_struct::ALCdevice_struct() : catchUp(NoDeviceChangeYet() ? 0 : 1) {}
ALCdevice_struct::~ALCdevice_struct() = default;
bool ALCdevice_struct::OpenPlayback(const char*) { return true; }

// ---- SDL -----------------------------------------------------------------

ALCdevice_sdl::~ALCdevice_sdl() {
  StopPlayback();
  ClosePlayback();
}

bool ALCdevice_sdl::OpenPlayback(const char*) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    Log(kLogWarning, "Audio output unavailable: %s\n", SDL_GetError());
    return false;
  }
  subsystemUp = true;
  int rate = 48000, count = 2;
  SDL_AudioSpec info{};
  char* name = nullptr;
  if (SDL_GetDefaultAudioInfo(&name, &info, 0) == 0) {
    if (info.freq > 0) rate = info.freq;
    if (FloatFormatFor(info.channels)) count = info.channels;
  }
  SDL_free(name);
  SDL_AudioSpec want{}, have{};
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = uint8_t(count);
  want.samples = 1024;
  deviceId = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (deviceId == 0) {
    Log(kLogWarning, "Audio output unavailable: %s\n", SDL_GetError());
    ClosePlayback();
    return false;
  }
  frequency = uint32_t(have.freq);
  channels = have.channels;
  bytesPerSample = 4;
  outputFormat = FloatFormatFor(channels);
  speakerCount = channels;
  // Two device buffers ahead: enough to ride out a late wake-up of the render
  // thread, short enough to keep the latency near SDL's own.
  queueFrames = uint32_t(have.samples) * 2;
  return true;
}

void ALCdevice_sdl::ClosePlayback() {
  if (deviceId) SDL_CloseAudioDevice(deviceId);
  deviceId = 0;
  if (subsystemUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  subsystemUp = false;
}

bool ALCdevice_sdl::StartPlayback() {
  if (!deviceId) return false;
  SDL_PauseAudioDevice(deviceId, 0);
  g_services.threadCreate(&thread, SdlRenderLoop, this);
  return true;
}

void ALCdevice_sdl::StopPlayback() {
  if (thread) g_services.threadJoin(thread);
  thread = nullptr;
  if (deviceId) SDL_PauseAudioDevice(deviceId, 1);
}

// ---- Null and WAV --------------------------------------------------------

ALCdevice_null::~ALCdevice_null() { ALCdevice_null::StopPlayback(); }

bool ALCdevice_null::StartPlayback() {
  g_services.threadCreate(&thread, NullLoop, this);
  return true;
}

void ALCdevice_null::StopPlayback() {
  if (thread) g_services.threadJoin(thread);
  thread = nullptr;
}

ALCdevice_wav::ALCdevice_wav(std::string path) : m_path(std::move(path)) {}

ALCdevice_wav::~ALCdevice_wav() {
  ALCdevice_null::StopPlayback();
  ClosePlayback();
}

bool ALCdevice_wav::OpenPlayback(const char*) {
  m_file = fopen(m_path.c_str(), "wb");
  if (!m_file) {
    Log(kLogWarning, "Audio output file \"%s\" cannot be written: %s\n", m_path.c_str(), strerror(errno));
    return false;
  }
  m_dataBytes = 0;
  Consume(nullptr, 0);
  return true;
}

void ALCdevice_wav::ClosePlayback() {
  if (m_file) fclose(static_cast<FILE*>(m_file));
  m_file = nullptr;
}

void ALCdevice_wav::Consume(const uint8_t* data, size_t bytes) {
  FILE* f = static_cast<FILE*>(m_file);
  if (!f) return;
  // A WAV data chunk cannot pass 4 GiB; recording stops there.
  if (bytes > 0xFFFFFFFFu - 44 - m_dataBytes) return;
  if (bytes) {
    fseek(f, 0, SEEK_END);
    fwrite(data, 1, bytes, f);
    m_dataBytes += uint32_t(bytes);
  }
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  PutU32(h + 4, 36 + m_dataBytes);
  memcpy(h + 8, "WAVEfmt ", 8);
  PutU32(h + 16, 16);
  PutU16(h + 20, 1);  // PCM
  PutU16(h + 22, uint16_t(channels));
  PutU32(h + 24, frequency);
  PutU32(h + 28, frequency * uint32_t(channels * bytesPerSample));
  PutU16(h + 32, uint16_t(channels * bytesPerSample));
  PutU16(h + 34, uint16_t(bytesPerSample * 8));
  memcpy(h + 36, "data", 4);
  PutU32(h + 40, m_dataBytes);
  fseek(f, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, f);
  fflush(f);
}

// ---- Test sink -----------------------------------------------------------

ALCdevice_testsink::ALCdevice_testsink(int32_t format, int32_t ch, int32_t bytes, uint32_t freq) {
  outputFormat = format;
  channels = ch;
  bytesPerSample = bytes;
  frequency = freq;
  speakerCount = ch;
}

std::vector<uint8_t> ALCdevice_testsink::Render(uint32_t frames) {
  std::vector<uint8_t> out(size_t(frames) * size_t(channels * bytesPerSample), 0);
  g_services.render(this, out.data(), frames, false);
  return out;
}
