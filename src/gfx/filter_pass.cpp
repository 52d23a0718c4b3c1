// The filter pass and the temporary surface pool (see effect.h).
//
// A single-layer filter captures its layer on a transparent pooled surface
// between "layer_begin" and "layer_end" and composites it onto the target
// through the filter shader with premultiplied blending. Without a capture
// the whole target so far goes through the shader into a pooled surface,
// which then replaces the target's pixels.
#include <cmath>
#include <cstring>

#include "base/console.h"
#include "core/array.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "drawing/shader_builtins.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/effect.h"
#include "gfx/frame.h"
#include "gfx/matrix.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/shader.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "objects/object_class.h"
#include "platform/gpu/gpu_device.h"
#include "rooms/room.h"
#include "rooms/room_render.h"

namespace {

// Blend factors (the device's numbering).
constexpr uint32_t kBlendOne = 2, kBlendSrcAlpha = 5, kBlendInvSrcAlpha = 6, kBlendInvDestAlpha = 8;
// The surface format of pooled surfaces: rgba8unorm.
constexpr int kSurfaceRGBA8 = 6;

// LayerBegin and LayerEnd both test this, so other draw events leave the layer and the target
// unfiltered.
bool DrawEventRunning() {
  const EventState& ev = Event_Current();
  return ev.type == kEventDraw && ev.subtype == 0;
}

// Falls back to the back buffer when no surface is the target. Without a back buffer the size is 0
// by 0, for which AcquireTempSurface returns -1 and LayerBegin gives up.
void TargetSize(int32_t* w, int32_t* h) {
  int32_t target = GR_Surface_GetTarget();
  if (target >= 0 && GR_Surface_Exists(target)) {
    *w = GR_Surface_GetWidth(target);
    *h = GR_Surface_GetHeight(target);
    return;
  }
  GpuTexture* back = GR_D3D_BackBuffer();
  *w = back != nullptr ? back->Width() : 0;
  *h = back != nullptr ? back->Height() : 0;
}

// 64 bytes are the 16 floats of one matrix. The copy outlives later matrix changes, which a kept
// pointer would not.
void CopyMatrix(int which, float out[16]) { std::memcpy(out, GR_GetMatrixPtr(which)->m, 64); }

void SetMatrices(const float world[16], const float view[16], const float projection[16]) {
  Matrix4 w, v, p;
  std::memcpy(w.m, world, 64);
  std::memcpy(v.m, view, 64);
  std::memcpy(p.m, projection, 64);
  GR_SetMatrices(&w, &v, &p);
}

// With all three matrices at identity, vertex positions are clip-space positions, which
// DrawCovering relies on.
void IdentityMatrices() {
  Matrix4 i;
  Matrix_Identity(&i);
  GR_SetMatrices(&i, &i, &i);
}

// A float parameter's value as sent: with time modulation m > 0 and v != 0,
// the phase fmod(t, m / |v|) / (m / |v|), negated for a negative v.
float Modulated(const EffectParameterDesc& p, double value, double seconds) {
  // A zero value returns here, which also keeps it out of the division below.
  if (!(p.timeModulation > 0.0f) || value == 0.0) return float(value);
  // With a modulation of 10 and a value of 2 the period is 5; at 12 seconds the phase is 2 / 5 =
  // 0.4, and a value of -2 gives -0.4.
  double period = double(p.timeModulation) / std::fabs(value);
  double phase = std::fmod(seconds, period) / period;
  return float(value < 0 ? -phase : phase);
}

// Skips uniforms the shader does not have (negative handle). The buffer holds four numbers, so a
// caller must not pass more.
void SetFloat(int32_t handle, std::initializer_list<double> values) {
  if (handle < 0) return;
  double v[4];
  int n = 0;
  for (double d : values) v[n++] = d;
  Shader_SetUniformF(handle, n, v);
}

// Texel size for a dimension: 256 gives 0.00390625, and an empty size gives 0 instead of dividing
// by zero.
double Reciprocal(int32_t size) { return size > 0 ? 1.0 / double(size) : 0.0; }

// Writes the description's parameters from the struct's members.
void WriteParameters(FilterHost* host, QZObjectBase* fxStruct, double seconds) {
  const EffectDescription* d = host->description;
  if (d == nullptr || fxStruct == nullptr) return;
  // Parameters and handles are paired by index, so the loop stops at the end of the shorter list.
  for (size_t i = 0; i < d->parameters.size() && i < host->paramHandles.size(); i++) {
    const EffectParameterDesc& p = d->parameters[i];
    const RValue* v = fxStruct->FindMember(p.name.c_str());
    // A parameter without a value on the struct is skipped, and its uniform is not written here.
    if (v == nullptr || RValue_GetKind(v) == kValueUnset) continue;
    int32_t handle = host->paramHandles[i];
    if (RValue_GetKind(v) == kValueArray) {
      RefCountedArray* a = v->arr;
      // Empty arrays have nothing to send, and a sampler needs one sprite, not a list.
      if (a == nullptr || a->length <= 0 || p.type == kFxParamSampler) continue;
      if (p.type == kFxParamFloat) {
        std::vector<float> values(size_t(a->length));
        // Each element gets its own period: with a modulation of 10, the values 1 and 2 at 3
        // seconds become 0.3 and 0.6.
        for (int32_t k = 0; k < a->length; k++) values[size_t(k)] = Modulated(p, RValue_ToReal(&a->items[k]), seconds);
        Shader_SetUniformFArray(handle, a->length, values.data());
      } else {
        std::vector<int32_t> values(size_t(a->length));
        for (int32_t k = 0; k < a->length; k++) values[size_t(k)] = RValue_ToInt32(&a->items[k]);
        Shader_SetUniformIArray(handle, a->length, values.data());
      }
      continue;
    }
    switch (p.type) {
      case kFxParamFloat:
        SetFloat(handle, {double(Modulated(p, RValue_ToReal(v), seconds))});
        break;
      case kFxParamInt:
      case kFxParamBool: {
        // Converted to a whole number first, then widened because the uniform call takes doubles.
        double n = double(RValue_ToInt32(v));
        if (handle >= 0) Shader_SetUniformI(handle, 1, &n);
        break;
      }
      case kFxParamSampler: {
        CSprite* sprite = Sprite_Get(RValue_ToInt32(v));
        // A sampler's handle doubles as its texture stage, so it must lie between 0 and 7. Sprites
        // that are not bitmaps are passed over.
        if (sprite == nullptr || sprite->m_type != SPRITE_BITMAP || handle < 0 || handle >= 8) break;
        // Frame 0 supplies the texture. If it cannot be loaded, the stage keeps its binding, but
        // the sizes and sampler states below are still written.
        if (TPE* tpe = sprite->FrameTPE(0)) {
          int texture = TPE_Texture(tpe);
          if (GR_Texture_EnsureLoaded(texture, false, false, false, true)) Shader_BindStageTexture(handle, texture);
        }
        // These are the sprite's own dimensions: a 64 by 32 sprite sends 64, 32 and the texel size
        // 0.015625, 0.03125.
        SetFloat(host->paramDimensions[i], {double(sprite->m_width), double(sprite->m_height)});
        SetFloat(host->paramTexelSize[i], {Reciprocal(sprite->m_width), Reciprocal(sprite->m_height)});
        RenderStateManager& rs = RenderState();
        rs.SetSamplerState(uint32_t(handle), SS_ADDRESSU, p.repeat ? 0 : 1);
        rs.SetSamplerState(uint32_t(handle), SS_ADDRESSV, p.repeat ? 0 : 1);
        rs.SetSamplerState(uint32_t(handle), SS_MAGFILTER, p.filter ? 1 : 0);
        rs.SetSamplerState(uint32_t(handle), SS_MINFILTER, p.filter ? 1 : 0);
        break;
      }
      default:
        break;
    }
  }
}

// Draws surface s over the whole current target under identity matrices.
void DrawCovering(int32_t s, int32_t w, int32_t h) {
  // Places the surface from (-1, 1) to (1, -1) in clip space. For w = 640 the x scale is 0.003125,
  // and 640 times that spans the full width of 2; y is negative because clip space points up.
  if (w > 0 && h > 0) GR_Surface_DrawExt(s, -1.0f, 1.0f, 2.0f / float(w), -2.0f / float(h), 0.0f, 0xFFFFFF, 1.0f);
  // The batch must go out now, since callers change the target, shader or state right after this
  // returns.
  VertexBuilder_Flush();
}

// The struct holding this host (its own members) — the host is the struct.
bool SingleLayer(FilterHost* host) {
  const RValue* v = host->FindMember("vdAffectsSingleLayerOnly");
  return v != nullptr && RValue_GetKind(v) != kValueUnset && RValue_ToReal(v) > 0.5;
}

}  // namespace

