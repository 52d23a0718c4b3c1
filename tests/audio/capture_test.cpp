// Capture: the ring, packet conversion, the input API over a fake back-end
// (and its thread racing the reader), and SDL's disk driver delivering a tone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <random>

#include "audio/audio_input.h"
#include "audio/audio_records.h"
#include "audio/capture.h"
#include "audio/qzal.h"

namespace {

// Feeds recognisable samples through the stages of sound capture and compares what comes out,
// first for the byte ring and the format converter alone, then through the QZAL_Input calls. Most
// tests use ramps, because a lost, repeated, reordered or split sample then shows as a wrong
// value. The input tests put FakeBackend behind the API through a factory and share globals for
// the device list, the next ramp value and the release gate. The last test installs no factory and
// goes through SDL, so the fixture must withdraw the fake when it ends. Log text collects in
// g_log, which is cleared before a message is looked for.
std::vector<std::string> g_log;
void Capture(int, const char* text) { g_log.emplace_back(text); }
bool Logged(const std::string& s) { return std::find(g_log.begin(), g_log.end(), s) != g_log.end(); }

}  // namespace

TEST(CaptureRing, MovesWholeSamplesAndWraps) {
  CaptureRing small(8);
  uint8_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, out[100] = {};
  EXPECT_EQ(small.Write(in, 10), 6u);  // 7 bytes are free; the odd one stays empty
  EXPECT_EQ(small.Read(out, 100), 6u);
  EXPECT_EQ(memcmp(in, out, 6), 0);
  // Random transfers against a model: every sample comes out once, in order, unsplit.
  CaptureRing ring(64);
  // The deque mirrors what the ring should hold, so Used() must be twice its length after each
  // step. Chunks of up to 39 samples (78 bytes) against a 64-byte ring make partial writes and
  // wrapping frequent, and the fixed seed makes a failing step repeatable.
  std::deque<int16_t> model;
  std::mt19937 rng(5);
  int16_t next = 0;
  for (int step = 0; step < 5000; ++step) {
    if (rng() % 2) {
      std::vector<int16_t> chunk(rng() % 40);
      for (int16_t& v : chunk) v = next++;
      const uint32_t stored = ring.Write(chunk.data(), uint32_t(chunk.size() * 2));
      ASSERT_EQ(stored % 2, 0u);
      for (uint32_t i = 0; i < stored / 2; ++i) model.push_back(chunk[i]);
      // Takes back the samples that did not fit, so the ramp continues without a gap: with 30 made
      // and 20 stored, next goes back by 10.
      next = int16_t(next - int16_t(chunk.size() - stored / 2));
    } else {
      std::vector<int16_t> got(rng() % 40);
      const uint32_t n = ring.Read(got.data(), uint32_t(got.size() * 2)) / 2;
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], model.front()) << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(ring.Used(), model.size() * 2);
  }
}

TEST(CaptureConversion, EveryFormatBecomes16kHzMono) {
  struct Row {
    const char* name;
    CaptureFormat format;
    uint32_t frames;
    size_t samples;
  };
  // The expected count is frames x 16000 / rate, whatever the channel count: 480 frames give 160
  // samples at 48 kHz and 960 at 8 kHz. The last row offers 16000 bytes, of which 2048 frames, or
  // 8192 bytes, come through.
  const Row rows[] = {
      {"48 kHz mono float", {48000, 1, 32}, 480, 160},
      {"16 kHz stereo float", {16000, 2, 32}, 480, 480},
      {"16 kHz mono 16-bit", {16000, 1, 16}, 480, 480},
      {"8 kHz stereo 16-bit", {8000, 2, 16}, 480, 960},
      {"oversized packet cut at the buffer", {16000, 1, 32}, 4000, 2048},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> packet(size_t(r.frames) * r.format.channels * r.format.bits / 8, 0);
    CaptureConverter c(r.format);
    std::vector<int16_t> out;
    ASSERT_TRUE(c.Convert(packet.data(), r.frames, false, &out));
    EXPECT_EQ(out.size(), r.samples);
  }
  // The step is the input distance per output sample in units of 1/16384: 48000 / 16000 = 3, and 3
  // x 16384 = 49152.
  EXPECT_EQ(CaptureConverter({48000, 1, 32}).Step(), 49152u);
}

