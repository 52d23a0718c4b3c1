/*
 * Plays sounds from memory through the library's public calls and checks what reaches the voice
 * records, their sources and the log. Most tests share one fixture, with a sound whose frames
 * count milliseconds, and move time by hand: Render mixes blocks, which starts, pauses and fades
 * sources, and QZAL_Tick then releases the voices that have ended. Tests that depend on a fade or
 * a release therefore need these calls in that order. The last test runs without the fixture,
 * against a device that mixes on its own thread.
 */
#include "audio/audio_group.h"
#include "audio/voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/emitter.h"
#include "audio/source_ops.h"
#include "audio_test_util.h"

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Three seconds of a constant at 1 kHz, so frames read as milliseconds.
const std::vector<float>& ThreeSeconds() {
  // A static local is built once and stays at the same address until the program ends, so sounds
  // can point at it in any test.
  static const std::vector<float> data(3000, 0.25f);
  return data;
}

// Each test starts with a fresh library and one three-second sound, 3000 float samples of 4 bytes.
class Voices : public AudioLibrary {
 protected:
  void SetUp() override {
    AudioLibrary::SetUp();
    sound = AddTestAsset("snd_bell", AL_FORMAT_MONO_FLOAT32, ThreeSeconds().data(), 3000 * 4, 1000);
  }
  // Gives direct access to the sound's fields, so a table can set pitch or compression without
  // going through the public calls.
  AudioAsset* Asset(int32_t id) { return Audio_FindSound(id); }
  int32_t sound = -1;
};

// A refused play still returns AudioResult_Ok; the refusal shows in an id of -1 and, for groups
// and emitters, in one logged error. Sound ids that lead nowhere are refused without a message.
TEST_F(Voices, CheckRefusesWithItsMessages) {
  const int32_t grouped = AddTestAsset("snd_far", AL_FORMAT_MONO_FLOAT32, ThreeSeconds().data(), 400, 1000, 3);
  int32_t live = -1, freed = -1;
  QZAL_EmitterCreate(&live);
  QZAL_EmitterCreate(&freed);
  // The live emitter took index 0, so the freed one is index 1, the number expected in its
  // message.
  QZAL_EmitterFree(freed);
  struct Row {
    const char* name;
    int32_t sound;
    int32_t emitter;   // -1: plain
    int32_t groupState; // state of group 3, -1 when not registered
    bool plays;
    const char* message;
  };
  const Row rows[] = {
      {"no sound", 9999, -1, -1, false, nullptr},
      {"voice id as sound", 400001, -1, -1, false, nullptr},
      {"group never registered", grouped, -1, -1, false, "Error: Audio group for snd_far (3) is not loaded\n"},
      {"group loading", grouped, -1, 1, false, "Error: Audio group for snd_far (3) is not loaded\n"},
      {"group loaded", grouped, -1, 2, true, nullptr},
      {"no emitter", sound, 7, -1, false, "Error: No emitter found for index 7\n"},
      {"freed emitter", sound, freed, -1, false, "Error: Emitter 1 is inactive\n"},
      {"live emitter", sound, live, -1, true, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AudioGroupRegistry& groups = AudioGroupRegistry_Get();
    groups.Clear();
    if (r.groupState >= 0)
      for (int i = 0; i <= 3; ++i) groups.Create("group", "group.dat")->state = i == 3 ? r.groupState : 0;
    log.clear();
    AudioPlayParams p;
    p.sound = r.sound;
    if (r.emitter != -1) {
      // Kind 2 plays through an emitter; rows with -1 keep the default kind and leave the emitter
      // unset.
      p.kind = 2;
      p.emitter = r.emitter;
    }
    int32_t id = 0;
    EXPECT_EQ(QZAL_AudioPlay(&p, &id), AudioResult_Ok);
    // Voice ids start at 400001, which keeps them apart from the ids of sounds.
    EXPECT_EQ(id >= 400001, r.plays) << id;
    if (!r.plays) {
      EXPECT_EQ(id, -1);
    }
    if (r.message) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].second, r.message);
      // The first member of a log entry is its level: 2 here for errors, and 3 and 4 in the pitch
      // test for warnings and notes.
      EXPECT_EQ(log[0].first, 2);
    } else {
      EXPECT_TRUE(log.empty()) << log[0].second;
    }
  }
}

