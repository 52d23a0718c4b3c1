// The single-player and sync-test backends against a small fake game whose
// state is one number; a drifting variant changes its state on the second
// simulation of a frame, as non-deterministic game code would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rollback/rollback_backend.h"

namespace {

// Calls run both ways between this listener and the backend: Simulate asks the backend for inputs
// and ends the frame there, while the backend calls back to save, load and run frames again.
// backend must therefore be set before Frame is called; tests that only look at result codes or
// events leave it null.
class FakeGame : public SessionListener {
 public:
  Backend* backend = nullptr;
  int32_t players = 1;
  int32_t inputLength = 1;
  uint64_t value = 0;       // the game state
  bool drift = false;       // change the state on re-simulations
  // Counted from 0, so -1 matches no call.
  int32_t failSaveAt = -1;  // the SaveState call that fails
  int32_t saves = 0, loads = 0, resimulations = 0;
  std::vector<RollbackEvent> events;
  std::vector<std::string> logged;
  int32_t compares = 0;
  std::vector<std::vector<uint8_t>> handedOut;  // every frame's synchronised inputs

  bool SaveState(SavedState* out) override {
    // The counter moves on even when the call fails, so just one save fails. Setting failSaveAt to
    // the current saves picks the next call.
    if (saves++ == failSaveAt) return false;
    out->blob.resize(sizeof(value));
    std::memcpy(out->blob.data(), &value, sizeof(value));
    return true;
  }
  bool LoadState(const SavedState& state) override {
    ++loads;
    std::memcpy(&value, state.blob.data(), sizeof(value));
    return true;
  }
  // Called by the backend to run a frame again, and counted apart from the first runs, which go
  // through Frame.
  bool AdvanceFrame() override {
    ++resimulations;
    Simulate(true);
    return true;
  }
  bool OnEvent(const RollbackEvent& event) override {
    events.push_back(event);
    return true;
  }
  bool LogState(const char* name, const uint8_t*, size_t length) override {
    logged.push_back(std::string(name) + ":" + std::to_string(length));
    return false;
  }
  bool CompareStates(const uint8_t*, size_t, const uint8_t*, size_t) override {
    ++compares;
    return true;
  }

