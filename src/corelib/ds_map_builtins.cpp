// The ds_map built-ins. Each holds "DsMutex" from before its handle check until
// it returns, since worker threads fill maps too.
#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_quiet.h"
#include "corelib/ds_secure.h"
#include "corelib/ds_tables.h"

namespace {

void SetNumber(RValue& r, double d) {
  r.flags = 0;
  RValue_FromReal(&r, d);
}

void CopyOut(RValue& r, const RValue* stored) { Ds_CopyOut(&r, stored); }

// Returns the live map behind argument i, or null when Ds_ArgMap answers with a negative index.
// The pointer stays usable only under the caller's hold of the lock: F_DsMapDestroy takes the same
// lock, so a caller that let go early could be left with a map another thread has deleted.
CDS_Map* MapArg(RValue* args, int32_t i) {
  const int32_t index = Ds_ArgMap(args, i);
  return index >= 0 ? g_DsMaps.slots[index] : nullptr;
}

void F_DsMapCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The only argument is an optional bucket count; called without it, the map gets
  // kDsMapDefaultBuckets. It touches no shared state, so it is read before the lock is taken.
  const int32_t buckets = argc == 1 ? Arg_GetInt32(args, 0) : kDsMapDefaultBuckets;
  MutexGuard guard(Ds_Mutex());
  // The index is taken and its slot filled under one hold, so no other built-in here can meet the
  // new index while its slot is still unfilled.
  const int32_t index = g_DsMaps.AllocSlot();
  g_DsMaps.slots[index] = new CDS_Map(buckets);
  Ds_MakeRef(&result, kRefDsMap, index);
}

void F_DsMapDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  const int32_t index =
      Arg_GetRefIndex(args, 0, kRefDsMap, g_DsMaps.count, static_cast<CDS_Map* const*>(nullptr), false, false);
  // The range is checked before the slot is touched: with a count of 4, indices 0 to 3 go on and 4
  // returns quietly. A slot in range that is already empty ends in the warning below, not in a
  // raised error.
  if (index < 0 || index >= g_DsMaps.count) return;
  if (!Ds_DestroyMapAt(index)) {
    Error_Warn("ds_map_destroy::Attempting to destroy a dsmap that is already null at index %d\n", index);
  }
}

void F_DsMapClear(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) map->Clear();
}

void F_DsMapCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* to = MapArg(args, 0);
  // The source handle is looked at only once the target proved live, so a bad target ends the call
  // before argument 1 is read.
  CDS_Map* from = to != nullptr ? MapArg(args, 1) : nullptr;
  if (from != nullptr) to->CopyFrom(from);
}

void F_DsMapSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  SetNumber(result, map != nullptr ? map->entryCount : 0);
}

void F_DsMapEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  // A dead handle gives 0 here, the same answer as a map with entries. Only a live map without
  // entries gives 1.
  SetNumber(result, map != nullptr && map->entryCount == 0 ? 1 : 0);
}

// The map for an adding built-in: after the handle check, an empty slot raises
// "Data structure with index %d, does not exist".
CDS_Map* AddTarget(RValue* args) {
  const int32_t index =
      Arg_GetRefIndex(args, 0, kRefDsMap, g_DsMaps.count, static_cast<CDS_Map* const*>(g_DsMaps.slots), false, false);
  CDS_Map* map = g_DsMaps.Get(index);
  // Get gives null for more than one reason, so the range is tested again to raise only for an
  // empty slot inside the table. With a count of 4, an empty slot 2 raises, while index 9 just
  // returns null to the caller.
  if (map == nullptr && index >= 0 && index < g_DsMaps.count) {
    Error_Raise("Data structure with index %d, does not exist", index);
  }
  return map;
}

void F_DsMapAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = AddTarget(args);
  // The result tells three cases apart: undefined for no map, 1 when Add reports success and 0
  // when it does not.
  if (map != nullptr) SetNumber(result, map->Add(&args[1], &args[2]) ? 1 : 0);
}

