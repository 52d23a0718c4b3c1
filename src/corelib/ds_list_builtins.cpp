// The ds_list built-ins.
#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/x86_math.h"
#include "corelib/ds_list.h"
#include "corelib/ds_quiet.h"
#include "corelib/ds_tables.h"

namespace {

// Counts and positions arrive here as 32-bit integers, and a double holds each of them exactly, so
// no size or index is rounded on the way to the script.
void SetNumber(RValue& r, double d) {
  r.flags = 0;
  RValue_FromReal(&r, d);
}

// A copy of a stored value with its marks removed.
void CopyOut(RValue& r, const RValue* stored) { Ds_CopyOut(&r, stored); }

// Turns argument i into a list through its index in g_DsLists. A negative index gives null, so
// callers test the pointer before use and otherwise leave the default result they have set.
CDS_List* ListArg(RValue* args, int32_t i) {
  const int32_t index = Ds_ArgList(args, i);
  return index >= 0 ? g_DsLists.slots[index] : nullptr;
}

void F_DsListCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Held from picking the slot until it is filled, so another thread that takes the same mutex
  // cannot meet an index whose list is not there yet.
  MutexGuard guard(Ds_Mutex());
  const int32_t index = g_DsLists.AllocSlot();
  g_DsLists.slots[index] = new CDS_List();
  Ds_MakeRef(&result, kRefDsList, index);
}

void F_DsListDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Range only: destroying a destroyed list is not an error.
  const int32_t index =
      Arg_GetRefIndex(args, 0, kRefDsList, g_DsLists.count, static_cast<CDS_List* const*>(nullptr), false, false);
  if (index < 0 || index >= g_DsLists.count) return;
  Ds_DestroyListAt(index);
}

void F_DsListClear(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // The list stays in its slot with its capacity, so the handle keeps working and later adds reuse
  // the array.
  if (CDS_List* list = ListArg(args, 0)) list->Clear();
}

void F_DsListCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_List* to = ListArg(args, 0);
  // The first argument is the destination. The source is looked up only once the destination has
  // resolved, and copying a list onto itself changes nothing.
  CDS_List* from = to != nullptr ? ListArg(args, 1) : nullptr;
  if (from != nullptr) to->CopyFrom(from);
}

void F_DsListSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_List* list = ListArg(args, 0);
  SetNumber(result, list != nullptr ? list->count : 0);
}

bool Q_DsListSize(int32_t argc, RValue* args) {
  const CDS_List* list = g_DsLists.Named(args[0], kRefDsList);
  if (list == nullptr) return false;
  RValue size{};
  size.real = list->count;
  size.kind = kValueNumber;
  Builtin_QuickResult(argc, args, size);
  return true;
}

void F_DsListEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_List* list = ListArg(args, 0);
  // An unresolved list answers 0, the same as a list with values in it; only a resolved list with
  // a count of 0 answers 1.
  SetNumber(result, list != nullptr && list->count == 0 ? 1 : 0);
}

void F_DsListAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  // Values start at args[1], so a call with a list, 5 and 6 has argc 3 and appends 5, then 6. With
  // the list alone nothing is added.
  for (int32_t i = 1; i < argc; ++i) list->Add(&args[i]);
}

// The quiet add of `count` arguments; a fixed count (the common single
// value) unrolls the loops.
template <int32_t kCount>
bool QuietAdd(int32_t count, RValue* args) {
  const int32_t argc = kCount > 0 ? kCount : count;
  // Every value is checked before the first Add. Refusing halfway through the adding loop would
  // leave some values in the list, and the ordinary call would then append them again.
  for (int32_t i = 1; i < argc; ++i) {
    if (!Ds_QuietValue(args[i])) return false;
  }
  CDS_List* list = g_DsLists.Named(args[0], kRefDsList);
  if (list == nullptr) return false;
  for (int32_t i = 1; i < argc; ++i) list->Add(&args[i]);
  Builtin_QuickResult(argc, args, RValue_Undefined());
  return true;
}

void F_DsListInsert(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Later values move up one place. In a list of 3, position 3 appends, while 4 or -1 leaves the
  // list as it was.
  if (CDS_List* list = ListArg(args, 0)) list->Insert(Arg_GetInt32(args, 1), &args[2]);
}

void F_DsListReplace(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Never extends the list: a position outside it raises an error, where ds_list_set would grow
  // the list to reach it.
  if (CDS_List* list = ListArg(args, 0)) list->Replace(Arg_GetInt32(args, 1), &args[2]);
}

