// GPU-state built-ins over the render-state manager.
#include "gfx/gpu_state_builtins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/console.h"
#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "gfx/gpu_texture.h"
#include "gfx/light.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"

namespace {

// Hooks behind GpuState_QueueDebugMessage. They live here as one shared copy that
// GpuState_SetDebugHooks replaces whole, and a null addMessage turns message queueing into a
// no-op.
GpuStateDebugHooks g_hooks;

// Debugger message category of engine notices about graphics resources.
constexpr int32_t kDebugCategoryGraphics = 4;
// The anisotropy the device accepts.
constexpr int32_t kMaxAnisoMin = 1;
// Both ends are allowed: ReadSamplerValue accepts 1 and 16 and rejects 0 and 17. The console text
// there spells the two limits out, so it has to change along with these constants.
constexpr int32_t kMaxAnisoMax = 16;

// Short name for the shared manager. The built-ins keep no copy of a state, so a getter reports
// whatever was stored last, by whichever built-in wrote it.
RenderStateManager& RS() { return RenderState(); }

// The manager stores 32-bit words, so float states such as the fog range travel as their bit
// pattern: 1.0f becomes 0x3F800000. A plain cast would give the word 1 instead, and memcpy avoids
// the undefined behaviour of reading a float through an integer pointer.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Inverse of FloatBits: 0x3F800000 reads back as 1.0f. Use it only on words written through
// FloatBits; an integer state decoded this way gives a meaningless number.
float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Replaces whatever the result held with a number. The old value is released first, because
// overwriting a string or array reference would lose it. That also makes repeated calls on one
// result fine, which the setters and gpu_get_state rely on when they store -1 early and a real
// value later.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  result.flags = 0;
  RValue_FromReal(&result, d);
}

// Returns several numbers to the script as a fresh array, in the order of the list. The new array
// is handed to the result, which holds it from then on.
void SetRealArray(RValue& result, std::initializer_list<double> values) {
  RefCountedArray* a = Array_Create();
  const int32_t n = int32_t(values.size());
  a->items = static_cast<RValue*>(MEM_ALLOC(size_t(n) * sizeof(RValue), true));
  // If the element block can't be allocated, length and capacity are left as Array_Create set
  // them, so the length never claims elements that don't exist.
  if (a->items != nullptr) {
    a->length = a->capacity = n;
    int32_t i = 0;
    for (double v : values) RValue_FromReal(&a->items[i++], v);
  }
  // The old value has to be released before arr is overwritten, since the field would otherwise
  // lose its only link to it. The kind is set together with arr so that the result is read as an
  // array.
  RValue_Free(&result);
  result.arr = a;
  result.flags = 0;
  result.kind = kValueArray;
}

// The elements of a single array argument holding at least `minimum` values
// (exactly `minimum` when `exact`), or null.
RValue* ArrayArg(RValue* args, int32_t minimum, bool exact) {
  // The kind is masked before the comparison, so bits outside kKindWordMask don't hide an array.
  // The pointer returned is borrowed from the script's array: it is only for reading during the
  // call and must not be freed.
  const RValue& v = args[0];
  if ((v.kind & kKindWordMask) != kValueArray || v.arr == nullptr) return nullptr;
  const int32_t n = v.arr->length;
  // With a minimum of 2 and exact false, an array of 3 passes and its third element is ignored;
  // with exact true it is refused.
  if (exact ? n != minimum : n < minimum) return nullptr;
  return v.arr->items;
}

// The values of a built-in that takes either n separate arguments or one array
// of them: the argument array, the array's elements, or null after raising
// countError / arrayError.
RValue* ValuesOf(int32_t argc, RValue* args, int32_t n, bool exact, const char* countError,
                 const char* arrayError) {
  // For n = 4, one or four arguments go on from here, while 0, 2, 3 or 5 raise countError. A null
  // return means the error has been raised already, so callers just leave.
  if (argc != 1 && argc != n) {
    Error_RaiseText(countError);
    return nullptr;
  }
  // Separate arguments and array elements are both consecutive RValues, so callers read either
  // with the same Arg_Get calls and indices 0 to n-1. This test comes before the array case, so
  // the helper suits n above 1; with n = 1 a lone array would be passed on unopened.
  if (argc == n) return args;
  RValue* items = ArrayArg(args, n, exact);
  if (items == nullptr) Error_RaiseText(arrayError);
  return items;
}

// ---------------------------------------------------------------------------
// Render-state getters and setters
// ---------------------------------------------------------------------------

struct StateGetter {
  const char* name;
  uint32_t state;
  // For the on/off states any nonzero word reads as 1, so a switch stored as 2 still reads back as
  // 1.
  bool asBool;  // 1/0 rather than the stored word
  const char* error;
};

// One row per argument-free getter. The row index becomes the template argument of
// F_GpuGetRenderState, so adding a row is enough to create and register another getter. The table
// must stay constexpr because its size feeds an integer sequence.
constexpr StateGetter kStateGetters[] = {
    {"gpu_get_alphatestenable", RS_ALPHATESTENABLE, true, "gpu_get_alphatestenable() - shouldn't take any arguments"},
    {"gpu_get_alphatestref", RS_ALPHAREF, false, "gpu_get_alphatestref() - shouldn't take any arguments"},
    {"gpu_get_blendenable", RS_ALPHABLENDENABLE, true, "gpu_get_blendenable() - shouldn't take any arguments"},
    {"gpu_get_blendmode_src", RS_SRCBLEND, false, "gpu_get_blendmode_src() - shouldn't take any arguments"},
    {"gpu_get_blendmode_dest", RS_DESTBLEND, false, "gpu_get_blendmode_dest() - shouldn't take any arguments"},
    {"gpu_get_blendmode_srcalpha", RS_SRCBLENDALPHA, false,
     "gpu_get_blendmode_srcalpha() - shouldn't take any arguments"},
    {"gpu_get_blendmode_destalpha", RS_DESTBLENDALPHA, false,
     "gpu_get_blendmode_destalpha() - shouldn't take any arguments"},
    {"gpu_get_cullmode", RS_CULLMODE, false, "gpu_get_cullmode() - shouldn't take any arguments"},
    {"gpu_get_zfunc", RS_ZFUNC, false, "gpu_get_zfunc() - shouldn't take any arguments"},
    {"gpu_get_ztestenable", RS_ZTESTENABLE, true, "gpu_get_ztestenable() - shouldn't take any arguments"},
    {"gpu_get_zwriteenable", RS_ZWRITEENABLE, true, "gpu_get_zwriteenable() - shouldn't take any arguments"},
    {"gpu_get_stencil_enable", RS_STENCILENABLE, true, "gpu_get_stencil_enable() - shouldn't take any arguments"},
    {"gpu_get_stencil_func", RS_STENCILFUNC, false, "gpu_get_stencil_func() - shouldn't take any arguments"},
    {"gpu_get_stencil_ref", RS_STENCILREF, false, "gpu_get_stencil_ref() - shouldn't take any arguments"},
    {"gpu_get_stencil_read_mask", RS_STENCILMASK, false, "gpu_get_stencil_read_mask() - shouldn't take any arguments"},
    {"gpu_get_stencil_write_mask", RS_STENCILWRITEMASK, false,
     "gpu_get_stencil_write_mask() - shouldn't take any arguments"},
    {"gpu_get_stencil_fail", RS_STENCILFAIL, false, "gpu_get_stencil_fail() - shouldn't take any arguments"},
    {"gpu_get_stencil_depth_fail", RS_STENCILZFAIL, false,
     "gpu_get_stencil_depth_fail() - shouldn't take any arguments"},
    {"gpu_get_stencil_pass", RS_STENCILPASS, false, "gpu_get_stencil_pass() - shouldn't take any arguments"},
};
constexpr int kStateGetterCount = int(sizeof kStateGetters / sizeof kStateGetters[0]);

