// The audio bridge and the built-ins over a running library on a test sink:
// the registered table, the defaults with audio off and after shutdown, the
// raise flag, the events the tick and the queue release post, the checks a
// buffer passes before the library reads it, and the log hook on a library
// thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_bridge.h"
#include "audio/audio_builtins.h"
#include "audio/audio_bus_struct.h"
#include "audio/audio_effect_struct.h"
#include "audio/audio_input.h"
#include "audio/audio_test_util.h"
#include "audio/capture.h"
#include "base/console.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "io/async_request.h"
#include "runner/module_wiring_audio.h"
#include "sequences/sequence_hooks.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// A copy of one event as it was handed to the poster. Texts are copied into strings because the
// pairs belong to the caller and need not outlive the call.
struct PostedEvent {
  int32_t event;
  std::vector<std::pair<std::string, std::string>> pairs;  // numbers in their text form
  int32_t buffer;
  // Returns the first match. A key that was not posted gives a marker text, so the comparison
  // fails with a readable value.
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : pairs)
      if (k == key) return v;
    return "<missing>";
  }
};

// Sets up the same runtime as the struct tests and adds the function table, the buffers and an
// event poster. Built-ins are looked up and called by name with script values; their messages land
// in `release` and their events in `events`, where the tests inspect them.
class BridgeTest : public AudioLibrary {
 protected:
  // The poster is a plain function pointer, so what it records has to be static; SetUp empties it
  // for each test.
  static inline std::vector<PostedEvent> events;
  static void Record(int32_t event, const AudioEventPair* pairs, int32_t count, int32_t buffer) {
    PostedEvent e{event, {}, buffer};
    for (int32_t i = 0; i < count; ++i) {
      // A pair without text carries a number. It is rounded to a whole number and written without
      // decimals, so 1.0 is compared as "1".
      e.pairs.emplace_back(pairs[i].key,
                           pairs[i].text ? pairs[i].text : std::to_string(int64_t(std::lround(pairs[i].number))));
    }
    events.push_back(e);
  }

  void SetUp() override {
    AudioLibrary::SetUp();
    GC_SetMultithreaded(false);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    // Raised for the global object and the roots alone; values made by the tests are allocated at
    // generation 0.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Forget();
    ObjectRuntime_Install();
    Method_InstallHooks();
    savedRelease = g_pReleaseConsole;
    g_pReleaseConsole = &release;
    // Emptied before registering, so that entries left by another test can neither shadow these
    // nor shift their positions.
    Function_FreeTable();
    Buffer_RegisterBuiltins();
    Audio_RegisterBuiltins();
    Audio_SetEventPoster(Record);
    events.clear();
    Audio_SetNoAudio(false);
    Audio_SetThrowOnError(true);
    Audio_SetLibraryState(kAudioUp);
    AudioBus_CreateMain();
  }
  void TearDown() override {
    // Repeated here because a test that stops at a failed ASSERT does not reach its own reset.
    Error_SetOnWarning(false);
    Buffer_FreeAll();
    Function_FreeTable();
    Audio_SetEventPoster(nullptr);
    // A test may end with audio switched off; the flag is global and would silence the tests that
    // follow.
    Audio_SetNoAudio(false);
    // Must precede the collection below, so that bus and effect structs are released as after a
    // shutdown.
    Audio_SetLibraryState(kAudioQuit);
    g_pReleaseConsole = savedRelease;
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    g_AudioBusMain = nullptr;
    AudioBusStruct_Forget();
    AudioEffectStruct_ForgetPrototypes();
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_SetMultithreaded(true);
    Audio_SetLibraryState(kAudioNotStarted);
    AudioLibrary::TearDown();
  }

