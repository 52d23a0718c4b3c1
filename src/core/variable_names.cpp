// Variable names and slots: the variable-name array and map, the global-name
// list, the legacy list, the format switch and the loader steps.
#include "core/variable_names.h"

#include <cstring>

#include "core/hash_table.h"
#include "core/memory_manager.h"

namespace {

// Run-time member lookups repeat the same few names, mostly through the same
// text (a program constant), so the answer is remembered by the text's address.
// An address can be reused for other text, so a hit is confirmed by comparing
// the text with the slot's own name; any change to the tables (or to the
// built-in table behind the hooks) empties the cache, since a new name can
// change what an existing one resolves to only through such a change.
struct SlotCacheEntry {
  const char* text = nullptr;
  int32_t slot = -1;
};
constexpr size_t kSlotCacheSize = 256;
SlotCacheEntry g_slotCache[kSlotCacheSize];

size_t SlotCacheIndex(const char* text) {
  const auto bits = reinterpret_cast<uintptr_t>(text);
  return (bits ^ (bits >> 9)) & (kSlotCacheSize - 1);
}

uint32_t g_namesStamp = 0;

void ForgetSlotCache() {
  ++g_namesStamp;
  for (SlotCacheEntry& entry : g_slotCache) entry = SlotCacheEntry{};
}

// ---------------------------------------------------------------------------
// Owned name lists
// ---------------------------------------------------------------------------

// A growable array of owned name copies. Positions between count and capacity,
// and positions nobody filled, are null.
struct NameList {
  char** items = nullptr;
  int32_t count = 0;     // positions in use (the used count)
  int32_t capacity = 0;  // positions allocated
};

char* CopyName(const char* name) {
  const size_t length = std::strlen(name);
  auto* copy = static_cast<char*>(MEM_ALLOC(length + 1, false));
  if (copy != nullptr) std::memcpy(copy, name, length + 1);
  return copy;
}

void FreeList(NameList& list) {
  for (int32_t i = 0; i < list.count; ++i) MEM_FREE(list.items[i]);
  MEM_FREE(list.items);
  list = NameList{};
}

// Allocates exactly capacity positions, all null.
void ResetList(NameList& list, int32_t capacity) {
  FreeList(list);
  if (capacity <= 0) return;
  list.items = static_cast<char**>(MEM_ALLOC(sizeof(char*) * static_cast<size_t>(capacity), true));
  if (list.items != nullptr) list.capacity = capacity;
}

// The growth step of every list here: 0, 1, 2, 4, 7, 11 ... (half as much again,
// and never stuck at 0 or 1).
int64_t NextCapacity(int64_t capacity) { return (3 * capacity + 2) / 2; }

// Makes room for at least `needed` positions. False when the memory manager is
// exhausted (it has reported); the list is unchanged then.
bool Reserve(NameList& list, int64_t needed) {
  if (needed <= list.capacity) return true;
  if (needed > INT32_MAX) return false;
  int64_t capacity = list.capacity;
  while (capacity < needed) capacity = NextCapacity(capacity);
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  void* grown = MEM_REALLOC(list.items, sizeof(char*) * static_cast<size_t>(capacity), false);
  if (grown == nullptr) return false;
  list.items = static_cast<char**>(grown);
  // Cleared here rather than by the reallocation: a pool cell's tail past the
  // old request is not guaranteed to be zero.
  std::memset(list.items + list.capacity, 0, sizeof(char*) * static_cast<size_t>(capacity - list.capacity));
  list.capacity = static_cast<int32_t>(capacity);
  return true;
}

// Puts a copy of name at position, growing the list and raising its count to
// cover the position. A name already there is replaced.
bool StoreAt(NameList& list, int32_t position, const char* name) {
  ForgetSlotCache();
  if (position < 0 || !Reserve(list, static_cast<int64_t>(position) + 1)) return false;
  char* copy = CopyName(name);
  if (copy == nullptr) return false;
  MEM_FREE(list.items[position]);
  list.items[position] = copy;
  if (position >= list.count) list.count = position + 1;
  return true;
}

// Position of the first entry equal to name, or -1.
int32_t IndexOf(const NameList& list, const char* name) {
  for (int32_t i = 0; i < list.count; ++i) {
    if (list.items[i] != nullptr && std::strcmp(list.items[i], name) == 0) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

// Name -> slot. Keys are the map's own copies; the deleter frees a key when its
// entry is replaced or the map is destroyed.
using NameMap = CHashTable<CHashTextKey, int32_t>;
// The map's first size: small, since most games bind far fewer names at run time
// than the loader's first growth steps cover.
constexpr int32_t kNameMapInitialCells = 8;

NameList g_names;        // position k names slot 100000 + k
NameList g_globalNames;  // global variables in declaration order
NameList g_legacyNames;  // position k names slot 100000 + k in the older format
NameMap* g_nameMap = nullptr;
bool g_newFormat = true;

BuiltInVariableFind g_builtInFind = nullptr;
BuiltInVariableName g_builtInName = nullptr;


void FreeMapKey(const char** key, NameMap::Cell* /*cell*/) { MEM_FREE(const_cast<char*>(*key)); }

NameMap& Map() {
  if (g_nameMap == nullptr) {
    g_nameMap = new NameMap(kNameMapInitialCells);
    g_nameMap->SetDeleter(FreeMapKey);
  }
  return *g_nameMap;
}

int32_t MapFind(const char* name) { return g_nameMap != nullptr ? g_nameMap->Find(name) : -1; }

void MapInsert(const char* name, int32_t slot) {
  ForgetSlotCache();
  char* key = CopyName(name);
  if (key != nullptr) Map().Insert(key, slot);
}

int32_t BuiltInFind(const char* name) { return g_builtInFind != nullptr ? g_builtInFind(name) : -1; }

int32_t SlotOf(int32_t position) { return position >= 0 ? kVariableSlotBase + position : -1; }

// A new slot at the end of the variable-name array, mapped. -1 only when the
// memory manager is exhausted.
int32_t NewNamedSlot(const char* name) {
  const int32_t position = g_names.count;
  if (!StoreAt(g_names, position, name)) return -1;
  const int32_t slot = kVariableSlotBase + position;
  MapInsert(name, slot);
  return slot;
}

int32_t LegacyAppend(const char* name) {
  const int32_t position = g_legacyNames.count;
  return StoreAt(g_legacyNames, position, name) ? SlotOf(position) : -1;
}

// The slot of a named (not built-in) variable in the current format, or -1.
int32_t FindNamed(const char* name) {
  return g_newFormat ? MapFind(name) : SlotOf(IndexOf(g_legacyNames, name));
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

void Variable_SetBytecodeVersion(int32_t version) {
  ForgetSlotCache();
  g_newFormat = version >= kVariableNamesVersion;
}

bool Variable_NewFormat() { return g_newFormat; }

void Variable_InitTables(int32_t globalCount, int32_t variableCount, int32_t /*maxLocals*/) {
  ForgetSlotCache();
  ResetList(g_globalNames, globalCount);
  ResetList(g_names, variableCount);
  FreeList(g_legacyNames);
  delete g_nameMap;
  g_nameMap = nullptr;
  Map();
}

int32_t Variable_BindName(const char* name) {
  if (name == nullptr) return -1;
  // A global already in the global-name list was bound by this function before
  // it was listed, so the map (or the built-in table) answers for it with the
  // slot it was given; its position in the list would name a built-in variable.
  int32_t slot = MapFind(name);
  if (slot < 0) slot = BuiltInFind(name);
  if (slot < 0) slot = NewNamedSlot(name);
  return slot;
}

int32_t Variable_BindNameLegacy(const char* name) {
  if (name == nullptr) return -1;
  int32_t slot = BuiltInFind(name);
  if (slot < 0) slot = SlotOf(IndexOf(g_legacyNames, name));
  if (slot < 0) slot = LegacyAppend(name);
  return slot;
}

int32_t Variable_SlotForName(int32_t /*scopeKind*/, const char* name) {
  if (name == nullptr) return -1;
  SlotCacheEntry& cached = g_slotCache[SlotCacheIndex(name)];
  if (cached.text == name && std::strcmp(Variable_GetName(0, cached.slot), name) == 0) return cached.slot;
  int32_t slot = FindNamed(name);
  if (slot < 0) slot = BuiltInFind(name);
  if (slot < 0) slot = g_newFormat ? NewNamedSlot(name) : LegacyAppend(name);
  // Filled after any new slot was made (which empties the cache).
  if (slot >= 0) cached = SlotCacheEntry{name, slot};
  return slot;
}

void Variable_NamesChanged() { ForgetSlotCache(); }

uint32_t Variable_NamesStamp() { return g_namesStamp; }

int32_t Variable_FindSlot(int32_t /*scopeKind*/, const char* name) {
  if (name == nullptr) return -1;
  const int32_t slot = FindNamed(name);
  return slot >= 0 ? slot : BuiltInFind(name);
}

int32_t Variable_FindMemberSlot(const char* name) { return name != nullptr ? FindNamed(name) : -1; }

int32_t Variable_FindSlotForKind(const char* name, int32_t scopeKind) {
  if (name == nullptr) return -1;
  const int32_t builtIn = BuiltInFind(name);
  if (builtIn >= 0) return builtIn;
  switch (scopeKind) {
    case 0:
    case 1:
    case 2:
    case 4:
      return FindNamed(name);
    default:
      return -1;
  }
}

void Variable_AddName(const char* name, int32_t slot) {
  if (name != nullptr) MapInsert(name, slot);
}

const char* Variable_GetName(int32_t /*scopeKind*/, int32_t slot) {
  if (slot < kVariableSlotBase) {
    const char* text = slot >= 0 && g_builtInName != nullptr ? g_builtInName(slot) : nullptr;
    return text != nullptr ? text : kUnknownBuiltInVariable;
  }
  const int32_t k = slot - kVariableSlotBase;
  const NameList& list = g_newFormat ? g_names : g_legacyNames;
  // A position inside the list that no name filled reads as unknown too:
  // callers print and compare the text.
  const char* text = k < list.count ? list.items[k] : nullptr;
  return text != nullptr ? text : kUnknownVariable;
}

int32_t Variable_NameCount() { return g_names.count; }
int32_t Variable_NameCapacity() { return g_names.capacity; }
int32_t Variable_LegacyNameCount() { return g_legacyNames.count; }
int32_t Variable_GlobalNameCount() { return g_globalNames.count; }

const char* Variable_GlobalName(int32_t index) {
  return index >= 0 && index < g_globalNames.count ? g_globalNames.items[index] : nullptr;
}

void Variable_SetBuiltInHooks(BuiltInVariableFind find, BuiltInVariableName name) {
  ForgetSlotCache();
  g_builtInFind = find;
  g_builtInName = name;
}

// ---------------------------------------------------------------------------
// Loader steps
// ---------------------------------------------------------------------------

// The variable chunk's records are 20 bytes; with 7 added, the quotient counts
// every record after the chunk's 12-byte header.
constexpr uint64_t kVariableRecordBytes = 20;
constexpr uint64_t kVariableRecordRounding = 7;

void Variable_BindChunk(int32_t globalCount, uint32_t chunkBytes, int32_t maxLocals, const char* const* names,
                        int32_t nameCount, int32_t* slots) {
  if (g_newFormat) {
    const uint64_t records = (static_cast<uint64_t>(chunkBytes) + kVariableRecordRounding) / kVariableRecordBytes;
    // The global count comes from the file: globals are variables, so a count
    // beyond the records (or below 0) is damage, not a reason to allocate it.
    if (globalCount < 0) globalCount = 0;
    if (static_cast<uint64_t>(globalCount) > records) globalCount = static_cast<int32_t>(records);
    Variable_InitTables(globalCount, static_cast<int32_t>(records), maxLocals);
  } else {
    // The older format numbers a file's names from its own first record: names
    // left by an earlier load (a restart on another data file) would shift
    // every slot, and the slots that saves record with them.
    ForgetSlotCache();
    FreeList(g_legacyNames);
  }
  for (int32_t i = 0; i < nameCount; ++i) {
    const int32_t slot = g_newFormat ? Variable_BindName(names[i]) : Variable_BindNameLegacy(names[i]);
    if (slots != nullptr) slots[i] = slot;
  }
}

void Variable_BindCompiledModule(const CompiledVariableNames& module) {
  const int32_t globalCount = module.globalCount >= 1 ? module.globalCount : module.chunkGlobalCount;
  const int32_t variableCount = module.variableCount >= 1 ? module.variableCount : module.chunkVariableCount;
  Variable_InitTables(globalCount, variableCount, 0);

  for (int32_t i = 0; i < module.globalNameCount; ++i) {
    const char* name = module.globalNames[i];
    if (name == nullptr) continue;
    Variable_BindName(name);
    StoreAt(g_globalNames, g_globalNames.count, name);
  }

  // Positions the compiler fixed go in first, so that a name bound below can
  // never be given a position that a later reference claims.
  for (int32_t i = 0; i < module.refCount; ++i) {
    const char* name = module.refNames[i];
    const int32_t id = module.refIds[i];
    if (name == nullptr || id < kVariableSlotBase) continue;
    const int32_t position = id - kVariableSlotBase;
    StoreAt(g_names, position, name);
    StoreAt(g_legacyNames, position, name);
    Variable_AddName(name, id);
  }

  // The compiler numbers built-in variables below 100000. A name it left there
  // that is no built-in variable gets the slot of its name in the tables that
  // lookups use, so that the compiled code and by-name access agree.
  for (int32_t i = 0; i < module.refCount; ++i) {
    const char* name = module.refNames[i];
    if (name == nullptr || module.refIds[i] >= kVariableSlotBase) continue;
    int32_t slot = BuiltInFind(name);
    if (slot < 0 && g_newFormat) {
      slot = MapFind(name);
      if (slot < 0) {
        slot = NewNamedSlot(name);
        if (slot >= 0) StoreAt(g_legacyNames, slot - kVariableSlotBase, name);
      }
    }
    if (slot < 0) slot = Variable_BindNameLegacy(name);
    module.refIds[i] = slot;
  }
}
