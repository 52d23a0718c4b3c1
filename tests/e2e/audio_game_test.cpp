// A packed game run headless by the real program into the WAV-file device.
// Its Create event plays a 440 Hz sound of the data file; when that voice
// ends, the game loads audio group 1 from its group file beside the data
// file; when the group is loaded it plays the group's 660 Hz sound and ends
// with that voice. The capture holds both tones at their level and length,
// and the game prints the values its audio events carried. With -noaudio the
// game hears "unavailable", nothing is recorded and it ends from that event.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packer/audio_chunks.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"
#include "support/build_paths.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int32_t kEventCreate = 0, kEventOther = 7;
constexpr int kRate = 48000;
constexpr int kToneFrames = 24000;  // half a second each
constexpr double kLowAmplitude = 16000, kHighAmplitude = 8000;
// The WAV-file device mixes blocks of this many frames.
constexpr int kBlockFrames = 1600;
// Longer than any run of zero samples inside a tone.
constexpr int kGapFrames = 64;
constexpr const char* kGroupFile = "grp_tones.dat";

std::vector<uint8_t> ToneWav(double hz, double amplitude) {
  std::vector<int16_t> pcm(kToneFrames);
  for (int k = 0; k < kToneFrames; ++k)
    pcm[size_t(k)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * k / kRate)));
  const uint32_t dataBytes = uint32_t(pcm.size() * 2);
  std::vector<uint8_t> out(44 + dataBytes);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, 36 + dataBytes);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, kRate);
  put32(28, kRate * 2);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, dataBytes);
  std::memcpy(out.data() + 44, pcm.data(), dataBytes);
  return out;
}

std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }
std::string Text(const std::string& s) { return "    push.s \"" + s + "\"\n    conv.s.v\n"; }
std::string Load(const char* key) { return Text(key) + "    push.v builtin.async_load\n    call ds_map_find_value 2\n"; }
std::string Say(const std::string& parts) { return parts + "    call show_debug_message 1\n    popz.v\n"; }
// The text of each key's value, joined by spaces, after `label`.
std::string Values(const std::string& label, std::initializer_list<const char*> keys) {
  std::string s = Text(label);
  for (const char* key : keys) s += Text(" ") + "    add.v.v\n" + Load(key) + "    call string 1\n    add.v.v\n";
  return s;
}
std::string PlaySound(int sound) { return Int(0) + Int(0) + Int(sound) + "    call audio_play_sound 3\n    popz.v\n"; }
std::string EndGame() { return Int(0) + "    call game_end 1\n    popz.v\n"; }

std::string Source() {
  std::string s = ".code vdk_Object_obj_tones_Create_0\n" + PlaySound(0) + "    exit\n";
  s += ".code vdk_Object_obj_tones_Other_75\n" + Say(Values("status", {"event_type", "status"}));
  s += Load("status") + Text("unavailable") + "    set.v.v eq\n    bf available\n" + EndGame() + "available:\n    exit\n";
  s += ".code vdk_Object_obj_tones_Other_80\n" + Say(Values("ended", {"sound_id", "asset_id", "was_stopped"}));
  s += Load("asset_id") + Int(0) + "    set.v.v eq\n    bf second\n";
  s += Say(Text("load ") + Int(1) + "    call audio_group_load 1\n    call string 1\n    add.v.v\n");
  s += "    exit\nsecond:\n" + EndGame() + "    exit\n";
  // Group 0 is reported loaded when the library starts; only group 1's load plays.
  s += ".code vdk_Object_obj_tones_Other_72\n" + Say(Values("loaded", {"type", "group_id"}));
  s += Load("group_id") + Int(1) + "    set.v.v eq\n    bf not_ours\n" + PlaySound(1) + "not_ours:\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_tones";

  packer::ObjectDesc tones;
  tones.name = "obj_tones";
  tones.visible = false;
  tones.events = {{kEventCreate, 0, 0}, {kEventOther, 75, 1}, {kEventOther, 80, 2}, {kEventOther, 72, 3}};
  game.room.name = "rm_tones";
  game.room.caption = "rm_tones";
  game.room.speed = 60;

  packer::SoundDesc low{"snd_low", 101, "", 1.0f, 0, 0, 0.5f};
  packer::SoundDesc high{"snd_high", 101, "", 1.0f, 1, 0, 0.5f};
  game.objects = {tones};
  game.assets = [&](packer::DataFile& file) {
    return packer::AddSoundChunk(file, {low, high}) &&
           packer::AddAudioDataChunk(file, {ToneWav(440, kLowAmplitude)}) &&
           packer::AddAudioGroupChunk(file, {packer::AudioGroupDesc{"grp_default", ""},
                                         packer::AudioGroupDesc{"grp_tones", kGroupFile}});
  };
  return OneInstanceGame_Pack(Source(), game, error);
}

struct AudioRun {
  PackedGameRun run;
  bool captured = false;
  std::vector<int16_t> pcm;  // interleaved stereo
};