// The effective pitch is the product of the sound's, the voice's and the emitter's pitch, held
// between 1/256 and 256, or at most 4 for compressed sounds. For example 2 x 3 x 0.5 = 3 passes
// unchanged, while 300 is cut to 256 or 4.
TEST_F(Voices, PitchClipTable) {
  struct Row {
    float assetPitch, voicePitch, emitterPitch;
    bool decoded;
    float want;
    int warnings;  // the clip warning, then the note for decoded sounds
    bool note;
  };
  const Row rows[] = {
      {300, 1, 1, false, 256, 1, false},
      {300, 1, 1, true, 4, 1, true},
      {1, 0, 1, false, 0.00390625f, 1, false},
      {1, kNaNf, 1, false, 0.00390625f, 1, false},
      {1, 1, 0, false, 0.00390625f, 1, false},
      {2, 3, 0.5f, false, 3, 0, false},
      {2, 1, 1, true, 2, 0, false},
  };
  AudioAsset* a = Asset(sound);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.assetPitch << " " << r.voicePitch << " " << r.emitterPitch << " " << r.decoded);
    AudioEmitter e;
    e.pitch = r.emitterPitch;
    // A record on the stack is enough, as the calculation reads the sound, the voice and its
    // emitter and needs no playing source.
    AudioNoise v;
    v.soundId = uint32_t(sound);
    v.pitch = r.voicePitch;
    v.emitter = &e;
    a->pitch = r.assetPitch;
    a->compressed = r.decoded;
    log.clear();
    EXPECT_EQ(v.GetEffectivePitch(), r.want);
    ASSERT_EQ(int(log.size()), r.warnings + (r.note ? 1 : 0));
    if (r.warnings) {
      EXPECT_EQ(log[0].first, 3);
      // std::to_string prints six decimals, so the lower limit appears as 0.003906 in the message,
      // not as 0.00390625.
      EXPECT_EQ(log[0].second, "Warning: Source pitch was clipped to " + std::to_string(double(r.want)) + "\n");
    }
    if (r.note) {
      EXPECT_EQ(log[1].first, 4);
      EXPECT_EQ(log[1].second, "Note: Compressed sounds have a lower pitch limit than uncompressed sounds\n");
    }
  }
  // Put back to normal, or the play below would multiply in the pitch of the last row.
  a->pitch = 1;
  a->compressed = 0;
  // A played voice takes the clipped pitch.
  AudioPlayParams p;
  p.sound = sound;
  p.pitch = 300;
  int32_t id = -1;
  QZAL_AudioPlay(&p, &id);
  EXPECT_EQ(SourceOf(id)->pitch, 256.0f);
}

