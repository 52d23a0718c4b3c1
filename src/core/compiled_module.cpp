// The compiled module: registration, descriptor, binding by name and the
// compiled code's call-stack trace.
#include "core/compiled_module.h"

#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/function_table.h"
#include "core/variable_names.h"
#include "platform/os/os.h"
#include "base/console.h"

namespace {

const CompiledModuleSource* g_source = nullptr;
CompiledModuleDesc* g_current = nullptr;

// The head used while no module is current (built-in calls by id still trace).
CallStackEntry* g_engineHead = nullptr;
// The descriptor whose variables are bound already in this load, and whether
// every one of them was found: Bind then skips the variable pass, which would
// restart the name tables under members made since (the global struct's).
const CompiledModuleDesc* g_variablesBound = nullptr;
bool g_variablesOk = false;

constexpr char kScriptPrefix[] = "vdk_Script";
constexpr char kGlobalScriptPrefix[] = "vdk_GlobalScript";

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

template <class T>
uint32_t CountUntilNull(T* const* list) {
  uint32_t n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) ++n;
  }
  return n;
}

// A variable reference that is also some function's own reference is bound
// with the functions, not as a variable.
bool IsFunctionRef(const CompiledModuleDesc& desc, const CompiledVarRef* ref) {
  for (uint32_t i = 0; i < desc.functionCount; ++i) {
    if (desc.functions[i].ref == ref) return true;
  }
  return false;
}

// Function pointers of different types pass through this one: the cast to and
// from a routine without parameters is the one the compiler accepts as deliberate.
using AnyRoutine = void (*)();

int32_t MillisSince(int64_t startMicros) { return static_cast<int32_t>((os::NowMicros() - startMicros) / 1000); }

}  // namespace

CallStackEntry** g_CallStackHeadSlot = &g_engineHead;

// ---------------------------------------------------------------------------
// Compiled functions
// ---------------------------------------------------------------------------

CompiledScriptFunction CompiledFunc_Event(CompiledEventFunction event) {
  return reinterpret_cast<CompiledScriptFunction>(reinterpret_cast<AnyRoutine>(event));
}

bool CompiledFunc_IsScriptForm(const char* symbolName) {
  return symbolName != nullptr && (StartsWith(symbolName, kScriptPrefix) || StartsWith(symbolName, kGlobalScriptPrefix));
}