// ---------------------------------------------------------------------------
// Temporary surfaces
// ---------------------------------------------------------------------------

int32_t EffectsManager::AcquireTempSurface(int32_t width, int32_t height) {
  // Reuse needs the exact size and a surface that still exists, as it may have been freed
  // elsewhere since its release.
  for (TempSurfaceEntry& e : pool) {
    if (!e.inUse && e.width == width && e.height == height && GR_Surface_Exists(e.surface)) {
      e.inUse = true;
      return e.surface;
    }
  }
  // An empty size or a failed creation yields a negative id. Its entry is still added, and
  // SweepTempSurfaces drops it because no such surface exists.
  int32_t id = width > 0 && height > 0 ? GR_Surface_Create(width, height, -1, kSurfaceRGBA8) : -1;
  pool.push_back({width, height, id, -1, true});
  return id;
}

// The surface is kept for reuse, not freed. The frame of release is noted so that
// SweepTempSurfaces can tell how long it has been idle.
void EffectsManager::ReleaseTempSurface(int32_t surface) {
  for (TempSurfaceEntry& e : pool) {
    if (e.surface != surface) continue;
    if (!e.inUse) {
      g_pDebugConsole->Output("Temporary surface %d released while not in use\n", surface);
      continue;
    }
    e.inUse = false;
    e.releasedFrame = frameCounter;
  }
}

