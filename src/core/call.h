// Code execution and calls: how running code reaches other code. Code_Execute
// runs a code unit on an instance (compiled routine, bytecode through the
// interpreter seam, or a constant); compiled scripts call built-ins by index
// (Builtin_Call), callable values (Method_Invoke) and extension functions by id
// (Extension_CallById), make method values of their own functions, check their
// constructor entry and keep their arguments in ScriptArgs blocks. Also here:
// the static structs of scripts, the `debug_get_callstack` built-in, the locals
// containers of calls and the profiler's scope end.
//
// Callers: the compiled game, the script module (through ScriptRuntimeHooks,
// installed by Call_Init), the object runtime's `new` (construct permission),
// the method layer (interpreter and extension seams) and the runner (switches,
// shutdown). Owns the static-struct map, the construct permission counter, the
// execution and bound-method-other switches, and the interpreter and extension
// seams that later subsystems install. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/compiled_module.h"
#include "core/rvalue.h"

class CCode;
class CInstance;
class QZObjectBase;

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

// Installs this module into its neighbours: the script module's execution
// hooks (core/script.h; the method prototype is made through the method
// layer), the unhandled-exception handler call (core/exception.h) and the
// running code unit for the static-struct built-ins (core/internal_builtins.h).
// Called once at start-up; calling it again is harmless.
void Call_Init();
// Registers `debug_get_callstack` with the built-in table.
void Call_RegisterBuiltins();
// Game end: forgets the static-struct map (its structs die with the
// collector's roots) so that a restart makes them afresh.
void Call_Shutdown();

// ---------------------------------------------------------------------------
// Running a unit
// ---------------------------------------------------------------------------

// The execution switch: on unless the command line asked for "-oldexec".
void Code_SetExecutionEnabled(bool on);
bool Code_IsExecutionEnabled();

// Runs a unit and returns true. Switch off: returns at once. Otherwise clears
// the pending-error flag; kinds 1 and 2 call the compiled entry in its form
// (script: (self, other, result, 0, none); event: (self, other)) or, without
// one, run non-empty bytecode through the interpreter seam with no locals and
// the current script arguments; kind 3 assigns the unit's constant to result.
bool Code_Execute(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags);
// The same, for script calls by id, event performing and creation code.
bool Code_ExecuteChecked(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags);
bool Code_ExecuteWithResult(CInstance* self, CInstance* other, CCode* code, RValue* result, int32_t flags);

// The interpreter's entry (VM_ExecCode): runs a unit's bytecode with the
// locals container (or null), the arguments and the "Arguments" object (or
// null), writing its value to result. Installed by the interpreter; while null,
// bytecode units run nothing.
using VMExecCodeHook = void (*)(CCode* code, CInstance* self, CInstance* other, RValue* result,
                                QZObjectBase* locals, int32_t argc, RValue* args, RValue* argumentsObject);
void Code_SetInterpreterHook(VMExecCodeHook hook);
VMExecCodeHook Code_GetInterpreterHook();
// The interpreter's answer whether a method call of the unit must make the
// unit's locals container: false only when nothing the call runs can tell a
// container from none. Installed with the entry; while null every method call
// makes one.
using VMLocalsNeededHook = bool (*)(CCode* code);
void Code_SetLocalsNeededHook(VMLocalsNeededHook hook);
VMLocalsNeededHook Code_GetLocalsNeededHook();

// ---------------------------------------------------------------------------
// Calls from compiled code
// ---------------------------------------------------------------------------

// Routines taking any number of arguments read their leading ones without
// looking at the count; a call through a method value or a damaged data file
// can pass fewer. Their blocks are padded with undefined to at least this many
// values (a routine with a registered count is padded to that count).
constexpr int32_t kBuiltinArgumentFloor = 8;

// The count a routine registered with `registered` arguments (negative: any
// number) has its block padded to.
inline int32_t BuiltinArguments_PaddedCount(int32_t registered) {
  return registered < 0 ? kBuiltinArgumentFloor : registered;
}

// The argument block of a built-in routine: the values side by side, padded
// with undefined up to the count the routine was registered with, so that a
// routine reading its registered arguments never reads past the block (a
// built-in called through a method value with none, `var f = abs; f();`, sees
// one undefined argument). Every path that runs a built-in builds its block with
// this class: Builtin_Call, Method_Invoke, the method layer, Script_CallById and
// the interpreter. Values() is never null.
class BuiltinArguments {
 public:
  // Arguments up to this count live in the object; longer calls use the heap.
  static constexpr int kInlineCount = 16;

