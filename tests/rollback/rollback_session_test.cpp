// The rollback session through its built-ins and its frame routine: the
// session types create makes, ordering errors around a reset, what a frame
// runs in each stage, the two random states, and whole sync-test runs of a
// small game over managed instances, one deterministic and one drifting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/builtin_variables.h"
#include "core/gc.h"
#include "core/value_convert.h"
#include "corelib/random.h"
#include "drawing/sprite_table.h"
#include "rollback/rollback_inputs.h"
#include "rollback/rollback_players.h"
#include "rollback/rollback_session.h"
#include "rollback/session_listener.h"
#include "rollback_fixture.h"
#include "runner/frame.h"

namespace {

using testvalues::Num;

// What the frame steps did, in order ("update", "draw", "gc").
std::vector<std::string>& Trace() {
  static std::vector<std::string> trace;
  return trace;
}
std::function<void()>& StepAction() {
  static std::function<void()> action;
  return action;
}
std::function<void()>& DrawAction() {
  static std::function<void()> action;
  return action;
}

int g_randomCounter = 0;
int CountingRandom() { return g_randomCounter++; }

class RollbackSessionTest : public rbtest::RollbackTest {
 protected:
  void SetUp() override {
    rbtest::RollbackTest::SetUp();
    EnsureBuiltins();
    m_savedSteps = Frame_Steps();
    FrameSteps steps;
    steps.stepPass = [] {
      Trace().push_back("update");
      if (StepAction()) StepAction()();
    };
    steps.drawRoom = [] {
      Trace().push_back("draw");
      if (DrawAction()) DrawAction()();
    };
    steps.collectorStep = [] {
      Trace().push_back("gc");
      GC_Update(0);
    };
    Frame_SetSteps(steps);
    instances = Layer_CreateLayer(&room, 0, "Instances", kLayerKindRoom);
    Trace().clear();
    StepAction() = nullptr;
    DrawAction() = nullptr;
    RollbackInputs_ResetAll();
    Rollback_ResetAll();
    g_randomCounter = 0;
    Rollback_SetRandomSource(CountingRandom);
    Random_SetSeed(0);
    debug.lines.clear();
    Raised().clear();
  }
  void TearDown() override {
    Rollback_ResetAll();
    RollbackInputs_ResetAll();
    Rollback_SetRandomSource(nullptr);
    Frame_SetSteps(m_savedSteps);
    StepAction() = nullptr;
    DrawAction() = nullptr;
    rbtest::RollbackTest::TearDown();
  }

