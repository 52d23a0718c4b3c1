// The interpreter's operators: conv, the two-operand arithmetic and bitwise
// family, neg, not and the comparison set. Each reads its operand types from
// the instruction word, works on the stack in place and leaves its result
// where its operands were.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/compiled_ops.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/memory_manager.h"
#include "core/object_runtime.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/vm_internal.h"
#include "core/x86_math.h"
#include "corelib/math_builtins.h"

namespace {

// What an operand reduces to.
enum class K : uint8_t {
  D,      // double
  F,      // raw float entry
  I,      // int32
  L,      // int64
  // A .v bool is read as D, so the rules for B apply to raw stack entries alone.
  B,      // raw bool entry (0 or 1)
  S,      // string (record may be null)
  // ReduceForSet is what produces Obj and Undef; ReadOperand reports those same kinds as Bad,
  // which is why arithmetic rejects what a comparison accepts.
  Obj,    // object reference (pointer, struct, method, array)
  Undef,  // undefined
  Bad,    // a kind the operator cannot use (vkind tells which)
};

struct Operand {
  K k = K::Bad;
  double d = 0;
  float f = 0;
  int32_t i = 0;
  int64_t l = 0;
  RefCountedString* s = nullptr;  // owned reference for K::S
  uint64_t obj = 0;
  // Release goes by this flag and not by k, because ReadOperand marks an array Bad while
  // ReduceForSet marks it Obj, and both hold a value that must be given back.
  bool isArray = false;            // an array value (K::Obj), released after use
  RValue arrayValue{};
  uint32_t vkind = 0;              // kind word of a .v entry
  bool fromValue = false;          // the entry was a .v
};

// Used both as a run-time argument of Binary and as the template argument of BinaryFast.
enum class Op : uint8_t { Mul, Div, Rem, Mod, Add, Sub, And, Or, Xor, Shl, Shr };

const char* OpName(Op op) {
  switch (op) {
    case Op::Mul: return "DoMul";
    case Op::Div: return "DoDiv";
    case Op::Rem: return "DoRem";
    case Op::Mod: return "DoMod";
    case Op::Add: return "DoAdd";
    case Op::Sub: return "DoSub";
    case Op::And: return "DoAnd";
    case Op::Or: return "DoOr";
    case Op::Xor: return "DoXor";
    case Op::Shl: return "DoShl";
    case Op::Shr: return "DoShr";
  }
  return "Do";
}

// The default also takes references, structs and any other kind the operators do not name
// separately.
const char* KindText(uint32_t kind) {
  switch (kind) {
    case kValueArray: return "illegal array use";
    case kValuePtr: return "illegal pointer use";
    case kValueUndefined: return "undefined value";
    default: return "Malformed variable";
  }
}

// The VM error for an operand kind that the operator rejects; side 1 is the
// right operand, 2 the left.
void OperandKindError(VMExecState* st, Op op, int side, uint32_t kind) {
  // Multiplication has texts of its own without operator name or side. An array on the left reads
  // "Variable is malformed", while the same array on the right reads "illegal array use".
  if (op == Op::Mul) {
    const char* text = "Variable is malformed";
    if (kind == kValueArray) text = side == 1 ? "illegal array use" : "Variable is malformed";
    if (kind == kValuePtr) text = "illegal pointer use";
    if (kind == kValueUndefined) text = "undefined value";
    VM_Error(st, "%s", text);
  } else if (op == Op::Shl && side == 1) {
    // A bad shift count leaves out the side number; a bad left operand of the same operator takes
    // the general form below.
    VM_Error(st, "DoShl :: %s", KindText(kind));
  } else {
    // An undefined left operand of an addition, for example, reads "DoAdd :2: undefined value".
    VM_Error(st, "%s :%d: %s", OpName(op), side, KindText(kind));
  }
}

// Gives back what the operand took from the stack. Both markers are cleared afterwards, so a
// second call on the same operand does nothing, and a default-built operand can be passed as well.
void Release(Operand& o) {
  if (o.k == K::S && o.s != nullptr) o.s->Release();
  if (o.isArray) RValue_FreeIfCounted(&o.arrayValue);
  o.s = nullptr;
  o.isArray = false;
}

// The result is borrowed from the record, so it must not be used after that record is released.
// Callers that need a length treat a null record or null text as length 0 to match the empty text
// returned here.
const char* TextOf(const RefCountedString* s) { return s != nullptr && s->text != nullptr ? s->text : String_Empty; }

// Reads an entry of a type. A .v string stays a string; the callers decide.
void ReadOperand(const uint8_t* at, uint32_t type, Operand* o) {
  // Takes over the reference held by the entry without adding one. The caller pops the entry and
  // must then release or hand on each string and array exactly once.
  switch (type) {
    case kVMTypeDouble: o->k = K::D; o->d = VM_Load<double>(at); return;
    // Filling d here lets Binary turn a float into a real later by changing k alone.
    case kVMTypeFloat: o->k = K::F; o->f = VM_Load<float>(at); o->d = o->f; return;
    case kVMTypeInt:
    case kVMTypeImmediate: o->k = K::I; o->i = VM_Load<int32_t>(at); return;
    case kVMTypeLong: o->k = K::L; o->l = VM_Load<int64_t>(at); return;
    case kVMTypeBool: o->k = K::B; o->i = VM_Load<int32_t>(at); return;
    case kVMTypeString:
    case kVMTypeDebugString: o->k = K::S; o->s = VM_Load<RefCountedString*>(at); return;
    case kVMTypeVariable: break;
    // The unset kind is a placeholder: for a raw type Binary reports a plain execution error and
    // does not look at vkind.
    default: o->k = K::Bad; o->vkind = kValueUnset; return;
  }
  const RValue v = VM_LoadValue(at);
  o->fromValue = true;
  // The mask drops the bits of the kind word that are not part of the kind, so the switch can
  // compare plain constants.
  o->vkind = v.kind & kKindWordMask;
  switch (o->vkind) {
    case kValueNumber:
    case kValueBool: o->k = K::D; o->d = v.real; return;
    case kValueInt32: o->k = K::I; o->i = v.i32; return;
    case kValueInt64: o->k = K::L; o->l = v.i64; return;
    case kValueString: o->k = K::S; o->s = v.str; return;
    case kValueArray:
      // An array is unusable in arithmetic, yet its value is kept so that Release can free it on
      // the error path.
      o->k = K::Bad;
      o->isArray = true;
      o->arrayValue = v;
      return;
    // With vkind already stored, the caller can pick the error text for a pointer, undefined or
    // other kind.
    default: o->k = K::Bad; return;
  }
}

// The VM error for a string that does not parse in an operator other than
// add, mul and set.
void StringOperandError(VMExecState* st, Op op, int side, bool fromValue) {
  // The side number appears just for a .v string as right operand of Div or Rem. A raw string
  // there, or a string on the left, gets the form without a number.
  if ((op == Op::Div || op == Op::Rem) && side == 1 && fromValue) {
    VM_Error(st, "%s :1: Execution Engine - Cannot operate on string type", OpName(op));
  } else {
    VM_Error(st, "%s :: Execution Engine - Cannot operate on string type", OpName(op));
  }
}

// Parses a string operand as a real in place; false (raised and VM error
// reported) when it does not parse.
bool ParseOperand(VMExecState* st, Op op, int side, Operand* o) {
  bool failed = false;
  // The parse has to come before the Release, since the text belongs to the record being released.
  const double d = String_ParseFloat(TextOf(o->s), true, &failed);
  if (o->s != nullptr) o->s->Release();
  o->s = nullptr;
  // Changing the kind to D and clearing s means a later Release of this operand has nothing to
  // give back, whether the parse worked or not.
  o->k = K::D;
  o->d = failed ? 0.0 : d;
  if (failed) {
    StringOperandError(st, op, side, o->fromValue);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

enum class R : uint8_t { D, I, L, S, B };

// Expects sp to be already past the consumed operands and moves it down by the size of the result.
// The type selects the input: d for D, l for I, L and B, s for S. The string reference is stored
// as it is, so the caller gives up its ownership.
uint8_t* PushResult(uint8_t* sp, bool asValue, R type, double d, int64_t l, RefCountedString* s) {
  if (asValue) {
    RValue v{};
    switch (type) {
      case R::D: v.real = d; v.kind = kValueNumber; break;
      case R::I: v.i64 = 0; v.i32 = static_cast<int32_t>(l); v.kind = kValueInt32; break;
      case R::L: v.i64 = l; v.kind = kValueInt64; break;
      case R::S: v.str = s; v.kind = kValueString; break;
      // A .v bool keeps its truth value in the real field, which is where ReadOperand and DoConv
      // look for it.
      case R::B: v.real = l != 0 ? 1.0 : 0.0; v.kind = kValueBool; break;
    }
    return VM_PushValue(sp, v);
  }
  // Raw results take 4 bytes for int32 and bool and 8 for the others, the same sizes the
  // conversion code pops and pushes.
  switch (type) {
    case R::D: sp -= 8; VM_Store<double>(sp, d); break;
    case R::I: sp -= 4; VM_Store<int32_t>(sp, static_cast<int32_t>(l)); break;
    case R::L: sp -= 8; VM_Store<int64_t>(sp, l); break;
    case R::S: sp -= 8; VM_Store<RefCountedString*>(sp, s); break;
    case R::B: sp -= 4; VM_Store<int32_t>(sp, l != 0 ? 1 : 0); break;
  }
  return sp;
}

// Result types by (left, right) with 0 real, 1 int32, 2 int64.
constexpr R D = R::D, I = R::I, L = R::L;
// Shared by add, subtract, multiply, divide and Mod. A real on either side makes the result real;
// two int32 stay int32; an int64 with either integer gives int64.
constexpr R kAddTable[3][3] = {{D, D, D}, {D, I, L}, {D, L, L}};
// Not symmetric: a real left with an int64 right gives int64, but an int64 left with a real right
// gives a real.
constexpr R kRemTable[3][3] = {{D, D, L}, {D, I, L}, {D, L, L}};
// Here an int64 on either side wins even over a real, while a real with an int32 still gives a
// real.
constexpr R kBitTable[3][3] = {{D, D, L}, {D, I, L}, {L, L, L}};
// Holds the same entries as kAddTable, so a real shift count makes the result real even when the
// shifted value is an integer.
constexpr R kShiftTable[3][3] = {{D, D, D}, {D, I, L}, {D, L, L}};

int NumIndex(K k) { return k == K::D ? 0 : k == K::I ? 1 : 2; }

int64_t AsInt64(const Operand& o) {
  switch (o.k) {
    case K::D: return Real_ToInt64Trunc(o.d);
    case K::I: return o.i;
    default: return o.l;
  }
}
double AsReal(const Operand& o) {
  switch (o.k) {
    case K::D: return o.d;
    case K::I: return o.i;
    default: return static_cast<double>(o.l);
  }
}

// Raw bools are left out on purpose of the test: a raw bool plus a string ends in an execution
// error, unlike a number plus a string.
bool IsNum(K k) { return k == K::D || k == K::I || k == K::L; }

// The types that name a stack entry (the others, 8 to 14, name none).
bool HasEntry(uint32_t type) { return type <= kVMTypeDebugString || type == kVMTypeImmediate; }

// ---------------------------------------------------------------------------
// The two-operand family
// ---------------------------------------------------------------------------

uint8_t* ExecutionError(VMExecState* st, Op op, uint8_t* sp) {
  // Subtraction has its own spelling, without the space before the colons. The stack pointer comes
  // back unchanged so that callers can report and return in one statement.
  if (op == Op::Sub) {
    VM_Error(st, "DoSub:: Execution Error");
  } else {
    VM_Error(st, "%s :: Execution Error", OpName(op));
  }
  return sp;
}

// The common case of real values (and a real with a small integer constant)
// without the general decoding; false when the general path must run.
inline bool FastReal(Op op, double a, double b, double* out) {
  // Writes to out only when it returns true, so a caller that gets false can go on to Binary as if
  // nothing had happened.
  switch (op) {
    case Op::Add: *out = a + b; return true;
    case Op::Sub: *out = a - b; return true;
    case Op::Mul: *out = a * b; return true;
    // There is no zero test for reals, here or in Binary: 1.0 / 0.0 follows floating-point rules
    // and gives infinity. Only integer division reports an error.
    case Op::Div: *out = a / b; return true;
    case Op::Mod:
      // A divisor near zero takes the general path, which reports it.
      if (std::fabs(b) < 1e-10) return false;
      *out = Real_Fmod(a, b);
      return true;
    case Op::Rem:
      // A divisor such as 0.5 truncates to 0 and is left to Binary for the error. Otherwise both
      // sides are truncated and the quotient is the result: 7.9 with 2.9 becomes 7 / 2, giving
      // 3.0. The remainder is the business of Mod.
      if (Real_ToInt32Trunc(std::fabs(b)) == 0) return false;
      *out = static_cast<double>(Int64_Div(Real_ToInt64Trunc(a), Real_ToInt64Trunc(b)));
      return true;
    default: return false;
  }
}

__attribute__((noinline)) uint8_t* Binary(Op op, uint32_t word, uint8_t* sp, VMExecState* st) {
  const uint32_t t1 = VM_Type1(word);
  const uint32_t t2 = VM_Type2(word);
  // Must precede the first read, because both entries are loaded straight from sp.
  if (VM_Underflow(st, sp, kVMTypeWidth[t1] + kVMTypeWidth[t2])) return sp;
  // A type without an entry always fails; the verifier proved nothing about
  // the entries of such a word, so none is read (or released).
  if (!HasEntry(t1) || !HasEntry(t2)) return ExecutionError(st, op, sp);
  // The right operand was pushed last and lies at sp; the left one lies above it, past the width
  // of the right.
  Operand r, l;
  ReadOperand(sp, t1, &r);
  ReadOperand(sp + kVMTypeWidth[t1], t2, &l);
  // From here on the operands are off the stack, so the error returns below leave neither of them
  // behind.
  sp += kVMTypeWidth[t1] + kVMTypeWidth[t2];
  // A single .v operand is enough to make the result a .v; two raw operands give a raw result.
  const bool asValue = t1 == kVMTypeVariable || t2 == kVMTypeVariable;

  // Unusable kinds, right operand first.
  if (r.k == K::Bad || l.k == K::Bad) {
    // When both operands are bad, the right one alone is reported.
    const int side = r.k == K::Bad ? 1 : 2;
    const uint32_t kind = side == 1 ? r.vkind : l.vkind;
    Release(r);
    Release(l);
    // Just a .v entry carries a kind that can be named in the message.
    if ((side == 1 ? t1 : t2) != kVMTypeVariable) return ExecutionError(st, op, sp);
    OperandKindError(st, op, side, kind);
    return sp;
  }
  // Raw floats take part as reals.
  if (r.k == K::F) r.k = K::D;
  // The value is already in d, put there by ReadOperand, so changing the label is all that is
  // needed.
  if (l.k == K::F) l.k = K::D;

  // Strings.
  if (op == Op::Add && (l.k == K::S || r.k == K::S)) {
    if (l.k == K::S && r.k == K::S) {
      const uint32_t ln = l.s != nullptr && l.s->text != nullptr ? l.s->Length() : 0;
      const uint32_t rn = r.s != nullptr && r.s->text != nullptr ? r.s->Length() : 0;
      // Widening to 64 bits before adding keeps two large lengths from wrapping around and
      // slipping under the limit.
      if (static_cast<int64_t>(ln) + rn > kStringMaxLength) {
        Release(l);
        Release(r);
        VM_Error(st, "DoAdd :: string too long");
        return sp;
      }
      // The two texts go straight into the record's own text: one copy of
      // each, however long the string grows in a loop.
      RefCountedString* s = RefCountedString::NewCopy(nullptr, 0);
      // For "ab" + "cde" this asks for 2 + 3 + 1 = 6 bytes, with the terminator at index 5. The
      // record gets its text and length only if the allocation succeeds; otherwise it goes on the
      // stack as NewCopy made it.
      if (auto* text = static_cast<char*>(MEM_ALLOC(static_cast<size_t>(ln) + rn + 1, false))) {
        std::memcpy(text, TextOf(l.s), ln);
        std::memcpy(text + ln, TextOf(r.s), rn);
        text[ln + rn] = '\0';
        s->text = text;
        // The mask keeps the count inside the bits that the record reserves for the length.
        s->length = (ln + rn) & RefCountedString::kLengthMask;
      }
      // The operands are released after the copying because both source texts live in their
      // records.
      Release(l);
      Release(r);
      return PushResult(sp, asValue, R::S, 0, 0, s);
    }
    // A number may stand on the left of a string but not on the right: 3 + "5" goes on, "5" + 3
    // stops here, and so does a raw bool on the left.
    if (r.k != K::S || !IsNum(l.k)) {
      Release(l);
      Release(r);
      return ExecutionError(st, op, sp);
    }
    bool failed = false;
    const char* text = TextOf(r.s);
    // The parsed text is cut to a 32-bit integer before the real addition, so 1.5 + "2.7" gives
    // 1.5 + 2 = 3.5. Text that does not parse adds 0.
    if (l.k == K::D) {
      const double parsed = String_ParseFloat(text, true, &failed);
      Release(r);
      return PushResult(sp, asValue, R::D, l.d + Real_ToInt32Trunc(failed ? 0.0 : parsed), 0, nullptr);
    }
    const int64_t parsed = failed ? 0 : String_ParseInt64(text, true, &failed);
    const int64_t n = failed ? 0 : parsed;
    Release(r);
    // With an int32 on the left the parsed number is narrowed to 32 bits first and the sum wraps:
    // 2 + "40" gives int32 42. With an int64 the full parsed value is added.
    if (l.k == K::I) {
      return PushResult(sp, asValue, R::I, 0, Int32_WrapAdd(l.i, static_cast<int32_t>(n)), nullptr);
    }
    return PushResult(sp, asValue, R::L, 0, Int64_WrapAdd(l.l, n), nullptr);
  }
  if (op == Op::Mul && (l.k == K::S || r.k == K::S)) {
    // Repetition needs the count on the left, as a real or an int32, and the string on the right:
    // 3 * "ab" gives "ababab". An int64 or raw bool count, or a string on the left, is an
    // execution error.
    if (r.k != K::S || !(l.k == K::D || l.k == K::I)) {
      Release(l);
      Release(r);
      return ExecutionError(st, op, sp);
    }
    // A real count loses its fraction, so 2.9 repeats the text twice.
    const int64_t count = l.k == K::D ? Real_ToInt32Trunc(l.d) : l.i;
    const uint32_t n = r.s != nullptr && r.s->text != nullptr ? r.s->Length() : 0;
    // A count of at most 31 bits times a 32-bit length fits in int64, so the product is exact.
    // Counts of zero or less skip the test and lead to an empty result.
    if (count > 0 && static_cast<int64_t>(n) * count > kStringMaxLength) {
      // The left operand is a number on this path, so the right string is the one thing to
      // release.
      Release(r);
      VM_Error(st, "DoMul :: string too long");
      return sp;
    }
    std::string repeated;
    // The test on n ends the loop at once for an empty text, which would otherwise spin through a
    // huge count without adding anything.
    for (int64_t k = 0; k < count && n > 0; ++k) repeated.append(TextOf(r.s), n);
    RefCountedString* s = RefCountedString::NewCopy(repeated.data(), repeated.size());
    Release(r);
    return PushResult(sp, asValue, R::S, 0, 0, s);
  }
  // Strings that reach this point are read as reals. The left operand may still own a string when
  // the right one fails, hence its release.
  if (r.k == K::S && !ParseOperand(st, op, 1, &r)) {
    Release(l);
    return sp;
  }
  // Nothing is left to release on failure: the right operand is a plain value by now, and
  // ParseOperand has dropped the left string itself.
  if (l.k == K::S && !ParseOperand(st, op, 2, &l)) return sp;

  // Raw booleans.
  if (l.k == K::B || r.k == K::B) {
    // Two raw bools stay a raw bool under the bitwise operators. Since B comes from raw entries
    // alone, asValue is false here.
    if (l.k == K::B && r.k == K::B && (op == Op::And || op == Op::Or || op == Op::Xor)) {
      const bool a = l.i != 0, b = r.i != 0;
      const bool v = op == Op::And ? (a && b) : op == Op::Or ? (a || b) : (a != b);
      return PushResult(sp, asValue, R::B, 0, v ? 1 : 0, nullptr);
    }
    // A raw bool with a real works on the truncated real and gives a real: true & 6.9 is 1 & 6 =
    // 0.0, and true | 6.9 is 1 | 6 = 7.0. The real may also be a former float or a parsed string.
    if ((op == Op::And || op == Op::Or) && ((l.k == K::B && r.k == K::D) || (l.k == K::D && r.k == K::B))) {
      const Operand& b = l.k == K::B ? l : r;
      const Operand& d = l.k == K::D ? l : r;
      const int64_t n = Real_ToInt64Trunc(d.d);
      const int64_t v = op == Op::And ? ((b.i & 1) & n) : ((b.i == 1 ? 1 : 0) | n);
      return PushResult(sp, asValue, R::D, static_cast<double>(v), 0, nullptr);
    }
    // Other pairs with a raw bool have no rule. Arrays were rejected and strings parsed above, so
    // no reference is lost by returning.
    return ExecutionError(st, op, sp);
  }

  const int li = NumIndex(l.k), ri = NumIndex(r.k);
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div: {
      const R type = kAddTable[li][ri];
      if (type == R::D) {
        const double a = AsReal(l), b = AsReal(r);
        const double v = op == Op::Add ? a + b : op == Op::Sub ? a - b : op == Op::Mul ? a * b : a / b;
        return PushResult(sp, asValue, R::D, v, 0, nullptr);
      }
      if (type == R::I) {
        const int32_t a = l.i, b = r.i;
        int32_t v = 0;
        if (op == Op::Div) {
          // Integer division by zero must be caught before the divide, since it has no result.
          if (b == 0) {
            VM_Error(st, "DoDiv :: Divide by zero");
            return sp;
          }
          v = Int32_Div(a, b);
        } else {
          v = op == Op::Add ? Int32_WrapAdd(a, b) : op == Op::Sub ? Int32_WrapSub(a, b) : Int32_WrapMul(a, b);
        }
        return PushResult(sp, asValue, R::I, 0, v, nullptr);
      }
      // The table gives L for pairs of integers only, so AsInt64 just widens here and cuts off no
      // fraction.
      const int64_t a = AsInt64(l), b = AsInt64(r);
      int64_t v = 0;
      if (op == Op::Div) {
        if (b == 0) {
          VM_Error(st, "DoDiv :: Divide by zero");
          return sp;
        }
        v = Int64_Div(a, b);
      } else {
        v = op == Op::Add ? Int64_WrapAdd(a, b) : op == Op::Sub ? Int64_WrapSub(a, b) : Int64_WrapMul(a, b);
      }
      return PushResult(sp, asValue, R::L, 0, v, nullptr);
    }
    case Op::Rem: {
      const R type = kRemTable[li][ri];
      // The zero test: a real divisor counts as zero when its magnitude
      // truncates to 0 in 32 bits.
      const bool zero = r.k == K::D ? Real_ToInt32Trunc(std::fabs(r.d)) == 0 : (r.k == K::I ? r.i == 0 : r.l == 0);
      // The test is on the truncated divisor: 0.9 is reported as zero, while 1.5 passes and then
      // divides as 1.
      if (zero) {
        VM_Error(st, "DoRem :: Divide by zero");
        return sp;
      }
      // An int32 left with an int32 or real right divides in 32 bits. For 7 and 2.9 the divisor
      // becomes 2 and the quotient 3, pushed as real 3.0 because the table gives D for this pair;
      // 7 and int32 2 give int32 3.
      if (l.k == K::I && (r.k == K::I || r.k == K::D)) {
        const int32_t b = r.k == K::I ? r.i : Real_ToInt32Trunc(r.d);
        const int32_t q = Int32_Div(l.i, b);
        return type == R::I ? PushResult(sp, asValue, R::I, 0, q, nullptr)
                            : PushResult(sp, asValue, R::D, static_cast<double>(q), 0, nullptr);
      }
      // The remaining pairs truncate both sides to 64 bits and divide there; the table then
      // decides whether the quotient goes out as a real or as int64.
      const int64_t q = Int64_Div(AsInt64(l), AsInt64(r));
      if (type == R::D) return PushResult(sp, asValue, R::D, static_cast<double>(q), 0, nullptr);
      return PushResult(sp, asValue, type, 0, q, nullptr);
    }
    case Op::Mod: {
      // Result types follow the add table and not the one used by Rem, so a real with an int64
      // gives a real here.
      const R type = kAddTable[li][ri];
      if (type == R::D) {
        const double b = AsReal(r);
        // The right side may be an integer converted to real, so this also catches 5.5 with int32
        // 0. Past the test, 7.5 with 2 gives 1.5.
        if (std::fabs(b) < 1e-10) {
          VM_Error(st, "DoMod :: Divide by zero");
          return sp;
        }
        return PushResult(sp, asValue, R::D, Real_Fmod(AsReal(l), b), 0, nullptr);
      }
      if (type == R::I) {
        if (r.i == 0) {
          VM_Error(st, "DoMod :: Divide by zero");
          return sp;
        }
        return PushResult(sp, asValue, R::I, 0, Int32_Rem(l.i, r.i), nullptr);
      }
      const int64_t b = AsInt64(r);
      // Needed for the same reason as in the 32-bit case: the integer remainder has no result for
      // a zero divisor.
      if (b == 0) {
        VM_Error(st, "DoMod :: Divide by zero");
        return sp;
      }
      return PushResult(sp, asValue, R::L, 0, Int64_Rem(AsInt64(l), b), nullptr);
    }
    case Op::And:
    case Op::Or:
    case Op::Xor: {
      const R type = kBitTable[li][ri];
      if (type == R::I) {
        const int32_t v = op == Op::And ? (l.i & r.i) : op == Op::Or ? (l.i | r.i) : (l.i ^ r.i);
        return PushResult(sp, asValue, R::I, 0, v, nullptr);
      }
      // Mixed pairs are computed on 64-bit integers, with reals truncated first: 6.9 & int32 3 is
      // 6 & 3 = 2. That pair is typed D, so the bits go through VM_BitwiseReal on the way out,
      // while a pair with an int64 goes out as int64.
      const VMBitOp bitOp = op == Op::And ? kVMBitAnd : op == Op::Or ? kVMBitOr : kVMBitXor;
      const uint64_t v = VM_Bitwise64(bitOp, AsInt64(l), AsInt64(r));
      if (type == R::D) return PushResult(sp, asValue, R::D, VM_BitwiseReal(bitOp, v), 0, nullptr);
      return PushResult(sp, asValue, R::L, 0, static_cast<int64_t>(v), nullptr);
    }
    case Op::Shl:
    case Op::Shr: {
      const R type = kShiftTable[li][ri];
      // The width of the shift follows the left operand: an int32 shifted by an int32 or a real is
      // done in 32 bits, the rest goes through VM_Bitwise64.
      const bool narrow = l.k == K::I && (r.k == K::I || r.k == K::D);
      // This instruction bit matters to the right shift alone; it makes the top bit of the result
      // zero after an arithmetic shift. For int32 -8 >> 1 the bits are FFFFFFFC without it and
      // 7FFFFFFC with it.
      const bool clearSign = op == Op::Shr && (word & 0x8000) != 0;
      if (narrow) {
        // The count is taken modulo 32, so 33 shifts by 1 and -1 by 31. Without the mask a count
        // outside 0 to 31 would be undefined behaviour in C++.
        const int32_t count = static_cast<int32_t>(AsInt64(r) & 31);
        // The left shift runs on unsigned bits so that overflow is well defined; the right shift
        // runs on the signed value so that the sign is copied in.
        uint32_t bits = op == Op::Shl ? static_cast<uint32_t>(l.i) << count
                                      : static_cast<uint32_t>(l.i >> count);
        if (clearSign) bits &= 0x7FFFFFFFu;
        if (type == R::I) return PushResult(sp, asValue, R::I, 0, static_cast<int32_t>(bits), nullptr);
        // With a real count, right-shift bits are read as unsigned and left-shift bits as signed:
        // -8 >> 1.0 gives 4294967292.0, but -8 << 1.0 gives -16.0.
        const double v = op == Op::Shr ? static_cast<double>(bits) : static_cast<double>(static_cast<int32_t>(bits));
        return PushResult(sp, asValue, R::D, v, 0, nullptr);
      }
      const VMBitOp bitOp = op == Op::Shl ? kVMBitShl : clearSign ? kVMBitShrClearingSign : kVMBitShr;
      const uint64_t bits = VM_Bitwise64(bitOp, AsInt64(l), AsInt64(r));
      if (type == R::D) return PushResult(sp, asValue, R::D, VM_BitwiseReal(bitOp, bits), 0, nullptr);
      return PushResult(sp, asValue, R::L, 0, static_cast<int64_t>(bits), nullptr);
    }
  }
  return sp;
}

// The common case of real values (and a real with a small integer constant)
// without the general decoding, in a small frame of its own.
template <Op op>
inline uint8_t* BinaryFast(uint32_t word, uint8_t* sp, VMExecState* st) {
  // Tries three shapes with a .v on the left. When the shape or the kinds do not fit, or FastReal
  // declines, neither sp nor the stack has been changed and Binary starts afresh.
  const uint32_t t1 = VM_Type1(word);
  // The frame marks the upper end of the operand stack, so an entry is present when its end does
  // not pass this address.
  const uint8_t* frame = reinterpret_cast<const uint8_t*>(st->frame);
  if (VM_Type2(word) == kVMTypeVariable) {
    // Two .v entries take 16 bytes each. If they would pass the frame, the test just fails and
    // Binary does the reporting.
    if (t1 == kVMTypeVariable && sp + 32 <= frame) {
      const RValue r = VM_LoadValue(sp);
      const RValue l = VM_LoadValue(sp + 16);
      double v;
      if ((r.kind & kKindWordMask) == kValueNumber && (l.kind & kKindWordMask) == kValueNumber &&
          FastReal(op, l.real, r.real, &v)) {
        RValue out{};
        out.real = v;
        out.kind = kValueNumber;
        // The result overwrites the left entry, which pops the right one in the same move. Both
        // were plain numbers, so there is nothing to release.
        VM_StoreValue(sp + 16, out);
        return sp + 16;
      }
    } else if (t1 == kVMTypeDouble) {
      // A real constant on the right.
      const double r = VM_Load<double>(sp);
      const RValue l = VM_LoadValue(sp + 8);
      double v;
      if ((l.kind & kKindWordMask) == kValueNumber && FastReal(op, l.real, r, &v)) {
        RValue out{};
        out.real = v;
        out.kind = kValueNumber;
        // The real constant is 8 bytes, so the left value, and with it the result, lies at sp + 8.
        VM_StoreValue(sp + 8, out);
        return sp + 8;
      }
    } else if ((t1 == kVMTypeInt || t1 == kVMTypeImmediate) && sp + 20 <= frame) {
      const int32_t r = VM_Load<int32_t>(sp);
      const RValue l = VM_LoadValue(sp + 4);
      double v;
      // The integer constant is widened to double by the call, which is exact for int32.
      if ((l.kind & kKindWordMask) == kValueNumber && FastReal(op, l.real, r, &v)) {
        RValue out{};
        out.real = v;
        out.kind = kValueNumber;
        VM_StoreValue(sp + 4, out);
        return sp + 4;
      }
    }
  }
  return Binary(op, word, sp, st);
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

enum Cmp { kLess = 1, kLessEqual = 2, kEqual = 3, kNotEqual = 4, kGreaterEqual = 5, kGreater = 6 };

// The answer from a difference (left - right) and the math epsilon.
bool FromDiff(int cmp, double diff) {
  // The epsilon forms a band around zero in which values count as equal. With an epsilon of 0.1
  // and a difference of 0.05, equal, less-or-equal and greater-or-equal hold, while less and
  // greater do not.
  const double e = g_MathEpsilon;
  switch (cmp) {
    case kLess: return diff < -e;
    case kLessEqual: return diff <= e;
    case kEqual: return diff >= -e && diff <= e;
    case kNotEqual: return !(diff >= -e && diff <= e);
    case kGreaterEqual: return diff >= -e;
    case kGreater: return diff > e;
  }
  // The comparison code is a 4-bit field of the instruction, so values outside 1 to 6 can arrive
  // and answer false.
  return false;
}

// The exact counterpart of FromDiff for strings and objects: just the sign of order counts, and no
// epsilon is applied.
bool FromOrder(int cmp, int order) {
  switch (cmp) {
    case kLess: return order < 0;
    case kLessEqual: return order <= 0;
    case kEqual: return order == 0;
    case kNotEqual: return order != 0;
    case kGreaterEqual: return order >= 0;
    case kGreater: return order > 0;
  }
  return false;
}

// The answer for operands that have no relation to each other: they are not equal, and every other
// comparison is false.
bool Unordered(int cmp) { return cmp == kNotEqual; }

// Unlike IsNum, this includes raw bools, which therefore compare as the integers in their i field.
bool IsIntegral(K k) { return k == K::I || k == K::L || k == K::B; }
int64_t IntegralOf(const Operand& o) { return o.k == K::L ? o.l : o.i; }

// A number compared with a string: the string read as the number's kind.
bool CompareNumberWithString(int cmp, const Operand& num, const RefCountedString* s, bool numberLeft) {
  const char* text = TextOf(s);
  // Equality and ordering treat unreadable text differently. With 5 and "abc", not-equal is simply
  // true, while for less-than the text counts as 0 and 5 < 0 is false.
  const bool equality = cmp == kEqual || cmp == kNotEqual;
  bool failed = false;
  double diff = 0;
  if (num.k == K::D || num.k == K::F) {
    double parsed = 0;
    if (equality) {
      failed = !String_ParseNumber(text, &parsed);
    } else {
      parsed = String_ParseFloat(text, true, &failed);
    }
    if (failed) {
      if (equality) return cmp == kNotEqual;
      parsed = 0;
    }
    // The difference is left minus right whichever side the number is on, because FromDiff reads
    // its sign that way.
    diff = numberLeft ? num.d - parsed : parsed - num.d;
    // A NaN fits none of the epsilon bands, so it is settled here as not equal.
    if (std::isnan(diff)) return cmp == kNotEqual;
    return FromDiff(cmp, diff);
  }
  // A raw bool has the text read as a bool too, so the difference below can be only -1, 0 or 1
  // when the entry holds 0 or 1.
  if (num.k == K::B) {
    bool value = false;
    if (equality) {
      failed = !String_TryParseBool(text, &value);
    } else {
      value = String_ParseBool(text, true, &failed);
    }
    if (failed) {
      if (equality) return cmp == kNotEqual;
      value = false;
    }
    const int64_t a = numberLeft ? num.i : (value ? 1 : 0);
    const int64_t b = numberLeft ? (value ? 1 : 0) : num.i;
    return FromDiff(cmp, static_cast<double>(Int64_WrapSub(a, b)));
  }
  // What remains are int32 and int64, both compared in 64 bits against the text read as an
  // integer.
  int64_t parsed = 0;
  if (equality) {
    failed = !String_TryParseInt64(text, &parsed);
  } else {
    parsed = String_ParseInt64(text, true, &failed);
  }
  if (failed) {
    if (equality) return cmp == kNotEqual;
    parsed = 0;
  }
  const int64_t n = IntegralOf(num);
  return FromDiff(cmp, static_cast<double>(numberLeft ? Int64_WrapSub(n, parsed) : Int64_WrapSub(parsed, n)));
}

bool CompareStrings(int cmp, const RefCountedString* a, const RefCountedString* b) {
  const char* at = TextOf(a);
  const char* bt = TextOf(b);
  const uint32_t an = a != nullptr && a->text != nullptr ? a->Length() : 0;
  const uint32_t bn = b != nullptr && b->text != nullptr ? b->Length() : 0;
  if (cmp == kEqual || cmp == kNotEqual) {
    // Cheapest tests first: the same text pointer, then records known to differ, then the lengths,
    // and the bytes last. The length test must come before memcmp, which reads an bytes from both
    // texts.
    const bool same =
        at == bt || (!RefCountedString_KnownApart(a, b) && an == bn && std::memcmp(at, bt, an) == 0);
    return cmp == kEqual ? same : !same;
  }
  // Ordering goes by bytes over the shorter length and then by length: "ab" and "abc" agree on two
  // bytes, 2 < 3 makes the order -1, so "ab" is less.
  const uint32_t n = an < bn ? an : bn;
  int order = std::memcmp(at, bt, n);
  if (order == 0) order = an < bn ? -1 : an > bn ? 1 : 0;
  return FromOrder(cmp, order);
}

// Reduction for set: strings stay strings, references count as their index,
// objects as their address, undefined stays undefined.
bool ReduceForSet(VMExecState* st, const uint8_t* at, uint32_t type, int side, Operand* o) {
  // Like ReadOperand it takes over the entry's reference without adding one, so DoSet must release
  // the operand. A false return means the error has already been reported.
  if (type != kVMTypeVariable) {
    ReadOperand(at, type, o);
    if (o->k == K::Bad) {
      VM_Error(st, "DoSet :: Execution Error");
      return false;
    }
    return true;
  }
  const RValue v = VM_LoadValue(at);
  o->fromValue = true;
  o->vkind = v.kind & kKindWordMask;
  switch (o->vkind) {
    case kValueNumber:
    case kValueBool: o->k = K::D; o->d = v.real; return true;
    case kValueInt32: o->k = K::I; o->i = v.i32; return true;
    case kValueInt64: o->k = K::L; o->l = v.i64; return true;
    case kValueString: o->k = K::S; o->s = v.str; return true;
    case kValueRef: o->k = K::I; o->i = static_cast<int32_t>(v.i64 & 0xFFFFFFFF); return true;
    case kValueArray:
      // Arrays compare by the address of their array record; the value itself is kept so that
      // Release can free it after the comparison.
      o->k = K::Obj;
      o->obj = reinterpret_cast<uint64_t>(v.arr);
      o->isArray = true;
      o->arrayValue = v;
      return true;
    case kValuePtr:
    case kValueStruct: o->k = K::Obj; o->obj = reinterpret_cast<uint64_t>(v.ptr); return true;
    case kValueUndefined: o->k = K::Undef; return true;
    // Kinds such as null and unset have no place in a comparison and end here, unlike undefined
    // above.
    default:
      VM_Error(st, "DoSet :%d: Malformed variable", side);
      return false;
  }
}

bool Compare(VMExecState* st, int cmp, const Operand& l, const Operand& r) {
  // The order of the tests below matters: array misuse is settled first, then raw floats, and only
  // then numbers, strings, objects and undefined.
  const bool ordering = cmp != kEqual && cmp != kNotEqual;
  if (ordering && (l.isArray || r.isArray)) {
    // Ordering an array is accepted against another array or undefined. Against undefined it then
    // reaches the last line and answers false.
    const bool allowed = (l.isArray || l.k == K::Undef) && (r.isArray || r.k == K::Undef);
    if (!allowed) {
      VM_Error(st, "illegal array use");
      return false;
    }
  }
  // Floats meet only strings.
  if (l.k == K::F || r.k == K::F) {
    if (l.k == K::F && r.k == K::S) return CompareNumberWithString(cmp, l, r.s, true);
    if (r.k == K::F && l.k == K::S) return CompareNumberWithString(cmp, r, l.s, false);
    // A raw float paired with anything but a string, another float included, satisfies not-equal
    // alone.
    return Unordered(cmp);
  }
  const bool lNum = l.k == K::D || IsIntegral(l.k);
  const bool rNum = r.k == K::D || IsIntegral(r.k);
  if (lNum && rNum) {
    // Integers are subtracted in 64 bits before the conversion to double. Converting first would
    // lose low bits: 9007199254740993 and 9007199254740992 would become the same double, while
    // their integer difference is 1.
    if (IsIntegral(l.k) && IsIntegral(r.k)) {
      return FromDiff(cmp, static_cast<double>(Int64_WrapSub(IntegralOf(l), IntegralOf(r))));
    }
    // True for two reals or a real with a raw bool; these pairs treat a NaN difference differently
    // from a real with an int32 or int64.
    const bool realWithBool = (l.k == K::D && (r.k == K::D || r.k == K::B)) || (r.k == K::D && l.k == K::B);
    const double a = l.k == K::D ? l.d : static_cast<double>(IntegralOf(l));
    const double b = r.k == K::D ? r.d : static_cast<double>(IntegralOf(r));
    const double diff = a - b;
    if (std::isnan(diff)) {
      // A real with an int32 or int64 answers false to every comparison when the difference is
      // NaN, not-equal included.
      if (!realWithBool) return false;
      // Infinities of the same sign subtract to NaN, yet they count as equal, so the difference is
      // taken as 0.
      if (std::isinf(a) && std::isinf(b)) return FromDiff(cmp, 0.0);
      return cmp == kNotEqual;
    }
    return FromDiff(cmp, diff);
  }
  if (lNum && r.k == K::S) return CompareNumberWithString(cmp, l, r.s, true);
  if (rNum && l.k == K::S) return CompareNumberWithString(cmp, r, l.s, false);
  if (l.k == K::S && r.k == K::S) return CompareStrings(cmp, l.s, r.s);
  if (l.k == K::Obj && r.k == K::Obj) {
    // The sign of the wrapped difference gives the order; it is zero exactly when both addresses
    // are the same.
    const int64_t diff = static_cast<int64_t>(l.obj - r.obj);
    return FromOrder(cmp, diff < 0 ? -1 : diff > 0 ? 1 : 0);
  }
  // Undefined equals itself, so the comparisons that admit equality hold.
  if (l.k == K::Undef && r.k == K::Undef) return cmp == kEqual || cmp == kLessEqual || cmp == kGreaterEqual;
  // Mixed kinds, such as undefined with a number or an object with a string, are never equal.
  return Unordered(cmp);
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

uint8_t* PushString(uint8_t* sp, bool asValue, const char* text) {
  // The text is copied into a new record, so callers may pass a local buffer. The new reference
  // passes to the stack.
  RefCountedString* s = RefCountedString::NewCopy(text, std::strlen(text));
  return PushResult(sp, asValue, R::S, 0, 0, s);
}

}  // namespace

VM_HANDLER(DoMul) { (void)operand; return BinaryFast<Op::Mul>(word, sp, st); }
VM_HANDLER(DoDiv) { (void)operand; return BinaryFast<Op::Div>(word, sp, st); }
VM_HANDLER(DoRem) { (void)operand; return BinaryFast<Op::Rem>(word, sp, st); }
VM_HANDLER(DoMod) { (void)operand; return BinaryFast<Op::Mod>(word, sp, st); }
VM_HANDLER(DoAdd) { (void)operand; return BinaryFast<Op::Add>(word, sp, st); }
VM_HANDLER(DoSub) { (void)operand; return BinaryFast<Op::Sub>(word, sp, st); }
// The bitwise and shift operators go straight to Binary, because FastReal has no case for them.
VM_HANDLER(DoAnd) { (void)operand; return Binary(Op::And, word, sp, st); }
VM_HANDLER(DoOr) { (void)operand; return Binary(Op::Or, word, sp, st); }
VM_HANDLER(DoXor) { (void)operand; return Binary(Op::Xor, word, sp, st); }
VM_HANDLER(DoShl) { (void)operand; return Binary(Op::Shl, word, sp, st); }
VM_HANDLER(DoShr) { (void)operand; return Binary(Op::Shr, word, sp, st); }

VM_HANDLER(DoSet) {
  (void)operand;
  const uint32_t t1 = VM_Type1(word);
  const uint32_t t2 = VM_Type2(word);
  // The comparison code sits in bits 8 to 11 of the instruction and uses the numbering of Cmp.
  const int cmp = static_cast<int>((word >> 8) & 0xF);
  if (VM_Underflow(st, sp, kVMTypeWidth[t1] + kVMTypeWidth[t2])) return sp;
  // Reals against reals or small integers, without the general reduction.
  if (t2 == kVMTypeVariable) {
    const RValue l = VM_LoadValue(sp + kVMTypeWidth[t1]);
    if ((l.kind & kKindWordMask) == kValueNumber) {
      if (t1 == kVMTypeVariable) {
        const RValue r = VM_LoadValue(sp);
        if ((r.kind & kKindWordMask) == kValueNumber) {
          const double diff = l.real - r.real;
          // A NaN difference may come from two equal infinities, so it is left to Compare, which
          // tells the cases apart.
          if (!std::isnan(diff)) {
            // Two 16-byte values go and a 4-byte result comes: 32 - 4 = 28. Plain numbers own
            // nothing, so no release is needed.
            sp += 28;
            VM_Store<int32_t>(sp, FromDiff(cmp, diff) ? 1 : 0);
            return sp;
          }
        }
      } else if (t1 == kVMTypeDouble) {
        const double diff = l.real - VM_Load<double>(sp);
        // 8 bytes of constant plus 16 of value, less 4 for the result, makes 20.
        sp += 20;
        VM_Store<int32_t>(sp, !std::isnan(diff) && FromDiff(cmp, diff) ? 1 : 0);
        return sp;
      } else if (t1 == kVMTypeInt || t1 == kVMTypeImmediate) {
        const double diff = l.real - VM_Load<int32_t>(sp);
        // 4 + 16 - 4 = 16, as the constant is an int32.
        sp += 16;
        VM_Store<int32_t>(sp, !std::isnan(diff) && FromDiff(cmp, diff) ? 1 : 0);
        return sp;
      }
    }
  }
  if (!HasEntry(t1) || !HasEntry(t2)) {
    VM_Error(st, "DoSet :: Execution Error");  // as for the entry-less type alone, nothing read
    return sp;
  }
  Operand r, l;
  const bool okR = ReduceForSet(st, sp, t1, 1, &r);
  // The left operand is not reduced once the right one has failed, so a single error is reported.
  const bool okL = okR && ReduceForSet(st, sp + kVMTypeWidth[t1], t2, 2, &l);
  sp += kVMTypeWidth[t1] + kVMTypeWidth[t2];
  if (!okR || !okL) {
    Release(r);
    Release(l);
    return sp;
  }
  // The comparison reads string texts and addresses owned by the operands, so it has to finish
  // before the releases.
  const bool result = Compare(st, cmp, l, r);
  Release(r);
  Release(l);
  // The result is a raw 4-byte bool whatever the operands were. Compare answers false after
  // reporting an error, so a 0 is pushed in that case as well.
  sp -= 4;
  VM_Store<int32_t>(sp, result ? 1 : 0);
  return sp;
}

VM_HANDLER(DoNeg) {
  (void)operand;
  // Raw numbers and most .v kinds are negated in their own slot and keep their type; strings turn
  // into a .v number.
  const uint32_t type = VM_Type1(word);
  if (VM_Underflow(st, sp, kVMTypeWidth[type])) return sp;
  switch (type) {
    case kVMTypeDouble: VM_Store<double>(sp, -VM_Load<double>(sp)); return sp;
    case kVMTypeFloat: VM_Store<float>(sp, -VM_Load<float>(sp)); return sp;
    case kVMTypeInt:
    // Subtracting from 0 with wrapping avoids signed overflow: -2147483648 negates to itself.
    case kVMTypeBool: VM_Store<int32_t>(sp, Int32_WrapSub(0, VM_Load<int32_t>(sp))); return sp;
    case kVMTypeLong: VM_Store<int64_t>(sp, Int64_WrapSub(0, VM_Load<int64_t>(sp))); return sp;
    case kVMTypeString: {
      auto* s = VM_Load<RefCountedString*>(sp);
      bool failed = false;
      const double d = String_ParseFloat(TextOf(s), true, &failed);
      if (s != nullptr) s->Release();
      // The string entry is popped before the outcome is known, so a failed parse leaves nothing
      // in its place. On success a 16-byte .v takes the place of the 8-byte entry.
      sp += 8;
      if (failed) {
        VM_Error(st, "DoNeg :: Execution Engine - Cannot operate on string type");
        return sp;
      }
      return PushResult(sp, true, R::D, -d, 0, nullptr);
    }
    case kVMTypeVariable: break;
    default: VM_Error(st, "DoNeg :: Execution Error"); return sp;
  }
  RValue v = VM_LoadValue(sp);
  switch (v.kind & kKindWordMask) {
    case kValueNumber:
    case kValueBool: v.real = -v.real; break;
    case kValueInt32: v.i32 = Int32_WrapSub(0, v.i32); break;
    case kValueInt64: v.i64 = Int64_WrapSub(0, v.i64); break;
    case kValueString: {
      bool failed = false;
      const double d = String_ParseFloat(RValue_GetStringOrEmpty(&v), true, &failed);
      // The text must be parsed before the value is freed. The reset that follows wipes the old
      // string pointer before the slot is rewritten.
      RValue_Free(&v);
      v = RValue{};
      v.real = -d;
      v.kind = kValueNumber;
      // Stored before the error is reported, so that the slot no longer refers to the freed string
      // when the error is handled.
      VM_StoreValue(sp, v);
      if (failed) VM_Error(st, "DoNeg :: Execution Engine - Cannot operate on string type");
      return sp;
    }
    case kValueArray: VM_Error(st, "DoNeg :1: illegal array use"); return sp;
    case kValuePtr: VM_Error(st, "DoNeg :1: illegal pointer use"); return sp;
    case kValueUndefined: VM_Error(st, "DoNeg :1: undefined value"); return sp;
    case kValueRef: VM_Error(st, "DoNeg :1: illegal reference use"); return sp;
    default: VM_Error(st, "DoNeg :1: Malformed variable"); return sp;
  }
  VM_StoreValue(sp, v);
  return sp;
}

VM_HANDLER(DoNot) {
  (void)operand;
  // For numbers this is a bitwise complement, with reals truncated to an integer first and
  // converted back afterwards.
  const uint32_t type = VM_Type1(word);
  if (VM_Underflow(st, sp, kVMTypeWidth[type])) return sp;
  switch (type) {
    case kVMTypeDouble:
      // For example 5.7 truncates to 5, whose complement is -6, stored as -6.0.
      VM_Store<double>(sp, static_cast<double>(~Real_ToInt64Trunc(VM_Load<double>(sp))));
      return sp;
    case kVMTypeFloat:
      // A raw float goes through 32 bits, whereas doubles and strings go through 64.
      VM_Store<float>(sp, static_cast<float>(~Real_ToInt32Trunc(VM_Load<float>(sp))));
      return sp;
    case kVMTypeInt: VM_Store<int32_t>(sp, ~VM_Load<int32_t>(sp)); return sp;
    case kVMTypeLong: VM_Store<int64_t>(sp, ~VM_Load<int64_t>(sp)); return sp;
    // The raw bool entry is the one type with a logical not: 0 becomes 1, and anything else
    // becomes 0.
    case kVMTypeBool: VM_Store<int32_t>(sp, VM_Load<int32_t>(sp) == 0 ? 1 : 0); return sp;
    case kVMTypeString: {
      auto* s = VM_Load<RefCountedString*>(sp);
      bool failed = false;
      const double d = String_ParseFloat(TextOf(s), true, &failed);
      if (s != nullptr) s->Release();
      // As in DoNeg, the entry is gone before the parse result is tested, and success pushes a .v
      // number and not a string.
      sp += 8;
      if (failed) {
        VM_Error(st, "DoNot :: Execution Engine - Cannot operate on string type");
        return sp;
      }
      return PushResult(sp, true, R::D, static_cast<double>(~Real_ToInt64Trunc(d)), 0, nullptr);
    }
    case kVMTypeVariable: break;
    default: VM_Error(st, "DoNot :: Execution Error"); return sp;
  }
  RValue v = VM_LoadValue(sp);
  switch (v.kind & kKindWordMask) {
    case kValueNumber:
    case kValueBool: v.real = static_cast<double>(~Real_ToInt64Trunc(v.real)); break;
    case kValueInt32: v.i32 = ~v.i32; break;
    case kValueInt64: v.i64 = ~v.i64; break;
    case kValueString: {
      bool failed = false;
      const double d = String_ParseFloat(RValue_GetStringOrEmpty(&v), true, &failed);
      RValue_Free(&v);
      v = RValue{};
      v.real = static_cast<double>(~Real_ToInt64Trunc(d));
      v.kind = kValueNumber;
      // The slot is rewritten before any error is raised, since the string it held has just been
      // freed.
      VM_StoreValue(sp, v);
      if (failed) VM_Error(st, "DoNot :: Execution Engine - Cannot operate on string type");
      return sp;
    }
    case kValueArray: VM_Error(st, "DoNot :: illegal array use"); return sp;
    // Pointers, references and undefined share this one text here, where DoNeg names each of them.
    default: VM_Error(st, "DoNot :: Malformed variable"); return sp;
  }
  VM_StoreValue(sp, v);
  return sp;
}

VM_HANDLER(ConvIntToValueFast) {
  (void)word;
  (void)operand;
  // Does the work of DoConv for int32 to .v without looking at the types in the word, so it is
  // valid for an int32 entry alone.
  if (VM_Underflow(st, sp, 4)) return sp;
  RValue v{};
  v.real = VM_Load<int32_t>(sp);
  v.kind = kValueNumber;
  // The new 16-byte value covers the 4 bytes of the source, so the integer is read into v before
  // the store. The stack grows by 16 - 4 = 12.
  sp -= 12;
  VM_StoreValue(sp, v);
  return sp;
}

VM_HANDLER(DoConv) {
  (void)operand;
  uint32_t from = VM_Type1(word);
  const uint32_t to = VM_Type2(word);
  // The frequent forms: a real value to an index or a real, and a constant to
  // a value.
  if (from == kVMTypeVariable) {
    const RValue v = VM_LoadValue(sp);
    if ((v.kind & kKindWordMask) == kValueNumber) {
      if (to == kVMTypeInt) {
        // A 4-byte result replaces a 16-byte value, and 16 - 4 = 12 keeps the upper end of the
        // slot where it was.
        VM_Store<int32_t>(sp + 12, Real_ToInt32Trunc(v.real));
        return sp + 12;
      }
      if (to == kVMTypeDouble) {
        // Likewise 16 - 8 = 8 for a double.
        VM_Store<double>(sp + 8, v.real);
        return sp + 8;
      }
    }
  } else if (to == kVMTypeVariable && (from == kVMTypeDouble || from == kVMTypeImmediate || from == kVMTypeInt)) {
    RValue v{};
    v.real = from == kVMTypeDouble ? VM_Load<double>(sp) : static_cast<double>(VM_Load<int32_t>(sp));
    v.kind = kValueNumber;
    // The stack grows by the difference to 16 bytes: 8 for a double source, 12 for an int32. The
    // source is already in v, because the store overwrites it.
    sp -= from == kVMTypeDouble ? 8 : 12;
    VM_StoreValue(sp, v);
    return sp;
  }
  if (VM_Underflow(st, sp, kVMTypeWidth[from])) return sp;
  // A source without an entry, or a result type that has no conversion,
  // always fails: the entry is not read (the verifier proved nothing of it).
  if (!HasEntry(from) || to > kVMTypeString) {
    VM_Error(st, "DoConv :: Execution Error");
    return sp;
  }
  const bool toValue = to == kVMTypeVariable;
  // Keeps the address of the source while sp moves past it. Everything must be read through it
  // before a result is pushed, as the result may land on the same bytes.
  const uint8_t* at = sp;
  sp += kVMTypeWidth[from];

  // Reduce a .v source by its kind.
  double d = 0;
  float f = 0;
  int32_t i = 0;
  int64_t l = 0;
  RefCountedString* s = nullptr;
  uint64_t object = 0;
  // The source is first reduced to one of these forms and then converted by target type, so raw
  // and .v sources share the second switch.
  enum { kD, kF, kI, kL, kB, kS, kObj, kNullish } src = kD;
  bool sourceIsBoolValue = false;
  switch (from) {
    case kVMTypeDouble: d = VM_Load<double>(at); src = kD; break;
    case kVMTypeFloat: f = VM_Load<float>(at); src = kF; break;
    case kVMTypeInt:
    case kVMTypeImmediate: i = VM_Load<int32_t>(at); src = kI; break;
    case kVMTypeLong: l = VM_Load<int64_t>(at); src = kL; break;
    case kVMTypeBool: i = VM_Load<int32_t>(at); src = kB; break;
    case kVMTypeString:
    case kVMTypeDebugString: s = VM_Load<RefCountedString*>(at); src = kS; break;
    case kVMTypeVariable: {
      const RValue v = VM_LoadValue(at);
      switch (v.kind & kKindWordMask) {
        case kValueNumber: d = v.real; src = kD; break;
        case kValueBool: d = v.real; src = kD; sourceIsBoolValue = true; break;
        // The reference moves from the entry to s; each branch for strings below has to release it
        // or put it back on the stack.
        case kValueString: s = v.str; src = kS; break;
        case kValueInt32: i = v.i32; src = kI; break;
        // A reference converts as its index, taken from the low 32 bits.
        case kValueRef: i = static_cast<int32_t>(v.i64 & 0xFFFFFFFF); src = kI; break;
        case kValueInt64: l = v.i64; src = kL; break;
        case kValuePtr:
        case kValueStruct: object = reinterpret_cast<uint64_t>(v.ptr); src = kObj; break;
        case kValueUndefined:
        case kValueNull: src = kNullish; break;
        case kValueArray: {
          // The entry is already popped, so the array is freed here before the error; the copy is
          // needed because v is const.
          RValue copy = v;
          RValue_FreeIfCounted(&copy);
          VM_Error(st, "DoConv :1: illegal array use");
          return sp;
        }
        case kValueUnset: VM_Error(st, "DoConv :1: Could not find variable"); return sp;
        default: VM_Error(st, "DoConv :1: Malformed variable"); return sp;
      }
      break;
    }
    default: VM_Error(st, "DoConv :: Execution Error"); return sp;
  }
  (void)sourceIsBoolValue;

  char buffer[64];
  switch (src) {
    case kNullish:
      // Undefined and null have one conversion, to a false bool; any other target is an error.
      if (to == kVMTypeBool) {
        sp -= 4;
        VM_Store<int32_t>(sp, 0);
        return sp;
      }
      VM_Error(st, "DoConv :1: illegal undefined/null use");
      return sp;
    case kD:
    case kF: {
      const double value = src == kD ? d : static_cast<double>(f);
      switch (to) {
        case kVMTypeDouble: sp -= 8; VM_Store<double>(sp, value); return sp;
        // A raw float is passed on as it is, and just a double source is narrowed.
        case kVMTypeFloat: sp -= 4; VM_Store<float>(sp, src == kF ? f : Real_ToFloat(value)); return sp;
        case kVMTypeInt: sp -= 4; VM_Store<int32_t>(sp, Real_ToInt32Trunc(value)); return sp;
        case kVMTypeLong: sp -= 8; VM_Store<int64_t>(sp, Real_ToInt64Trunc(value)); return sp;
        // The threshold is one half: 0.5 and negative values are false, 0.6 is true.
        case kVMTypeBool: sp -= 4; VM_Store<int32_t>(sp, value > 0.5 ? 1 : 0); return sp;
        case kVMTypeVariable: {
          RValue v{};
          v.real = value;
          // A .v bool converted to .v keeps its bool kind; other real sources become plain
          // numbers.
          v.kind = from == kVMTypeVariable && sourceIsBoolValue ? kValueBool : kValueNumber;
          return VM_PushValue(sp, v);
        }
        case kVMTypeString:
          // By printf rules %g keeps six significant digits, so 1234567.0 becomes 1.23457e+06.
          String_Snprintf(buffer, sizeof buffer, "%g", value);
          return PushString(sp, false, buffer);
        default: break;
      }
      break;
    }
    case kI:
      switch (to) {
        case kVMTypeDouble: sp -= 8; VM_Store<double>(sp, i); return sp;
        case kVMTypeFloat: sp -= 4; VM_Store<float>(sp, static_cast<float>(i)); return sp;
        case kVMTypeInt: sp -= 4; VM_Store<int32_t>(sp, i); return sp;
        case kVMTypeLong: sp -= 8; VM_Store<int64_t>(sp, i); return sp;
        // Only positive integers are true, so -1 converts to false; the int64 branch follows the
        // same rule.
        case kVMTypeBool: sp -= 4; VM_Store<int32_t>(sp, i > 0 ? 1 : 0); return sp;
        // An int32 becomes a real number value, which holds it exactly. An int64 keeps its own
        // kind below, as a double could lose its low bits.
        case kVMTypeVariable: return PushResult(sp, true, R::D, i, 0, nullptr);
        case kVMTypeString:
          String_Snprintf(buffer, sizeof buffer, "%d", i);
          return PushString(sp, false, buffer);
        default: break;
      }
      break;
    case kL:
      switch (to) {
        case kVMTypeDouble: sp -= 8; VM_Store<double>(sp, static_cast<double>(l)); return sp;
        case kVMTypeFloat: sp -= 4; VM_Store<float>(sp, static_cast<float>(l)); return sp;
        // Keeps the low 32 bits: 4294967298, which is 2 to the 32nd plus 2, becomes 2.
        case kVMTypeInt: sp -= 4; VM_Store<int32_t>(sp, static_cast<int32_t>(l)); return sp;
        case kVMTypeLong: sp -= 8; VM_Store<int64_t>(sp, l); return sp;
        case kVMTypeBool: sp -= 4; VM_Store<int32_t>(sp, l > 0 ? 1 : 0); return sp;
        case kVMTypeVariable: return PushResult(sp, true, R::L, 0, l, nullptr);
        case kVMTypeString:
          String_Snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(l));
          return PushString(sp, false, buffer);
        default: break;
      }
      break;
    case kB:
      switch (to) {
        // A raw bool is brought to 0 or 1 for every target, whatever non-zero value the entry
        // holds.
        case kVMTypeDouble: sp -= 8; VM_Store<double>(sp, i != 0 ? 1.0 : 0.0); return sp;
        case kVMTypeFloat: sp -= 4; VM_Store<float>(sp, i != 0 ? 1.0f : 0.0f); return sp;
        case kVMTypeInt:
        case kVMTypeBool: sp -= 4; VM_Store<int32_t>(sp, i != 0 ? 1 : 0); return sp;
        case kVMTypeLong: sp -= 8; VM_Store<int64_t>(sp, i != 0 ? 1 : 0); return sp;
        case kVMTypeVariable: return PushResult(sp, true, R::B, 0, i != 0 ? 1 : 0, nullptr);
        case kVMTypeString: return PushString(sp, false, i != 0 ? "true" : "false");
        default: break;
      }
      break;
    case kS: {
      const char* text = TextOf(s);
      bool failed = false;
      switch (to) {
        case kVMTypeString:
        case kVMTypeVariable:
          // The reference moves straight from source to result without a copy, so it must not be
          // released on this path.
          if (toValue) return PushResult(sp, true, R::S, 0, 0, s);
          sp -= 8;
          VM_Store<RefCountedString*>(sp, s);
          return sp;
        case kVMTypeDouble:
        case kVMTypeFloat: {
          // Parsed before the record is released, since text points into it. A failed parse stores
          // 0 here and reports no VM error of its own.
          const double value = String_ParseFloat(text, true, &failed);
          if (s != nullptr) s->Release();
          if (to == kVMTypeDouble) {
            sp -= 8;
            VM_Store<double>(sp, failed ? 0.0 : value);
          } else {
            sp -= 4;
            VM_Store<float>(sp, failed ? 0.0f : Real_ToFloat(value));
          }
          return sp;
        }
        case kVMTypeInt:
        case kVMTypeLong: {
          // Both integer targets use the 64-bit parser; for int32 the low 32 bits of the parsed
          // number are kept.
          const int64_t value = failed ? 0 : String_ParseInt64(text, true, &failed);
          if (s != nullptr) s->Release();
          if (to == kVMTypeInt) {
            sp -= 4;
            VM_Store<int32_t>(sp, failed ? 0 : static_cast<int32_t>(value));
          } else {
            sp -= 8;
            VM_Store<int64_t>(sp, failed ? 0 : value);
          }
          return sp;
        }
        case kVMTypeBool: {
          const bool value = String_ParseBool(text, true, &failed);
          if (s != nullptr) s->Release();
          sp -= 4;
          VM_Store<int32_t>(sp, !failed && value ? 1 : 0);
          return sp;
        }
        default:
          // The reference has to be dropped before leaving for the shared error at the end.
          if (s != nullptr) s->Release();
          break;
      }
      break;
    }
    case kObj:
      switch (to) {
        // Pointers and structs convert as the number of their address: int32 keeps its low 32
        // bits, a .v holds it as int64, and a bool is true when it is not null.
        case kVMTypeDouble: sp -= 8; VM_Store<double>(sp, static_cast<double>(object)); return sp;
        case kVMTypeFloat: sp -= 4; VM_Store<float>(sp, static_cast<float>(object)); return sp;
        case kVMTypeInt: sp -= 4; VM_Store<int32_t>(sp, static_cast<int32_t>(object)); return sp;
        case kVMTypeBool: sp -= 4; VM_Store<int32_t>(sp, object != 0 ? 1 : 0); return sp;
        case kVMTypeVariable: return PushResult(sp, true, R::L, 0, static_cast<int64_t>(object), nullptr);
        case kVMTypeString:
          String_Snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(object));
          return PushString(sp, false, buffer);
        default: break;
      }
      break;
  }
  // Reached by source and target pairs that have no conversion above. The source is already off
  // the stack and no result is pushed.
  VM_Error(st, "DoConv :: Execution Error");
  return sp;
}
