// Cameras: following a target with borders, speed limits and the room's
// clamp (a table), the registry's slots, room end and save round trip, and the
// camera and view built-ins with their error texts.
#include <cmath>

#include "core/array.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "corelib/buffer.h"
#include "rooms/camera_builtins.h"
#include "corelib/builtin_call.h"
#include "view_fixture.h"

using namespace viewtest;

namespace {

RValue Num(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// Runs a built-in directly, with no self or other instance. The result starts as undefined, so a
// routine that writes nothing does not pass for one that returned a number. The arguments are not
// released here: a test that passes a string, array or method frees it itself.
RValue Call(void (*fn)(RValue&, CInstance*, CInstance*, int, RValue*), std::vector<RValue> args) {
  RValue r{};
  r.kind = kValueUndefined;
  fn(r, nullptr, nullptr, static_cast<int>(args.size()), args.data());
  return r;
}

// Builds an array value of n numbers with ones at 0, 5, 10 and 15, the diagonal of a 4 x 4 matrix.
// RealArray(16) is therefore the identity, and RealArray(15) is one entry too short to be a
// matrix.
RValue RealArray(int n) {
  RValue v{};
  RefCountedArray* a = Array_Create();
  a->items = static_cast<RValue*>(MEM_ALLOC(size_t(n) * sizeof(RValue), true));
  a->length = a->capacity = n;
  for (int i = 0; i < n; i++) RValue_FromReal(&a->items[i], i == 0 || i == 5 || i == 10 || i == 15 ? 1 : 0);
  v.arr = a;
  v.kind = kValueArray;
  return v;
}

// Each test runs in a 1000 x 1000 room owned by the fixture. The current-room pointer is cleared
// in TearDown because the room goes away with the fixture.
class CameraTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    room.width = 1000;
    room.height = 1000;
    Room_Table().current = &room;
  }
  void TearDown() override {
    // An instance leaves the id map before it is deleted, so no lookup can return a pointer to
    // freed memory.
    for (CInstance* i : made) {
      InstanceMap_Remove(i);
      delete i;
    }
    Room_Table().current = nullptr;
    ViewTest::TearDown();
  }
  // Puts an instance into the id map, where a camera finds it by the number stored in its target
  // field. The fixture keeps the pointer and deletes it in TearDown, so tests may move the
  // instance but must not free it.
  CInstance* Target(int32_t id, float x, float y) {
    auto* i = new CInstance(x, y, id, -1, false);
    i->instFlags &= ~kInstFlagBBoxDirty;
    InstanceMap_Add(i);
    made.push_back(i);
    return i;
  }
  RoomState room;
  std::vector<CInstance*> made;
};

// One step of horizontal following: viewX is where the view starts and wantX where a single Update
// must leave it. A speed of -1 means no limit, 0 means no movement, and any other value caps the
// distance moved in the step.
struct FollowCase {
  const char* what;
  float viewX, targetX, border, speed;
  int32_t roomWidth;
  float wantX;
};

}  // namespace

// The view moves just far enough to keep the target a border's width inside its edge. With width
// 100 and border 10, a target at 200 needs 200 + 10 - 100 = 110, and one at 505 under a view at
// 500 needs 505 - 10 = 495. The speed cap comes next, then the room: a target at 998 asks for 908
// and gets 1000 - 100 = 900. In a room 50 wide the same limit is 50 - 100 = -50.
TEST_F(CameraTest, FollowingKeepsTheBorderWithinTheSpeedAndTheRoom) {
  // View 100 wide; the target moves only horizontally.
  const FollowCase cases[] = {
      {"border of half the view centres", 0, 300, 50, -1, 1000, 250},
      {"target past the right border", 0, 200, 10, -1, 1000, 110},
      {"target past the left border", 500, 505, 10, -1, 1000, 495},
      {"target inside the borders", 0, 50, 10, -1, 1000, 0},
      {"speed limits the move", 0, 200, 10, 5, 1000, 5},
      {"speed limits a move to the left", 500, 300, 10, 7, 1000, 493},
      {"speed 0 never moves", 0, 200, 10, 0, 1000, 0},
      {"clamped at the room's left", 0, 5, 10, -1, 1000, 0},
      {"clamped at the room's right", 800, 998, 10, -1, 1000, 900},
      {"view wider than the room goes negative", 0, 30, 10, -1, 50, -50},
      {"fraction of the position dropped", 0, 200.9f, 10, -1, 1000, 110},
  };
  // At y 50 the target is inside the view's 0 to 100 height with a border of 0, so nothing moves
  // vertically in these cases.
  CInstance* target = Target(100005, 0, 50);
  for (const FollowCase& c : cases) {
    room.width = c.roomWidth;
    CCamera* cam = Camera_Manager().CreateCamera();
    cam->viewX = c.viewX, cam->viewY = 0, cam->viewWidth = 100, cam->viewHeight = 100;
    cam->borderX = c.border, cam->borderY = 0, cam->speedX = c.speed, cam->speedY = -1;
    cam->target = 100005;
    target->x = c.targetX;
    cam->Update();
    EXPECT_FLOAT_EQ(cam->viewX, c.wantX) << c.what;
    EXPECT_FALSE(cam->dirty) << c.what;
    // The matrices follow the view: room point (viewX, 0) is the view's left edge.
    EXPECT_NEAR(cam->viewProjection.m[12] + cam->viewX * cam->viewProjection.m[0], -1.0f, 1e-4f) << c.what;
    Camera_Manager().DestroyCamera(cam->id);
  }
}

