// The global variables: the global struct's creation, the flag table, the
// global variable count and the global part of a game save.
#include "core/global_save.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "core/variable_names.h"
#include "corelib/buffer.h"
#include "corelib/buffer_fields.h"

namespace {

uint8_t* g_flags = nullptr;  // kGlobalFlagCount bytes after Variable_Global_Init; null before and after shutdown
int32_t g_flagCount = 0;     // bytes in g_flags
int32_t g_globalCount = 0;   // the format stamp

// The fewest bytes one s32 takes in a buffer (more when the buffer aligns).
constexpr uint32_t kS32Bytes = 4;
// The fewest bytes a saved member takes: its slot and its value's kind word.
constexpr uint32_t kMinMemberBytes = 2 * kS32Bytes;

void FreeFlags() {
  MEM_FREE(g_flags);
  g_flags = nullptr;
  g_flagCount = 0;
}

// Replaces the table with `count` bytes copied from `bytes` (zeros when null).
void SetFlags(const uint8_t* bytes, int32_t count) {
  FreeFlags();
  if (count <= 0) return;
  g_flags = static_cast<uint8_t*>(MEM_ALLOC(static_cast<size_t>(count), true));
  if (g_flags == nullptr) return;
  g_flagCount = count;
  if (bytes != nullptr) std::memcpy(g_flags, bytes, static_cast<size_t>(count));
}

// An unset member whose slot is named like a built-in function reads as that
// function; the save keeps it so in the struct.
// The value a save writes for a member: an unset member named like a built-in
// function is written as that function's method value (made into `made`, which
// the caller releases; the member itself stays unset). Any other member is
// written as it is.
const RValue* ValueToSave(int32_t slot, const RValue* cell, RValue* made) {
  if (RValue_GetKind(cell) != static_cast<int32_t>(kValueUnset)) return cell;
  const char* name = Variable_GetName(kMemberScopeKind, slot);
  int32_t id = kFunctionIdNone;
  if (name == nullptr || !Function_Find(name, &id) || id < 0 || id >= g_BuiltinFunctionCount) return cell;
  Method_FromFunctionIndex(made, id);
  return made;
}

// One member read from a save, holding its own reference until stored.
struct LoadedMember {
  int32_t slot = 0;
  RValue value{};
};

// The members read so far; whatever was not stored is released.
class LoadedMembers {
 public:
  ~LoadedMembers() {
    for (LoadedMember& member : items) RValue_FreeIfCounted(&member.value);
  }
  std::vector<LoadedMember> items;
};

bool Refuse() {
  Error_Raise("%s", kGlobalSaveFormatChanged);
  return false;
}

}  // namespace

// ============================================================ struct and count

QZObjectBase* Variable_Global_CreateStruct(int32_t globalVariableCount, int32_t instanceVariableCount) {
  const int32_t capacity = std::max({globalVariableCount, instanceVariableCount, 0});
  QZObjectBase* global = QZObjectBase::Alloc(static_cast<uint32_t>(capacity), kValueUnset, kObjKindStruct);
  GC_InitRoots(global);
  g_globalCount = globalVariableCount;
  return global;
}

int32_t Variable_Global_Count() { return g_globalCount; }
void Variable_Global_SetCount(int32_t count) { g_globalCount = count; }

// ================================================================ flag table

void Variable_Global_Init() { SetFlags(nullptr, kGlobalFlagCount); }

void Variable_Global_FreeFlags() { FreeFlags(); }

uint8_t Variable_GetGlobalFlag(int32_t slot) {
  const int64_t k = static_cast<int64_t>(slot) - kVariableSlotBase;
  return k >= 0 && k < g_flagCount ? g_flags[k] : 0;
}

int32_t Variable_GlobalFlagCount() { return g_flagCount; }

// ====================================================================== save

bool Variable_Global_Save(IBuffer* buffer) {
  QZObjectBase* global = GC_GetGlobalStruct();
  if (buffer == nullptr || global == nullptr) return false;

  BufferFieldWriter w(buffer);
  w.S32(g_globalCount);
  // Always the full length, so that every save this game writes can be read.
  w.S32(kGlobalFlagCount);
  for (int32_t k = 0; k < kGlobalFlagCount; ++k) w.S32(k < g_flagCount ? g_flags[k] : 0);

  MemberMap* members = global->members;
  w.S32(members != nullptr ? members->Count() : 0);
  if (members == nullptr) return w.Ok();
  for (int32_t i = 0; i < members->Size(); ++i) {
    MemberMap::Cell& cell = members->Cells()[i];
    if (!cell.IsLive()) continue;
    const int32_t slot = static_cast<int32_t>(cell.key);
    RValue made{};
    made.kind = kValueUndefined;
    w.S32(slot);
    w.Value(ValueToSave(slot, cell.value, &made));
    RValue_FreeIfCounted(&made);
  }
  return w.Ok();
}

// ====================================================================== load

bool Variable_Global_Load(IBuffer* buffer, bool restoreObjects) {
  QZObjectBase* global = GC_GetGlobalStruct();
  if (buffer == nullptr || global == nullptr) return false;

  // Everything is read and checked before anything changes, so that a save
  // that turns out short or malformed leaves the game as it was.
  BufferFieldReader r(buffer);
  if (r.S32() != g_globalCount || !r.Ok()) return Refuse();

  const int32_t flagCount = r.Count(kS32Bytes);
  if (!r.Ok() || flagCount != kGlobalFlagCount) return Refuse();
  std::vector<uint8_t> flags(static_cast<size_t>(flagCount));
  for (uint8_t& flag : flags) flag = r.S32() != 0 ? 1 : 0;

  const int32_t memberCount = r.Count(kMinMemberBytes);
  if (!r.Ok()) return Refuse();
  LoadedMembers loaded;
  loaded.items.reserve(static_cast<size_t>(memberCount));
  for (int32_t i = 0; i < memberCount && r.Ok(); ++i) {
    LoadedMember& member = loaded.items.emplace_back();
    member.slot = r.S32();
    if (member.slot < 0) r.Fail();
    r.Value(&member.value);
  }
  if (!r.Ok()) return Refuse();

  // Raised before anything changes: inside a script try block it throws, and
  // the game must then be as it was.
  const int32_t currentCount = global->members != nullptr ? global->members->Count() : 0;
  if (memberCount != currentCount) Error_Raise("%s", kGlobalSaveFormatChanged);

  SetFlags(flags.data(), flagCount);

  const QZObjectBase* rootContainer = GC_GetRootContainer();
  GC_PushContext(global);
  for (LoadedMember& member : loaded.items) {
    const int32_t kind = RValue_GetKind(&member.value);
    // The binary form carries no objects: a struct, method or accessor comes
    // back without one, and the live member stays.
    if ((kind == kValueStruct || kind == kValueAccessor) && (!restoreObjects || member.value.obj == nullptr)) {
      continue;
    }
    RValue* cell = global->GetOrCreateSlot(member.slot);
    // The collector's roots hang off this member; a save cannot bring them back.
    if (RValue_GetKind(cell) == kValueStruct && cell->obj != nullptr && cell->obj == rootContainer) continue;
    const bool wasUnset = RValue_GetKind(cell) == static_cast<int32_t>(kValueUnset);
    const uint32_t attributes = wasUnset ? kMemberAttrOrdinary : cell->flags;
    RValue_Assign(cell, &member.value);
    cell->flags = attributes;
  }
  GC_PopContexts(1);
  return true;
}
