// Keyboard and mouse event dispatch over the per-event object lists.
#include "input/io_dispatch.h"

#include "core/instance.h"
#include "core/runner_state.h"
#include "input/io_state.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "platform/window/window.h"

namespace {

// Starts with null entries, so the dispatch works before hooks are set: each use below tests its
// entry and falls back or skips the step.
IoDispatchHooks g_hooks;

// Mouse-over state bits (CInstance::mouseOver).
constexpr int16_t kOverInside = 0x1;
constexpr int16_t kOverOutside = 0x2;
// The two changed bits are the two state bits moved left by two: 0x1 becomes 0x4 and 0x2 becomes
// 0x8. UpdateMouseOver computes them with that shift, so the four values must keep this relation.
constexpr int16_t kOverInsideChanged = 0x4;
constexpr int16_t kOverOutsideChanged = 0x8;

// Visits the live instances of every class listed for (type, subtype) that are
// not newer than the stamp.
template <typename Visit>
void VisitHolders(int32_t type, int32_t subtype, int64_t stamp, Visit&& visit) {
  for (int32_t index : ObjectLists_Get(type, subtype)) {
    CObjectClass* c = Object_Lookup(index);
    if (c == nullptr) continue;
    InstanceList_Walk(c->ownInstances, [&](CInstance* i) {
      // Tested just before each visit, not once for the whole pass, so an instance that an earlier
      // handler marked as gone gets no event.
      if ((i->instFlags & kInstFlagsGone) != 0) return;
      if (i->creationPassStamp > stamp) return;
      visit(i);
    });
  }
}

// The stamp must be taken before the walk starts; it is what separates the instances that existed
// then from those the handlers create.
void Raise(int32_t type, int32_t subtype) {
  const int64_t stamp = Event_TakeStamp();
  VisitHolders(type, subtype, stamp, [&](CInstance* i) { Event_Perform(i, i, type, subtype); });
}

// The mouse as the dispatch sees it: taken once per dispatch.
struct MousePoint {
  int32_t rawX, rawY;
  float roomX, roomY;
};

bool PointInBox(CInstance* i, float x, float y) {
  // A dirty box is worked out again before the test when the hook for it is installed; otherwise
  // the stored box is used. The edges count as inside.
  if ((i->instFlags & kInstFlagBBoxDirty) != 0 && Instance_GetHooks().computeBoundingBox != nullptr) {
    i->ComputeBoundingBox(true);
  }
  return x >= i->bbox_left && x <= i->bbox_right && y >= i->bbox_top && y <= i->bbox_bottom;
}

bool MouseOver(CInstance* i, const MousePoint& m) {
  // Starts from the room position and changes it to suit the instance's collision space. Space 2
  // is tested first and wins when both flags are set.
  float x = m.roomX, y = m.roomY;
  if ((i->instFlags & kInstFlagCollisionSpace2) != 0) {
    x = Window_UIMouseGetX();
    y = Window_UIMouseGetY();
  } else if ((i->instFlags & kInstFlagCollisionSpace1) != 0) {
    float left = 0.0f, top = 0.0f;
    // Turns the room position into one relative to the view: with the mouse at room (500, 300) and
    // the camera at (400, 200), the test uses (100, 100). With no view under the mouse the room
    // position stays.
    if (g_hooks.viewCameraAt != nullptr && g_hooks.viewCameraAt(m.rawX, m.rawY, &left, &top)) {
      x -= left;
      y -= top;
    }
  }
  return g_hooks.collidePoint != nullptr ? g_hooks.collidePoint(i, x, y) : PointInBox(i, x, y);
}

void RaiseOver(int32_t subtype, const MousePoint& m) {
  const int64_t stamp = Event_TakeStamp();
  VisitHolders(kEventMouse, subtype, stamp, [&](CInstance* i) {
    // The test runs when the instance's turn comes, so it sees where earlier handlers have moved
    // the instance, while the mouse point stays the one taken at the start.
    if (MouseOver(i, m)) Event_Perform(i, i, kEventMouse, subtype);
  });
}

bool WindowVisible() {
  if (g_hooks.windowVisible != nullptr) return g_hooks.windowVisible();
  PlatformWindow* window = Window_Main();
  return window == nullptr || window->IsVisible();
}

// Works in two steps: first every listed instance gets its new state, then the events run. A
// handler that moves or creates instances therefore cannot alter who has entered or left in this
// frame.
void UpdateMouseOver(const MousePoint& m) {
  const int64_t b = Event_TakeStamp();
  for (int32_t subtype : {kMouseEnter, kMouseLeave}) {
    for (int32_t index : ObjectLists_Get(kEventMouse, subtype)) {
      CObjectClass* c = Object_Lookup(index);
      if (c == nullptr) continue;
      InstanceList_Walk(c->ownInstances, [&](CInstance* i) {
        // The comparison is >= here, where VisitHolders has >, because an instance already tested
        // carries exactly b and must be skipped. A second test would compare the new state with
        // itself and wipe the changed bits.
        if ((i->instFlags & kInstFlagsGone) != 0 || i->creationPassStamp >= b) return;
        // The pass stamp marks the instance tested, so one in both lists is tested once.
        i->creationPassStamp = b;
        const int16_t now = MouseOver(i, m) ? kOverInside : kOverOutside;
        // Example: outside before (2), inside now (1). 2 ^ 1 is 3, moved left by two is 12, plus 1
        // gives 13: inside, with both changed bits. Next frame 1 ^ 1 is 0, the state is 1, and no
        // event follows.
        i->mouseOver = static_cast<int16_t>(now + (((i->mouseOver & 3) ^ now) << 2));
      });
    }
  }
  // One stamp serves both event passes, so an instance created by a Mouse Enter handler is not
  // visited for Mouse Leave.
  const int64_t stamp = Event_TakeStamp();
  VisitHolders(kEventMouse, kMouseEnter, stamp, [&](CInstance* i) {
    // Both bits are needed, as a change sets both changed bits. In the example of 13, the enter
    // test finds 1 and 4; the leave test finds 8 without 2 and fails.
    if ((i->mouseOver & (kOverInside | kOverInsideChanged)) == (kOverInside | kOverInsideChanged)) {
      Event_Perform(i, i, kEventMouse, kMouseEnter);
    }
  });
  VisitHolders(kEventMouse, kMouseLeave, stamp, [&](CInstance* i) {
    if ((i->mouseOver & (kOverOutside | kOverOutsideChanged)) == (kOverOutside | kOverOutsideChanged)) {
      Event_Perform(i, i, kEventMouse, kMouseLeave);
    }
  });
}

}  // namespace

