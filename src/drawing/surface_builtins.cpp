// The surface built-ins (see surface_builtins.h).
#include "drawing/surface_builtins.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "gfx/d3d_device.h"
#include "gfx/gpu_state_builtins.h"
#include "gfx/gpu_texture.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "io/load_save.h"
#include "rooms/gui_settings.h"

namespace {

// Format numbers as scripts pass them to surface_create. The same numbers come back from
// GR_Surface_GetFormat and sit in GPUTexture::format, so Save and ReadPixel compare against them
// directly. Changing a value here would break both those comparisons and existing scripts.
constexpr int kFormatRGBA8 = 6;
constexpr int kFormatR16F = 9;
constexpr int kFormatR32F = 10;
constexpr int kFormatRGBA4 = 11;
constexpr int kFormatR8 = 12;
constexpr int kFormatRG8 = 13;
constexpr int kFormatRGBA16F = 14;
constexpr int kFormatRGBA32F = 15;
// Largest side surface_resize accepts.
constexpr int kMaxSurfaceSide = 8192;
// Passed as the colour by the draws whose script form has no colour argument.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr const char* kNoSurface = "Trying to use non-existing surface.";
// Longest path the save resolves.
constexpr size_t kPathMax = 4096;

// Set through SurfaceBuiltins_SetPngWriter. While it is null, Save still raises its surface and
// format errors but then writes nothing.
SurfacePngWriter g_pngWriter = nullptr;
float (*g_drawAlpha)() = nullptr;

// Alpha for the draws that take none from the script. It is asked for at the time of the draw, so
// a change between two draws takes effect at once; without a hook the draws are fully opaque.
float DrawAlpha() { return g_drawAlpha != nullptr ? g_drawAlpha() : 1.0f; }

// A surface handle: a typed reference of the surface kind or a plain number.
int32_t SurfaceArg(RValue* args, int index) {
  return Arg_GetRefChecked(args, index, kRefSurface, nullptr, true, false);
}

void Real(RValue& r, double v) { RValue_SetReal(&r, v); }

void NewArray(RValue& result, const double* v, int n) { Array_SetReals(&result, n, v); }

// Goes from surface handle to texture table index to GPU texture. Null when the surface has no
// colour texture, so callers that read the texture must test for it.
GPUTexture* ColourTexture(int32_t id) {
  int32_t t = GR_Surface_GetTexture(id);
  return t >= 0 ? GR_Texture_GetGPU(t) : nullptr;
}

// Widens an IEEE half float: 1 sign bit, 5 exponent bits with bias 15, 10 mantissa bits.
float HalfToFloat(uint16_t h) {
  int sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  float v;
  if (exp == 0) {
    // Subnormals have no hidden bit and a fixed scale of 2^-24; a zero mantissa gives 0, and the
    // sign is still applied below, so -0 survives.
    v = std::ldexp(float(mant), -24);
  } else if (exp == 31) {
    v = mant ? NAN : INFINITY;
  } else {
    // The hidden bit makes the mantissa an integer from 1024 to 2047, so the exponent drops by the
    // bias of 15 and by 10 more for the mantissa bits. For 0x3C00, exp is 15 and mant 0: 1024 *
    // 2^-10 = 1.0.
    v = std::ldexp(float(mant | 0x400), exp - 25);
  }
  return sign ? -v : v;
}

// One pixel as surface_getpixel_ext gives it. False when the format has no
// reading (the error is raised here).
bool ReadPixel(RValue& result, int32_t id, int x, int y) {
  GPUTexture* t = ColourTexture(id);
  // Returning true without touching result leaves the 0 the caller stored beforehand, so a surface
  // without a texture, or a failed read below, gives 0 and no error.
  if (t == nullptr) return true;
  // Draws still waiting in the vertex batch have to reach the surface first, or the pixel read
  // back would be older than what the script has drawn.
  VertexBuilder_Flush();
  auto px = GR_D3D_ReadTexturePixels(t, x, y, 1, 1);
  if (!px) return true;
  const uint8_t* p = px.get();
  // The read gives raw bytes, so multi-byte channels are copied out with memcpy instead of through
  // a cast pointer, which would break the alignment and aliasing rules. The argument is a channel
  // number, not a byte offset.
  auto f32 = [&](int i) {
    float f;
    std::memcpy(&f, p + i * 4, 4);
    return f;
  };
  auto f16 = [&](int i) {
    uint16_t h;
    std::memcpy(&h, p + i * 2, 2);
    return HalfToFloat(h);
  };
  // Integer formats give one packed number with the first channel in the lowest byte; float
  // formats give an array of four reals, since their values do not fit in bytes. F_SurfaceGetpixel
  // relies on this split to tell the two apart.
  switch (t->format) {
    case kFormatRGBA8: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      Real(result, double(v));
      return true;
    }
    case kFormatRGBA4: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      uint32_t out = 0;
      for (int c = 0; c < 4; c++) {
        uint32_t n = (v >> (4 * c)) & 0xF;
        // Spreads a 4-bit channel over 0 to 255 by n * 255 / 15, which is n * 17, so 0 stays 0 and
        // 15 becomes 255. The pixel 0xF081 has the nibbles 1, 8, 0, 15 from the low end, which
        // become 0x11, 0x88, 0x00, 0xFF and pack to 0xFF008811.
        out |= std::min(255u, n * 255u / 15u) << (8 * c);
      }
      Real(result, double(out));
      return true;
    }
    case kFormatR8:
      Real(result, p[0]);
      return true;
    case kFormatRG8:
      // First channel in bits 0 to 7, second in bits 8 to 15: bytes 0x12 and 0x34 give 0x3412.
      Real(result, double(uint32_t(p[0]) | uint32_t(p[1]) << 8));
      return true;
    case kFormatR16F: {
      // Channels the format does not hold are filled with 0, the fourth included, so scripts can
      // index four elements for any float format.
      double v[4] = {f16(0), 0, 0, 0};
      NewArray(result, v, 4);
      return true;
    }
    case kFormatR32F: {
      double v[4] = {f32(0), 0, 0, 0};
      NewArray(result, v, 4);
      return true;
    }
    case kFormatRGBA16F: {
      double v[4] = {f16(0), f16(1), f16(2), f16(3)};
      NewArray(result, v, 4);
      return true;
    }
    case kFormatRGBA32F: {
      double v[4] = {f32(0), f32(1), f32(2), f32(3)};
      NewArray(result, v, 4);
      return true;
    }
    default:
      Error_Raise("F_SurfaceGetPixelExt trying to get pixel from surface with unsupported format %s",
                  GR_Surface_FormatName(t->format));
      return false;
  }
}

