// The bytecode verifier: before a unit first runs, a walk over every path it
// can take (from its entry, along branches, with-blocks and the try handlers
// that its try hooks name) proves what every instruction finds on the stack.
// The stack is modelled as a list of entries by class: raw 4-byte and 8-byte
// numbers, string references, 16-byte values and with-block frames. Where
// two paths meet they must agree entry for entry. An instruction whose
// operands would be read as the wrong class (a double's bits taken as a
// string reference), that would take entries nobody pushed, or whose stack
// effect cannot be known before it runs, refuses the unit.
//
// Instructions whose handlers always stop with a VM error (a type pair an
// operator never accepts, a pop of a type that cannot be stored) end their
// path: the handler's error ends the run or throws to a try block, whose
// handler starts from the shape the try hook recorded.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/interpreter.h"
#include "core/vm_internal.h"

namespace {

enum Cls : uint8_t { kR4, kR8, kStr, kVal, kWith };

// A with-block frame is three to five 8-byte words; the verifier counts the
// most for the stack bound.
constexpr int32_t kWithFrameBytes = 40;

int32_t Width(Cls c) {
  switch (c) {
    case kR4: return 4;
    case kR8:
    case kStr: return 8;
    case kVal: return 16;
    case kWith: return kWithFrameBytes;
  }
  return 0;
}

const char* ClsName(Cls c) {
  switch (c) {
    case kR4: return "a 4-byte number";
    case kR8: return "an 8-byte number";
    case kStr: return "a string";
    case kVal: return "a value";
    case kWith: return "a with-block frame";
  }
  return "?";
}

struct Slot {
  Cls cls = kR4;
  bool known = false;  // a constant the verifier can name (instance kinds, try offsets)
  int64_t value = 0;
};

struct Shape {
  std::vector<Slot> slots;  // bottom first
  int32_t Bytes() const {
    int32_t n = 0;
    for (const Slot& s : slots) n += Width(s.cls);
    return n;
  }
};

// The class of a stack entry of an instruction type; false for the types
// without an entry (8 to 14).
bool TypeCls(uint32_t type, Cls* out) {
  switch (type) {
    case kVMTypeDouble:
    case kVMTypeLong: *out = kR8; return true;
    case kVMTypeFloat:
    case kVMTypeInt:
    case kVMTypeBool:
    case kVMTypeImmediate: *out = kR4; return true;
    case kVMTypeVariable: *out = kVal; return true;
    case kVMTypeString:
    case kVMTypeDebugString: *out = kStr; return true;
    default: return false;
  }
}

bool IsValidOpcode(uint32_t op) {
  switch (op) {
    case kOpPush: case kOpPushV: case kOpPushLocal: case kOpPushGlobal: case kOpPushBuiltin:
    case kOpPushImmediate: case kOpPop: case kOpPopV: case kOpDup: case kOpConv: case kOpMul:
    case kOpDiv: case kOpRem: case kOpMod: case kOpAdd: case kOpSub: case kOpAnd: case kOpOr:
    case kOpXor: case kOpNeg: case kOpNot: case kOpShl: case kOpShr: case kOpSet: case kOpBranch:
    case kOpBranchTrue: case kOpBranchFalse: case kOpCall: case kOpCallV: case kOpPushEnv:
    case kOpPopEnv: case kOpRet: case kOpExit: case kOpPopZ: case kOpBreak:
      return true;
    default:
      return false;
  }
}

// Variable reference bits (see vm_access.cpp).
constexpr uint32_t kRefWriteBit = 0x10000000u;
constexpr uint32_t kRefKindInWordBit = 0x20000000u;
constexpr uint32_t kRefAddIdBit = 0x40000000u;
constexpr uint32_t kRefWholeBit = 0x80000000u;
constexpr int32_t kKindLocal = -7;
constexpr int32_t kKindStackTarget = -9;
constexpr int32_t kKindComputed = -10;
constexpr int32_t kKindArgumentScope = -13;

constexpr int32_t kIdScriptFirst = 100000;

// Result class of a two-operand operator on raw entries (neither is a value);
// false when the handler rejects the pair with a VM error.
enum class Num : uint8_t { D, I, L, B, S };
Num RawNum(uint32_t type) {
  switch (type) {
    case kVMTypeDouble:
    case kVMTypeFloat: return Num::D;
    case kVMTypeInt:
    case kVMTypeImmediate: return Num::I;
    case kVMTypeLong: return Num::L;
    case kVMTypeBool: return Num::B;
    default: return Num::S;
  }
}
Cls NumCls(Num n) { return n == Num::I || n == Num::B ? kR4 : n == Num::S ? kStr : kR8; }

bool BinaryResult(uint32_t op, uint32_t t1, uint32_t t2, Cls* out) {
  Num r = RawNum(t1), l = RawNum(t2);
  if (op == kOpAdd && (l == Num::S || r == Num::S)) {
    if (l == Num::S && r == Num::S) return *out = kStr, true;
    if (r != Num::S || l == Num::B) return false;
    return *out = NumCls(l), true;
  }
  if (op == kOpMul && (l == Num::S || r == Num::S)) {
    if (r != Num::S || !(l == Num::D || l == Num::I)) return false;
    return *out = kStr, true;
  }
  if (r == Num::S) r = Num::D;
  if (l == Num::S) l = Num::D;
  if (l == Num::B || r == Num::B) {
    const bool bitwise = op == kOpAnd || op == kOpOr || op == kOpXor;
    if (l == Num::B && r == Num::B && bitwise) return *out = kR4, true;
    if ((op == kOpAnd || op == kOpOr) && (l == Num::D || r == Num::D)) return *out = kR8, true;
    return false;
  }
  // Only int32 with int32 gives a 4-byte result (every table agrees on it).
  *out = l == Num::I && r == Num::I ? kR4 : kR8;
  return true;
}

struct TrySite {
  int32_t at;
  int32_t catchOffset;
  int32_t finallyOffset;
};

class Verifier {
 public:
  Verifier(const VMBuffer* buffer, int32_t entry, int32_t tryHookId)
      : m_buf(buffer), m_entry(entry), m_tryHook(tryHookId) {}

