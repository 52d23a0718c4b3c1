// The saved-frame ring, its checksum, the input record and the rollback log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rollback/rollback_log.h"
#include "rollback/sync.h"

namespace {

// ---------------------------------------------------------------------------
// Checksum
// ---------------------------------------------------------------------------

// The checksum written out again from its definition, with 64-bit sums cut to
// signed 32 bits after every step.
uint32_t ReferenceChecksum(const std::vector<uint8_t>& bytes) {
  // Conversion through uint32_t wraps a sum into the signed 32-bit range: 0x80000000 comes back as
  // -2147483648.
  auto cut = [](int64_t v) { return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))); };
  // Adds the high part back onto the low 16 bits, so 0x2625F becomes 0x625F + 2 = 0x6261. The sums
  // can be negative here, and the shift then carries the sign into the result.
  auto fold = [&](int64_t s) { return cut((s & 0xFFFF) + (s >> 16)); };
  int64_t s1 = 0xFFFF, s2 = 0xFFFF;
  const size_t words = bytes.size() / 2;
  // Folding happens once per block of 360 words (720 bytes), not after each word; the last block
  // may be shorter.
  for (size_t start = 0; start < words; start += 360) {
    for (size_t w = start; w < words && w < start + 360; ++w) {
      // Words are low byte first and signed, so the bytes FF FF add -1 rather than 65535.
      const int64_t word = static_cast<int16_t>(bytes[2 * w] | (bytes[2 * w + 1] << 8));
      s1 = cut(s1 + word);
      s2 = cut(s2 + s1);
    }
    s1 = fold(s1);
    s2 = fold(s2);
  }
  // An odd last byte is added unsigned, as a value from 0 to 255, after the block folds and before
  // the final one.
  if (bytes.size() % 2 == 1) {
    s1 = cut(s1 + bytes.back());
    s2 = cut(s2 + s1);
  }
  s1 = fold(s1);
  s2 = fold(s2);
  return static_cast<uint32_t>((static_cast<uint64_t>(s2) << 16) | static_cast<uint32_t>(s1));
}

// For "abc" the word 0x6261 leaves both sums at 0x6261 after the fold; 'c' (0x63) makes s1 0x62C4
// and s2 0xC525, giving 0xC52562C4. With no bytes both sums keep their start value 0xFFFF.
TEST(RollbackChecksumTest, KnownValues) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{{{}, 0xFFFFFFFFu}, {{'a', 'b', 'c'}, 0xC52562C4u}, {{0xFF, 0xFF}, 0xFFFEFFFEu}}) {
    EXPECT_EQ(Rollback_Checksum(c.bytes.data(), c.bytes.size()), c.expected) << c.bytes.size();
  }
}

TEST(RollbackChecksumTest, MatchesTheDefinitionOnRandomBlocks) {
  std::mt19937 random(1234);
  // The lengths sit on both sides of the 720-byte block edge, with and without an odd last byte.
  for (size_t length : {1u, 2u, 719u, 720u, 721u, 1441u, 1443u, 4097u, 100001u}) {
    for (int fill : {0, 1, 2}) {
      std::vector<uint8_t> bytes(length);
      // The fixed seed makes the random fill repeatable. A fill of 0x80 gives words of -32640,
      // which take s2 to about -2.1 billion within one full block, close to the signed 32-bit
      // limit.
      for (uint8_t& b : bytes) b = fill == 0 ? uint8_t(random()) : fill == 1 ? 0xFF : 0x80;
      EXPECT_EQ(Rollback_Checksum(bytes.data(), bytes.size()), ReferenceChecksum(bytes)) << length << " " << fill;
    }
  }
}

// ---------------------------------------------------------------------------
// Ring
// ---------------------------------------------------------------------------

