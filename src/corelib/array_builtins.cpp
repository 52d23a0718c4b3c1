// Array built-ins.
#include "corelib/array_builtins.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/value_compare.h"
#include "core/value_convert.h"
#include "corelib/builtin_values.h"
#include "corelib/math_builtins.h"
#include "corelib/random.h"

namespace {

// Deepest nesting Array_DeepCompare follows: arrays that contain themselves
// would otherwise recurse without end.
constexpr int kDeepCompareMaxDepth = 64;

// Turns the record's owner field into the object type that GCContextScope takes. Stores made
// straight into an array's cells with RValue_Assign run inside such a scope, so that the collector
// knows which object receives the value.
QZObjectBase* Holder(RefCountedArray* array) { return reinterpret_cast<QZObjectBase*>(array->owner); }

// The mask drops the mark bits that a kind word can carry above the kind itself. True also for an
// array value whose record pointer is null, so code that goes on to read arr tests it separately.
bool IsArrayValue(const RValue* v) { return (v->kind & kKindWordMask) == kValueArray; }

// A copy (own reference) of element i of the container's array as it is now;
// undefined when the array no longer reaches i.
void ElementCopy(const RValue* container, int64_t i, RValue* out) {
  // The record is looked up at each call and not kept by the caller, because a callback between
  // two calls may have resized the array or replaced its storage.
  const RefCountedArray* array = Value_Array(container);
  // The copy below writes over out without releasing it, so what out held goes first. For the same
  // reason out must be an initialised value when this is called.
  RValue_Free(out);
  if (array == nullptr || i < 0 || i >= array->length) {
    *out = RValue_Undefined();
    // With a length of 3, indices 3 and -1 both end here. A walk whose callback shortened the
    // array therefore goes on with undefined values and does not read past the end.
    return;
  }
  RValue_CopyConstruct(out, &array->items[i]);
}

// A null record counts as length 0, so range code over it sees an empty array and leaves the
// record alone.
int32_t LengthOf(const RValue* container) {
  const RefCountedArray* array = Value_Array(container);
  return array != nullptr ? array->length : 0;
}

// The array of argument i (an array value with no record reads as empty);
// false after the getter's report.
bool ArrayArg(RValue* args, int32_t argc, int32_t i, bool writable) {
  // A missing argument must not be read from args. A one-cell block holding undefined stands in
  // for it, so that the getter makes its usual report for a value of the wrong kind.
  if (i >= argc) {
    RValue none = RValue_Undefined();
    RValue tmp[1] = {none};
    Arg_GetArray(tmp, 0, writable);
    return false;
  }
  if (Arg_GetArray(args, i, writable) != nullptr) return true;
  // The getter gives null both for a wrong kind and for an array value without a record; the kind
  // tells them apart. After a true result args[i].arr may thus still be null, and callers test it
  // or go through LengthOf.
  return IsArrayValue(&args[i]);
}

// The callback of argument i, held for the walk; null when there is none.
class Callback {
 public:
  // An index at or past argc makes no report: the callback just stays invalid, and callers test
  // Valid before they walk. The method is copied with its own reference, so it outlives a change
  // of the argument while the walk runs.
  Callback(RValue* args, int32_t argc, int32_t i, CInstance* self, CInstance* other) : self_(self), other_(other) {
    if (i < argc) {
      if (RValue* m = Arg_GetMethod(args, i, self, other)) {
        RValue_CopyConstruct(&callee_.v, m);
        valid_ = true;
      }
    }
  }
  bool Valid() const { return valid_; }
  // Calls with the values (borrowed) into result.
  void Call(RValue* result, int32_t argc, RValue* values) {
    Method_CallWithOther(self_, other_, result, &callee_.v, argc, values);
  }
  // The function's result for (element, index) as a truth value.
  bool Test(const RValue* element, int64_t index) {
    ScopedValue r;
    // The element's words are copied without a reference of their own and nothing here frees them.
    // The caller must keep the element referenced during the call, which Walk does by passing its
    // own copy.
    RValue pair[2] = {*element, RValue_Undefined()};
    RValue_FromReal(&pair[1], static_cast<double>(index));
    Call(&r.v, 2, pair);
    return RValue_ToBool(&r.v);
  }

 private:
  CInstance* self_;
  CInstance* other_;
  ScopedValue callee_;
  bool valid_ = false;
};

// The range rule: the optional offset and length at arguments `at` and at + 1.
bool Range(RValue* args, int32_t argc, int32_t at, int64_t length, OffsetRange* range, const char* boundsName) {
  // Without the two arguments the range is offset 0 and the full length: for 5 elements, the
  // indices 0 to 4. Both are passed on as reals, so OffsetRange_Resolve sees fractions and
  // negative values as the script gave them.
  const double offset = at < argc ? Arg_GetReal(args, at) : 0;
  const double count = at + 1 < argc ? Arg_GetReal(args, at + 1) : static_cast<double>(length);
  if (!OffsetRange_Resolve(length, offset, count, range)) {
    // Only a warning is printed, and the false result makes the caller return with whatever
    // default it has already put into its result.
    if (boundsName != nullptr) Error_Warn("%s :: index is not within the array bounds.\n", boundsName);
    return false;
  }
  return true;
}

// Array index of the k-th visit. A range that starts at 4 with direction -1 gives 4, 3, 2 for k =
// 0, 1, 2.
int64_t At(const OffsetRange& range, int64_t k) { return range.start + k * range.direction; }

// Stores a value at an index of the argument's array, growing it; the value is
// copied first because the store may move the elements.
void StoreAt(RValue* container, const RValue* value, CInstance* self, int64_t index) {
  ScopedValue held;
  RValue_CopyConstruct(&held.v, value);
  // A refused store is not returned to the caller. SetCommon and Set2DCommon clear
  // g_ArrayIndexError before the store and look at it afterwards. The index is narrowed to 32 bits
  // here, so callers must keep it in that range.
  Array_SetElementInPlace(container, &held.v, AsObject(self), static_cast<int32_t>(index));
}

// Appends to a new array that only this built-in holds.
void Append(RefCountedArray* array, int32_t* count, const RValue* value) {
  // The array is sized by the caller beforehand and does not grow here; a value beyond its length
  // is dropped. count is the next free cell and moves on only after a store.
  if (*count >= array->length) return;
  GCContextScope context(Holder(array));
  RValue_Assign(&array->items[*count], value);
  ++*count;
}

// Counts and indices reach scripts as reals; whole numbers below 2^53 in magnitude convert
// exactly.
void SetInt(RValue& result, int64_t n) { RValue_SetReal(&result, static_cast<double>(n)); }

}  // namespace

// ===========================================================================
// Shared routines
// ===========================================================================

// array_length never reports: every call is a quiet one.
bool Array_LengthQuick(int32_t argc, RValue* args) {
  // The value is put together by hand as a plain number. args[0] is read without a look at argc,
  // so the call must have at least one argument.
  RValue length{};
  length.real = LengthOf(&args[0]);
  length.kind = kValueNumber;
  Builtin_QuickResult(argc, args, length);
  // True tells that the result is in place. The other quick routines can return false, which hands
  // the same call to the ordinary routine.
  return true;
}

// Sets the length in place. Shrinking keeps the block and its capacity; growing within the
// capacity only changes the length; growing beyond it reallocates to exactly n cells. A negative n
// counts as 0.
void Array_Resize(RefCountedArray* array, int32_t n) {
  if (array == nullptr) return;
  if (n < 0) n = 0;
  // Cells that are cut off give up their references here, since nothing looks past the length
  // later. From length 5 to n = 2 this clears cells 2, 3 and 4; when the array grows, the loop
  // does not run.
  for (int32_t i = n; i < array->length; ++i) {
    RValue_FreeIfCounted(&array->items[i]);
    array->items[i] = RValue_Undefined();
  }
  if (n > array->capacity) {
    auto* grown = static_cast<RValue*>(MEM_REALLOC(array->items, static_cast<size_t>(n) * sizeof(RValue), true));
    // A failed reallocation leaves the old block in place, so the array keeps its old length and
    // elements.
    if (grown == nullptr) return;
    array->items = grown;
    array->capacity = n;
    // The elements may have moved, so references made earlier by Array_VariableRef must stop
    // matching; Container then no longer follows them.
    Array_AdvancePointerStamp();
  }
  array->length = n;
}

