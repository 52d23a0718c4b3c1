// Cameras: a camera turns a rectangle of the room into a view and a
// projection matrix for the renderer, and may follow an instance with borders
// and a speed limit, or run an update script instead. Every camera lives in
// the one registry, CCameraManager, where a camera's id is its slot index.
// The room's eight views name cameras by id; the room renderer makes a view's
// camera active, runs its begin script, applies it, draws, and runs its end
// script.
//
// Callers: the room renderer (room_render.cpp), the camera built-ins
// (camera_builtins.cpp), room start and end (CameraManager_RoomStart /
// CameraManager_RoomEnd), the data-file loader (CCameraManager::Clear,
// Camera_CreateDefault, CCameraManager::CreateFromRoomView) and live-room
// creation (CCameraManager::CloneCamera). Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/rvalue.h"
#include "gfx/matrix.h"

class CInstance;
class ScriptSlotsProxy;
class IBuffer;
struct RoomViewState;

class CCamera {
 public:
  CCamera();
  ~CCamera();
  CCamera(const CCamera&) = delete;
  CCamera& operator=(const CCamera&) = delete;

  // Stores the matrix and its inverse, recomputes view x projection and its
  // inverse, and updates the 2D flag.
  void SetViewMat(const Matrix4& m);
  void SetProjMat(const Matrix4& m);
  // Orthographic / perspective build about a centre (clears dirty).
  void BuildOrtho(float cx, float cy);
  void BuildPerspective(float cx, float cy);
  // Builds about the view rectangle's centre, by the kind of the projection.
  void Rebuild();
  // Rebuilds when dirty and hands the matrices to the renderer.
  void Apply();
  // The per-frame update: the update script, or following the target. Each
  // of these three runs a script that may destroy the camera: they return
  // false when it did, and the caller must not touch the camera again.
  bool Update();
  bool RunBeginScript();
  bool RunEndScript();
  // Store a script value (checked first; the built-in's name is in the error).
  void SetBeginScript(const RValue& value);
  void SetEndScript(const RValue& value);
  void SetUpdateScript(const RValue& value);
  // Copies the six matrices, the view rectangle and the angle.
  void CopyView(const CCamera& other);
  // Copies everything a view-cache slot keeps (matrices, rectangle, speeds,
  // borders, target, flags), not the scripts or the id.
  void CopyRecord(const CCamera& other);

  int32_t GetId() const { return id; }
  float GetViewX() const { return viewX; }
  float GetViewY() const { return viewY; }
  float GetViewWidth() const { return viewWidth; }
  float GetViewHeight() const { return viewHeight; }
  float GetViewAngle() const { return angle; }
  bool IsViewDirty() const { return dirty; }
  bool Is2D() const { return is2D; }
  // True when the projection is orthographic (its element 11 is exactly 0).
  bool IsOrtho() const { return projection.m[11] == 0.0f; }
  Matrix4 GetViewMat() const { return view; }
  Matrix4 GetProjMat() const { return projection; }
  Matrix4 GetViewProjMat() const { return viewProjection; }
  Matrix4 GetInvViewProjMat() const { return invViewProjection; }
  // These store without marking the camera dirty.
  void SetViewX(float v) { viewX = v; }
  void SetViewY(float v) { viewY = v; }
  void SetViewWidth(float v) { viewWidth = v; }
  void SetViewHeight(float v) { viewHeight = v; }
  void SetViewAngle(float v) { angle = v; }

  Matrix4 projection, view, viewProjection;
  Matrix4 invProjection, invView, invViewProjection;
  float viewX = 0, viewY = 0, viewWidth = 0, viewHeight = 0;
  float speedX = 0, speedY = 0;    // most pixels per frame following may move; negative: unlimited
  float borderX = 0, borderY = 0;  // margin kept between the target and the view edge
  float angle = 0;                 // degrees
  // -1 none; below 100000 an object index (its first live instance); from
  // 100000 an instance id.
  int32_t target = -1;
  int32_t id = -1;  // slot in the registry; -1 until registered
  RValue beginScript, endScript, updateScript;  // script id (number) or method; -1 none
  bool is2D = true;
  bool dirty = false;           // rectangle or angle changed since the last build
  bool madeForRoomView = false;  // cloned for a live room's view
  bool persistentView = false;   // its room was persistent when last left
  // Made when a method is first stored as a script: a collector root that
  // marks the three script values, so a method lives as long as it is stored.
  ScriptSlotsProxy* proxy = nullptr;

