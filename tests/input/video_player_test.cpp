// The video player over clips made at test time: frames in order with their
// colours, the events, loop, pause, seek, size changes, the tone through the
// audio ring, and files that are damaged or not media at all.
#include "input/video_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "io/io_fixture.h"
#include "support/capture_console.h"
#include "video_fixture.h"

namespace {

using namespace iotest;
using videotest::Clips;
using videotest::FrameColour;

// A play queue that keeps what it is given. `room` chunks may be queued at
// once before the test lets them play.
struct RecordingSink {
  int32_t rate = 0, channels = 0, creates = 0;
  std::vector<uint8_t> pcm;
  std::vector<int32_t> chunkSizes;
  int32_t queued = 0;
  bool freed = false;
};
RecordingSink& Sink() {
  static RecordingSink sink;
  return sink;
}
void InstallSink() {
  Sink() = RecordingSink{};
  VideoAudioSink s;
  s.create = [](int32_t rate, int32_t channels) {
    Sink().rate = rate;
    Sink().channels = channels;
    ++Sink().creates;
    return 7;
  };
  s.queued = [](int32_t) { return Sink().queued; };
  s.submit = [](int32_t, const uint8_t* pcm, int32_t bytes, double) {
    Sink().pcm.insert(Sink().pcm.end(), pcm, pcm + bytes);
    Sink().chunkSizes.push_back(bytes);
    ++Sink().queued;
  };
  s.playing = [](int32_t) { return !Sink().pcm.empty(); };
  s.setGain = [](int32_t, double) {};
  s.free = [](int32_t) { Sink().freed = true; };
  Video_SetAudioSink(s);
}

class VideoPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMapHooks();
    InstallRecordingDispatcher();
    DrainRequests();
    InstallSink();
    saved = g_pReleaseConsole;
    g_pReleaseConsole = &console;
  }
  void TearDown() override {
    g_pReleaseConsole = saved;
    Video_Shutdown();
    Video_SetAudioSink(VideoAudioSink{});
    DrainRequests();
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks(AsyncMapHooks{});
  }
  // The index of the frame colour nearest to the centre pixel; -1 when none
  // is near.
  static int IndexOf(const std::vector<uint8_t>& rgba, int width, int height) {
    const uint8_t* p = rgba.data() + (static_cast<size_t>(height / 2) * width + width / 2) * 4;
    for (int k = 0; k < 10; ++k) {
      const videotest::Rgb c = FrameColour(k);
      if (std::abs(p[0] - c.r) <= 9 && std::abs(p[1] - c.g) <= 9 && std::abs(p[2] - c.b) <= 9 && p[3] == 255) return k;
    }
    return -1;
  }
  // Plays frame by frame at 10 frames a second: the index of every new frame,
  // until the player closes or `frames` frames passed.
  std::vector<int> Play(int frames, bool playAudio = true) {
    std::vector<int> shown;
    for (int i = 0; i < frames && Video_GetStatus() != 0; ++i) {
      const int w = Video_GetWidth(), h = Video_GetHeight();
      std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
      if (Video_ReadFrame(rgba.data(), w, h) == 1) shown.push_back(IndexOf(rgba, w, h));
      if (playAudio) Sink().queued = 0;
      Video_Tick(100000);
    }
    return shown;
  }
  std::vector<std::string> Events() {
    Async_Pump();
    std::vector<std::string> types;
    for (const FiredEvent& e : Fired()) types.push_back(std::to_string(e.subtype) + ":" + Value(e, "type"));
    return types;
  }

  Clips clips;
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(VideoPlayerTest, EachContainerPlaysItsFramesInOrderAndEndsOnce) {
  const std::pair<const char*, const char*> kinds[] = {
      {"clip.mp4", "libx264"}, {"clip.webm", "libvpx"}, {"clip.ogv", "libtheora"}};
  for (const auto& [name, codec] : kinds) {
    Fired().clear();
    const std::string path = clips.Make(name, codec, "");
    ASSERT_FALSE(path.empty()) << name;
    Video_Open(path.c_str());
    ASSERT_EQ(Video_GetStatus(), 2) << name;
    EXPECT_EQ(Video_GetWidth(), 64);
    EXPECT_EQ(Video_GetHeight(), 48);
    EXPECT_NEAR(Video_GetDuration(), 1000, 100) << name;
    EXPECT_EQ(Video_IsClosed(), 0.0);
    EXPECT_EQ(Play(30), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << name;
    EXPECT_EQ(Video_GetStatus(), 0) << name;
    EXPECT_EQ(Video_IsClosed(), -1.0);
    EXPECT_EQ(Events(), (std::vector<std::string>{"70:video_start", "70:video_end"})) << name;
  }
}

TEST_F(VideoPlayerTest, StatusAndControlsFollowTheStateTable) {
  EXPECT_EQ(Video_GetStatus(), 0);
  EXPECT_EQ(Video_IsClosed(), -1.0);
  EXPECT_EQ(Video_GetVolume(), 1.0);
  Video_Pause();  // nothing to pause
  Video_Resume();
  Video_Close();
  EXPECT_EQ(Video_GetState(), -1);

  const std::string path = clips.Make("c.mp4", "libx264", "");
  Video_Open(path.c_str());
  Video_Open(path.c_str());  // a second open is refused while one plays
  EXPECT_TRUE(console.Has("Please close video player before attempting to play a new one\n"));
  Video_Resume();  // playing: no change
  EXPECT_EQ(Video_GetStatus(), 2);
  Play(3);
  Video_Pause();
  EXPECT_EQ(Video_GetStatus(), 3);
  const double at = Video_GetPosition();
  std::vector<uint8_t> rgba(64 * 48 * 4);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Video_ReadFrame(rgba.data(), 64, 48), 2);  // paused: nothing new, the clock stands
    Video_Tick(100000);
  }
  EXPECT_EQ(Video_GetPosition(), at);
  Video_Resume();
  EXPECT_EQ(Play(2), (std::vector<int>{3, 4}));
  Video_Close();
  Video_Close();
  Video_Tick(0);
  EXPECT_EQ(Video_GetStatus(), 0);
  // A closed player takes the next open.
  Video_Open(path.c_str());
  EXPECT_EQ(Video_GetStatus(), 2);
  EXPECT_EQ(Events(), (std::vector<std::string>{"70:video_start", "70:video_end", "70:video_start"}));
}

