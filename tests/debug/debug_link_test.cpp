// The debugger link: commands and their replies, malformed requests,
// breakpoints on a code unit, the step rule, and the server's stream.
#include "debug/debug_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/code.h"
#include "core/interpreter.h"
#include "core/vm_buffer.h"
#include "debug/code_listing.h"
#include "debug/debug_ping.h"
#include "debug/debug_server.h"
#include "debug/debug_writer.h"
#include "debug/profiler.h"
#include "core/script.h"
#include "io/socket.h"
#include "vmasm/vm_runtime.h"
#include "support/capture_console.h"
#include "support/build_paths.h"

namespace {

// A request packet: the header (total size at offset 8), then the payload.
class Packet {
 public:
  // The size word starts as zero because the total is not known yet. Put fills it in, so Packet(3)
  // ends as 16 bytes with 16 at offset 8.
  explicit Packet(int32_t command) {
    U32(kDebugMagic);
    U32(kDebugSecondWord);
    U32(0);
    U32(static_cast<uint32_t>(command));
  }
  Packet& U32(uint32_t v) { return Put(&v, 4); }
  Packet& U64(uint64_t v) { return Put(&v, 8); }
  // Appends raw bytes in host order and then rewrites the total size, so the packet is well framed
  // after each link of a call chain. Packet(6).U32(1) grows from 16 to 20 bytes and its size word
  // follows.
  Packet& Put(const void* p, size_t n) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // The first two words of the constructor leave fewer than 12 bytes, where a write at offset 8
    // would run past the vector. The third word makes 12, and its zero is overwritten at once.
    if (bytes.size() >= 12) std::memcpy(bytes.data() + 8, &size, 4);
    return *this;
  }
  // Public so that tests can damage a finished packet or join several into one stream. Bytes
  // changed directly here do not update the size word.
  std::vector<uint8_t> bytes;
};

// The link reset, the profiler on, the debug console captured.
class LinkTest : public ::testing::Test {
 protected:
  // Hooks are cleared as well as the link, so that a hook set by an earlier test cannot be called
  // in this one.
  void SetUp() override {
    Debug_ResetLink();
    Debug_SetLinkHooks({});
    Profiler::Init(nullptr, 0);
    saved_ = g_pDebugConsole;
    // The global console now points into this fixture, so TearDown has to put the saved one back
    // before the fixture is destroyed.
    g_pDebugConsole = &console_;
  }
  void TearDown() override {
    g_pDebugConsole = saved_;
    Debug_ResetLink();
    Profiler::Free();
  }
  // Runs a packet: the reply's bytes, or none.
  bool Run(const Packet& p) { return ProcessDebugPacket(p.bytes.data(), p.bytes.size(), reply_); }
  // Copies the reply out as 32-bit words. The division drops a tail of one to three bytes, so this
  // suits only replies made of whole words.
  std::vector<uint32_t> Words() const {
    std::vector<uint32_t> words(reply_.Data().size() / 4);
    std::memcpy(words.data(), reply_.Data().data(), words.size() * 4);
    return words;
  }

  CaptureConsole console_;
  tagIConsole* saved_ = nullptr;
  // One writer serves each Run and holds the latest reply only. A reference taken from Data() must
  // not be relied on for the old bytes after the next Run.
  DebugWriter reply_{kDebugReplyLimit};
};

TEST_F(LinkTest, CommandsAnswerOrStaySilent) {
  struct Case {
    Packet packet;
    std::vector<uint32_t> reply;  // empty: no reply
    // A null here means the log is not checked, not that it has to be empty.
    const char* logged;
  } cases[] = {
      {Packet(3), {}, nullptr},
      {Packet(4), {}, nullptr},
      {Packet(5), {}, "ProcessDebugPacket called with unknown command 5"},
      {Packet(22), {}, "ProcessDebugPacket called with unknown command 22"},
      {Packet(999), {}, "ProcessDebugPacket called with unknown command 999"},
      {Packet(15), {kDebugMagic, 16, 15, 0xFFFFFFFFu}, nullptr},
      // A batch: an unrecognised command writes its number and nothing else.
      {Packet(19).U32(2).U32(15).U32(7777), {kDebugMagic, 28, 19, 2, 15, 0xFFFFFFFFu, 7777},
       "Debug_ReadCommand: unknown command 7777"},
      {Packet(19).U32(0), {kDebugMagic, 16, 19, 0}, nullptr},
      // No debug side file: the magic, the length and a zero.
      {Packet(21), {kDebugMagic, 12, 0}, "Debug_SendQZDebug: packet size 12"},
  };
  for (Case& c : cases) {
    // Without this, a line logged by an earlier case could satisfy a later one.
    console_.lines.clear();
    EXPECT_EQ(Run(c.packet), !c.reply.empty()) << c.packet.bytes[12];
    // The second word of each expected reply is its own length in bytes. The batch with 15 and
    // 7777 answers seven words, hence 28. The reply to command 21 has no command word after its
    // length.
    if (!c.reply.empty()) { EXPECT_EQ(Words(), c.reply); }
    if (c.logged != nullptr) { EXPECT_TRUE(console_.Has(c.logged)) << c.logged; }
  }
}

