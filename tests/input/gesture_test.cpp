// Touch gestures over pointer timelines on a fake clock: the events that taps,
// drags, flicks, pinches and rotations post (checked against expected logs),
// targets and instance events, the track ring, and the settings built-ins.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "core/builtin_variables.h"
#include "corelib/ds_map.h"
#include "gfx/d3d_device.h"
#include "input/gesture.h"
#include "input/gesture_recognisers.h"
#include "input/io_dispatch.h"
#include "input/io_state.h"
#include "input/os_queries.h"
#include "objects/objects_fixture.h"
#include "platform/os/os.h"
#include "platform/window/window.h"

namespace objtest {
namespace {

// 20 ms frames; at 100 DPI a tenth of an inch is 10 pixels.
constexpr int64_t kFrameMicros = 20000;
// Touch ids of the scripts' fingers start here; pointer id 0 is the mouse.
constexpr int32_t kFirstTouchId = 100;
// Time in microseconds that the fake clock reports. It is global because the clock lambda in SetUp
// captures nothing and can reach only static state. Run advances it.
int64_t g_now = 0;

// Indexed by gesture kind, so the order must match the kGesture constants: 0 is the tap and
// kGestureRotateEnd is 12, the last entry.
const char* const kNames[] = {"tap",       "double",   "dragstart",  "dragging",    "dragend",
                              "flick",     "pinchstart", "pinchin",  "pinchout",    "pinchend",
                              "rotatestart", "rotating", "rotateend"};

// Reads a number from the map of the event being run, so call it only from inside an event action:
// Run checks that the map is back to -1 after each update. A missing key gives NAN, which prints
// as text no expected line holds, so the comparison fails visibly.
double Key(const char* key) {
  RValue v{};
  if (!DsMap_FindValue(g_AsyncCurrentMaps.eventDataMap, key, &v)) return NAN;
  return v.real;
}

// Runs scripted touches through the real input and gesture code with clock, DPI and hit test
// replaced. LoadWatcher turns events into log lines, Run plays a script frame by frame, and the
// tests compare the log, or the recorded calls, with what they expect.
class GestureTest : public ObjectsTest {
 protected:
  // Also called by hand between table rows, so whatever a row can change and the next one relies
  // on has to be reset here.
  void SetUp() override {
    ObjectsTest::SetUp();
    g_now = 1000000;
    // Installed before Timing_Init so that the time base comes from the fake clock. Sample times
    // count from that moment: the first frame of a script has time 20000, not 1020000.
    os::SetFakeClock([] { return g_now; });
    Timing_Init();
    Window_SetMain(nullptr);
    // Window pixels are room pixels.
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{640, 480};
    frame = 0;
    IO_SetHooks(IoHooks{});
    IO_Init();
    IoDispatchHooks hooks;
    // A 20 x 20 square at the instance's position stands for its mask.
    hooks.collidePoint = [](CInstance* i, float x, float y) {
      // The far edges are excluded: an instance at x = 100 is hit from 100 up to, but not
      // including, 120.
      return x >= i->x && x < i->x + 20 && y >= i->y && y < i->y + 20;
    };
    IO_SetDispatchHooks(hooks);
    OsQueryHooks os;
    // The same density on both axes keeps the sums easy: a move of 12 pixels is 0.12 inch, and 20
    // pixels in one 20 ms frame is 10 inches per second.
    os.displayDpi = [](float* x, float* y) {
      *x = *y = 100;
      return true;
    };
    OS_SetQueryHooks(os);
    Gesture_Settings() = GestureSettings{};
    // Drops tracks and gestures left by an earlier test or table row, which would otherwise go on
    // receiving samples.
    Gesture_Shutdown();
    log.clear();
  }
  // Puts the process-wide hooks, settings, display block and clock back, since they outlive the
  // fixture object. The base class goes last, undoing SetUp in reverse.
  void TearDown() override {
    Gesture_Shutdown();
    Gesture_Settings() = GestureSettings{};
    OS_SetQueryHooks(OsQueryHooks{});
    IO_SetDispatchHooks(IoDispatchHooks{});
    IO_Init();
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    os::SetFakeClock(nullptr);
    ObjectsTest::TearDown();
  }