  bool EndRaw() const { return m_endRaw; }
  // The shapes before each instruction (VMBuffer::shapeAt, shapeWidths).
  void TakeShapes(std::vector<int32_t>* at, std::vector<uint8_t>* widths) {
    at->swap(m_shapeAt);
    widths->swap(m_shapeWidths);
  }

  bool Run(std::string* why, int32_t* maxBytes, std::vector<TrySite>* sites) {
    const int32_t count = m_buf->instructionCount;
    m_in.assign(static_cast<size_t>(count) + 1, Shape{});
    m_seen.assign(static_cast<size_t>(count) + 1, false);
    m_shapeAt.assign(static_cast<size_t>(count), -1);
    m_shapeWidths.clear();
    if (!Reach(m_entry, Shape{})) return Fail(why);
    while (!m_work.empty()) {
      const int32_t at = m_work.back();
      m_work.pop_back();
      if (!Step(at)) return Fail(why);
    }
    *maxBytes = m_max;
    *sites = m_sites;
    return true;
  }

 private:
  bool Fail(std::string* why) {
    *why = m_why;
    return false;
  }
  bool Refuse(int32_t at, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char full[260];
    std::snprintf(full, sizeof full, "the instruction at %d %s", at, text);
    m_why = full;
    return false;
  }

  int32_t IndexOf(int32_t offset) const {
    if (offset < 0 || offset > m_buf->size || (offset & 3) != 0) return -1;
    return m_buf->offsetMap[offset >> 2];
  }

