// The text kit's script side: the compiled entries that scripts call
// (draw_text_scribble, string_height_scribble, scribble with its element
// methods align, starting_format, blend, reveal and draw, scribble_font_exists,
// the kit state with its default font, and the error routine) and the native
// draw path they share with the launcher's black-outline variant.
//
// The entries themselves are declared by launcher_module.h from the one table
// list. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "launcher/compiled_support.h"

class CInstance;

// The draw of draw_text_scribble: the current draw font (or the kit's default
// font when there is none), the current alignment, starting colour white,
// blended with `blend` (colour, alpha) or with the current draw colour and alpha
// when no blend is given; `characters` reveals that many items when not
// undefined. A draw font the kit does not know is a fatal kit error.
void TextKit_DrawWithDrawState(CInstance* self, CInstance* other, double x, double y, const Val& text,
                               const Val& characters, std::optional<std::pair<uint32_t, double>> blend);

// The kit's layout height of a text's first page with the current draw font.
double TextKit_HeightWithDrawState(CInstance* self, CInstance* other, const Val& text);

// The kit's error routine: traced to the debug output with the fatal prefix,
// then raised as a run-time error.
void TextKit_Error(const std::string& message);
