// Collision masks of a sprite built at run time from a sprite definition: the
// definition's mask arrays (one number per mask byte) or a shape drawn over the
// sprite's bounding box become the sprite's run-time masks, in the layout of
// the sprite mask module (rows from the box top, one bit per pixel, most
// significant bit first).
//
// Callers: the sprite definition loader, after it has set the sprite's box and
// frame count. Mismatches are logged on the debug console and repaired (missing
// masks stay clear, extra arrays and bytes are ignored); nothing is raised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CSprite;
struct RefCountedArray;

// Bounding-box kinds of a definition.
enum DefinedMaskKind : int32_t {
  kDefinedMaskNone = -1,     // none given: taken from the arrays
  kDefinedMaskPrecise = 0,
  kDefinedMaskRectangle = 1,
  kDefinedMaskEllipse = 2,
  kDefinedMaskDiamond = 3,
  kDefinedMaskSkeletal = 4,  // refused: the masks stay clear
};

// `lastError` (may be null) receives the last logged text, for the
// definition's error report.
void Sprite_SetDefinedMasks(CSprite* sprite, const char* name, const std::vector<RefCountedArray*>& masks,
                            int32_t kind, std::string* lastError);
