// Feeds arbitrary bytes (invalid UTF-8 included) to the string built-ins that
// walk, search, cut and format text, with small position and count arguments
// taken from the input. No call may read outside its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "corelib/string_builtins.h"
#include "corelib/utf8.h"

namespace {

RValue Text(const std::string& s) {
  RValue v{};
  v.str = RefCountedString::NewCopy(s.data(), s.size());
  v.kind = kValueString;
  return v;
}

RValue Number(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

using Routine = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

void Run(Routine routine, std::vector<RValue> args) {
  RValue result{};
  result.kind = kValueUndefined;
  routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  // No collector runs here: an array result's holder is ended at once.
  GCArrayThing* holder = result.kind == kValueArray && result.arr != nullptr ? result.arr->owner : nullptr;
  RValue_Free(&result);
  delete holder;
  for (RValue& a : args) RValue_Free(&a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  // The pools serve the many small records, as in the running game.
  static bool pools = (MemoryManager::Init(), true);
  (void)pools;
  g_pReleaseConsole = &quiet;
  g_pDebugConsole = &quiet;
  Error_SetSuppressed(true);
  if (size < 2) return 0;
  const int8_t a = static_cast<int8_t>(data[0]);
  const int8_t b = static_cast<int8_t>(data[1]);
  // The rest splits at its first 0xFF byte into a text and a second text.
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  rest = rest.c_str();  // script text ends at its first NUL
  const size_t cut = rest.find('\xFF');
  const std::string text = cut == std::string::npos ? rest : rest.substr(0, cut);
  const std::string other = cut == std::string::npos ? std::string("{0}") : rest.substr(cut + 1);

  Utf8_Length(text.c_str());
  Utf8_CompareNoCase(text.c_str(), other.c_str());
  Utf8_CompareN(text.c_str(), other.c_str(), a);
  Run(F_StringLength, {Text(text)});
  Run(F_StringPosExt, {Text(other), Text(text), Number(a)});
  Run(F_StringLastPosExt, {Text(other), Text(text), Number(a)});
  Run(F_StringCount, {Text(other), Text(text)});
  Run(F_StringCopy, {Text(text), Number(a), Number(b)});
  Run(F_StringCharAt, {Text(text), Number(a)});
  Run(F_StringOrdAt, {Text(text), Number(a)});
  Run(F_StringDelete, {Text(text), Number(a), Number(b)});
  Run(F_StringInsert, {Text(other), Text(text), Number(a)});
  Run(F_StringLower, {Text(text)});
  Run(F_StringUpper, {Text(text)});
  Run(F_StringTrim, {Text(text)});
  Run(F_StringHashToNewline, {Text(text)});
  Run(F_StringReplaceAll, {Text(text), Text(other), Text(text)});
  Run(F_StringSplit, {Text(text), Text(other)});
  Run(F_String, {Text(text), Text(other), Number(a)});
  Run(F_StringNoEscapes, {Text(other), Text(text)});
  Run(F_StringFormat, {Number(a * 1e10), Number(a), Number(b)});
  return 0;
}