void EffectsManager::SweepTempSurfaces() {
  for (size_t i = 0; i < pool.size();) {
    TempSurfaceEntry& e = pool[i];
    bool exists = e.surface >= 0 && GR_Surface_Exists(e.surface);
    // Idle surfaces survive the frame of their release and the next: one released in frame 10 is
    // kept in frames 10 and 11 and freed in 12.
    if (exists && (e.inUse || frameCounter - e.releasedFrame <= 1)) {
      i++;
      continue;
    }
    if (exists) GR_Surface_Free(e.surface, false);
    // The last entry fills the gap, so pool order means nothing. The index stays put so that the
    // moved entry is examined next.
    pool[i] = pool.back();
    pool.pop_back();
  }
}

// ---------------------------------------------------------------------------
// The pass
// ---------------------------------------------------------------------------

void FilterHost::LayerBegin() {
  // Opens a pass that LayerEnd or Abandon must close. An open pass is never opened again, which
  // would overwrite the saved matrices and the capture id.
  if (!DrawEventRunning() || !SingleLayer(this) || passOpen) return;
  if (!ShaderUsable()) return;  // the layer draws unfiltered
  int32_t w = 0, h = 0;
  TargetSize(&w, &h);
  int32_t capture = g_EffectsManager.AcquireTempSurface(w, h);
  if (capture < 0) return;
  // Saved before the target switch. The same copies set up the capture below and restore the
  // target when the pass closes.
  CopyMatrix(MATRIX_WORLD, savedWorld);
  CopyMatrix(MATRIX_VIEW, savedView);
  CopyMatrix(MATRIX_PROJECTION, savedProjection);
  if (!GR_Surface_SetTarget(0, capture, -1)) {
    g_EffectsManager.ReleaseTempSurface(capture);
    return;
  }
  // Set once the switch has succeeded, so passOpen is true just while the capture is the target.
  captureSurface = capture;
  passOpen = true;
  // Pixels the layer leaves untouched stay at zero, and the composite then keeps the target: 0 +
  // target * (1 - 0).
  GR_D3D_Clear(0x00000000, 1.0f, 0, 1);
  // The layer draws into the capture exactly as it would into the target.
  SetMatrices(savedWorld, savedView, savedProjection);
  RenderStateManager& rs = RenderState();
  // Stays pushed until LayerEnd or Abandon pops it, so each way of closing the pass must pop once.
  rs.PushState();
  // Alpha accumulates correctly on the transparent capture.
  if (rs.GetState(RS_SEPARATEALPHABLENDENABLE) == 0 && rs.GetState(RS_SRCBLEND) == kBlendSrcAlpha &&
      rs.GetState(RS_DESTBLEND) == kBlendInvSrcAlpha) {
    // Alpha becomes src * (1 - dest) + dest: 0.5 drawn over 0.5 gives 0.75, where the ordinary
    // factors would give 0.5. Other blend setups are left as the layer chose them.
    rs.SetState(RS_SEPARATEALPHABLENDENABLE, 1);
    rs.SetState(RS_SRCBLENDALPHA, kBlendInvDestAlpha);
    rs.SetState(RS_DESTBLENDALPHA, kBlendOne);
  }
}

