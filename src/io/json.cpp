// JSON over json-c: value to tree, tree to value (container and struct forms),
// and the four JSON built-ins.
#include "io/json.h"

#include <json-c/json.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_json.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_secure.h"
#include "corelib/ds_tables.h"

// Converts script values to JSON text and back, with json-c trees as the form in between. Writing
// enters at Json_FromRValue, which applies the filter and hands over to ConvertValue; the list,
// map and array branches come back to it for their children. Reading starts in Parse, and the tree
// then becomes either ds maps and lists or structs and arrays. Values that JSON cannot express
// travel as marked strings known to both directions. The filter, reviver and marker setting sit in
// g_state and the containers being written in g_path, so an entry point must install its state
// before converting and restore it afterwards.
bool g_JsonAllowTrailingText = false;

namespace {

// The writer emits these texts and MarkedString compares against the same constants, so changing
// one also changes which stored texts turn back into numbers.
constexpr char kNanText[] = "@@nan$$";
constexpr char kInfText[] = "@@infinity$$";
constexpr char kNegInfText[] = "@@-infinity$$";
constexpr char kRefPrefix[] = "@ref ";
// An int64 that no double holds exactly is written as hexadecimal digits between this prefix and
// suffix: 9007199254740993 becomes "@i64@20000000000001$i64$".
constexpr char kI64Prefix[] = "@i64@";
constexpr char kI64Suffix[] = "$i64$";
constexpr char kTrailingError[] = "extra characters at the end of JSON";
// Deepest nesting the writer follows; deeper values are written as null so a
// hostile or runaway structure cannot exhaust the stack.
constexpr int kJsonMaxWriteDepth = 512;
// Reference groups (the top byte of a reference kind id).
constexpr int32_t kRefGroupMask = static_cast<int32_t>(0xFF000000u);
// Asset references are written by name and found again by name; the other three groups carry their
// number. A kind of 0x2000003 masked with kRefGroupMask gives 0x2000000, the ds group.
constexpr int32_t kRefGroupAsset = 0x1000000;
constexpr int32_t kRefGroupDs = 0x2000000;
constexpr int32_t kRefGroupInstance = 0x4000000;
constexpr int32_t kRefGroupHandle = 0x8000000;
// The index a dead instance reference gets.
constexpr int32_t kNoInstanceIndex = -4;

// The running conversion; saved and restored around each call so that a filter
// or reviver may itself call json_stringify or json_parse.
struct ConversionState {
  // Both pointers are borrowed from the arguments of the running built-in, so they must not be
  // kept once it has returned.
  RValue* filter = nullptr;
  RValue* reviver = nullptr;
  bool keepMarkers = false;
};
ConversionState g_state;
// Containers on the path being written: a container met again ends the cycle.
std::vector<const void*> g_path;

// Both hooks stay null until Json_SetRefHooks runs. Until then asset references read as index -1,
// and instance and handle references are accepted on their number alone.
JsonAssetFindHook g_findAsset = nullptr;
JsonRefValidHook g_refValid = nullptr;

// Must be a scoped local: the destructor pops whatever is last, which is right only while entries
// end in the reverse order of their creation. The pop is also what lets one container appear twice
// side by side and be written in full both times.
struct PathEntry {
  explicit PathEntry(const void* p) { g_path.push_back(p); }
  ~PathEntry() { g_path.pop_back(); }
};

// Compares addresses, not contents, so two equal but separate containers are not taken for a
// cycle.
bool OnPath(const void* p) {
  for (const void* q : g_path) {
    if (q == p) return true;
  }
  return false;
}

// g_path is not part of ConversionState, so a json_stringify called from inside a filter adds to
// the same depth instead of starting again at zero.
bool PathTooDeep() { return static_cast<int>(g_path.size()) >= kJsonMaxWriteDepth; }

// Filters and reviver methods are called with the global struct as their self.
CInstance* GlobalSelf() { return reinterpret_cast<CInstance*>(GC_GetGlobalStruct()); }

bool Callable(const RValue* method) { return method != nullptr && Method_IsCallable(method); }

// ---- parsing

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for a plain integer literal ([-]digits) outside the int64 range, which
// the tokener would saturate.
bool IntegerBeyondInt64(const char* start, const char* end) {
  // The sign is set aside because the two limits differ by one: -9223372036854775808 still fits
  // and is left alone, while 9223372036854775808 does not.
  const bool negative = *start == '-';
  const char* digits = negative ? start + 1 : start;
  // A lone '-' has no digits and is left for the tokener to judge.
  if (digits == end) return false;
  for (const char* p = digits; p < end; ++p) {
    // A point or an exponent means the literal is read as a double anyway, so it needs no
    // widening.
    if (!IsDigit(*p)) return false;
  }
  while (digits < end - 1 && *digits == '0') ++digits;
  // Leading zeros are gone by now, so the digit count alone decides unless it is exactly 19. Only
  // then are the digits compared, and with equal lengths the text order is the numeric order.
  const size_t n = static_cast<size_t>(end - digits);
  constexpr size_t kInt64Digits = 19;
  if (n != kInt64Digits) return n > kInt64Digits;
  return std::strncmp(digits, negative ? "9223372036854775808" : "9223372036854775807", n) > 0;
}

// The text with ".0" after every integer literal beyond int64, so that the
// tokener reads it as the nearest double; false (nothing written) when there
// is none. Strings (either quote) and comments are skipped as the tokener
// skips them, so their digits stay text.
bool WidenHugeIntegers(const char* text, std::string* widened) {
  const char* p = text;
  // Marks the start of the text not yet copied. Nothing is appended until a huge integer turns up,
  // so an ordinary text is not duplicated.
  const char* copied = text;
  bool any = false;
  while (*p != '\0') {
    const char c = *p;
    if (c == '"' || c == '\'') {
      ++p;
      while (*p != '\0' && *p != c) {
        // Steps over the escaped character so that \" does not end the string early; the test of
        // p[1] keeps a trailing backslash from carrying p past the terminator.
        if (*p == '\\' && p[1] != '\0') ++p;
        ++p;
      }
      if (*p != '\0') ++p;
    } else if (c == '/' && p[1] == '*') {
      const char* close = std::strstr(p + 2, "*/");
      // An unclosed comment takes the rest of the text.
      p = close != nullptr ? close + 2 : p + std::strlen(p);
    } else if (c == '/' && p[1] == '/') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (c == '-' || IsDigit(c)) {
      // The whole run of number characters is taken at once, so 12345678901234567890.5 is judged
      // as one literal and not as a huge integer followed by a fraction.
      const char* start = p;
      while (*p != '\0' && std::strchr("0123456789.+-eE", *p) != nullptr) ++p;
      if (IntegerBeyondInt64(start, p)) {
        // Copies up to the end of the literal and then adds the fraction: [9223372036854775808]
        // becomes [9223372036854775808.0].
        widened->append(copied, p);
        widened->append(".0");
        copied = p;
        any = true;
      }
    } else {
      ++p;
    }
  }
  // The tail after the last widened literal is still missing from the copy at this point.
  if (any) widened->append(copied);
  return any;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The outcome of parsing a text with the library's default (lenient) tokener:
// trailing commas, single quotes, comments, NaN and Infinity, and bytes that
// are not UTF-8 are all accepted, as games' data files expect.
struct ParseResult {
  // A null here has two meanings, so callers test ok first: with ok set it is the JSON null,
  // without it the parse failed.
  json_object* object = nullptr;  // owned by the caller; null for JSON null or a failure
  bool ok = false;                // one value was read
  bool complete = false;          // and only white space follows it
  std::string error;              // the tokener's description when not ok
};

ParseResult Parse(const char* text) {
  ParseResult result;
  std::string widened;
  // The parse end is counted in the text the tokener was given, so everything below measures
  // against source and not against text, which may be shorter.
  const char* source = WidenHugeIntegers(text, &widened) ? widened.c_str() : text;
  json_tokener* tok = json_tokener_new_ex(kJsonMaxDepth);
  if (tok == nullptr) {
    result.error = "out of memory";
    return result;
  }
  // The length -1 lets the tokener read through to the terminator, which is what ends a bare
  // number such as 12 at the top level.
  result.object = json_tokener_parse_ex(tok, source, -1);
  const json_tokener_error err = json_tokener_get_error(tok);
  if (err == json_tokener_success) {
    result.ok = true;
    // The tokener can count a byte it stepped over at the very end as parsed,
    // so the end it reports is kept inside the text.
    const size_t length = std::strlen(source);
    const char* rest = source + std::min<size_t>(json_tokener_get_parse_end(tok), length);
    while (IsJsonSpace(*rest)) ++rest;
    // For "5 x" the value 5 is read, the blank is skipped and the x remains, so ok is true and
    // complete is false. Callers choose which of the two they insist on.
    result.complete = *rest == '\0';
  } else {
    json_object_put(result.object);
    result.object = nullptr;
    // A text that ends inside a value leaves the tokener waiting for more.
    result.error = json_tokener_error_desc(err == json_tokener_continue ? json_tokener_error_parse_eof : err);
  }
  json_tokener_free(tok);
  return result;
}

std::string RefText(const RValue* value) {
  // A reference packs its kind in the upper 32 bits and its index in the lower 32. With i64 =
  // 0x0200000100000007 the kind is 0x2000001 and the index 7, written as the prefix, the kind's
  // name and "(7)".
  const int32_t kind = static_cast<int32_t>(static_cast<uint64_t>(value->i64) >> 32);
  const int32_t index = static_cast<int32_t>(value->i64 & 0xFFFFFFFF);
  std::string text = kRefPrefix;
  text += RefKind_GetName(kind);
  text += '(';
  const int32_t group = kind & kRefGroupMask;
  if (group == kRefGroupAsset) {
    // The hook wants the asset type without the group bits, hence the subtraction. A missing hook
    // or an unknown asset leaves "-1" between the parentheses.
    const char* name = g_AssetNameHook != nullptr ? g_AssetNameHook(index, kind - kRefGroupAsset) : nullptr;
    text += name != nullptr ? name : "-1";
  } else {
    text += std::to_string(index);
  }
  text += ')';
  return text;
}

json_object* ConvertValue(const RValue* value);

json_object* ListToArray(CDS_List* list) {
  json_object* array = json_object_new_array();
  // The list is on the path before its items are converted, so an item that leads back to it is
  // written as null. Callers check OnPath first.
  PathEntry entry(list);
  for (int32_t i = 0; i < list->count; ++i) {
    const std::string key = std::to_string(i);
    // Goes through Json_FromRValue and not ConvertValue so that the filter sees the items too,
    // with the position as text for the key. The array takes over the returned object.
    json_object_array_add(array, Json_FromRValue(key.c_str(), &list->items[i]));
  }
  return array;
}

json_object* MapToObject(CDS_Map* map) {
  json_object* object = json_object_new_object();
  PathEntry entry(map);
  for (DsMapNode* node = map->FirstNode(); node != nullptr; node = map->NextNode(node)) {
    const RValue* key = &node->entry.key;
    std::string name;
    // JSON member names are text, so other kinds of key are turned into their text form. Keys that
    // come out with the same text share one member, and the one visited later replaces the
    // earlier.
    if ((key->kind & kKindWordMask) == kValueString) {
      name = RValue_GetStringOrEmpty(key);
    } else {
      TextBuilder builder;
      RValue_AppendText(key, &builder);
      name = builder.Text();
    }
    json_object_object_add(object, name.c_str(), Json_FromRValue(name.c_str(), &node->entry.value));
  }
  return object;
}

json_object* ConvertValue(const RValue* value) {
  // A null pointer is json-c's form of the JSON null, so returning it writes null here and in the
  // cycle checks below.
  if (PathTooDeep()) return nullptr;
  // The ds marks are extra bits in the kind and the value under them is only a container index, so
  // they must be tested before the switch, which masks them off and would write a plain number.
  if ((value->kind & kDsMarkMap) != 0) {
    CDS_Map* map = Ds_MarkedMap(value);
    return map != nullptr && !OnPath(map) ? MapToObject(map) : nullptr;
  }
  if ((value->kind & kDsMarkList) != 0) {
    CDS_List* list = Ds_MarkedList(value);
    return list != nullptr && !OnPath(list) ? ListToArray(list) : nullptr;
  }
  switch (value->kind & kKindWordMask) {
    case kValueNumber: {
      const double d = value->real;
      // JSON has no literal for NaN or the infinities, so they are written as marked strings.
      if (std::isnan(d)) return json_object_new_string(kNanText);
      if (std::isinf(d)) return json_object_new_string(d > 0 ? kInfText : kNegInfText);
      return json_object_new_double(d);
    }
    case kValueString: {
      const RefCountedString* s = value->str;
      if (s == nullptr || s->text == nullptr) return json_object_new_string("");
      return json_object_new_string_len(s->text, static_cast<int>(s->Length()));
    }
    case kValueArray: {
      RefCountedArray* a = value->arr;
      if (a != nullptr && OnPath(a)) return nullptr;
      json_object* array = json_object_new_array();
      // A null array is written as [], not as null.
      if (a == nullptr) return array;
      PathEntry entry(a);
      for (int32_t i = 0; i < a->length; ++i) {
        const std::string key = std::to_string(i);
        json_object_array_add(array, Json_FromRValue(key.c_str(), &a->items[i]));
      }
      return array;
    }
    case kValuePtr: {
      if (value->ptr == nullptr) return nullptr;
      char text[32];
      // Written as 16 upper-case digits, so 0x1A gives "000000000000001A". It has no marker and
      // therefore reads back as an ordinary string.
      std::snprintf(text, sizeof text, "%016" PRIX64, static_cast<uint64_t>(value->i64));
      return json_object_new_string(text);
    }
    case kValueStruct: {
      QZObjectBase* object = value->obj;
      if (object != nullptr && OnPath(object)) return nullptr;
      PathEntry entry(object);
      return Struct_ToJsonObject(object);
    }
    case kValueInt32: return json_object_new_int(value->i32);
    case kValueInt64: {
      const int64_t v = value->i64;
      // The int range less its two ends: values there keep the integer form.
      if (v >= -2147483647LL && v <= 2147483646LL) return json_object_new_int(static_cast<int32_t>(v));
      // Larger values are written as a double when the conversion loses nothing. The range test
      // must come before the cast back: INT64_MAX rounds up to 2^63, and casting that to int64_t
      // is undefined. It fails the test and takes the marked form.
      const double d = static_cast<double>(v);
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == v) {
        return json_object_new_double(d);
      }
      char text[48];
      std::snprintf(text, sizeof text, "%s%" PRIx64 "%s", kI64Prefix, static_cast<uint64_t>(v), kI64Suffix);
      return json_object_new_string(text);
    }
    case kValueBool: return json_object_new_boolean(value->real != 0);
    case kValueRef: return json_object_new_string(RefText(value).c_str());
    default: return nullptr;
  }
}

// ---- JSON to values

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The marked strings; false when the text is an ordinary string.
bool MarkedString(const char* text, size_t length, RValue* out) {
  // The prefix alone decides: a text that starts with it but is malformed becomes undefined, not a
  // string.
  if (StartsWith(text, kRefPrefix)) {
    Json_RefFromText(out, text);
    return true;
  }
  // Prefix and suffix take five characters each, so more than 10 guarantees at least one character
  // between them and keeps the two from overlapping. The hexadecimal read stops at the '$' of the
  // suffix.
  if (length > 10 && StartsWith(text, kI64Prefix) &&
      std::strcmp(text + length - std::strlen(kI64Suffix), kI64Suffix) == 0) {
    RValue_FromInt64(out, static_cast<int64_t>(std::strtoull(text + std::strlen(kI64Prefix), nullptr, 16)));
    return true;
  }
  if (std::strcmp(text, kNanText) == 0) {
    RValue_FromReal(out, std::nan(""));
    return true;
  }
  if (std::strcmp(text, kInfText) == 0) {
    RValue_FromReal(out, INFINITY);
    return true;
  }
  if (std::strcmp(text, kNegInfText) == 0) {
    RValue_FromReal(out, -INFINITY);
    return true;
  }
  return false;
}

void IntegerValue(json_object* object, RValue* out) {
  const int64_t v = json_object_get_int64(object);
  // Integers in this range become reals, so 5 reads as a real; 2147483648 and beyond, and
  // -2147483648 and below, stay int64 and keep digits that a double could lose.
  if (v >= -2147483647LL && v <= 2147483647LL) {
    RValue_FromReal(out, static_cast<double>(v));
  } else {
    RValue_FromInt64(out, v);
  }
}

void StringValue(json_object* object, RValue* out, bool keepMarkers) {
  const char* text = json_object_get_string(object);
  const size_t length = static_cast<size_t>(json_object_get_string_len(object));
  // With keepMarkers the marked texts are delivered as the strings they are, so "@@nan$$" stays
  // text.
  if (!keepMarkers && MarkedString(text, length, out)) return;
  RValue_CreateString(out, text);
}

}  // namespace

