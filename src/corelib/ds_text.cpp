// The hexadecimal text form of the ds containers: the stream, value records and
// each container's WriteText and ReadText.
#include "corelib/ds_text.h"

#include <algorithm>
#include <cstring>

#include "base/console.h"
#include "core/array.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_tables.h"

namespace {

// Versions: the hundreds name the kind, the last digit the record layout.
constexpr int32_t kVersionStack = 100;
constexpr int32_t kVersionQueue = 200;
constexpr int32_t kVersionList = 300;
constexpr int32_t kVersionMap = 400;
constexpr int32_t kVersionPriority = 500;
constexpr int32_t kVersionGrid = 600;
// Every record holds at least its kind integer.
constexpr int64_t kMinValueBytes = 4;

// Returns 0 to 15 for a digit of either case and -1 for anything else, the terminating zero
// included, so callers can test a character without checking for the end of the text first.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The read mode for a version of the given kind, or -1 when not accepted.
int32_t ModeFor(int32_t version, int32_t base, bool legacy) {
  // The base itself is refused: for lists 301, 302 and 303 pass, while 300 and 304 give -1.
  // Version 303 less base 300 gives 3, which is kDsReadCurrent, so the last digit must stay in
  // step with DsReadMode. A legacy read still needs a version in this range, although its digit is
  // then ignored. An empty text reads as version 0 and is refused here.
  if (version < base + 1 || version > base + 3) return -1;
  return legacy ? kDsReadLegacy : version - base;
}

// Owns the values read before they are stored, and frees them on any exit.
struct ValueList {
  std::vector<RValue> items;
  ~ValueList() {
    for (RValue& v : items) RValue_Free(&v);
  }
  // Callers check n with CanHold first, since the reserve would otherwise follow whatever count
  // the text claims. The slot is added before it is read, so a value that fails halfway is already
  // in items and the destructor frees it.
  bool ReadN(DsTextReader* in, int64_t n, int32_t mode) {
    items.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n && !in->failed; ++i) {
      items.emplace_back();
      DsText_ReadValue(&items.back(), in, mode);
    }
    return !in->failed;
  }
};

}  // namespace

// ============================================================ stream

bool DsTextWriter::Room(size_t n) {
  if (failed) return false;
  // The size is tested against the limit before the subtraction, because an unsigned difference
  // would wrap to a huge number. Setting failed makes later writes return at once, so the error is
  // raised once per writer.
  if (bytes.size() <= limit && n <= limit - bytes.size()) return true;
  failed = true;
  bytes.clear();
  bytes.shrink_to_fit();
  Error_Raise("ds text is too long: more than %llu bytes", static_cast<unsigned long long>(limit));
  return false;
}

