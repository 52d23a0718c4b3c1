// The object and script built-ins of the resource table: object class
// queries and setters, object_is_ancestor, script_exists, script_get_name and
// the indirect calls script_execute and script_execute_ext. Setters change the
// class only; instances keep their own values.
#include <algorithm>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "drawing/resource_builtins.h"
#include "objects/object_class.h"

namespace {

// Releases what the result slot held before the reference goes in, so an owned value is not lost.
// The getters' default of -1 comes through here too, still tagged with its resource kind.
void SetRef(RValue& result, int32_t kind, int32_t index) {
  RValue_Free(&result);
  BuiltinVar_SetRef(&result, kind, index);
}

// The object argument with the table's slot count as the limit; a free slot
// in range is no error (the caller gives its default).
CObjectClass* ObjectArg(RValue* args, int32_t position) {
  const int32_t index = Arg_GetRefIndex(args, position, kRefObject, Object_Count(),
                                        static_cast<void* const*>(nullptr), false, false);
  // The lookup may give null, so each caller has to test the pointer before using a field.
  return Object_Lookup(index);
}

}  // namespace

void F_ObjectExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // No slot count is passed as the limit here: Object_Exists alone decides, and the answer is
  // simply true or false.
  const int32_t index = Arg_GetRefIndex(args, 0, kRefObject, 0, static_cast<void* const*>(nullptr), true, true);
  RValue_SetBool(&result, Object_Exists(index));
}

void F_ObjectGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t index = Arg_GetRefIndex(args, 0, kRefObject, 0, static_cast<void* const*>(nullptr), true, false);
  const char* name = Object_GetName(index);
  // A missing name becomes an empty string, so the script gets a string either way.
  RValue_SetString(&result, name ? name : "");
}

void F_ObjectGetSprite(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CObjectClass* o = ObjectArg(args, 0);
  // The stored field is a bare index; the sprite kind is added only on the way out. Without an
  // object the index is -1.
  SetRef(result, kRefSprite, o ? o->spriteIndex : -1);
}
void F_ObjectGetMask(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CObjectClass* o = ObjectArg(args, 0);
  SetRef(result, kRefSprite, o ? o->maskIndex : -1);
}
void F_ObjectGetParent(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CObjectClass* o = ObjectArg(args, 0);
  SetRef(result, kRefObject, o ? o->parentIndex : -1);
}

// One getter and setter pair per flag bit. The setter reads the bool before it tests the object,
// so the argument is converted even when the slot is free. Only the given bit changes: with flags
// 5 and flag 4, switching off gives 5 & ~4 = 1, and switching on again gives 1 | 4 = 5. The cast
// makes the complement an unsigned 32-bit mask that keeps the other bits.
#define OBJECT_FLAG(getter, setter, flag)                                                    \
  void getter(RValue& result, CInstance*, CInstance*, int, RValue* args) {                  \
    const CObjectClass* o = ObjectArg(args, 0);                                             \
    RValue_SetReal(&result, o && (o->flags & (flag)) ? 1.0 : 0.0);                          \
  }                                                                                         \
  void setter(RValue&, CInstance*, CInstance*, int, RValue* args) {                         \
    CObjectClass* o = ObjectArg(args, 0);                                                   \
    const bool on = Arg_GetBool(args, 1);                                                   \
    if (o) o->flags = on ? (o->flags | (flag)) : (o->flags & ~uint32_t(flag));              \
  }
OBJECT_FLAG(F_ObjectGetSolid, F_ObjectSetSolid, kObjFlagSolid)
OBJECT_FLAG(F_ObjectGetVisible, F_ObjectSetVisible, kObjFlagVisible)
OBJECT_FLAG(F_ObjectGetPersistent, F_ObjectSetPersistent, kObjFlagPersistent)
#undef OBJECT_FLAG

void F_ObjectGetPhysics(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const CObjectClass* o = ObjectArg(args, 0);
  // Physics use is a field of its own and not a bit in the flags, so the macro above cannot serve
  // it.
  RValue_SetReal(&result, o && o->usesPhysics ? 1.0 : 0.0);
}

