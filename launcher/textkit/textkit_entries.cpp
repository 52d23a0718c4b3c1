// The text kit's script side.
#include "launcher/textkit/textkit_entries.h"

#include "core/array.h"
#include "core/call.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "launcher/launcher_module.h"
#include "launcher/textkit/textkit.h"

namespace {

// Joins scripts to the kit's elements, which TextKit_Element looks up by text and cache key. A
// script can build an element struct whose bound methods repeat that lookup on each call and
// return the struct for chaining. Or it can call the one-shot draw and height functions, which
// take font, alignment and colour from the current draw state instead.
// TextKit_GlobalScript_scribble publishes the four public functions as globals, so it has to run
// before a script calls them through those globals. The default font comes from the kit and kit
// errors go through TextKit_Error.
constexpr uint32_t kWhite = 16777215;
// Cache key of the height measure, apart from the draw's so both stay cached.
constexpr const char* kHeightCacheKey = "__string_height_scribble__";

// A null object, a failed read and an unset member all give an empty Val, so callers need no
// separate check. A successful read hands the value in `out` over to the returned Val.
Val MemberGet(QZObjectBase* object, const CompiledVarRef& ref) {
  RValue out{};
  out.kind = kValueUndefined;
  if (object == nullptr || !Variable_GetValue(object, ref.id, kArrayWholeValue, &out, false, false)) return Val();
  if (RValue_GetKind(&out) == kValueUnset) return Val();
  return Val::Adopt(out);
}

// A null object makes this a silent no-op, matching MemberGet.
void MemberSet(QZObjectBase* object, const CompiledVarRef& ref, const Val& value) {
  if (object != nullptr) Variable_SetValue(object, ref.id, kArrayWholeValue, value.raw());
}

// Element methods are bound to their struct, so that struct arrives as `self` and ElementOf can
// read its members. The global functions pass null because no struct owns them.
Val MethodOf(CompiledScriptFunction function, QZObjectBase* bound) {
  RValue method{};
  Method_CreateFromFunction(&method, function, bound);
  return Val::Adopt(method);
}

// The font a draw starts with: the draw font's name when the kit knows it, the
// kit's default font when there is no draw font. A draw font unknown to the
// kit is the kit's fatal error; then nothing is drawn (nothing when raised
// errors return).
std::optional<std::string> StartingFont(CInstance* self, CInstance* other) {
  const Val font = Compiled_Call(lp_draw_get_font, self, other, {});
  // The handle is tested before its name is asked for. A handle without a font skips the kit check
  // too and falls through to the default font.
  if (RValue_ToBool(Compiled_Call(lp_font_exists, self, other, {font}).raw())) {
    const std::string name = Compiled_Call(lp_font_get_name, self, other, {font}).Text();
    if (!TextKit_FontExists(name)) {
      TextKit_Error("Font \"" + name + "\" does not exist in Scribble\n(Fonts added with font_add() are not supported)");
      // Both callers test for the missing value: the draw then does nothing and the height is 0.
      return std::nullopt;
    }
    return name;
  }
  return TextKit_DefaultFont();
}

// The struct holds only text and key, no pointer to the element, so the lookup runs afresh for
// each method call. Changing either member sends later calls to another lookup, and two structs
// with equal text and key make the same one.
TextKitElement& ElementOf(QZObjectBase* self) {
  return TextKit_Element(MemberGet(self, lv___scribble_text).Text(), MemberGet(self, lv___scribble_key).Text());
}

// The old result is freed before it is overwritten, so whatever it held is released. Returning the
// struct is what lets a script write scribble("hi").align(1, 1).draw(10, 20).
RValue& ReturnSelf(RValue& result, CInstance* self) {
  RValue_Free(&result);
  RValue_SetObject(&result, AsObject(self));
  return result;
}

}  // namespace

void TextKit_Error(const std::string& message) {
  // The trace comes first because raising may not return. Only the trace carries the prefix; the
  // raised text is the bare message.
  DebugConsole_Output("%s%s\n", kMarkupFatalPrefix, message.c_str());
  Error_RaiseText(message.c_str());
}