TEST_F(LinkTest, PauseResumeAndStepDriveTheLinkState) {
  Run(Packet(3));
  EXPECT_TRUE(Debug_IsPaused());
  // A step request also releases the pause, and its payload 1 has to arrive as kDebugStepOver.
  Run(Packet(6).U32(1));
  EXPECT_FALSE(Debug_IsPaused());
  EXPECT_EQ(Debug_StepMode(), kDebugStepOver);
  // Pausing again must not drop the step either: the mode is checked only after this pause and the
  // resume that follows.
  Run(Packet(3));
  Run(Packet(4));  // resume keeps a pending step
  EXPECT_FALSE(Debug_IsPaused());
  EXPECT_EQ(Debug_StepMode(), kDebugStepOver);
  Run(Packet(20));
  EXPECT_TRUE(Debug_QuitRequested());
}

TEST_F(LinkTest, RestartWhilePausedResumesAndWhileRunningDoesNotPause) {
  // A lambda without captures can reach only variables of static storage. The separate assignment
  // below resets the count when the test is run again in the same process.
  static int restarts = 0;
  restarts = 0;
  DebugLinkHooks hooks;
  hooks.requestRestart = [] { ++restarts; };
  Debug_SetLinkHooks(hooks);
  // The first restart arrives while running and the second while paused. Both have to reach the
  // hook and both have to leave the link running.
  Run(Packet(14));
  EXPECT_FALSE(Debug_IsPaused());
  Run(Packet(3));
  Run(Packet(14));
  EXPECT_FALSE(Debug_IsPaused());
  EXPECT_EQ(restarts, 2);
  // A restart holds back breakpoint patching until Debug_ResumePatching is called, so whoever
  // carries out the restart must make that call.
  EXPECT_TRUE(Debug_PatchingSuspended());
  Debug_ResumePatching();
  EXPECT_FALSE(Debug_PatchingSuspended());
}

TEST_F(LinkTest, UpdateCarriesQueuedMessagesUpTo4096AndDrainsThem) {
  Debug_SetConnected(true);
  // 5000 messages exceed the 4096 one update may carry. The second update below shows that the
  // other 904 are not kept for later.
  for (int i = 0; i < 5000; ++i) Debug_AddMessage(kDebugMessageGame, "Room switch from %s to %s", "rm_a", "rm_b");
  Debug_RecordFps(59.5f);
  Debug_CaptureOutput("line one\n");
  ASSERT_TRUE(Run(Packet(1).U32(0xABCD).U32(0)));
  const std::vector<uint8_t>& bytes = reply_.Data();
  ByteReader r(bytes.data(), bytes.size());
  EXPECT_EQ(r.U32(), kDebugMagic);
  // The length word covers the whole reply, including the magic and the length itself.
  EXPECT_EQ(r.U32(), bytes.size());
  EXPECT_EQ(r.U32(), 1u);
  EXPECT_EQ(r.U32(), 0u);       // running
  EXPECT_EQ(r.U32(), 0xABCDu);  // echo
  // The count of frame rate samples comes before the samples. One was recorded, so exactly one
  // float follows.
  ASSERT_EQ(r.U32(), 1u);
  EXPECT_FLOAT_EQ(r.F32(), 59.5f);
  r.S32();  // fps
  r.U32();  // memory in use
  r.U64();  // free pool bytes
  ASSERT_EQ(r.U16(), 4096u);
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(r.U16(), kDebugMessageGame);
    const uint32_t n = r.U32();
    // The length counts the terminating NUL: 29 characters give 30. The string comparison below
    // depends on that NUL, as it builds the string from a bare pointer.
    ASSERT_EQ(n, sizeof "Room switch from rm_a to rm_b");
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(r.Here())), "Room switch from rm_a to rm_b");
    r.Skip(n);
  }
  ASSERT_EQ(r.U32(), sizeof "line one\n");
  r.Skip(sizeof "line one\n");
  EXPECT_EQ(r.S32(), 0);  // no profiled frame
  EXPECT_TRUE(r.Ok());
  // Ok and Left together pin the layout: no field was read past the end, and nothing follows the
  // profile word.
  EXPECT_EQ(r.Left(), 0u);

  // Drained: the next update has no samples, messages or output.
  ASSERT_TRUE(Run(Packet(1).U32(1).U32(0)));
  // The sum is 51 bytes: the 12-byte header, state, echo, a zero sample count, fps, memory, 8
  // bytes of pool, a 2-byte message count, then 5 for empty output (its length and one NUL) and 4
  // for the profile.
  EXPECT_EQ(reply_.Data().size(), 12 + 4 + 4 + 4 + 4 + 4 + 8 + 2 + 5 + 4u);
}