TEST(CaptureConversion, PacketSeamsLoseNoSampleAndFloatsAreClamped) {
  // 44.1 kHz in packets of 441 frames against one long packet.
  const CaptureFormat f{44100, 1, 16};
  std::vector<int16_t> all(4410);
  for (size_t i = 0; i < all.size(); ++i) all[i] = int16_t(i);
  CaptureConverter whole(f), pieces(f);
  std::vector<int16_t> a, b;
  // Split in two because 4096 two-byte frames are 8192 bytes, as much as the oversized row above
  // lets through in one call; the other 314 frames follow.
  whole.Convert(reinterpret_cast<uint8_t*>(all.data()), 4096, false, &a);
  whole.Convert(reinterpret_cast<uint8_t*>(all.data() + 4096), 314, false, &a);
  for (size_t at = 0; at < all.size(); at += 441)
    pieces.Convert(reinterpret_cast<uint8_t*>(all.data() + at), 441, false, &b);
  // The read position must carry over from packet to packet. Output 1600 lies at 1600 x 45158 =
  // 72252800, just inside the 4410 x 16384 = 72253440 available, which makes 1601 samples.
  // Starting each of the ten packets at zero would give 161 apiece, 1610 in total.
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.size(), 1601u);  // 4410 frames at a step of 45158/16384

  const float floats[] = {2.0f, -3.0f, NAN, 0.5f};
  CaptureConverter fc({16000, 1, 32});
  std::vector<int16_t> out;
  fc.Convert(reinterpret_cast<const uint8_t*>(floats), 4, false, &out);
  // Both signs scale by 32767 after clamping to one, and the fraction is dropped: 0.5 gives
  // 16383.5 and so 16383. NaN has to come out as silence.
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32767, 0, 16383}));
  out.clear();
  // With the third argument true the packet counts as silent: its length still decides the number
  // of samples, but its data is ignored.
  fc.Convert(reinterpret_cast<const uint8_t*>(floats), 4, true, &out);
  EXPECT_EQ(out, (std::vector<int16_t>(4, 0)));

  QZAL_LoggingFunctions t = {Capture};
  QZAL_SetLoggingFunction(&t);
  g_log.clear();
  CaptureConverter odd({16000, 3, 16});
  EXPECT_FALSE(odd.Convert(reinterpret_cast<const uint8_t*>(floats), 1, false, &out));
  EXPECT_TRUE(Logged("Unhandled input format : 3 channels, 16 bits per sample\n"));
  QZAL_SetLoggingFunction(nullptr);
}

// ---- The input API over a fake back-end --------------------------------------------------

namespace {

std::vector<std::string> g_devices;
std::atomic<int16_t> g_nextSample{0};
std::atomic<int> g_opens{0};
// The fake delivers nothing until released: samples drained before capture
// starts are silence, and the thread may drain everything before the start.
std::atomic<bool> g_release{true};

// Its format is already 16 kHz mono 16-bit, so conversion leaves the ramp unchanged and a test can
// predict the values. The ramp counter is global while delivered belongs to the instance, so a
// device opened later continues the numbering with a fresh allowance of 1600 samples.
class FakeBackend : public CaptureBackend {
 public:
  CaptureFormat Format() const override { return {16000, 1, 16}; }
  void Start() override {}
  void Stop() override {}
  // Delivers a ramp, 160 samples (10 ms) per read.
  uint32_t Read(void* destination, uint32_t bytes) override {
    // Zero bytes stands both for a closed gate and for a ramp that has run out.
    if (delivered >= 1600 || !g_release.load()) return 0;
    const uint32_t n = std::min<uint32_t>(bytes / 2, 160);
    auto* d = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < n; ++i) d[i] = g_nextSample++;
    delivered += n;
    return n * 2;
  }
  uint32_t delivered = 0;
};