// Loop points are held in seconds on the voice and in frames on its source, and both are checked.
// A value out of range is clipped with a warning and the call still succeeds.
TEST_F(Voices, LoopPointTableWithWarnings) {
  struct Row {
    const char* name;
    bool start;   // SetLoopStart, else SetLoopEnd
    double before; // the other loop point first (loop end for a start row)
    double x;
    double want;
    const char* warning;
  };
  const Row rows[] = {
      {"negative start", true, 0, -1, 0, "Warning: Loop start was clipped to 0.000000 as it cannot be negative (-1.000000)\n"},
      {"NaN start", true, 0, std::nan(""), 0, "Warning: Loop start was clipped to 0.000000 as it cannot be negative (nan)\n"},
      {"start beyond the sound", true, 0, 5, 3,
       "Warning: Loop start (5.000000) was clipped to 3.000000 as it cannot be greater than the loop end (3.000000)\n"},
      {"start beyond the end", true, 1.5, 2, 1.5,
       "Warning: Loop start (2.000000) was clipped to 1.500000 as it cannot be greater than the loop end (1.500000)\n"},
      {"start inside", true, 0, 1.25, 1.25, nullptr},
      {"end before start", false, 2, 1, 2,
       "Warning: Loop end (1.000000) was clipped to 2.000000 as it cannot be less than the loop start (2.000000)\n"},
      {"end beyond the sound", false, 0, 10, 3,
       "Warning: Loop end (10.000000) was clipped to 3.000000 as it cannot be greater than the duration\n"},
      {"end 0 is the end", false, 2, 0, 0, nullptr},
      {"negative end", false, 2, -1, 0,
       "Warning: Loop end (-1.000000) was clipped to 0.000000 as it cannot be less than the loop start (0.000000)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int32_t id = Play(sound);
    AudioNoise* v = VoiceRecord(id);
    ASSERT_NE(v, nullptr);
    // Writes the field directly, so that setting up the row neither clips nor logs anything.
    if (r.start) v->loopEnd = r.before;
    else v->loopStart = r.before;
    log.clear();
    ASSERT_EQ(r.start ? QZAL_LoopSetStart(id, r.x) : QZAL_LoopSetEnd(id, r.x), AudioResult_Ok);
    double got = -1;
    r.start ? QZAL_LoopGetStart(id, &got) : QZAL_LoopGetEnd(id, &got);
    EXPECT_EQ(got, r.want);
    if (r.warning) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].second, r.warning);
    } else {
      EXPECT_TRUE(log.empty());
    }
    // The source follows in frames (1 kHz); a loop keeps at least its last frame.
    const ALsource* s = SourceOf(id);
    if (r.start) {
      // A start of 3 s would be frame 3000, one past the last. The voice keeps 3.0, but the source
      // stops at 2999 so that the loop is not empty.
      EXPECT_EQ(s->loopStart, std::min(uint32_t(r.want * 1000), 2999u));
    } else {
      // An end of 0 on the voice means the end of the sound, which the source holds as 3000
      // frames.
      EXPECT_EQ(s->loopEnd, r.want > 0 ? uint32_t(r.want * 1000) : 3000u);
    }
    QZAL_AudioStopAll(true);
  }
  // A voice that fades out ignores loop changes, and its id finds nothing.
  const int32_t id = Play(sound);
  // One block has to be mixed first; the stop then fades a sounding source and leaves the voice in
  // its stopping state.
  Render(16);
  QZAL_AudioStop(id);
  AudioNoise* v = VoiceRecord(id);
  ASSERT_TRUE(v->stopping);
  // Goes to the record directly, since the public call below no longer finds the id of a fading
  // voice.
  SetLoopStart(v, 1.0);
  SetLoopState(v, true);
  EXPECT_EQ(v->loopStart, 0.0);
  EXPECT_EQ(v->loop, 0);
  EXPECT_EQ(QZAL_LoopSetStart(id, 1.0), AudioResult_InvalidInstance);
}

// Two voices of one sound play the same device buffer: a loop set on one
// voice must not cut the other short or leave the next voice with it.
TEST_F(Voices, LoopPointsOfOneVoiceLeaveTheOthersAlone) {
  const int32_t looped = Play(sound, 0, true);
  const int32_t whole = Play(sound, 0, true);
  ASSERT_EQ(QZAL_LoopSetStart(looped, 0.1), AudioResult_Ok);
  ASSERT_EQ(QZAL_LoopSetEnd(looped, 0.2), AudioResult_Ok);
  // 24 blocks of 1600 frames at 48 kHz are 0.8 s. By then the looped voice has gone round its 100
  // frames several times and must still be between 100 and 199.
  for (int i = 0; i < 24; ++i) Render(1600);  // 0.8 s of output: 800 frames of the sound
  EXPECT_GE(SourceOf(looped)->positionFrames, 100u);
  EXPECT_LT(SourceOf(looped)->positionFrames, 200u);
  // The other voice has run straight on to about frame 800; a shared loop end would have held it
  // below 200.
  EXPECT_GE(SourceOf(whole)->positionFrames, 790u);
  double end = -1;
  QZAL_LoopGetEnd(whole, &end);
  EXPECT_EQ(end, 0.0);
  // A voice started afterwards takes the sound's loop points, not the last voice's.
  const int32_t later = Play(sound, 0, true);
  EXPECT_EQ(SourceOf(later)->loopStart, 0u);
  EXPECT_EQ(SourceOf(later)->loopEnd, 3000u);
  // The loop points set above must not have been written into the buffer, from which later voices
  // would take them.
  const ALbuffer* b = SourceOf(later)->currentBuffer;
  EXPECT_EQ(b->loopStart, 0u);
  EXPECT_EQ(b->loopEnd, 3000u);
}

