// Room start, change and end, the carry-over of instances between rooms and
// the pending-change step.
#include "runner/room_sequence.h"

#include <memory>

#include "base/console.h"
#include "base/game_state.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/code.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/room.h"
#include "runner/header_chunk.h"
#include "runner/runner.h"

namespace {

// Moves the game from room to room. A requested change waits as a code until Run_ApplyRoomChange
// ends the game, restarts it, or runs Run_EndRoom and then Run_StartRoom. Ending a room gathers
// the instances that go on into the carry-over list; starting one places them before the new
// room's own instances get their create events. Between phases, Run_ProcessPendingChanges and a
// sweep of dead instances settle the lists for the next one. Hooks are optional and tested for
// null before they are called.
RoomSequenceHooks g_hooks;

// Names the room last started, and keeps that value while no room is current; -1 before the first
// one.
int32_t g_currentIndex = -1;
bool g_roomStarted = false;
// While this is set, Run_StartGame prepares the game but does not start its first room.
bool g_waitingForDebugger = false;

// The carry-over list: two parallel arrays.
std::vector<CInstance*> g_carried;
std::vector<std::string> g_carriedLayers;  // empty: on no layer, or a layer without a name

// Ids wait here until the next Run_ProcessPendingChanges.
std::vector<int32_t> g_particleSystemsToDestroy;

// Event numbers of the room and game events (type Other).
constexpr int32_t kOtherGameStart = 2;
constexpr int32_t kOtherGameEnd = 3;
constexpr int32_t kOtherRoomStart = 4;
constexpr int32_t kOtherRoomEnd = 5;
// The room creation code runs as this event (no object, no subtype).
constexpr int32_t kRoomCodeEventType = -2;
// Instances outside room collision space: on UI layers.
constexpr uint32_t kSpaceFlags = kInstFlagCollisionSpace1 | kInstFlagCollisionSpace2;
// Instances on their way out of the room.
constexpr uint32_t kLeavingFlags = kInstFlagDestroyed | kInstFlagDeactivated | kInstFlagDestroyDeferred;

// Such instances are carried into the next room whether or not they are persistent.
bool IsSpaceInstance(const CInstance* i) { return (i->instFlags & kSpaceFlags) != 0; }

int32_t PendingCode() { return g_PendingRoomChange.load(); }
void SetPendingCode(int32_t code) { g_PendingRoomChange.store(code); }

CRoom* Current() { return Room_CurrentRoom(); }

std::vector<std::unique_ptr<CRoom>>& LiveRooms() { return Room_LiveRooms(); }

void SweepCurrent(bool finishAll) {
  if (CRoom* room = Current()) room->RemoveDeadInstances(finishAll);
}

// Runs one of an instance's room codes as (type, subtype) of its object.
void RunInstanceCode(CInstance* i, CCode* code, int32_t type, int32_t subtype) {
  if (code == nullptr) return;
  Event_ExecuteCode(i, i, code, type, subtype, i->object_index);
}

// Remembers the layer by name, because the next room has layers of its own and an id from this
// room would not find them. Both arrays grow together, so index k means the same instance in each.
void CarryInstance(CInstance* i) {
  g_carried.push_back(i);
  std::string name;
  if ((i->instFlags & kInstFlagOnLayer) != 0) {
    if (CLayer* layer = Layer_FindLayer(Current(), i->layerId)) name = layer->name;
  }
  g_carriedLayers.push_back(std::move(name));
}

const std::vector<CInstance*>& CarriedSource() { return g_carried; }

// Gathers the instances that go on to the next room.
void CollectCarried(bool carryPersistent) {
  g_carried.clear();
  g_carriedLayers.clear();
  CRoom* room = Current();
  if (room == nullptr) return;
  for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
    // All instances lose their physics object here, those that stay behind included.
    // RestoreCarried makes new bodies for the carried ones, and Run_StartRoom for those of a
    // persistent room that is entered again.
    if (g_hooks.dropPhysicsObject != nullptr) g_hooks.dropPhysicsObject(i);
    // A persistent instance that is destroyed or deactivated is not carried on, while one on a UI
    // layer goes on in either state.
    const bool persistent = carryPersistent && (i->instFlags & kInstFlagPersistent) != 0 &&
                            (i->instFlags & kLeavingFlags) == 0;
    if (IsSpaceInstance(i) || persistent) CarryInstance(i);
  }
  for (CInstance* i = room->firstDeactivated; i != nullptr; i = i->roomNext) {
    if (g_hooks.dropPhysicsObject != nullptr) g_hooks.dropPhysicsObject(i);
    if (IsSpaceInstance(i)) CarryInstance(i);
  }
  // A persistent room lives on, so the carried instances must leave its lists; otherwise they
  // would be linked into two rooms. This is done after the walks above, because removing an
  // instance during them could break the roomNext chain they follow.
  if (room->persistent) {
    for (CInstance* i : g_carried) room->RemoveInstanceKeepObject(i, true);
  }
  Run_ProcessPendingChanges();
  SweepCurrent(true);
}