// One thread appends output while this one takes it away. The pieces joined in order must equal
// the 1000 lines, so a lost, doubled or torn piece shows up as a difference.
TEST_F(LinkTest, OutputLoggedOnAnotherThreadReachesUpdatesWhole) {
  Debug_SetConnected(true);
  constexpr int kLines = 1000;
  std::thread worker([] {
    for (int i = 0; i < kLines; ++i) Debug_CaptureOutput("worker line\n");
  });
  std::string seen;
  // ASSERT macros need a function returning void, and a failure leaves only this lambda, so the
  // loop that calls it goes on.
  auto drain = [&] {
    ASSERT_TRUE(Run(Packet(1).U32(0).U32(0)));
    ByteReader r(reply_.Data().data(), reply_.Data().size());
    // With no samples and no messages the part before the output has a fixed length of 42 bytes. A
    // sample or message queued in this test would shift the output and break this skip.
    r.Skip(12 + 4 + 4 + 4 + 4 + 4 + 8 + 2);
    const uint32_t n = r.U32();
    ASSERT_TRUE(r.Has(n));
    // Leaves out the terminating NUL. Empty output still has length 1, so n - 1 is then zero and
    // nothing is added.
    seen.append(reinterpret_cast<const char*>(r.Here()), n - 1);
  };
  for (int i = 0; i < 200; ++i) drain();
  // The join has to come before the last drain, or lines logged after that drain would be missing
  // from the result.
  worker.join();
  drain();
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "worker line\n";
  EXPECT_EQ(seen, expected);
}

TEST_F(LinkTest, UpdateFlagsSwitchProfilerAndPacing) {
  // Starts at -1 so that a hook that was never called cannot pass for either 0 or 1.
  static int pacing = -1;
  DebugLinkHooks hooks;
  hooks.setPacing = [](bool on) { pacing = on ? 1 : 0; };
  Debug_SetLinkHooks(hooks);
  // Flags 3 turn the profiler on and call the pacing hook with false; flags 0 do the opposite. The
  // pacing flag is therefore inverted on its way to the hook.
  Run(Packet(1).U32(0).U32(3));
  EXPECT_TRUE(Profiler::Enabled());
  EXPECT_EQ(pacing, 0);
  Run(Packet(1).U32(0).U32(0));
  EXPECT_FALSE(Profiler::Enabled());
  EXPECT_EQ(pacing, 1);
}

TEST_F(LinkTest, SideFileGoesOutWhole) {
  DebugLinkHooks hooks;
  hooks.sideFile = [](size_t* size) -> const uint8_t* {
    // The hook returns a pointer, so the bytes need static storage to outlive the call.
    static const uint8_t bytes[] = {'F', 'O', 'R', 'M', 1, 2, 3};
    *size = sizeof bytes;
    return bytes;
  };
  Debug_SetLinkHooks(hooks);
  ASSERT_TRUE(Run(Packet(21)));
  // The length 15 is 8 bytes of magic and length plus the 7 bytes of the file. The file follows
  // directly, with no command word between.
  const std::vector<uint8_t> expected = {0xDE, 0xC0, 0x11, 0xBE, 15, 0, 0, 0, 'F', 'O', 'R', 'M', 1, 2, 3};
  EXPECT_EQ(reply_.Data(), expected);
}

TEST_F(LinkTest, MalformedRequestsAreLoggedAndUnanswered) {
  // The magic and the second word are right, but the size and the command are absent.
  std::vector<uint8_t> shortHeader = {0xDE, 0xC0, 0x11, 0xBE, 44, 0, 0, 0};
  Packet badMagic(1);
  badMagic.bytes[0] = 0;
  Packet unterminated(9);  // one entry whose condition runs past the end
  // The entry is an address, a set flag and a condition length. The length says 100 while just
  // four bytes follow it.
  unterminated.U32(1).U64(0x1000).U32(1).U32(100).U32(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"header cut short", shortHeader},
      {"wrong magic", badMagic.bytes},
      {"update without flags", Packet(1).U32(5).bytes},
      {"batch with a negative count", Packet(19).U32(0xFFFFFFFFu).bytes},
      {"batch count past the end", Packet(19).U32(3).U32(15).bytes},
      {"batch entry cut short", Packet(19).U32(1).U32(1).U32(0).bytes},
      {"batch inside a batch", Packet(19).U32(1).U32(19).U32(0).bytes},
      {"step mode out of range", Packet(6).U32(9).bytes},
      {"step without mode", Packet(6).bytes},
      {"breakpoint count past the end", Packet(9).U32(1000000).bytes},
      {"condition past the end", unterminated.bytes},
  };
  for (const Case& c : cases) {
    console_.lines.clear();
    EXPECT_FALSE(ProcessDebugPacket(c.bytes.data(), c.bytes.size(), reply_)) << c.what;
    EXPECT_TRUE(console_.Has("Malformed debugger request")) << c.what;
  }
  // Checked after all the cases: neither the step with mode 9 nor the one without a mode may have
  // left a step pending.
  EXPECT_EQ(Debug_StepMode(), kDebugStepNone);
}