void DsTextWriter::Int(int32_t v) {
  if (!Room(4)) return;
  // The lowest byte goes first, and the cast to unsigned keeps the shifts well defined for
  // negative values. A list version of 303 is 0x12F, which is written as 2F 01 00 00, so an empty
  // list becomes the text 2F01000000000000.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

void DsTextWriter::Int64(int64_t v) {
  if (!Room(8)) return;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

void DsTextWriter::Real(double v) {
  uint64_t bits;
  // The bit pattern is copied, not converted, so NaN, infinities and negative zero survive the
  // round trip through DsTextReader::Real.
  std::memcpy(&bits, &v, sizeof bits);
  Int64(static_cast<int64_t>(bits));
}

void DsTextWriter::String(const char* text, uint32_t length) {
  Int(static_cast<int32_t>(length));
  // An empty string is its length alone, with no terminator in either case. If the length did not
  // fit, Room sees the failed writer and refuses the bytes too.
  if (length > 0 && Room(length)) bytes.insert(bytes.end(), text, text + length);
}

std::string DsTextWriter::Hex() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // A failed writer gives the empty text here, so the WriteText methods need no check of their own
  // after writing.
  if (failed) return out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

DsTextReader::DsTextReader(const char* text) {
  if (text == nullptr) return;
  // Decoding ends at the first pair that is not two digits, and what came before is kept. A lone
  // last digit is dropped: 2F0 gives the single byte 2F.
  for (const char* p = text; p[0] != '\0' && p[1] != '\0'; p += 2) {
    const int hi = HexDigit(p[0]);
    const int lo = HexDigit(p[1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
}

bool DsTextReader::Take(void* out, size_t n) {
  // A read is whole or nothing. With three bytes left, Int gives 0 and moves to the end, so later
  // reads give 0 as well instead of picking up the leftover bytes. This does not set failed; only
  // the count checks and the kind and depth checks do that.
  if (Remaining() < n) {
    std::memset(out, 0, n);
    pos = bytes.size();
    return false;
  }
  std::memcpy(out, &bytes[pos], n);
  pos += n;
  return true;
}

int32_t DsTextReader::Int() {
  uint8_t b[4];
  Take(b, 4);
  // The top byte is shifted as unsigned, because a byte of 0x80 or more moved up 24 places does
  // not fit a signed int.
  return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

int64_t DsTextReader::Int64() {
  uint8_t b[8];
  Take(b, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

double DsTextReader::Real() {
  const uint64_t bits = static_cast<uint64_t>(Int64());
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string DsTextReader::String() {
  const int32_t n = Int();
  // A zero or negative length is the empty string and not a failure; only a length beyond the
  // remaining bytes refuses the text.
  if (n <= 0) return std::string();
  if (static_cast<size_t>(n) > Remaining()) {
    failed = true;
    pos = bytes.size();
    return std::string();
  }
  std::string s(reinterpret_cast<const char*>(&bytes[pos]), static_cast<size_t>(n));
  pos += static_cast<size_t>(n);
  return s;
}

bool DsTextReader::CanHold(int64_t n, int64_t minBytes) {
  // Dividing the remaining bytes avoids the overflow that multiplying n could cause. With 10 bytes
  // left and 4 per record, at most 2 records pass. This is only a lower bound on their size, so
  // larger records may still run out later. An earlier failure also makes the answer false.
  if (n < 0 || n > static_cast<int64_t>(Remaining()) / minBytes) failed = true;
  return !failed;
}

// ============================================================ value records

void DsText_WriteValue(DsTextWriter* out, const RValue* value) {
  const uint32_t kind = value->kind & kKindWordMask;
  if (kind == kValueArray && value->arr != nullptr) {
    // An array inside itself would be written without end (and one holding
    // itself twice doubles at every level): the cycle closes as undefined,
    // as does deeper nesting.
    const auto& open = out->open;
    // The test comes before the kind is written, so the record becomes a complete undefined one
    // and the reader stays in step. It looks only at arrays still being written: one array held in
    // two places side by side is written out twice and reads back as two separate arrays.
    if (open.size() >= static_cast<size_t>(kValueMaxNestingDepth) ||
        std::find(open.begin(), open.end(), value->arr) != open.end()) {
      out->Int(kValueUndefined);
      return;
    }
  }
  out->Int(static_cast<int32_t>(kind));
  switch (kind) {
    case kValueNumber:
    case kValueBool:
      out->Real(value->real);
      break;
    case kValueString: {
      const RefCountedString* s = value->str;
      if (s != nullptr && s->text != nullptr) {
        out->String(s->text, s->Length());
      } else {
        out->String(nullptr, 0);
      }
      break;
    }
    case kValueArray: {
      const RefCountedArray* a = value->arr;
      const int32_t n = a != nullptr ? a->length : 0;
      out->Int(n);
      // The array stays on the open list only while its elements are written. The loop ends early
      // when the writer fails, but control still reaches the pop, which keeps the pushes and pops
      // paired at every level.
      out->open.push_back(a);
      for (int32_t i = 0; i < n && !out->failed; ++i) DsText_WriteValue(out, &a->items[i]);
      out->open.pop_back();
      break;
    }
    case kValuePtr:
    case kValueInt64:
    case kValueRef:
      out->Int64(value->i64);
      break;
    case kValueInt32:
      out->Int(value->i32);
      break;
    case kValueUndefined:
      break;
    // The kind is already written and no payload follows. DsText_ReadValue likewise consumes
    // nothing after such a kind, so the next record starts where it expects.
    default:
      g_pDebugConsole->Output("Attempting to WriteValue for unsupported type %d\n", static_cast<int>(value->kind));
      break;
  }
}

namespace {

// Only a character pointer is handed on, not the length, so a zero byte inside the text marks its
// end.
void MakeString(RValue* v, const std::string& s) { RValue_CreateString(v, s.c_str()); }

// Reads n values into a new array value.
void ReadArray(RValue* value, DsTextReader* in, int64_t n, int32_t mode, int depth) {
  RefCountedArray* array = Array_Create();
  value->kind = kValueArray;
  value->flags = 0;
  // The value becomes an array before any element is read. If an element fails, the part already
  // stored belongs to the value and is released when its owner frees it.
  value->arr = array;
  for (int64_t i = 0; i < n && !in->failed; ++i) {
    RValue element{};
    DsText_ReadValue(&element, in, mode, depth + 1);
    Array_SetElementInPlace(value, &element, nullptr, static_cast<int32_t>(i));
    RValue_Free(&element);
  }
}

// Rows: each an integer length and that many values, each row a nested array.
void ReadRows(RValue* value, DsTextReader* in, int32_t rows, int32_t mode, int depth) {
  RefCountedArray* array = Array_Create();
  value->kind = kValueArray;
  value->flags = 0;
  value->arr = array;
  for (int32_t r = 0; r < rows && !in->failed; ++r) {
    const int32_t n = in->Int();
    // Row lengths come from the text as well, so each is checked against the bytes left at that
    // point. The elements of a row are read two levels below the outer value, which counts the row
    // itself towards the nesting limit.
    if (!in->CanHold(n, kMinValueBytes)) break;
    RValue row{};
    ReadArray(&row, in, n, mode, depth + 1);
    Array_SetElementInPlace(value, &row, nullptr, r);
    RValue_Free(&row);
  }
}

}  // namespace

void DsText_ReadValue(RValue* value, DsTextReader* in, int32_t mode, int depth) {
  // Every early return below leaves a valid value that the caller can free.
  RValue_MakeUndefined(value);
  // Arrays recurse through ReadArray and ReadRows with a growing depth, so this bounds the stack
  // used for a deeply nested text.
  if (depth >= kValueMaxNestingDepth) {
    in->failed = true;
    return;
  }
  const uint32_t kind = static_cast<uint32_t>(in->Int()) & kKindWordMask;
  if (kind > kValueKindLast) {
    in->failed = true;
    return;
  }
  if (mode == kDsReadLegacy) {
    // A legacy record holds both a real and a text whatever its kind, so both are read before
    // choosing; skipping one would misalign the next record. A kind other than number becomes a
    // string.
    const double real = in->Real();
    const std::string text = in->String();
    if (kind == kValueNumber) {
      // The old layout carries the number in the real; the text is empty then.
      RValue_FromReal(value, real);
    } else {
      MakeString(value, text);
    }
    return;
  }
  switch (kind) {
    case kValueNumber:
      RValue_FromReal(value, in->Real());
      return;
    case kValueString:
      MakeString(value, in->String());
      return;
    case kValueArray: {
      const int32_t n = in->Int();
      if (!in->CanHold(n, kMinValueBytes)) return;
      // The current layout is a flat list of n elements. The older two store n rows, each with its
      // own length. In version 2 a single row stands for a plain array: counts 1 and 3 give an
      // array of three elements, while 2 rows give an array of two arrays. Version 1 keeps even a
      // single row nested.
      if (mode == kDsReadCurrent) {
        ReadArray(value, in, n, mode, depth);
      } else if (mode == kDsReadV2 && n == 1) {
        const int32_t length = in->Int();
        if (!in->CanHold(length, kMinValueBytes)) return;
        ReadArray(value, in, length, mode, depth);
      } else {
        ReadRows(value, in, n, mode, depth);
      }
      return;
    }
    default:
      break;
  }
  if (mode == kDsReadV1) {
    // Older records carry no payload for the other kinds: a zero payload where
    // that is a valid value of the kind, undefined otherwise.
    if (kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool || kind == kValuePtr) {
      value->kind = kind;
    }
    return;
  }
  switch (kind) {
    case kValueBool:
      value->kind = kValueBool;
      // A bool travels as an eight-byte real, just as DsText_WriteValue stores it, so reading a
      // shorter payload would shift everything after it.
      value->real = in->Real();
      return;
    case kValuePtr:
    case kValueInt64:
    case kValueRef:
      value->kind = kind;
      value->i64 = in->Int64();
      return;
    case kValueInt32:
      RValue_FromInt32(value, in->Int());
      return;
    case kValueUndefined:
      return;
    default:
      g_pDebugConsole->Output("Attempting to ReadValue for unsupported type %d\n", static_cast<int>(kind));
      return;
  }
}

// ============================================================ containers

std::string CDS_List::WriteText() const {
  DsTextWriter out;
  out.Int(kVersionList + 3);
  out.Int(count);
  for (int32_t i = 0; i < count; ++i) DsText_WriteValue(&out, &items[i]);
  return out.Hex();
}

bool CDS_List::ReadText(const char* text, bool legacy) {
  DsTextReader in(text);
  const int32_t mode = ModeFor(in.Int(), kVersionList, legacy);
  if (mode < 0) return false;
  const int32_t n = in.Int();
  ValueList values;
  // All records are read into the temporary list before Clear, so a refused text leaves the list's
  // contents untouched. The same order is used in the stack, queue, priority and grid readers.
  if (!in.CanHold(n, kMinValueBytes) || !values.ReadN(&in, n, mode)) return false;
  Clear();
  if (capacity < n) {
    items = static_cast<RValue*>(MEM_REALLOC(items, sizeof(RValue) * static_cast<size_t>(n), true));
    capacity = n;
  }
  for (int32_t i = 0; i < n; ++i) Ds_Store(&items[i], &values.items[i], &proxy, kDsTypeList, this);
  count = n;
  return true;
}

std::string CDS_Stack::WriteText() const {
  DsTextWriter out;
  out.Int(kVersionStack + 3);
  out.Int(count);
  for (int32_t i = 0; i < count; ++i) DsText_WriteValue(&out, &items[i]);
  return out.Hex();
}

bool CDS_Stack::ReadText(const char* text, bool legacy) {
  DsTextReader in(text);
  const int32_t mode = ModeFor(in.Int(), kVersionStack, legacy);
  if (mode < 0) return false;
  const int32_t n = in.Int();
  ValueList values;
  if (!in.CanHold(n, kMinValueBytes) || !values.ReadN(&in, n, mode)) return false;
  Clear();
  // Values are written from index 0 upwards and pushed in that order, so the last one written ends
  // on top again.
  for (int32_t i = 0; i < n; ++i) Push(&values.items[i]);
  return true;
}

std::string CDS_Queue::WriteText() const {
  DsTextWriter out;
  out.Int(kVersionQueue + 3);
  out.Int(tail);
  out.Int(head);
  out.Int(capacity);
  // Every slot up to capacity is written, not just those between head and tail, because both are
  // stored as positions in the buffer and must mean the same after reading. The header order is
  // tail, head, capacity, and ReadText depends on it.
  for (int32_t i = 0; i < capacity; ++i) DsText_WriteValue(&out, &items[i]);
  return out.Hex();
}

bool CDS_Queue::ReadText(const char* text, bool legacy) {
  DsTextReader in(text);
  const int32_t mode = ModeFor(in.Int(), kVersionQueue, legacy);
  if (mode < 0) return false;
  const int32_t newTail = in.Int();
  const int32_t newHead = in.Int();
  const int32_t newCapacity = in.Int();
  // The chain also rules out negative numbers: head is at least 0 and the others are no smaller.
  // That makes the size computed from newCapacity below valid.
  if (!(0 <= newHead && newHead <= newTail && newTail <= newCapacity)) return false;
  ValueList values;
  if (!in.CanHold(newCapacity, kMinValueBytes) || !values.ReadN(&in, newCapacity, mode)) return false;
  Clear();
  items = static_cast<RValue*>(MEM_REALLOC(items, sizeof(RValue) * static_cast<size_t>(newCapacity), true));
  if (newCapacity > 0) std::memset(items, 0, sizeof(RValue) * static_cast<size_t>(newCapacity));
  capacity = newCapacity;
  for (int32_t i = 0; i < newCapacity; ++i) Ds_Store(&items[i], &values.items[i], &proxy, kDsTypeQueue, this);
  head = newHead;
  tail = newTail;
  return true;
}

std::string CDS_Priority::WriteText() const {
  DsTextWriter out;
  out.Int(kVersionPriority + 3);
  out.Int(count);
  // All priorities come first and then all values, not pairs; the reader fills two lists in that
  // order and joins them by index.
  for (int32_t i = 0; i < count; ++i) DsText_WriteValue(&out, &priorities[i]);
  for (int32_t i = 0; i < count; ++i) DsText_WriteValue(&out, &values[i]);
  return out.Hex();
}

bool CDS_Priority::ReadText(const char* text, bool legacy) {
  DsTextReader in(text);
  const int32_t mode = ModeFor(in.Int(), kVersionPriority, legacy);
  if (mode < 0) return false;
  const int32_t n = in.Int();
  ValueList prios, vals;
  // The count is widened before doubling, since twice a large 32-bit count would overflow. A
  // negative count stays negative and CanHold refuses it.
  if (!in.CanHold(static_cast<int64_t>(n) * 2, kMinValueBytes)) return false;
  if (!prios.ReadN(&in, n, mode) || !vals.ReadN(&in, n, mode)) return false;
  Clear();
  for (int32_t i = 0; i < n; ++i) Add(&vals.items[i], &prios.items[i]);
  return true;
}

std::string CDS_Grid::WriteText() const {
  DsTextWriter out;
  out.Int(kVersionGrid + 3);
  out.Int(width);
  out.Int(height);
  if (cells != nullptr) {
    for (int32_t x = 0; x < width; ++x) {
      // Cells go column by column. In a grid of height 3, cell (1, 0) is record 3, after (0, 0),
      // (0, 1) and (0, 2). ReadText walks x and y in the same order.
      for (int32_t y = 0; y < height; ++y) DsText_WriteValue(&out, Cell(x, y));
    }
  }
  return out.Hex();
}

bool CDS_Grid::ReadText(const char* text, bool legacy) {
  DsTextReader in(text);
  const int32_t mode = ModeFor(in.Int(), kVersionGrid, legacy);
  if (mode < 0) return false;
  const int32_t w = in.Int();
  const int32_t h = in.Int();
  if (w < 0 || h < 0) return false;
  // The product is taken in 64 bits: 65536 by 65536 would not fit 32 bits, and a wrapped count
  // could pass the check while the allocation used the real sizes.
  const int64_t n = w > 0 && h > 0 ? static_cast<int64_t>(w) * h : 0;
  ValueList values;
  if (!in.CanHold(n, kMinValueBytes) || !values.ReadN(&in, n, mode)) return false;
  Alloc(w, h);
  if (cells == nullptr) return true;
  int64_t k = 0;
  for (int32_t x = 0; x < w; ++x) {
    for (int32_t y = 0; y < h; ++y) Store(Cell(x, y), &values.items[static_cast<size_t>(k++)]);
  }
  return true;
}

std::string CDS_Map::WriteText() const {
  DsTextWriter out;
  out.Int(kVersionMap + 3);
  out.Int(entryCount);
  // Each entry gives two records, key then value, so the count in the header is half the number of
  // records that follow.
  for (DsMapNode* node = FirstNode(); node != nullptr; node = NextNode(node)) {
    DsText_WriteValue(&out, &node->entry.key);
    DsText_WriteValue(&out, &node->entry.value);
  }
  return out.Hex();
}

namespace {

// One hexadecimal field of the pair text, up to its separator (',' or ':').
// Returns the position after the separator, or null at the end of the text.
const char* ReadPairField(const char* p, std::string* bytes) {
  bytes->clear();
  while (*p != '\0' && *p != ',' && *p != ':') {
    const int hi = HexDigit(p[0]);
    // The second character is looked at only when the text has not ended. A separator is not a
    // digit, so in a field of odd length it is never taken as the low half of a pair.
    const int lo = p[1] != '\0' ? HexDigit(p[1]) : -1;
    if (hi >= 0 && lo >= 0) {
      bytes->push_back(static_cast<char>(hi * 16 + lo));
      p += 2;
    } else {
      ++p;  // a stray character or an odd digit: skipped
    }
  }
  if (*p == '\0') return nullptr;
  return p + 1;
}

void PairValue(RValue* v, const std::string& field, bool isString) {
  if (isString) {
    RValue_CreateString(v, field.c_str());
    return;
  }
  // Up to eight bytes, most significant first; missing low bytes are 0.
  uint64_t bits = 0;
  // This order is the reverse of the stream's. The field 3FF0 is two bytes, padded to
  // 3FF0000000000000, which is the double 1.0. Bytes past the eighth are ignored.
  for (size_t i = 0; i < 8; ++i) {
    bits <<= 8;
    if (i < field.size()) bits |= static_cast<uint8_t>(field[i]);
  }
  double d;
  std::memcpy(&d, &bits, sizeof d);
  RValue_FromReal(v, d);
}

}  // namespace

bool CDS_Map::ReadText(const char* text) {
  Clear();
  if (text == nullptr || text[0] == '\0' || text[1] == '\0') return false;
  // Two forms are accepted, and the second character tells them apart, since a colon can never be
  // a digit of the hexadecimal stream.
  if (text[1] == ':') {
    const char* p = text;
    std::string keyField, valueField;
    while (p != nullptr && *p != '\0') {
      const int type = static_cast<unsigned char>(p[0]);
      if (p[1] != ':') break;
      p = ReadPairField(p + 2, &keyField);
      // A text that ends inside the key drops that pair. One that ends inside the value still
      // stores it, and the null position then ends the loop.
      if (p == nullptr) break;
      p = ReadPairField(p, &valueField);
      RValue key{}, value{};
      // Bit 0 of the type character marks a string key and bit 1 a string value, so the characters
      // 0 to 3 cover the four combinations. In 1:61,3FF0: the key is the string a and the value is
      // the number 1.
      PairValue(&key, keyField, (type & 1) != 0);
      PairValue(&value, valueField, (type & 2) != 0);
      Insert(KeyHash(&key), &key, &value);
      RValue_Free(&key);
      RValue_Free(&value);
    }
    return true;
  }
  DsTextReader in(text);
  const int32_t mode = ModeFor(in.Int(), kVersionMap, false);
  if (mode < 0) return false;
  const int32_t n = in.Int();
  ValueList pairs;
  if (!in.CanHold(static_cast<int64_t>(n) * 2, kMinValueBytes) ||
      !pairs.ReadN(&in, static_cast<int64_t>(n) * 2, mode)) {
    return false;
  }
  // Records 2i and 2i + 1 are the key and value of entry i, matching the order in WriteText.
  for (int32_t i = 0; i < n; ++i) Add(&pairs.items[2 * i], &pairs.items[2 * i + 1]);
  return true;
}