 private:
  // Runs a script slot with the camera as the event's object; false when the
  // slot holds none. *alive becomes false when the script destroyed the camera.
  bool RunScript(const RValue& value, bool* alive);
  void StoreScript(RValue& slot, const RValue& value, const char* name);
};

class CCameraManager {
 public:
  CCamera* CreateCamera();
  // Slot -1 behaves as CreateCamera; a camera already in the slot is destroyed.
  void AddCamera(CCamera* camera, int32_t slot);
  CCamera* GetCamera(int32_t id);
  int32_t FindIndex(int32_t id);
  void DestroyCamera(int32_t id);
  CCamera* GetActiveCamera() const { return m_active; }
  void SetActiveCamera(int32_t id);
  CCamera* GetFallbackCamera();
  CCamera* CreateFromRoomView(const RoomViewState& view);
  CCamera* CloneCamera(int32_t id);
  // The view-camera slots from the default camera id and the current room.
  void RefreshViewCameras();
  void RoomStart();
  void RoomEnd();
  // Destroys every camera; active, fallback and script-run instance forgotten.
  void Clear();
  // Marks the cameras loaded so far as the room templates' own: new cameras
  // take slots after them and room ends never destroy them.
  void ReserveLoadedSlots();
  bool Serialise(IBuffer* buffer);
  bool Deserialise(IBuffer* buffer);

  CInstance* ScriptRunInstance() const { return m_scriptRun; }
  CCamera* ViewCamera(int slot) const { return m_viewCameras[slot]; }
  int32_t SlotCount() const { return static_cast<int32_t>(m_slots.size()); }

 private:
  void DestroySlot(size_t slot);

  CCamera* m_active = nullptr;
  CInstance* m_scriptRun = nullptr;  // self and other of camera scripts
  std::vector<CCamera*> m_slots = std::vector<CCamera*>(1, nullptr);
  CCamera* m_viewCameras[9] = {};  // 0 the default camera, 1..8 views 0..7
  int32_t m_reservedStart = 0;
  int32_t m_cachedIndex = -1;
  CCamera* m_fallback = nullptr;
};

CCameraManager& Camera_Manager();

// The default camera id (camera_set_default; made at data-file load).
int32_t Camera_GetDefaultId();
void Camera_SetDefaultId(int32_t id);
// A new camera whose id becomes the default camera id.
void Camera_CreateDefault();
// Points a camera at a rectangle of the room and applies it (orthographic
// cameras through the 16-slot view cache). Nothing for a null camera.
void Camera_SetView(float x, float y, float w, float h, float angle, CCamera* camera);
// Camera_SetView on the default camera (else the fallback camera), which
// becomes active; returns the camera that was active before.
CCamera* Camera_SetDefaultView(float x, float y, float w, float h, float angle);
// Forgets the view cache (tests and a new data file).
void Camera_ResetViewCache();
// The frame number the view cache stamps its slots with.
void Camera_SetFrameNumber(int64_t frame);

// Data-file load: every view of every room template gets a camera made from
// its record; those cameras take the reserved slots.
void Camera_CreateTemplateViewCameras();
// Live-room creation: each view of `live` gets a clone of the camera of the
// same view of `source`.
class CRoom;
void Camera_CloneViewCameras(CRoom* live, const CRoom* source);

// Room start and end entry points for the room sequence. At room end the view
// cameras are first marked with the room's persistent flag.
void CameraManager_RoomStart();
void CameraManager_RoomEnd();

// The rotated bounds of a rectangle whose left and top are taken as 0.
struct CameraRect {
  float left, top, right, bottom;
};
CameraRect Rect_RotatedBounds(const CameraRect& r, float pivotX, float pivotY, float angle);

// Registers the camera_ and view_ built-ins.
void Camera_RegisterBuiltins();
