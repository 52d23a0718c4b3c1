// Rollback backends: the engine-independent half of a rollback session. A
// backend keeps the players' input records, decides when the game starts and
// hands the synchronised inputs back every frame; it reaches the game only
// through a SessionListener. SinglePlayerBackend serves one local player;
// SyncTestBackend simulates every frame a second time from the state saved
// one frame before, with the same inputs, and reports a frame whose state
// differs (the way a game finds its non-deterministic code).
//
// Callers: the rollback session. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rollback/sync.h"

// Result codes of the backend operations.
constexpr int32_t kRbOk = 0;
constexpr int32_t kRbPlayerOutOfRange = 3;
constexpr int32_t kRbUnsupported = 5;
constexpr int32_t kRbNotRunning = 6;
constexpr int32_t kRbNotAllowed = 11;
constexpr int32_t kRbPrefsTooLong = 14;
constexpr int32_t kRbMaxPrefsBytes = 800;
constexpr int32_t kRbMaxChatBytes = 128;

// Session event codes the backends send.
constexpr int32_t kRbEventRunning = 1003;
constexpr int32_t kRbEventChat = 1013;
constexpr int32_t kRbEventPrefs = 1014;

// The record handed to SessionListener::OnEvent: the code, then two s32
// fields (bytes 4 and 8) and data (from byte 12). The two error events carry
// a NUL-terminated text from byte 5 (code 1011) or 4 (code 1012).
struct RollbackEvent {
  int32_t code = 0;
  int32_t first = 0;
  int32_t second = 0;
  uint8_t data[kRbMaxPrefsBytes + 4] = {};
};
static_assert(offsetof(RollbackEvent, first) == 4 && offsetof(RollbackEvent, data) == 12);

// Everything a backend and the saved-frame ring need of the game.
class SessionListener : public SyncStateListener {
 public:
  // Simulates one more frame (the sync test's re-simulation).
  virtual bool AdvanceFrame() = 0;
  virtual bool OnEvent(const RollbackEvent& event) = 0;
  // Writes a state to a log file named `name`.
  virtual bool LogState(const char* name, const uint8_t* bytes, size_t length) = 0;
  // Reports how two states differ.
  virtual bool CompareStates(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength) = 0;
};

// The player record AddPlayer takes: type 0 local, 1 remote; number from 1.
struct RollbackPlayer {
  int32_t type = 0;
  int32_t number = 1;
};

// The session's statistics record: what the last saved state held — the bytes
// of its instance section (the count included) and its number of instances.
struct RollbackStats {
  int32_t instanceBytes = 0;
  int32_t instanceCount = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual int32_t Poll() { return kRbOk; }
  virtual int32_t AddPlayer(const RollbackPlayer& player, int32_t* handle) = 0;
  virtual int32_t AddLocalInput(int32_t handle, const uint8_t* bytes, int32_t length) = 0;
  // Fills `bytes` with every player's record (players x input length) and
  // sets disconnectFlags[0].
  virtual int32_t SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* disconnectFlags) = 0;
  virtual int32_t AdvanceFrame() { return kRbOk; }
  virtual int32_t SetFrameDelay(int32_t) { return kRbUnsupported; }
  virtual int32_t SetRandomInput(bool) { return kRbUnsupported; }
  virtual int32_t SyncOnFrame(bool) { return kRbUnsupported; }
  virtual int32_t StartGame() { return kRbUnsupported; }
  virtual int32_t Chat(const char*, int32_t) { return kRbUnsupported; }
  virtual int32_t SetPlayerPrefs(const uint8_t*, int32_t, int32_t) { return kRbUnsupported; }
  virtual int32_t SetPrefs(const uint8_t*, int32_t) { return kRbUnsupported; }
  virtual int32_t SetExtraNetworkLatency(int32_t) { return kRbUnsupported; }
  virtual int32_t GetConfirmedFrame() { return -1; }
  // Asked after every poll; the local backends have nothing of their own to
  // add, so the record keeps what the saves wrote into it.
  virtual void GetStats(RollbackStats*) {}
};

class SinglePlayerBackend : public Backend {
 public:
  SinglePlayerBackend(SessionListener* listener, bool manualStart, bool usePrefs);
  int32_t Poll() override;
  int32_t AddPlayer(const RollbackPlayer& player, int32_t* handle) override;
  int32_t AddLocalInput(int32_t handle, const uint8_t* bytes, int32_t length) override;
  int32_t SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* disconnectFlags) override;
  int32_t AdvanceFrame() override;
  int32_t SyncOnFrame(bool) override { return kRbOk; }
  int32_t StartGame() override;
  int32_t Chat(const char* text, int32_t receiver) override;
  int32_t SetPrefs(const uint8_t* bytes, int32_t length) override;
  int32_t GetConfirmedFrame() override { return m_frame; }

 private:
  SessionListener* m_listener;
  bool m_running = false;
  int32_t m_frame = -1;
  uint8_t m_input[kGameInputMaxBytes] = {};
  bool m_manualStart;
  bool m_usePrefs;
  bool m_prefsSet = false;
  bool m_started = false;
};

class SyncTestBackend : public Backend {
 public:
  SyncTestBackend(SessionListener* listener, int32_t players, int32_t inputLength, bool manualStart, bool usePrefs);
  int32_t Poll() override;
  int32_t AddPlayer(const RollbackPlayer& player, int32_t* handle) override;
  int32_t AddLocalInput(int32_t handle, const uint8_t* bytes, int32_t length) override;
  int32_t SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* disconnectFlags) override;
  int32_t AdvanceFrame() override;
  int32_t SetRandomInput(bool on) override;
  int32_t SyncOnFrame(bool) override;
  int32_t StartGame() override;
  int32_t Chat(const char* text, int32_t receiver) override;
  int32_t SetPlayerPrefs(const uint8_t* bytes, int32_t length, int32_t player) override;
  int32_t SetPrefs(const uint8_t* bytes, int32_t length) override { return SetPlayerPrefs(bytes, length, 0); }
  int32_t GetConfirmedFrame() override;

  const Sync& Ring() const { return m_sync; }

 private:
  SessionListener* m_listener;
  Sync m_sync;
  int32_t m_players;
  int32_t m_inputLength;
  int32_t m_lastVerified = 0;
  int32_t m_syncFrame = -1;
  bool m_rollingBack = false;
  bool m_running = false;
  bool m_randomInput = true;
  bool m_manualStart;
  bool m_usePrefs;
  bool m_started = false;
  bool m_prefsSet = false;
  std::vector<GameInput> m_current;
  std::vector<GameInput> m_last;
  std::vector<GameInput> m_saved;
  int32_t m_savedFrame = 0;
  uint32_t m_savedChecksum = 0;
  std::vector<uint8_t> m_savedState;
};

// The source of the sync test's random inputs (null: the C library's rand()).
void Rollback_SetRandomSource(int (*source)());
// Stops in an attached debugger; without one the run goes on.
void Rollback_DebugBreak();