  RValue Call(const char* name, std::vector<RValue> args = {}, CInstance* self = nullptr) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    BuiltinRoutine routine = nullptr;
    Function_GetInfo(id, nullptr, &routine, nullptr);
    RValue result{};
    result.kind = kValueUndefined;
    if (routine != nullptr) routine(result, self, nullptr, static_cast<int32_t>(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  static void Frame() { Rollback_FrameCallback(Run_GetFrameState()); }
  bool DebugHas(const std::string& part) const { return debug.Has(part); }
  int DebugCount(const std::string& part) const {
    int n = 0;
    for (const std::string& line : debug.lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  CLayer* instances = nullptr;

 private:
  FrameSteps m_savedSteps;
};

TEST_F(RollbackSessionTest, CreateGameChoosesTheSessionType) {
  struct Case {
    const char* name;
    std::vector<double> args;  // players, then the sync-test flag when given
    int32_t type;
    bool session;
    const char* raised;   // null: nothing raised
    const char* printed;  // null: nothing looked for
  };
  const Case cases[] = {
      {"one argument: sync test", {1}, kRbSessionSyncTest, true, nullptr,
       "Starting in local synctest mode, all events will fire twice.\n"},
      {"one player, no sync test: single player", {1, 0}, kRbSessionSinglePlayer, true, nullptr,
       "Starting in single player mode.\n"},
      {"two players, no sync test: online is refused", {2, 0}, kRbSessionOnline, false,
       "Multiplayer rollback is only supported in the norvane target.", nullptr},
      {"no players", {0}, kRbSessionSyncTest, true,
       "rollback_create_game, number of players set to 0 but must be in the range 1 to 4.", nullptr},
      {"five players", {5, 1}, kRbSessionSyncTest, true,
       "rollback_create_game, number of players set to 5 but must be in the range 1 to 4.", nullptr},
  };
  for (const Case& c : cases) {
    Rollback_ResetAll();
    Raised().clear();
    debug.lines.clear();
    std::vector<RValue> args;
    for (double a : c.args) args.push_back(Num(a));
    Call("rollback_create_game", args);
    EXPECT_EQ(Rollback_Module().type, c.type) << c.name;
    EXPECT_EQ(Rollback_Module().session != nullptr, c.session) << c.name;
    EXPECT_TRUE(Rollback_IsRunning()) << c.name;
    if (c.raised != nullptr) {
      ASSERT_EQ(Raised().size(), 1u) << c.name;
      EXPECT_EQ(Raised()[0], c.raised) << c.name;
    } else {
      EXPECT_TRUE(Raised().empty()) << c.name << ": " << (Raised().empty() ? "" : Raised()[0]);
    }
    if (c.printed != nullptr) { EXPECT_TRUE(DebugHas(c.printed)) << c.name; }
    // Only a sync test defers destroys (single player keeps them immediate).
    EXPECT_EQ(Run_IsRollbackActive(), c.session && c.type == kRbSessionSyncTest) << c.name;
  }
  // A refused count still makes a game the session can hold.
  EXPECT_EQ(Rollback_Module().players, 4);
}

TEST_F(RollbackSessionTest, OrderingErrorsHoldUntilTheReset) {
  RValue definition{};
  RValue_NewStruct(&definition);
  Struct_InitGeneric(&definition);
  Set(definition.obj, "fire", Num(32));
  Call("rollback_create_game", {Num(1)});
  ASSERT_TRUE(Raised().empty());
  const std::vector<std::string> refused = {"rollback_use_manual_start", "rollback_use_late_join",
                                            "rollback_define_input"};
  for (const std::string& name : refused) {
    Raised().clear();
    Call(name.c_str(), {rbtest::RollbackTest::Share(definition)});
    ASSERT_EQ(Raised().size(), 1u) << name;
    EXPECT_EQ(Raised()[0], name + " must be called before rollback_create_game and rollback_join_game.");
  }
  // A second create over a live game is refused and keeps the first.
  Raised().clear();
  Call("rollback_create_game", {Num(1), Num(0)});
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Rollback_Module().type, kRbSessionSyncTest);

  const int32_t avatar = RollbackPlayers_State().players[0].avatarSprite;
  ASSERT_TRUE(Sprite_Exists(avatar));
  Call("rollback_leave_game");
  EXPECT_FALSE(Rollback_IsRunning());
  EXPECT_TRUE(Rollback_Module().resetRequested);
  EXPECT_NE(Rollback_Module().session, nullptr);  // the reset waits for the frame
  Frame();
  EXPECT_TRUE(DebugHas("Resetting the game state\n"));
  EXPECT_TRUE(Trace().empty());  // the reset frame runs nothing else
  EXPECT_EQ(Rollback_Module().session, nullptr);
  EXPECT_EQ(Rollback_Module().type, kRbSessionNone);
  EXPECT_FALSE(Run_IsRollbackActive());
  EXPECT_TRUE(RollbackPlayers_State().players.empty());
  EXPECT_FALSE(Sprite_Exists(avatar));  // the reset frees the avatars it made

  Raised().clear();
  Call("rollback_define_input", {rbtest::RollbackTest::Share(definition)});
  EXPECT_TRUE(Raised().empty());
  ASSERT_EQ(RollbackInputs_Definitions().size(), 1u);
  EXPECT_EQ(RollbackInputs_Definitions()[0].label, "fire");
  RValue_Free(&definition);

  // Leaving without a session returns to idle at once: the next create is
  // not reset by its first frame.
  Call("rollback_leave_game");
  debug.lines.clear();
  EXPECT_FALSE(Rollback_Module().resetRequested);
  Call("rollback_create_game", {Num(1), Num(0)});
  Frame();
  EXPECT_FALSE(DebugHas("Resetting the game state\n"));
  EXPECT_TRUE(Rollback_Module().running);
}

TEST_F(RollbackSessionTest, JoinWarnsAndLeavesTheSeedFree) {
  RValue result = Call("rollback_join_game");
  EXPECT_EQ(RValue_GetKind(&result), kValueBool);
  EXPECT_FALSE(RValue_ToBool(&result));
  EXPECT_TRUE(DebugHas("Warning: You can only join multiplayer games in the norvane target.\n"));
  EXPECT_FALSE(Random_IsSeedLocked());
  EXPECT_FALSE(Rollback_Module().created);
  RValue sync = Call("rollback_sync_on_frame");
  EXPECT_FALSE(RValue_ToBool(&sync));
  Call("rollback_create_game", {Num(1), Num(0)});
  sync = Call("rollback_sync_on_frame");
  EXPECT_TRUE(RValue_ToBool(&sync));
}

TEST_F(RollbackSessionTest, FrameStagesBeforeAndAfterTheStart) {
  int32_t lockDepth = -1;
  std::string reason;
  bool seedLocked = false;
  StepAction() = [&] {
    lockDepth = Rollback_ManagedLockDepth();
    reason = Rollback_ManagedLockReason();
    seedLocked = Random_IsSeedLocked();
  };
  int32_t drawLockDepth = -1;
  bool drawSeedLocked = true;
  DrawAction() = [&] {
    drawLockDepth = Rollback_ManagedLockDepth();
    drawSeedLocked = Random_IsSeedLocked();
  };
  Call("rollback_use_manual_start");
  Call("rollback_create_game", {Num(1), Num(0)});
  Frame();
  // Not started: the update runs under the lock, nothing advances.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"update", "draw", "gc"}));
  EXPECT_EQ(lockDepth, 1);
  EXPECT_EQ(reason, "Managed object can't be changed before the game has started");
  EXPECT_TRUE(seedLocked);
  EXPECT_EQ(drawLockDepth, 1);
  EXPECT_FALSE(drawSeedLocked);
  EXPECT_EQ(Rollback_Module().currentFrame, 0u);
  RValue input = Call("rollback_get_input", {Num(0)});
  RValue_Free(&input);
  EXPECT_EQ(Raised(), (std::vector<std::string>{
                         "Do not read player input before the game has started. Call to rollback_get_input()."}));
  Raised().clear();
  g_PendingRoomChange = kRoomChangeNone;  // a shown error ends the game

  Call("rollback_start_game");
  Trace().clear();
  Frame();
  EXPECT_TRUE(Rollback_Module().running);
  EXPECT_TRUE(DebugHas("Game is running! You are player 0.\n"));
  EXPECT_EQ(Rollback_Module().currentFrame, 1u);
  EXPECT_EQ(Run_GetCurrentFrame(), 1);
  EXPECT_EQ(lockDepth, 0);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"update", "draw", "gc"}));
  // No player object was defined: one hint per player, nothing created.
  EXPECT_EQ(DebugCount("If player objects are created manually"), 1);
  EXPECT_TRUE(Rollback_Module().startEventSent);