TEST_F(LinkTest, RandomPacketsNeverCrashTheLink) {
  // A fixed seed makes each run produce the same packets, so a failing round can be reproduced.
  std::mt19937 random(7);
  const std::vector<Packet> seeds = {Packet(1).U32(1).U32(1), Packet(19).U32(2).U32(1).U32(0).U32(0).U32(15),
                                     Packet(9).U32(1).U64(8).U32(1).U32(0), Packet(6).U32(0), Packet(21)};
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = seeds[round % seeds.size()].bytes;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      // Damage starts at offset 8, which keeps the magic and the second word intact. Otherwise
      // many packets would be refused by those words and never reach the command parsers. The
      // shortest seed has 16 bytes, so the modulus is at least 8.
      const size_t at = 8 + random() % (bytes.size() - 8);
      bytes[at] = static_cast<uint8_t>(random());
    }
    // Cuts off zero to three bytes, which also makes the size word disagree with the real length.
    bytes.resize(bytes.size() - random() % 4);
    // A damaged packet may still be a valid request. Its reply then has to hold at least a header
    // and state its own length correctly.
    if (ProcessDebugPacket(bytes.data(), bytes.size(), reply_)) {
      ASSERT_GE(reply_.Data().size(), 12u);
      EXPECT_EQ(ReadU32(reply_.Data().data() + 4), reply_.Data().size());
    }
  }
}

// ---------------------------------------------------------------------------
// Breakpoints on a loaded unit
// ---------------------------------------------------------------------------

// A bytecode unit in the code list: push.d 1.5 (12 bytes), add (4), exit (4).
class BreakpointTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // Five words make 20 bytes, with instructions starting at 0, 12 and 16. Offsets 4 and 8 lie
    // inside the value of push.d.
    words_ = {0xC0000000u, 0x00000000u, 0x3FF80000u, 0x0C220000u, 0x9D000000u};
    // The copy has to be taken before a breakpoint is set, as the tests compare against it to see
    // whether a word was patched or restored.
    original_ = words_;
    code_ = new CCode(90001, 0);
    code_->bytecode = new VMBuffer();
    // The unit runs directly on this vector, so a patched word is visible in words_. The vector
    // must not grow while the unit exists, or this pointer and the addresses from At would dangle.
    code_->bytecode->bytecode = reinterpret_cast<const uint8_t*>(words_.data());
    code_->bytecode->size = static_cast<int32_t>(words_.size() * 4);
  }
  void TearDown() override {
    // The link is reset while the unit and its words still exist, because breakpoints refer to
    // addresses inside them.
    Debug_ResetLink();
    // A test that sent a restart may leave patching suspended; this lifts it for the next test.
    Breakpoint_SuspendPatching(false);
    delete code_;
    LinkTest::TearDown();
  }
  // The protocol names an instruction by its address in memory, not by its offset in the unit.
  uint64_t At(int32_t offset) const { return reinterpret_cast<uintptr_t>(words_.data()) + offset; }
  // Sends a request with one entry: the address, the flag to set or clear, and a condition length
  // of zero.
  void Set(uint64_t address, bool set) { Run(Packet(9).U32(1).U64(address).U32(set ? 1 : 0).U32(0)); }

  std::vector<uint32_t> words_, original_;
  CCode* code_ = nullptr;
};

TEST_F(BreakpointTest, OnlyInstructionBoundariesOfLoadedCodeTakeABreakpoint) {
  // Holds a valid add instruction outside the unit, so a refusal must come from the address and
  // not from the word found there.
  uint32_t foreign = 0x0C220000u;
  struct Case {
    uint64_t address;
    bool taken;
  } cases[] = {
      {At(0), true},
      {At(12), true},
      {At(16), true},
      {At(4), false},   // inside push.d's immediate
      {At(13), false},  // misaligned
      {At(20), false},  // past the end
      {reinterpret_cast<uintptr_t>(&foreign), false},
      {0, false},
  };
  for (const Case& c : cases) {
    Set(c.address, true);
    Breakpoint_PatchAll();
    // Comparing all the words also catches a patch written to the wrong place in the unit.
    const bool patched = words_ != original_;
    EXPECT_EQ(patched, c.taken) << std::hex << c.address - At(0);
    Breakpoint_ClearAll();
    // Each case has to end with the original words, or the next one would start from patched code
    // and report a false patch.
    EXPECT_EQ(words_, original_);
  }
  EXPECT_EQ(foreign, 0x0C220000u);
}

TEST_F(BreakpointTest, SeveralBreakpointsInOneRequestAreAllChecked) {
  // The first set patches its word at once; the second must still be found
  // an instruction boundary.
  Run(Packet(9).U32(2).U64(At(0)).U32(1).U32(0).U64(At(12)).U32(1).U32(0));
  Breakpoint_PatchAll();
  // The break word here is a 4-byte instruction, while the push.d it replaced takes 12. A walk
  // that trusted the patched word would go on into the immediate, so finding the boundary at 12
  // depends on the original word.
  EXPECT_EQ(words_[0], 0xFFFF0000u);
  EXPECT_EQ(words_[3], 0xFFFF0000u);
}

