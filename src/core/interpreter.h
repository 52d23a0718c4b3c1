// The bytecode interpreter: runs the bytecode of a code unit (CCode) when the
// data file carries bytecode instead of compiled functions. VM_ExecCode is the
// entry that Code_Execute and the method-call paths reach through the
// interpreter seam of call.h; each run owns one VMExecState and one byte stack
// of mixed-width entries taken from VMStackPool. Bytecode scripts called from
// bytecode run on the caller's state and stack, one VMFrame each.
//
// This module owns the state chain, the interpreter's global context (current
// arguments are call.h's, the owner token array.h's), the handler table it
// installs into VMBuffer, the stack pool use and growth, the breakpoint table
// and the empty-but-real debugger seams, VM errors, the try records and the
// pending throw, and the validation that refuses a unit whose branches or
// offsets would leave it. The handlers themselves live in vm_arith.cpp
// (operators), vm_access.cpp (variables) and vm_control.cpp (calls, with,
// dup, exceptions). Main thread only, except the stack pool's lock.
#pragma once

#include <cstdint>

#include "core/rvalue.h"
#include "core/vm_buffer.h"

class CCode;
class GCArrayThing;
class CInstance;
class QZObjectBase;
struct VMExecState;

// ---------------------------------------------------------------------------
// Instruction encoding
// ---------------------------------------------------------------------------

// Entry types (bits 16-19 and 20-23 of an instruction word).
enum VMType : uint32_t {
  kVMTypeDouble = 0,     // .d  8-byte double
  kVMTypeFloat = 1,      // .f  4-byte float
  kVMTypeInt = 2,        // .i  4-byte int32
  kVMTypeLong = 3,       // .l  8-byte int64
  kVMTypeBool = 4,       // .b  4-byte 0 or 1
  kVMTypeVariable = 5,   // .v  16-byte RValue
  kVMTypeString = 6,     // .s  8-byte RefCountedString*
  kVMTypeDebugString = 7,// .ds 8-byte RefCountedString*
  kVMTypeDelete = 8,     // .~  no entry (pop: delete)
  kVMTypeUnset = 9,      // .u  no entry (pop: store unset)
  kVMTypeImmediate = 15, // .e  4-byte int from the 16-bit field
};

// Width in bytes of a stack entry of each type.
extern const uint8_t kVMTypeWidth[16];

// Opcode bytes (bits 24-31).
constexpr uint32_t kOpPush = 0xC0;
constexpr uint32_t kOpPushV = 0x80;
constexpr uint32_t kOpPushLocal = 0xC1;
constexpr uint32_t kOpPushGlobal = 0xC2;
constexpr uint32_t kOpPushBuiltin = 0xC3;
constexpr uint32_t kOpPushImmediate = 0x84;
constexpr uint32_t kOpPop = 0x45;
constexpr uint32_t kOpPopV = 0x05;
constexpr uint32_t kOpDup = 0x86;
constexpr uint32_t kOpConv = 0x07;
constexpr uint32_t kOpMul = 0x08;
constexpr uint32_t kOpDiv = 0x09;
constexpr uint32_t kOpRem = 0x0A;
constexpr uint32_t kOpMod = 0x0B;
constexpr uint32_t kOpAdd = 0x0C;
constexpr uint32_t kOpSub = 0x0D;
constexpr uint32_t kOpAnd = 0x0E;
constexpr uint32_t kOpOr = 0x0F;
constexpr uint32_t kOpXor = 0x10;
constexpr uint32_t kOpNeg = 0x11;
constexpr uint32_t kOpNot = 0x12;
constexpr uint32_t kOpShl = 0x13;
constexpr uint32_t kOpShr = 0x14;
constexpr uint32_t kOpSet = 0x15;
constexpr uint32_t kOpBranch = 0xB6;
constexpr uint32_t kOpBranchTrue = 0xB7;
constexpr uint32_t kOpBranchFalse = 0xB8;
constexpr uint32_t kOpCall = 0xD9;
constexpr uint32_t kOpCallV = 0x99;
constexpr uint32_t kOpPushEnv = 0xBA;
constexpr uint32_t kOpPopEnv = 0xBB;
constexpr uint32_t kOpRet = 0x9C;
constexpr uint32_t kOpExit = 0x9D;
constexpr uint32_t kOpPopZ = 0x9E;
constexpr uint32_t kOpBreak = 0xFF;