RValue Array_VariableRef(RValue* variable) {
  // Stamp 0 is what every other pointer value carries.
  if (g_ArrayPointerStamp == 0) Array_AdvancePointerStamp();
  // The stamp goes into the flags, where Container compares it with the current one. The reference
  // is thus good only until the next advance of the stamp and must not be kept across code that
  // can grow an array.
  RValue ref{};
  ref.ptr = variable;
  ref.flags = g_ArrayPointerStamp;
  ref.kind = kValuePtr;
  return ref;
}

namespace {

// Zero means equal. A difference in length decides first, without a look at the elements: lengths
// 3 and 5 give -2. Otherwise the first differing pair decides. A null record compares as an empty
// array.
int DeepCompare(const RefCountedArray* a, const RefCountedArray* b, int depth) {
  const int32_t la = a != nullptr ? a->length : 0;
  const int32_t lb = b != nullptr ? b->length : 0;
  if (la != lb) return la - lb;
  // One record compared with itself is equal at once, which also ends the recursion for an array
  // that contains itself when both sides reach the same record.
  if (a == b) return 0;
  for (int32_t i = 0; i < la; ++i) {
    const RValue* x = &a->items[i];
    const RValue* y = &b->items[i];
    int d;
    if (IsArrayValue(x) && IsArrayValue(y)) {
      // At the depth limit two nested arrays count as equal only when they are the same record;
      // any other pair gives 1. Above the limit they are compared by content.
      d = depth >= kDeepCompareMaxDepth ? (x->arr == y->arr ? 0 : 1) : DeepCompare(x->arr, y->arr, depth + 1);
    } else {
      // Also taken when only one of the two is an array. Numbers are compared with the script's
      // epsilon as tolerance.
      d = RValue_Compare(x, y, g_MathEpsilon, false);
    }
    if (d != 0) return d;
  }
  return 0;
}

}  // namespace

int Array_DeepCompare(const RefCountedArray* a, const RefCountedArray* b) { return DeepCompare(a, b, 0); }

namespace {

// ===========================================================================
// Lengths and element access
// ===========================================================================

void ArrayLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetInt(result, argc > 0 ? LengthOf(&args[0]) : 0);
}


void ArrayLength2d(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The result is set to 0 first, so that each early return below (too few arguments, no array,
  // row out of range) leaves 0 without a report.
  SetInt(result, 0);
  if (argc < 2 || !IsArrayValue(&args[0])) return;
  const int32_t row = Arg_GetInt32(args, 1);
  const RefCountedArray* array = args[0].arr;
  if (array == nullptr || row < 0 || row >= array->length) return;
  // The row cell goes through LengthOf, so a row without a record gives 0.
  SetInt(result, LengthOf(&array->items[row]));
}

void ArrayHeight2d(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetInt(result, argc == 1 ? LengthOf(&args[0]) : 0);
}

// The container an element built-in works on: the argument, or the variable a
// reference argument points at. A pointer is followed only when the runtime
// made it as a reference (its flags carry the pointer stamp, never 0) and no
// element block has moved since, so it still points at a live value; a script
// can make a pointer of any address, which must never be written through.
RValue* Container(RValue* arg) {
  // The test for flags of 0 is needed on its own: until Array_VariableRef first advances it, the
  // stamp can itself be 0, and then an ordinary pointer value would match it.
  if (arg->kind == kValuePtr && arg->ptr != nullptr && arg->flags != 0 && arg->flags == g_ArrayPointerStamp) {
    return static_cast<RValue*>(arg->ptr);
  }
  return arg;
}

// The format must take two integers, the index and then the length. Both come from the global
// index error, so this has to run after the failed access and before anything clears that error.
void ReportIndex(const char* format) {
  Error_Raise(format, g_ArrayIndexError.index, g_ArrayIndexError.length);
}

// Body of both element reads. followPointer lets the compiled form work on a variable through a
// reference and ask for write access with a third argument; the plain form does neither.
void GetCommon(RValue& result, CInstance* self, int32_t argc, RValue* args, bool followPointer) {
  if (argc < 1) return;
  RValue* container = followPointer ? Container(&args[0]) : &args[0];
  if (!IsArrayValue(container)) {
    Error_Raise("array_get :: argument 0 is not an array %d(%08x)", container->kind, container->kind);
    return;
  }
  if (container->arr == nullptr || argc < 2) {
    Error_Raise("array_get :: takes 2 arguments");
    return;
  }
  // Clearing the top bit turns a negative index into a large positive one: -1 becomes 2147483647,
  // which the lookup then reports as out of range.
  const int32_t index = Arg_GetInt32(args, 1) & 0x7FFFFFFF;
  // Write access asks the lookup for the same thing as Set2DCommon does: a pointer to the element
  // in place of a copy of it.
  const bool forWrite = followPointer && argc > 2 && Arg_GetBool(args, 2);
  Array_ClearIndexError();
  RValue_Free(&result);
  RValue out = RValue_Undefined();
  const bool ok = Array_IndexValue(&out, container, AsObject(self), index, forWrite, forWrite);
  // A plain copy of the words moves the reference from out to the result, so out is not freed. It
  // happens before the report, which leaves the result a valid value also when the index was bad.
  result = out;
  if (!ok) ReportIndex("array_get :: Index [%d] out of range [%d]");
}

void ArrayGetCompiled(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  GetCommon(result, self, argc, args, true);
}

void ArrayGet(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  GetCommon(result, self, argc, args, false);
}

// Plain leaves the result alone, pre gives the value just stored, and post gives the element as it
// was before the store.
enum SetMode { kSetPlain, kSetPre, kSetPost };

// Body of the three element stores. The container may be a reference to a variable, so the store
// reaches the variable's own array. name goes in front of each report.
void SetCommon(RValue& result, CInstance* self, int32_t argc, RValue* args, SetMode mode, const char* name) {
  RValue* container = argc > 0 ? Container(&args[0]) : nullptr;
  if (argc != 3 || container == nullptr || !IsArrayValue(container) || container->arr == nullptr) {
    if (container != nullptr && IsArrayValue(container)) Error_Raise("%s :: takes 3 arguments", name);
    else Error_Raise("%s :: argument 0 is not an array", name);
    return;
  }
  const int32_t index = Arg_GetInt32(args, 1);
  // Cleared just before the access, so that an error found after it belongs to this call and not
  // to an earlier one.
  Array_ClearIndexError();
  // The old element has to be read before the store replaces it. An index outside the array stops
  // here with nothing stored, so this mode does not grow an array, while the other two pass such
  // an index on to the store.
  if (mode == kSetPost) {
    RValue_Free(&result);
    RValue out = RValue_Undefined();
    const bool ok = Array_IndexValue(&out, container, AsObject(self), index, false, false);
    result = out;
    if (!ok) {
      Error_Raise("%s :: variable Index [%d] out of range [%d]", name, g_ArrayIndexError.index,
                  g_ArrayIndexError.length);
      return;
    }
  }
  StoreAt(container, &args[2], self, index);
  if (g_ArrayIndexError.set) {
    Error_Raise("%s :: variable Index [%d] out of range [%d]", name, g_ArrayIndexError.index, g_ArrayIndexError.length);
    return;
  }
  // Reached only after a store that went through, so a refused one does not hand the value back.
  if (mode == kSetPre) RValue_Assign(&result, &args[2]);
}

void ArraySet(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  SetCommon(result, self, argc, args, kSetPlain, "array_set");
}
void ArraySetPre(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  SetCommon(result, self, argc, args, kSetPre, "array_set_pre");
}
void ArraySetPost(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  SetCommon(result, self, argc, args, kSetPost, "array_set_post");
}

void ArrayGet2D(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  RValue* container = argc > 0 ? Container(&args[0]) : nullptr;
  if (argc != 3) {
    // With a wrong number of arguments the message still depends on the first one: a value that is
    // no array is named as the cause, otherwise the count is. No arguments at all give a null
    // container and the count message.
    Error_Raise(container != nullptr && !IsArrayValue(container) ? "array_get_2D :: argument 0 is not an array"
                                                                 : "array_get_2D :: takes 3 arguments");
    return;
  }
  if (!IsArrayValue(container) || container->arr == nullptr) {
    Error_Raise("array_get_2D :: argument 0 is not an array");
    return;
  }
  const int32_t i = Arg_GetInt32(args, 1);
  const int32_t j = Arg_GetInt32(args, 2);
  Array_ClearIndexError();
  const int64_t savedToken = g_ArrayOwnerToken;
  // The row is looked up under the outer array's own owner token. The token is global, so it is
  // put back right after the lookup and before the first return that follows.
  g_ArrayOwnerToken = container->arr->ownerToken;
  // Holds the row's reference while the second lookup reads from it, and releases it on each way
  // out.
  ScopedValue row;
  const bool ok = Array_IndexValue(&row.v, container, AsObject(self), i, false, false);
  g_ArrayOwnerToken = savedToken;
  if (!ok) {
    ReportIndex("array_get_2d :: variable Index [%d] out of range [%d]");
    return;
  }
  if (!IsArrayValue(&row.v) || row.v.arr == nullptr) {
    Error_Raise("array_get_2D :: first referenced entry is not an array");
    return;
  }
  RValue_Free(&result);
  RValue out = RValue_Undefined();
  const bool found = Array_IndexValue(&out, &row.v, AsObject(self), j, false, false);
  result = out;
  if (!found) ReportIndex("array_get_2d :: variable Index [%d] out of range [%d]");
}

// The reports of one of the three stores. The first three are raised as plain text; range is a
// format that takes the index and the length.
struct Set2DNames {
  const char* count;
  const char* notArray;
  const char* notRow;
  const char* range;
};

// Works in two steps: a write lookup finds the cell of the outer array that holds the row, then
// the value is stored through that cell, so the row changes in place. The arguments are the array,
// the two indices and the value.
void Set2DCommon(RValue& result, CInstance* self, int32_t argc, RValue* args, SetMode mode, const Set2DNames& n) {
  if (argc != 4) {
    Error_RaiseText(n.count);
    return;
  }
  RValue* container = Container(&args[0]);
  if (!IsArrayValue(container)) {
    Error_RaiseText(n.notArray);
    return;
  }
  const int32_t i = Arg_GetInt32(args, 1);
  const int32_t j = Arg_GetInt32(args, 2);
  Array_ClearIndexError();
  RValue elementRef = RValue_Undefined();
  // Asking for write access yields a pointer to the cell. A copy of the row value would not do,
  // since a store that replaces the row's record must land in the outer array.
  const bool ok = Array_IndexValue(&elementRef, container, AsObject(self), i, true, true);
  // The store is made below through row, so nothing may stay pending for a later one. It is
  // cleared before ok is tested, so that the failing path leaves none behind either.
  g_ArrayPendingStore = nullptr;
  if (!ok) {
    Error_Raise(n.range, g_ArrayIndexError.index, g_ArrayIndexError.length);
    return;
  }
  // Anything but a pointer means that the lookup found no cell to work on, which gets the same
  // report as a cell that holds no array.
  RValue* row = (elementRef.kind & kKindWordMask) == kValuePtr ? static_cast<RValue*>(elementRef.ptr) : nullptr;
  if (row == nullptr || !IsArrayValue(row) || row->arr == nullptr) {
    Error_RaiseText(n.notRow);
    return;
  }
  if (mode == kSetPost) {
    RValue_Free(&result);
    RValue out = RValue_Undefined();
    // Unlike SetCommon, a missing old element is no error here. In a row of length 2 with j = 5
    // the result stays undefined, and the index error is cleared so that the test after the store
    // sees only the store's own.
    Array_IndexValue(&out, row, AsObject(self), j, false, false);
    result = out;
    Array_ClearIndexError();
  }
  // The row lives inside the outer array's storage, which this store does not
  // move; the stored value is copied first.
  StoreAt(row, &args[3], self, j);
  if (g_ArrayIndexError.set) {
    Error_Raise(n.range, g_ArrayIndexError.index, g_ArrayIndexError.length);
    return;
  }
  if (mode == kSetPre) RValue_Assign(&result, &args[3]);
}

void ArraySet2D(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  Set2DCommon(result, self, argc, args, kSetPlain,
              {"array_set_2d :: takes 4 arguments", "array_set_2d :: argument 0 is not an array",
               "array_set_2D :: first referenced entry is not an array",
               "array_set_2d :: variable Index [%d] out of range [%d]"});
}
void ArraySet2DPre(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  Set2DCommon(result, self, argc, args, kSetPre,
              {"array_set_2d_pre :: takes 4 arguments", "array_set_2d_pre :: argument 0 is not an array",
               "array_set_2D_pre :: first referenced entry is not an array",
               "array_set_2d_pre :: variable Index [%d] out of range [%d]"});
}
void ArraySet2DPost(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  Set2DCommon(result, self, argc, args, kSetPost,
              {"array_set_2d_post :: takes 4 arguments", "array_set_2d_post :: argument 0 is not an array",
               "array_set_2D_post :: first referenced entry is not an array",
               "array_set_2d_post :: variable Index [%d] out of range [%d]"});
}

void ArraySetOwner(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Sets the token for the stores that follow, until the next call sets another. Routines that
  // borrow the token, such as ArrayPush and ArrayInsert, save this value and put it back.
  if (argc > 0) g_ArrayOwnerToken = Arg_GetInt64(args, 0);
}

// ===========================================================================
// Creation, copy, resize, insertion and deletion
// ===========================================================================

void ArrayCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // No size or a negative one makes an empty array. Without a second argument the cells stay as
  // Result_NewArray made them.
  const int32_t size = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  RefCountedArray* array = Result_NewArray(result, std::max(size, 0));
  if (argc < 2 || array->items == nullptr) return;
  GCContextScope context(Holder(array));
  for (int32_t i = array->length - 1; i >= 0; --i) RValue_Assign(&array->items[i], &args[1]);
}

