// The debugger link's commands, state, message queue and console capture.
#include "debug/debug_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/code.h"
#include "core/interpreter.h"
#include "core/memory_manager.h"
#include "core/vm_buffer.h"
#include "debug/code_listing.h"
#include "debug/debug_eval.h"
#include "debug/debug_game_data.h"
#include "debug/debug_state.h"
#include "debug/debug_views.h"
#include "debug/debug_writer.h"
#include "debug/profiler.h"

namespace {

// Command numbers.
enum : int32_t {
  kCmdUpdate = 1,
  kCmdGameData = 2,
  kCmdPause = 3,
  kCmdResume = 4,
  kCmdStep = 6,
  kCmdInstances = 7,
  kCmdStructs = 8,
  kCmdBreakpoints = 9,
  kCmdWatches = 10,
  kCmdState = 11,
  kCmdArrays = 12,
  kCmdRestart = 14,
  kCmdInstanceUnderMouse = 15,
  kCmdContainers = 13,
  kCmdBuffers = 16,
  kCmdSetElement = 17,
  kCmdImages = 18,
  kCmdBatch = 19,
  kCmdQuit = 20,
  kCmdDebugInfo = 21,
  // Served only as an entry of a batch: ProcessDebugPacket has no case for it as a packet of its
  // own.
  kCmdFlexPanels = 22,
};

// Commands in one batch: a batch larger than any debugger sends is refused
// before its entries are walked.
constexpr uint32_t kBatchLimit = 4096;

// Where a step began. Source and self are compared by pointer, so they are used as identities and
// are not read through.
struct StepStart {
  int32_t line = -1;
  const char* source = nullptr;
  const void* self = nullptr;
  int32_t depth = 0;
};

struct Message {
  uint16_t category;
  std::string text;
};

// Debug_ResetLink replaces the whole struct to start over, so a new field needs a default that
// means "no debugger yet". Of these fields, only the capture is guarded by g_captureLock.
struct LinkState {
  bool connected = false;
  bool paused = false;
  bool quitRequested = false;
  bool breakpointsReceived = false;
  bool patchingSuspended = false;
  // Any negative value means that no step is pending.
  int32_t stepMode = kDebugStepNone;
  StepStart step;
  int32_t instanceUnderMouse = -1;
  bool mouseWasDown = false;
  std::vector<float> fpsHistory;
  std::vector<Message> messages;
  std::string capture;
  // The conditions of the breakpoints this link set, by instruction address;
  // the interpreter's table points into these vectors.
  std::map<uint32_t*, std::vector<uint8_t>> conditions;
};

LinkState g_link;
// Kept apart from g_link, so resetting the link leaves the installed hooks in place.
DebugLinkHooks g_hooks;
// Any thread may log while a debugger is connected: the captured output is
// appended and taken under this lock.
std::mutex g_captureLock;

std::string TakeCapture() { return Debug_TakeCapture(); }

void Malformed(int32_t command) {
  g_pDebugConsole->Output("Malformed debugger request (command %d) ignored\n", command);
}

// ---- positions ----

int32_t CallDepth(const VMExecState* state) {
  int32_t depth = 0;
  // Each state adds its own depth plus one, and the walk goes on through the states that called
  // it: a state at depth 0 called from one at depth 2 gives 1 + 3 = 4. This makes depths
  // comparable across nested runs.
  for (const VMExecState* s = state; s != nullptr; s = s->caller) depth += s->depth + 1;
  return depth;
}

int32_t MappedLine(const VMExecState* st) {
  return Debug_MapSourceLine(Debug_FindLineEntry(st->lineTable, st->pc), st->source);
}

void RecordStepStart(const VMExecState* st) {
  if (st == nullptr) {
    g_link.step = StepStart{};
    return;
  }
  g_link.step.line = MappedLine(st);
  g_link.step.source = st->source;
  g_link.step.self = st->self;
  g_link.step.depth = CallDepth(st);
}

// ---- breakpoints ----

// True when the address is an instruction boundary of a loaded bytecode unit.
bool IsBreakpointAddress(uint64_t address) {
  for (CCode* c = Code_ListHead(); c != nullptr; c = c->next) {
    const VMBuffer* b = c->bytecode;
    // A unit of fewer than 4 bytes cannot hold one instruction word.
    if (b == nullptr || b->bytecode == nullptr || b->size < 4) continue;
    const auto begin = reinterpret_cast<uintptr_t>(b->bytecode);
    // The address is tested against the start first, so the subtraction cannot wrap. For a unit at
    // 0x1000 of 0x40 bytes, 0x103F is inside and 0x1040 is not.
    if (address < begin || address - begin >= static_cast<uint64_t>(b->size)) continue;
    return VM_IsInstructionBoundary(b->bytecode, static_cast<uint32_t>(b->size),
                                    static_cast<uint32_t>(address - begin));
  }
  return false;
}

void SetBreakpoints(ByteReader& r) {
  // The condition points into the request packet and is good only during this call; the bytes are
  // copied before the interpreter gets them.
  struct Entry {
    uint64_t address;
    bool set;
    const uint8_t* condition;
    uint32_t size;
  };
  // The whole request is parsed before the table is touched, so a malformed entry at the end
  // leaves the breakpoints as they were.
  std::vector<Entry> entries;
  const uint32_t n = r.U32();
  // Each entry takes at least 16 bytes: a count beyond the bytes is malformed.
  if (!r.Ok() || n > r.Left() / 16) return Malformed(kCmdBreakpoints);
  for (uint32_t i = 0; i < n; ++i) {
    Entry e;
    e.address = r.U64();
    e.set = r.U32() != 0;
    e.size = r.U32();
    e.condition = r.Here();
    if (!r.Skip(e.size)) return Malformed(kCmdBreakpoints);
    entries.push_back(e);
  }
  // The table changes with the words restored, so that saved words are
  // instruction words and the boundary walk reads real instructions. Every
  // address is checked before any is set: a set patches its word at once.
  Breakpoint_RestoreAll();
  // Runs parallel to entries: valid[i] belongs to entries[i].
  std::vector<bool> valid;
  for (const Entry& e : entries) {
    valid.push_back(IsBreakpointAddress(e.address));
    if (!valid.back()) {
      g_pDebugConsole->Output("Debugger breakpoint at 0x%llx is not an instruction of the game's code; ignored\n",
                              static_cast<unsigned long long>(e.address));
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!valid[i]) continue;
    auto* word = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(e.address));
    if (!e.set) {
      // The interpreter's table lets go of the word before the condition it points to is freed;
      // the other order would leave it with a dangling pointer.
      Breakpoint_Clear(word);
      g_link.conditions.erase(word);
      continue;
    }
    if (g_link.conditions.count(word) != 0) continue;  // the first condition stays
    // A map node does not move when others are added, so the vector's bytes stay where the
    // interpreter's table expects them. The vector must be filled before its address is handed
    // over and not changed afterwards.
    auto& kept = g_link.conditions[word];
    kept.assign(e.condition, e.condition + e.size);
    if (!Breakpoint_Set(word, kept.empty() ? nullptr : kept.data(), static_cast<int32_t>(kept.size()))) {
      g_link.conditions.erase(word);  // a full table ignores the request
    }
  }
  g_link.breakpointsReceived = true;
}