// The vertical rule is the horizontal one: 300 + 20 - 100 = 220. Following the target to y 600
// would give 520, so a view still at 220 shows that the target was ignored.
TEST_F(CameraTest, FollowingVerticallyAndTargetsThatAreNotFollowed) {
  CInstance* target = Target(100006, 0, 300);
  CCamera* cam = Camera_Manager().CreateCamera();
  cam->viewWidth = 100, cam->viewHeight = 100, cam->borderY = 20, cam->speedY = -1, cam->speedX = -1;
  cam->target = 100006;
  cam->Update();
  EXPECT_FLOAT_EQ(cam->viewY, 220);
  EXPECT_FLOAT_EQ(cam->viewX, 0);
  target->y = 600;
  target->instFlags |= kInstFlagDeactivated;
  cam->Update();
  EXPECT_FLOAT_EQ(cam->viewY, 220);  // a deactivated target is not followed
  cam->target = 100999;              // no such instance
  cam->Update();
  EXPECT_FLOAT_EQ(cam->viewY, 220);
}

// Ids are compared with the first one handed out, not with fixed numbers, so the test does not
// depend on cameras made before it. Destroying the active camera also clears the active one, so no
// stale pointer is left behind.
TEST_F(CameraTest, RegistrySlotsAreIdsAndFreedSlotsAreReused) {
  CCameraManager& m = Camera_Manager();
  int32_t base = m.CreateCamera()->id;
  int32_t a = m.CreateCamera()->id, b = m.CreateCamera()->id;
  EXPECT_EQ(a, base + 1);
  EXPECT_EQ(b, base + 2);
  m.SetActiveCamera(a);
  m.DestroyCamera(a);
  EXPECT_EQ(m.GetActiveCamera(), nullptr);
  EXPECT_EQ(m.GetCamera(a), nullptr);
  EXPECT_EQ(m.CreateCamera()->id, a);
  // A far slot grows the array and takes the id.
  auto* far = new CCamera();
  // AddCamera writes the slot number into the camera's id, so the object can be built without
  // knowing it.
  m.AddCamera(far, 100);
  EXPECT_EQ(far->id, 100);
  EXPECT_EQ(m.GetCamera(100), far);
  EXPECT_EQ(m.FindIndex(-1), -1);
}

