// The sound chunks of packer-built data files and the group files: slots
// keep their index, damaged tables register nothing and refuse the file,
// group files are checked before the library sees them, and a group loads
// from its file with one event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_bridge.h"
#include "audio/audio_chunks.h"
#include "audio/audio_group.h"
#include "audio/audio_play.h"
#include "audio/audio_test_util.h"
#include "audio/group_api.h"
#include "base/console.h"
#include "packer/audio_chunks.h"
#include "support/capture_console.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Slots = std::vector<std::optional<Bytes>>;

// A mono 16-bit WAV image of `frames` frames of a constant.
Bytes Wav(int frames, int16_t value = 1000) {
  const uint32_t data = uint32_t(frames) * 2;
  Bytes out(44 + data);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, 48000);
  put32(28, 96000);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, data);
  for (int i = 0; i < frames; ++i) std::memcpy(out.data() + 44 + 2 * i, &value, 2);
  return out;
}

// The body of a chunk in a packed file, as the loader hands it over.
ChunkView ChunkOf(Bytes& image, const char* tag) {
  for (size_t at = 8; at + 8 <= image.size();) {
    uint32_t size = 0;
    std::memcpy(&size, image.data() + at + 4, 4);
    if (std::memcmp(image.data() + at, tag, 4) == 0)
      return {ReadU32(image.data() + at), image.data() + at + 8, size, image.data(), uint32_t(image.size())};
    at += 8 + size;
  }
  ADD_FAILURE() << "no chunk " << tag;
  return {};
}

struct Game {
  std::vector<std::optional<packer::SoundDesc>> sounds;
  std::vector<std::optional<packer::AudioGroupDesc>> groups;
  Slots data;
};

Bytes Pack(const Game& g) {
  packer::DataFile file;
  EXPECT_TRUE(packer::AddSoundChunk(file, g.sounds));
  EXPECT_TRUE(packer::AddAudioDataChunk(file, g.data));
  EXPECT_TRUE(packer::AddAudioGroupChunk(file, g.groups));
  EXPECT_TRUE(file.AddChunk("STRG"));
  packer::PackResult r = file.Build();
  EXPECT_TRUE(r.Ok()) << r.error;
  return r.image;
}

packer::SoundDesc Sound(const char* name, int32_t group, int32_t index) {
  packer::SoundDesc s;
  s.name = name;
  s.group = group;
  s.indexInGroup = index;
  return s;
}

// The library as the program has it: chunks read before start-up.
class AudioChunkTest : public AudioLibrary {
 protected:
  static inline std::vector<std::pair<int32_t, std::string>> events;  // event, group_id or status
  static void Record(int32_t event, const AudioEventPair* pairs, int32_t count, int32_t) {
    std::string value;
    for (int32_t i = 0; i < count; ++i)
      if (std::string(pairs[i].key) == "group_id") value = std::to_string(int(pairs[i].number));
    events.emplace_back(event, value);
  }
  void SetUp() override {
    AudioLibrary::SetUp();
    QZAL_Quit();
    saved = g_pReleaseConsole;
    g_pReleaseConsole = &console;
    Audio_SetEventPoster(Record);
    events.clear();
    Audio_SetNoAudio(false);
    Audio_SetThrowOnError(false);
    Audio_SetLibraryState(kAudioUp);
  }
  void TearDown() override {
    Audio_SetEventPoster(nullptr);
    Audio_SetNoAudio(false);
    Audio_SetThrowOnError(true);
    Audio_SetLibraryState(kAudioNotStarted);
    g_pReleaseConsole = saved;
    AudioLibrary::TearDown();
  }
  // Reads the three chunks in file order; false when one refuses.
  bool Read(Bytes& image) {
    return Audio_ReadSoundChunk(ChunkOf(image, "SOND")) && Audio_ReadDataChunk(ChunkOf(image, "AUDO")) &&
           Audio_ReadGroupChunk(ChunkOf(image, "AGRP"));
  }
  CaptureConsole console;
  tagIConsole* saved = nullptr;
};