  // Records that an offset is reached with a shape; queues it when that is new
  // or when a constant became unknown.
  bool Reach(int32_t offset, const Shape& shape) {
    const int32_t index = IndexOf(offset);
    if (index < 0) return Refuse(offset, "is reached but is not an instruction start");
    const int32_t bytes = shape.Bytes();
    if (bytes > m_max) m_max = bytes;
    if (offset == m_buf->size) {
      // Running off the end returns. At the run's first level the top entry
      // is handed over as a value: note when it is none.
      if (!shape.slots.empty() && shape.slots.back().cls != kVal) m_endRaw = true;
      return true;
    }
    if (!m_seen[index]) {
      m_seen[index] = true;
      m_in[index] = shape;
      m_work.push_back(offset);
      return true;
    }
    Shape& have = m_in[index];
    if (have.slots.size() != shape.slots.size()) {
      return Refuse(offset, "is reached with %d stack entries on one path and %d on another",
                    static_cast<int>(have.slots.size()), static_cast<int>(shape.slots.size()));
    }
    bool changed = false;
    for (size_t i = 0; i < shape.slots.size(); ++i) {
      Slot& a = have.slots[i];
      const Slot& b = shape.slots[i];
      if (a.cls != b.cls) {
        return Refuse(offset, "finds %s on one path and %s on another at stack entry %d", ClsName(a.cls),
                      ClsName(b.cls), static_cast<int>(i));
      }
      if (a.known && (!b.known || a.value != b.value)) {
        a.known = false;
        changed = true;
      }
    }
    if (changed) m_work.push_back(offset);
    return true;
  }

  // Paths that meet agree entry for entry, so the first shape seen is the one.
  // `kept` is how many entries from the bottom the instruction leaves
  // untouched: an unwind from its error may release those, never the ones
  // it reads.
  void RecordShape(int32_t index, const Shape& shape, size_t kept) {
    const size_t n = shape.slots.size();
    if (n >= 255) return;  // too deep to describe: no collector step and no release there
    m_shapeAt[static_cast<size_t>(index)] = static_cast<int32_t>(m_shapeWidths.size());
    m_shapeWidths.push_back(static_cast<uint8_t>(n));
    for (const Slot& s : shape.slots) m_shapeWidths.push_back(static_cast<uint8_t>(s.cls == kWith ? 0 : Width(s.cls)));
    m_shapeWidths.push_back(static_cast<uint8_t>(kept));
  }
  // Notes that the step reads the top `n` entries in place.
  void Reads(size_t n) { m_kept = std::min(m_kept, m_s.slots.size() - std::min(n, m_s.slots.size())); }

  // ---- the working shape of one step ----
  bool Pop(int32_t at, Cls want, Slot* out = nullptr) {
    if (m_s.slots.empty()) return Refuse(at, "takes %s from an empty stack", ClsName(want));
    const Slot top = m_s.slots.back();
    if (top.cls != want) return Refuse(at, "takes %s where %s lies", ClsName(want), ClsName(top.cls));
    m_s.slots.pop_back();
    m_kept = std::min(m_kept, m_s.slots.size());
    if (out != nullptr) *out = top;
    return true;
  }
  bool PopType(int32_t at, uint32_t type, Slot* out = nullptr) {
    Cls c;
    if (!TypeCls(type, &c)) return true;
    return Pop(at, c, out);
  }
  void Push(Cls c, bool known = false, int64_t value = 0) { m_s.slots.push_back(Slot{c, known, value}); }
  void PushType(uint32_t type) {
    Cls c;
    if (TypeCls(type, &c)) Push(c);
  }
  // The entries that make up exactly the top `bytes` bytes, below `skip` bytes;
  // -1 when an entry straddles the edge or the stack is too shallow.
  int32_t EntriesFor(int32_t skipEntries, int32_t bytes) const {
    int32_t sum = 0;
    int32_t n = 0;
    const int32_t size = static_cast<int32_t>(m_s.slots.size());
    while (sum < bytes) {
      const int32_t i = size - 1 - skipEntries - n;
      if (i < 0) return -1;
      if (m_s.slots[static_cast<size_t>(i)].cls == kWith) return -1;
      sum += Width(m_s.slots[static_cast<size_t>(i)].cls);
      ++n;
    }
    return sum == bytes ? n : -1;
  }