  // One object with every global gesture event; each writes a log line from
  // the event's map.
  void LoadWatcher() {
    std::vector<packer::ObjectEventDesc> events;
    // Subtypes from 64 up are the global forms of the gesture events. Routine number k belongs to
    // kind k, which lets the actions below be set by the same index.
    for (int32_t k = 0; k <= kGestureRotateEnd; ++k) events.push_back(Ev(kEventGesture, 64 + k, k));
    ASSERT_TRUE(LoadObjects({Obj("watcher", -1, events)}));
    for (int32_t k = 0; k <= kGestureRotateEnd; ++k) {
      // The line is built inside the event, while its map still exists.
      Action(k) = [this, k](CInstance*, CInstance*) { log.push_back(Line(k)); };
    }
    // Far from every scripted touch, so the watcher can be reached by the global events only, not
    // by a hit test.
    Create(0, -1000, -1000);
  }

  // Gives "f<frame> <event><details>", for example "f4 tap n=2 at=102,100". The expected logs are
  // compared as whole strings, so a change of format here means changing them too.
  std::string Line(int32_t kind) {
    char text[160];
    const std::string head = "f" + std::to_string(frame) + " " + kNames[kind];
    switch (kind) {
      case kGestureTap:
        std::snprintf(text, sizeof text, " n=%g at=%g,%g", Key("tapcount"), Key("rawposX"), Key("rawposY"));
        break;
      case kGestureDoubleTap:
        std::snprintf(text, sizeof text, " at=%g,%g", Key("rawposX"), Key("rawposY"));
        break;
      case kGestureDragStart:
        std::snprintf(text, sizeof text, " at=%g,%g diff=%g,%g", Key("rawposX"), Key("rawposY"), Key("rawdiffX"),
                      Key("rawdiffY"));
        break;
      case kGestureDragging:
        std::snprintf(text, sizeof text, " at=%g,%g diff=%g,%g", Key("rawposX"), Key("rawposY"), Key("rawdiffX"),
                      Key("rawdiffY"));
        break;
      case kGestureDragEnd:
        std::snprintf(text, sizeof text, " flick=%g", Key("isflick"));
        break;
      case kGestureFlick:
        // The buffer starts uninitialised and is appended below, so an event without details must
        // still end it.
        text[0] = '\0';
        break;
      case kGesturePinchStart:
      case kGesturePinchIn:
      case kGesturePinchOut:
      case kGesturePinchEnd:
        std::snprintf(text, sizeof text, " rel=%.3f abs=%.3f mid=%g,%g", Key("relativescale"), Key("absolutescale"),
                      Key("rawmidpointX"), Key("rawmidpointY"));
        break;
      // The three rotate kinds. One decimal is enough to tell steps of a few degrees apart and
      // hides float noise.
      default:
        std::snprintf(text, sizeof text, " rel=%.1f abs=%.1f", Key("relativeangle"), Key("absoluteangle"));
        break;
    }
    return head + text;
  }

  // A timeline: frames split by '|'; in each, d<id>:x,y presses, m<id>:x,y
  // moves, u<id> lifts and '.' does nothing. Every frame is 20 ms after the
  // last; a frame runs the input carry-over and then the gesture update.
  void Run(const std::string& script) {
    // Void because ASSERT_EQ returns from the function when it fails; the calling test then goes
    // on. Finger ids must be 0 to 9, as they index last.
    std::stringstream frames(script);
    std::string one;
    while (std::getline(frames, one, '|')) {
      std::stringstream tokens(one);
      std::string t;
      while (tokens >> t) {
        if (t == ".") continue;
        int id = 0, x = 0, y = 0;
        if (t[0] == 'u') {
          std::sscanf(t.c_str() + 1, "%d", &id);
          // A lift names no position in the script, so it is sent where the finger was last
          // pressed or moved.
          IO_OnPointerUp(kFirstTouchId + id, last[id][0], last[id][1]);
          continue;
        }
        ASSERT_EQ(std::sscanf(t.c_str() + 1, "%d:%d,%d", &id, &x, &y), 3) << t;
        last[id][0] = x;
        last[id][1] = y;
        if (t[0] == 'd') IO_OnPointerDown(kFirstTouchId + id, x, y);
        if (t[0] == 'm') IO_OnPointerUpdate(kFirstTouchId + id, x, y);
      }
      // Counted before the update, so the first frame of a script logs as f1. The count and the
      // clock carry on over several Run calls in one test.
      ++frame;
      // Moves on after the frame's pointer events were delivered and before they are processed, so
      // the samples of a frame carry its new time.
      g_now += step;
      IO_StartFrame();
      Gesture_Update();
      EXPECT_EQ(g_AsyncCurrentMaps.eventDataMap, -1);
    }
  }

