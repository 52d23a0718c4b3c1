// Calls the drawing, surface, sprite, vertex, particle, sequence and curve
// built-ins with hostile argument lists. The runner starts headless on the
// software device around a one-room game with one instance and one 8 x 8
// sprite. An input is a run of calls:
//
//   [pick low][pick high][argument count] then one byte per argument
//
// `pick` chooses one of the built-ins named by kFamilies (modulo their
// number), the count is taken modulo 17, and each argument byte chooses a value:
// numbers at the edges (NaN, infinities, -0, huge, negative), strings, arrays,
// structs, references of each graphics kind, or one of the last results of
// this input (so a surface, particle system or curve made by one call is used,
// destroyed and used again by the next). Crashes, sanitizer reports and hangs
// are what this looks for; a run-time error is the script's exception and
// ends only its call. One allocation above 600 MB returns null instead of
// taking the machine down. The world carries over between inputs.
//
// VDK_FUZZ_TRACE=1 prints each call before it runs; VDK_FUZZ_LIST=1 lists
// the chosen built-ins with their picks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/array.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "objects/instance_life.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "runner/command_line.h"
#include "runner/error_report.h"
#include "runner/header_chunk.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "support/attack_game.h"
#include "support/one_instance_game.h"

namespace {

// Name prefixes of the built-ins under attack, and a few helpers they need
// (buffers for the surface transfers).
constexpr const char* kFamilies[] = {
    "draw_",         "surface_",        "sprite_",       "part_",       "particle_",         "font_",
    "texture_",      "texturegroup_",   "vertex_",       "gpu_",        "matrix_",           "shader_",
    "shaders_",      "fx_",             "effect_",       "sequence_",   "layer_sequence_",   "animcurve_",
    "skeleton_",     "vector_",         "colour_",       "color_",      "make_colo",         "merge_colo",
    "buffer_get_surface", "buffer_set_surface", "application_surface",
};

// Helpers named whole: buffers for the surface transfers, and the struct and
// array writes that reach the setters behind sequences, tracks, keyframes
// and curves.
constexpr const char* kHelpers[] = {"buffer_create", "buffer_delete", "variable_struct_set", "variable_struct_get",
                                    "struct_set", "struct_get", "array_push"};

// Built-ins of those families that would act on the machine.
constexpr const char* kSkipped[] = {"sprite_save_strip_gif"};

constexpr int kSlots = 10;
constexpr int kMaxCalls = 64;
constexpr int kMaxArgs = 16;  // draw_sprite_general takes 16

std::vector<int32_t> g_chosen;  // indices into the built-in table
std::vector<RValue> g_values;
RValue g_slots[kSlots];
int g_nextSlot = 0;
QZObjectBase* g_keeper = nullptr;
int32_t g_selfId = kOneInstanceId;
bool g_trace = false;

bool Chosen(const char* name) {
  for (const char* skip : kSkipped) {
    if (std::strcmp(name, skip) == 0) return false;
  }
  for (const char* helper : kHelpers) {
    if (std::strcmp(name, helper) == 0) return true;
  }
  for (const char* family : kFamilies) {
    if (std::strncmp(name, family, std::strlen(family)) == 0) return true;
  }
  return false;
}

RValue Number(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

RValue Ref(int32_t kind, int32_t index) {
  RValue v{};
  v.i64 = int64_t((uint64_t(uint32_t(kind)) << 32) | uint32_t(index));
  v.kind = kValueRef;
  return v;
}

RValue Reals(std::initializer_list<double> reals) {
  RValue v{};
  std::vector<double> items(reals);
  Array_SetReals(&v, int32_t(items.size()), items.data());
  return v;
}

void BuildValues() {
  for (double d : {0.0, 1.0, 2.0, 3.0, -1.0, 4.0, 8.0, 0.5, -0.0, -7.5, 64.0, 255.0, 1e6, 1e9, 1e18, 1e300, -1e9,
                   2147483647.0, -2147483648.0, 4294967296.0, 16777216.0, 9.5e15}) {
    g_values.push_back(Number(d));
  }
  g_values.push_back(Number(__builtin_nan("")));
  g_values.push_back(Number(__builtin_inf()));
  g_values.push_back(Number(-__builtin_inf()));
  RValue i64{};
  RValue_FromInt64(&i64, INT64_MIN);
  g_values.push_back(i64);
  RValue i64max{};
  RValue_FromInt64(&i64max, INT64_MAX);
  g_values.push_back(i64max);
  RValue i32{};
  RValue_FromInt32(&i32, 2);
  g_values.push_back(i32);
  RValue yes{};
  RValue_FromBool(&yes, true);
  g_values.push_back(yes);
  RValue undefined{};
  undefined.kind = kValueUndefined;
  g_values.push_back(undefined);
  RValue null{};
  null.kind = kValuePtr;
  g_values.push_back(null);
  for (const char* s : {"", "abc", "3", "x.png", "\xff\xc0\x80", "%s%n", "spr_attack", "NaN", "tracks", "keyframes",
                        "channels", "points", "length", "value", "type", "channel", "frame", "iterations",
                        "interpolation", "loopmode", "playbackSpeed", "messageEventKeyframes", "events", "keyframeStore",
                        "curve", "posx", "x", "y", "name", "sequence", "subject", "mask", "spriteIndex",
                        "imageIndex", "traits", "visible"}) {
    RValue v{};
    RValue_CreateString(&v, s);
    g_values.push_back(v);
  }
  RValue longText{};
  RValue_CreateString(&longText, std::string(5000, 'w').c_str());
  g_values.push_back(longText);
  g_values.push_back(Reals({}));
  g_values.push_back(Reals({0, 1, 2, 3}));
  g_values.push_back(Reals({1e300, -1, __builtin_nan("")}));
  RValue nested = Reals({0});
  RValue inner = Reals({4, 4});
  Array_SetElement(&nested, &inner, nullptr, 0);
  RValue_Free(&inner);
  g_values.push_back(nested);
  RValue empty{};
  RValue_NewStruct(&empty);
  g_values.push_back(empty);
  RValue fields{};
  RValue_NewStruct(&fields);
  fields.obj->AddReal("x", 1.0);
  fields.obj->AddReal("value", __builtin_nan(""));
  fields.obj->AddString("name", "a");
  g_values.push_back(fields);
  for (int32_t kind : {kRefSprite, kRefFont, kRefShader, kRefSequence, kRefAnimCurve, kRefParticleSystemResource,
                       kRefParticleSystemInstance, kRefParticleEmitter, kRefParticleType, kRefBuffer,
                       kRefVertexBuffer, kRefVertexFormat, kRefSurface, kRefInstance}) {
    g_values.push_back(Ref(kind, 0));
    g_values.push_back(Ref(kind, 1));
  }
  g_values.push_back(Ref(kRefSurface, -1));
  g_values.push_back(Ref(kRefInstance, kOneInstanceId));
  for (size_t i = 0; i < g_values.size(); ++i) g_keeper->AddRValue(("v" + std::to_string(i)).c_str(), &g_values[i]);
}

bool Start() {
  char folder[] = "/tmp/vdk_gfx_fuzz_XXXXXX";
  attackgame::Start(folder, "vdk_gfx_attack");
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    if (Chosen(g_BuiltinFunctions[i].name)) g_chosen.push_back(i);
  }
  RValue keeper{};
  RValue_NewStruct(&keeper);
  g_keeper = keeper.obj;
  GC_AddRoot(g_keeper);
  BuildValues();
  for (RValue& slot : g_slots) slot.kind = kValueUndefined;
  g_trace = std::getenv("VDK_FUZZ_TRACE") != nullptr;
  if (std::getenv("VDK_FUZZ_LIST") != nullptr) {
    for (size_t i = 0; i < g_chosen.size(); ++i) std::printf("%zu %s\n", i, g_BuiltinFunctions[g_chosen[i]].name);
    for (size_t i = 0; i < g_values.size(); ++i) {
      std::printf("#%zu kind %u %.17g\n", i, unsigned(g_values[i].kind & kKindWordMask),
                  (g_values[i].kind & kKindWordMask) == kValueNumber ? g_values[i].real : 0.0);
    }
  }
  return true;
}

CInstance* Self() {
  CInstance* self = Instance_FindById(g_selfId);
  if (self != nullptr && (self->instFlags & kInstFlagsGone) == 0) return self;
  self = Instance_CreateDepth(0, 16.0f, 16.0f, 0.0f, nullptr, nullptr);
  if (self == nullptr) std::abort();
  g_selfId = self->id;
  return self;
}

const RValue& Argument(uint8_t byte) {
  if (byte < g_values.size()) return g_values[byte];
  return g_slots[(byte - g_values.size()) % kSlots];
}

void Call(int32_t index, const uint8_t* argBytes, int32_t argc) {
  const int32_t registered = g_BuiltinFunctions[index].argumentCount;
  RValue undefined{};
  undefined.kind = kValueUndefined;
  const int32_t room = argc > registered ? argc : registered;
  std::vector<RValue> args(size_t(room > kMaxArgs ? room : kMaxArgs), undefined);
  if (g_trace) {
    std::fprintf(stderr, "call %s(", g_BuiltinFunctions[index].name);
    for (int32_t i = 0; i < argc; ++i) std::fprintf(stderr, "%s#%u", i ? ", " : "", argBytes[i]);
    std::fprintf(stderr, ")\n");
  }
  for (int32_t i = 0; i < argc; ++i) RValue_CopyConstruct(&args[i], &Argument(argBytes[i]));
  RValue result{};
  result.kind = kValueUndefined;
  CInstance* self = Self();
  BuiltinFunction* saved = g_pCurrentBuiltin;
  g_pCurrentBuiltin = &g_BuiltinFunctions[index];
  try {
    g_BuiltinFunctions[index].routine(result, self, self, argc, args.data());
  } catch (const QZVDKException&) {
  }
  g_pCurrentBuiltin = saved;
  for (int32_t i = 0; i < argc; ++i) RValue_Free(&args[i]);
  RValue& slot = g_slots[g_nextSlot];
  RValue_Free(&slot);
  slot = result;
  g_keeper->AddRValue(("slot" + std::to_string(g_nextSlot)).c_str(), &slot);
  g_nextSlot = (g_nextSlot + 1) % kSlots;
}

void ClearSlots() {
  for (int i = 0; i < kSlots; ++i) {
    RValue_Free(&g_slots[i]);
    g_slots[i].kind = kValueUndefined;
    g_keeper->AddRValue(("slot" + std::to_string(i)).c_str(), &g_slots[i]);
  }
  g_nextSlot = 0;
}

}  // namespace

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=600:detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  Error_EnterTry();
  size_t at = 0;
  for (int calls = 0; calls < kMaxCalls && at + 3 <= size; ++calls) {
    const int32_t index = g_chosen[size_t(data[at] | (data[at + 1] << 8)) % g_chosen.size()];
    const int32_t argc = data[at + 2] % (kMaxArgs + 1);
    at += 3;
    if (at + size_t(argc) > size) break;
    Call(index, data + at, argc);
    at += size_t(argc);
  }
  ClearSlots();
  Run_ProcessPendingChanges();
  Error_LeaveTry();
  return 0;
}