TEST_F(AudioChunkTest, SlotsKeepTheirIndexAndEmptyOnesAreUnused) {
  Game g{{Sound("snd_a", 0, 0), std::nullopt, Sound("snd_b", 0, 1)},
         {packer::AudioGroupDesc{"grp_default", ""}, std::nullopt},
         {Wav(480), Wav(960)}};
  g.sounds[2]->duration = 0.75f;
  g.sounds[2]->gain = 0.5f;
  Bytes image = Pack(g);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);  // a second run reads the file again after a shutdown
    ASSERT_TRUE(Read(image));
    ASSERT_EQ(QZAL_Init(), AudioResult_Ok);
    ASSERT_EQ(QZAL_State().assets.size(), 3u);
    EXPECT_EQ(QZAL_State().assets[1]->name, "unused");
    EXPECT_TRUE(QZAL_State().assets[1]->placeholder);
    std::vector<int32_t> ids;
    Audio_SoundList(&ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(Audio_Find("snd_b"), 2);
    float seconds = 0;
    ASSERT_EQ(QZAL_AudioGetDuration(2, &seconds), AudioResult_Ok);
    EXPECT_FLOAT_EQ(seconds, 0.75f);
    float gain = 0;
    ASSERT_EQ(QZAL_AudioGetGain(2, &gain), AudioResult_Ok);
    EXPECT_FLOAT_EQ(gain, 0.5f);
    // Group 0's data was made playable at start-up.
    EXPECT_GT(QZAL_State().assets[2]->deviceBuffer, 0);
    std::string name, file;
    QZAL_GroupGetName(1, &name);
    QZAL_GroupGetFileName(1, &file);
    EXPECT_EQ(name + " " + file, "unused unused.dat");
    QZAL_Quit();
  }
  // An empty group's missing file is reported by its name.
  ASSERT_TRUE(Read(image));
  QZAL_Init();
  EXPECT_FALSE(Audio_GroupLoad(1));
  EXPECT_TRUE(console.Has("Failed to load unused.dat\n"));
}

