// The rollback session, its built-ins and variables, and the frame routine.
#include "rollback/rollback_session.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "base/game_state.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/builtin_variables.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "objects/collision_tree.h"
#include "objects/object_class.h"
#include "rollback/reference_check.h"
#include "rollback/rollback_inputs.h"
#include "rollback/rollback_players.h"
#include "rollback/session_listener.h"
#include "runner/command_line.h"
#include "runner/frame.h"

namespace {

// The host rollback_api_server names unless the command line gives another.
constexpr const char kDefaultApiHost[] = "rollback-api.invalid";
// The range error in F_CreateGame spells out "1 to 4" in its text, so a change here needs that
// message changed too.
constexpr int32_t kMaxPlayers = 4;
// Length of the flag array Rollback_AdvanceFrame passes to SynchronizeInput. The call carries no
// count for it, so the backend has to stay within this size.
constexpr int32_t kDisconnectFlags = 8;

bool g_rollbackRunning = false;
// A depth rather than a flag, because ManagedLock scopes may nest; zero means no stage holds the
// lock.
int32_t g_lockDepth = 0;
const char* g_lockReason = "No error";

RollbackModule& M() { return Rollback_Module(); }

// Holds the managed-object lock for a stage of the frame.
class ManagedLock {
 public:
  // Remembers the reason in force so that nested locks unwind correctly: an inner lock takes the
  // depth from 1 to 2, and its end restores 1 together with the outer lock's reason. The pointer
  // is kept, not the text, so the reason must outlive the lock; string literals do.
  explicit ManagedLock(const char* reason) : m_previous(g_lockReason) {
    ++g_lockDepth;
    g_lockReason = reason;
  }
  ~ManagedLock() {
    --g_lockDepth;
    g_lockReason = m_previous;
  }
  ManagedLock(const ManagedLock&) = delete;
  ManagedLock& operator=(const ManagedLock&) = delete;

 private:
  const char* m_previous;
};

// Owns `value` and frees it after the add, so callers can pass a temporary such as Real(2) and
// have nothing left to release.
void SetMember(RValue* st, const char* name, RValue value) {
  st->obj->AddRValue(name, &value);
  RValue_Free(&value);
}
RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}
RValue Bool(bool b) {
  RValue v{};
  RValue_FromBool(&v, b);
  return v;
}

// The start struct of the rollback start event.
void PerformStartEvent(bool first) {
  RValue st{};
  RValue_NewStruct(&st);
  Struct_InitGeneric(&st);
  SetMember(&st, "num_players", Real(M().players));
  SetMember(&st, "player_id", Real(M().localPlayer));
  SetMember(&st, "first_start", Bool(first));
  // True only for the first start of a late-joined game. The repeat of this event after a room
  // change passes first as false, which clears both members.
  SetMember(&st, "late_join", Bool(first && M().lateJoin));
  // Rollback_SetEvent takes the struct over and leaves `st` undefined, which is why it is not
  // freed here.
  Rollback_PerformEvent(0, &st, kRbStartEventSubtype);
}

// The text after "=" of the first program argument (after the program itself)
// that begins with `key` and holds "="; empty when none does.
std::string CommandLineParam(const char* key) {
  const size_t keyLength = std::strlen(key);
  // Starts at 1 because argument 0 is the program itself.
  for (int32_t n = 1; n < Parameter_Count(); ++n) {
    const char* arg = Parameter_String(n);
    if (std::strncmp(arg, key, keyLength) != 0) continue;
    // The key is matched as a prefix only, so with key "abc" both "abc=x" and "abcd=x" yield "x".
    // A match without "=" does not end the search, and "abc=" gives the same empty result as no
    // match.
    const char* equals = std::strchr(arg, '=');
    if (equals != nullptr) return equals + 1;
  }
  return {};
}