  // A frame before the time-sync's wait-until time only collects garbage.
  Rollback_Module().waitUntil = Timing_Time() + 3600LL * 1000000;
  Trace().clear();
  Frame();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"gc"}));
  EXPECT_EQ(Rollback_Module().currentFrame, 1u);
  Rollback_Module().waitUntil = 1;
  Trace().clear();
  Frame();
  EXPECT_EQ(Rollback_Module().waitUntil, 0);
  EXPECT_EQ(Rollback_Module().currentFrame, 2u);
}

TEST_F(RollbackSessionTest, ARoomChangeInTheStartEventHoldsTheFrameOnce) {
  // An object whose rollback start event (other 77) asks for another room.
  ASSERT_TRUE(LoadObjects({objtest::Obj("obj_lobby", -1, {objtest::Ev(kEventOther, 77, 5)})}));
  Create(0, 0, 0);
  objtest::Action(5) = [](CInstance*, CInstance*) { g_PendingRoomChange = 1; };
  Call("rollback_create_game", {Num(1), Num(0)});
  Frame();
  EXPECT_TRUE(Rollback_Module().running);
  EXPECT_TRUE(Rollback_Module().startEventSent);
  EXPECT_EQ(objtest::Calls().size(), 1u);
  // The frame does not advance, nor are players made in the room being left.
  EXPECT_EQ(Rollback_Module().currentFrame, 0u);
  EXPECT_TRUE(Rollback_Module().playersPending);
  EXPECT_EQ(g_PendingRoomChange.load(), 1);
  // The runner applies the change; the next frame advances, without a second start event.
  g_PendingRoomChange = kRoomChangeNone;
  objtest::Action(5) = nullptr;
  Frame();
  EXPECT_EQ(Rollback_Module().currentFrame, 1u);
  EXPECT_FALSE(Rollback_Module().playersPending);
  EXPECT_EQ(objtest::Calls().size(), 1u);
}