  std::vector<std::string> Filtered(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& s : log) {
      // The leading space ties the prefix to the start of the event name: "rotat" finds
      // rotatestart, rotating and rotateend.
      if (s.find(" " + prefix) != std::string::npos) out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> log;
  int frame = 0;
  int64_t step = kFrameMicros;  // clock advance per frame
  int last[10][2] = {};
};

using Lines = std::vector<std::string>;

// A script repeated n times, '|'-joined.
std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i != 0 ? " | " : "") + s;
  return out;
}

// B circles a still A at (200, 100), 100 pixels below it, with these x offsets.
std::string Orbit(std::initializer_list<int> dxs) {
  // The first offset is used in the frame that presses both fingers, and each later one takes a
  // frame of its own. Twelve offsets therefore fill frames 1 to 12 and B lifts in frame 13. A
  // stays down; a script that needs it up adds u0. The list must not be empty.
  std::string out = "d0:200,100 d1:" + std::to_string(200 + *dxs.begin()) + ",200";
  for (auto it = dxs.begin() + 1; it != dxs.end(); ++it) out += " | m1:" + std::to_string(200 + *it) + ",200";
  return out + " | u1";
}

// One row of the timeline table: a script, the tap counting setting it runs under and the log it
// must leave.
struct Case {
  const char* name;
  bool tapCount;
  std::string script;
  const char* only;  // log lines whose event starts with this; "" for all
  Lines expected;
};

TEST_F(GestureTest, TimelinesPostTheExpectedEvents) {
  // Scales compare finger distances. In the pinch out row they are 160, 190 and 220 pixels in
  // frames 3 to 5: relative is against the frame before (190/160 = 1.188, 220/190 = 1.158),
  // absolute against the start (220/160 = 1.375). In the wrap row one step of 10 pixels sideways
  // at 100 down is atan(0.1), or 5.7 degrees.
  const Case cases[] = {
      {"quick tap posts in the release frame", true, "d0:100,100 | u0 | . | . | . | . | . | .", "",
       {"f2 tap n=1 at=100,100"}},
      {"three taps count up with one double tap", true,
       "d0:100,100 | u0 | d0:102,100 | u0 | d0:101,100 | u0 | " + Times(".", 7), "",
       {"f2 tap n=1 at=100,100", "f4 tap n=2 at=102,100", "f4 double at=102,100", "f6 tap n=3 at=101,100"}},
      {"a second tap far away starts over", true, "d0:100,100 | u0 | d0:150,100 | u0 | " + Times(".", 7), "",
       {"f2 tap n=1 at=100,100", "f4 tap n=1 at=150,100"}},
      {"counting off waits out the double-tap time", false, "d0:100,100 | u0 | " + Times(".", 7), "",
       {"f8 tap n=1 at=100,100"}},
      {"counting off double tap posts no tap", false, "d0:100,100 | u0 | d0:100,100 | u0 | " + Times(".", 7), "",
       {"f4 double at=100,100"}},
      {"held still becomes a drag", true, "d0:100,100 | " + Times(".", 9) + " | u0 | .", "",
       {"f10 dragstart at=100,100 diff=0,0", "f11 dragend flick=0"}},
      {"fast last move flicks", true, "d0:100,100 | m0:120,100 | m0:140,100 | u0 | .", "",
       {"f2 dragstart at=100,100 diff=0,0", "f3 dragging at=140,100 diff=20,0", "f4 dragend flick=1", "f4 flick"}},
      {"slow last move does not flick", true, "d0:100,100 | m0:112,100 | m0:114,100 | u0 | .", "",
       {"f2 dragstart at=100,100 diff=0,0", "f3 dragging at=114,100 diff=2,0", "f4 dragend flick=0"}},
      {"fingers apart pinch out", true,
       "d0:100,100 d1:200,100 | m0:85,100 m1:215,100 | m0:70,100 m1:230,100 | m0:55,100 m1:245,100 | "
       "m0:40,100 m1:260,100 | u1 | .",
       "pinch",
       {"f3 pinchstart rel=1.000 abs=1.000 mid=150,100", "f4 pinchout rel=1.188 abs=1.188 mid=150,100",
        "f5 pinchout rel=1.158 abs=1.375 mid=150,100", "f6 pinchend rel=1.000 abs=1.000 mid=150,100"}},
      {"fingers together pinch in", true,
       "d0:100,100 d1:200,100 | m0:115,100 m1:185,100 | m0:130,100 m1:170,100 | m0:135,100 m1:165,100 | u0 | .",
       "pinch",
       {"f3 pinchstart rel=1.000 abs=1.000 mid=150,100", "f4 pinchin rel=0.750 abs=0.750 mid=150,100",
        "f5 pinchend rel=1.000 abs=1.000 mid=150,100"}},
      // The line from A to B turns through straight down, where the angle wraps.
      {"rotation across the wrap stays small", true,
       Orbit({-100, -90, -80, -70, -60, -50, -40, -30, -20, -10, 0, 10}) + " | .", "rotat",
       {"f10 rotatestart rel=0.0 abs=0.0", "f11 rotating rel=5.7 abs=5.7", "f12 rotating rel=5.7 abs=11.4",
        "f13 rotateend rel=0.0 abs=11.4"}},
      // Turned 26.6 degrees one way, then 12.6 back: the walk stops where the
      // turning reverses, before the window start.
      {"a reversal inside the rotate time starts nothing", true,
       Orbit({0, 10, 20, 30, 40, 50, 40, 33, 25, 25, 25}) + " | .", "rotat", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs these once per test, but each row needs a fresh clock, frame count and
    // gesture state. The pair stays balanced: the first TearDown undoes the framework's SetUp, and
    // the last SetUp is left for its TearDown.
    TearDown();
    SetUp();
    LoadWatcher();
    // Has to follow SetUp, which puts the settings back to their defaults.
    Gesture_Settings().tapCount = c.tapCount;
    Run(c.script);
    // With no filter the whole log is compared, so an unexpected extra event fails the row. The
    // two-finger rows filter, as single-finger events are not their subject.
    EXPECT_EQ(c.only[0] == '\0' ? log : Filtered(c.only), c.expected);
  }
}

TEST_F(GestureTest, ExtremeSettingsAndJumpsStayInRange) {
  LoadWatcher();
  RValue arg{}, result{};
  RValue_SetReal(&arg, -1e300);
  F_GestureRotateTime(result, nullptr, nullptr, 1, &arg);
  // With default settings these ten offsets start a rotation in frame 10, as the table above
  // shows.
  Run(Orbit({-100, -90, -80, -70, -60, -50, -40, -30, -20, -10}) + " | u0 | .");
  EXPECT_EQ(Filtered("rotat"), Lines{});

  // A long jump in the last microsecond is a flick, not an overflow.
  log.clear();
  Run("d0:0,0 | m0:50,0");
  // The next move covers 2950 pixels, 29.5 inches, in one microsecond: 29.5 million inches per
  // second.
  step = 1;
  Run("m0:3000,0 | u0");
  // Frames go on from the first script's 13, so the press is frame 14. The drag starts at the
  // press point, while the dragging difference is from the sample before: 3000 - 50 = 2950.
  EXPECT_EQ(Filtered("drag"), (Lines{"f15 dragstart at=0,0 diff=0,0", "f16 dragging at=3000,0 diff=2950,0",
                                     "f17 dragend flick=1"}));
}

TEST_F(GestureTest, GameWithoutGestureEventsMakesNothing) {
  ASSERT_TRUE(LoadObjects({Obj("plain", -1, {Ev(kEventMouse, 0, 0)})}));
  Create(0);
  Run("d0:10,10 d1:50,50 d2:90,90 | m0:40,10 | . | u0 u1 u2 | .");
  EXPECT_TRUE(TouchTrack_List().empty());
  EXPECT_TRUE(Gesture_List().empty());
}

// The touch at 105,105 lies in the button at 100,100 and outside the one at 300,300. Were the
// listener created during the tap also called, the routines would read 0, 1, 1.
TEST_F(GestureTest, InstanceEventsReachTargetsUnderTheTouchAndNotNewcomers) {
  ASSERT_TRUE(LoadObjects({Obj("button", -1, {Ev(kEventGesture, kGestureTap, 0)}),
                           Obj("listener", -1, {Ev(kEventGesture, 64 + kGestureTap, 1)})}));
  CInstance* hit = Create(0, 100, 100);
  Create(0, 300, 300);
  Create(1);
  // A value the event does not give, so a tap that never ran fails the check below.
  int32_t seen = -2;
  // A listener made inside the pass waits for the next event.
  Action(0) = [&](CInstance*, CInstance*) {
    seen = static_cast<int32_t>(Key("touch"));
    Create(1);
  };
  Run("d0:105,105 | u0 | .");
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(Calls()[0].self, hit->id);
}

// The finger has left the first pad's square (25 is past 20) when the drag starts, yet that pad
// gets the start and the end. Lifting at 305 after a 280 pixel jump is a flick, which goes to the
// first pad and then to the one under the finger.
TEST_F(GestureTest, DragKeepsItsStartTargetsAndFlickAddsThoseWhereItEnds) {
  ASSERT_TRUE(LoadObjects({Obj("pad", -1,
                               {Ev(kEventGesture, kGestureDragStart, 0), Ev(kEventGesture, kGestureDragEnd, 1),
                                Ev(kEventGesture, kGestureFlick, 2)})}));
  CInstance* start = Create(0, 0, 0);
  CInstance* end = Create(0, 300, 0);
  Run("d0:5,5 | m0:25,5 | m0:305,5 | u0 | .");
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1, 2, 2}));
  std::vector<int32_t> selves;
  for (const Call& c : Calls()) selves.push_back(c.self);
  EXPECT_EQ(selves, (std::vector<int32_t>{start->id, start->id, start->id, end->id}));
}