// ---- replies ----

void WriteUpdate(ByteReader& r, DebugWriter& out) {
  const uint32_t echo = r.U32();
  const int32_t flags = r.S32();
  // Nothing is drained until both words have been read, so a malformed update leaves the samples,
  // messages and captured text for the next one.
  if (!r.Ok()) return;
  out.U32(g_link.paused ? 1 : 0);
  out.U32(echo);
  out.U32(static_cast<uint32_t>(g_link.fpsHistory.size()));
  for (float f : g_link.fpsHistory) out.F32(f);
  g_link.fpsHistory.clear();
  out.S32(g_hooks.fps != nullptr ? g_hooks.fps() : 0);
  Debug_WriteMemoryFigures(out);
  // The queue stops at kDebugMessageLimit, 4096, so its size fits in 16 bits.
  out.U16(static_cast<uint16_t>(g_link.messages.size()));
  for (const Message& m : g_link.messages) {
    out.U16(m.category);
    // The length counts the closing NUL, which is sent with the text.
    out.U32(static_cast<uint32_t>(m.text.size() + 1));
    out.Bytes(m.text.c_str(), m.text.size() + 1);
  }
  g_link.messages.clear();
  out.Text(TakeCapture().c_str());
  // Bit 0 turns the profiler on, while bit 1 turns pacing off: flags of 3 give a profiled game
  // without frame pacing, and 0 gives the reverse.
  Profiler::SetEnabled((flags & 1) != 0);
  if (g_hooks.setPacing != nullptr) g_hooks.setPacing((flags & 2) == 0);
  Profiler::WriteLiveData(out);
}

