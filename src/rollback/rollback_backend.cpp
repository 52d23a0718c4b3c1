// The single-player and sync-test backends.
#include "rollback/rollback_backend.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "rollback/rollback_log.h"

namespace {

// Implements two local backends that collect input, announce the start of the game and hand each
// frame's input back. Per frame, AddLocalInput merges bits into a pending record, SynchronizeInput
// copies it out and AdvanceFrame clears it; Poll must have sent the running event before input is
// accepted. The sync test's AdvanceFrame also loads an earlier state and runs the listener's
// AdvanceFrame, and m_rollingBack makes the calls that come back from there use the recorded
// input. Both backends share the chat and preferences event builders.
int (*g_randomSource)() = nullptr;

int NextRandom() { return g_randomSource != nullptr ? g_randomSource() : std::rand(); }

// Whether a debugger traces this process (procfs "TracerPid:" not 0).
bool TracerAttached() {
  // If the file cannot be opened, the first getline fails and the answer is false.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset 10 is the length of "TracerPid:"; atol skips the whitespace that follows it.
    if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
  }
  return false;
}

RollbackEvent ChatEvent(const char* text, int32_t receiver) {
  RollbackEvent event;
  event.code = kRbEventChat;
  event.first = 0;
  event.second = receiver;
  // The copy stops at 128 bytes, so the terminator lands at data[128] at the latest.
  const size_t n = text == nullptr ? 0 : strnlen(text, kRbMaxChatBytes);
  if (n > 0) std::memcpy(event.data, text, n);
  event.data[n] = 0;
  return event;
}

// Does not check the upper bound of length; both callers limit it to kRbMaxPrefsBytes first.
RollbackEvent PrefsEvent(const uint8_t* bytes, int32_t length, int32_t player) {
  RollbackEvent event;
  event.code = kRbEventPrefs;
  event.first = player;
  event.second = length;
  if (length > 0 && bytes != nullptr) std::memcpy(event.data, bytes, static_cast<size_t>(length));
  return event;
}

}  // namespace

void Rollback_SetRandomSource(int (*source)()) { g_randomSource = source; }

void Rollback_DebugBreak() {
  // Without a debugger to catch it, SIGTRAP would by default end the process.
  if (TracerAttached()) std::raise(SIGTRAP);
}

// ---------------------------------------------------------------------------
// Single player
// ---------------------------------------------------------------------------

SinglePlayerBackend::SinglePlayerBackend(SessionListener* listener, bool manualStart, bool usePrefs)
    : m_listener(listener), m_manualStart(manualStart), m_usePrefs(usePrefs) {}

int32_t SinglePlayerBackend::Poll() {
  // With neither manual start nor preferences the first poll starts the game; otherwise it waits
  // for StartGame.
  if (!m_running && ((!m_manualStart && !m_usePrefs) || m_started)) {
    RollbackEvent event;
    event.code = kRbEventRunning;
    // The handler runs while m_running is still false, so input added from inside it is refused.
    m_listener->OnEvent(event);
    m_running = true;
  }
  return kRbOk;
}

int32_t SinglePlayerBackend::AddPlayer(const RollbackPlayer& player, int32_t* handle) {
  if (player.number != 1) return kRbPlayerOutOfRange;
  *handle = 0;
  return kRbOk;
}

int32_t SinglePlayerBackend::AddLocalInput(int32_t, const uint8_t* bytes, int32_t length) {
  if (!m_running) return kRbNotRunning;
  const int32_t n = std::clamp(length, 0, kGameInputMaxBytes);
  // Bits are merged, so several calls in one frame add up: 0x01 and then 0x04 leave 0x05.
  for (int32_t k = 0; k < n; ++k) m_input[k] |= bytes[k];
  return kRbOk;
}

int32_t SinglePlayerBackend::SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* disconnectFlags) {
  const int32_t n = std::clamp(length, 0, kGameInputMaxBytes);
  if (n > 0) std::memcpy(bytes, m_input, static_cast<size_t>(n));
  if (disconnectFlags != nullptr) disconnectFlags[0] = 0;
  return kRbOk;
}

int32_t SinglePlayerBackend::AdvanceFrame() {
  // Counting starts at -1, so the first advance makes frame 0 the confirmed one.
  ++m_frame;
  std::memset(m_input, 0, sizeof(m_input));
  return kRbOk;
}

