// Room frame rendering (see room_render.h).
#include "rooms/room_render.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/runner_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/frame.h"
#include "gfx/render_state.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "rooms/camera.h"
#include "rooms/gui_settings.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"

namespace {

// Surface format of the application surface (rgba8unorm).
constexpr int kAppSurfaceFormat = 6;
// The GUI view sits this far in front of the eye, mid-way in the depth range.
constexpr float kGuiViewZ = 16000.0f;
// The two planes have to enclose kGuiViewZ, or everything drawn at the GUI view's depth would be
// clipped. Both the frame's GUI pass and GUI_RestoreTransform build their projection from them.
constexpr float kGuiNear = 1.0f, kGuiFar = 32000.0f;
// Smallest screen the room start sizes for when views are on.
constexpr int kMinScreenSide = 8;
// Device render states switched off for the copy into the window: cull mode,
// z-test, lighting, fog, blend enable, alpha test, stencil enable.
constexpr uint32_t kCopyStatesOff[] = {8, 1, 21, 13, 12, 5, 25};

RoomRenderHooks g_hooks;
// Factor from view port units to pixels of the render target. Views_Prepare computes it when views
// are on, DrawViews applies it to each port, and the passes in window space run with it at 1.
float g_portScaleX = 1.0f, g_portScaleY = 1.0f;
int64_t g_frameCounter = 0;

CRoom* CurrentRoom() { return static_cast<CRoom*>(Room_Current()); }

void PendingChanges() {
  if (g_hooks.processPendingChanges != nullptr) g_hooks.processPendingChanges();
}

uint32_t WindowColour() {
  const RoomWindowHooks& w = Room_WindowHooks();
  // Keeps the low 24 bits and forces full alpha, so 0x12345678 becomes 0xFF345678. Without the
  // hook the colour is opaque black.
  return 0xFF000000u | ((w.windowColour != nullptr ? w.windowColour() : 0u) & 0xFFFFFFu);
}

void SetVisibleFromCull() {
  const CullBounds& cb = GR_GetCullBounds();
  g_VisibleRect = VisibleRect{cb.left, cb.top, cb.right, cb.bottom};
}

// Apply comes first because the visible rectangle is then copied from the cull bounds as they
// stand after it.
void ApplyCamera(CCamera* c) {
  c->Apply();
  SetVisibleFromCull();
}

void UILayout(const VisibleRect& r, int32_t kind) {
  if (g_hooks.uiLayoutAll != nullptr) g_hooks.uiLayoutAll(r, kind);
}

void SurfaceViewSetup(float x, float y, float w, float h, float angle) { Camera_SetDefaultView(x, y, w, h, angle); }

// Step 2 of the frame: the application surface exists, at its size, or is
// gone while switched off.
void UpkeepAppSurface() {
  // Until the last line of this function enabledThisFrame still holds the previous frame's value,
  // which is how the first frame after switching on is recognised.
  AppSurfaceState& a = AppSurface_State();
  if (a.enabled) {
    // On the frame the surface is switched on, the wanted size replaces the window size that the
    // disabled branch kept in width and height.
    if (!a.enabledThisFrame) {
      a.width = a.wantedWidth;
      a.height = a.wantedHeight;
    }
    if (a.width <= 0 || a.height <= 0) {
      a.width = g_WindowWidth;
      a.height = g_WindowHeight;
    }
    // Also covers a surface that has vanished since the last frame: it is made again at the
    // recorded size, and its new id is published to the surface code and the display values.
    if (a.id < 0 || !GR_Surface_Exists(a.id)) {
      a.creating = true;
      a.id = GR_Surface_Create(a.width, a.height, -1, kAppSurfaceFormat);
      a.creating = false;
      GR_Surface_SetApplicationSurface(a.id, a.width, a.height);
      GR_DisplayValues().applicationSurfaceId = a.id;
      GR_D3D_SetInitialWindowedSize(a.width, a.height);
    }
    // Handled after creation, so there is a surface to resize. The request is dropped even when
    // the resize fails, and the recorded size then stays as it was.
    if (a.resizePending) {
      a.resizePending = false;
      if (GR_Surface_Resize(a.id, a.resizeWidth, a.resizeHeight)) {
        a.width = a.resizeWidth;
        a.height = a.resizeHeight;
        GR_Surface_SetApplicationSurface(a.id, a.width, a.height);
      }
    }
  } else {
    // While the surface is off its size follows the window, because DrawWholeRoom and
    // Views_Prepare take their target size from here in either case.
    a.width = g_WindowWidth;
    a.height = g_WindowHeight;
    if (a.id >= 0 && GR_Surface_Exists(a.id)) GR_Surface_Free(a.id, true);
    a.id = kNoApplicationSurface;
    GR_Surface_SetApplicationSurface(kNoApplicationSurface, -1, -1);
    GR_DisplayValues().applicationSurfaceId = kNoApplicationSurface;
  }
  a.enabledThisFrame = a.enabled;
}

// The cast cuts towards zero, so adding a half rounds values from zero up to the nearest integer:
// 2.4 gives 2 and 2.5 gives 3.
int Round(float v) { return static_cast<int>(v + 0.5f); }

// Draws the visible views in index order, each with its own target, viewport and camera. Needs
// Views_Prepare to have run in this frame, since the viewports depend on the port scale it
// computes.
void DrawViews(CRoom* room) {
  RoomTableState& table = Room_Table();
  CCameraManager& cams = Camera_Manager();
  if (room->clearViewBackground) GR_D3D_Clear(WindowColour(), 1.0f, 0, 1);
  for (int i = 0; i < kRoomViewCount; i++) {
    table.viewCurrent = i;
    RoomViewState& v = room->views[i];
    if (!v.visible) continue;
    // Scripts run while a view is drawn may change the scale through Room_SetPortScale. Restoring
    // it at the end of the view keeps the next view's port unaffected.
    float savedSx = g_portScaleX, savedSy = g_portScaleY;
    float width = float(v.wport), height = float(v.hport);
    bool surfaceBound = false;
    if (v.surfaceId != -1 && GR_Surface_Exists(v.surfaceId)) {
      // Queued vertices belong to the previous target, so they must be drawn before the target
      // changes.
      VertexBuilder_Flush();
      cams.SetActiveCamera(v.cameraId);
      if (GR_Surface_SetTarget(0, v.surfaceId, -1)) {
        surfaceBound = true;
        width = float(GR_Surface_GetWidth(v.surfaceId));
        height = float(GR_Surface_GetHeight(v.surfaceId));
        GR_D3D_SetViewport(0, 0, int(width), int(height));
      }
    }
    // Also reached when the view's surface is gone or could not be set: the view then goes to its
    // port on the current target. With a scale of 2, a port at 100 that is 320 wide covers pixels
    // 100*2 = 200 to 840.
    if (!surfaceBound) {
      GR_D3D_SetViewport(Round(float(v.xport) * g_portScaleX), Round(float(v.yport) * g_portScaleY),
                         Round(float(v.wport) * g_portScaleX), Round(float(v.hport) * g_portScaleY));
    }
    cams.SetActiveCamera(v.cameraId);
    // With no camera, or when RunBeginScript returns false, the port or surface size stands and
    // g_VisibleRect keeps its earlier value.
    if (CCamera* c = cams.GetActiveCamera(); c != nullptr && c->RunBeginScript()) {
      ApplyCamera(c);
      width = c->viewWidth;
      height = c->viewHeight;
    }
    Room_DrawView(g_VisibleRect, width, height);
    // Selected again because code run during the drawing may have made another camera active, and
    // the end script has to go to this view's camera.
    cams.SetActiveCamera(v.cameraId);
    if (CCamera* c = cams.GetActiveCamera()) c->RunEndScript();
    cams.SetActiveCamera(-1);
    // Undoes only a successful GR_Surface_SetTarget. A missing or extra reset would upset the
    // stack count that Room_RenderFrame checks at the end.
    if (surfaceBound) GR_Surface_ResetTarget();
    g_portScaleX = savedSx, g_portScaleY = savedSy;
  }
  // The caller may switch back to the window target straight after this, so the last view's
  // vertices have to go out now.
  VertexBuilder_Flush();
}

void DrawWholeRoom(CRoom* room) {
  AppSurfaceState& a = AppSurface_State();
  CCameraManager& cams = Camera_Manager();
  Room_Table().viewCurrent = 0;
  VertexBuilder_Flush();
  GR_D3D_SetViewport(0, 0, a.width, a.height);
  Camera_SetDefaultView(0, 0, float(room->width), float(room->height), 0);
  float width = float(a.width), height = float(a.height);
  if (CCamera* c = cams.GetActiveCamera(); c != nullptr && c->RunBeginScript()) {
    ApplyCamera(c);
    width = c->viewWidth;
    height = c->viewHeight;
  }
  Room_DrawView(g_VisibleRect, width, height);
  // The end script goes to the default camera, looked up afresh, and not to whichever camera is
  // active after the drawing. The fallback camera stands in when the lookup finds none.
  CCamera* def = cams.GetCamera(Camera_GetDefaultId());
  if (def == nullptr) def = cams.GetFallbackCamera();
  def->RunEndScript();
  cams.SetActiveCamera(-1);
}

void DrawCursor() {
  if (g_hooks.cursorSprite == nullptr) return;
  CSprite* sprite = Sprite_Get(g_hooks.cursorSprite());
  if (sprite == nullptr) return;
  Matrix4 view;
  Matrix_Identity(&view);
  // Shifts the origin from the centre of the window to its corner, so raw mouse pixels can be used
  // as the position: an 800 by 600 window gives -400 and -300. Only the view is set here, so the
  // projection must still be the one from the GUI pass.
  view.m[12] = -float(g_WindowWidth) * 0.5f;
  view.m[13] = -float(g_WindowHeight) * 0.5f;
  view.m[14] = kGuiViewZ;
  GR_SetMatrix(MATRIX_VIEW, view);
  float mx = 0, my = 0;
  if (g_hooks.rawMouse != nullptr) g_hooks.rawMouse(&mx, &my);
  float frame = g_hooks.drawnFrames != nullptr ? float(g_hooks.drawnFrames()) : 0.0f;
  bool cullOff = GR_SpriteCullingOff();
  GR_SetSpriteCullingOff(true);
  sprite->Draw(frame, mx, my, 1, 1, 0, 0xFFFFFF, 1);
  GR_SetSpriteCullingOff(cullOff);
}

}  // namespace

