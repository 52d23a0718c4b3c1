// Marshalling of extension calls into native calls of the bound exports.
#include "runner/extension_call.h"

#include <utility>

#include "core/arg_getters.h"
#include "core/call.h"
#include "core/function_table.h"
#include "runner/extension.h"
#include "runner/error_report.h"
#include "runner/extension_loader.h"

namespace {

// Turns script values into C arguments, calls a bound export through a function pointer of
// matching type and stores what it returns. Calls by extension id are mapped to a bound index
// first and then share Extension_CallDllFunction with external_call. From there native exports
// receive the script values as they are, while the others go through Dispatch, which picks the
// prototype from the record. ExtensionCall_Install connects these routines to the runner and must
// run before calls can arrive through the hooks. This flag makes Dispatch return without entering
// the library, which leaves the result at 0.
bool g_callsDisabled = false;

// A call into a library's code: errors it raises through the runner's
// services are held until it has returned (see ErrorReport_BeginForeignCall),
// then raised here, in the runner's own frames.
class ForeignCall {
 public:
  ForeignCall() { ErrorReport_BeginForeignCall(); }
  // Runs the abandon path when the scope is left without Returned, for instance by an exception.
  ~ForeignCall() {
    if (!ended_) ErrorReport_AbandonForeignCall();
  }
  // A copy would end the same foreign call a second time.
  ForeignCall(const ForeignCall&) = delete;
  ForeignCall& operator=(const ForeignCall&) = delete;
  void Returned() {
    // Set first, because ending the call may raise a held error and leave this function; the
    // destructor must then not abandon a call that has ended.
    ended_ = true;
    ErrorReport_EndForeignCall();
  }

 private:
  bool ended_ = false;
};

// Mixed shapes: up to 4 arguments, each a double or a text. The recursion
// appends one argument per level, picking its C type from the declared kind
// at run time, so every combination of kinds has its own exact prototype.
template <typename R, typename... Acc>
R CallMixed(void* routine, int32_t argc, const int32_t* kinds, const double* d, const char* const* t, Acc... acc) {
  constexpr int32_t have = sizeof...(Acc);
  // Ends the recursion at compile time. With a run-time test alone the compiler would go on
  // instantiating ever longer argument lists.
  if constexpr (have >= 4) {
    return reinterpret_cast<R (*)(Acc...)>(routine)(acc...);
  } else {
    if (have == argc) return reinterpret_cast<R (*)(Acc...)>(routine)(acc...);
    // With argc 2 and the kinds text, number, the first level appends t[0], the second d[1], and
    // the third calls R(const char*, double).
    if (kinds[have] == kDllArgText) return CallMixed<R>(routine, argc, kinds, d, t, acc..., t[have]);
    return CallMixed<R>(routine, argc, kinds, d, t, acc..., d[have]);
  }
}

// All-number shapes of 5 to 16 arguments.
template <typename R, size_t... I>
R CallRealsN(void* routine, const double* d, std::index_sequence<I...>) {
  return reinterpret_cast<R (*)(decltype(I, 0.0)...)>(routine)(d[I]...);
}
template <typename R>
R CallReals(void* routine, int32_t argc, const double* d) {
  // Dispatch sends only counts above 4 here and its caller rejects those above 16, so default
  // means exactly 16.
  switch (argc) {
    case 5: return CallRealsN<R>(routine, d, std::make_index_sequence<5>{});
    case 6: return CallRealsN<R>(routine, d, std::make_index_sequence<6>{});
    case 7: return CallRealsN<R>(routine, d, std::make_index_sequence<7>{});
    case 8: return CallRealsN<R>(routine, d, std::make_index_sequence<8>{});
    case 9: return CallRealsN<R>(routine, d, std::make_index_sequence<9>{});
    case 10: return CallRealsN<R>(routine, d, std::make_index_sequence<10>{});
    case 11: return CallRealsN<R>(routine, d, std::make_index_sequence<11>{});
    case 12: return CallRealsN<R>(routine, d, std::make_index_sequence<12>{});
    case 13: return CallRealsN<R>(routine, d, std::make_index_sequence<13>{});
    case 14: return CallRealsN<R>(routine, d, std::make_index_sequence<14>{});
    case 15: return CallRealsN<R>(routine, d, std::make_index_sequence<15>{});
    default: return CallRealsN<R>(routine, d, std::make_index_sequence<16>{});
  }
}

// Plain and decorated kinds share the one C calling convention here.
void Dispatch(DLL_RFunction* record, int32_t argc, const double* d, const char* const* t, RValue* result) {
  if (g_callsDisabled) return;
  // The return type has to be chosen before the call, since it is part of the function pointer
  // type the export is called through.
  if (record->resultKind == kDllArgText) {
    const char* text = argc <= 4 ? CallMixed<const char*>(record->routine, argc, record->argKinds, d, t)
                                 : CallReals<const char*>(record->routine, argc, d);
    RValue_Free(result);
    RValue_CreateString(result, text);  // a null text gives a string without text
    result->flags = 0;
  } else {
    double value = argc <= 4 ? CallMixed<double>(record->routine, argc, record->argKinds, d, t)
                             : CallReals<double>(record->routine, argc, d);
    RValue_SetReal(result, value);
  }
}

int32_t FunctionKind(int32_t id) { return Extension_CallKind(id); }

bool CallHook(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args, RValue* result) {
  return Extension_CallFunction(self, other, id, argc, args, result);
}

int32_t FindFunction(const char* name) { return Extension_FindFunction(name); }

}  // namespace