// The generator swaps between the presentation state (drawing) and the
// simulation state (everything the game's outcome depends on).
void EnterSimulation(RandomState* presentation) {
  // The presentation state has to be saved before the restore overwrites the generator. Each call
  // must be paired with LeaveSimulation on the same RandomState, or the numbers drawn in between
  // are not carried into the next frame.
  Random_SaveState(presentation);
  Random_RestoreState(&M().simulationRandom);
  Random_SetSeedLock(true);
}
void LeaveSimulation(const RandomState& presentation) {
  Random_SetSeedLock(false);
  // Stores how far the simulation has advanced the generator before the presentation state
  // replaces it; in the other order the next frame would continue from the drawing's numbers.
  Random_SaveState(&M().simulationRandom);
  Random_RestoreState(&presentation);
}

// Ends a game but keeps the settings, such as manualStart, the frame delay and the API host, for
// the next one. It destroys the session, so it must not run while a session call is still on the
// stack; F_LeaveGame defers it to the next frame callback for that reason.
void ResetModule() {
  DebugConsole_Output("Resetting the game state\n");
  RollbackModule& m = M();
  m.session.reset();
  m.playersPending = true;
  m.startEventSent = m.created = m.resetRequested = m.connected = m.running = m.lateJoin = false;
  m.players = 0;
  m.localPlayer = -1;
  m.seed = 0;
  m.type = kRbSessionNone;
  m.currentFrame = 0;
  RValue none{};
  none.kind = kValueUndefined;
  // Swapping in an undefined value also removes the garbage collection root of the last event's
  // struct.
  Rollback_SetEvent(0, &none);
  RollbackPlayers_Reset();
  // Hands the frame work back to the runner, since Rollback_FrameCallback has no session left to
  // drive.
  Run_SetFrameCallback(nullptr);
  Run_SetRollbackActive(false);
  RollbackInputs_Free();
}

// Setting `created` closes the setup built-ins guarded by RefuseAfterCreate until ResetModule
// clears it. Setting the running flag takes managed instances out of the collision trees.
void LockSeedForGame() {
  Rollback_SetRunning(true);
  M().created = true;
  Random_SetSeedLock(true);
}

// ---- built-ins ----

bool RefuseAfterCreate(const char* name) {
  // Returns true when the call was refused. Callers must return on it, because Error_Raise can
  // come back when errors are suppressed.
  if (!M().created) return false;
  Error_Raise("%s must be called before rollback_create_game and rollback_join_game.", name);
  return true;
}

void F_UseManualStart(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  if (RefuseAfterCreate("rollback_use_manual_start")) return;
  M().manualStart = true;
}

void F_UseLateJoin(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  if (RefuseAfterCreate("rollback_use_late_join")) return;
  M().lateJoinAllowed = true;
}

void F_Chat(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  // Only an online game that is not yet connected raises the error; in the other session types the
  // call has no effect.
  if (M().type == kRbSessionOnline && !M().connected) {
    Error_Raise(
        "Could not call rollback_chat before fully connected to the game. Try waiting for the rollback_game_info "
        "event.");
  }
  // No transport: a chat reaches nobody.
}

void F_DefineInput(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (RefuseAfterCreate("rollback_define_input")) return;
  // A missing or non-struct argument is ignored without an error, leaving the current input
  // definitions as they were.
  if (argc < 1 || RValue_GetKind(&args[0]) != kValueStruct) return;
  RollbackInputs_Define(&args[0]);
}

void F_DefineMockInput(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (RefuseAfterCreate("rollback_define_mock_input")) return;
  if (argc < 2 || RValue_GetKind(&args[1]) != kValueStruct) return;
  RollbackInputs_DefineMock(Rollback_ValueToInt(&args[0]), &args[1]);
}

void F_DefineFrameDelay(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // A missing argument stores 0, not the start value of -1. Unlike the guarded setup calls this
  // one stays open after create, and a live session is told at once.
  M().inputFrameDelay = argc > 0 ? Rollback_ValueToInt(&args[0]) : 0;
  if (M().session) M().session->SetFrameDelay(M().inputFrameDelay);
}

