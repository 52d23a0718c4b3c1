// What the launcher's compiled code stands on.
#include "launcher/compiled_support.h"

#include <limits>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/instance.h"
#include "core/function_table.h"
#include "core/compiled_ops.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_access.h"

// ---------------------------------------------------------------------------
// Val
// ---------------------------------------------------------------------------

Val::Val() : v_{} { v_.kind = kValueUndefined; }
Val::Val(double d) : v_{} { RValue_FromReal(&v_, d); }
Val::Val(bool b) : v_{} { RValue_FromBool(&v_, b); }
Val::Val(const char* text) : v_{} { RValue_CreateString(&v_, text); }
// No length is passed on, so the text ends at its first zero byte.
Val::Val(const std::string& text) : v_{} { RValue_CreateString(&v_, text.c_str()); }
Val::Val(const Val& other) : v_{} { RValue_CopyConstruct(&v_, &other.v_); }
Val& Val::operator=(const Val& other) {
  if (this != &other) RValue_Assign(&v_, &other.v_);
  return *this;
}
Val::~Val() { RValue_Free(&v_); }

// The raw value is taken over without adding a reference. The fresh undefined value in out holds
// nothing that needs releasing, so it can be overwritten. The caller must not free raw afterwards
// or adopt it twice, since the destructor releases it.
Val Val::Adopt(const RValue& raw) {
  Val out;
  out.v_ = raw;
  return out;
}

// Gains its own reference first and lets Adopt take that one over; raw stays the caller's to
// release.
Val Val::Copy(const RValue& raw) {
  RValue copy{};
  RValue_CopyConstruct(&copy, &raw);
  return Adopt(copy);
}

bool Val::IsUndefined() const { return RValue_GetKind(&v_) == kValueUndefined; }
bool Val::IsString() const { return RValue_GetKind(&v_) == kValueString; }
double Val::Real() const {
  // Undefined reads as NaN here rather than raising, so that native checks
  // on a missing value simply come out false.
  if (IsUndefined()) return std::numeric_limits<double>::quiet_NaN();
  return RValue_ToReal(&v_);
}

std::string Val::Text() const {
  TextBuilder builder;
  RValue_AppendText(&v_, &builder);
  // The characters are copied out while builder still exists, using its length and not a search
  // for a terminator.
  return std::string(builder.Text(), static_cast<size_t>(builder.length));
}

bool Val_Equal(const Val& a, const Val& b) { return RValue_Equal(a.raw(), b.raw()); }

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

Val Compiled_Call(const CompiledPatchRef& ref, CInstance* self, CInstance* other, std::initializer_list<Val> args) {
  std::vector<RValue*> pointers;
  pointers.reserve(args.size());
  // The pointers lead into the caller's argument list, which outlives this call. The cast is
  // needed because the callees take non-const pointers; no references are added.
  for (const Val& arg : args) pointers.push_back(const_cast<RValue*>(arg.raw()));
  const int argc = static_cast<int>(pointers.size());
  RValue** argv = pointers.empty() ? nullptr : pointers.data();

  RValue result{};
  result.kind = kValueUndefined;
  // Tested from the highest base down, since an extension id also passes the script test: 500003
  // goes to the extension, 100003 to the script, 42 to the built-in, and -1 matches nothing and
  // leaves result undefined.
  if (ref.index >= kFunctionIdExtensionBase) {
    Extension_CallById(self, other, result, argc, ref.index, argv);
  } else if (ref.index >= kFunctionIdScriptBase) {
    // Scripts take their arguments as one contiguous array, not as pointers. These are plain
    // copies without references of their own; args still owns the values, so flat's elements must
    // not be freed.
    std::vector<RValue> flat;
    flat.reserve(pointers.size());
    for (RValue* p : pointers) flat.push_back(*p);
    Script_CallById(ref.index, self, other, argc, &result, flat.empty() ? nullptr : flat.data());
  } else if (ref.index >= 0) {
    Builtin_Call(self, other, result, argc, ref.index, argv);
  }
  return Val::Adopt(result);
}

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

Val Self_Get(CInstance* self, const CompiledVarRef& ref) {
  RValue out{};
  out.kind = kValueUndefined;
  // The null test comes first, so the lookup never sees a null self.
  if (self == nullptr || !Variable_GetValue(self, ref.id, kArrayWholeValue, &out, false, false)) return Val();
  // An unset slot is turned into undefined, so compiled code has one form of missing value to test
  // for.
  if (RValue_GetKind(&out) == kValueUnset) return Val();
  return Val::Adopt(out);
}

void Self_Set(CInstance* self, const CompiledVarRef& ref, const Val& value) {
  // With a null self the write is dropped silently, the counterpart of Self_Get reading undefined.
  if (self != nullptr) Variable_SetValue(self, ref.id, kArrayWholeValue, value.raw());
}

Val Global_Get(const CompiledVarRef& ref) {
  RValue out{};
  out.kind = kValueUndefined;
  if (!Variable_GetGlobal(ref.id, kArrayWholeValue, &out, false, false)) return Val();
  if (RValue_GetKind(&out) == kValueUnset) return Val();
  return Val::Adopt(out);
}

void Global_Set(const CompiledVarRef& ref, const Val& value) {
  Variable_SetGlobal(ref.id, value.raw(), kArrayWholeValue);
}

Val BuiltIn_Get(CInstance* self, const CompiledVarRef& ref, int32_t index) {
  RValue out{};
  if (!Variable_BuiltIn_Get(self, ref.id, index, &out) || RValue_GetKind(&out) == kValueUnset) {
    // Releases whatever the getter may have left in out, as no Val takes it over on this path.
    RValue_Free(&out);
    return Val();
  }
  return Val::Adopt(out);
}

void BuiltIn_Set(CInstance* self, const CompiledVarRef& ref, int32_t index, const Val& value) {
  const BuiltinVariable* entry = Variable_BuiltIn_Entry(ref.id);
  // Goes through the variable's own setter; a variable without an entry or a setter ignores the
  // write and reports nothing.
  if (entry != nullptr && entry->setter != nullptr) entry->setter(self, index, value.raw());
}

Val Compiled_Arg(int argc, RValue** args, int i) {
  // The count is tested before args[i] is read, so a script called with too few arguments sees
  // undefined. i must not be negative.
  if (i >= argc || args == nullptr || args[i] == nullptr) return Val();
  RValue copy{};
  // The argument stays the caller's, so the returned Val needs its own reference.
  RValue_CopyConstruct(&copy, args[i]);
  return Val::Adopt(copy);
}

RValue& Compiled_Return(RValue& result, const Val& v) {
  // Assigned, not copy-constructed, because result already holds a value; v keeps its own
  // reference.
  RValue_Assign(&result, v.raw());
  return result;
}