TEST_F(BreakpointTest, DisconnectAndRestartLeaveNoBreakWord) {
  Debug_SetConnected(true);
  Set(At(12), true);
  Breakpoint_PatchAll();
  ASSERT_EQ(words_[3], 0xFFFF0000u);
  Run(Packet(14));
  // The restart restores the code but keeps the breakpoint, which is why the break word returns as
  // soon as patching resumes.
  EXPECT_EQ(words_, original_);
  Debug_ResumePatching();
  EXPECT_EQ(words_[3], 0xFFFF0000u);
  // Clearing removes it; a disconnect writes every saved word back.
  Set(At(12), false);
  EXPECT_EQ(words_, original_);
  Set(At(16), true);
  Breakpoint_PatchAll();
  Breakpoint_ClearAll();
  Debug_SetConnected(false);
  EXPECT_EQ(words_, original_);
}

// ---------------------------------------------------------------------------
// The step rule
// ---------------------------------------------------------------------------

TEST(DebugStep, StopRuleFollowsLinesDepthsAndSelves) {
  static const char caller[] = "a();\nb = 1;\nc = 2;";
  static const char callee[] = "x = 1;\ny = 2;";
  // One line-table entry per line, 8 bytes of code apart.
  std::vector<LineEntry> callerLines = {{0, 0}, {8, 5}, {16, 12}};
  std::vector<LineEntry> calleeLines = {{0, 0}, {8, 7}};
  VMBuffer callerTable, calleeTable;
  callerTable.bytecode = reinterpret_cast<const uint8_t*>(callerLines.data());
  // The size is in bytes: three entries of 8 bytes here, and two entries make the 16 below.
  callerTable.size = 24;
  calleeTable.bytecode = reinterpret_cast<const uint8_t*>(calleeLines.data());
  calleeTable.size = 16;
  // Only the addresses of these two matter. There is no instance behind them, so the rule can
  // compare the selves but not read them.
  int selfA = 0, selfB = 0;
  auto state = [&](const char* source, VMBuffer* table, int32_t pc, void* self, int32_t depth) {
    VMExecState s;
    s.source = source;
    s.lineTable = table;
    s.pc = pc;
    s.self = static_cast<CInstance*>(self);
    s.depth = depth;
    return s;
  };
  const VMExecState start = state(caller, &callerTable, 0, &selfA, 0);
  struct Case {
    const char* what;
    int32_t mode;
    VMExecState at;
    bool stop;
  } cases[] = {
      {"into: same line", kDebugStepInto, state(caller, &callerTable, 4, &selfA, 0), false},
      {"into: callee's first line", kDebugStepInto, state(callee, &calleeTable, 0, &selfA, 1), true},
      {"into: code without source", kDebugStepInto, state("", &calleeTable, 0, &selfA, 1), false},
      {"over: callee", kDebugStepOver, state(callee, &calleeTable, 0, &selfA, 1), false},
      {"over: next line", kDebugStepOver, state(caller, &callerTable, 8, &selfA, 0), true},
      {"over: same line, other self", kDebugStepOver, state(caller, &callerTable, 0, &selfB, 0), true},
      {"out: next line of the same unit", kDebugStepOut, state(caller, &callerTable, 8, &selfA, 0), false},
      {"out: deeper call", kDebugStepOut, state(callee, &calleeTable, 0, &selfA, 1), false},
      {"out: same depth, other unit", kDebugStepOut, state(callee, &calleeTable, 0, &selfA, 0), true},
  };
  for (Case& c : cases) {
    // Clears a step that the previous case left pending because it did not stop.
    Debug_ResetLink();
    Debug_BeginStep(&start, c.mode);
    EXPECT_EQ(Debug_StepStopDue(&c.at), c.stop) << c.what;
    // A stop uses up the step, so the mode goes back to none. Without a stop the step stays
    // pending for the next check.
    EXPECT_EQ(Debug_StepMode(), c.stop ? kDebugStepNone : c.mode) << c.what;
  }
  Debug_ResetLink();
}

// ---------------------------------------------------------------------------
// The stream
// ---------------------------------------------------------------------------

void Collect(const uint8_t* packet, size_t length, void* context) {
  // Copies the bytes instead of keeping the pointer, since the stream they come from is emptied as
  // packets are cut from it.
  static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(packet, packet + length);
}

