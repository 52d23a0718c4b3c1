// Type tests, conversions, naming and handle parsing.
#include "corelib/type_builtins.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_access.h"
#include "corelib/builtin_values.h"
#include "corelib/string_builtins.h"

namespace {

// Shared by Handle_IsValid and Handle_Parse, and replaced as a whole by Handle_SetHooks. Its
// entries start out null, so each use tests its pointer before calling; an absent hook gives a
// fallback such as a count of 0 or a last id of -1.
HandleHooks g_handleHooks;

// Top byte groups of reference kinds.
constexpr int32_t kRefGroupMask = static_cast<int32_t>(0xFF000000u);
// Compared after masking with kRefGroupMask. Handle_IsValid also subtracts it to get the number it
// hands to the asset name hook: kind 0x01000005 is asked for as 5.
constexpr int32_t kRefGroupAsset = 0x01000000;
constexpr int32_t kRefGroupDs = 0x02000000;
// The instance index that means "no instance".
constexpr int32_t kNoInstance = -4;
// The class-name prefixes that instanceof takes off or replaces.
constexpr char kScriptPrefix[] = "vdk_Script_";
constexpr char kStructPrefix[] = "___struct___";

void SetBool(RValue& result, bool b) { RValue_SetBool(&result, b); }

// The whole kind word is compared: flag bits in the top byte do not match.
template <uint32_t Kind>
void IsExactKind(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, argc > 0 && args[0].kind == Kind);
}

void IsNumeric(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Unlike IsExactKind, the flag bits are masked off first. A call without arguments counts as
  // undefined and so gives false, while booleans and references count as numeric.
  const uint32_t k = argc > 0 ? args[0].kind & kKindWordMask : kValueUndefined;
  SetBool(result, k == kValueNumber || k == kValueInt32 || k == kValueInt64 || k == kValueBool || k == kValueRef);
}

void IsHandle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, argc > 0 && (args[0].kind & kKindWordMask) == kValueRef);
}

void IsStruct(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Only instances are ruled out by object kind, so a method or a weak reference held in a struct
  // value passes too.
  SetBool(result, argc > 0 && args[0].kind == kValueStruct && args[0].obj != nullptr &&
                      args[0].obj->kind != kObjKindInstance);
}

void IsMethod(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, argc > 0 && args[0].kind == kValueStruct && args[0].obj != nullptr &&
                      args[0].obj->kind == kObjKindMethod);
}

void IsCallable(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, argc > 0 && Method_IsCallable(&args[0]));
}

double QuietReal(const RValue* value) {
  // The scope must stay alive across the conversion, so that testing a value that does not convert
  // answers the script instead of raising an error.
  ErrorSuppressScope quiet;
  return RValue_ToReal(value);
}

void IsNan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) {
    SetBool(result, true);
    return;
  }
  const RValue* v = &args[0];
  // Strings are judged by whether they parse as a number, and kinds without a numeric reading are
  // NaN outright. Everything else is converted and tested. The kind word is compared unmasked, so
  // a kind carrying flag bits goes to the default case.
  switch (v->kind) {
    case kValueString:
      if (v->str != nullptr && v->str->text != nullptr) {
        double d = 0;
        SetBool(result, !String_ParseNumber(v->str->text, &d));
      } else {
        SetBool(result, true);
      }
      return;
    case kValueArray:
    case kValueUndefined:
    case kValueStruct:
      SetBool(result, true);
      return;
    default:
      SetBool(result, std::isnan(QuietReal(v)));
  }
}

void IsInfinity(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetBool(result, argc > 0 && std::isinf(QuietReal(&args[0])));
}

void Real(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Without an argument the result stays as the caller prepared it; Bool, Int64, Ptr and Typeof do
  // the same.
  if (argc < 1) return;
  if (args[0].kind == kValueNumber) RValue_SetReal(&result, args[0].real);
  else RValue_SetReal(&result, RValue_ToReal(&args[0]));
}

void Bool(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc > 0) SetBool(result, RValue_ToBool(&args[0]));
}