void TextKit_DrawWithDrawState(CInstance* self, CInstance* other, double x, double y, const Val& text,
                               const Val& characters, std::optional<std::pair<uint32_t, double>> blend) {
  const std::optional<std::string> font = StartingFont(self, other);
  if (!font) return;
  // The element may be one kept from an earlier draw of the same text, so alignment, format, blend
  // and reveal are all set again before Draw. Leaving one out could let an old setting show
  // through.
  TextKitElement& element = TextKit_Element(text.Text(), Launcher_Text(kText_ScribbleCacheKey).str->text);
  element.Align(RValue_ToInt32(Compiled_Call(lp_draw_get_halign, self, other, {}).raw()),
                RValue_ToInt32(Compiled_Call(lp_draw_get_valign, self, other, {}).raw()));
  element.StartingFormat(*font, kWhite);
  if (blend) {
    element.Blend(blend->first, static_cast<float>(blend->second));
  } else {
    // The draw colour goes in as the blend, while the starting colour stays white. With a caller's
    // blend, neither draw colour nor draw alpha is read.
    const Val colour = Compiled_Call(lp_draw_get_colour, self, other, {});
    const Val alpha = Compiled_Call(lp_draw_get_alpha, self, other, {});
    element.Blend(static_cast<uint32_t>(RValue_ToInt64(colour.raw())), static_cast<float>(alpha.Real()));
  }
  // -1 stands for no limit. Reveal is called even then, so a limit such as 5 from an earlier draw
  // does not stick to a reused element.
  element.Reveal(characters.IsUndefined() ? -1 : RValue_ToInt32(characters.raw()));
  element.Draw(static_cast<float>(x), static_cast<float>(y));
}

double TextKit_HeightWithDrawState(CInstance* self, CInstance* other, const Val& text) {
  const std::optional<std::string> font = StartingFont(self, other);
  if (!font) return 0;
  // The separate key keeps measuring away from the element that a draw sets up. Only the starting
  // format is set here, so alignment, blend and reveal play no part in the call.
  TextKitElement& element = TextKit_Element(text.Text(), kHeightCacheKey);
  element.StartingFormat(*font, kWhite);
  return element.Height();
}

// ---------------------------------------------------------------------------
// Compiled entries
// ---------------------------------------------------------------------------

RValue& TextKit_GlobalScript_scribble(CInstance* self, CInstance*, RValue& result, int, RValue**) {
  CompiledFrame frame("vdk_GlobalScript_scribble");
  (void)self;
  // Each global gets a method value bound to no object. The incoming result is returned untouched.
  Global_Set(lv_g_scribble, MethodOf(TextKit_Script_scribble, nullptr));
  Global_Set(lv_g_draw_text_scribble, MethodOf(TextKit_Script_draw_text_scribble, nullptr));
  Global_Set(lv_g_string_height_scribble, MethodOf(TextKit_Script_string_height_scribble, nullptr));
  Global_Set(lv_g_scribble_font_exists, MethodOf(TextKit_Script_scribble_font_exists, nullptr));
  return result;
}

// scribble(text, [cache key]): the element struct of that text.
RValue& TextKit_Script_scribble(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_scribble");
  RValue made{};
  RValue_NewStruct(&made);
  Val element = Val::Adopt(made);
  // This pointer is borrowed: `element` keeps the struct alive until Compiled_Return has passed it
  // on.
  QZObjectBase* object = element.raw()->obj;
  MemberSet(object, lv___scribble_text, Val(Compiled_Arg(argc, args, 0).Text()));
  const Val key = Compiled_Arg(argc, args, 1);
  // A missing key is stored as an empty text, so ElementOf finds a text in both members. No
  // element is looked up yet; that waits for the first method call.
  MemberSet(object, lv___scribble_key, Val(key.IsUndefined() ? std::string() : key.Text()));
  MemberSet(object, lv_align, MethodOf(TextKit_Method_align, object));
  MemberSet(object, lv_starting_format, MethodOf(TextKit_Method_starting_format, object));
  MemberSet(object, lv_blend, MethodOf(TextKit_Method_blend, object));
  MemberSet(object, lv_reveal, MethodOf(TextKit_Method_reveal, object));
  MemberSet(object, lv_draw, MethodOf(TextKit_Method_draw, object));
  return Compiled_Return(result, element);
}

// draw_text_scribble(x, y, text, [characters])
RValue& TextKit_Script_draw_text_scribble(CInstance* self, CInstance* other, RValue& result, int argc,
                                          RValue** args) {
  CompiledFrame frame("vdk_Script_draw_text_scribble");
  // The empty blend selects the current draw colour and alpha, and a missing fourth argument
  // arrives as undefined, which means no reveal limit.
  TextKit_DrawWithDrawState(self, other, Compiled_Arg(argc, args, 0).Real(), Compiled_Arg(argc, args, 1).Real(),
                            Compiled_Arg(argc, args, 2), Compiled_Arg(argc, args, 3), std::nullopt);
  return Compiled_Return(result, Val());
}

