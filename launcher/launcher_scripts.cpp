// The launcher's scripts: the button step and draw of scr_ui, the outlined
// texts (plain and in the text kit's markup), the kit's draw with a black
// blend, the shell-launch companion, and the binders that give each script
// asset a global method value at start.
#include <vector>

#include "core/array.h"
#include "core/call.h"
#include "core/value_convert.h"
#include "launcher/compiled_support.h"
#include "launcher/launcher_code.h"
#include "launcher/launcher_module.h"
#include "launcher/textkit/textkit_entries.h"

namespace {

// 16777215 is 0xFFFFFF, so every channel is full and the value reads the same in either byte
// order.
constexpr double kWhite = 16777215;
constexpr double kBlack = 0;
constexpr int32_t kLeftButton = 1;
// Strength of the black shade laid over a hovered button. With ordinary blending, a channel of 200
// below it becomes 200 * 0.7 = 140.
constexpr double kHoverAlpha = 0.3;
constexpr double kShowNormal = 5;  // the shell's "show normally"

// The eight neighbours of an outline, in drawing order.
constexpr int kOutline[8][2] = {{1, 1}, {-1, -1}, {0, 1}, {1, 0}, {0, -1}, {-1, 0}, {-1, 1}, {1, -1}};

// Fills a zeroed RValue with a method made from the native function and hands it to Val::Adopt.
// The binders below store the result in globals.
Val MethodOf(CompiledScriptFunction function) {
  RValue method{};
  Method_CreateFromFunction(&method, function, nullptr);
  return Val::Adopt(method);
}

// The mouse strictly inside (x, y, w, h) moved by view 0's camera position.
bool MouseInside(CInstance* self, CInstance* other, double x, double y, double w, double h) {
  // The rectangle is given relative to the view, while mouse_x and mouse_y are room positions, so
  // the camera's corner is added first. With the camera at x 100, a button at x 20 that is 50 wide
  // is hit between 120 and 170.
  const Val camera = BuiltIn_Get(self, lv_view_camera, 0);
  x += Compiled_Call(lp_camera_get_view_x, self, other, {camera}).Real();
  y += Compiled_Call(lp_camera_get_view_y, self, other, {camera}).Real();
  const double mx = BuiltIn_Get(self, lv_mouse_x, kArrayWholeValue).Real();
  const double my = BuiltIn_Get(self, lv_mouse_y, kArrayWholeValue).Real();
  // All four comparisons are strict, so a zero or negative size is never hit. Of two buttons
  // meeting at x 30, a mouse at exactly 30 hits neither.
  return mx > x && mx < x + w && my > y && my < y + h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Native forms the events call directly
// ---------------------------------------------------------------------------

bool Launcher_UiButtonStep(CInstance* self, CInstance* other, double x, double y, double w, double h) {
  CompiledFrame frame("vdk_Script_ui_button_step");
  // The && asks for the button only once the mouse is inside. The "pressed" query is true just in
  // the step where the button goes down, so holding it does not click again.
  return MouseInside(self, other, x, y, w, h) &&
         RValue_ToBool(Compiled_Call(lp_mouse_check_button_pressed, self, other, {kLeftButton}).raw());
}

// Draws the face, then the hover shade, then the label, and returns whether the mouse is inside.
// Afterwards valign is 0, while halign and the font keep the values set here, so later text should
// set its own.
bool Launcher_UiButtonDraw(CInstance* self, CInstance* other, double state, const Val& label, double x, double y,
                           double w, double h) {
  CompiledFrame frame("vdk_Script_ui_button_draw");
  bool hover = false;
  // State is the frame of the button sprite. -1 means no face and no shade: just the label is
  // drawn, yet hovering is still reported.
  if (state != -1) {
    Compiled_Call(lp_draw_sprite_stretched, self, other, {Launcher_Asset(kRefSprite, kSprButton), state, x, y, w, h});
  }
  frame.Line(1);
  if (MouseInside(self, other, x, y, w, h)) {
    Compiled_Call(lp_draw_set_alpha, self, other, {kHoverAlpha});
    if (state != -1) {
      // The far corner counts as part of the rectangle, hence the -1: x 10 with w 48 covers 10 to
      // 57, which is 48 pixels. The four equal colours give a flat shade, and the final false asks
      // for a filled shape.
      Compiled_Call(lp_draw_rectangle_color, self, other,
                    {x, y, x + w - 1, y + h - 1, kBlack, kBlack, kBlack, kBlack, false});
    }
    // Draw alpha is global state, so leaving it at 0.3 would fade whatever is drawn next. It
    // becomes 1, not the value it had before the call.
    Compiled_Call(lp_draw_set_alpha, self, other, {1});
    hover = true;
  }
  frame.Line(2);
  // The value 1 centres text on the point in both directions, which is why the label position
  // below is the middle of the button.
  Compiled_Call(lp_draw_set_halign, self, other, {1});
  Compiled_Call(lp_draw_set_valign, self, other, {1});
  Compiled_Call(lp_draw_set_font, self, other, {Launcher_Asset(kRefFont, kFntMain)});
  // Rounding down keeps the glyphs on whole pixels. For x 10 and w 49 the middle 34.5 becomes 34;
  // for y 5 and h 20 the line sits at 5 + 10 + 2 = 17.
  const Val lx = Compiled_Call(lp_floor, self, other, {x + w / 2});
  const Val ly = Compiled_Call(lp_floor, self, other, {y + h / 2 + 2});
  Launcher_DrawTextOutline(self, other, label, lx.Real(), ly.Real(), kWhite, kBlack);
  Compiled_Call(lp_draw_set_valign, self, other, {0});
  return hover;
}

// Draws the text nine times: once at each offset of kOutline in the outline colour, then once in
// place. The four colour arguments are those of the corners, so passing one colour four times
// avoids a gradient.
void Launcher_DrawTextOutline(CInstance* self, CInstance* other, const Val& text, double x, double y, double colour,
                              double outline) {
  CompiledFrame frame("vdk_Script_draw_text_outline");
  for (const auto& d : kOutline) {
    Compiled_Call(lp_draw_text_color, self, other, {x + d[0], y + d[1], text, outline, outline, outline, outline, 1});
  }
  // This has to come last, because the shifted copies overlap the middle and would cover the fill.
  Compiled_Call(lp_draw_text_color, self, other, {x, y, text, colour, colour, colour, colour, 1});
}

// The explicit pair is black (0) with 1.0, where the top draw of the outlined form passes
// std::nullopt. The position comes before the text here, unlike in the two outline functions.
void Launcher_DrawTextScribbleBlack(CInstance* self, CInstance* other, double x, double y, const Val& text,
                                    const Val& characters) {
  CompiledFrame frame("vdk_Script_draw_text_scribble_black");
  TextKit_DrawWithDrawState(self, other, x, y, text, characters, std::make_pair(uint32_t{0}, 1.0));
}

// Lays eight black copies under one draw that gets no override pair. All nine receive the same
// text and an unset characters value, so the outline and the top text stay in step.
void Launcher_DrawTextOutlineScribble(CInstance* self, CInstance* other, const Val& text, double x, double y) {
  CompiledFrame frame("vdk_Script_draw_text_outline_scribble");
  for (const auto& d : kOutline) Launcher_DrawTextScribbleBlack(self, other, x + d[0], y + d[1], text, Val());
  TextKit_DrawWithDrawState(self, other, x, y, text, Val(), std::nullopt);
}

// Fills in missing trailing arguments so that the raw call gets four values whatever the caller
// gave. Defaults depend on argc alone: with one argument the other three are filled in and show is
// 5, but an unset value passed explicitly goes through unchanged.
Val Launcher_BriskLaunch(CInstance* self, CInstance* other, int argc, const Val* args) {
  CompiledFrame frame("vdk_Script_brisk_launch");
  const Val file = argc > 0 ? args[0] : Val();
  const Val parameters = argc > 1 ? args[1] : Val::Copy(Launcher_Text(kText_Empty));
  const Val verb = argc > 2 ? args[2] : Val::Copy(Launcher_Text(kText_ShellVerb));
  const Val show = argc > 3 ? args[3] : Val(kShowNormal);
  return Compiled_Call(lp_brisk_launch_raw, self, other, {file, parameters, verb, show});
}

// ---------------------------------------------------------------------------
// Compiled entries
// ---------------------------------------------------------------------------

RValue& Launcher_GlobalScript_scr_ui(CInstance*, CInstance*, RValue& result, int, RValue**) {
  CompiledFrame frame("vdk_GlobalScript_scr_ui");
  // One binder serves both button scripts. Until it has run, these globals do not hold the
  // methods, so it must come before any call made through them. The result is handed back
  // untouched.
  Global_Set(lv_g_ui_button_step, MethodOf(Launcher_Script_ui_button_step));
  Global_Set(lv_g_ui_button_draw, MethodOf(Launcher_Script_ui_button_draw));
  return result;
}

RValue& Launcher_GlobalScript_draw_text_outline(CInstance*, CInstance*, RValue& result, int, RValue**) {
  CompiledFrame frame("vdk_GlobalScript_draw_text_outline");
  Global_Set(lv_g_draw_text_outline, MethodOf(Launcher_Script_draw_text_outline));
  return result;
}

RValue& Launcher_GlobalScript_draw_text_outline_scribble(CInstance*, CInstance*, RValue& result, int, RValue**) {
  CompiledFrame frame("vdk_GlobalScript_draw_text_outline_scribble");
  Global_Set(lv_g_draw_text_outline_scribble, MethodOf(Launcher_Script_draw_text_outline_scribble));
  return result;
}

RValue& Launcher_GlobalScript_draw_text_scribble_black(CInstance*, CInstance*, RValue& result, int, RValue**) {
  CompiledFrame frame("vdk_GlobalScript_draw_text_scribble_black");
  Global_Set(lv_g_draw_text_scribble_black, MethodOf(Launcher_Script_draw_text_scribble_black));
  return result;
}

RValue& Launcher_Script_ui_button_step(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  const bool clicked =
      Launcher_UiButtonStep(self, other, Compiled_Arg(argc, args, 0).Real(), Compiled_Arg(argc, args, 1).Real(),
                            Compiled_Arg(argc, args, 2).Real(), Compiled_Arg(argc, args, 3).Real());
  // A miss gives an unset value rather than false, so callers should test for truth and not
  // compare with false.
  return Compiled_Return(result, clicked ? Val(true) : Val());
}

// Script arguments are state, label, x, y, w, h. The label stays a Val while the others are
// converted to numbers.
RValue& Launcher_Script_ui_button_draw(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  const bool hover = Launcher_UiButtonDraw(self, other, Compiled_Arg(argc, args, 0).Real(), Compiled_Arg(argc, args, 1),
                                           Compiled_Arg(argc, args, 2).Real(), Compiled_Arg(argc, args, 3).Real(),
                                           Compiled_Arg(argc, args, 4).Real(), Compiled_Arg(argc, args, 5).Real());
  return Compiled_Return(result, hover ? Val(true) : Val());
}

// Script arguments are text, x, y, fill colour, outline colour.
RValue& Launcher_Script_draw_text_outline(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  Launcher_DrawTextOutline(self, other, Compiled_Arg(argc, args, 0), Compiled_Arg(argc, args, 1).Real(),
                           Compiled_Arg(argc, args, 2).Real(), Compiled_Arg(argc, args, 3).Real(),
                           Compiled_Arg(argc, args, 4).Real());
  return Compiled_Return(result, Val());
}

RValue& Launcher_Script_draw_text_outline_scribble(CInstance* self, CInstance* other, RValue& result, int argc,
                                                   RValue** args) {
  Launcher_DrawTextOutlineScribble(self, other, Compiled_Arg(argc, args, 0), Compiled_Arg(argc, args, 1).Real(),
                                   Compiled_Arg(argc, args, 2).Real());
  return Compiled_Return(result, Val());
}

// Script arguments are x, y, text, characters; the last two are passed on unconverted.
RValue& Launcher_Script_draw_text_scribble_black(CInstance* self, CInstance* other, RValue& result, int argc,
                                                 RValue** args) {
  Launcher_DrawTextScribbleBlack(self, other, Compiled_Arg(argc, args, 0).Real(), Compiled_Arg(argc, args, 1).Real(),
                                 Compiled_Arg(argc, args, 2), Compiled_Arg(argc, args, 3));
  return Compiled_Return(result, Val());
}

// Copies just the arguments that were really given, at most four, so their count still tells
// Launcher_BriskLaunch which defaults to use. Reading all four slots regardless would make every
// argument look supplied. Given six arguments, the last two are ignored.
RValue& Launcher_Script_brisk_launch(CInstance* self, CInstance* other, RValue& result, int argc, RValue** args) {
  std::vector<Val> values;
  for (int i = 0; i < argc && i < 4; ++i) values.push_back(Compiled_Arg(argc, args, i));
  return Compiled_Return(result, Launcher_BriskLaunch(self, other, static_cast<int>(values.size()), values.data()));
}
