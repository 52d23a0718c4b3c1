// Time sources: the firing table for stateful, configurable and self-destroying
// kinds across pauses, period changes and destruction from callbacks, and the
// built-ins' argument rules and messages.
#include "runner/time_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/game_state.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// What the callback built-in saw, per call.
struct Call {
  // Value of g_frame when the call came in. Fired() returns these, so an expected {2, 4, 6} means
  // the second, fourth and sixth Frame() of the test.
  int frame;
  std::vector<double> args;
};
std::vector<Call> g_calls;
// Frame() raises this before it ticks, so the first frame counts as 1 and a call recorded with 0
// would have happened outside any frame.
int g_frame = 0;
// A hook the callback runs (destroying sources and such).
void (*g_onCall)() = nullptr;

// Reads each argument through its real member, so tests pass only numbers. The call is recorded
// before the hook runs, which lets a hook change or destroy the source without affecting what was
// captured.
void Callback(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Call call{g_frame, {}};
  for (int32_t i = 0; i < argc; ++i) call.args.push_back(args[i].real);
  g_calls.push_back(call);
  if (g_onCall) g_onCall();
  RValue_SetReal(&result, 0);
}

// Gives each test an empty collector heap, function table and call log, then drives time by hand:
// a test creates sources through Run() or the C++ interface, steps them with Frame(), and reads
// g_calls and console_ to see what happened. No real clock is involved, so the firing frames are
// exact.
class TimeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_frame = 0;
    g_onCall = nullptr;
    savedDebug_ = g_pDebugConsole;
    savedRelease_ = g_pReleaseConsole;
    // Both consoles point at one capture, so Has() and lines see a message whichever console it
    // was written to, in the order written.
    g_pDebugConsole = &console_;
    g_pReleaseConsole = &console_;
    ErrorReport_Reset();  // errors are reported here, not thrown as after a load
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // The global object is made in the oldest generation and handed over as the collector's root;
    // the setting then returns to 0, so what the tests allocate starts young.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Install();
    Method_InstallHooks();
    // The table must be empty here: the callback then takes index 0, and the number 0 passed as a
    // callback throughout these tests means that function. The time built-ins are added after it
    // for the same reason.
    Function_FreeTable();
    Function_Add("callback", Callback, -1, 0);  // built-in 0: the callback by number
    Time_RegisterBuiltins();
    TimeSource_InitBuiltins();
  }
  void TearDown() override {
    // Sources go first, while the function table and the collector that their callbacks and
    // argument copies depend on are still in place.
    TimeSource_Shutdown();
    Function_FreeTable();
    Method_ForgetPrototype();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    ErrorReport_Reset();
    // The fatal reports above asked the game to end.
    g_PendingRoomChange = kRoomChangeNone;
    g_pDebugConsole = savedDebug_;
    g_pReleaseConsole = savedRelease_;
  }

  // Runs a built-in by name.
  RValue Run(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    // Starts as undefined, so a built-in that leaves its result alone is seen by the test as
    // returning undefined.
    RValue result = Undef();
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    return result;
  }
  // Builds the handle a script would hold. Ids 0 and 1 are built-in sources, the global and the
  // game source; the first source a script creates gets 3.
  static RValue Src(int32_t id) { return Ref(kRefTimeSource, id); }
  // The low 32 bits of a handle are the id and the high 32 bits its reference kind. A refused
  // creation has 0xFFFFFFFF in the low half, which the cast turns into -1.
  static int32_t IdOf(const RValue& v) { return static_cast<int32_t>(v.i64 & 0xFFFFFFFF); }

  // One frame of 1/60 s: the tick and the time-source pass.
  void Frame(int64_t micros = 16666) {
    ++g_frame;
    TimeSource_FrameTick(micros);
    TimeSource_StepPass(micros);
  }
  // Frames in which the callback ran.
  static std::vector<int> Fired() {
    // One entry per call, not per frame: two sources firing in the same frame give that frame
    // twice.
    std::vector<int> frames;
    for (const Call& c : g_calls) frames.push_back(c.frame);
    return frames;
  }

  CaptureConsole console_;
  tagIConsole* savedDebug_ = nullptr;
  tagIConsole* savedRelease_ = nullptr;
  QZObjectBase* global_ = nullptr;
};