// The body of one command of a generic reply; false when the request is
// malformed. A command without a body here is logged and writes nothing.
bool ReadCommand(int32_t command, ByteReader& r, DebugWriter& out) {
  switch (command) {
    case kCmdUpdate:
      WriteUpdate(r, out);
      // WriteUpdate has no result of its own; a request that was too short shows in the reader's
      // state.
      return r.Ok();
    case kCmdInstanceUnderMouse:
      out.U32(static_cast<uint32_t>(g_link.instanceUnderMouse));
      return true;
    case kCmdBuffers:
      return Debug_ReplyBuffers(r, out);
    case kCmdContainers:
      return Debug_ReplyContainers(r, out);
    case kCmdSetElement:
      return Debug_SetContainerElement(r, out);
    case kCmdWatches:
      return Debug_ReplyWatches(r, out);
    case kCmdInstances:
      return Debug_ReplyInstances(r, out);
    case kCmdStructs:
      return Debug_ReplyStructs(r, out);
    case kCmdState:
      return Debug_ReplyState(r, out, g_link.paused);
    case kCmdArrays:
      return Debug_ReplyArrays(r, out);
    case kCmdFlexPanels:
      return Debug_ReplyFlexPanels(r, out);
    case kCmdImages:
      return Debug_ReplyImages(r, out);
    default:
      g_pDebugConsole->Output("Debug_ReadCommand: unknown command %d\n", command);
      return true;
  }
}

// Writes the three header words, with the length left at 0 until EndReply. Earlier contents of the
// writer are dropped.
void BeginReply(DebugWriter& out, int32_t command) {
  out.Clear();
  out.U32(kDebugMagic);
  out.U32(0);
  out.U32(static_cast<uint32_t>(command));
}

// The length covers the whole reply with its header, so a reply without a body says 12.
void EndReply(DebugWriter& out) { out.PatchU32(4, static_cast<uint32_t>(out.Pos())); }

// A generic reply of one command or of a batch; false when malformed.
bool GenericReply(int32_t command, ByteReader& r, DebugWriter& out) {
  BeginReply(out, command);
  if (command != kCmdBatch) {
    if (!ReadCommand(command, r, out)) return false;
    // A reply that outgrew the limit goes out with its header alone.
    if (out.Overflowed()) {
      // Twelve bytes are the magic, length and command words written by BeginReply.
      out.Data().resize(12);
    }
    EndReply(out);
    return true;
  }
  // The count is read as signed, so the test for a negative value has to come before the casts.
  // Each entry needs at least its 4-byte command number: with 40 bytes left, a count of 11 is
  // refused.
  const int32_t n = r.S32();
  if (!r.Ok() || n < 0 || static_cast<uint32_t>(n) > kBatchLimit || static_cast<uint32_t>(n) > r.Left() / 4) {
    return false;
  }
  // The entry count is patched at the end, because a batch cut at the limit holds fewer entries
  // than were asked for.
  const size_t countAt = out.Pos();
  out.U32(0);
  uint32_t written = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t sub = r.S32();
    if (!r.Ok()) return false;
    // Taken before the entry's command number, so that cutting back to here removes the whole
    // entry and not just its body.
    const size_t entryAt = out.Pos();
    out.U32(static_cast<uint32_t>(sub));
    // Update and the flex-panel view are the ones a batch may carry; any
    // other command number writes only its number.
    if (sub == kCmdBatch) return false;
    if (!ReadCommand(sub, r, out)) return false;
    if (out.Overflowed()) {
      // The entries past the limit are left out.
      out.Data().resize(entryAt);
      break;
    }
    ++written;
  }
  out.PatchU32(countAt, written);
  EndReply(out);
  return true;
}

