// The session listener: everything a backend and the saved-frame ring need of
// the game. It saves and loads the game state through the state stream, logs
// and compares states for the sync test, simulates a frame again, and turns
// the session's events into module state and the rollback script event
// (type 7, subtype 78).
//
// Callers: the backends and the saved-frame ring, through the one listener
// that Rollback_Listener returns. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rollback/rollback_backend.h"

// Session event codes of the full set (the backends of this system send only
// 1003, 1013 and 1014; the others come from an online backend).
constexpr int32_t kRbEventConnected = 1000;
constexpr int32_t kRbEventSynchronizing = 1001;
constexpr int32_t kRbEventSynchronized = 1002;
constexpr int32_t kRbEventDisconnected = 1004;
constexpr int32_t kRbEventTimeSync = 1005;
constexpr int32_t kRbEventInterrupted = 1006;
constexpr int32_t kRbEventResumed = 1007;
constexpr int32_t kRbEventGameFull = 1008;
constexpr int32_t kRbEventServerAssign = 1009;
constexpr int32_t kRbEventVersion = 1010;
constexpr int32_t kRbEventProtocol = 1011;
constexpr int32_t kRbEventGameEnded = 1012;
constexpr int32_t kRbEventLatency = 1015;
constexpr int32_t kRbEventPlayerJoined = 1016;

class VDSessionListener : public SessionListener {
 public:
  bool SaveState(SavedState* out) override;
  bool LoadState(const SavedState& state) override;
  bool AdvanceFrame() override;
  bool OnEvent(const RollbackEvent& event) override;
  // Prints the state (summary and bytes); always false.
  bool LogState(const char* name, const uint8_t* bytes, size_t length) override;
  // Prints the desync diff of the two states; always true.
  bool CompareStates(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength) override;
  // True while the game runs, else when every mapped player's avatar is ready.
  bool IsReady();
};

VDSessionListener* Rollback_Listener();

// The summary LogState prints before the bytes: frame, room, size, the
// instances, the input block and the random state.
void Rollback_PrintStateSummary(const uint8_t* bytes, size_t length);