// Puts the carried instances into the room that starts.
void RestoreCarried(CRoom* room) {
  for (size_t k = 0; k < g_carried.size(); ++k) {
    CInstance* i = g_carried[k];
    if (i == nullptr) continue;
    CLayer* layer = nullptr;
    // Looks for a layer of the same name and creates it at the instance's depth if the room has
    // none. Without a name the layer id stays -1 and the placing goes by depth.
    if (!g_carriedLayers[k].empty()) {
      layer = Layer_FindLayerByName(room, g_carriedLayers[k].c_str());
      if (layer == nullptr)
        layer = Layer_CreateLayer(room, Real_ToInt32Trunc(i->depth), g_carriedLayers[k].c_str(), kLayerKindRoom);
    }
    const int32_t layerId = layer != nullptr ? layer->id : -1;

    CInstance* kept = Instance_FindById(i->id);
    if (kept != nullptr && kept != i && room->Holds(kept)) {
      // A persistent room kept its own copy: the carried state wins, one copy stays.
      room->RemoveInstanceFromLayer(kept);
      Instance_AssignFrom(kept, i, true);
      if (g_hooks.createPhysicsBody != nullptr) g_hooks.createPhysicsBody(kept);
      kept->layerId = layerId;
      kept->instFlags |= kInstFlagCarriedOver;
      // Clears the marks of its former place, so the next call puts it on a layer afresh, as a
      // plain room instance.
      kept->instFlags &= ~(kInstFlagOnLayer | kInstFlagInCollisionTree | kSpaceFlags);
      Layer_AddInstanceByDepth(room, kept);
      i->DetachForGameEnd();
      // The slot is emptied, not erased, so the later indices still match the layer names.
      g_carried[k] = nullptr;
      continue;
    }

    if (i->objectClass == nullptr) i->objectClass = Object_Lookup(i->object_index);
    // Deactivated instances stay out of their object's instance list.
    if ((i->instFlags & kInstFlagDeactivated) == 0 && i->objectClass != nullptr) i->objectClass->AddInstance(i);
    i->instFlags |= kInstFlagBBoxDirty;
    i->MarkMoved();
    // UI-layer instances may arrive deactivated, so they pick the matching list, and they are not
    // put on a room layer here. The other branch links into the active list alone, as
    // CollectCarried takes persistent instances only when active.
    if (IsSpaceInstance(i)) {
      if (g_hooks.createPhysicsBody != nullptr) g_hooks.createPhysicsBody(i);
      if ((i->instFlags & kInstFlagDeactivated) != 0) room->LinkDeactivatedHead(i);
      else room->LinkActiveHead(i);
      InstanceMap_Add(i);
    } else {
      // The room may already hold an element for this id on another layer. It is destroyed first,
      // or the instance would be on two layers.
      if (LayerInstanceElement* e = Layer_FindInstanceElement(room, i->id)) {
        if (e->layer != nullptr && e->layer != layer) Layer_DestroyElement(room, e->id, true, false);
      }
      if (g_hooks.createPhysicsBody != nullptr) g_hooks.createPhysicsBody(i);
      room->LinkActiveHead(i);
      InstanceMap_Add(i);
      i->instFlags &= ~kInstFlagOnLayer;
      i->layerId = layerId;
      Layer_AddInstanceByDepth(room, i);
    }
    // Run_StartRoom reads this flag and does not run the create events a second time.
    i->instFlags |= kInstFlagCarriedOver;
    i->instFlags &= ~kInstFlagInCollisionTree;
  }
  g_carried.clear();
  g_carriedLayers.clear();
}