void Room_SetRenderHooks(const RoomRenderHooks& hooks) { g_hooks = hooks; }
RoomRenderHooks& Room_RenderHooks() { return g_hooks; }

void Room_GetPortScale(float* sx, float* sy) {
  *sx = g_portScaleX;
  *sy = g_portScaleY;
}
// A value set while a view is being drawn lasts until that view ends, since DrawViews then
// restores the saved one. Views_Prepare replaces it on the next frame when views are on.
void Room_SetPortScale(float sx, float sy) {
  g_portScaleX = sx;
  g_portScaleY = sy;
}

void Room_RenderFrame() {
  CRoom* room = CurrentRoom();
  if (room == nullptr) return;
  Camera_SetFrameNumber(++g_frameCounter);
  GR_Surface_SetViewSetupHook(SurfaceViewSetup);
  AppSurfaceState& a = AppSurface_State();
  UpkeepAppSurface();

  const int W = g_WindowWidth, H = g_WindowHeight;
  VisibleRect window{0, 0, float(W), float(H)};
  GR_D3D_SetViewport(0, 0, W, H);
  Camera_SetDefaultView(0, 0, float(W), float(H), 0);
  // With views off Views_Prepare leaves the scale alone, so this 1 also holds for drawing the
  // whole room.
  g_portScaleX = g_portScaleY = 1.0f;

  // Pre Draw lands in the window, cleared just before its first event.
  bool clear = room->clearDisplayBuffer;
  bool cleared = Room_PreDrawPass(window, kEventDraw, kDrawPre, clear);
  PendingChanges();
  bool deferredClear = false;
  if (clear && !cleared) {
    if (a.enabledThisFrame) {
      deferredClear = true;
    } else {
      // Without the application surface the room is drawn straight into the window, so the clear
      // has to happen before that; a later one would erase the room.
      GR_D3D_Clear(WindowColour(), 1.0f, 0, 1);
    }
  }

  // A surface that could not be made leaves the room drawn into the window.
  bool onSurface = a.enabledThisFrame && GR_Surface_Exists(a.id) && GR_Surface_SetTarget(0, a.id, -1);
  // Must precede the drawing: it updates the cameras and sets the port scale that DrawViews
  // multiplies by.
  Views_Prepare();
  if (room->viewsEnabled) {
    DrawViews(room);
  } else {
    DrawWholeRoom(room);
  }
  if (onSurface) GR_Surface_ResetTarget();

  // Post Draw in window space.
  GR_D3D_SetViewport(0, 0, W, H);
  GR_D3D_SetDefaultView(0, 0, float(W), float(H), 0);
  Camera_SetDefaultView(0, 0, float(W), float(H), 0);
  // Post Draw works in window pixels and so runs at scale 1; the room's port scale is put back
  // once its events are done.
  float savedSx = g_portScaleX, savedSy = g_portScaleY;
  g_portScaleX = g_portScaleY = 1.0f;
  if (deferredClear) GR_D3D_Clear(WindowColour(), 1.0f, 0, 1);
  Room_DrawEventPass(window, kEventDraw, kDrawPost, kLayerMaskRoom);
  PendingChanges();
  g_portScaleX = savedSx, g_portScaleY = savedSy;
  GR_SetDepth(0);

  if (a.drawEnabled && a.enabledThisFrame && onSurface) AppSurface_DrawToWindow(a.id, 0, 0, W, H, GR_D3D_KeepAspect(), true);

  // The GUI pass, in window space under the GUI transform.
  g_InGuiPass = true;
  GR_D3D_SetViewport(0, 0, W, H);
  Matrix4 proj;
  Matrix_BuildOrtho(&proj, float(W), -float(GR_D3D_YFlipSign()) * float(H), kGuiNear, kGuiFar);
  GR_SetMatrix(MATRIX_PROJECTION, proj);
  GUI_ApplyTransform();
  // A copy, so the event passes below share one rectangle even if an event changes g_VisibleRect.
  // Layer_DrawLayers is given the live value.
  VisibleRect gui = g_VisibleRect;
  UILayout(gui, kLayerMaskGui);
  PendingChanges();
  Room_DrawEventPass(gui, kEventDraw, kDrawBegin, kLayerMaskGui);
  PendingChanges();
  Room_DrawEventPass(gui, kEventDraw, kDrawGuiBegin, kLayerMaskRoom);
  PendingChanges();
  Layer_DrawLayers(g_VisibleRect, kLayerMaskGui);
  PendingChanges();
  Room_DrawEventPass(gui, kEventDraw, kDrawGui, kLayerMaskRoom);
  PendingChanges();
  Room_DrawEventPass(gui, kEventDraw, kDrawEnd, kLayerMaskGui);
  PendingChanges();
  Room_DrawEventPass(gui, kEventDraw, kDrawGuiEnd, kLayerMaskRoom);
  PendingChanges();
  g_InGuiPass = false;

  // Each target that was set and not reset leaves an entry on the stack. Such a frame ends here
  // with the error, before the cursor is drawn.
  if (int open = GR_Surface_StackCount(); open > 0) {
    Error_Raise("Unbalanced surface stack. You MUST use surface_reset_target() for each set. {%d}\n", open);
    return;
  }
  DrawCursor();
  // DrawViews leaves viewCurrent at the last view index, so code running between frames would
  // otherwise see that index.
  Room_Table().viewCurrent = 0;
}