void Resume() {
  Profiler::SetSuspended(false);
  g_link.paused = false;
  g_link.step = StepStart{};
  if (g_hooks.bringWindowToFront != nullptr) g_hooks.bringWindowToFront();
}

}  // namespace

void Debug_SetLinkHooks(const DebugLinkHooks& hooks) { g_hooks = hooks; }
const DebugLinkHooks& Debug_LinkHooks() { return g_hooks; }

bool ProcessDebugPacket(const uint8_t* packet, size_t length, DebugWriter& reply) {
  // Cleared before any check; each path that returns false leaves the reply empty.
  reply.Clear();
  if (packet == nullptr || length < kDebugHeaderBytes || ReadU32(packet) != kDebugMagic ||
      ReadU32(packet + 4) != kDebugSecondWord) {
    Malformed(-1);
    return false;
  }
  // The command is the last of the four header words, and its arguments start right behind it. The
  // word at offset 8 is not examined.
  const int32_t command = static_cast<int32_t>(ReadU32(packet + 12));
  ByteReader r(packet + kDebugHeaderBytes, length - kDebugHeaderBytes);
  switch (command) {
    case kCmdUpdate:
    case kCmdBatch:
    case kCmdInstanceUnderMouse:
    case kCmdBuffers:
    case kCmdContainers:
    case kCmdSetElement:
    case kCmdWatches:
    case kCmdInstances:
    case kCmdStructs:
    case kCmdState:
    case kCmdArrays:
    case kCmdImages:
      if (!GenericReply(command, r, reply)) {
        // A command may have written part of its body before its request proved malformed.
        reply.Clear();
        Malformed(command);
        return false;
      }
      return true;
    case kCmdGameData:
      Debug_WriteGameData(reply);
      // Unlike a generic reply, which is cut down, an oversized game description is dropped whole.
      if (reply.Overflowed()) {
        reply.Clear();
        g_pDebugConsole->Output("The game description is past the reply limit; not sent\n");
        return false;
      }
      return true;
    case kCmdPause:
      Profiler::SetSuspended(true);
      g_link.paused = true;
      g_link.step = StepStart{};
      return false;
    case kCmdResume:
      Resume();
      return false;
    case kCmdStep: {
      const int32_t mode = r.S32();
      // Modes from -1 to 2 are accepted. With -1 the game runs on with no step pending.
      if (!r.Ok() || mode < kDebugStepNone || mode > kDebugStepOut) {
        Malformed(command);
        return false;
      }
      // The current state is null when nothing executes, and the recorded start is then blank.
      Debug_BeginStep(VM_CurrentState(), mode);
      return false;
    }
    case kCmdBreakpoints:
      SetBreakpoints(r);
      return false;
    case kCmdRestart: {
      // Patching is suspended before the instruction words are written back, and stays so until
      // Debug_ResumePatching. The words are restored, not cleared, so the conditions are kept for
      // patching again.
      g_link.patchingSuspended = true;
      Breakpoint_SuspendPatching(true);
      Breakpoint_RestoreAll();
      if (g_hooks.requestRestart != nullptr) g_hooks.requestRestart();
      // A paused game would go on waiting and not get to the requested room change.
      if (g_link.paused) Resume();
      return false;
    }
    case kCmdQuit:
      // Only raises a flag, which is read through Debug_QuitRequested.
      g_link.quitRequested = true;
      g_pDebugConsole->Output("Got Debugger quit command\n");
      return false;
    case kCmdDebugInfo: {
      size_t size = 0;
      const uint8_t* bytes = g_hooks.sideFile != nullptr ? g_hooks.sideFile(&size) : nullptr;
      // This reply has no command word, so BeginReply is not used: the side file's bytes follow
      // the length directly. Without a file, or with one too large to fit, a single zero word
      // takes their place.
      reply.U32(kDebugMagic);
      reply.U32(0);
      if (bytes != nullptr && size > 0 && reply.Fits(size)) {
        reply.Bytes(bytes, size);
      } else {
        reply.U32(0);
      }
      EndReply(reply);
      g_pDebugConsole->Output("Debug_SendQZDebug: packet size %d\n", static_cast<int32_t>(reply.Pos()));
      return true;
    }
    default:
      g_pDebugConsole->Output("ProcessDebugPacket called with unknown command %d\n", command);
      return false;
  }
}

