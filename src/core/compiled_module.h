// The compiled module: how a game compiled ahead of time into native functions
// and the engine find each other. The game owns three tables — its variable
// references, its patch references (calls of built-in and extension functions)
// and its compiled-function table — plus the head of its call-stack trace, and
// registers them once with CompiledModule_Register. When the data file loads,
// CompiledModule_Init fills the descriptor from that registration and
// CompiledModule_Bind, once all chunks are read, resolves every table entry by
// name; compiled code then reads the bound ids on every variable access,
// built-in call and script reference.
//
// The tables stay the game's: this module writes ids into them and keeps a
// pointer to the descriptor the runner owns. Code units (code.h) and scripts
// (script.h) read the function table through CompiledModule_Current. The
// call-stack trace lives here too, because its head belongs to the module.
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct RValue;

// ---------------------------------------------------------------------------
// Compiled functions
// ---------------------------------------------------------------------------

// A compiled script: (self, other, result, argument count, argument pointers),
// returning the result.
using CompiledScriptFunction = RValue& (*)(CInstance* self, CInstance* other, RValue& result, int argc,
                                            RValue** args);
// A compiled object event: (self, other).
using CompiledEventFunction = void (*)(CInstance* self, CInstance* other);

// A variable reference of compiled code, or a compiled function's own
// reference. Variable references hold -1 until bound and the variable's slot
// after; a function's own reference holds 100000 + its table index until bound
// and the function id found for its name after (a script's id when the data
// file names one).
struct CompiledVarRef {
  const char* name;
  int32_t id;
};

// A call of a built-in or extension function by compiled code: the index is
// written when the module is bound (-1 when the name is unknown).
struct CompiledPatchRef {
  const char* name;
  int32_t index;
};

// One entry of the compiled-function table. The symbol name tells the call
// form: "vdk_Script_..." and "vdk_GlobalScript_..." are scripts, anything else
// (object events "vdk_Object_<object>_<event>_<number>") is an event.
struct CompiledFuncEntry {
  const char* name;
  CompiledScriptFunction function;  // an event's routine is stored cast; see CompiledFunc_Event
  CompiledVarRef* ref;              // the function's own reference, or null
};

// Entries for the table: an event routine stored in the routine field.
CompiledScriptFunction CompiledFunc_Event(CompiledEventFunction event);
// True when the symbol name is called in script form.
bool CompiledFunc_IsScriptForm(const char* symbolName);
// Calls an entry in its own form; an event leaves result as it is. False when
// the entry or its routine is null.
bool CompiledFunc_Call(const CompiledFuncEntry* entry, CInstance* self, CInstance* other, RValue& result,
                       int argc, RValue** args);

// ---------------------------------------------------------------------------
// Call-stack trace of compiled code
// ---------------------------------------------------------------------------

// Kept in each compiled function's frame; the innermost entry is at the head.
struct CallStackEntry {
  CallStackEntry* previous;
  const char* name;  // symbol name of the compiled function, or a built-in's name
  int32_t line;      // 0-based line of the statement running; negative: none
};

// The head the engine uses: the compiled module's own once it is initialised,
// else one of the engine's.
CallStackEntry*& CallStack_Head();
// Where that head lives. Read at each push and pop (inline: every built-in
// call from bytecode makes one of each).
extern CallStackEntry** g_CallStackHeadSlot;
// entry becomes the innermost, named, at line 0.
inline void CallStack_Push(CallStackEntry* entry, const char* name) {
  entry->name = name;
  entry->line = 0;
  entry->previous = *g_CallStackHeadSlot;
  *g_CallStackHeadSlot = entry;
}
// The entry before it becomes the innermost again.
inline void CallStack_Pop(CallStackEntry* entry) { *g_CallStackHeadSlot = entry->previous; }

// ---------------------------------------------------------------------------
// Registration and descriptor
// ---------------------------------------------------------------------------

// What the game hands in. Lists end at a null pointer, the function table at an
// entry with a null name; the counts are taken from them.
struct CompiledModuleSource {
  const uint8_t* embeddedImage;        // a data file linked into the program, or null
  uint32_t embeddedImageSize;
  CompiledVarRef* const* varRefs;      // variable references
  CompiledPatchRef* const* patchRefs;  // built-in and extension calls
  CompiledFuncEntry* functions;        // the compiled-function table
  CallStackEntry** callStackHead;      // the game's call-stack head
  const char* const* globalNames;      // the game's global variables, in declaration order (may be null)
  uint32_t extraVariableNames;         // names the game makes at run time beyond its references
  const char* gameName = nullptr;      // the data file's game name it was compiled from; null: any
};

// The descriptor the runner allocates per load and CompiledModule_Init fills.
struct CompiledModuleDesc {
  const uint8_t* embeddedImage;     // null: the data file is read from disk
  uint32_t embeddedImageSize;       // not read when embeddedImage is null
  uint32_t globalVariableCount;     // variable names to size the tables for:
  uint32_t instanceVariableCount;   //   variable references + extra names, both
  uint32_t functionCount;
  CompiledVarRef* const* varRefs;
  CompiledPatchRef* const* patchRefs;
  CompiledFuncEntry* functions;     // functionCount entries
  CallStackEntry** callStackHead;
  const char* const* globalNames;   // null-terminated, or null
  uint32_t globalNameCount;
  uint32_t varRefCount;             // entries of varRefs before the null
  uint32_t patchRefCount;           // entries of patchRefs before the null
  const char* gameName;             // as the source's
};

// Registers the game's module (null removes it). The game calls it before the
// data file loads; the source must outlive every load.
void CompiledModule_Register(const CompiledModuleSource* source);

// Fills the descriptor from the registration and makes it the current module:
// counts from the tables, every function's own reference reset to 100000 + its
// table index and every other variable reference to -1, so that a restart binds
// afresh. False, with the descriptor zeroed and no current module, when no
// module is registered.
bool CompiledModule_Init(CompiledModuleDesc* desc);

// The descriptor of the current load, or null.
CompiledModuleDesc* CompiledModule_Current();
// Forgets the current descriptor (the runner frees it); the call-stack head
// becomes the engine's own again.
void CompiledModule_Forget();

// The load's first step for the module: starts the variable-name tables and
// binds its globals and variable references (slots by name). Runs before the
// global struct is made, because the tables restart here and every member made
// earlier would be left under a slot that now names another variable. An
// unknown name raises "Error on load\nUnable to find variable %s\n" and keeps
// -1; the result is false then.
bool CompiledModule_BindVariables(CompiledModuleDesc* desc);

// Binds the module by name, after every chunk is read (scripts and extensions
// included): variable references get their slots (variable_names.h), patch
// references the function id of their names (Function_Find), and each function's
// own reference the id Function_Find gives its symbol name when that is above 0.
// A name that cannot be bound raises "Error on load\nUnable to find function %s\n"
// (or "... variable %s\n") and keeps -1; binding goes on and the result is false.
// The variable pass runs here only when CompiledModule_BindVariables has not
// run for this descriptor since CompiledModule_Init.
// Logs the lookup times on the release console.
bool CompiledModule_Bind(CompiledModuleDesc* desc);