// ============================================================ value to JSON

json_object* Json_FromRValue(const char* key, const RValue* value) {
  // Children re-enter this function while the lock is held, so Ds_Mutex must allow the same thread
  // to lock it again.
  MutexGuard guard(Ds_Mutex());
  // The filter runs before the value is taken apart, so it sees a container first and then the
  // children of whatever it returned, the reverse of the reviver's order.
  if (!Callable(g_state.filter)) return ConvertValue(value);
  RValue args[2]{};
  RValue_CreateString(&args[0], key != nullptr ? key : "");
  // The filter gets its own copy with the ds marks removed, which leaves the caller's value and
  // its marks untouched.
  RValue_CopyConstruct(&args[1], value);
  Ds_StripMarks(&args[1]);
  RValue replaced{};
  RValue_MakeUndefined(&replaced);
  Method_Call(GlobalSelf(), &replaced, g_state.filter, 2, args);
  json_object* object = ConvertValue(&replaced);
  RValue_Free(&replaced);
  RValue_Free(&args[0]);
  RValue_Free(&args[1]);
  return object;
}

json_object* Json_DsMapToObject(int32_t index) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Get(index);
  return map != nullptr ? MapToObject(map) : nullptr;
}

bool Json_EncodeDsMap(int32_t index, std::string* text) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Get(index);
  if (map == nullptr) return false;
  const ConversionState saved = g_state;
  // Cleared so that a filter still active in an outer json_stringify is not applied to this map.
  g_state = ConversionState{};
  json_object* object = MapToObject(map);
  *text = json_object_to_json_string(object);
  // The text belongs to the object, so the object may be released only after the copy has been
  // made.
  json_object_put(object);
  g_state = saved;
  return true;
}