TEST_F(TimeSourceTest, FirstScriptSourceGetsIdThreeUnderTheGameSource) {
  // The arguments are parent, period, units, callback, then optionally the argument array,
  // repetitions and expiry. Units 0 are seconds and 1 are frames, so this is a source of two
  // frames.
  RValue s = Run("time_source_create", {Src(1), Num(2), Num(1), Num(0)});
  EXPECT_EQ(RValue_GetKind(&s), static_cast<int32_t>(kValueRef));
  EXPECT_EQ(static_cast<uint64_t>(s.i64) >> 32, static_cast<uint32_t>(kRefTimeSource));
  EXPECT_EQ(IdOf(s), 3);
  EXPECT_EQ(Run("time_source_get_parent", {s}).real, 1.0);
  EXPECT_EQ(Run("time_source_get_state", {s}).real, 0.0);
  // The built-in sources are left out of the count, although they take up ids below 3.
  EXPECT_EQ(TimeSource_Count(), 1);
}

TEST_F(TimeSourceTest, NearestExpiryFiresInTheFrameClosestToTheDeadlineAfterExpiryWaitsForIt) {
  RValue nearest = Run("time_source_create", {Src(0), Num(0.5), Num(0), Num(0), Undef(), Num(1), Num(0)});
  // Arguments given as undefined are not an array: refused.
  EXPECT_EQ(IdOf(nearest), -1);
  EXPECT_TRUE(console_.Has("Failed to create"));
  console_.lines.clear();
  RValue args = Undef();
  RefCountedArray* arr = Array_Create();
  args.arr = arr;
  args.kind = kValueArray;
  // The two sources differ only in the last argument: 0 fires in the frame nearest the deadline, 1
  // in the first frame at or past it.
  nearest = Run("time_source_create", {Src(0), Num(0.5), Num(0), Num(0), args, Num(1), Num(0)});
  RValue after = Run("time_source_create", {Src(0), Num(0.5), Num(0), Num(0), args, Num(1), Num(1)});
  RValue_Free(&args);
  Run("time_source_start", {nearest});
  Run("time_source_start", {after});
  // Forty frames run to 666 640 µs, well past the 500 000 µs deadline, so a source that wrongly
  // fired again soon after its single repetition would show up as an extra entry.
  for (int i = 0; i < 40; ++i) Frame();
  // 30 frames end at 499 980 µs (20 µs early), 31 at 516 646 µs.
  EXPECT_EQ(Fired(), (std::vector<int>{30, 31}));
  EXPECT_EQ(Run("time_source_get_state", {nearest}).real, 3.0);
  EXPECT_EQ(Run("time_source_get_reps_remaining", {after}).real, 0.0);
}

TEST_F(TimeSourceTest, FrameSourceWithThreeRepetitionsFiresEverySecondFrameThenStops) {
  CTimeSource* game = TimeSource_Game();
  RValue cb = Num(0);
  // Period 2, in frames, with three repetitions: due in frames 2, 4 and 6. Frames 7 to 10 then
  // show that it stays quiet once the repetitions are used up.
  CConfigurableTimeSource* src = game->AddConfigurableChild(2, kTimeSourceFrames, &cb, nullptr, 3, 1);
  ASSERT_NE(src, nullptr);
  TimeSource_Register(src);
  src->Start();
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_EQ(Fired(), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(src->state, kTimeSourceStopped);
  EXPECT_EQ(src->repetitionsRemaining, 0);
  EXPECT_EQ(src->repetitionsCompleted, 3);
  // Starting again re-arms the repetitions.
  src->Start();
  Frame();
  Frame();
  EXPECT_EQ(g_calls.size(), 4u);
}

TEST_F(TimeSourceTest, LongFrameFiresOnceAndKeepsTheRemainderAndEarlyFiringCarriesADebt) {
  RValue cb = Num(0);
  CConfigurableTimeSource* src =
      TimeSource_Global()->AddConfigurableChild(0.1, kTimeSourceSeconds, &cb, nullptr, -1, kTimeSourceExpireAfter);
  src->Start();
  // 250 000 µs holds two whole periods of 100 000 µs and 50 000 µs more. The source fires once,
  // not twice, and carries only the 50 000 µs into the next period.
  Frame(250000);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(src->elapsed, 50000);
  // -1 repetitions means forever, and firing does not count it down.
  EXPECT_EQ(src->repetitionsRemaining, -1);

  CConfigurableTimeSource* early =
      TimeSource_Global()->AddConfigurableChild(0.1, kTimeSourceSeconds, &cb, nullptr, -1, kTimeSourceExpireNearest);
  early->Start();
  // The first source is still running and also fires in the next frame (50 000 + 90 000 µs passes
  // its period), so the check below reads the elapsed time of the second one instead of counting
  // calls.
  g_calls.clear();
  Frame(90000);  // 10 ms short, and the next step would overshoot by 80 ms: fires now
  // 90 000 - 100 000 µs: the time fired too early is owed to the next period, so early firings do
  // not add up to drift.
  EXPECT_EQ(early->elapsed, -10000);
}

TEST_F(TimeSourceTest, CallbackReceivesItsArgumentCopyEvenAfterTheScriptChangesTheArray) {
  RValue args = Undef();
  args.arr = Array_Create();
  args.kind = kValueArray;
  RValue_SetReal(Array_GetElementForWrite(&args, 0), 7);
  RValue_SetReal(Array_GetElementForWrite(&args, 1), 8);
  RValue s = Run("time_source_create", {Src(1), Num(1), Num(1), Num(0), args});
  // Written after creation and before the start, so a source that shared the script's array would
  // pass 99 instead of 7.
  RValue_SetReal(Array_GetElementForWrite(&args, 0), 99);
  RValue_Free(&args);
  GC_Collect();  // the copy lives through a collection
  Run("time_source_start", {s});
  Frame();
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].args, (std::vector<double>{7, 8}));
}