void IO_SetDispatchHooks(const IoDispatchHooks& hooks) { g_hooks = hooks; }
const IoDispatchHooks& IO_GetDispatchHooks() { return g_hooks; }

void IO_DispatchKeyboardEvents() {
  if (g_hooks.overlayWantsKeyboard != nullptr && g_hooks.overlayWantsKeyboard()) return;
  const IoFrameState& f = IO_Frame();
  bool anyHeld = f.anyKeyHeld != 0 || f.anyKeyPressed != 0;
  bool anyPressed = f.anyKeyPressed != 0;
  bool anyReleased = f.anyKeyReleased != 0;
  for (int32_t key = kFirstEventKey; key < kIoKeyCount; ++key) {
    // A key tapped between two frames is pressed but no longer down; it still gets its keyboard
    // event here, then press and release. The flags are read again for each step, so a handler
    // that clears the key stops the events that would follow.
    if (IO_KeyDown(key) != 0 || IO_KeyPressed(key) != 0) {
      anyHeld = true;
      Raise(kEventKeyboard, key);
      if (IO_KeyPressed(key) != 0) {
        anyPressed = true;
        Raise(kEventKeyPress, key);
      }
    }
    if (IO_KeyReleased(key) != 0) {
      anyReleased = true;
      Raise(kEventKeyRelease, key);
    }
  }
  // Each of the three types ends with one closing event: subtype 1 when some key qualified, else
  // subtype 0.
  Raise(kEventKeyboard, anyHeld ? 1 : 0);
  Raise(kEventKeyPress, anyPressed ? 1 : 0);
  Raise(kEventKeyRelease, anyReleased ? 1 : 0);
}

void IO_DispatchMouseEvents() {
  if (!WindowVisible()) return;
  if (g_hooks.overlayWantsMouse != nullptr && g_hooks.overlayWantsMouse()) return;
  if (g_hooks.gestureStep != nullptr) g_hooks.gestureStep();

  // Taken after the gesture step and kept for the whole dispatch, so handlers cannot shift the
  // point between two events.
  const MousePoint m{IO_GetDeviceX(0), IO_GetDeviceY(0), Window_ViewsMouseGetX(0), Window_ViewsMouseGetY(0)};
  for (int32_t button = 1; button <= 3; ++button) {
    if (IO_MouseButtonPressed(button, 0) != 0) {
      // Button 2 gives subtype 4 + 2 - 1 = 5 for the instances under the mouse, then 53 + 2 - 1 =
      // 54 for those anywhere.
      RaiseOver(kMouseLeftPressed + button - 1, m);
      Raise(kEventMouse, kMouseGlobalLeftPressed + button - 1);
    }
  }
  bool anyDown = false;
  for (int32_t button = 1; button <= 3; ++button) {
    if (IO_MouseButtonDown(button, 0) != 0 || IO_MouseButtonPressed(button, 0) != 0) {
      anyDown = true;
      RaiseOver(kMouseLeftButton + button - 1, m);
      Raise(kEventMouse, kMouseGlobalLeftButton + button - 1);
    }
  }
  // Looks at buttons 1 to 3 alone, so holding button 4 or 5 still counts as no button.
  if (!anyDown) RaiseOver(kMouseNoButton, m);
  for (int32_t button = 1; button <= 3; ++button) {
    if (IO_MouseButtonReleased(button, 0) != 0) {
      RaiseOver(kMouseLeftReleased + button - 1, m);
      Raise(kEventMouse, kMouseGlobalLeftReleased + button - 1);
    }
  }
  UpdateMouseOver(m);
  if (IO_WheelUp(0) != 0) Raise(kEventMouse, kMouseWheelUp);
  if (IO_WheelDown(0) != 0) Raise(kEventMouse, kMouseWheelDown);
}

void IO_FireGlobalMouseEvent(int32_t subtype) { Raise(kEventMouse, subtype); }