// The clock moves by the real time between two ticks less the waits for the
// decoder, and never further than the real time since its first picture: the
// frame that opened the video does not move it on at a later tick.
TEST_F(VideoPlayerTest, TheClockMovesByTheTimeBetweenTicksLessTheWaits) {
  using Clock = std::chrono::steady_clock;
  const std::string path = clips.Make("timed.mp4", "libx264", "");
  Video_FrameAdvance();  // the tick of a frame before the video
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point opening = Clock::now();
  Video_Open(path.c_str());
  std::vector<uint8_t> rgba(64 * 48 * 4);
  ASSERT_EQ(Video_ReadFrame(rgba.data(), 64, 48), 1);  // the clock starts with the first picture
  const int64_t first = Video_FrameAdvance();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t plain = Video_FrameAdvance();
  const int64_t since =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - opening).count();
  EXPECT_GE(plain, 30000) << "a frame without waits moves the clock by its whole length";
  EXPECT_LE(first + plain, since) << "the time before the first picture moved the clock";
}

TEST_F(VideoPlayerTest, ALoopingVideoStartsAgainWithoutEvents) {
  Video_Open(clips.Make("loop.mp4", "libx264", "").c_str());
  Video_SetLoop(1);
  EXPECT_TRUE(Video_IsLooping());
  const std::vector<int> shown = Play(25);
  ASSERT_EQ(shown.size(), 25u);
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int>(i % 10)) << i;
  EXPECT_EQ(Events(), (std::vector<std::string>{"70:video_start"}));
}