void F_DsMapSet(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) map->Set(&args[1], &args[2], nullptr);
}

void F_DsMapSetPre(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  if (map == nullptr) return;
  // The result is the new value, copied straight from the argument, so it does not depend on what
  // Set finds under the key. With a dead map the call has already returned undefined.
  CopyOut(result, &args[2]);
  map->Set(&args[1], &args[2], nullptr);
}

void F_DsMapSetPost(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) map->Set(&args[1], &args[2], &result);
}

// The third argument as a marked value: its kind cut to the low 28 bits, then the mark.
RValue MarkedArg(const RValue* arg, uint32_t mark) {
  RValue v = *arg;
  // The mask drops the top four bits, so a kind of 0x40000005 becomes 5 before the new mark goes
  // in. Working on the copy leaves the caller's argument with its own kind.
  v.kind &= 0x0FFFFFFF;
  Ds_SetMark(&v, mark);
  return v;
}

void F_DsMapAddList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = AddTarget(args);
  // Both handles are checked before anything is stored, so the list mark goes only on an index
  // that passed as a list. A failed check leaves the result undefined, not 0.
  if (map == nullptr || Ds_ArgList(args, 2) < 0) return;
  const RValue v = MarkedArg(&args[2], kDsMarkList);
  SetNumber(result, map->Add(&args[1], &v) ? 1 : 0);
}

void F_DsMapAddMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = AddTarget(args);
  if (map == nullptr || Ds_ArgMap(args, 2) < 0) return;
  const RValue v = MarkedArg(&args[2], kDsMarkMap);
  SetNumber(result, map->Add(&args[1], &v) ? 1 : 0);
}

void F_DsMapReplace(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) SetNumber(result, map->Replace(&args[1], &args[2]) ? 1 : 0);
}

void F_DsMapReplaceList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  if (map == nullptr) return;
  // The list is looked up by its bare number before the value is marked. Without this a number
  // with no list behind it would be stored as a list, and ds_map_is_list would answer true for it.
  if (g_DsLists.Get(Arg_GetInt32(args, 2)) == nullptr) {
    Error_Raise("Invalid list index for value");
    return;
  }
  const RValue v = MarkedArg(&args[2], kDsMarkList);
  SetNumber(result, map->Replace(&args[1], &v) ? 1 : 0);
}

void F_DsMapReplaceMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  // The index is kept instead of the map pointer because it has to be compared with the inner
  // map's index below.
  const int32_t self = Ds_ArgMap(args, 0);
  if (self < 0) return;
  const int32_t inner = Arg_GetInt32(args, 2);
  // A map stored under one of its own keys would contain itself, so code that follows map marks
  // inwards would never reach an end.
  if (inner == self) {
    Error_Raise("Unable to use same map for replace");
    return;
  }
  if (g_DsMaps.Get(inner) == nullptr) {
    Error_Raise("Invalid map index for value");
    return;
  }
  const RValue v = MarkedArg(&args[2], kDsMarkMap);
  SetNumber(result, g_DsMaps.slots[self]->Replace(&args[1], &v) ? 1 : 0);
}

void F_DsMapDelete(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) map->Delete(&args[1]);
}

void F_DsMapExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  // A missing key gives 0, but a dead map leaves undefined, so the two can be told apart.
  if (CDS_Map* map = MapArg(args, 0)) SetNumber(result, map->Find(&args[1]) != nullptr ? 1 : 0);
}

void F_DsMapFindValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  if (map == nullptr) return;
  // A missing key leaves undefined, which looks the same as a stored undefined; ds_map_exists
  // tells them apart.
  if (DsMapEntry* entry = map->Find(&args[1])) CopyOut(result, &entry->value);
}