TEST_F(GestureTest, TracksKeepTheNewestSamplesAndEndOneFrameAfterRelease) {
  LoadWatcher();
  // 70 frames give 70 samples, more than the ring holds. With 63 kept, the oldest is from frame 70
  // - 62 = 8, while startSample still holds frame 1.
  Run("d0:10,10 | " + Times(".", 69));
  ASSERT_EQ(TouchTrack_List().size(), 1u);
  const TouchTrack* t = TouchTrack_List()[0];
  // Copied to tell later whether the list holds this track or a new one; the pointer is not used
  // after more frames have run.
  const int32_t firstId = t->id;
  EXPECT_EQ(t->Count(), 63);
  EXPECT_EQ(t->startSample.time, kFrameMicros);
  EXPECT_EQ(t->Back(62)->time, 8 * kFrameMicros);
  EXPECT_EQ(t->Back(63), nullptr);

  // Up and down again between two frames: the same track.
  IO_OnPointerUp(kFirstTouchId, 10, 10);
  Run("d0:10,10");
  ASSERT_EQ(TouchTrack_List().size(), 1u);
  EXPECT_EQ(TouchTrack_List()[0]->id, firstId);
  // A release seen for one frame stays marked that frame and goes the next.
  Run("u0");
  ASSERT_EQ(TouchTrack_List().size(), 1u);
  EXPECT_TRUE(TouchTrack_List()[0]->released);
  Run("d0:10,10");
  ASSERT_EQ(TouchTrack_List().size(), 1u);
  // The released track went in this frame and the new press got its own, with a higher id.
  EXPECT_GT(TouchTrack_List()[0]->id, firstId);
}