// Works in two passes: first every visible view's camera is updated, then the ports are registered
// and measured. The split means the registered positions come from cameras that have all been
// updated already.
void Views_Prepare() {
  CRoom* room = CurrentRoom();
  if (room == nullptr) return;
  const RoomWindowHooks& w = Room_WindowHooks();
  if (!room->viewsEnabled) {
    if (w.viewPortUnregister != nullptr)
      for (int i = 0; i < kRoomViewCount; i++) w.viewPortUnregister(i);
    return;
  }
  RoomTableState& table = Room_Table();
  for (int i = 0; i < kRoomViewCount; i++) {
    const RoomViewState& v = room->views[i];
    if (!v.visible) continue;
    // Set before the update so that code run by the camera sees the index of the view it belongs
    // to.
    table.viewCurrent = i;
    if (v.cameraId != -1)
      if (CCamera* c = Camera_Manager().GetCamera(v.cameraId)) c->Update();
  }
  table.viewCurrent = 0;
  // Sentinels beyond any port coordinate a room can use.
  float minX = 999999, minY = 999999, maxX = -999999, maxY = -999999;
  for (int i = 0; i < kRoomViewCount; i++) {
    const RoomViewState& v = room->views[i];
    // Done for hidden views as well, so a view that was hidden since the last frame loses its old
    // registration.
    if (w.viewPortUnregister != nullptr) w.viewPortUnregister(i);
    if (!v.visible) continue;
    if (w.viewPortRegister != nullptr) {
      CCamera* c = Camera_Manager().GetCamera(v.cameraId);
      // The camera's rectangle wins over the view's own fields, which count only when the id finds
      // no camera.
      float vx = c ? c->viewX : v.xview, vy = c ? c->viewY : v.yview;
      float vw = c ? c->viewWidth : v.wview, vh = c ? c->viewHeight : v.hview;
      w.viewPortRegister(i, float(v.xport), float(v.yport), float(v.wport), float(v.hport), vx, vy, vw, vh,
                         c ? c->angle : v.angle, v.surfaceId, v.cameraId);
    }
    // Grows a box around all visible ports; hidden ones do not count. Two ports 320 wide, side by
    // side from 0, give a width of 640, and on a surface 1280 wide a scale of 2.
    minX = std::min(minX, float(v.xport));
    maxX = std::max(maxX, float(v.xport + v.wport));
    minY = std::min(minY, float(v.yport));
    maxY = std::max(maxY, float(v.yport + v.hport));
  }
  const AppSurfaceState& a = AppSurface_State();
  // Ports of no extent would scale by infinity: such a frame keeps scale 1.
  g_portScaleX = maxX > minX ? float(a.width) / (maxX - minX) : 1.0f;
  g_portScaleY = maxY > minY ? float(a.height) / (maxY - minY) : 1.0f;
}