// A full pool gives up a voice in this order: one already fading goes first, whatever its
// priority; otherwise the lowest priority, the earliest slot on a tie, and just if it is below the
// request. A voice marked as streamed is passed over for a plain sound.
TEST_F(Voices, StealingTable) {
  QZAL_EngineSetNumVoices(4);
  struct Row {
    const char* name;
    float priorities[4];
    int fading;         // slot stopped with a fade first, -1 none
    int streamed;       // slot marked as playing a decoded sound, -1 none
    bool newStreamed;
    float request;
    int stolen;         // slot, -1 none
  };
  const Row rows[] = {
      {"equal never stolen", {5, 5, 5, 5}, -1, -1, false, 5, -1},
      {"first lowest", {5, 5, 5, 5}, -1, -1, false, 6, 0},
      {"lowest wins", {5, 3, 3, 7}, -1, -1, false, 4, 1},
      {"nothing lower", {5, 3, 3, 7}, -1, -1, false, 3, -1},
      {"fading first", {1, 1, 1, 1}, 2, -1, false, -100, 2},
      {"streamed kept from a plain sound", {1, 1, 1, 1}, 2, 2, false, 5, 0},
      {"streamed taken by a streamed sound", {1, 1, 1, 1}, 2, 2, true, 5, 2},
  };
  const int32_t decoded = AddTestAsset("snd_music", AL_FORMAT_MONO_FLOAT32, ThreeSeconds().data(), 400, 1000);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QZAL_AudioStopAll(true);
    int32_t ids[4];
    // After the stop the pool is empty, so the plays fill it in order and priority i lands in slot
    // i, which the checks rely on.
    for (int i = 0; i < 4; ++i) ids[i] = Play(sound, r.priorities[i]);
    Render(8);  // playing, so a fade is a real fade
    if (r.fading >= 0) QZAL_AudioStop(ids[r.fading]);
    if (r.streamed >= 0) QZAL_State().voices[size_t(r.streamed)]->streamed = 1;
    Asset(decoded)->compressed = r.newStreamed;
    // Called directly to see which record is chosen, without the play that would follow and set it
    // active again.
    AudioNoise* chosen = Audio_GetSoundSourceToPlay(r.newStreamed ? decoded : sound, r.request);
    if (r.stolen < 0) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      ASSERT_EQ(chosen, QZAL_State().voices[size_t(r.stolen)]);
      EXPECT_FALSE(chosen->active);  // stopped at once
      EXPECT_EQ(SourceOf(ids[r.stolen])->state, uint32_t(AL_STOPPED));
    }
    // The marks were set by hand and would otherwise carry over into the next row.
    for (AudioNoise* v : QZAL_State().voices) v->streamed = 0;
  }
  Asset(decoded)->compressed = 0;
}