  // Calls a registered built-in by name.
  RValue Call(const char* name, std::vector<RValue> args = {}) {
    // Starts the path of a script call: the name gives an id, the id gives the routine, and the
    // routine gets the argument count and array. The arguments are freed afterwards, while the
    // result is left for the caller to free. Without a routine the result stays undefined.
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    const char* found = nullptr;
    BuiltinRoutine routine = nullptr;
    int32_t count = 0;
    Function_GetInfo(id, &found, &routine, &count);
    RValue result = Undef();
    if (routine) routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  double Number(const char* name, std::vector<RValue> args = {}) {
    RValue r = Call(name, std::move(args));
    // Read before the value is freed. The kind is not checked, so this helper suits built-ins that
    // return a number.
    const double d = r.real;
    RValue_Free(&r);
    return d;
  }
  int32_t FilledBuffer(int32_t bytes, int32_t kind = buffer_fixed) {
    const int32_t b = Buffer_Create(bytes, kind, 1);
    // The used size is set by hand, as if the bytes had been written, because the audio checks go
    // by it and not by the allocated size.
    Buffer_Get(b)->m_usedSize = uint32_t(bytes);
    return b;
  }
  bool Released(const std::string& part) { return release.Has(part); }

  QZObjectBase* global = nullptr;
  CaptureConsole release;
  tagIConsole* savedRelease = nullptr;
};

// The text form a result compares by: numbers as "%g", texts as themselves.
std::string Shown(const RValue& v) {
  // The top eight bits of the kind are masked off, so they play no part in the choice.
  switch (v.kind & 0xFFFFFF) {
    case kValueNumber: {
      // Infinity is spelled out here because the C standard lets "%g" print it as either "inf" or
      // "infinity".
      if (std::isinf(v.real)) return v.real < 0 ? "-inf" : "inf";
      char text[32];
      std::snprintf(text, sizeof text, "%g", v.real);
      return text;
    }
    case kValueBool: return v.real != 0 ? "true" : "false";
    case kValueString: return std::string("'") + v.str->text + "'";
    case kValueUndefined: return "undefined";
    case kValueArray: return "array " + std::to_string(v.arr ? v.arr->length : 0);
    // The id sits in the low 32 bits and is read as signed, so a failed creation shows as "ref
    // -1".
    case kValueRef: return "ref " + std::to_string(int32_t(uint32_t(v.i64)));
    default: return "kind " + std::to_string(v.kind & 0xFFFFFF);
  }
}

TEST_F(BridgeTest, TheTableHoldsTheAudioBuiltInsInOrderWithTheirCounts) {
  int32_t first = -1, last = -1;
  ASSERT_TRUE(Function_Find("audio_listener_position", &first));
  ASSERT_TRUE(Function_Find("db_to_lin", &last));
  // Both ends are counted: the built-ins stand in one unbroken run of 117 entries.
  EXPECT_EQ(last - first + 1, 117);
  // Offsets are counted from the first audio entry, so the check does not depend on what was
  // registered before it. A count of -1 marks a built-in that takes a varying number of arguments.
  const struct {
    const char* name;
    int32_t offset, count;
  } rows[] = {{"audio_emitter_create", 3, 0},          {"audio_play_sound", 24, -1},
              {"audio_play_sound_ext", 27, 1},          {"audio_emitter_gain", 16, 2},
              {"audio_listener_set_orientation", 55, 7}, {"audio_free_play_queue", 84, 0},
              {"audio_get_listener_info", 94, 0},        {"audio_play_in_sync_group", 98, 4},
              {"audio_effect_create", 110, -1},          {"audio_bus_clear_emitters", 112, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const char* name = nullptr;
    BuiltinRoutine routine = nullptr;
    // Starts at a value no row expects, so a count that was not filled in is noticed.
    int32_t count = 99;
    Function_GetInfo(first + row.offset, &name, &routine, &count);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(count, row.count);
  }
}

// Arguments that name nothing in particular: every family's first argument.
std::vector<RValue> Zeros(int n) { return std::vector<RValue>(size_t(n), Num(0)); }

// One built-in with the result it must give when the library cannot be used. The result is
// compared in the text form made by Shown, which tells false from 0 and -1 from a reference to -1.
struct DefaultCase {
  const char* name;
  int args;
  const char* shown;   // the default
  const char* bridge;  // the name the guard warns with; null: no guard
};
// Shared by the two tests below: the defaults are the same with audio off and after shutdown, and
// the difference lies in the warning. The row for db_to_lin shows that a default is returned and
// nothing computed, since 0 dB would convert to 1, not 0.
const DefaultCase kDefaults[] = {
    {"audio_play_sound", 3, "-1", "Audio_SoundPlay"},
    {"audio_get_name", 1, "'<undefined>'", "Audio_SoundGetName"},
    {"audio_sound_length", 1, "-1", "Audio_SoundGetDuration"},
    {"audio_sound_get_pitch", 1, "1", "Audio_SoundGetPitch"},
    {"audio_is_playing", 1, "0", "Audio_SoundIsPlaying"},
    {"audio_sound_get_asset", 1, "undefined", "Audio_SoundGetIdFromVoice"},
    {"audio_emitter_create", 0, "-1", "Audio_EmitterCreate"},
    {"audio_emitter_get_pitch", 1, "1", "Audio_EmitterGetPitch"},
    {"audio_emitter_get_listener_mask", 1, "1", "Audio_EmitterGetListenerMask"},
    {"audio_listener_get_data", 1, "-1", "Audio_ListenerGetData"},
    {"audio_group_load", 1, "false", "Audio_GroupLoad"},
    {"audio_group_name", 1, "'<undefined>'", "Audio_GroupGetName"},
    {"audio_group_get_assets", 1, "array 0", "Audio_GroupGetAssetIds"},
    {"audio_sound_get_audio_group", 1, "-1", "Audio_SoundGetGroupId"},
    {"audio_create_buffer_sound", 6, "ref -1", "Audio_BufferSoundCreate"},
    {"audio_create_play_queue", 3, "-1", "Audio_QueueCreate"},
    // Registered without arguments and called without: nothing is read past the end.
    {"audio_free_play_queue", 0, "false", "Audio_QueueFree"},
    {"audio_get_listener_info", 0, "-1", "Audio_ListenerGetInfo"},
    {"audio_get_recorder_count", 0, "0", "Audio_InputGetCount"},
    {"audio_create_sync_group", 1, "-1", "Audio_SyncGroupCreate"},
    {"audio_sync_group_is_playing", 1, "false", "Audio_SyncGroupIsPlaying"},
    {"audio_system_is_available", 0, "false", "Audio_EngineIsAvailable"},
    {"audio_bus_create", 0, "undefined", "Audio_BusCreate"},
    {"lin_to_db", 1, "-inf", "Audio_LinToDb"},
    {"db_to_lin", 1, "0", "Audio_DbToLin"},
    {"audio_system_is_initialised", 0, "true", nullptr},
    {"audio_sync_group_debug", 1, "undefined", nullptr},
};

TEST_F(BridgeTest, WithoutAudioEveryBuiltInGivesItsDefaultSilently) {
  Audio_SetNoAudio(true);
  RaisedCapture raised;
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.name);
    RValue r = Call(c.name, Zeros(c.args));
    EXPECT_EQ(Shown(r), c.shown);
    RValue_Free(&r);
  }
  // Neither call may report anything with audio off. Together they leave a single event, the
  // status.
  Audio_Tick();
  Audio_PostSystemStatus();
  EXPECT_TRUE(raised.messages.empty());
  // The streamed part is evaluated just when the check fails, so the first line is not read from
  // an empty list.
  EXPECT_TRUE(release.lines.empty()) << release.lines[0];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, 75);
  EXPECT_EQ(events[0].Get("status"), "unavailable");
}