// A camera made from a room's view settings acts as the template, and the running room uses a
// clone of it. The clone carries the madeForRoomView mark and is dropped at room end, unless the
// room is persistent and will want its cameras again.
TEST_F(CameraTest, RoomEndDropsClonedViewCamerasUnlessTheRoomIsPersistent) {
  CCameraManager& m = Camera_Manager();
  RoomViewState v;
  v.xview = 10, v.wview = 64, v.hview = 48, v.hspeed = 3, v.hborder = 7, v.object = 2;
  CCamera* tpl = m.CreateFromRoomView(v);
  EXPECT_FLOAT_EQ(tpl->speedX, 3);
  EXPECT_FLOAT_EQ(tpl->borderX, 7);
  EXPECT_EQ(tpl->target, 2);
  // This call falls between the two creations: the camera made before it survives room end, the
  // clone made after it does not.
  m.ReserveLoadedSlots();
  CCamera* clone = m.CloneCamera(tpl->id);
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->madeForRoomView);
  EXPECT_FLOAT_EQ(clone->viewX, 10);
  int32_t cloneId = clone->id;
  room.views[0].cameraId = cloneId;
  room.persistent = true;
  CameraManager_RoomStart();
  CameraManager_RoomEnd();
  EXPECT_NE(m.GetCamera(cloneId), nullptr);  // persistent: kept
  room.persistent = false;
  CameraManager_RoomStart();
  CameraManager_RoomEnd();
  EXPECT_EQ(m.GetCamera(cloneId), nullptr);
  EXPECT_NE(m.GetCamera(tpl->id), nullptr);  // templates' cameras stay
}

TEST_F(CameraTest, SaveRoundTripKeepsSlotsRectanglesAndMatrices) {
  CCameraManager& m = Camera_Manager();
  CCamera* c = m.CreateCamera();
  c->viewX = 5, c->viewY = 6, c->viewWidth = 320, c->viewHeight = 200, c->speedX = 2, c->target = 100007;
  // The matrices are brought up to date with the rectangle before the copy is taken, so the
  // comparison below is between finished matrices.
  c->Rebuild();
  int32_t id = c->id;
  Matrix4 vp = c->viewProjection;
  IBuffer buffer(64, buffer_grow, 1);
  ASSERT_TRUE(m.Serialise(&buffer));
  // With the camera gone, the load has to create it anew, and in the same slot, since saved games
  // refer to cameras by id.
  m.DestroyCamera(id);
  buffer.Seek(0, 0);
  ASSERT_TRUE(m.Deserialise(&buffer));
  CCamera* back = m.GetCamera(id);
  ASSERT_NE(back, nullptr);
  EXPECT_FLOAT_EQ(back->viewWidth, 320);
  EXPECT_FLOAT_EQ(back->speedX, 2);
  EXPECT_EQ(back->target, 100007);
  for (int i = 0; i < 16; i++) EXPECT_FLOAT_EQ(back->viewProjection.m[i], vp.m[i]) << i;
  // A damaged save (cut short) is refused.
  IBuffer cut(8, buffer_fixed, 1);
  RValue n = Num(3);
  // The buffer holds a single integer and nothing after it, so the reader runs out of data
  // partway.
  cut.Write(buffer_s32, &n);
  cut.Seek(0, 0);
  EXPECT_FALSE(m.Deserialise(&cut));
}

// Each bad call must return -1 and raise exactly one error with the exact text. The list of raised
// errors grows across calls, so it is cleared before each case. Camera a exists and 999 does not,
// which separates the complaint about the destination from the one about the source.
TEST_F(CameraTest, BuiltinsReportTheirArgumentErrors) {
  struct Case {
    void (*fn)(RValue&, CInstance*, CInstance*, int, RValue*);
    std::vector<RValue> args;
    const char* text;
  };
  int32_t a = Camera_Manager().CreateCamera()->id;
  // A string that names no script. Two cases use it, and it is released once, after the loop.
  RValue str{};
  RValue_CreateString(&str, "vdk_Script_not_a_script");
  const Case cases[] = {
      {F_CameraCreate, {Num(1)}, "camera_create() - doesn't take any arguments"},
      {F_CameraCreateView, {Num(0), Num(0), Num(10)}, "camera_create_view() - must have at least 4 arguments"},
      {F_CameraSetViewPos, {Num(a), Num(1)}, "camera_set_view_pos() - wrong number of arguments"},
      {F_CameraGetViewX, {}, "camera_get_view_x() - wrong number of arguments"},
      {F_CameraCopyTransforms, {Num(999), Num(a)}, "camera_copy_transforms() - camera to copy to doesn't exist"},
      {F_CameraCopyTransforms, {Num(a), Num(999)}, "camera_copy_transforms() - camera to copy from doesn't exist"},
      {F_CameraCopyTransforms, {Num(a), Num(a)}, "camera_copy_transforms() - source and destination cameras are the same"},
      {F_CameraSetViewMat, {Num(a), Num(4)}, "camera_set_view_mat() - array invalid (has it been created properly?)"},
      {F_CameraSetViewMat, {Num(a), RealArray(15)}, "camera_set_view_mat() - must be 16 entries in array"},
      {F_CameraSetProjMat, {Num(a)}, "camera_set_proj_mat() - wrong number of arguments"},
      {F_CameraSetBeginScript, {Num(a), str}, "camera_set_begin_script :: invalid script reference"},
      {F_CameraSetUpdateScript, {Num(a), str}, "camera_set_update_script :: invalid script reference"},
  };
  for (const Case& c : cases) {
    Raised().clear();
    RValue r = Call(c.fn, c.args);
    EXPECT_EQ(r.real, -1.0) << c.text;
    ASSERT_EQ(Raised().size(), 1u) << c.text;
    EXPECT_EQ(Raised()[0], c.text);
  }
  RValue_Free(&str);
}

