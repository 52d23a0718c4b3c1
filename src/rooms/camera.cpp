// Cameras and the camera registry (see camera.h).
#include "rooms/camera.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "corelib/buffer.h"
#include "corelib/buffer_fields.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/vertex_batch.h"
#include "objects/object_class.h"
#include "rooms/room.h"
#include "rooms/script_slots.h"

namespace {

// Turns room rectangles into view and projection matrices and owns the registry that hands cameras
// out by id. The build functions compute matrices from a rectangle and angle, and the matrix
// setters refresh the inverses, products and 2D flag. Apply rebuilds a dirty camera before passing
// it to the renderer. Update either runs a script or moves the rectangle after a target. The
// manager g_manager deletes registered cameras and clears its own pointers to them as it does so.
// Rooms bracket this: room start prepares the instance that scripts run on, and room end drops it
// along with the non-persistent clones.
constexpr float kDegToRad = 0.017453292f;
// Eye distance of the orthographic build: half the depth range, so that draw
// depths from -16000 to 16000 lie between the near and far planes.
constexpr float kOrthoEyeZ = -16000.0f;
// Perspective builds use this distance too, but measure it from an eye at -viewWidth: with a view
// 640 wide the far plane lies at z = 31360.
constexpr float kFarPlane = 32000.0f;
// Instance ids start here; smaller targets are object indices.
constexpr int32_t kFirstInstanceId = 100000;
// Deleted, deactivated or pending destruction: not followed.
constexpr uint32_t kNotFollowed = kInstFlagDestroyed | kInstFlagDeactivated | kInstFlagDestroyDeferred;
// Slots of the rectangle cache and the tolerance of a hit.
constexpr int kViewCacheSlots = 16;
// An absolute difference, checked for each of the five rectangle values on its own; exactly this
// much still counts as a match.
constexpr float kViewCacheEpsilon = 0.00001f;

CCameraManager g_manager;
// An id and not a pointer, so a destroyed default camera simply fails its lookup and
// Camera_SetDefaultView falls back.
int32_t g_defaultCameraId = -1;
int64_t g_frameNumber = 0;

// The camera here is a plain record filled by CopyRecord. It is not registered, so its id stays -1
// and its scripts stay unset.
struct ViewCacheSlot {
  CCamera camera;
  int64_t stamp = -1;  // frame of last use; -1 empty
};
ViewCacheSlot* g_viewCache = nullptr;  // made on first use, kept for the run

void SetMinusOne(RValue& v) {
  v.flags = 0;
  RValue_FromReal(&v, -1.0);
}

// The product and its inverse; an inverse that does not exist stays identity.
void Inverse(Matrix4* out, const Matrix4& m) {
  *out = m;
  if (!Matrix_Invert(out)) Matrix_Identity(out);
}

// Negates elements 4 to 7 in the copy only. The camera's stored projection and the products
// derived from it stay unflipped, so code reading them must not expect the renderer's orientation.
void CameraProjection(const CCamera& c, Matrix4* out) {
  *out = c.projection;
  // The renderer's y axis points up unless the device flips it for us.
  if (GR_D3D_YFlipSign() != -1)
    for (int i = 4; i < 8; i++) out->m[i] = -out->m[i];
}

// The rebuild has to come first, since everything below reads the stored matrices. Culling
// receives the unflipped projection, while the renderer receives the adjusted copy.
void ApplyToRenderer(CCamera& c) {
  if (c.dirty) c.Rebuild();
  GR_UpdateViewCullBounds(c.view, c.projection, &c.invView, &c.invViewProjection);
  Matrix4 proj;
  CameraProjection(c, &proj);
  GR_SetMatrices(nullptr, &c.view, &proj);
}

// Resolves the target afresh on each call, so no instance pointer is kept between frames. Returns
// null for a negative target, an unknown id or an object without a live instance.
CInstance* FindTarget(int32_t target) {
  if (target < 0) return nullptr;
  CInstance* found = nullptr;
  if (target >= kFirstInstanceId) {
    found = Instance_FindById(target);
  } else if (CObjectClass* cls = Object_Lookup(target)) {
    // Flagged instances are skipped here, so an object target moves on to its next live instance.
    // An instance id has no such substitute and gives null in the check below.
    for (InstanceList::Node* n = cls->allInstances.First(); n != nullptr; n = n->next) {
      if (n->instance != nullptr && (n->instance->instFlags & kNotFollowed) == 0) {
        found = n->instance;
        break;
      }
    }
  }
  if (found != nullptr && (found->instFlags & kNotFollowed) != 0) return nullptr;
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// CCamera
// ---------------------------------------------------------------------------

CCamera::CCamera() {
  // With an identity projection element 11 is 0, so a new camera counts as orthographic until a
  // perspective matrix is set.
  Matrix_Identity(&projection);
  Matrix_Identity(&view);
  Matrix_Identity(&viewProjection);
  Matrix_Identity(&invProjection);
  Matrix_Identity(&invView);
  Matrix_Identity(&invViewProjection);
  SetMinusOne(beginScript);
  SetMinusOne(endScript);
  SetMinusOne(updateScript);
}

CCamera::~CCamera() {
  // The proxy marks the three script values for the collector, so it is released while they are
  // still intact.
  ScriptSlot_ReleaseProxy(&proxy);
  for (RValue* v : {&beginScript, &endScript, &updateScript}) RValue_Free(v);
}

namespace {
// Tests exact zeros, so a matrix with tiny rounding residue in these elements is not 2D. View
// elements 0, 1, 4 and 5 are left out of the test, which lets a view turned about the z axis
// remain 2D. A perspective projection fails on element 11.
void Update2D(CCamera& c) {
  const float* p = c.projection.m;
  const float* v = c.view.m;
  c.is2D = p[1] == 0 && p[2] == 0 && p[4] == 0 && p[6] == 0 && p[8] == 0 && p[9] == 0 && p[11] == 0 &&
           v[2] == 0 && v[6] == 0;
}
void UpdateProducts(CCamera& c) {
  Matrix_Multiply(&c.viewProjection, &c.view, &c.projection);
  Inverse(&c.invViewProjection, c.viewProjection);
  Update2D(c);
}
}  // namespace

// Leaves the rectangle, angle and dirty flag alone. If the camera is dirty, the next Rebuild
// replaces a matrix set here with one built from the rectangle.
void CCamera::SetViewMat(const Matrix4& m) {
  view = m;
  Inverse(&invView, m);
  UpdateProducts(*this);
}

void CCamera::SetProjMat(const Matrix4& m) {
  projection = m;
  Inverse(&invProjection, m);
  UpdateProducts(*this);
}

void CCamera::BuildOrtho(float cx, float cy) {
  // The camera turns by tilting the up vector: angle 0 gives (0, 1, 0) and angle 90 gives (-1, 0,
  // 0).
  float a = -angle * kDegToRad;
  float up[3] = {std::sin(a), std::cos(a), 0.0f};
  float eye[3] = {cx, cy, kOrthoEyeZ}, at[3] = {cx, cy, 0.0f};
  Matrix4 v, p;
  Matrix_BuildLookAt(&v, eye, at, up);
  Matrix_BuildOrtho(&p, viewWidth, viewHeight, 0.0f, kFarPlane);
  // This first setter briefly pairs the new view with the old projection; the products and 2D flag
  // are right only once SetProjMat has run as well.
  SetViewMat(v);
  SetProjMat(p);
  dirty = false;
}

void CCamera::BuildPerspective(float cx, float cy) {
  float a = -angle * kDegToRad;
  float up[3] = {std::sin(a), std::cos(a), 0.0f};
  float eye[3] = {cx, cy, -viewWidth}, at[3] = {cx, cy, 0.0f};
  Matrix4 v, p;
  Matrix_BuildLookAt(&v, eye, at, up);
  // Height relative to a width of 1, negated: 1280 by 720 gives -0.5625. A zero width gives 0
  // instead of dividing by zero.
  float h = viewWidth != 0.0f ? -(viewHeight / viewWidth) : 0.0f;
  Matrix_BuildPerspective(&p, 1.0f, h, 1.0f, kFarPlane);
  SetViewMat(v);
  SetProjMat(p);
  dirty = false;
}

void CCamera::Rebuild() {
  float cx = viewX + viewWidth * 0.5f, cy = viewY + viewHeight * 0.5f;
  if (IsOrtho()) {
    BuildOrtho(cx, cy);
  } else {
    BuildPerspective(cx, cy);
  }
}

void CCamera::Apply() { ApplyToRenderer(*this); }

// Puts the camera's id in the event's object index for the length of the script and restores the
// old value afterwards. Returns whether a script ran, which Update uses to decide if it should
// follow the target.
bool CCamera::RunScript(const RValue& value, bool* alive) {
  EventState& ev = Event_Current();
  int32_t savedObject = ev.objectIndex;
  // Copied to a local because the member cannot be read once the script has deleted the camera.
  const int32_t ownId = id;
  ev.objectIndex = ownId;
  const bool ran = ScriptSlot_Run(value, g_manager.ScriptRunInstance());
  ev.objectIndex = savedObject;
  // The script may have destroyed this camera (camera_destroy deletes at
  // once): from here on `this` may only be used while the manager still
  // holds it.
  *alive = !ran || ownId < 0 || g_manager.GetCamera(ownId) == this;
  return ran;
}

bool CCamera::RunBeginScript() {
  bool alive = true;
  RunScript(beginScript, &alive);
  return alive;
}

bool CCamera::RunEndScript() {
  bool alive = true;
  RunScript(endScript, &alive);
  return alive;
}

// An invalid value leaves the slot as it was. All three slots are handed over along with the one
// to write, because they share a single proxy.
void CCamera::StoreScript(RValue& slot, const RValue& value, const char* name) {
  if (!ScriptSlot_IsReference(value)) {
    Error_Raise("%s :: invalid script reference", name);
    return;
  }
  ScriptSlot_Store(&proxy, {&beginScript, &endScript, &updateScript}, &slot, value);
}

void CCamera::SetBeginScript(const RValue& v) { StoreScript(beginScript, v, "camera_set_begin_script"); }
void CCamera::SetEndScript(const RValue& v) { StoreScript(endScript, v, "camera_set_end_script"); }
void CCamera::SetUpdateScript(const RValue& v) { StoreScript(updateScript, v, "camera_set_update_script"); }

void CCamera::CopyView(const CCamera& o) {
  projection = o.projection, view = o.view, viewProjection = o.viewProjection;
  invProjection = o.invProjection, invView = o.invView, invViewProjection = o.invViewProjection;
  viewX = o.viewX, viewY = o.viewY, viewWidth = o.viewWidth, viewHeight = o.viewHeight;
  angle = o.angle;
}

void CCamera::CopyRecord(const CCamera& o) {
  CopyView(o);
  speedX = o.speedX, speedY = o.speedY, borderX = o.borderX, borderY = o.borderY;
  target = o.target;
  is2D = o.is2D, dirty = o.dirty;
}

// A script that ran replaces following altogether. Otherwise the steps are: find the goal
// position, clamp it to the room, limit the step towards it, then build the matrices.
bool CCamera::Update() {
  bool alive = true;
  if (!RunScript(updateScript, &alive)) {
    if (CInstance* inst = FindTarget(target)) {
      if (inst->instFlags & kInstFlagBBoxDirty) inst->ComputeBoundingBox(true);
      float px = std::floor(inst->x), py = std::floor(inst->y);
      float hw = viewWidth / 2, hh = viewHeight / 2;
      // Works on one axis. Borders that fill the view centre the target; otherwise the view moves
      // just enough to keep the margin. With size 640, border 100, view at 0 and target at 600,
      // the right margin needs 700, so the view goes to 60.
      auto follow = [](float pos, float border, float size, float half, float cur) {
        if (2 * border >= size) return pos - half;
        if (cur > pos - border) return pos - border;
        if (pos + border > cur + size) return pos + border - size;
        return cur;
      };
      float nx = follow(px, borderX, viewWidth, hw, viewX);
      float ny = follow(py, borderY, viewHeight, hh, viewY);
      // The far edges are checked after the near ones and so win when the view is larger than the
      // room: a 640 wide view in a 500 wide room gets x = -140.
      nx = std::max(0.0f, nx);
      ny = std::max(0.0f, ny);
      if (RoomState* room = Room_Current()) {
        if (nx + viewWidth > float(room->width)) nx = float(room->width) - viewWidth;
        if (ny + viewHeight > float(room->height)) ny = float(room->height) - viewHeight;
      }
      // Speed 4 turns a move from 0 to 60 into a step to 4. Speed 0 holds the view still, and a
      // negative speed jumps straight to the goal. Running after the clamp means the limit also
      // applies to moves the room edge causes.
      auto limit = [](float cur, float want, float speed) {
        if (speed >= 0 && std::fabs(want - cur) > speed) return want > cur ? cur + speed : cur - speed;
        return want;
      };
      nx = limit(viewX, nx, speedX);
      ny = limit(viewY, ny, speedY);
      viewX = nx;
      viewY = ny;
      // Builds even when the position did not change, and clears dirty, so the Rebuild at the end
      // is skipped after following.
      if (IsOrtho()) {
        BuildOrtho(nx + hw, ny + hh);
      } else {
        BuildPerspective(nx + hw, ny + hh);
      }
    }
  }
  // Must stay ahead of the dirty test, which reads a member. The following code above is not
  // reached with a dead camera, because it is entered only when no script ran.
  if (!alive) return false;
  if (dirty) Rebuild();
  return true;
}

// ---------------------------------------------------------------------------
// CCameraManager
// ---------------------------------------------------------------------------

CCameraManager& Camera_Manager() { return g_manager; }

// Takes the first free slot from the reserved start on, doubling the table when it is full. The
// manager owns the result, so callers release it through DestroyCamera and not with delete.
CCamera* CCameraManager::CreateCamera() {
  size_t slot = static_cast<size_t>(std::max(m_reservedStart, 0));
  while (slot < m_slots.size() && m_slots[slot] != nullptr) slot++;
  if (slot >= m_slots.size()) {
    slot = m_slots.size();
    m_slots.resize(std::max<size_t>(m_slots.size() * 2, slot + 1), nullptr);
  }
  auto* c = new CCamera();
  c->id = static_cast<int32_t>(slot);
  m_slots[slot] = c;
  m_cachedIndex = c->id;
  return c;
}

// Takes ownership in every case: a slot below -1 deletes the camera, so the caller must not use
// the pointer afterwards.
void CCameraManager::AddCamera(CCamera* camera, int32_t slot) {
  if (camera == nullptr) return;
  if (slot == -1) {
    size_t at = static_cast<size_t>(std::max(m_reservedStart, 0));
    while (at < m_slots.size() && m_slots[at] != nullptr) at++;
    if (at >= m_slots.size()) m_slots.resize(std::max<size_t>(m_slots.size() * 2, at + 1), nullptr);
    slot = static_cast<int32_t>(at);
  } else if (slot < 0) {
    delete camera;
    return;
  }
  size_t s = static_cast<size_t>(slot);
  if (s >= m_slots.size()) {
    // Doubles the table, or goes 16 past the slot if doubling is not enough: with 4 slots, slot 20
    // makes 36.
    size_t grown = m_slots.size() * 2;
    if (grown <= s) grown = s + 16;
    m_slots.resize(grown, nullptr);
  }
  // The second test keeps a camera that is put back into its own slot from being deleted.
  if (m_slots[s] != nullptr && m_slots[s] != camera) DestroySlot(s);
  camera->id = slot;
  m_slots[s] = camera;
  m_cachedIndex = slot;
}

// Tries the last used slot, then the view cameras, then a scan of the table. Each shortcut
// compares the id, so an outdated cached index costs a miss and does not return the wrong camera.
CCamera* CCameraManager::GetCamera(int32_t id) {
  if (id < 0) return nullptr;
  if (m_cachedIndex >= 0 && static_cast<size_t>(m_cachedIndex) < m_slots.size()) {
    CCamera* c = m_slots[static_cast<size_t>(m_cachedIndex)];
    if (c != nullptr && c->id == id) return c;
  }
  for (CCamera* c : m_viewCameras)
    if (c != nullptr && c->id == id) return c;
  int32_t index = FindIndex(id);
  return index >= 0 ? m_slots[static_cast<size_t>(index)] : nullptr;
}

int32_t CCameraManager::FindIndex(int32_t id) {
  if (id < 0) return -1;
  if (m_cachedIndex >= 0 && static_cast<size_t>(m_cachedIndex) < m_slots.size()) {
    CCamera* c = m_slots[static_cast<size_t>(m_cachedIndex)];
    if (c != nullptr && c->id == id) return m_cachedIndex;
  }
  for (size_t i = 0; i < m_slots.size(); i++) {
    if (m_slots[i] != nullptr && m_slots[i]->id == id) {
      m_cachedIndex = static_cast<int32_t>(i);
      return m_cachedIndex;
    }
  }
  return -1;
}

// Every manager pointer to the camera is cleared before the delete. GetCamera dereferences the
// view-camera entries, so one left behind would be read after being freed. A new cached camera
// pointer in the manager needs clearing here too.
void CCameraManager::DestroySlot(size_t slot) {
  CCamera* c = m_slots[slot];
  if (c == nullptr) return;
  if (c == m_active) m_active = nullptr;
  if (c == m_fallback) m_fallback = nullptr;
  for (CCamera*& v : m_viewCameras)
    if (v == c) v = nullptr;
  m_slots[slot] = nullptr;
  if (m_cachedIndex == static_cast<int32_t>(slot)) m_cachedIndex = -1;
  delete c;
}

void CCameraManager::DestroyCamera(int32_t id) {
  int32_t index = FindIndex(id);
  if (index < 0) return;
  DestroySlot(static_cast<size_t>(index));
  RefreshViewCameras();
}

// An unknown or negative id leaves no camera active.
void CCameraManager::SetActiveCamera(int32_t id) { m_active = GetCamera(id); }

// Made on first request in an ordinary slot. DestroySlot resets the pointer, so a destroyed
// fallback is replaced on the next call.
CCamera* CCameraManager::GetFallbackCamera() {
  if (m_fallback == nullptr) m_fallback = CreateCamera();
  return m_fallback;
}

// Leaves madeForRoomView false, which is what keeps these template cameras out of the clean-up in
// RoomEnd.
CCamera* CCameraManager::CreateFromRoomView(const RoomViewState& v) {
  CCamera* c = CreateCamera();
  c->viewX = v.xview, c->viewY = v.yview, c->viewWidth = v.wview, c->viewHeight = v.hview;
  c->speedX = float(v.hspeed), c->speedY = float(v.vspeed);
  c->borderX = float(v.hborder), c->borderY = float(v.vborder);
  c->target = v.object;
  c->angle = 0;
  c->BuildOrtho(v.xview + v.wview * 0.5f, v.yview + v.hview * 0.5f);
  return c;
}

CCamera* CCameraManager::CloneCamera(int32_t id) {
  CCamera* src = GetCamera(id);
  if (src == nullptr) return nullptr;
  // May grow the slot table, but src stays valid because the table holds pointers and not the
  // cameras themselves.
  CCamera* c = CreateCamera();
  c->viewX = src->viewX, c->viewY = src->viewY, c->viewWidth = src->viewWidth, c->viewHeight = src->viewHeight;
  c->speedX = src->speedX, c->speedY = src->speedY, c->borderX = src->borderX, c->borderY = src->borderY;
  c->angle = src->angle;
  c->target = src->target;
  // Goes through the setters so that a stored method also gets a proxy of the clone's own to keep
  // it alive.
  c->SetBeginScript(src->beginScript);
  c->SetEndScript(src->endScript);
  c->SetUpdateScript(src->updateScript);
  c->SetViewMat(src->view);
  c->SetProjMat(src->projection);
  c->madeForRoomView = true;
  c->persistentView = src->persistentView;
  return c;
}

// Entry 0 is the default camera and entry i + 1 is view i. An id that finds no camera gives null,
// and without a current room the entries stay as they are.
void CCameraManager::RefreshViewCameras() {
  RoomState* room = Room_Current();
  if (room == nullptr) return;
  m_viewCameras[0] = GetCamera(g_defaultCameraId);
  for (int i = 0; i < kRoomViewCount; i++) m_viewCameras[i + 1] = GetCamera(room->views[i].cameraId);
}

namespace {
// The script-run instance joins no room, so nothing else keeps it: while the
// collector owns instances it is held as a root until it is dropped.
void DropScriptInstance(CInstance*& instance) {
  if (instance == nullptr) return;
  // A non-negative slot means the collector owns the instance, so only the root is dropped and the
  // collector frees it; deleting it here would pull it from under the collector.
  if (instance->gcSlot >= 0) {
    GC_RemoveRoot(instance);
  } else {
    delete instance;
  }
  instance = nullptr;
}
}  // namespace

void CCameraManager::RoomStart() {
  if (m_scriptRun == nullptr) {
    m_scriptRun = new CInstance(0, 0, 0, Object_InternalIndex(), false);
    if (m_scriptRun->gcSlot >= 0) GC_AddRoot(m_scriptRun);
  }
  RefreshViewCameras();
}

// Only clones made for a room view and not marked persistent are destroyed. The persistent marks
// must be up to date by now, which is why CameraManager_RoomEnd sets them first.
void CCameraManager::RoomEnd() {
  DropScriptInstance(m_scriptRun);
  for (size_t i = static_cast<size_t>(std::max(m_reservedStart, 0)); i < m_slots.size(); i++) {
    CCamera* c = m_slots[i];
    if (c != nullptr && c->madeForRoomView && !c->persistentView) DestroySlot(i);
  }
  for (CCamera*& v : m_viewCameras) v = nullptr;
}

void CCameraManager::Clear() {
  for (size_t i = 0; i < m_slots.size(); i++) DestroySlot(i);
  m_active = nullptr;
  m_fallback = nullptr;
  DropScriptInstance(m_scriptRun);
  for (CCamera*& v : m_viewCameras) v = nullptr;
  m_cachedIndex = -1;
  // Lets the next data file fill the table from slot 0 again.
  m_reservedStart = 0;
}

// Relies on the cached index still naming the camera created last, so call it directly after
// loading. If loading filled slots 0 to 16, the start becomes 16; that slot is taken, so the next
// camera gets 17.
void CCameraManager::ReserveLoadedSlots() { m_reservedStart = std::max(m_cachedIndex, 0); }

namespace {
// A method has no number to save and is written as -1, so it reads back as no script.
int32_t ScriptNumber(const RValue& v) { return ScriptSlot_IsMethod(v) ? -1 : RValue_ToInt32(&v); }
}  // namespace

// Writes one entry per slot, with 0 for an empty one, so that cameras return to the same slots and
// ids. Deserialise reads the fields in this order; change both together.
bool CCameraManager::Serialise(IBuffer* b) {
  BufferFieldWriter w(b);
  w.S32(static_cast<int32_t>(m_slots.size()));
  for (CCamera* c : m_slots) {
    if (c == nullptr) {
      w.S32(0);
      continue;
    }
    w.S32(1);
    w.S32(c->id);
    for (const Matrix4* m : {&c->projection, &c->view, &c->viewProjection, &c->invProjection, &c->invView,
                             &c->invViewProjection})
      for (float f : m->m) w.F32(f);
    for (float f : {c->viewX, c->viewY, c->viewWidth, c->viewHeight, c->speedX, c->speedY, c->borderX, c->borderY,
                    c->angle})
      w.F32(f);
    for (int32_t n : {c->target, ScriptNumber(c->beginScript), ScriptNumber(c->endScript),
                      ScriptNumber(c->updateScript), c->is2D ? 1 : 0, c->dirty ? 1 : 0})
      w.S32(n);
  }
  return w.Ok();
}

// The current cameras are destroyed before anything is read, so a failure leaves only the cameras
// restored up to that point.
bool CCameraManager::Deserialise(IBuffer* b) {
  for (size_t i = 0; i < m_slots.size(); i++) DestroySlot(i);
  BufferFieldReader r(b);
  // Every slot holds at least its present marker.
  const int32_t n = r.Count(4);
  if (!r.Ok()) return false;
  for (int32_t slot = 0; slot < n; slot++) {
    if (r.S32() == 0) {
      // Separates a genuine empty marker from a zero that comes out of a failed read.
      if (!r.Ok()) return false;
      continue;
    }
    auto* c = new CCamera();
    const int32_t savedId = r.S32();
    for (Matrix4* m : {&c->projection, &c->view, &c->viewProjection, &c->invProjection, &c->invView,
                       &c->invViewProjection})
      for (float& f : m->m) f = r.F32();
    for (float* f : {&c->viewX, &c->viewY, &c->viewWidth, &c->viewHeight, &c->speedX, &c->speedY, &c->borderX,
                     &c->borderY, &c->angle})
      *f = r.F32();
    c->target = r.S32();
    for (RValue* s : {&c->beginScript, &c->endScript, &c->updateScript}) RValue_FromReal(s, double(r.S32()));
    c->is2D = r.Flag();
    c->dirty = r.Flag();
    // The camera is not registered yet, so it has to be deleted here. The saved id is only checked
    // for sign; AddCamera assigns the slot number as the id.
    if (!r.Ok() || savedId < 0) {
      delete c;
      return false;
    }
    AddCamera(c, slot);
  }
  RefreshViewCameras();
  return true;
}

// ---------------------------------------------------------------------------
// Default camera, rectangle views, room start and end
// ---------------------------------------------------------------------------

int32_t Camera_GetDefaultId() { return g_defaultCameraId; }
void Camera_SetDefaultId(int32_t id) { g_defaultCameraId = id; }

void Camera_CreateDefault() { g_defaultCameraId = g_manager.CreateCamera()->id; }

void Camera_ResetViewCache() {
  delete[] g_viewCache;
  g_viewCache = nullptr;
}

void Camera_SetFrameNumber(int64_t frame) { g_frameNumber = frame; }

// For orthographic cameras the matrices follow from the five rectangle values alone, so a cached
// record with the same values can replace the build. Perspective cameras are built anew on each
// call.
void Camera_SetView(float x, float y, float w, float h, float angle, CCamera* camera) {
  if (camera == nullptr) return;
  if (camera->IsOrtho()) {
    if (g_viewCache == nullptr) g_viewCache = new ViewCacheSlot[kViewCacheSlots];
    auto near = [](float a, float b) { return std::fabs(a - b) <= kViewCacheEpsilon; };
    for (int i = 0; i < kViewCacheSlots; i++) {
      ViewCacheSlot& s = g_viewCache[i];
      if (s.stamp != -1 && near(s.camera.viewHeight, h) && near(s.camera.viewWidth, w) &&
          near(s.camera.viewX, x) && near(s.camera.viewY, y) && near(s.camera.angle, angle)) {
        // Refreshing the stamp on a hit is what makes the replacement below pick the least
        // recently used slot.
        s.stamp = g_frameNumber;
        camera->CopyRecord(s.camera);
        camera->Apply();
        return;
      }
    }
    camera->viewX = x, camera->viewY = y, camera->viewWidth = w, camera->viewHeight = h;
    camera->angle = angle;
    camera->BuildOrtho(x + w / 2, y + h / 2);
    camera->Apply();
    // The first empty slot wins, otherwise the oldest stamp: among stamps 5, 3 and 7 the slot with
    // 3 is replaced. Equal stamps keep the lower index.
    int victim = 0;
    for (int i = 0; i < kViewCacheSlots; i++) {
      if (g_viewCache[i].stamp == -1) {
        victim = i;
        break;
      }
      if (g_viewCache[i].stamp < g_viewCache[victim].stamp) victim = i;
    }
    g_viewCache[victim].camera.CopyRecord(*camera);
    g_viewCache[victim].stamp = g_frameNumber;
    return;
  }
  float a = -angle * kDegToRad;
  float up[3] = {std::sin(a), std::cos(a), 0.0f};
  float eye[3] = {x + w / 2, y + h / 2, -w}, at[3] = {x + w / 2, y + h / 2, 0.0f};
  Matrix4 v, p;
  Matrix_BuildLookAt(&v, eye, at, up);
  Matrix_BuildPerspective(&p, 1.0f, w != 0 ? -(h / w) : 0.0f, 1.0f, kFarPlane);
  camera->SetViewMat(v);
  camera->SetProjMat(p);
  camera->Apply();
  GR_SetViewRect(ViewRect{x, y, w, h, angle});
  GR_SetCullBounds(x, y, w, h, angle);
}

// The fallback is created on demand, so c is not null below. The returned camera may be null if
// none was active.
CCamera* Camera_SetDefaultView(float x, float y, float w, float h, float angle) {
  CCamera* before = g_manager.GetActiveCamera();
  CCamera* c = g_manager.GetCamera(g_defaultCameraId);
  if (c == nullptr) c = g_manager.GetFallbackCamera();
  Camera_SetView(x, y, w, h, angle, c);
  g_manager.SetActiveCamera(c->id);
  return before;
}

void Camera_CreateTemplateViewCameras() {
  for (int32_t r = 0; r < Room_Count(); r++) {
    CRoom* room = Room_Get(r);
    if (room == nullptr) continue;
    for (RoomViewState& v : room->views) v.cameraId = g_manager.CreateFromRoomView(v)->id;
  }
  // Has to follow the loop directly, because it takes the slot of the last camera created as the
  // end of the reserved range.
  g_manager.ReserveLoadedSlots();
}

// Gives the live room cameras of its own, so moving them leaves the template's cameras unchanged.
// A view whose source camera is not found gets -1.
void Camera_CloneViewCameras(CRoom* live, const CRoom* source) {
  if (live == nullptr || source == nullptr) return;
  for (int i = 0; i < kRoomViewCount; i++) {
    CCamera* c = g_manager.CloneCamera(source->views[i].cameraId);
    live->views[i].cameraId = c != nullptr ? c->id : -1;
  }
}

void CameraManager_RoomStart() { g_manager.RoomStart(); }

// The marks are renewed at each room end, so a room that changed its persistent flag while running
// is treated by its latest value.
void CameraManager_RoomEnd() {
  if (RoomState* room = Room_Current()) {
    for (int i = 0; i < kRoomViewCount; i++)
      if (CCamera* c = g_manager.GetCamera(room->views[i].cameraId)) c->persistentView = room->persistent;
  }
  g_manager.RoomEnd();
}

// Turns the four corners about the pivot and takes their extremes. A 100 by 50 rectangle turned 90
// degrees about (0, 0) gives left -50, top 0, right 0, bottom 100.
CameraRect Rect_RotatedBounds(const CameraRect& r, float px, float py, float angle) {
  // Below this an angle does not move a corner by a visible amount.
  constexpr float kEpsilon = 1e-5f;
  if (std::fabs(angle) <= kEpsilon) return r;
  float rad = angle * 3.1415927f / 180.0f;
  float c = std::cos(rad), s = std::sin(rad);
  float xs[4] = {0, r.right, 0, r.right}, ys[4] = {0, 0, r.bottom, r.bottom};
  // Starts inside out, so the first corner replaces all four limits.
  CameraRect out{1e30f, 1e30f, -1e30f, -1e30f};
  for (int i = 0; i < 4; i++) {
    float x = px + (xs[i] - px) * c - (ys[i] - py) * s;
    float y = py + (xs[i] - px) * s + (ys[i] - py) * c;
    out.left = std::min(out.left, x), out.right = std::max(out.right, x);
    out.top = std::min(out.top, y), out.bottom = std::max(out.bottom, y);
  }
  return out;
}