void F_DefineExtraLatency(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  M().extraLatency = argc > 0 ? Rollback_ValueToInt(&args[0]) : 0;
  if (M().session) M().session->SetExtraNetworkLatency(M().extraLatency);
}

void AnnounceStart(const char* line) {
  DebugConsole_Output("%s\n", line);
  // The line goes through "%s" so that a percent sign in it is not read as a format.
  if (M().displayEvents) Rollback_EventHook("%s", line);
}

// Needs a live session and the player already added. Without default preferences it does nothing;
// `single` selects the backend call that takes no player number.
void AddDefaultPrefs(int32_t player, bool single) {
  const RollbackPlayersState& p = RollbackPlayers_State();
  if (!p.hasDefaultPrefs) return;
  const int32_t result =
      single ? M().session->SetPrefs(p.defaultPrefs.data, static_cast<int32_t>(p.defaultPrefs.length))
             : M().session->SetPlayerPrefs(p.defaultPrefs.data, static_cast<int32_t>(p.defaultPrefs.length), player);
  if (result != kRbOk) Error_Raise("rollback_create_game failed to set the default player preferences.");
}

void F_CreateGame(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  RollbackModule& m = M();
  // A second game over a live one would leak its backend and keep its players.
  if (m.session) {
    Error_Raise("rollback_create_game called while a game exists; call rollback_leave_game first.");
    return;
  }
  LockSeedForGame();
  if (self != nullptr && (self->instFlags & kInstFlagManaged) == 0) {
    DebugConsole_Output("Warning: Function rollback_create_game is called from an unmanaged instance.\n");
  }
  const std::string host = CommandLineParam("api_env");
  // Stored in the module, so the host from the command line outlives this game until
  // Rollback_ResetAll.
  if (!host.empty()) m.apiHost = host;

  m.players = argc > 0 ? Rollback_ValueToInt(&args[0]) : 0;
  if (m.players < 1 || m.players > kMaxPlayers) {
    Error_Raise("rollback_create_game, number of players set to %d but must be in the range 1 to 4.", m.players);
  }
  const bool syncTest = argc < 2 || RValue_ToBool(&args[1]);
  // The second argument picks the mode and defaults to a sync test: (2) and (2, true) are sync
  // tests, (1, false) is single player and (3, false) is online.
  m.type = syncTest ? kRbSessionSyncTest : (m.players == 1 ? kRbSessionSinglePlayer : kRbSessionOnline);
  // Has to come before StartSyncTest, which is given RollbackInputs_Length(). Definitions the game
  // already made are kept.
  if (RollbackInputs_Definitions().empty()) RollbackInputs_SetDefaults();

  if (m.type == kRbSessionOnline) {
    Error_Raise("Multiplayer rollback is only supported in the norvane target.");
    return;
  }
  // Errors suppressed: a count outside the range still makes a game of a size
  // the session can hold.
  if (m.players < 1) m.players = 1;
  // In a sync test with errors suppressed, a count of 9 becomes 4 and a count of 0 becomes 1, so
  // the loop below adds at least one player.
  if (m.players > kMaxPlayers) m.players = kMaxPlayers;

  const bool usePrefs = RollbackPlayers_State().usePrefs;
  int32_t handle = 0;
  if (m.type == kRbSessionSyncTest) {
    AnnounceStart("Starting in local synctest mode, all events will fire twice.");
    m.session = std::make_unique<RollbackSession>();
    m.session->StartSyncTest(Rollback_Listener(), m.players, RollbackInputs_Length(), m.manualStart, usePrefs);
    // randomInput may have been set before the session existed, so the stored setting is passed on
    // now.
    m.session->SetRandomInput(m.randomInput);
    Run_SetFrameCallback(Rollback_FrameCallback);
    Run_SetRollbackActive(true);
    // Player 0 is the one whose sampled input the frame callback feeds to the session.
    m.localPlayer = 0;
    for (int32_t i = 0; i < m.players; ++i) {
      RollbackPlayers_AddLocal(i, i != 0);
      // Records count from 0 and backend players from 1: with three players, ids 0, 1 and 2 are
      // added as 1, 2 and 3. Only id 0 gets 0 as its first field and is not a guest. The returned
      // handle is not used.
      m.session->AddPlayer(RollbackPlayer{i != 0 ? 1 : 0, i + 1}, &handle);
      AddDefaultPrefs(i, false);
    }
    return;
  }
  AnnounceStart("Starting in single player mode.");
  m.session = std::make_unique<RollbackSession>();
  m.session->StartSinglePlayer(Rollback_Listener(), m.manualStart, usePrefs);
  // Unlike the sync test, this branch does not call Run_SetRollbackActive: the frame callback is
  // shared, but there is no rollback in single player.
  Run_SetFrameCallback(Rollback_FrameCallback);
  m.localPlayer = 0;
  RollbackPlayers_AddLocal(0, false);
  m.session->AddPlayer(RollbackPlayer{0, 1}, &handle);
  AddDefaultPrefs(0, true);
}