void ArrayCreateExt(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  // The callback is resolved before the size is looked at. Without a usable one, or with a size
  // below 1, the result is an empty array and nothing is called.
  Callback fn(args, argc, 1, self, other);
  const int32_t size = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  if (!fn.Valid() || size <= 0) {
    Result_NewArray(result, 0);
    return;
  }
  RefCountedArray* array = Result_NewArray(result, size);
  if (array->items == nullptr) return;
  // All cells are marked unset before the first call, so a cell stays recognisably unset until its
  // own callback has returned.
  for (int32_t i = 0; i < size; ++i) RValue_MakeUnset(&array->items[i]);
  for (int32_t i = 0; i < size; ++i) {
    ScopedValue value;
    RValue index[1] = {RValue_Undefined()};
    RValue_FromReal(&index[0], i);
    fn.Call(&value.v, 1, index);
    // The callback is script code and may have changed the array, so the length is read again
    // before each store; a result for a cell that is gone is dropped.
    if (i < array->length) {
      // The scope covers the store alone. Opened around the loop, it would also be in force while
      // the callback runs.
      GCContextScope context(Holder(array));
      RValue_Assign(&array->items[i], &value.v);
    }
  }
}

// The arguments are the destination, the index in it, the source, and the offset and length in the
// source. Elements go one by one through a held copy and StoreAt, which handles counted values and
// growth.
void ArrayCopy(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (argc != 5) {
    Error_Raise("array_copy :: takes 5 arguments");
    return;
  }
  if (!ArrayArg(args, argc, 0, true)) return;
  if (!IsArrayValue(&args[2])) {
    // Called for its report only; the kind is already known to be wrong.
    Arg_GetArray(args, 2, false);
    return;
  }
  const int64_t sourceLength = LengthOf(&args[2]);
  OffsetRange range;
  if (!OffsetRange_Resolve(sourceLength, Arg_GetReal(args, 3), Arg_GetReal(args, 4), &range)) {
    // Outside the source: nothing to copy.
    return;
  }
  int64_t destination = Arg_GetInt32(args, 1);
  // A negative index counts from the destination's end and stops at the start: with 5 elements, -2
  // becomes 3 and -9 becomes 0.
  if (destination < 0) destination = std::max<int64_t>(destination + LengthOf(&args[0]), 0);
  // Going backwards makes the first store the highest, so the destination grows once to its full
  // size. It also lets an array be copied onto itself further up: three cells from 0 to 1 go 2 to
  // 3, 1 to 2, 0 to 1, each read before it is overwritten.
  for (int64_t k = range.count - 1; k >= 0; --k) {
    ScopedValue element;
    ElementCopy(&args[2], At(range, k), &element.v);
    StoreAt(&args[0], &element.v, self, destination + k);
  }
}