void F_DsListDelete(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Later values move down one place, so after deleting position 2 the old position 3 is found at
  // 2. A loop that deletes as it goes should run from the end.
  if (CDS_List* list = ListArg(args, 0)) list->Delete(Arg_GetInt32(args, 1));
}

void F_DsListFindIndex(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_List* list = ListArg(args, 0);
  // Gives the first match: searching 4, 7, 7 for 7 answers 1. No match and an unresolved list both
  // answer -1.
  SetNumber(result, list != nullptr ? list->FindIndex(&args[1]) : -1);
}

void F_DsListFindValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  if (const RValue* item = list->GetItem(Arg_GetInt32(args, 1))) CopyOut(result, item);
}

void IsMarked(RValue& result, RValue* args, uint32_t mark) {
  RValue_MakeUndefined(&result);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  // Undefined, rather than false, remains the answer when the list or the position does not exist.
  if (const RValue* item = list->GetItem(Arg_GetInt32(args, 1))) RValue_FromBool(&result, (item->kind & mark) != 0);
}

void F_DsListIsMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IsMarked(result, args, kDsMarkMap);
}
void F_DsListIsList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IsMarked(result, args, kDsMarkList);
}

void MarkAs(RValue& result, RValue* args, uint32_t mark) {
  // The -1 stands for a missing list or position; on success the item's value, without its marks,
  // replaces it.
  SetNumber(result, -1);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  RValue* item = list->GetItem(Arg_GetInt32(args, 1));
  if (item == nullptr) return;
  Ds_SetMark(item, mark);
  CopyOut(result, item);
}

void F_DsListMarkAsList(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MarkAs(result, args, kDsMarkList);
}
void F_DsListMarkAsMap(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  MarkAs(result, args, kDsMarkMap);
}

void F_DsListSort(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_List* list = ListArg(args, 0)) list->Sort(Arg_GetBool(args, 1));
}

void F_DsListShuffle(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Swaps random pairs, eight per value, so 5 values get 40 swaps. Whole slots are exchanged, so
  // marks travel with their values.
  if (CDS_List* list = ListArg(args, 0)) list->Shuffle();
}

void F_DsListWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  // The string from WriteText is a temporary that lives only until the end of this statement, so
  // the pointer must not be kept beyond it.
  RValue_CreateString(&result, list->WriteText().c_str());
}

void F_DsListRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  const char* text = Arg_GetString(args, 1);
  const bool legacy = argc > 2 && Arg_GetInt32(args, 2) > 0;
  // The success flag is dropped: the script gets undefined whether or not the text was accepted.
  list->ReadText(text, legacy);
}

void F_DsListSet(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Takes the index instead of using ListArg because the warning below prints it. Testing for a
  // negative position here gives a warning where Set itself would raise an error.
  const int32_t index = Ds_ArgList(args, 0);
  if (index < 0) return;
  const int32_t position = Arg_GetInt32(args, 1);
  if (position < 0) {
    Error_Warn("LIST %d index is negative (%d)\n", index, position);
    return;
  }
  g_DsLists.slots[index]->Set(position, &args[2], nullptr);
}

void F_DsListSetPost(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Answers the value from before the store: putting 8 over 3 returns 3, and a slot the call has
  // just created returns 0. Set leaves result alone when it fails, so the undefined written above
  // stands.
  if (CDS_List* list = ListArg(args, 0)) list->Set(Arg_GetInt32(args, 1), &args[2], &result);
}

void F_DsListSetPre(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_List* list = ListArg(args, 0);
  if (list == nullptr) return;
  // Answers the value just stored, so putting 8 over 3 returns 8; a failed store leaves undefined.
  if (list->Set(Arg_GetInt32(args, 1), &args[2], nullptr)) CopyOut(result, &args[2]);
}

// The list of a quiet find (a live list and a number position), and in
// `item` the position's item, null when the list does not hold it (the
// position is read as Arg_GetInt32 reads one).
[[gnu::always_inline]] inline const CDS_List* QuietFindList(const RValue* args, const RValue** item) {
  // A null return means the quiet path cannot serve the call. A returned list with a null item
  // means the position is outside it, which is a finished lookup with an undefined result.
  if ((args[1].kind & kKindWordMask) != kValueNumber) return nullptr;
  const CDS_List* list = g_DsLists.Named(args[0], kRefDsList);
  if (list == nullptr) return nullptr;
  *item = list->GetItem(static_cast<int32_t>(static_cast<uint64_t>(Real_ToInt64Trunc(args[1].real))));
  return list;
}

}  // namespace

