// Sound assets and audio groups: kinds, ids and their reuse, buffer sounds,
// preparing data images (within the verified length), and group loading and
// unloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "audio/audio_asset.h"
#include "audio/audio_group.h"
#include "audio/audio_test_util.h"
#include "audio/decoding.h"
#include "audio/stream.h"
#include "audio/stream_fixtures.h"

namespace {

// Adds group cleanup and two helpers to the audio library fixture, so each test starts with no
// groups registered.
class Assets : public AudioLibrary {
 protected:
  // The library shuts down first, then the groups go; otherwise groups made by one test would
  // shift the ids the next one expects.
  void TearDown() override {
    AudioLibrary::TearDown();
    AudioGroupRegistry_Get().Clear();
  }
  // Returns the new asset's id. Group and index are the address that QZAL_AudioSetData later uses
  // to find the asset, so tests must give each asset of a group its own index.
  int32_t Register(const char* name, int32_t kind, int32_t group = 0, int32_t index = 0, float duration = -1.0f) {
    AudioAssetDescriptor d;
    d.name = name;
    d.kind = kind;
    d.groupId = group;
    d.indexInGroup = index;
    d.duration = duration;
    int32_t id = -1;
    EXPECT_EQ(QZAL_AudioRegister(&d, &id), AudioResult_Ok);
    return id;
  }
  // An image: its byte count, then the bytes.
  static std::vector<uint8_t> Image(const std::vector<uint8_t>& bytes) {
    // The count is four bytes, little endian, and does not count itself: a wav of 1004 bytes
    // becomes an image of 1008.
    std::vector<uint8_t> out;
    PutLE(out, uint32_t(bytes.size()), 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }
};

}  // namespace

TEST_F(Assets, KindsSetTheFlagsAndPlaceholdersAreNotListed) {
  struct Row {
    int32_t kind;
    uint8_t streamed, compressed, decodeAtLoad, placeholder;
    int32_t type;
  };
  // Columns follow Row: kind, four flags, reported type. Negative kinds behave like 0, and 99 and
  // 100 like 1. Only 104 is a placeholder.
  const Row rows[] = {{0, 0, 0, 0, 0, 0},   {-3, 0, 0, 0, 0, 0},  {1, 1, 1, 0, 0, 1},   {99, 1, 1, 0, 0, 1},
                      {100, 1, 1, 0, 0, 1}, {101, 0, 0, 0, 0, 0}, {102, 0, 1, 0, 0, 0}, {103, 0, 0, 1, 0, 0},
                      {104, 0, 0, 0, 1, 0}, {105, 0, 0, 0, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    const int32_t id = Register(("k" + std::to_string(r.kind)).c_str(), r.kind);
    // Ids of registered assets index the asset table directly.
    const AudioAsset* a = QZAL_State().assets[size_t(id)];
    EXPECT_EQ(a->streamed, r.streamed);
    EXPECT_EQ(a->compressed, r.compressed);
    EXPECT_EQ(a->decodeAtLoad, r.decodeAtLoad);
    EXPECT_EQ(a->placeholder, r.placeholder);
    int32_t type = -1;
    QZAL_AudioGetType(id, &type);
    EXPECT_EQ(type, r.type);
  }
  int32_t count = 0;
  QZAL_AudioGetCount(&count);
  // Ten rows were registered, and the placeholder is left out.
  EXPECT_EQ(count, 9);
  std::vector<int32_t> ids(static_cast<size_t>(count));
  QZAL_AudioGetIds(ids.data());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 8), 0);  // the placeholder's index
  // The same name twice: the first index is found.
  const int32_t again = Register("k0", 0);
  int32_t found = -1;
  QZAL_AudioFind("k0", &found);
  EXPECT_EQ(found, 0);
  EXPECT_NE(again, 0);
  EXPECT_EQ(QZAL_AudioFind("nothing", &found), AudioResult_InvalidValue);
}