void F_JoinGame(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Joining needs a transport this system does not have. Unlike creating, a
  // refused join leaves the seed free: nothing would ever release the lock.
  DebugConsole_Output("Warning: You can only join multiplayer games in the norvane target.\n");
  RValue_FromBool(&result, false);
}

void F_StartGame(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  // Does nothing without a session or once the game is running, so repeated calls do not reach the
  // backend.
  if (M().session && !M().running) M().session->StartGame();
}

void F_LeaveGame(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  // Managed instances return to the collision trees at once, ahead of the deferred reset.
  Rollback_SetRunning(false);
  if (!M().session) {
    // Nothing runs a frame routine without a session, so nothing would ever
    // perform a deferred reset: return to idle at once.
    ResetModule();
    return;
  }
  // Scripts can call this from an event the session is driving, so the session is kept alive here.
  // Rollback_AdvanceFrame stops after the update when it sees the request, and the next
  // Rollback_FrameCallback performs the reset.
  M().resetRequested = true;
  M().running = false;
}

// The player id of an optional argument, else of the calling instance.
int32_t PlayerArgument(CInstance* self, int32_t argc, RValue* args, const char* function) {
  // An explicit argument wins over the instance's own player_id, even when it names another
  // player.
  if (argc > 0) return Rollback_ValueToInt(&args[0]);
  const RValue* id = self != nullptr ? self->FindMember("player_id") : nullptr;
  if (id == nullptr || RValue_GetKind(id) == kValueUnset) {
    Error_Raise("Could not find player_id on this instance, you need to pass it in to %s().", function);
    // Reached only when the raised error returns; callers then continue with player 0.
    return 0;
  }
  return Rollback_ValueToInt(id);
}

void F_GetInput(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (!M().running) {
    // No buffers yet: an empty struct, not a second report about the range.
    Error_Raise("Do not read player input before the game has started. Call to rollback_get_input().");
    RValue_NewStruct(&result);
    Struct_InitGeneric(&result);
    return;
  }
  const int32_t player = PlayerArgument(self, argc, args, "rollback_get_input");
  RollbackInputs_Decode(player, M().type == kRbSessionSyncTest, &result);
}

void F_UseRandomInput(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // A call without an argument turns random input off, whereas rollback_display_events without one
  // turns its setting on.
  M().randomInput = argc > 0 && RValue_ToBool(&args[0]);
  if (M().session) M().session->SetRandomInput(M().randomInput);
}

void F_DisplayEvents(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  M().displayEvents = argc < 1 || RValue_ToBool(&args[0]);
}

void F_SyncOnFrame(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // False without a session. The false argument marks this as a script request, as opposed to the
  // room change that Rollback_AdvanceFrame asks about.
  RValue_FromBool(&result, M().session && M().session->SyncOnFrame(false) == kRbOk);
}

// ---- variables ----

