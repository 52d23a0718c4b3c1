// Result and argument helpers of the core library's built-ins.
#include "corelib/builtin_values.h"

#include <algorithm>
#include <cstring>

#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/value_text.h"

namespace {

// Built-ins hand out the empty text and single ASCII characters by the million
// (string_char_at, chr, string_copy of one character). Text is never changed
// once shared, so each such result shares one record of static text that the
// table itself keeps a reference to: it is never freed.
RefCountedString* SharedShortText(const char* p, size_t n) {
  static RefCountedString* const table = [] {
    static char text[128][2];
    auto* records = new RefCountedString[128];
    for (int c = 0; c < 128; ++c) {
      text[c][0] = static_cast<char>(c);
      records[c].text = text[c];
      records[c].length = (c == 0 ? 0u : 1u) | RefCountedString::kStaticBit;
      records[c].refCount.store(1, std::memory_order_relaxed);
    }
    return records;
  }();
  if (n > 1) return nullptr;
  const auto c = n == 0 ? uint8_t{0} : static_cast<uint8_t>(p[0]);
  // A NUL byte of length 1 keeps its own record: its length differs from "".
  if (c >= 0x80 || (n == 1 && c == 0)) return nullptr;
  table[c].AddRef();
  return &table[c];
}

// Counters and indices become text by the million (keys built as "cell" +
// string(i)): the text of each whole number from 0 up to this is made once,
// on its first use, and then shared as the short texts are. Enough for the
// indices of most tables, small enough to stay a few pages.
constexpr int32_t kSharedWholeNumbers = 1024;
// Digits of the largest of them, and the NUL.
constexpr size_t kSharedWholeNumberBytes = 5;

// The shared record of the text of d, or null when d is no whole number
// below kSharedWholeNumbers (-0 counts as 0, whose text it has). The records
// are all made on the first use, once whichever thread comes first.
RefCountedString* SharedWholeNumberText(double d) {
  if (!(d >= 0 && d < kSharedWholeNumbers)) return nullptr;
  const auto whole = static_cast<int32_t>(d);
  if (whole != d) return nullptr;
  static char texts[kSharedWholeNumbers][kSharedWholeNumberBytes] = {};
  static RefCountedString* const* const records = [] {
    static RefCountedString* made[kSharedWholeNumbers] = {};
    for (int32_t k = 0; k < kSharedWholeNumbers; ++k) {
      char digits[kValueNumberTextBytes];
      const size_t n = Value_NumberText(static_cast<double>(k), digits);
      std::memcpy(texts[k], digits, n);
      made[k] = new RefCountedString();
      made[k]->text = texts[k];
      made[k]->length = static_cast<uint32_t>(n) | RefCountedString::kStaticBit;
      made[k]->refCount.store(1, std::memory_order_relaxed);  // the table's own
    }
    return made;
  }();
  RefCountedString* record = records[whole];
  record->AddRef();
  return record;
}

}  // namespace

void Result_SetNumberText(RValue& result, double d) {
  if (RefCountedString* shared = SharedWholeNumberText(d)) {
    RValue_Free(&result);
    result.str = shared;
    result.flags = 0;
    result.kind = kValueString;
    return;
  }
  char text[kValueNumberTextBytes];
  Result_SetText(result, text, Value_NumberText(d, text));
}

void Result_SetText(RValue& result, const char* p, size_t n) {
  if (p == nullptr) {
    p = "";
    n = 0;
  }
  RefCountedString* shared = SharedShortText(p, n);
  RValue_Free(&result);
  result.str = shared != nullptr ? shared : RefCountedString::NewCopy(p, n);
  result.flags = 0;
  result.kind = kValueString;
}

void Result_SetText(RValue& result, const std::string& text) { Result_SetText(result, text.data(), text.size()); }

RefCountedArray* Result_NewArray(RValue& result, int32_t n) {
  RefCountedArray* array = Array_Create();
  array->ownerToken = g_ArrayOwnerToken;
  if (n > 0) {
    array->items = static_cast<RValue*>(MEM_ALLOC(static_cast<size_t>(n) * sizeof(RValue), true));
    if (array->items != nullptr) array->length = array->capacity = n;
  }
  RValue_Free(&result);
  result.arr = array;
  result.flags = 0;
  result.kind = kValueArray;
  return array;
}

void Array_Truncate(RefCountedArray* array, int32_t n) {
  if (array == nullptr || n < 0 || n >= array->length) return;
  for (int32_t i = n; i < array->length; ++i) {
    RValue_FreeIfCounted(&array->items[i]);
    RValue_FromReal(&array->items[i], 0.0);
    array->items[i].flags = 0;
  }
  array->length = n;
}

std::string Value_Text(const RValue* value) {
  const char* text = nullptr;
  size_t length = 0;
  if (Value_StringView(value, &text, &length)) return std::string(text, length);
  TextBuilder builder;
  RValue_AppendText(value, &builder);
  return std::string(builder.Text(), static_cast<size_t>(builder.length));
}

bool Value_StringView(const RValue* value, const char** text, size_t* length) {
  if (value->kind != kValueString) return false;
  if (value->str == nullptr || value->str->text == nullptr) {
    *text = String_Empty;
    *length = 0;
  } else {
    *text = value->str->text;
    *length = value->str->Length();
  }
  return true;
}

QZObjectBase* Value_Object(const RValue* value) {
  return value->kind == kValueStruct ? value->obj : nullptr;
}

RefCountedArray* Value_Array(const RValue* value) {
  return (value->kind & kKindWordMask) == kValueArray ? value->arr : nullptr;
}

GCContextScope::GCContextScope(QZObjectBase* container) : m_pushed(container != nullptr) {
  if (m_pushed) GC_PushContext(container);
}

GCContextScope::~GCContextScope() {
  if (m_pushed) GC_PopContexts(1);
}

bool OffsetRange_Resolve(int64_t length, double offset, double count, OffsetRange* out) {
  *out = OffsetRange{};
  const double L = static_cast<double>(length);
  if (offset != 0 && (offset < -L || offset >= L || offset != offset)) return false;
  if (length == 0) return true;
  double s = offset >= 0 ? std::min(offset, L - 1) : std::max(offset + L, 0.0);
  out->start = static_cast<int64_t>(s);
  if (count != count) count = 0;
  if (count >= 0) {
    out->direction = 1;
    out->count = static_cast<int64_t>(std::min(count, L - static_cast<double>(out->start)));
  } else {
    out->direction = -1;
    out->count = static_cast<int64_t>(std::min(-count, static_cast<double>(out->start) + 1));
  }
  return true;
}