  // A variable reference's index and instance kind (top first); the kind.
  bool ReferenceParts(int32_t at, uint32_t word, uint32_t ref, bool isPush, int32_t* kind) {
    const bool whole = (ref & kRefWholeBit) != 0;
    const bool write = isPush && (ref & kRefWriteBit) != 0;
    if (!whole || (whole && write)) {
      if (!Pop(at, kR4)) return false;
    }
    int64_t k = 0;
    if ((ref & kRefKindInWordBit) != 0) {
      k = VM_Imm16(word);
    } else {
      Slot s;
      if (!Pop(at, kR4, &s)) return false;
      if (!s.known) return Refuse(at, "takes an instance kind from the stack that is not known before it runs");
      k = static_cast<int32_t>(s.value);
    }
    if ((ref & kRefAddIdBit) != 0) k += 100000;
    *kind = static_cast<int32_t>(k);
    return true;
  }
  bool TargetParts(int32_t at, int32_t kind) {
    if (kind == kKindStackTarget) return Pop(at, kVal);
    if (kind == kKindComputed) return Pop(at, kVal) && Pop(at, kVal);
    return true;
  }

  bool Operand(int32_t at, uint32_t word, uint32_t* value) const {
    if (VM_OperandSize(word) < 4) return false;
    *value = VM_ReadWord(m_buf->bytecode + at + 4);
    return true;
  }