TEST(DebugStream, PacketsAreCutByTheirSizeWhateverTheReads) {
  const std::vector<std::vector<uint8_t>> packets = {Packet(3).bytes, Packet(1).U32(7).U32(0).bytes,
                                                     Packet(9).U32(0).bytes};
  std::vector<uint8_t> all;
  for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
  // The packets have 16, 24 and 20 bytes, 60 in all. Single bytes leave every packet partial for a
  // while, pieces of 5 cross the border at 16, and the last size delivers all three at once.
  for (size_t piece : {size_t{1}, size_t{5}, all.size()}) {
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> seen;
    for (size_t at = 0; at < all.size(); at += piece) {
      stream.insert(stream.end(), all.begin() + at, all.begin() + std::min(all.size(), at + piece));
      // A partial packet is not an error: the call returns true and the bytes stay in the stream
      // until the rest arrives.
      ASSERT_TRUE(Debug_SplitPackets(stream, Collect, &seen));
    }
    EXPECT_EQ(seen, packets) << piece;
    EXPECT_TRUE(stream.empty());
  }
}

TEST(DebugStream, BrokenFramingEndsTheStream) {
  struct Case {
    const char* what;
    uint32_t words[4];
  } cases[] = {
      {"wrong magic", {0x12345678u, 44, 16, 1}},
      {"wrong second word", {kDebugMagic, 45, 16, 1}},
      {"size below the header", {kDebugMagic, 44, 8, 1}},
      {"size above the limit", {kDebugMagic, 44, static_cast<uint32_t>(kDebugRequestLimit + 1), 1}},
  };
  for (const Case& c : cases) {
    // Only a 16-byte header is supplied, so a bad size has to be refused at once and not waited
    // for as a packet still arriving.
    std::vector<uint8_t> stream(16);
    std::memcpy(stream.data(), c.words, 16);
    std::vector<std::vector<uint8_t>> seen;
    EXPECT_FALSE(Debug_SplitPackets(stream, Collect, &seen)) << c.what;
    EXPECT_TRUE(seen.empty());
  }
}

// ---------------------------------------------------------------------------
// The server over loopback
// ---------------------------------------------------------------------------

