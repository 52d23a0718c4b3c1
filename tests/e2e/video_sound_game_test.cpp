// A packed game run headless by the real program into the WAV-file audio
// device plays a clip whose sound is one second of 440 Hz then one second of
// 880 Hz: the video's sound must reach the mixer, low tone first, then high.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "input/video_fixture.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int32_t kEventCreate = 0, kEventStep = 3, kEventOther = 7;
constexpr int32_t kOtherAsyncVideo = 70;
constexpr int kOpenFrame = 30;
// What the WAV-file device writes: 48 kHz stereo s16.
constexpr int kDeviceRate = 48000;
// Windows of 50 ms, each read for its pitch.
constexpr int kWindow = 2400;

std::string Text(const std::string& text) { return "    push.s \"" + text + "\"\n    conv.s.v\n"; }
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }

// Opens the clip after the first frames, draws it every frame (which is what
// takes its pictures and its sound from the decoder) and ends with the video.
std::string Source(const std::string& clip) {
  std::string s = ".code vdk_Object_obj_clip_Create_0\n" + Int(0) + "    pop.v.v global.vdk_frame\n    exit\n";
  s += ".code vdk_Object_obj_clip_Step_0\n"
       "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n"
       "    push.v global.vdk_frame\n" + Int(kOpenFrame) + "    set.v.v eq\n    bf opened\n" + Text(clip) +
       "    call video_open 1\n    popz.v\n"
       "opened:\n"
       "    call video_draw 0\n    popz.v\n"
       "    push.v global.vdk_frame\n" + Int(900) + "    set.v.v ge\n    bf keep_going\n" + Int(0) +
       "    call game_end 1\n    popz.v\n"
       "keep_going:\n    exit\n";
  s += ".code vdk_Object_obj_clip_Other_70\n" + Text("event ") + Text("type") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n    add.v.v\n    call show_debug_message 1\n"
       "    popz.v\n" + Text("video_end") + Text("type") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n    set.v.v eq\n    bf not_end\n" + Int(0) +
       "    call game_end 1\n    popz.v\n"
       "not_end:\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(const std::string& clip, std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_clip_sound";
  packer::ObjectDesc& player = game.objects.emplace_back();
  player.name = "obj_clip";
  player.visible = false;
  player.events = {{kEventCreate, 0, 0}, {kEventStep, 0, 1}, {kEventOther, kOtherAsyncVideo, 2}};
  game.room.name = "rm_clip";
  game.room.caption = "rm_clip";
  game.room.speed = 60;
  return OneInstanceGame_Pack(Source(clip), game, error);
}

// The pitch of each 50 ms window of the left channel from its zero
// crossings over the time it sounds; 0 for a silent window. A window the
// mixer ran dry in for part of its length holds exact zeros there: counting
// its crossings over the whole window would read a tone cut to half a window
// as one an octave lower.
std::vector<double> WindowPitches(const std::vector<int16_t>& stereo) {
  std::vector<double> pitches;
  const size_t frames = stereo.size() / 2;
  for (size_t at = 0; at + kWindow <= frames; at += kWindow) {
    int crossings = 0, loud = 0, sounding = 0;
    for (size_t k = at; k < at + kWindow; ++k) {
      if (std::abs(stereo[k * 2]) > 500) ++loud;
      if (stereo[k * 2] != 0) ++sounding;
      if (k > at && stereo[(k - 1) * 2] != 0 && stereo[k * 2] != 0 &&
          (stereo[(k - 1) * 2] < 0) != (stereo[k * 2] < 0)) {
        ++crossings;
      }
    }
    pitches.push_back(loud > kWindow / 4 ? crossings / 2.0 / (double(sounding) / kDeviceRate) : 0.0);
  }
  return pitches;
}

TEST(VideoSoundGameRun, TheClipsSoundReachesTheMixerInOrder) {
  videotest::Clips clips;
  const std::string clip = clips.root + "/two_tones.mp4";
  // Twenty pictures at ten a second over two seconds of sound: 440 Hz for the
  // first second, 880 Hz for the second (both sines pass zero at one second).
  ASSERT_EQ(videotest::Run({"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                            "64x48", "-r", std::to_string(videotest::kFps), "-i", clips.RawFrames(64, 48, 0, 20),
                            "-f", "lavfi", "-i",
                            "aevalsrc=0.5*sin(2*PI*if(lt(t\\,1)\\,440\\,880)*t):s=44100:d=2", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-ar", "44100", clip}),
            0);
  std::string error;
  const std::vector<uint8_t> image = BuildGame(clip, &error);
  ASSERT_FALSE(image.empty()) << error;

  const std::string capture = clips.root + "/capture.wav";
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"VDK_AUDIO_WAV", capture}});
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(PackedGame_LinesWith(run, {"event "}), (std::vector<std::string>{"event video_start", "event video_end"}));

  std::ifstream wav(capture, std::ios::binary);
  ASSERT_TRUE(wav) << "nothing was recorded";
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u);
  std::vector<int16_t> pcm((bytes.size() - 44) / 2);
  std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);

  // The mixer plays in real time while the video's clock only moves with the
  // game's frames, less the time spent waiting for pictures: on a loaded
  // machine the sound runs dry between frames, and the close at the end stops
  // what is still queued. Whatever the pace, every window that carries one of
  // the two tones comes in the clip's order (the low tone never after the high
  // one) and both tones are heard. How much of each arrives is the player's
  // own tests' business, with a clock they drive.
  int low = 0, high = 0;
  std::string seen;
  for (const double hz : WindowPitches(pcm)) {
    if (hz == 0.0) continue;
    // A window that straddles the change or a gap, or a tone's first and
    // last, may read between the two.
    if (std::abs(hz - 440) <= 22) {
      EXPECT_EQ(high, 0) << "a low tone after the high one";
      ++low;
    } else if (std::abs(hz - 880) <= 44) {
      ++high;
    }
    seen += std::to_string(int(hz)) + " ";
  }
  EXPECT_GE(low, 1) << seen;
  EXPECT_GE(high, 1) << seen;
}

}  // namespace