void Int64(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc > 0) RValue_SetInt64(&result, RValue_ToInt64(&args[0]));
}

void Ptr(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  // The pointer is read before the old result is released, so the argument is still intact at this
  // point even if both share storage.
  void* p = RValue_ToPtr(&args[0]);
  RValue_Free(&result);
  result.ptr = p;
  result.flags = 0;
  result.kind = kValuePtr;
}

void Typeof(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  // Masked so that an unset value is recognised whatever flag bits it carries. The return after
  // the error leaves the result unwritten.
  if ((args[0].kind & kKindWordMask) == kValueUnset) {
    Error_Raise("typeof : argument is unset");
    return;
  }
  const char* name = RValue_KindName(&args[0]);
  Result_SetText(result, name, std::strlen(name));
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The name instanceof gives for a struct's class name.
const char* StructClassName(const QZObjectBase* object) {
  // The prototype's class name wins, and the object's own name is used only when the prototype is
  // missing or unnamed.
  const char* name = object->prototype != nullptr && object->prototype->className != nullptr
                         ? object->prototype->className
                         : object->className;
  if (name == nullptr) return object == GC_GetGlobalStruct() ? "global" : "<unknown>";
  // sizeof counts the terminating zero, hence the -1: the prefix is 11 characters, so
  // "vdk_Script_Foo" gives "Foo". The returned pointer lies inside the object's own name and is
  // not a copy.
  if (StartsWith(name, kScriptPrefix)) return name + sizeof(kScriptPrefix) - 1;
  if (StartsWith(name, kStructPrefix)) return "struct";
  return name;
}

// The caller must have checked that the kind is kObjKindInstance, since the cast itself checks
// nothing. Null comes back when no name hook is installed, and IsInstanceof treats that as no
// match.
const char* InstanceObjectName(const QZObjectBase* object) {
  const CInstance* instance = static_cast<const CInstance*>(object);
  const VariableAccessHooks& hooks = Variable_GetAccessHooks();
  return hooks.objectName != nullptr ? hooks.objectName(instance->object_index) : nullptr;
}

void Instanceof(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc != 1) {
    Error_Raise("too many arguments to instanceof");
    return;
  }
  const QZObjectBase* object = Value_Object(&args[0]);
  if (object == nullptr) return;
  const char* name = nullptr;
  switch (object->kind) {
    case kObjKindStruct:
      name = StructClassName(object);
      break;
    case kObjKindInstance:
      // Every instance gets this one word here, whereas is_instanceof compares the instance's
      // object name.
      name = "instance";
      break;
    case kObjKindPropertyPair:
      name = "accessor";
      break;
    case kObjKindMethod:
      name = "function";
      break;
    case kObjKindWeakRef:
      name = "weakref";
      break;
    default:
      return;
  }
  Result_SetText(result, name, std::strlen(name));
}

// The script name a constructor argument names, or null.
const char* ConstructorName(const RValue* constructor) {
  if (constructor->kind == kValueStruct) {
    const CScriptRef* method = Method_FromValue(constructor);
    if (method == nullptr) return nullptr;
    const CScript* script = method->script;
    // A method value may carry only a compiled function, in which case the script is looked up
    // from it.
    if (script == nullptr && method->compiledFunction != nullptr) script = Script_FindByFunction(method->compiledFunction);
    return script != nullptr ? script->name : nullptr;
  }
  RValue args[1] = {*constructor};
  const int32_t f = Arg_GetInt32(args, 0);
  // Tested before masking, because the low 24 bits of -1 would read as the id 0xFFFFFF.
  if (f == -1) return nullptr;
  // The low 24 bits hold the id, and bit 0x1000000 is a separate mark examined below. Ids under
  // the built-in count name built-ins, with or without that mark.
  const int32_t e = f & 0xFFFFFF;
  if (e < g_BuiltinFunctionCount) return g_BuiltinFunctions[e].name;
  if ((f & 0x1000000) != 0) return nullptr;
  // Ids below kFunctionIdScriptBase are code indices; from there on they are script indices offset
  // by the base, so base + 3 means script 3.
  const CScript* script =
      e < kFunctionIdScriptBase ? Script_FindByCodeIndex(e) : Script_Get(e - kFunctionIdScriptBase);
  return script != nullptr ? script->name : nullptr;
}

