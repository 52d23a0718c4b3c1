// Native forms of the launcher's scripts, which its events call directly, and
// the small helpers the launcher's compiled code shares. Each native form keeps
// its own call-stack frame under the script's symbol name. Main thread only.
#pragma once

#include <cstdint>

#include "launcher/compiled_support.h"
#include "launcher/launcher_module.h"

class CInstance;

// A typed reference to an asset of the data file.
Val Launcher_Asset(int32_t refKind, int32_t index);
// The static text value of a text constant, as a value.
Val Launcher_T(LauncherTextId id);

// ui_button_step: true when the left button was pressed this step with the
// mouse strictly inside the rectangle (moved by view 0's camera).
bool Launcher_UiButtonStep(CInstance* self, CInstance* other, double x, double y, double w, double h);
// ui_button_draw: the face (state -1: none), the hover shade, the label; true on hover.
bool Launcher_UiButtonDraw(CInstance* self, CInstance* other, double state, const Val& label, double x, double y,
                           double w, double h);
// draw_text_outline: eight outline passes, then the text.
void Launcher_DrawTextOutline(CInstance* self, CInstance* other, const Val& text, double x, double y, double colour,
                              double outline);
// draw_text_scribble_black: the kit's draw blended with black.
void Launcher_DrawTextScribbleBlack(CInstance* self, CInstance* other, double x, double y, const Val& text,
                                    const Val& characters);
// draw_text_outline_scribble: eight black passes, then the kit's draw.
void Launcher_DrawTextOutlineScribble(CInstance* self, CInstance* other, const Val& text, double x, double y);
// brisk_launch: file, then parameters (""), verb ("open") and show (5).
Val Launcher_BriskLaunch(CInstance* self, CInstance* other, int argc, const Val* args);