TEST_F(BridgeTest, AfterShutdownEachBuiltInWarnsWithItsBridgeNameAndGivesItsDefault) {
  Audio_Quit();
  // The first quit may print; clearing here leaves the second quit to be judged by itself.
  release.lines.clear();
  Audio_Quit();  // a second time: nothing
  EXPECT_TRUE(release.lines.empty());
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that a warning found below was caused by this built-in and not by
    // the previous one.
    release.lines.clear();
    RValue r = Call(c.name, Zeros(c.args));
    EXPECT_EQ(Shown(r), c.shown);
    RValue_Free(&r);
    if (c.bridge) {
      EXPECT_TRUE(Released(std::string("Prevented call into an uninitialised qzal from ") + c.bridge));
    } else {
      // Built-ins without a guard still answer after shutdown, and do so without a warning.
      EXPECT_TRUE(release.lines.empty());
    }
  }
  AudioLibrary::TearDown();  // the library quit above; start it again for the fixture's end
  AudioLibrary::SetUp();
}

TEST_F(BridgeTest, LibraryFailuresRaiseOrWarnByTheirCodeAndTheFlag) {
  struct Case {
    const char* name;
    std::vector<RValue> args;
    bool raiseFlag;
    bool raises;
    const char* text;
  };
  // These strings are named variables because the cases keep pointers into them, which must stay
  // valid through the loop.
  const std::string asset = "Index did not map to an existing audio asset\n";
  const std::string voice = "Index did not map to an existing sound instance\n";
  // 12345 is looked up as an asset and its failure follows the flag. 400999 lies in the range of
  // voice ids, and an unknown voice warns even with the flag set, since a sound may simply have
  // ended.
  Case cases[] = {
      {"audio_sound_get_gain", {Num(12345)}, true, true, asset.c_str()},
      {"audio_sound_get_gain", {Num(12345)}, false, false, asset.c_str()},
      {"audio_sound_get_gain", {Num(400999)}, true, false, voice.c_str()},
      // The name holds format directives: the message is shown as it stands.
      {"audio_create_stream", {Str("no%sfile%n.ogg")}, false, false,
       "audio_create_stream: could not find file 'no%sfile%n.ogg'\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.raiseFlag ? " raising" : " warning"));
    // The flag is set before each call because the rows differ in it.
    Audio_SetThrowOnError(c.raiseFlag);
    release.lines.clear();
    RValue r = Undef();
    auto raised = RaisedDuring([&] { r = Call(c.name, c.args); });
    if (c.raises) {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0], c.text);
    } else {
      EXPECT_TRUE(raised.empty());
      // When nothing is raised, the same text must appear on the console behind "Error: ".
      EXPECT_TRUE(Released(std::string("Error: ") + c.text));
    }
    RValue_Free(&r);
  }
}

