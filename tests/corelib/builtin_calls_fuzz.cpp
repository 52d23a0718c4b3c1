// Calls the core library's built-ins with argument lists decoded from the
// input: each call names a built-in and a handful of values of every kind
// (edge numbers, int64s, raw text with invalid UTF-8, arrays that hold
// themselves, structs, undefined, pointers, method values that resize the array
// being walked, references). Ids that a call hands back are fed to later calls,
// so destroyed containers and deleted buffers get used again. Nothing may
// crash, read out of bounds or leak.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"
#include "core/variable_names.h"
#include "corelib/array_builtins.h"
#include "corelib/buffer_table.h"
#include "corelib/date_builtins.h"
#include "corelib/ds_tables.h"
#include "corelib/math_builtins.h"
#include "corelib/method_builtins.h"
#include "corelib/string_builtins.h"
#include "corelib/type_builtins.h"
#include "corelib/variable_builtins.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Done() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint64_t Bytes(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | Byte();
    return v;
  }
};

// The built-ins a call may name: everything the core library registers except
// those that touch files or the outside world.
std::vector<int32_t> g_callable;
// The variable that pointer arguments point at.
RValue g_variable{};
// The array a method callback resizes (the last array argument made).
RValue* g_walked = nullptr;

bool Skipped(const char* name) {
  // The compiled code's own element routines hand out pointers into arrays
  // that only compiled code may hold.
  if (std::strncmp(name, "@@", 2) == 0) return true;
  static const char* const kParts[] = {"save", "load", "file", "async", "surface", "secure", "game_end",
                                       "get_timer", "current_time"};
  for (const char* part : kParts)
    if (std::strstr(name, part) != nullptr) return true;
  return false;
}

// A callback that grows or empties the array being walked and answers with its
// first argument.
void Resizer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (g_walked != nullptr && (g_walked->kind & kKindWordMask) == kValueArray && g_walked->arr != nullptr) {
    const int32_t length = g_walked->arr->length;
    if (length > 3) {
      Array_Resize(g_walked->arr, 0);
    } else {
      RValue filler{};
      filler.kind = kValueUndefined;
      for (int i = 0; i < 8; ++i) Array_SetElementInPlace(g_walked, &filler, nullptr, g_walked->arr->length);
    }
  }
  if (argc > 0) RValue_Assign(&result, &args[0]);
}

void Setup() {
  static DummyConsole quiet;
  g_pReleaseConsole = &quiet;
  g_pDebugConsole = &quiet;
  MemoryManager::Init();
  Error_SetSuppressed(true);
  GC_SetHeadless(false);
  GC_SetEnabled(true);
  GC_SetMultithreaded(false);
  GC_Reset();
  Variable_InitTables(0, 0, 0);
  Variable_BuiltIn_Init();
  GC_SetAllocGeneration(kGCOldestGeneration);
  QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
  GC_InitRoots(global);
  GC_SetAllocGeneration(0);
  ObjectRuntime_Install();
  Method_InstallHooks();
  Function_FreeTable();
  Math_RegisterBuiltins();
  Type_RegisterBuiltins();
  String_RegisterBuiltins();
  Array_RegisterBuiltins();
  DS_RegisterBuiltins();
  Buffer_RegisterBuiltins();
  Date_RegisterBuiltins();
  Variable_RegisterBuiltins();
  MethodBuiltins_RegisterBuiltins();
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i)
    if (!Skipped(g_BuiltinFunctions[i].name)) g_callable.push_back(i);
}

double EdgeNumber(uint8_t pick) {
  static const double kEdges[] = {0.0, -0.0, 1.0, -1.0, 2.0, 3.0, 0.5, -0.5, 7.0, 16.0, 255.0, 256.0, 65536.0,
                                  2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0, 4294967296.0,
                                  9.2233720368547758e18, -9.2233720368547758e18, 1e300, -1e300, 1e-300,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), 1e9, 100000.0, 4.0, 8.0, 10.0, 1e6};
  constexpr size_t kCount = sizeof(kEdges) / sizeof(kEdges[0]);
  return kEdges[pick % kCount];
}