// A camera made with a rectangle gets speed -1, so it follows without limit once it has a target;
// one made without arguments gets 0. The projection scales are 2 / 640 and 2 / 480 because clip
// space is 2 units wide from edge to edge.
TEST_F(CameraTest, CreateViewDefaultsAndGettersOfAMissingCamera) {
  RValue id = Call(F_CameraCreateView, {Num(0), Num(0), Num(640), Num(480)});
  CCamera* c = Camera_Manager().GetCamera(int32_t(id.real));
  ASSERT_NE(c, nullptr);
  EXPECT_FLOAT_EQ(c->speedX, -1);
  EXPECT_FLOAT_EQ(c->speedY, -1);
  EXPECT_FLOAT_EQ(c->borderX, 0);
  EXPECT_EQ(c->target, -1);
  EXPECT_TRUE(c->IsOrtho());
  EXPECT_FLOAT_EQ(c->projection.m[0], 2.0f / 640);
  EXPECT_FLOAT_EQ(c->projection.m[5], 2.0f / 480);
  // A new camera: no speed, so a target never moves it.
  RValue plain = Call(F_CameraCreate, {});
  EXPECT_FLOAT_EQ(Camera_Manager().GetCamera(int32_t(plain.real))->speedX, 0);
  Call(F_CameraDestroy, {id});
  // Reading from a destroyed camera gives -1 quietly, without raising an error.
  EXPECT_EQ(Call(F_CameraGetViewX, {id}).real, -1.0);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(CameraTest, PositionMarksDirtyAndTheNextReadRebuilds) {
  RValue id = Call(F_CameraCreateView, {Num(0), Num(0), Num(100), Num(100)});
  CCamera* c = Camera_Manager().GetCamera(int32_t(id.real));
  // The speed plays no part in the matrices, so setting it does not mark the camera dirty; the
  // position does.
  Call(F_CameraSetViewSpeed, {id, Num(3), Num(4)});
  EXPECT_FALSE(c->dirty);
  Call(F_CameraSetViewPos, {id, Num(50), Num(0)});
  EXPECT_TRUE(c->dirty);
  // The getter rebuilds first when the camera is dirty. With x 50 and width 100 the centre is 50 +
  // 50 = 100, hence the -100 below.
  RValue mat = Call(F_CameraGetViewMat, {id});
  ASSERT_EQ(RValue_GetKind(&mat), int32_t(kValueArray));
  ASSERT_EQ(mat.arr->length, 16);
  EXPECT_FALSE(c->dirty);
  EXPECT_FLOAT_EQ(float(mat.arr->items[12].real), -100.0f);  // the eye looks at x = 100
  RValue_Free(&mat);
  // A view matrix set while dirty is not overwritten by the next apply.
  Call(F_CameraSetViewPos, {id, Num(70), Num(0)});
  RValue m = RealArray(16);
  // The pending rebuild must be dealt with before the new matrix is stored. If it ran later, at
  // Apply, it would put -(70 + 50) = -120 where the identity has 0.
  Call(F_CameraSetViewMat, {id, m});
  c->Apply();
  EXPECT_FLOAT_EQ(c->view.m[12], 0.0f);
  RValue_Free(&m);
}

// No target reads back as the plain number -1. An instance id reads back as a reference, with the
// kind in the upper 32 bits and the id in the lower 32.
TEST_F(CameraTest, TargetReadsBackAsNumberOrInstanceReference) {
  RValue id = Call(F_CameraCreate, {});
  Call(F_CameraSetViewTarget, {id, Num(-1)});
  RValue t = Call(F_CameraGetViewTarget, {id});
  EXPECT_EQ(RValue_GetKind(&t), int32_t(kValueNumber));
  EXPECT_EQ(t.real, -1.0);
  Call(F_CameraSetViewTarget, {id, Num(100010)});
  t = Call(F_CameraGetViewTarget, {id});
  EXPECT_EQ(RValue_GetKind(&t), int32_t(kValueRef));
  EXPECT_EQ(int32_t(t.i64 >> 32), kRefInstance);
  EXPECT_EQ(int32_t(t.i64), 100010);
}

// The two camera ids differ so that the answer tells which view was read. Visibility turns on at
// 0.6 but not at 0.4, and ports are rounded, so 12.6 is stored as 13.
TEST_F(CameraTest, ViewBuiltinsTakeViewZeroForOutOfRangeIndices) {
  room.views[0].cameraId = 42;
  room.views[3].cameraId = 7;
  EXPECT_EQ(Call(F_ViewGetCamera, {Num(8)}).real, 42);
  EXPECT_EQ(Call(F_ViewGetCamera, {Num(-1)}).real, 42);
  EXPECT_EQ(Call(F_ViewGetCamera, {Num(3)}).real, 7);
  Call(F_ViewSetVisible, {Num(0), Num(0.6)});
  EXPECT_TRUE(room.views[0].visible);
  Call(F_ViewSetVisible, {Num(0), Num(0.4)});
  EXPECT_FALSE(room.views[0].visible);
  Call(F_ViewSetXport, {Num(2), Num(12.6)});
  EXPECT_EQ(room.views[2].xport, 13);
  EXPECT_EQ(Call(F_ViewGetXport, {Num(2)}).real, 13);
  // Ports past the integer range (and NaN) are the processor's INT32_MIN,
  // never an out-of-range conversion.
  for (double far : {1e300, -1e300, 4294967296.0, std::nan("")}) {
    // 4294967296 is 2 to the power 32; a conversion that kept just the low 32 bits would store 0
    // for it.
    Call(F_ViewSetXport, {Num(2), Num(far)});
    Call(F_ViewSetWport, {Num(2), Num(far)});
    EXPECT_EQ(room.views[2].xport, INT32_MIN) << far;
    EXPECT_EQ(room.views[2].wport, INT32_MIN) << far;
  }
  // Puts a known value back, so that the last check can tell an ignored write from a stored one.
  Call(F_ViewSetXport, {Num(2), Num(13)});
  Room_Table().current = nullptr;
  EXPECT_EQ(Call(F_ViewGetCamera, {Num(0)}).real, 0);
  EXPECT_EQ(Call(F_ViewGetVisible, {Num(0)}).real, -1);
  Call(F_ViewSetXport, {Num(2), Num(99)});  // no room: nothing to set
  EXPECT_EQ(room.views[2].xport, 13);
}

// The default camera is one object whose rectangle is rewritten by each call, which is why the
// pointer taken after the first call can be read after the later ones.
TEST_F(CameraTest, DefaultCameraAndTheRectangleViewCache) {
  int32_t def = Camera_GetDefaultId();
  EXPECT_EQ(Call(F_CameraGetDefault, {}).real, def);
  Camera_SetFrameNumber(1);
  CCamera* before = Camera_SetDefaultView(0, 0, 64, 32, 0);
  (void)before;
  CCamera* active = Camera_Manager().GetActiveCamera();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->id, def);
  EXPECT_FLOAT_EQ(active->viewWidth, 64);
  // Another rectangle, then the first again: the cached record comes back.
  Camera_SetDefaultView(10, 10, 20, 20, 0);
  EXPECT_FLOAT_EQ(active->viewX, 10);
  Camera_SetDefaultView(0, 0, 64, 32, 0);
  EXPECT_FLOAT_EQ(active->viewX, 0);
  EXPECT_FLOAT_EQ(active->viewWidth, 64);
  EXPECT_EQ(Call(F_CameraGetActive, {}).real, def);
}