void Room_DrawView(const VisibleRect& rect, float width, float height) {
  CRoom* room = CurrentRoom();
  g_VisibleRect = rect;
  if (room != nullptr && room->clearDisplayBuffer) GR_D3D_Clear(0, 1.0f, 0, 6);
  UILayout(VisibleRect{0, 0, width, height}, 2);
  // The copy matters because callers pass g_VisibleRect itself as rect, so events could change it
  // through the reference. All three passes use this one rectangle.
  VisibleRect r = g_VisibleRect;
  Room_DrawEventPass(r, kEventDraw, kDrawBegin, kLayerMaskRoom);
  PendingChanges();
  Layer_DrawLayers(r, kLayerMaskRoom);
  PendingChanges();
  Room_DrawEventPass(r, kEventDraw, kDrawEnd, kLayerMaskRoom);
  PendingChanges();
}

// Changes the screen size, not the application surface itself. The size comes from the furthest
// edges of the visible ports, or from the room when views are off, and is then capped by the block
// size.
void Room_ResizeApplicationSurface() {
  CRoom* room = CurrentRoom();
  if (room == nullptr) return;
  int w = 0, h = 0;
  if (room->viewsEnabled) {
    w = h = kMinScreenSide;
    for (const RoomViewState& v : room->views) {
      if (!v.visible) continue;
      // Uses the port's far edge, not its width: a port at 320 that is 640 wide needs 960. With no
      // visible view both sides stay at the minimum.
      w = std::max(w, v.xport + v.wport);
      h = std::max(h, v.yport + v.hport);
    }
  } else {
    w = room->width;
    h = room->height;
  }
  int bw = 0, bh = 0;
  GR_D3D_GetBlockSize(&bw, &bh);
  // A block size of zero or less means no cap on that side.
  if (bw > 0) w = std::min(w, bw);
  if (bh > 0) h = std::min(h, bh);
  int baseW = 0, baseH = 0;
  if (Room_WindowHooks().baseSize != nullptr) {
    Room_WindowHooks().baseSize(&baseW, &baseH);
  } else {
    GR_D3D_GetScreenSize(&baseW, &baseH);
  }
  if (w != baseW || h != baseH) GR_D3D_SetScreenSize(w, h);
}