bool GetCurrentFrame(CInstance*, int32_t, RValue* out) {
  RValue_FromInt64(out, static_cast<int64_t>(M().currentFrame));
  return true;
}
bool GetConfirmedFrame(CInstance*, int32_t, RValue* out) {
  // Without a session or a backend the value is -1, which cannot be mistaken for frame 0.
  RValue_FromInt64(out, M().session ? M().session->GetConfirmedFrame() : -1);
  return true;
}
bool GetEventId(CInstance*, int32_t, RValue* out) {
  RValue_FromInt64(out, M().eventId);
  return true;
}
bool GetEventParam(CInstance*, int32_t, RValue* out) {
  // The module keeps its own parameter, which stays rooted until the next Rollback_SetEvent.
  RValue_CopyConstruct(out, &M().eventParam);
  return true;
}
bool GetGameRunning(CInstance*, int32_t, RValue* out) {
  RValue_FromBool(out, M().running);
  return true;
}
bool GetApiServer(CInstance*, int32_t, RValue* out) {
  // The command line is read again on each access, so its host shows even before
  // rollback_create_game has stored it.
  const std::string host = CommandLineParam("api_env");
  RValue_CreateString(out, ("https://" + (host.empty() ? M().apiHost : host)).c_str());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The session
// ---------------------------------------------------------------------------

#define RB_FORWARD(call, none) return m_backend ? m_backend->call : (none)
int32_t RollbackSession::Poll() {
  // The forwarding methods return this same 1 when no backend has been started, except
  // GetConfirmedFrame, which returns -1.
  if (!m_backend) return 1;
  const int32_t result = m_backend->Poll();
  m_backend->GetStats(&m_stats);
  return result;
}
int32_t RollbackSession::AddPlayer(const RollbackPlayer& player, int32_t* handle) {
  RB_FORWARD(AddPlayer(player, handle), 1);
}
int32_t RollbackSession::AddLocalInput(int32_t handle, const uint8_t* bytes, int32_t length) {
  RB_FORWARD(AddLocalInput(handle, bytes, length), 1);
}
int32_t RollbackSession::SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* flags) {
  RB_FORWARD(SynchronizeInput(bytes, length, flags), 1);
}
int32_t RollbackSession::AdvanceFrame() { RB_FORWARD(AdvanceFrame(), 1); }
int32_t RollbackSession::SetFrameDelay(int32_t frames) { RB_FORWARD(SetFrameDelay(frames), 1); }
int32_t RollbackSession::SetExtraNetworkLatency(int32_t ms) { RB_FORWARD(SetExtraNetworkLatency(ms), 1); }
int32_t RollbackSession::SetRandomInput(bool on) { RB_FORWARD(SetRandomInput(on), 1); }
int32_t RollbackSession::SyncOnFrame(bool roomChange) { RB_FORWARD(SyncOnFrame(roomChange), 1); }
int32_t RollbackSession::StartGame() { RB_FORWARD(StartGame(), 1); }
int32_t RollbackSession::Chat(const char* text, int32_t receiver) { RB_FORWARD(Chat(text, receiver), 1); }
int32_t RollbackSession::SetPrefs(const uint8_t* bytes, int32_t length) { RB_FORWARD(SetPrefs(bytes, length), 1); }
int32_t RollbackSession::SetPlayerPrefs(const uint8_t* bytes, int32_t length, int32_t player) {
  RB_FORWARD(SetPlayerPrefs(bytes, length, player), 1);
}
int32_t RollbackSession::GetConfirmedFrame() { RB_FORWARD(GetConfirmedFrame(), -1); }
#undef RB_FORWARD

int32_t RollbackSession::StartSinglePlayer(SessionListener* listener, bool manualStart, bool usePrefs) {
  // The session does not own the listener and passes the pointer on, so the listener must outlive
  // the backend.
  m_backend = std::make_unique<SinglePlayerBackend>(listener, manualStart, usePrefs);
  return kRbOk;
}