// The kinds whose element copy and store are a copy of the cell's words:
// nothing counted, no object to tell the collector of, no accessor to run.
constexpr uint32_t kKindSetPlainCell = kKindSetNumeric | 1u << kValueUndefined;

// The kind set (as RValue_KindInSet tests it) of n cells. Mostly they are
// all numbers, whose kind words OR to nothing below the marks: one OR a cell
// tells, before a set is made.
uint32_t KindsOf(const RValue* cells, int64_t n) {
  uint32_t any = 0;
#pragma GCC unroll 4
  for (int64_t i = 0; i < n; ++i) any |= cells[i].kind;
  // A number's kind is 0, so an OR of 0 proves that all cells are numbers. No cells at all give
  // the empty set, which passes any test against a set.
  if ((any & kKindWordMask) == 0) return n > 0 ? 1u << kValueNumber : 0;
  uint32_t kinds = 0;
  // Only the low five bits are used, which keeps the shift within the 32 bits of the set.
  for (int64_t i = 0; i < n; ++i) kinds |= 1u << (cells[i].kind & 31);
  return kinds;
}

// An index argument that the getters read without a report.
bool NumericArg(const RValue& v) {
  // The set test looks at the low five bits only, as in KindsOf. The first test keeps out larger
  // kind words whose low bits would pass for a numeric kind.
  return (v.kind & kKindWordMask) <= kValueBool && RValue_KindInSet(v.kind, kKindSetNumeric);
}

// array_copy of plain cells over plain cells (kKindSetPlainCell), between
// writable arrays with records: the cells move as ArrayCopy's loop moves them,
// from the last visited back to the first, each read at the moment it is
// copied, but without a copy, a store call and a release per element. The
// first store, when it lies past the destination's end, grows the
// destination as ArrayCopy's own first store does; the rest then lie within
// it. Anything else takes ArrayCopy.
bool Q_ArrayCopy(int32_t argc, RValue* args) {
  // Each return of false in this function comes before the first store, so ArrayCopy can run the
  // call from the start on unchanged arrays.
  if (argc != 5 || !IsArrayValue(&args[0]) || !IsArrayValue(&args[2]) || !NumericArg(args[1]) ||
      !NumericArg(args[3]) || !NumericArg(args[4])) {
    return false;
  }
  RefCountedArray* to = args[0].arr;
  const RefCountedArray* from = args[2].arr;
  if (to == nullptr || from == nullptr || (to->flags & kArrayFlagImmutable) != 0) return false;
  OffsetRange range;
  const bool inside = OffsetRange_Resolve(from->length, Arg_GetReal(args, 3), Arg_GetReal(args, 4), &range);
  // A range outside the source copies nothing and is still a finished call, just as ArrayCopy
  // returns without a report.
  const int64_t count = inside ? range.count : 0;
  if (count > 0) {
    int64_t destination = Arg_GetInt32(args, 1);
    if (destination < 0) destination = std::max<int64_t>(destination + to->length, 0);
    const int64_t last = destination + count - 1;
    if (last > INT32_MAX) return false;  // ArrayCopy's own store indices wrap there
    // KindsOf reads upwards, so a downward range needs its lowest index: start 4 with 3 cells
    // gives 2.
    const int64_t lowest = range.direction > 0 ? range.start : range.start - (count - 1);
    // The number of existing cells that will be written over. Copying 4 cells to index 3 of a
    // length of 5 gives min(7, 5) - 3 = 2; a destination past the end gives 0.
    const int64_t overwritten = std::max<int64_t>(std::min<int64_t>(last + 1, to->length) - destination, 0);
    // The overwritten cells are tested as well as the source's: a counted value there would need a
    // release, which a bare copy of words does not do.
    if (((KindsOf(from->items + lowest, count) | KindsOf(to->items + destination, overwritten)) &
         ~kKindSetPlainCell) != 0) {
      return false;
    }
    int64_t k = count - 1;
    if (last >= to->length) {
      // Read into a local first, because the store may reallocate the block, and the source may be
      // the very same array.
      const RValue first = from->items[At(range, k)];
      Array_SetElementInPlace(&args[0], &first, nullptr, static_cast<int32_t>(last));
      --k;
    }
    // A growth that failed (its report made) leaves the stores past the end
    // to try it again, one at a time as ArrayCopy's.
    for (; k >= 0 && destination + k >= to->length; --k) {
      const RValue cell = from->items[At(range, k)];
      Array_SetElementInPlace(&args[0], &cell, nullptr, static_cast<int32_t>(destination + k));
    }
    // The same array read ahead of where it is written (a start above the
    // destination, the ranges overlapping) sees its own new cells, as the
    // loop does; every other copy from the last cell back is a move.
    RValue* out = to->items + destination;
    // Both pointers are taken only now, since the stores above may have moved the block.
    const RValue* in = from->items + range.start;
    const bool ahead = from == to && range.start > destination && range.start <= last;
    if (range.direction > 0 && !ahead) {
      // k is the highest position still to copy, so k + 1 cells remain. After one growing store of
      // a 4-cell copy, k is 2 and three cells move; with k at -1 nothing does.
      std::memmove(static_cast<void*>(out), in, static_cast<size_t>(k + 1) * sizeof(RValue));
    } else {
      // One cell at a time, for a downward range or a source read ahead of its writes. In [1, 2,
      // 3, 4], copying 3 cells from index 1 to index 0 spreads the last one and gives [4, 4, 4,
      // 4], as ArrayCopy does.
      for (; k >= 0; --k) out[k] = in[k * range.direction];
    }
  }
  Builtin_QuickResult(5, args, RValue_Undefined());
  return true;
}

void ArrayResize(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, true)) return;
  // Without a size argument the array is emptied.
  Array_Resize(args[0].arr, argc > 1 ? Arg_GetInt32(args, 1) : 0);
}

void ArrayPush(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, true)) return;
  // Marks the array as one that grows by pushes. ArrayInsert looks at the same flag to reserve
  // more than it needs.
  if (args[0].arr != nullptr) args[0].arr->flags |= kArrayFlagGrowGeometric;
  // Taken once before the loop, since the first store already changes the length that the later
  // indices are counted from.
  const int64_t length = LengthOf(&args[0]);
  const int64_t savedToken = g_ArrayOwnerToken;
  if (args[0].arr != nullptr) g_ArrayOwnerToken = args[0].arr->ownerToken;
  // The last value goes first, so that one growth makes room for all. Two values pushed onto 3
  // elements go to index 4 and then to index 3.
  for (int32_t i = argc - 1; i >= 1; --i) StoreAt(&args[0], &args[i], self, length + i - 1);
  g_ArrayOwnerToken = savedToken;
}

// The pushes of plain values that fit the array's room: they cannot report,
// need neither the collector's barrier nor a copy, and leave the elements
// as ArrayPush leaves them. Anything else takes ArrayPush.
bool Q_ArrayPush(int32_t argc, RValue* args) {
  if (argc < 2 || !IsArrayValue(&args[0]) || args[0].arr == nullptr) return false;
  RefCountedArray* array = args[0].arr;
  const int64_t length = array->length;
  // The room is counted before anything is written: 2 values onto 3 elements need 5 cells, so a
  // capacity of 4 sends the call to ArrayPush.
  if ((array->flags & kArrayFlagImmutable) != 0 || length + argc - 1 > array->capacity) return false;
  // All values are tested before the first is written, because a refusal halfway would make
  // ArrayPush append the earlier ones again.
  for (int32_t i = 1; i < argc; ++i) {
    if (!RValue_KindInSet(args[i].kind, kKindSetNumeric | 1u << kValueUndefined)) return false;
  }
  array->flags |= kArrayFlagGrowGeometric;
  // The cells past the length are overwritten without a release. This relies on the routines that
  // shorten an array, such as ArrayPop, ArrayDelete and Array_Resize, clearing the cells they cut
  // off.
  for (int32_t i = 1; i < argc; ++i) array->items[length + i - 1] = args[i];
  array->length = static_cast<int32_t>(length + argc - 1);
  Builtin_QuickResult(argc, args, RValue_Undefined());
  return true;
}

void ArrayPop(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, true)) return;
  RefCountedArray* array = args[0].arr;
  // An empty array leaves the result as it was, without a report.
  if (array == nullptr || array->length == 0) return;
  RValue* last = &array->items[array->length - 1];
  RValue_Free(&result);
  result = *last;  // the reference moves to the result
  *last = RValue_Undefined();
  // Only the length drops. The block keeps its capacity, so a following push of a plain value can
  // take the quick path.
  --array->length;
}