// Break-family sub-operations (signed bits 0-15 of a 0xFF word).
constexpr int32_t kBreakStop = 0;
constexpr int32_t kBreakCheckIndex = -1;
constexpr int32_t kBreakPushArrayFinal = -2;
constexpr int32_t kBreakPopArrayFinal = -3;
constexpr int32_t kBreakPushArrayContainer = -4;
constexpr int32_t kBreakSetOwner = -5;
constexpr int32_t kBreakIsStaticOk = -6;
constexpr int32_t kBreakSetStatic = -7;
constexpr int32_t kBreakSaveArrayRef = -8;
constexpr int32_t kBreakRestoreArrayRef = -9;
constexpr int32_t kBreakIsNullish = -10;
constexpr int32_t kBreakPushRef = -11;

// The word a set breakpoint writes over an instruction, and the word that a
// step or pause request makes the debugger loop dispatch instead of one.
constexpr uint32_t kBreakpointWord = 0xFFFF0000u;
constexpr uint32_t kPauseWord = 0xFF0F0000u;

// Bytes of a fresh stack (one pool cell), the guard kept free below the stack
// pointer at every instruction boundary, and the step by which a stack grows.
constexpr int32_t kVMStackBytes = 32768;
constexpr int32_t kVMStackGuard = 1024;
constexpr int32_t kVMStackGrowth = 16384;

// The most stack one run of the interpreter may use, calls included. A run
// that needs more ends with a VM error instead of taking memory without end.
constexpr int32_t kVMStackLimitBytes = 16 * 1024 * 1024;

// Every 4096th branch drains the window messages: the counter's low 12 bits.
constexpr uint32_t kVMBranchPumpMask = 0xFFF;

// chkindex accepts indices below this.
constexpr int32_t kVMArrayIndexLimit = 32000;

constexpr uint32_t kVMFrameMarker = 0xAABBCCDDu;

// ---------------------------------------------------------------------------
// Frames and state
// ---------------------------------------------------------------------------

struct VMTryRecord;

// The record below each argument block. Positions are distances from the
// stack's top so that they survive growth, which moves the whole stack. The
// caller's locals, self, other, unit and buffer stand in the state's order, so
// that a call and a return move them as one block.
struct VMFrame {
  uint32_t marker;              // kVMFrameMarker
  int32_t callerPc;
  int32_t callerIndex;          // the instruction index at callerPc: a return needs no offset map
  int32_t callerArgc;
  // Links to the caller's frame and arguments and to the end of the callee's
  // arguments, as bytes above this frame: the stack moves as a whole when it
  // grows, and distances within it stay good (see VM_CallerFrame).
  int32_t callerFrameOffset;    // 0: this is the run's first frame
  int32_t callerArgsOffset;
  int32_t argsEndOffset;        // just past the callee's arguments: where its result goes
  uint32_t flags;               // kVMFrame* bits
  QZObjectBase* locals;         // the caller's locals container
  CInstance* self;              // the caller's
  CInstance* other;
  CCode* code;                  // the caller's unit (its bytecode, line table, source and name come from it)
  VMThreadedCode* callerThreaded;  // the caller's decoded form when the call was made (may be null)
  VMTryRecord* tryHead;         // this frame's try blocks, innermost first
};
// The address `offset` bytes above the frame.
inline uint8_t* VM_AboveFrame(const VMFrame* frame, int32_t offset) {
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(frame)) + offset;
}
// The frame's caller (null for the run's first), the caller's arguments and
// the end of the frame's own arguments.
inline VMFrame* VM_CallerFrame(const VMFrame* frame) {
  if (frame->callerFrameOffset == 0) return nullptr;
  return reinterpret_cast<VMFrame*>(VM_AboveFrame(frame, frame->callerFrameOffset));
}
inline RValue* VM_CallerArgs(const VMFrame* frame) {
  return reinterpret_cast<RValue*>(VM_AboveFrame(frame, frame->callerArgsOffset));
}
inline uint8_t* VM_ArgsEnd(const VMFrame* frame) { return VM_AboveFrame(frame, frame->argsEndOffset); }
// The distance of `at`, on the stack above `frame`, from it.
inline int32_t VM_FrameOffset(const VMFrame* frame, const void* at) {
  return static_cast<int32_t>(static_cast<const uint8_t*>(at) - reinterpret_cast<const uint8_t*>(frame));
}
// VMFrame::flags: the caller had borrowed its locals container; the call
// opened a profiler section that its return closes; the callee's locals got
// the state's innermost slot area (VMSlotArea), which its return gives back.
constexpr uint32_t kVMFrameCallerLocalsBorrowed = 1u;
constexpr uint32_t kVMFrameProfiled = 2u;
constexpr uint32_t kVMFrameOwnsSlots = 4u;

