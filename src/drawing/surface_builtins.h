// The surface built-ins: scripts create surfaces, draw into them (target
// switching), draw them, read pixels back, copy between them, resize, free and
// save them as PNG. The surface table and target stack are the graphics
// layer's (gfx/surface.h); these routines check the scripts' arguments and
// report their errors. The graphics built-in table registers them.
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// Writes 8-bit RGBA pixels (w x h, rows top down) as a PNG file; false on
// failure. Installed by the PNG writer's owner; without it nothing is saved.
using SurfacePngWriter = bool (*)(const char* path, const uint8_t* rgba, int width, int height);
void SurfaceBuiltins_SetPngWriter(SurfacePngWriter writer);
// The current draw alpha (0..1) of the draw state; without it 1.
void SurfaceBuiltins_SetDrawAlphaHook(float (*drawAlpha)());

#define SURFACE_BUILTIN(Name) \
  void Name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
SURFACE_BUILTIN(F_SurfaceCreate);
SURFACE_BUILTIN(F_SurfaceCreateExt);
SURFACE_BUILTIN(F_SurfaceFree);
SURFACE_BUILTIN(F_SurfaceExists);
SURFACE_BUILTIN(F_SurfaceResize);
SURFACE_BUILTIN(F_SurfaceGetWidth);
SURFACE_BUILTIN(F_SurfaceGetHeight);
SURFACE_BUILTIN(F_SurfaceGetFormat);
SURFACE_BUILTIN(F_SurfaceGetTexture);
SURFACE_BUILTIN(F_SurfaceGetTextureDepth);
SURFACE_BUILTIN(F_SurfaceHasDepth);
SURFACE_BUILTIN(F_SurfaceDepthDisable);
SURFACE_BUILTIN(F_SurfaceGetDepthDisable);
SURFACE_BUILTIN(F_SurfaceFormatIsSupported);
SURFACE_BUILTIN(F_SurfaceGetpixel);
SURFACE_BUILTIN(F_SurfaceGetpixelExt);
SURFACE_BUILTIN(F_SurfaceSave);
SURFACE_BUILTIN(F_SurfaceSavePart);
SURFACE_BUILTIN(F_SurfaceSetTarget);
SURFACE_BUILTIN(F_SurfaceSetTargetExt);
SURFACE_BUILTIN(F_SurfaceResetTarget);
SURFACE_BUILTIN(F_SurfaceGetTarget);
SURFACE_BUILTIN(F_SurfaceGetTargetDepth);
SURFACE_BUILTIN(F_SurfaceGetTargetExt);
SURFACE_BUILTIN(F_SurfaceCopy);
SURFACE_BUILTIN(F_SurfaceCopyPart);
SURFACE_BUILTIN(F_DrawSurface);
SURFACE_BUILTIN(F_DrawSurfaceExt);
SURFACE_BUILTIN(F_DrawSurfaceStretched);
SURFACE_BUILTIN(F_DrawSurfaceStretchedExt);
SURFACE_BUILTIN(F_DrawSurfacePart);
SURFACE_BUILTIN(F_DrawSurfacePartExt);
SURFACE_BUILTIN(F_DrawSurfaceGeneral);
SURFACE_BUILTIN(F_DrawSurfaceTiled);
SURFACE_BUILTIN(F_DrawSurfaceTiledExt);
#undef SURFACE_BUILTIN