TEST_F(CameraTest, RotatedBoundsCoverTheTurnedCorners) {
  CameraRect r{0, 0, 10, 20};
  CameraRect same = Rect_RotatedBounds(r, 0, 0, 0);
  EXPECT_FLOAT_EQ(same.right, 10);
  // A quarter turn about (0, 0) takes (x, y) to (-y, x) here. The corner (10, 20) lands at (-20,
  // 10), so the 10 x 20 rectangle becomes 20 wide and 10 high.
  CameraRect turned = Rect_RotatedBounds(r, 0, 0, 90);
  EXPECT_NEAR(turned.left, -20, 1e-4);
  EXPECT_NEAR(turned.right, 0, 1e-4);
  EXPECT_NEAR(turned.top, 0, 1e-4);
  EXPECT_NEAR(turned.bottom, 10, 1e-4);
}

namespace {
// The script is a plain function without captures, so it reports through globals. The object index
// starts at -2, which is neither a camera id nor the 77 used by the test.
int g_updateRuns = 0;
int32_t g_updateObject = -2;
void UpdateScript(RValue&, CInstance*, CInstance*, int, RValue*) {
  g_updateRuns++;
  g_updateObject = Event_Current().objectIndex;
}
}  // namespace

// The target at 500 lies outside the 100-wide view and would pull it to 400. A view still at 0
// after Update means the script took the place of following.
TEST_F(CameraTest, AnUpdateScriptRunsInsteadOfFollowing) {
  Target(100008, 500, 500);
  RValue id = Call(F_CameraCreateView, {Num(0), Num(0), Num(100), Num(100), Num(0), Num(100008)});
  CCamera* c = Camera_Manager().GetCamera(int32_t(id.real));
  RValue method = builtincall::MethodOf(UpdateScript);
  Call(F_CameraSetUpdateScript, {id, method});
  // Both tests that run an update script start the cameras' room first and end it when done.
  CameraManager_RoomStart();
  g_updateRuns = 0;
  Event_Current().objectIndex = 77;
  c->Update();
  EXPECT_EQ(g_updateRuns, 1);
  EXPECT_EQ(g_updateObject, c->id);           // the camera's id while it runs
  EXPECT_EQ(Event_Current().objectIndex, 77);  // restored
  EXPECT_FLOAT_EQ(c->viewX, 0);               // not followed
  RValue back = Call(F_CameraGetUpdateScript, {id});
  EXPECT_EQ(RValue_GetKind(&back), int32_t(kValueStruct));
  EXPECT_EQ(back.obj, method.obj);
  RValue_Free(&back);
  // Back to no script: following resumes.
  Call(F_CameraSetUpdateScript, {id, Num(-1)});
  c->Update();
  EXPECT_EQ(g_updateRuns, 1);
  EXPECT_GT(c->viewX, 0);
  RValue_Free(&method);
  CameraManager_RoomEnd();
}