// Covers the id range of buffer sounds, which is apart from registered assets, and what a free
// gives back.
TEST_F(Assets, BufferSoundIdsAreReusedAndTheirDurationIsComputed) {
  std::vector<uint8_t> pcm(44100, 0);
  int32_t ids[4];
  // The second argument, 7, is the caller's own number; the free below hands it back.
  for (int32_t& id : ids) ASSERT_EQ(QZAL_BufferSoundCreate(pcm.data(), 7, 0, 44100, 0, 44100, 1, &id), AudioResult_Ok);
  EXPECT_EQ(ids[3], 100003);
  float duration = 0;
  QZAL_AudioGetDuration(ids[0], &duration);
  // 44100 bytes at 44100 frames a second last 0.25 s because a frame here takes four bytes.
  EXPECT_FLOAT_EQ(duration, 0.25f);
  uint32_t caller = 0;
  ASSERT_EQ(QZAL_BufferSoundFree(100003, &caller), AudioResult_Ok);
  EXPECT_EQ(caller, 7u);
  int32_t exists = 1;
  QZAL_AudioExists(100003, &exists);
  EXPECT_EQ(exists, 0);
  // A second free of the same id must fail rather than reach a sound that is gone.
  EXPECT_EQ(QZAL_BufferSoundFree(100003, &caller), AudioResult_InvalidHandle);
  int32_t again = -1;
  QZAL_BufferSoundCreate(pcm.data(), 8, 0, 44100, 0, 44100, 1, &again);
  // The freed id is handed out again before a new one, 100004, is opened.
  EXPECT_EQ(again, 100003);
  // Refused data leaves no id behind.
  EXPECT_EQ(QZAL_BufferSoundCreate(pcm.data(), 9, 0, 44100, 0, 3, 1, &again), AudioResult_Failed);
  EXPECT_STREQ(QZAL_GetErrorString(), "Failed to buffer the given data\n");
  EXPECT_EQ(Audio_FindSound(100004), nullptr);
}

TEST_F(Assets, FreeingABufferSoundStopsItsVoices) {
  // 48000 samples are far more than the 1600 frames rendered before the free, so the silence
  // checked below cannot come from the sound reaching its end.
  std::vector<int16_t> pcm(48000, 1000);
  int32_t id = -1;
  QZAL_BufferSoundCreate(pcm.data(), 1, 0, 48000, 0, 96000, 0, &id);
  const int32_t voice = Play(id);
  ASSERT_GE(voice, kFirstVoiceId);
  Render(1600);
  uint32_t caller = 0;
  QZAL_BufferSoundFree(id, &caller);
  std::vector<float> out = Render(1600);
  // Compared with exact zero: not even a fading tail may remain.
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// The mixer reads a buffer sound's samples while the game may resize the
// buffer they came from (freeing its block) or write over it.
TEST_F(Assets, ABufferSoundPlaysTheSamplesItWasMadeFromAfterItsSourceGoes) {
  // Held by pointer so that the source can be destroyed in the middle of the test.
  auto pcm = std::make_unique<std::vector<int16_t>>(48000, 8000);
  int32_t id = -1;
  ASSERT_EQ(QZAL_BufferSoundCreate(pcm->data(), 1, 0, 48000, 0, 96000, 0, &id), AudioResult_Ok);
  // Overwritten before the first render: a sound that read the source in place would be silent
  // there.
  std::fill(pcm->begin(), pcm->end(), int16_t(0));
  ASSERT_GE(Play(id), kFirstVoiceId);
  const std::vector<float> first = Render(1600);
  EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.1f);
  pcm.reset();
  const std::vector<float> second = Render(1600);
  // The samples are all 8000, so steady playback gives one constant level. Lowest equal to highest
  // shows that nothing else was mixed in, and the next check that the level is not zero.
  EXPECT_EQ(*std::min_element(second.begin(), second.end()), *std::max_element(second.begin(), second.end()));
  EXPECT_GT(second[0], 0.1f);
  uint32_t caller = 0;
  EXPECT_EQ(QZAL_BufferSoundFree(id, &caller), AudioResult_Ok);
}

