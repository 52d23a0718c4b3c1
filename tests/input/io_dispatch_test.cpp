// Keyboard and mouse events raised from the frame copy: the order within a
// frame, held, pressed and released keys and buttons, the position test, mouse
// enter and leave, the wheel, and instances created during a pass.
#include "objects/objects_fixture.h"

#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "platform/window/window.h"

namespace objtest {
namespace {

// Each test feeds the window-side handlers, runs Frame() and compares the ordered (type, subtype)
// pairs that the fixture recorded. The handlers have to be called before Frame(), because
// IO_StartFrame carries their state into the copy that the two dispatchers read. Input state and
// hooks outlive a test, so SetUp and TearDown both reset them. A test that installs its own
// IoDispatchHooks replaces the whole table, including the collision hook from SetUp.
class IoDispatchTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    Window_SetMain(nullptr);
    IO_SetHooks(IoHooks{});
    IO_Init();
    IoDispatchHooks hooks;
    // A 20 x 20 square at the instance's position stands for its mask.
    hooks.collidePoint = [](CInstance* i, float x, float y) {
      // The square is half-open: an instance at (100, 100) contains x = 105 but not x = 120.
      return x >= i->x && x < i->x + 20 && y >= i->y && y < i->y + 20;
    };
    IO_SetDispatchHooks(hooks);
  }
  void TearDown() override {
    IO_SetDispatchHooks(IoDispatchHooks{});
    IO_Init();
    ObjectsTest::TearDown();
  }

  // One frame: the carry-over, then the two dispatches; the (type, subtype)
  // pairs that ran.
  std::vector<std::pair<int32_t, int32_t>> Frame() {
    // Clearing first limits the result to this frame. The calls stay recorded after the return, so
    // a test can still look at Calls() for the instance that ran.
    Calls().clear();
    IO_StartFrame();
    IO_DispatchKeyboardEvents();
    IO_DispatchMouseEvents();
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const Call& c : Calls()) out.emplace_back(c.type, c.subtype);
    return out;
  }
};

using Events = std::vector<std::pair<int32_t, int32_t>>;
constexpr int32_t kKey = 'K';

TEST_F(IoDispatchTest, HeldKeyRaisesKeyboardEveryFramePressOnceAndReleaseOnce) {
  ASSERT_TRUE(LoadObjects({Obj("keys", -1,
                               {Ev(kEventKeyboard, kKey, 0), Ev(kEventKeyPress, kKey, 1), Ev(kEventKeyRelease, kKey, 2),
                                Ev(kEventKeyboard, 1, 3), Ev(kEventKeyboard, 0, 4), Ev(kEventKeyPress, 0, 5),
                                Ev(kEventKeyRelease, 0, 6)})}));
  Create(0);
  // With nothing held, subtype 0 (no key) runs for keyboard (5), press (9) and release (10).
  EXPECT_EQ(Frame(), (Events{{5, 0}, {9, 0}, {10, 0}}));
  IO_OnKeyDown(kKey, false);
  // The key's own events come before the any-key and no-key ones. No key went up in this frame, so
  // the no-key release {10, 0} still runs.
  EXPECT_EQ(Frame(), (Events{{5, kKey}, {9, kKey}, {5, 1}, {10, 0}}));
  IO_OnKeyDown(kKey, true);
  // An auto-repeat is not a new press, so {9, kKey} gives way to the no-key press {9, 0}, while
  // the held key goes on raising {5, kKey}.
  EXPECT_EQ(Frame(), (Events{{5, kKey}, {5, 1}, {9, 0}, {10, 0}}));
  IO_OnKeyUp(kKey);
  EXPECT_EQ(Frame(), (Events{{10, kKey}, {5, 0}, {9, 0}}));
}

TEST_F(IoDispatchTest, KeysBelowEightRaiseNothing) {
  ASSERT_TRUE(LoadObjects({Obj("keys", -1, {Ev(kEventKeyboard, 7, 0), Ev(kEventKeyboard, 1, 1), Ev(kEventKeyboard, 0, 2)})}));
  Create(0);
  IO_OnKeyDown(7, false);
  // Key 7 is down, yet neither its own event nor the any-key event (1) runs. The dispatch still
  // treats the frame as one without keys and raises subtype 0.
  EXPECT_EQ(Frame(), (Events{{5, 0}}));
}

TEST_F(IoDispatchTest, HeldClickRaisesPressOnceDownEveryFrameAndReleaseOnce) {
  ASSERT_TRUE(LoadObjects({Obj("button", -1,
                               {Ev(kEventMouse, kMouseLeftButton, 0), Ev(kEventMouse, kMouseLeftPressed, 1),
                                Ev(kEventMouse, kMouseLeftReleased, 2), Ev(kEventMouse, kMouseGlobalLeftButton, 3),
                                Ev(kEventMouse, kMouseGlobalLeftPressed, 4), Ev(kEventMouse, kMouseGlobalLeftReleased, 5),
                                Ev(kEventMouse, kMouseNoButton, 6)})}));
  Create(0, 100, 100);
  IO_OnMouseMove(105, 105);
  EXPECT_EQ(Frame(), (Events{{6, 3}}));
  IO_OnMouseDown(1, 105, 105);
  // Press comes before held, and within each pair the instance's own event comes before the global
  // one: 4, 53, then 0, 50.
  EXPECT_EQ(Frame(), (Events{{6, 4}, {6, 53}, {6, 0}, {6, 50}}));
  EXPECT_EQ(Frame(), (Events{{6, 0}, {6, 50}}));
  IO_OnMouseUp(1, 105, 105);
  // In the release frame the button is already up, so the no-button event (3) runs together with
  // the two release events 7 and 56.
  EXPECT_EQ(Frame(), (Events{{6, 3}, {6, 7}, {6, 56}}));
  // Away from the instance only the global events run.
  IO_OnMouseMove(300, 300);
  IO_OnMouseDown(1, 300, 300);
  EXPECT_EQ(Frame(), (Events{{6, 53}, {6, 50}}));
}

