// The built-in variable table: registration, name lookup, the compiled code's
// direct read, shutdown, and the getter and setter conventions every built-in
// variable module shares.
#include "core/builtin_variables.h"

#include <cmath>
#include <cstring>

#include "core/global_save.h"
#include "core/global_variables.h"
#include "core/hash_table.h"
#include "core/memory_manager.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "core/x86_math.h"
#include "base/console.h"

BuiltinVariable g_BuiltinVariables[kBuiltinVariableCapacity];

namespace {

// Name -> index. The keys are the entries' own name copies, so a registering
// caller may pass text that does not outlive the table.
using BuiltinNameMap = CHashTable<CHashTextKey, int32_t>;
// The map starts as small as the variable-name map; it grows while the
// registration runs, once per run.
constexpr int32_t kBuiltinNameMapInitialCells = 8;

BuiltinNameMap* g_nameMap = nullptr;
int32_t g_count = 0;
int32_t g_instanceCount = 0;
BuiltinModuleRegistrars g_registrars;

char* CopyName(const char* name) {
  const size_t length = std::strlen(name);
  auto* copy = static_cast<char*>(MEM_ALLOC(length + 1, false));
  if (copy != nullptr) std::memcpy(copy, name, length + 1);
  return copy;
}

// Frees every name and empties every entry.
void ClearEntries() {
  for (BuiltinVariable& entry : g_BuiltinVariables) {
    MEM_FREE(entry.name);
    entry = BuiltinVariable{};
  }
  g_count = 0;
}

void DropNameMap() {
  delete g_nameMap;
  g_nameMap = nullptr;
}

const char* NameOrNull(int32_t index) {
  return index >= 0 && index < g_count ? g_BuiltinVariables[index].name : nullptr;
}

void ShowTooMany() {
  const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
  // Seam: the message box belongs to the window layer; without it (headless,
  // or before the window layer exists) the text is at least logged.
  if (hooks.showMessageBox != nullptr) {
    hooks.showMessageBox(kBuiltinTooManyText);
  } else {
    g_pReleaseConsole->Output("%s\n", kBuiltinTooManyText);
  }
}

}  // namespace

// =================================================================== the table

void Variable_BuiltIn_Init() {
  DropNameMap();
  g_nameMap = new BuiltinNameMap(kBuiltinNameMapInitialCells);
  ClearEntries();
  Variable_SetBuiltInHooks(Variable_BuiltIn_Find, NameOrNull);

  Variable_RegisterInstanceVariables();
  g_instanceCount = g_count;
  Variable_RegisterGlobals();
  if (g_registrars.platform != nullptr) g_registrars.platform();
  if (g_registrars.rollback != nullptr) g_registrars.rollback();
  if (g_registrars.wallpaper != nullptr) g_registrars.wallpaper();
}

int32_t Variable_BuiltIn_Add(const char* name, BuiltinGetter getter, BuiltinSetter setter, int32_t /*flag*/) {
  if (g_count >= kBuiltinVariableCapacity) {
    ShowTooMany();
    return -1;
  }
  if (name == nullptr) return -1;
  char* copy = CopyName(name);
  if (copy == nullptr) return -1;
  if (g_nameMap == nullptr) g_nameMap = new BuiltinNameMap(kBuiltinNameMapInitialCells);

  const int32_t index = g_count;
  BuiltinVariable& entry = g_BuiltinVariables[index];
  MEM_FREE(entry.name);
  entry.name = copy;
  entry.getter = getter;
  entry.setter = setter;
  entry.settable = setter != nullptr;
  g_nameMap->Insert(copy, index);
  ++g_count;
  Variable_NamesChanged();
  return index;
}

int32_t Variable_BuiltIn_Find(const char* name) {
  if (name == nullptr || g_nameMap == nullptr) return -1;
  return g_nameMap->Find(name);
}

const char* Variable_BuiltIn_GetName(int32_t index) {
  const char* name = NameOrNull(index);
  return name != nullptr ? name : kUnknownBuiltInVariable;
}

bool Variable_BuiltIn_Get(CInstance* self, int32_t slot, int32_t arrayIndex, RValue* out) {
  RValue_MakeUnset(out);
  if (slot < 0 || slot >= g_count) return false;
  const BuiltinVariable& entry = g_BuiltinVariables[slot];
  return entry.getter != nullptr && entry.getter(self, arrayIndex, out);
}

const BuiltinVariable* Variable_BuiltIn_Entry(int32_t slot) {
  return slot >= 0 && slot < g_count ? &g_BuiltinVariables[slot] : nullptr;
}

int32_t Variable_BuiltIn_Count() { return g_count; }
int32_t Variable_BuiltIn_InstanceCount() { return g_instanceCount; }

void Variable_BuiltIn_Clear() {
  // The map's keys are the entries' names: it goes before they do.
  DropNameMap();
  ClearEntries();
  Variable_NamesChanged();
  g_instanceCount = 0;
  Variable_Global_FreeFlags();
}

void Variable_BuiltIn_SetModuleRegistrars(const BuiltinModuleRegistrars& registrars) { g_registrars = registrars; }

// ================================================================ conventions

void BuiltinVar_SetNumber(RValue* out, double value) {
  out->real = value;
  out->flags = 0;
  out->kind = kValueNumber;
}

void BuiltinVar_SetRef(RValue* out, int32_t refKind, int32_t index) {
  out->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                  static_cast<uint32_t>(index));
  out->flags = 0;
  out->kind = kValueRef;
}

double BuiltinVar_ToReal(const RValue* value) {
  return (value->kind & kKindWordMask) == kValueNumber ? value->real : RValue_ToReal(value);
}

int32_t BuiltinVar_Round(double value) { return Real_ToInt32Trunc(std::nearbyint(value)); }

bool BuiltinVar_NonZero(const RValue* value) {
  const float f = Real_ToFloat(BuiltinVar_ToReal(value));
  return BuiltinVar_Round(static_cast<double>(f)) != 0;
}

bool BuiltinVar_AtLeastOne(const RValue* value) {
  return static_cast<double>(BuiltinVar_Round(BuiltinVar_ToReal(value))) > 0.5;
}