// Each case registers an asset, hands over its image and then prepares it, in that order, because
// QZAL_AudioSetData refuses a group and index that no asset has.
TEST_F(Assets, DataImagesArePreparedWithinTheirVerifiedLength) {
  const std::vector<uint8_t> wav = MakeWav(WavSpec{}, Pcm16(Ramp(480)));
  std::vector<uint8_t> image = Image(wav);
  const int32_t plain = Register("plain", 0, 0, 0);
  ASSERT_EQ(QZAL_AudioSetData(0, 0, image.data(), image.size()), AudioResult_Ok);
  AudioAsset_Prepare(QZAL_State().assets[size_t(plain)]);
  ALbuffer* b = AudioContext_GetCurrent()->FindBuffer(uint32_t(QZAL_State().assets[size_t(plain)]->deviceBuffer));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 480u);
  // The count claims more than the host verified: only the verified bytes are read.
  const int32_t cut = Register("cut", 0, 0, 1);
  std::vector<uint8_t> longer = image;
  // The two low count bytes become 65535, far above the length passed below.
  longer[0] = 0xFF;
  longer[1] = 0xFF;
  QZAL_AudioSetData(0, 1, longer.data(), image.size() - 200);
  AudioAsset_Prepare(QZAL_State().assets[size_t(cut)]);
  b = AudioContext_GetCurrent()->FindBuffer(uint32_t(QZAL_State().assets[size_t(cut)]->deviceBuffer));
  ASSERT_NE(b, nullptr);
  // The image has 4 + 44 + 960 = 1008 bytes, of which 808 are passed on. Without count and header
  // 760 bytes remain, which is 380 samples of two bytes.
  EXPECT_EQ(b->length, 380u);
  // Vorbis decoded at load.
  const int32_t decoded = Register("decoded", 103, 0, 2);
  std::vector<uint8_t> ogg = Image(MakeVorbis(1, 44100, 4410, 440.0));
  QZAL_AudioSetData(0, 2, ogg.data(), ogg.size());
  AudioAsset_Prepare(QZAL_State().assets[size_t(decoded)]);
  b = AudioContext_GetCurrent()->FindBuffer(uint32_t(QZAL_State().assets[size_t(decoded)]->deviceBuffer));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 4410u);
  // The decoded samples are not part of the image, so the buffer has to own them.
  EXPECT_EQ(b->ownsData, 1);
  EXPECT_TRUE(Logged("Decoding decoded...\n"));
  // A damaged image fails with its message.
  const int32_t bad = Register("bad", 0, 0, 3);
  std::vector<uint8_t> junk = Image(std::vector<uint8_t>(64, 'x'));
  QZAL_AudioSetData(0, 3, junk.data(), junk.size());
  // Cleared so that the message can only come from the prepare that follows.
  log.clear();
  AudioAsset_Prepare(QZAL_State().assets[size_t(bad)]);
  EXPECT_TRUE(Logged("Error: Failed to create AL buffer from file image\n"));
  // No asset was registered at index 9 of group 0.
  EXPECT_EQ(QZAL_AudioSetData(0, 9, junk.data(), junk.size()), AudioResult_InvalidHandle);
}