TEST_F(RollbackSessionTest, DrawingNeverMovesTheSimulationRandomState) {
  // The same game twice, once with a draw that draws random numbers and
  // tries to reseed: the simulation sees the same numbers.
  auto run = [&](bool noisyDraw) {
    Rollback_ResetAll();
    std::vector<uint32_t> seen;
    StepAction() = [&] { seen.push_back(Random_Next()); };
    DrawAction() = noisyDraw ? std::function<void()>([] {
      Random_SetSeed(99);
      Random_Next();
    })
                             : nullptr;
    Call("rollback_create_game", {Num(1), Num(0)});
    for (int k = 0; k < 5; ++k) Frame();
    return seen;
  };
  const std::vector<uint32_t> quiet = run(false);
  const std::vector<uint32_t> noisy = run(true);
  ASSERT_EQ(quiet.size(), 5u);
  EXPECT_EQ(quiet, noisy);
}

// A game of managed instances that move by their inputs and by random numbers;
// `drift` also moves them by a counter outside the saved state.
class SyncTestGame : public RollbackSessionTest {
 protected:
  void Play(int frames, bool drift) {
    CInstance* a = Create(rbtest::kManaged, 10, 20);
    CInstance* b = Create(rbtest::kManagedToo, 30, 40);
    Set(a, "score", Num(0));
    static int outside = 0;
    outside = 0;
    StepAction() = [a, b, drift] {
      for (CInstance* i : {a, b}) {
        i->x += static_cast<float>(Random_Real(4.0));
        RValue* score = i->FindMember("score");
        if (score != nullptr) RValue_SetReal(score, RValue_ToReal(score) + RollbackInputs_CurrentBlock()[1]);
        if (drift) i->y += static_cast<float>(++outside);
      }
    };
    Call("rollback_create_game", {Num(2)});
    testing::internal::CaptureStderr();
    for (int k = 0; k < frames; ++k) Frame();
    stderrText = testing::internal::GetCapturedStderr();
  }
  std::string stderrText;
};

TEST_F(SyncTestGame, DeterministicGameStaysInSync) {
  Play(40, false);
  EXPECT_EQ(Rollback_Module().currentFrame, 40u);
  EXPECT_EQ(stderrText.find("does not match"), std::string::npos) << stderrText;
  EXPECT_FALSE(DebugHas("============= Diff ============="));
  // Each frame ran the game twice: once played, once re-simulated.
  int updates = 0;
  for (const std::string& t : Trace()) updates += t == "update" ? 1 : 0;
  EXPECT_GE(updates, 2 * 40 - 2);
  EXPECT_TRUE(Raised().empty()) << Raised()[0];
}

