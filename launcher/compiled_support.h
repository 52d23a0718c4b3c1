// What the launcher's compiled code stands on: an owning value wrapper, calls
// of built-in, script and extension functions through bound patch references,
// reads and writes of instance, global and built-in variables through bound
// variable references, the call-stack frame every compiled function keeps, and
// the text form of values (the `string` built-in's rules).
//
// Compiled events and scripts of the launcher and of its text kit use these;
// they hold no state of their own. Main thread only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/compiled_module.h"
#include "core/rvalue.h"

class CInstance;

// An owned dynamic value: released when it goes, copied with a reference.
class Val {
 public:
  Val();
  Val(double d);        // NOLINT: numbers read naturally at call sites
  Val(int d) : Val(static_cast<double>(d)) {}
  Val(bool b);          // NOLINT
  Val(const char* text);  // NOLINT: a new string
  Val(const std::string& text);  // NOLINT
  Val(const Val& other);
  Val& operator=(const Val& other);
  ~Val();

  // The undefined value.
  static Val Undefined() { return Val(); }
  // Takes over a value that holds its own reference.
  static Val Adopt(const RValue& raw);
  // A copy of a value held elsewhere (a reference added).
  static Val Copy(const RValue& raw);

  RValue* raw() { return &v_; }
  const RValue* raw() const { return &v_; }
  bool IsUndefined() const;
  bool IsString() const;
  double Real() const;  // the runtime's numeric reading; NaN for undefined
  // The text form, as `string` makes it.
  std::string Text() const;

 private:
  RValue v_;
};

// Runtime equality (numbers within the epsilon, texts by content).
bool Val_Equal(const Val& a, const Val& b);

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// Calls what a bound patch reference names: a built-in, a script (ids from
// 100000) or an extension function (ids from 500000). An unbound reference
// calls nothing and gives undefined.
Val Compiled_Call(const CompiledPatchRef& ref, CInstance* self, CInstance* other, std::initializer_list<Val> args);

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

// Instance variables of self (its member at the bound slot); unset reads as undefined.
Val Self_Get(CInstance* self, const CompiledVarRef& ref);
void Self_Set(CInstance* self, const CompiledVarRef& ref, const Val& value);
// Members of the global struct.
Val Global_Get(const CompiledVarRef& ref);
void Global_Set(const CompiledVarRef& ref, const Val& value);
// Built-in variables (element index, or the whole value with kArrayWholeValue).
Val BuiltIn_Get(CInstance* self, const CompiledVarRef& ref, int32_t index);
void BuiltIn_Set(CInstance* self, const CompiledVarRef& ref, int32_t index, const Val& value);

// ---------------------------------------------------------------------------
// Call-stack frame
// ---------------------------------------------------------------------------

// Pushed on entry of every compiled function and popped on every exit, also
// when an error unwinds the function.
class CompiledFrame {
 public:
  explicit CompiledFrame(const char* name) { CallStack_Push(&entry_, name); }
  ~CompiledFrame() { CallStack_Pop(&entry_); }
  CompiledFrame(const CompiledFrame&) = delete;
  CompiledFrame& operator=(const CompiledFrame&) = delete;
  // The statement about to run (0-based source line).
  void Line(int32_t line) { entry_.line = line; }

 private:
  CallStackEntry entry_{};
};

// The argument at i of a compiled script call, or undefined past the count.
Val Compiled_Arg(int argc, RValue** args, int i);
// Stores v as a compiled script's result.
RValue& Compiled_Return(RValue& result, const Val& v);