// Shared by surface_save and surface_save_part. Wrong surfaces and formats raise an error, while
// an empty rectangle, a failed readback, a missing writer or a refused path end quietly. `part`
// only picks the wording of the format error.
void Save(int32_t id, const char* name, int x, int y, int w, int h, bool part) {
  if (!GR_Surface_Exists(id)) {
    Error_Raise("%s", kNoSurface);
    return;
  }
  int format = GR_Surface_GetFormat(id);
  if (format != kFormatRGBA8) {
    Error_Raise(part ? "F_SurfaceSavePart: surface format is %s but must be %s"
                     : "F_SurfaceSave: surface format is %s but must be %s",
                GR_Surface_FormatName(format), "surface_rgba8unorm");
    return;
  }
  // An empty size has to be turned away before the readback and the overlap test, which both take
  // w and h as positive.
  if (w <= 0 || h <= 0) return;
  int sw = GR_Surface_GetWidth(id), sh = GR_Surface_GetHeight(id);
  // A rectangle wholly outside the surface saves nothing.
  if (x >= sw || y >= sh || int64_t(x) + w <= 0 || int64_t(y) + h <= 0) return;
  std::vector<uint8_t> px = GR_Surface_Screenshot_Part(id, x, y, w, h);
  if (px.empty() || g_pngWriter == nullptr || name == nullptr) return;
  char path[kPathMax];
  // Written only where the file sandbox lets the game write.
  if (LoadSave_ResolveSavePath(path, sizeof path, name) != 0 || path[0] == '\0') return;
  g_pngWriter(path, px.data(), w, h);
}