// Closes an open pass without compositing, so the captured drawing is dropped. Does nothing when
// no pass is open.
void FilterHost::Abandon() {
  if (!passOpen) return;
  passOpen = false;
  // Queued vertices belong to the capture, so they are flushed before its state and target go
  // away.
  VertexBuilder_Flush();
  RenderState().PopState(true);
  GR_Surface_ResetTarget();
  SetMatrices(savedWorld, savedView, savedProjection);
  g_EffectsManager.ReleaseTempSurface(captureSurface);
  captureSurface = -1;
}

void FilterHost::LayerEnd() {
  if (!DrawEventRunning()) return;
  // An open pass goes on even if the shader is no longer usable, because the target and state
  // still have to be put back.
  if (!passOpen && !ShaderUsable()) return;
  int32_t s = GR_Surface_GetTarget();
  // Without a capture the pass must read the target as a surface, and there is none while the back
  // buffer is the target.
  if (s < 0 && !passOpen) return;
  bool capture = passOpen;
  int32_t temp = -1;
  int32_t w = 0, h = 0;
  RenderStateManager& rs = RenderState();
  if (capture) {
    // Same closing order as in Abandon: flush into the capture, then restore state, target and
    // matrices. The capture becomes the source s.
    VertexBuilder_Flush();
    rs.PopState(true);
    GR_Surface_ResetTarget();
    SetMatrices(savedWorld, savedView, savedProjection);
    passOpen = false;
    s = captureSurface;
    w = GR_Surface_GetWidth(s);
    h = GR_Surface_GetHeight(s);
  } else {
    w = GR_Surface_GetWidth(s);
    h = GR_Surface_GetHeight(s);
    temp = g_EffectsManager.AcquireTempSurface(w, h);
    if (temp < 0) return;
  }

  // Shader, render state, matrices and depth are noted here and put back at the end, so the next
  // layer finds them as before.
  ShaderRecord* previousShader = Shader_Pending();
  rs.PushState();
  float world[16], view[16], projection[16];
  CopyMatrix(MATRIX_WORLD, world);
  CopyMatrix(MATRIX_VIEW, view);
  CopyMatrix(MATRIX_PROJECTION, projection);
  float depth = GR_GetDepth();
  const ViewRect& vr = GR_GetViewRect();
  // Copied out because vr is a reference and the target switch below could change what it refers
  // to.
  float viewX = vr.x, viewY = vr.y;

  // With a capture the target is already right and no switch is made. Otherwise drawing goes into
  // temp while s is read.
  if (!capture && !GR_Surface_SetTarget(0, temp, -1)) {
    // Sampling the target while drawing into it is not done: no pass.
    rs.PopState(true);
    g_EffectsManager.ReleaseTempSurface(temp);
    return;
  }
  // The filter shader has to be current before the uniforms below are written.
  Shader_SetPending(shader);
  Shader_CommitPending();
  rs.SetState(RS_ZTESTENABLE, 0);
  rs.SetState(RS_ZWRITEENABLE, 0);
  // With blending off, the shader's output replaces what the pooled surface held, so temp needs no
  // clear.
  rs.SetState(RS_ALPHABLENDENABLE, 0);
  rs.SetState(RS_COLORWRITEENABLE, 0xFFFFFFFFu);
  rs.SetState(RS_CULLMODE, 0);
  IdentityMatrices();

  // Elapsed time is in microseconds: 2500000 becomes 2.5.
  double seconds = double(elapsed) / 1000000.0;
  SetFloat(builtin[kTime], {seconds});
  SetFloat(builtin[kPTime], {seconds});
  SetFloat(builtin[kSurfaceDimensions], {double(w), double(h)});
  SetFloat(builtin[kSurfaceTexelSize], {Reciprocal(w), Reciprocal(h)});
  SetFloat(builtin[kCamOffset], {double(viewX), double(viewY)});
  SetFloat(builtin[kPreMultiplyAlpha], {capture ? 1.0 : 0.0});
  // The host is passed twice because it is also the struct whose members hold the parameter
  // values.
  WriteParameters(this, this, seconds);

  if (capture) {
    rs.SetState(RS_ALPHABLENDENABLE, 1);
    rs.SetState(RS_SEPARATEALPHABLENDENABLE, 0);
    // The captured colour is already multiplied by its alpha, so it is added whole: 0.3 with alpha
    // 0.5 over 0.8 gives 0.3 + 0.8 * 0.5 = 0.7.
    rs.SetState(RS_SRCBLEND, kBlendOne);
    rs.SetState(RS_DESTBLEND, kBlendInvSrcAlpha);
    // The device blends alpha by the alpha factors whatever state 33 says.
    rs.SetState(RS_SRCBLENDALPHA, kBlendOne);
    rs.SetState(RS_DESTBLENDALPHA, kBlendInvSrcAlpha);
  }
  GR_SetDepth(0);
  CRoom* room = Room_CurrentRoom();
  int32_t viewIndex = Room_Table().viewCurrent;
  // Limits the draw to the current view: the whole surface if the view has one, otherwise its port
  // scaled to the target. A port x of 100 at scale 1.5 becomes 150, with fractions cut off.
  if (room != nullptr && room->viewsEnabled && viewIndex >= 0 && viewIndex < kRoomViewCount) {
    const RoomViewState& v = room->views[viewIndex];
    if (v.surfaceId >= 0 && GR_Surface_Exists(v.surfaceId)) {
      GR_D3D_SetScissor(0, 0, GR_Surface_GetWidth(v.surfaceId), GR_Surface_GetHeight(v.surfaceId));
    } else {
      float sx = 1.0f, sy = 1.0f;
      Room_GetPortScale(&sx, &sy);
      GR_D3D_SetScissor(int(float(v.xport) * sx), int(float(v.yport) * sy), int(float(v.wport) * sx),
                        int(float(v.hport) * sy));
    }
  }
  DrawCovering(s, w, h);

  if (capture) {
    // DrawCovering has flushed, so the capture has been read and may go back to the pool.
    g_EffectsManager.ReleaseTempSurface(captureSurface);
    captureSurface = -1;
  } else {
    GR_Surface_ResetTarget();
    int vx, vy, vw, vh;
    GR_D3D_GetViewport(&vx, &vy, &vw, &vh);
    // A full viewport makes the clip-space quad reach the whole target; the old viewport is put
    // back after the copy.
    GR_D3D_SetViewport(0, 0, w, h);
    IdentityMatrices();
    // The copy back runs without the filter shader, so the effect is applied once. Blending is
    // still off, so temp replaces the target's pixels.
    Shader_SetPending(nullptr);
    Shader_CommitPending();
    DrawCovering(temp, w, h);
    g_EffectsManager.ReleaseTempSurface(temp);
    GR_D3D_SetViewport(vx, vy, vw, vh);
  }

  // Undoes the pass for both paths. The matrices go last, after the final draw under identity.
  rs.PopState(true);
  Shader_SetPending(previousShader);
  if (Shader_PendingChanged()) Shader_CommitPending();
  GR_SetDepth(depth);
  SetMatrices(world, view, projection);
}