TEST_F(AudioChunkTest, ADamagedTableRefusesTheFileAndRegistersNothing) {
  Game g{{Sound("snd_a", 0, 0)}, {packer::AudioGroupDesc{"grp_default", "g.dat"}}, {Wav(480)}};
  const Bytes good = Pack(g);
  // Each case writes one word at a place inside a chunk body.
  struct Case {
    const char* what;
    const char* tag;
    int64_t at;            // body offset; negative: the entry's own offset (first slot) plus -at - 1
    uint32_t value;
  } cases[] = {
      {"sound count past the table", "SOND", 0, 0x40000000},
      {"sound entry past the image", "SOND", 4, 0xFFFFFF00},
      {"sound entry ends past the image", "SOND", 4, uint32_t(good.size() - 20)},
      {"sound name past the image", "SOND", -1, 0x7FFFFFFF},
      {"data length past the image", "AUDO", -1, 0xFFFFFFF0},
      {"data entry offset past the image", "AUDO", 4, uint32_t(good.size())},
      {"group file name past the image", "AGRP", -5, uint32_t(good.size() + 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = good;
    ChunkView chunk = ChunkOf(image, c.tag);
    const uint32_t entry = ReadU32(chunk.body + 4);
    uint8_t* place = c.at >= 0 ? chunk.body + c.at : image.data() + entry + (-c.at - 1);
    std::memcpy(place, &c.value, 4);
    EXPECT_FALSE(Read(image));
    EXPECT_TRUE(QZAL_State().assets.empty() || std::string(c.tag) != "SOND");
    int32_t groups = -1;
    QZAL_GroupGetCount(&groups);
    EXPECT_EQ(groups, 0);
    // Nothing of a damaged chunk reached the library.
    if (std::string(c.tag) == "AUDO") { EXPECT_EQ(QZAL_State().assets[0]->dataImage, nullptr); }
    // With audio off the chunks are skipped, damaged or not.
    Audio_SetNoAudio(true);
    QZAL_Quit();
    EXPECT_TRUE(Read(image));
    EXPECT_TRUE(QZAL_State().assets.empty());
    Audio_SetNoAudio(false);
  }
}

TEST(AudioGroupFile, IsCheckedBeforeItsDataIsUsed) {
  const Bytes good = packer::BuildAudioGroupFile({Wav(10), std::nullopt, Wav(20)});
  std::vector<AudioDataEntry> entries;
  ASSERT_TRUE(Audio_ParseGroupFile(good.data(), good.size(), &entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].bytes, 4u + 44 + 20);
  EXPECT_EQ(entries[1].image, nullptr);
  EXPECT_EQ(entries[2].bytes, 4u + 44 + 40);
  EXPECT_EQ(ReadU32(entries[2].image), 44u + 40);

  struct Case {
    const char* what;
    size_t at;  // 0: the file is cut to `value` bytes instead
    uint32_t value;
  } cases[] = {
      {"a first chunk that is not AUDO", 8, 0x4D524F46},
      {"chunk size 0", 12, 0},
      {"chunk size past the file", 12, uint32_t(good.size())},
      {"count past the chunk", 16, 1000},
      {"entry offset past the file", 20, uint32_t(good.size() + 1)},
      {"entry length past the file", ReadU32(good.data() + 20), 0x7FFFFFFF},
      {"shorter than its header", 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    if (c.at == 0) {
      bad.resize(c.value);
    } else {
      std::memcpy(bad.data() + c.at, &c.value, 4);
    }
    EXPECT_FALSE(Audio_ParseGroupFile(bad.data(), bad.size(), &entries));
  }
}

TEST_F(AudioChunkTest, AGroupLoadsFromItsFileOnceAndABadFileLeavesItUnloaded) {
  const std::string dir = testing::TempDir() + "audio_groups_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  struct Back {
    std::string home, dir;
    ~Back() {
      std::filesystem::current_path(home);
      std::filesystem::remove_all(dir);
    }
  } back{home, dir};
  auto write = [&](const char* name, const Bytes& b) {
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  write("grp_tones.dat", packer::BuildAudioGroupFile({Wav(480, 500)}));
  Bytes bad = packer::BuildAudioGroupFile({Wav(480)});
  std::memcpy(bad.data() + 8, "FORM", 4);
  write("grp_bad.dat", bad);

  Game g{{Sound("snd_a", 0, 0), Sound("snd_tone", 1, 0), Sound("snd_bad", 2, 0)},
         {packer::AudioGroupDesc{"grp_default", ""}, packer::AudioGroupDesc{"grp_tones", "grp_tones.dat"},
          packer::AudioGroupDesc{"grp_bad", "grp_bad.dat"}},
         {Wav(480)}};
  Bytes image = Pack(g);
  ASSERT_TRUE(Read(image));
  QZAL_Init();
  events.clear();

  EXPECT_FALSE(Audio_GroupLoad(0));
  EXPECT_FALSE(Audio_GroupLoad(3));
  EXPECT_TRUE(console.lines.empty());

  EXPECT_FALSE(Audio_GroupLoad(2));
  EXPECT_TRUE(console.Has("Format error loading grp_bad.dat, id=4d524f46, size="));
  EXPECT_FALSE(Audio_GroupIsLoaded(2));

  ASSERT_TRUE(Audio_GroupLoad(1));
  console.lines.clear();
  EXPECT_FALSE(Audio_GroupLoad(1));
  EXPECT_TRUE(console.Has("audio_group_load() -> Group 'grp_tones' is "));
  // The load thread prepares the group; each tick looks whether it is done.
  while (!Audio_GroupIsLoaded(1)) {
    Audio_Tick();
    std::this_thread::yield();
  }
  Audio_Tick();
  Audio_Tick();
  std::vector<std::pair<int32_t, std::string>> loads;
  for (const auto& e : events)
    if (e.first == 72) loads.push_back(e);
  // Group 0's start-up report, then group 1 once; never the bad group.
  EXPECT_EQ(loads, (std::vector<std::pair<int32_t, std::string>>{{72, "0"}, {72, "1"}}));
  AudioPlayParams p;
  p.sound = 1;
  EXPECT_GE(Audio_SoundPlay(p), 400001);
  EXPECT_EQ(Audio_SoundGetGroupId(1), 1);

  // Unloading hands the file back once the group's voices are gone.
  QZAL_AudioStopAll(true);
  EXPECT_TRUE(Audio_GroupUnload(1));
  while (Audio_GroupIsLoaded(1) || AudioGroupRegistry_Get().Find(1)->state != 0) Audio_Tick();
  EXPECT_EQ(AudioGroupRegistry_Get().PopFreedData(), nullptr);
}

}  // namespace