void ArrayShift(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, true)) return;
  RefCountedArray* array = args[0].arr;
  if (array == nullptr || array->length == 0) return;
  RValue_Free(&result);
  // The reference of the first cell moves to the result. The move below then writes over that
  // cell, so it must not be released.
  result = array->items[0];
  std::memmove(&array->items[0], &array->items[1], static_cast<size_t>(array->length - 1) * sizeof(RValue));
  // After the move the last two cells hold the same words. The last one is overwritten without a
  // release, because its reference now belongs to the cell before it. With a single element
  // nothing moved, and the reference belongs to the result.
  RValue_MakeUnset(&array->items[array->length - 1]);
  array->items[array->length - 1].flags = 0;
  --array->length;
}

void ArrayInsert(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (argc < 3) {
    Error_Raise("array_insert :: takes at least 3 arguments.");
    return;
  }
  if (!ArrayArg(args, argc, 0, true)) return;
  if (args[0].arr == nullptr) {
    // An array value without storage: the stores make it.
    for (int32_t v = argc - 1; v >= 2; --v) StoreAt(&args[0], &args[v], self, v - 2);
    return;
  }
  RefCountedArray* array = args[0].arr;
  const int64_t L = array->length;
  const int64_t k = argc - 2;
  int64_t i = Arg_GetInt32(args, 1);
  // An index below the start is held at the first element: with 5 elements, -2 becomes 3, while -9
  // becomes -5 and then 0.
  if (i < -L) i = -L;
  if (i < 0) i += L;
  // Only an index inside the array needs a gap. At or past the end, the stores further down extend
  // the array themselves.
  if (i < L) {
    const int64_t needed = L + k;
    if (needed > INT32_MAX) return;
    if (needed > array->capacity) {
      int64_t capacity = needed;
      // An array marked by a push grows by half at least: a capacity of 10 with 11 cells needed
      // becomes 15. Others get exactly what they need.
      if (array->flags & kArrayFlagGrowGeometric) capacity = std::max<int64_t>(needed, int64_t{array->capacity} * 3 / 2);
      capacity = std::min<int64_t>(capacity, INT32_MAX);
      auto* grown =
          static_cast<RValue*>(MEM_REALLOC(array->items, static_cast<size_t>(capacity) * sizeof(RValue), true));
      // Nothing has been moved yet, so the array stays as it was.
      if (grown == nullptr) return;
      array->items = grown;
      array->capacity = static_cast<int32_t>(capacity);
      Array_AdvancePointerStamp();
    }
    // Opens the gap by moving the tail up. With 5 elements, i = 1 and k = 2, cells 1 to 4 go to 3
    // to 6.
    std::memmove(&array->items[i + k], &array->items[i], static_cast<size_t>(L - i) * sizeof(RValue));
    // The gap still holds the words of cells that have moved, and their references went with them.
    // Plain zeros are written without a release; otherwise the stores below would release values
    // that the moved cells still use.
    for (int64_t s = i; s < i + k; ++s) {
      array->items[s] = RValue{};  // the number 0
    }
    array->length = static_cast<int32_t>(needed);
  }
  const int64_t savedToken = g_ArrayOwnerToken;
  g_ArrayOwnerToken = array->ownerToken;
  // Stored from the last value down, so that an insertion at or past the end grows the array only
  // once.
  for (int64_t v = k - 1; v >= 0; --v) StoreAt(&args[0], &args[2 + v], self, i + v);
  g_ArrayOwnerToken = savedToken;
}

void ArrayDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 3) {
    Error_Raise("array_delete :: takes 3 arguments.");
    return;
  }
  if (!ArrayArg(args, argc, 0, true)) return;
  RefCountedArray* array = args[0].arr;
  const int64_t L = array != nullptr ? array->length : 0;
  const double x = Arg_GetReal(args, 1);
  const double c = Arg_GetReal(args, 2);
  // A NaN index fails both range tests, so x != x is needed to catch it. An empty array has no
  // valid index at all.
  if (x < -L || x >= L || L == 0 || x != x) {
    Error_Warn("array_delete :: index is not within the array bounds.\n");
    return;
  }
  // The run is the range rule's (the index is in bounds; a NaN count names
  // no run): its start taken in reals, so that a fraction just below zero
  // starts at the last element.
  OffsetRange range;
  OffsetRange_Resolve(L, x, c, &range);
  const int64_t count = range.count;
  // Lowest index of the run, whichever way it goes: start 4 with 3 elements downwards covers 2 to
  // 4, so first is 2.
  const int64_t first = range.direction > 0 ? range.start : range.start - count + 1;
  if (count <= 0) return;
  // The deleted elements are released before the tail moves over them, as the move copies words
  // and releases nothing.
  for (int64_t i = first; i < first + count; ++i) {
    RValue_FreeIfCounted(&array->items[i]);
    array->items[i] = RValue_Undefined();
  }
  const int64_t after = L - (first + count);
  if (after > 0) {
    std::memmove(&array->items[first], &array->items[first + count], static_cast<size_t>(after) * sizeof(RValue));
    // The vacated cells at the end can still hold the words of moved elements. They become zeros
    // without a release. Deleting 2 of 6 from index 1 moves cells 3 to 5 down to 1 to 3 and clears
    // 4 and 5.
    for (int64_t i = L - count; i < L; ++i) array->items[i] = RValue{};
  }
  array->length = static_cast<int32_t>(L - count);
}

// ===========================================================================
// Sorting and shuffling
// ===========================================================================

// Sorts `order` (indices into the snapshot) by `before`: a merge sort, so an
// inconsistent comparator can never make it step outside the range, and an
// exception leaves the snapshot itself untouched.
template <typename Before>
void MergeSortIndices(std::vector<int32_t>& order, Before before) {
  std::vector<int32_t> scratch(order.size());
  // Merges neighbouring runs of 1, 2, 4 and so on until one run covers everything. The bounds are
  // cut to the size: for 5 entries and width 2, the run at 4 has no partner and is copied as it
  // is.
  for (size_t width = 1; width < order.size(); width *= 2) {
    for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, order.size());
      const size_t hi = std::min(lo + 2 * width, order.size());
      // The right entry goes first only when it is strictly before the left one, so equal entries
      // keep their order.
      size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) scratch[out++] = before(order[b], order[a]) ? order[b++] : order[a++];
      while (a < mid) scratch[out++] = order[a++];
      while (b < hi) scratch[out++] = order[b++];
    }
    // After each pass the merged runs are back in order, which therefore holds the final result
    // whatever the number of passes.
    order.swap(scratch);
  }
}

// The elements of an array, each holding its own reference.
struct Snapshot {
  std::vector<RValue> values;
  explicit Snapshot(const RefCountedArray* array) {
    const int32_t n = array != nullptr ? array->length : 0;
    values.resize(static_cast<size_t>(n));
    // Own references keep the values alive when a comparator overwrites or removes the array's
    // elements during the sort.
    for (int32_t i = 0; i < n; ++i) RValue_CopyConstruct(&values[i], &array->items[i]);
  }
  ~Snapshot() {
    for (RValue& v : values) RValue_Free(&v);
  }
  // A copy would hold the same words and release each reference a second time, so copying is ruled
  // out.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
};

int CompareAscending(const RValue* a, const RValue* b) {
  const int c = RValue_Compare(a, b, g_MathEpsilon, false);
  // A pair without an order, such as a comparison with NaN, counts as equal; the merge then leaves
  // the two in the order they had.
  return c == kCompareUnordered ? 0 : c;
}