CConfigurableTimeSource* g_victim = nullptr;
void DestroyVictim() {
  TimeSource_Destroy(g_victim, false);
  // Deferred: the source still exists while its callback runs.
  EXPECT_TRUE(g_victim->markedForDestruction);
}

TEST_F(TimeSourceTest, DestroyingItselfFromItsCallbackIsDeferredUntilThePassHasProcessedIt) {
  RValue cb = Num(0);
  g_victim = TimeSource_Game()->AddConfigurableChild(1, kTimeSourceFrames, &cb, nullptr, -1, 1);
  TimeSource_Register(g_victim);
  CConfigurableTimeSource* child = g_victim->AddConfigurableChild(1, kTimeSourceFrames, &cb, nullptr, -1, 1);
  child->Start();
  g_victim->Start();
  // The hook runs for the child's firing as well, so the victim is destroyed twice in one pass;
  // the second request must find it still there and marked.
  g_onCall = &DestroyVictim;
  // Read before the frame, because the source no longer exists after the pass and must not be
  // touched then.
  int32_t id = g_victim->id;
  Frame();
  g_onCall = nullptr;
  EXPECT_EQ(g_calls.size(), 2u);  // its child was still processed in that pass
  EXPECT_TRUE(TimeSource_Game()->children.empty());
  EXPECT_FALSE(TimeSource_Exists(id));
}

CConfigurableTimeSource* g_reconfigured = nullptr;
void ReconfigureSelf() {
  RValue args = Undef();
  args.arr = Array_Create();
  args.kind = kValueArray;
  RValue_SetReal(Array_GetElementForWrite(&args, 0), 5);
  RValue cb = Num(0);
  g_reconfigured->Configure(1, kTimeSourceFrames, &cb, &args, -1, 1);
  RValue_Free(&args);
  GC_Collect();  // the running call's arguments must survive this
  // Configuring leaves a source stopped, so without this start the second frame would record no
  // call.
  g_reconfigured->Start();
}

TEST_F(TimeSourceTest, ReconfiguringFromItsOwnCallbackTakesEffectForTheNextFiring) {
  RValue args = Undef();
  args.arr = Array_Create();
  args.kind = kValueArray;
  RValue_SetReal(Array_GetElementForWrite(&args, 0), 1);
  RValue cb = Num(0);
  g_reconfigured = TimeSource_Game()->AddConfigurableChild(1, kTimeSourceFrames, &cb, &args, -1, 1);
  RValue_Free(&args);
  g_reconfigured->Start();
  g_onCall = &ReconfigureSelf;
  Frame();
  // Cleared so that the second firing only records its arguments and does not reconfigure the
  // source again.
  g_onCall = nullptr;
  Frame();
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].args, (std::vector<double>{1}));
  EXPECT_EQ(g_calls[1].args, (std::vector<double>{5}));
}