int32_t RollbackSession::StartSyncTest(SessionListener* listener, int32_t players, int32_t inputLength,
                                       bool manualStart, bool usePrefs) {
  m_backend = std::make_unique<SyncTestBackend>(listener, players, inputLength, manualStart, usePrefs);
  return kRbOk;
}

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------

RollbackModule& Rollback_Module() {
  static RollbackModule module = [] {
    RollbackModule m;
    // Makes rollback_event_param read as undefined before the first event, and lets the first
    // Rollback_SetEvent find no struct to unroot.
    m.eventParam.kind = kValueUndefined;
    m.apiHost = kDefaultApiHost;
    return m;
  }();
  return module;
}

bool Rollback_IsRunning() { return g_rollbackRunning; }
void Rollback_SetRunning(bool running) {
  // Leaving and resetting may both clear the flag. The early return makes the collision trees
  // change only on a real switch.
  if (running == g_rollbackRunning) return;
  g_rollbackRunning = running;
  // Managed instances leave the collision trees while the session runs, so
  // what a replayed frame collides with does not depend on the trees' history.
  if (running) {
    Collision_ExcludeManaged();
  } else {
    Collision_IncludeManaged();
  }
}
int32_t Rollback_ManagedLockDepth() { return g_lockDepth; }
const char* Rollback_ManagedLockReason() { return g_lockReason; }

void Rollback_SetEvent(int64_t id, RValue* param) {
  RollbackModule& m = M();
  m.eventId = id;
  // The parameter is already held, so only the id changes; going on would free the value that is
  // about to be stored.
  if (param == &m.eventParam) return;
  // The root is removed while eventParam still holds the object pointer, which must be done before
  // the free.
  if (RValue_GetKind(&m.eventParam) == kValueStruct && m.eventParam.obj != nullptr) GC_RemoveRoot(m.eventParam.obj);
  RValue_Free(&m.eventParam);
  m.eventParam = *param;
  // Ownership moved with the plain assignment above. Marking the caller's value undefined keeps a
  // later free on its side from releasing the struct a second time.
  param->kind = kValueUndefined;
  if (RValue_GetKind(&m.eventParam) == kValueStruct && m.eventParam.obj != nullptr) GC_AddRoot(m.eventParam.obj);
}

void Rollback_PerformEvent(int64_t id, RValue* param, int32_t subtype) {
  // Set before the event runs, so handlers reading rollback_event_id and rollback_event_param see
  // this event's values.
  Rollback_SetEvent(id, param);
  Event_PerformAll(kEventOther, subtype);
}

void Rollback_EventHook(const char*, ...) {}

void Rollback_ResetAll() {
  ResetModule();
  RollbackModule& m = M();
  // From here on come the settings ResetModule leaves alone; their values match the initialisers
  // in RollbackModule and have to be kept in step with them.
  m.waitUntil = 0;
  m.simulationRandom = RandomState{};
  m.manualStart = false;
  m.displayEvents = true;
  m.randomInput = true;
  m.lateJoinAllowed = false;
  m.inputFrameDelay = -1;
  m.extraLatency = 0;
  m.apiHost = kDefaultApiHost;
  // RollbackPlayers_Reset keeps the object index and the layer name across games, so a full reset
  // clears them separately.
  RollbackPlayers_State().objectIndex = -1;
  RollbackPlayers_State().layerName.clear();
  Rollback_SetRunning(false);
  // Must not run inside a ManagedLock scope: the destructor would then take the depth from 0 to
  // -1.
  g_lockDepth = 0;
  g_lockReason = "No error";
  Random_SetSeedLock(false);
}

// ---------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------