  // From pointers to the values. With `counted` each supplied value is a
  // counted copy that the destructor releases (so an exception leaving the
  // callee still releases it); otherwise the 16-byte values are borrowed.
  // `registered` is the routine's registered count (negative: any number).
  BuiltinArguments(int argc, RValue* const* args, bool counted, int32_t registered);
  // From values side by side, borrowed.
  BuiltinArguments(int argc, const RValue* args, int32_t registered);
  ~BuiltinArguments();
  BuiltinArguments(const BuiltinArguments&) = delete;
  BuiltinArguments& operator=(const BuiltinArguments&) = delete;

  RValue* Values() { return m_values; }
  // max(supplied, registered)
  int Count() const { return m_count; }

 private:
  void Reserve(int supplied, int32_t registered);

  int m_count = 0;
  int m_supplied = 0;   // the first m_supplied values came from the caller
  bool m_counted = false;
  RValue* m_values = m_inline;
  RValue m_inline[kInlineCount];
};

// Calls built-in `index` with the arguments copied side by side (borrowed, no
// reference added) and padded to its registered count. result is released and
// made undefined first; the built-in is the current built-in for the call. An
// index outside the table calls nothing.
RValue& Builtin_Call(CInstance* self, CInstance* other, RValue& result, int argc, int32_t index, RValue** args);

// Calls a callable value: a method value, a "script" reference or a number
// naming a built-in, script or extension function. Raises "argument is not a
// method, unable to call" for anything else (after "attempting to call invalid
// function with script index %d" for a bad index) and then leaves result as it
// was.
RValue& Method_Invoke(CInstance* self, CInstance* other, RValue& result, int argc, const RValue& callee,
                      RValue** args);

// Calls extension function `functionId` (500000 + n) with copies of the
// arguments (references added, released afterwards). Functions of kind 0 or 2
// run through the extension seam; any other kind, and every id while the
// extension system is absent, does nothing.
RValue& Extension_CallById(CInstance* self, CInstance* other, RValue& result, int argc, int32_t functionId,
                           RValue** args);

// The extension system's entry points (Extension_FunctionKind and
// Extension_CallFunction). Installed by the extension system; while absent every
// extension id names no function.
struct ExtensionCallHooks {
  // The kind of extension function n: 0 and 1 DLL, 2 native signature; -1 none.
  int32_t (*functionKind)(int32_t n) = nullptr;
  // Calls extension function n with argc values into result; false when unknown.
  bool (*callFunction)(CInstance* self, CInstance* other, int32_t n, int32_t argc, RValue* args,
                       RValue* result) = nullptr;
};
void Extension_SetCallHooks(const ExtensionCallHooks& hooks);
// The kind of extension function n, -1 when it does not exist.
int32_t Extension_GetFunctionKind(int32_t n);
// Calls extension function n (the method layer's route); false when unknown.
bool Extension_Call(CInstance* self, CInstance* other, int32_t n, int32_t argc, RValue* args, RValue* result);

// The static struct of script id - 100000 (made and remembered on first use);
// null below 100000 or when neither a script nor a code unit has that index.
QZObjectBase* Script_GetStaticStruct(int32_t id);

// Makes value a method value running `function`, bound to `bound` when not
// null. A function that belongs to a script takes the script's static struct
// (named after the script) and, for a constructor script, the constructor flag.
// value is taken as uninitialised.
void Method_CreateFromFunction(RValue* value, CompiledScriptFunction function, QZObjectBase* bound);
// The same, for compiled code's function literals.
void RValue_FromFunction(RValue* value, CompiledScriptFunction function, QZObjectBase* bound);

// Sets the object's class name unless the object is null or named already.
void Struct_SetClassNameOnce(QZObjectBase* object, const char* name);

// The first step of a compiled constructor: uses up the permission that `new`
// gave ("calling a constructor directly - constructors should only be called
// using new\n" when there is none), then makes staticStruct the prototype of the
// new object.
void Constructor_Enter(QZObjectBase* object, QZObjectBase* staticStruct);

// The construct permission counter: 1 while a constructor called by `new` has
// not yet entered.
int32_t Constructor_GetPermission();
// Held by `new` around a constructor call: the counter is 1 while it lives and
// its previous value afterwards, also when the constructor throws.
class ConstructPermissionScope {
 public:
  ConstructPermissionScope();
  ~ConstructPermissionScope();
  ConstructPermissionScope(const ConstructPermissionScope&) = delete;
  ConstructPermissionScope& operator=(const ConstructPermissionScope&) = delete;