TEST_F(Voices, QueueVoiceIsKeptWhileItsSourceHoldsBuffers) {
  auto* queue = new AudioAsset;
  queue->isQueue = 1;
  QZAL_State().queues.push_back(queue);
  const int32_t first = Play(sound);
  AudioNoise* v = VoiceRecord(first);
  QZAL_AudioStopAll(true);
  // The queue's voice ended, but what was queued still plays on its source.
  v->soundId = uint32_t(kQueueBase);
  uint32_t b = 0;
  GenBuffers(1, &b);
  BufferData(b, AL_FORMAT_MONO_FLOAT32, ThreeSeconds().data(), 400, 1000);
  SourceQueueBuffers(Voice_SourceId(v), 1, &b);
  const int32_t next = Play(sound);
  EXPECT_NE(VoiceRecord(next), v);
  // Slot 0 looks inactive, but reusing it would cut off the queued sound, so the next play has to
  // take slot 1.
  EXPECT_EQ(VoiceRecord(next)->sourceSlot, 1);
  // Looping and seeking refuse a queue.
  EXPECT_EQ(QZAL_LoopSetStart(kQueueBase, 1), AudioResult_InvalidHandle);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio queues do not support looping operations\n");
  EXPECT_EQ(QZAL_AudioSetPlaybackPosition(kQueueBase, 1), AudioResult_InvalidHandle);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio queues do not support seek operations\n");
}

// A stop while sounding goes through three stages: the source fades for a block, then stands
// stopped while the voice is still held, and the next tick releases the voice.
TEST_F(Voices, FadingStopIsReleasedAtTheTickAfterTheSourceStops) {
  const int32_t id = Play(sound);
  Render(16);
  int32_t flag = -1;
  QZAL_AudioIsPlaying(id, &flag);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(QZAL_AudioStop(id), AudioResult_Ok);
  AudioNoise* v = VoiceRecord(id);
  EXPECT_TRUE(v->stopping);
  // The priority drops as soon as the fade begins, so a new sound prefers this voice to one still
  // playing.
  EXPECT_EQ(v->priority, kFadingPriority);
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_STOPPING));
  QZAL_AudioIsPlaying(id, &flag);
  EXPECT_EQ(flag, 0);  // invisible once fading
  EXPECT_EQ(QZAL_AudioIsPaused(id, &flag), AudioResult_InvalidInstance);
  // The id no longer finds the voice, so a repeated stop neither restarts the fade nor cuts it
  // short.
  QZAL_AudioStop(id);  // a second stop finds nothing
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_STOPPING));
  Render(16);  // the fade block
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_STOPPED));
  // Mixing does not touch the voice record; it stays taken until the tick below.
  EXPECT_TRUE(v->active);
  QZAL_Tick();
  EXPECT_FALSE(v->active);
  EXPECT_FALSE(v->stopping);
}

TEST_F(Voices, PauseResumeAndQueries) {
  const int32_t id = Play(sound);
  int32_t flag = -1;
  QZAL_AudioIsPaused(id, &flag);
  EXPECT_EQ(flag, 0);
  QZAL_AudioPause(sound);  // every voice of the sound
  QZAL_AudioIsPaused(id, &flag);
  EXPECT_EQ(flag, 1);  // waiting with a pending pause counts
  QZAL_AudioIsPlaying(sound, &flag);
  EXPECT_EQ(flag, 1);
  // The pause was asked for before anything was mixed, so the source takes it up with this block.
  Render(8);
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_PAUSED));
  QZAL_AudioResume(id);
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_PLAYING));
  QZAL_AudioPauseAll();
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_PAUSED));
  QZAL_AudioResumeAll();
  EXPECT_EQ(SourceOf(id)->state, uint32_t(AL_PLAYING));
  struct Row {
    const char* name;
    AudioResult code;
    const char* message;
  };
  // No voice with this id has been started, so it is well formed but leads nowhere.
  int32_t unknownVoice = id + 50;
  // The calls run while the table is being built, in the order written; the loop below only looks
  // at the codes they returned.
  const Row rows[] = {
      {"pause unknown sound", QZAL_AudioPause(9999), "Index did not map to an existing audio asset\n"},
      {"pause unknown voice", QZAL_AudioPause(unknownVoice), "Index did not map to an existing sound instance\n"},
      {"paused of unknown voice", QZAL_AudioIsPaused(unknownVoice, &flag),
       "Index did not map to an existing sound instance\n"},
      {"mask of a sound", QZAL_AudioSetListenerMask(sound, 3), "Index did not map to an existing sound instance\n"},
      {"null out", QZAL_AudioGetGain(id, nullptr), "A given parameter was nullptr\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(r.code, AudioResult_Ok);
  }
  // Asking whether an unknown voice plays is a valid question with the answer no, while asking
  // whether it is paused, in the table above, is an error.
  EXPECT_EQ(QZAL_AudioIsPlaying(unknownVoice, &flag), AudioResult_Ok);
  EXPECT_EQ(flag, 0);
  QZAL_AudioExists(sound, &flag);
  EXPECT_EQ(flag, 1);
  QZAL_AudioExists(id, &flag);
  EXPECT_EQ(flag, 1);
  uint32_t soundOf = 0;
  QZAL_AudioGetIdFromVoice(id, &soundOf);
  EXPECT_EQ(soundOf, uint32_t(sound));
  const char* name = nullptr;
  QZAL_AudioGetName(id, &name);
  EXPECT_STREQ(name, "snd_bell");
  float duration = 0;
  QZAL_AudioGetDuration(id, &duration);
  EXPECT_EQ(duration, 3.0f);
  EXPECT_EQ(QZAL_AudioSetListenerMask(id, 5), AudioResult_Ok);
  EXPECT_EQ(SourceOf(id)->listenerMask, 5u);
  // 77 is a marker: a sound has no listener mask of its own, so the call must leave the variable
  // as it was.
  uint32_t mask = 77;
  QZAL_AudioGetListenerMask(sound, &mask);
  EXPECT_EQ(mask, 77u);
}