// ============================================================ JSON to containers

void Json_ScalarToRValue(json_object* object, RValue* out) {
  // Callers pass uninitialized storage, so this has to come first; it is also the result for the
  // JSON null.
  RValue_MakeUndefined(out);
  switch (json_object_get_type(object)) {
    case json_type_null: return;
    case json_type_boolean: RValue_FromReal(out, json_object_get_boolean(object) ? 1 : 0); return;
    case json_type_double: RValue_FromReal(out, json_object_get_double(object)); return;
    case json_type_int: IntegerValue(object, out); return;
    case json_type_string: StringValue(object, out, false); return;
    case json_type_object: {
      // The nested map is created and filled here. The mark tells the index apart from a plain
      // number and lets the writer and Ds_DestroyNested recognize the container.
      RValue_FromIntAsReal(out, Json_ObjectToDsMap(object));
      Ds_SetMark(out, kDsMarkMap);
      return;
    }
    case json_type_array: {
      RValue_FromIntAsReal(out, Json_ArrayToDsList(object));
      Ds_SetMark(out, kDsMarkList);
      return;
    }
  }
}

void Json_FillDsMap(json_object* object, int32_t index) {
  MutexGuard guard(Ds_Mutex());
  json_object_object_foreach(object, name, member) {
    RValue value;
    Json_ScalarToRValue(member, &value);
    // Looked up again: a nested container may have grown the table.
    CDS_Map* map = g_DsMaps.Get(index);
    RValue key{};
    RValue_CreateString(&key, name);
    const bool added = map != nullptr && map->Add(&key, &value);
    if (!added) Ds_DestroyNested(&value);  // not kept: a nested container made for it goes too
    RValue_Free(&key);
    // The marks are cleared before the free so that only the plain kind remains.
    value.kind &= kKindWordMask;
    RValue_Free(&value);
  }
}