// Argument layout for both forms: 0 destination, 1 and 2 its position, 3 source. The part form
// adds the source position in 4 and 5 and the size in 6 and 7; otherwise the whole source is
// copied.
void Copy(RValue* args, bool part) {
  int32_t dst = SurfaceArg(args, 0), src = SurfaceArg(args, 3);
  if (!GR_Surface_Exists(dst) || !GR_Surface_Exists(src)) {
    Error_Raise("%s", kNoSurface);
    return;
  }
  int x = Arg_GetInt32(args, 1), y = Arg_GetInt32(args, 2);
  int sx = 0, sy = 0, w = GR_Surface_GetWidth(src), h = GR_Surface_GetHeight(src);
  if (part) {
    sx = Arg_GetInt32(args, 4), sy = Arg_GetInt32(args, 5), w = Arg_GetInt32(args, 6), h = Arg_GetInt32(args, 7);
  }
  // The target is bound before any state is pushed, so a failed bind can return with both the
  // state stack and the target stack balanced.
  if (!GR_Surface_SetTarget(0, dst, -1)) return;
  RenderState().PushState();
  // Blending and the depth test go off so that source pixels replace the destination's instead of
  // mixing with them or being rejected. The push and pop around this keep the change from reaching
  // later draws.
  RenderState().SetState(RS_ALPHABLENDENABLE, 0);
  RenderState().SetState(RS_ZTESTENABLE, 0);
  GR_D3D_CopySurfaceRegion(ColourTexture(dst), x, y, ColourTexture(src), sx, sy, w, h);
  RenderState().PopState(false);
  // Undoes the SetTarget above, so the script's own target is current again; any early return
  // added in between must do this and the PopState too.
  GR_Surface_ResetTarget();
}

// Raises the error itself, so callers just return on false. They store their result before calling
// it, which is then what the script gets.
bool Exists(RValue* args, int index) {
  if (GR_Surface_Exists(SurfaceArg(args, index))) return true;
  Error_Raise("%s", kNoSurface);
  return false;
}

}  // namespace

void SurfaceBuiltins_SetPngWriter(SurfacePngWriter writer) { g_pngWriter = writer; }
void SurfaceBuiltins_SetDrawAlphaHook(float (*drawAlpha)()) { g_drawAlpha = drawAlpha; }

void F_SurfaceCreate(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // Stored first so that the error returns below leave a defined value; it is replaced by a
  // surface reference only after GR_Surface_Create has run.
  Real(result, 0);
  int w = Arg_GetInt32(args, 0), h = Arg_GetInt32(args, 1);
  if (w <= 0 || h <= 0) {
    Error_Raise("Can't create a surface with either a width or height with a value less than or equal to zero");
    return;
  }
  int format = argc > 2 ? Arg_GetInt32(args, 2) : kFormatRGBA8;
  // The format number is checked for being a known one before the device is asked about it, which
  // also gives the two cases different messages.
  if (!GR_Surface_IsValidFormat(format)) {
    Error_Raise("Surface can't be created with format %d\n", format);
    return;
  }
  if (!GR_D3D_CheckFormatSupport(format)) {
    Error_Raise("Platform doesn't support surface created with format %d\n", format);
    return;
  }
  int32_t id = GR_Surface_Create(w, h, -1, format);
  RValue_Free(&result);
  // A failed creation gives a surface reference holding -1, not a plain number, whatever negative
  // value came back.
  BuiltinVar_SetRef(&result, kRefSurface, id < 0 ? -1 : id);
  GpuState_QueueDebugMessage("Create %ix%i surface (id %i)", w, h, id < 0 ? -1 : id);
}