RValue MakeValue(Reader& in, const std::vector<RValue>& earlier, int depth) {
  RValue v{};
  v.kind = kValueUndefined;
  const uint8_t kind = in.Byte();
  switch (kind % 16) {
    case 0: case 1: case 2:
      RValue_FromReal(&v, EdgeNumber(in.Byte()));
      break;
    case 3:
      RValue_FromReal(&v, static_cast<double>(static_cast<int8_t>(in.Byte())));
      break;
    case 4:
      v.i64 = static_cast<int64_t>(in.Bytes(8));
      v.kind = kValueInt64;
      break;
    case 5: {
      const size_t length = in.Byte() % 24;
      std::string text;
      for (size_t i = 0; i < length && !in.Done(); ++i) text.push_back(static_cast<char>(in.Byte()));
      v.str = RefCountedString::NewCopy(text.data(), text.size());
      v.kind = kValueString;
      break;
    }
    case 6: case 7: {
      RefCountedArray* array = Array_Create();
      v.kind = kValueArray;
      v.arr = array;
      const int32_t count = in.Byte() % 6;
      for (int32_t i = 0; i < count; ++i) {
        RValue element = depth < 3 ? MakeValue(in, earlier, depth + 1) : RValue{};
        Array_SetElement(&v, &element, nullptr, i);
        RValue_Free(&element);
      }
      if (kind & 0x80) Array_SetElement(&v, &v, nullptr, count);  // holds itself
      break;
    }
    case 8: {
      RValue_NewStruct(&v);
      Struct_InitGeneric(&v);
      break;
    }
    case 9:
      // Compiled code hands the element built-ins a pointer to the variable
      // holding the array, and they follow it: only null or a real variable
      // can stand here.
      v.ptr = (in.Byte() & 1) != 0 ? &g_variable : nullptr;
      v.kind = kValuePtr;
      break;
    case 10: {
      RValue_NewMethodObject(&v);
      static_cast<CScriptRef*>(v.obj)->builtinRoutine = Resizer;
      break;
    }
    case 11:
      v.real = EdgeNumber(in.Byte());
      v.kind = kValueBool;
      break;
    case 12:
    case 13:
      // A value an earlier call returned (ids, buffers, arrays).
      if (!earlier.empty()) RValue_CopyConstruct(&v, &earlier[in.Byte() % earlier.size()]);
      break;
    case 14:
      v.i64 = static_cast<int64_t>((static_cast<uint64_t>(in.Byte() % 8) << 32) | in.Byte());
      v.kind = kValueRef;
      break;
    default:
      break;  // undefined
  }
  return v;
}

}  // namespace

// A script may ask for any size: past a quarter gigabyte the allocator answers
// null, as a machine out of memory would, so the refusal paths run instead of
// the fuzzer's memory limit ending the run.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), g_variable.kind = kValueUndefined, true);
  (void)ready;
  Reader in{data, size};
  std::vector<RValue> results;
  for (int call = 0; call < 12 && !in.Done(); ++call) {
    const int32_t id = g_callable[in.Bytes(2) % g_callable.size()];
    const int32_t argc = in.Byte() % 6;
    std::vector<RValue> args;
    g_walked = nullptr;
    for (int32_t i = 0; i < argc; ++i) args.push_back(MakeValue(in, results, 0));
    RValue result{};
    result.kind = kValueUndefined;
    BuiltinFunction* entry = &g_BuiltinFunctions[id];
    // The block is padded as the call paths pad it: to the registered count,
    // or to a floor of undefined values for routines taking any number.
    const int32_t registered = entry->argumentCount;
    const int32_t count = std::max(argc, registered);
    const int32_t block = std::max(count, registered < 0 ? kBuiltinArgumentFloor : registered);
    while (static_cast<int32_t>(args.size()) < block) {
      RValue none{};
      none.kind = kValueUndefined;
      args.push_back(none);
    }
    for (RValue& a : args)
      if ((a.kind & kKindWordMask) == kValueArray) g_walked = &a;
    g_pCurrentBuiltin = entry;
    entry->routine(result, nullptr, nullptr, count, args.data());
    g_pCurrentBuiltin = nullptr;
    g_walked = nullptr;
    for (RValue& a : args) RValue_Free(&a);
    results.push_back(result);
  }
  for (RValue& r : results) RValue_Free(&r);
  RValue_Free(&g_variable);
  g_variable.kind = kValueUndefined;
  Ds_FreeAll();
  Buffer_FreeAll();
  GC_Update(kGCOldestGeneration);
  return 0;
}