void Json_FillDsList(json_object* array, int32_t index) {
  MutexGuard guard(Ds_Mutex());
  const size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    RValue value;
    Json_ScalarToRValue(json_object_array_get_idx(array, i), &value);
    // Fetched for each element because converting the one before may have created lists and moved
    // the table.
    CDS_List* list = g_DsLists.Get(index);
    if (list != nullptr) list->Add(&value);
    value.kind &= kKindWordMask;
    RValue_Free(&value);
  }
}

int32_t Json_ObjectToDsMap(json_object* object) {
  MutexGuard guard(Ds_Mutex());
  const int32_t index = DsMap_Create();
  Json_FillDsMap(object, index);
  return index;
}

int32_t Json_ArrayToDsList(json_object* array) {
  MutexGuard guard(Ds_Mutex());
  const int32_t index = DsList_AllocSlot();
  // The list goes into its slot before the fill, since Json_FillDsList finds it by index and
  // nested arrays take slots of their own meanwhile.
  g_DsLists.slots[index] = new CDS_List();
  Json_FillDsList(array, index);
  return index;
}

// A negative map asks for a new one and returns its index. An existing map is filled in place and
// the return is still -1, so -1 alone does not mean failure. Text after the value, or a value that
// is not an object, changes nothing.
int32_t Json_DecodeToDsMap(const char* text, int32_t map) {
  if (text == nullptr) return -1;
  const ParseResult parsed = Parse(text);
  json_object* object = parsed.object;
  if (!parsed.complete || json_object_get_type(object) != json_type_object) {
    json_object_put(object);
    return -1;
  }
  int32_t result = -1;
  if (map < 0) {
    result = Json_ObjectToDsMap(object);
  } else if (DsMap_Get(map) != nullptr) {
    Json_FillDsMap(object, map);
  }
  json_object_put(object);
  return result;
}