  bool Step(int32_t at) {
    const int32_t index = IndexOf(at);
    m_s = m_in[static_cast<size_t>(index)];
    m_kept = m_s.slots.size();
    uint32_t word = VM_ReadWord(m_buf->bytecode + at);
    word = VM_OriginalWord(m_buf->bytecode + at, word);
    const uint32_t op = VM_Opcode(word);
    const int32_t next = at + 4 + static_cast<int32_t>(VM_OperandSize(word));
    const uint32_t t1 = VM_Type1(word), t2 = VM_Type2(word);
    const int32_t target = at + 4 * VM_Offset23(word);
    bool fallsThrough = true;
    if (!IsValidOpcode(op)) return Refuse(at, "has the unknown opcode %02x", op);

    switch (op) {
      case kOpPush:
        if (t1 == kVMTypeVariable) {
          uint32_t ref;
          if (!Operand(at, word, &ref)) return Refuse(at, "has no variable operand");
          int32_t kind = 0;
          if (!ReferenceParts(at, word, ref, true, &kind) || !TargetParts(at, kind)) return false;
          Push(kVal);
        } else if (t1 == kVMTypeInt) {
          Push(kR4, true, static_cast<int32_t>(VM_ReadWord(m_buf->bytecode + at + 4)));
        } else if (t1 == kVMTypeImmediate) {
          Push(kR4, true, VM_Imm16(word));
        } else {
          PushType(t1);
        }
        break;
      case kOpPushV:
        if (t1 == kVMTypeVariable) {
          if (!TargetParts(at, VM_Imm16(word))) return false;
          Push(kVal);
        } else if (t1 == kVMTypeImmediate) {
          Push(kR4, true, VM_Imm16(word));
        }
        break;
      case kOpPushLocal:
      case kOpPushGlobal:
      case kOpPushBuiltin: {
        uint32_t ref;
        if (!Operand(at, word, &ref)) return Refuse(at, "has no variable operand");
        Push(kVal);
        break;
      }
      case kOpPushImmediate:
        Push(kR4, true, VM_Imm16(word));
        break;
      case kOpPop:
      case kOpPopV:
        if (!StepPop(at, word, &fallsThrough)) return false;
        break;
      case kOpDup:
        if (!StepDup(at, word, &fallsThrough)) return false;
        break;
      case kOpConv: {
        Cls to;
        Slot from;
        const bool fromOk = t1 <= kVMTypeDebugString || t1 == kVMTypeImmediate;
        const bool toOk = t2 <= kVMTypeString;
        if (!fromOk || !toOk || !TypeCls(t2, &to)) {
          fallsThrough = false;  // "DoConv :: Execution Error"
          break;
        }
        if (!PopType(at, t1, &from)) return false;
        const bool keep = (t1 == kVMTypeInt || t1 == kVMTypeImmediate) && (t2 == kVMTypeVariable || t2 == kVMTypeInt);
        Push(to, keep && from.known, from.value);
        break;
      }
      case kOpMul: case kOpDiv: case kOpRem: case kOpMod: case kOpAdd: case kOpSub:
      case kOpAnd: case kOpOr: case kOpXor: case kOpShl: case kOpShr: case kOpSet: {
        Cls c1, c2;
        if (!TypeCls(t1, &c1) || !TypeCls(t2, &c2)) {
          fallsThrough = false;  // the handler's "Execution Error"
          break;
        }
        if (!Pop(at, c1) || !Pop(at, c2)) return false;
        if (op == kOpSet) {
          Push(kR4);
        } else if (t1 == kVMTypeVariable || t2 == kVMTypeVariable) {
          Push(kVal);
        } else {
          Cls r;
          if (!BinaryResult(op, t1, t2, &r)) {
            fallsThrough = false;
            break;
          }
          Push(r);
        }
        break;
      }
      case kOpNeg:
      case kOpNot: {
        Cls c;
        if (!TypeCls(t1, &c) || t1 == kVMTypeImmediate) {
          fallsThrough = false;
          break;
        }
        if (!Pop(at, c)) return false;
        Push(c == kStr ? kVal : c);  // a string is parsed into a value
        break;
      }
      case kOpBranch:
        fallsThrough = false;
        if (!Reach(target, m_s)) return false;
        break;
      case kOpBranchTrue:
      case kOpBranchFalse:
        if (!Pop(at, kR4)) return false;
        if (!Reach(target, m_s)) return false;
        break;
      case kOpCall:
      case kOpCallV:
        if (!StepCall(at, word, &fallsThrough)) return false;
        break;
      case kOpPushEnv: {
        if ((word & 0x800000u) != 0) {
          if (!Pop(at, kVal)) return false;
        } else {
          Slot s;
          if (!Pop(at, kR4, &s)) return false;
          if (!s.known) return Refuse(at, "starts a with-block whose target is not known before it runs");
          if (s.value == kKindStackTarget && !Pop(at, kVal)) return false;
        }
        Push(kWith);
        // A block without targets goes straight to its popenv.
        if (!Reach(target, m_s)) return false;
        break;
      }
      case kOpPopEnv: {
        if (!Pop(at, kWith)) return false;
        if (((word >> 16) & 0xFF) != 0xF0) {
          Shape inside = m_s;
          inside.slots.push_back(Slot{kWith, false, 0});
          if (!Reach(target, inside)) return false;
        }
        break;
      }
      case kOpRet:
        if (t1 != kVMTypeImmediate && !PopType(at, t1)) return false;
        fallsThrough = false;
        break;
      case kOpExit:
        fallsThrough = false;
        break;
      case kOpPopZ:
        if (t1 <= kVMTypeString && !PopType(at, t1)) return false;
        break;
      case kOpBreak:
        if (!StepBreak(at, word, &fallsThrough)) return false;
        break;
      default:
        return Refuse(at, "has the unknown opcode %02x", op);
    }
    // Every instruction has its shape: a collector step finds a frame at a
    // branch or a call, a return and an error release what lies below.
    if (m_shapeAt[static_cast<size_t>(index)] < 0) RecordShape(index, m_in[static_cast<size_t>(index)], m_kept);
    const int32_t bytes = m_s.Bytes();
    if (bytes > m_max) m_max = bytes;
    if (fallsThrough) return Reach(next, m_s);
    return true;
  }

  bool StepPop(int32_t at, uint32_t word, bool* fallsThrough) {
    const uint32_t first = VM_Type1(word), second = VM_Type2(word);
    if (first == kVMTypeImmediate) return StepRearrange(at, word, fallsThrough);
    if (first != kVMTypeInt && first != kVMTypeVariable) {
      *fallsThrough = false;  // "Instruction malformed"
      return true;
    }
    const bool deleting = second == kVMTypeDelete;
    if (!VM_PopStoresType(second)) {
      *fallsThrough = false;  // "Pop :: Execution Engine", before anything is taken
      return true;
    }
    if (first == kVMTypeInt && second <= kVMTypeDebugString && !PopType(at, second)) return false;
    int32_t kind = VM_Imm16(word);
    if ((word & 0x40000000u) != 0) {
      uint32_t ref;
      if (!Operand(at, word, &ref)) return Refuse(at, "has no variable operand");
      if (!ReferenceParts(at, word, ref, false, &kind)) return false;
    }
    if (!TargetParts(at, kind)) return false;
    if (first == kVMTypeVariable && second <= kVMTypeDebugString && !PopType(at, second)) return false;
    if (deleting && (kind == kKindLocal || kind == kKindArgumentScope)) Push(kVal);
    return true;
  }