std::vector<std::string> FakeList() { return g_devices; }
// A null result with the reason in *error reports a failed open. Any name other than "broken"
// succeeds, listed or not.
std::unique_ptr<CaptureBackend> FakeOpen(const std::string& name, std::string* error) {
  ++g_opens;
  if (name == "broken") {
    *error = "it is broken";
    return nullptr;
  }
  return std::make_unique<FakeBackend>();
}

// SetUp copies threaded into the factory, so a derived fixture has to set it earlier, in its
// constructor. The factory is passed by address and is a member, so it lives as long as the test.
class Inputs : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = {FakeList, FakeOpen, threaded};
    Capture_SetBackendFactory(&factory);
    QZAL_LoggingFunctions t = {Capture};
    QZAL_SetLoggingFunction(&t);
    g_log.clear();
    g_devices = {"Desk microphone", "Headset", "broken"};
    g_nextSample = 1000;
  }
  void TearDown() override {
    // Inputs are shut down while the fake factory is still installed. The cached names go too,
    // otherwise the next test would start from this one's device list.
    AudioInput_Shutdown();
    QZAL_State().inputNames.clear();
    Capture_SetBackendFactory(nullptr);
    QZAL_SetLoggingFunction(nullptr);
  }
  CaptureBackendFactory factory;
  bool threaded = false;
};

class ThreadedInputs : public Inputs {
 protected:
  ThreadedInputs() { threaded = true; }
};

}  // namespace

TEST_F(Inputs, NamesKeepTheirOrderWhileTheSameDevicesAreReported) {
  int32_t count = 0;
  QZAL_InputGetCount(&count);
  EXPECT_EQ(count, 3);
  // The same three names in another order must not renumber them, so index 0 stays the desk
  // microphone. The later list has a different set of names and does replace the old one.
  g_devices = {"Headset", "broken", "Desk microphone"};
  const char* name = nullptr;
  QZAL_InputGetName(0, &name);
  EXPECT_STREQ(name, "Desk microphone");
  g_devices = {"Headset"};
  QZAL_InputGetName(0, &name);
  EXPECT_STREQ(name, "Headset");
  EXPECT_EQ(QZAL_InputGetName(1, &name), AudioResult_InvalidHandle);
  EXPECT_STREQ(QZAL_GetErrorString(), "Index did not map to an existing audio input device\n");
}

TEST_F(Inputs, HandlesStartsStopsAndReads) {
  int32_t h = -1, again = -1, second = -1, third = -1, active = -1;
  ASSERT_EQ(QZAL_InputStart(0, &h), AudioResult_Ok);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(QZAL_InputStart(0, &again), AudioResult_InvalidOperation);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio input device is already active\n");
  // A device that will not open leaves no input behind.
  EXPECT_EQ(QZAL_InputStart(2, &again), AudioResult_Failed);
  EXPECT_TRUE(Logged("Error: Unable to open audio input device 'broken'\n"));
  QZAL_InputGetNumActive(&active);
  EXPECT_EQ(active, 1);
  ASSERT_EQ(QZAL_InputStop(h), AudioResult_Ok);
  EXPECT_EQ(QZAL_InputStop(h), AudioResult_InvalidHandle);
  // Freed handles come back oldest first.
  ASSERT_EQ(QZAL_InputStart(1, &second), AudioResult_Ok);
  ASSERT_EQ(QZAL_InputStart(0, &third), AudioResult_Ok);
  // The failed open gave handle 1 back before the stop gave back 0, so 1 is handed out first.
  EXPECT_EQ(second, 1);  // 0 and then 1 were freed (the broken device took 1)
  EXPECT_EQ(third, 0);

  int16_t buffer[400] = {};
  // Each failing call spoils one argument of an otherwise valid read: 7 is odd, -2 is even but
  // negative, 99 is no handle, and the last has no buffer. A size of zero is accepted.
  EXPECT_EQ(QZAL_InputRead(third, buffer, 7), AudioResult_InvalidValue);
  EXPECT_STREQ(QZAL_GetErrorString(), "Requested audio input data size must be a multiple of 2\n");
  EXPECT_EQ(QZAL_InputRead(third, buffer, -2), AudioResult_InvalidValue);
  EXPECT_EQ(QZAL_InputRead(third, buffer, 0), AudioResult_Ok);
  EXPECT_EQ(QZAL_InputRead(99, buffer, 2), AudioResult_InvalidHandle);
  EXPECT_EQ(QZAL_InputRead(third, nullptr, 2), AudioResult_InvalidArgument);
}