// Expects the handle in args[0] and the position in args[1], and writes the answer over the
// position. Each false return comes before anything is changed, so the ordinary call can still run
// on the same arguments.
bool DsList_QuietFindPlain(RValue* args) {
  const RValue* item = nullptr;
  if (QuietFindList(args, &item) == nullptr) return false;
  if (item == nullptr) {
    args[1] = RValue_Undefined();  // the position is a number and the handle plain
    return true;
  }
  // A text takes its reference here; what else holds something (an array's
  // copy-on-write count, the collector told of an object) takes the call.
  if (RValue_KindInSet(item->kind, kDsHoldingKinds)) {
    if ((item->kind & kKindWordMask) != kValueString) return false;
    if (item->str != nullptr) item->str->AddRef();
  }
  Ds_CopyBitsOut(&args[1], item);
  return true;
}

bool DsList_FindValueQuick(int32_t argc, RValue* args) {
  const RValue* item = nullptr;
  // The count is tested first because QuietFindList reads args[1].
  if (argc != 2 || QuietFindList(args, &item) == nullptr) return false;
  RValue result = RValue_Undefined();
  if (item != nullptr) CopyOut(result, item);
  Builtin_QuickResult(2, args, result);
  return true;
}

// Appends by copying bits alone, so it refuses a value that holds something and a full list: with
// count and capacity both 16, growing is left to Add.
bool DsList_QuietAddPlain(RValue* args) {
  const RValue& value = args[1];
  if (RValue_KindInSet(value.kind, kDsHoldingKinds) || !Ds_QuietValue(value)) return false;
  CDS_List* list = g_DsLists.Named(args[0], kRefDsList);
  if (list == nullptr || list->count >= list->capacity) return false;
  RValue* slot = &list->items[list->count];
  // As the store would take it: the bits over a slot that holds nothing either.
  if (RValue_KindInSet(slot->kind, kDsHoldingKinds)) return false;
  *slot = value;
  // Raised only after the slot is written, so the count never covers an unfilled slot.
  ++list->count;
  args[1] = RValue_Undefined();  // the handle is plain, and the value the list's now
  return true;
}

bool DsList_AddQuick(int32_t argc, RValue* args) {
  return argc == 2 ? QuietAdd<2>(2, args) : QuietAdd<0>(argc, args);
}

void DsList_RegisterBuiltins() {
  Function_Add("ds_list_create", F_DsListCreate, 0, 1);
  Function_Add("ds_list_destroy", F_DsListDestroy, 1, 1);
  Function_Add("ds_list_clear", F_DsListClear, 1, 1);
  Function_Add("ds_list_copy", F_DsListCopy, 2, 1);
  Function_Add("ds_list_size", F_DsListSize, 1, 1);
  Function_SetQuick("ds_list_size", Q_DsListSize);
  Function_Add("ds_list_empty", F_DsListEmpty, 1, 1);
  // The -1 lets the call take any number of values; F_DsListAdd goes by argc.
  Function_Add("ds_list_add", F_DsListAdd, -1, 1);
  Function_SetLeadingReads("ds_list_add", 1);  // the list, then the values by count
  Function_SetQuick("ds_list_add", DsList_AddQuick);
  Function_Add("ds_list_insert", F_DsListInsert, 3, 1);
  Function_Add("ds_list_replace", F_DsListReplace, 3, 1);
  Function_Add("ds_list_delete", F_DsListDelete, 2, 1);
  Function_Add("ds_list_find_index", F_DsListFindIndex, 2, 1);
  Function_Add("ds_list_find_value", F_DsListFindValue, 2, 1);
  Function_SetQuick("ds_list_find_value", DsList_FindValueQuick);
  Function_Add("ds_list_is_map", F_DsListIsMap, 2, 1);
  Function_Add("ds_list_is_list", F_DsListIsList, 2, 1);
  Function_Add("ds_list_mark_as_list", F_DsListMarkAsList, 2, 1);
  Function_Add("ds_list_mark_as_map", F_DsListMarkAsMap, 2, 1);
  Function_Add("ds_list_sort", F_DsListSort, 2, 1);
  Function_Add("ds_list_shuffle", F_DsListShuffle, 1, 1);
  Function_Add("ds_list_write", F_DsListWrite, 1, 1);
  Function_Add("ds_list_read", F_DsListRead, 2, 1);
  Function_Add("ds_list_set", F_DsListSet, 3, 1);
  Function_Add("ds_list_set_post", F_DsListSetPost, 3, 1);
  Function_Add("ds_list_set_pre", F_DsListSetPre, 3, 1);
}