TEST_F(TimeSourceTest, PausingTheGameSourcePausesItsSourcesAndStartActivatesEveryDescendant) {
  RValue a = Run("time_source_create", {Src(1), Num(1), Num(1), Num(0)});
  RValue b = Run("time_source_create", {a, Num(1), Num(1), Num(0)});
  Run("time_source_start", {a});
  // Starting a source starts its whole subtree, b included.
  EXPECT_EQ(Run("time_source_get_state", {b}).real, 1.0);
  Run("time_source_pause", {Src(1)});
  EXPECT_EQ(Run("time_source_get_state", {a}).real, 2.0);
  EXPECT_EQ(Run("time_source_get_state", {b}).real, 2.0);
  Frame();
  EXPECT_TRUE(g_calls.empty());
  Run("time_source_resume", {Src(1)});
  Frame();
  // Both sources have a period of one frame, so the single frame after the resume yields two
  // calls.
  EXPECT_EQ(g_calls.size(), 2u);
  // Reconfiguring stops it until started again.
  Run("time_source_reconfigure", {a, Num(3), Num(1), Num(0)});
  EXPECT_EQ(Run("time_source_get_state", {a}).real, 0.0);
  EXPECT_EQ(Run("time_source_get_state", {b}).real, 0.0);
  EXPECT_EQ(Run("time_source_get_period", {a}).real, 3.0);
}

TEST_F(TimeSourceTest, ConfigurationErrorsAndWarnings) {
  struct Case {
    double period;
    int32_t units;
    RValue callback;
    int64_t reps;
    int32_t expiry;
    const char* error;    // null: accepted
    const char* warning;  // null: none
  } cases[] = {
      {1, 2, Num(0), 1, 1, "Illegal time source unit type: 2", nullptr},
      {1, 0, Str("x"), 1, 1, "Time source callback must be a method or function", nullptr},
      {1, 0, Num(0), 0, 1, "Illegal time source repetition value: 0", nullptr},
      {1, 0, Num(0), -2, 1, "Illegal time source repetition value: -2", nullptr},
      {1, 0, Num(0), 1, 2, "Illegal time source expiry type: 2", nullptr},
      {0.5, 1, Num(0), 1, 1, nullptr, "Frame-based time source period was too low"},
      {2.5, 1, Num(0), 1, 1, nullptr, "Non-integral period"},
      {0, 0, Num(0), 1, 1, nullptr, "Second-based time source period was too low"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : c.warning);
    console_.lines.clear();
    // Made anew for each row, so the count of one message below covers this row alone.
    RaisedCapture raised;
    CConfigurableTimeSource* s =
        TimeSource_Game()->AddConfigurableChild(c.period, c.units, &c.callback, nullptr, c.reps, c.expiry);
    if (c.error) {
      EXPECT_EQ(s, nullptr);
      ASSERT_EQ(raised.messages.size(), 1u);
      EXPECT_EQ(raised.messages[0], c.error);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(raised.messages.empty());
      EXPECT_TRUE(console_.Has(c.warning));
      // A period that is too low is raised to the smallest one allowed: half a frame becomes at
      // least 1, and a warning replaces the refusal.
      EXPECT_GE(s->period, 1);
    }
    RValue_Free(&c.callback);
  }
  RValue cb = Num(0);
  CConfigurableTimeSource* huge = TimeSource_Game()->AddConfigurableChild(1e300, 0, &cb, nullptr, 1, 1);
  // A period far beyond the range is cut to the maximum instead of overflowing.
  EXPECT_EQ(huge->period, kTimeSourceMaxPeriod);
}