TEST_F(BridgeTest, EndedVoicesBecomeOneEventEachInTheOrderTheyEnded) {
  // The blip lasts 96 frames, so it ends by itself within the rendering below. The tone has 48000
  // frames, a full second at this rate, and can end there just by being stopped.
  static const int16_t blip[96] = {1000};
  static const std::vector<int16_t> tone(48000, 1000);
  const int32_t longSound = AddTestAsset("snd_long", AL_FORMAT_MONO16, tone.data(), int32_t(tone.size() * 2), 48000);
  const int32_t shortSound = AddTestAsset("snd_short", AL_FORMAT_MONO16, blip, sizeof blip, 48000);
  const double first = Number("audio_play_sound", {Num(longSound), Num(0), Num(0)});
  const double second = Number("audio_play_sound", {Num(shortSound), Num(0), Num(0)});
  // Voice ids start at 400001 and grow with each play, which keeps them apart from asset ids.
  ASSERT_GE(first, 400001);
  ASSERT_GT(second, first);
  // Both voices start here; 16 frames are too few to finish the blip, so the stop is requested
  // while both play.
  Render(16);
  Call("audio_stop_sound", {Num(first)});
  Render(512);  // the fade of the stopped voice, and the blip's end
  // Ended voices are turned into events by the tick, on the thread that calls it, and not while
  // rendering.
  Audio_Tick();
  ASSERT_EQ(events.size(), 2u);
  // The blip played out before the tick; the stop was asked for first.
  const std::vector<std::vector<std::string>> expected = {
      {std::to_string(int64_t(first)), std::to_string(longSound), "1"},
      {std::to_string(int64_t(second)), std::to_string(shortSound), "0"}};
  std::vector<std::vector<std::string>> got;
  for (const PostedEvent& e : events) {
    // The field "was_stopped" tells the two endings apart: "1" for the voice that was stopped, "0"
    // for the one that played out.
    EXPECT_EQ(e.event, 80);
    got.push_back({e.Get("sound_id"), e.Get("asset_id"), e.Get("was_stopped")});
  }
  EXPECT_EQ(got, expected);
  events.clear();
  // A second tick after more rendering must not report the same voices again.
  Render(512);
  Audio_Tick();
  EXPECT_TRUE(events.empty());
}

TEST_F(BridgeTest, FreeingAQueueGivesItsStretchesBackDuringTheCallAndReleasesTheBuffer) {
  // Offsets and lengths are in bytes: two stretches of 2000 use up the 4000 bytes exactly.
  const int32_t buffer = FilledBuffer(4000);
  const double queue = Number("audio_create_play_queue", {Num(buffer_s16), Num(48000), Num(0)});
  ASSERT_GE(queue, 200000);
  EXPECT_GE(Number("audio_queue_sound", {Num(queue), Num(buffer), Num(0), Num(2000)}), 400001);
  EXPECT_GE(Number("audio_queue_sound", {Num(queue), Num(buffer), Num(2000), Num(2000)}), 400001);
  // Each queued stretch counts as one user of the buffer, even though both lie in the same buffer.
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 2);
  RValue freed = Call("audio_free_play_queue", {Num(queue)});
  EXPECT_EQ(Shown(freed), "true");
  // No tick was called since the queue was freed, so the events were posted inside the call
  // itself.
  ASSERT_EQ(events.size(), 2u);
  for (const PostedEvent& e : events) {
    EXPECT_EQ(e.event, 74);
    EXPECT_EQ(e.Get("queue_id"), std::to_string(int64_t(queue)));
    EXPECT_EQ(e.Get("buffer_id"), std::to_string(buffer));
    EXPECT_EQ(e.Get("queue_shutdown"), "1");
  }
  // The count must return to exactly 0. The check after it makes sure that no stretch was given
  // back twice.
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 0);
  EXPECT_FALSE(Released("less than zero"));
}