void AppSurface_DrawToWindow(int32_t id, int32_t x, int32_t y, int32_t w, int32_t h, bool keepAspect,
                             bool restore) {
  // Earlier vertices must be drawn under the states they were queued with, before any are switched
  // off below.
  VertexBuilder_Flush();
  int32_t texture = GR_Surface_GetTexture(id);
  if (texture < 0 || GR_Texture_GetGPU(texture) == nullptr) return;
  float sw = float(GR_Surface_GetWidth(id)), sh = float(GR_Surface_GetHeight(id));
  if (restore) {
    RenderState().PushState();
    for (uint32_t s : kCopyStatesOff) RenderState().SetState(s, 0);
  }
  // Read before it is cleared, so the caller's shader can be put back after the copy.
  const UserShaderDraw* shader = VertexBuilder_UserShader();
  if (restore) VertexBuilder_SetUserShader(nullptr);
  float left = 0, top = 0, right = float(w), bottom = float(h);
  if (keepAspect && sw > 0 && sh > 0) {
    float a = sw / sh;
    // The window is taller than the picture needs, so the bars go above and below. An 800 by 600
    // surface in an 800 by 1000 window gets a height of 600, with top 200 and bottom 800.
    if (float(h) > float(w) / a) {
      float ih = sh / sw * float(w);
      top = (float(h) - ih) * 0.5f;
      bottom = top + ih;
    } else if (float(w) / a > float(h)) {
      // The window is too wide, so the bars go left and right. A 640 by 480 surface in a 1920 by
      // 1080 window gets a width of 1440, with left 240 and right 1680.
      float iw = a * float(h);
      left = (float(w) - iw) * 0.5f;
      right = left + iw;
    }
  }
  GR_Surface_DrawStretched(id, float(x) + left, float(y) + top, right - left, bottom - top, 0xFFFFFF, 1.0f);
  // The stretched quad may still be queued, and it has to be drawn before the old states and
  // shader come back.
  VertexBuilder_Flush();
  if (restore) {
    RenderState().PopState(false);
    VertexBuilder_SetUserShader(shader);
  }
}