void F_SurfaceCreateExt(RValue& result, CInstance*, CInstance*, int, RValue*) {
  Real(result, -1);
  Error_Raise("surface_create_ext() not supported");
}

void F_SurfaceFree(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  // Freeing an undefined value is allowed and does nothing, so the handle getter is not reached
  // for it.
  if (RValue_GetKind(&args[0]) == kValueUndefined) return;
  int32_t id = SurfaceArg(args, 0);
  if (id < 0) return;
  // A surface on the target stack must stay alive until it is reset, because the stack would
  // otherwise restore a surface that is gone.
  if (GR_Surface_InUse(id)) {
    Error_Raise("Surface in use via surface_set_target(). It can not be freed until it has been removed from the "
                "surface stack.");
    return;
  }
  GR_Surface_Free(id, false);
  GpuState_QueueDebugMessage("Free surface (id %i)", id);
}

void F_SurfaceExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t kind = RValue_GetKind(&args[0]);
  // Undefined values and structs answer 0 directly instead of going through the reference getter,
  // so a script can test a variable that holds no handle yet.
  bool ok = kind != kValueUndefined && kind != kValueStruct;
  int32_t id = ok ? Arg_GetRefChecked(args, 0, kRefSurface, nullptr, true, true) : -1;
  Real(result, ok && id >= 0 && GR_Surface_Exists(id) ? 1 : 0);
}

void F_SurfaceResize(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  int32_t id = SurfaceArg(args, 0);
  int w = Arg_GetInt32(args, 1), h = Arg_GetInt32(args, 2);
  // Sizes from 1 to 8192 are accepted on both sides. This comes before the application surface
  // branch, so the limit holds there as well.
  if (w < 1 || w > kMaxSurfaceSide || h < 1 || h > kMaxSurfaceSide) {
    Error_Raise("Invalid surface dimensions");
    return;
  }
  // The application surface is resized through its own request path and not by GR_Surface_Resize,
  // and 1 is returned as soon as the request is handed over. The second test keeps a handle equal
  // to the "none" value from matching while there is no application surface.
  if (id == GR_Surface_ApplicationSurface() && id != kNoApplicationSurface) {
    AppSurface_RequestResize(w, h);
    Real(result, 1);
    return;
  }
  if (!GR_Surface_Exists(id)) {
    Error_Raise("Surface does not exist");
    return;
  }
  // When the resize fails the result stays 0 and no error is raised, so the script has to look at
  // the return value.
  if (GR_Surface_Resize(id, w, h)) {
    Real(result, 1);
    GpuState_QueueDebugMessage("Resize surface to %ix%i (id %i)", w, h, id);
  }
}

void F_SurfaceGetWidth(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  // A missing surface gives -1 here without an error, unlike the draw functions, which raise one.
  Real(result, GR_Surface_Exists(id) ? GR_Surface_GetWidth(id) : -1);
}

void F_SurfaceGetHeight(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  Real(result, GR_Surface_Exists(id) ? GR_Surface_GetHeight(id) : -1);
}

void F_SurfaceGetFormat(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  // A missing surface gives 0 here, not the -1 of the size getters.
  Real(result, GR_Surface_Exists(id) ? GR_Surface_GetFormat(id) : 0);
}

void F_SurfaceGetTexture(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  RValue_Free(&result);
  // Stored as a 64-bit integer instead of a real, with -1 for a missing surface; the depth texture
  // getter below does the same.
  RValue_FromInt64(&result, GR_Surface_Exists(id) ? GR_Surface_GetTexture(id) : -1);
}