TEST_F(IoDispatchTest, EnterAndLeaveFollowTheMouseOverState) {
  ASSERT_TRUE(LoadObjects({Obj("hover", -1, {Ev(kEventMouse, kMouseEnter, 0), Ev(kEventMouse, kMouseLeave, 1)})}));
  CInstance* a = Create(0, 0, 0);
  // A cleared state outside the mouse at its first test counts as leaving.
  IO_OnMouseMove(200, 200);
  EXPECT_EQ(Frame(), (Events{{6, kMouseLeave}}));
  // The mouse-over state is stored by the first test, so a mouse that stays outside raises nothing
  // more.
  EXPECT_EQ(Frame(), (Events{}));
  IO_OnMouseMove(5, 5);
  EXPECT_EQ(Frame(), (Events{{6, kMouseEnter}}));
  EXPECT_EQ(Frame(), (Events{}));
  // x = 50 lies outside the square from 0 to 20, so the stored state flips back and leave runs
  // once.
  IO_OnMouseMove(50, 5);
  EXPECT_EQ(Frame(), (Events{{6, kMouseLeave}}));
  EXPECT_EQ(Calls()[0].self, a->id);
}

TEST_F(IoDispatchTest, WheelAndGlobalEventsNeedNoPositionAndHiddenWindowRaisesNothing) {
  ASSERT_TRUE(LoadObjects({Obj("wheel", -1, {Ev(kEventMouse, kMouseWheelUp, 0), Ev(kEventMouse, kMouseWheelDown, 1)})}));
  Create(0, 500, 500);
  // The instance stands at (500, 500) and no mouse move is sent, so these events cannot depend on
  // a hit.
  IO_OnMouseWheel(120);
  EXPECT_EQ(Frame(), (Events{{6, kMouseWheelUp}}));
  IO_OnMouseWheel(-120);
  EXPECT_EQ(Frame(), (Events{{6, kMouseWheelDown}}));
  IoDispatchHooks hooks;
  hooks.windowVisible = [] { return false; };
  IO_SetDispatchHooks(hooks);
  IO_OnMouseWheel(120);
  EXPECT_EQ(Frame(), (Events{}));
}

TEST_F(IoDispatchTest, OverlayHoldingTheInputStopsItsDispatch) {
  ASSERT_TRUE(LoadObjects({Obj("any", -1, {Ev(kEventKeyboard, 0, 0), Ev(kEventMouse, kMouseNoButton, 1)})}));
  Create(0);
  IoDispatchHooks hooks;
  hooks.overlayWantsKeyboard = [] { return true; };
  hooks.overlayWantsMouse = [] { return true; };
  // A static can be used by a lambda without captures. It is set to zero again because it keeps
  // its value if the test runs twice in one process.
  static int gestures = 0;
  gestures = 0;
  hooks.gestureStep = [] { ++gestures; };
  IO_SetDispatchHooks(hooks);
  // The no-key event would run in an idle frame, so an empty result shows that the dispatch was
  // skipped and not that nothing was due.
  EXPECT_EQ(Frame(), (Events{}));
  EXPECT_EQ(gestures, 0);
}

TEST_F(IoDispatchTest, InstanceMadeByAMouseEventMissesTheRestOfThatPass) {
  ASSERT_TRUE(LoadObjects({Obj("spawner", -1, {Ev(kEventMouse, kMouseGlobalLeftPressed, 0)})}));
  Create(0);
  int made = 0;
  Action(0) = [&](CInstance*, CInstance*) {
    // Just the first call creates an instance, so the second frame has exactly two holders.
    if (made++ == 0) Create(0);
  };
  IO_OnMouseDown(1, 0, 0);
  // The new instance has the same event but does not receive it in the pass that made it, hence
  // one call. In the next pass both instances run.
  EXPECT_EQ(Frame().size(), 1u);
  IO_OnMouseUp(1, 0, 0);
  IO_OnMouseDown(1, 0, 0);
  EXPECT_EQ(Frame().size(), 2u);
}

TEST_F(IoDispatchTest, GlobalMouseEventReachesEveryHolder) {
  ASSERT_TRUE(LoadObjects({Obj("a", -1, {Ev(kEventMouse, 21, 0)}), Obj("b", -1, {Ev(kEventMouse, 21, 1)})}));
  // Object 1 is created first, yet routine 0 is expected first: the order follows the objects, not
  // the order of creation.
  Create(1);
  Create(0);
  Calls().clear();
  IO_FireGlobalMouseEvent(21);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1}));
}

}  // namespace
}  // namespace objtest