TEST_F(Voices, PlaybackPositionOfSoundsAndVoices) {
  // The sound lasts exactly 3 s, so a position equal to the duration is already refused.
  EXPECT_EQ(QZAL_AudioSetPlaybackPosition(sound, 3.0f), AudioResult_InvalidValue);
  EXPECT_STREQ(QZAL_GetErrorString(), "Audio playback position cannot be greater than its duration\n");
  // A position set on a sound becomes the start of voices played later, here frame 1500. One set
  // on a voice moves just that voice.
  ASSERT_EQ(QZAL_AudioSetPlaybackPosition(sound, 1.5f), AudioResult_Ok);
  float at = 0;
  QZAL_AudioGetPlaybackPosition(sound, &at);
  EXPECT_EQ(at, 1.5f);
  const int32_t id = Play(sound);
  EXPECT_EQ(SourceOf(id)->positionFrames, 1500u);
  QZAL_AudioGetPlaybackPosition(id, &at);
  EXPECT_EQ(at, 1.5f);  // waiting: the sound's start position
  // A voice is sent anywhere; offsets are clamped by the source.
  QZAL_AudioSetPlaybackPosition(id, -4.0f);
  EXPECT_EQ(SourceOf(id)->positionFrames, 0u);
  QZAL_AudioGetPlaybackPosition(id, &at);
  EXPECT_EQ(at, 0.0f);
  QZAL_AudioSetPlaybackPosition(id, 1e30f);
  // A value far beyond the sound must not overflow the frame count; it ends at the sound's length
  // of 3000 frames.
  EXPECT_EQ(SourceOf(id)->positionFrames, 3000u);
  QZAL_AudioSetPlaybackPosition(id, 2.0f);
  Render(96);  // 96 device frames move the 1 kHz sound by one whole frame
  QZAL_AudioGetPlaybackPosition(id, &at);
  EXPECT_FLOAT_EQ(at, 2.001f);
}