bool Debug_IsConnected() { return g_link.connected; }

void Debug_SetConnected(bool connected) {
  g_link.connected = connected;
  // Throws away text captured earlier, so a new debugger starts with the "connected" line below,
  // logged after the sink is in place. On disconnecting, the sink is removed before the last line
  // is logged, so that line is not captured.
  TakeCapture();
  // Addresses and the names-known bound belong to one connection.
  Debug_ForgetHandedOut();
  Console_SetDebuggerSink(connected ? Debug_CaptureOutput : nullptr);
  if (connected) {
    g_pDebugConsole->Output("Debugger connected\n");
    return;
  }
  // Disconnected: the game runs on as without a debugger.
  g_link.paused = false;
  // A step left pending would stop the game later with no debugger there to resume it.
  g_link.stepMode = kDebugStepNone;
  g_link.step = StepStart{};
  Profiler::SetSuspended(false);
  Profiler::SetEnabled(false);
  // An update may have switched pacing off for the debugger, so it is put back on here.
  if (g_hooks.setPacing != nullptr) g_hooks.setPacing(true);
  if (g_hooks.bringWindowToFront != nullptr) g_hooks.bringWindowToFront();
  g_pDebugConsole->Output("Debugger disconnected\n");
}

bool Debug_IsPaused() { return g_link.paused; }
// The profiler is suspended along with the game, so that the time spent waiting is not measured as
// the game's.
void Debug_SetPaused(bool paused) {
  g_link.paused = paused;
  Profiler::SetSuspended(paused);
}
int32_t Debug_StepMode() { return g_link.stepMode; }
void Debug_SetStepMode(int32_t mode) { g_link.stepMode = mode; }
bool Debug_QuitRequested() { return g_link.quitRequested; }

void Debug_ResetLink() {
  // Must come before g_link is replaced: the interpreter's table points into the condition
  // vectors, and the assignment below frees them.
  Breakpoint_ClearAll();
  Console_SetDebuggerSink(nullptr);
  Debug_ForgetHandedOut();
  Debug_SetPendingError(nullptr);
  std::lock_guard<std::mutex> lock(g_captureLock);
  g_link = LinkState{};
}