// The room's own creation code, on a scratch instance that belongs to no room.
void RunRoomCreationCode(CRoom* room) {
  if (room->creationCode == nullptr) return;
  auto* scratch = new CInstance(0, 0, 0, -1, false);
  // No room holds the scratch instance, so it is rooted while the code runs; otherwise the
  // collector could free it under the running code. Detaching it afterwards lets it be collected.
  GC_AddRoot(scratch);
  Event_ExecuteCode(scratch, scratch, room->creationCode, kRoomCodeEventType, -1, -1);
  scratch->DetachForGameEnd();
}

}  // namespace

void Run_SetRoomSequenceHooks(const RoomSequenceHooks& hooks) { g_hooks = hooks; }
RoomSequenceHooks& Run_RoomSequenceHooks() { return g_hooks; }

const std::vector<CInstance*>& Run_CarriedInstances() { return g_carried; }
const std::vector<std::string>& Run_CarriedLayerNames() { return g_carriedLayers; }
bool Run_RoomStarted() { return g_roomStarted; }
int32_t Run_CurrentRoomIndex() { return g_currentIndex; }

void Run_SetCurrentRoom(CRoom* room) { Room_Table().current = room; }

// Persistent instances are left out here, so just the UI-layer ones are gathered.
void Run_CollectCarriedForLoad() { CollectCarried(false); }

void Run_RestoreCarriedForLoad(CRoom* room) {
  if (room != nullptr) RestoreCarried(room);
}

void Run_ResizeApplicationSurface() {
  if (g_hooks.resizeApplicationSurface != nullptr) g_hooks.resizeApplicationSurface();
}

// ===========================================================================
// Start
// ===========================================================================

bool Run_Start() {
  Room_SetCarriedInstancesSource(CarriedSource);
  RunnerState& state = Runner_State();
  if (!state.running) {
    // Set before Run_StartGame, which may clear it again when the game ends before its first room;
    // that case still returns true.
    state.running = true;
    if (!Run_StartGame(false)) return false;
  }
  g_waitingForDebugger = false;
  if (g_hooks.resetFrameCounters != nullptr) g_hooks.resetFrameCounters();
  if (g_hooks.processMessages != nullptr) g_hooks.processMessages();
  g_pReleaseConsole->Output("**********************************.\n");
  g_pReleaseConsole->Output("Entering main loop.\n");
  g_pReleaseConsole->Output("**********************************.\n");
  if (!Header_State().quiet && g_hooks.startProfiler != nullptr) g_hooks.startProfiler();
  if (g_hooks.mustWaitForDebugger != nullptr && g_hooks.mustWaitForDebugger()) {
    g_waitingForDebugger = true;
    g_pReleaseConsole->Output("...Waiting for debugger to connect...\n");
  }
  return true;
}

