// The built-in function table: entry array, name map and id resolution.
#include "core/function_table.h"

#include <cstring>

#include "core/call.h"
#include "core/error.h"
#include "core/hash_table.h"
#include "core/memory_manager.h"

BuiltinFunction* g_BuiltinFunctions = nullptr;
int32_t g_BuiltinFunctionCount = 0;
uint64_t g_BuiltinCallsStamp = 1;
int32_t g_BuiltinFunctionCapacity = 0;
BuiltinFunction* g_pCurrentBuiltin = nullptr;

uint64_t Hash_Fnv1a64(const char* text) {
  constexpr uint64_t kOffsetBasis = 0xCBF29CE484222325ull;
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = kOffsetBasis;
  if (text != nullptr) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
      h ^= *p;
      h *= kPrime;
    }
  }
  return h;
}

namespace {

// Names compare byte for byte. The table takes a 32-bit hash: the low half of a
// 64-bit FNV-1a product depends only on the low halves of its inputs and mixes
// poorly through the small low part of the prime, so the high half, which the
// prime's 2^40 term stirs, is folded in.
struct FunctionNameKey {
  using Key = const char*;
  static uint32_t Hash(Key key) {
    const uint64_t h = Hash_Fnv1a64(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  static bool Equal(Key a, Key b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
  }
};

using FunctionNameMap = CHashTable<FunctionNameKey, int32_t>;

// Name -> table index; keys are the registered name pointers (not owned). Made on
// the first registration, so that a program that registers nothing keeps none.
FunctionNameMap* g_nameMap = nullptr;

FunctionNameLookup g_scriptLookup = nullptr;
FunctionNameLookup g_extensionLookup = nullptr;

int32_t MapFind(const char* name) { return g_nameMap != nullptr ? g_nameMap->Find(name) : -1; }

}  // namespace

void Function_Add(const char* name, BuiltinRoutine routine, int32_t argumentCount, int32_t /*flag*/) {
  if (g_BuiltinFunctionCount >= g_BuiltinFunctionCapacity) {
    const int32_t capacity = g_BuiltinFunctionCapacity + kFunctionTableGrowth;
    void* grown = MEM_REALLOC(g_BuiltinFunctions, sizeof(BuiltinFunction) * static_cast<size_t>(capacity), false);
    // The memory manager has reported the exhaustion; the table stays as it was.
    if (grown == nullptr) return;
    g_BuiltinFunctions = static_cast<BuiltinFunction*>(grown);
    g_BuiltinFunctionCapacity = capacity;
  }
  const int32_t index = g_BuiltinFunctionCount;
  g_BuiltinFunctions[index] =
      BuiltinFunction{name, routine, argumentCount, BuiltinArguments_PaddedCount(argumentCount), nullptr};
  g_BuiltinFunctionCount = index + 1;
  ++g_BuiltinCallsStamp;

  if (g_nameMap == nullptr) g_nameMap = new FunctionNameMap();
  const bool duplicate = g_nameMap->FindCell(name) != nullptr;
  // The map points at the newer entry before the report, so that the table is
  // consistent even if the error path does not return.
  g_nameMap->Insert(name, index);
  if (duplicate) Error_Raise("Function_Add being called twice for the same function name %s", name);
}

bool Function_Find(const char* name, int32_t* id) {
  int32_t found = kFunctionIdNone;
  if (name != nullptr && name[0] != '\0') {
    int32_t n = g_scriptLookup != nullptr ? g_scriptLookup(name) : -1;
    if (n >= 0) {
      found = kFunctionIdScriptBase + n;
    } else if ((n = g_extensionLookup != nullptr ? g_extensionLookup(name) : -1) >= 0) {
      found = kFunctionIdExtensionBase + n;
    } else {
      found = MapFind(name);
    }
  }
  if (id != nullptr) *id = found;
  return found != kFunctionIdNone;
}

void Function_GetInfo(int32_t index, const char** name, BuiltinRoutine* routine, int32_t* argumentCount) {
  if (index < 0 || index >= g_BuiltinFunctionCount) return;
  const BuiltinFunction& entry = g_BuiltinFunctions[index];
  if (name != nullptr) *name = entry.name;
  if (routine != nullptr) *routine = entry.routine;
  if (argumentCount != nullptr) *argumentCount = entry.argumentCount;
}

void Function_SetLeadingReads(const char* name, int32_t count) {
  const int32_t index = MapFind(name);
  if (index < 0 || index >= g_BuiltinFunctionCount || count < 0) return;
  BuiltinFunction& entry = g_BuiltinFunctions[index];
  if (entry.argumentCount < 0 && count < entry.paddedCount) entry.paddedCount = count;
  if (entry.paddedCount < 1) entry.quick = nullptr;  // a call of no values has nowhere for its result
  ++g_BuiltinCallsStamp;
}

void Function_SetQuick(const char* name, BuiltinQuickRoutine quick) {
  const int32_t index = MapFind(name);
  if (index < 0 || index >= g_BuiltinFunctionCount) return;
  BuiltinFunction& entry = g_BuiltinFunctions[index];
  if (entry.paddedCount >= 1) entry.quick = quick;
  ++g_BuiltinCallsStamp;
}

void Function_Replace(const char* name, BuiltinRoutine routine) {
  const int32_t index = MapFind(name);
  if (index < 0 || index >= g_BuiltinFunctionCount) return;
  BuiltinFunction& entry = g_BuiltinFunctions[index];
  entry.routine = routine;
  // What the old routine read or did quietly says nothing of the new one.
  entry.paddedCount = BuiltinArguments_PaddedCount(entry.argumentCount);
  entry.quick = nullptr;
  ++g_BuiltinCallsStamp;
}

void Function_FreeTable() {
  MEM_FREE(g_BuiltinFunctions);
  g_BuiltinFunctions = nullptr;
  g_BuiltinFunctionCount = 0;
  g_BuiltinFunctionCapacity = 0;
  ++g_BuiltinCallsStamp;
  g_pCurrentBuiltin = nullptr;
  delete g_nameMap;
  g_nameMap = nullptr;
}

FunctionNameLookup Function_SetScriptLookup(FunctionNameLookup lookup) {
  const FunctionNameLookup previous = g_scriptLookup;
  g_scriptLookup = lookup;
  return previous;
}

FunctionNameLookup Function_SetExtensionLookup(FunctionNameLookup lookup) {
  const FunctionNameLookup previous = g_extensionLookup;
  g_extensionLookup = lookup;
  return previous;
}