// One active try block.
struct VMTryRecord {
  VMTryRecord* next;      // the enclosing record of the same frame
  CInstance* self;        // at the hook
  CInstance* other;
  int32_t resumePos;      // stack position (distance from the top) to resume at
  int32_t catchOffset;    // -1: no catch
  int32_t finallyOffset;  // -1: no finally
  int32_t argc;
  int32_t argsPos;
  int32_t contextDepth;   // collector owner-context depth at the hook
  bool spent;             // a throw entered one of its handlers: it guards no more
};

struct VMExecState {
  VMExecState* callee = nullptr;  // state called from this one
  VMExecState* caller = nullptr;  // state current when this one began
  uint8_t* stack = nullptr;       // the block; entries grow down from stack + stackSize
  int32_t stackSize = 0;
  bool localsBorrowed = true;
  // "Locals" container, or null; VM_SlotLocals() while the running unit's
  // locals are in its slot area (never read as a container).
  QZObjectBase* locals = nullptr;
  CInstance* self = nullptr;
  CInstance* other = nullptr;
  CCode* code = nullptr;
  VMBuffer* buffer = nullptr;
  const uint8_t* bytecode = nullptr;
  int32_t codeSize = 0;
  VMFrame* frame = nullptr;  // innermost frame
  RValue* args = nullptr;    // argument block of the running unit
  int32_t argc = 0;
  VMBuffer* lineTable = nullptr;
  const char* source = nullptr;
  const char* name = nullptr;
  int32_t pc = 0;       // byte offset of the next word
  int32_t lastPc = 0;   // offset of the instruction being executed
  int32_t index = 0;    // instruction index of pc
  int32_t depth = 0;    // in-state frames above the first
  VMHandler* dispatch = nullptr;
  int32_t* offsetMap = nullptr;
  uint8_t* sp = nullptr;  // stack pointer at the last instruction boundary
  bool throwInProgress = false;  // a throw passes through or stops in this state
  bool ownsLocals = false;       // the entry made the locals container
  bool aborted = false;          // a VM error ended the run: every frame is popped
  bool returned = false;         // ret ended the run (its value is on top)
  // The decoded loop's calls and returns left the derived unit fields
  // (buffer, bytecode, tables, line table, source, name) behind st->code.
  bool unitFieldsStale = false;