// Runs the game from a scratch folder holding the data file and the group
// file, recording the output into capture.wav there.
AudioRun RunGame(const std::vector<uint8_t>& image, const std::string& extraArgs) {
  AudioRun out;
  char pattern[] = "/tmp/vdk_tones_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "no scratch folder";
    return out;
  }
  const std::string dir = pattern;
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  write("game.win", image);
  write(kGroupFile, packer::BuildAudioGroupFile({ToneWav(660, kHighAmplitude)}));
  const std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY VDK_AUDIO_WAV='" + dir +
                              "/capture.wav' timeout " + std::to_string(kRunTimeoutSeconds) + " '" +
                              VDK_LAUNCHER_PATH + "' -game game.win " + extraArgs + " >stdout.txt 2>stderr.txt";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status)) out.run.exitCode = WEXITSTATUS(status);
  std::ifstream stdoutFile(dir + "/stdout.txt");
  for (std::string line; std::getline(stdoutFile, line);) out.run.stdoutLines.push_back(line);
  std::ifstream err(dir + "/stderr.txt");
  out.run.stderrText.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  std::ifstream wav(dir + "/capture.wav", std::ios::binary);
  if (wav) {
    out.captured = true;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    if (bytes.size() > 44) {
      out.pcm.resize((bytes.size() - 44) / 2);
      std::memcpy(out.pcm.data(), bytes.data() + 44, out.pcm.size() * 2);
    }
  }
  std::filesystem::remove_all(dir);
  return out;
}

// One stretch of sound in the capture: where it starts and ends (frames) and
// its level and pitch on each channel.
struct Stretch {
  int begin = 0, end = 0;
  double rms[2] = {};
  double hz = 0;
};

// The stretches of sound, split by silences of at least kGapFrames.
std::vector<Stretch> FindStretches(const std::vector<int16_t>& pcm) {
  const int frames = int(pcm.size() / 2);
  std::vector<Stretch> found;
  int n = 0;
  while (n < frames) {
    while (n < frames && pcm[size_t(n) * 2] == 0 && pcm[size_t(n) * 2 + 1] == 0) ++n;
    if (n >= frames) break;
    Stretch s;
    s.begin = n;
    int quiet = 0, last = n;
    for (; n < frames && quiet < kGapFrames; ++n) {
      if (pcm[size_t(n) * 2] == 0 && pcm[size_t(n) * 2 + 1] == 0) {
        ++quiet;
      } else {
        quiet = 0;
        last = n;
      }
    }
    s.end = last + 1;
    double sum[2] = {};
    int crossings = 0;
    for (int k = s.begin; k < s.end; ++k) {
      for (int c = 0; c < 2; ++c) sum[c] += double(pcm[size_t(k) * 2 + c]) * pcm[size_t(k) * 2 + c];
      if (k > s.begin && (pcm[size_t(k - 1) * 2] < 0) != (pcm[size_t(k) * 2] < 0)) ++crossings;
    }
    for (int c = 0; c < 2; ++c) s.rms[c] = std::sqrt(sum[c] / (s.end - s.begin));
    s.hz = crossings / 2.0 / ((s.end - s.begin) / double(kRate));
    found.push_back(s);
  }
  return found;
}

TEST(AudioGameRun, TheDataFileToneThenTheGroupToneAreRecordedAndTheirEventsPrinted) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const AudioRun r = RunGame(image, "");
  ASSERT_EQ(r.run.exitCode, 0) << r.run.stderrText;
  const std::vector<std::string> expected = {
      "status audio_system_status available", "loaded audiogroup_load 0", "ended 400001 0 0", "load 1", "loaded audiogroup_load 1",
      "ended 400002 1 0"};
  EXPECT_EQ(PackedGame_LinesWith(r.run, {"status ", "ended ", "load ", "loaded "}), expected) << r.run.stderrText;

  ASSERT_TRUE(r.captured);
  const std::vector<Stretch> tones = FindStretches(r.pcm);
  ASSERT_EQ(tones.size(), 2u) << (tones.empty() ? 0 : tones[0].end - tones[0].begin);
  const double amplitude[2] = {kLowAmplitude, kHighAmplitude};
  const double hz[2] = {440, 660};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // A plain sound sits at the listener, panned to the centre with equal
    // power: each channel carries the sine at 1/sqrt(2), an RMS of A / 2.
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(tones[i].rms[c], amplitude[i] / 2, amplitude[i] * 0.01);
    EXPECT_NEAR(tones[i].end - tones[i].begin, kToneFrames, kBlockFrames);
    EXPECT_NEAR(tones[i].hz, hz[i], hz[i] * 0.01);
  }
  EXPECT_LT(tones[0].end, tones[1].begin);
}

TEST(AudioGameRun, WithoutAudioTheGameHearsUnavailableRecordsNothingAndEnds) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const AudioRun r = RunGame(image, "-noaudio");
  ASSERT_EQ(r.run.exitCode, 0) << r.run.stderrText;
  EXPECT_EQ(PackedGame_LinesWith(r.run, {"status ", "ended ", "load ", "loaded "}),
            std::vector<std::string>{"status audio_system_status unavailable"});
  EXPECT_FALSE(r.captured);
}

}  // namespace