// Saves a blob naming the frame; fails for the frames it is told to.
class FakeListener : public SyncStateListener {
 public:
  int32_t frame = 0;
  // Frames count up from 0, so -1 matches none of them and every save succeeds.
  int32_t failAt = -1;
  std::vector<int32_t> loaded;
  bool SaveState(SavedState* out) override {
    if (frame == failAt) return false;
    out->blob.assign(4, 0);
    std::memcpy(out->blob.data(), &frame, 4);
    out->ids = {frame};
    return true;
  }
  bool LoadState(const SavedState& state) override {
    int32_t f = 0;
    std::memcpy(&f, state.blob.data(), 4);
    loaded.push_back(f);
    return true;
  }
};

// Steps the ring to `last`, telling the listener each frame.
void StepTo(Sync& ring, FakeListener& listener, int32_t last) {
  // The listener has to know the new number before IncrementFrame, because the save made during
  // that call writes listener.frame into the blob. A ring already at or past `last` is left alone.
  while (ring.CurrentFrame() < last) {
    listener.frame = ring.CurrentFrame() + 1;
    ring.IncrementFrame();
  }
}

TEST(SyncRingTest, KeepsTheLastFramesAndLoadsThem) {
  FakeListener listener;
  Sync ring;
  ring.Init(&listener, 8, 0, 0);
  // Stepping saves only the frames it moves to, so frame 0 needs its own save.
  ring.SaveCurrentFrame();
  StepTo(ring, listener, 23);
  EXPECT_EQ(ring.Find(1), nullptr);
  ASSERT_NE(ring.Find(23), nullptr);
  EXPECT_EQ(&ring.GetNewestSlot(), ring.Find(23));
  EXPECT_EQ(ring.Find(23)->checksum, Rollback_Checksum(ring.Find(23)->state.blob.data(), 4));
  EXPECT_EQ(ring.Find(23)->state.ids, std::vector<int32_t>{23});
  // Frame 10 is 13 behind the newest and must still load, although Init was given 8, while frame 1
  // at 22 behind must be gone. Loading also moves the current frame back to 10.
  ring.LoadFrame(10);
  EXPECT_EQ(listener.loaded, std::vector<int32_t>{10});
  EXPECT_EQ(ring.CurrentFrame(), 10);
  EXPECT_EQ(ring.LastSavedFrame(), 10);
}

TEST(SyncRingTest, AFailedSaveLeavesItsSlotInvalid) {
  FakeListener listener;
  listener.failAt = 3;
  Sync ring;
  ring.Init(&listener, 8, 0, 0);
  // Frame 4 is still saved after the failure at 3, so one failed save does not stop the ring.
  StepTo(ring, listener, 4);
  EXPECT_EQ(ring.Find(3), nullptr);
  EXPECT_NE(ring.Find(4), nullptr);
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
  EXPECT_EXIT(ring.LoadFrame(3), ::testing::ExitedWithCode(1),
              "Assertion: state->state && state->state_size @ multiplayer/lib/sync:277");
}

TEST(SyncRingTest, LoadingAReplacedOrUnsavedFrameEndsTheProcess) {
  FakeListener listener;
  Sync ring;
  ring.Init(&listener, 8, 0, 0);
  // Nothing has been saved yet, so the check on the state stops this load. Once the ring has
  // stepped to 23, frame 1's slot holds a later frame and the check on the frame number fires
  // instead.
  EXPECT_EXIT(ring.LoadFrame(0), ::testing::ExitedWithCode(1),
              "Assertion: state->state && state->state_size @ multiplayer/lib/sync:277 \\(pid:[0-9]+\\)");
  StepTo(ring, listener, 23);
  EXPECT_EXIT(ring.LoadFrame(1), ::testing::ExitedWithCode(1),
              "Assertion: state->frame == frame @ multiplayer/lib/sync:273");
}