// A built-in routine receives no user data, so it can't be told at run time which state it serves.
// Instantiating it once per table row gives each script name its own function pointer with the row
// number baked in.
template <int N>
void F_GpuGetRenderState(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  const StateGetter& g = kStateGetters[N];
  // Unlike the setters, a getter doesn't leave after raising the error: if Error_RaiseText
  // returns, the state is still read and the result is filled.
  if (argc != 0) Error_RaiseText(g.error);
  const uint32_t v = RS().GetState(g.state);
  // The word converts as unsigned: a stencil mask stored from -1 reads back as 4294967295, not -1.
  SetReal(result, g.asBool ? (v != 0 ? 1.0 : 0.0) : double(v));
}

// How F_GpuSetRenderState turns the script argument into the stored word. The last two share one
// range and differ only in the error text raised outside it.
enum class SetterValue {
  kBool,       // stored 1/0
  kInt,        // int32 stored unchanged
  kCmpFunc,    // int32 1..8, a comparison function
  kStencilOp,  // int32 1..8, a stencil operation
};

struct StateSetter {
  const char* name;
  uint32_t state;
  SetterValue value;
  const char* error;
};

// One row per single-argument setter, expanded like the getter table. The value column decides the
// conversion, so a row whose state takes an enumeration needs kCmpFunc or kStencilOp to be range
// checked; kInt rows store whatever integer they get.
constexpr StateSetter kStateSetters[] = {
    {"gpu_set_alphatestenable", RS_ALPHATESTENABLE, SetterValue::kBool,
     "gpu_set_alphatestenable() - wrong number of parameters (takes a single true/false parameter)"},
    {"gpu_set_alphatestref", RS_ALPHAREF, SetterValue::kInt,
     "gpu_set_alphatestref() - wrong number of parameters (takes a single alpha value (0-255) parameter)"},
    {"gpu_set_blendenable", RS_ALPHABLENDENABLE, SetterValue::kInt,
     "gpu_set_blendenable() - wrong number of parameters (takes a single true/false parameter)"},
    {"gpu_set_cullmode", RS_CULLMODE, SetterValue::kInt, "gpu_set_cullmode() - should be passed a single parameter"},
    {"gpu_set_zfunc", RS_ZFUNC, SetterValue::kInt, "gpu_set_zfunc() - should be passed a single parameter"},
    {"gpu_set_ztestenable", RS_ZTESTENABLE, SetterValue::kInt,
     "gpu_set_ztestenable() - wrong number of parameters (takes a single true/false parameter)"},
    {"gpu_set_zwriteenable", RS_ZWRITEENABLE, SetterValue::kBool,
     "gpu_set_zwriteenable() - wrong number of parameters (takes a single true/false parameter)"},
    {"gpu_set_stencil_enable", RS_STENCILENABLE, SetterValue::kBool,
     "gpu_set_stencil_enable() - should be passed a single parameter"},
    {"gpu_set_stencil_ref", RS_STENCILREF, SetterValue::kInt,
     "gpu_set_stencil_ref() - should be given a single parameter"},
    {"gpu_set_stencil_read_mask", RS_STENCILMASK, SetterValue::kInt,
     "gpu_set_stencil_read_mask() - should be given a single parameter"},
    {"gpu_set_stencil_write_mask", RS_STENCILWRITEMASK, SetterValue::kInt,
     "gpu_set_stencil_write_mask() - should be given a single parameter"},
    {"gpu_set_stencil_func", RS_STENCILFUNC, SetterValue::kCmpFunc,
     "gpu_set_stencil_func() - should be given a single parameter"},
    {"gpu_set_stencil_fail", RS_STENCILFAIL, SetterValue::kStencilOp,
     "gpu_set_stencil_fail() - should be passed a single parameter"},
    {"gpu_set_stencil_depth_fail", RS_STENCILZFAIL, SetterValue::kStencilOp,
     "gpu_set_stencil_depth_fail() - should be passed a single parameter"},
    {"gpu_set_stencil_pass", RS_STENCILPASS, SetterValue::kStencilOp,
     "gpu_set_stencil_pass() - should be passed a single parameter"},
};
constexpr int kStateSetterCount = int(sizeof kStateSetters / sizeof kStateSetters[0]);

// Comparison functions and stencil operations both number 1..8.
constexpr int32_t kEnumFirst = 1;
// Both ends are valid, so 1 and 8 are stored while 0 and 9 raise an error. F_GpuSetRenderState
// shares this one pair for both enumerations.
constexpr int32_t kEnumLast = 8;

// Instantiated once per row of kStateSetters. It converts the argument according to the row's
// value column, checks enumerations, and touches the manager only after that has passed, so a
// refused call leaves the state as it was.
template <int N>
void F_GpuSetRenderState(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const StateSetter& s = kStateSetters[N];
  // Stored first so that each way out, early or not, leaves a defined result. Setters have nothing
  // to report, so -1 is also what a successful call returns.
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText(s.error);
    return;
  }
  uint32_t value;
  if (s.value == SetterValue::kBool) {
    value = Arg_GetBool(args, 0) ? 1 : 0;
  } else {
    const int32_t v = Arg_GetInt32(args, 0);
    if ((s.value == SetterValue::kCmpFunc || s.value == SetterValue::kStencilOp) && (v < kEnumFirst || v > kEnumLast)) {
      Error_RaiseText(s.value == SetterValue::kCmpFunc
                          ? "Invalid argument cmp_func - should be one of the cmpfunc_* constants"
                          : "Invalid argument stencil_op - should be one of the stencilop_* constants");
      return;
    }
    // The conversion to unsigned keeps the bit pattern: -1 becomes 0xFFFFFFFF, a mask with all
    // bits set.
    value = uint32_t(v);
  }
  RS().SetState(s.state, value);
}