bool Rollback_AdvanceFrame() {
  RollbackModule& m = M();
  if (!m.session) return false;
  std::vector<uint8_t>& block = RollbackInputs_CurrentBlock();
  int32_t flags[kDisconnectFlags] = {};
  // The session writes the inputs of the frame into the current block, so they must be in place
  // before the copy and the update below. On failure nothing has been simulated and the counter
  // stays put.
  if (m.session->SynchronizeInput(block.data(), static_cast<int32_t>(block.size()), flags) != kRbOk) return false;
  RollbackInputs_CopyFrame();
  Run_CallUpdate();
  // The update may have called rollback_leave_game. The session still exists but is due for the
  // reset, so the frame is not counted.
  if (m.resetRequested) return false;
  if (Run_RoomChangePending()) {
    const int32_t target = g_PendingRoomChange.load();
    // A room change goes ahead only if the session accepts it for this frame. If refused, the
    // request is dropped and the counter is left alone: at frame 41 the game stays at 41 and runs
    // that frame again.
    if (m.session->SyncOnFrame(true) != kRbOk) {
      DebugConsole_Output("Failed sync_on_frame: %ld, skip changing rooms to %d and rerun the frame.\n",
                          static_cast<long>(m.currentFrame), target);
      g_PendingRoomChange.store(kRoomChangeNone);
      return false;
    }
    DebugConsole_Output("Success sync_on_frame: %ld, change room to %d.\n", static_cast<long>(m.currentFrame), target);
  }
  // Counted before the room is switched, so the start event in the new room already reads the new
  // number, 42 after frame 41.
  ++m.currentFrame;
  Run_SetCurrentFrame(static_cast<int32_t>(m.currentFrame));
  Run_SetConfirmedFrame(m.session->GetConfirmedFrame());
  if (Run_RoomChangePending()) {
    if (Run_ApplyPendingRoomChange()) return false;
    // The new room needs its own player objects. They are created before the start event so that
    // its handlers can find them; the event is sent with first_start false.
    State_CheckManagedReferences();
    RollbackPlayers_CreateAll();
    PerformStartEvent(false);
  }
  // The backend is told last, after the update and any room change, so it closes a frame whose
  // work is done.
  m.session->AdvanceFrame();
  return true;
}