TEST_F(SyncTestGame, DriftIsReportedAndTheRunGoesOn) {
  Play(6, true);
  EXPECT_EQ(Rollback_Module().currentFrame, 6u);
  EXPECT_NE(stderrText.find("Checksum for frame"), std::string::npos);
  EXPECT_TRUE(DebugHas("============= Diff ============="));
  EXPECT_TRUE(DebugHas("** state summary **\n"));
  // The diff names the field that drifted, on both instances, and no other.
  int yLines = 0;
  for (const std::string& line : debug.lines) {
    if (line.rfind("Instance ", 0) != 0) continue;
    EXPECT_NE(line.find(" diff in i_y: "), std::string::npos) << line;
    ++yLines;
  }
  EXPECT_TRUE(DebugHas("Instance 0 (obj_runner) diff in i_y: "));
  EXPECT_TRUE(DebugHas("- obj_flag, x: "));
  EXPECT_GE(yLines, 2);
}

// The statistics record follows the saves: the instance section of the
// newest saved state (its count included) and its number of instances.
TEST_F(SyncTestGame, StatisticsFollowTheNewestSavedState) {
  Play(4, false);
  auto* backend = static_cast<SyncTestBackend*>(Rollback_Module().session->GetBackend());
  const Sync::SavedFrame* slot = backend->Ring().Find(backend->Ring().LastSavedFrame());
  ASSERT_NE(slot, nullptr);
  const RollbackStats& stats = Rollback_Module().session->Stats();
  EXPECT_EQ(stats.instanceCount, 2);
  const size_t around = kStateCountOffset + RollbackInputs_PreviousBlock().size() + kStateRandomBytes;
  EXPECT_EQ(static_cast<size_t>(stats.instanceBytes), slot->state.blob.size() - around);
}

}  // namespace

namespace {

TEST_F(RollbackSessionTest, VariablesReadTheSession) {
  static bool registered = false;
  if (!registered) {
    Rollback_RegisterVariables();
    registered = true;
  }
  auto read = [](const char* name) {
    RValue out{};
    const int32_t slot = Variable_BuiltIn_Find(name);
    EXPECT_GE(slot, 0) << name;
    EXPECT_TRUE(Variable_BuiltIn_Get(nullptr, slot, kArrayWholeValue, &out)) << name;
    EXPECT_FALSE(Variable_BuiltIn_Entry(slot)->settable) << name;
    return out;
  };
  RValue confirmed = read("rollback_confirmed_frame");
  EXPECT_EQ(RValue_ToReal(&confirmed), -1);
  RValue server = read("rollback_api_server");
  EXPECT_EQ(std::string(RValue_GetStringOrEmpty(&server)), "https://rollback-api.invalid");
  RValue_Free(&server);

  Call("rollback_create_game", {Num(1), Num(0)});
  for (int k = 0; k < 3; ++k) Frame();
  RValue frame = read("rollback_current_frame");
  EXPECT_EQ(RValue_ToReal(&frame), 3);
  RValue running = read("rollback_game_running");
  EXPECT_TRUE(RValue_ToBool(&running));
  // The start event's struct stays readable after the frame that sent it.
  RValue id = read("rollback_event_id");
  EXPECT_EQ(RValue_ToReal(&id), 0);
  RValue param = read("rollback_event_param");
  ASSERT_EQ(RValue_GetKind(&param), kValueStruct);
  EXPECT_EQ(RValue_ToReal(param.obj->FindMember("num_players")), 1);
  EXPECT_TRUE(RValue_ToBool(param.obj->FindMember("first_start")));
  RValue_Free(&param);
}

}  // namespace