  // pop.e: the bytes move exactly as the handler moves them; afterwards the
  // entries must be whole again and no reference may be doubled.
  bool StepRearrange(int32_t at, uint32_t word, bool* fallsThrough) {
    const int32_t w = kVMTypeWidth[VM_Type2(word)];
    const int32_t o = static_cast<int8_t>(word & 0xFF) * 4;
    const int32_t m = static_cast<int8_t>((word >> 8) & 0xFF) * 4;
    if (o < 0) {
      *fallsThrough = false;  // the handler refuses it with a VM error
      return true;
    }
    if (m < 0) return Refuse(at, "moves the stack pointer over entries nobody pushed");
    // The handler moves [o, 2o) down to o - w: with o < w that lands below the
    // stack top, outside anything the depth bound reserved.
    if (o > 0 && o < w) return Refuse(at, "moves bytes below the stack top");
    int32_t touched = std::max({2 * o, o + w, w, m});
    // Whole entries covering the touched bytes.
    int32_t n = 0, bytes = 0;
    const int32_t size = static_cast<int32_t>(m_s.slots.size());
    while (bytes < touched) {
      if (n >= size) return Refuse(at, "rearranges entries that are not there");
      const Slot& s = m_s.slots[static_cast<size_t>(size - 1 - n)];
      if (s.cls == kWith) return Refuse(at, "rearranges a with-block frame");
      bytes += Width(s.cls);
      ++n;
    }
    touched = bytes;
    Reads(static_cast<size_t>(n));
    // Byte labels: entry number (0 = top) and byte within it.
    std::vector<std::pair<int32_t, int32_t>> label(static_cast<size_t>(touched));
    {
      int32_t p = 0;
      for (int32_t e = 0; e < n; ++e) {
        const int32_t wd = Width(m_s.slots[static_cast<size_t>(size - 1 - e)].cls);
        for (int32_t b = 0; b < wd; ++b) label[static_cast<size_t>(p++)] = {e, b};
      }
    }
    std::vector<std::pair<int32_t, int32_t>> saved(label.begin(), label.begin() + w);
    if (o > 0) {
      std::vector<std::pair<int32_t, int32_t>> moved(label.begin() + o, label.begin() + 2 * o);
      std::copy(moved.begin(), moved.end(), label.begin() + (o - w));
    }
    std::copy(saved.begin(), saved.end(), label.begin() + o);
    // Parse the new top from offset m.
    std::vector<Slot> rebuilt;  // top first
    std::vector<int32_t> uses(static_cast<size_t>(n), 0);
    for (int32_t p = m; p < touched;) {
      const auto [e, b] = label[static_cast<size_t>(p)];
      const Slot& s = m_s.slots[static_cast<size_t>(size - 1 - e)];
      const int32_t wd = Width(s.cls);
      if (b != 0 || p + wd > touched) return Refuse(at, "leaves a stack entry cut in two");
      for (int32_t k = 1; k < wd; ++k) {
        if (label[static_cast<size_t>(p + k)] != std::make_pair(e, k)) {
          return Refuse(at, "leaves a stack entry cut in two");
        }
      }
      if (++uses[static_cast<size_t>(e)] > 1 && (s.cls == kStr || s.cls == kVal)) {
        return Refuse(at, "copies a reference without counting it");
      }
      rebuilt.push_back(s);
      p += wd;
    }
    m_s.slots.resize(static_cast<size_t>(size - n));
    for (auto it = rebuilt.rbegin(); it != rebuilt.rend(); ++it) m_s.slots.push_back(*it);
    return true;
  }

