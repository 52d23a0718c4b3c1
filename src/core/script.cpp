// Scripts: the script table, names, caches, preparation and calls by id.
#include "core/script.h"

#include "core/call.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "core/array.h"
#include "core/code.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/hash_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "core/vm_buffer.h"
#include "base/console.h"
#include "base/game_state.h"

// Builds the script table from raw chunk bytes, binds each entry to something runnable, and
// dispatches calls by numeric id. Script_Load fills the table, the names and the name map;
// Script_Prepare then gives each script a compiled entry or a code unit and runs the global units.
// Script_CallById installs the arguments through CallScope and goes to a built-in routine or to
// CallScript, which picks the compiled or the bytecode path. The look-up caches hold pointers into
// the table, so ClearTable drops everything together. Running bytecode depends on the hooks set
// beforehand through Script_SetRuntimeHooks.
RValue* g_pScriptArguments = nullptr;
int32_t g_ScriptArgumentCount = 0;
CScript** g_scripts = nullptr;
int32_t g_scriptCount = 0;

namespace {

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

// Exact names, byte for byte, under 64-bit FNV-1a folded to the table's 32 bits.
struct ScriptNameKey {
  using Key = const char*;
  // The high half is folded in by exclusive or, so both halves of the hash affect the cell chosen:
  // 0x1234567800000001 becomes 0x12345678 ^ 0x00000001 = 0x12345679.
  static uint32_t Hash(Key key) {
    const uint64_t h = Hash_Fnv1a64(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  static bool Equal(Key a, Key b) {
    // The pointer test comes first so that two nulls compare equal; a null against a real name is
    // unequal and never reaches strcmp.
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
  }
};
using NameMap = CHashTable<ScriptNameKey, int32_t>;
using RoutineCache = CHashTable<CHashRoutineKey<CompiledScriptFunction>, CScript*>;
using CodeIndexCache = CHashTable<CHashIntKey, CScript*>;

// The caches start at 8 cells: method values ask for a handful of routines.
constexpr int32_t kCacheInitialCells = 8;

// Only the array is owned. Its entries point into the data-file image or at the shared
// missing-name constant and must not be freed one by one.
const char** g_names = nullptr;  // one per index: the name, or "Missing Func"
NameMap* g_nameMap = nullptr;
RoutineCache* g_routineCache = nullptr;
CodeIndexCache* g_codeIndexCache = nullptr;

uint32_t* g_globalInitIds = nullptr;  // GLOB code ids
int32_t g_globalInitIdCount = 0;
CCode** g_globalInitCode = nullptr;   // units made by Script_Prepare
int32_t g_globalInitCodeCount = 0;

ScriptRuntimeHooks g_hooks{};

// Longest text Script_FindIndexByName builds, terminator included.
constexpr size_t kSymbolNameBytes = 1024;
// Argument pointers of a compiled call kept on the stack up to this count.
constexpr int32_t kInlineArgumentPointers = 16;

// Copied byte by byte because chunk offsets come from the file and need not be aligned for a
// 32-bit read. The value is taken in the machine's own byte order.
uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

const char* PendingErrorText() {
  const char* text = g_hooks.pendingErrorText != nullptr ? g_hooks.pendingErrorText() : nullptr;
  return text != nullptr ? text : "";
}

// Both caches store bare CScript pointers, so they must go whenever the scripts are deleted. The
// next look-up makes them afresh.
void ClearCaches() {
  delete g_routineCache;
  g_routineCache = nullptr;
  delete g_codeIndexCache;
  g_codeIndexCache = nullptr;
}

// Clearing the pointer and the count after the release lets this run repeatedly, as it does when
// Script_Prepare and later Script_Free both call it.
void FreeGlobalInitCode() {
  for (int32_t i = 0; i < g_globalInitCodeCount; ++i) delete g_globalInitCode[i];
  MEM_FREE(g_globalInitCode);
  g_globalInitCode = nullptr;
  g_globalInitCodeCount = 0;
}

// Deletes the scripts and empties the table, the names and the name map.
void ClearTable() {
  for (int32_t i = 0; i < g_scriptCount; ++i) delete g_scripts[i];
  MEM_FREE(g_scripts);
  g_scripts = nullptr;
  MEM_FREE(g_names);
  g_names = nullptr;
  g_scriptCount = 0;
  delete g_nameMap;
  g_nameMap = nullptr;
  ClearCaches();
}

// Takes a plain table index, not a function id, so callers subtract kFunctionIdScriptBase first.
// Null means either out of range or a missing script.
CScript* ScriptAt(int32_t index) {
  return index >= 0 && index < g_scriptCount ? g_scripts[index] : nullptr;
}

// Restores the current arguments, the current built-in and the call-stack trace
// when a call returns or is unwound by an exception.
class CallScope {
 public:
  // The previous values are saved in the initialisers before the body overwrites them. Nested
  // calls therefore each hold their caller's arguments, and unwinding restores them level by
  // level.
  CallScope(RValue* args, int32_t argc) : m_args(g_pScriptArguments), m_argc(g_ScriptArgumentCount) {
    g_pScriptArguments = args;
    g_ScriptArgumentCount = argc;
  }
  // Undoes the set-up in reverse order. The two flags matter because a script call never runs
  // EnterBuiltin and so has no trace entry to pop and no built-in to put back.
  ~CallScope() {
    if (m_traced) CallStack_Pop(&m_entry);
    if (m_builtinSet) g_pCurrentBuiltin = m_builtin;
    g_pScriptArguments = m_args;
    g_ScriptArgumentCount = m_argc;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Makes entry the current built-in and traces it with no line.
  void EnterBuiltin(BuiltinFunction* entry) {
    m_builtin = g_pCurrentBuiltin;
    m_builtinSet = true;
    g_pCurrentBuiltin = entry;
    // The trace receives the address of a member of this scope, so the scope has to stay in place
    // until its destructor pops the entry; this is one reason it cannot be copied.
    CallStack_Push(&m_entry, entry->name);
    m_entry.line = -1;
    m_traced = true;
  }

 private:
  RValue* m_args;
  int32_t m_argc;
  BuiltinFunction* m_builtin = nullptr;
  bool m_builtinSet = false;
  CallStackEntry m_entry{};
  bool m_traced = false;
};

bool CallCompiled(const CScript& script, CInstance* self, CInstance* other, int32_t argc, RValue* result,
                  RValue* args) {
  // The compiled routine takes an array of pointers where the caller has consecutive values.
  // Sixteen arguments fit the stack array; a seventeenth moves all the pointers to the vector,
  // which lives until the call returns.
  RValue* inlinePointers[kInlineArgumentPointers];
  std::vector<RValue*> heapPointers;
  RValue** pointers = inlinePointers;
  if (argc > kInlineArgumentPointers) {
    heapPointers.resize(static_cast<size_t>(argc));
    pointers = heapPointers.data();
  }
  // The pointers refer to the caller's own cells, not to copies, so anything the routine writes
  // through them lands in args.
  for (int32_t i = 0; i < argc; ++i) pointers[i] = &args[i];
  return CompiledFunc_Call(script.compiledEntry, self, other, *result, argc, pointers);
}

bool CallScript(const CScript& script, CInstance* self, CInstance* other, int32_t argc, RValue* result,
                RValue* args) {
  // Prepare fills either code or compiledEntry, so a null code unit selects the compiled path. A
  // script with neither was not bound, and the call reports failure.
  if (script.code == nullptr) {
    return script.compiledEntry != nullptr && CallCompiled(script, self, other, argc, result, args);
  }
  const VMBuffer* bytecode = script.code->bytecode;
  // A script with an empty body counts as a successful call and leaves result as the caller set
  // it.
  if (bytecode == nullptr || bytecode->size == 0) return true;
  const bool ok = g_hooks.execute != nullptr && g_hooks.execute(self, other, script.code, result, 0);
  if (!ok) {
    RValue_SetString(result, "ERROR");
    char text[kErrorTextBytes];
    // The old text is read into a local buffer before the hook replaces it. If a calling script
    // fails in turn, its own "In script" line goes in front, which builds a trace from the
    // outermost script inwards; snprintf cuts the text at the buffer size.
    std::snprintf(text, sizeof text, "In script %s:\n%s", script.name, PendingErrorText());
    if (g_hooks.setPendingErrorText != nullptr) g_hooks.setPendingErrorText(text);
  }
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// CScript
// ---------------------------------------------------------------------------

CScript::~CScript() { delete code; }

bool CScript::Prepare() {
  // The mask strips the constructor mark from codeId, leaving the index used for the function
  // table. The unmasked id is what the CCode below receives.
  const int32_t index = static_cast<int32_t>(codeId & kCodeIdIndexMask);
  // A script the compiled module does not provide runs its bytecode.
  if (Code_IsCompiledMode() && !Code_RunsBytecode(index)) {
    const CompiledModuleDesc* module = CompiledModule_Current();
    // The unsigned comparison also turns away a negative index, so one test covers both ends of
    // the table.
    if (module == nullptr || module->functions == nullptr || static_cast<uint32_t>(index) >= module->functionCount) {
      return false;
    }
    compiledEntry = &module->functions[index];
    return true;
  }
  if (!Code_ChunkSeen()) return false;
  // An existing unit is kept, so preparing the same script again does not leak or replace it.
  if (code == nullptr) code = new CCode(codeId, 0);
  return true;
}

void Script_SetRuntimeHooks(const ScriptRuntimeHooks& hooks) { g_hooks = hooks; }

// ---------------------------------------------------------------------------
// Loading and lifetime
// ---------------------------------------------------------------------------

void Script_Init() {
  if (g_scripts != nullptr || g_names != nullptr) {
    g_pDebugConsole->Output("Script_Init called with Script_Main_number %d\n", g_scriptCount);
  }
  ClearTable();
  Function_SetScriptLookup(Script_LookupName);
}

void Script_Load(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize) {
  ClearTable();
  Function_SetScriptLookup(Script_LookupName);
  if (body == nullptr || size < 4) return;

  uint32_t count = ReadU32(body);
  // The count in the file is capped by what the chunk can hold: a 24-byte body has (24 - 4) / 4 =
  // 5 offsets, so a count of 9 is reported and cut to 5.
  const uint32_t fits = (size - 4) / 4;
  if (count > fits) {
    Error_Raise("SCPT chunk lists %u scripts but holds %u\n", count, fits);
    count = fits;
  }
  g_scripts = static_cast<CScript**>(MEM_ALLOC(sizeof(CScript*) * count, true));
  g_names = static_cast<const char**>(MEM_ALLOC(sizeof(const char*) * count, true));
  if (count > 0 && (g_scripts == nullptr || g_names == nullptr)) {
    ClearTable();
    return;
  }
  g_nameMap = new NameMap();
  // Set only after both arrays exist. Until then the count is 0, so the ClearTable on the failure
  // path does not walk a null table.
  g_scriptCount = static_cast<int32_t>(count);

  for (uint32_t i = 0; i < count; ++i) {
    g_names[i] = kScriptMissingName;
    const uint32_t at = ReadU32(body + 4 + static_cast<size_t>(i) * 4);
    // Offset 0 marks a missing script. Its table slot is never written, so the array has to start
    // out null; its name stays the placeholder set above.
    if (at == 0) continue;
    // A record must lie inside the image and name its script; anything else is
    // taken as a missing script.
    const char* name = nullptr;
    uint32_t codeId = 0;
    // A record is two 32-bit words, name offset and code id. The sum is done in 64 bits because an
    // offset such as 0xFFFFFFFC plus 8 would wrap to 4 in 32 bits and pass the test.
    if (image != nullptr && static_cast<uint64_t>(at) + 8 <= imageSize) {
      const uint32_t nameAt = ReadU32(image + at);
      codeId = ReadU32(image + at + 4);
      // The terminator must be found before the image ends, since the name is kept as a pointer
      // and later read by strcmp and strlen without a length.
      if (nameAt != 0 && nameAt < imageSize && std::memchr(image + nameAt, 0, imageSize - nameAt) != nullptr) {
        name = reinterpret_cast<const char*>(image + nameAt);
      }
    }
    if (name == nullptr) {
      Error_Raise("SCPT record %u is malformed; the script is missing\n", i);
      continue;
    }
    CScript* script = new CScript();
    script->name = name;
    script->codeId = codeId;
    g_scripts[i] = script;
    g_names[i] = name;
    g_nameMap->Insert(name, static_cast<int32_t>(i));
  }
}

void Script_LoadGlobalInits(const uint8_t* body, uint32_t size) {
  // The old ids go before the early returns, so a null or too short body leaves an empty list
  // rather than the previous one.
  MEM_FREE(g_globalInitIds);
  g_globalInitIds = nullptr;
  g_globalInitIdCount = 0;
  if (body == nullptr || size < 4) return;
  uint32_t count = ReadU32(body);
  const uint32_t fits = (size - 4) / 4;
  if (count > fits) {
    Error_Raise("GLOB chunk lists %u code ids but holds %u\n", count, fits);
    count = fits;
  }
  if (count == 0) return;
  g_globalInitIds = static_cast<uint32_t*>(MEM_ALLOC(sizeof(uint32_t) * count, false));
  if (g_globalInitIds == nullptr) return;
  std::memcpy(g_globalInitIds, body + 4, sizeof(uint32_t) * count);
  g_globalInitIdCount = static_cast<int32_t>(count);
}

bool Script_Prepare() {
  if (g_hooks.prepareMethodPrototype != nullptr) g_hooks.prepareMethodPrototype();

  for (int32_t i = 0; i < g_scriptCount; ++i) {
    CScript* script = g_scripts[i];
    // Missing scripts are skipped, but the first script that cannot be bound ends the preparation,
    // before any global unit is made or run.
    if (script == nullptr || script->Prepare()) continue;
    const char* detail = PendingErrorText();
    char reason[128];
    if (detail[0] == '\0') {
      std::snprintf(reason, sizeof reason, "no code for code id %u", script->codeId & kCodeIdIndexMask);
      detail = reason;
    }
    Error_Raise("COMPILATION ERROR in Script: %s\n%s", script->name, detail);
    return false;
  }

  FreeGlobalInitCode();
  if (g_globalInitIdCount > 0) {
    g_globalInitCode = static_cast<CCode**>(MEM_ALLOC(sizeof(CCode*) * static_cast<size_t>(g_globalInitIdCount), true));
    if (g_globalInitCode == nullptr) return true;
  }
  // The global struct is self and other of the global initialisation; an
  // instance pointer is how the execution paths take either.
  CInstance* global = reinterpret_cast<CInstance*>(GC_GetGlobalStruct());
  for (int32_t i = 0; i < g_globalInitIdCount; ++i) {
    // Tested before each unit, so when one unit requests the game end, the units after it are
    // neither made nor run.
    if (g_PendingRoomChange.load() == kRoomChangeEndGame) break;
    const uint32_t index = g_globalInitIds[i] & kCodeIdIndexMask;
    if (index >= static_cast<uint32_t>(Code_Count())) {
      // A damaged or mismatched data file: there is nothing to run, and the
      // game should not start with part of its set-up silently missing.
      Error_Raise("GLOB chunk names code id %u, which no code unit has\n", index);
      continue;
    }
    CCode* code = new CCode(g_globalInitIds[i], 0);
    // Stored before it runs, so the table owns the unit even if execution throws. Skipped ids
    // leave no gap: with three ids and a bad second one, the units sit at 0 and 1.
    g_globalInitCode[g_globalInitCodeCount++] = code;
    RValue result{};
    result.kind = kValueUndefined;
    try {
      if (g_hooks.executeChecked != nullptr) g_hooks.executeChecked(global, global, code, &result, 0);
    } catch (const std::exception& failure) {
      // A native routine of the unit failed: reported like any run-time error,
      // and the units after it still run.
      Error_Raise("Unhandled exception in global initialisation: %s\n", failure.what());
    }
    // Placed after the catch so that a value left by a failed unit is released as well.
    RValue_FreeIfCounted(&result);
  }
  return true;
}

void Script_Free() {
  // Logged first, because the calls below reset both counts to zero.
  g_pDebugConsole->Output("Script_Free called with %d and global %d\n", g_scriptCount, g_globalInitCodeCount);
  ClearTable();
  FreeGlobalInitCode();
  MEM_FREE(g_globalInitIds);
  g_globalInitIds = nullptr;
  g_globalInitIdCount = 0;
}

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

int32_t Script_Count() { return g_scriptCount; }

bool Script_Exists(int32_t id) {
  // Table indexes and function ids are both accepted: 3 and 100003 ask about the same script.
  if (id >= kFunctionIdScriptBase) id -= kFunctionIdScriptBase;
  return ScriptAt(id) != nullptr;
}

void Script_ListIds(std::vector<int32_t>& ids) {
  for (int32_t i = 0; i < g_scriptCount; ++i) ids.push_back(kFunctionIdScriptBase + i);
}

int32_t Script_LookupName(const char* name) {
  if (g_nameMap == nullptr || name == nullptr) return -1;
  return g_nameMap->Find(name);
}

int32_t Script_FindIndexByName(const char* name) {
  if (name == nullptr) return -1;
  char symbol[kSymbolNameBytes];
  std::snprintf(symbol, sizeof symbol, "%s%s", kScriptSymbolPrefix, name);
  // Searching downwards makes the highest index win, whichever form matched. If index 2 is "foo"
  // and index 7 is "vdk_Script_foo", looking for "foo" gives 100007.
  for (int32_t i = g_scriptCount - 1; i >= 0; --i) {
    const char* candidate = g_names[i];
    if (std::strcmp(candidate, symbol) == 0 || std::strcmp(candidate, name) == 0) return kFunctionIdScriptBase + i;
  }
  return -1;
}

const char* Script_GetName(int32_t id) {
  if (id >= kFunctionIdScriptBase) id -= kFunctionIdScriptBase;
  const CScript* script = ScriptAt(id);
  if (script == nullptr) return kScriptUndefinedName;
  const size_t prefix = std::strlen(kScriptSymbolPrefix);
  // Most names have no prefix: their first letter tells, without the compare.
  const bool prefixed =
      script->name[0] == kScriptSymbolPrefix[0] && std::strncmp(script->name, kScriptSymbolPrefix, prefix) == 0;
  // Returns a pointer into the stored name, not a copy. The prefix has 11 characters, so
  // "vdk_Script_foo" yields the address of its "foo".
  return prefixed ? script->name + prefix : script->name;
}

CScript* Script_FindByFunction(CompiledScriptFunction routine) {
  if (g_routineCache == nullptr) g_routineCache = new RoutineCache(kCacheInitialCells);
  // Testing the cell rather than its value tells a remembered miss from a routine not yet asked
  // for. Misses stay until ClearTable, so look-ups belong after Script_Prepare, which sets
  // compiledEntry.
  if (const auto* cell = g_routineCache->FindCell(routine)) return cell->value;
  CScript* found = nullptr;
  for (int32_t i = 0; i < g_scriptCount && found == nullptr; ++i) {
    CScript* script = g_scripts[i];
    if (script != nullptr && script->compiledEntry != nullptr && script->compiledEntry->function == routine) {
      found = script;
    }
  }
  g_routineCache->Insert(routine, found);
  return found;
}

CScript* Script_FindByCodeIndex(int32_t codeIndex) {
  if (g_codeIndexCache == nullptr) g_codeIndexCache = new CodeIndexCache(kCacheInitialCells);
  if (const auto* cell = g_codeIndexCache->FindCell(codeIndex)) return cell->value;
  CScript* found = nullptr;
  for (int32_t i = 0; i < g_scriptCount && found == nullptr; ++i) {
    CScript* script = g_scripts[i];
    // Scripts bound to a compiled entry have no code unit, so they cannot match here. As above, a
    // miss is remembered too.
    if (script != nullptr && script->code != nullptr && script->code->index == codeIndex) found = script;
  }
  g_codeIndexCache->Insert(codeIndex, found);
  return found;
}

int32_t Script_GlobalInitCount() { return g_globalInitCodeCount; }

CCode* Script_GlobalInitCode(int32_t index) {
  return index >= 0 && index < g_globalInitCodeCount ? g_globalInitCode[index] : nullptr;
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

bool Script_CallById(int32_t id, CInstance* self, CInstance* other, int32_t argc, RValue* result, RValue* args) {
  // Values the callee could not read are not passed.
  if (argc < 0 || args == nullptr) argc = 0;
  // Like Code_Execute, a caller that wants no result may pass none.
  RValue scratch{};
  scratch.kind = kValueUndefined;
  struct ScratchRelease {
    RValue* value;
    ~ScratchRelease() { RValue_FreeIfCounted(value); }
  } release{&scratch};
  // From here on result is never null, so both call paths can write to it freely. The release
  // object frees the scratch value on every way out, including an exception.
  if (result == nullptr) result = &scratch;
  if (id >= kFunctionIdScriptBase) {
    const CScript* script = ScriptAt(id - kFunctionIdScriptBase);
    if (script == nullptr) return false;
    CallDepthScope depth;
    // The depth is checked before the arguments are installed, so a refused call leaves the
    // current ones untouched.
    if (!depth.Entered()) return false;
    CallScope scope(args, argc);
    return CallScript(*script, self, other, argc, result, args);
  }
  // Ids between the end of the built-in table and 100000 name nothing and fail here, as negative
  // ids do.
  if (id < 0 || id >= g_BuiltinFunctionCount) return false;
  BuiltinFunction* entry = &g_BuiltinFunctions[id];
  if (entry->routine == nullptr) return false;
  BuiltinArguments values(argc, args, entry->argumentCount);
  // The scope gets the caller's own values and count, while the routine receives those prepared by
  // BuiltinArguments, so the two counts may differ.
  CallScope scope(args, argc);
  scope.EnterBuiltin(entry);
  entry->routine(*result, self, other, values.Count(), values.Values());
  return true;
}

bool Script_CallByIdArgs(int32_t id, CInstance* self, CInstance* other, int32_t argc, RValue* result,
                         const RefCountedArray* args) {
  RValue* values = nullptr;
  if (args != nullptr) {
    values = args->items;
    // Only ever lowers the count: asking for 5 values from an array of 3 passes 3, and asking for
    // 2 passes 2. A negative count is left for Script_CallById to turn into 0.
    if (argc > args->length) argc = args->length;
  }
  return Script_CallById(id, self, other, values != nullptr ? argc : 0, result, values);
}
