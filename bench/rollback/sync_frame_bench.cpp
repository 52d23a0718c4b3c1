// One frame of a game with 200 managed instances, played plainly and as a
// two-player sync test, in one run. The sync test saves the state, loads the
// previous frame's, simulates it again and saves and checksums once more, so
// it costs a multiple of the plain frame: the counter is that multiple (aim:
// 3 or less).
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <vector>

#include "base/game_state.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "corelib/random.h"
#include "rollback/rollback_backend.h"
#include "rollback/rollback_inputs.h"
#include "rollback/rollback_session.h"
#include "rollback/state_stream.h"
#include "rooms/room.h"
#include "runner/frame.h"
#include "bench_world.h"

namespace {

constexpr int kInstances = 200;
constexpr int kVariables = 10;

CRoom& Room() {
  static CRoom* room = nullptr;
  if (room == nullptr) {
    room = new CRoom;
    room->width = 640;
    room->height = 480;
    Layer_CreateLayer(room, 0, "Instances", kLayerKindRoom);
  }
  return *room;
}

std::vector<CInstance*>& Instances() {
  static std::vector<CInstance*> instances;
  return instances;
}

// The game's step: every instance moves by a random amount and updates its
// variables, as a small game's step events would.
void GameStep() {
  for (CInstance* i : Instances()) {
    i->x += static_cast<float>(Random_Real(2.0) - 1.0);
    i->y += static_cast<float>(Random_Real(2.0) - 1.0);
    for (int v = 0; v < kVariables; ++v) {
      RValue* value = i->FindMember(("v" + std::to_string(v)).c_str());
      if (value != nullptr) value->real = value->real * 0.5 + i->x;
    }
  }
}

void Setup() {
  RollbackBench_Start();
  Room_Table().current = &Room();
  if (!Instances().empty()) return;
  for (int k = 0; k < kInstances; ++k) {
    CInstance* i = Instance_CreateDepth(0, float(k), float(k % 29), 0, nullptr, nullptr);
    for (int v = 0; v < kVariables; ++v) i->AddReal(("v" + std::to_string(v)).c_str(), k + v);
    Instances().push_back(i);
  }
  FrameSteps steps;
  steps.stepPass = GameStep;
  // The collector step: a collection of the young generation every frame.
  steps.collectorStep = [] { GC_Update(0); };
  Frame_SetSteps(steps);
  Rollback_RegisterBuiltins();
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void CreateSyncTest() {
  int32_t id = -1;
  Function_Find("rollback_create_game", &id);
  BuiltinRoutine create = nullptr;
  Function_GetInfo(id, nullptr, &create, nullptr);
  RValue result{};
  RValue players{};
  RValue_FromReal(&players, 2);
  create(result, nullptr, nullptr, 1, &players);
}

void BM_SyncTestFrameAgainstPlainFrame(benchmark::State& state) {
  Setup();
  Rollback_ResetAll();
  CreateSyncTest();
  // The frames before the timing: the start and the first saved frames.
  for (int k = 0; k < 3; ++k) Run_DoAFrame();
  double plainSeconds = 0, syncSeconds = 0, saveSeconds = 0, loadSeconds = 0;
  // Kept across frames, as the session's ring keeps its slots.
  SavedState kept;
  for (auto _ : state) {
    const double t0 = Now();
    Run_DoAFrame();
    const double t1 = Now();
    // The plain frame works on a copy of the game: its changes are undone
    // (untimed) so that the sync test's next frame starts where it left off.
    const double s0 = Now();
    State_Save(0, nullptr, 0, &kept);
    const double t2 = Now();
    saveSeconds += t2 - s0;
    Run_SetFrameCallback(nullptr);
    Run_DoAFrame();
    Run_SetFrameCallback(Rollback_FrameCallback);
    const double t3 = Now();
    const double l0 = Now();
    State_Load(kept.blob.data(), kept.blob.size(), &kept.ids, nullptr, 0, nullptr);
    loadSeconds += Now() - l0;
    Run_SetCurrentFrame(static_cast<int32_t>(Rollback_Module().currentFrame));
    syncSeconds += t1 - t0;
    plainSeconds += t3 - t2;
  }
  state.counters["sync_over_plain"] = syncSeconds / plainSeconds;
  // Where the difference goes: one save and one load, each against the plain frame.
  state.counters["save_over_plain"] = saveSeconds / plainSeconds;
  state.counters["load_over_plain"] = loadSeconds / plainSeconds;
  state.counters["frames"] = double(Rollback_Module().currentFrame);
  Rollback_ResetAll();
  g_PendingRoomChange = kRoomChangeNone;
}
BENCHMARK(BM_SyncTestFrameAgainstPlainFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