void F_SurfaceGetTextureDepth(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  RValue_Free(&result);
  RValue_FromInt64(&result, GR_Surface_Exists(id) ? GR_Surface_GetDepthTexture(id) : -1);
}

void F_SurfaceHasDepth(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  // Set before the existence check, so the script gets false along with the error.
  RValue_SetBool(&result, false);
  if (!GR_Surface_Exists(id)) {
    Error_Raise("surface_has_depth() - surface does not exist!");
    return;
  }
  RValue_SetBool(&result, GR_Surface_HasDepth(id));
}

namespace {
// Last setting made through F_SurfaceDepthDisable, kept so F_SurfaceGetDepthDisable can report it.
// It holds "enabled" while the script functions speak of "disabled", so both invert it; a call to
// GR_Surface_SetDepthEnabled from elsewhere would not show up here.
bool g_depthOn = true;
}

void F_SurfaceDepthDisable(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  g_depthOn = !Arg_GetBool(args, 0);
  GR_Surface_SetDepthEnabled(g_depthOn);
}

void F_SurfaceGetDepthDisable(RValue& result, CInstance*, CInstance*, int, RValue*) {
  Real(result, g_depthOn ? 0 : 1);
}

void F_SurfaceFormatIsSupported(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int format = Arg_GetInt32(args, 0);
  // The same two tests, in the same order, that F_SurfaceCreate applies, so a 1 here means that
  // its format checks will pass.
  Real(result, GR_Surface_IsValidFormat(format) && GR_D3D_CheckFormatSupport(format) ? 1 : 0);
}

void F_SurfaceGetpixelExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  // The return value can be ignored: on an unsupported format the error has been raised and result
  // still holds the 0 from above.
  ReadPixel(result, SurfaceArg(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2));
}

void F_SurfaceGetpixel(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  // Builds on the same reading as surface_getpixel_ext and then removes the fourth channel.
  if (!ReadPixel(result, SurfaceArg(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2))) return;
  if (RValue_GetKind(&result) == kValueNumber) {
    // Keeps the low 24 bits, so 0xFF008811 becomes 0x008811. The single and double channel formats
    // stay below that and pass unchanged.
    Real(result, double(uint32_t(result.real) & 0xFFFFFFu));
  } else if (RValue_GetKind(&result) == kValueArray && result.arr != nullptr && result.arr->length > 3) {
    // Float formats lose the fourth channel by shortening the array ReadPixel has just made for
    // this call.
    result.arr->length = 3;
  }
}

void F_SurfaceSave(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  int32_t id = SurfaceArg(args, 0);
  // The full size is passed as the rectangle; Save tests that the surface exists before it uses
  // these numbers.
  Save(id, Arg_GetString(args, 1), 0, 0, GR_Surface_GetWidth(id), GR_Surface_GetHeight(id), false);
}

void F_SurfaceSavePart(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  Save(SurfaceArg(args, 0), Arg_GetString(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3),
       Arg_GetInt32(args, 4), Arg_GetInt32(args, 5), true);
}

void F_SurfaceSetTarget(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  int32_t id = SurfaceArg(args, 0);
  // The depth surface is optional, and -1 stands for none given, as in the other SetTarget calls
  // here.
  int32_t depth = argc > 1 ? SurfaceArg(args, 1) : -1;
  Real(result, GR_Surface_SetTarget(0, id, depth) ? 1 : 0);
}

void F_SurfaceSetTargetExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  int stage = Arg_GetInt32(args, 0);
  int32_t id = SurfaceArg(args, 1);
  // Same call as F_SurfaceSetTarget, but the script picks the stage, which is 0 there, and cannot
  // give a depth surface.
  Real(result, GR_Surface_SetTarget(stage, id, -1) ? 1 : 0);
}

void F_SurfaceResetTarget(RValue& result, CInstance*, CInstance*, int, RValue*) {
  Real(result, GR_Surface_ResetTarget() ? 1 : 0);
}