void Debug_AddMessage(uint16_t category, const char* format, ...) {
  if (g_hooks.quiet != nullptr && g_hooks.quiet()) return;
  // When the queue is full the new message is dropped and the older ones stay; testing this first
  // also saves the formatting.
  if (g_link.messages.size() >= static_cast<size_t>(kDebugMessageLimit)) return;
  // One byte more than the limit leaves room for the NUL; vsnprintf cuts longer text and still
  // terminates it.
  char text[kDebugMessageBytes + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_link.messages.push_back({category, text});
}

std::string Debug_TakeCapture() {
  std::lock_guard<std::mutex> lock(g_captureLock);
  std::string text;
  // Swapping under the lock takes and empties the text in one step, so output logged by another
  // thread goes either into this take or into the next.
  text.swap(g_link.capture);
  return text;
}

void Debug_WriteMemoryFigures(DebugWriter& out) {
  int64_t used = 0, free = 0, peak = 0;
  MemoryManager_ComputeUsage(&used, &free, &peak);
  // The link's own buffers are left out of the game's figure.
  used -= static_cast<int64_t>(kDebugCaptureLimit + 2 + out.Data().capacity());
  // Subtracting the link's buffers can take the figure below zero; it is then sent as 0, where a
  // plain cast would give a huge number.
  out.U32(static_cast<uint32_t>(used > 0 ? used : 0));
  out.U64(static_cast<uint64_t>(free > 0 ? free : 0));
}

void Debug_RecordFps(float fps) {
  // Once the history is full, new samples are dropped, so an update gets the earliest ones since
  // the last update.
  if (g_link.fpsHistory.size() < static_cast<size_t>(kDebugFpsHistory)) g_link.fpsHistory.push_back(fps);
}

void Debug_CaptureOutput(const char* text) {
  // The console calls this only while a debugger is connected.
  if (text == nullptr) return;
  const size_t n = std::strlen(text);
  std::lock_guard<std::mutex> lock(g_captureLock);
  // A piece is kept whole or not at all. With 32760 characters held, one of 10 is dropped, yet a
  // later one of 5 still fits within 32766.
  if (g_link.capture.size() + n <= kDebugCaptureLimit) g_link.capture.append(text, n);
}

void Breakpoint_ClearAll() {
  // Goes through the breakpoints this link set. Their table entries are cleared while the
  // conditions still exist, and only then are the vectors freed.
  for (auto& [word, condition] : g_link.conditions) Breakpoint_Clear(word);
  g_link.conditions.clear();
}

void Debug_PickInstanceUnderMouse() {
  const bool down = g_hooks.mouseButtonDown != nullptr && g_hooks.mouseButtonDown();
  // Only the change from up to down counts, so a held button picks once: up, down, down, up, down
  // picks at the second and fifth call.
  const bool pressed = down && !g_link.mouseWasDown;
  g_link.mouseWasDown = down;
  if (!pressed || g_hooks.mouseRoomPosition == nullptr) return;
  float x = 0.0f;
  float y = 0.0f;
  g_hooks.mouseRoomPosition(&x, &y);
  // A click on empty space stores -1 and so replaces an earlier pick.
  g_link.instanceUnderMouse = Debug_InstanceAt(x, y);
}

int32_t Debug_InstanceUnderMouse() { return g_link.instanceUnderMouse; }

bool Debug_PatchingSuspended() { return g_link.patchingSuspended; }

void Debug_ResumePatching() {
  // Ends what the restart command began: the suspension is lifted first, then the words are
  // patched again from the table.
  g_link.patchingSuspended = false;
  Breakpoint_SuspendPatching(false);
  Breakpoint_PatchAll();
}

void Debug_BeginStep(const VMExecState* current, int32_t mode) {
  RecordStepStart(current);
  g_link.paused = false;
  g_link.stepMode = mode;
}

bool Debug_StepStopDue(VMExecState* st) {
  if (g_link.stepMode < 0 || st == nullptr) return false;
  // Code without a source name does not stop the step; it stays pending until code with one is
  // reached.
  if (st->source == nullptr || st->source[0] == '\0') return false;
  const int32_t line = MappedLine(st);
  // Still on the line where the step began, for the same instance. This cheaper test comes before
  // the walk over the callers below.
  if (st->source == g_link.step.source && line == g_link.step.line && st->self == g_link.step.self) return false;
  const int32_t depth = CallDepth(st);
  // Stepping into stops at the first new position, however deep it lies.
  bool stop = g_link.stepMode == kDebugStepInto;
  // Over and out stop no deeper than the start. From depth 3, a called script at depth 4 runs
  // through, and the next new line at depth 3 or less is considered.
  if (!stop && g_link.step.depth >= depth) {
    // Stepping over stops there at once. Stepping out also needs a different source or self, so
    // further lines of the same code for the same instance are passed.
    stop = g_link.stepMode != kDebugStepOut || st->source != g_link.step.source || st->self != g_link.step.self;
  }
  // One step gives one stop; the mode is cleared so that the following instructions are not tested
  // against the old start.
  if (stop) g_link.stepMode = kDebugStepNone;
  return stop;
}