TEST_F(VideoPlayerTest, SeekingShowsTheFrameAtTheTarget) {
  Video_Open(clips.Make("seek.mp4", "libx264", "").c_str());
  Play(2);
  Video_Seek(500);
  EXPECT_EQ(Video_GetPosition(), 500);
  EXPECT_EQ(Play(2), (std::vector<int>{5, 6}));
  Video_Seek(200);  // backwards too
  EXPECT_EQ(Play(1), (std::vector<int>{2}));
  Video_Seek(-5);
  EXPECT_TRUE(console.Has("Error seeking video (No capability)\n"));
  EXPECT_EQ(Play(1), (std::vector<int>{3}));
}

TEST_F(VideoPlayerTest, AFrameSizeChangeReachesTheReader) {
  // Two raw streams of different sizes, one after the other.
  const std::string a = clips.root + "/a.h264", b = clips.root + "/b.h264";
  for (const auto& [out, size, first] : {std::tuple{a, std::string("64x48"), 0}, std::tuple{b, std::string("32x16"), 5}}) {
    const int w = size == "64x48" ? 64 : 32, h = size == "64x48" ? 48 : 16;
    ASSERT_EQ(videotest::Run({"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size,
                              "-r", "10", "-i", clips.RawFrames(w, h, first, 5), "-c:v", "libx264", "-pix_fmt",
                              "yuv420p", out}),
              0);
  }
  const std::string joined = clips.root + "/joined.h264";
  {
    std::ofstream out(joined, std::ios::binary);
    out << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
  }
  Video_Open(joined.c_str());
  ASSERT_EQ(Video_GetStatus(), 2);
  std::vector<std::pair<int, int>> sizes;
  std::vector<int> shown;
  for (int i = 0; i < 30 && Video_GetStatus() != 0; ++i) {
    // As video_draw does: a frame of a new size waits for a read of its size.
    for (int pass = 0; pass < 2; ++pass) {
      const int w = Video_GetWidth(), h = Video_GetHeight();
      std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
      if (Video_ReadFrame(rgba.data(), w, h) == 1) {
        shown.push_back(IndexOf(rgba, w, h));
        sizes.emplace_back(w, h);
        break;
      }
    }
    Video_Tick(100000);
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(sizes.size(), 10u);
  EXPECT_EQ(sizes[4], (std::pair<int, int>{64, 48}));
  EXPECT_EQ(sizes[5], (std::pair<int, int>{32, 16}));
}

// Zero crossings of one channel per second of sound.
double ToneHz(const std::vector<uint8_t>& pcm, int channels, int rate) {
  const size_t frames = pcm.size() / (2 * channels);
  int crossings = 0;
  int16_t previous = 0;
  for (size_t i = 0; i < frames; ++i) {
    int16_t s;
    std::memcpy(&s, pcm.data() + i * 2 * channels, 2);
    if (i > 0 && (previous < 0) != (s < 0)) ++crossings;
    previous = s;
  }
  return crossings / 2.0 / (static_cast<double>(frames) / rate);
}

TEST_F(VideoPlayerTest, TheToneReachesThePlayQueueWholeInChunksOfAtMost4096Bytes) {
  struct Case {
    const char* name;
    const char* audioCodec;
    int rate, channels;
    int expectRate, expectChannels;
  } cases[] = {
      {"tone.mp4", "aac", 44100, 1, 44100, 1},
      {"tone.webm", "libvorbis", 22050, 2, 22050, 2},
      // Six channels at 96 kHz: mixed down to stereo, resampled to 48 kHz.
      {"surround.mkv", "flac", 96000, 6, 48000, 2},
  };
  for (const Case& c : cases) {
    InstallSink();
    const std::string codec = std::string(c.name).ends_with(".webm") ? "libvpx" : "libx264";
    const std::string path = clips.Make(c.name, codec, c.audioCodec, 10, 64, 48, c.rate, c.channels, 440);
    ASSERT_FALSE(path.empty()) << c.name;
    Video_Open(path.c_str());
    EXPECT_EQ(Video_GetVolume(), 0.0) << c.name;  // sound not started yet
    Play(30);
    EXPECT_EQ(Sink().creates, 1) << c.name;
    EXPECT_EQ(Sink().rate, c.expectRate) << c.name;
    EXPECT_EQ(Sink().channels, c.expectChannels) << c.name;
    EXPECT_TRUE(Sink().freed) << c.name;
    for (int32_t size : Sink().chunkSizes) EXPECT_LE(size, kVideoAudioChunkBytes);
    const double seconds = static_cast<double>(Sink().pcm.size()) / (2 * c.expectChannels) / c.expectRate;
    EXPECT_NEAR(seconds, 1.0, 0.08) << c.name;
    EXPECT_NEAR(ToneHz(Sink().pcm, c.expectChannels, c.expectRate), 440, 10) << c.name;
    Video_Shutdown();
  }
}

TEST_F(VideoPlayerTest, AudioWaitsWhileTheRingIsFullAndNothingIsLost) {
  Video_Open(clips.Make("held.mp4", "libx264", "aac").c_str());
  Sink().queued = kVideoAudioRing;  // the queue is full and stays so
  std::vector<uint8_t> rgba(64 * 48 * 4);
  for (int i = 0; i < 5; ++i) {
    Video_ReadFrame(rgba.data(), 64, 48);
    Video_Tick(100000);
  }
  EXPECT_TRUE(Sink().pcm.empty());
  Play(30);  // now the queue plays everything at once each frame
  const double seconds = static_cast<double>(Sink().pcm.size()) / 2 / 44100;
  EXPECT_NEAR(seconds, 1.0, 0.08);
  EXPECT_NEAR(ToneHz(Sink().pcm, 1, 44100), 440, 10);
}

TEST_F(VideoPlayerTest, AVideoWithoutSoundHasFullVolume) {
  Video_Open(clips.Make("quiet.mp4", "libx264", "").c_str());
  EXPECT_EQ(Video_GetVolume(), 1.0);
  Video_SetVolume(0.25);
  EXPECT_EQ(Video_GetVolume(), 1.0);
  Play(30);
  EXPECT_EQ(Sink().creates, 0);
}

TEST_F(VideoPlayerTest, FilesThatAreNotPlayableLeaveNoPlayer) {
  const std::string good = clips.Make("good.mp4", "libx264", "aac");
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string noise = clips.root + "/noise.mp4";
  std::ofstream(noise, std::ios::binary) << std::string(4096, '\x5A');
  const std::string head = clips.root + "/head.mp4";
  std::ofstream(head, std::ios::binary) << bytes.substr(0, 64);
  for (const std::string& path : {clips.root + "/missing.mp4", noise, head, std::string("http://127.0.0.1:9/x.mp4")}) {
    console.lines.clear();
    Video_Open(path.c_str());
    EXPECT_EQ(Video_GetState(), -1) << path;
    EXPECT_TRUE(console.Has("Video player being freed\n")) << path;
  }
  EXPECT_TRUE(Events().empty());
  // A clip cut short plays what it holds, then ends; damaged bytes in the
  // middle are skipped. (The clip's index stands before its data.)
  const std::string cut = clips.root + "/cut.mp4";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  std::string damaged = bytes;
  for (size_t i = bytes.size() / 3; i < bytes.size() / 2; i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0xA5);
  const std::string mangled = clips.root + "/mangled.mp4";
  std::ofstream(mangled, std::ios::binary) << damaged;
  for (const std::string& path : {cut, mangled}) {
    Fired().clear();
    Video_Open(path.c_str());
    ASSERT_EQ(Video_GetStatus(), 2) << path;
    const std::vector<int> shown = Play(40);
    EXPECT_FALSE(shown.empty()) << path;
    EXPECT_EQ(shown.front(), 0) << path;
    EXPECT_EQ(Video_GetStatus(), 0) << path;
    EXPECT_EQ(Events(), (std::vector<std::string>{"70:video_start", "70:video_end"})) << path;
  }
}

}  // namespace