// ============================================================ JSON to struct form

void Json_ToRValue(RValue* result, const char* key, json_object* object) {
  // Like Json_ScalarToRValue this writes to uninitialized storage, but it keeps booleans as
  // booleans and builds structs and arrays in place of ds containers.
  RValue_MakeUndefined(result);
  switch (json_object_get_type(object)) {
    case json_type_null: break;
    case json_type_boolean: RValue_FromBool(result, json_object_get_boolean(object) != 0); break;
    case json_type_double: RValue_FromReal(result, json_object_get_double(object)); break;
    case json_type_int: IntegerValue(object, result); break;
    case json_type_string: StringValue(object, result, g_state.keepMarkers); break;
    case json_type_object: {
      RValue_NewStruct(result);
      Struct_InitGeneric(result);
      json_object_object_foreach(object, name, member) {
        RValue child;
        Json_ToRValue(&child, name, member);
        result->obj->AddRValue(name, &child);
        RValue_Free(&child);
      }
      break;
    }
    case json_type_array: {
      result->kind = kValueArray;
      result->arr = Array_Create();
      const size_t n = json_object_array_length(object);
      // Runs from the last element to the first, so the first store already reaches the final
      // length. A reviver therefore sees array elements in descending order.
      for (size_t i = n; i-- > 0;) {
        RValue child;
        const std::string index = std::to_string(i);
        Json_ToRValue(&child, index.c_str(), json_object_array_get_idx(object, i));
        Array_SetElementInPlace(result, &child, nullptr, static_cast<int32_t>(i));
        RValue_Free(&child);
      }
      break;
    }
  }
  // Reached after the children are done, so the reviver gets a container whose members it has
  // already replaced; the outermost value comes last, with an empty key.
  if (Callable(g_state.reviver)) {
    RValue args[2]{};
    RValue_CreateString(&args[0], key != nullptr ? key : "");
    args[1] = *result;  // handed over: the reviver's result replaces it
    RValue revived{};
    // A reviver that sets no result leaves undefined in place of the value.
    RValue_MakeUndefined(&revived);
    Method_Call(GlobalSelf(), &revived, g_state.reviver, 2, args);
    RValue_Free(&args[0]);
    RValue_Free(&args[1]);
    *result = revived;
  }
}

