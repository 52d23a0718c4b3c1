#include "audio/output_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/audio_records.h"
#include "audio/bus_registry.h"
#include "audio/mixer.h"
#include "audio/qzal.h"
#include "audio_test_util.h"
#include "platform/audio_device/audio_device.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

std::vector<std::pair<int, std::string>> g_log;
std::mutex g_logLock;
void CaptureLog(int level, const char* text) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_log.emplace_back(level, text);
}


class OutputDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    Mixer_ResetTiming();
    g_log.clear();
    QZAL_LoggingFunctions t = {CaptureLog};
    QZAL_SetLoggingFunction(&t);
    unsetenv(kAudioWavEnv);
  }
  void TearDown() override {
    QZAL_SetLoggingFunction(nullptr);
    Mixer_SetFakeClock(nullptr);
    Mixer_ResetTiming();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv(kAudioWavEnv);
  }
  ALCdevice_struct* Device() { return AudioContext_GetCurrent()->GetDevice(); }
  // The library started where no driver opens, on the fake clock at
  // kNullStart: the null device it falls back to, paced; null on failure.
  static constexpr int64_t kNullStart = 5000000000;
  ALCdevice_null* StartNullDevice() {
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    Mixer_SetFakeClock(FakeNow);
    g_now = kNullStart;
    if (QZAL_Init() != AudioResult_Ok) return nullptr;
    auto* null = dynamic_cast<ALCdevice_null*>(Device());
    if (null != nullptr) WaitForPacing(null);
    return null;
  }
};

TEST_F(OutputDevice, UnavailableDriverFallsBackToNullDeviceThatKeepsTime) {
  const int64_t start = kNullStart;
  ALCdevice_null* null = StartNullDevice();
  ASSERT_NE(null, nullptr);
  {
    std::lock_guard<std::mutex> g(g_logLock);
    ASSERT_GE(g_log.size(), 3u);
    EXPECT_EQ(g_log[0].first, 3);
    EXPECT_NE(g_log[0].second.find("Audio output unavailable: "), std::string::npos);
    EXPECT_EQ(g_log[1].second, "Warning: Could not initialize audio output device. Falling back to dummy device.\n");
    EXPECT_EQ(g_log[2].second, "Note: No audio will be heard.\n");
    EXPECT_EQ(g_log[2].first, 3);
  }
  // Half a second of sound is 15 blocks of 1600 frames: playing after 14,
  // ended after the 15th.
  std::vector<float> half(24000, 0.25f);
  ALsource* s = PlayTestSound(AL_FORMAT_MONO_FLOAT32, half.data(), int32_t(half.size() * 4), 48000);
  g_now = BlocksDue(start, 14);
  WaitForBlocks(null, 14);
  EXPECT_EQ(SourceState(s), uint32_t(AL_PLAYING));
  g_now = BlocksDue(start, 15);
  WaitForBlocks(null, 15);
  EXPECT_EQ(SourceState(s), uint32_t(AL_STOPPED));
  EXPECT_EQ(null->blocksMixed.load(), 15);
  QZAL_Quit();
}

// A null device far behind time (a suspended process, a mix slower than the
// rate) mixes only the last few blocks of the gap and plays the rest through:
// the sound still ends on time, and the device thread does not mix (holding
// the mixer's locks) for as long as the gap lasted.
TEST_F(OutputDevice, NullDeviceFarBehindPlaysTheGapThroughUnmixed) {
  const int64_t start = kNullStart;
  ALCdevice_null* null = StartNullDevice();
  ASSERT_NE(null, nullptr);
  // One second of sound: 30 blocks.
  std::vector<float> second(48000, 0.25f);
  ALsource* s = PlayTestSound(AL_FORMAT_MONO_FLOAT32, second.data(), int32_t(second.size() * 4), 48000);
  g_now = BlocksDue(start, 1000);
  WaitForBlocks(null, kNullMixedBlocksMax);
  EXPECT_EQ(SourceState(s), uint32_t(AL_STOPPED));
  // Nothing more is due: the count stays where the gap left it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(null->blocksMixed.load(), kNullMixedBlocksMax);
  QZAL_Quit();
}

TEST_F(OutputDevice, UnwritableWavFileFallsBackToNullDevice) {
  setenv(kAudioWavEnv, "/nonexistent-folder/out.wav", 1);
  QZAL_Init();
  EXPECT_NE(dynamic_cast<ALCdevice_null*>(Device()), nullptr);
  EXPECT_EQ(dynamic_cast<ALCdevice_wav*>(Device()), nullptr);
  ASSERT_GE(g_log.size(), 3u);
  EXPECT_NE(g_log[0].second.find("/nonexistent-folder/out.wav"), std::string::npos);
  EXPECT_EQ(g_log[2].second, "Note: No audio will be heard.\n");
  QZAL_Quit();
}

TEST_F(OutputDevice, TwoChangesBeforeATickSwapTheDeviceOnce) {
  static int opened = 0;
  opened = 0;
  OutputDevice_SetFactory([]() -> ALCdevice_struct* {
    ++opened;
    return new ALCdevice_testsink(AL_FORMAT_STEREO16, 2, 2, 48000);
  });
  QZAL_Init();
  ALCdevice_struct* first = Device();
  DefaultDeviceChanged();
  DefaultDeviceChanged();
  QZAL_Tick();
  EXPECT_EQ(opened, 2);
  (void)first;
  EXPECT_EQ(Device()->catchUp, 1);  // replaces a lost device
  QZAL_Tick();
  EXPECT_EQ(opened, 2);
  QZAL_Quit();
  OutputDevice_SetFactory(nullptr);
}