namespace {

// A collector world with a root container, so that full collections free
// whatever no root reaches.
class CameraGcTest : public CameraTest {
 protected:
  // Resets the collector to a known state. Leftovers are collected first, then the root container
  // is allocated in the oldest generation, and allocation goes back to generation 0 so that the
  // test's own objects start young.
  void SetUp() override {
    CameraTest::SetUp();
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
  }
  void TearDown() override {
    // The cameras hold references to collected objects, so they go while the collector is still
    // up.
    Camera_Manager().Clear();
    CameraTest::TearDown();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
  }
};

}  // namespace

// Two cameras share one method. Destroying the first must release its own hold and no more, or the
// second would run a method already freed by the full collections.
TEST_F(CameraGcTest, AStoredMethodOutlivesItsMakerAndACameraSharingIt) {
  RValue a = Call(F_CameraCreate, {});
  RValue b = Call(F_CameraCreate, {});
  RValue method = builtincall::MethodOf(UpdateScript);
  Call(F_CameraSetUpdateScript, {a, method});
  Call(F_CameraSetUpdateScript, {b, method});
  RValue_Free(&method);  // only the cameras hold it now
  Call(F_CameraDestroy, {a});
  GC_Update(kGCOldestGeneration);
  GC_Update(kGCOldestGeneration);
  CameraManager_RoomStart();
  g_updateRuns = 0;
  Camera_Manager().GetCamera(int32_t(b.real))->Update();
  EXPECT_EQ(g_updateRuns, 1);
  CameraManager_RoomEnd();
}