bool Json_TextToRValue(RValue* result, const char* text, std::string* error) {
  RValue_MakeUndefined(result);
  const ParseResult parsed = Parse(text != nullptr ? text : "");
  json_object* object = parsed.object;
  // Parse has already released the object on failure, so there is nothing to put here.
  if (!parsed.ok) {
    if (error != nullptr) *error = parsed.error;
    return false;
  }
  if (!parsed.complete && !g_JsonAllowTrailingText) {
    json_object_put(object);
    if (error != nullptr) *error = kTrailingError;
    return false;
  }
  const ConversionState saved = g_state;
  // Cleared so that a conversion started from inside a reviver neither calls that reviver nor
  // inherits keepMarkers.
  g_state = ConversionState{};
  Json_ToRValue(result, "", object);
  g_state = saved;
  json_object_put(object);
  return true;
}

void Json_RefFromText(RValue* result, const char* text) {
  RValue_MakeUndefined(result);
  const char* body = text + std::strlen(kRefPrefix);
  const char* open = std::strchr(body, '(');
  // Without an opening parenthesis, or with an unknown kind name, the result stays undefined. A
  // missing closing one is tolerated and the argument then runs to the end of the text.
  if (open == nullptr) return;
  const char* close = std::strchr(open, ')');
  const std::string name(body, static_cast<size_t>(open - body));
  const std::string argument = close != nullptr ? std::string(open + 1, static_cast<size_t>(close - open - 1))
                                                : std::string(open + 1);
  const int32_t kind = RefKind_FromName(name.c_str());
  if (kind < 0) return;
  const int32_t group = kind & kRefGroupMask;
  int32_t index = -1;
  if (group == kRefGroupAsset) {
    index = g_findAsset != nullptr ? g_findAsset(argument.c_str(), kind) : -1;
  } else if (group == kRefGroupDs || group == kRefGroupInstance || group == kRefGroupHandle) {
    char* endp = nullptr;
    const long v = std::strtol(argument.c_str(), &endp, 10);
    // The whole argument must be a number in the int32 range: "7" is accepted, while "7x" and an
    // empty argument give -1.
    const bool number = endp != argument.c_str() && *endp == '\0' && v >= INT32_MIN && v <= INT32_MAX;
    index = number ? static_cast<int32_t>(v) : -1;
    bool live = number;
    if (group == kRefGroupDs) {
      // The tables are read under the lock. A reference to a container that no longer exists keeps
      // its kind and gets index -1.
      MutexGuard guard(Ds_Mutex());
      switch (kind) {
        case kRefDsMap: live = g_DsMaps.Get(index) != nullptr; break;
        case kRefDsList: live = g_DsLists.Get(index) != nullptr; break;
        case kRefDsGrid: live = g_DsGrids.Get(index) != nullptr; break;
        case kRefDsQueue: live = g_DsQueues.Get(index) != nullptr; break;
        case kRefDsStack: live = g_DsStacks.Get(index) != nullptr; break;
        case kRefDsPriority: live = g_DsPriorities.Get(index) != nullptr; break;
        default: live = false; break;
      }
    } else if (live && g_refValid != nullptr) {
      live = g_refValid(kind, index);
    }
    // A dead instance gets -4 where the other kinds get -1, so the result is still a reference of
    // the right kind.
    if (!live) index = kind == kRefInstance ? kNoInstanceIndex : -1;
  } else {
    return;
  }
  Ds_MakeRef(result, kind, index);
}