// Sorts indices into a snapshot and writes to the array only at the end. A second argument of
// boolean kind chooses the direction of the built-in comparison; any other is taken as a
// comparator method.
void ArraySort(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, true) || args[0].arr == nullptr) return;
  ScopedValue keep;  // the array stays referenced while callbacks run
  RValue_CopyConstruct(&keep.v, &args[0]);
  RefCountedArray* array = args[0].arr;
  Snapshot snapshot(array);
  std::vector<int32_t> order(snapshot.values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  const std::vector<RValue>& v = snapshot.values;
  if (argc > 1 && (args[1].kind & kKindWordMask) == kValueBool) {
    const bool ascending = args[1].real != 0;
    MergeSortIndices(order, [&](int32_t x, int32_t y) {
      const int c = CompareAscending(&v[x], &v[y]);
      // Descending order reverses the test and not the finished list, so equal elements keep their
      // order in both directions.
      return ascending ? c < 0 : c > 0;
    });
  } else {
    RValue* method = argc > 1 ? Arg_GetMethod(args, 1, self, other) : nullptr;
    // Without a comparator or a boolean the array is left unsorted.
    if (method == nullptr) return;
    ScopedValue callee;
    RValue_CopyConstruct(&callee.v, method);
    MergeSortIndices(order, [&](int32_t x, int32_t y) {
      // The comparator gets copies of the two elements.
      ScopedValue a, b, r;
      RValue_CopyConstruct(&a.v, &v[x]);
      RValue_CopyConstruct(&b.v, &v[y]);
      RValue* pair[2] = {&a.v, &b.v};
      Method_Invoke(self, other, r.v, 2, callee.v, pair);
      // Only a result below 0 after conversion to an integer puts x before y; 0 and positive
      // results are treated alike.
      return RValue_ToInt32(&r.v) < 0;
    });
  }
  // Write back into the array as it is now; a comparator that shrank it loses
  // the elements past its new end, one that grew it keeps its additions.
  const size_t n = std::min<size_t>(order.size(), static_cast<size_t>(array->length));
  GCContextScope context(Holder(array));
  for (size_t i = 0; i < n; ++i) RValue_Assign(&array->items[i], &v[order[i]]);
}

void Shuffle(RValue* values, int64_t count) {
  if (count <= 0) return;
  // Makes 8 random swaps per element, 40 for 5 elements, with two draws each, so the number of
  // draws depends on the count alone. A swap exchanges words, so no reference count changes. The
  // clamps keep both indices inside the run.
  for (int64_t s = 0; s < 8 * count; ++s) {
    const int32_t i = Random_Int(static_cast<int32_t>(count));
    const int32_t j = Random_Int(static_cast<int32_t>(count));
    const int32_t a = std::clamp<int32_t>(i, 0, static_cast<int32_t>(count - 1));
    const int32_t b = std::clamp<int32_t>(j, 0, static_cast<int32_t>(count - 1));
    std::swap(values[a], values[b]);
  }
}

void ArrayShuffle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, false)) return;
  OffsetRange range;
  if (!Range(args, argc, 1, LengthOf(&args[0]), &range, "array_shuffle")) return;
  RefCountedArray* out = Result_NewArray(result, static_cast<int32_t>(range.count));
  // A downward range is copied from its lowest index up, since the elements are shuffled
  // afterwards anyway.
  const int64_t first = range.direction > 0 ? range.start : range.start - range.count + 1;
  GCContextScope context(Holder(out));
  for (int64_t k = 0; k < range.count && out->items != nullptr; ++k) {
    RValue_Assign(&out->items[k], &args[0].arr->items[first + k]);
  }
  if (out->items != nullptr) Shuffle(out->items, range.count);
}

void ArrayShuffleExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, true)) return;
  OffsetRange range;
  // An empty range returns before arr is used, which is null for an array value without a record.
  if (!Range(args, argc, 1, LengthOf(&args[0]), &range, "array_shuffle_ext") || range.count == 0) return;
  const int64_t first = range.direction > 0 ? range.start : range.start - range.count + 1;
  Shuffle(&args[0].arr->items[first], range.count);
}

// ===========================================================================
// Searching and comparing
// ===========================================================================

void ArrayEquals(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetBool(&result, false);
  if (argc != 2) Error_Raise("array_equals :: takes 2 arguments");
  if (argc < 2 || !ArrayArg(args, argc, 0, false) || !ArrayArg(args, argc, 1, false)) return;
  RValue_SetBool(&result, Array_DeepCompare(args[0].arr, args[1].arr) == 0);
}

void ArrayFirst(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // An empty array leaves the result as it was.
  if (!ArrayArg(args, argc, 0, false) || LengthOf(&args[0]) == 0) return;
  ElementCopy(&args[0], 0, &result);
}

void ArrayLast(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, false) || LengthOf(&args[0]) == 0) return;
  ElementCopy(&args[0], LengthOf(&args[0]) - 1, &result);
}

// Numbers match within the epsilon. Nested arrays are handed to RValue_Compare as values and are
// not walked by DeepCompare, as array_equals does.
bool EqualByValue(const RValue* a, const RValue* b) { return RValue_Compare(a, b, g_MathEpsilon, false) == 0; }

void ArrayGetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetInt(result, -1);
  if (!ArrayArg(args, argc, 0, false) || argc < 2) return;
  OffsetRange range;
  if (!Range(args, argc, 2, LengthOf(&args[0]), &range, "array_get_index")) return;
  for (int64_t k = 0; k < range.count; ++k) {
    const int64_t i = At(range, k);
    if (i < LengthOf(&args[0]) && EqualByValue(&args[0].arr->items[i], &args[1])) {
      // Gives the index in the array, not the position in the range. In [7, 2, 7], a range that
      // starts at 2 and runs downwards finds 7 at index 2.
      SetInt(result, i);
      return;
    }
  }
}

void ArrayContains(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetBool(&result, false);
  if (!ArrayArg(args, argc, 0, false) || argc < 2) return;
  OffsetRange range;
  if (!Range(args, argc, 2, LengthOf(&args[0]), &range, "array_contains")) return;
  for (int64_t k = 0; k < range.count; ++k) {
    const int64_t i = At(range, k);
    if (i < LengthOf(&args[0]) && EqualByValue(&args[0].arr->items[i], &args[1])) {
      RValue_SetBool(&result, true);
      return;
    }
  }
}

void ArrayContainsExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_SetBool(&result, false);
  if (!ArrayArg(args, argc, 0, false) || !ArrayArg(args, argc, 1, false)) return;
  const bool all = argc > 2 && Arg_GetBool(args, 2);
  OffsetRange range;
  if (!Range(args, argc, 3, LengthOf(&args[0]), &range, "array_contains_ext")) return;
  const int64_t valueCount = LengthOf(&args[1]);
  // An empty list of values is contained in any array, whichever mode was asked for.
  if (valueCount == 0) {
    RValue_SetBool(&result, true);
    return;
  }
  int64_t matched = 0;
  for (int64_t k = 0; k < range.count; ++k) {
    const int64_t i = At(range, k);
    if (i >= LengthOf(&args[0])) continue;
    const RValue* element = &args[0].arr->items[i];
    bool equal = false;
    for (int64_t j = 0; j < LengthOf(&args[1]) && !equal; ++j) equal = EqualByValue(element, &args[1].arr->items[j]);
    if (!equal) continue;
    if (!all) {
      RValue_SetBool(&result, true);
      return;
    }
    ++matched;
  }
  RValue_SetBool(&result, all && matched == valueCount);
}

// ===========================================================================
// The functional family
// ===========================================================================

enum Family { kAny, kAll, kForeach, kFindIndex, kFilter, kFilterExt, kMap, kMapExt, kCopyWhile };

// What differs between the family's members before the walk: the name in the range warning,
// whether the result is a new array, and whether the argument itself is changed and must be
// writable.
struct FamilyInfo {
  const char* boundsName;
  bool newArray;
  bool writable;
};

FamilyInfo InfoOf(Family family) {
  switch (family) {
    case kAny: return {"array_any", false, false};
    case kAll: return {"array_all", false, false};
    case kForeach: return {"array_for_each", false, false};
    case kFindIndex: return {"array_find_index", false, false};
    case kFilter: return {"array_filter", true, false};
    case kFilterExt: return {"array_filter_ext", false, true};
    case kMap: return {"array_map", true, false};
    case kMapExt: return {"array_map_ext", false, true};
    case kCopyWhile: return {"array_copy_while", true, false};
  }
  return {"", false, false};
}