 private:
  int32_t m_saved;
};

// The bound-method other switch (options flag word bit 32 clear): when on, a
// bound method called by value sees the caller's self as other.
void Method_SetBoundOtherSwitch(bool on);
extern bool g_MethodBoundOtherSwitch;
inline bool Method_GetBoundOtherSwitch() { return g_MethodBoundOtherSwitch; }

// The argument block of a compiled script call: max(supplied, declared)
// values, the supplied ones copied (references added), the rest undefined, in
// one allocation of count pointers followed by the values. The destructor
// releases every value and frees the block, also when an exception unwinds the
// script.
class ScriptArgs {
 public:
  ScriptArgs(int32_t supplied, int32_t declared, RValue** args);
  ~ScriptArgs();
  ScriptArgs(const ScriptArgs&) = delete;
  ScriptArgs& operator=(const ScriptArgs&) = delete;

  int32_t count;   // max(supplied, declared)
  RValue** slots;  // count pointers, each at its value; null when count is 0
};

// A compiled script's call-stack entry for the lifetime of its frame: pushed
// on construction, popped on destruction, so an exception passing through the
// frame restores the head.
class CallStackScope {
 public:
  explicit CallStackScope(const char* name) { CallStack_Push(&entry, name); }
  ~CallStackScope() { CallStack_Pop(&entry); }
  CallStackScope(const CallStackScope&) = delete;
  CallStackScope& operator=(const CallStackScope&) = delete;

  CallStackEntry entry{};  // the frame's entry; compiled code writes entry.line
};

// ---------------------------------------------------------------------------
// Call depth
// ---------------------------------------------------------------------------

// Every script call (scripts by id, method values, bytecode frames, built-ins
// that call back into script) counts one level on the calling thread. The limit
// sits well inside the main thread's stack, so runaway recursion becomes a
// catchable run-time error instead of a crash.
//
// The game runs on a main thread with this much stack (the runner makes it).
// Deep legitimate recursion fits: a level of a compiled script calling itself
// takes about 1.4 KB (2.9 KB under the address sanitizer), so the limit below
// uses at most 24 MB of it, leaving room for levels that are several times
// larger (bytecode frames, built-ins calling back into script).
constexpr size_t kMainThreadStackBytes = size_t{256} << 20;
constexpr int32_t kMaxCallDepth = 8192;

// The levels entered on this thread (the interpreter's call paths read and
// step it inline). The engine links only into programs, never into a shared
// library, so the variable sits at a fixed distance from the thread pointer:
// each access is one instruction instead of a table load and the access.
extern thread_local constinit int32_t g_CallDepth [[gnu::tls_model("local-exec")]];
// Raises the run-time error of a call past the limit; false.
bool CallDepth_Refuse();
// Enters one level; at the limit it raises the run-time error (which throws
// inside a script try block) and answers false without entering, and the caller
// must not make the call.
inline bool CallDepth_Enter() {
  if (g_CallDepth >= kMaxCallDepth) [[unlikely]] return CallDepth_Refuse();
  ++g_CallDepth;
  return true;
}
inline void CallDepth_Leave() {
  if (g_CallDepth > 0) --g_CallDepth;
}
inline int32_t CallDepth_Current() { return g_CallDepth; }

// One level for the lifetime of a frame. Check Entered() before calling on.
class CallDepthScope {
 public:
  CallDepthScope() : m_entered(CallDepth_Enter()) {}
  ~CallDepthScope() {
    if (m_entered) CallDepth_Leave();
  }
  CallDepthScope(const CallDepthScope&) = delete;
  CallDepthScope& operator=(const CallDepthScope&) = delete;
  bool Entered() const { return m_entered; }

 private:
  bool m_entered;
};

// ---------------------------------------------------------------------------
// Other services
// ---------------------------------------------------------------------------

// `debug_get_callstack` ([max depth]): the innermost entries as "name:line"
// texts (line counted from 1; only the name for an entry without line), then 0.
// The limit is 100 without an argument; a negative one counts as 0.
void F_DebugGetCallstack(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// A "Locals" container with room for n members and no prototype; null for n <= 0.
QZObjectBase* VM_CreateLocals(int32_t n);

// Ends the innermost profiled section when profiling is on. This build has no
// profiler, so it does nothing; timed sections still call it so that the
// profiler only has to be plugged in here.
void Profiler_ScopeEnd();