TEST_F(Assets, WavImagesAreRefusedOrCutToWholeFrames) {
  // A frames value of 0 marks rows that must be refused.
  struct Row {
    const char* name;
    WavSpec spec;
    size_t keep;  // bytes of the image kept; 0: all
    uint32_t frames;
  };
  WavSpec three, stereo;
  three.channels = 3;
  stereo.channels = 2;
  const std::vector<uint8_t> pcm = Pcm16(Ramp(100));
  // The 100 samples make 50 stereo frames. The cut row keeps 103 data bytes after the 44 of the
  // header: 25 whole frames of four bytes, the last three dropped. Twenty bytes do not even hold
  // the header.
  const Row rows[] = {{"plain", WavSpec{}, 0, 100}, {"three channels", three, 0, 0},
                      {"stereo", stereo, 0, 50},   {"cut mid-frame", stereo, 44 + 103, 25},
                      {"header only", WavSpec{}, 20, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> wav = MakeWav(r.spec, pcm);
    const size_t size = r.keep ? r.keep : wav.size();
    const uint32_t id = CreateBufferFromWavMemory(wav.data(), size);
    // Id 0 means that no buffer was made.
    if (r.frames == 0) {
      EXPECT_EQ(id, 0u);
      continue;
    }
    ALbuffer* b = AudioContext_GetCurrent()->FindBuffer(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, r.frames);
  }
}

// Follows one group through its states while a sound of another group plays, so loading and
// unloading are tested against a running mixer.
TEST_F(Assets, GroupsLoadOnAThreadAndUnloadOnceTheirVoicesEnd) {
  AudioGroupRegistry& groups = AudioGroupRegistry_Get();
  // Group 0 counts as loaded even before any group has been created.
  EXPECT_TRUE(groups.IsLoaded(0));
  EXPECT_EQ(groups.GetProgress(0), 100.0);
  AudioGroup* empty = groups.Create("empty", "empty.dat");
  AudioGroup* music = groups.Create("music", "music.dat");
  // Ids follow the order of creation, so "music" is group 1, the one the assets below name.
  EXPECT_EQ(empty->id, 0u);
  EXPECT_EQ(music->id, 1u);
  EXPECT_FALSE(groups.Load(0, nullptr));  // no assets
  const std::vector<uint8_t> wav = MakeWav(WavSpec{}, Pcm16(std::vector<int16_t>(48000, 2000)));
  std::vector<uint8_t> image = Image(wav);
  const int32_t song = Register("song", 0, 1, 0);
  QZAL_AudioSetData(1, 0, image.data(), image.size());
  EXPECT_EQ(Play(song), -1);  // not loaded
  // Static, so the samples outlive the test body: TearDown runs after its locals are gone, when
  // the voice may still exist.
  static int16_t hum[4800];
  for (int16_t& v : hum) v = 500;
  const int32_t resident = AddTestAsset("hum", AL_FORMAT_MONO16, hum, sizeof hum, 48000);
  ASSERT_GE(Play(resident, 0, true), kFirstVoiceId);  // plays while the other group loads
  int block = 42;
  // The address of block stands for the host's group data. The group only carries it and gives it
  // back through PopFreedData after the unload.
  ASSERT_TRUE(groups.Load(1, &block));
  EXPECT_FALSE(groups.Load(1, &block));
  // Added while loading: prepared when the load ends.
  const int32_t late = Register("late", 0, 1, 1);
  QZAL_AudioSetData(1, 1, image.data(), image.size());
  int32_t loaded = -1;
  // The load ends at no fixed time, so the loop keeps rendering and ticking until the group is
  // reported. Each finished load is reported once, as the next checks show.
  while ((loaded = groups.PopLoaded()) == -1) {
    Render(160);
    QZAL_Tick();
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(groups.PopLoaded(), -1);
  EXPECT_EQ(groups.GetProgress(1), 100.0);
  // Its data came after Load had started, yet it has a device buffer like the others.
  EXPECT_GT(QZAL_State().assets[size_t(late)]->deviceBuffer, 0);
  const int32_t voice = Play(song);
  ASSERT_GE(voice, kFirstVoiceId);
  Render(1600);
  ASSERT_TRUE(groups.Unload(1));
  // Refused because the unload is already under way.
  EXPECT_FALSE(groups.Unload(1));
  QZAL_Tick();
  EXPECT_EQ(music->state, kAudioGroupUnloading);  // still fading
  // The data must not be handed back while a fading voice can still read it.
  EXPECT_EQ(groups.PopFreedData(), nullptr);
  // 3200 more frames let the fade finish; the tick after them notices and completes the unload.
  Render(1600);
  Render(1600);
  QZAL_Tick();
  EXPECT_EQ(music->state, kAudioGroupUnloaded);
  EXPECT_EQ(groups.PopFreedData(), &block);
  EXPECT_EQ(groups.PopFreedData(), nullptr);
  EXPECT_EQ(QZAL_State().assets[size_t(song)]->deviceBuffer, -1);
}

TEST_F(Assets, UnloadWaitsForTheDecodingTaskOfAMemoryStream) {
  // The decoding mode is changed only between QZAL_Quit and QZAL_Init, here and at the end of the
  // test.
  QZAL_Quit();
  AudioSystem_SetDecodingMode(0);
  QZAL_Init();
  AudioGroupRegistry& groups = AudioGroupRegistry_Get();
  // Takes id 0, so that "voice" becomes group 1.
  groups.Create("default", "");
  groups.Create("voice", "voice.dat");
  std::vector<uint8_t> image = Image(MakeVorbis(1, 48000, 48000, 300.0));
  // Kind 102 stays compressed in memory and is decoded while it plays, so a decoding task reads
  // the group's data besides the voice.
  const int32_t line = Register("line", 102, 1, 0);
  QZAL_AudioSetData(1, 0, image.data(), image.size());
  int block = 0;
  groups.Load(1, &block);
  while (groups.PopLoaded() == -1) QZAL_Tick();
  const int32_t voice = Play(line);
  ASSERT_GE(voice, kFirstVoiceId);
  // In this mode the test drives the decoding itself; a sub tick gives the task its turn before
  // the render needs samples.
  QZAL_SubTick();
  Render(1600);
  QZAL_AudioStopAll(true);
  groups.Unload(1);
  QZAL_Tick();
  // The voice is gone but its task has not seen the stop yet.
  EXPECT_EQ(QZAL_State().assets[size_t(line)]->groupId, 1u);
  // Unloading now would free data that the task may still read.
  EXPECT_EQ(groups.Find(1)->state, kAudioGroupUnloading);
  // The task sees the stop in this sub tick. The first tick collects it, but only after the groups
  // were updated, so it takes the second tick for the group to find no task left.
  QZAL_SubTick();
  QZAL_Tick();  // collects the finished task after the groups' update
  QZAL_Tick();
  EXPECT_EQ(groups.Find(1)->state, kAudioGroupUnloaded);
  EXPECT_EQ(groups.PopFreedData(), &block);
  // Restores the mode the other tests run in and leaves the library running for TearDown.
  QZAL_Quit();
  AudioSystem_SetDecodingMode(1);
  QZAL_Init();
}