// One walk serves the whole family. It puts the default answer into the result, checks the
// arguments, then visits the range and calls the callback with each element and its index. What is
// done with the answer depends on the family.
void Walk(Family family, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const FamilyInfo info = InfoOf(family);
  RefCountedArray* out = nullptr;
  if (info.newArray) out = Result_NewArray(result, 0);
  // The answers for an empty walk, set before the argument checks so that each early return leaves
  // them: any is false, all is true, find gives -1, the in-place forms 0, and the others that make
  // an array an empty one.
  switch (family) {
    case kAny: RValue_SetBool(&result, false); break;
    case kAll: RValue_SetBool(&result, true); break;
    case kFindIndex: SetInt(result, -1); break;
    case kFilterExt:
    case kMapExt: SetInt(result, 0); break;
    default: break;
  }
  if (family == kMap && argc < 2) {
    Error_Raise("array_map : requires at least 2 arguments");
    return;
  }
  if (!ArrayArg(args, argc, 0, info.writable)) return;
  Callback fn(args, argc, 1, self, other);
  if (!fn.Valid()) return;
  OffsetRange range;
  if (!Range(args, argc, 2, LengthOf(&args[0]), &range, info.boundsName) || range.count == 0) return;
  ScopedValue keep;
  // A second reference keeps the array alive if a callback drops the variable that held it.
  RValue_CopyConstruct(&keep.v, &args[0]);
  if (out != nullptr) {
    // Sized once for the most it can hold, cut to what was produced.
    out = Result_NewArray(result, static_cast<int32_t>(range.count));
    if (out->items == nullptr) return;
  }
  int32_t produced = 0;
  int64_t kept = 0;
  for (int64_t k = 0; k < range.count; ++k) {
    const int64_t i = At(range, k);
    ScopedValue element;
    // Copied afresh at each visit, so the walk sees what earlier callbacks changed; an element
    // that no longer exists is passed as undefined.
    ElementCopy(&args[0], i, &element.v);
    if (family == kMap || family == kMapExt) {
      ScopedValue mapped;
      RValue pair[2] = {element.v, RValue_Undefined()};
      RValue_FromReal(&pair[1], static_cast<double>(i));
      fn.Call(&mapped.v, 2, pair);
      // The mapped value goes to the next cell of the new array for map, or back to the index it
      // came from for the in-place form. Neither needs the truth test below.
      if (family == kMap) Append(out, &produced, &mapped.v);
      else StoreAt(&args[0], &mapped.v, self, i);
      continue;
    }
    const bool truth = fn.Test(&element.v, i);
    switch (family) {
      case kAny:
        if (truth) {
          RValue_SetBool(&result, true);
          return;
        }
        break;
      case kAll:
        if (!truth) {
          RValue_SetBool(&result, false);
          return;
        }
        break;
      case kFindIndex:
        if (truth) {
          SetInt(result, i);
          return;
        }
        break;
      case kFilter:
        if (truth) Append(out, &produced, &element.v);
        break;
      case kFilterExt:
        // Kept elements close up towards the start of the range. The write position never passes
        // the one being read, as kept is at most k. Keeping the even ones of [1, 2, 3, 4] leaves
        // [2, 4, 3, 4] and gives 2: the length is not cut.
        if (truth) StoreAt(&args[0], &element.v, self, range.start + kept * range.direction);
        kept += truth;
        break;
      case kCopyWhile:
        // A break would leave only the switch, so the counter is moved to the end to stop the loop
        // while the truncation below still runs.
        if (!truth) k = range.count;
        else Append(out, &produced, &element.v);
        break;
      default:
        break;
    }
  }
  // The new array was sized for the whole range; this cuts it to the cells that were filled.
  if (out != nullptr) Array_Truncate(out, produced);
  if (family == kFilterExt) SetInt(result, kept);
  if (family == kMapExt) SetInt(result, range.count);
}

// Binds the family at compile time, which gives each member a function of the plain routine type
// that the table stores.
template <Family F>
void WalkBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  Walk(F, result, self, other, argc, args);
}

void ArrayReduce(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (!ArrayArg(args, argc, 0, false)) return;
  Callback fn(args, argc, 1, self, other);
  if (!fn.Valid()) return;
  // Decided by the number of arguments, so an undefined that is passed explicitly is an initial
  // value too.
  const bool hasInitial = argc > 2;
  const int64_t length = LengthOf(&args[0]);
  const double offset = argc > 3 ? Arg_GetReal(args, 3) : 0;
  const double count = argc > 4 ? Arg_GetReal(args, 4) : static_cast<double>(length);
  OffsetRange range;
  if (!OffsetRange_Resolve(length, offset, count, &range)) {
    DebugConsole_Output("array_reduce :: index is not within the array bounds.\n");
    return;
  }
  ScopedValue keep;
  RValue_CopyConstruct(&keep.v, &args[0]);
  ScopedValue accumulator;
  int64_t k = 0;
  if (hasInitial) {
    RValue_CopyConstruct(&accumulator.v, &args[2]);
  } else {
    if (range.count == 0) {
      Error_Raise("array_reduce :: called with both empty array and no initial value");
      return;
    }
    // Without an initial value the first element of the range takes its place and the walk starts
    // at the second. Adding up [1, 2, 3] calls the function with (1, 2, index 1) and then (3, 3,
    // index 2).
    ElementCopy(&args[0], range.start, &accumulator.v);
    k = 1;
  }
  for (; k < range.count; ++k) {
    const int64_t i = At(range, k);
    ScopedValue element;
    ElementCopy(&args[0], i, &element.v);
    // The three are borrowed words; accumulator and element hold the references during the call.
    // The accumulator is replaced only after the call has returned.
    RValue triple[3] = {accumulator.v, element.v, RValue_Undefined()};
    RValue_FromReal(&triple[2], static_cast<double>(i));
    ScopedValue next;
    fn.Call(&next.v, 3, triple);
    RValue_Assign(&accumulator.v, &next.v);
  }
  // With an empty range and an initial value, this hands back the initial value.
  RValue_Assign(&result, &accumulator.v);
}

// ===========================================================================
// Sets, reversal and concatenation
// ===========================================================================

void ArrayUnique(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args, bool ext) {
  // Keeps the first occurrence of each value in the order of the range. The plain form gives a new
  // array, the ext form writes into the argument and gives the number of distinct values.
  RefCountedArray* out = ext ? nullptr : Result_NewArray(result, 0);
  if (ext) SetInt(result, 0);
  if (!ArrayArg(args, argc, 0, ext)) return;
  OffsetRange range;
  if (!Range(args, argc, 1, LengthOf(&args[0]), &range, ext ? "array_unique_ext" : "array_unique")) return;
  std::unordered_set<uint64_t> seen;
  // Borrowed words without references. The argument's array keeps the values alive, as long as
  // nothing is stored into it.
  std::vector<RValue> distinct;
  for (int64_t k = 0; k < range.count; ++k) {
    const RValue* element = &args[0].arr->items[At(range, k)];
    // insert tells by its second member whether the hash is new, so the look-up and the marking
    // are one step. Values are told apart by their hash here, without the epsilon that
    // EqualByValue uses.
    if (seen.insert(RValue_Hash(element)).second) distinct.push_back(*element);
  }
  if (ext) {
    // Copies first: writing back moves elements that are still to be read.
    std::vector<ScopedValue> held(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) RValue_CopyConstruct(&held[i].v, &distinct[i]);
    // Written from the start of the range in its direction; the cells after them stay. [1, 1, 2,
    // 1, 3] becomes [1, 2, 3, 1, 3] with a result of 3.
    for (size_t i = 0; i < held.size(); ++i) StoreAt(&args[0], &held[i].v, self, range.start + int64_t(i) * range.direction);
    SetInt(result, static_cast<int64_t>(held.size()));
    return;
  }
  out = Result_NewArray(result, static_cast<int32_t>(distinct.size()));
  GCContextScope context(Holder(out));
  for (size_t i = 0; i < distinct.size() && out->items != nullptr; ++i) RValue_Assign(&out->items[i], &distinct[i]);
}

void ArrayUniqueNew(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  (void)other;
  ArrayUnique(result, self, nullptr, argc, args, false);
}
void ArrayUniqueExt(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  (void)other;
  ArrayUnique(result, self, nullptr, argc, args, true);
}

void ArrayReverse(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  Result_NewArray(result, 0);
  if (!ArrayArg(args, argc, 0, false)) return;
  OffsetRange range;
  if (!Range(args, argc, 1, LengthOf(&args[0]), &range, "array_reverse")) return;
  RefCountedArray* out = Result_NewArray(result, static_cast<int32_t>(range.count));
  GCContextScope context(Holder(out));
  for (int64_t k = 0; k < range.count && out->items != nullptr; ++k) {
    // The first visited element goes to the last cell. A range that already runs downwards,
    // visiting 4, 3, 2, therefore comes out in ascending index order.
    RValue_Assign(&out->items[range.count - 1 - k], &args[0].arr->items[At(range, k)]);
  }
}

void ArrayReverseExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetInt(result, 0);
  if (!ArrayArg(args, argc, 0, true)) return;
  OffsetRange range;
  if (!Range(args, argc, 1, LengthOf(&args[0]), &range, "array_reverse_ext") || range.count == 0) return;
  RValue* items = args[0].arr->items;
  // Swaps from both ends towards the middle: 5 elements take 2 swaps and the middle one stays.
  // Only words are exchanged, so no references change.
  for (int64_t k = 0; k < range.count / 2; ++k) std::swap(items[At(range, k)], items[At(range, range.count - 1 - k)]);
  SetInt(result, range.count);
}

void ArrayConcat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) {
    Error_Raise("array_concat :: needs at least 2 arguments to operate on");
    return;
  }
  Result_NewArray(result, 0);
  // The first pass checks all arguments and adds up the lengths, so that the result is allocated
  // once. A bad argument ends the call with the empty array already in the result.
  int64_t total = 0;
  for (int32_t a = 0; a < argc; ++a) {
    if (!ArrayArg(args, argc, a, false)) return;
    total += LengthOf(&args[a]);
  }
  if (total > INT32_MAX) return;
  RefCountedArray* out = Result_NewArray(result, static_cast<int32_t>(total));
  if (out->items == nullptr) return;
  GCContextScope context(Holder(out));
  // Filled from the end, with at as the cell last written. For lengths 2 and 3 the second array
  // fills cells 4 to 2, then the first fills 1 and 0.
  int64_t at = total;
  for (int32_t a = argc - 1; a >= 0; --a) {
    for (int32_t i = LengthOf(&args[a]) - 1; i >= 0; --i) RValue_Assign(&out->items[--at], &args[a].arr->items[i]);
  }
}

void ArrayUnion(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) {
    Error_Raise("array_union :: needs at least 2 arguments to operate on");
    return;
  }
  Result_NewArray(result, 0);
  std::vector<RValue> distinct;
  std::unordered_set<uint64_t> seen;
  for (int32_t a = 0; a < argc; ++a) {
    if (!ArrayArg(args, argc, a, false)) return;
    for (int32_t i = 0; i < LengthOf(&args[a]); ++i) {
      // The first occurrence across all arguments is kept, in argument order: [1, 2] and [2, 3]
      // give [1, 2, 3]. The values are borrowed from the arguments until they are assigned to the
      // new array.
      if (seen.insert(RValue_Hash(&args[a].arr->items[i])).second) distinct.push_back(args[a].arr->items[i]);
    }
  }
  RefCountedArray* out = Result_NewArray(result, static_cast<int32_t>(distinct.size()));
  GCContextScope context(Holder(out));
  for (size_t i = 0; i < distinct.size() && out->items != nullptr; ++i) RValue_Assign(&out->items[i], &distinct[i]);
}

void ArrayIntersection(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 2) {
    Error_Raise("array_intersection :: needs at least 2 arguments to operate on");
    return;
  }
  Result_NewArray(result, 0);
  // All arguments are checked before any is read, so a wrong one leaves the empty array as the
  // result.
  for (int32_t a = 0; a < argc; ++a) {
    if (!ArrayArg(args, argc, a, false)) return;
  }
  // Keys present in every array after the first.
  std::unordered_set<uint64_t> counted;
  for (int32_t i = 0; i < LengthOf(&args[1]); ++i) counted.insert(RValue_Hash(&args[1].arr->items[i]));
  // Each further array keeps only the keys seen in all arrays before it, so the set can only
  // shrink.
  for (int32_t a = 2; a < argc; ++a) {
    std::unordered_set<uint64_t> next;
    for (int32_t i = 0; i < LengthOf(&args[a]); ++i) {
      const uint64_t key = RValue_Hash(&args[a].arr->items[i]);
      if (counted.count(key) != 0) next.insert(key);
    }
    counted.swap(next);
  }
  std::vector<RValue> kept;
  std::unordered_set<uint64_t> taken;
  for (int32_t i = 0; i < LengthOf(&args[0]); ++i) {
    const uint64_t key = RValue_Hash(&args[0].arr->items[i]);
    // Values and order come from the first array, and taken lets each through once: [3, 1, 3, 2]
    // with [2, 3] gives [3, 2].
    if (counted.count(key) != 0 && taken.insert(key).second) kept.push_back(args[0].arr->items[i]);
  }
  RefCountedArray* out = Result_NewArray(result, static_cast<int32_t>(kept.size()));
  GCContextScope context(Holder(out));
  for (size_t i = 0; i < kept.size() && out->items != nullptr; ++i) RValue_Assign(&out->items[i], &kept[i]);
}

// ===========================================================================
// Registration
// ===========================================================================

struct ArrayRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

const ArrayRow kArrayBuiltins[] = {
    {"array_length", ArrayLength, 1},
    {"array_length_1d", ArrayLength, 1},
    {"array_length_2d", ArrayLength2d, 2},
    {"array_height_2d", ArrayHeight2d, 1},
    {"@@array_get@@", ArrayGetCompiled, 2},
    {"array_get", ArrayGet, 2},
    {"array_set", ArraySet, 3},
    {"array_set_pre", ArraySetPre, 3},
    {"array_set_post", ArraySetPost, 3},
    {"@@array_get_2D@@", ArrayGet2D, 2},
    {"array_set_2D", ArraySet2D, 3},
    {"array_set_2D_pre", ArraySet2DPre, 3},
    {"array_set_2D_post", ArraySet2DPost, 3},
    {"array_equals", ArrayEquals, 2},
    {"array_create", ArrayCreate, -1},
    {"array_copy", ArrayCopy, 5},
    {"array_resize", ArrayResize, 2},
    {"array_push", ArrayPush, -1},
    {"array_pop", ArrayPop, 1},
    {"array_shift", ArrayShift, 1},
    {"array_insert", ArrayInsert, -1},
    {"array_delete", ArrayDelete, 3},
    {"array_sort", ArraySort, 2},
    {"array_shuffle", ArrayShuffle, -1},
    {"array_shuffle_ext", ArrayShuffleExt, -1},
    {"array_first", ArrayFirst, 1},
    {"array_last", ArrayLast, 1},
    {"array_create_ext", ArrayCreateExt, 2},
    {"array_find_index", WalkBuiltin<kFindIndex>, -1},
    {"array_get_index", ArrayGetIndex, -1},
    {"array_contains", ArrayContains, -1},
    {"array_contains_ext", ArrayContainsExt, -1},
    {"array_any", WalkBuiltin<kAny>, -1},
    {"array_all", WalkBuiltin<kAll>, -1},
    {"array_foreach", WalkBuiltin<kForeach>, -1},
    {"array_reduce", ArrayReduce, -1},
    {"array_filter", WalkBuiltin<kFilter>, -1},
    {"array_filter_ext", WalkBuiltin<kFilterExt>, -1},
    {"array_map", WalkBuiltin<kMap>, -1},
    {"array_map_ext", WalkBuiltin<kMapExt>, -1},
    {"array_copy_while", WalkBuiltin<kCopyWhile>, -1},
    {"array_unique", ArrayUniqueNew, -1},
    {"array_unique_ext", ArrayUniqueExt, -1},
    {"array_reverse", ArrayReverse, -1},
    {"array_reverse_ext", ArrayReverseExt, -1},
    {"array_concat", ArrayConcat, -1},
    {"array_union", ArrayUnion, -1},
    {"array_intersection", ArrayIntersection, -1},
    {"@@array_set_owner@@", ArraySetOwner, 1},
};

}  // namespace

void Array_RegisterBuiltins() {
  // The rows are added first, because the settings that follow refer to functions by the names
  // added here.
  for (const ArrayRow& row : kArrayBuiltins) Function_Add(row.name, row.routine, row.argumentCount, 0);
  // array_push reads the array only when given: a call without it gets a
  // padded block, and its routine still sees the count it was called with.
  Function_SetLeadingReads("array_push", 1);
  // The quick routines are set beside the ordinary ones, which stay registered for the calls that
  // a quick one refuses by returning false.
  Function_SetQuick("array_push", Q_ArrayPush);
  Function_SetQuick("array_length", Array_LengthQuick);
  Function_SetQuick("array_copy", Q_ArrayCopy);
}