void F_SurfaceGetTarget(RValue& result, CInstance*, CInstance*, int, RValue*) { Real(result, GR_Surface_GetTarget()); }

void F_SurfaceGetTargetDepth(RValue& result, CInstance*, CInstance*, int, RValue*) {
  Real(result, GR_Surface_GetDepthTarget());
}

void F_SurfaceGetTargetExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, GR_Surface_GetTargetExt(Arg_GetInt32(args, 0)));
}

void F_SurfaceCopy(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  Copy(args, false);
}

void F_SurfaceCopyPart(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  Copy(args, true);
}

// ---------------------------------------------------------------------------
// The draw family
// ---------------------------------------------------------------------------

void F_DrawSurface(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  GR_Surface_Draw(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2));
}

void F_DrawSurfaceExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  GR_Surface_DrawExt(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                     Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetUint32(args, 6), Arg_GetFloat(args, 7));
}

void F_DrawSurfaceStretched(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  // Colour and alpha are filled in here; F_DrawSurfaceStretchedExt takes both from the script, so
  // the global draw alpha has no effect on that one.
  GR_Surface_DrawStretched(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                           Arg_GetFloat(args, 4), kWhite, DrawAlpha());
}

void F_DrawSurfaceStretchedExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  GR_Surface_DrawStretched(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                           Arg_GetFloat(args, 4), Arg_GetUint32(args, 5), Arg_GetFloat(args, 6));
}

void F_DrawSurfacePart(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  // Scale 1 on both axes, white and the current draw alpha stand in for what surface_draw_part_ext
  // reads from arguments 7 to 10.
  GR_Surface_DrawPart(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                      Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), 1, 1, kWhite, DrawAlpha());
}

void F_DrawSurfacePartExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  GR_Surface_DrawPart(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                      Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7),
                      Arg_GetFloat(args, 8), Arg_GetUint32(args, 9), Arg_GetFloat(args, 10));
}

void F_DrawSurfaceGeneral(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  // Nothing is defaulted in this form: arguments 10 to 13 are read as unsigned values, and the
  // rest after the handle as floats.
  GR_Surface_DrawGeneral(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), Arg_GetFloat(args, 3),
                         Arg_GetFloat(args, 4), Arg_GetFloat(args, 5), Arg_GetFloat(args, 6), Arg_GetFloat(args, 7),
                         Arg_GetFloat(args, 8), Arg_GetFloat(args, 9), Arg_GetUint32(args, 10),
                         Arg_GetUint32(args, 11), Arg_GetUint32(args, 12), Arg_GetUint32(args, 13),
                         Arg_GetFloat(args, 14));
}

namespace {
// Reads the handle and position from arguments 0 to 2 itself, so both callers must keep that
// layout; scale, colour and alpha come from the caller because only the ext form has them as
// arguments. The tiled area runs from 0, 0 to the room's size at the time of the call.
void Tiled(RValue* args, float xs, float ys, uint32_t colour, float alpha) {
  RoomState* room = Room_Current();
  if (room == nullptr) return;  // tiling covers the room: nothing while none runs
  GR_Surface_DrawTiled(SurfaceArg(args, 0), Arg_GetFloat(args, 1), Arg_GetFloat(args, 2), xs, ys, true, true, 0, 0,
                       float(room->width), float(room->height), colour, alpha);
}
}  // namespace

void F_DrawSurfaceTiled(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  Tiled(args, 1, 1, kWhite, DrawAlpha());
}

void F_DrawSurfaceTiledExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  Real(result, 0);
  if (!Exists(args, 0)) return;
  // Arguments 3 to 6 are read even when no room is running, since the room test is inside Tiled.
  Tiled(args, Arg_GetFloat(args, 3), Arg_GetFloat(args, 4), Arg_GetUint32(args, 5), Arg_GetFloat(args, 6));
}
