// The rollback session: the one session object over a backend, the module
// state of a rollback game (its lifecycle from create to the reset), the
// game-facing rollback_* built-ins and read-only variables, and the frame
// routine that replaces the runner's frame work while a session exists.
//
// Session types: a sync test simulates every frame twice and compares the
// states; single player runs one local player without rollback. Online play
// has no transport in this system and is refused.
//
// While the game simulates, the random generator runs on a simulation state of
// its own under the seed lock; drawing sees a separate presentation state, so
// nothing the draw does can change the simulation.
//
// Callers: the built-in table, the runner's frame (through the frame
// callback), the session listener and the player module. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/rvalue.h"
#include "corelib/random.h"
#include "rollback/rollback_backend.h"

struct FrameState;

enum RollbackSessionType : int32_t {
  kRbSessionSinglePlayer = 0,
  kRbSessionSyncTest = 1,
  kRbSessionOnline = 2,
  kRbSessionNone = 3,
};

// Event type and subtypes the session delivers to every active instance.
constexpr int32_t kRbStartEventSubtype = 77;
constexpr int32_t kRbEventSubtype = 78;

class RollbackSession {
 public:
  int32_t Poll();
  int32_t AddPlayer(const RollbackPlayer& player, int32_t* handle);
  int32_t AddLocalInput(int32_t handle, const uint8_t* bytes, int32_t length);
  int32_t SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* disconnectFlags);
  int32_t AdvanceFrame();
  int32_t SetFrameDelay(int32_t frames);
  int32_t SetExtraNetworkLatency(int32_t ms);
  int32_t SetRandomInput(bool on);
  int32_t SyncOnFrame(bool roomChange);
  int32_t StartGame();
  int32_t Chat(const char* text, int32_t receiver);
  int32_t SetPrefs(const uint8_t* bytes, int32_t length);
  int32_t SetPlayerPrefs(const uint8_t* bytes, int32_t length, int32_t player);
  int32_t GetConfirmedFrame();
  int32_t StartSinglePlayer(SessionListener* listener, bool manualStart, bool usePrefs);
  int32_t StartSyncTest(SessionListener* listener, int32_t players, int32_t inputLength, bool manualStart,
                        bool usePrefs);
  Backend* GetBackend() { return m_backend.get(); }
  // Filled by every save of the game state and offered to the backend after
  // every poll.
  RollbackStats& Stats() { return m_stats; }

 private:
  std::unique_ptr<Backend> m_backend;
  RollbackStats m_stats;
};

// The module state. Fields marked (reset) return to their start values when a
// game is left; the others are settings that outlive a game.
struct RollbackModule {
  std::unique_ptr<RollbackSession> session;
  int32_t type = kRbSessionNone;  // (reset)
  bool created = false;           // (reset) a create or join was called
  bool running = false;           // (reset) the backend reported the game running
  bool resetRequested = false;    // (reset)
  bool connected = false;         // (reset)
  bool lateJoin = false;          // (reset)
  bool startEventSent = false;    // (reset)
  bool playersPending = true;     // (reset)
  int32_t players = 0;            // (reset)
  int32_t localPlayer = -1;       // (reset)
  uint64_t currentFrame = 0;      // (reset)
  int64_t eventId = 0;            // (reset)
  RValue eventParam{};            // (reset) undefined, or a struct kept as a root
  int64_t waitUntil = 0;          // microseconds of Timing_Time; 0: no wait
  RandomState simulationRandom{};
  uint32_t seed = 0;              // (reset)
  bool manualStart = false;
  bool displayEvents = true;
  bool randomInput = true;
  bool lateJoinAllowed = false;
  int32_t inputFrameDelay = -1;
  int32_t extraLatency = 0;
  std::string apiHost;
};
RollbackModule& Rollback_Module();

// The engine-wide flag other subsystems test: set by create and join, cleared
// by leave and by the game-ended event.
bool Rollback_IsRunning();
void Rollback_SetRunning(bool running);

// The managed-object lock: while held, managed instances may not be written or
// destroyed; the reason names the stage that holds it.
int32_t Rollback_ManagedLockDepth();
const char* Rollback_ManagedLockReason();

// The struct of the last session event (taken over, kept alive while held).
void Rollback_SetEvent(int64_t id, RValue* param);
// A script number as an int32: truncated, saturated at the ends, NaN as 0.
int32_t Rollback_ValueToInt(const RValue* v);
// Runs the rollback event (type 7, `subtype`) on every active instance with
// the event id and parameter set first.
void Rollback_PerformEvent(int64_t id, RValue* param, int32_t subtype);

// A frame of the simulation: synchronised inputs, the update stage, a pending
// room change, the frame counter. False when the frame did not advance.
bool Rollback_AdvanceFrame();
// Takes over the runner's frame work while a session exists.
void Rollback_FrameCallback(FrameState* state);

// The on-screen event hook (this system shows nothing; kept for its callers).
void Rollback_EventHook(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Returns the module to its state at program start (tests).
void Rollback_ResetAll();

void Rollback_RegisterBuiltins();
void Rollback_RegisterVariables();