// Quick form of ds_map_exists. The 1 or 0 is written over the key in args[1], after
// DsMap_QuietFind has let go of the key. False means the arguments are untouched, so F_DsMapExists
// can still run on them.
bool Q_DsMapExists(int32_t argc, RValue* args) {
  return argc == 2 && DsMap_QuietFind(args, [](RValue* out, const DsMapEntry* entry) {
    SetNumber(*out, entry != nullptr ? 1 : 0);
  });
}

void IsMarked(RValue& result, RValue* args, uint32_t mark) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  if (map == nullptr) return;
  // Only a key that is present gives true or false, by testing the mark bit that MarkedArg put in
  // the value's kind. A missing key or a dead map leaves undefined.
  if (DsMapEntry* entry = map->Find(&args[1])) RValue_FromBool(&result, (entry->value.kind & mark) != 0);
}

void F_DsMapIsMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { IsMarked(result, args, kDsMarkMap); }
void F_DsMapIsList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IsMarked(result, args, kDsMarkList);
}

// Turns the entry of a first, last, next or previous search into a result. Undefined for a null
// entry is what tells a script walking the keys that it has run off the end.
void KeyOut(RValue& result, const DsMapEntry* entry) {
  RValue_MakeUndefined(&result);
  if (entry != nullptr) CopyOut(result, &entry->key);
}

void F_DsMapFindFirst(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) KeyOut(result, map->FindFirst());
}

void F_DsMapFindLast(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) KeyOut(result, map->FindLast());
}

void F_DsMapFindNext(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) KeyOut(result, map->FindNext(&args[1]));
}

void F_DsMapFindPrevious(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = MapArg(args, 0)) KeyOut(result, map->FindPrevious(&args[1]));
}

// Shared body of the keys and values built-ins. Both walk the nodes the same way, so for an
// unchanged map the two arrays come out in matching order. With a second argument the items are
// appended to that array; without one a new array is made.
void ToArray(RValue& result, int32_t argc, RValue* args, bool keys) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  if (map == nullptr) return;
  int32_t at = 0;
  if (argc > 1) {
    if ((args[1].kind & kKindWordMask) != kValueArray) {
      Error_Raise("expected array got %s\n", RValue_KindName(&args[1]));
      return;
    }
    RValue_CopyConstruct(&result, &args[1]);
    // Writing starts just past the last element, so an array of length 3 receives its first item
    // at position 3 and keeps 0 to 2. An array value with no storage counts as length 0.
    at = result.arr != nullptr ? result.arr->length : 0;
  } else {
    result.kind = kValueArray;
    result.flags = 0;
    result.arr = Array_Create();
  }
  for (DsMapNode* node = map->FirstNode(); node != nullptr; node = map->NextNode(node)) {
    RValue item = keys ? node->entry.key : node->entry.value;
    // Marks are the map's own bookkeeping in the kind bits, so they are taken off the local copy
    // and the stored key keeps its kind.
    if (keys) Ds_StripMarks(&item);
    Array_SetElement(&result, &item, nullptr, at++);
  }
}

void F_DsMapKeysToArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  ToArray(result, argc, args, true);
}
void F_DsMapValuesToArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  ToArray(result, argc, args, false);
}

void F_DsMapWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  // The string WriteText returns is a temporary that dies at the end of this statement, so the
  // result must have its own copy of the characters by then.
  if (CDS_Map* map = MapArg(args, 0)) RValue_CreateString(&result, map->WriteText().c_str());
}

void F_DsMapRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = MapArg(args, 0);
  if (map == nullptr) return;
  const char* text = Arg_GetString(args, 1);
  if (argc > 2) Arg_GetInt32(args, 2);  // accepted and ignored
  map->ReadText(text);
}

// Lets go of the record of a string key that an in-place call took, and
// answers that the call was taken. Out of line: the key's last reference may
// go here, which calls out, and the in-place calls jump here only for a
// counted record (an interned one counts nothing), so that they need no
// frame of their own.
[[gnu::noinline]] bool ReleaseTakenKey(RefCountedString* key) {
  key->Release();
  return true;
}

}  // namespace