void Rollback_FrameCallback(FrameState*) {
  RollbackModule& m = M();
  // Handled at the top of the frame, before the generator is swapped and while no session call is
  // on the stack, so the session can be destroyed here.
  if (m.resetRequested) {
    ResetModule();
    return;
  }
  if (!m.session) return;
  RandomState presentation{};
  EnterSimulation(&presentation);
  Run_BeginFrameWork();
  // Polled even while waiting, and before `running` is tested below, so a state change reported by
  // the poll takes effect in this same frame.
  m.session->Poll();
  bool simulate = true;
  if (m.waitUntil > 0) {
    // waitUntil is a point in time, not a duration. With 5000000 stored, a frame at 4900000
    // neither updates nor draws; the first one at 5000000 or later clears the wait and simulates
    // normally.
    if (Timing_Time() < m.waitUntil) {
      simulate = false;
    } else {
      m.waitUntil = 0;
    }
  }
  if (simulate) {
    Run_UpdateInput();
    if (!m.running) {
      // Instances are still updated before the start, but managed ones must not change yet. The
      // lock ends with this block, before drawing takes its own.
      ManagedLock lock("Managed object can't be changed before the game has started");
      Run_CallUpdate();
    } else {
      bool advance = true;
      if (!m.startEventSent) {
        // Set before the event runs, so the first start is sent once per game even if a handler
        // leads to an early way out.
        m.startEventSent = true;
        PerformStartEvent(true);
        // The start event asked for another room, so this frame does not advance. playersPending
        // stays true, and the player objects are not created in the room being left.
        if (Run_RoomChangePending()) advance = false;
      }
      if (advance && m.playersPending) {
        m.playersPending = false;
        State_CheckManagedReferences();
        // After a late join the objects are not created from here; the pending flag is cleared all
        // the same.
        if (!m.lateJoin) RollbackPlayers_CreateAll();
      }
      if (advance && m.session) {
        // Without a local player there is no input to hand in, so the frame advances directly.
        if (m.localPlayer == -1) {
          Rollback_AdvanceFrame();
        } else {
          const std::vector<uint8_t>& local = RollbackInputs_Sample();
          // If the session does not accept the input, the frame is not simulated, but drawing
          // still goes ahead.
          if (m.session->AddLocalInput(m.localPlayer, local.data(), static_cast<int32_t>(local.size())) == kRbOk) {
            Rollback_AdvanceFrame();
          }
        }
      }
    }
    // Must come before the draw, so that random numbers used for drawing come from the
    // presentation state and leave the simulation's sequence untouched.
    LeaveSimulation(presentation);
    {
      ManagedLock lock("Managed object can't be changed during the draw event");
      Run_Draw();
    }
  } else {
    LeaveSimulation(presentation);
  }
  // The presentation state is saved afresh here, which keeps what the draw consumed. Random
  // numbers used during collection then come from the simulation state.
  EnterSimulation(&presentation);
  Run_CollectGarbage();
  LeaveSimulation(presentation);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

void Rollback_RegisterBuiltins() {
  Function_Add("rollback_use_manual_start", F_UseManualStart, 0, 0);
  Function_Add("rollback_use_late_join", F_UseLateJoin, 0, 0);
  Function_Add("rollback_chat", F_Chat, 2, 0);
  // The player and preference built-ins are implemented in the player module; the rest are the
  // local functions above.
  Function_Add("rollback_use_player_prefs", F_RollbackUsePlayerPrefs, 1, 0);
  Function_Add("rollback_set_player_prefs", F_RollbackSetPlayerPrefs, 1, 0);
  Function_Add("rollback_get_player_prefs", F_RollbackGetPlayerPrefs, 1, 0);
  Function_Add("rollback_define_player", F_RollbackDefinePlayer, 1, 0);
  Function_Add("rollback_define_input", F_DefineInput, 1, 0);
  Function_Add("rollback_define_mock_input", F_DefineMockInput, 1, 0);
  Function_Add("rollback_define_input_frame_delay", F_DefineFrameDelay, 1, 0);
  Function_Add("rollback_define_extra_network_latency", F_DefineExtraLatency, 1, 0);
  Function_Add("rollback_create_game", F_CreateGame, 1, 0);
  Function_Add("rollback_join_game", F_JoinGame, 1, 0);
  Function_Add("rollback_start_game", F_StartGame, 1, 0);
  Function_Add("rollback_leave_game", F_LeaveGame, 1, 0);
  Function_Add("rollback_get_input", F_GetInput, 1, 0);
  Function_Add("rollback_get_info", F_RollbackGetInfo, 1, 0);
  Function_Add("rollback_use_random_input", F_UseRandomInput, 1, 0);
  Function_Add("rollback_display_events", F_DisplayEvents, 1, 0);
  Function_Add("rollback_sync_on_frame", F_SyncOnFrame, 1, 0);
}

void Rollback_RegisterVariables() {
  // Each variable is registered with a getter and a null in the next place, as scripts may read
  // but not write them.
  Variable_BuiltIn_Add("rollback_current_frame", GetCurrentFrame, nullptr, 0);
  Variable_BuiltIn_Add("rollback_confirmed_frame", GetConfirmedFrame, nullptr, 0);
  Variable_BuiltIn_Add("rollback_event_id", GetEventId, nullptr, 0);
  Variable_BuiltIn_Add("rollback_event_param", GetEventParam, nullptr, 0);
  Variable_BuiltIn_Add("rollback_game_running", GetGameRunning, nullptr, 0);
  Variable_BuiltIn_Add("rollback_api_server", GetApiServer, nullptr, 0);
}

int32_t Rollback_ValueToInt(const RValue* v) {
  const double d = RValue_ToReal(v);
  // Infinities end here as 0 along with NaN; only finite values saturate.
  if (!std::isfinite(d)) return 0;
  // The range is tested before the cast, because converting an out-of-range double to an integer
  // is undefined in C++. For example 3000000000 gives INT32_MAX, and -2.9 passes both tests and
  // truncates to -2.
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}