TEST_F(Voices, GainAtOnceAndOverTicks) {
  const int32_t id = Play(sound);
  ALsource* s = SourceOf(id);
  ASSERT_EQ(QZAL_AudioSetGain(id, 0.5f, 0), AudioResult_Ok);
  EXPECT_EQ(s->targetGain, 0.5f);
  QZAL_AudioSetGain(sound, 0.5f, 0);  // the sound's own fader multiplies in
  // Voice and sound each have a gain, and the source gets the product: 0.5 x 0.5 = 0.25.
  EXPECT_EQ(s->targetGain, 0.25f);
  QZAL_AudioSetGain(sound, kNaNf, 0);
  // NaN is taken as 0, so it cannot spread through the product into the mix.
  EXPECT_EQ(s->targetGain, 0.0f);
  QZAL_AudioSetGain(sound, 1.0f, 0);
  QZAL_AudioSetGain(id, 1.0f, 500);
  EXPECT_EQ(s->targetGain, 1.0f * 0.5f);  // a fade reaches the source at ticks
  struct Step {
    int64_t ms;
    float want;
  };
  for (Step step : {Step{125, 0.625f}, Step{250, 0.75f}, Step{500, 1.0f}, Step{600, 1.0f}}) {
    SCOPED_TRACE(step.ms);
    // The test clock counts nanoseconds and started at one second. The gain goes from 0.5 to 1
    // over 500 ms, so at 125 ms it is 0.5 + 0.5 x 0.25 = 0.625, and past the end it stays at 1.
    now = 1000000000 + step.ms * 1000000;
    QZAL_Tick();
    EXPECT_FLOAT_EQ(s->targetGain, step.want);
  }
  float gain = 0;
  QZAL_AudioGetGain(id, &gain);
  EXPECT_EQ(gain, 1.0f);
  // A finished fade must leave the list, or each later tick would go on working through it.
  EXPECT_TRUE(QZAL_State().activeFaders.empty());
}

TEST_F(Voices, PlainSoundKeepsThePositionedSoundsModelAndIdsWrap) {
  // With a single voice both plays use the same source, so what the first one left there can be
  // seen after the second.
  QZAL_EngineSetNumVoices(1);
  QZAL_EngineSetFalloffModel(6);
  AudioPlayParams p;
  p.kind = 1;
  p.sound = sound;
  p.x = 3;
  p.falloffReference = 40;
  p.falloffMax = 400;
  p.falloffFactor = 2;
  int32_t id = -1;
  QZAL_AudioPlay(&p, &id);
  ALsource* s = SourceOf(id);
  EXPECT_EQ(s->distanceModel, uint32_t(AL_EXPONENT_DISTANCE_CLAMPED));
  EXPECT_EQ(s->maxDistance, 400.0f);
  EXPECT_EQ(s->relative, 0);
  QZAL_AudioStopAll(true);
  // The largest positive 32-bit number is still given out as an id; the next must go back to
  // 400001, as a negative id would read as a failure.
  QZAL_State().nextVoiceId = 0x7FFFFFFF;
  const int32_t last = Play(sound);
  EXPECT_EQ(last, 0x7FFFFFFF);
  QZAL_AudioStopAll(true);
  EXPECT_EQ(Play(sound), 400001);
  EXPECT_EQ(s->distanceModel, uint32_t(AL_EXPONENT_DISTANCE_CLAMPED));
  EXPECT_EQ(s->referenceDistance, 40.0f);
  // The plain sound resets the maximum distance and the position and is placed relative to the
  // listener, while the distance model and the reference distance stay as the positioned sound set
  // them.
  EXPECT_EQ(s->maxDistance, 100000.0f);
  EXPECT_EQ(s->relative, 1);
  EXPECT_EQ(s->position[0], 0.0f);
}

// With 128 voices busy a 129th play at a higher priority takes the lowest
// voice; a voice whose sound ended is free again after the next tick.
TEST_F(Voices, FullPoolStealsAndReusesEndedVoicesAfterTheTick) {
  // 48 frames at 48 kHz last 1 ms, so the sound is over within the 96 frames rendered below.
  static const float blip[48] = {0.5f};
  const int32_t shortSound = AddTestAsset("snd_blip", AL_FORMAT_MONO_FLOAT32, blip, sizeof blip, 48000);
  std::vector<int32_t> ids;
  // The plays fill the slots in order: 40 gets the one lower priority and 77 the short sound.
  for (int i = 0; i < 128; ++i) ids.push_back(Play(i == 77 ? shortSound : sound, i == 40 ? 1.0 : 2.0));
  for (int32_t id : ids) ASSERT_GE(id, 400001);
  const int32_t stealer = Play(sound, 3.0);
  ASSERT_GE(stealer, 400001);
  EXPECT_EQ(VoiceRecord(stealer)->sourceSlot, 40);
  int32_t exists = -1;
  QZAL_AudioExists(ids[40], &exists);
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(Play(sound, 2.0), -1);  // equal priorities are never stolen
  Render(96);  // the blip ends
  EXPECT_EQ(SourceOf(ids[77])->state, uint32_t(AL_STOPPED));
  // The source has stopped, but its record is still taken until the tick, and at equal priority it
  // cannot be stolen.
  EXPECT_EQ(Play(sound, 2.0), -1);  // not yet released
  QZAL_Tick();
  const int32_t reused = Play(sound, 2.0);
  ASSERT_GE(reused, 400001);
  EXPECT_EQ(VoiceRecord(reused)->sourceSlot, 77);
}

}  // namespace