  // One frame of the game: the local input, the synchronised inputs, a step.
  void Frame(uint8_t local) {
    // Poll comes first because it lets an automatic start take place; input added before the
    // session runs is refused with 6.
    backend->Poll();
    backend->AddLocalInput(0, &local, 1);
    Simulate(false);
  }
  void Simulate(bool again) {
    std::vector<uint8_t> inputs(static_cast<size_t>(players * inputLength));
    // Only the first entry starts at -1, so finding 0 there afterwards proves that the backend
    // wrote it.
    int32_t flags[4] = {-1};
    backend->SynchronizeInput(inputs.data(), static_cast<int32_t>(inputs.size()), flags);
    EXPECT_EQ(flags[0], 0);
    // Repeated runs are left out, so handedOut has one entry per frame and can be indexed by
    // frame.
    if (!again) handedOut.push_back(inputs);
    // The result depends on the order of the inputs, and the + 1 makes even a zero input change
    // it. From 0, inputs 3 and 0x40 give 4 and then 4 * 31 + 65 = 189.
    for (uint8_t b : inputs) value = value * 31 + b + 1;
    if (again && drift) value += 1;
    // Reached on repeated runs too, so the backend gets one call per run rather than one per
    // frame.
    backend->AdvanceFrame();
  }
};

TEST(RollbackBackendTest, ResultCodes) {
  FakeGame game;
  SinglePlayerBackend single(&game, false, false);
  SyncTestBackend sync(&game, 2, 1, false, false);
  int32_t handle = -7;
  const uint8_t byte = 1;
  struct Case {
    const char* name;
    int32_t got;
    int32_t expected;
  };
  // The calls run in the order listed while the table is filled, before a player has been added to
  // either backend. The sync backend is made for two players, so numbers 0 and 3 lie just outside
  // its range.
  const Case cases[] = {
      {"single: player 2", single.AddPlayer({0, 2}, &handle), 3},
      {"single: input before running", single.AddLocalInput(0, &byte, 1), 6},
      {"single: random input", single.SetRandomInput(true), 5},
      {"single: player prefs", single.SetPlayerPrefs(&byte, 1, 0), 5},
      {"single: prefs not in use", single.SetPrefs(&byte, 1), 11},
      {"single: frame delay", single.SetFrameDelay(2), 5},
      {"sync: player 0", sync.AddPlayer({0, 0}, &handle), 3},
      {"sync: player 3 of 2", sync.AddPlayer({0, 3}, &handle), 3},
      {"sync: input before running", sync.AddLocalInput(0, &byte, 1), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // Players are numbered from 1 and handles from 0, so player 2 gets handle 1.
  EXPECT_EQ(sync.AddPlayer({1, 2}, &handle), 0);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(single.AddPlayer({0, 1}, &handle), 0);
  EXPECT_EQ(handle, 0);
  // No frame has run yet; the two backends differ here, the sync test giving 0 and single player
  // -1.
  EXPECT_EQ(sync.GetConfirmedFrame(), 0);
  EXPECT_EQ(single.GetConfirmedFrame(), -1);
}

TEST(RollbackBackendTest, ManualStartAndPreferencesHoldTheStartBack) {
  for (bool syncTest : {false, true}) {
    // Both backends share this listener, but only the one chosen as b is driven, so the events
    // counted below come from it alone.
    FakeGame game;
    SinglePlayerBackend single(&game, true, true);
    SyncTestBackend sync(&game, 2, 1, true, true);
    Backend& b = syncTest ? static_cast<Backend&>(sync) : single;
    b.Poll();
    EXPECT_TRUE(game.events.empty());
    EXPECT_EQ(b.StartGame(), 11) << syncTest;  // preferences first
    // One byte over the 800 accepted. The refused call must raise no event, so a single event
    // follows the two attempts.
    std::vector<uint8_t> prefs(801, 7);
    EXPECT_EQ(b.SetPrefs(prefs.data(), 801), 14);
    EXPECT_EQ(b.SetPrefs(prefs.data(), 800), 0);
    ASSERT_EQ(game.events.size(), 1u);
    EXPECT_EQ(game.events[0].code, 1014);
    EXPECT_EQ(game.events[0].first, 0);
    EXPECT_EQ(game.events[0].second, 800);
    EXPECT_EQ(game.events[0].data[799], 7);
    b.Poll();
    EXPECT_EQ(game.events.size(), 1u);  // not started yet
    EXPECT_EQ(b.StartGame(), 0);
    // Polled twice to show that the start is reported once.
    b.Poll();
    b.Poll();
    ASSERT_EQ(game.events.size(), 2u);
    EXPECT_EQ(game.events[1].code, 1003);
    EXPECT_EQ(b.SetPrefs(prefs.data(), 4), 11);  // running
    // Longer than a chat message can be: the text arrives cut to 128 characters, still followed by
    // a terminator, as the comparison reads it as a C string.
    const std::string longText(200, 'h');
    EXPECT_EQ(b.Chat(longText.c_str(), -1), 0);
    ASSERT_EQ(game.events.size(), 3u);
    EXPECT_EQ(game.events[2].code, 1013);
    EXPECT_EQ(game.events[2].second, -1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(game.events[2].data)), std::string(128, 'h'));
  }
  // Manual start alone needs no preferences.
  FakeGame game;
  SinglePlayerBackend manual(&game, true, false);
  manual.Poll();
  EXPECT_TRUE(game.events.empty());
  EXPECT_EQ(manual.StartGame(), 0);
  manual.Poll();
  EXPECT_EQ(game.events.size(), 1u);
}

TEST(RollbackBackendTest, SinglePlayerHandsBackItsInputOncePerFrame) {
  FakeGame game;
  SinglePlayerBackend b(&game, false, false);
  game.backend = &b;
  game.Frame(0x05);
  // 0x05 and 0x02 share no bits, so a leftover merged into this frame would show up as 0x07.
  game.Frame(0x02);
  ASSERT_EQ(game.handedOut.size(), 2u);
  EXPECT_EQ(game.handedOut[0][0], 0x05);
  EXPECT_EQ(game.handedOut[1][0], 0x02);  // cleared by the frame advance
  EXPECT_EQ(b.GetConfirmedFrame(), 1);
  EXPECT_EQ(game.resimulations, 0);
}

int g_nextRandom = 0;
// Starts at 0x40, above the local inputs used below (0 to 28), so a value in the wrong player's
// place is easy to tell.
int CountingRandom() { return 0x40 + g_nextRandom++; }

TEST(RollbackBackendTest, SyncTestResimulatesEveryFrameButTheFirst) {
  for (bool randomInput : {true, false}) {
    FakeGame game;
    game.players = 2;
    SyncTestBackend b(&game, 2, 1, false, false);
    game.backend = &b;
    // Random input is on by default, so only the other case has to set it. Player 2 then gets 0
    // throughout.
    if (!randomInput) { EXPECT_EQ(b.SetRandomInput(false), 0); }
    g_nextRandom = 0;
    Rollback_SetRandomSource(CountingRandom);
    // Mismatches are reported on stderr, so an empty capture means that the repeated frames
    // matched.
    testing::internal::CaptureStderr();
    game.Frame(0x03);
    EXPECT_EQ(b.GetConfirmedFrame(), 0);
    EXPECT_EQ(game.resimulations, 0);  // the first frame is not compared
    // The first frame came before this loop, so frame index n gets input n - 1: handedOut[5] holds
    // 4.
    for (int k = 0; k < 29; ++k) game.Frame(static_cast<uint8_t>(k));
    const std::string err = testing::internal::GetCapturedStderr();
    Rollback_SetRandomSource(nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(game.resimulations, 29);
    EXPECT_EQ(game.loads, 29);
    EXPECT_EQ(b.Ring().CurrentFrame(), 30);
    EXPECT_EQ(b.GetConfirmedFrame(), 29);
    ASSERT_EQ(game.handedOut.size(), 30u);
    EXPECT_EQ(game.handedOut[0][0], 0x03);
    EXPECT_EQ(game.handedOut[5][0], 4);
    EXPECT_EQ(game.handedOut[0][1], randomInput ? 0x40 : 0);
    // Index 29 holds the 30th value drawn, so one is drawn per frame and repeated runs reuse the
    // stored input.
    EXPECT_EQ(game.handedOut[29][1], randomInput ? 0x40 + 29 : 0);
    EXPECT_TRUE(game.logged.empty());
    // A buffer that holds one player's record gets only that one.
    std::vector<uint8_t> shortBuffer = {0xEE, 0xEE};
    int32_t flags = -1;
    EXPECT_EQ(b.SynchronizeInput(shortBuffer.data(), 1, &flags), 0);
    EXPECT_EQ(shortBuffer[1], 0xEE);
  }
}

TEST(RollbackBackendTest, SyncTestReportsADriftingFrameAndGoesOn) {
  FakeGame game;
  SyncTestBackend b(&game, 1, 1, false, false);
  game.backend = &b;
  game.Frame(1);
  testing::internal::CaptureStderr();
  game.Frame(1);
  // On for this one frame only: its second run adds 1 to the state, so the checksums differ, while
  // the next frame must match again.
  game.drift = true;
  game.Frame(1);  // frame 3 drifts on its second run
  game.drift = false;
  game.Frame(1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Checksum for frame 2 "), std::string::npos) << err;
  const size_t at = err.find("Checksum for frame 3 does not match saved (");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("Checksum", at + 1), std::string::npos) << err;  // only frame 3
  EXPECT_EQ(err.find("Frame number"), std::string::npos) << err;
  // Both versions of the state are logged, each 8 bytes long, the size of value.
  EXPECT_EQ(game.logged, (std::vector<std::string>{"state-original.log:8", "state-rollback.log:8"}));
  EXPECT_EQ(game.compares, 1);
  EXPECT_EQ(b.Ring().CurrentFrame(), 4);  // the run went on
}

TEST(RollbackBackendTest, SyncOnFrameAndFailedSavesSkipTheCheck) {
  FakeGame game;
  SyncTestBackend b(&game, 1, 1, false, false);
  game.backend = &b;
  for (int k = 0; k < 3; ++k) game.Frame(0);
  // Three frames give two repeats, since the first is not compared.
  EXPECT_EQ(game.resimulations, 2);
  b.SyncOnFrame(true);  // this frame and the next are not compared
  game.Frame(0);
  game.Frame(0);
  EXPECT_EQ(game.resimulations, 2);
  game.Frame(0);
  EXPECT_EQ(game.resimulations, 3);
  // A frame whose state could not be saved is skipped, and so is the one
  // that would start from it; then checking resumes.
  game.failSaveAt = game.saves;
  testing::internal::CaptureStderr();
  // The save made to fail falls within these two frames, so the count stays at 3 until the third
  // frame brings it to 4.
  game.Frame(0);
  game.Frame(0);
  EXPECT_EQ(game.resimulations, 3);
  game.Frame(0);
  EXPECT_EQ(game.resimulations, 4);
  // Skipping a check is silent; only a real mismatch may print.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
