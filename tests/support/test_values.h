// Value makers and an error-message recorder shared by the test binaries: tests
// build their input values and read the messages the error path raised through
// these, so a table row stays one short line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/rvalue.h"

class QZObjectBase;
struct RefCountedArray;

namespace testvalues {

// A value of any kind word with a raw 64-bit payload (no reference taken).
inline RValue Kind(uint32_t kind, int64_t payload = 0) {
  RValue v{};
  v.i64 = payload;
  v.kind = kind;
  return v;
}
inline RValue Num(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}
inline RValue I32(int32_t i) {
  RValue v{};
  RValue_FromInt32(&v, i);
  return v;
}
inline RValue I64(int64_t i) { return Kind(kValueInt64, i); }
// A bool holds a double; any double may stand there (NaN included).
inline RValue Bool(double d) {
  RValue v = Kind(kValueBool);
  v.real = d;
  return v;
}
// A new string record with a count of 1: the caller releases it.
inline RValue Str(const char* text) {
  RValue v{};
  RValue_CreateString(&v, text);
  return v;
}
inline RValue Ptr(uintptr_t p) { return Kind(kValuePtr, static_cast<int64_t>(p)); }
inline RValue Ref(int32_t refKind, int32_t index) {
  return Kind(kValueRef, static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(refKind)) << 32) |
                                              static_cast<uint32_t>(index)));
}
inline RValue Obj(QZObjectBase* object) {
  RValue v = Kind(kValueStruct);
  v.obj = object;
  return v;
}
inline RValue Arr(RefCountedArray* array) {
  RValue v = Kind(kValueArray);
  v.arr = array;
  return v;
}
inline RValue Undef() { return Kind(kValueUndefined); }
inline RValue Unset() {
  RValue v{};
  RValue_MakeUnset(&v);
  return v;
}

// The messages Error_Raise reported while f ran, as the error observer saw them.
inline std::vector<std::string>*& RaisedSink() {
  static std::vector<std::string>* sink = nullptr;
  return sink;
}
template <typename F>
std::vector<std::string> RaisedDuring(F&& f) {
  std::vector<std::string> messages;
  RaisedSink() = &messages;
  Error_SetObserver([](const char* text) { RaisedSink()->emplace_back(text); });
  f();
  Error_SetObserver(nullptr);
  RaisedSink() = nullptr;
  return messages;
}

// Records the messages Error_Raise reports for as long as it lives.
class RaisedCapture {
 public:
  RaisedCapture() {
    RaisedSink() = &messages;
    Error_SetObserver([](const char* text) { RaisedSink()->emplace_back(text); });
  }
  ~RaisedCapture() {
    Error_SetObserver(nullptr);
    RaisedSink() = nullptr;
  }
  RaisedCapture(const RaisedCapture&) = delete;
  RaisedCapture& operator=(const RaisedCapture&) = delete;
  std::vector<std::string> messages;
};

}  // namespace testvalues