TEST_F(TimeSourceTest, BuiltinArgumentRulesAndQueries) {
  RaisedCapture raised;
  RValue bad = Run("time_source_create", {Src(1), Num(1), Num(1)});
  // A wrong argument count returns the plain number -1, whereas a well-formed call with an unknown
  // parent, as below, returns a handle whose id is -1.
  EXPECT_EQ(RValue_GetKind(&bad), static_cast<int32_t>(kValueNumber));
  EXPECT_EQ(bad.real, -1.0);
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "time_source_create: 4-7 arguments are required");

  RValue missing = Run("time_source_create", {Src(42), Num(1), Num(1), Num(0)});
  EXPECT_EQ(IdOf(missing), -1);
  EXPECT_TRUE(console_.Has("Error: Index 42 does not correspond to an existing time source\n"));

  RValue s = Run("time_source_create", {Src(0), Num(1.5), Num(0), Num(0)});
  EXPECT_EQ(Run("time_source_get_units", {s}).real, 0.0);
  EXPECT_EQ(Run("time_source_get_period", {s}).real, 1.5);
  // Never started, so the whole period remains, reported in the units it was created with.
  EXPECT_EQ(Run("time_source_get_time_remaining", {s}).real, 1.5);
  EXPECT_EQ(RValue_GetKind(&(bad = Run("time_source_get_period", {Src(0)}))), static_cast<int32_t>(kValueUndefined));
  RValue state0 = Run("time_source_get_state", {Src(0)});
  EXPECT_EQ(RValue_GetKind(&state0), static_cast<int32_t>(kValueUndefined));
  EXPECT_EQ(Run("time_source_get_state", {Src(1)}).real, 1.0);

  console_.lines.clear();
  Run("time_source_destroy", {Src(1)});
  Run("time_source_stop", {Src(0)});
  Run("time_source_reset", {Src(1)});
  Run("time_source_start", {Src(0)});
  // Comparing the whole list also proves that each refused call wrote one line and nothing else.
  EXPECT_EQ(console_.lines, (std::vector<std::string>{"Error: Cannot destroy a built-in time source\n",
                                                      "Error: Cannot stop a built-in time source\n",
                                                      "Error: Cannot reset a built-in time source\n",
                                                      "Error: Cannot change the state of a stateless built-in time source\n"}));

  EXPECT_EQ(Run("time_bpm_to_seconds", {Num(120)}).real, 0.5);
  // 60 / 0 gives infinity, not an error.
  EXPECT_TRUE(std::isinf(Run("time_seconds_to_bpm", {Num(0)}).real));
}

TEST_F(TimeSourceTest, ForeverSourceHasUndefinedRepsRemainingAndParentWithChildrenCannotBeDestroyed) {
  RValue cb = Num(0);
  CConfigurableTimeSource* p = TimeSource_Game()->AddConfigurableChild(1, 1, &cb, nullptr, -1, 1);
  // Sources added from C++ are not found by id until registered, and the built-ins below look this
  // one up by its id.
  TimeSource_Register(p);
  RValue pr = Src(p->id);
  RValue reps = Run("time_source_get_reps_remaining", {pr});
  EXPECT_EQ(RValue_GetKind(&reps), static_cast<int32_t>(kValueUndefined));
  RValue child = Run("time_source_create", {pr, Num(1), Num(1), Num(0)});
  // Without the second argument a source that has children is refused, and the child stays
  // reachable through its parent.
  Run("time_source_destroy", {pr});
  EXPECT_TRUE(console_.Has("until its children have been destroyed"));
  RValue kids = Run("time_source_get_children", {pr});
  ASSERT_EQ(RValue_GetKind(&kids), static_cast<int32_t>(kValueArray));
  ASSERT_EQ(kids.arr->length, 1);
  // The array lists the children as plain id numbers, not as handles.
  EXPECT_EQ(kids.arr->items[0].real, IdOf(child));
  RValue_Free(&kids);
  // Destroying the game source as a tree removes everything under it and keeps it.
  Run("time_source_destroy", {Src(1), Bool(1)});
  EXPECT_TRUE(TimeSource_Game()->children.empty());
  EXPECT_FALSE(TimeSource_Exists(IdOf(child)));
  EXPECT_TRUE(TimeSource_Exists(1));
}

TEST_F(TimeSourceTest, CallLaterTimerIsNotRegisteredButCanBeCancelledAndDiesAfterFiring) {
  RValue t = Run("call_later", {Num(2), Num(1), Num(0)});
  int32_t id = IdOf(t);
  EXPECT_GE(id, 3);
  EXPECT_EQ(Run("time_source_exists", {t}).real, 0.0);
  // The timer is counted even though time_source_exists denies it.
  EXPECT_EQ(TimeSource_Count(), 1);
  Frame();
  Frame();
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(TimeSource_CallLater()->children.empty());

  // The fourth argument makes the timer repeat; without it, as above, it is removed after one
  // firing.
  RValue loop = Run("call_later", {Num(1), Num(1), Num(0), Bool(1)});
  Frame();
  Frame();
  EXPECT_EQ(g_calls.size(), 3u);
  Run("call_cancel", {loop});
  Frame();
  EXPECT_EQ(g_calls.size(), 3u);
  console_.lines.clear();
  Run("call_cancel", {loop});
  EXPECT_TRUE(console_.Has("does not correspond to an existing time source"));
}

}  // namespace