TEST_F(BridgeTest, ABufferSoundTakesOnlyAStretchTheBufferHolds) {
  // With raising off, refusals arrive as console text, which the rows compare.
  Audio_SetThrowOnError(false);
  const int32_t buffer = FilledBuffer(1000);
  const int32_t growing = FilledBuffer(1000, buffer_grow);
  // Has 1000 bytes allocated but none used, and is refused as empty.
  const int32_t empty = Buffer_Create(1000, buffer_fixed, 1);
  // The rows test both sides of each limit. Offset 200 with length 800 ends exactly at the 1000
  // bytes and is accepted, while 801 is one too many; rates of 8000 and 48000 pass, while 7999 and
  // 48001 do not.
  struct Case {
    int32_t buffer, format, rate, offset, length, channels;
    const char* message;  // null: made
  } cases[] = {
      {buffer, buffer_u8, 44100, 200, 800, 0, nullptr},
      {buffer, buffer_u8, 44100, 200, 801, 0, "not enough data in buffer to create sound with offset 200 length 801"},
      // The sum would wrap in 32 bits and pass.
      {buffer, buffer_u8, 44100, 2147483547, 200, 0,
       "not enough data in buffer to create sound with offset 2147483547 length 200"},
      {buffer, buffer_s16, 8000, 0, 4, 1, nullptr},
      {buffer, buffer_s16, 48000, 0, 2, 2, nullptr},
      {buffer, buffer_s16, 7999, 0, 2, 0, "unsupported sample rate"},
      {buffer, buffer_s16, 48001, 0, 2, 0, "unsupported sample rate"},
      {buffer, buffer_s16, 44100, 0, 2, -1, "channels should be audio_mono"},
      {buffer, buffer_s16, 44100, 0, 0, 0, "length must be greater than zero"},
      {buffer, buffer_s16, 44100, -1, 2, 0, "offset cannot be a negative value"},
      {buffer, 2, 44100, 0, 2, 0, "unsupported format"},
      {growing, buffer_u8, 44100, 0, 2, 0, "unsupported buffer type (buffer_grow)"},
      {empty, buffer_u8, 44100, 0, 2, 0, "is empty"},
      {99, buffer_u8, 44100, 0, 2, 0, "invalid buffer id: 99"},
  };
  int32_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "made");
    release.lines.clear();
    RValue r = Call("audio_create_buffer_sound", {Num(c.buffer), Num(c.format), Num(c.rate), Num(c.offset),
                                                  Num(c.length), Num(c.channels)});
    // Even a refusal returns a reference to a sound, with -1 as its id, so a script gets the same
    // kind of value in both cases.
    ASSERT_EQ(r.kind, uint32_t(kValueRef));
    // The upper 32 bits of a reference hold its kind and the lower 32 bits its id.
    EXPECT_EQ(int32_t(r.i64 >> 32), kRefSound);
    const int32_t id = int32_t(uint32_t(r.i64));
    if (c.message) {
      EXPECT_EQ(id, -1);
      EXPECT_TRUE(Released("audio_create_buffer_sound: ") && Released(c.message));
    } else {
      // Ids run on from 100000 without gaps: a refused request does not use one up.
      EXPECT_EQ(id, 100000 + made++);
    }
  }
  // Each sound made counts one user, and freeing it gives the use back.
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, made);
  for (int32_t i = 0; i < made; ++i) {
    RValue ok = Call("audio_free_buffer_sound", {Num(100000 + i)});
    EXPECT_EQ(Shown(ok), "true");
  }
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 0);
}

TEST_F(BridgeTest, AQueuedStretchIsCheckedInSixtyFourBits) {
  Audio_SetThrowOnError(false);
  const int32_t buffer = FilledBuffer(1000);
  const double queue = Number("audio_create_play_queue", {Num(buffer_u8), Num(48000), Num(0)});
  // 2147483547 + 200 = 2147483747 is 100 above the largest 32-bit integer. Added in 32 bits it
  // would wrap to -2147483549, which is below the 1000 bytes held and would pass the check.
  EXPECT_EQ(Number("audio_queue_sound", {Num(queue), Num(buffer), Num(2147483547), Num(200)}), -1);
  EXPECT_TRUE(Released("audio_queue_sound: not enough data in buffer to queue sound with offset 2147483547 and "
                       "length 200"));
  EXPECT_EQ(Buffer_Get(buffer)->m_userCount, 0);
}