// Returns false just when the extensions fail to initialise. A game that ends before its first
// room returns true with running cleared.
bool Run_StartGame(bool restarting) {
  Room_SetCarriedInstancesSource(CarriedSource);
  if (g_hooks.effectsInit != nullptr) g_hooks.effectsInit();
  g_pReleaseConsole->Output("Done g_EffectsManager.Init()\n");
  if (g_hooks.resetGpuState != nullptr) g_hooks.resetGpuState();
  g_pReleaseConsole->Output("Done RenderStateManager\n");
  ObjectLists_Build();
  g_pReleaseConsole->Output("Done ObjectLists\n");
  if (g_hooks.extensionsInitialise != nullptr && !g_hooks.extensionsInitialise()) return false;
  g_pReleaseConsole->Output("Done Extension_Initialize\n");
  if (restarting && g_hooks.uiLayersRestart != nullptr) g_hooks.uiLayersRestart();

  std::vector<std::unique_ptr<CRoom>>& live = LiveRooms();
  // Gives each room index a slot; an empty slot means the room has no live copy.
  if (live.size() < static_cast<size_t>(Room_Count())) live.resize(static_cast<size_t>(Room_Count()));

  if (!g_carried.empty()) {
    g_pReleaseConsole->Output("Doing Persistent Instances\n");
    std::vector<CInstance*> keep;
    std::vector<std::string> keepLayers;
    for (size_t k = 0; k < g_carried.size(); ++k) {
      CInstance* i = g_carried[k];
      if (i == nullptr) continue;
      // A first start drops all that was carried. A restart drops the persistent instances, which
      // belong to the run that ended, and keeps the rest: with a persistent A and a plain UI-layer
      // B in the list, A is detached and B goes on into the first room.
      const bool drop = !restarting || (i->instFlags & kInstFlagPersistent) != 0;
      if (drop) {
        i->DetachForGameEnd();  // unrooted: the collector frees it
      } else {
        keep.push_back(i);
        keepLayers.push_back(g_carriedLayers[k]);
      }
    }
    g_carried.swap(keep);
    g_carriedLayers.swap(keepLayers);
    g_pReleaseConsole->Output("Done Persistent Instances\n");
  }
  if (!restarting) {
    g_carried.clear();
    g_carriedLayers.clear();
  }

  if (!g_waitingForDebugger) {
    const int32_t code = PendingCode();
    if (code == kRoomChangeEndGame || code == kRoomChangeAbort) {
      DebugConsole_Output("Game ended before loading first room\n");
      Runner_State().running = false;
      return true;
    }
    // A code of 0 or more set before this point is taken as the first room, in place of the room
    // order's first. The restart code can still be set here, since Run_ApplyRoomChange does not
    // clear it, and it means the first room too.
    int32_t first = code;
    if (code == kRoomChangeRestart || code == kRoomChangeNone) first = Room_First();
    g_pReleaseConsole->Output("About to startroom\n");
    Run_StartRoom(first, true);
    // The first room's events may have asked for another room, and that change is made at once.
    // One requested while this second room starts stays pending for Run_ApplyRoomChange.
    if (PendingCode() >= 0) Run_GotoRoom(PendingCode());
  }
  return true;
}