  bool StepDup(int32_t at, uint32_t word, bool* fallsThrough) {
    (void)fallsThrough;
    const uint32_t typeByte = (word >> 16) & 0xFF;
    if ((word & 0x8000u) == 0) {
      if (typeByte >= 16) return true;
      Cls c;
      if (!TypeCls(typeByte, &c) || typeByte == kVMTypeImmediate || typeByte == kVMTypeDebugString) return true;
      const int32_t count = static_cast<int32_t>(word & 0x7FFF) + 1;
      const int32_t bytes = count * kVMTypeWidth[typeByte];
      const int32_t n = EntriesFor(0, bytes);
      if (n < 0) return Refuse(at, "duplicates entries that are not whole");
      Reads(static_cast<size_t>(n));
      const size_t size = m_s.slots.size();
      for (int32_t i = 0; i < n; ++i) {
        const Cls have = m_s.slots[size - static_cast<size_t>(n) + static_cast<size_t>(i)].cls;
        const bool ok = c == kVal ? have == kVal : c == kStr ? have == kStr : (have == kR4 || have == kR8);
        if (!ok) return Refuse(at, "duplicates %s as another type", ClsName(have));
      }
      for (int32_t i = 0; i < n; ++i) m_s.slots.push_back(m_s.slots[size - static_cast<size_t>(n) + static_cast<size_t>(i)]);
      return true;
    }
    int32_t unit = 0;
    if (typeByte == kVMTypeInt) unit = 4;
    else if (typeByte == kVMTypeVariable) unit = 16;
    else if (typeByte <= kVMTypeString) {
      *fallsThrough = false;  // "currently unhandled by DoDup swap mode"
      return true;
    } else {
      return true;
    }
    const int32_t a = static_cast<int32_t>(word & 0x7FF) * unit;
    const int32_t b = static_cast<int32_t>((word >> 11) & 0xF) * unit;
    const int32_t na = EntriesFor(0, a);
    const int32_t nb = na < 0 ? -1 : EntriesFor(na, b);
    if (na < 0 || nb < 0) return Refuse(at, "swaps entries that are not whole");
    Reads(static_cast<size_t>(na + nb));
    const size_t size = m_s.slots.size();
    std::vector<Slot> top(m_s.slots.end() - na, m_s.slots.end());
    std::vector<Slot> below(m_s.slots.end() - na - nb, m_s.slots.end() - na);
    m_s.slots.resize(size - static_cast<size_t>(na + nb));
    m_s.slots.insert(m_s.slots.end(), top.begin(), top.end());
    m_s.slots.insert(m_s.slots.end(), below.begin(), below.end());
    return true;
  }

  bool StepCall(int32_t at, uint32_t word, bool* fallsThrough) {
    const uint32_t type = VM_Type1(word);
    const int32_t n = static_cast<int32_t>(word & 0xFFFF);
    if (type == kVMTypeVariable) {
      if (!Pop(at, kVal) || !Pop(at, kVal)) return false;
      for (int32_t i = 0; i < n; ++i) {
        if (!Pop(at, kVal)) return false;
      }
      Push(kVal);
      return true;
    }
    if (type != kVMTypeInt) {
      *fallsThrough = false;  // "DoCall :: Execution Engine type error"
      return true;
    }
    uint32_t id;
    if (VM_Opcode(word) != kOpCall || !Operand(at, word, &id)) return Refuse(at, "calls without a function id");
    if (static_cast<int32_t>(id) == m_tryHook && m_tryHook >= 0) return StepTryHook(at, n);
    for (int32_t i = 0; i < n; ++i) {
      if (!Pop(at, kVal)) return false;
    }
    Push(kVal);
    (void)kIdScriptFirst;
    return true;
  }