// Folds over the table's row numbers with the comma operator, which registers the rows from first
// to last. The routines take no arguments, hence the count of 0.
template <int... N>
void AddStateGetters(std::integer_sequence<int, N...>) {
  (Function_Add(kStateGetters[N].name, F_GpuGetRenderState<N>, 0, 1), ...);
}
// The same expansion for the setters, registered with one argument each.
template <int... N>
void AddStateSetters(std::integer_sequence<int, N...>) {
  (Function_Add(kStateSetters[N].name, F_GpuSetRenderState<N>, 1, 1), ...);
}

// ---------------------------------------------------------------------------
// Blend modes and equations
// ---------------------------------------------------------------------------

// Blend factors (device numbering) the modes use.
constexpr uint32_t kBlendZero = 1, kBlendOne = 2, kBlendSrcAlpha = 5, kBlendInvSrcColour = 4,
                   kBlendInvSrcAlpha = 6;

// Script blend equation (1 add, 2 max, 3 subtract, 4 min, 5 reverse subtract)
// to state equation (0 add, 1 subtract, 2 reverse subtract, 3 min, 4 max).
uint32_t EquationToState(int32_t script) {
  // Scripts and the manager number the equations differently. Script 3 (subtract) is stored as 1
  // and script 2 (max) as 4. Numbers outside 1..5 fall back to add rather than raising an error.
  switch (script) {
    case 2: return 4;
    case 3: return 1;
    case 4: return 3;
    case 5: return 2;
    default: return 0;
  }
}

// Inverse of EquationToState for the five known equations, so script 3 is stored as 1 and read
// back as 3. Change both switches together. A word outside 0..4 reads as 1, add.
int32_t EquationToScript(uint32_t state) {
  switch (state) {
    case 1: return 3;
    case 2: return 5;
    case 3: return 4;
    case 4: return 2;
    default: return 1;
  }
}

// Writes the four factors and the separate-alpha switch as one unit, so that no factor is left
// over from an earlier mode. Callers without separate alpha pass the colour pair twice and 0. The
// blend equations aren't touched here.
void SetBlendFactors(uint32_t src, uint32_t dest, uint32_t srcAlpha, uint32_t destAlpha, uint32_t separate) {
  RenderStateManager& m = RS();
  m.SetState(RS_SRCBLEND, src);
  m.SetState(RS_DESTBLEND, dest);
  m.SetState(RS_SRCBLENDALPHA, srcAlpha);
  m.SetState(RS_DESTBLENDALPHA, destAlpha);
  m.SetState(RS_SEPARATEALPHABLENDENABLE, separate);
}

void F_GpuSetBlendmode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText("gpu_set_blendmode() - should be passed a single parameter");
    return;
  }
  // Script modes: 0 normal, 1 additive, 2 maximum, 3 subtractive, 4 minimum,
  // 5 reverse subtractive.
  uint32_t src = kBlendSrcAlpha, dest = kBlendInvSrcAlpha, equation = 0;
  // The switch changes only what differs from normal blending. Mode 1 keeps source 5 and replaces
  // destination 6 by 2; mode 4 uses 2 and 2 with equation 3, the manager's number for min.
  // Unlisted modes behave like 0.
  switch (Arg_GetInt32(args, 0)) {
    case 1: dest = kBlendOne; break;
    case 2: dest = kBlendInvSrcColour; break;
    case 3: src = kBlendZero; dest = kBlendInvSrcColour; break;
    case 4: src = kBlendOne; dest = kBlendOne; equation = 3; break;
    case 5: dest = kBlendOne; equation = 2; break;
    default: break;
  }
  // The same pair goes to colour and alpha, which is what F_GpuGetBlendmode looks for when it
  // recognises a mode.
  SetBlendFactors(src, dest, src, dest, 0);
  // Written for each mode, including those with equation 0, so that a max or min left by an
  // earlier call doesn't carry over into a normal or additive mode.
  RS().SetState(RS_BLENDOP, equation);
  RS().SetState(RS_BLENDOPALPHA, equation);
}

void F_GpuGetBlendmode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_blendmode() - shouldn't take any arguments");
  const RenderStateManager& m = RS();
  const uint32_t src = m.GetState(RS_SRCBLEND), dest = m.GetState(RS_DESTBLEND);
  // Stays -1 when the stored factors match none of the plain modes, for example after
  // gpu_set_blendmode_ext(2, 1).
  double mode = -1;
  // Only a pair shared by colour and alpha is one of the plain modes; the
  // equations are left out on purpose, so modes 4 and 5 read back as -1 or 1.
  if (src == m.GetState(RS_SRCBLENDALPHA) && dest == m.GetState(RS_DESTBLENDALPHA)) {
    if (src == kBlendSrcAlpha && dest == kBlendInvSrcAlpha) mode = 0;
    else if (src == kBlendSrcAlpha && dest == kBlendOne) mode = 1;
    else if (src == kBlendSrcAlpha && dest == kBlendInvSrcColour) mode = 2;
    else if (src == kBlendZero && dest == kBlendInvSrcColour) mode = 3;
  }
  SetReal(result, mode);
}

void F_GpuSetBlendmodeExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  RValue* v = ValuesOf(argc, args, 2, false, "gpu_set_blendmode_ext() - should be passed two parameters",
                       "gpu_set_blendmode_ext() - invalid array (must be 2 values)");
  // ValuesOf has raised the error by now, so leaving quietly is enough and the factors stay as
  // they were.
  if (v == nullptr) return;
  // The factors are stored as given, in device numbering and without a range check. Only factors
  // change: an equation chosen earlier stays in force, unlike with F_GpuSetBlendmode, which resets
  // it.
  const uint32_t src = uint32_t(Arg_GetInt32(v, 0)), dest = uint32_t(Arg_GetInt32(v, 1));
  SetBlendFactors(src, dest, src, dest, 0);
}

void F_GpuSetBlendmodeExtSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  RValue* v = ValuesOf(argc, args, 4, true, "gpu_set_blendmode_ext_sepalpha() - should be passed four parameters",
                       "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)");
  if (v == nullptr) return;
  // Order is source, destination, alpha source, alpha destination. The final 1 turns separate
  // alpha on, so (5, 6, 2, 2) blends colour with 5 and 6 and alpha with 2 and 2.
  SetBlendFactors(uint32_t(Arg_GetInt32(v, 0)), uint32_t(Arg_GetInt32(v, 1)), uint32_t(Arg_GetInt32(v, 2)),
                  uint32_t(Arg_GetInt32(v, 3)), 1);
}

void F_GpuGetBlendmodeExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_blendmode_ext() - shouldn't take any arguments");
  // Reports the colour pair only. After a separate-alpha setter the alpha pair may differ and has
  // to be read with the sepalpha getter.
  SetRealArray(result, {double(RS().GetState(RS_SRCBLEND)), double(RS().GetState(RS_DESTBLEND))});
}

void F_GpuGetBlendmodeExtSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_blendmode_ext_sepalpha() - shouldn't take any arguments");
  const RenderStateManager& m = RS();
  // Same order as the arguments of the matching setter, so the array can be passed straight back
  // to it. The separate-alpha switch isn't part of the array.
  SetRealArray(result, {double(m.GetState(RS_SRCBLEND)), double(m.GetState(RS_DESTBLEND)),
                        double(m.GetState(RS_SRCBLENDALPHA)), double(m.GetState(RS_DESTBLENDALPHA))});
}

void F_GpuSetBlendequation(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText("gpu_set_blendequation() - should be passed a single parameter");
    return;
  }
  // Colour and alpha get the same equation and separate alpha is turned off. The switch is shared
  // with the factor setters, so whichever blend call that writes it comes last decides it.
  const uint32_t equation = EquationToState(Arg_GetInt32(args, 0));
  RS().SetState(RS_BLENDOP, equation);
  RS().SetState(RS_BLENDOPALPHA, equation);
  RS().SetState(RS_SEPARATEALPHABLENDENABLE, 0);
}

void F_GpuSetBlendequationSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 2) {
    Error_RaiseText("gpu_set_blendequation() - should be passed two parameters");
    return;
  }
  // Each argument is translated on its own: (1, 3) stores 0 for colour and 1 for alpha. Separate
  // alpha is then turned on so that the two may differ.
  const uint32_t colour = EquationToState(Arg_GetInt32(args, 0));
  const uint32_t alpha = EquationToState(Arg_GetInt32(args, 1));
  RS().SetState(RS_BLENDOP, colour);
  RS().SetState(RS_BLENDOPALPHA, alpha);
  RS().SetState(RS_SEPARATEALPHABLENDENABLE, 1);
}

void F_GpuGetBlendequation(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_blendequation() - shouldn't take any arguments");
  // Only the colour equation is reported; the alpha one may differ after the sepalpha setter. The
  // stored word is translated back to script numbering first.
  SetReal(result, EquationToScript(RS().GetState(RS_BLENDOP)));
}

void F_GpuGetBlendequationSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_blendequation_sepalpha() - shouldn't take any arguments");
  SetRealArray(result, {double(EquationToScript(RS().GetState(RS_BLENDOP))),
                        double(EquationToScript(RS().GetState(RS_BLENDOPALPHA)))});
}

// ---------------------------------------------------------------------------
// Colour write, fog, depth, culling, scissor, the state stack
// ---------------------------------------------------------------------------

// Colour write mask bits.
constexpr uint32_t kWriteRed = 1, kWriteGreen = 2, kWriteBlue = 4, kWriteAlpha = 8;

void F_GpuSetColourwriteenable(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  RValue* v = ValuesOf(argc, args, 4, true, "gpu_set_colourwriteenable() - should be passed four parameters",
                       "gpu_set_colourwriteenable() - invalid array (must be 4 values)");
  if (v == nullptr) return;
  // The mask is built from zero, so a channel whose value is 0 is switched off rather than kept.
  // The arguments 1, 0, 1, 0 give 1 | 4 = 5, which writes red and blue only.
  uint32_t mask = 0;
  if (Arg_GetInt32(v, 0) != 0) mask |= kWriteRed;
  if (Arg_GetInt32(v, 1) != 0) mask |= kWriteGreen;
  if (Arg_GetInt32(v, 2) != 0) mask |= kWriteBlue;
  if (Arg_GetInt32(v, 3) != 0) mask |= kWriteAlpha;
  RS().SetState(RS_COLORWRITEENABLE, mask);
}

void F_GpuGetColourwriteenable(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_colorwriteenable_r() - shouldn't take any arguments");
  const uint32_t mask = RS().GetState(RS_COLORWRITEENABLE);
  // Unpacks the mask in the setter's argument order: a mask of 5 returns 1, 0, 1, 0.
  auto bit = [mask](uint32_t b) { return (mask & b) != 0 ? 1.0 : 0.0; };
  SetRealArray(result, {bit(kWriteRed), bit(kWriteGreen), bit(kWriteBlue), bit(kWriteAlpha)});
}

void F_GpuSetFog(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  RValue* v = ValuesOf(argc, args, 4, true,
                       "gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))",
                       "gpu_set_fog() - invalid array (must be 4 values)");
  if (v == nullptr) return;
  const int32_t enable = Arg_GetInt32(v, 0);
  RS().SetState(RS_FOGENABLE, uint32_t(enable));
  // Switching fog off keeps the last colour and range for the next switch on.
  if (enable == 0) return;
  // The script's top byte is dropped and replaced by 0xFF, so the fog colour is stored with full
  // alpha. A colour of 255 becomes 0xFF0000FF.
  RS().SetState(RS_FOGCOLOR, (uint32_t(Arg_GetInt32(v, 1)) & 0xFFFFFFu) | 0xFF000000u);
  // Start and end are stored as float bits; F_GpuGetFog and the isFloat rows of kRenderStateKeys
  // decode them, so all three must agree on the format.
  RS().SetState(RS_FOGSTART, FloatBits(Arg_GetFloat(v, 2)));
  RS().SetState(RS_FOGEND, FloatBits(Arg_GetFloat(v, 3)));
}

void F_GpuGetFog(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  const RenderStateManager& m = RS();
  // Same order as gpu_set_fog takes them. The colour comes back with the alpha byte added by the
  // setter, so 255 reads as 4278190335. Start and end are the last ones stored, even while fog is
  // off.
  SetRealArray(result, {m.GetState(RS_FOGENABLE) != 0 ? 1.0 : 0.0, double(m.GetState(RS_FOGCOLOR)),
                        double(BitsFloat(m.GetState(RS_FOGSTART))), double(BitsFloat(m.GetState(RS_FOGEND)))});
}

void F_GpuSetDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText("gpu_set_depth() - wrong number of parameters (takes a single numeric parameter)");
    return;
  }
  // The script's double is narrowed to float here, so a depth with more digits than a float holds
  // may read back slightly different.
  GR_SetDepthUnclamped(float(Arg_GetReal(args, 0)));
}

void F_GpuGetDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_depth() - shouldn't take any arguments");
  SetReal(result, GR_GetDepth());
}

void F_GpuSetSpriteCull(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText("gpu_set_sprite_cull() - should be given a single parameter");
    return;
  }
  // The renderer's flag means the opposite of the script's: true from the script asks for culling,
  // so "off" is false. F_GpuGetSpriteCull inverts it again on the way back.
  GR_SetSpriteCullingOff(!Arg_GetBool(args, 0));
}

void F_GpuGetSpriteCull(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  if (argc != 0) Error_RaiseText("gpu_get_sprite_cull() - shouldn't take any arguments");
  SetReal(result, GR_SpriteCullingOff() ? 0.0 : 1.0);
}