TEST(GameInputTest, SizesOutsideTheRecordEndTheProcess) {
  GameInput input;
  const uint8_t bytes[3] = {1, 2, 3};
  // A stale byte beyond the three copied below, to show that Init clears the rest of the record.
  input.bits[5] = 9;
  input.Init(3, bytes);
  EXPECT_EQ(input.frame, -1);
  EXPECT_EQ(input.size, 3);
  EXPECT_EQ(input.bits[2], 3);
  EXPECT_EQ(input.bits[5], 0);
  EXPECT_EXIT(input.Init(0), ::testing::ExitedWithCode(1), "Assertion: new_size @ multiplayer/lib/game_input:15");
  EXPECT_EXIT(input.Init(31), ::testing::ExitedWithCode(1),
              "Assertion: new_size <= GAMEINPUT_MAX_BYTES \\* GAMEINPUT_MAX_PLAYERS @ multiplayer/lib/game_input:16");
}

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

TEST(RollbackLogTest, EnvironmentFlags) {
  struct Case {
    const char* value;  // null: unset
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"TRUE", true}, {"true", true}, {"1", true}, {"7", true}, {"12abc", true},
                                         {"0", false}, {"no", false}, {"", false}, {nullptr, false}}) {
    if (c.value != nullptr) {
      setenv("rbtest_flag", c.value, 1);
    } else {
      unsetenv("rbtest_flag");
    }
    EXPECT_EQ(Env_IsTrue("rbtest_flag"), c.expected) << (c.value != nullptr ? c.value : "(unset)");
  }
  unsetenv("rbtest_flag");
}

// Time moves only when a test sets this, which makes the printed seconds exact.
uint32_t g_fakeMillis = 0;
uint32_t FakeClock() { return g_fakeMillis; }

// RollbackLog::Write takes a va_list, so this wrapper packs the arguments for it.
void Write(RollbackLog& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.Write(format, args);
  va_end(args);
}

TEST(RollbackLogTest, EntriesCarryTheTimeSinceTheFirstAndTheFlagsAreReadOnce) {
  setenv("rbtest_log", "1", 1);
  // With the file flag unset the entries go to standard output, where the capture can see them.
  unsetenv("rbtest_log_file");
  RollbackLog log("rbtest_log", "rbtest_log_file", FakeClock);
  g_fakeMillis = 1000;
  testing::internal::CaptureStdout();
  Write(log, "first %d\n", 1);
  // 3045 - 1000 = 2045 ms after the first entry, printed as 2.045.
  g_fakeMillis = 3045;
  setenv("rbtest_log", "0", 1);  // read once: the log stays on
  Write(log, "=== Saved frame info %d.\n", 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.000 : first 1\n2.045 : === Saved frame info 7.\n");

  // A log created after the change sees the flag as 0 and prints nothing.
  RollbackLog off("rbtest_log", "rbtest_log_file", FakeClock);
  testing::internal::CaptureStdout();
  Write(off, "never\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  unsetenv("rbtest_log");
}

TEST(RollbackLogTest, FileLogIsNamedByTheProcessAndTruncated) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/rbtest_logXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  char* previous = getcwd(nullptr, 0);
  // The log's file name has no folder, so the working directory decides where it lands.
  ASSERT_EQ(chdir(folder), 0);
  const std::string name = "log-" + std::to_string(getpid()) + ".log";
  { std::ofstream(name) << "left over from an earlier run\n"; }
  setenv("rbtest_log", "true", 1);
  setenv("rbtest_log_file", "1", 1);
  {
    // The enclosing block destroys the log before the file is read back.
    RollbackLog log("rbtest_log", "rbtest_log_file", FakeClock);
    g_fakeMillis = 5;
    Write(log, "entry\n");
    EXPECT_EQ(log.FileName(), name);
  }
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  // The exact match proves the old line is gone. The time is 0.000 although the clock reads 5,
  // since the first entry sets the zero point.
  EXPECT_EQ(text.str(), "0.000 : entry\n");
  std::remove(name.c_str());
  // Order matters: rmdir needs an empty folder, so the file is removed first, and the process
  // moves back out before the folder goes.
  ASSERT_EQ(chdir(previous), 0);
  // getcwd with a null buffer allocates the path with malloc, so the caller frees it.
  std::free(previous);
  rmdir(folder);
  unsetenv("rbtest_log");
  unsetenv("rbtest_log_file");
}

}  // namespace