// Positions go in as pixels and are kept in inches, and velocity is inches per second: from 0.6 to
// 1.1 inches in half a second is 1.0. The second sample has no time difference to divide by, so
// its velocity is 0.
TEST_F(GestureTest, SamplesCarryInchesAndVelocity) {
  TouchTrack t;
  t.AddSample(0, 50, 100);
  t.AddSample(0, 60, 100);  // same time: no velocity
  t.AddSample(500000, 110, 100);
  EXPECT_FLOAT_EQ(t.Back(0)->x, 1.1f);
  EXPECT_FLOAT_EQ(t.Back(0)->y, 1.0f);
  EXPECT_FLOAT_EQ(t.Back(0)->vx, 1.0f);
  EXPECT_EQ(t.Back(1)->vx, 0.0f);
}

// The hook reports success but gives unusable values, one zero and one negative. Each axis is
// measured alone: 96 pixels across is 1 inch and 192 down is 2.
TEST_F(GestureTest, NonPositiveDpiReadsAsNinetySix) {
  OsQueryHooks os;
  os.displayDpi = [](float* x, float* y) {
    *x = 0;
    *y = -5;
    return true;
  };
  OS_SetQueryHooks(os);
  EXPECT_FLOAT_EQ(Gesture_DistanceInches(96, 0), 1.0f);
  EXPECT_FLOAT_EQ(Gesture_DistanceInches(0, 192), 2.0f);
}