void F_GpuSetScissor(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Vertices already queued were meant for the old rectangle.
  VertexBuilder_Flush();
  // Four separate numbers set the rectangle directly. Otherwise a single struct is accepted; any
  // other input returns without an error and keeps the old rectangle, though the queued vertices
  // have been flushed by then.
  if (argc == 4) {
    GR_D3D_SetScissor(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3));
    return;
  }
  if (argc != 1 || (args[0].kind & kKindWordMask) != kValueStruct || args[0].obj == nullptr) return;
  QZObjectBase* rect = args[0].obj;
  RValue* x = rect->FindMember("x");
  RValue* y = rect->FindMember("y");
  RValue* w = rect->FindMember("w");
  RValue* h = rect->FindMember("h");
  // All four members must exist before anything is set, so a struct lacking one of them never
  // produces a half-updated rectangle.
  if (x == nullptr || y == nullptr || w == nullptr || h == nullptr) return;
  GR_D3D_SetScissor(RValue_ToInt32(x), RValue_ToInt32(y), RValue_ToInt32(w), RValue_ToInt32(h));
}

void F_GpuGetScissor(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  int x = 0, y = 0, w = 0, h = 0;
  GR_D3D_GetScissor(&x, &y, &w, &h);
  // The struct is built directly in the result, so the old value goes first. Its object pointer
  // may be read only after RValue_NewStruct has filled it in. The member names match those
  // F_GpuSetScissor looks up, so the struct can be handed back to it unchanged.
  RValue_Free(&result);
  result.flags = 0;
  RValue_NewStruct(&result);
  Struct_InitGeneric(&result);
  QZObjectBase* rect = result.obj;
  rect->AddReal("x", x);
  rect->AddReal("y", y);
  rect->AddReal("w", w);
  rect->AddReal("h", h);
}

// Saves the current states on the manager's own stack. No result is written, here or in the pop.
void F_GpuPushState(RValue&, CInstance*, CInstance*, int32_t, RValue*) { RS().PushState(); }

// Textures stay bound: scripts save and restore states, not what is drawn.
void F_GpuPopState(RValue&, CInstance*, CInstance*, int32_t, RValue*) { RS().PopState(false); }

// ---------------------------------------------------------------------------
// The state as a ds_map
// ---------------------------------------------------------------------------

struct RenderStateKey {
  const char* key;
  uint32_t state;
  // True when the stored word is a float's bit pattern. Both gpu_get_state and gpu_set_state use
  // it to choose the conversion, so a wrong flag spoils the value in both directions.
  bool isFloat;
};

// The order gpu_get_state adds them in.
constexpr RenderStateKey kRenderStateKeys[] = {
    {"blendenable", RS_ALPHABLENDENABLE, false},  {"ztestenable", RS_ZTESTENABLE, false},
    {"zfunc", RS_ZFUNC, false},                   {"zwriteenable", RS_ZWRITEENABLE, false},
    {"fogenable", RS_FOGENABLE, false},           {"fogcolor", RS_FOGCOLOR, false},
    {"fogstart", RS_FOGSTART, true},              {"fogend", RS_FOGEND, true},
    {"cullmode", RS_CULLMODE, false},             {"srcblend", RS_SRCBLEND, false},
    {"destblend", RS_DESTBLEND, false},           {"srcblendalpha", RS_SRCBLENDALPHA, false},
    {"destblendalpha", RS_DESTBLENDALPHA, false}, {"sepalphaenable", RS_SEPARATEALPHABLENDENABLE, false},
    {"colorwriteenable", RS_COLORWRITEENABLE, false}, {"alphatestenable", RS_ALPHATESTENABLE, false},
    {"alphatestref", RS_ALPHAREF, false},         {"alphatestfunc", RS_ALPHAFUNC, false},
    {"stencilenable", RS_STENCILENABLE, false},   {"stencilfunc", RS_STENCILFUNC, false},
    {"stencilref", RS_STENCILREF, false},         {"stencilreadmask", RS_STENCILMASK, false},
    {"stencilwritemask", RS_STENCILWRITEMASK, false}, {"stencilfail", RS_STENCILFAIL, false},
    {"stencilzfail", RS_STENCILZFAIL, false},     {"stencilpass", RS_STENCILPASS, false},
};

// Describes a sampler state that exists once per texture stage. In the map the key is followed by
// the stage number, as in "magfilter0" for stage 0.
struct SamplerKey {
  const char* key;
  uint32_t kind;
  bool isFloat;
};

// The order gpu_get_state adds them in and gpu_set_state tries them as prefixes.
constexpr SamplerKey kSamplerKeys[] = {
    {"magfilter", SS_MAGFILTER, false}, {"minfilter", SS_MINFILTER, false}, {"mipfilter", SS_MIPFILTER, false},
    {"addressu", SS_ADDRESSU, false},   {"addressv", SS_ADDRESSV, false},   {"mipmip", SS_MINMIP, true},
    {"maxmip", SS_MAXMIP, true},        {"mipbias", SS_MIPBIAS, true},      {"maxaniso", SS_MAXANISO, false},
    {"mipenable", SS_MIPENABLE, false},
};

// Longest sampler key with its stage number, terminator included.
constexpr size_t kSamplerKeyBytes = 256;

// A word as the number a script sees: 0x3F800000 gives 1.0 for a float state and 1065353216 for an
// integer one.
double StateNumber(uint32_t word, bool isFloat) { return isFloat ? double(BitsFloat(word)) : double(word); }

void F_GpuGetState(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetReal(result, -1);
  // The guard holds the ds lock until the function returns, so creating, looking up and filling
  // the map happen as one step for other code that takes the same lock.
  MutexGuard guard(Ds_Mutex());
  const int32_t index = DsMap_CreateWith(0, nullptr);
  CDS_Map* map = DsMap_Get(index);
  // The result still holds -1 here, so a script can tell a failed creation from a valid map index.
  if (map == nullptr) return;
  const RenderStateManager& m = RS();
  for (const RenderStateKey& k : kRenderStateKeys) {
    map->AddPair(k.key, StateNumber(m.GetState(k.state), k.isFloat), nullptr);
  }
  char key[kSamplerKeyBytes];
  for (const SamplerKey& k : kSamplerKeys) {
    for (uint32_t stage = 0; stage < kSamplerStageCount; stage++) {
      // Builds the prefix-plus-number form that SetStateFromEntry splits again: "addressu" and
      // stage 3 give "addressu3". The buffer is bounded by its own size, so a longer key would be
      // cut rather than overrun it.
      std::snprintf(key, sizeof key, "%s%u", k.key, stage);
      map->AddPair(key, StateNumber(m.GetSamplerState(stage, k.kind), k.isFloat), nullptr);
    }
  }
  // The index replaces -1 only once the map is complete. Nothing here destroys the map afterwards,
  // so the script has to do it when finished with it.
  SetReal(result, index);
}

// The stage number after a sampler key, read as C's atoi reads it (leading
// blanks, a sign, digits; nothing readable gives 0) but saturating instead of
// overflowing: any out-of-range stage is ignored by the manager anyway.
int64_t StageNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
  // The sign is consumed whichever it is and only a minus is remembered, so "+3" gives 3 and "-3"
  // gives -3. A second sign isn't a digit and ends the number at 0.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t n = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    // Digits stop being added once n reaches INT32_MAX. The largest value that can still grow is
    // 2147483646, which becomes at most 21474836469, well within 64 bits. The remaining digits are
    // skipped, and the result stays far above any stage number.
    if (n < INT32_MAX) n = n * 10 + (*text - '0');
  }
  return negative ? -n : n;
}