void Extension_SetCallsDisabled(bool on) { g_callsDisabled = on; }

void Extension_CallDllFunction(CInstance* self, CInstance* other, int32_t index, int32_t argc, RValue* args,
                               RValue* result) {
  // Set before the checks, so an unknown index, an unloaded library or a wrong argument count all
  // give 0.
  RValue_SetReal(result, 0);
  DLL_RFunction* record = DLL_GetFunction(index);
  if (record == nullptr || record->module == nullptr) return;
  // A native export takes the script values and the result directly, so it gets neither the count
  // check nor the conversion below.
  if (record->callingKind == kDllCallNative) {
    using Native = void (*)(RValue&, CInstance*, CInstance*, int, RValue*);
    ForeignCall call;
    reinterpret_cast<Native>(record->routine)(*result, self, other, argc, args);
    call.Returned();
    return;
  }
  // The count must match exactly, because the prototype is built from it. The upper limit also
  // keeps the loop inside the two arrays of 16.
  if (argc != record->argCount || argc < 0 || argc > 16) return;
  // Each argument has a slot in both arrays, and the declared kind later picks one. For (3, "ab")
  // d is {3, 0} and t is {null, "ab"}; a value of the wrong type thus arrives as 0 or null.
  double d[16] = {};
  const char* t[16] = {};
  for (int32_t i = 0; i < argc; ++i) {
    RValue* v = &args[i];
    switch (RValue_GetKind(v)) {
      case kValueNumber:
      case kValueInt32:
      case kValueInt64:
      case kValueBool:
      case kValueRef:
        d[i] = Arg_GetReal(args, i);
        break;
      default:
        break;
    }
    if (RValue_GetKind(v) == kValuePtr) {
      // A pointer value is passed in the text slot as a bare address.
      t[i] = static_cast<const char*>(v->ptr);
    } else if (RValue_GetKind(v) == kValueString) {
      // Borrowed from the script string, so args must stay alive until the export has returned.
      t[i] = v->str != nullptr ? v->str->text : nullptr;
    }
  }
  ForeignCall call;
  Dispatch(record, argc, d, t, result);
  // Called explicitly rather than left to the destructor, as this is the step that raises the held
  // errors.
  call.Returned();
}

bool Extension_CallFunction(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args,
                            RValue* result) {
  // False tells the caller that the id is not a library function; the result is then left
  // untouched.
  if (Extension_CallKind(id) != kExtCallLibrary) return false;
  Extension_CallDllFunction(self, other, Extension_BoundIndex(id), argc, args, result);
  return true;
}

bool Extension_CallFunctionById(CInstance* self, CInstance* other, int32_t fullId, int32_t argc, RValue* args,
                                RValue* result) {
  // Scripts use ids from 500000 up: 500007 becomes record id 7.
  return Extension_CallFunction(self, other, fullId - kExtensionIdBase, argc, args, result);
}

void ExtensionCall_Install() {
  // Gives the loader and the function table pointers to the adapters above, which only forward to
  // the extension lookups and calls.
  Extension_SetCallHooks(ExtensionCallHooks{&FunctionKind, &CallHook});
  Function_SetExtensionLookup(&FindFunction);
}