void Run_StartRoom(int32_t index, bool gameStarting) {
  // Cleared first, so a code found later in this function was set during this start.
  SetPendingCode(kRoomChangeNone);
  if (gameStarting && g_hooks.clearInput != nullptr) g_hooks.clearInput();
  if (g_hooks.clearEffectParticles != nullptr) g_hooks.clearEffectParticles();

  std::vector<std::unique_ptr<CRoom>>& live = LiveRooms();
  if (index < 0) return;  // an empty room order: there is nothing to start
  // An index is accepted if it has a definition or a live copy; the range test comes first, as
  // live may be shorter than the index.
  if (Room_Get(index) == nullptr && (static_cast<size_t>(index) >= live.size() || !live[static_cast<size_t>(index)])) {
    // The change code was set around room_goto's check: end the game rather
    // than run a room that does not exist. A game that cannot start its first
    // room failed to start, and the exit status says so.
    SetPendingCode(kRoomChangeAbort);
    if (gameStarting) Runner_State().exitCode = 1;
    Error_Raise("Unexisting room number: %d", index);
    return;
  }
  if (live.size() < static_cast<size_t>(index) + 1) live.resize(static_cast<size_t>(index) + 1);
  g_currentIndex = index;
  CRoom* room = live[static_cast<size_t>(index)].get();
  // A room has a live copy here when it was left as a persistent room, or when one was put there
  // before this call. Only a fresh room runs create events and its creation code.
  const bool fresh = room == nullptr;
  if (!fresh) {
    Run_SetCurrentRoom(room);
    // A persistent room revisited: its instances come back into the world.
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
      // Undoes what Run_EndRoom did on leaving, when it took these instances out of their object's
      // list and the id map.
      if (i->objectClass != nullptr) i->objectClass->AddInstance(i);
      if (g_hooks.createPhysicsBody != nullptr) g_hooks.createPhysicsBody(i);
      InstanceMap_Add(i);
      i->instFlags &= ~kInstFlagInCollisionTree;
      i->MarkMoved();
    }
    // Run_EndRoom does not take deactivated instances out of the lists, so they are not added
    // again; they need just a body and a cleared tree flag.
    for (CInstance* i = room->firstDeactivated; i != nullptr; i = i->roomNext) {
      if (g_hooks.createPhysicsBody != nullptr) g_hooks.createPhysicsBody(i);
      i->instFlags &= ~kInstFlagInCollisionTree;
    }
  } else {
    live[static_cast<size_t>(index)] = std::make_unique<CRoom>();
    room = live[static_cast<size_t>(index)].get();
    room->index = index;
    Run_SetCurrentRoom(room);
    room->AssignFrom(Room_Get(index), false, true);
    room->index = index;
  }

  if (const RoomCollisionHooks& trees = Room_GetCollisionHooks(); trees.rebuildTrees != nullptr)
    trees.rebuildTrees(room);
  if (g_hooks.cameraRoomStart != nullptr) g_hooks.cameraRoomStart(room);
  if (g_hooks.particlesRoomStart != nullptr) g_hooks.particlesRoomStart();
  if (g_hooks.resizeApplicationSurface != nullptr) g_hooks.resizeApplicationSurface();
  Layer_AttachPendingLayers(room);
  if (g_hooks.uiLayersRoomStart != nullptr) g_hooks.uiLayersRoomStart();
  // Comes before the create loop, so the code of the room's own instances can already find the
  // carried ones.
  RestoreCarried(room);
  Layer_InstantiateRoom(room);

  if (fresh) {
    // Walks a copy, because the events below may change the room's own list.
    const std::vector<int32_t> order = room->creationOrder;
    for (int32_t id : order) {
      // Looked up again by id at each step, since the events of an earlier instance may have
      // removed this one.
      CInstance* i = Instance_FindById(id);
      if (i == nullptr) continue;
      // A carried instance has been created before, so its create events must not run again. The
      // flag has done its work and is cleared.
      if ((i->instFlags & kInstFlagCarriedOver) != 0) {
        i->instFlags &= ~kInstFlagCarriedOver;
        continue;
      }
      if ((i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) != 0) continue;
      // While a room change is already pending, the per-instance codes run
      // only for instances that outlive it.
      auto codesRun = [&] {
        return PendingCode() == kRoomChangeNone || (i->instFlags & kInstFlagPersistent) != 0 || room->persistent ||
               IsSpaceInstance(i);
      };
      Event_Perform(i, i, kEventPreCreate, 0);
      if (codesRun()) RunInstanceCode(i, i->preCreateCode, kEventPreCreate, 0);
      i->instFlags |= kInstFlagActive;
      Event_Perform(i, i, kEventCreate, 0);
      if (codesRun()) RunInstanceCode(i, i->creationCode, kEventCreate, 0);
    }
    room->creationOrder.clear();
    room->creationOrder.shrink_to_fit();
  }

  Run_ProcessPendingChanges();
  SweepCurrent(false);
  g_carried.clear();
  g_carriedLayers.clear();

  if (gameStarting) {
    // Game start comes after the create events of the room's instances, and before the room's
    // creation code and room start.
    Event_PerformAll(kEventOther, kOtherGameStart);
    Run_ProcessPendingChanges();
    SweepCurrent(false);
  }
  // A persistent room entered again skips this, but its room start event runs on each visit.
  if (fresh) RunRoomCreationCode(room);

  Event_PerformAll(kEventOther, kOtherRoomStart);
  if (g_hooks.layerEffectsCall != nullptr) g_hooks.layerEffectsCall("room_start");
  Run_ProcessPendingChanges();
  SweepCurrent(false);
  g_roomStarted = true;
}