int32_t SinglePlayerBackend::StartGame() {
  // When preferences are in use they must have been accepted first. The running event itself
  // follows on the next Poll.
  if (m_usePrefs && !m_prefsSet) return kRbNotAllowed;
  m_started = true;
  return kRbOk;
}

int32_t SinglePlayerBackend::Chat(const char* text, int32_t receiver) {
  m_listener->OnEvent(ChatEvent(text, receiver));
  return kRbOk;
}

int32_t SinglePlayerBackend::SetPrefs(const uint8_t* bytes, int32_t length) {
  if (!m_usePrefs || m_running) return kRbNotAllowed;
  if (length < 0 || length > kRbMaxPrefsBytes) return kRbPrefsTooLong;
  m_listener->OnEvent(PrefsEvent(bytes, length, 0));
  m_prefsSet = true;
  return kRbOk;
}

// ---------------------------------------------------------------------------
// Sync test
// ---------------------------------------------------------------------------

SyncTestBackend::SyncTestBackend(SessionListener* listener, int32_t players, int32_t inputLength, bool manualStart,
                                 bool usePrefs)
    : m_listener(listener),
      m_players(std::max(players, 0)),
      m_inputLength(std::clamp(inputLength, 0, kGameInputMaxBytes)),
      m_manualStart(manualStart),
      m_usePrefs(usePrefs),
      m_current(static_cast<size_t>(m_players)),
      m_last(static_cast<size_t>(m_players)),
      m_saved(static_cast<size_t>(m_players)) {
  // The input vectors are sized from m_players, which works because the class declares m_players
  // before them and members are initialised in declaration order.
  m_sync.Init(listener, 8, 0, 0);
}

int32_t SyncTestBackend::Poll() {
  if (!m_running && ((!m_manualStart && !m_usePrefs) || m_started)) {
    RollbackEvent event;
    event.code = kRbEventRunning;
    m_listener->OnEvent(event);
    m_running = true;
  }
  return kRbOk;
}

int32_t SyncTestBackend::AddPlayer(const RollbackPlayer& player, int32_t* handle) {
  // Numbers count from 1 and handles from 0, so player 2 gets handle 1.
  if (player.number < 1 || player.number > m_players) return kRbPlayerOutOfRange;
  *handle = player.number - 1;
  return kRbOk;
}

int32_t SyncTestBackend::AddLocalInput(int32_t handle, const uint8_t* bytes, int32_t length) {
  if (!m_running) return kRbNotRunning;
  if (handle < 0 || handle >= m_players) return kRbPlayerOutOfRange;
  const int32_t n = std::clamp(length, 0, kGameInputMaxBytes);
  uint8_t* bits = m_current[static_cast<size_t>(handle)].bits;
  // Input added during the second pass also lands here, but that pass reads m_saved, so it does
  // not change the replay.
  for (int32_t k = 0; k < n; ++k) bits[k] |= bytes[k];
  return kRbOk;
}

int32_t SyncTestBackend::SynchronizeInput(uint8_t* bytes, int32_t length, int32_t* disconnectFlags) {
  const std::vector<GameInput>* source = &m_saved;
  if (!m_rollingBack) {
    // The first check needs a starting state, so frame 0 is saved before anything is simulated.
    if (m_sync.CurrentFrame() == 0) m_sync.SaveCurrentFrame();
    // Player 0 keeps its real input. For the others the random bytes replace whatever
    // AddLocalInput merged in.
    if (m_randomInput && m_players > 1) {
      for (int32_t p = 1; p < m_players; ++p) {
        uint8_t* bits = m_current[static_cast<size_t>(p)].bits;
        for (int32_t k = 0; k < m_inputLength; ++k) bits[k] = static_cast<uint8_t>(NextRandom());
      }
    }
    source = &m_current;
  }
  // Remembers what this frame was fed; AdvanceFrame copies it to m_saved for the replay.
  m_last = *source;
  // Every player's record, as far as the caller's buffer holds them.
  const int32_t fits = m_inputLength == 0 ? 0 : std::max(length, 0) / m_inputLength;
  for (int32_t p = 0; p < std::min(m_players, fits); ++p) {
    std::memcpy(bytes + static_cast<size_t>(p) * static_cast<size_t>(m_inputLength), m_last[static_cast<size_t>(p)].bits,
                static_cast<size_t>(m_inputLength));
  }
  if (disconnectFlags != nullptr) disconnectFlags[0] = 0;
  return kRbOk;
}