TEST_F(BridgeTest, PlayArgumentsKeepTheirDefaultsWhenTooManyAreGivenAndAreClamped) {
  static const std::vector<int16_t> tone(4800, 1000);
  const int32_t sound = AddTestAsset("snd_tone", AL_FORMAT_MONO16, tone.data(), int32_t(tone.size() * 2), 48000);
  // The extra values are gain, offset, pitch and listener mask, in that order. A gain of -3 is
  // raised to 0 and the mask 6 is kept. With five extras the call has eight arguments, and the
  // gain of 0.5 and the pitch of 2 are ignored in favour of the defaults.
  struct Case {
    std::vector<double> extra;  // after sound, priority, loop
    double gain, pitch;
    uint32_t mask;
  } cases[] = {
      {{}, 1.0, 1.0, 1},
      // The request's lowest pitch is below what the voice keeps in single precision.
      {{-3, -5, 0, 6}, 0.0, 0.0, 6},
      {{0.5, 0, 2, 2, 9}, 1.0, 1.0, 1},      // eight arguments: the optional ones are not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.size());
    std::vector<RValue> args = {Num(sound), Num(0), Num(0)};
    for (double v : c.extra) args.push_back(Num(v));
    const double voice = Number("audio_play_sound", args);
    ASSERT_GE(voice, 400001);
    // Both sides are narrowed to single precision, the precision in which the voice keeps these
    // values.
    EXPECT_FLOAT_EQ(float(Number("audio_sound_get_gain", {Num(voice)})), float(c.gain));
    EXPECT_FLOAT_EQ(float(Number("audio_sound_get_pitch", {Num(voice)})), float(c.pitch));
    EXPECT_EQ(uint32_t(Number("audio_sound_get_listener_mask", {Num(voice)})), c.mask);
  }
}

TEST_F(BridgeTest, PlayBuiltInsRefuseTooFewArgumentsAndANonStruct) {
  // The rows with a minimum count pass one argument fewer than it. The ext form gets its single
  // argument, but as a number where a struct is needed.
  struct Case {
    const char* name;
    int args;
    const char* message;
  } cases[] = {{"audio_play_sound", 2, "audio_play_sound requires at least 3 arguments"},
               {"audio_play_sound_at", 8, "audio_play_sound_at requires at least 9 arguments"},
               {"audio_play_sound_on", 3, "audio_play_sound_on requires at least 4 arguments"},
               {"audio_play_sound_ext", 1, "Error: audio_play_sound_ext -> argument must be a struct"},
               {"audio_effect_create", 0, "audio_effect_create requires at least 1 argument"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raised = RaisedDuring([&] {
      RValue r = Call(c.name, Zeros(c.args));
      RValue_Free(&r);
    });
    // One refusal gives one message: the built-in must return after raising and not go on to
    // report missing sounds.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], c.message);
  }
  // None of the refused calls may have started a voice; an empty list, an empty first slot or an
  // inactive first voice will do.
  EXPECT_TRUE(QZAL_State().voices.empty() || !QZAL_State().voices[0] || !QZAL_State().voices[0]->active);
}

TEST_F(BridgeTest, ABusArgumentMustBeABusStruct) {
  const int32_t emitter = int32_t(Number("audio_emitter_create"));
  for (const char* name : {"audio_bus_clear_emitters", "audio_bus_get_emitters"}) {
    SCOPED_TRACE(name);
    auto raised = RaisedDuring([&] {
      // The number 0 is also the handle of the main bus, yet it is refused: the built-in wants the
      // struct and not a handle.
      RValue r = Call(name, {Num(0)});
      RValue_Free(&r);
    });
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_NE(raised[0].find("incorrect type"), std::string::npos) << raised[0];
  }
  RValue main = Undef();
  RValue_SetObject(&main, g_AudioBusMain);
  // The refused assignment must leave the emitter where it was, which the two reads below confirm
  // from both sides: the main bus lists one emitter, and the emitter names the main bus.
  auto raised = RaisedDuring([&] { Call("audio_emitter_bus", {Num(emitter), Num(3)}); });
  EXPECT_EQ(raised.size(), 1u);
  RValue ids = Call("audio_bus_get_emitters", {main});
  EXPECT_EQ(Shown(ids), "array 1");
  RValue_Free(&ids);
  RValue bus = Call("audio_emitter_get_bus", {Num(emitter)});
  EXPECT_EQ(bus.obj, g_AudioBusMain);
  RValue_Free(&bus);
}

TEST_F(BridgeTest, SequenceTracksDriveLibraryBusesAndEffectsByHandle) {
  // The hooks are shared by the whole program, so they are saved here and put back at the end of
  // the test.
  const SequenceServiceHooks saved = Sequence_ServiceHooks();
  ModuleWiring_AudioSequences();
  SequenceServiceHooks& h = Sequence_ServiceHooks();
  const int32_t bus = h.busCreate();
  // Handle 0 belongs to the main bus, so a created bus must have a greater one.
  ASSERT_GT(bus, 0);
  const int32_t lowPass = h.effectCreate(kEffectLPF2);
  ASSERT_GE(lowPass, 0);
  int32_t rows = 0;
  // Called for the number of rows it writes; the table itself is not needed.
  AudioEffect_ParamTable(kEffectLPF2, &rows);
  EXPECT_EQ(h.effectParameterCount(lowPass), rows);
  // An unknown handle reports no parameters, so a caller looping over the count does nothing.
  EXPECT_EQ(h.effectParameterCount(lowPass + 1000), 0);
  // Slot 7 is the last of the eight. An effect handle of -1 empties a slot, and an empty slot
  // reads back as -1.
  h.busSetEffect(bus, 7, lowPass);
  EXPECT_EQ(h.busGetEffect(bus, 7), lowPass);
  h.busSetEffect(bus, 7, -1);
  EXPECT_EQ(h.busGetEffect(bus, 7), -1);
  // Bus parameters are clamped as a bus struct clamps them.
  h.busSetParameter(bus, 1, -1.0);
  EXPECT_EQ(h.busGetParameter(bus, 1), 0.0);
  // Through a handle the number is cut to 0, as settings do for an effect; a boolean conversion
  // would have made 0.7 true.
  h.busSetParameter(bus, 0, 0.7);
  EXPECT_EQ(h.busGetParameter(bus, 0), 0.0);

  static const std::vector<int16_t> tone(4800, 1000);
  const int32_t sound = AddTestAsset("snd_track", AL_FORMAT_MONO16, tone.data(), int32_t(tone.size() * 2), 48000);
  const int32_t emitter = h.emitterCreate();
  ASSERT_GE(emitter, 0);
  h.emitterSetBus(emitter, bus);
  EXPECT_EQ(h.emitterGetBus(emitter), bus);
  const int32_t voice = h.soundPlayOnEmitter(emitter, sound, 1, false, 0.05);
  ASSERT_GE(voice, 400001);
  // The tone lasts 4800 / 48000 = 0.1 seconds, so a start at 0.05 lies inside it. Nothing is
  // rendered in between, so the position is still the start offset.
  EXPECT_NEAR(Number("audio_sound_get_track_position", {Num(voice)}), 0.05, 1e-3);
  h.soundPause(voice);
  EXPECT_TRUE(h.soundIsPaused(voice));
  // With audio off every creation gives -1 and nothing is reported.
  Audio_SetNoAudio(true);
  EXPECT_EQ(h.busCreate(), -1);
  EXPECT_EQ(h.effectCreate(kEffectLPF2), -1);
  EXPECT_EQ(h.emitterCreate(), -1);
  EXPECT_EQ(h.soundPlayOnEmitter(emitter, sound, 1, false, 0), -1);
  EXPECT_TRUE(release.lines.empty());
  Sequence_ServiceHooks() = saved;
}

// A recorder that delivers a ramp of 16 kHz mono samples, 160 at a time, and
// then nothing. It delivers from its start on: packets drained before that
// would be turned into silence.
class RampRecorder : public CaptureBackend {
 public:
  explicit RampRecorder(int16_t first) : m_next(first) {}
  CaptureFormat Format() const override { return {16000, 1, 16}; }
  // Atomic because Start and Read can run on different threads.
  void Start() override { m_started.store(true); }
  void Stop() override {}
  uint32_t Read(void* destination, uint32_t bytes) override {
    if (!m_started.load() || m_delivered >= kSamples) return 0;
    // Half the byte count is the number of 16-bit samples that fit. With room for 160 samples a
    // read, five reads deliver the 800 exactly; the total is checked before a read and not within
    // it, so kSamples should stay a multiple of the step.
    const uint32_t n = std::min<uint32_t>(bytes / 2, 160);
    auto* d = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < n; ++i) d[i] = m_next++;
    m_delivered += n;
    return n * 2;
  }
  static constexpr uint32_t kSamples = 800;

 private:
  std::atomic<bool> m_started{false};
  int16_t m_next;
  uint32_t m_delivered = 0;
};

TEST_F(BridgeTest, TwoRecordersWithDataGiveTwoEventsWithTheirOwnBuffers) {
  // Static, since the library is given its address and keeps using it after the call.
  static const CaptureBackendFactory factory = {
      [] { return std::vector<std::string>{"mic one", "mic two"}; },
      [](const std::string& name, std::string*) -> std::unique_ptr<CaptureBackend> {
        // The ramps start far apart, so a buffer that went to the wrong recorder shows in its
        // first sample.
        return std::make_unique<RampRecorder>(name == "mic one" ? 0 : 10000);
      },
      true};
  Capture_SetBackendFactory(&factory);
  const double first = Number("audio_start_recording", {Num(0)});
  const double second = Number("audio_start_recording", {Num(1)});
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 1);
  // Each recorder's thread drains its ramp; both are whole before the tick.
  const int32_t whole = int32_t(RampRecorder::kSamples * 2);
  for (int32_t h : {0, 1}) {
    // The wait also ends when the query fails, and the assertion after it then reports the short
    // count. There is no time limit.
    int32_t bytes = 0;
    while (QZAL_InputGetAvailable(h, &bytes) == AudioResult_Ok && bytes < whole) std::this_thread::yield();
    ASSERT_EQ(bytes, whole);
  }
  // One tick collects from both recorders and gives each its own event and buffer; the 800 samples
  // make 1600 bytes.
  Audio_Tick();
  ASSERT_EQ(events.size(), 2u);
  for (int32_t h : {0, 1}) {
    SCOPED_TRACE(h);
    const PostedEvent& e = events[size_t(h)];
    EXPECT_EQ(e.event, 73);
    EXPECT_EQ(e.Get("channel_index"), std::to_string(h));
    EXPECT_EQ(e.Get("data_len"), std::to_string(whole));
    EXPECT_EQ(e.Get("buffer_id"), std::to_string(e.buffer));
    IBuffer* b = Buffer_Get(e.buffer);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->m_usedSize, uint32_t(whole));
    const auto* samples = reinterpret_cast<const int16_t*>(b->m_data);
    EXPECT_EQ(samples[0], h == 0 ? 0 : 10000);
    // The last sample shows that nothing was lost or repeated on the way: 0 + 799 = 799 for the
    // first recorder and 10000 + 799 = 10799 for the second.
    EXPECT_EQ(samples[RampRecorder::kSamples - 1], int16_t((h == 0 ? 0 : 10000) + RampRecorder::kSamples - 1));
  }
  EXPECT_NE(events[0].buffer, events[1].buffer);
  events.clear();
  // The recorders are still running but have nothing new, and an empty read must not become an
  // event.
  Audio_Tick();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(Number("audio_stop_recording", {Num(0)}), 0);
  // Stopping a recorder that was already stopped gives -1.
  EXPECT_EQ(Number("audio_stop_recording", {Num(0)}), -1);
  // A shutdown ends the run's recorders: the next run numbers from 0 again.
  AudioInput_Shutdown();
  // Recorders are numbered in the order they start and not by device: device 1, started first,
  // gets 0.
  EXPECT_EQ(Number("audio_start_recording", {Num(1)}), 0);
  EXPECT_EQ(Number("audio_start_recording", {Num(0)}), 1);
  AudioInput_Shutdown();
  // The names of the made-up microphones are removed, so that a later test does not find them.
  QZAL_State().inputNames.clear();
  Capture_SetBackendFactory(nullptr);
}

TEST_F(BridgeTest, LibraryThreadsPrintWarningsThatTheMainThreadRaises) {
  // The hooks go in before the library starts, as in the program: a block is
  // always freed by the allocator that made it.
  QZAL_Quit();
  Audio_InstallHooks();
  QZAL_Init();
  // From here on a warning raises an error, which must happen on the main thread alone.
  Error_SetOnWarning(true);
  RaisedCapture raised;
  std::thread worker([] { QZAL_Log(kQZALLogWarning, "from a worker %d\n", 1); });
  // Joined before the checks, so the worker's line has been written in full when the lists are
  // read.
  worker.join();
  EXPECT_TRUE(raised.messages.empty());
  EXPECT_TRUE(Released("from a worker 1\n"));
  // The same hook called from the main thread raises, which shows that the thread and not the
  // setting made the difference.
  QZAL_Log(kQZALLogError, "from the main thread\n");
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "from the main thread\n");
  Error_SetOnWarning(false);
  // The library must be down before its allocator, mutex and thread functions are changed back,
  // for the reason given at the start of this test.
  QZAL_Quit();
  for (AudioResult r : {QZAL_SetAllocatorFunctions(nullptr), QZAL_SetMutexFunctions(nullptr),
                        QZAL_SetThreadFunctions(nullptr)})
    EXPECT_EQ(r, AudioResult_Ok);
  // Started again so that the fixture's end finds a running library to shut down.
  QZAL_Init();
}

}  // namespace