void Json_SetRefHooks(JsonAssetFindHook findAsset, JsonRefValidHook isValid) {
  g_findAsset = findAsset;
  g_refValid = isValid;
}

// ============================================================ built-ins

void F_JsonEncode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_CreateString(&result, "");
  if (argc < 1) return;
  const int32_t index = Arg_GetInt32(args, 0);
  const bool pretty = argc > 1 && Arg_GetBool(args, 1);
  // Taken before the existence check and held through the conversion, so the map cannot be
  // destroyed in between by another thread that uses the lock.
  MutexGuard guard(Ds_Mutex());
  if (g_DsMaps.Get(index) == nullptr) return;
  const ConversionState saved = g_state;
  g_state = ConversionState{};
  json_object* object = Json_DsMapToObject(index);
  g_state = saved;
  RValue_SetString(&result, json_object_to_json_string_ext(object, pretty ? JSON_C_TO_STRING_PRETTY : 0));
  json_object_put(object);
}

void F_JsonDecode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The result is a valid map reference with index -1 until a map has been built.
  Ds_MakeRef(&result, kRefDsMap, -1);
  json_object* wrapper = nullptr;
  if (argc > 0 && (args[0].kind & kKindWordMask) == kValueString && args[0].str != nullptr &&
      args[0].str->text != nullptr) {
    const char* text = args[0].str->text;
    // Text after the value means the whole is not JSON: it is kept as text.
    const ParseResult parsed = Parse(text);
    json_object* object = parsed.object;
    // Only a complete object becomes the map itself. Anything else is wrapped under the key
    // "default": "[1,2]" gives a map whose "default" is a list.
    if (parsed.complete && json_object_get_type(object) == json_type_object) {
      Ds_MakeRef(&result, kRefDsMap, Json_ObjectToDsMap(object));
      json_object_put(object);
      return;
    }
    wrapper = json_object_new_object();
    if (parsed.complete && object != nullptr) {
      // The wrapper takes over the object, so it is not released separately. A JSON null has no
      // object to add and goes to the other branch, which stores the text as it came.
      json_object_object_add(wrapper, "default", object);
    } else {
      json_object_put(object);
      json_object_object_add(wrapper, "default", json_object_new_string(text));
    }
  } else {
    wrapper = json_object_new_object();
    // An argument that is not a string is stored as its number, and a call without arguments
    // stores 0.
    json_object_object_add(wrapper, "default", json_object_new_double(argc > 0 ? Arg_GetReal(args, 0) : 0));
  }
  Ds_MakeRef(&result, kRefDsMap, Json_ObjectToDsMap(wrapper));
  json_object_put(wrapper);
}