  // Member cells of the locals container by slot, so that a local is found
  // without a map lookup. Valid while localCacheOwner is the container in use;
  // cleared whenever a container is released. A state starts with the entries
  // unfilled (a union member is not constructed): the owner starts null, so
  // the first lookup with a container clears them (VM_LocalCellAt).
  struct LocalCacheEntry {
    int32_t slot = -1;
    RValue* cell = nullptr;
  };
  static constexpr int32_t kLocalCacheSize = 32;
  union {
    LocalCacheEntry localCache[kLocalCacheSize];
  };
  QZObjectBase* localCacheOwner = nullptr;
  // The decoded loop's own cells of a container, by the dense number its
  // running form gives each local: one indexed load per access. A set
  // belongs to its owner container and to the form numbered `form` (0:
  // none); a set claimed anew has its cells marked missing (not looked up
  // yet). Two sets, apart from the cache above: a callee claims the set its
  // caller is not using, so the caller finds its cells again after the
  // return, and neither clears the handlers' cache. A set starts unfilled:
  // its owner is null until a claim, which fills as many cells as the form
  // numbers, and no cell past those is read.
  static constexpr int32_t kLocalCellsSize = 64;
  struct LocalCellSet {
    RValue* cells[kLocalCellsSize];
    QZObjectBase* owner = nullptr;
    uint64_t form = 0;
  };
  LocalCellSet localCellSets[2];
  int32_t localCellsRecent = 0;  // the set used last
  // The innermost frame's reused container record, when it has one: a record
  // names its container, so one whose container is not `locals` is an outer
  // frame's and says nothing of the running one.
  struct VMLocalsRecord* localsRecord = nullptr;
  // The innermost of the slot areas this state's frames hold (each links to
  // the one before). Only the decoded loop's own calls make areas; see
  // vm_slots.cpp.
  struct VMSlotArea* slotArea = nullptr;
  // Where the state's next area goes on the thread's slot stack, and its end
  // (both null until the state or one before it in the chain made an area).
  uint8_t* slotTop = nullptr;
  uint8_t* slotEnd = nullptr;

  // Every field its initialiser's, but the caches' entries (see above).
  VMExecState() {}

  // The two loops. Run dispatches through the unit's table; RunWithDebugger
  // through the global table, so that patched breakpoint words are seen.
  void Run(RValue* result);
  void RunWithDebugger(RValue* result, bool releaseLocals);

  uint8_t* Top() const { return stack + stackSize; }
  int32_t PosOf(const void* at) const { return static_cast<int32_t>(Top() - static_cast<const uint8_t*>(at)); }
  uint8_t* AtPos(int32_t pos) const { return Top() - pos; }
};

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// Installs the interpreter: the handler table into VMBuffer, VM_ExecCode as the
// interpreter seam of call.h, the try and unwind hooks of the object runtime,
// the running-unit hooks of the variable access and internal built-ins, and the
// bytecode position of the error report. Idempotent.
void VM_Init();
// The name of the code unit the interpreter is running, null while no bytecode
// runs. Error reports quote it (the runner reads it through its report hook).
const char* VM_RunningCodeName();

// Runs a unit to its end and writes its value to result (left as it was when
// the unit produces none). The interpreter seam's form.
void VM_ExecCode(CCode* code, CInstance* self, CInstance* other, RValue* result, QZObjectBase* locals,
                 int32_t argc, RValue* args, RValue* argumentsObject);

// A cell of VMStackPool (32768 bytes), zeroed when asked.
uint8_t* VM_TakeStack(bool zero);
// The stack pointer after making at least amount bytes (and the guard) of room
// below it; grows the state's stack when needed. Null, after a VM error, when
// the stack may not or cannot grow that far.
uint8_t* VM_EnsureStack(uint8_t* sp, VMExecState* state, int32_t amount);

