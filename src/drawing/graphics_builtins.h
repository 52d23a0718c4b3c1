// The graphics module's built-in table: Graphics_RegisterBuiltins adds all
// 332 entries in their documented order (a colour/color or minimise/minimize
// pair shares one routine). The routines live with their modules: the draw
// state (draw_state.h), the draw_* front ends (draw_builtins.h), the texture
// entries (graphics_texture_builtins.h), and the modules declared below.
// Routines whose owners have not landed refuse with a run-time error or give a
// neutral answer (graphics_builtins_later.cpp).
#pragma once

#include <cstdint>

// Declares the table entry type, the two functions that expose and register the table, and the
// routines that the table can point to. A temporary macro gives each routine the exact signature
// of GraphicsBuiltinEntry::routine, so its address fits an entry without a cast. The header holds
// no code or state; the definitions must match these declarations. CInstance and RValue are only
// named here, because pointers and references do not need their full types.
class CInstance;
struct RValue;

// One entry of the table: name, routine, registered argument count.
struct GraphicsBuiltinEntry {
  // The table stores only a pointer to the name, so the text must live as long as the table;
  // string literals do.
  const char* name;
  // A plain function pointer, so a routine must be a free or static function without captured
  // state. It returns void and answers through `result`; `args` points to the arguments and `argc`
  // tells how many there are.
  void (*routine)(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
  int32_t argumentCount;  // -1: any number
};
// The table in registration order, and its length (332).
const GraphicsBuiltinEntry* Graphics_BuiltinTable(int32_t* count);
// Its order follows the table, not the order of the declarations below, so regrouping the
// declarations changes nothing at run time.
void Graphics_RegisterBuiltins();

// Writes one prototype; the semicolon comes from the line that uses it. A definition with a
// different parameter list would compile as a separate overload and leave the declared routine
// undefined at link time.
#define GRAPHICS_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
// Routines of the font, window and surface modules:
// fonts
GRAPHICS_BUILTIN(F_FontGetUvs);
GRAPHICS_BUILTIN(F_FontGetInfo);
GRAPHICS_BUILTIN(F_FontCacheGlyph);
GRAPHICS_BUILTIN(F_FontGetTexture);
// Enabling and spread each come as a setter followed by a getter. The effects routine further down
// has no getter beside it.
GRAPHICS_BUILTIN(F_FontEnableSdf);
GRAPHICS_BUILTIN(F_FontGetSdfEnabled);
GRAPHICS_BUILTIN(F_FontSdfSpread);
GRAPHICS_BUILTIN(F_FontGetSdfSpread);
GRAPHICS_BUILTIN(F_FontEnableEffects);
// Width and height exist plain and as Ext, which makes four separate routines rather than one with
// optional arguments.
GRAPHICS_BUILTIN(F_StringWidth);
GRAPHICS_BUILTIN(F_StringHeight);
GRAPHICS_BUILTIN(F_StringWidthExt);
GRAPHICS_BUILTIN(F_StringHeightExt);
// The three suffixes Ext, Transformed and Colour combine freely, giving 2 * 2 * 2 = 8 text
// routines. A change to how text is drawn should be checked against all eight.
GRAPHICS_BUILTIN(F_DrawText);
GRAPHICS_BUILTIN(F_DrawTextExt);
GRAPHICS_BUILTIN(F_DrawTextTransformed);
GRAPHICS_BUILTIN(F_DrawTextExtTransformed);
GRAPHICS_BUILTIN(F_DrawTextColour);
GRAPHICS_BUILTIN(F_DrawTextTransformedColour);
GRAPHICS_BUILTIN(F_DrawTextExtColour);
GRAPHICS_BUILTIN(F_DrawTextExtTransformedColour);
// window
GRAPHICS_BUILTIN(F_DisplayGetWidth);
GRAPHICS_BUILTIN(F_DisplayGetHeight);
GRAPHICS_BUILTIN(F_DisplayGetFrequency);
GRAPHICS_BUILTIN(F_DisplayGetOrientation);
GRAPHICS_BUILTIN(F_DisplayReset);
GRAPHICS_BUILTIN(F_DisplayMouseGetX);
GRAPHICS_BUILTIN(F_DisplayMouseGetY);
GRAPHICS_BUILTIN(F_DisplayMouseSet);
GRAPHICS_BUILTIN(F_DisplaySetUiVisibility);
// The timing method and the sleep margin are each a setter and getter pair; a change to the stored
// form of one affects both routines.
GRAPHICS_BUILTIN(F_DisplaySetTimingMethod);
GRAPHICS_BUILTIN(F_DisplayGetTimingMethod);
GRAPHICS_BUILTIN(F_DisplaySetSleepMargin);
GRAPHICS_BUILTIN(F_DisplayGetSleepMargin);
// From here to the colour pair, each setter is followed by its getter.
GRAPHICS_BUILTIN(F_WindowSetVisible);
GRAPHICS_BUILTIN(F_WindowGetVisible);
GRAPHICS_BUILTIN(F_WindowSetFullscreen);
GRAPHICS_BUILTIN(F_WindowGetFullscreen);
GRAPHICS_BUILTIN(F_WindowSetShowicons);
GRAPHICS_BUILTIN(F_WindowGetShowicons);
GRAPHICS_BUILTIN(F_WindowSetStayontop);
GRAPHICS_BUILTIN(F_WindowGetStayontop);
GRAPHICS_BUILTIN(F_WindowSetSizeable);
GRAPHICS_BUILTIN(F_WindowGetSizeable);
GRAPHICS_BUILTIN(F_WindowSetShowborder);
GRAPHICS_BUILTIN(F_WindowGetShowborder);
GRAPHICS_BUILTIN(F_WindowSetCaption);
GRAPHICS_BUILTIN(F_WindowGetCaption);
GRAPHICS_BUILTIN(F_WindowSetCursor);
GRAPHICS_BUILTIN(F_WindowGetCursor);
GRAPHICS_BUILTIN(F_WindowSetColour);
GRAPHICS_BUILTIN(F_WindowGetColour);
GRAPHICS_BUILTIN(F_WindowEnableBorderlessFullscreen);
GRAPHICS_BUILTIN(F_WindowGetBorderlessFullscreen);
// The four size limits have setters only; no getters are declared for them.
GRAPHICS_BUILTIN(F_WindowSetMinWidth);
GRAPHICS_BUILTIN(F_WindowSetMaxWidth);
GRAPHICS_BUILTIN(F_WindowSetMinHeight);
GRAPHICS_BUILTIN(F_WindowSetMaxHeight);
GRAPHICS_BUILTIN(F_WindowSetPosition);
GRAPHICS_BUILTIN(F_WindowSetSize);
GRAPHICS_BUILTIN(F_WindowSetRectangle);
GRAPHICS_BUILTIN(F_WindowCenter);
GRAPHICS_BUILTIN(F_WindowDefault);
GRAPHICS_BUILTIN(F_WindowGetX);
GRAPHICS_BUILTIN(F_WindowGetY);
GRAPHICS_BUILTIN(F_WindowGetWidth);
GRAPHICS_BUILTIN(F_WindowGetHeight);
GRAPHICS_BUILTIN(F_WindowGetVisibleRects);
// One declaration serves both spellings of the name. A second one would demand a second
// definition.
GRAPHICS_BUILTIN(F_WindowMinimise);
GRAPHICS_BUILTIN(F_WindowRestore);
GRAPHICS_BUILTIN(F_WindowMouseGetX);
GRAPHICS_BUILTIN(F_WindowMouseGetY);
GRAPHICS_BUILTIN(F_WindowMouseSet);
// Locking and the deltas exist for the window mouse only, not for the view variants below.
GRAPHICS_BUILTIN(F_WindowMouseSetLocked);
GRAPHICS_BUILTIN(F_WindowMouseGetLocked);
GRAPHICS_BUILTIN(F_WindowMouseGetDeltaX);
GRAPHICS_BUILTIN(F_WindowMouseGetDeltaY);
// The View and Views names differ by one letter but are separate routines, each with its own X, Y
// and set. Mixing them up in the table still compiles, because the signatures are the same.
GRAPHICS_BUILTIN(F_WindowViewMouseGetX);
GRAPHICS_BUILTIN(F_WindowViewMouseGetY);
GRAPHICS_BUILTIN(F_WindowViewMouseSet);
GRAPHICS_BUILTIN(F_WindowViewsMouseGetX);
GRAPHICS_BUILTIN(F_WindowViewsMouseGetY);
GRAPHICS_BUILTIN(F_WindowViewsMouseSet);
// view
GRAPHICS_BUILTIN(F_SurfaceCreate);
// An Ext form is a routine of its own with its own table entry, so its argument count can differ
// from the plain one.
GRAPHICS_BUILTIN(F_SurfaceCreateExt);
GRAPHICS_BUILTIN(F_SurfaceFormatIsSupported);
GRAPHICS_BUILTIN(F_SurfaceGetFormat);
GRAPHICS_BUILTIN(F_SurfaceResize);
GRAPHICS_BUILTIN(F_SurfaceFree);
GRAPHICS_BUILTIN(F_SurfaceExists);
GRAPHICS_BUILTIN(F_SurfaceGetWidth);
GRAPHICS_BUILTIN(F_SurfaceGetHeight);
GRAPHICS_BUILTIN(F_SurfaceGetTexture);
GRAPHICS_BUILTIN(F_SurfaceGetTextureDepth);
GRAPHICS_BUILTIN(F_SurfaceGetTarget);
GRAPHICS_BUILTIN(F_SurfaceGetTargetDepth);
// Both forms of setting the target sit beside a single reset routine.
GRAPHICS_BUILTIN(F_SurfaceSetTarget);
GRAPHICS_BUILTIN(F_SurfaceGetTargetExt);
GRAPHICS_BUILTIN(F_SurfaceSetTargetExt);
GRAPHICS_BUILTIN(F_SurfaceResetTarget);
GRAPHICS_BUILTIN(F_SurfaceDepthDisable);
GRAPHICS_BUILTIN(F_SurfaceGetDepthDisable);
GRAPHICS_BUILTIN(F_SurfaceHasDepth);
// Plain, stretched, part and tiled drawing each have an Ext twin and the general form has none: 4
// * 2 + 1 = 9 routines.
GRAPHICS_BUILTIN(F_DrawSurface);
GRAPHICS_BUILTIN(F_DrawSurfaceExt);
GRAPHICS_BUILTIN(F_DrawSurfaceStretched);
GRAPHICS_BUILTIN(F_DrawSurfaceStretchedExt);
GRAPHICS_BUILTIN(F_DrawSurfacePart);
GRAPHICS_BUILTIN(F_DrawSurfacePartExt);
GRAPHICS_BUILTIN(F_DrawSurfaceGeneral);
GRAPHICS_BUILTIN(F_DrawSurfaceTiled);
GRAPHICS_BUILTIN(F_DrawSurfaceTiledExt);
// Saving, pixel reading and copying come in pairs of a basic and a wider form.
GRAPHICS_BUILTIN(F_SurfaceSave);
GRAPHICS_BUILTIN(F_SurfaceSavePart);
GRAPHICS_BUILTIN(F_SurfaceGetpixel);
GRAPHICS_BUILTIN(F_SurfaceGetpixelExt);
GRAPHICS_BUILTIN(F_SurfaceCopy);
GRAPHICS_BUILTIN(F_SurfaceCopyPart);
// Owners still to come (graphics_builtins_later.cpp):
// skeleton
GRAPHICS_BUILTIN(F_SkeletonAnimationSet);
GRAPHICS_BUILTIN(F_SkeletonAnimationGet);
GRAPHICS_BUILTIN(F_SkeletonAnimationMix);
GRAPHICS_BUILTIN(F_SkeletonAnimationSetExt);
GRAPHICS_BUILTIN(F_SkeletonAnimationGetExt);
GRAPHICS_BUILTIN(F_SkeletonAnimationGetDuration);
GRAPHICS_BUILTIN(F_SkeletonAnimationGetFrames);
GRAPHICS_BUILTIN(F_SkeletonAnimationClear);
GRAPHICS_BUILTIN(F_SkeletonSkinSet);
GRAPHICS_BUILTIN(F_SkeletonSkinGet);
GRAPHICS_BUILTIN(F_SkeletonSkinCreate);
GRAPHICS_BUILTIN(F_SkeletonAttachmentSet);
GRAPHICS_BUILTIN(F_SkeletonAttachmentGet);
GRAPHICS_BUILTIN(F_SkeletonAttachmentCreate);
// Creating and replacing an attachment each have a Colour form as a separate routine; destroying
// and testing do not.
GRAPHICS_BUILTIN(F_SkeletonAttachmentCreateColour);
GRAPHICS_BUILTIN(F_SkeletonAttachmentReplace);
GRAPHICS_BUILTIN(F_SkeletonAttachmentReplaceColour);
GRAPHICS_BUILTIN(F_SkeletonAttachmentDestroy);
GRAPHICS_BUILTIN(F_SkeletonAttachmentExists);
GRAPHICS_BUILTIN(F_SkeletonCollisionDrawSet);
// Bone data and bone state have one getter and one setter each. All four share a signature, so the
// compiler cannot notice a swapped pair.
GRAPHICS_BUILTIN(F_SkeletonBoneDataGet);
GRAPHICS_BUILTIN(F_SkeletonBoneDataSet);
GRAPHICS_BUILTIN(F_SkeletonBoneStateGet);
GRAPHICS_BUILTIN(F_SkeletonBoneStateSet);
GRAPHICS_BUILTIN(F_DrawSkeleton);
GRAPHICS_BUILTIN(F_DrawSkeletonTime);
GRAPHICS_BUILTIN(F_DrawSkeletonInstance);
GRAPHICS_BUILTIN(F_DrawSkeletonCollision);
GRAPHICS_BUILTIN(F_SkeletonAnimationList);
GRAPHICS_BUILTIN(F_SkeletonSkinList);
GRAPHICS_BUILTIN(F_SkeletonBoneList);
GRAPHICS_BUILTIN(F_SkeletonSlotList);
GRAPHICS_BUILTIN(F_SkeletonSlotData);
// The instance form is separate from the slot data routine above it.
GRAPHICS_BUILTIN(F_SkeletonSlotDataInstance);
GRAPHICS_BUILTIN(F_SkeletonSlotColourSet);
GRAPHICS_BUILTIN(F_SkeletonSlotColourGet);
GRAPHICS_BUILTIN(F_SkeletonSlotAlphaGet);
// Frame and position are each read and written by their own pair of routines.
GRAPHICS_BUILTIN(F_SkeletonAnimationGetFrame);
GRAPHICS_BUILTIN(F_SkeletonAnimationSetFrame);
GRAPHICS_BUILTIN(F_SkeletonAnimationIsLooping);
GRAPHICS_BUILTIN(F_SkeletonAnimationIsFinished);
GRAPHICS_BUILTIN(F_SkeletonAnimationGetPosition);
GRAPHICS_BUILTIN(F_SkeletonAnimationSetPosition);
GRAPHICS_BUILTIN(F_SkeletonAnimationGetEventFrames);
GRAPHICS_BUILTIN(F_SkeletonGetMinmax);
GRAPHICS_BUILTIN(F_SkeletonGetNumBounds);
GRAPHICS_BUILTIN(F_SkeletonGetBounds);
GRAPHICS_BUILTIN(F_SkeletonFindSlot);
// vector sprite cache
GRAPHICS_BUILTIN(F_VectorSpriteCacheLimit);
// Limit, prune fraction and prune age have a setter and a getter each. The last three routines of
// the group only report, which makes 3 * 2 + 3 = 9.
GRAPHICS_BUILTIN(F_VectorSpriteCachePruneFraction);
GRAPHICS_BUILTIN(F_VectorSpriteCachePruneAge);
GRAPHICS_BUILTIN(F_VectorSpriteCacheGetLimit);
GRAPHICS_BUILTIN(F_VectorSpriteCacheGetPruneFraction);
GRAPHICS_BUILTIN(F_VectorSpriteCacheGetPruneAge);
GRAPHICS_BUILTIN(F_VectorSpriteCacheGetUsed);
GRAPHICS_BUILTIN(F_VectorSpriteCacheGetMaxUsed);
GRAPHICS_BUILTIN(F_VectorSpriteCacheGetOldestEntryAge);
// debug overlay and references
GRAPHICS_BUILTIN(F_RefCreate);
// Views, sections and controls each have a Delete and an Exists routine further down. Only views
// and sections also have a Set routine.
GRAPHICS_BUILTIN(F_DbgView);
GRAPHICS_BUILTIN(F_DbgSection);
GRAPHICS_BUILTIN(F_DbgSlider);
GRAPHICS_BUILTIN(F_DbgDropDown);
GRAPHICS_BUILTIN(F_DbgWatch);
GRAPHICS_BUILTIN(F_DbgSameLine);
GRAPHICS_BUILTIN(F_DbgButton);
GRAPHICS_BUILTIN(F_DbgTextInput);
GRAPHICS_BUILTIN(F_DbgCheckbox);
GRAPHICS_BUILTIN(F_DbgColour);
GRAPHICS_BUILTIN(F_DbgText);
GRAPHICS_BUILTIN(F_DbgTextSeparator);
GRAPHICS_BUILTIN(F_DbgSprite);
GRAPHICS_BUILTIN(F_DbgViewDelete);
GRAPHICS_BUILTIN(F_DbgViewExists);
GRAPHICS_BUILTIN(F_DbgSectionDelete);
GRAPHICS_BUILTIN(F_DbgSectionExists);
// A routine separate from the plain slider, so a change to one does not reach the other.
GRAPHICS_BUILTIN(F_DbgSliderInt);
GRAPHICS_BUILTIN(F_DbgAddFontGlyphs);
GRAPHICS_BUILTIN(F_DbgSpriteButton);
GRAPHICS_BUILTIN(F_DbgSetView);
GRAPHICS_BUILTIN(F_DbgSetSection);
GRAPHICS_BUILTIN(F_DbgControlDelete);
GRAPHICS_BUILTIN(F_DbgControlExists);
GRAPHICS_BUILTIN(F_DbgGetGamepadInput);
// sprite queries
GRAPHICS_BUILTIN(F_SpriteGetUvs);
// Texture, UV and info queries exist for sprites here and for fonts at the top of the list, as
// unrelated routines.
GRAPHICS_BUILTIN(F_SpriteGetTexture);
GRAPHICS_BUILTIN(F_SpriteGetInfo);
GRAPHICS_BUILTIN(F_SpriteGetConvexHull);
// texture groups added at run time
GRAPHICS_BUILTIN(F_TexturegroupAdd);
#undef GRAPHICS_BUILTIN