void F_JsonStringify(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  if (argc < 1) {
    Error_Raise("json_stringify expects a parameter");
    return;
  }
  const bool pretty = argc > 1 && Arg_GetBool(args, 1);
  const ConversionState saved = g_state;
  g_state = ConversionState{};
  // Undefined means no filter; a function index becomes a method value.
  if (argc > 2 && (args[2].kind & kKindWordMask) != kValueUndefined) {
    g_state.filter = Arg_GetMethod(args, 2, self, other);
  }
  // The top value gets the empty key, which is how a filter can tell it from the members.
  json_object* object = Json_FromRValue("", &args[0]);
  g_state = saved;
  // A null object prints as "null", so values without a JSON form still give a text.
  RValue_CreateString(&result, json_object_to_json_string_ext(object, pretty ? JSON_C_TO_STRING_PRETTY : 0));
  json_object_put(object);
}

void F_JsonParse(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  if (argc < 1 || (args[0].kind & kKindWordMask) != kValueString) {
    Error_Raise("json_parse : expects a string argument");
    return;
  }
  const char* text = RValue_GetStringOrEmpty(&args[0]);
  const ConversionState saved = g_state;
  // Built in a local and installed only after the text has passed its checks, so the early returns
  // leave g_state as it was.
  ConversionState state;
  if (argc > 2) state.keepMarkers = Arg_GetBool(args, 2);
  if (argc > 1 && (args[1].kind & kKindWordMask) != kValueUndefined) {
    state.reviver = Arg_GetMethod(args, 1, self, other);
  }
  const ParseResult parsed = Parse(text);
  json_object* object = parsed.object;
  if (!parsed.ok) {
    Error_Raise("JSON parse error : %s", parsed.error.c_str());
    return;
  }
  if (!parsed.complete && !g_JsonAllowTrailingText) {
    json_object_put(object);
    Error_Raise("JSON parse error : %s", kTrailingError);
    return;
  }
  // Returns undefined without calling the reviver.
  if (object == nullptr) return;  // the JSON null
  g_state = state;
  Json_ToRValue(&result, "", object);
  g_state = saved;
  json_object_put(object);
}

namespace {
// Adapts the decoder to the one-argument hook; the -1 asks for a new map.
int32_t DecodeNewMap(const char* text) { return Json_DecodeToDsMap(text, -1); }
}  // namespace

void Json_RegisterBuiltins() {
  // The hooks are installed together with the built-ins, so code that depends on them needs this
  // call first.
  Json_SetValueConverter(Json_FromRValue);
  Ds_SetJsonHooks(Json_EncodeDsMap, DecodeNewMap);
  Function_Add("json_encode", F_JsonEncode, -1, 1);
  Function_Add("json_decode", F_JsonDecode, 1, 1);
  Function_Add("json_stringify", F_JsonStringify, -1, 1);
  Function_Add("json_parse", F_JsonParse, 1, 1);
}