  // The try hook's two arguments name the handlers; each starts with the
  // stack as it was before the arguments, plus the thrown value.
  bool StepTryHook(int32_t at, int32_t n) {
    if (n != 2) return Refuse(at, "calls the try hook with %d arguments", n);
    Slot catchArg, finallyArg;
    if (!Pop(at, kVal, &catchArg) || !Pop(at, kVal, &finallyArg)) return false;
    if (!catchArg.known || !finallyArg.known) {
      return Refuse(at, "calls the try hook with handler offsets that are not known before it runs");
    }
    Shape handler = m_s;
    handler.slots.push_back(Slot{kVal, false, 0});
    for (int64_t offset : {catchArg.value, finallyArg.value}) {
      if (offset == -1) continue;
      if (offset < 0 || offset >= m_buf->size || IndexOf(static_cast<int32_t>(offset)) < 0) {
        return Refuse(at, "names the try handler %lld, which is not an instruction", static_cast<long long>(offset));
      }
      if (!Reach(static_cast<int32_t>(offset), handler)) return false;
    }
    bool recorded = false;
    for (const TrySite& site : m_sites) recorded = recorded || site.at == at;
    if (!recorded) {
      m_sites.push_back(TrySite{at, static_cast<int32_t>(catchArg.value), static_cast<int32_t>(finallyArg.value)});
    }
    Push(kVal);
    return true;
  }

  bool StepBreak(int32_t at, uint32_t word, bool* fallsThrough) {
    switch (VM_Imm16(word)) {
      case kBreakStop:
        // Only a breakpoint puts this word in bytecode (and the word it covers
        // was read above); left on its own it would run itself again forever.
        return Refuse(at, "is a breakpoint trap with no breakpoint set");
      case kBreakSetStatic:
      case kBreakSaveArrayRef:
      case kBreakRestoreArrayRef:
        return true;
      case kBreakCheckIndex:
        if (m_s.slots.empty() || m_s.slots.back().cls != kR4) return Refuse(at, "checks an index that is not there");
        Reads(1);
        return true;
      case kBreakPushArrayFinal:
        if (!Pop(at, kR4) || !Pop(at, kVal)) return false;
        Push(kVal);
        return true;
      case kBreakPopArrayFinal:
        return Pop(at, kR4) && Pop(at, kVal) && Pop(at, kVal);
      case kBreakPushArrayContainer:
        if (!Pop(at, kR4) || !Pop(at, kVal)) return false;
        Push(kVal);
        return true;
      case kBreakSetOwner:
        return Pop(at, kR4);
      case kBreakIsStaticOk:
        Push(kR4);
        return true;
      case kBreakIsNullish:
        if (m_s.slots.empty() || m_s.slots.back().cls != kVal) return Refuse(at, "tests a value that is not there");
        Reads(1);
        Push(kR4);
        return true;
      case kBreakPushRef: {
        uint32_t ref;
        if (!Operand(at, word, &ref)) return Refuse(at, "has no reference operand");
        Push(kVal);
        return true;
      }
      default:
        *fallsThrough = false;  // "Unhandled break instruction"
        return true;
    }
  }

  const VMBuffer* m_buf;
  int32_t m_entry;
  int32_t m_tryHook;
  std::vector<Shape> m_in;
  std::vector<bool> m_seen;
  std::vector<int32_t> m_work;
  std::vector<TrySite> m_sites;
  Shape m_s;
  size_t m_kept = 0;  // the bottom entries of the step's shape it has not read
  int32_t m_max = 0;
  bool m_endRaw = false;
  std::vector<int32_t> m_shapeAt;
  std::vector<uint8_t> m_shapeWidths;
  std::string m_why;
};

}  // namespace

bool VM_VerifyBuffer(VMBuffer* buffer, int32_t entryOffset, char* why, int32_t whySize) {
  int32_t tryHook = -1;
  if (!Function_Find("@@try_hook@@", &tryHook)) tryHook = -1;
  Verifier verifier(buffer, entryOffset, tryHook);
  std::string reason;
  int32_t maxBytes = 0;
  std::vector<TrySite> sites;
  if (!verifier.Run(&reason, &maxBytes, &sites)) {
    std::snprintf(why, static_cast<size_t>(whySize), "%s", reason.c_str());
    return false;
  }
  buffer->maxStackBytes = maxBytes;
  buffer->endsWithRawTop = verifier.EndRaw();
  buffer->trySites.clear();
  for (const TrySite& site : sites) buffer->trySites.push_back(VMTrySite{site.at, site.catchOffset, site.finallyOffset});
  verifier.TakeShapes(&buffer->shapeAt, &buffer->shapeWidths);
  return true;
}