// Tries the cheapest path first. The in-place set leaves the arguments untouched when it declines,
// so DsMap_QuietSet can start afresh from them, and if that declines too, F_DsMapSet can. The
// count is tested first because both read args[2].
bool DsMap_SetQuick(int32_t argc, RValue* args) {
  return argc == 3 && (DsMap_QuietSetInArrayPart(args) || DsMap_QuietSet(args));
}
bool DsMap_QuietFindInArrayPart(RValue* args) {
  const uint32_t keyKind = args[1].kind & kKindWordMask;
  if (keyKind != kValueNumber && keyKind != kValueString) return false;
  Mutex* lock = Ds_Mutex();
  // Does not wait for the lock: if the favoured hold cannot be had, the call declines before
  // anything has changed and the caller falls back to the blocking path.
  if (!lock->TryFavoured()) return false;
  const CDS_Map* map = g_DsMaps.Named(args[0], kRefDsMap);
  RefCountedString* textKey = nullptr;  // a string key's record, let go of once the lock is left
  bool done = false;
  if (map != nullptr && keyKind == kValueNumber) {
    DsMapEntry* entry = nullptr;
    // FindInArrayPart can succeed with a null entry, meaning the key is known to be absent. So key
    // 3 holding 7.5 gives 7.5, an absent key 3 gives undefined, and key 3 holding an array leaves
    // done false for the full search.
    done = map->FindInArrayPart(&args[1], &entry) &&
           (entry == nullptr || !RValue_KindInSet(entry->value.kind, kDsHoldingKinds));
    if (done) {
      // The key is a number and the handle plain: nothing to release.
      if (entry != nullptr) {
        Ds_CopyBitsOut(&args[1], &entry->value);
      } else {
        args[1] = kDsUndefined;
      }
    }
  } else if (const DsMapEntry* entry = map != nullptr ? map->FindCachedString(&args[1]) : nullptr) {
    // A text takes its reference here; what else holds something (an array's
    // copy-on-write count, the collector told of an object) takes the search.
    const RValue& value = entry->value;
    const bool text = (value.kind & kKindWordMask) == kValueString;
    done = text || !RValue_KindInSet(value.kind, kDsHoldingKinds);
    if (done) {
      // The key's record must be saved now, because the copy below overwrites args[1], the only
      // place this call can reach it from.
      textKey = args[1].str;  // not null: the cache holds no null record
      // The reference is taken while the lock is still held. Once it is left, another thread may
      // replace the entry and drop the map's reference, which could be the last one.
      if (text && value.str != nullptr) value.str->AddRef();
      Ds_CopyBitsOut(&args[1], &value);
    }
  }
  // The lock is left before the key is released, since a last release calls out and would lengthen
  // the hold for other threads.
  lock->LeaveFavoured();
  // The map's own reference keeps a record it holds alive: only a record of
  // the key's text made apart from the entry's can go here.
  if (textKey != nullptr && !textKey->IsImmortal()) return ReleaseTakenKey(textKey);
  // Reached with true when there is no key record to count down, as with a number key or an
  // immortal string, and with false when nothing was done.
  return done;
}

bool DsMap_QuietSetInArrayPart(RValue* args) {
  Mutex* lock = Ds_Mutex();
  if (!lock->TryFavoured()) return false;
  CDS_Map* map = g_DsMaps.Named(args[0], kRefDsMap);
  bool done = false;
  bool textKey = false;
  if (map != nullptr && Ds_QuietValue(args[2])) {
    // Which kind of key it was is noted here because the release further down depends on it: a
    // number key has no record behind it.
    textKey = args[1].kind == kValueString;
    done = textKey ? map->SetCachedString(&args[1], &args[2]) : map->SetInArrayPart(&args[1], &args[2]);
  }
  lock->LeaveFavoured();
  // Nothing has been moved at this point, so the caller still owns the key and the value and can
  // hand the same arguments to DsMap_QuietSet.
  if (!done) return false;
  // The handle is plain, a number key too, and the value is the map's now;
  // the entry kept its own record of a string key.
  args[2] = kDsUndefined;
  // Unlike the find, the result went into args[2], so args[1] still holds the key and its record
  // can be read from there after the lock is left.
  if (textKey && !args[1].str->IsImmortal()) return ReleaseTakenKey(args[1].str);
  return true;
}