int32_t SyncTestBackend::AdvanceFrame() {
  const int32_t before = m_sync.CurrentFrame();
  m_sync.IncrementFrame();
  for (GameInput& input : m_current) std::memset(input.bits, 0, sizeof(input.bits));
  // The replayed frame ends here; going on would check the check and recurse.
  if (m_rollingBack) return kRbOk;

  const int32_t frame = m_sync.CurrentFrame();
  const Sync::SavedFrame& newest = m_sync.GetNewestSlot();
  m_savedFrame = frame;
  m_saved = m_last;
  // Copied rather than referenced, because the second pass saves the same frame again and these
  // values must survive it.
  m_savedState = newest.state.blob;
  m_savedChecksum = newest.checksum;

  // m_syncFrame starts at -1, so the advance from frame 0 to 1 is accepted unchecked. After
  // SyncOnFrame at frame 20, the advances from 20 and 21 are accepted in the same way.
  if (before == m_syncFrame || before == m_syncFrame + 1) {
    m_lastVerified = frame;
    return kRbOk;
  }
  if (m_lastVerified >= frame) return kRbOk;
  // A frame whose state could not be saved (or whose start could not) cannot
  // be checked; the check goes on from this frame.
  if (!newest.valid || m_sync.Find(m_lastVerified) == nullptr) {
    Rollback_Log("Sync test skips frame %d: its state was not saved.\n", frame);
    m_lastVerified = frame;
    return kRbOk;
  }

  m_sync.LoadFrame(m_lastVerified);
  // Must be set before the listener simulates, or SynchronizeInput would feed it m_current, which
  // was cleared above. With m_lastVerified 4 and frame 5, state 4 is loaded and one frame is
  // replayed with m_saved.
  m_rollingBack = true;
  m_listener->AdvanceFrame();

  // Differs when the listener did not advance exactly one frame. The mismatch is reported and the
  // run goes on.
  if (m_sync.CurrentFrame() != m_savedFrame) {
    std::cerr << "Frame number " << m_sync.CurrentFrame() << " does not match saved frame number " << m_savedFrame
              << std::endl;
    Rollback_DebugBreak();
  }
  const Sync::SavedFrame& again = m_sync.GetNewestSlot();
  // The checksums decide; the two state blobs serve only to show where the results differ.
  if (again.checksum != m_savedChecksum) {
    m_listener->LogState("state-original.log", m_savedState.data(), m_savedState.size());
    m_listener->LogState("state-rollback.log", again.state.blob.data(), again.state.blob.size());
    m_listener->CompareStates(m_savedState.data(), m_savedState.size(), again.state.blob.data(),
                              again.state.blob.size());
    std::cerr << "Checksum for frame " << frame << " does not match saved (" << again.checksum
              << " != " << m_savedChecksum << ")" << std::endl;
    Rollback_DebugBreak();
  }
  m_lastVerified = frame;
  m_rollingBack = false;
  return kRbOk;
}

int32_t SyncTestBackend::SetRandomInput(bool on) {
  m_randomInput = on;
  return kRbOk;
}

int32_t SyncTestBackend::SyncOnFrame(bool) {
  m_syncFrame = m_sync.CurrentFrame();
  return kRbOk;
}

int32_t SyncTestBackend::StartGame() {
  if (m_usePrefs && !m_prefsSet) return kRbNotAllowed;
  m_started = true;
  return kRbOk;
}

int32_t SyncTestBackend::Chat(const char* text, int32_t receiver) {
  m_listener->OnEvent(ChatEvent(text, receiver));
  return kRbOk;
}

int32_t SyncTestBackend::SetPlayerPrefs(const uint8_t* bytes, int32_t length, int32_t player) {
  if (!m_usePrefs || m_running) return kRbNotAllowed;
  if (length < 0 || length > kRbMaxPrefsBytes) return kRbPrefsTooLong;
  m_listener->OnEvent(PrefsEvent(bytes, length, player));
  // One accepted call, for whichever player, is enough to let StartGame through.
  m_prefsSet = true;
  return kRbOk;
}

int32_t SyncTestBackend::GetConfirmedFrame() {
  // At frame 7 this gives 6 in normal running and 7 during the replay; at frame 0 the clamp gives
  // 0 instead of -1.
  return std::max(0, m_sync.CurrentFrame() - (m_rollingBack ? 0 : 1));
}
