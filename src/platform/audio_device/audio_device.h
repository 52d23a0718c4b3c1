// Output devices of the audio library's device layer. `ALCdevice_struct` is the
// record every back-end shares (format, rate, speaker layout, panning table);
// the back-ends are SDL2 audio (rendering on a thread that keeps SDL's queue
// filled), the null device (a timed thread that consumes the mix), the WAV-file
// device (null pacing, every block appended to a WAV file) and the test sink
// (mixes on the calling thread). The audio library sits above this layer: it
// installs its services (log, thread hooks, clock and the render routine that
// mixes one block) with AudioDevice_SetServices before it opens a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class ALCdevice_struct;

struct AudioDeviceServices {
  void (*log)(int level, const char* text);
  void (*threadCreate)(void** handle, int (*routine)(void*), void* argument);
  void (*threadJoin)(void* handle);
  void (*threadSleep)(int milliseconds);
  bool (*threadStopRequested)(void* handle);
  int64_t (*nowNanoseconds)();
  // Mixes `frames` frames into `out` and advances the sources; with `catchUp`
  // the sources first skip the time no device played.
  void (*render)(ALCdevice_struct* device, void* out, uint32_t frames, bool catchUp);
  // Moves the sources on by `frames` frames without mixing them.
  void (*advance)(ALCdevice_struct* device, uint64_t frames);
};

// Blocks a null device mixes at most when it wakes behind time (about half a
// second at the usual rates); the rest of the gap is played through unmixed.
constexpr int64_t kNullMixedBlocksMax = 16;
void AudioDevice_SetServices(const AudioDeviceServices& services);
const AudioDeviceServices& AudioDevice_Services();

class ALCdevice_struct {
 public:
  ALCdevice_struct();
  virtual ~ALCdevice_struct();
  ALCdevice_struct(const ALCdevice_struct&) = delete;
  ALCdevice_struct& operator=(const ALCdevice_struct&) = delete;

  // Back-end routines. A failing open or start returns false with the reason
  // already logged.
  virtual bool OpenPlayback(const char* name);
  virtual void ClosePlayback() {}
  virtual void ResetPlayback() {}
  virtual bool StartPlayback() { return true; }
  virtual void StopPlayback() {}
  virtual int AvailableSamples() { return 0; }
  virtual const char* BackendName() const = 0;

  int32_t outputFormat = 0x1103;  // stereo 16-bit until the back-end says otherwise
  int32_t channels = 2;           // of the output format
  int32_t bytesPerSample = 2;     // of the output format
  uint32_t frequency = 48000;
  uint32_t updateSize = 1600;     // frames per block of the timed devices
  uint32_t listenerMask = 1;
  int32_t speakerCount = 2;
  int32_t speakers[9] = {};       // speaker at each output position (after the layout)
  float speakerAngles[9] = {};    // radians, while the layout is built
  float panning[512][9] = {};     // row = direction, entry = speaker gain
  uint8_t catchUp = 0;            // replaces a device that was lost
};

// The SDL2 back-end: float32 at the default device's rate and channel count.
class ALCdevice_sdl : public ALCdevice_struct {
 public:
  ~ALCdevice_sdl() override;
  bool OpenPlayback(const char* name) override;
  void ClosePlayback() override;
  bool StartPlayback() override;
  void StopPlayback() override;
  const char* BackendName() const override { return "sdl"; }

  uint32_t deviceId = 0;          // SDL audio device, 0 when closed
  uint32_t queueFrames = 0;       // frames kept queued ahead of the hardware
  void* thread = nullptr;
  bool subsystemUp = false;
  std::vector<uint8_t> block;
};

// Consumes the mix in update-size blocks at the device rate; nothing is heard.
class ALCdevice_null : public ALCdevice_struct {
 public:
  ~ALCdevice_null() override;
  bool StartPlayback() override;
  void StopPlayback() override;
  const char* BackendName() const override { return "null"; }
  // Receives each mixed block (the null device drops it).
  virtual void Consume(const uint8_t*, size_t) {}
  // True when every block must be mixed however far behind time the thread
  // wakes (a device that keeps what it is given).
  virtual bool MixesEveryBlock() const { return false; }

  void* thread = nullptr;
  std::vector<uint8_t> block;
  std::atomic<int64_t> blocksMixed{0};  // blocks consumed so far
  std::atomic<bool> paced{false};       // the thread has taken its time reference
};

// The null device's pacing, writing every block to a 16-bit PCM WAV file whose
// header is rewritten after each block, so the file is valid at any moment.
class ALCdevice_wav : public ALCdevice_null {
 public:
  explicit ALCdevice_wav(std::string path);
  ~ALCdevice_wav() override;
  bool OpenPlayback(const char* name) override;
  void ClosePlayback() override;
  const char* BackendName() const override { return "wav"; }
  void Consume(const uint8_t* data, size_t bytes) override;
  bool MixesEveryBlock() const override { return true; }

 private:
  std::string m_path;
  void* m_file = nullptr;  // FILE*
  uint32_t m_dataBytes = 0;
};

// Mixes only when a test asks, on the test's thread.
class ALCdevice_testsink : public ALCdevice_struct {
 public:
  ALCdevice_testsink(int32_t format, int32_t channels, int32_t bytesPerSample, uint32_t frequency);
  const char* BackendName() const override { return "test"; }
  // Renders `frames` frames and returns the raw output bytes.
  std::vector<uint8_t> Render(uint32_t frames);
};

// Environment variable naming the WAV file the WAV-file device writes; when
// set, the output is that device instead of SDL.
constexpr const char* kAudioWavEnv = "VDK_AUDIO_WAV";

// Default-device changes: raised from any thread, polled by the library tick.
void DefaultDeviceChanged();
bool PollDefaultDeviceChange();
// True until the first change; a device built after that starts with catch-up.
bool NoDeviceChangeYet();