// Finds that the in-place path declines, such as a value that is an array or a lock it could not
// take at once, get a second try under the blocking lock. In both paths the result replaces the
// key in args[1].
bool DsMap_FindValueQuick(int32_t argc, RValue* args) {
  return argc == 2 && (DsMap_QuietFindInArrayPart(args) || DsMap_QuietFindValue(args));
}

void DsMap_RegisterBuiltins() {
  Function_Add("ds_map_create", F_DsMapCreate, 0, 1);
  Function_Add("ds_map_destroy", F_DsMapDestroy, 1, 1);
  Function_Add("ds_map_clear", F_DsMapClear, 1, 1);
  Function_Add("ds_map_copy", F_DsMapCopy, 2, 1);
  Function_Add("ds_map_size", F_DsMapSize, 1, 1);
  Function_Add("ds_map_empty", F_DsMapEmpty, 1, 1);
  Function_Add("ds_map_add", F_DsMapAdd, 3, 1);
  Function_Add("ds_map_set", F_DsMapSet, 3, 1);
  // The quick routine is attached by name, so it comes after the Function_Add of that name. The
  // same holds for the other two quick routines below.
  Function_SetQuick("ds_map_set", DsMap_SetQuick);
  Function_Add("ds_map_set_pre", F_DsMapSetPre, 3, 1);
  Function_Add("ds_map_set_post", F_DsMapSetPost, 3, 1);
  Function_Add("ds_map_add_list", F_DsMapAddList, 3, 1);
  Function_Add("ds_map_add_map", F_DsMapAddMap, 3, 1);
  Function_Add("ds_map_replace", F_DsMapReplace, 3, 1);
  Function_Add("ds_map_replace_list", F_DsMapReplaceList, 3, 1);
  Function_Add("ds_map_replace_map", F_DsMapReplaceMap, 3, 1);
  Function_Add("ds_map_delete", F_DsMapDelete, 2, 1);
  Function_Add("ds_map_exists", F_DsMapExists, 2, 1);
  // The argument count is given as -1 for this and the next built-in, whose target array is
  // optional: ToArray tells the two forms apart by argc.
  Function_Add("ds_map_keys_to_array", F_DsMapKeysToArray, -1, 1);
  Function_Add("ds_map_values_to_array", F_DsMapValuesToArray, -1, 1);
  Function_Add("ds_map_find_value", F_DsMapFindValue, 2, 1);
  Function_SetQuick("ds_map_find_value", DsMap_FindValueQuick);
  Function_SetQuick("ds_map_exists", Q_DsMapExists);
  Function_Add("ds_map_is_map", F_DsMapIsMap, 2, 1);
  Function_Add("ds_map_is_list", F_DsMapIsList, 2, 1);
  Function_Add("ds_map_find_previous", F_DsMapFindPrevious, 2, 1);
  Function_Add("ds_map_find_next", F_DsMapFindNext, 2, 1);
  Function_Add("ds_map_find_first", F_DsMapFindFirst, 1, 1);
  Function_Add("ds_map_find_last", F_DsMapFindLast, 1, 1);
  Function_Add("ds_map_write", F_DsMapWrite, 1, 1);
  Function_Add("ds_map_read", F_DsMapRead, 2, 1);
  // The secure save and load built-ins are registered from here, so a caller that registers the
  // map built-ins gets them as well and needs no second call.
  DsSecure_RegisterBuiltins();
}