TEST_F(ThreadedInputs, TheCaptureThreadFillsTheRingWhileTheReaderDrainsIt) {
  int32_t h = -1;
  // The gate is closed across the start, so no ramp sample can be drained early and turned into
  // silence.
  g_release = false;
  ASSERT_EQ(QZAL_InputStart(0, &h), AudioResult_Ok);
  g_release = true;
  // The ramp comes whole, in order, without a split sample.
  std::vector<int16_t> got;
  // The ramp starts at 1000, so its 1600th value is 2599, which marks the end. An empty ring is
  // normal here, because the reader can outrun the capture thread.
  while (got.empty() || got.back() != 1000 + 1599) {
    int32_t bytes = 0;
    ASSERT_EQ(QZAL_InputGetAvailable(h, &bytes), AudioResult_Ok);
    if (bytes == 0) {
      std::this_thread::yield();
      continue;
    }
    std::vector<int16_t> chunk(size_t(bytes) / 2);
    ASSERT_EQ(QZAL_InputRead(h, chunk.data(), bytes), AudioResult_Ok);
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(got.size(), 1600u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int16_t(1000 + i)) << i;
}

TEST(CaptureSdl, TheDiskDriverDeliversAToneThroughInputRead) {
  // The process id keeps test processes running at the same time off each other's file.
  const std::string path = testing::TempDir() + "capture_disk_" + std::to_string(getpid()) + ".raw";
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(8000.0 * std::sin(2.0 * M_PI * 400.0 * double(i) / 16000.0));
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(tone.data(), 2, tone.size(), f);
  fclose(f);
  // The driver choice and its input file must be in the environment before the first input call
  // below brings up SDL audio.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", path.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);
  int32_t count = 0;
  ASSERT_EQ(QZAL_InputGetCount(&count), AudioResult_Ok);
  ASSERT_GE(count, 1);
  int32_t h = -1;
  ASSERT_EQ(QZAL_InputStart(0, &h), AudioResult_Ok);
  std::vector<int16_t> got;
  while (got.size() < tone.size()) {
    int32_t bytes = 0;
    ASSERT_EQ(QZAL_InputGetAvailable(h, &bytes), AudioResult_Ok);
    if (bytes == 0) {
      std::this_thread::yield();
      continue;
    }
    std::vector<int16_t> chunk(size_t(bytes) / 2);
    QZAL_InputRead(h, chunk.data(), bytes);
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  // The device is stopped and the inputs shut down before the variables and the file go away,
  // since the driver reads from that file.
  QZAL_InputStop(h);
  AudioInput_Shutdown();
  QZAL_State().inputNames.clear();
  unsetenv("SDL_DISKAUDIOFILEIN");
  unsetenv("SDL_DISKAUDIODELAY");
  unsetenv("SDL_AUDIODRIVER");
  unlink(path.c_str());
  // The tone arrives in order, sample for sample, after whatever silence came
  // before capture started (samples drained before the start are silence).
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  // Also guarantees that the 64-sample window compared below lies inside got.
  ASSERT_LT(first + 1000, got.size());
  // Starts at 1 because tone[0] is zero and leading zeros were skipped in got. At 400 Hz the tone
  // repeats every 16000 / 400 = 40 samples, so a 64-sample match covers more than a full period
  // and fixes the phase.
  size_t k = 1;
  while (k + 64 < tone.size() && !std::equal(tone.begin() + long(k), tone.begin() + long(k) + 64, got.begin() + long(first))) ++k;
  ASSERT_LT(k, size_t(4000)) << "the tone's start was not found";
  // Silence at the front takes up part of got, so the comparison stops at the shorter remainder.
  const size_t n = std::min(got.size() - first, tone.size() - k);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[first + i], tone[k + i]) << i;
}