void F_ObjectSetSprite(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CObjectClass* o = ObjectArg(args, 0);
  const int32_t sprite = Arg_GetInt32(args, 1);
  // Kept as a plain integer; F_ObjectGetSprite turns it back into a sprite reference.
  if (o) o->spriteIndex = sprite;
}
void F_ObjectSetMask(RValue&, CInstance*, CInstance*, int, RValue* args) {
  CObjectClass* o = ObjectArg(args, 0);
  const int32_t mask = Arg_GetInt32(args, 1);
  if (o) o->maskIndex = mask;
}

// Walks up the parent links, comparing each parent's index before moving to it, so the search
// starts above the object itself. With 7 having parent 4 and 4 having parent 2, asking for 2 from
// object 7 compares 4, then 2, and answers 1.
void F_ObjectIsAncestor(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // The answer starts as false, so running off the end of the chain needs no further code.
  RValue_SetReal(&result, 0.0);
  const CObjectClass* o = ObjectArg(args, 0);
  const int32_t ancestor = Arg_GetRefIndex(args, 1, kRefObject, Object_Count(), static_cast<void* const*>(nullptr),
                                           false, false);
  // A parent chain is checked for loops when the objects load; the bound
  // still keeps a damaged chain from spinning.
  for (int32_t steps = 0; o && steps <= Object_Count(); steps++) {
    if (o->parentIndex == ancestor) {
      RValue_SetReal(&result, 1.0);
      return;
    }
    // A parent index with no object behind it gives null, which ends the loop.
    o = Object_Lookup(o->parentIndex);
  }
}

// ---- scripts ----

void F_ScriptExists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // Function ids fall into two ranges, built-ins below kFunctionIdScriptBase and scripts from
  // there up, so no single table size would fit as the limit.
  const int32_t id = Arg_GetRefIndex(args, 0, kRefScript, 0, static_cast<void* const*>(nullptr), true, true);
  RValue_SetReal(&result, Script_Exists(id) ? 1.0 : 0.0);
}

void F_ScriptGetName(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  // A method value must be taken before the argument is read as an id, because its name comes from
  // the method or from its compiled function.
  if (CScriptRef* method = Method_FromValue(&args[0])) {
    if (method->name) {
      RValue_SetString(&result, method->name);
    } else if (method->compiledFunction) {
      if (CScript* script = Script_FindByFunction(method->compiledFunction)) {
        // The name as scripts know it (without the symbol prefix).
        for (int32_t i = 0; i < Script_Count(); i++) {
          // The lookup gave a pointer, but Script_GetName wants an id, so the table is searched
          // for the slot that holds this script.
          if (Script_Get(i) != script) continue;
          // Kept in the method, so the next query answers from the first branch without a search.
          method->name = Script_GetName(kFunctionIdScriptBase + i);
          RValue_SetString(&result, method->name);
          break;
        }
      }
    }
    return;
  }
  const int32_t id = Arg_GetRefIndex(args, 0, kRefScript, 0, static_cast<void* const*>(nullptr), true, false);
  // The order of the tests matters: negative ids are gone before the built-in table is indexed.
  // With 2000 built-ins, id 1999 reads the last entry, while id 2000 gives "<unknown>" if it is
  // still below the script base.
  if (id < 0) RValue_SetString(&result, "<undefined>");
  else if (id < kFunctionIdScriptBase && id < g_BuiltinFunctionCount) RValue_SetString(&result, g_BuiltinFunctions[id].name);
  else if (id < kFunctionIdScriptBase) RValue_SetString(&result, "<unknown>");
  else RValue_SetString(&result, Script_GetName(id));
}