void GUI_BuildMatrices(Matrix4* view, Matrix4* inverse, float* sxOut, float* syOut, float* oxOut, float* oyOut) {
  const float W = float(g_WindowWidth), H = float(g_WindowHeight);
  const GuiDisplaySettings& g = GUI_Settings();
  const AppSurfaceState& a = AppSurface_State();
  Matrix_Identity(view);
  Matrix_Identity(inverse);
  bool noSurface = a.id == kNoApplicationSurface;
  // A negative GUI size means none was set, and the surface's size is used, or the window's
  // without a surface. Zero counts as set and is caught by the scale guard below.
  float gw = float(g.guiWidth >= 0 ? g.guiWidth : (noSurface ? g_WindowWidth : a.width));
  float gh = float(g.guiHeight >= 0 ? g.guiHeight : (noSurface ? g_WindowHeight : a.height));
  float l, t, r, b;
  Room_AppSurfaceRect(&l, &t, &r, &b);
  float aw = r - l, ah = b - t;
  float sx, sy, ox, oy;
  if (g.maximise) {
    // Maximised GUI starts at the window's corner plus the script's offsets and uses the script's
    // scale. Halves are floored, so a window 801 wide starts at -400.
    ox = -std::floor(W * 0.5f) + (g.xOffset != kGuiOffsetUnset ? g.xOffset : 0.0f);
    oy = -std::floor(H * 0.5f) + (g.yOffset != kGuiOffsetUnset ? g.yOffset : 0.0f);
    sx = g.xScale;
    sy = g.yScale;
  } else {
    // Fits the GUI to the rectangle the application surface covers in the window: 1440 pixels for
    // a GUI 640 wide give 2.25. The offsets then centre it, here at -720.
    sx = gw != 0 ? aw / gw : 1.0f;
    sy = gh != 0 ? ah / gh : 1.0f;
    ox = -(aw * 0.5f);
    oy = -(ah * 0.5f);
  }
  view->m[0] = sx, view->m[5] = sy;
  view->m[12] = ox, view->m[13] = oy, view->m[14] = kGuiViewZ;
  // The inverse turns window pixels into GUI coordinates. In a window 1920 wide with scale 2.25
  // and offset -720, pixel 240 maps to (240 - 240) / 2.25 = 0. A zero scale has no inverse, so
  // those entries stay as in the identity.
  if (sx != 0 && sy != 0) {
    inverse->m[0] = 1 / sx, inverse->m[5] = 1 / sy;
    inverse->m[12] = -(W * 0.5f + ox) / sx;
    inverse->m[13] = -(H * 0.5f + oy) / sy;
  }
  inverse->m[14] = -1;
  if (sxOut) *sxOut = sx;
  if (syOut) *syOut = sy;
  if (oxOut) *oxOut = ox;
  if (oyOut) *oyOut = oy;
}