// Applies one map entry. Plain states must match the whole key and are tried first, then sampler
// keys as prefixes. A key that fits neither is ignored, so a map may carry other entries too. The
// value is passed as an argument list of one, hence index 0 in the Arg_Get calls.
void SetStateFromEntry(const char* key, RValue* value) {
  for (const RenderStateKey& k : kRenderStateKeys) {
    if (std::strcmp(key, k.key) == 0) {
      RS().SetState(k.state, k.isFloat ? FloatBits(Arg_GetFloat(value, 0)) : uint32_t(Arg_GetInt32(value, 0)));
      return;
    }
  }
  for (const SamplerKey& k : kSamplerKeys) {
    const size_t n = std::strlen(k.key);
    // No sampler key is the beginning of another, so the first prefix that matches is the only one
    // possible. A new key that extends an existing one would break this and would have to come
    // before it.
    if (std::strncmp(key, k.key, n) != 0) continue;
    // Parsing starts right after the prefix: "maxmip2" gives 2, and a bare "maxmip" gives 0 and so
    // sets the first stage.
    const int64_t stage = StageNumber(key + n);
    const uint32_t word = k.isFloat ? FloatBits(Arg_GetFloat(value, 0)) : uint32_t(Arg_GetInt32(value, 0));
    // The range is checked while the number is still a signed 64-bit value; after narrowing to 32
    // bits a huge or negative stage could look like a valid one.
    if (stage >= 0 && stage < kSamplerStageCount) RS().SetSamplerState(uint32_t(stage), k.kind, word);
    return;
  }
}

void F_GpuSetState(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText("gpu_set_state() - wrong number of arguments - should take ds_map");
    return;
  }
  // The lock is taken before the lookup and held through the whole walk, so code that takes the
  // same lock can't change or remove the map between the two.
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = DsMap_Get(Arg_GetHandle(args, 0, kRefDsMap, true));
  if (map == nullptr) {
    Error_RaiseText("gpu_set_state() - ds_map index is invalid");
    return;
  }
  // Only the states named in the map are written; the others keep their values, so a map with a
  // single entry changes a single state. The map itself is left as it is and stays usable for
  // later calls.
  for (DsMapNode* node = map->FirstNode(); node != nullptr; node = map->NextNode(node)) {
    const RValue& key = node->entry.key;
    // Keys may be of any kind, so those that aren't strings, or have no text, are skipped before
    // the text is compared.
    if ((key.kind & kKindWordMask) != kValueString || key.str == nullptr || key.str->text == nullptr) continue;
    SetStateFromEntry(key.str->text, &node->entry.value);
  }
}

// ---------------------------------------------------------------------------
// Flushes
// ---------------------------------------------------------------------------

void F_DrawFlush(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Submits what has been queued so far, without changing any state.
  VertexBuilder_Flush();
  SetReal(result, 0);
}

void F_DrawTextureFlush(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Queued vertices go out first, because they may still need the textures that are flushed next.
  VertexBuilder_Flush();
  GR_Texture_FlushAll(false);
  GpuState_QueueDebugMessage("Flushed all textures");
  SetReal(result, 0);
}

// ---------------------------------------------------------------------------
// Sampler states
// ---------------------------------------------------------------------------

enum class SamplerValue {
  kFilter,  // bool linear into both filters; reads 1 when magnification is linear
  kRepeat,  // bool repeat into both address modes (0 wraps); reads 1 when U wraps
  kInt,     // int32 stored unchanged
  kFloat,   // float, its bit pattern stored
  kAniso,   // int32 1..16
};

// Describes one sampler setting, which becomes four routines: set all stages, set one stage, read
// stage 0, read one stage. A null alias means the routine has a single name.
struct SamplerBuiltin {
  const char* setName;       // all stages
  const char* setAlias;      // second name, or null
  const char* setExtName;    // one stage
  const char* setExtAlias;
  const char* getName;       // stage 0
  const char* getAlias;
  const char* getExtName;    // one stage
  const char* getExtAlias;
  uint32_t kind;             // the kind read back (filters and address modes set two)
  SamplerValue value;
  const char* setError;
  const char* setExtError;
  const char* getError;
  const char* getExtError;
};