void IsInstanceof(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Set first so that each early return below leaves a definite false.
  SetBool(result, false);
  if (argc < 2) return;
  const char* wanted = ConstructorName(&args[1]);
  const QZObjectBase* object = Value_Object(&args[0]);
  if (wanted == nullptr || object == nullptr) return;
  auto same = [&](const char* name) { return name != nullptr && std::strcmp(name, wanted) == 0; };
  switch (object->kind) {
    case kObjKindStruct: {
      int32_t guard = 0;
      // The walk starts at the prototype, so the object's own class name is not compared. Names
      // are matched whole, without the prefix handling of StructClassName. The guard ends the loop
      // after 100000 steps should the chain form a cycle.
      for (const QZObjectBase* p = object->prototype; p != nullptr && guard < 100000; p = p->prototype, ++guard) {
        if (same(p->className)) {
          SetBool(result, true);
          return;
        }
      }
      return;
    }
    case kObjKindInstance:
      SetBool(result, same(InstanceObjectName(object)));
      return;
    case kObjKindPropertyPair:
      SetBool(result, same("accessor"));
      return;
    case kObjKindMethod:
      SetBool(result, same("function"));
      return;
    case kObjKindWeakRef:
      SetBool(result, same("weakref"));
      return;
    default:
      return;
  }
}

void HandleParse(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1) return;
  Handle_Parse(Arg_GetString(args, 0), &result);
}

int32_t DsTypeOf(int32_t refKind) {
  switch (refKind) {
    case kRefDsMap: return kDsTypeMap;
    case kRefDsList: return kDsTypeList;
    case kRefDsStack: return kDsTypeStack;
    case kRefDsQueue: return kDsTypeQueue;
    case kRefDsGrid: return kDsTypeGrid;
    case kRefDsPriority: return kDsTypePriority;
    default: return 0;
  }
}

}  // namespace

void Handle_SetHooks(const HandleHooks& hooks) { g_handleHooks = hooks; }
HandleHooks Handle_GetHooks() { return g_handleHooks; }

bool Handle_IsValid(int32_t refKind, int32_t index) {
  const int32_t group = refKind & kRefGroupMask;
  if (group == kRefGroupAsset) {
    // An asset index is valid exactly when the hook can give a name for it.
    return g_AssetNameHook != nullptr && g_AssetNameHook(index, refKind - kRefGroupAsset) != nullptr;
  }
  if (group == kRefGroupDs) {
    return g_handleHooks.dsExists != nullptr && g_handleHooks.dsExists(index, DsTypeOf(refKind));
  }
  switch (refKind) {
    case kRefInstance: {
      // Accepted ahead of the range test, which would otherwise have to admit this negative index.
      if (index == kNoInstance) return true;
      const int32_t last = g_handleHooks.instanceLastId != nullptr ? g_handleHooks.instanceLastId() : -1;
      return index >= kTargetFirstInstanceId && index <= last;
    }
    case kRefDbgRef:
    case kRefParticleSystemInstance:
    case kRefParticleType:
    case kRefBuffer:
    case kRefVertexBuffer:
    case kRefVertexFormat:
    case kRefSurface: {
      // A negative index names nothing, whatever the table's size.
      const int32_t count = g_handleHooks.tableCount != nullptr ? g_handleHooks.tableCount(refKind) : 0;
      // The count is exclusive: with 3 entries, indices 0 to 2 pass.
      return index >= 0 && index < count;
    }
    case kRefTimeSource:
      return g_handleHooks.timeSourceExists != nullptr && g_handleHooks.timeSourceExists(index);
    default:
      return true;  // particle emitters, layers, flex panels and kinds outside the groups
  }
}