// ===========================================================================
// Change and end
// ===========================================================================

void Run_GotoRoom(int32_t index) {
  if (!Header_State().quiet && g_hooks.debuggerRoomSwitch != nullptr) {
    std::string text = "Room switch from ";
    // Read before the change, while g_currentIndex still names the room being left.
    text += Room_GetName(g_currentIndex);
    text += " to ";
    text += Room_GetName(index);
    g_hooks.debuggerRoomSwitch(text.c_str());
  }
  Run_EndRoom(false);
  Run_StartRoom(index, false);
}

void Run_EndRoom(bool gameEnding) {
  CRoom* room = Current();
  if (room == nullptr) return;
  for (const RoomViewState& view : room->views) {
    if (view.cameraId >= 0 && g_hooks.cameraKeep != nullptr) g_hooks.cameraKeep(view.cameraId, room->persistent);
  }
  if (g_hooks.cameraRoomEnd != nullptr) g_hooks.cameraRoomEnd(room);

  Run_ProcessPendingChanges();
  room->RemoveDeadInstances(true);
  // The requested change is set aside, so the room's last events run as if none were pending. What
  // they request is dropped: if 3 is saved here and a room end event asks for 5, 3 is put back.
  const int32_t saved = PendingCode();
  SetPendingCode(kRoomChangeNone);
  if (g_hooks.layerEffectsCall != nullptr) g_hooks.layerEffectsCall("room_end");
  Event_PerformAll(kEventOther, kOtherRoomEnd);
  Run_ProcessPendingChanges();
  room->RemoveDeadInstances(true);
  if (gameEnding) {
    Event_PerformAll(kEventOther, kOtherGameEnd);
    room->RunPersistentCleanUp();
    Run_ProcessPendingChanges();
    room->RemoveDeadInstances(true);
  }
  SetPendingCode(saved);

  if (g_hooks.particlesRoomEnd != nullptr) g_hooks.particlesRoomEnd();
  if (g_hooks.inputRoomEnd != nullptr) g_hooks.inputRoomEnd();
  // Applied before gathering, because CollectCarried finds persistent instances in the active list
  // alone.
  Run_UpdateActivation();
  CollectCarried(true);
  Instance_MarkCandidatesStale();

  // The live room stays in its slot with its lists intact, so Run_StartRoom can walk them on the
  // next visit. Its instances leave the object lists and the id map, so that code in other rooms
  // does not find them.
  if (room->persistent) {
    Layer_DetachUILayers(room);
    for (CInstance* i = room->firstActive; i != nullptr; i = i->roomNext) {
      // Skips instances that are on their way out, persistent, or on a UI layer.
      constexpr uint32_t kStays = kLeavingFlags | kInstFlagPersistent | kSpaceFlags;
      if ((i->instFlags & kStays) != 0) continue;
      if (i->objectClass != nullptr) i->objectClass->RemoveInstance(i);
      InstanceMap_Remove(i);
    }
    Layer_ReleaseRoomRuntime(room);
    if (const RoomCollisionHooks& trees = Room_GetCollisionHooks(); trees.discardTrees != nullptr)
      trees.discardTrees();
    Run_SetCurrentRoom(nullptr);
  } else {
    Layer_ReleaseRoomRuntime(room);
    // The room is moved out of its slot before it is destroyed, so the slot already reads as empty
    // while the Clean Up events run, and the next visit builds the room afresh.
    std::vector<std::unique_ptr<CRoom>>& live = LiveRooms();
    std::unique_ptr<CRoom> dying;
    for (std::unique_ptr<CRoom>& slot : live) {
      if (slot.get() == room) dying = std::move(slot);
    }
    // The destructor runs the Clean Up events with this room current.
    dying.reset();
    // Cleared only if it still points at the freed room, so a current room set in the meantime
    // stays.
    if (Current() == room) Run_SetCurrentRoom(nullptr);
  }
  Instance_ClearActivationChanges();
}