// Each row is expanded by AddSamplerBuiltin. The kind column is what the getters read; for kFilter
// and kRepeat rows WriteSampler ignores it and writes a fixed pair, so kind must be one of that
// pair.
constexpr SamplerBuiltin kSamplerBuiltins[] = {
    {"gpu_set_tex_filter", "gpu_set_texfilter", "gpu_set_tex_filter_ext", "gpu_set_texfilter_ext",
     "gpu_get_tex_filter", "gpu_get_texfilter", "gpu_get_tex_filter_ext", "gpu_get_texfilter_ext", SS_MAGFILTER,
     SamplerValue::kFilter, "gpu_set_texfilter() - should be passed a single parameter",
     "gpu_set_texfilter_ext() - incorrect number of parameters, should be (stage,linear)",
     "gpu_get_texfilter() - shouldn't take any arguments",
     "gpu_get_texfilter_ext() - wrong number of arguments - should take stage index"},
    {"gpu_set_tex_repeat", "gpu_set_texrepeat", "gpu_set_tex_repeat_ext", "gpu_set_texrepeat_ext",
     "gpu_get_tex_repeat", "gpu_get_texrepeat", "gpu_get_tex_repeat_ext", "gpu_get_texrepeat_ext", SS_ADDRESSU,
     SamplerValue::kRepeat, "gpu_set_texrepeat() - should be passed a single parameter",
     "gpu_set_texrepeat_ext() - incorrect number of parameters, should be (stage,repeat)",
     "gpu_get_texrepeat() - shouldn't take any arguments",
     "gpu_get_texrepeat_ext() - wrong number of arguments - should take stage index"},
    {"gpu_set_tex_mip_filter", nullptr, "gpu_set_tex_mip_filter_ext", nullptr, "gpu_get_tex_mip_filter", nullptr,
     "gpu_get_tex_mip_filter_ext", nullptr, SS_MIPFILTER, SamplerValue::kInt,
     "gpu_set_texmipfilter() - should be passed a single parameter",
     "gpu_set_texmipfilter_ext() - incorrect number of parameters, should be (stage,filter)",
     "gpu_get_texmipfilter() - shouldn't take any arguments",
     "gpu_get_texmipfilter_ext() - incorrect number of parameters, should take stage index"},
    {"gpu_set_tex_min_mip", nullptr, "gpu_set_tex_min_mip_ext", nullptr, "gpu_get_tex_min_mip", nullptr,
     "gpu_get_tex_min_mip_ext", nullptr, SS_MINMIP, SamplerValue::kFloat,
     "gpu_set_texminmip() - should be passed a single parameter",
     "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)",
     "gpu_get_texminmip() - shouldn't take any parameters",
     "gpu_get_texminmip_ext() - incorrect number of parameters, should take stage index"},
    {"gpu_set_tex_max_mip", nullptr, "gpu_set_tex_max_mip_ext", nullptr, "gpu_get_tex_max_mip", nullptr,
     "gpu_get_tex_max_mip_ext", nullptr, SS_MAXMIP, SamplerValue::kFloat,
     "gpu_set_texmaxmip() - should be passed a single parameter",
     "gpu_set_texmaxmip_ext() - incorrect number of parameters, should be (stage,maxmip)",
     "gpu_get_texmaxmip() - shouldn't take any parameters", "gpu_get_texmaxmip_ext() - should take stage index"},
    {"gpu_set_tex_mip_bias", nullptr, "gpu_set_tex_mip_bias_ext", nullptr, "gpu_get_tex_mip_bias", nullptr,
     "gpu_get_tex_mip_bias_ext", nullptr, SS_MIPBIAS, SamplerValue::kFloat,
     "gpu_set_texmipbias() - should be passed a single parameter",
     "gpu_set_texmipbias_ext() - incorrect number of parameters, should be (stage,bias)",
     "gpu_get_texmipbias() - shouldn't take any parameters",
     "gpu_get_texmipbias_ext() - incorrect number of parameters, should take stage index"},
    {"gpu_set_tex_max_aniso", nullptr, "gpu_set_tex_max_aniso_ext", nullptr, "gpu_get_tex_max_aniso", nullptr,
     "gpu_get_tex_max_aniso_ext", nullptr, SS_MAXANISO, SamplerValue::kAniso,
     "gpu_set_texmaxaniso() - should be passed a single parameter",
     "gpu_set_texmaxaniso_ext() - incorrect number of parameters, should be (stage,maxaniso)",
     "gpu_get_texmaxaniso() - shouldn't take any parameters", "gpu_get_texmaxaniso_ext() - should take stage index"},
    {"gpu_set_tex_mip_enable", nullptr, "gpu_set_tex_mip_enable_ext", nullptr, "gpu_get_tex_mip_enable", nullptr,
     "gpu_get_tex_mip_enable_ext", nullptr, SS_MIPENABLE, SamplerValue::kInt,
     "gpu_set_texmipenable() - should be passed a single parameter",
     "gpu_set_texmipenable_ext() - incorrect number of parameters, should be (stage,mipenable)",
     "gpu_get_texmipenable() - shouldn't take any parameters",
     "gpu_get_texmipenable_ext() - should take stage index"},
};
constexpr int kSamplerBuiltinCount = int(sizeof kSamplerBuiltins / sizeof kSamplerBuiltins[0]);

// A setter's value as the stored word; not valid for an anisotropy outside
// 1..16, which is reported on the debug console only and stores nothing.
struct SamplerWrite {
  uint32_t word = 0;
  bool valid = true;
};

// Converts the argument at index to a word without touching the manager, so that both setters can
// reject a value before writing. The index is 0 when setting all stages and 1 when a stage number
// comes first.
SamplerWrite ReadSamplerValue(const SamplerBuiltin& s, RValue* args, int32_t index) {
  SamplerWrite w;
  switch (s.value) {
    case SamplerValue::kFilter: w.word = Arg_GetBool(args, index) ? 1 : 0; break;
    // Inverted on purpose: 0 is the wrapping address mode, so repeat = true stores 0 and false
    // stores 1. ReadSampler undoes this with word == 0.
    case SamplerValue::kRepeat: w.word = Arg_GetBool(args, index) ? 0 : 1; break;
    case SamplerValue::kInt: w.word = uint32_t(Arg_GetInt32(args, index)); break;
    case SamplerValue::kFloat: w.word = FloatBits(Arg_GetFloat(args, index)); break;
    case SamplerValue::kAniso: {
      const int32_t v = Arg_GetInt32(args, index);
      // A value of 20 prints the message and comes back with valid = false. The word is still
      // filled in, so callers have to look at valid before using it.
      if (v < kMaxAnisoMin || v > kMaxAnisoMax) {
        g_pDebugConsole->Output("gpu_set_tex_max_aniso() - value must be between 1 and 16");
        w.valid = false;
      }
      w.word = uint32_t(v);
      break;
    }
  }
  return w;
}

// Stores a converted word for one stage, which the callers have already checked. Filter and repeat
// each go to two states with the same word, so turning linear filtering on puts 1 in both the
// magnification and the minification filter.
void WriteSampler(const SamplerBuiltin& s, uint32_t stage, uint32_t word) {
  RenderStateManager& m = RS();
  if (s.value == SamplerValue::kFilter) {
    m.SetSamplerState(stage, SS_MAGFILTER, word);
    m.SetSamplerState(stage, SS_MINFILTER, word);
  } else if (s.value == SamplerValue::kRepeat) {
    m.SetSamplerState(stage, SS_ADDRESSU, word);
    m.SetSamplerState(stage, SS_ADDRESSV, word);
  } else {
    m.SetSamplerState(stage, s.kind, word);
  }
}

// Reads back only the row's own kind, so for filter and repeat it reports one state of the pair.
// If gpu_set_state gave the two different values, the second goes unnoticed.
double ReadSampler(const SamplerBuiltin& s, uint32_t stage) {
  const uint32_t word = RS().GetSamplerState(stage, s.kind);
  switch (s.value) {
    case SamplerValue::kFilter: return word == 1 ? 1.0 : 0.0;
    case SamplerValue::kRepeat: return word == 0 ? 1.0 : 0.0;
    case SamplerValue::kFloat: return double(BitsFloat(word));
    // Converted as signed, so an integer stored as -1 reads back as -1.
    default: return double(int32_t(word));
  }
}

// The test is made on the signed value, before the callers convert it to uint32_t: -1 is refused
// here, whereas after the conversion it would be 4294967295.
bool StageInRange(int32_t stage) { return stage >= 0 && stage < kSamplerStageCount; }

template <int N>
void F_GpuSetTexSampler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const SamplerBuiltin& s = kSamplerBuiltins[N];
  SetReal(result, -1);
  if (argc != 1) {
    Error_RaiseText(s.setError);
    return;
  }
  // The argument is converted once, before the loop. A refused anisotropy is therefore reported
  // once and leaves all stages unchanged, instead of some of them.
  const SamplerWrite w = ReadSamplerValue(s, args, 0);
  if (!w.valid) return;
  for (uint32_t stage = 0; stage < kSamplerStageCount; stage++) WriteSampler(s, stage, w.word);
}