void GUI_GetVisibleRect(VisibleRect* out, Matrix4* viewOut, Matrix4* inverseOut) {
  Matrix4 view, inverse;
  float sx, sy, ox, oy;
  GUI_BuildMatrices(&view, &inverse, &sx, &sy, &ox, &oy);
  const float W = float(g_WindowWidth), H = float(g_WindowHeight);
  // Guards only the divisions below; the view matrix handed out keeps its zero scale.
  if (sx == 0) sx = 1;
  if (sy == 0) sy = 1;
  // A script's scale and offsets can put the edges past the integers (or make
  // them NaN): those saturate, NaN gives 0.
  auto edge = [](double v) {
    if (std::isnan(v)) return 0.0f;
    return float(int32_t(std::clamp(v, -2147483648.0, 2147483647.0)));
  };
  // Edges round outwards so partly visible units are included. With a window 1920 wide, scale 2.25
  // and offset -720, left is -106.67 and becomes -107, and right is 746.67 and becomes 747.
  out->left = edge(std::floor((-W * 0.5f - ox) / sx));
  out->top = edge(std::floor((-H * 0.5f - oy) / sy));
  out->right = edge(std::ceil((W * 0.5f - ox) / sx));
  out->bottom = edge(std::ceil((H * 0.5f - oy) / sy));
  if (viewOut) *viewOut = view;
  if (inverseOut) *inverseOut = inverse;
}

// Publishes the transform in three places that must agree: the device's view matrix,
// g_GuiInverseMatrix and g_VisibleRect. The projection is left to the caller.
void GUI_ApplyTransform() {
  Matrix4 view, inverse;
  VisibleRect r;
  GUI_GetVisibleRect(&r, &view, &inverse);
  std::copy(inverse.m, inverse.m + 16, g_GuiInverseMatrix);
  GR_SetMatrix(MATRIX_VIEW, view);
  g_VisibleRect = r;
}

// Sets up the same viewport and projection as the GUI pass in Room_RenderFrame; the two have to be
// changed together.
void GUI_RestoreTransform() {
  GR_D3D_SetViewport(0, 0, g_WindowWidth, g_WindowHeight);
  Matrix4 proj;
  Matrix_BuildOrtho(&proj, float(g_WindowWidth), -float(GR_D3D_YFlipSign()) * float(g_WindowHeight), kGuiNear,
                    kGuiFar);
  GR_SetMatrix(MATRIX_PROJECTION, proj);
  GUI_ApplyTransform();
}