TEST_F(OutputDevice, QueriesAnswerNameAndRefuseOthers) {
  ALCdevice_testsink d(AL_FORMAT_STEREO16, 2, 2, 48000);
  EXPECT_STREQ(DeviceGetString(&d, 0x1005), "QZOpenAL Device");
  EXPECT_EQ(DeviceGetString(nullptr, 0x1005), nullptr);
  int32_t v = 7;
  DeviceGetInteger(&d, 0x1004, 1, &v);
  EXPECT_EQ(v, 7);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back(), (std::pair<int, std::string>{1, "QZOpenAl qzalcGetIntegerv currently does not support parameter 4100\n"}));
  DeviceGetInteger(&d, 0x312, 1, &v);
  EXPECT_EQ(v, 0);
}

// The samples of a source played on a test sink, from its first sound on.
std::vector<int16_t> SinkReference(const std::vector<float>& sound, uint32_t frames) {
  OutputDevice_InstallServices();
  ALCdevice_testsink sink(AL_FORMAT_STEREO16, 2, 2, 48000);
  BuildSpeakerLayout(&sink);
  AudioContext* saved = AudioContext_GetCurrent();
  const bool ownRegistry = BusRegistry_Get() == nullptr;
  if (ownRegistry) BusRegistry_Create();
  AudioContext* ctx = AudioContext_Create(&sink);
  AudioContext_MakeCurrent(ctx);
  PlayTestSound(AL_FORMAT_MONO_FLOAT32, sound.data(), int32_t(sound.size() * 4), 48000);
  std::vector<uint8_t> raw = sink.Render(frames);
  AudioContext_MakeCurrent(saved);
  AudioContext_Destroy(ctx);
  if (ownRegistry) BusRegistry_Destroy();
  std::vector<int16_t> out(raw.size() / 2);
  memcpy(out.data(), raw.data(), raw.size());
  return out;
}

template <typename T>
size_t FirstSound(const std::vector<T>& v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0) return i;
  return v.size();
}

std::vector<float> TestSound() {
  std::vector<float> s(3000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * float(std::sin(double(i) * 0.05)) + 0.01f;
  return s;
}

TEST_F(OutputDevice, WavFileDeviceRecordsWhatTheSinkRenders) {
  std::string path = testing::TempDir() + "audio_device_out_" + std::to_string(getpid()) + ".wav";
  setenv(kAudioWavEnv, path.c_str(), 1);
  Mixer_SetFakeClock(FakeNow);
  const int64_t start = 7000000000;
  g_now = start;
  QZAL_Init();
  auto* wav = dynamic_cast<ALCdevice_wav*>(Device());
  ASSERT_NE(wav, nullptr);
  WaitForPacing(wav);
  std::vector<float> sound = TestSound();
  PlayTestSound(AL_FORMAT_MONO_FLOAT32, sound.data(), int32_t(sound.size() * 4), 48000);
  g_now = BlocksDue(start, 3);
  WaitForBlocks(wav, 3);
  QZAL_Quit();
  struct Remove {
    std::string p;
    ~Remove() { remove(p.c_str()); }
  } cleanup{path};
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 44u + 3 * 1600 * 4);
  uint32_t dataBytes;
  memcpy(&dataBytes, &bytes[40], 4);
  EXPECT_EQ(dataBytes, 3u * 1600 * 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  std::vector<int16_t> got((bytes.size() - 44) / 2);
  memcpy(got.data(), bytes.data() + 44, got.size() * 2);
  std::vector<int16_t> want = SinkReference(sound, 4800);
  size_t g0 = FirstSound(got), w0 = FirstSound(want);
  ASSERT_EQ(w0, 0u);
  ASSERT_LT(g0, got.size());
  ASSERT_EQ(got.size() - g0, want.size() - w0);
  EXPECT_TRUE(std::equal(got.begin() + long(g0), got.end(), want.begin() + long(w0)));
}

// The disk driver consumes the queue at its own pace; when the render thread
// is late, the driver writes silence, so the recording is compared with the
// sink's samples without their silent gaps.
std::vector<int16_t> Sounding(const std::vector<int16_t>& v) {
  std::vector<int16_t> out;
  for (int16_t x : v)
    if (x != 0) out.push_back(x);
  return out;
}

std::vector<int16_t> ReadDiskRecording(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * 4);
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = int16_t(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f));
  return out;
}

TEST_F(OutputDevice, SdlDiskDriverRecordsWhatTheSinkRenders) {
  std::string path = testing::TempDir() + "audio_device_disk_" + std::to_string(getpid()) + ".raw";
  remove(path.c_str());
  struct Remove {
    std::string p;
    ~Remove() { remove(p.c_str()); }
  } cleanup{path};
  // The reference is rendered before any device thread runs: the sink makes
  // its own context current for a moment.
  std::vector<float> sound = TestSound();
  std::vector<int16_t> want = Sounding(SinkReference(sound, 4800));
  ASSERT_GT(want.size(), 5000u);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  QZAL_Init();
  auto* sdl = dynamic_cast<ALCdevice_sdl*>(Device());
  ASSERT_NE(sdl, nullptr) << (g_log.empty() ? "" : g_log[0].second);
  ASSERT_EQ(sdl->frequency, 48000u);
  ASSERT_EQ(sdl->channels, 2);
  PlayTestSound(AL_FORMAT_MONO_FLOAT32, sound.data(), int32_t(sound.size() * 4), 48000);
  // Waits for the driver's progress; a stall is reported by the run's time-out.
  while (Sounding(ReadDiskRecording(path)).size() < want.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QZAL_Quit();
  std::vector<int16_t> got = Sounding(ReadDiskRecording(path));
  size_t m = 0;
  while (m < got.size() && m < want.size() && got[m] == want[m]) ++m;
  EXPECT_EQ(m, want.size()) << "first difference at " << m << " of " << got.size();
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace
