// The audio built-ins and their registration.
#include "audio/audio_builtins.h"

#include <cmath>
#include <string>
#include <vector>

#include "audio/audio_asset.h"
#include "audio/audio_bridge.h"
#include "audio/audio_bus_struct.h"
#include "audio/audio_chunks.h"
#include "audio/audio_effect_struct.h"
#include "audio/audio_play.h"
#include "audio/bus_api.h"
#include "audio/emitter.h"
#include "audio/group_api.h"
#include "audio/qzal.h"
#include "audio/voice_api.h"
#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/ds_map.h"

namespace {

using Args = RValue*;

// Both hooks are optional. While the wallpaper query is null the program counts as no wallpaper,
// and while the mask hook is null audio_debug skips that step.
bool (*g_isWallpaper)() = nullptr;
void (*g_setDebugMask)(uint32_t) = nullptr;

// Smallest positive normal double: the lowest pitch a play request keeps.
constexpr double kMinPlayPitch = 2.2250738585072014e-308;
// First voice id; ids below name sounds.
constexpr int32_t kFirstVoiceId = 400000;
// The debug overlay's audio window.
constexpr uint32_t kAudioDebugMask = 0x40000010u;

// Releases the old value, then packs the kind into the upper 32 bits and the index into the lower
// 32. Both pass through uint32_t first: an index of -1 would otherwise be sign-extended and
// overwrite the kind. Kind 5 with index 7 gives 0x0000000500000007.
void SetRef(RValue& r, int32_t refKind, int32_t index) {
  RValue_Free(&r);
  r.kind = kValueRef;
  r.flags = 0;
  r.i64 = int64_t(uint64_t(uint32_t(refKind)) << 32 | uint32_t(index));
}

void SetInt32(RValue& r, int32_t v) { RValue_SetRealFromInt(&r, v); }

// Replaces the result with a new array that holds the ids as reals in list order. An empty list
// still gives an array, so a script can take its length without testing for undefined.
void SetArrayOfIds(RValue& r, const std::vector<int32_t>& ids) {
  RValue_Free(&r);
  r.kind = kValueArray;
  r.flags = 0;
  r.arr = Array_Create();
  for (size_t i = 0; i < ids.size(); ++i) {
    RValue v{};
    RValue_SetReal(&v, ids[i]);
    Array_SetElement(&r, &v, nullptr, int32_t(i));
  }
}

// A sound argument: a reference of kind sound or a number; undefined, a
// struct or another reference kind is a type error.
int32_t SoundArg(Args args, int32_t i) { return Arg_GetRefChecked(args, i, kRefSound, nullptr, true, false); }

// The top byte of a kind is masked off before the comparison, here and in the other kind tests of
// these built-ins.
bool Undefined(const RValue& v) { return (v.kind & 0xFFFFFF) == kValueUndefined; }

// An optional time in milliseconds: 0 without a third argument or when undefined.
int32_t OptionalTime(int32_t argc, Args args) {
  // The count is tested before args[2] is touched, because the third value need not exist.
  return argc >= 3 && !Undefined(args[2]) ? Arg_GetInt32(args, 2) : 0;
}

// The bus struct an argument holds; any other value is the argument-type error.
AudioBusStruct* BusArg(Args args, int32_t i) {
  const RValue& v = args[i];
  // The value's kind is tested before its object pointer is read, and the pointer before the
  // object's own kind; the cast depends on all three.
  if ((v.kind & 0xFFFFFF) == kValueStruct && v.obj != nullptr && v.obj->kind == kObjKindAudioBus)
    return static_cast<AudioBusStruct*>(v.obj);
  // Argument numbers in the message count from 1, so index 1 is reported as argument 2.
  Error_Raise("%s argument %d incorrect type (%s) expecting a %s", Builtin_CurrentName(), i + 1,
              RValue_KindName(&v), "Struct.AudioBus");
  // Callers have to test for null and leave the library alone when they get it.
  return nullptr;
}

// Negative gains and NaN become 0 and there is no upper limit: -0.5 gives 0, 2.5 stays 2.5.
double ClampGain(double g) { return std::isnan(g) ? 0.0 : (g > 0.0 ? g : 0.0); }
// Exactly -1 is let through as a value of its own, so it is tested before the clamp. Other
// negatives and NaN become 0: -0.5 gives 0, 3.2 stays 3.2.
double ClampOffset(double o) { return o == -1.0 ? o : (std::isnan(o) ? 0.0 : (o > 0.0 ? o : 0.0)); }
// Keeps the pitch above zero: 0, -1 and NaN all become kMinPlayPitch, while 0.5 stays as it is.
double ClampPitch(double p) { return std::isnan(p) ? kMinPlayPitch : (p > kMinPlayPitch ? p : kMinPlayPitch); }

// ---- Bridge functions of the sound and voice controls -----------------------------------

template <typename T, typename Q>
T Ask(const char* name, T fallback, int32_t id, AudioResult (*call)(int32_t, Q*)) {
  // Asks the library one question about one id. The answer is read into a zeroed value of the
  // library's own type Q and then converted to T, so the two may differ. On failure the conversion
  // still happens, but Audio_Bridged gives the fallback instead of it.
  return Audio_Bridged<T>(name, fallback, [&](T* out) {
    Q q{};
    const AudioResult r = call(id, &q);
    *out = T(q);
    return r;
  });
}

bool EmitterExists(int32_t emitter) {
  // With audio off, the library down or the call failing, the answer is that there is no such
  // emitter.
  return Ask<int32_t>("Audio_EmitterExists", 0, emitter, QZAL_EmitterExists) != 0;
}
uint32_t EmitterMask(int32_t emitter) {
  // The fallback is 1, so an emitter that cannot be asked counts as having just the lowest bit
  // set.
  return Ask<uint32_t>("Audio_EmitterGetListenerMask", 1, emitter, QZAL_EmitterGetListenerMask);
}

// ---- Play requests ----------------------------------------------------------------------------

void ReadOptional(AudioPlayParams& p, int32_t argc, Args args, int32_t first, int32_t largest) {
  // Reads up to four trailing options in the order gain, offset, pitch, listener mask. For
  // audio_play_sound (first 3, largest 7) five arguments set gain and offset and leave the other
  // two at their defaults. A count outside the range leaves all four alone.
  if (argc <= first || argc > largest) return;
  const int32_t n = argc - first;
  // An undefined value keeps the default, so a script can skip the gain and still pass a pitch.
  if (n > 0 && !Undefined(args[first])) p.gain = ClampGain(Arg_GetReal(args, first));
  if (n > 1 && !Undefined(args[first + 1])) p.offset = ClampOffset(Arg_GetReal(args, first + 1));
  if (n > 2 && !Undefined(args[first + 2])) p.pitch = ClampPitch(Arg_GetReal(args, first + 2));
  if (n > 3 && !Undefined(args[first + 3])) p.listenerMask = Arg_GetUint32(args, first + 3);
}

void F_AudioPlaySound(RValue& r, CInstance*, CInstance*, int32_t argc, Args args) {
  // The function is registered with -1 for its argument count, so the count has to be checked here
  // before args is read.
  if (argc < 3) return Error_Raise("audio_play_sound requires at least 3 arguments");
  AudioPlayParams p;
  p.sound = SoundArg(args, 0);
  p.priority = Arg_GetReal(args, 1);
  p.loop = Arg_GetBool(args, 2);
  ReadOptional(p, argc, args, 3, 7);
  RValue_SetReal(&r, Audio_SoundPlay(p));
}

void F_AudioPlaySoundAt(RValue& r, CInstance*, CInstance*, int32_t argc, Args args) {
  if (argc < 9) return Error_Raise("audio_play_sound_at requires at least 9 arguments");
  AudioPlayParams p;
  // Kind 1 goes with a position in the request itself and kind 2 with an emitter;
  // audio_play_sound_ext uses the same numbers.
  p.kind = 1;
  p.sound = SoundArg(args, 0);
  p.x = float(Arg_GetReal(args, 1));
  p.y = float(Arg_GetReal(args, 2));
  p.z = float(Arg_GetReal(args, 3));
  p.falloffReference = float(Arg_GetReal(args, 4));
  p.falloffMax = float(Arg_GetReal(args, 5));
  p.falloffFactor = float(Arg_GetReal(args, 6));
  // Loop comes before priority here and in audio_play_sound_on; audio_play_sound takes them the
  // other way round.
  p.loop = Arg_GetBool(args, 7);
  p.priority = Arg_GetReal(args, 8);
  // Arguments 9 to 12 are the options, so 13 is the largest count that is read.
  ReadOptional(p, argc, args, 9, 13);
  RValue_SetReal(&r, Audio_SoundPlay(p));
}

void F_AudioPlaySoundOn(RValue& r, CInstance*, CInstance*, int32_t argc, Args args) {
  if (argc < 4) return Error_Raise("audio_play_sound_on requires at least 4 arguments");
  AudioPlayParams p;
  p.kind = 2;
  p.emitter = Arg_GetInt32(args, 0);
  p.sound = SoundArg(args, 1);
  p.loop = Arg_GetBool(args, 2);
  p.priority = Arg_GetReal(args, 3);
  // The emitter's mask is taken first so that a mask given as the last option can replace it. The
  // existence test keeps the request's default mask for a missing emitter; without it the fallback
  // of EmitterMask would be used.
  if (EmitterExists(p.emitter)) p.listenerMask = EmitterMask(p.emitter);
  ReadOptional(p, argc, args, 4, 8);
  RValue_SetReal(&r, Audio_SoundPlay(p));
}

// A struct member, read through the member hooks; false when missing.
bool Member(QZObjectBase* s, const char* name, RValue* out) {
  *out = RValue{};
  // The kind is preset to unset, so a lookup that writes nothing is seen as a missing member. The
  // earlier content of out is overwritten and not released, so the caller has to free it before
  // the next call.
  out->kind = kValueUnset;
  JS_GetOwnProperty(s, out, name);
  const uint32_t k = out->kind & 0xFFFFFF;
  return k != kValueUnset;
}

// A plain number is read directly; other kinds go through the general conversion.
double MemberReal(const RValue& v) { return (v.kind & 0xFFFFFF) == kValueNumber ? v.real : RValue_ToReal(&v); }

// Builds the same request as the other play functions from a struct. Each member may be missing
// and then keeps the default of AudioPlayParams. One RValue is used for all members, so it is
// freed after each read, whether or not the member was found.
void F_AudioPlaySoundExt(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  const RValue& a = args[0];
  if ((a.kind & 0xFFFFFF) != kValueStruct || a.obj == nullptr)
    return Error_Raise("Error: audio_play_sound_ext -> argument must be a struct");
  QZObjectBase* s = a.obj;
  AudioPlayParams p;
  RValue v;
  if (Member(s, "sound", &v)) p.sound = RValue_ToInt32(&v);
  RValue_Free(&v);
  if (Member(s, "priority", &v)) p.priority = MemberReal(v);
  RValue_Free(&v);
  if (Member(s, "loop", &v)) p.loop = RValue_ToBool(&v);
  RValue_Free(&v);
  // Gain, offset and pitch pass through the same clamps as the positional forms, so both ways of
  // asking give the same request.
  if (Member(s, "gain", &v)) p.gain = ClampGain(MemberReal(v));
  RValue_Free(&v);
  if (Member(s, "offset", &v)) p.offset = ClampOffset(MemberReal(v));
  RValue_Free(&v);
  if (Member(s, "pitch", &v)) p.pitch = ClampPitch(MemberReal(v));
  RValue_Free(&v);
  // An emitter wins over a position: when the struct has both, the position is not looked at.
  // Without an emitter the value is freed inside the else condition, before the position is read
  // into it.
  if (Member(s, "emitter", &v)) {
    p.kind = 2;
    p.emitter = RValue_ToInt32(&v);
    if (EmitterExists(p.emitter)) p.listenerMask = EmitterMask(p.emitter);
  } else if (RValue_Free(&v), Member(s, "position", &v)) {
    // A position that is not a struct is refused rather than read as one.
    if ((v.kind & 0xFFFFFF) != kValueStruct || v.obj == nullptr) {
      // This exit skips the common free below the branches, so the value is released here.
      RValue_Free(&v);
      return Error_Raise("Error: audio_play_sound_ext -> position must be a struct");
    }
    p.kind = 1;
    // The position struct is borrowed from v, so v may be freed only after the six reads.
    QZObjectBase* pos = v.obj;
    RValue c;
    // The two lists run in parallel: entry i of names fills entry i of fields, so a change to one
    // needs the same change to the other. Missing members keep their defaults.
    float* fields[] = {&p.x, &p.y, &p.z, &p.falloffReference, &p.falloffMax, &p.falloffFactor};
    const char* names[] = {"x", "y", "z", "falloff_ref", "falloff_max", "falloff_fac"};
    for (int i = 0; i < 6; ++i) {
      if (Member(pos, names[i], &c)) *fields[i] = float(MemberReal(c));
      RValue_Free(&c);
    }
  }
  RValue_Free(&v);
  // Read after the emitter branch, so that an explicit mask replaces the one taken from the
  // emitter.
  if (Member(s, "listener_mask", &v)) p.listenerMask = uint32_t(RValue_ToInt32(&v));
  RValue_Free(&v);
  RValue_SetReal(&r, Audio_SoundPlay(p));
}

void F_AudioCreateStream(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The stream's id goes out as a sound reference, which SoundArg accepts, so the result can be
  // passed to the play functions and to audio_destroy_stream.
  SetRef(r, kRefSound, Audio_StreamCreate(Arg_GetString(args, 0)));
}
void F_AudioDestroyStream(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Audio_StreamFree(SoundArg(args, 0)));
}

// ---- Sound and voice control ------------------------------------------------------------------------

#define VDK_ID_ACTION(Fn, Bridge, Call)                                                     \
  void Fn(RValue&, CInstance*, CInstance*, int32_t, Args args) {                            \
    const int32_t id = Arg_GetInt32(args, 0);                                               \
    Audio_BridgedVoid(Bridge, [&] { return Call(id); });                                    \
  }
// Each of these reads its id before the guard, so the argument is converted even when the call is
// then refused. The bridge name is the one the guard prints in its warning.
VDK_ID_ACTION(F_AudioStopSound, "Audio_SoundStop", QZAL_AudioStop)
VDK_ID_ACTION(F_AudioPauseSound, "Audio_SoundPause", QZAL_AudioPause)
VDK_ID_ACTION(F_AudioResumeSound, "Audio_SoundResume", QZAL_AudioResume)
#undef VDK_ID_ACTION

void F_AudioPauseAll(RValue&, CInstance*, CInstance*, int32_t, Args) {
  Audio_BridgedVoid("Audio_SoundPauseAll", [] { return QZAL_AudioPauseAll(); });
}
void F_AudioResumeAll(RValue&, CInstance*, CInstance*, int32_t, Args) {
  Audio_BridgedVoid("Audio_SoundResumeAll", [] { return QZAL_AudioResumeAll(); });
}
// Passes false, so the library is not asked for an immediate stop.
void F_AudioStopAll(RValue&, CInstance*, CInstance*, int32_t, Args) { Audio_SoundStopAll(false); }

void F_AudioIsPlaying(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The library's answer is reduced to 1 or 0, so a script can compare it with 1.
  RValue_SetReal(&r, Ask<int32_t>("Audio_SoundIsPlaying", 0, Arg_GetInt32(args, 0), QZAL_AudioIsPlaying) ? 1 : 0);
}
void F_AudioIsPaused(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Ask<int32_t>("Audio_SoundIsPaused", 0, Arg_GetInt32(args, 0), QZAL_AudioIsPaused) ? 1 : 0);
}
// Shared by audio_exists and audio_sound_is_playable, which differ in how they treat a wrong
// argument.
int32_t SoundExists(int32_t id) { return Audio_SoundExists(id) ? 1 : 0; }
void F_AudioExists(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // Lenient: undefined, a struct or another reference kind is no sound.
  RValue_SetReal(&r, SoundExists(Arg_GetRefChecked(args, 0, kRefSound, nullptr, true, true)));
}
void F_AudioSoundIsPlayable(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The same question as audio_exists, but the argument is read strictly: undefined raises a type
  // error here, where audio_exists treats it as no sound.
  RValue_SetReal(&r, SoundExists(SoundArg(args, 0)));
}
void F_AudioGetType(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The fallback is -1, so a refused or failed call is not taken for type 0.
  RValue_SetReal(&r, Ask<int32_t>("Audio_SoundGetType", -1, SoundArg(args, 0), QZAL_AudioGetType));
}
void F_AudioGetName(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  const char* name = Audio_SoundGetName(Arg_GetInt32(args, 0));
  // A sound without a name gives the text "<undefined>", not the undefined value, so scripts have
  // to compare strings.
  RValue_SetString(&r, name ? name : "<undefined>");
}
void F_AudioSoundLength(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // A refused or failed call gives -1, which cannot be mistaken for the length of an empty sound.
  RValue_SetReal(&r, Ask<float>("Audio_SoundGetDuration", -1.0f, Arg_GetInt32(args, 0), QZAL_AudioGetDuration));
}
void F_AudioSoundGain(RValue&, CInstance*, CInstance*, int32_t argc, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const float gain = Arg_GetFloat(args, 1);
  const int32_t ms = OptionalTime(argc, args);
  // The arguments are read before the call is wrapped, so the lambda passes on finished values.
  // Without a time the library gets 0 milliseconds.
  Audio_BridgedVoid("Audio_SoundSetGain", [&] { return QZAL_AudioSetGain(id, gain, ms); });
}
void F_AudioSoundGetGain(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Ask<float>("Audio_SoundGetGain", 0.0f, Arg_GetInt32(args, 0), QZAL_AudioGetGain));
}
void F_AudioSoundPitch(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const float pitch = Arg_GetFloat(args, 1);
  Audio_BridgedVoid("Audio_SoundSetPitch", [&] { return QZAL_AudioSetPitch(id, pitch); });
}
void F_AudioSoundGetPitch(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The neutral pitch 1 is the fallback, whereas the gain getters fall back to 0.
  RValue_SetReal(&r, Ask<float>("Audio_SoundGetPitch", 1.0f, Arg_GetInt32(args, 0), QZAL_AudioGetPitch));
}
void F_AudioSoundSetTrackPosition(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const float at = Arg_GetFloat(args, 1);
  // The track position goes through a float, while the loop points further down stay doubles.
  Audio_BridgedVoid("Audio_SoundSetPlaybackPosition", [&] { return QZAL_AudioSetPlaybackPosition(id, at); });
}
void F_AudioSoundGetTrackPosition(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Ask<float>("Audio_SoundGetPlaybackPosition", 0.0f, Arg_GetInt32(args, 0),
                                QZAL_AudioGetPlaybackPosition));
}
void F_AudioSoundLoop(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const bool loop = Arg_GetBool(args, 1);
  // The id is handed on as it came: whether it names a sound or a voice is left to the library.
  Audio_BridgedVoid("Audio_LoopSetState", [&] { return QZAL_LoopSetState(id, loop); });
}
void F_AudioSoundGetLoop(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The library's answer is kept in a byte and any non-zero value becomes true.
  RValue_SetBool(&r, Ask<uint8_t>("Audio_LoopGetState", 0, Arg_GetInt32(args, 0), QZAL_LoopGetState) != 0);
}
void F_AudioSoundLoopStart(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const double at = Arg_GetReal(args, 1);
  // The loop points are passed on as given; nothing here compares the start with the end.
  Audio_BridgedVoid("Audio_LoopSetStart", [&] { return QZAL_LoopSetStart(id, at); });
}
void F_AudioSoundGetLoopStart(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Ask<double>("Audio_LoopGetStart", 0.0, Arg_GetInt32(args, 0), QZAL_LoopGetStart));
}
void F_AudioSoundLoopEnd(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const double at = Arg_GetReal(args, 1);
  Audio_BridgedVoid("Audio_LoopSetEnd", [&] { return QZAL_LoopSetEnd(id, at); });
}
void F_AudioSoundGetLoopEnd(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Ask<double>("Audio_LoopGetEnd", 0.0, Arg_GetInt32(args, 0), QZAL_LoopGetEnd));
}
void F_AudioSoundSetListenerMask(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  const uint32_t mask = Arg_GetUint32(args, 1);
  // The mask is read as unsigned so that bit 31 is accepted, then cast to the signed type the
  // library takes; the 32 bits stay the same.
  Audio_BridgedVoid("Audio_SoundSetListenerMask", [&] { return QZAL_AudioSetListenerMask(id, int32_t(mask)); });
}
void F_AudioSoundGetListenerMask(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t id = Arg_GetInt32(args, 0);
  // Ids below 400000 name sounds and give 0 without a library call; 400000 itself is the first one
  // that is asked about.
  const uint32_t mask =
      id < kFirstVoiceId ? 0 : Ask<uint32_t>("Audio_SoundGetListenerMask", 0, id, QZAL_AudioGetListenerMask);
  // The mask goes back as a signed number, so one with bit 31 set reads as negative: 0x80000000
  // becomes -2147483648.
  SetInt32(r, int32_t(mask));
}
void F_AudioSoundGetAsset(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  const int64_t sound =
      Ask<int64_t>("Audio_SoundGetIdFromVoice", -1, Arg_GetInt32(args, 0), QZAL_AudioGetIdFromVoice);
  // -1 covers both a refused or failed call and a voice without a sound; it becomes undefined,
  // since a reference to index -1 would look like a sound.
  if (sound == -1) return RValue_SetUndefined(&r);
  SetRef(r, kRefSound, int32_t(sound));
}

#define VDK_DEPRECATED(Fn, name)                                            \
  void Fn(RValue&, CInstance*, CInstance*, int32_t, Args) {                 \
    g_pReleaseConsole->Output("%s :: deprecated function\n", name);         \
  }
// These names stay registered so that scripts which call them still run. They print one line, do
// nothing to the audio and leave the result as it was.
VDK_DEPRECATED(F_AudioPlayMusic, "audio_play_music")
VDK_DEPRECATED(F_AudioStopMusic, "audio_stop_music")
VDK_DEPRECATED(F_AudioPauseMusic, "audio_pause_music")
VDK_DEPRECATED(F_AudioResumeMusic, "audio_resume_music")
VDK_DEPRECATED(F_AudioMusicGain, "audio_music_gain")
#undef VDK_DEPRECATED
void F_AudioMusicIsPlaying(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  g_pReleaseConsole->Output("audio_music_is_playing :: deprecated function\n");
  // This one is asked for a value, so it sets false besides printing the line.
  RValue_SetBool(&r, false);
}

// ---- Groups ------------------------------------------------------------------------------------------

void F_AudioGroupLoad(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The group functions hand their work to the group bridge without a guard of their own; they
  // convert the arguments and the result.
  RValue_SetBool(&r, Audio_GroupLoad(Arg_GetInt32(args, 0)));
}
void F_AudioGroupUnload(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetBool(&r, Audio_GroupUnload(Arg_GetInt32(args, 0)));
}
void F_AudioGroupIsLoaded(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetBool(&r, Audio_GroupIsLoaded(Arg_GetInt32(args, 0)));
}
void F_AudioGroupLoadProgress(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Audio_GroupGetLoadProgress(Arg_GetInt32(args, 0)));
}
void F_AudioGroupName(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetString(&r, Audio_GroupGetName(Arg_GetInt32(args, 0)).c_str());
}
void F_AudioGroupStopAll(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  Audio_GroupStopAll(Arg_GetInt32(args, 0));
}
void F_AudioGroupSetGain(RValue&, CInstance*, CInstance*, int32_t argc, Args args) {
  const int32_t group = Arg_GetInt32(args, 0);
  const float gain = Arg_GetFloat(args, 1);
  // With two arguments the time is 0 milliseconds; with a third it is the length of the change.
  Audio_GroupSetGain(group, gain, OptionalTime(argc, args));
}
void F_AudioGroupGetGain(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetReal(&r, Audio_GroupGetGain(Arg_GetInt32(args, 0)));
}
void F_AudioGroupGetAssets(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // Gives the script a new array on each call, so changing it does not change the group.
  SetArrayOfIds(r, Audio_GroupGetAssetIds(Arg_GetInt32(args, 0)));
}
void F_AudioSoundGetAudioGroup(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  SetInt32(r, Audio_SoundGetGroupId(Arg_GetInt32(args, 0)));
}

// ---- Buffer sounds, queues, recorders ------------------------------------------------------------------

void F_AudioCreateBufferSound(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // The six integers are passed on in the script's order, and checking them is left to
  // Audio_BufferSoundCreate. The id it gives is wrapped as a sound reference, which
  // audio_free_buffer_sound accepts back.
  const int32_t id = Audio_BufferSoundCreate(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2),
                                             Arg_GetInt32(args, 3), Arg_GetInt32(args, 4), Arg_GetInt32(args, 5));
  SetRef(r, kRefSound, id);
}
void F_AudioFreeBufferSound(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // SoundArg takes the reference made by audio_create_buffer_sound as well as a plain number.
  RValue_SetBool(&r, Audio_BufferSoundFree(SoundArg(args, 0)));
}
void F_AudioCreatePlayQueue(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  // Queue ids are given out as plain numbers, not as references like those of buffer sounds, so
  // audio_queue_sound and audio_free_play_queue read integers.
  SetInt32(r, Audio_QueueCreate(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), true));
}
void F_AudioQueueSound(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  SetInt32(r, Audio_QueueBuffer(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2),
                                Arg_GetInt32(args, 3)));
}
// Registered without arguments, it reads one when given.
void F_AudioFreePlayQueue(RValue& r, CInstance*, CInstance*, int32_t argc, Args args) {
  // Without an argument args must not be read, so -1 is passed as the queue id.
  RValue_SetBool(&r, Audio_QueueFree(argc >= 1 ? Arg_GetInt32(args, 0) : -1));
}

// True means the error has been raised and the caller has to return without touching its result.
// With no wallpaper query installed nothing is refused.
bool RefusedInWallpaper(const char* name) {
  if (g_isWallpaper == nullptr || !g_isWallpaper()) return false;
  Error_Raise("Error :: %s invalid in a Live Wallpaper\n", name);
  return true;
}
void F_AudioGetRecorderCount(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  // In a wallpaper the count is 0 and no error is raised, so a script that loops over the
  // recorders simply does nothing and does not reach the functions that refuse.
  SetInt32(r, g_isWallpaper != nullptr && g_isWallpaper() ? 0 : Audio_InputGetCount());
}
void F_AudioGetRecorderInfo(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  if (RefusedInWallpaper("audio_get_recorder_info")) return;
  // The map goes out as a ds_map reference, whereas the listener functions below return their maps
  // as plain numbers.
  SetRef(r, kRefDsMap, Audio_InputGetInfo(Arg_GetInt32(args, 0)));
}
void F_AudioStartRecording(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  if (RefusedInWallpaper("audio_start_recording")) return;
  // The wallpaper test above comes before the argument is read, so there a wrong argument does not
  // hide the refusal.
  SetInt32(r, Audio_InputStart(Arg_GetInt32(args, 0)));
}
void F_AudioStopRecording(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  if (RefusedInWallpaper("audio_stop_recording")) return;
  SetInt32(r, Audio_InputStop(Arg_GetInt32(args, 0)));
}

// ---- Emitters ----------------------------------------------------------------------------------------------

void F_AudioEmitterCreate(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  // -1 stands for no emitter, whether the guard refused the call or the library failed.
  SetInt32(r, Audio_Bridged<int32_t>("Audio_EmitterCreate", -1, [](int32_t* out) { return QZAL_EmitterCreate(out); }));
}
void F_AudioEmitterFree(RValue&, CInstance*, CInstance*, int32_t, Args args) {
  const int32_t e = Arg_GetInt32(args, 0);
  Audio_BridgedVoid("Audio_EmitterFree", [&] { return QZAL_EmitterFree(e); });
}
void F_AudioEmitterExists(RValue& r, CInstance*, CInstance*, int32_t, Args args) {
  RValue_SetBool(&r, EmitterExists(Arg_GetInt32(args, 0)));
}

// One getter for one component: the whole vector is fetched and the part chosen by Axis returned,
// so reading x, y and z costs three library calls. Both choices are template arguments, which
// keeps the six built-ins below to one line each.
template <int Axis, AudioResult (*Get)(int32_t, float*)>
void EmitterVector(RValue& r, Args args, const char* name) {
  const int32_t e = Arg_GetInt32(args, 0);
  // The array sits in a struct because Audio_Bridged returns its value, and a bare array cannot be
  // returned.
  struct Three {
    float v[3] = {};
  };
  // When the call is refused or fails the vector is all zeros, so the result is 0, the same as for
  // an emitter at the origin; a script that needs to know has to ask audio_emitter_exists.
  const Three t = Audio_Bridged<Three>(name, Three{}, [&](Three* out) { return Get(e, out->v); });
  RValue_SetReal(&r, t.v[Axis]);
}
void F_AudioEmitterGetX(RValue& r, CInstance*, CInstance*, int32_t, Args a) { EmitterVector<0, QZAL_EmitterGetPosition>(r, a, "Audio_EmitterGetPosition"); }
void F_AudioEmitterGetY(RValue& r, CInstance*, CInstance*, int32_t, Args a) { EmitterVector<1, QZAL_EmitterGetPosition>(r, a, "Audio_EmitterGetPosition"); }
void F_AudioEmitterGetZ(RValue& r, CInstance*, CInstance*, int32_t, Args a) { EmitterVector<2, QZAL_EmitterGetPosition>(r, a, "Audio_EmitterGetPosition"); }
void F_AudioEmitterGetVx(RValue& r, CInstance*, CInstance*, int32_t, Args a) { EmitterVector<0, QZAL_EmitterGetVelocity>(r, a, "Audio_EmitterGetVelocity"); }
void F_AudioEmitterGetVy(RValue& r, CInstance*, CInstance*, int32_t, Args a) { EmitterVector<1, QZAL_EmitterGetVelocity>(r, a, "Audio_EmitterGetVelocity"); }
void F_AudioEmitterGetVz(RValue& r, CInstance*, CInstance*, int32_t, Args a) { EmitterVector<2, QZAL_EmitterGetVelocity>(r, a, "Audio_EmitterGetVelocity"); }

void F_AudioEmitterPosition(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  const double x = Arg_GetReal(a, 1), y = Arg_GetReal(a, 2), z = Arg_GetReal(a, 3);
  // The three coordinates go over in one call, so the library does not see an emitter with only
  // part of its new position.
  Audio_BridgedVoid("Audio_EmitterSetPosition", [&] { return QZAL_EmitterSetPosition(e, x, y, z); });
}
void F_AudioEmitterVelocity(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  const double x = Arg_GetReal(a, 1), y = Arg_GetReal(a, 2), z = Arg_GetReal(a, 3);
  Audio_BridgedVoid("Audio_EmitterSetVelocity", [&] { return QZAL_EmitterSetVelocity(e, x, y, z); });
}
void F_AudioEmitterFalloff(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  const double ref = Arg_GetReal(a, 1), max = Arg_GetReal(a, 2), factor = Arg_GetReal(a, 3);
  // The three values keep the order of audio_play_sound_at: reference distance, maximum distance,
  // factor.
  Audio_BridgedVoid("Audio_EmitterSetFalloff", [&] { return QZAL_EmitterSetFalloff(e, ref, max, factor); });
}
void F_AudioEmitterGetGain(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  RValue_SetReal(&r, Ask<float>("Audio_EmitterGetGain", 0.0f, Arg_GetInt32(a, 0), QZAL_EmitterGetGain));
}
void F_AudioEmitterGain(RValue&, CInstance*, CInstance*, int32_t argc, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  const double gain = Arg_GetReal(a, 1);
  // Read before the guard, like the other arguments; 0 when the script gave no time.
  const int32_t ms = OptionalTime(argc, a);
  Audio_BridgedVoid("Audio_EmitterSetGain", [&] { return QZAL_EmitterSetGain(e, gain, ms); });
}
void F_AudioEmitterGetPitch(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  RValue_SetReal(&r, Ask<float>("Audio_EmitterGetPitch", 1.0f, Arg_GetInt32(a, 0), QZAL_EmitterGetPitch));
}
void F_AudioEmitterPitch(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  const double pitch = Arg_GetReal(a, 1);
  Audio_BridgedVoid("Audio_EmitterSetPitch", [&] { return QZAL_EmitterSetPitch(e, pitch); });
}
void F_AudioEmitterGetListenerMask(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  // Uses the same helper as the play functions, so it has the same fallback of 1, and like the
  // voice mask it reads as negative when bit 31 is set.
  SetInt32(r, int32_t(EmitterMask(Arg_GetInt32(a, 0))));
}
void F_AudioEmitterSetListenerMask(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  const uint32_t mask = Arg_GetUint32(a, 1);
  Audio_BridgedVoid("Audio_EmitterSetListenerMask", [&] { return QZAL_EmitterSetListenerMask(e, int32_t(mask)); });
}
void F_AudioEmitterGetBus(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  // Bus handles start at 0 or above, so -1 can stand for a refused or failed call.
  const int32_t handle =
      Ask<int32_t>("Audio_EmitterGetBus", -1, Arg_GetInt32(a, 0), QZAL_EmitterGetBus);
  // The library knows a bus by its handle, so the handle is turned back into the script's struct.
  // A handle that no struct holds gives undefined, as does a failed call.
  AudioBusStruct* bus = handle >= 0 ? AudioBus_FindByHandle(handle) : nullptr;
  if (bus == nullptr) return RValue_SetUndefined(&r);
  RValue_SetObject(&r, bus);
}
void F_AudioEmitterBus(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t e = Arg_GetInt32(a, 0);
  AudioBusStruct* bus = BusArg(a, 1);
  // BusArg has already raised the error, so the emitter keeps the bus it had.
  if (bus == nullptr) return;
  // The library is given the bus's handle; the struct itself stays on the script side.
  const int32_t handle = bus->GetBusHandle();
  Audio_BridgedVoid("Audio_EmitterSetBus", [&] { return QZAL_EmitterSetBus(e, handle); });
}

// ---- Listeners -----------------------------------------------------------------------------------------------

void ListenerPosition(int32_t l, double x, double y, double z) {
  // Shared by the built-in that names a listener and the older-style one that does not, which
  // passes listener 0. Velocity, orientation and gain below are split in the same way.
  Audio_BridgedVoid("Audio_ListenerSetPosition", [&] { return QZAL_ListenerSetPosition(l, x, y, z); });
}
void ListenerVelocity(int32_t l, double x, double y, double z) {
  Audio_BridgedVoid("Audio_ListenerSetVelocity", [&] { return QZAL_ListenerSetVelocity(l, x, y, z); });
}
void ListenerOrientation(int32_t l, Args a, int32_t first) {
  double v[6];
  // The index first skips the leading arguments: it is 0 when the six numbers start the list and 1
  // when a listener index stands before them, so that v[0] comes from argument 1.
  for (int i = 0; i < 6; ++i) v[i] = Arg_GetReal(a, first + i);
  Audio_BridgedVoid("Audio_ListenerSetOrientation",
                    [&] { return QZAL_ListenerSetOrientation(l, v[0], v[1], v[2], v[3], v[4], v[5]); });
}
void ListenerGain(int32_t l, float gain) {
  Audio_BridgedVoid("Audio_ListenerSetGain", [&] { return QZAL_ListenerSetGain(l, gain); });
}
void F_AudioListenerPosition(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  // Without a listener argument the three numbers start at index 0; audio_listener_set_position
  // has them at 1 to 3.
  ListenerPosition(0, Arg_GetReal(a, 0), Arg_GetReal(a, 1), Arg_GetReal(a, 2));
}
void F_AudioListenerVelocity(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  ListenerVelocity(0, Arg_GetReal(a, 0), Arg_GetReal(a, 1), Arg_GetReal(a, 2));
}
void F_AudioListenerOrientation(RValue&, CInstance*, CInstance*, int32_t, Args a) { ListenerOrientation(0, a, 0); }
void F_AudioListenerSetPosition(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  ListenerPosition(Arg_GetInt32(a, 0), Arg_GetReal(a, 1), Arg_GetReal(a, 2), Arg_GetReal(a, 3));
}
void F_AudioListenerSetVelocity(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  ListenerVelocity(Arg_GetInt32(a, 0), Arg_GetReal(a, 1), Arg_GetReal(a, 2), Arg_GetReal(a, 3));
}
void F_AudioListenerSetOrientation(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  ListenerOrientation(Arg_GetInt32(a, 0), a, 1);
}
void F_AudioListenerGetData(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t l = Arg_GetInt32(a, 0);
  struct Twelve {
    float v[12] = {};
  };
  // Success is recorded apart from the data, because twelve zeros are also what a refused call
  // gives. The flag stays false when the guard refuses and the lambda does not run.
  bool ok = false;
  const Twelve t = Audio_Bridged<Twelve>("Audio_ListenerGetData", Twelve{}, [&](Twelve* out) {
    const AudioResult res = QZAL_ListenerGetData(l, out->v);
    ok = res == AudioResult_Ok;
    return res;
  });
  // -1 tells the script that there is no map to read or to destroy.
  if (!ok) return SetInt32(r, -1);
  // The order of the keys has to match the floats the library writes: position in 0 to 2, velocity
  // in 3 to 5, look-at in 6 to 8 and up in 9 to 11. Element 7 is therefore stored as lookat_y.
  static const char* const kKeys[12] = {"x", "y", "z", "vx", "vy", "vz", "lookat_x", "lookat_y", "lookat_z",
                                        "up_x", "up_y", "up_z"};
  DsMapTriple triples[12];
  // A null text marks the entry as a number.
  for (int i = 0; i < 12; ++i) triples[i] = {kKeys[i], double(t.v[i]), nullptr};
  SetInt32(r, DsMap_CreateWith(12, triples));
}
// The master gain without a listener argument is the gain of listener 0, so it and
// audio_set_master_gain(0, gain) set the same value.
void F_AudioMasterGain(RValue&, CInstance*, CInstance*, int32_t, Args a) { ListenerGain(0, Arg_GetFloat(a, 0)); }
void F_AudioSetMasterGain(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  ListenerGain(Arg_GetInt32(a, 0), Arg_GetFloat(a, 1));
}
void F_AudioGetMasterGain(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  RValue_SetReal(&r, Ask<float>("Audio_ListenerGetGain", 0.0f, Arg_GetInt32(a, 0), QZAL_ListenerGetGain));
}
void F_AudioGetListenerCount(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  RValue_SetReal(&r, Audio_Bridged<int32_t>("Audio_ListenerGetCount", 0,
                                            [](int32_t* out) { return QZAL_ListenerGetCount(out); }));
}
// Registered without arguments, it reads one when given.
void F_AudioGetListenerInfo(RValue& r, CInstance*, CInstance*, int32_t argc, Args a) {
  // With no argument listener 0 is described, and args is not read.
  const int32_t l = argc >= 1 ? Arg_GetInt32(a, 0) : 0;
  bool ok = false;
  const QZAL_ListenerInfo info =
      Audio_Bridged<QZAL_ListenerInfo>("Audio_ListenerGetInfo", QZAL_ListenerInfo{}, [&](QZAL_ListenerInfo* out) {
        const AudioResult res = QZAL_ListenerGetInfo(l, out);
        // As in audio_listener_get_data, the flag tells an empty answer from a failed one.
        ok = res == AudioResult_Ok;
        return res;
      });
  if (!ok) return RValue_SetReal(&r, -1);
  // A missing name becomes an empty text: a null pointer here would turn the entry into the number
  // 0, as it does for the mask and the index.
  const DsMapTriple triples[] = {{"name", 0, info.name ? info.name : ""},
                                 {"mask", double(info.mask), nullptr},
                                 {"index", double(info.index), nullptr}};
  RValue_SetReal(&r, DsMap_CreateWith(3, triples));
}
void F_AudioGetListenerMask(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  // The global mask falls back to 0, whereas an emitter's mask falls back to 1.
  SetInt32(r, int32_t(Audio_Bridged<uint32_t>("Audio_ListenerGetGlobalMask", 0,
                                              [](uint32_t* out) { return QZAL_ListenerGetGlobalMask(out); })));
}
void F_AudioSetListenerMask(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const uint32_t mask = Arg_GetUint32(a, 0);
  // The mask is passed unsigned here, without the cast that the voice and emitter masks need.
  Audio_BridgedVoid("Audio_ListenerSetGlobalMask", [&] { return QZAL_ListenerSetGlobalMask(mask); });
}
void F_AudioFalloffSetModel(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t model = Arg_GetInt32(a, 0);
  // The number is not checked here; if the library refuses it, Audio_CheckResult reports that.
  Audio_BridgedVoid("Audio_EngineSetFalloffModel", [&] { return QZAL_EngineSetFalloffModel(model); });
}
void F_AudioChannelNum(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t n = Arg_GetInt32(a, 0);
  // The requested number of voices is handed over as it is, with no limit applied on this side.
  Audio_BridgedVoid("Audio_EngineSetNumVoices", [&] { return QZAL_EngineSetNumVoices(n); });
}

// ---- Sync groups -------------------------------------------------------------------------------------------------

void F_AudioCreateSyncGroup(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  // The argument is compared as an integer: 1 loops, while 0 and negative numbers do not.
  const bool loop = Arg_GetInt32(a, 0) > 0;
  SetInt32(r, Audio_Bridged<int32_t>("Audio_SyncGroupCreate", -1,
                                     [&](int32_t* out) { return QZAL_SyncGroupCreate(loop, out); }));
}
#define VDK_SYNC_ACTION(Fn, Bridge, Call)                                   \
  void Fn(RValue&, CInstance*, CInstance*, int32_t, Args a) {               \
    const int32_t g = Arg_GetInt32(a, 0);                                   \
    Audio_BridgedVoid(Bridge, [&] { return Call(g); });                     \
  }
// The same pattern as the voice actions above: the group id is read first, then the call goes
// through the guard and its result is checked.
VDK_SYNC_ACTION(F_AudioDestroySyncGroup, "Audio_SyncGroupFree", QZAL_SyncGroupFree)
VDK_SYNC_ACTION(F_AudioStartSyncGroup, "Audio_SyncGroupPlay", QZAL_SyncGroupPlay)
VDK_SYNC_ACTION(F_AudioPauseSyncGroup, "Audio_SyncGroupPause", QZAL_SyncGroupPause)
VDK_SYNC_ACTION(F_AudioResumeSyncGroup, "Audio_SyncGroupResume", QZAL_SyncGroupResume)
VDK_SYNC_ACTION(F_AudioStopSyncGroup, "Audio_SyncGroupStop", QZAL_SyncGroupStop)
#undef VDK_SYNC_ACTION
void F_AudioPlayInSyncGroup(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  const int32_t g = Arg_GetInt32(a, 0);
  const int32_t sound = SoundArg(a, 1);
  // The result is what the library gives for the added sound, or -1 when it was not added, so a
  // script can tell the failure from a usable id.
  SetInt32(r, Audio_Bridged<int32_t>("Audio_SyncGroupAddSound", -1,
                                     [&](int32_t* out) { return QZAL_SyncGroupAddSound(g, sound, out); }));
}
void F_AudioSyncGroupGetTrackPos(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  // A refused or failed call gives position 0, the same as a group at its start, so
  // audio_sync_group_is_playing is the way to tell them apart.
  RValue_SetReal(&r, Ask<float>("Audio_SyncGroupGetPlaybackPosition", 0.0f, Arg_GetInt32(a, 0),
                                QZAL_SyncGroupGetPlaybackPosition));
}
void F_AudioSyncGroupIsPlaying(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  RValue_SetBool(&r, Ask<int32_t>("Audio_SyncGroupIsPlaying", 0, Arg_GetInt32(a, 0), QZAL_SyncGroupIsPlaying) != 0);
}
void F_AudioSyncGroupIsPaused(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  RValue_SetBool(&r, Ask<int32_t>("Audio_SyncGroupIsPaused", 0, Arg_GetInt32(a, 0), QZAL_SyncGroupIsPaused) != 0);
}
// Takes its argument for the sake of the registered form and answers undefined without asking the
// library.
void F_AudioSyncGroupDebug(RValue& r, CInstance*, CInstance*, int32_t, Args) { RValue_SetUndefined(&r); }

// ---- Buses, effects, system ----------------------------------------------------------------------------------

void F_AudioBusCreate(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  AudioBusStruct* bus = Audio_BusCreate();
  // A bus that could not be made reaches the script as undefined.
  if (bus == nullptr) return RValue_SetUndefined(&r);
  RValue_SetObject(&r, bus);
}
void F_AudioBusClearEmitters(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  // The result is set before the argument is checked, so it is undefined even when BusArg refuses
  // the value.
  RValue_SetUndefined(&r);
  if (AudioBusStruct* bus = BusArg(a, 0)) Audio_BusClearEmitters(bus);
}
void F_AudioBusGetEmitters(RValue& r, CInstance*, CInstance*, int32_t, Args a) {
  AudioBusStruct* bus = BusArg(a, 0);
  // A refused argument gives an empty array, so the result has the same kind in both cases.
  SetArrayOfIds(r, bus != nullptr ? Audio_BusGetEmitterIds(bus) : std::vector<int32_t>{});
}
void F_AudioEffectCreate(RValue& r, CInstance*, CInstance*, int32_t argc, Args a) {
  // Registered with -1, so the count is checked here before the type is read.
  if (argc < 1) return Error_Raise("audio_effect_create requires at least 1 argument");
  const int32_t type = Arg_GetInt32(a, 0);
  // With one argument the settings are null, which means that none were given; args[1] is not
  // touched.
  QZObjectBase* settings = argc >= 2 ? Arg_GetStruct(a, 1) : nullptr;
  AudioEffectStruct* fx = Audio_EffectStructCreate(type, settings);
  if (fx == nullptr) return RValue_SetUndefined(&r);
  RValue_SetObject(&r, fx);
}
// A constant: it says nothing about the library's state. audio_system_is_available is the one that
// asks.
void F_AudioSystem(RValue& r, CInstance*, CInstance*, int32_t, Args) { SetInt32(r, 1); }
void F_AudioSystemIsAvailable(RValue& r, CInstance*, CInstance*, int32_t, Args) {
  // A refused call reads as not available, so the function can be called with audio off.
  RValue_SetBool(&r, Audio_Bridged<int32_t>("Audio_EngineIsAvailable", 0,
                                            [](int32_t* out) { return QZAL_EngineIsAvailable(out); }) != 0);
}
// Also a constant, true in each library state.
void F_AudioSystemIsInitialised(RValue& r, CInstance*, CInstance*, int32_t, Args) { RValue_SetBool(&r, true); }
void F_AudioDebug(RValue&, CInstance*, CInstance*, int32_t, Args a) {
  const bool on = Arg_GetBool(a, 0);
  // The guard is called directly because two steps depend on it: the overlay mask must not change
  // when the library call is refused.
  if (!Audio_Guard("Audio_EngineSetDebugMode")) return;
  // Turning the mode off clears the whole mask, not just the audio bits. The hook is optional and
  // the library is told either way.
  if (g_setDebugMask != nullptr) g_setDebugMask(on ? kAudioDebugMask : 0);
  Audio_CheckResult(QZAL_EngineSetDebugMode(on));
}
// Changes how Audio_ReportErrorText behaves from the next report on: raise or warn. It needs no
// guard, since it sets a flag of the bridge and makes no library call.
void F_AudioThrowOnError(RValue&, CInstance*, CInstance*, int32_t, Args a) { Audio_SetThrowOnError(Arg_GetBool(a, 0)); }
// This conversion and the next are called without a guard in front and work on the number alone.
void F_LinToDb(RValue& r, CInstance*, CInstance*, int32_t, Args a) { RValue_SetReal(&r, Audio_LinToDb(Arg_GetReal(a, 0))); }
void F_DbToLin(RValue& r, CInstance*, CInstance*, int32_t, Args a) { RValue_SetReal(&r, Audio_DbToLin(Arg_GetReal(a, 0))); }

// One row of the registration table, which ties a script name to its routine.
struct Row {
  const char* name;
  BuiltinRoutine routine;
  // -1 accepts a varying number, and the four routines registered that way check the count
  // themselves. Some routines look at argc and read one optional argument more than the number
  // given here.
  int32_t argc;
};

// The registration order scripts and the compiled game's function ids rely on.
const Row kRows[] = {
    {"audio_listener_position", F_AudioListenerPosition, 3},
    {"audio_listener_velocity", F_AudioListenerVelocity, 3},
    {"audio_listener_orientation", F_AudioListenerOrientation, 6},
    {"audio_emitter_create", F_AudioEmitterCreate, 0},
    {"audio_emitter_free", F_AudioEmitterFree, 1},
    {"audio_emitter_exists", F_AudioEmitterExists, 1},
    {"audio_emitter_get_x", F_AudioEmitterGetX, 1},
    {"audio_emitter_get_y", F_AudioEmitterGetY, 1},
    {"audio_emitter_get_z", F_AudioEmitterGetZ, 1},
    {"audio_emitter_position", F_AudioEmitterPosition, 4},
    {"audio_emitter_get_vx", F_AudioEmitterGetVx, 1},
    {"audio_emitter_get_vy", F_AudioEmitterGetVy, 1},
    {"audio_emitter_get_vz", F_AudioEmitterGetVz, 1},
    {"audio_emitter_velocity", F_AudioEmitterVelocity, 4},
    {"audio_emitter_falloff", F_AudioEmitterFalloff, 4},
    {"audio_emitter_get_gain", F_AudioEmitterGetGain, 1},
    {"audio_emitter_gain", F_AudioEmitterGain, 2},
    {"audio_emitter_get_pitch", F_AudioEmitterGetPitch, 1},
    {"audio_emitter_pitch", F_AudioEmitterPitch, 2},
    {"audio_emitter_get_listener_mask", F_AudioEmitterGetListenerMask, 1},
    {"audio_emitter_set_listener_mask", F_AudioEmitterSetListenerMask, 2},
    {"audio_emitter_get_bus", F_AudioEmitterGetBus, 1},
    {"audio_emitter_bus", F_AudioEmitterBus, 2},
    {"audio_system", F_AudioSystem, 0},
    {"audio_play_sound", F_AudioPlaySound, -1},
    {"audio_play_sound_on", F_AudioPlaySoundOn, -1},
    {"audio_play_sound_at", F_AudioPlaySoundAt, -1},
    {"audio_play_sound_ext", F_AudioPlaySoundExt, 1},
    {"audio_falloff_set_model", F_AudioFalloffSetModel, 1},
    {"audio_stop_sound", F_AudioStopSound, 1},
    {"audio_pause_sound", F_AudioPauseSound, 1},
    {"audio_resume_sound", F_AudioResumeSound, 1},
    {"audio_pause_all", F_AudioPauseAll, 0},
    {"audio_resume_all", F_AudioResumeAll, 0},
    {"audio_is_playing", F_AudioIsPlaying, 1},
    {"audio_is_paused", F_AudioIsPaused, 1},
    {"audio_exists", F_AudioExists, 1},
    {"audio_system_is_available", F_AudioSystemIsAvailable, 0},
    {"audio_system_is_initialised", F_AudioSystemIsInitialised, 0},
    {"audio_sound_is_playable", F_AudioSoundIsPlayable, 1},
    {"audio_master_gain", F_AudioMasterGain, 1},
    {"audio_get_type", F_AudioGetType, 1},
    {"audio_channel_num", F_AudioChannelNum, 1},
    {"audio_play_music", F_AudioPlayMusic, 2},
    {"audio_stop_music", F_AudioStopMusic, 0},
    {"audio_pause_music", F_AudioPauseMusic, 0},
    {"audio_resume_music", F_AudioResumeMusic, 0},
    {"audio_music_is_playing", F_AudioMusicIsPlaying, 0},
    {"audio_music_gain", F_AudioMusicGain, 2},
    {"audio_sound_gain", F_AudioSoundGain, 2},
    {"audio_sound_pitch", F_AudioSoundPitch, 2},
    {"audio_stop_all", F_AudioStopAll, 0},
    {"audio_sound_length", F_AudioSoundLength, 1},
    {"audio_listener_set_position", F_AudioListenerSetPosition, 4},
    {"audio_listener_set_velocity", F_AudioListenerSetVelocity, 4},
    {"audio_listener_set_orientation", F_AudioListenerSetOrientation, 7},
    {"audio_listener_get_data", F_AudioListenerGetData, 1},
    {"audio_set_master_gain", F_AudioSetMasterGain, 2},
    {"audio_get_master_gain", F_AudioGetMasterGain, 1},
    {"audio_sound_get_gain", F_AudioSoundGetGain, 1},
    {"audio_sound_get_pitch", F_AudioSoundGetPitch, 1},
    {"audio_get_name", F_AudioGetName, 1},
    {"audio_sound_get_asset", F_AudioSoundGetAsset, 1},
    {"audio_sound_set_track_position", F_AudioSoundSetTrackPosition, 2},
    {"audio_sound_get_track_position", F_AudioSoundGetTrackPosition, 1},
    {"audio_sound_loop", F_AudioSoundLoop, 2},
    {"audio_sound_get_loop", F_AudioSoundGetLoop, 1},
    {"audio_sound_loop_start", F_AudioSoundLoopStart, 2},
    {"audio_sound_get_loop_start", F_AudioSoundGetLoopStart, 1},
    {"audio_sound_loop_end", F_AudioSoundLoopEnd, 2},
    {"audio_sound_get_loop_end", F_AudioSoundGetLoopEnd, 1},
    {"audio_group_load", F_AudioGroupLoad, 1},
    {"audio_group_unload", F_AudioGroupUnload, 1},
    {"audio_group_is_loaded", F_AudioGroupIsLoaded, 1},
    {"audio_group_load_progress", F_AudioGroupLoadProgress, 1},
    {"audio_group_name", F_AudioGroupName, 1},
    {"audio_group_stop_all", F_AudioGroupStopAll, 1},
    {"audio_group_set_gain", F_AudioGroupSetGain, 2},
    {"audio_group_get_gain", F_AudioGroupGetGain, 1},
    {"audio_group_get_assets", F_AudioGroupGetAssets, 1},
    {"audio_sound_get_audio_group", F_AudioSoundGetAudioGroup, 1},
    {"audio_create_buffer_sound", F_AudioCreateBufferSound, 6},
    {"audio_free_buffer_sound", F_AudioFreeBufferSound, 1},
    {"audio_create_play_queue", F_AudioCreatePlayQueue, 3},
    {"audio_free_play_queue", F_AudioFreePlayQueue, 0},
    {"audio_queue_sound", F_AudioQueueSound, 4},
    {"audio_start_recording", F_AudioStartRecording, 1},
    {"audio_stop_recording", F_AudioStopRecording, 1},
    {"audio_get_recorder_count", F_AudioGetRecorderCount, 0},
    {"audio_get_recorder_info", F_AudioGetRecorderInfo, 1},
    {"audio_sound_get_listener_mask", F_AudioSoundGetListenerMask, 1},
    {"audio_sound_set_listener_mask", F_AudioSoundSetListenerMask, 2},
    {"audio_get_listener_mask", F_AudioGetListenerMask, 0},
    {"audio_set_listener_mask", F_AudioSetListenerMask, 1},
    {"audio_get_listener_info", F_AudioGetListenerInfo, 0},
    {"audio_get_listener_count", F_AudioGetListenerCount, 0},
    {"audio_create_sync_group", F_AudioCreateSyncGroup, 1},
    {"audio_destroy_sync_group", F_AudioDestroySyncGroup, 1},
    {"audio_play_in_sync_group", F_AudioPlayInSyncGroup, 4},
    {"audio_start_sync_group", F_AudioStartSyncGroup, 1},
    {"audio_pause_sync_group", F_AudioPauseSyncGroup, 1},
    {"audio_resume_sync_group", F_AudioResumeSyncGroup, 1},
    {"audio_stop_sync_group", F_AudioStopSyncGroup, 1},
    {"audio_sync_group_get_track_pos", F_AudioSyncGroupGetTrackPos, 1},
    {"audio_sync_group_debug", F_AudioSyncGroupDebug, 1},
    {"audio_sync_group_is_playing", F_AudioSyncGroupIsPlaying, 1},
    {"audio_sync_group_is_paused", F_AudioSyncGroupIsPaused, 1},
    {"audio_create_stream", F_AudioCreateStream, 1},
    {"audio_destroy_stream", F_AudioDestroyStream, 1},
    {"audio_bus_create", F_AudioBusCreate, 0},
    {"audio_effect_create", F_AudioEffectCreate, -1},
    {"audio_bus_get_emitters", F_AudioBusGetEmitters, 1},
    {"audio_bus_clear_emitters", F_AudioBusClearEmitters, 1},
    {"audio_debug", F_AudioDebug, 1},
    {"audio_throw_on_error", F_AudioThrowOnError, 1},
    {"lin_to_db", F_LinToDb, 1},
    {"db_to_lin", F_DbToLin, 1},
};

}  // namespace

// Passing null takes the query away again, after which the recording functions are no longer
// refused.
void Audio_SetWallpaperQuery(bool (*isWallpaper)()) { g_isWallpaper = isWallpaper; }
// The hook receives the mask when audio_debug is called, not at the moment it is installed.
void Audio_SetDebugMaskHook(void (*setMask)(uint32_t)) { g_setDebugMask = setMask; }

void Audio_RegisterBuiltins() {
  // Goes through kRows from top to bottom, so a row's place in the table decides its place in the
  // registration order; moving or inserting a row shifts those after it.
  for (const Row& row : kRows) Function_Add(row.name, row.routine, row.argc, 1);
}