namespace {

// The null device's thread mixes while the main thread plays, stops, fades
// and moves emitters each tick (the thread sanitizer build checks that every
// shared access is under the locks).
TEST(VoiceThreads, MainThreadPlaysStopsAndMovesEmittersWhileTheDeviceMixes) {
  // SDL cannot open a driver of this name, so the library falls back to its null device. The
  // variable is removed right after the start, so later tests do not inherit it.
  setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  QZAL_Init();
  unsetenv("SDL_AUDIODRIVER");
  auto* null = dynamic_cast<ALCdevice_null*>(AudioContext_GetCurrent()->GetDevice());
  ASSERT_NE(null, nullptr);
  // Static, so the samples stay in place for as long as the device thread may read them.
  static std::vector<int16_t> pcm(4800, 3000);
  const int32_t sound = AddTestAsset("snd_loop", AL_FORMAT_MONO16, pcm.data(), int32_t(pcm.size() * 2), 44100);
  QZAL_EngineSetFalloffModel(2);
  int32_t emitters[3];
  for (int32_t& e : emitters) QZAL_EmitterCreate(&e);
  // The run lasts until the device has mixed eight more blocks, so both threads are sure to
  // overlap however fast the main loop goes round.
  const int64_t target = null->blocksMixed.load() + 8;
  int round = 0;
  std::vector<int32_t> playing;
  while (null->blocksMixed.load() < target) {
    const int32_t e = emitters[round % 3];
    AudioPlayParams p;
    // Odd rounds play through an emitter and even ones plainly. Loops start in rounds 1, 5, 9 and
    // so on, which are all odd, so they are emitter sounds.
    p.kind = round % 2 ? 2 : 0;
    p.sound = sound;
    p.emitter = e;
    p.loop = round % 4 == 1;
    int32_t id = -1;
    QZAL_AudioPlay(&p, &id);
    if (id > 0) playing.push_back(id);
    QZAL_EmitterSetPosition(e, double(round % 50) - 25.0, 0, double(round % 7));
    QZAL_EmitterSetVelocity(e, round % 3 ? 40.0 : -40.0, 0, 0);
    // Alternates a gain set at once with one that fades, so that ticks have running fades to carry
    // on while the device mixes.
    QZAL_EmitterSetGain(e, 0.5, round % 2 ? 100 : 0);
    // Ids are not removed from the list, so some of these stops meet voices that have long ended
    // or been stolen, which has to be harmless.
    if (round % 3 == 0 && !playing.empty()) QZAL_AudioStop(playing[size_t(round) % playing.size()]);
    if (round % 5 == 0) QZAL_AudioSetPitch(sound, 1.0 + (round % 3) * 0.25);
    if (round % 11 == 0) {
      QZAL_EmitterFree(e);
      int32_t again = -1;
      QZAL_EmitterCreate(&again);
    }
    QZAL_ListenerSetPosition(0, round % 10, 0, 0);
    QZAL_Tick();
    ++round;
    std::this_thread::yield();
  }
  // Stopping with true ends the voices at once, without a fade, so the records must be inactive
  // before another tick or block.
  QZAL_AudioStopAll(true);
  for (const AudioNoise* v : QZAL_State().voices) EXPECT_FALSE(v->active);
  QZAL_Quit();
  SUCCEED() << round << " rounds";
}

}  // namespace