TEST(GestureAngles, LineAngleStartsStraightDownAndWrapsIntoHalfTurn) {
  // Straight down is 0, left of it just under a full turn.
  EXPECT_FLOAT_EQ(Gesture_LineAngle(0, 0, 0, 1), 0.0f);
  // Straight left is three quarters of a turn, 3π/2.
  EXPECT_NEAR(Gesture_LineAngle(0, 0, -1, 0), 4.712389f, 1e-5);
  // The difference between two line angles jumps by almost a full turn when the line passes
  // straight down. Wrapping makes 6.1 into about -0.18, the small turn really made.
  EXPECT_NEAR(Gesture_WrapAngle(6.1f), 6.1f - 6.2831855f, 1e-6);
  EXPECT_NEAR(Gesture_WrapAngle(-6.1f), -6.1f + 6.2831855f, 1e-6);
  // Exactly half a turn is kept positive.
  EXPECT_FLOAT_EQ(Gesture_WrapAngle(3.1415927f), 3.1415927f);
}

// Times are set in seconds and cut to whole microseconds towards zero: 0.1234567 reads back as
// 0.123456 and -0.0000019 as -0.000001. NAN becomes 0 and 1e300 stops at the largest 64-bit count.
// Distances and angles come back unchanged.
TEST_F(GestureTest, SettingsBuiltinsKeepWholeMicrosecondsAndSaturate) {
  struct Row {
    void (*set)(RValue&, CInstance*, CInstance*, int32_t, RValue*);
    void (*get)(RValue&, CInstance*, CInstance*, int32_t, RValue*);
    double in, out;
  };
  const Row rows[] = {
      {F_GestureDragTime, F_GestureGetDragTime, 0.1234567, 0.123456},
      {F_GestureDoubleTapTime, F_GestureGetDoubleTapTime, -0.0000019, -0.000001},
      {F_GestureRotateTime, F_GestureGetRotateTime, NAN, 0},
      {F_GestureRotateTime, F_GestureGetRotateTime, 1e300, 9223372036854.775807},
      {F_GestureDragDistance, F_GestureGetDragDistance, 0.25, 0.25},
      {F_GestureRotateAngle, F_GestureGetRotateAngle, 12.5, 12.5},
      {F_GestureTapCount, F_GestureGetTapCount, 0, 0},
  };
  for (const Row& r : rows) {
    RValue arg{}, result{};
    RValue_SetReal(&arg, r.in);
    r.set(result, nullptr, nullptr, 1, &arg);
    // The getter overwrites whatever the setter left in result, so the check sees only the stored
    // setting.
    r.get(result, nullptr, nullptr, 0, nullptr);
    EXPECT_DOUBLE_EQ(result.real, r.out) << r.in;
  }
  // The global form adds 64 to the kind: 64 + 12 = 76. Kind 13 is one past the last and gives -1.
  EXPECT_EQ(Gesture_EventSubtype(kGestureRotateEnd, true), 76);
  EXPECT_EQ(Gesture_EventSubtype(13, false), -1);
}

}  // namespace
}  // namespace objtest