// string_height_scribble(text)
RValue& TextKit_Script_string_height_scribble(CInstance* self, CInstance* other, RValue& result, int argc,
                                              RValue** args) {
  CompiledFrame frame("vdk_Script_string_height_scribble");
  return Compiled_Return(result, Val(TextKit_HeightWithDrawState(self, other, Compiled_Arg(argc, args, 0))));
}

// scribble_font_exists(name)
RValue& TextKit_Script_scribble_font_exists(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_scribble_font_exists");
  return Compiled_Return(result, Val(TextKit_FontExists(Compiled_Arg(argc, args, 0).Text())));
}

// __scribble_get_state(): the kit's state struct, made once per run and kept in
// the global _scribble_state; its __default_font names the default font.
RValue& TextKit_Script___scribble_get_state(CInstance*, CInstance*, RValue& result, int, RValue**) {
  CompiledFrame frame("vdk_Script___scribble_get_state");
  Val state = Global_Get(lv__scribble_state);
  // Anything but a live struct in the global, including the unset value of the first call, is
  // replaced by a new struct. Later calls return that same struct.
  if (RValue_GetKind(state.raw()) != kValueStruct || state.raw()->obj == nullptr) {
    RValue made{};
    RValue_NewStruct(&made);
    state = Val::Adopt(made);
    Global_Set(lv__scribble_state, state);
  }
  // Written on each call, not just at creation, so the member follows the kit's default font and a
  // script's own change to it lasts only until the next call.
  MemberSet(state.raw()->obj, lv___default_font, Val(TextKit_DefaultFont()));
  return Compiled_Return(result, state);
}

// __scribble_error(message)
RValue& TextKit_Script___scribble_error(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script___scribble_error");
  TextKit_Error(Compiled_Arg(argc, args, 0).Text());
  return Compiled_Return(result, Val());
}

// element.align(halign, valign)
RValue& TextKit_Method_align(CInstance* self, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_align");
  // The setting lands on the kit's element, not in the struct, so it is seen by whatever reaches
  // the element through the same text and key.
  ElementOf(AsObject(self))
      .Align(RValue_ToInt32(Compiled_Arg(argc, args, 0).raw()), RValue_ToInt32(Compiled_Arg(argc, args, 1).raw()));
  return ReturnSelf(result, self);
}

// element.starting_format(font name, colour)
RValue& TextKit_Method_starting_format(CInstance* self, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_starting_format");
  // The colour passes through 64 bits before it is cut to 32 unsigned ones, so a value above the
  // signed 32-bit range, such as 4294967295, keeps its bits.
  ElementOf(AsObject(self))
      .StartingFormat(Compiled_Arg(argc, args, 0).Text(),
                      static_cast<uint32_t>(RValue_ToInt64(Compiled_Arg(argc, args, 1).raw())));
  return ReturnSelf(result, self);
}

// element.blend(colour, alpha)
RValue& TextKit_Method_blend(CInstance* self, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_blend");
  ElementOf(AsObject(self))
      .Blend(static_cast<uint32_t>(RValue_ToInt64(Compiled_Arg(argc, args, 0).raw())),
             static_cast<float>(Compiled_Arg(argc, args, 1).Real()));
  return ReturnSelf(result, self);
}

// element.reveal(characters)
RValue& TextKit_Method_reveal(CInstance* self, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_reveal");
  ElementOf(AsObject(self)).Reveal(RValue_ToInt32(Compiled_Arg(argc, args, 0).raw()));
  return ReturnSelf(result, self);
}

// element.draw(x, y)
RValue& TextKit_Method_draw(CInstance* self, CInstance*, RValue& result, int argc, RValue** args) {
  CompiledFrame frame("vdk_Script_draw");
  // Nothing here reads the draw state, unlike TextKit_DrawWithDrawState: the element draws with
  // what earlier chained calls set on it.
  ElementOf(AsObject(self))
      .Draw(static_cast<float>(Compiled_Arg(argc, args, 0).Real()),
            static_cast<float>(Compiled_Arg(argc, args, 1).Real()));
  return ReturnSelf(result, self);
}