template <int N>
void F_GpuSetTexSamplerExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const SamplerBuiltin& s = kSamplerBuiltins[N];
  SetReal(result, -1);
  if (argc != 2) {
    Error_RaiseText(s.setExtError);
    return;
  }
  const int32_t stage = Arg_GetInt32(args, 0);
  // The value is read before the stage is checked, so an anisotropy outside the limits is reported
  // even when the stage is invalid as well. An invalid stage on its own is ignored without a
  // message.
  const SamplerWrite w = ReadSamplerValue(s, args, 1);
  if (!w.valid || !StageInRange(stage)) return;
  WriteSampler(s, uint32_t(stage), w.word);
}

template <int N>
void F_GpuGetTexSampler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*) {
  const SamplerBuiltin& s = kSamplerBuiltins[N];
  if (argc != 0) Error_RaiseText(s.getError);
  // The setter without a stage writes the same word to all stages, so stage 0 stands for them all
  // until a per-stage setter or gpu_set_state changes one.
  SetReal(result, ReadSampler(s, 0));
}

template <int N>
void F_GpuGetTexSamplerExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const SamplerBuiltin& s = kSamplerBuiltins[N];
  // What a stage outside 0..7 reads as.
  const bool boolean = s.value == SamplerValue::kFilter || s.value == SamplerValue::kRepeat;
  // Stored before the checks so that a wrong argument count returns it too. For numeric settings
  // -1 can also be a genuine value, such as a mip bias of -1.
  SetReal(result, boolean ? 0.0 : -1.0);
  if (argc != 1) {
    Error_RaiseText(s.getExtError);
    return;
  }
  const int32_t stage = Arg_GetInt32(args, 0);
  if (StageInRange(stage)) SetReal(result, ReadSampler(s, uint32_t(stage)));
}

// Registers one routine under its name and, if there is one, under its alias. Both names share the
// same function pointer, so they can't drift apart in behaviour.
void AddTwice(const char* name, const char* alias, BuiltinRoutine routine, int32_t count) {
  Function_Add(name, routine, count, 1);
  if (alias != nullptr) Function_Add(alias, routine, count, 1);
}

template <int N>
void AddSamplerBuiltin() {
  // The argument counts follow the routines: value, then stage and value, then none, then stage.
  // They must match the argc checks inside each routine.
  const SamplerBuiltin& s = kSamplerBuiltins[N];
  AddTwice(s.setName, s.setAlias, F_GpuSetTexSampler<N>, 1);
  AddTwice(s.setExtName, s.setExtAlias, F_GpuSetTexSamplerExt<N>, 2);
  AddTwice(s.getName, s.getAlias, F_GpuGetTexSampler<N>, 0);
  AddTwice(s.getExtName, s.getExtAlias, F_GpuGetTexSamplerExt<N>, 1);
}

// Runs AddSamplerBuiltin for the table rows in order, through the same comma fold as the state
// tables.
template <int... N>
void AddSamplerBuiltins(std::integer_sequence<int, N...>) {
  (AddSamplerBuiltin<N>(), ...);
}

}  // namespace

// Copies the hooks, so the caller's struct needn't outlive the call. Passing a struct with a null
// addMessage switches the messages off again.
void GpuState_SetDebugHooks(const GpuStateDebugHooks& hooks) { g_hooks = hooks; }

void GpuState_QueueDebugMessage(const char* format, ...) {
  // Checked before formatting, so nothing is built when nobody listens. The quiet test is
  // optional: without that hook messages always go through.
  if (g_hooks.addMessage == nullptr || (g_hooks.gameIsQuiet != nullptr && g_hooks.gameIsQuiet())) return;
  // Longer messages are cut to 255 characters plus the terminator. The buffer ends with this call,
  // so a hook that keeps the text needs its own copy. The format follows printf rules, so a
  // literal percent sign has to be doubled.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_hooks.addMessage(kDebugCategoryGraphics, text);
}

// Makes the built-ins known to the script function table. The sequences take their length from the
// tables, so table rows register themselves, while a routine written out by hand needs its own
// line here.
void GpuState_RegisterBuiltins() {
  AddStateGetters(std::make_integer_sequence<int, kStateGetterCount>());
  AddStateSetters(std::make_integer_sequence<int, kStateSetterCount>());

  Function_Add("gpu_set_blendmode", F_GpuSetBlendmode, 1, 1);
  Function_Add("gpu_get_blendmode", F_GpuGetBlendmode, 0, 1);
  // The count -1 goes with routines that accept more than one form, here two values or one array,
  // and check argc themselves.
  Function_Add("gpu_set_blendmode_ext", F_GpuSetBlendmodeExt, -1, 1);
  Function_Add("gpu_set_blendmode_ext_sepalpha", F_GpuSetBlendmodeExtSepalpha, -1, 1);
  Function_Add("gpu_get_blendmode_ext", F_GpuGetBlendmodeExt, 0, 1);
  Function_Add("gpu_get_blendmode_ext_sepalpha", F_GpuGetBlendmodeExtSepalpha, 0, 1);
  Function_Add("gpu_set_blendequation", F_GpuSetBlendequation, 1, 1);
  Function_Add("gpu_set_blendequation_sepalpha", F_GpuSetBlendequationSepalpha, 2, 1);
  Function_Add("gpu_get_blendequation", F_GpuGetBlendequation, 0, 1);
  Function_Add("gpu_get_blendequation_sepalpha", F_GpuGetBlendequationSepalpha, 0, 1);

  // Both spellings of colour lead to the same routine.
  AddTwice("gpu_set_colourwriteenable", "gpu_set_colorwriteenable", F_GpuSetColourwriteenable, -1);
  AddTwice("gpu_get_colourwriteenable", "gpu_get_colorwriteenable", F_GpuGetColourwriteenable, 0);
  Function_Add("gpu_set_fog", F_GpuSetFog, -1, 1);
  Function_Add("gpu_get_fog", F_GpuGetFog, 0, 1);
  Light_RegisterBuiltins();
  Function_Add("gpu_set_depth", F_GpuSetDepth, 1, 1);
  Function_Add("gpu_get_depth", F_GpuGetDepth, 0, 1);
  Function_Add("gpu_set_sprite_cull", F_GpuSetSpriteCull, 1, 1);
  Function_Add("gpu_get_sprite_cull", F_GpuGetSpriteCull, 0, 1);
  Function_Add("gpu_set_scissor", F_GpuSetScissor, -1, 1);
  Function_Add("gpu_get_scissor", F_GpuGetScissor, 0, 1);
  Function_Add("gpu_push_state", F_GpuPushState, 0, 1);
  Function_Add("gpu_pop_state", F_GpuPopState, 0, 1);
  Function_Add("gpu_get_state", F_GpuGetState, 0, 1);
  Function_Add("gpu_set_state", F_GpuSetState, 1, 1);
  Function_Add("draw_flush", F_DrawFlush, 0, 1);
  Function_Add("draw_texture_flush", F_DrawTextureFlush, 0, 1);

  AddSamplerBuiltins(std::make_integer_sequence<int, kSamplerBuiltinCount>());
}