namespace {

// Calls the function value (a method, or a script or built-in id) with the
// arguments; the constructor allowance is held for the call and given back
// on every way out, a thrown script error included.
void CallFunctionValue(RValue& result, CInstance* self, CInstance* other, RValue* function, int32_t argc,
                       RValue* argv, bool labelBuiltin) {
  ConstructPermissionScope allowance;
  if (CScriptRef* method = Method_FromValue(function)) {
    // The call writes into a local that starts undefined, so a function that returns nothing
    // yields undefined, and the old result stays intact until the call is over.
    RValue out{};
    out.kind = kValueUndefined;
    Method_CallCore(self, other, &out, method, argc, argv);
    RValue_Free(&result);
    // Ownership moves with this plain copy, so `out` must not be freed as well.
    result = out;
    return;
  }
  const int32_t id = Arg_GetRefIndex(function, 0, kRefScript, 0, static_cast<void* const*>(nullptr), true, false);
  // Whatever is not an index into the built-in table is tried as a script. Past this block, id is
  // at least 0 and below g_BuiltinFunctionCount.
  if (id >= kFunctionIdScriptBase || id < 0 || id >= g_BuiltinFunctionCount) {
    if (!Script_Exists(id)) {
      Error_Raise("Trying to execute non-existing script.");
      return;
    }
    RValue out{};
    out.kind = kValueUndefined;
    Script_CallById(id, self, other, argc, &out, argv);
    RValue_Free(&result);
    result = out;
    return;
  }
  // Built-ins can nest, as script_execute itself shows, so the caller's entry is remembered and
  // put back once the call returns.
  BuiltinFunction* saved = g_pCurrentBuiltin;
  if (labelBuiltin) g_pCurrentBuiltin = &g_BuiltinFunctions[id];
  // A built-in reads up to its registered count: pad the block so it never
  // reads past the arguments it was given.
  const int32_t registered = g_BuiltinFunctions[id].argumentCount;
  // These are plain copies that take no ownership: the caller still frees the originals, and
  // nothing in this block may be freed here.
  std::vector<RValue> padded(argv, argv + argc);
  if (registered > argc) {
    RValue undefined{};
    undefined.kind = kValueUndefined;
    padded.resize(size_t(registered), undefined);
  }
  // The routine gets the real argument count, not the padded one. A built-in registered with 3
  // arguments and called with 1 sees argc 1 and two undefined values behind it.
  g_BuiltinFunctions[id].routine(result, self, other, argc, padded.empty() ? nullptr : padded.data());
  g_pCurrentBuiltin = saved;
}

}  // namespace

void F_ScriptExecute(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args) {
  if (argc < 1) {
    Error_Raise("script_execute() - wrong number of arguments");
    return;
  }
  CallFunctionValue(result, self, other, &args[0], argc - 1, args + 1, true);
}

void F_ScriptExecuteExt(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args) {
  if (argc < 1) {
    Error_Raise("script_execute_ext() - wrong number of arguments");
    return;
  }
  const bool isArray = argc >= 2 && RValue_GetKind(&args[1]) == kValueArray;
  const RefCountedArray* array = isArray ? args[1].arr : nullptr;
  int32_t available = array && array->items ? array->length : 0;
  int32_t offset = 0;
  if (argc >= 3) {
    offset = Arg_GetInt32(args, 2);
    // An offset equal to the length is allowed and passes no arguments. With 5 items and offset 2,
    // 3 remain, and a requested count of 10 is cut to 3.
    if (offset < 0 || offset > available) {
      Error_Raise("array base offset %d is out of range 0..%d", offset, available);
      return;
    }
    available -= offset;
  }
  int32_t count = available;
  // A negative count passes none.
  if (argc >= 4) count = std::clamp(Arg_GetInt32(args, 3), 0, available);
  // Leaving the array out is fine and calls the function without arguments; only a second argument
  // of another kind is an error.
  if (argc >= 2 && !isArray) {
    Error_Raise("script_execute_ext : argument 2 is not an array");
    return;
  }
  // Copies: the called function may change the array under us.
  std::vector<RValue> block(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    block[size_t(i)].kind = kValueUndefined;
    RValue_Assign(&block[size_t(i)], &array->items[offset + i]);
  }
  // Frees the copies on every way out, a thrown error included. It is declared after the block, so
  // it runs while the vector still exists.
  struct Release {
    std::vector<RValue>& values;
    ~Release() {
      for (RValue& v : values) RValue_Free(&v);
    }
  } release{block};
  CallFunctionValue(result, self, other, &args[0], count, block.empty() ? nullptr : block.data(), false);
}
