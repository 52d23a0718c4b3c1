/*
 * Calls the text kit's script entry points the way script code does, with a result slot, a count
 * and an array of argument pointers. What the kit draws or asks for is read back from
 * world_.calls, raised errors from world_.raised and traces from debug_. Answer has to be called
 * before the entry point whose draw state it supplies. Results arrive as plain RValues and are
 * wrapped with Val::Adopt before use.
 */
#include "launcher/textkit/textkit_entries.h"

#include <gtest/gtest.h>

#include "core/array.h"
#include "core/call.h"
#include "core/value_convert.h"
#include "core/variable_access.h"
#include "launcher_fixture.h"

namespace launchertest {
namespace {

// Calls a member method of a struct value with number or text arguments.
Val CallMember(CInstance* self, const Val& object, const CompiledVarRef& name, std::vector<Val> args) {
  RValue method{};
  // The method is read as an ordinary variable of the struct. obj is used without checking the
  // kind, so the caller must pass a struct value, as the first test asserts before calling.
  EXPECT_TRUE(Variable_GetValue(object.raw()->obj, name.id, kArrayWholeValue, &method, false, false)) << name.name;
  const Val callee = Val::Adopt(method);
  // The pointers refer to elements of args, so args must not grow after this and must outlive the
  // call.
  std::vector<RValue*> pointers;
  for (Val& a : args) pointers.push_back(a.raw());
  RValue result{};
  Method_Invoke(self, self, result, static_cast<int>(pointers.size()), *callee.raw(), pointers.data());
  return Val::Adopt(result);
}

TEST_F(LauncherTest, ScribbleElementsDrawThroughTheirMethods) {
  Val text("[c_red]Hi");
  RValue* args[] = {text.raw()};
  RValue made{};
  TextKit_Script_scribble(self_, self_, made, 1, args);
  const Val element = Val::Adopt(made);
  ASSERT_EQ(RValue_GetKind(element.raw()), kValueStruct);

  // Each method gives the element back, so calls chain.
  const Val aligned = CallMember(self_, element, lv_align, {Val(1), Val(0)});
  EXPECT_EQ(aligned.raw()->obj, element.raw()->obj);
  CallMember(self_, element, lv_starting_format, {Val("fnt_big"), Val(16777215)});
  CallMember(self_, element, lv_blend, {Val(65280), Val(0.5)});
  CallMember(self_, element, lv_reveal, {Val(1)});
  // Drops whatever the setup recorded, since the comparison below is against the complete list.
  world_.calls.clear();
  // The text is 2 x 12 = 24 wide, so centring starts 'H' at 100 - 12 = 88. 'i' is the second item
  // and stays hidden.
  CallMember(self_, element, lv_draw, {Val(100), Val(50)});
  // "Hi" in fnt_big (12 a glyph) centred on 100; red blended with lime is black; one item revealed.
  EXPECT_EQ(world_.calls, std::vector<std::string>{"glyph 1 'H' 88,50 scale 1,1 angle 0 colour 0 alpha 0.5"});
  EXPECT_TRUE(world_.raised.empty());
}

TEST_F(LauncherTest, DrawTextScribbleUsesTheDrawState) {
  Answer("draw_get_colour", Val(255));
  Answer("draw_get_alpha", Val(0.25));
  // Alignment 2 is right: "ab" is 16 wide and ends at x 10, which puts 'a' at -6 and 'b' at 2.
  Answer("draw_get_halign", Val(2));
  Val x(10), y(20), text("ab");
  RValue* args[] = {x.raw(), y.raw(), text.raw()};
  RValue result{};
  world_.calls.clear();
  TextKit_Script_draw_text_scribble(self_, self_, result, 3, args);
  // world_.calls also holds calls other than glyph draws, so only the glyph lines are compared.
  const std::vector<std::string> glyphs = Matching(world_.calls, "glyph");
  const std::vector<std::string> expected = {"glyph 0 'a' -6,20 scale 1,1 angle 0 colour 255 alpha 0.25",
                                             "glyph 0 'b' 2,20 scale 1,1 angle 0 colour 255 alpha 0.25"};
  EXPECT_EQ(glyphs, expected);

  RValue height{};
  RValue* one[] = {text.raw()};
  TextKit_Script_string_height_scribble(self_, self_, height, 1, one);
  EXPECT_EQ(height.real, 16);
  Val twoLines("a\nb");
  one[0] = twoLines.raw();
  TextKit_Script_string_height_scribble(self_, self_, height, 1, one);
  // Two lines of fnt_main, 16 each.
  EXPECT_EQ(height.real, 32);
}

TEST_F(LauncherTest, WithoutADrawFontTheKitsDefaultFontDraws) {
  // Reports the current draw font as missing. The kit then falls back to font 0, with white and
  // full alpha as the other draw settings.
  Answer("font_exists", Val(false));
  Val x(0), y(0), text("a");
  RValue* args[] = {x.raw(), y.raw(), text.raw()};
  RValue result{};
  world_.calls.clear();
  TextKit_Script_draw_text_scribble(self_, self_, result, 3, args);
  EXPECT_EQ(Matching(world_.calls, "glyph"),
            std::vector<std::string>{"glyph 0 'a' 0,0 scale 1,1 angle 0 colour 16777215 alpha 1"});
  // A font that doesn't exist must not be asked for its name.
  EXPECT_TRUE(Matching(world_.calls, "font_get_name").empty());

  RValue state{};
  TextKit_Script___scribble_get_state(self_, self_, state, 0, nullptr);
  const Val stateValue = Val::Adopt(state);
  RValue font{};
  // Asserted rather than expected, because font is read straight after.
  ASSERT_TRUE(Variable_GetValue(stateValue.raw()->obj, lv___default_font.id, kArrayWholeValue, &font, false, false));
  EXPECT_EQ(Val::Adopt(font).Text(), "fnt_main");

  Val name("fnt_big");
  RValue* one[] = {name.raw()};
  RValue exists{};
  TextKit_Script_scribble_font_exists(self_, self_, exists, 1, one);
  EXPECT_TRUE(RValue_ToBool(&exists));
}

TEST_F(LauncherTest, TheKitsErrorRoutineTracesThenRaises) {
  Val message("broken");
  RValue* args[] = {message.raw()};
  RValue result{};
  TextKit_Script___scribble_error(self_, self_, result, 1, args);
  // The trace carries the kit's prefix and a line end, while the raised text is the bare message.
  EXPECT_TRUE(debug_.Has("Scribble Deluxe 9.0.0: broken\n"));
  EXPECT_EQ(world_.raised, std::vector<std::string>{"broken"});
}

}  // namespace
}  // namespace launchertest