// Reports an interpreter error: while errors are suppressed it ends the running
// unit; otherwise the runtime error report takes it (it throws inside a script
// try block) and the fatal hook runs.
void VM_Error(VMExecState* state, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What happens after a VM error that no try block caught: the process ends
// with exit code -1 by default. Tests and tools may install their own; when it
// returns, the running unit ends as if errors were suppressed.
using VMFatalHook = void (*)(const char* message);
void VM_SetFatalHook(VMFatalHook hook);

// The state whose loop runs (null outside the interpreter).
VMExecState* VM_CurrentState();

// Gives every frame of the running chain whose locals the decoded loop keeps
// apart (in a slot area) a locals container, which is where everything
// outside the loop reads locals: the debugger calls it before it lists or
// evaluates anything.
void VM_MaterializeAllSlots();

// True when some frame of some state in the chain has a try record with a catch
// or finally offset.
bool VM_InTryBlock();

// Refuses a unit whose instructions would leave it: a branch, with-block or
// entry target that is not an instruction start (or the end), a trailing
// partial instruction. Checked once per buffer when a unit first runs; a
// refused unit raises "Bytecode of %s is malformed: %s" and does not run.
bool VM_ValidateBuffer(const VMBuffer* buffer, int32_t entryOffset, char* why, int32_t whySize);

// ---------------------------------------------------------------------------
// Strings of push.s and push.ds
// ---------------------------------------------------------------------------

// The data file's string table (the loader installs it) and the string table of
// the debugger expression being evaluated. Entries may be null.
void VM_SetStringTable(const char* const* texts, int32_t count);
void VM_SetDebugStringTable(const char* const* texts, int32_t count);

// ---------------------------------------------------------------------------
// Switches and counters
// ---------------------------------------------------------------------------

// Tracing ("-trace"): prints "script = %s\n" and "script call = %s\n".
void VM_SetTrace(bool on);
// Bad references ignored ("VMBadRefsIgnore"/"VMBadRefsCrash").
void VM_SetBadRefsIgnored(bool on);
bool VM_BadRefsIgnored();
// The global branch counter.
uint32_t VM_BranchCount();
void VM_SetBranchCount(uint32_t count);
// Drains the window messages every 4096th branch; the runner installs it.
void VM_SetMessagePump(void (*pump)());

// ---------------------------------------------------------------------------
// Debugger seams (the debugger installs them; null: no debugger server)
// ---------------------------------------------------------------------------

struct VMDebuggerHooks {
  bool (*serverExists)() = nullptr;          // a debugger server runs: take the debugger loop
  bool (*gameRunning)() = nullptr;           // the game runs (not paused in the debugger)
  void (*update)() = nullptr;                // Debug_Update
  int64_t (*lastServiceTime)() = nullptr;    // microseconds of the last service
  int64_t (*now)() = nullptr;                // microseconds now
  // Returns true when the instruction at the state's position must stop (step
  // or pause); the loop then dispatches kPauseWord instead.
  bool (*stepStopDue)(VMExecState* state) = nullptr;
  // Evaluates a breakpoint condition; true when it raised or gave above 0.5.
  bool (*conditionTrue)(const uint8_t* code, int32_t size) = nullptr;
  void (*waitWhilePaused)() = nullptr;       // Debug_WaitWhilePaused
  void (*profilerPause)(bool paused) = nullptr;
  // True while a step is pending. While it is false and no breakpoint is set,
  // the debugger loop runs the plain loop and services the debugger every
  // 4096th branch; null: the per-instruction loop always.
  bool (*stepPending)() = nullptr;
};
void VM_SetDebuggerHooks(const VMDebuggerHooks& hooks);

// ---------------------------------------------------------------------------
// Profiler seams (null: no profiler; the call sites then cost one test)
// ---------------------------------------------------------------------------

// What a section times: a built-in (id: its index in the built-in table) or a
// script called inside a run (id: its code unit's index).
constexpr int32_t kVMProfileBuiltin = 0;
constexpr int32_t kVMProfileCode = 1;
struct VMProfilerHooks {
  // Opens a section; false when the profiler takes none now (leave is then
  // not called for it).
  bool (*enter)(int32_t kind, int32_t id) = nullptr;
  // Closes the innermost section enter opened.
  void (*leave)() = nullptr;
};
void VM_SetProfilerHooks(const VMProfilerHooks& hooks);

// The breakpoint table: 256 entries, of which set/clear/find use the first 255.
constexpr int32_t kVMBreakpointCount = 256;
// Sets a breakpoint on the instruction at address (which must be writable);
// false when the table is full or the address holds one already.
bool Breakpoint_Set(uint32_t* address, const uint8_t* condition, int32_t conditionSize);
bool Breakpoint_Clear(uint32_t* address);
void Breakpoint_RestoreAll();
void Breakpoint_PatchAll();
void Breakpoint_ResetAll();
void Breakpoint_SuspendPatching(bool suspended);