void Handle_Parse(const char* text, RValue* result) {
  constexpr char kPrefix[] = "ref ";
  if (text == nullptr || std::strncmp(text, kPrefix, sizeof(kPrefix) - 1) != 0) return;
  const std::string copy(text + sizeof(kPrefix) - 1);
  const size_t space = copy.find(' ');
  // A space must separate kind and index. This and the other early returns leave *result
  // untouched, so the caller's initial value is the answer for text that is no reference.
  if (space == std::string::npos) return;
  const int32_t kind = RefKind_FromName(copy.substr(0, space).c_str());
  if (kind == -1) return;
  const size_t end = copy.find(' ', space + 1);
  // The index text runs to the next space or the end, and the rest is ignored. For "ref K 12 x"
  // the copy is "K 12 x", space is 1, end is 4, and the length 4 - 1 - 1 = 2 gives "12".
  const std::string indexText = copy.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
  int64_t parsed = std::strtoll(indexText.c_str(), nullptr, 10);
  // Clamped before narrowing so that a huge number cannot wrap round to a plausible index:
  // 5000000000 becomes 2147483647.
  int32_t index = static_cast<int32_t>(std::clamp<int64_t>(parsed, INT32_MIN, INT32_MAX));
  const char first = indexText.empty() ? '\0' : indexText[0];
  // strtoll returns 0 both for "0" and for text without digits. The first character tells them
  // apart, so "0" stays index 0 while an asset name goes to the lookup below.
  const bool numeric = (first >= '0' && first <= '9') || first == '+' || first == '-';
  if (index == 0 && !numeric && (kind & kRefGroupMask) == kRefGroupAsset && g_handleHooks.assetFindByName != nullptr) {
    index = g_handleHooks.assetFindByName(indexText.c_str());
  }
  // A known kind with a dead index still yields a reference, holding the kind's "nothing" index. A
  // failed name lookup passes through here as well.
  if (!Handle_IsValid(kind, index)) index = kind == kRefInstance ? kNoInstance : -1;
  RValue_Free(result);
  // The kind fills the high 32 bits and the index the low 32. The index goes through uint32_t
  // first, because a sign-extended -1 would overwrite the kind with ones.
  result->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32) |
                                     static_cast<uint32_t>(index));
  result->flags = 0;
  result->kind = kValueRef;
}

// ===========================================================================
// Registration
// ===========================================================================

namespace {

struct TypeRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

// `bool` has to remain the last row, since the string conversions are registered straight after
// this table.
const TypeRow kTypeTests[] = {
    {"is_real", IsExactKind<kValueNumber>, 1},
    {"is_string", IsExactKind<kValueString>, 1},
    {"is_array", IsExactKind<kValueArray>, 1},
    {"is_ptr", IsExactKind<kValuePtr>, 1},
    {"is_undefined", IsExactKind<kValueUndefined>, 1},
    {"is_int32", IsExactKind<kValueInt32>, 1},
    {"is_int64", IsExactKind<kValueInt64>, 1},
    {"is_bool", IsExactKind<kValueBool>, 1},
    {"is_numeric", IsNumeric, 1},
    {"is_handle", IsHandle, 1},
    {"is_struct", IsStruct, 1},
    {"is_method", IsMethod, 1},
    {"is_callable", IsCallable, 1},
    {"is_nan", IsNan, 1},
    {"is_infinity", IsInfinity, 1},
    {"is_instanceof", IsInstanceof, 2},
    {"real", Real, 1},
    {"bool", Bool, 1},
};

const TypeRow kTypeNaming[] = {
    {"int64", Int64, 1},
    {"ptr", Ptr, 1},
    {"typeof", Typeof, 1},
    {"instanceof", Instanceof, 1},
    {"handle_parse", HandleParse, 1},
};

}  // namespace

void Type_RegisterBuiltins() {
  // The tables are split only to fix the order: these 18 rows, then the string conversions, then
  // the remaining 5.
  for (const TypeRow& row : kTypeTests) Function_Add(row.name, row.routine, row.argumentCount, 0);
  String_RegisterConversionBuiltins();
  for (const TypeRow& row : kTypeNaming) Function_Add(row.name, row.routine, row.argumentCount, 0);
}