// Serves the server until n bytes arrived on the client's socket; false when
// the socket closed.
bool Receive(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    // Client and server share this thread, and the server moves only when it is polled. A blocking
    // recv here would wait for bytes the server never gets a chance to send.
    Debug_PollServer(20);
    const ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
    if (got == 0) return false;
    // A negative result is taken as nothing having arrived yet, and the server is polled again.
    if (got < 0) continue;
    // TCP may deliver a message in pieces, so the count carries on until n bytes are there.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int ConnectLoopback(int32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection completes in the listen queue, before the server accepts it, so no poll is
  // needed first. This is EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A read the server never answers fails the test instead of hanging it.
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Time in microseconds that moves only when a test changes it, so limits can be checked to the
// exact tick. It is global because the clock lambdas capture nothing.
int64_t g_serverNow = 0;

TEST(DebugServer, SilentConnectionIsClosedAndFreesThePlace) {
  Debug_ResetLink();
  Debug_SetServerClock([] { return g_serverNow; });
  // Port 0 lets the system choose a free port, and Debug_ServerPort then tells which one it is.
  ASSERT_TRUE(Debug_StartServer(0));
  const int silent = ConnectLoopback(Debug_ServerPort());
  char hello[kHandshakeHelloSize];
  ASSERT_TRUE(Receive(silent, hello, sizeof hello));
  // A second connection waits while the first holds the place.
  const int second = ConnectLoopback(Debug_ServerPort());
  // Exactly the limit is still allowed, so this poll keeps the silent client and turns the second
  // one away. One microsecond more closes the silent one.
  g_serverNow += kDebugHandshakeLimitMicros;
  Debug_PollServer(0);
  char byte;
  EXPECT_EQ(recv(second, &byte, 1, 0), 0);  // refused: closed at once
  g_serverNow += 1;
  Debug_PollServer(0);
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed by the limit
  const int third = ConnectLoopback(Debug_ServerPort());
  // Getting the greeting proves that the place is free again, as a refused client receives none.
  EXPECT_TRUE(Receive(third, hello, sizeof hello));
  close(silent);
  close(second);
  close(third);
  Debug_StopServer();
  Debug_SetServerClock(nullptr);
}

// The ping goes out when more than half a second passed since the last one,
// and never again once a debugger has connected.
TEST(DebugServer, PingAnnouncesTheGameUntilADebuggerConnects) {
  const int listener = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the port the system chose has to be read back before the
  // ping can be aimed at it.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const timeval limit{30, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // One datagram when `expected`; with none expected the queue must be empty.
  auto pinged = [&](bool expected) {
    uint8_t got[64];
    // Waits for a datagram that is due, up to the 30 second limit. When none is due it must not
    // wait, and an empty queue shows as a negative result.
    const ssize_t n = recv(listener, got, sizeof got, expected ? 0 : MSG_DONTWAIT);
    if (!expected) return n < 0;
    uint32_t signature = 0;
    std::memcpy(&signature, got, 4);
    // A ping has 20 bytes: 12 bytes of frame that begin with the signature, then the 8 characters
    // of the text without a NUL.
    return n == 20 && signature == kFrameSignature && std::memcmp(got + 12, "VDR:Ping", 8) == 0;
  };

  Debug_ResetLink();
  g_serverNow = 1000000;
  Debug_SetServerClock([] { return g_serverNow; });
  ASSERT_TRUE(Debug_StartServer(0));
  // The socket address holds the port in network order, while Debug_StartPing is given it in host
  // order.
  ASSERT_TRUE(Debug_StartPing(ntohs(address.sin_port)));
  Debug_Update();
  EXPECT_TRUE(pinged(true));
  // Exactly one interval is not enough for a ping; the extra microsecond below makes it due.
  g_serverNow += kDebugPingIntervalMicros;  // not more than the interval
  Debug_Update();
  EXPECT_TRUE(pinged(false));
  g_serverNow += 1;
  Debug_Update();
  EXPECT_TRUE(pinged(true));

  const int fd = ConnectLoopback(Debug_ServerPort());
  char hello[kHandshakeHelloSize];
  ASSERT_TRUE(Receive(fd, hello, sizeof hello));
  // The third word, 16, equals the length of the answer in bytes, just as the server's
  // confirmation carries 12 for its three words.
  const uint32_t answer[4] = {HandshakeAnswerA, HandshakeAnswerB, 16, 0};
  ASSERT_EQ(send(fd, answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
  uint32_t confirm[3];
  ASSERT_TRUE(Receive(fd, confirm, sizeof confirm));
  ASSERT_TRUE(Debug_IsConnected());
  EXPECT_FALSE(Debug_PingActive());
  // Ten intervals would be ample for another ping, so silence here comes from the connection and
  // not from the clock.
  g_serverNow += 10 * kDebugPingIntervalMicros;
  Debug_Update();
  EXPECT_TRUE(pinged(false));

  close(fd);
  close(listener);
  Debug_StopServer();
  Debug_SetServerClock(nullptr);
  Debug_ResetLink();
}

TEST(DebugServer, DebuggerAttachesOverLoopbackAndDetaches) {
  Debug_ResetLink();
  ASSERT_TRUE(Debug_StartServer(0));
  const int32_t port = Debug_ServerPort();
  ASSERT_GT(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  char hello[kHandshakeHelloSize];
  ASSERT_TRUE(Receive(fd, hello, sizeof hello));
  // The comparison needs a NUL inside the received bytes, so the greeting has to be sent with its
  // terminator.
  EXPECT_STREQ(hello, kHandshakeHello);
  const uint32_t answer[4] = {HandshakeAnswerA, HandshakeAnswerB, 16, 0};
  // The answer and two packets in one write: framing keeps them apart.
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(answer), reinterpret_cast<const uint8_t*>(answer) + 16);
  for (const auto& p : {Packet(3).bytes, Packet(15).bytes}) out.insert(out.end(), p.begin(), p.end());
  ASSERT_EQ(send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  uint32_t confirm[3];
  // The confirmation comes first on the stream. The pause gets no reply, so the next 16 bytes
  // belong to command 15.
  ASSERT_TRUE(Receive(fd, confirm, sizeof confirm));
  EXPECT_EQ(confirm[0], HandshakeConfirmA);
  EXPECT_EQ(confirm[2], 12u);
  uint32_t reply[4];
  ASSERT_TRUE(Receive(fd, reply, sizeof reply));
  EXPECT_EQ(reply[2], 15u);
  EXPECT_TRUE(Debug_IsConnected());
  EXPECT_TRUE(Debug_IsPaused());

  close(fd);
  while (Debug_IsConnected()) Debug_PollServer(20);
  // Losing the debugger ends its pause; otherwise the game would stay stopped with nobody left to
  // resume it.
  EXPECT_FALSE(Debug_IsPaused());
  Debug_StopServer();
  EXPECT_FALSE(Debug_ServerExists());
}

// While a modal dialog blocks the main thread, the dialog thread answers the
// debugger; the main thread here only talks to the server as the debugger.
TEST(DebugServer, DialogThreadServesTheDebuggerWhileTheMainThreadBlocks) {
  Debug_ResetLink();
  ASSERT_TRUE(Debug_StartServer(0));
  Debug_StartThread();  // no debugger yet: nothing to serve
  EXPECT_FALSE(Debug_ThreadRunning());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(Debug_ServerPort()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char hello[kHandshakeHelloSize];
  ASSERT_TRUE(Receive(fd, hello, sizeof hello));
  const uint32_t answer[4] = {HandshakeAnswerA, HandshakeAnswerB, 16, 0};
  ASSERT_EQ(send(fd, answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
  uint32_t confirm[3];
  ASSERT_TRUE(Receive(fd, confirm, sizeof confirm));
  ASSERT_TRUE(Debug_IsConnected());

  Debug_StartThread();
  ASSERT_TRUE(Debug_ThreadRunning());
  std::vector<uint8_t> out = Packet(3).bytes;
  const std::vector<uint8_t> ask = Packet(15).bytes;
  // The pause has no reply of its own, so command 15 is sent after it. Once its answer arrives,
  // the pause before it has been handled too.
  out.insert(out.end(), ask.begin(), ask.end());
  ASSERT_EQ(send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  // Read without polling the server: only the dialog thread can answer.
  uint32_t reply[4];
  auto* at = reinterpret_cast<uint8_t*>(reply);
  for (size_t got = 0; got < sizeof reply;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "no answer from the dialog thread";
    const ssize_t n = recv(fd, at + got, sizeof reply - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(reply[0], kDebugMagic);
  EXPECT_EQ(reply[1], 16u);
  EXPECT_EQ(reply[2], 15u);
  // The thread is stopped before the main thread polls the server again below, so the two do not
  // serve it at the same time.
  Debug_StopThread();
  EXPECT_FALSE(Debug_ThreadRunning());
  EXPECT_TRUE(Debug_IsPaused());  // the pause sent during the dialog holds after it

  close(fd);
  while (Debug_IsConnected()) Debug_PollServer(20);
  Debug_StopServer();
}

}  // namespace

// ---------------------------------------------------------------------------
// The debugger client against the server
// ---------------------------------------------------------------------------

namespace {

// Runs the client with `steps` against the server, serving it until it ends;
// its printed lines.
std::vector<std::string> RunClient(const std::string& steps, int* status) {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/debugclient_XXXXXX";
  // On failure the status keeps the caller's -1 and no lines come back, so the checks in the
  // caller fail.
  if (mkdtemp(pattern) == nullptr) return {};
  const std::string out = std::string(pattern) + "/out.txt";
  // Output goes to a file because this process is busy polling the server and would not empty a
  // pipe. Errors go to the same file, so a failing client shows its message in the lines. The
  // steps are not quoted, so the shell splits them into separate arguments.
  const std::string command = "python3 '" + std::string(ENGINE_SOURCE_DIR) + "/tools/debugclient/debugclient.py' --port " +
                              std::to_string(Debug_ServerPort()) + " " + steps + " >'" + out + "' 2>&1";
  // The client needs a process of its own because the server is served from this one. The wait
  // below does not block, so polling continues until the client ends.
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when the shell could not be started. _exit leaves without running the exit
    // handlers copied from the parent.
    _exit(127);
  }
  while (waitpid(child, status, WNOHANG) == 0) Debug_PollServer(20);
  // The client's close reaches the server after it ended.
  while (Debug_IsConnected()) Debug_PollServer(20);
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove_all(pattern);
  return lines;
}

TEST(DebugClient, AttachesPausesReadsUpdatesResumesAndDetaches) {
  Debug_ResetLink();
  ASSERT_TRUE(Debug_StartServer(0));
  int status = -1;
  const std::vector<std::string> lines = RunClient("pause update:1 mouse resume update info quit", &status);
  // This is the raw status from waitpid; zero means a normal exit with code 0.
  EXPECT_EQ(status, 0);
  // One line is printed for each of the seven steps, so the index of a line is the position of its
  // step. Index 4 is the second update, sent after the resume.
  ASSERT_EQ(lines.size(), 7u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines[0], R"({"step": "pause", "result": null})");
  // The echo 4660 is 0x1234, the value the client put in its update request.
  EXPECT_NE(lines[1].find(R"("paused": true, "echo": 4660)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("profile": null)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"step": "mouse", "result": null})");
  EXPECT_NE(lines[4].find(R"("paused": false)"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], R"({"step": "info", "result": ""})");
  EXPECT_TRUE(Debug_QuitRequested());
  EXPECT_FALSE(Debug_IsConnected());
  EXPECT_FALSE(Debug_IsPaused());
  Debug_StopServer();
  Debug_ResetLink();
}

}  // namespace

namespace {

// The client walks the description up to the scripts: each carries the
// address its breakpoints are computed from.
TEST(DebugClient, DescribeNamesTheScriptsWithTheirAddresses) {
  VmRuntime_Start();
  std::string error;
  ASSERT_TRUE(VmRuntime_LoadSource(".script client_seen 0 0\n  push.e 1\n  conv.e.v\n  ret.v\n", &error)) << error;
  const CCode* code = Script_Get(Script_LookupName("client_seen"))->GetCode();
  char address[32];
  // The client prints addresses as text, so this one is formatted the same way, with 0x and
  // lower-case hex digits.
  std::snprintf(address, sizeof address, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(code->bytecode->bytecode)));
  Debug_ResetLink();
  ASSERT_TRUE(Debug_StartServer(0));
  int status = -1;
  const std::vector<std::string> lines = RunClient("describe quit", &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_NE(lines[0].find(R"("version": 22)"), std::string::npos) << lines[0];
  // Matching the address together with the start of the next field makes sure the whole number is
  // compared and not just its first digits.
  EXPECT_NE(lines[0].find(std::string(R"("address": ")") + address + R"(", "entry": ")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("name": "client_seen"})"), std::string::npos) << lines[0];
  Debug_StopServer();
  Debug_ResetLink();
  Script_Init();
}

}  // namespace