bool CompiledFunc_Call(const CompiledFuncEntry* entry, CInstance* self, CInstance* other, RValue& result, int argc,
                       RValue** args) {
  if (entry == nullptr || entry->function == nullptr) return false;
  if (CompiledFunc_IsScriptForm(entry->name)) {
    entry->function(self, other, result, argc, args);
  } else {
    reinterpret_cast<CompiledEventFunction>(reinterpret_cast<AnyRoutine>(entry->function))(self, other);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Call-stack trace
// ---------------------------------------------------------------------------

CallStackEntry*& CallStack_Head() { return *g_CallStackHeadSlot; }

// ---------------------------------------------------------------------------
// Registration and descriptor
// ---------------------------------------------------------------------------

void CompiledModule_Register(const CompiledModuleSource* source) { g_source = source; }

bool CompiledModule_Init(CompiledModuleDesc* desc) {
  *desc = CompiledModuleDesc{};
  CompiledModule_Forget();
  if (g_source == nullptr) return false;
  const CompiledModuleSource& source = *g_source;

  desc->embeddedImage = source.embeddedImage;
  desc->embeddedImageSize = source.embeddedImageSize;
  desc->varRefs = source.varRefs;
  desc->patchRefs = source.patchRefs;
  desc->functions = source.functions;
  desc->callStackHead = source.callStackHead;
  desc->globalNames = source.globalNames;
  desc->gameName = source.gameName;
  if (source.functions != nullptr) {
    while (source.functions[desc->functionCount].name != nullptr) ++desc->functionCount;
  }
  desc->varRefCount = CountUntilNull(source.varRefs);
  desc->patchRefCount = CountUntilNull(source.patchRefs);
  desc->globalNameCount = CountUntilNull(source.globalNames);

  // Fresh ids, so that a second load binds the same way as the first.
  uint32_t variables = 0;
  for (uint32_t i = 0; i < desc->varRefCount; ++i) {
    if (IsFunctionRef(*desc, desc->varRefs[i])) continue;
    desc->varRefs[i]->id = -1;
    ++variables;
  }
  for (uint32_t i = 0; i < desc->functionCount; ++i) {
    if (desc->functions[i].ref != nullptr) {
      desc->functions[i].ref->id = kFunctionIdScriptBase + static_cast<int32_t>(i);
    }
  }
  for (uint32_t i = 0; i < desc->patchRefCount; ++i) desc->patchRefs[i]->index = 0;

  desc->globalVariableCount = variables + source.extraVariableNames;
  desc->instanceVariableCount = desc->globalVariableCount;

  g_current = desc;
  g_variablesBound = nullptr;
  if (desc->callStackHead != nullptr) g_CallStackHeadSlot = desc->callStackHead;
  return true;
}

CompiledModuleDesc* CompiledModule_Current() { return g_current; }

void CompiledModule_Forget() {
  g_current = nullptr;
  g_variablesBound = nullptr;
  g_CallStackHeadSlot = &g_engineHead;
}

// ---------------------------------------------------------------------------
// Binding by name
// ---------------------------------------------------------------------------

bool CompiledModule_BindVariables(CompiledModuleDesc* desc) {
  if (desc == nullptr) return false;
  bool ok = true;

  // Every reference that is not a function's own goes to the
  // variable tables in one pass, with the game's globals.
  std::vector<CompiledVarRef*> variables;
  std::vector<const char*> names;
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < desc->varRefCount; ++i) {
    CompiledVarRef* ref = desc->varRefs[i];
    if (IsFunctionRef(*desc, ref)) continue;
    variables.push_back(ref);
    names.push_back(ref->name);
    ids.push_back(ref->id);
  }
  CompiledVariableNames module{};
  module.globalCount = static_cast<int32_t>(desc->globalVariableCount);
  module.variableCount = static_cast<int32_t>(desc->instanceVariableCount);
  module.globalNames = desc->globalNames;
  module.globalNameCount = static_cast<int32_t>(desc->globalNameCount);
  module.refNames = names.data();
  module.refIds = ids.data();
  module.refCount = static_cast<int32_t>(ids.size());
  Variable_BindCompiledModule(module);
  for (size_t i = 0; i < variables.size(); ++i) {
    variables[i]->id = ids[i];
    if (ids[i] < 0) {
      ok = false;
      Error_Raise("Error on load\nUnable to find variable %s\n", names[i] != nullptr ? names[i] : "");
    }
  }
  g_variablesBound = desc;
  g_variablesOk = ok;
  return ok;
}

bool CompiledModule_Bind(CompiledModuleDesc* desc) {
  if (desc == nullptr) return false;
  const int64_t start = os::NowMicros();
  if (g_variablesBound != desc) CompiledModule_BindVariables(desc);
  bool ok = g_variablesOk;
  const int32_t variableMillis = MillisSince(start);

  // Calls of built-in and extension functions.
  const int64_t patchStart = os::NowMicros();
  for (uint32_t i = 0; i < desc->patchRefCount; ++i) {
    CompiledPatchRef* patch = desc->patchRefs[i];
    int32_t id = kFunctionIdNone;
    if (!Function_Find(patch->name, &id)) {
      ok = false;
      Error_Raise("Error on load\nUnable to find function %s\n", patch->name != nullptr ? patch->name : "");
    }
    patch->index = id;
  }
  const int32_t patchMillis = MillisSince(patchStart);

  // Each function's own reference: the id of its symbol name, when the data
  // file names it; otherwise it keeps 100000 + its table index.
  const int64_t functionStart = os::NowMicros();
  for (uint32_t i = 0; i < desc->functionCount; ++i) {
    const CompiledFuncEntry& entry = desc->functions[i];
    if (entry.ref == nullptr) continue;
    int32_t id = kFunctionIdNone;
    if (Function_Find(entry.name, &id) && id > 0) entry.ref->id = id;
  }
  const int32_t functionMillis = MillisSince(functionStart);

  g_pReleaseConsole->Output("QZC lookup took %d (%d) (%d) (%d) ms with %d userfuncs %d patched funcs %d vars\n",
                            MillisSince(start), variableMillis, patchMillis, functionMillis,
                            static_cast<int32_t>(desc->functionCount), static_cast<int32_t>(desc->patchRefCount),
                            static_cast<int32_t>(desc->varRefCount));
  return ok;
}