// Returns true when the game is to end. A room change or a restart is carried out in here and
// returns false.
bool Run_ApplyRoomChange() {
  const int32_t code = PendingCode();
  if (code == kRoomChangeEndGame || code == kRoomChangeAbort) {
    Runner_State().running = false;
    return true;
  }
  if (code == kRoomChangeNone) return false;
  // The running game is ended through the hook before Run_StartGame sets up the new one and sorts
  // out what was carried.
  if (code == kRoomChangeRestart) {
    if (g_hooks.endGame != nullptr) g_hooks.endGame();
    if (g_hooks.resetGamepads != nullptr) g_hooks.resetGamepads();
    if (g_hooks.rearmBreakpoints != nullptr) g_hooks.rearmBreakpoints();
    Run_StartGame(true);
    return false;
  }
  if (code >= 0) Run_GotoRoom(code);
  return false;
}

// ===========================================================================
// Pending changes
// ===========================================================================

void Run_ProcessPendingChanges() {
  if (g_hooks.profileBegin != nullptr) g_hooks.profileBegin("UpdateActiveLists");
  Objects_ApplyPendingChanges();
  if (!g_particleSystemsToDestroy.empty()) {
    std::vector<int32_t> ids;
    // The queue is swapped out first: an id queued while these are destroyed goes into the emptied
    // list and waits for the next call, and does not disturb the loop. Without the hook the ids
    // are dropped.
    ids.swap(g_particleSystemsToDestroy);
    if (g_hooks.destroyParticleSystem != nullptr)
      for (int32_t id : ids) g_hooks.destroyParticleSystem(id);
  }
  if (g_hooks.audioPendingStep != nullptr) g_hooks.audioPendingStep();
  if (g_hooks.profileEnd != nullptr) g_hooks.profileEnd();
}

void Run_QueueParticleSystemDestroy(int32_t id) { g_particleSystemsToDestroy.push_back(id); }

// Removes the instance from the pending changes, the layer move queue and the current room, so
// that none of them goes on pointing to it.
void Run_ForgetInstance(CInstance* instance) {
  if (instance == nullptr) return;
  Instance_ForgetPending(instance);
  LayerMoveQueue_Remove(instance);
  if (CRoom* room = Current()) room->ForgetInstance(instance);
}

void Run_UpdateActivation() {
  if (CRoom* room = Current()) room->UpdateActivation();
  // Done even without a current room, so queued activation changes do not reach the next one.
  Instance_ClearActivationChanges();
}

void Run_ClearPendingLists() {
  Instance_ClearChangedObjects();
  LayerMoveQueue_Clear();
}

// Empty slots are passed over, and the list itself is emptied afterwards; Run_StartGame sizes it
// again.
void Run_FreeRooms() {
  std::vector<std::unique_ptr<CRoom>>& live = LiveRooms();
  for (std::unique_ptr<CRoom>& slot : live) {
    if (slot == nullptr) continue;
    // Each room dies as the current room, so its Clean Up events see it.
    Run_SetCurrentRoom(slot.get());
    slot.reset();
  }
  live.clear();
  Run_SetCurrentRoom(nullptr);
  Layer_FreePendingLayers();
}

// Detaches the instances without deleting them, as their memory belongs to the collector.
void Run_FreeCarried() {
  for (CInstance* i : g_carried)
    if (i != nullptr) i->DetachForGameEnd();
  g_carried.clear();
  g_carriedLayers.clear();
}

// Rooms go first, because their Clean Up events may still queue particle systems, and that queue
// is cleared after them. The hooks and the pending change code are left as they are.
void Run_ResetRoomSequence() {
  Run_FreeRooms();
  Run_FreeCarried();
  g_particleSystemsToDestroy.clear();
  g_currentIndex = -1;
  g_roomStarted = false;
  g_waitingForDebugger = false;
}
