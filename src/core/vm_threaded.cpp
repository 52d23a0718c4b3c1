// The plain loop's fast form of a verified unit. Each instruction is decoded
// once into a record with its operands resolved (local slots, constants,
// branch targets as instruction indices); the loop dispatches the records by
// computed goto with the instruction index and the stack pointer in registers
// and writes them back to the state only when an instruction leaves the fast
// forms. A fast form covers the frequent, plain case of an instruction and
// changes nothing before it knows it covers it; every other case runs the
// unit's own handler for that instruction, so error texts, offsets, the
// collector's contexts and the every-4096-branches message pump are those of
// the handlers. Frequent runs of instructions (a compare and its conditional
// branch, a local updated by a constant, a local as an array index, ...) run
// as one record; the records after the first keep their own forms for the
// jumps that land on them, and a run whose fast case does not hold goes on
// as its first instruction alone.
#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <unordered_map>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/function_table.h"
#include "core/internal_builtins.h"
#include "core/code.h"
#include "core/compiled_ops.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/script.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "core/vm_internal.h"
#include "core/x86_math.h"
#include "corelib/array_builtins.h"
#include "corelib/ds_quiet.h"
#include "corelib/math_builtins.h"

namespace {

enum Kind : uint16_t {
  kGeneric,      // the unit's handler
  kEnd,          // past the last instruction
  kPush4,        // a 4-byte constant (a)
  kPush8,        // an 8-byte constant (raw)
  kPushLocal,    // a whole local (a: slot)
  kPushArg,      // a whole argument (a: slot)
  kPushLocalElem,// an element of a local array, the index on top (a: slot)
  kPopLocal,     // pop.v.v into a whole local (a: slot)
  kPopLocalElem, // pop.v.v into an element of a local array (a: slot)
  kPopZV,        // popz.v
  kConvIV,       // conv.i.v / conv.e.v
  kConvDV,       // conv.d.v
  kConvVI,       // conv.v.i
  kConvVD,       // conv.v.d
  kAddVV, kAddVD, kAddVI,
  kSubVV, kSubVD, kSubVI,
  kMulVV, kMulVD, kMulVI,
  kDivVV, kDivVD, kDivVI,
  kModVV, kModVD, kModVI,  // aux: 1 rem, 0 mod
  kSetVV, kSetVD, kSetVI,  // aux: the compare kind
  kSetVVJ, kSetVDJ, kSetVIJ,  // the same with the next bt/bf (target; jump when the result is `jump`)
  kBranch, kBranchTrue, kBranchFalse,  // a: target index; kBranch: b hops to `target` through branches
  // Runs of instructions as one record (a: the first instruction's operand):
  kPushReal,          // push.i/e/d, conv to a value (real)
  // A local's operator forms with a constant come in fours, one kind per
  // operator (add, sub, mul, div: the kind plus aux 0-3), so that none asks
  // which. (Fours for the argument and top-of-stack forms made the compiler
  // keep the stack pointer in memory through the other records.)
  kLocalOpConst,      // a local, a constant (real), then the operator
  kLocalOpConstSub, kLocalOpConstMul, kLocalOpConstDiv,
  kLocalOpConstStore, // the same stored into a whole local (target: its slot, the same or another)
  kLocalOpConstStoreSub, kLocalOpConstStoreMul, kLocalOpConstStoreDiv,
  // The fused compares with a branch come in sixes, one kind per test
  // (CompareTest: the kind plus 0-2) and sense (kTestInverted: three more),
  // so that none asks either; their aux holds kTestInverted and
  // kTestNanTaken.
  kCmpLocalConstJ,    // a local, a constant (real), set, bt/bf (target)
  kCmpLocalConstJLast = kCmpLocalConstJ + 5,
  kCmpLocalsJ,        // a local, a local (b), set, bt/bf (target)
  kCmpLocalsJLast = kCmpLocalsJ + 5,
  kCmpLocalArgJ,      // a local, an argument (b), set, bt/bf (target)
  kCmpLocalArgJLast = kCmpLocalArgJ + 5,
  kElemByLocal,       // a local as an index (a) of a local array (b)
  kPushMember,        // push.v of a whole member (a: slot) of the struct on top
  kLocalMember,       // a local holding a struct, then its member (b: slot)
  kLocalLocalOp,      // a local, a local (b), then the operator: in fours as kLocalOpConst
  kLocalLocalOpSub, kLocalLocalOpMul, kLocalLocalOpDiv,
  kStoreElemByLocal,  // a local as the index (a) of a store into a local array (b)
  kTopOpLocal,        // the value on top, a local, add/sub/mul/div: in fours as kLocalOpConst
  kTopOpLocalSub, kTopOpLocalMul, kTopOpLocalDiv,
  kTopOpConst,        // a constant (real), then add/sub/mul/div (aux 0-3) of the value on top and it
  kPopMember,         // pop.v.v into a whole member (a: slot) of the struct on top, the value below
  kStoreLocalMember,  // a local holding a struct, then a store into its member (b: slot)
  kCallScript,        // call.i of a script (a: script index, b: argument count, target: the next offset;
                      // raw: the callee's form when last called, see KeepCallee)
  kRetV,              // ret.v
  kLocalLocalOpStore, // kLocalLocalOp, the result stored into a whole local (target: slot)
  kLocalLocalOpStoreSub, kLocalLocalOpStoreMul, kLocalLocalOpStoreDiv,
  kTopOpConstStore,   // kTopOpConst, the result stored into a whole local (target: slot)
  kTopCmpLocalJ,      // the value on top, a local (a), set.v.v, bt/bf (target)
  kTopCmpLocalJLast = kTopCmpLocalJ + 5,
  kStoreElemByLocalOpConst,  // kLocalOpConst as the index of a store into a local array (target: slot)
  kPushStringValue,   // push.s of the data file's table entry (a), conv.s.v
  kCallMath,          // call.i of a one-argument math built-in (a: id, aux: its row of kMathRoutines)
  kNewObject,         // call.i of the struct literal built-in with name/value pairs (a: id, b: count)
  kNameNewObject,     // kPushStringValue of the last name, then kNewObject (a: the name's table entry)
  kArgOpConst,        // kLocalOpConst of an argument (a: its position; aux 0-3: the operator)
  kArgSubConst,       // kArgOpConst of a sub
  kCmpArgConstJ,      // kCmpLocalConstJ of an argument (a: its position)
  kCmpArgConstJLast = kCmpArgConstJ + 5,
  // The fused compares entered past their check of the branch counter: never
  // a record's kind, only where a branch lands (its `jump`) when it has
  // counted itself and the next branch will not drain the messages.
  kCmpLocalConstJCounted, kCmpLocalConstJCountedLast = kCmpLocalConstJCounted + 5,
  kCmpLocalsJCounted, kCmpLocalsJCountedLast = kCmpLocalsJCounted + 5,
  kCmpLocalArgJCounted, kCmpLocalArgJCountedLast = kCmpLocalArgJCounted + 5,
  kCmpArgConstJCounted, kCmpArgConstJCountedLast = kCmpArgConstJCounted + 5,
  // A value made and returned at once by ret.v:
  kPushArgRet,        // kPushArg, ret.v
  kAddVVRet,          // kAddVV, ret.v
  kArgAddConstRet,    // kArgOpConst of an add or sub (real: the constant added), ret.v
  kTopAddArgRet,      // the value on top plus an argument (a: its position): push, add.v.v, ret.v
  // An element of a local array (b) by a local index (a) compared with a
  // local (jump: its number), set.v.v, bt/bf (target); in sixes as above.
  kElemCmpLocalJ,
  kElemCmpLocalJLast = kElemCmpLocalJ + 5,
  // Whole members of the global struct and of the running self or other
  // (a: slot, b: the member hint, ScopeHintOf), in cells that are already
  // there (MemberRead, MemberStore).
  kPushGlobal,        // push.v global.x (aux 0), pushglb x (aux 1)
  kPopGlobal,         // pop.v.v into global.x
  kPushSelf,          // push.v self.x (aux 0), other.x (aux 1); SelfRecordAux
  kPopSelf,           // pop.v.v into self.x (aux 0), other.x (aux 1)
  // Arrays of arrays (a[i][j]) held in a local. The write fetch and the
  // element instructions have records of their own, and the runs with local
  // indices run as one record with no pass of the row through the stack.
  kPushLocalRowW,     // push.v local.a!: the row at the index on top, fetched for a store (a: local)
  kPushAf,            // pushaf: the element at the index on top of the array value below it
  kPopAf,             // popaf: the value below the row pointer stored at the index on top
  kRowElemByLocals,   // a local (a), conv.v.i, a local array's element (b), a local (target), conv.v.i, pushaf
  kRowStoreByLocals,  // a local (a), conv.v.i, kPushLocalRowW (b), a local (target), conv.v.i, popaf
  kCallBuiltin,       // call.i of a built-in (a: id, b: argument count, target: the next offset;
                      // aux 1: a popz.v follows)
  kPushLocals,        // two kPushLocal (a, then b)
  kCallValue,         // call.v of a script method (b: argument count, target: the next offset)
  kPopPushLocal,      // kPopLocal, then kPushLocal of the same local: the value stays on top
  // kCallBuiltin of a ds built-in whose quiet call the loop runs in place
  // (ds_quiet.h), for the count that call takes:
  kCallGridGet,       // ds_grid_get, 3 arguments
  kCallGridSet,       // ds_grid_set, 4
  kCallMapFind,       // ds_map_find_value, 2
  kCallMapSet,        // ds_map_set, 3
  kCallListFind,      // ds_list_find_value, 2
  kCallListAdd,       // ds_list_add, 2
  kTopsOpStore,       // add/sub/mul.v.v of the two values on top, pop.v.v into a whole local (target):
  kTopsOpStoreSub, kTopsOpStoreMul,  // in threes, one kind per operator
  // A loop's step: kLocalOpConstStore of an add or a sub (real: the constant
  // added, negated for a sub), then the branch record after it, which lands
  // on a fused compare of the same local with a constant, or with another
  // local; in sixes as the compares. The branch and the compare stay
  // records of their own, which this one reads.
  kLoopStepConst,
  kLoopStepConstLast = kLoopStepConst + 5,
  kLoopStepLocals,
  kLoopStepLocalsLast = kLoopStepLocals + 5,
  // and/or/xor/shl/shr.?.v of a real value with a value, a real constant or
  // an integer constant, in sixes (one kind per VMBitOp, so that none asks
  // which).
  kBitVV,
  kBitVD = kBitVV + 6,
  kBitVI = kBitVD + 6,
  kBitVILast = kBitVI + 5,
  // An integer or real constant (real), then a bitwise operator of the value
  // on top and it; in sixes as kBit.
  kBitVK,
  kBitVKLast = kBitVK + 5,
  // Mod and rem by a constant (ModByConstant: real, b, aux), the result
  // stored into a whole local when a pop.v.v follows (target: its slot, else -1).
  kModVK,             // an integer or real constant, then mod/rem of the value on top by it
  kLocalModConst,     // a local (a), then kModVK
  kCmpArgsJ,          // an argument, an argument (b: their positions), set, bt/bf (target); in sixes
  kCmpArgsJLast = kCmpArgsJ + 5,
  kCmpArgsJCounted, kCmpArgsJCountedLast = kCmpArgsJCounted + 5,
  kTopCmpConstJ,      // a constant (real), then set of the value on top and it, bt/bf (target); in sixes
  kTopCmpConstJLast = kTopCmpConstJ + 5,
  // kBitVV, then kBitVK (aux: its VMBitOp): the first result goes on to the
  // second in its 64 bits; in sixes by the first operator.
  kBitVVK,
  kBitVVKLast = kBitVVK + 5,
  // A local's operator with a constant (kLocalOpConst, aux: the operator),
  // its mod or rem by a constant (kLocalModConst) or two locals' operator
  // (kLocalLocalOp, aux: the operator), then the value on top and that result
  // added, subtracted or multiplied (jump: 0-2) and popped into a whole local
  // (target): `s = s + i * k`.
  kLocalOpConstTops,
  kLocalModConstTops,
  kLocalLocalOpTops,
  kPushLocals3,       // three kPushLocal (a, b, target): a call's arguments
  kPushLocals4,       // four (a, b, target, then raw)
  // A local, a constant text (b: its table entry), a compare, bt/bf
  // (target; aux: the taken mask, TakenMask): a text against a constant.
  kLocalTextCmpJ,
  kLocalTextEqJ,      // kLocalTextCmpJ of an equality (eq or ne)
  kPushGlobalElem,    // an element of a global array, the index on top (a: slot)
  kPopGlobalElem,     // pop.v.v into an element of a global array (a: slot)
  kGlobalElemByLocal,       // a local as an index (a) of a global array (b)
  kStoreGlobalElemByLocal,  // a local as the index (a) of a store into a global array (b)
  kExit,              // exit
  // kPushSelf or kPushGlobal of a member, a constant (real), add/sub/mul/div
  // (jump: 0-3), and the pop into the same member (`x += c`); aux 0 self,
  // 1 other, 2 global; b: the member hint, as the first record's).
  kMemberOpConstStore,
  // kLoopStepLocals of a test against an argument (kCmpLocalArgJ); in sixes.
  kLoopStepLocalArg,
  kLoopStepLocalArgLast = kLoopStepLocalArg + 5,
  // kElemCmpLocalJ of a global array (b: its slot; raw: the member hint).
  kGlobalElemCmpLocalJ,
  kGlobalElemCmpLocalJLast = kGlobalElemCmpLocalJ + 5,
  kLocalElemToLocal,  // kPushLocalElem, then kPopLocal (b: its local): `t = a[i]`, the index on top
  // kArgOpConst of an add or kArgSubConst (real: the constant added), then
  // kPopPushLocal (target: its local): `var a = n - 1; f(a)`, the result
  // both stored and left on the stack.
  kArgAddConstToLocal,
  kLocalMemberCall,   // kLocalMember whose member the call.v after it (op[2]) calls
  kDupV,              // dup.v of the one value on top (a switch's subject, kept for each case)
  kDupEqConstJ,       // kDupV, then an equality of the copy with a constant (real) taken by a bt
                      // (target): a switch's case, whose subject stays on top for the next case
  kBoolOp,            // and/or/xor.b.b of the two raw booleans on top (aux 0-2), not.b of the one (aux 3)
  kConvVB,            // conv.v.b of a number or boolean value
  kConvBV,            // conv.b.v
  kNegV,              // neg.v of a number
  kDupI,              // dup.i of the one int on top (an index kept for the store after a read)
  kPopLocalElemI,     // pop.i.v into an element of a local array: the value on top, the index below
                      // (a: slot), as a compound assignment (a[i] += x) leaves them
  // Raw 4-byte integers (a repeat loop's count): add/sub/mul.i.i (aux 0-2)
  // and set.i.i (aux: the compare's band mask), the right operand an .i or .e
  // entry; then the runs with an integer constant (a), whose compares are
  // taken by the bt/bf after them (target; aux: the taken mask).
  kIntOp,
  kSetII,
  kIntOpConst,        // push.i/e, then kIntOp
  kIntCmpConstJ,      // push.i/e, kSetII, bt/bf
  kDupIntCmpConstJ,   // kDupI, then kIntCmpConstJ of the copy: the count stays on top
  kLocalArrayLength,  // kPushLocal, then kCallBuiltin of array_length with it (`i < array_length(a)`)
  // A value's truth taken by a branch (`if (alive)`): kConvVB, then bt/bf
  // (target; jump: 1 for a bt); kPushLocal of the value first.
  kConvVBJ,
  kLocalTruthJ,
  kDupLocalElem,      // kDupI, then kPushLocalElem (a: its local): a compound assignment's read
  kLocalModConstIndex,  // kLocalModConst by a whole divisor, then conv.v.i: `a[i mod n]`'s index
  kIntLoopStep,       // kIntOpConst, its branch back and the kDupIntCmpConstJ there: a repeat loop's step
  // A constant on the left of a value (2 * x, 1 / x, 0 < x): the constant
  // below, a real (.d) or an integer (.i/.e), and the value on top; in pairs.
  kAddKD, kAddKI, kSubKD, kSubKI, kMulKD, kMulKI, kDivKD, kDivKI,
  kModKD, kModKI,     // aux: 1 rem, 0 mod
  kSetKD, kSetKI,     // aux: the compare kind
  kSetKDJ, kSetKIJ,   // the same with the next bt/bf (target; jump when the result is `jump`)
  // The constant's push (which keeps its a or raw for the fall back), a
  // local (b), then add/sub/mul/div of the two: in fours as kLocalOpConst.
  kConstOpLocal, kConstOpLocalSub, kConstOpLocalMul, kConstOpLocalDiv,
  kPushArgElem,       // an element of an argument's array, the index on top (a: its position)
  kPushUndefined,     // push.v builtin.undefined (a: its slot; raw: the getter it had when decoded)
  // The joins of a condition made of && and ||: a branch whose target is a
  // bt/bf takes that test at once (kBranch's fields), and a constant tested
  // by a bt/bf is a branch taken or not (a: the constant's; target: the bt/bf's).
  kBranchTest,
  kConstBranch,
  kDupTextEqJ,        // kDupV, then an equality of the copy with a constant text (b: its table entry)
                      // taken by a bt/bf (target; aux: the taken mask): a switch on a text's case
  kPushEnv,           // pushenv of a struct value (a with-block over one struct)
  kPopEnv,            // popenv of a with-block of one target
  // An element of a local array (b) by a local index (a) compared with a
  // constant (real), set, bt/bf (target): kElemByLocal with the kTopCmpConstJ
  // after it, in sixes as the compares; the global array's form (b: its slot,
  // raw: the member hint) reads its constant from that kTopCmpConstJ record.
  kElemCmpConstJ,
  kElemCmpConstJLast = kElemCmpConstJ + 5,
  kGlobalElemCmpConstJ,
  kGlobalElemCmpConstJLast = kGlobalElemCmpConstJ + 5,
  // Arguments with add/sub/mul/div (aux 0-3): two arguments (a, then b) and
  // the operator, and the value on top with an argument (a) and the operator.
  kArgsOp,
  kTopOpArg,
  // A local (a), an element of a local array (target) by a local index (b),
  // add/sub/mul of the two (aux 0-2) and the pop into a whole local (jump):
  // kPushLocal, then kElemByLocal and the kTopsOpStore after it.
  kLocalElemOpStore,
  // A local compared with a local (b) or a constant (real), the set's own
  // record two on (its aux the band mask) followed by a branch to a
  // condition's join (kJoinFollows): kPushLocals or kPushLocal and the
  // constant, then the set, the branch and the test at the join.
  kCmpLocalsJoin,
  kCmpLocalConstJoin,
  // The value on top mod or rem a local (a; aux 1 rem, 0 mod), and the same
  // made an index by the conv.v.i after it (`(x + dx) mod w` as an index).
  kTopModLocal,
  kTopModLocalIndex,
  // kTopOpLocal of an add, sub or mul (aux 0-2) stored into a whole local
  // (target) by the pop.v.v after it: `n = n0 + x`.
  kTopOpLocalStore,
  // kPushSelf of a member (self or other) with the kTopCmpConstJ after it,
  // whose constant and target it reads there; in sixes as the compares.
  kSelfCmpConstJ,
  kSelfCmpConstJLast = kSelfCmpConstJ + 5,
  // kLocalLocalOp, then kTopOpLocal of a local (target) and kTopModLocalIndex
  // by a local (jump): `(y + dy + h) mod h` as an index, the operators add,
  // sub or mul (aux: the first in bits 0-1, the second in 2-3; bit 4 a rem).
  kLocalsOpModIndex,
  // conv.v.i of the value on top, then kPushGlobalElem or kPopGlobalElem by
  // that index (a: the global's slot; raw: the member hint): `g[i + 1]`.
  kIndexGlobalElem,
  kIndexStoreGlobalElem,
  // A local (a), a whole member of the global struct (b: its slot; raw: the
  // member hint) read by push.v, set.v.v, bt/bf (target): `i < global.n`; in
  // sixes as the compares.
  kCmpLocalGlobalJ,
  kCmpLocalGlobalJLast = kCmpLocalGlobalJ + 5,
  kCopyLocal,         // kPushLocal, then kPopLocal into another whole local (b): `m = l`
  kArgLocalOp,        // an argument (a: its position), a local (b), add/sub/mul (aux 0-2): `a0 + c`
  // kCallBuiltin of a queue built-in run in place as the ds calls above:
  kCallQueueEnqueue,  // ds_queue_enqueue, 2 arguments
  kCallQueueDequeue,  // ds_queue_dequeue, 1
  kCallQueueEmpty,    // ds_queue_empty, 1
  kKindCount
};
static_assert(kKindCount <= 65536, "a record's kind is two bytes");

// The instruction's word is not kept: the few paths that need it (the
// handler's, a report's) read it at `pc`.
struct Op {
  uint16_t kind;
  uint16_t base;   // the kind of the first instruction alone (a fused record falls back to it)
  uint16_t jump;   // a fused compare's branch (kSetV?J): jump when the compare gives this;
                   // kBranch: the kind to enter `target` by once the counter is known clear
  uint8_t aux;
  int32_t pc;      // byte offset of the instruction
  int32_t a;
  int32_t b;
  int32_t target;  // fused forms: the branch's target index
  union {
    double real;
    uint64_t raw;
  };
};
static_assert(sizeof(Op) == 32, "one record in half a cache line");

// Variable reference fields and scopes (as the access handlers read them).
constexpr uint32_t kRefSlotMask = 0x07FFFFFFu;
constexpr uint32_t kRefWriteBit = 0x10000000u;
constexpr uint32_t kRefKindInWordBit = 0x20000000u;
constexpr uint32_t kRefAddIdBit = 0x40000000u;
constexpr uint32_t kRefWholeBit = 0x80000000u;
constexpr int32_t kScopeBuiltIn = -6;
constexpr int32_t kScopeLocal = -7;
constexpr int32_t kScopeLocalOrSelf = -8;
constexpr int32_t kScopeArgumentLevels = -13;
constexpr int32_t kScopeArguments = -15;
constexpr int32_t kScopeStackTarget = -9;
constexpr int32_t kScopeSelf = -1;
constexpr int32_t kScopeOther = -2;
constexpr int32_t kScopeGlobal = -5;

constexpr uint32_t kOperandBit = 0x40000000u;

}  // namespace

struct VMThreadedCode {
  int32_t count;
  // The slot of argument0 when the unit was decoded: argument reads hold the
  // argument's position, which only holds while the slot is the same.
  int32_t firstArgument;
  // Whole-local and element stores were decoded: the unit declares locals.
  // The handlers drop a store into a local of a unit that declares none, so
  // such a unit gets no fast store records and they need not ask.
  bool storesLocals;
  // The locals the records name, numbered in the order they first appear
  // (the number is the record's local field), and the slot of each. `id`
  // tells this numbering from every other form's, also from one decoded
  // later at the same address.
  int32_t localCount;
  uint64_t id;
  // What a decoded call of the unit needs to know of it, taken when the form
  // was made from `owner`, the unit it was made for (whose fields do not
  // change once it runs); a call reads them only when it calls that unit.
  // minArgc: the fewest arguments with which a call makes the frame itself
  // (INT32_MAX: never, a constructor); frameRoom: the stack a call needs below
  // the arguments; newLocals: the size of the container a call makes (0:
  // none); methodLocals: the same for a call of a method that runs the unit.
  const CCode* owner;
  int32_t minArgc;
  int32_t newLocals;
  int32_t methodLocals;
  // The record a call enters by, kept here so that a call reaches it without
  // going through the unit and its tables.
  int32_t entryIndex;
  // A decoded call keeps the locals in a slot area (VMSlotArea) while this
  // holds: the unit has locals its records name and no closure keeps its
  // container. A form whose calls keep needing a container for their
  // handlers stops (slotGiveUps counts them down).
  bool slotLocals;
  int32_t slotGiveUps;
  int64_t slotBytes;  // VM_SlotAreaBytes(localCount)
  int64_t frameRoom;
  int32_t localSlots[VMExecState::kLocalCellsSize];
  // The containers its calls gave back (vm_locals.cpp).
  VMLocalsPool localsPool;
  // The count of freed forms when its call records last kept their callees'
  // forms (KeepCallee).
  uint64_t callEpoch;
  Op ops[1];  // count + 1 records, the last kEnd
};

namespace {

// The local fields of the records hold the local's number in its form, an
// index into the running set of the state's localCellSets.
//
// The loop makes the cells belong to the running container and form
// (OwnLocalCache) whenever something other than a fast record ran: a
// handler, a call, a return. Only those change the container or the form or
// forget the cache, so a record may take a cell without checking its owner.
//
// A cell not looked up yet (or missing from the container) is
// g_missingLocal, whose kind no record takes: every record reads its cells
// with no test (Cell) and, finding that kind, falls back, a fused record to
// its first instruction. Only the records of single instructions that name
// a local (a push or a pop of it or of its element) then look it up
// (LocalMiss) and run again, so each local of a fused run is looked up by
// the run's own record of it, and the run is fast from its next pass on.
constexpr uint32_t kMissingLocalKind = kVMMissingLocalKind;
static_assert((kMissingLocalKind & kKindWordMask) == kMissingLocalKind && kMissingLocalKind > kValueKindLast &&
                  kMissingLocalKind != kValueUnset,
              "a kind that no record takes");
static_assert(((1u << (kMissingLocalKind & 31)) & kKindSetPlainCopy) == 0, "not a kind pushed bit for bit");
RValue g_missingLocal = [] {
  RValue v{};
  v.kind = kMissingLocalKind;
  return v;
}();
// `cells` is the running set (ClaimLocalCache), of the form whose slots are given.
[[gnu::noinline, gnu::cold]] RValue* LocalMiss(VMExecState* st, RValue* const* cells, const int32_t* slots,
                                                int32_t local, bool create) {
  if (st->locals == nullptr) return nullptr;
  const int32_t slot = slots[local];
  RValue* cell = create ? VM_LocalsGetOrCreate(st->locals, slot) : VM_LocalsFind(st->locals, slot);
  if (cell != nullptr) const_cast<RValue**>(cells)[local] = cell;
  return cell;
}
// The calls of a form whose locals had to move from their slot area into a
// container this many times make the container at once from then on.
constexpr int32_t kSlotGiveUps = 64;

// What the records read while the state has no container: every local is
// missing, and a lookup answers null.
struct NoLocalCells {
  RValue* cells[VMExecState::kLocalCellsSize];
  NoLocalCells() {
    for (RValue*& cell : cells) cell = &g_missingLocal;
  }
};
const NoLocalCells kNoLocalCells;
// A fused record's cell: never null, maybe kMissingLocal.
inline const RValue* Cell(RValue* const* cells, int32_t local) {
  const RValue* cell = cells[local];
  if (cell == nullptr) __builtin_unreachable();
  return cell;
}
inline RValue* MutableCell(RValue* const* cells, int32_t local) {
  RValue* cell = cells[local];
  if (cell == nullptr) __builtin_unreachable();
  return cell;
}
// Without a container no record reads the cells, which then stay with the
// caller's container for when a return brings it back. A claim takes the set
// not used last, and marks only as many cells missing as the form numbers:
// no other cell is read.
RValue* const* ClaimLocalCache(VMExecState* st, const VMThreadedCode* form) {
  st->localCellsRecent ^= 1;
  VMExecState::LocalCellSet& set = st->localCellSets[st->localCellsRecent];
  set.owner = st->locals;
  set.form = form->id;
  std::fill_n(set.cells, form->localCount, &g_missingLocal);
  return set.cells;
}
// The cells of the state's container for `form` when the set used last is
// not theirs: the other set when it is, else a claim.
[[gnu::noinline]] RValue* const* OtherLocalCells(VMExecState* st, const VMThreadedCode* form) {
  const VMExecState::LocalCellSet& set = st->localCellSets[st->localCellsRecent ^ 1];
  if (set.owner != st->locals || set.form != form->id) return ClaimLocalCache(st, form);
  st->localCellsRecent ^= 1;
  return set.cells;
}
// Counts the forms freed, and the times calls came to be watched
// (VM_ForgetKeptCallees): a call record's kept callee form is good while the
// count is the one its form kept it under (KeepCallee).
std::atomic<uint64_t> g_freedForms{0};

// The form whose records `ops` are.
inline VMThreadedCode* FormOf(const Op* ops) {
  return reinterpret_cast<VMThreadedCode*>(reinterpret_cast<uintptr_t>(ops) - offsetof(VMThreadedCode, ops));
}
// The cells of `locals` (the state's container, which a call or a return may
// just have set: the compiler cannot see that the stores between left the
// field as it was, and would read it again) for `form`. Inline: every call
// and return passes here, and mostly finds a set already its own (or no
// container at all).
[[gnu::always_inline]] inline RValue* const* OwnLocalCacheOf(VMExecState* st, const VMThreadedCode* form,
                                                             const QZObjectBase* locals) {
  if (locals == nullptr) return kNoLocalCells.cells;
  // A unit whose locals are in its slot area: the area is the innermost.
  if (locals == VM_SlotLocals()) return st->slotArea->Cells();
  const VMLocalsRecord* record = st->localsRecord;
  if (record != nullptr && record->container == locals && record->form == form->id) return record->cells;
  const VMExecState::LocalCellSet& set = st->localCellSets[st->localCellsRecent];
  if (set.owner == locals && set.form == form->id) return set.cells;
  return OtherLocalCells(st, form);
}
[[gnu::always_inline]] inline RValue* const* OwnLocalCache(VMExecState* st, const VMThreadedCode* form) {
  return OwnLocalCacheOf(st, form, st->locals);
}
// The spares of `form`, which a call takes from.
inline VMLocalsPool* PoolOf(const VMThreadedCode* form) { return const_cast<VMLocalsPool*>(&form->localsPool); }
// A container for a call of `form` when it has no registered spare: another
// spare, else a new one it keeps; null when memory runs out.
[[gnu::noinline]] VMLocalsRecord* TakeOtherLocals(const VMThreadedCode* form, int32_t hint) {
  return VM_TakeLocals(PoolOf(form), form->id, form->localCount, hint, &g_missingLocal);
}
// The cells of a frame just made with `locals`: its record's when it has one
// (which becomes the state's record), else the state's sets.
[[gnu::always_inline]] inline RValue* const* EnterLocals(VMExecState* st, const VMThreadedCode* form,
                                                        const QZObjectBase* locals, VMLocalsRecord* record) {
  if (record == nullptr) return OwnLocalCacheOf(st, form, locals);
  record->caller = st->localsRecord;
  st->localsRecord = record;
  return record->cells;
}

// A branch word: its handler reads no local, it only counts and drains.
inline bool DrainsOnly(uint32_t word) {
  const uint32_t opcode = word >> 24;
  return opcode == kOpBranch || opcode == kOpBranchTrue || opcode == kOpBranchFalse;
}

// Gives the running unit, whose locals are in its slot area, a container
// for them: one of its form's, as a call that makes one takes it.
[[gnu::noinline]] void MoveRunningSlots(VMExecState* st, VMThreadedCode* form) {
  VMLocalsRecord* record = VM_TakeKnownLocals(PoolOf(form));
  if (record == nullptr) record = TakeOtherLocals(form, form->newLocals);
  QZObjectBase* locals = record != nullptr ? record->container : VM_CreateLocals(form->newLocals);
  VM_MoveSlotsInto(st->slotArea, locals, record);
  st->locals = locals;
  st->localsBorrowed = locals == nullptr;
  if (record != nullptr) EnterLocals(st, form, locals, record);
  if (form->slotGiveUps > 0 && --form->slotGiveUps == 0) form->slotLocals = false;
}

// The member slot a struct literal's record remembers for one name: the
// table entry the name's string is the shared record of (VM_NewTableString),
// and the slot that entry's text had. The slot is taken again without a
// lookup while the string is still that entry's record of the same table and
// the names are unchanged. `str` is null for the name a fused record reads
// from the table itself.
struct LiteralName {
  const RefCountedString* str;
  int64_t entry;  // -1: nothing remembered
  uint32_t generation;
  uint32_t namesStamp;
  int32_t slot;
};

LiteralName* LiteralNamesOf(const Op* call) { return reinterpret_cast<LiteralName*>(call->raw); }

}  // namespace

void VM_ForgetKeptCallees() { g_freedForms.fetch_add(1, std::memory_order_relaxed); }

void VM_FreeThreaded(VMThreadedCode* code) {
  if (code == nullptr) return;
  // A slot area says which member each of its values is through its form:
  // they move out first, and an area left naming the form counts no cells.
  VM_MaterializeAllSlots();
  VM_ForgetSlotForm(code);
  g_freedForms.fetch_add(1, std::memory_order_relaxed);
  VM_FreeLocalsPool(&code->localsPool);
  for (int32_t i = 0; i < code->count; ++i) {
    if (code->ops[i].kind == kNewObject) MEM_FREE(LiteralNamesOf(&code->ops[i]));
  }
  MEM_FREE(code);
}

const int32_t* VM_FormLocalSlots(const VMThreadedCode* form) { return form->localSlots; }
int32_t VM_FormLocalCount(const VMThreadedCode* form) { return form != nullptr ? form->localCount : 0; }

VMLocalsPool* VM_LocalsPoolOf(const CCode* code, uint64_t form) {
  const VMBuffer* buffer = code != nullptr ? code->bytecode : nullptr;
  VMThreadedCode* threaded = buffer != nullptr ? buffer->threaded : nullptr;
  return threaded != nullptr && threaded->id == form ? &threaded->localsPool : nullptr;
}

namespace {

// One-argument math built-ins that a real argument cannot make raise, report
// or allocate (sqrt only below zero, which the handler takes): the decoded
// record computes them in place. Everything a call does beyond its result
// (the current built-in, the call stack entry, the collector context) is
// only seen from inside a routine, which is never entered here.
enum MathRow : uint8_t { kMathSqrt, kMathSqr, kMathAbs, kMathFloor, kMathCeil, kMathSin, kMathCos, kMathRows };
constexpr BuiltinRoutine kMathRoutines[kMathRows] = {F_Sqrt, F_Sqr, F_Abs, F_Floor, F_Ceil, F_Sin, F_Cos};

// The row of the math built-in that a call of `id` with `argc` arguments
// names, else -1.
int MathRowOf(int32_t id, int32_t argc) {
  if (argc != 1 || id < 0 || id >= g_BuiltinFunctionCount) return -1;
  const BuiltinFunction& entry = g_BuiltinFunctions[id];
  if (entry.argumentCount != 1) return -1;
  for (int row = 0; row < kMathRows; ++row) {
    if (entry.routine == kMathRoutines[row]) return row;
  }
  return -1;
}

// The built-in calls the loop runs in place, by the quiet routine the
// built-in holds and the count of the call.
struct InPlaceCall {
  BuiltinQuickRoutine quick;
  int32_t argc;
  uint16_t kind;
};
constexpr InPlaceCall kInPlaceCalls[] = {
    {DsGrid_GetQuick, 3, kCallGridGet},
    {DsGrid_SetQuick, 4, kCallGridSet},
    {DsMap_FindValueQuick, 2, kCallMapFind},
    {DsMap_SetQuick, 3, kCallMapSet},
    {DsList_FindValueQuick, 2, kCallListFind},
    {DsList_AddQuick, 2, kCallListAdd},
    {DsQueue_EnqueueQuick, 2, kCallQueueEnqueue},
    {DsQueue_DequeueQuick, 1, kCallQueueDequeue},
    {DsQueue_EmptyQuick, 1, kCallQueueEmpty},
};

// The record kind of a call of built-in `id` with `argc` arguments.
uint16_t InPlaceCallKind(int32_t id, int32_t argc) {
  if (id < 0 || id >= g_BuiltinFunctionCount) return kCallBuiltin;
  for (const InPlaceCall& call : kInPlaceCalls) {
    if (g_BuiltinFunctions[id].quick == call.quick && argc == call.argc) return call.kind;
  }
  return kCallBuiltin;
}

// The bands (below 1, within 2, above 4 the epsilon) for which a compare
// kind of the instruction word holds: lt, le, eq, ne, ge, gt; none for others.
uint8_t CompareMask(uint32_t cmp) {
  static constexpr uint8_t kMasks[16] = {0, 1, 3, 2, 5, 6, 4};
  return kMasks[cmp & 0xF];
}
constexpr uint8_t kNotEqualMask = 5;  // ne's
// The jump of an unfused compare whose next record is a kBranchTest.
constexpr uint16_t kJoinFollows = 2;

int32_t TargetIndex(const VMBuffer* buffer, int32_t pc, uint32_t word) {
  const int32_t target = pc + 4 * VM_Offset23(word);
  return buffer->offsetMap[target >> 2];
}

// Whether the value at `at` is a plain number, and its number, read as the
// operator records use them: a whole value read goes through two integer
// registers, and its number then crosses into a floating-point one, which
// lengthens every chain of operators by that move.
inline bool IsRealAt(const uint8_t* at) {
  return (VM_Load<uint32_t>(at + offsetof(RValue, kind)) & kKindWordMask) == kValueNumber;
}
inline double RealAt(const uint8_t* at) { return VM_Load<double>(at); }

// A kBit record's kind less its form's first is its operator (VMBitOp).
static_assert(kVMBitShrClearingSign == 5, "six kinds to each form of kBit records");

// A bitwise operator of a real left operand (truncated to 64 bits) with a
// right operand already as 64 bits, the result a real, as the handler makes it.
inline double BitResult(VMBitOp op, double left, int64_t right) {
  return VM_BitwiseReal(op, VM_Bitwise64(op, Real_ToInt64Trunc(left), right));
}

// The 64 bits a bitwise operator reads of another's result, as it reads them
// after the result became a real (VM_BitwiseReal, then the truncation): the
// bits themselves while the real holds them exactly (within 2^53 either way).
inline int64_t BitsThroughReal(VMBitOp op, uint64_t bits) {
  constexpr uint64_t kExact = uint64_t{1} << 53;
  const bool exact = op >= kVMBitShr ? bits <= kExact : bits + kExact <= 2 * kExact;
  return exact ? static_cast<int64_t>(bits) : Real_ToInt64Trunc(VM_BitwiseReal(op, bits));
}

void DecodeArith(Op* op, uint32_t t1, uint16_t vv) {
  switch (t1) {
    case kVMTypeVariable: op->kind = vv; break;
    case kVMTypeDouble: op->kind = static_cast<uint16_t>(vv + 1); break;
    case kVMTypeInt:
    case kVMTypeImmediate: op->kind = static_cast<uint16_t>(vv + 2); break;
    default: break;
  }
}

// The pair of kinds (`kd`, the .d form, and the .i/.e form after it) of an
// operator whose left operand, below the value on top, has the type t2.
void DecodeConstantLeft(Op* op, uint32_t t2, uint16_t kd) {
  switch (t2) {
    case kVMTypeDouble: op->kind = kd; break;
    case kVMTypeInt:
    case kVMTypeImmediate: op->kind = static_cast<uint16_t>(kd + 1); break;
    default: break;
  }
}

// The aux of a self or other member record (MemberHolder): 1 for other, and
// kStructHolderOnly for a slot below the built-in limit, which in an
// instance names its built-in variable and in a struct a member.
constexpr uint8_t kStructHolderOnly = 4;
uint8_t SelfRecordAux(int32_t scope, int32_t slot) {
  return static_cast<uint8_t>((scope == kScopeOther ? 1 : 0) | (slot < kVariableBuiltInLimit ? kStructHolderOnly : 0));
}

// True when the verifier proved the stack at the return at `pc` to hold only
// the `taken` entries the return takes.
bool ReturnLeavesNothing(const VMBuffer* buffer, int32_t pc, int32_t taken) {
  const uint8_t* shape = VM_ShapeAt(buffer, buffer->offsetMap[pc >> 2]);
  return shape != nullptr && shape[0] == taken;
}

void Decode(const VMBuffer* buffer, int32_t pc, uint32_t word, Op* op, int32_t firstArgument, bool storesLocals) {
  const uint32_t opcode = word >> 24;
  const uint32_t t1 = VM_Type1(word);
  const uint32_t t2 = VM_Type2(word);
  const uint8_t* operand = buffer->bytecode + pc + 4;
  // Every instruction is decoded, also those no path reaches, which the
  // verifier never saw: an operand is read only where the word's type gives
  // it one.
  const bool hasOperand = VM_OperandSize(word) != 0;
  switch (opcode) {
    case kOpPush:
    case kOpPushV:
      if (t1 == kVMTypeImmediate) {
        op->kind = kPush4;
        op->aux = 1;  // an integer constant
        op->a = VM_Imm16(word);
      } else if (!hasOperand) {
        break;
      } else if (t1 == kVMTypeInt || t1 == kVMTypeBool || t1 == kVMTypeFloat) {
        op->kind = kPush4;
        op->aux = t1 == kVMTypeInt ? 1 : 0;
        op->a = VM_Load<int32_t>(operand);
      } else if (t1 == kVMTypeDouble || t1 == kVMTypeLong) {
        op->kind = kPush8;
        op->aux = t1 == kVMTypeDouble ? 1 : 0;  // a real constant
        op->raw = VM_Load<uint64_t>(operand);
      } else if (t1 == kVMTypeVariable) {
        const uint32_t ref = VM_Load<uint32_t>(operand);
        const uint32_t form = ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit | kRefWriteBit);
        const int32_t scope = VM_Imm16(word);
        op->a = static_cast<int32_t>(ref & kRefSlotMask);
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope == kScopeLocal) op->kind = kPushLocal;
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope == kScopeArguments && op->a >= firstArgument) {
          op->kind = kPushArg;
          op->a -= firstArgument;  // the argument's position
        }
        if (form == kRefKindInWordBit && scope == kScopeLocal) op->kind = kPushLocalElem;
        if (form == kRefKindInWordBit && scope == kScopeArguments && op->a >= firstArgument) {
          op->kind = kPushArgElem;
          op->a -= firstArgument;
        }
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope == kScopeBuiltIn && op->a >= firstArgument - 2 &&
            op->a < kVariableBuiltInLimit && op->a < kBuiltinVariableCapacity &&
            g_BuiltinVariables[op->a].name != nullptr && std::strcmp(g_BuiltinVariables[op->a].name, "undefined") == 0) {
          op->kind = kPushUndefined;
          op->raw = reinterpret_cast<uint64_t>(g_BuiltinVariables[op->a].getter);
        }
        if (form == (kRefWholeBit | kRefKindInWordBit | kRefWriteBit) && scope == kScopeLocal) {
          op->kind = kPushLocalRowW;
        }
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope == kScopeStackTarget) op->kind = kPushMember;
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope == kScopeGlobal) op->kind = kPushGlobal;
        if (form == kRefKindInWordBit && scope == kScopeGlobal) op->kind = kPushGlobalElem;
        if (form == (kRefWholeBit | kRefKindInWordBit) && (scope == kScopeSelf || scope == kScopeOther)) {
          op->kind = kPushSelf;
          op->aux = SelfRecordAux(scope, op->a);
        }
      } else if (t1 == kVMTypeString && opcode == kOpPush) {
        op->a = VM_Load<int32_t>(operand);  // the handler's form; Fuse may pair it with its conversion
      }
      break;
    case kOpPushLocal:
      // pushloc reads as push.v of a whole local; an unset or missing one
      // takes its own handler, whose report names it so.
      if (!hasOperand) break;
      op->kind = kPushLocal;
      op->a = static_cast<int32_t>(VM_Load<uint32_t>(operand) & kRefSlotMask);
      break;
    case kOpPushGlobal:
      if (!hasOperand) break;
      op->kind = kPushGlobal;
      op->aux = 1;
      op->a = static_cast<int32_t>(VM_Load<uint32_t>(operand) & kRefSlotMask);
      break;
    case kOpPushImmediate:
      op->kind = kPush4;
      op->aux = 1;
      op->a = VM_Imm16(word);
      break;
    case kOpPop:
      if (t1 == kVMTypeVariable && t2 == kVMTypeVariable && VM_Imm16(word) == kScopeLocal) {
        if (!storesLocals) break;  // the handler drops it
        const uint32_t ref = VM_Load<uint32_t>(operand);
        const uint32_t form = ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit);
        op->a = static_cast<int32_t>(ref & kRefSlotMask);
        if (form == (kRefWholeBit | kRefKindInWordBit)) op->kind = kPopLocal;
        if (form == kRefKindInWordBit) op->kind = kPopLocalElem;
      } else if (t1 == kVMTypeInt && t2 == kVMTypeVariable && VM_Imm16(word) == kScopeLocal && hasOperand) {
        if (!storesLocals) break;  // the handler drops it
        const uint32_t ref = VM_Load<uint32_t>(operand);
        op->a = static_cast<int32_t>(ref & kRefSlotMask);
        // (A write fetch's store clears a flag of the value: the handler's.)
        if ((ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit | kRefWriteBit)) == kRefKindInWordBit) {
          op->kind = kPopLocalElemI;
        }
      } else if (t1 == kVMTypeVariable && t2 == kVMTypeVariable && VM_Imm16(word) == kScopeStackTarget &&
                 hasOperand) {
        const uint32_t ref = VM_Load<uint32_t>(operand);
        const uint32_t form = ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit);
        op->a = static_cast<int32_t>(ref & kRefSlotMask);
        if (form == (kRefWholeBit | kRefKindInWordBit)) op->kind = kPopMember;
      } else if (t1 == kVMTypeVariable && t2 == kVMTypeVariable && hasOperand &&
                 (VM_Imm16(word) == kScopeGlobal || VM_Imm16(word) == kScopeSelf ||
                  VM_Imm16(word) == kScopeOther)) {
        const uint32_t ref = VM_Load<uint32_t>(operand);
        const uint32_t form = ref & (kRefWholeBit | kRefKindInWordBit | kRefAddIdBit);
        const int32_t scope = VM_Imm16(word);
        op->a = static_cast<int32_t>(ref & kRefSlotMask);
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope == kScopeGlobal) op->kind = kPopGlobal;
        if (form == kRefKindInWordBit && scope == kScopeGlobal) op->kind = kPopGlobalElem;
        if (form == (kRefWholeBit | kRefKindInWordBit) && scope != kScopeGlobal) {
          op->kind = kPopSelf;
          op->aux = SelfRecordAux(scope, op->a);
        }
      }
      break;
    case kOpPushEnv:
      if ((word & 0x800000u) == 0) op->kind = kPushEnv;
      break;
    case kOpPopEnv:
      op->kind = kPopEnv;
      break;
    case kOpPopZ:
      if (t1 == kVMTypeVariable) op->kind = kPopZV;
      break;
    case kOpDup:
      // One value copied; the counted, the swapping and the other types' forms keep the handler.
      if ((word & 0xFFFF) == 0 && ((word >> 16) & 0xFF) == kVMTypeVariable) op->kind = kDupV;
      if ((word & 0xFFFF) == 0 && ((word >> 16) & 0xFF) == kVMTypeInt) op->kind = kDupI;
      break;
    case kOpConv:
      if (t2 == kVMTypeVariable && (t1 == kVMTypeInt || t1 == kVMTypeImmediate)) op->kind = kConvIV;
      if (t2 == kVMTypeVariable && t1 == kVMTypeDouble) op->kind = kConvDV;
      if (t1 == kVMTypeVariable && t2 == kVMTypeInt) op->kind = kConvVI;
      if (t1 == kVMTypeVariable && t2 == kVMTypeDouble) op->kind = kConvVD;
      if (t1 == kVMTypeVariable && t2 == kVMTypeBool) op->kind = kConvVB;
      if (t1 == kVMTypeBool && t2 == kVMTypeVariable) op->kind = kConvBV;
      break;
    case kOpNot:
      if (t1 == kVMTypeBool) {
        op->kind = kBoolOp;
        op->aux = 3;
      }
      break;
    case kOpNeg:
      if (t1 == kVMTypeVariable) op->kind = kNegV;
      break;
    case kOpAdd:
    case kOpSub:
    case kOpMul:
    case kOpDiv:
    case kOpMod:
    case kOpRem:
      if (t2 == kVMTypeInt && (t1 == kVMTypeInt || t1 == kVMTypeImmediate) &&
          (opcode == kOpAdd || opcode == kOpSub || opcode == kOpMul)) {
        op->kind = kIntOp;
        op->aux = opcode == kOpAdd ? 0 : opcode == kOpSub ? 1 : 2;
        break;
      }
      if (t1 == kVMTypeVariable && t2 != kVMTypeVariable) {
        DecodeConstantLeft(op, t2, opcode == kOpAdd   ? kAddKD
                                   : opcode == kOpSub ? kSubKD
                                   : opcode == kOpMul ? kMulKD
                                   : opcode == kOpDiv ? kDivKD
                                                      : kModKD);
        op->aux = opcode == kOpRem ? 1 : 0;
        break;
      }
      if (t2 != kVMTypeVariable) break;
      switch (opcode) {
        case kOpAdd: DecodeArith(op, t1, kAddVV); break;
        case kOpSub: DecodeArith(op, t1, kSubVV); break;
        case kOpMul: DecodeArith(op, t1, kMulVV); break;
        case kOpDiv: DecodeArith(op, t1, kDivVV); break;
        default:
          DecodeArith(op, t1, kModVV);
          op->aux = opcode == kOpRem ? 1 : 0;
          break;
      }
      break;
    case kOpAnd:
    case kOpOr:
    case kOpXor:
    case kOpShl:
    case kOpShr:
      if (t1 == kVMTypeBool && t2 == kVMTypeBool && opcode != kOpShl && opcode != kOpShr) {
        op->kind = kBoolOp;
        op->aux = opcode == kOpAnd ? 0 : opcode == kOpOr ? 1 : 2;
        break;
      }
      if (t2 != kVMTypeVariable) break;
      if (t1 == kVMTypeVariable || t1 == kVMTypeDouble || t1 == kVMTypeInt || t1 == kVMTypeImmediate) {
        VMBitOp bitOp = kVMBitShr;
        switch (opcode) {
          case kOpAnd: bitOp = kVMBitAnd; break;
          case kOpOr: bitOp = kVMBitOr; break;
          case kOpXor: bitOp = kVMBitXor; break;
          case kOpShl: bitOp = kVMBitShl; break;
          default: bitOp = (word & 0x8000) != 0 ? kVMBitShrClearingSign : kVMBitShr; break;
        }
        const uint16_t form = t1 == kVMTypeVariable ? kBitVV : t1 == kVMTypeDouble ? kBitVD : kBitVI;
        op->kind = static_cast<uint16_t>(form + bitOp);
      }
      break;
    case kOpSet:
      if (t2 == kVMTypeInt && (t1 == kVMTypeInt || t1 == kVMTypeImmediate)) {
        op->kind = kSetII;
        op->aux = CompareMask((word >> 8) & 0xF);
        break;
      }
      if (t1 == kVMTypeVariable && t2 != kVMTypeVariable) {
        DecodeConstantLeft(op, t2, kSetKD);
        op->aux = CompareMask((word >> 8) & 0xF);
        break;
      }
      if (t2 != kVMTypeVariable) break;
      DecodeArith(op, t1, kSetVV);
      op->aux = CompareMask((word >> 8) & 0xF);
      break;
    case kOpCallV:
      op->kind = kCallValue;
      op->b = static_cast<int32_t>(word & 0xFFFF);
      op->target = pc + 4 + static_cast<int32_t>(VM_InlineOperandSize(word));
      break;
    case kOpCall:
      if (t1 == kVMTypeInt && hasOperand) {
        const int32_t id = VM_Load<int32_t>(operand);
        // Plain script ids only: script_execute's id and extensions keep the handler.
        if (id >= kFunctionIdScriptBase && id < kFunctionIdExtensionBase - 1) {
          op->kind = kCallScript;
          op->a = id - kFunctionIdScriptBase;
          op->b = static_cast<int32_t>(word & 0xFFFF);
          op->target = pc + 4 + static_cast<int32_t>(VM_InlineOperandSize(word));  // where the caller resumes
          op->raw = 0;  // no callee kept yet
        }
        const int32_t argc = static_cast<int32_t>(word & 0xFFFF);
        if (id >= 0 && id < kFunctionIdScriptBase) {
          op->kind = kCallBuiltin;
          op->a = id;
          op->b = argc;
          op->target = pc + 4 + static_cast<int32_t>(VM_InlineOperandSize(word));
        }
        if (id >= 0 && id < g_BuiltinFunctionCount && g_BuiltinFunctions[id].routine == F_NewObject && argc > 0 &&
            argc % 2 == 0) {
          op->kind = kNewObject;
          op->a = id;
          op->b = argc;
        }
        const int row = MathRowOf(id, argc);
        if (row >= 0) {
          op->kind = kCallMath;
          op->a = id;
          op->aux = static_cast<uint8_t>(row);
        }
      }
      break;
    // A return that leaves entries below its value takes the handler, which
    // releases them: the decoded returns drop the frame's stack as it is.
    case kOpRet:
      if (t1 == kVMTypeVariable && ReturnLeavesNothing(buffer, pc, 1)) op->kind = kRetV;
      break;
    case kOpExit:
      if (ReturnLeavesNothing(buffer, pc, 0)) op->kind = kExit;
      break;
    case kOpBranch:
      op->kind = kBranch;
      op->a = TargetIndex(buffer, pc, word);
      break;
    case kOpBranchTrue:
      op->kind = kBranchTrue;
      op->a = TargetIndex(buffer, pc, word);
      break;
    case kOpBranchFalse:
      op->kind = kBranchFalse;
      op->a = TargetIndex(buffer, pc, word);
      break;
    case kOpBreak:
      if (VM_Imm16(word) == kBreakPushArrayFinal) op->kind = kPushAf;
      if (VM_Imm16(word) == kBreakPopArrayFinal) op->kind = kPopAf;
      break;
    default:
      break;
  }
}

// The constant an integer or real push gives, as a real; false for other
// records.
bool ConstantOf(const Op& op, double* out) {
  if (op.base == kPush4 && op.aux == 1) {
    *out = static_cast<double>(op.a);
    return true;
  }
  if (op.base == kPush8 && op.aux == 1) {
    *out = op.real;
    return true;
  }
  return false;
}

// The fused forms' operator (0 add, 1 sub, 2 mul, 3 div) of a record that
// applies it to a value and a constant, or to two values; -1 for others.
int ConstantArithIndex(uint16_t kind) {
  switch (kind) {
    case kAddVI: case kAddVD: return 0;
    case kSubVI: case kSubVD: return 1;
    case kMulVI: case kMulVD: return 2;
    case kDivVI: case kDivVD: return 3;
    default: return -1;
  }
}
// The same of a record with the constant on the left: a real's when `real`,
// else an integer's.
int ConstantLeftArithIndex(uint16_t kind, bool real) {
  const int form = real ? 0 : 1;
  if (kind == kAddKD + form) return 0;
  if (kind == kSubKD + form) return 1;
  if (kind == kMulKD + form) return 2;
  if (kind == kDivKD + form) return 3;
  return -1;
}
int ValueArithIndex(uint16_t kind) {
  switch (kind) {
    case kAddVV: return 0;
    case kSubVV: return 1;
    case kMulVV: return 2;
    case kDivVV: return 3;
    default: return -1;
  }
}

// The kind a branch enters a record of kind `kind` by when the counter is
// known clear: a fused compare skips its own check.
Kind CountedEntry(Kind kind) {
  auto of = [kind](Kind first, Kind counted) { return static_cast<Kind>(counted + (kind - first)); };
  if (kind >= kCmpLocalConstJ && kind <= kCmpLocalConstJLast) return of(kCmpLocalConstJ, kCmpLocalConstJCounted);
  if (kind >= kCmpLocalsJ && kind <= kCmpLocalsJLast) return of(kCmpLocalsJ, kCmpLocalsJCounted);
  if (kind >= kCmpLocalArgJ && kind <= kCmpLocalArgJLast) return of(kCmpLocalArgJ, kCmpLocalArgJCounted);
  if (kind >= kCmpArgConstJ && kind <= kCmpArgConstJLast) return of(kCmpArgConstJ, kCmpArgConstJCounted);
  if (kind >= kCmpArgsJ && kind <= kCmpArgsJLast) return of(kCmpArgsJ, kCmpArgsJCounted);
  return kind;
}

bool IsBranchOn(const Op& op) { return op.base == kBranchTrue || op.base == kBranchFalse; }

// The bands (FromDiff) in which a fused compare's branch is taken: the
// compare's mask for a bt, its complement for a bf. Bit 3 answers a NaN
// difference for the forms that take it as false without the handler.
uint8_t TakenMask(uint8_t compareMask, const Op& branch) {
  return branch.base == kBranchTrue ? compareMask : static_cast<uint8_t>(~compareMask & 0xF);
}

// Every band mask of a compare kind (or its complement) is one side of one
// bound of the epsilon band: above it (gt, or le inverted), below it (lt, or
// ge inverted) or outside it (ne, or eq inverted). A fused compare tests
// that one bound (CompareTest) instead of finding the band.
enum CompareTest : uint8_t { kTestAbove, kTestBelow, kTestOutside };
// A fused compare's aux: the test's answer is inverted; and, for the forms
// with a constant, a NaN difference takes the branch.
constexpr uint8_t kTestInverted = 1;
constexpr uint8_t kTestNanTaken = 8;
// Whether a band mask (or a taken mask) is an equality's: the same band
// alone (eq), or the two apart from it (ne).
constexpr bool IsEqualityMask(uint8_t mask) { return (mask & 7) == 2 || (mask & 7) == kNotEqualMask; }

// The test and aux of a taken mask (TakenMask); false for the masks of no
// compare kind (never or always), which keep the unfused records.
bool TestOf(uint8_t takenMask, CompareTest* test, uint8_t* aux) {
  const uint8_t nan = takenMask & kTestNanTaken;
  switch (takenMask & 7) {
    case 4: *test = kTestAbove; *aux = nan; return true;
    case 3: *test = kTestAbove; *aux = nan | kTestInverted; return true;
    case 1: *test = kTestBelow; *aux = nan; return true;
    case 6: *test = kTestBelow; *aux = nan | kTestInverted; return true;
    case 5: *test = kTestOutside; *aux = nan; return true;
    case 2: *test = kTestOutside; *aux = nan | kTestInverted; return true;
    default: return false;
  }
}
// Makes `op` the fused compare of kind `first` (the first of its six) that
// takes its branch in the bands of `takenMask`; false when none does.
bool SetCompare(Op* op, Kind first, uint8_t takenMask) {
  CompareTest test;
  uint8_t aux;
  if (!TestOf(takenMask, &test, &aux)) return false;
  const int sense = (aux & kTestInverted) != 0 ? 3 : 0;
  op->kind = static_cast<uint16_t>(static_cast<int>(first) + static_cast<int>(test) + sense);
  op->aux = aux;
  return true;
}

// Makes `op` the fused compare of kind `first` of a value with `constant` when
// `set` compares with an integer or real constant and `branch` is a bt or bf
// on it; false when they are not, or no fused compare takes that branch.
bool SetConstantCompare(Op* op, Kind first, const Op* set, const Op* branch, double constant) {
  if ((set->base != kSetVI && set->base != kSetVD) || branch == nullptr || !IsBranchOn(*branch) ||
      !SetCompare(op, first, TakenMask(set->aux, *branch))) {
    return false;
  }
  op->real = constant;
  op->target = branch->a;
  return true;
}

// The operands of a mod or rem record (`mod`, the instruction's record) by
// `constant` (ModByConstant), storing into the local that `pop` names when
// it is a pop.v.v into one.
void SetModByConstant(Op* op, const Op& mod, double constant, const Op* pop) {
  op->aux = mod.aux;
  op->real = constant;
  const bool whole = std::fabs(constant) >= 1 && std::fabs(constant) <= INT32_MAX && constant == std::trunc(constant);
  op->b = 0;
  if (mod.aux == 0 && whole) {
    const WholeDivisor divisor = WholeDivisor_Of(static_cast<uint32_t>(std::fabs(constant)));
    op->b = static_cast<int32_t>(divisor.magic);  // never 0: the multiplier is at least 2^31
    op->aux = divisor.shift;
  }
  op->target = pop != nullptr && pop->base == kPopLocal ? pop->a : -1;
}

// A push.s of a table entry (the push's a) made a value by the conv.s.v after it.
bool IsConstantTextValue(const VMBuffer* buffer, const Op* push, const Op* conv) {
  if (push == nullptr || push->base != kGeneric || conv == nullptr) return false;
  const uint32_t pushWord = VM_ReadWord(buffer->bytecode + push->pc);
  const uint32_t convWord = VM_ReadWord(buffer->bytecode + conv->pc);
  return (pushWord >> 24) == kOpPush && VM_Type1(pushWord) == kVMTypeString && (pushWord & kOperandBit) != 0 &&
         (convWord >> 24) == kOpConv && VM_Type1(convWord) == kVMTypeString && VM_Type2(convWord) == kVMTypeVariable;
}

// Makes the record at `op` stand for the run of instructions that starts
// there when the run has a fused form; the records after it stay as they are
// for the jumps that land on them.
void Fuse(const VMBuffer* buffer, Op* op, const Op* end) {
  auto at = [&](int32_t k) -> const Op* { return op + k < end ? op + k : nullptr; };
  const Op* n1 = at(1);
  const Op* n2 = at(2);
  const Op* n3 = at(3);
  double constant = 0;
  // A constant string made a value: its shared record goes on the stack as
  // the value, with no pass through the two handlers.
  if (IsConstantTextValue(buffer, op, n1)) {
    op->kind = kPushStringValue;
    if (n2 != nullptr && n2->base == kNewObject) op->kind = kNameNewObject;
    return;
  }
  // Two bitwise operators in a row, the second with a constant.
  if (op->base >= kBitVV && op->base < kBitVD && n1 != nullptr && n2 != nullptr && ConstantOf(*n1, &constant) &&
      n2->base >= kBitVD && n2->base <= kBitVILast) {
    op->kind = static_cast<uint16_t>(kBitVVK + (op->base - kBitVV));
    op->aux = static_cast<uint8_t>((n2->base - kBitVV) % 6);
    op->real = constant;
    return;
  }
  // A constant and a local, the constant the left operand (2 * x).
  if (ConstantOf(*op, &constant) && n1 != nullptr && n1->base == kPushLocal && n2 != nullptr) {
    const int opIndex = ConstantLeftArithIndex(n2->base, op->base == kPush8);
    if (opIndex >= 0) {
      op->kind = static_cast<uint16_t>(kConstOpLocal + opIndex);
      op->b = n1->a;
      op->real = constant;
      return;
    }
  }
  // The false (or true) of a condition's short cut, tested at its join.
  if (op->base == kPush4 && op->aux == 1 && n1 != nullptr && IsBranchOn(*n1)) {
    op->kind = kConstBranch;
    op->jump = (op->a != 0) == (n1->base == kBranchTrue) ? 1 : 0;  // taken
    op->target = n1->a;
    return;
  }
  // An element read into a local.
  if (op->base == kPushLocalElem && n1 != nullptr && n1->base == kPopLocal) {
    op->kind = kLocalElemToLocal;
    op->b = n1->a;
    return;
  }
  // A member of self, other or the global struct updated by a constant.
  if ((op->base == kPushSelf || op->base == kPushGlobal) && n1 != nullptr && n2 != nullptr && n3 != nullptr &&
      ConstantOf(*n1, &constant) && ConstantArithIndex(n2->base) >= 0 && n3->a == op->a &&
      (op->base == kPushSelf ? n3->base == kPopSelf && n3->aux == op->aux : n3->base == kPopGlobal)) {
    op->kind = kMemberOpConstStore;
    op->jump = static_cast<uint16_t>(ConstantArithIndex(n2->base));
    op->aux = op->base == kPushSelf ? op->aux : 2;
    op->real = constant;
    return;
  }
  // An argument returned, and the runs of an argument with a constant.
  if (op->base == kPushArg && n1 != nullptr && n1->base == kRetV) {
    op->kind = kPushArgRet;
    return;
  }
  if (op->base == kPushArg && n1 != nullptr && n1->base == kAddVV && n2 != nullptr && n2->base == kRetV) {
    op->kind = kTopAddArgRet;
    return;
  }
  if (op->base == kPushArg && n1 != nullptr && n2 != nullptr && ConstantOf(*n1, &constant)) {
    const int opIndex = ConstantArithIndex(n2->base);
    if (opIndex >= 0) {
      op->kind = opIndex == 1 ? kArgSubConst : kArgOpConst;
      op->aux = static_cast<uint8_t>(opIndex);
      op->real = constant;
      // A sum or difference returned: x - c is x + (-c) in every rounding,
      // so the record adds the constant, negated for a sub; a NaN constant
      // is left unfused, since negating it would flip the sign of the NaN
      // the sub returns.
      if (n3 != nullptr && n3->base == kRetV && opIndex <= 1 && !std::isnan(constant)) {
        op->kind = kArgAddConstRet;
        op->real = opIndex == 1 ? -constant : constant;
      }
      return;
    }
    SetConstantCompare(op, kCmpArgConstJ, n2, n3, constant);
    return;
  }
  if (op->base == kPushArg && n1 != nullptr && n1->base == kPushArg && n2 != nullptr && n2->base == kSetVV &&
      n3 != nullptr && IsBranchOn(*n3) && SetCompare(op, kCmpArgsJ, TakenMask(n2->aux, *n3))) {
    op->b = n1->a;
    op->target = n3->a;
    return;
  }
  if (op->base == kPushLocal && n1 != nullptr && n1->base == kModVV) {
    op->kind = n2 != nullptr && n2->base == kConvVI ? kTopModLocalIndex : kTopModLocal;
    op->aux = n1->aux;
    return;
  }
  // (A sum returned at once keeps its own record, kTopAddArgRet, for its second push.)
  if (op->base == kPushArg && n1 != nullptr && n1->base == kPushArg && n2 != nullptr &&
      ValueArithIndex(n2->base) >= 0 && !(n2->base == kAddVV && n3 != nullptr && n3->base == kRetV)) {
    op->kind = kArgsOp;
    op->aux = static_cast<uint8_t>(ValueArithIndex(n2->base));
    op->b = n1->a;
    return;
  }
  if (op->base == kPushArg && n1 != nullptr && n1->base == kPushLocal && n2 != nullptr &&
      ValueArithIndex(n2->base) >= 0 && ValueArithIndex(n2->base) < 3) {
    op->kind = kArgLocalOp;
    op->aux = static_cast<uint8_t>(ValueArithIndex(n2->base));
    op->b = n1->a;
    return;
  }
  if (op->base == kPushArg && n1 != nullptr && ValueArithIndex(n1->base) >= 0) {
    op->kind = kTopOpArg;
    op->aux = static_cast<uint8_t>(ValueArithIndex(n1->base));
    return;
  }
  if (op->base == kPushLocal && n1 != nullptr && n2 != nullptr) {
    // The local's result then taken by the value below it (s = s + i * k).
    const Op* n4 = at(4);
    if (IsConstantTextValue(buffer, n1, n2) && n3 != nullptr && n3->base == kSetVV && n4 != nullptr && IsBranchOn(*n4)) {
      op->b = n1->a;
      op->aux = TakenMask(n3->aux, *n4);
      op->kind = IsEqualityMask(op->aux) ? kLocalTextEqJ : kLocalTextCmpJ;
      op->target = n4->a;
      return;
    }
    const int thenOp = n3 != nullptr ? ValueArithIndex(n3->base) : -1;
    const bool thenTops = thenOp >= 0 && thenOp < 3 && n4 != nullptr && n4->base == kPopLocal;
    if (ConstantOf(*n1, &constant)) {
      if (n2->base == kModVI || n2->base == kModVD) {
        SetModByConstant(op, *n2, constant, thenTops ? n4 : n3);
        op->kind = kLocalModConst;
        if (!thenTops && n2->aux == 0 && op->b != 0 && n3 != nullptr && n3->base == kConvVI) {
          op->kind = kLocalModConstIndex;
          return;
        }
        if (thenTops) {
          op->kind = kLocalModConstTops;
          op->jump = static_cast<uint16_t>(thenOp);
        }
        return;
      }
      const int opIndex = ConstantArithIndex(n2->base);
      if (opIndex >= 0) {
        op->kind = static_cast<uint16_t>(kLocalOpConst + opIndex);
        op->aux = static_cast<uint8_t>(opIndex);
        op->real = constant;
        if (thenTops) {
          op->kind = kLocalOpConstTops;
          op->jump = static_cast<uint16_t>(thenOp);
          op->target = n4->a;
          return;
        }
        if (n3 != nullptr && n3->base == kPopLocal) {
          op->kind = static_cast<uint16_t>(kLocalOpConstStore + opIndex);
          op->target = n3->a;
        }
        if (n3 != nullptr && n3->base == kConvVI && n4 != nullptr && n4->base == kPopLocalElem) {
          op->kind = kStoreElemByLocalOpConst;
          op->target = n4->a;
        }
        return;
      }
      if (SetConstantCompare(op, kCmpLocalConstJ, n2, n3, constant)) return;
    }
    if ((n1->base == kPushLocal || n1->base == kPushArg) && n2->base == kSetVV && n3 != nullptr &&
        IsBranchOn(*n3) &&
        SetCompare(op, n1->base == kPushLocal ? kCmpLocalsJ : kCmpLocalArgJ, TakenMask(n2->aux, *n3))) {
      op->b = n1->a;
      op->target = n3->a;
      return;
    }
    if (n1->base == kPushGlobal && n1->aux == 0 && n2->base == kSetVV && n3 != nullptr && IsBranchOn(*n3) &&
        SetCompare(op, kCmpLocalGlobalJ, TakenMask(n2->aux, *n3))) {
      op->b = n1->a;
      op->target = n3->a;
      op->raw = 0;
      return;
    }
    if (n1->base == kSetVV && IsBranchOn(*n2) && SetCompare(op, kTopCmpLocalJ, TakenMask(n1->aux, *n2))) {
      op->target = n2->a;
      return;
    }
    const int opIndex1 = ValueArithIndex(n1->base);
    if (opIndex1 >= 0) {
      op->kind = static_cast<uint16_t>(kTopOpLocal + opIndex1);
      op->aux = static_cast<uint8_t>(opIndex1);
      if (opIndex1 < 3 && n2->base == kPopLocal) {
        op->kind = kTopOpLocalStore;
        op->target = n2->a;
      }
      return;
    }
    const int opIndex2 = ValueArithIndex(n2->base);
    if (n1->base == kPushLocal && opIndex2 >= 0) {
      op->kind = static_cast<uint16_t>(kLocalLocalOp + opIndex2);
      op->b = n1->a;
      if (thenTops) {
        op->kind = kLocalLocalOpTops;
        op->aux = static_cast<uint8_t>(opIndex2);
        op->jump = static_cast<uint16_t>(thenOp);
        op->target = n4->a;
        return;
      }
      if (n3 != nullptr && n3->base == kPopLocal) {
        op->kind = static_cast<uint16_t>(kLocalLocalOpStore + opIndex2);
        op->target = n3->a;
      }
      return;
    }
    if (n1->base == kConvVI && n2->base == kPopLocalElem) {
      op->kind = kStoreElemByLocal;
      op->b = n2->a;
      return;
    }
    if (n1->base == kConvVI && (n2->base == kPushGlobalElem || n2->base == kPopGlobalElem)) {
      const Op* n4 = at(4);
      const Op* n5 = at(5);
      op->b = n2->a;
      if (n2->base == kPushGlobalElem && n3 != nullptr && n3->base == kPushLocal && n4 != nullptr &&
          n4->base == kSetVV && n5 != nullptr && IsBranchOn(*n5) &&
          SetCompare(op, kGlobalElemCmpLocalJ, TakenMask(n4->aux, *n5))) {
        op->jump = static_cast<uint16_t>(n3->a);
        op->target = n5->a;
        op->raw = 0;
        return;
      }
      op->kind = n2->base == kPushGlobalElem ? kGlobalElemByLocal : kStoreGlobalElemByLocal;
      return;
    }
    if (n1->base == kCallBuiltin && n1->b == 1 && n1->a < g_BuiltinFunctionCount &&
        g_BuiltinFunctions[n1->a].quick == Array_LengthQuick) {
      op->kind = kLocalArrayLength;
      return;
    }
    if (n1->base == kConvVB && IsBranchOn(*n2)) {
      op->kind = kLocalTruthJ;
      op->jump = n2->base == kBranchTrue ? 1 : 0;
      op->target = n2->a;
      return;
    }
    if (n1->base == kPushMember) {
      op->kind = kLocalMember;
      op->b = n1->a;
      return;
    }
    if (n1->base == kPopMember) {
      op->kind = kStoreLocalMember;
      op->b = n1->a;
      return;
    }
    // a[i][j] read or stored with local indices: i, the row, j, the element.
    if (n1->base == kConvVI && (n2->base == kPushLocalElem || n2->base == kPushLocalRowW) && n3 != nullptr &&
        n3->base == kPushLocal) {
      const Op* n4 = at(4);
      const Op* n5 = at(5);
      const uint16_t last = n2->base == kPushLocalElem ? kPushAf : kPopAf;
      if (n4 != nullptr && n4->base == kConvVI && n5 != nullptr && n5->base == last) {
        op->kind = n2->base == kPushLocalElem ? kRowElemByLocals : kRowStoreByLocals;
        op->b = n2->a;
        op->target = n3->a;
        // A read added to the value below it and stored into a local (s = s + a[i][j]).
        const Op* n6 = at(6);
        const Op* n7 = at(7);
        if (op->kind == kRowElemByLocals && n6 != nullptr && n6->base == kAddVV && n7 != nullptr &&
            n7->base == kPopLocal) {
          op->aux = 1;
          op->jump = static_cast<uint16_t>(n7->a);
        }
        return;
      }
    }
    if (n1->base == kConvVI && n2->base == kPushLocalElem) {
      const Op* n4 = at(4);
      const Op* n5 = at(5);
      if (n3 != nullptr && n3->base == kPushLocal && n4 != nullptr && n4->base == kSetVV && n5 != nullptr &&
          IsBranchOn(*n5) && SetCompare(op, kElemCmpLocalJ, TakenMask(n4->aux, *n5))) {
        op->b = n2->a;
        op->jump = static_cast<uint16_t>(n3->a);
        op->target = n5->a;
        return;
      }
      op->kind = kElemByLocal;
      op->b = n2->a;
      return;
    }
  }
  // `s = s + f(x)`: the sum goes straight into the local (not the divide,
  // whose zero divisor the handler reports).
  const int topsOp = ValueArithIndex(op->base);
  if (topsOp >= 0 && topsOp < 3 && n1 != nullptr && n1->base == kPopLocal) {
    op->kind = static_cast<uint16_t>(kTopsOpStore + topsOp);
    op->target = n1->a;
    return;
  }
  if (op->base == kCallBuiltin) {
    op->kind = InPlaceCallKind(op->a, op->b);
    op->raw = 0;  // an in-place call: the built-in stamp it was checked under, none yet
    if (n1 != nullptr && n1->base == kPopZV) op->aux = 1;
    return;
  }
  if (op->base == kConvVB && n1 != nullptr && IsBranchOn(*n1)) {
    op->kind = kConvVBJ;
    op->jump = n1->base == kBranchTrue ? 1 : 0;
    op->target = n1->a;
    return;
  }
  if (op->base == kDupI && n1 != nullptr && n1->base == kPushLocalElem) {
    op->kind = kDupLocalElem;
    op->a = n1->a;
    return;
  }
  // A repeat loop's count: kept and tested against a constant, and stepped.
  const bool intConstant = n1 != nullptr && n1->base == kPush4 && n1->aux == 1;
  if (op->base == kDupI && intConstant && n2 != nullptr && n2->base == kSetII && n3 != nullptr &&
      IsBranchOn(*n3)) {
    op->kind = kDupIntCmpConstJ;
    op->a = n1->a;
    op->aux = TakenMask(n2->aux, *n3);
    op->target = n3->a;
    return;
  }
  if (op->base == kPush4 && op->aux == 1 && n1 != nullptr && n1->base == kSetII && n2 != nullptr &&
      IsBranchOn(*n2)) {
    op->kind = kIntCmpConstJ;
    op->aux = TakenMask(n1->aux, *n2);
    op->target = n2->a;
    return;
  }
  if (op->base == kPush4 && op->aux == 1 && n1 != nullptr && n1->base == kIntOp) {
    op->kind = kIntOpConst;
    op->aux = n1->aux;
    return;
  }
  // A switch's case against a constant text: the copy compared and let go.
  if (op->base == kDupV && IsConstantTextValue(buffer, n1, n2) && n3 != nullptr && n3->base == kSetVV &&
      at(4) != nullptr && IsBranchOn(*at(4)) && IsEqualityMask(TakenMask(n3->aux, *at(4)))) {
    op->kind = kDupTextEqJ;
    op->b = n1->a;
    op->aux = TakenMask(n3->aux, *at(4));
    op->target = at(4)->a;
    return;
  }
  // A switch's case against a constant: the branch taken on equality alone.
  if (op->base == kDupV && n1 != nullptr && ConstantOf(*n1, &constant) && n2 != nullptr &&
      (n2->base == kSetVI || n2->base == kSetVD) && n3 != nullptr && IsBranchOn(*n3)) {
    const uint8_t taken = TakenMask(n2->aux, *n3);
    if ((taken & 7) == 2) {
      op->kind = kDupEqConstJ;
      op->aux = taken & kTestNanTaken;
      op->real = constant;
      op->target = n3->a;
      return;
    }
  }
  if (n1 != nullptr && ConstantOf(*op, &constant)) {
    // The integer and real forms take their constant alike, as a real (the
    // push's own operand stays for its record to run alone).
    if (n1->base >= kBitVD && n1->base <= kBitVILast) {
      op->kind = static_cast<uint16_t>(kBitVK + (n1->base - kBitVV) % 6);
      op->real = constant;
      return;
    }
    if (n1->base == kModVI || n1->base == kModVD) {
      SetModByConstant(op, *n1, constant, n2);
      op->kind = kModVK;
      return;
    }
    if (SetConstantCompare(op, kTopCmpConstJ, n1, n2, constant)) return;
    const int opIndex = ConstantArithIndex(n1->base);
    if (opIndex >= 0) {
      op->kind = kTopOpConst;
      op->aux = static_cast<uint8_t>(opIndex);
      op->real = constant;
      op->target = -1;
      if (n2 != nullptr && n2->base == kPopLocal) {
        op->kind = kTopOpConstStore;
        op->target = n2->a;
      }
      return;
    }
  }
  if (n1 != nullptr && ((op->base == kPush4 && op->aux == 1 && n1->base == kConvIV) ||
                        (op->base == kPush8 && op->aux == 1 && n1->base == kConvDV))) {
    ConstantOf(*op, &constant);
    op->kind = kPushReal;
    op->real = constant;
    return;
  }
  if (op->base == kAddVV && n1 != nullptr && n1->base == kRetV) {
    op->kind = kAddVVRet;
    return;
  }
  // A compare whose result only a following conditional branch takes.
  if ((op->base == kSetVV || op->base == kSetVD || op->base == kSetVI) && n1 != nullptr && IsBranchOn(*n1)) {
    op->kind = static_cast<uint16_t>(op->base - kSetVV + kSetVVJ);
    op->jump = n1->base == kBranchTrue ? 1 : 0;
    op->target = n1->a;
  }
  if ((op->base == kSetKD || op->base == kSetKI) && n1 != nullptr && IsBranchOn(*n1)) {
    op->kind = static_cast<uint16_t>(op->base - kSetKD + kSetKDJ);
    op->jump = n1->base == kBranchTrue ? 1 : 0;
    op->target = n1->a;
  }
}

// Numbers the decoded forms (VMThreadedCode::id); 0 is never one.
std::atomic<uint64_t> g_nextFormId{0};

// The most branches one unconditional branch record passes at once.
constexpr int32_t kMaxBranchHops = 8;

VMThreadedCode* Build(const VMBuffer* buffer, int32_t firstArgument, const CCode* unit) {
  const bool storesLocals = unit != nullptr && unit->localsCount > 0;
  const int32_t count = buffer->instructionCount;
  const size_t bytes = sizeof(VMThreadedCode) + sizeof(Op) * static_cast<size_t>(count);
  auto* code = static_cast<VMThreadedCode*>(MEM_ALLOC(bytes, true));
  if (code == nullptr) return nullptr;
  code->count = count;
  code->firstArgument = firstArgument;
  code->storesLocals = storesLocals;
  code->owner = unit;
  const bool constructor = unit == nullptr || (unit->flags & static_cast<int32_t>(kCodeIdConstructorBit)) != 0;
  code->minArgc = constructor ? INT32_MAX : unit->argumentCount;
  // A unit none of whose words can reach the locals container cannot tell a
  // call that makes one from a call that does not, so its calls make none.
  // A unit whose closures keep the container gets one all the same.
  const bool wantsLocals = unit != nullptr && (unit->flags & kCodeFlagNoLocals) == 0 &&
                           (VM_UnitReachesLocals(buffer) || (unit->flags & kCodeFlagKeepsLocals) != 0);
  code->newLocals = wantsLocals ? std::max(unit->localsCount, 0) : 0;
  code->methodLocals = wantsLocals ? std::max(unit->localsCount, 1) : 0;
  code->frameRoom = static_cast<int64_t>(sizeof(VMFrame)) + 32 + buffer->maxStackBytes + kVMStackGuard;
  code->entryIndex = buffer->entryIndex;
  int32_t pc = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t word = VM_ReadWord(buffer->bytecode + pc);
    Op* op = &code->ops[i];
    op->kind = kGeneric;
    op->pc = pc;
    Decode(buffer, pc, word, op, firstArgument, storesLocals);
    pc += 4 + static_cast<int32_t>(VM_OperandSize(word));
  }
  code->ops[count].kind = kEnd;
  code->ops[count].pc = pc;
  // Each struct literal's remembered names (none when there is no memory:
  // every name is then looked up).
  for (int32_t i = 0; i < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kNewObject) continue;
    const int32_t pairs = op->b / 2;
    auto* names = static_cast<LiteralName*>(MEM_ALLOC(sizeof(LiteralName) * static_cast<size_t>(pairs), true));
    for (int32_t k = 0; names != nullptr && k < pairs; ++k) names[k].entry = -1;
    op->raw = reinterpret_cast<uint64_t>(names);
  }
  // Each local's number, before the fused records copy the fields. A unit
  // that names more locals than the state has cells keeps the handlers for
  // the rest.
  std::unordered_map<int32_t, int32_t> numbers;
  for (int32_t i = 0; i < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kPushLocal && op->kind != kPushLocalElem && op->kind != kPopLocal && op->kind != kPopLocalElem &&
        op->kind != kPopLocalElemI && op->kind != kPushLocalRowW) {
      continue;
    }
    const auto seen = numbers.emplace(op->a, static_cast<int32_t>(numbers.size()));
    const int32_t number = seen.first->second;
    if (number >= VMExecState::kLocalCellsSize) {
      op->kind = kGeneric;
      continue;
    }
    code->localSlots[number] = op->a;
    op->a = number;
  }
  code->localCount = std::min(static_cast<int32_t>(numbers.size()), VMExecState::kLocalCellsSize);
  code->slotLocals = code->newLocals > 0 && code->localCount > 0 && (unit->flags & kCodeFlagKeepsLocals) == 0;
  code->slotGiveUps = kSlotGiveUps;
  code->slotBytes = VM_SlotAreaBytes(code->localCount);
  code->id = ++g_nextFormId;
  code->callEpoch = g_freedForms.load(std::memory_order_relaxed);
  for (int32_t i = 0; i <= count; ++i) code->ops[i].base = code->ops[i].kind;
  for (int32_t i = 0; i < count; ++i) Fuse(buffer, code->ops + i, code->ops + count);
  // An element by a local index compared with a constant (`if (a[i] == 0)`):
  // the element's record and the compare after it as one, which takes the
  // compare's test and branch. The compare's record keeps them for the jumps
  // that land on it, and for the fall back.
  for (int32_t i = 0; i + 3 < count; ++i) {
    Op* op = &code->ops[i];
    const Op& compare = op[3];
    if ((op->kind != kElemByLocal && op->kind != kGlobalElemByLocal) || compare.kind < kTopCmpConstJ ||
        compare.kind > kTopCmpConstJLast) {
      continue;
    }
    const int32_t test = compare.kind - kTopCmpConstJ;
    if (op->kind == kElemByLocal) {
      op->kind = static_cast<uint16_t>(kElemCmpConstJ + test);
      op->real = compare.real;
    } else {
      op->kind = static_cast<uint16_t>(kGlobalElemCmpConstJ + test);
    }
    op->target = compare.target;
  }
  // A member of self or other compared with a constant (`if (self.x < 0)`).
  for (int32_t i = 0; i + 1 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind == kPushSelf && op[1].kind >= kTopCmpConstJ && op[1].kind <= kTopCmpConstJLast) {
      op->kind = static_cast<uint16_t>(kSelfCmpConstJ + (op[1].kind - kTopCmpConstJ));
    }
  }
  // `x = y + a[i]`, all locals.
  for (int32_t i = 0; i + 4 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kPushLocal || op[1].kind != kElemByLocal || op[4].kind < kTopsOpStore ||
        op[4].kind > kTopsOpStore + 2) {
      continue;
    }
    op->kind = kLocalElemOpStore;
    op->b = op[1].a;
    op->target = op[1].b;
    op->jump = static_cast<uint16_t>(op[4].target);
    op->aux = static_cast<uint8_t>(op[4].kind - kTopsOpStore);
  }
  // A global array's element by an index made on the stack.
  for (int32_t i = 0; i + 1 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kConvVI || (op[1].kind != kPushGlobalElem && op[1].kind != kPopGlobalElem)) continue;
    op->kind = op[1].kind == kPushGlobalElem ? kIndexGlobalElem : kIndexStoreGlobalElem;
    op->a = op[1].a;
    op->raw = 0;
  }
  // Two locals' sum (or difference, or product) taken with a third local and
  // made an index by a mod or rem of a fourth: a wrapped neighbour's index.
  for (int32_t i = 0; i + 5 < count; ++i) {
    Op* op = &code->ops[i];
    const int first = op->kind - kLocalLocalOp;
    const int second = op[3].kind - kTopOpLocal;
    if (first < 0 || first > 2 || second < 0 || second > 2 || op[5].kind != kTopModLocalIndex) continue;
    op->kind = kLocalsOpModIndex;
    op->target = op[3].a;
    op->jump = static_cast<uint16_t>(op[5].a);
    op->aux = static_cast<uint8_t>(first | (second << 2) | (op[5].aux != 0 ? 16 : 0));
  }
  // A store into a local read back at once (`var a = ...; f(a)`), and two
  // pushes of locals, that run alone run as one record; a push that starts a
  // longer run keeps it.
  for (int32_t i = 0; i + 1 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind == kPopLocal && op[1].kind == kPushLocal && op[1].a == op->a) op->kind = kPopPushLocal;
  }
  // An argument plus or minus a constant, whose result a local takes and the
  // stack keeps (the pop and push of the same local just made). A sub adds
  // the negated constant, as the returned sum does (kArgAddConstRet); a NaN
  // constant stays unfused.
  for (int32_t i = 0; i + 3 < count; ++i) {
    Op* op = &code->ops[i];
    const bool addOrSub = op->kind == kArgSubConst || (op->kind == kArgOpConst && op->aux == 0);
    if (!addOrSub || op[3].kind != kPopPushLocal || std::isnan(op->real)) continue;
    if (op->kind == kArgSubConst) op->real = -op->real;
    op->kind = kArgAddConstToLocal;
    op->target = op[3].a;
  }
  for (int32_t i = 0; i + 1 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind == kPushLocal && op[1].kind == kPopLocal) {
      op->kind = kCopyLocal;
      op->b = op[1].a;
    }
  }
  for (int32_t i = 0; i + 1 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind == kPushLocal && op[1].kind == kPushLocal) {
      op->kind = kPushLocals;
      op->b = op[1].a;
    }
  }
  // Three or four (a call's arguments) likewise. A struct's member read
  // (`o.f(i)` pushes i, o, then o.f) stays its own record, which reads the
  // member from the local's cell, not from the stack.
  for (int32_t i = 0; i + 2 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kPushLocals || op[2].base != kPushLocal || op[2].kind == kLocalMember) continue;
    op->kind = kPushLocals3;
    op->target = op[2].a;
    if (i + 3 < count && op[3].base == kPushLocal && op[3].kind != kLocalMember) {
      op->kind = kPushLocals4;
      op->raw = static_cast<uint32_t>(op[3].a);
    }
  }
  // A method read from a local's struct and called at once (o.f(i)).
  for (int32_t i = 0; i + 2 < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind == kLocalMember && op[2].kind == kCallValue) op->kind = kLocalMemberCall;
  }
  // A branch to a branch (the end of an if inside a loop) goes on to where the
  // last of the chain lands, counting every branch it passes.
  for (int32_t i = 0; i < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kBranch) continue;
    int32_t target = op->a;
    int32_t hops = 1;
    while (hops < kMaxBranchHops && target >= 0 && target < count && code->ops[target].kind == kBranch) {
      target = code->ops[target].a;
      ++hops;
    }
    op->target = target;
    op->b = hops;
  }
  // A loop's step, its branch back and the test at the loop's top (`i += 1`
  // then `while (i < n)`) run as one record, the branch and the test read
  // from their own records, which anything else may still enter. The step
  // adds its constant, negated for a sub (x - c is x + (-c) in every
  // rounding; a NaN constant, whose sign the negation would flip, stays).
  for (int32_t i = 0; i + 4 < count; ++i) {
    Op* step = &code->ops[i];
    const Op& branch = code->ops[i + 4];  // the step's record stands for four instructions
    if ((step->kind != kLocalOpConstStore && step->kind != kLocalOpConstStoreSub) || step->target != step->a ||
        std::isnan(step->real) ||
        branch.kind != kBranch || branch.target < 0 || branch.target >= count ||
        code->ops[branch.target].a != step->a) {
      continue;
    }
    const Kind test = static_cast<Kind>(code->ops[branch.target].kind);
    Kind step6;  // the first of the six step kinds, and the first of the test's
    Kind test6;
    if (test >= kCmpLocalConstJ && test <= kCmpLocalConstJLast) {
      step6 = kLoopStepConst;
      test6 = kCmpLocalConstJ;
    } else if (test >= kCmpLocalsJ && test <= kCmpLocalsJLast) {
      step6 = kLoopStepLocals;
      test6 = kCmpLocalsJ;
    } else if (test >= kCmpLocalArgJ && test <= kCmpLocalArgJLast) {
      step6 = kLoopStepLocalArg;
      test6 = kCmpLocalArgJ;
    } else {
      continue;
    }
    if (step->kind == kLocalOpConstStoreSub) step->real = -step->real;
    step->kind = static_cast<uint16_t>(step6 + (test - test6));
  }
  // A repeat loop's count stepped on top, the branch back and the test of a
  // copy of it, as one record in the same way.
  for (int32_t i = 0; i + 2 < count; ++i) {
    Op* step = &code->ops[i];
    const Op& branch = code->ops[i + 2];  // the step's record stands for two instructions
    if (step->kind == kIntOpConst && branch.kind == kBranch && branch.target >= 0 && branch.target < count &&
        code->ops[branch.target].kind == kDupIntCmpConstJ) {
      step->kind = kIntLoopStep;
    }
  }
  // A branch to the test at a condition's join takes the test itself, and so
  // does an unfused compare just before such a branch.
  for (int32_t i = 0; i < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind == kBranch && op->target >= 0 && op->target < count &&
        (code->ops[op->target].kind == kBranchTrue || code->ops[op->target].kind == kBranchFalse)) {
      op->kind = kBranchTest;
      Op* compare = i > 0 ? op - 1 : nullptr;
      if (compare != nullptr && (compare->kind == kSetVV || compare->kind == kSetVD || compare->kind == kSetVI ||
                                 compare->kind == kSetKD || compare->kind == kSetKI)) {
        compare->jump = kJoinFollows;
      }
    }
  }
  // The compare that reaches a join read from the locals it compares.
  for (int32_t i = 0; i + 3 < count; ++i) {
    Op* op = &code->ops[i];
    const Op& set = op[2];
    if (set.jump != kJoinFollows || op[3].kind != kBranchTest) continue;
    double constant;
    if (op->kind == kPushLocals && set.kind == kSetVV) {
      op->kind = kCmpLocalsJoin;
    } else if (op->kind == kPushLocal && ConstantOf(op[1], &constant) && (set.kind == kSetVI || set.kind == kSetVD)) {
      op->kind = kCmpLocalConstJoin;
      op->real = constant;
    }
  }
  // Each branch enters its target by the kind the target ended with (a loop
  // step too). The end record stands at `count`; a target outside the form
  // (never in a verified unit) enters by the generic kind, which the jump
  // never uses.
  for (int32_t i = 0; i < count; ++i) {
    Op* op = &code->ops[i];
    if (op->kind != kBranch) continue;
    const int32_t target = op->target;
    op->jump = static_cast<uint16_t>(
        target >= 0 && target <= count ? CountedEntry(static_cast<Kind>(code->ops[target].kind)) : kGeneric);
  }
  return code;
}

// Whether index is one of an array's `length` elements (never negative):
// one unsigned compare covers both ends.
inline bool InBounds(int32_t index, int32_t length) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(length);
}

inline bool PlainNumber(uint32_t kind) {
  kind &= kKindWordMask;
  // Mostly a real: one test answers it before the set is looked at.
  if (kind == kValueNumber) [[likely]] return true;
  return kind == kValueInt32 || kind == kValueInt64 || kind == kValueBool;
}

// A text stored into a container's cell that holds a number, nothing or a
// text: the stack's reference moves into the cell and the old text is let
// go, as the assignment does. A slot area holds nothing counted, so its
// cells take the handler, which gives the unit a container.
inline bool StoresTextOver(uint32_t valueKind, uint32_t cellKind, const VMExecState* st) {
  cellKind &= kKindWordMask;
  return (valueKind & kKindWordMask) == kValueString && st->locals != VM_SlotLocals() &&
         (cellKind == kValueString || cellKind == kValueUnset || PlainNumber(cellKind));
}
inline void StoreTextOver(RValue* cell, const RValue& value) {
  if ((cell->kind & kKindWordMask) == kValueString && cell->str != nullptr) cell->str->Release();
  *cell = value;
}

// A real over a real or over nothing (an unset local), the most common store:
// whole kind words, no marks.
inline bool RealOverPlain(uint32_t valueKind, uint32_t cellKind) {
  return valueKind == kValueNumber && ((cellKind + 1) & kKindWordMask) <= 1;
}
// A plain number stored over a plain number or over nothing (an unset local):
// the store is the copy of the value's 16 bytes. One test of both kinds: the
// cell's kind plus one takes unset (all ones) to 0 and each kind one up.
inline bool PlainOverPlain(uint32_t valueKind, uint32_t cellKind) {
  if (RealOverPlain(valueKind, cellKind)) return true;
  const uint32_t value = valueKind & kKindWordMask;
  const uint32_t cell = (cellKind + 1) & kKindWordMask;
  constexpr uint32_t kCells = (kKindSetNumeric << 1) | 1u;
  return (value | cell) < 16 && ((kKindSetNumeric >> value) & (kCells >> cell) & 1u) != 0;
}

// The answer of a compare from a difference (left - right) and the
// compare's mask: the difference falls below, within or above the epsilon
// band (0, 1, 2; the epsilon is never negative), and the mask's bit of that
// band is the answer, so the fast forms test no compare kind.
inline bool FromDiff(uint8_t mask, double diff) {
  const double e = g_MathEpsilon;
  const int band = static_cast<int>(diff >= -e) + static_cast<int>(diff > e);
  return ((mask >> band) & 1u) != 0;
}

// The answer of a compare of two texts (left, right) by its band mask, as
// the compare handler finds it: an equality by the bytes (one text is equal
// to itself), an order by the bytes and then by the length.
// kEquality: the record already knows the test is an equality (eq or ne);
// kTableRight: r is a record of the data file's table, which is interned.
template <bool kEquality = false, bool kTableRight = false>
[[gnu::always_inline]] inline bool TextTest(uint8_t mask, const RefCountedString* l, const RefCountedString* r) {
  const bool equality = kEquality || IsEqualityMask(mask);
  int band = 1;  // one record: the same text
  const bool apart = kTableRight ? l != r && l != nullptr && l->IsImmortal() : RefCountedString_KnownApart(l, r);
  if (equality && apart) {
    band = 0;  // two texts of the table: apart without a read
  } else if (l != r) {
    const bool lText = l != nullptr && l->text != nullptr;
    const bool rText = r != nullptr && r->text != nullptr;
    const char* const lt = lText ? l->text : "";
    const char* const rt = rText ? r->text : "";
    const uint32_t ln = lText ? l->Length() : 0;
    const uint32_t rn = rText ? r->Length() : 0;
    if (equality) {
      // Most unequal texts differ in length or in the first byte (a NUL for
      // an empty one), which the call is spared.
      band = lt == rt || (ln == rn && lt[0] == rt[0] && std::memcmp(lt, rt, ln) == 0) ? 1 : 0;
    } else {
      int order = std::memcmp(lt, rt, ln < rn ? ln : rn);
      if (order == 0) order = ln < rn ? -1 : ln > rn ? 1 : 0;
      band = order < 0 ? 0 : order == 0 ? 1 : 2;
    }
  }
  return ((mask >> band) & 1u) != 0;
}

// Whether a difference that is not NaN lies beyond the one bound of the
// epsilon band that test `kTest` (CompareTest) names, where FromDiff finds the
// band: a fused compare takes its branch when this differs from its sense
// (kTestInverted, which its kind carries).
template <int kTest>
inline bool Beyond(double diff) {
  const double e = g_MathEpsilon;
  if constexpr (kTest == kTestAbove) {
    return diff > e;
  } else if constexpr (kTest == kTestBelow) {
    return diff < -e;
  } else {
    return std::fabs(diff) > e;
  }
}

// A real stored over a local's cell as one 16-byte write: the number in the
// low half, zeros above (the number kind, no flags). Written as two 8-byte
// halves, the cell is not forwarded to the 16-byte read that a push of the
// local soon makes of it (a loop's counter, its sum), which then waits for
// both writes to reach the cache. (Stack entries stay two halves: the
// records after them mostly read the kind word alone, which the one write
// made slower.)
inline void StoreReal(void* at, double v) {
  static_assert(kValueNumber == 0, "a real's kind word is zero");
  _mm_storeu_pd(static_cast<double*>(at), _mm_set_sd(v));
}

inline RValue Real(double v) {
  RValue out{};
  out.real = v;
  out.kind = kValueNumber;
  return out;
}

// The cell of the argument at a position (a decoded argument read), else null.
// The loop starts only with an argument block in place, and every frame it
// or a handler makes or pops leaves one (a handler's nested call restores
// the caller's), so the block is never null here.
inline const RValue* ArgumentCell(int32_t k) {
  if (static_cast<uint32_t>(k) < static_cast<uint32_t>(g_ScriptArgumentCount)) {
    const RValue* block = g_pScriptArguments;
    if (block == nullptr) __builtin_unreachable();
    return &block[k];
  }
  return nullptr;
}

// The text of `left` then `right` as a new record, both released (with no
// memory for the text, reported, a record without text, as the handler
// makes); null, with both kept, when it would be too long.
[[gnu::noinline]] RefCountedString* JoinedTexts(RefCountedString* left, RefCountedString* right) {
  const uint32_t ln = left != nullptr && left->text != nullptr ? left->Length() : 0;
  const uint32_t rn = right != nullptr && right->text != nullptr ? right->Length() : 0;
  if (static_cast<int64_t>(ln) + rn > kStringMaxLength) return nullptr;
  RefCountedString* joined = RefCountedString::NewText(static_cast<size_t>(ln) + rn);
  if (joined != nullptr) {
    if (ln != 0) std::memcpy(joined->InlineText(), left->text, ln);
    if (rn != 0) std::memcpy(joined->InlineText() + ln, right->text, rn);
  } else {
    joined = RefCountedString::NewCopy(nullptr, 0);
  }
  if (left != nullptr) left->Release();
  if (right != nullptr) right->Release();
  return joined;
}

// A struct value that is an accessor (RValue_IsAccessor, inline).
inline bool HoldsAccessor(const RValue& v) {
  return (v.kind & kKindWordMask) == kValueStruct && v.obj != nullptr && v.obj->kind == kObjKindAccessor;
}

// A struct pushed as the copy makes it: the copy's barrier, and the value as
// it is (a struct counts no references).
inline uint8_t* PushStruct(uint8_t* sp, const RValue& value) {
  if (value.obj != nullptr) GC_CopyBarrierInline(value.obj);
  return VM_PushValue(sp, value);
}

// A member found within a few cells of its home in the member map is taken
// here, and an empty cell met first answers that there is none, without the
// map's out-of-line walk; one displaced farther (or no map) takes the walk.
// A struct with many members (the globals) has many displaced.
//
// A record that looks up one member again and again keeps the cell it found
// it in (`hint`, in its own unused constant field) and looks there first: a
// member stays in its cell until its map is rebuilt or loses a member, and
// structs made alike lay their members out alike. A live cell with the key
// is the member's only cell, so a stale hint costs only the walk.
template <class Hint = uint64_t>
[[gnu::always_inline]] inline const RValue* MemberCell(const QZObjectBase* obj, int32_t slot,
                                                       Hint* hint = nullptr) {
  const MemberMap* map = obj->members;
  if (map != nullptr && map->Cells() != nullptr) {
    const MemberMap::Cell* const cells = map->Cells();
    const uint32_t mask = static_cast<uint32_t>(map->Mask());
    if (hint != nullptr) {
      const MemberMap::Cell& hinted = cells[static_cast<uint32_t>(*hint) & mask];
      if (hinted.hash != 0 && hinted.key == static_cast<uint32_t>(slot)) return hinted.value;
    }
    const int32_t hash = CHashTable_StoredHash(CHashSlotKey::Hash(static_cast<uint32_t>(slot)));
    uint32_t index = static_cast<uint32_t>(hash) & mask;
    for (int32_t step = 0; step < 4; ++step) {
      const MemberMap::Cell& cell = cells[index];
      if (cell.hash == hash && cell.key == static_cast<uint32_t>(slot)) {
        if (hint != nullptr) *hint = index;
        return cell.value;
      }
      if (cell.hash == 0) return nullptr;
      index = (index + 1) & mask;
    }
  }
  return obj->FindSlot(slot);
}

// Where a record keeps its member hint (MemberCell): the constant field,
// which the records that look members up have no other use for...
inline uint64_t* HintOf(const Op* op) { return &const_cast<Op*>(op)->raw; }
// ... but for the members of self, other and the global struct, whose
// update record (kMemberOpConstStore) holds its constant there and shares
// the hint of its first record, which it falls back to.
inline int32_t* ScopeHintOf(const Op* op) { return &const_cast<Op*>(op)->b; }

// The struct of a value that is a plain struct (no prototype, accessor or
// instance), else null.
inline QZObjectBase* PlainStructOf(const RValue& value) {
  const bool plain = (value.kind & kKindWordMask) == kValueStruct && value.obj != nullptr &&
                     value.obj->kind == kObjKindStruct;
  return plain ? value.obj : nullptr;
}
// The own member cell of a plain struct value when it holds a plain number,
// else null (prototypes, accessors, instances and the rest take the handler).
[[gnu::always_inline]] inline const RValue* PlainMember(const RValue& target, int32_t slot, uint64_t* hint) {
  QZObjectBase* holder = PlainStructOf(target);
  const RValue* cell = holder != nullptr ? MemberCell(holder, slot, hint) : nullptr;
  return cell != nullptr && PlainNumber(cell->kind) ? cell : nullptr;
}

// What the store path's clear of the array index error leaves, without the
// call when nothing is pending: only the set and clear routines write the
// record, so an unset one already holds the cleared fields.
inline void ClearIndexErrorIfSet() {
  if (g_ArrayIndexError.set) Array_ClearIndexError();
}

// A plain number stored over a member cell that PlainMember gave: what the
// store path does there (the member's attributes in its flags stay).
inline void StoreOverPlainMember(const RValue* cell, const RValue& value) {
  auto* target = const_cast<RValue*>(cell);
  target->i64 = value.i64;
  target->kind = value.kind;
}

// The holder of a self or other record: the running self (aux 0) or other
// (aux 1) when it is a struct or an instance (a struct only, with
// kStructHolderOnly: the slot names an instance's built-in variable), else
// null (the handler then reads or stores, and reports a missing one).
inline QZObjectBase* MemberHolder(const VMExecState* st, uint8_t aux) {
  static_assert(kObjKindStruct == 0 && kObjKindInstance == 1, "the two kinds tested as one range");
  auto* holder = reinterpret_cast<QZObjectBase*>((aux & 1) == 0 ? st->self : st->other);
  const uint32_t last = (aux & kStructHolderOnly) != 0 ? kObjKindStruct : kObjKindInstance;
  if (holder == nullptr || static_cast<uint32_t>(holder->kind) > last) return nullptr;
  return holder;
}

// What the read path gives for a whole read of an own member cell, with the
// holder as the owner context: a value read bit for bit (MemberRead,
// inline), else (MemberReadCounted) a string (one more reference), a plain
// struct or an array (told to the collector under the holder; `barrier`
// false leaves both to the handler, whose context is another). False for
// anything else (an unset cell, an accessor, ...): the handler reads it. The counted kinds
// stay out of the loop, whose other records' registers they would cost.
[[gnu::noinline]] bool MemberReadCounted(QZObjectBase* holder, const RValue* cell, bool barrier, RValue* out) {
  const uint32_t k = cell->kind & kKindWordMask;
  if (k == kValueString) {
    *out = *cell;
    if (cell->str != nullptr) cell->str->AddRef();
    return true;
  }
  if (k == kValueStruct && barrier && !HoldsAccessor(*cell)) {
    *out = *cell;
    if (cell->obj != nullptr) GC_WriteBarrier(holder, cell->obj);
    return true;
  }
  // An array read whole: it takes the current token, and the copy is
  // counted and told to the collector under the holder.
  if (k == kValueArray && barrier && cell->arr != nullptr) {
    RefCountedArray* array = cell->arr;
    if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
    if (g_ArrayCopyOnWrite) ++array->refCount;
    GC_WriteBarrier(holder, array->owner);
    *out = *cell;
    return true;
  }
  return false;
}
[[gnu::always_inline]] inline bool MemberRead(QZObjectBase* holder, const RValue* cell, bool barrier, RValue* out) {
  if (VM_PlainCopy(cell->kind)) {
    *out = *cell;
    return true;
  }
  return MemberReadCounted(holder, cell, barrier, out);
}

// A member a struct lacks made by a whole store (a constructor's self.x = v)
// as the store path makes it: a plain number, a text (the stack's reference
// moves in) or a plain struct (told to the collector under the holder), in a
// new cell of ordinary attributes. False, with nothing made, for an instance,
// a prototype's accessor (whose setter takes the store), any other value and
// no memory for the cell: the handler stores (or reports) it.
[[gnu::noinline]] bool StoreNewMember(QZObjectBase* holder, int32_t slot, const RValue& value) {
  const uint32_t k = value.kind & kKindWordMask;
  if (holder->kind != kObjKindStruct ||
      !(PlainNumber(k) || k == kValueString || (k == kValueStruct && !HoldsAccessor(value)))) {
    return false;
  }
  if (holder->prototype != nullptr) {
    const RValue* inherited = holder->prototype->FindSlot(slot);
    if (inherited != nullptr && HoldsAccessor(*inherited)) return false;
  }
  RValue* cell = holder->GetOrCreateSlot(slot);
  if (cell == nullptr) return false;
  ClearIndexErrorIfSet();
  cell->i64 = value.i64;
  cell->kind = value.kind;
  cell->flags = kMemberAttrOrdinary;
  if (k == kValueStruct && value.obj != nullptr) GC_WriteBarrier(holder, value.obj);
  return true;
}

// A member the struct lacks, read from its prototype's own cell (a static
// method of a constructor's structs), with the prototype as the owner
// context; false for anything further up or elsewhere (the handler looks).
// The record's hint serves the prototype's map here: a record that finds its
// member in the prototype never finds it in the struct, so the hint it kept
// there would never hit anyway.
[[gnu::noinline]] bool ReadPrototypeMember(const QZObjectBase* holder, int32_t slot, uint64_t* hint, RValue* out) {
  QZObjectBase* link = holder->prototype;
  if (link == nullptr) return false;
  const RValue* cell = MemberCell(link, slot, hint);
  if (cell == nullptr) return false;
  if (VM_PlainCopy(cell->kind)) {
    *out = *cell;
    return true;
  }
  // Mostly a static method: read here as MemberReadCounted reads a struct.
  if ((cell->kind & kKindWordMask) == kValueStruct && !HoldsAccessor(*cell)) {
    *out = *cell;
    if (cell->obj != nullptr) GC_WriteBarrier(link, cell->obj);
    return true;
  }
  return MemberReadCounted(link, cell, true, out);
}

// A whole member of a plain struct value as the read gives it: a value read
// bit for bit from its cell, else a text, plain struct or array with the
// struct as the owner context (MemberReadCounted). False for anything else, which the
// handler reads.
[[gnu::always_inline]] inline bool ReadStructMember(const RValue& target, int32_t slot, uint64_t* hint,
                                                    RValue* out) {
  QZObjectBase* holder = PlainStructOf(target);
  if (holder == nullptr) return false;
  const RValue* cell = MemberCell(holder, slot, hint);
  if (cell == nullptr) return ReadPrototypeMember(holder, slot, hint, out);
  if (VM_PlainCopy(cell->kind)) {
    *out = *cell;
    return true;
  }
  return MemberReadCounted(holder, cell, true, out);
}

// A whole value stored over an own member cell as the store path stores it
// (the member's attribute word stays): a plain number over a plain number
// (MemberStore, inline); else (MemberStoreCounted) a plain number, a string
// or a plain struct over any of those three, where the stack's reference
// moves into the cell, an old string is released and a stored struct is
// told to the collector with the holder as container. False, with nothing
// changed, for anything else (arrays and their copy-on-write, accessors and
// their setters, unset cells): the handler stores it.
[[gnu::noinline]] bool MemberStoreCounted(QZObjectBase* holder, RValue* cell, const RValue& value) {
  const uint32_t cellKind = cell->kind & kKindWordMask;
  const uint32_t valueKind = value.kind & kKindWordMask;
  const bool plainValue = PlainNumber(valueKind) || valueKind == kValueString ||
                          (valueKind == kValueStruct && !HoldsAccessor(value));
  const bool plainCell = PlainNumber(cellKind) || cellKind == kValueString ||
                         (cellKind == kValueStruct && !HoldsAccessor(*cell));
  if (!plainValue || !plainCell) return false;
  if (cellKind == kValueString && cell->str != nullptr) cell->str->Release();
  cell->i64 = value.i64;
  cell->kind = value.kind;
  if (valueKind == kValueStruct && value.obj != nullptr) GC_WriteBarrier(holder, value.obj);
  return true;
}
[[gnu::always_inline]] inline bool MemberStore(QZObjectBase* holder, RValue* cell, const RValue& value) {
  if (RValue_KindInSet(value.kind & kKindWordMask, kKindSetNumeric) &&
      RValue_KindInSet(cell->kind & kKindWordMask, kKindSetNumeric)) {
    cell->i64 = value.i64;
    cell->kind = value.kind;
    return true;
  }
  return MemberStoreCounted(holder, cell, value);
}

// The cell of a whole local that a fused run may store a plain number into
// directly (what pop.v.v does over a plain number or an unset cell), else
// null: the run's own pop record then makes the store.
inline RValue* PlainLocalTarget(RValue* const* cells, int32_t slot) {
  RValue* cell = MutableCell(cells, slot);
  const uint32_t cellKind = cell->kind & kKindWordMask;
  return PlainNumber(cellKind) || cellKind == kValueUnset ? cell : nullptr;
}

// The four operators of the fused forms (0 add, 1 sub, 2 mul, 3 div) on reals.
inline double Arith(uint8_t which, double a, double b) {
  switch (which) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    default: return a / b;
  }
}

// The two operators of a kLocalsOpModIndex record (its aux) of a, b and c;
// the sum of all three, the wrap of an index, asks no more.
[[gnu::always_inline]] inline double LocalsOp(uint8_t aux, double a, double b, double c) {
  if ((aux & 15) == 0) [[likely]] return a + b + c;
  return Arith((aux >> 2) & 3, Arith(aux & 3, a, b), c);
}

// The element of `array` at `i` that the plain number `value` may overwrite
// directly: the array is ours to write (or may become ours), mutable, and the
// element in range holds a plain number; or `i` is the length and within the
// capacity, where the store lengthens the array by one as a push does (the
// cell is not live yet, so nothing in it is released). Null sends the store
// to the checked handlers (growth, gaps, errors).
inline RValue* PlainStoreCell(RefCountedArray* array, int32_t i, const RValue& value) {
  const bool mustCopy = g_ArrayCopyOnWrite && array->ownerToken != g_ArrayOwnerToken && array->refCount != 1;
  if (mustCopy || i < 0 || (array->flags & kArrayFlagImmutable) != 0 || !PlainNumber(value.kind)) return nullptr;
  if (i < array->length) {
    if (!PlainNumber(array->items[i].kind)) return nullptr;
  } else if (i == array->length && i < array->capacity) {
    array->length = i + 1;
  } else {
    return nullptr;
  }
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  return &array->items[i];
}

// A text or plain struct stored into element `i` as the store path stores it:
// over a plain number, undefined, a text or a plain struct in range, or at the
// length within the capacity (PlainStoreCell's rules of the array); an old
// text is released, a struct is told to the collector under the array's
// owner, and the stack's reference moves into the element. False, with
// nothing changed, for anything else (the handler stores it).
[[gnu::noinline]] bool StoreCountedElement(RefCountedArray* array, int32_t i, const RValue& value) {
  const uint32_t k = value.kind & kKindWordMask;
  if (k != kValueString && (k != kValueStruct || HoldsAccessor(value))) return false;
  const bool mustCopy = g_ArrayCopyOnWrite && array->ownerToken != g_ArrayOwnerToken && array->refCount != 1;
  if (mustCopy || i < 0 || (array->flags & kArrayFlagImmutable) != 0) return false;
  if (i < array->length) {
    const RValue& element = array->items[i];
    const uint32_t old = element.kind & kKindWordMask;
    if (old == kValueString) {
      if (element.str != nullptr) element.str->Release();
    } else if (!PlainNumber(old) && old != kValueUndefined && (old != kValueStruct || HoldsAccessor(element))) {
      return false;
    }
  } else if (i == array->length && i < array->capacity) {
    array->length = i + 1;
  } else {
    return false;
  }
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  array->items[i] = value;
  if (k == kValueStruct && value.obj != nullptr) GC_WriteBarrier(array->owner, value.obj);
  return true;
}

// The element of local array `arrayLocal` at the index the number in local
// `indexLocal` gives (through `index`) that `value` may overwrite directly
// (PlainStoreCell).
template <typename Index>
inline RValue* PlainElementSlot(RValue* const* cells, int32_t indexLocal, int32_t arrayLocal,
                                const RValue& value, Index index) {
  const RValue* at = Cell(cells, indexLocal);
  if ((at->kind & kKindWordMask) != kValueNumber) return nullptr;
  const RValue* cell = Cell(cells, arrayLocal);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) return nullptr;
  return PlainStoreCell(cell->arr, Real_ToInt32Trunc(index(at->real)), value);
}

// The element of `array` at `index` for a read to push as it is: a plain
// number, a text given one more reference, a struct told to the collector as
// the read's copy is, an array (a row of a grid) counted as the read's copy
// is. Null, with nothing changed, for an index out of range and any other
// element (the handler reads it).
[[gnu::always_inline]] inline const RValue* ElementToPush(RefCountedArray* array, int32_t index) {
  if (!InBounds(index, array->length)) return nullptr;
  const RValue& element = array->items[index];
  if (!PlainNumber(element.kind)) [[unlikely]] {
    const uint32_t k = element.kind & kKindWordMask;
    if (k == kValueString) {
      if (element.str != nullptr) element.str->AddRef();
    } else if (k == kValueStruct && !HoldsAccessor(element)) {
      if (element.obj != nullptr) GC_CopyBarrierInline(element.obj);
    } else if (k == kValueArray) {
      if (RefCountedArray* row = element.arr) {
        if (g_ArrayCopyOnWrite) {
          ++row->refCount;
          if (row->ownerToken == 0) row->ownerToken = g_ArrayOwnerToken;
        }
        GC_CopyBarrierInline(row->owner);
      }
    } else {
      return nullptr;
    }
  }
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;  // as every read does
  return &element;
}
// Replaces the index on top (an int) with the element it names (ElementToPush).
[[gnu::always_inline]] inline uint8_t* PushElement(uint8_t* sp, RefCountedArray* array) {
  const RValue* element = ElementToPush(array, VM_Load<int32_t>(sp));
  if (element == nullptr) return nullptr;
  sp -= 12;
  VM_StoreValue(sp, *element);
  return sp;
}

// The cell of global `slot` when it holds an array, else null.
inline const RValue* GlobalArrayCell(int32_t slot, uint64_t* hint) {
  QZObjectBase* global = Variable_GlobalStruct();
  if (global == nullptr) return nullptr;
  const RValue* cell = MemberCell(global, slot, hint);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) return nullptr;
  return cell;
}

// Whether a write may go into `array` as it is: the store path's
// copy-on-write test, made before the array takes the current token.
inline bool WritableInPlace(const RefCountedArray* array) {
  return !g_ArrayCopyOnWrite || array->ownerToken == g_ArrayOwnerToken || array->refCount == 1;
}

// The array that element `index` of `array` holds when the index is in range
// and the element is an array with a record, else null (a missing row, which
// a write makes, or a read's error, which the handlers report).
inline RefCountedArray* RowAt(RefCountedArray* array, int32_t index) {
  if (!InBounds(index, array->length)) return nullptr;
  const RValue& row = array->items[index];
  return (row.kind & kKindWordMask) == kValueArray ? row.arr : nullptr;
}

// A local index (a number) as the instruction's conv.v.i makes it, else false.
inline bool LocalIndex(const RValue* at, int32_t* index) {
  if ((at->kind & kKindWordMask) != kValueNumber) return false;
  *index = Real_ToInt32Trunc(at->real);
  return true;
}

// mod and rem of reals; false where the handler must run (it reports a zero
// divisor).
inline bool ModRem(bool rem, double a, double b, double* out) {
  if (rem) {
    if (Real_ToInt32Trunc(std::fabs(b)) == 0) return false;
    *out = static_cast<double>(Int64_Div(Real_ToInt64Trunc(a), Real_ToInt64Trunc(b)));
    return true;
  }
  if (std::fabs(b) < 1e-10) return false;
  *out = Real_Fmod(a, b);
  return true;
}

// ModRem by a record's constant (real), whose tests were made when the record
// was: when the operator is a mod and the divisor whole (1 to 2^31 - 1 either
// way), b and aux hold its WholeDivisor, else b is 0 (and aux says which
// operator).
[[gnu::always_inline]] inline bool ModByConstant(const Op* op, double a, double* out) {
  if (op->b == 0) return ModRem(op->aux != 0, a, op->real, out);
  *out = Real_FmodByDivisor(a, op->real, WholeDivisor{static_cast<uint32_t>(op->b), op->aux});
  return true;
}

// The names stamp and string table generation a literal's remembered names
// are checked against: read once per literal, and again after a lookup, which
// may have made a new name.
struct LiteralStamps {
  uint32_t names;
  uint32_t generation;
  void Read() {
    names = Variable_NamesStamp();
    generation = VM_StringTableGeneration();
  }
};

// The member slot of pair k's name (the string value `name`, or for the fused
// record's first name `firstName` with entry `fusedEntry`), through the
// record's remembered names when it has them: the name's text is only read
// when they do not answer.
int32_t LiteralSlot(LiteralName* names, int32_t k, const RValue* name, const char* firstName, int64_t fusedEntry,
                    LiteralStamps& stamps) {
  const RefCountedString* str = name != nullptr ? name->str : nullptr;
  const char* text = name != nullptr ? nullptr : firstName;
  if (names == nullptr) return Variable_SlotForName(kMemberScopeKind, text ? text : RValue_GetStringOrEmpty(name));
  LiteralName& known = names[k];
  if (known.entry >= 0 && known.str == str && known.namesStamp == stamps.names &&
      known.generation == stamps.generation &&
      (str == nullptr ? known.entry == fusedEntry
                      : VM_IsTableRecord(str, static_cast<uint32_t>(known.entry), stamps.generation))) {
    return known.slot;
  }
  const int32_t slot = Variable_SlotForName(kMemberScopeKind, text ? text : RValue_GetStringOrEmpty(name));
  const int64_t entry = str == nullptr ? fusedEntry : VM_TableRecordIndex(str);
  stamps.Read();
  known = LiteralName{str, slot >= 0 ? entry : -1, stamps.generation, stamps.names, slot};
  return slot;
}

// A literal of up to this many pairs has its names' slots compared with one
// another, so that each new member is made without looking it up first.
constexpr int32_t kLiteralKnownSlots = 8;

// The built-in call of a decoded record, on the stack's own `n` arguments
// (as many as the routine reads without looking at the count): the routine
// runs in its call scope, and its result takes the deepest argument's slot.
// A throw leaves the arguments where they are for the catch to unwind.
// Out of line, so that the loop's registers stay its own.
[[gnu::noinline]] uint8_t* RunBuiltinRecord(VMExecState* st, uint8_t* sp, BuiltinFunction* entry, int32_t n) {
  RValue result = RValue_Undefined();
  {
    VMBuiltinCallScope scope(entry);
    entry->routine(result, st->self, st->other, n, reinterpret_cast<RValue*>(sp));
  }
  if (st->throwInProgress) {  // a throw drops the result and the arguments
    RValue_FreeIfCounted(&result);
    VM_ReleaseArguments(sp, sp + 16 * static_cast<int64_t>(n));
    return sp;
  }
  return VM_PlaceResult(sp, n, 0, result);
}

// Whether an in-place call's built-in still holds the quiet routine the site
// was decoded for and no profiler watches the calls. The site then keeps the
// built-in stamp it was checked under (the record's spare word), which any
// change to either moves on.
[[gnu::noinline]] bool InPlaceSiteHolds(const Op* op, BuiltinQuickRoutine routine) {
  if (static_cast<uint32_t>(op->a) >= static_cast<uint32_t>(g_BuiltinFunctionCount) ||
      g_BuiltinFunctions[op->a].quick != routine || g_VMProfiler.enter != nullptr) {
    return false;
  }
  const_cast<Op*>(op)->raw = g_BuiltinCallsStamp;
  return true;
}

// A struct literal made and filled as its built-in makes and fills it: the
// members in the order given (a repeated name keeps its first place), inside
// the built-in's call scope; but without the general call's argument block,
// by-name stores or a collector context per member, and a plain number goes
// straight into its new cell. Pair k's value is at values + 32k and its name,
// a string, just above it; pair 0's name is `firstName` when that is given.
[[gnu::noinline]] RValue MakeLiteral(BuiltinFunction* entry, const char* firstName, int64_t firstEntry,
                                     LiteralName* names, const uint8_t* values, int32_t pairs) {
  RValue made{};
  made.kind = kValueUndefined;
  VMBuiltinCallScope scope(entry);
  JS_NewObject(&made);
  QZObjectBase* object = made.obj;
  if (object == nullptr) return made;
  object->ReserveMembers(pairs);  // as the built-in starts its map
  LiteralStamps stamps{};
  if (names != nullptr) stamps.Read();
  // Only this loop adds members to the new object: a slot none of the pairs
  // before has named is absent from it.
  const bool empty = object->members == nullptr || object->members->Count() == 0;
  int32_t earlier[kLiteralKnownSlots];
  for (int32_t k = 0; k < pairs; ++k) {
    const RValue value = VM_LoadValue(values + 32 * k);
    RValue name{};
    const bool named = k > 0 || firstName == nullptr;
    if (named) name = VM_LoadValue(values + 32 * k - 16);
    const int32_t slot = LiteralSlot(names, k, named ? &name : nullptr, firstName, firstEntry, stamps);
    bool absent = false;
    if (empty && k < kLiteralKnownSlots) {
      absent = true;
      for (int32_t j = 0; j < k; ++j) absent = absent && earlier[j] != slot;
      earlier[k] = slot;
    }
    // A number, a text or a struct over a cell that holds nothing counted,
    // or undefined in a new cell (over a struct, the collector would be told
    // it may have lost a holder), as AddRValueAtSlot stores it: the text's
    // reference taken, the collector told that the new object holds the
    // struct.
    const uint32_t kind = value.kind & kKindWordMask;
    if (slot >= 0 &&
        (PlainNumber(kind) || kind == kValueString || kind == kValueStruct || (kind == kValueUndefined && absent)) &&
        (object->flags & kObjFlagExtensible) != 0) {
      RValue* cell = absent ? object->CreateAbsentSlot(slot) : object->GetOrCreateSlot(slot);
      if (cell != nullptr && !RValue_KindInSet(cell->kind, kKindSetCounted)) {
        if (kind == kValueString && value.str != nullptr) value.str->AddRef();
        cell->i64 = value.i64;
        cell->kind = value.kind;
        cell->flags = kMemberAttrOrdinary;
        if (kind == kValueStruct && value.obj != nullptr) GC_WriteBarrier(object, value.obj);
        continue;
      }
    }
    object->AddRValueAtSlot(slot, &value, kMemberAttrOrdinary);
  }
  return made;
}

// Whether a unit's decoded form may run for `code` under the argument slot
// `firstArgument`.
inline bool FormFits(const VMThreadedCode* form, const CCode* code, int32_t firstArgument) {
  return form->firstArgument == firstArgument &&
         (!form->storesLocals || (code != nullptr && code->localsCount > 0));
}

}  // namespace

// What a decoded call needs of the run rather than of the callee: no tracing,
// aligned arguments, the callee's room on the stack, a level of depth left.
// A call of a form the record kept (KeepCallee) needs no look at the watch:
// turning it on forgets every kept form (VM_ForgetKeptCallees).
[[gnu::always_inline]] inline bool KeptCallFits(const VMExecState* st, const VMThreadedCode* form,
                                                const uint8_t* args) {
  return (reinterpret_cast<uintptr_t>(args) & 7) == 0 && args - st->stack >= form->frameRoom &&
         CallDepth_Current() < kMaxCallDepth;
}
[[gnu::always_inline]] inline bool CallFits(const VMExecState* st, const VMThreadedCode* form, const uint8_t* args) {
  return !g_VMCallsWatched && KeptCallFits(st, form, args);
}

// The decoded form a call of `code` with argc values at args runs in the
// loop itself, or null when the call takes the handler. A decoded form
// implies the rest of what a call needs of the unit: only a verified unit
// with its tables and entry index runs, only a running unit is decoded, and
// the tables lose the form before they go. Its call facts are the unit's own
// when the unit is the one it was made for. The caller's unit is verified:
// its values are on its own part of the stack, so only the room below them
// and the depth need a look. Missing arguments, constructors, tracing, a unit
// not yet checked, stack growth and the call-depth error take the handler,
// which makes the same frame.
[[gnu::always_inline]] inline const VMThreadedCode* CallableForm(const VMExecState* st, const CCode* code,
                                                                 const VMThreadedCode* running, int32_t argc,
                                                                 const uint8_t* args) {
  const VMBuffer* buffer = code != nullptr ? code->bytecode : nullptr;
  const VMThreadedCode* form = buffer != nullptr ? buffer->threaded : nullptr;
  if (form == nullptr || form->owner != code || form->firstArgument != running->firstArgument ||
      argc < form->minArgc || !CallFits(st, form, args)) {
    return nullptr;
  }
  return form;
}

// A call record of a script keeps the form its last call found callable,
// which holds every fact of the callee the call checks but the run's own
// (tracing, the stack, the depth): a form is made for one unit and never
// changes, and a unit's form stays until it is freed. So the kept forms of a
// form's records are good while no form has been freed since they were kept;
// the first call to find otherwise forgets them all.
[[gnu::noinline]] void KeepCallee(VMThreadedCode* running, const Op* op, const VMThreadedCode* callee) {
  const uint64_t freed = g_freedForms.load(std::memory_order_relaxed);
  if (running->callEpoch != freed) {
    for (int32_t i = 0; i < running->count; ++i) {
      if (running->ops[i].base == kCallScript || running->ops[i].base == kCallValue) running->ops[i].raw = 0;
    }
    running->callEpoch = freed;
  }
  const_cast<Op*>(op)->raw = reinterpret_cast<uint64_t>(callee);
}

// The form that a call record (op) of `code` runs when it has kept none
// still good: the unit's own, when the call may run it in the loop, which the
// record then keeps; else null (the handler makes the call).
[[gnu::noinline]] const VMThreadedCode* FindCallee(const VMExecState* st, const CCode* code, const Op* op,
                                                   VMThreadedCode* running, int32_t argc, const uint8_t* args) {
  const VMThreadedCode* form = CallableForm(st, code, running, argc, args);
  if (form != nullptr) KeepCallee(running, op, form);
  return form;
}
// The same for a call record of the script numbered op->a.
[[gnu::noinline]] const VMThreadedCode* FindScriptCallee(const VMExecState* st, const Op* op, VMThreadedCode* running,
                                                         int32_t argc, const uint8_t* args) {
  CScript* const script = Script_Get(op->a);
  return FindCallee(st, script != nullptr ? script->GetCode() : nullptr, op, running, argc, args);
}

uint8_t* VM_RunThreaded(VMExecState* st, uint8_t* entrySp) {
  // The stack pointer is read by nearly every record, and the allocator of
  // this one large function may otherwise keep it in memory across all of
  // them when a record elsewhere needs many registers (a few more labels were
  // enough to make it do so): it gets a register of its own where the
  // compiler honours the request.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  register uint8_t* sp asm("rbx") = entrySp;
#else
  uint8_t* sp = entrySp;
#endif
  static const void* const kLabels[] = {
      &&L_Generic, &&L_End,      &&L_Push4,   &&L_Push8,   &&L_PushLocal, &&L_PushArg, &&L_PushLocalElem,
      &&L_PopLocal, &&L_PopLocalElem, &&L_PopZV, &&L_ConvIV, &&L_ConvDV, &&L_ConvVI, &&L_ConvVD,
      &&L_AddVV,   &&L_AddVD,    &&L_AddVI,   &&L_SubVV,   &&L_SubVD,     &&L_SubVI,   &&L_MulVV,
      &&L_MulVD,   &&L_MulVI,    &&L_DivVV,   &&L_DivVD,   &&L_DivVI,     &&L_ModVV,   &&L_ModVD,
      &&L_ModVI,   &&L_SetVV,    &&L_SetVD,   &&L_SetVI,   &&L_SetVVJ,    &&L_SetVDJ,  &&L_SetVIJ,
      &&L_Branch,  &&L_BranchTrue, &&L_BranchFalse, &&L_PushReal,
      &&L_LocalOpConst0, &&L_LocalOpConst1, &&L_LocalOpConst2, &&L_LocalOpConst3,
      &&L_LocalOpConst0, &&L_LocalOpConst1, &&L_LocalOpConst2, &&L_LocalOpConst3,
      &&L_CmpLocalConstJ00, &&L_CmpLocalConstJ10, &&L_CmpLocalConstJ20, &&L_CmpLocalConstJ01, &&L_CmpLocalConstJ11,
      &&L_CmpLocalConstJ21,
      &&L_CmpLocalsJ00, &&L_CmpLocalsJ10, &&L_CmpLocalsJ20, &&L_CmpLocalsJ01, &&L_CmpLocalsJ11, &&L_CmpLocalsJ21,
      &&L_CmpLocalArgJ00, &&L_CmpLocalArgJ10, &&L_CmpLocalArgJ20, &&L_CmpLocalArgJ01, &&L_CmpLocalArgJ11,
      &&L_CmpLocalArgJ21, &&L_ElemByLocal, &&L_PushMember, &&L_LocalMember,
      &&L_LocalLocalOp0, &&L_LocalLocalOp1, &&L_LocalLocalOp2, &&L_LocalLocalOp3, &&L_StoreElemByLocal,
      &&L_TopOpLocal0, &&L_TopOpLocal1, &&L_TopOpLocal2, &&L_TopOpLocal3,
      &&L_TopOpConst, &&L_PopMember, &&L_StoreLocalMember,
      &&L_CallScript, &&L_RetV,
      &&L_LocalLocalOp0, &&L_LocalLocalOp1, &&L_LocalLocalOp2, &&L_LocalLocalOp3, &&L_TopOpConstStore,
      &&L_TopCmpLocalJ00, &&L_TopCmpLocalJ10, &&L_TopCmpLocalJ20, &&L_TopCmpLocalJ01, &&L_TopCmpLocalJ11,
      &&L_TopCmpLocalJ21,
      &&L_StoreElemByLocalOpConst, &&L_PushStringValue, &&L_CallMath, &&L_NewObject, &&L_NameNewObject,
      &&L_ArgOpConst, &&L_ArgSubConst, &&L_CmpArgConstJ00, &&L_CmpArgConstJ10, &&L_CmpArgConstJ20, &&L_CmpArgConstJ01,
      &&L_CmpArgConstJ11, &&L_CmpArgConstJ21,
      &&L_CmpLocalConstJCounted00, &&L_CmpLocalConstJCounted10, &&L_CmpLocalConstJCounted20,
      &&L_CmpLocalConstJCounted01, &&L_CmpLocalConstJCounted11, &&L_CmpLocalConstJCounted21,
      &&L_CmpLocalsJCounted00, &&L_CmpLocalsJCounted10, &&L_CmpLocalsJCounted20, &&L_CmpLocalsJCounted01,
      &&L_CmpLocalsJCounted11, &&L_CmpLocalsJCounted21,
      &&L_CmpLocalArgJCounted00, &&L_CmpLocalArgJCounted10, &&L_CmpLocalArgJCounted20, &&L_CmpLocalArgJCounted01,
      &&L_CmpLocalArgJCounted11, &&L_CmpLocalArgJCounted21,
      &&L_CmpArgConstJCounted00, &&L_CmpArgConstJCounted10, &&L_CmpArgConstJCounted20, &&L_CmpArgConstJCounted01,
      &&L_CmpArgConstJCounted11, &&L_CmpArgConstJCounted21,
      &&L_PushArgRet, &&L_AddVVRet, &&L_ArgAddConstRet, &&L_TopAddArgRet,
      &&L_ElemCmpLocalJ00, &&L_ElemCmpLocalJ10, &&L_ElemCmpLocalJ20, &&L_ElemCmpLocalJ01, &&L_ElemCmpLocalJ11,
      &&L_ElemCmpLocalJ21,
      &&L_PushGlobal, &&L_PopGlobal, &&L_PushSelf, &&L_PopSelf,
      &&L_PushLocalRowW, &&L_PushAf, &&L_PopAf, &&L_RowElemByLocals, &&L_RowStoreByLocals, &&L_CallBuiltin,
      &&L_PushLocals, &&L_CallValue, &&L_PopPushLocal, &&L_CallGridGet, &&L_CallGridSet, &&L_CallMapFind,
      &&L_CallMapSet, &&L_CallListFind, &&L_CallListAdd, &&L_TopsOpStore0,
      &&L_TopsOpStore1, &&L_TopsOpStore2,
      &&L_LoopStepConst00, &&L_LoopStepConst10, &&L_LoopStepConst20,
      &&L_LoopStepConst01, &&L_LoopStepConst11, &&L_LoopStepConst21,
      &&L_LoopStepLocals00, &&L_LoopStepLocals10, &&L_LoopStepLocals20,
      &&L_LoopStepLocals01, &&L_LoopStepLocals11, &&L_LoopStepLocals21,
      &&L_BitVV0, &&L_BitVV1, &&L_BitVV2, &&L_BitVV3, &&L_BitVV4, &&L_BitVV5,
      &&L_BitVD0, &&L_BitVD1, &&L_BitVD2, &&L_BitVD3, &&L_BitVD4, &&L_BitVD5,
      &&L_BitVI0, &&L_BitVI1, &&L_BitVI2, &&L_BitVI3, &&L_BitVI4, &&L_BitVI5,
      &&L_BitVK0, &&L_BitVK1, &&L_BitVK2, &&L_BitVK3, &&L_BitVK4, &&L_BitVK5, &&L_ModVK, &&L_LocalModConst,
      &&L_CmpArgsJ00, &&L_CmpArgsJ10, &&L_CmpArgsJ20, &&L_CmpArgsJ01, &&L_CmpArgsJ11, &&L_CmpArgsJ21,
      &&L_CmpArgsJCounted00, &&L_CmpArgsJCounted10, &&L_CmpArgsJCounted20,
      &&L_CmpArgsJCounted01, &&L_CmpArgsJCounted11, &&L_CmpArgsJCounted21,
      &&L_TopCmpConstJ00, &&L_TopCmpConstJ10, &&L_TopCmpConstJ20, &&L_TopCmpConstJ01, &&L_TopCmpConstJ11,
      &&L_TopCmpConstJ21,
      &&L_BitVVK0, &&L_BitVVK1, &&L_BitVVK2, &&L_BitVVK3, &&L_BitVVK4, &&L_BitVVK5,
      &&L_LocalOpConstTops, &&L_LocalModConstTops, &&L_LocalLocalOpTops, &&L_PushLocals3, &&L_PushLocals4,
      &&L_LocalTextCmpJ, &&L_LocalTextEqJ, &&L_PushGlobalElem, &&L_PopGlobalElem, &&L_GlobalElemByLocal,
      &&L_StoreGlobalElemByLocal, &&L_Exit, &&L_MemberOpConstStore,
      &&L_LoopStepLocalArg00, &&L_LoopStepLocalArg10, &&L_LoopStepLocalArg20,
      &&L_LoopStepLocalArg01, &&L_LoopStepLocalArg11, &&L_LoopStepLocalArg21,
      &&L_GlobalElemCmpLocalJ00, &&L_GlobalElemCmpLocalJ10, &&L_GlobalElemCmpLocalJ20,
      &&L_GlobalElemCmpLocalJ01, &&L_GlobalElemCmpLocalJ11, &&L_GlobalElemCmpLocalJ21,
      &&L_LocalElemToLocal, &&L_ArgAddConstToLocal, &&L_LocalMemberCall, &&L_DupV, &&L_DupEqConstJ,
      &&L_BoolOp, &&L_ConvVB, &&L_ConvBV, &&L_NegV, &&L_DupI, &&L_PopLocalElemI,
      &&L_IntOp, &&L_SetII, &&L_IntOpConst, &&L_IntCmpConstJ, &&L_DupIntCmpConstJ,
      &&L_LocalArrayLength, &&L_ConvVBJ, &&L_LocalTruthJ, &&L_DupLocalElem, &&L_LocalModConstIndex,
      &&L_IntLoopStep,
      &&L_AddKD, &&L_AddKI, &&L_SubKD, &&L_SubKI, &&L_MulKD, &&L_MulKI, &&L_DivKD, &&L_DivKI,
      &&L_ModKD, &&L_ModKI, &&L_SetKD, &&L_SetKI, &&L_SetKDJ, &&L_SetKIJ,
      &&L_ConstOpLocal0, &&L_ConstOpLocal1, &&L_ConstOpLocal2, &&L_ConstOpLocal3, &&L_PushArgElem, &&L_PushUndefined, &&L_BranchTest, &&L_ConstBranch, &&L_DupTextEqJ, &&L_PushEnv, &&L_PopEnv,
      &&L_ElemCmpConstJ00, &&L_ElemCmpConstJ10, &&L_ElemCmpConstJ20,
      &&L_ElemCmpConstJ01, &&L_ElemCmpConstJ11, &&L_ElemCmpConstJ21,
      &&L_GlobalElemCmpConstJ00, &&L_GlobalElemCmpConstJ10, &&L_GlobalElemCmpConstJ20,
      &&L_GlobalElemCmpConstJ01, &&L_GlobalElemCmpConstJ11, &&L_GlobalElemCmpConstJ21,
      &&L_ArgsOp, &&L_TopOpArg, &&L_LocalElemOpStore, &&L_CmpLocalsJoin, &&L_CmpLocalConstJoin,
      &&L_TopModLocal, &&L_TopModLocalIndex, &&L_TopOpLocalStore,
      &&L_SelfCmpConstJ00, &&L_SelfCmpConstJ10, &&L_SelfCmpConstJ20,
      &&L_SelfCmpConstJ01, &&L_SelfCmpConstJ11, &&L_SelfCmpConstJ21,
      &&L_LocalsOpModIndex, &&L_IndexGlobalElem, &&L_IndexStoreGlobalElem,
      &&L_CmpLocalGlobalJ00, &&L_CmpLocalGlobalJ10, &&L_CmpLocalGlobalJ20,
      &&L_CmpLocalGlobalJ01, &&L_CmpLocalGlobalJ11, &&L_CmpLocalGlobalJ21, &&L_CopyLocal, &&L_ArgLocalOp,
      &&L_CallQueueEnqueue, &&L_CallQueueDequeue, &&L_CallQueueEmpty,
  };
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kKindCount, "one label per record kind");

  // The running form's records (FormOf gives the form). Every branch and
  // call adds to it, so it is held in a register too: left to itself the
  // allocator spills it whenever the call and return records change a little.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  register const Op* ops asm("r13") = nullptr;
#else
  const Op* ops = nullptr;
#endif
  // The cells the local records read (OwnLocalCache).
  RValue* const* cells = kNoLocalCells.cells;
  const Op* op = nullptr;
  // The decoded calls and returns below leave the state's derived unit
  // fields behind; everything that leaves the records brings them up to date.
  // Kept in the state rather than a register, which the records need more.
  bool& unitFieldsStale = st->unitFieldsStale;
  unitFieldsStale = false;
  // What a return takes to L_Return: the value's two halves and the ret.v
  // record, whose handler runs the return the decoded loop leaves to it.
  uint64_t retLow = 0;
  uint64_t retHigh = 0;
  const Op* retOp = nullptr;

#define VM_NEXT()           \
  do {                      \
    ++op;                   \
    goto* kLabels[op->kind]; \
  } while (0)
#define VM_SKIP(n)               \
  do {                           \
    op += (n);                   \
    goto* kLabels[op->kind];     \
  } while (0)
// The fall back of a record to its first instruction's own record, and a
// record's fall back to the handlers: paths taken when a record's fast case
// does not hold, which the layout keeps out of the fast cases' way (a label
// marked cold tells the compiler so where a computed goto leaves no
// condition to weigh).
#define VM_COLD(jump)                      \
  do {                                     \
    __label__ cold;                        \
  cold:                                    \
    __attribute__((cold, unused));         \
    jump;                                  \
  } while (0)
#define VM_BASE() VM_COLD(goto* kLabels[op->base])
#define VM_GENERIC() VM_COLD(goto L_Generic)
// The branch counter after a branch, and the fallback to the record's first
// instruction (whose handlers drain the messages) when that branch is the one
// that drains them; the branch stores `counted` once it is taken.
#define VM_COUNT_OR_BASE()                       \
  const int64_t counted = g_VMBranchCounter + 1; \
  if ((static_cast<uint32_t>(counted) & kVMBranchPumpMask) == 0) VM_BASE()
#define VM_GO(index)          \
  do {                        \
    op = ops + (index);       \
    goto* kLabels[op->kind];  \
  } while (0)
// Whatever runs after the loop reads locals through containers.
#define VM_LEAVE(value)                                  \
  do {                                                   \
    if (st->slotArea != nullptr) VM_MaterializeSlots(st); \
    return value;                                        \
  } while (0)

reload:
  if (st->pc >= st->codeSize || g_VMLeavePlain) VM_LEAVE(sp);
  if (g_pScriptArguments == nullptr) {  // no block to read arguments from: the handlers check each read
    st->sp = sp;
    VM_LEAVE(nullptr);
  }
  {
    // The slot of argument0 (after the instance built-ins and two more). The
    // running form was decoded for it, so the decoded calls compare their
    // callee's form with the running one's.
    const int32_t firstArgument = Variable_BuiltIn_InstanceCount() + 2;
    VMBuffer* buffer = st->buffer;
    if (buffer->threaded == nullptr) {
      buffer->threaded = Build(buffer, firstArgument, st->code);
    }
    // No memory for the decoded form, or a form that no longer fits the unit
    // (built-ins registered since moved the arguments, or locals undeclared
    // since): the caller runs the handlers one by one.
    if (buffer->threaded == nullptr || !FormFits(buffer->threaded, st->code, firstArgument)) {
      st->sp = sp;
      VM_LEAVE(nullptr);
    }
    ops = buffer->threaded->ops;
  }
  cells = OwnLocalCache(st, FormOf(ops));
  VM_GO(st->index);

L_Generic : {
  if (unitFieldsStale) {
    VM_LoadUnit(st, st->code);
    unitFieldsStale = false;
  }
  // The handlers read locals through a container; a branch's only drains the
  // messages (whatever the debugger does there, it first gives every frame
  // its container).
  const uint32_t word = VM_ReadWord(st->bytecode + op->pc);
  if (st->locals == VM_SlotLocals() && !DrainsOnly(word)) [[unlikely]] MoveRunningSlots(st, FormOf(ops));
  const int32_t i = static_cast<int32_t>(op - ops);
  st->lastPc = op->pc;
  st->pc = op->pc + 4 + static_cast<int32_t>(VM_InlineOperandSize(word));
  st->index = i + 1;
  st->sp = sp;
  sp = st->dispatch[i](word, sp, st->bytecode + op->pc + 4, st);
  goto L_AfterHandler;
}

  // After a handler, or a call that did a handler's work: a throw goes to its
  // catch, and the loop goes on in this form's records unless the call
  // changed the running unit or form or asked the loop to leave.
L_AfterHandler : {
  if (st->throwInProgress) {
    if (g_VMThrow.target != st) VM_LEAVE(sp);
    sp = VM_ResumeAtHandler(st);
  }
  if (st->buffer->threaded != FormOf(ops) || st->pc >= st->codeSize || g_VMLeavePlain) goto reload;
  cells = OwnLocalCache(st, FormOf(ops));
  VM_GO(st->index);
}

L_End:
  if (unitFieldsStale) VM_LoadUnit(st, st->code);
  st->pc = op->pc;
  st->index = static_cast<int32_t>(op - ops);
  VM_LEAVE(sp);

L_Push4:
  sp -= 4;
  VM_Store<int32_t>(sp, op->a);
  VM_NEXT();

L_Push8:
  sp -= 8;
  VM_Store<uint64_t>(sp, op->raw);
  VM_NEXT();

L_PushLocal : {
  const RValue* cell = Cell(cells, op->a);
  const uint32_t k = cell->kind & kKindWordMask;
  if (VM_PlainCopy(k)) {
    sp = VM_PushValue(sp, *cell);
    VM_NEXT();
  }
  if (k == kValueStruct && !HoldsAccessor(*cell)) {
    sp = PushStruct(sp, *cell);
    VM_NEXT();
  }
  if (k == kValueString) {
    if (cell->str != nullptr) cell->str->AddRef();
    sp = VM_PushValue(sp, *cell);
    VM_NEXT();
  }
  if (k == kValueArray) {
    RValue copy;
    RValue_CopyConstruct(&copy, cell);
    sp = VM_PushValue(sp, copy);
    VM_NEXT();
  }
  goto L_LookUpLocal;
}

  // Raw integers: the sum, difference or product wraps as the handlers'
  // does, and a compare finds the difference's band (exact: both are int32).
#define VM_INT_ARITH(which, left, right)                  \
  ((which) == 0   ? Int32_WrapAdd((left), (right))        \
   : (which) == 1 ? Int32_WrapSub((left), (right))        \
                  : Int32_WrapMul((left), (right)))
#define VM_INT_DIFF(left, right) static_cast<double>(int64_t{left} - int64_t{right})
L_IntOp : {
  const int32_t right = VM_Load<int32_t>(sp);
  const int32_t left = VM_Load<int32_t>(sp + 4);
  sp += 4;
  VM_Store<int32_t>(sp, VM_INT_ARITH(op->aux, left, right));
  VM_NEXT();
}
L_SetII : {
  const int32_t right = VM_Load<int32_t>(sp);
  const int32_t left = VM_Load<int32_t>(sp + 4);
  sp += 4;
  VM_Store<int32_t>(sp, FromDiff(op->aux, VM_INT_DIFF(left, right)) ? 1 : 0);
  VM_NEXT();
}
L_IntOpConst:
  VM_Store<int32_t>(sp, VM_INT_ARITH(op->aux, VM_Load<int32_t>(sp), op->a));
  VM_SKIP(2);
L_IntCmpConstJ : {
  VM_COUNT_OR_BASE();
  const double diff = VM_INT_DIFF(VM_Load<int32_t>(sp), op->a);
  g_VMBranchCounter = counted;
  sp += 4;
  if (FromDiff(op->aux, diff)) VM_GO(op->target);
  VM_SKIP(3);
}
L_DupIntCmpConstJ : {
  VM_COUNT_OR_BASE();
  const double diff = VM_INT_DIFF(VM_Load<int32_t>(sp), op->a);
  g_VMBranchCounter = counted;
  if (FromDiff(op->aux, diff)) VM_GO(op->target);
  VM_SKIP(4);
}
L_IntLoopStep : {
  const int32_t v = VM_INT_ARITH(op->aux, VM_Load<int32_t>(sp), op->a);
  VM_Store<int32_t>(sp, v);
  const Op* const branch = op + 2;
  const uint32_t phase = static_cast<uint32_t>(g_VMBranchCounter) & kVMBranchPumpMask;
  if (phase + static_cast<uint32_t>(branch->b) >= kVMBranchPumpMask) {
    op = branch;
    goto L_Branch;
  }
  // The branch counts itself, and the test after it cannot reach the count
  // that drains the messages.
  g_VMBranchCounter += branch->b + 1;
  const Op* const test = ops + branch->target;
  if (FromDiff(test->aux, VM_INT_DIFF(v, test->a))) VM_GO(test->target);
  op = test + 4;
  goto* kLabels[op->kind];
}
#undef VM_INT_ARITH
#undef VM_INT_DIFF

L_DupI:
  sp -= 4;
  VM_Store<int32_t>(sp, VM_Load<int32_t>(sp + 4));
  VM_NEXT();

L_DupV : {
  const RValue top = VM_LoadValue(sp);
  const uint32_t k = top.kind & kKindWordMask;
  if (VM_PlainCopy(k)) {
    sp = VM_PushValue(sp, top);
    VM_NEXT();
  }
  if (k == kValueString) {
    if (top.str != nullptr) top.str->AddRef();
    sp = VM_PushValue(sp, top);
    VM_NEXT();
  }
  if (k == kValueArray) {
    RValue copy;
    RValue_CopyConstruct(&copy, &top);
    sp = VM_PushValue(sp, copy);
    VM_NEXT();
  }
  VM_GENERIC();
}

  // Raw booleans (a compare's result) combined: each operand is 0 or 1 once
  // tested, and the table's bit (aux * 4 + left * 2 + right) is the answer.
L_BoolOp : {
  if (op->aux == 3) {
    VM_Store<int32_t>(sp, VM_Load<int32_t>(sp) == 0 ? 1 : 0);
    VM_NEXT();
  }
  constexpr uint32_t kTruth = 0b0110'1110'1000;  // xor, or, and
  const uint32_t right = VM_Load<int32_t>(sp) != 0 ? 1 : 0;
  const uint32_t left = VM_Load<int32_t>(sp + 4) != 0 ? 1 : 0;
  sp += 4;
  VM_Store<int32_t>(sp, static_cast<int32_t>((kTruth >> (op->aux * 4 + left * 2 + right)) & 1));
  VM_NEXT();
}

L_ConvVB : {
  const RValue v = VM_LoadValue(sp);
  const uint32_t k = v.kind & kKindWordMask;
  if (k != kValueNumber && k != kValueBool) VM_GENERIC();
  sp += 12;
  VM_Store<int32_t>(sp, v.real > 0.5 ? 1 : 0);
  VM_NEXT();
}

L_ConvVBJ : {
  VM_COUNT_OR_BASE();
  const RValue v = VM_LoadValue(sp);
  const uint32_t k = v.kind & kKindWordMask;
  if (k != kValueNumber && k != kValueBool) VM_BASE();
  g_VMBranchCounter = counted;
  sp += 16;
  if ((v.real > 0.5 ? 1 : 0) == op->jump) VM_GO(op->target);
  VM_SKIP(2);
}

L_LocalTruthJ : {
  VM_COUNT_OR_BASE();
  const RValue* cell = Cell(cells, op->a);
  const uint32_t k = cell->kind & kKindWordMask;
  if (k != kValueNumber && k != kValueBool) VM_BASE();
  g_VMBranchCounter = counted;
  if ((cell->real > 0.5 ? 1 : 0) == op->jump) VM_GO(op->target);
  VM_SKIP(3);
}

L_ConvBV : {
  RValue v{};
  v.real = VM_Load<int32_t>(sp) != 0 ? 1.0 : 0.0;
  v.kind = kValueBool;
  sp -= 12;
  VM_StoreValue(sp, v);
  VM_NEXT();
}

  // The number's sign bit flipped, as negating it does (also a NaN's).
L_NegV : {
  if ((VM_Load<uint32_t>(sp + offsetof(RValue, kind)) & kKindWordMask) != kValueNumber) VM_GENERIC();
  VM_Store<uint64_t>(sp, VM_Load<uint64_t>(sp) ^ (uint64_t{1} << 63));
  VM_NEXT();
}

L_PushLocals : {
  const RValue* first = Cell(cells, op->a);
  const RValue* second = Cell(cells, op->b);
  if (!VM_PlainCopy(first->kind & kKindWordMask) || !VM_PlainCopy(second->kind & kKindWordMask)) VM_BASE();
  sp = VM_PushValue(sp, *first);
  sp = VM_PushValue(sp, *second);
  VM_SKIP(2);
}

L_PushLocals3 : {
  const RValue* first = Cell(cells, op->a);
  const RValue* second = Cell(cells, op->b);
  const RValue* third = Cell(cells, op->target);
  if (!VM_PlainCopy(first->kind & kKindWordMask) || !VM_PlainCopy(second->kind & kKindWordMask) ||
      !VM_PlainCopy(third->kind & kKindWordMask)) {
    VM_BASE();
  }
  sp = VM_PushValue(sp, *first);
  sp = VM_PushValue(sp, *second);
  sp = VM_PushValue(sp, *third);
  VM_SKIP(3);
}

L_PushLocals4 : {
  const RValue* first = Cell(cells, op->a);
  const RValue* second = Cell(cells, op->b);
  const RValue* third = Cell(cells, op->target);
  const RValue* fourth = Cell(cells, static_cast<int32_t>(op->raw));
  if (!VM_PlainCopy(first->kind & kKindWordMask) || !VM_PlainCopy(second->kind & kKindWordMask) ||
      !VM_PlainCopy(third->kind & kKindWordMask) || !VM_PlainCopy(fourth->kind & kKindWordMask)) {
    VM_BASE();
  }
  sp = VM_PushValue(sp, *first);
  sp = VM_PushValue(sp, *second);
  sp = VM_PushValue(sp, *third);
  sp = VM_PushValue(sp, *fourth);
  VM_SKIP(4);
}

L_PushArg : {
  const RValue* cell = ArgumentCell(op->a);
  if (cell == nullptr) VM_GENERIC();
  const uint32_t k = cell->kind & kKindWordMask;
  if (VM_PlainCopy(k)) {
    sp = VM_PushValue(sp, *cell);
    VM_NEXT();
  }
  if (k == kValueStruct && !HoldsAccessor(*cell)) {
    sp = PushStruct(sp, *cell);
    VM_NEXT();
  }
  if (k == kValueString || k == kValueArray) {  // never an accessor (a struct)
    RValue copy;
    RValue_CopyConstruct(&copy, cell);
    sp = VM_PushValue(sp, copy);
    VM_NEXT();
  }
  VM_GENERIC();
}

L_PushLocalElem : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) goto L_LookUpLocal;
  uint8_t* const pushed = PushElement(sp, cell->arr);
  if (pushed == nullptr) VM_GENERIC();
  sp = pushed;
  VM_NEXT();
}

  // The built-in undefined, while its slot still holds the getter it was
  // decoded with.
L_PushUndefined:
  if (reinterpret_cast<uint64_t>(g_BuiltinVariables[op->a].getter) != op->raw) VM_GENERIC();
  sp = VM_PushValue(sp, RValue_Undefined());
  VM_NEXT();

L_PushArgElem : {
  const RValue* cell = ArgumentCell(op->a);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) VM_GENERIC();
  uint8_t* const pushed = PushElement(sp, cell->arr);
  if (pushed == nullptr) VM_GENERIC();
  sp = pushed;
  VM_NEXT();
}

  // The element at the index on top, which stays for the store after it.
L_DupLocalElem : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) VM_BASE();
  const RValue* element = ElementToPush(cell->arr, VM_Load<int32_t>(sp));
  if (element == nullptr) VM_BASE();
  sp -= 16;
  VM_StoreValue(sp, *element);
  VM_SKIP(2);
}

  // The element goes straight into the local as the two records would put
  // it there: a plain number over a plain number or nothing, a text (one
  // more reference) over a number, nothing or a text; anything else, and an
  // index out of range, takes the two records.
L_LocalElemToLocal : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) VM_BASE();
  RefCountedArray* const array = cell->arr;
  const int32_t index = VM_Load<int32_t>(sp);
  if (!InBounds(index, array->length)) VM_BASE();
  const RValue& element = array->items[index];
  RValue* const target = MutableCell(cells, op->b);
  // A real over a real first, then a text (an array of names), then the
  // other plain kinds.
  if (RealOverPlain(element.kind, target->kind)) {
    *target = element;
  } else if (StoresTextOver(element.kind, target->kind, st)) {
    if (element.str != nullptr) element.str->AddRef();
    StoreTextOver(target, element);
  } else if (PlainOverPlain(element.kind, target->kind)) {
    *target = element;
  } else {
    VM_BASE();
  }
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;  // as every read does
  sp += 4;
  VM_SKIP(2);
}

  // A global array's element read and store, as the local ones; the
  // handlers clear the index error first, so these do too.
L_PushGlobalElem : {
  const RValue* cell = GlobalArrayCell(op->a, HintOf(op));
  uint8_t* const pushed = cell != nullptr ? PushElement(sp, cell->arr) : nullptr;
  if (pushed == nullptr) VM_GENERIC();
  ClearIndexErrorIfSet();
  sp = pushed;
  VM_NEXT();
}

L_GlobalElemByLocal : {
  const RValue* at = Cell(cells, op->a);
  const RValue* cell = GlobalArrayCell(op->b, HintOf(op));
  if ((at->kind & kKindWordMask) != kValueNumber || cell == nullptr) VM_BASE();
  const RValue* element = ElementToPush(cell->arr, Real_ToInt32Trunc(at->real));
  if (element == nullptr) VM_BASE();
  ClearIndexErrorIfSet();
  sp -= 16;
  VM_StoreValue(sp, *element);
  VM_SKIP(3);
}

L_StoreGlobalElemByLocal : {
  const RValue* at = Cell(cells, op->a);
  const RValue* cell = GlobalArrayCell(op->b, HintOf(op));
  if ((at->kind & kKindWordMask) != kValueNumber || cell == nullptr) VM_BASE();
  const RValue value = VM_LoadValue(sp);
  RValue* slot = PlainStoreCell(cell->arr, Real_ToInt32Trunc(at->real), value);
  if (slot == nullptr) VM_BASE();
  ClearIndexErrorIfSet();
  *slot = value;
  sp += 16;
  VM_SKIP(3);
}

L_IndexGlobalElem : {
  const RValue* cell = GlobalArrayCell(op->a, HintOf(op));
  if (!IsRealAt(sp) || cell == nullptr) VM_BASE();
  const RValue* element = ElementToPush(cell->arr, Real_ToInt32Trunc(RealAt(sp)));
  if (element == nullptr) VM_BASE();
  ClearIndexErrorIfSet();
  VM_StoreValue(sp, *element);
  VM_SKIP(2);
}

L_IndexStoreGlobalElem : {
  const RValue* cell = GlobalArrayCell(op->a, HintOf(op));
  if (!IsRealAt(sp) || cell == nullptr) VM_BASE();
  const RValue value = VM_LoadValue(sp + 16);
  RValue* slot = PlainStoreCell(cell->arr, Real_ToInt32Trunc(RealAt(sp)), value);
  if (slot == nullptr) VM_BASE();
  ClearIndexErrorIfSet();
  *slot = value;
  sp += 32;
  VM_SKIP(2);
}

L_PopGlobalElem : {
  const RValue* cell = GlobalArrayCell(op->a, HintOf(op));
  if (cell == nullptr) VM_GENERIC();
  const RValue value = VM_LoadValue(sp + 4);
  RValue* slot = PlainStoreCell(cell->arr, VM_Load<int32_t>(sp), value);
  if (slot == nullptr) VM_GENERIC();
  ClearIndexErrorIfSet();
  *slot = value;
  sp += 20;
  VM_NEXT();
}

L_PopLocal : {
  RValue* cell = MutableCell(cells, op->a);
  const RValue value = VM_LoadValue(sp);
  if (PlainOverPlain(value.kind, cell->kind)) {
    *cell = value;
    sp += 16;
    VM_NEXT();
  }
  const uint32_t cellKind = cell->kind & kKindWordMask;
  // A struct over a number, nothing or another struct (neither one an
  // accessor): the stack's reference moves into the cell, and the container
  // is told it now refers to the struct, as the assignment does; a struct
  // value counts no references.
  if ((value.kind & kKindWordMask) == kValueStruct && !HoldsAccessor(value) &&
      (PlainNumber(cellKind) || cellKind == kValueUnset || (cellKind == kValueStruct && !HoldsAccessor(*cell)))) {
    *cell = value;
    // A slot area has no container to tell: the collector finds it as a root.
    if (value.obj != nullptr && st->locals != VM_SlotLocals()) GC_WriteBarrier(st->locals, value.obj);
    sp += 16;
    VM_NEXT();
  }
  if (StoresTextOver(value.kind, cell->kind, st)) {
    StoreTextOver(cell, value);
    sp += 16;
    VM_NEXT();
  }
  goto L_LookUpOrMakeLocal;
}

L_CopyLocal : {
  const RValue* from = Cell(cells, op->a);
  RValue* to = MutableCell(cells, op->b);
  if (!PlainOverPlain(from->kind, to->kind)) VM_BASE();
  *to = *from;
  VM_SKIP(2);
}

L_PopPushLocal : {
  RValue* cell = MutableCell(cells, op->a);
  const RValue value = VM_LoadValue(sp);
  if (PlainOverPlain(value.kind, cell->kind)) {
    *cell = value;
    VM_SKIP(2);
  }
  if (!StoresTextOver(value.kind, cell->kind, st)) VM_BASE();
  if (value.str != nullptr) value.str->AddRef();  // the stack keeps its own
  StoreTextOver(cell, value);
  VM_SKIP(2);
}

L_PopLocalElem : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) goto L_LookUpLocal;
  const RValue value = VM_LoadValue(sp + 4);
  RValue* slot = PlainStoreCell(cell->arr, VM_Load<int32_t>(sp), value);
  if (slot != nullptr) {
    *slot = value;
  } else if (!StoreCountedElement(cell->arr, VM_Load<int32_t>(sp), value)) {
    VM_GENERIC();
  }
  sp += 20;
  VM_NEXT();
}

L_PopLocalElemI : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) goto L_LookUpLocal;
  const RValue value = VM_LoadValue(sp);
  RValue* slot = PlainStoreCell(cell->arr, VM_Load<int32_t>(sp + 16), value);
  if (slot == nullptr) VM_GENERIC();
  *slot = value;
  sp += 20;
  VM_NEXT();
}

  // A record of one instruction whose local was not looked up yet (its
  // cell is the missing one, whose kind took it here): the lookup (which a
  // pop of the whole local makes create the local) and the record again;
  // else, or for any other kind that its fast form does not take, the
  // handler.
L_LookUpLocal:
  if (cells[op->a] == &g_missingLocal && LocalMiss(st, cells, FormOf(ops)->localSlots, op->a, false) != nullptr) {
    VM_BASE();
  }
  VM_GENERIC();
L_LookUpOrMakeLocal:
  if (cells[op->a] == &g_missingLocal && LocalMiss(st, cells, FormOf(ops)->localSlots, op->a, true) != nullptr) {
    VM_BASE();
  }
  VM_GENERIC();

  // Whole globals and members of self or other in cells that are already
  // there; a missing or unset cell, a missing holder and the values that
  // MemberRead and MemberStore leave take the handler, which makes, reports
  // or stores them. A read leaves the not-found flag as it was: every use of
  // the flag clears it first.
L_PushGlobal : {
  QZObjectBase* global = Variable_GlobalStruct();
  if (global == nullptr) VM_GENERIC();
  const RValue* cell = MemberCell(global, op->a, ScopeHintOf(op));
  RValue out;
  if (cell == nullptr || !MemberRead(global, cell, op->aux == 0, &out)) VM_GENERIC();
  if (g_ArrayIndexError.set && op->aux == 0) Array_ClearIndexError();  // as push.v does; pushglb leaves it
  sp = VM_PushValue(sp, out);
  VM_NEXT();
}

L_PopGlobal : {
  QZObjectBase* global = Variable_GlobalStruct();
  if (global == nullptr) VM_GENERIC();
  RValue* cell = const_cast<RValue*>(MemberCell(global, op->a, ScopeHintOf(op)));
  if (cell == nullptr) VM_GENERIC();
  ClearIndexErrorIfSet();
  if (!MemberStore(global, cell, VM_LoadValue(sp))) VM_GENERIC();
  sp += 16;
  VM_NEXT();
}

L_PushSelf : {
  QZObjectBase* holder = MemberHolder(st, op->aux);
  if (holder == nullptr) VM_GENERIC();
  const RValue* cell = MemberCell(holder, op->a, ScopeHintOf(op));
  RValue out;
  if (cell == nullptr || !MemberRead(holder, cell, true, &out)) VM_GENERIC();
  ClearIndexErrorIfSet();
  sp = VM_PushValue(sp, out);
  VM_NEXT();
}

L_PopSelf : {
  QZObjectBase* holder = MemberHolder(st, op->aux);
  // An instance's stores meet the managed-object checks while a rollback
  // game runs.
  if (holder == nullptr || (holder->kind == kObjKindInstance && Variable_InstanceStoresChecked())) VM_GENERIC();
  RValue* cell = const_cast<RValue*>(MemberCell(holder, op->a, ScopeHintOf(op)));
  if (cell == nullptr) {
    if (!StoreNewMember(holder, op->a, VM_LoadValue(sp))) VM_GENERIC();
  } else {
    ClearIndexErrorIfSet();
    if (!MemberStore(holder, cell, VM_LoadValue(sp))) VM_GENERIC();
  }
  sp += 16;
  VM_NEXT();
}

  // The read, the operator and the store of the three records, in the
  // member's own cell: a plain number stays one, its attributes untouched.
  // The read and the store each clear the array index error; clearing once
  // does the same.
L_MemberOpConstStore : {
  QZObjectBase* holder = op->aux == 2 ? Variable_GlobalStruct() : MemberHolder(st, op->aux);
  if (holder == nullptr || (holder->kind == kObjKindInstance && Variable_InstanceStoresChecked())) VM_BASE();
  auto* cell = const_cast<RValue*>(MemberCell(holder, op->a, ScopeHintOf(op)));
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueNumber) VM_BASE();
  ClearIndexErrorIfSet();
  cell->real = Arith(op->jump, cell->real, op->real);
  VM_SKIP(4);
}

  // A with-block over one struct: its frame (the saved self and other, then
  // a 0 for no further target) as the handler lays it out, self the struct
  // and other the self before; any other target takes the handler. The
  // block's end gives them back when the frame's top says one target.
L_PushEnv : {
  // Any other target is an instance number or a scope id: it is four bytes,
  // so what lies above it is not the value and is not read.
  if (VM_Load<int32_t>(sp) != kScopeStackTarget) VM_GENERIC();
  const RValue target = VM_LoadValue(sp + 4);
  if ((target.kind & kKindWordMask) != kValueStruct || target.obj == nullptr) VM_GENERIC();
  sp += 20 - 24;
  VM_Store<uint64_t>(sp + 16, reinterpret_cast<uint64_t>(st->self));
  VM_Store<uint64_t>(sp + 8, reinterpret_cast<uint64_t>(st->other));
  VM_Store<uint64_t>(sp, 0);
  st->other = st->self;
  st->self = reinterpret_cast<CInstance*>(target.obj);
  VM_NEXT();
}
L_PopEnv:
  if (sp + 24 > reinterpret_cast<const uint8_t*>(st->frame) || VM_Load<uint64_t>(sp) != 0) VM_GENERIC();
  st->other = reinterpret_cast<CInstance*>(VM_Load<uint64_t>(sp + 8));
  st->self = reinterpret_cast<CInstance*>(VM_Load<uint64_t>(sp + 16));
  sp += 24;
  VM_NEXT();

L_PopZV : {
  const RValue top = VM_LoadValue(sp);
  if (!VM_PlainCopy(top.kind)) {
    if ((top.kind & kKindWordMask) != kValueString) VM_GENERIC();
    if (top.str != nullptr) top.str->Release();
  }
  sp += 16;
  VM_NEXT();
}

L_ConvIV:
  sp -= 12;
  VM_StoreValue(sp, Real(static_cast<double>(VM_Load<int32_t>(sp + 12))));
  VM_NEXT();

L_ConvDV:
  sp -= 8;
  VM_StoreValue(sp, Real(VM_Load<double>(sp + 8)));
  VM_NEXT();

L_ConvVI : {
  const RValue v = VM_LoadValue(sp);
  if ((v.kind & kKindWordMask) != kValueNumber) VM_GENERIC();
  sp += 12;
  VM_Store<int32_t>(sp, Real_ToInt32Trunc(v.real));
  VM_NEXT();
}

L_ConvVD : {
  const RValue v = VM_LoadValue(sp);
  if ((v.kind & kKindWordMask) != kValueNumber) VM_GENERIC();
  sp += 8;
  VM_Store<double>(sp, v.real);
  VM_NEXT();
}

  // The three operand forms of a binary operator on reals: a value and a
  // value, a value and a real constant, a value and an integer constant.
#define VM_ARITH(name, expr, otherwise)                                                          \
  L_##name##VV : {                                                                               \
    const uint8_t* const rAt = sp;                                                               \
    const uint8_t* const lAt = sp + 16;                                                          \
    if (!IsRealAt(rAt) || !IsRealAt(lAt)) {                                                      \
      otherwise;                                                                                 \
    }                                                                                            \
    const double a = RealAt(lAt);                                                                \
    const double b = RealAt(rAt);                                                                \
    sp += 16;                                                                                    \
    VM_StoreValue(sp, Real(expr));                                                               \
    VM_NEXT();                                                                                   \
  }                                                                                              \
  L_##name##VD : {                                                                               \
    const uint8_t* const lAt = sp + 8;                                                           \
    if (!IsRealAt(lAt)) VM_GENERIC();                                                            \
    const double a = RealAt(lAt);                                                                \
    const double b = VM_Load<double>(sp);                                                        \
    sp += 8;                                                                                     \
    VM_StoreValue(sp, Real(expr));                                                               \
    VM_NEXT();                                                                                   \
  }                                                                                              \
  L_##name##VI : {                                                                               \
    const uint8_t* const lAt = sp + 4;                                                           \
    if (!IsRealAt(lAt)) VM_GENERIC();                                                            \
    const double a = RealAt(lAt);                                                                \
    const double b = VM_Load<int32_t>(sp);                                                       \
    sp += 4;                                                                                     \
    VM_StoreValue(sp, Real(expr));                                                               \
    VM_NEXT();                                                                                   \
  }

  VM_ARITH(Add, a + b, VM_COLD(goto L_AddTexts))
  VM_ARITH(Sub, a - b, VM_GENERIC())
  VM_ARITH(Mul, a * b, VM_GENERIC())
  VM_ARITH(Div, a / b, VM_GENERIC())
#undef VM_ARITH

  // Two texts joined (JoinedTexts); anything else, a join too long and no
  // memory for it take the handler, which says so.
L_AddTexts : {
  const RValue r = VM_LoadValue(sp);
  const RValue l = VM_LoadValue(sp + 16);
  if ((l.kind & kKindWordMask) != kValueString || (r.kind & kKindWordMask) != kValueString) VM_GENERIC();
  RefCountedString* joined = JoinedTexts(l.str, r.str);
  if (joined == nullptr) VM_GENERIC();
  sp += 16;
  RValue value{};
  value.str = joined;
  value.kind = kValueString;
  VM_StoreValue(sp, value);
  VM_NEXT();
}

  // The same with the constant on the left, below the value.
#define VM_ARITH_K(name, expr)                    \
  L_##name##KD : {                                \
    if (!IsRealAt(sp)) VM_GENERIC();              \
    const double a = VM_Load<double>(sp + 16);    \
    const double b = RealAt(sp);                  \
    sp += 8;                                      \
    VM_StoreValue(sp, Real(expr));                \
    VM_NEXT();                                    \
  }                                               \
  L_##name##KI : {                                \
    if (!IsRealAt(sp)) VM_GENERIC();              \
    const double a = VM_Load<int32_t>(sp + 16);   \
    const double b = RealAt(sp);                  \
    sp += 4;                                      \
    VM_StoreValue(sp, Real(expr));                \
    VM_NEXT();                                    \
  }
  VM_ARITH_K(Add, a + b)
  VM_ARITH_K(Sub, a - b)
  VM_ARITH_K(Mul, a * b)
  VM_ARITH_K(Div, a / b)
#undef VM_ARITH_K
L_ModKD : {
  double v;
  if (!IsRealAt(sp) || !ModRem(op->aux != 0, VM_Load<double>(sp + 16), RealAt(sp), &v)) VM_GENERIC();
  sp += 8;
  VM_StoreValue(sp, Real(v));
  VM_NEXT();
}
L_ModKI : {
  double v;
  if (!IsRealAt(sp) || !ModRem(op->aux != 0, VM_Load<int32_t>(sp + 16), RealAt(sp), &v)) VM_GENERIC();
  sp += 4;
  VM_StoreValue(sp, Real(v));
  VM_NEXT();
}

#define VM_CONST_OP_LOCAL(n)                                    \
  L_ConstOpLocal##n : {                                         \
    const RValue* cell = Cell(cells, op->b);                    \
    if ((cell->kind & kKindWordMask) != kValueNumber) VM_BASE(); \
    sp -= 16;                                                   \
    VM_StoreValue(sp, Real(Arith(n, op->real, cell->real)));    \
    VM_SKIP(3);                                                 \
  }
VM_CONST_OP_LOCAL(0)
VM_CONST_OP_LOCAL(1)
VM_CONST_OP_LOCAL(2)
VM_CONST_OP_LOCAL(3)
#undef VM_CONST_OP_LOCAL

L_ModVV : {
  const uint8_t* const rAt = sp;
  const uint8_t* const lAt = sp + 16;
  double v;
  if (!IsRealAt(rAt) || !IsRealAt(lAt) ||
      !ModRem(op->aux != 0, RealAt(lAt), RealAt(rAt), &v)) {
    VM_GENERIC();
  }
  sp += 16;
  VM_StoreValue(sp, Real(v));
  VM_NEXT();
}
#define VM_TOP_MOD_LOCAL(v)                                                                    \
  const RValue* right = Cell(cells, op->a);                                                    \
  double v;                                                                                    \
  if (!IsRealAt(sp) || (right->kind & kKindWordMask) != kValueNumber ||                        \
      !ModRem(op->aux != 0, RealAt(sp), right->real, &v)) {                                    \
    VM_BASE();                                                                                 \
  }
L_TopModLocal : {
  VM_TOP_MOD_LOCAL(v);
  VM_StoreValue(sp, Real(v));
  VM_SKIP(2);
}
L_TopModLocalIndex : {
  VM_TOP_MOD_LOCAL(v);
  sp += 12;
  VM_Store<int32_t>(sp, Real_ToInt32Trunc(v));
  VM_SKIP(3);
}
#undef VM_TOP_MOD_LOCAL
L_LocalsOpModIndex : {
  const RValue* left = Cell(cells, op->a);
  const RValue* right = Cell(cells, op->b);
  const RValue* third = Cell(cells, op->target);
  const RValue* divisor = Cell(cells, op->jump);
  double v;
  if ((left->kind & kKindWordMask) != kValueNumber || (right->kind & kKindWordMask) != kValueNumber ||
      (third->kind & kKindWordMask) != kValueNumber || (divisor->kind & kKindWordMask) != kValueNumber ||
      !ModRem((op->aux & 16) != 0, LocalsOp(op->aux, left->real, right->real, third->real), divisor->real, &v)) {
    VM_BASE();
  }
  sp -= 4;
  VM_Store<int32_t>(sp, Real_ToInt32Trunc(v));
  VM_SKIP(8);
}
L_ModVD : {
  const uint8_t* const lAt = sp + 8;
  double v;
  if (!IsRealAt(lAt) || !ModRem(op->aux != 0, RealAt(lAt), VM_Load<double>(sp), &v)) {
    VM_GENERIC();
  }
  sp += 8;
  VM_StoreValue(sp, Real(v));
  VM_NEXT();
}
L_ModVI : {
  const uint8_t* const lAt = sp + 4;
  double v;
  if (!IsRealAt(lAt) || !ModRem(op->aux != 0, RealAt(lAt), VM_Load<int32_t>(sp), &v)) {
    VM_GENERIC();
  }
  sp += 4;
  VM_StoreValue(sp, Real(v));
  VM_NEXT();
}

  // The bitwise operators (BitResult) in the three operand forms of VM_ARITH.
#define VM_BIT_FORMS(n)                                                                                       \
  L_BitVV##n : {                                                                                              \
    const uint8_t* const rAt = sp;                                                                            \
    const uint8_t* const lAt = sp + 16;                                                                       \
    if (!IsRealAt(rAt) || !IsRealAt(lAt)) VM_GENERIC();                                                       \
    sp += 16;                                                                                                 \
    VM_StoreValue(sp, Real(BitResult(VMBitOp{n}, RealAt(lAt), Real_ToInt64Trunc(RealAt(rAt)))));              \
    VM_NEXT();                                                                                                \
  }                                                                                                           \
  L_BitVD##n : {                                                                                              \
    const uint8_t* const lAt = sp + 8;                                                                        \
    if (!IsRealAt(lAt)) VM_GENERIC();                                                                         \
    const int64_t right = Real_ToInt64Trunc(VM_Load<double>(sp));                                             \
    sp += 8;                                                                                                  \
    VM_StoreValue(sp, Real(BitResult(VMBitOp{n}, RealAt(lAt), right)));                                       \
    VM_NEXT();                                                                                                \
  }                                                                                                           \
  L_BitVI##n : {                                                                                              \
    const uint8_t* const lAt = sp + 4;                                                                        \
    if (!IsRealAt(lAt)) VM_GENERIC();                                                                         \
    const int64_t right = VM_Load<int32_t>(sp);                                                               \
    sp += 4;                                                                                                  \
    VM_StoreValue(sp, Real(BitResult(VMBitOp{n}, RealAt(lAt), right)));                                       \
    VM_NEXT();                                                                                                \
  }
  VM_BIT_FORMS(0)
  VM_BIT_FORMS(1)
  VM_BIT_FORMS(2)
  VM_BIT_FORMS(3)
  VM_BIT_FORMS(4)
  VM_BIT_FORMS(5)
#undef VM_BIT_FORMS
#define VM_BIT_CONST_FORM(n)                                                                          \
  L_BitVK##n : {                                                                                      \
    const uint8_t* const lAt = sp;                                                                    \
    if (!IsRealAt(lAt)) VM_BASE();                                                                    \
    VM_StoreValue(sp, Real(BitResult(VMBitOp{n}, RealAt(lAt), Real_ToInt64Trunc(op->real))));         \
    VM_SKIP(2);                                                                                       \
  }
  VM_BIT_CONST_FORM(0)
  VM_BIT_CONST_FORM(1)
  VM_BIT_CONST_FORM(2)
  VM_BIT_CONST_FORM(3)
  VM_BIT_CONST_FORM(4)
  VM_BIT_CONST_FORM(5)
#undef VM_BIT_CONST_FORM
#define VM_BIT_PAIR_FORM(n)                                                                       \
  L_BitVVK##n : {                                                                                 \
    const uint8_t* const rAt = sp;                                                                \
    const uint8_t* const lAt = sp + 16;                                                           \
    if (!IsRealAt(rAt) || !IsRealAt(lAt)) VM_GENERIC();                                           \
    const uint64_t first =                                                                        \
        VM_Bitwise64(VMBitOp{n}, Real_ToInt64Trunc(RealAt(lAt)), Real_ToInt64Trunc(RealAt(rAt))); \
    const auto second = static_cast<VMBitOp>(op->aux);                                            \
    const uint64_t bits =                                                                         \
        VM_Bitwise64(second, BitsThroughReal(VMBitOp{n}, first), Real_ToInt64Trunc(op->real));    \
    sp += 16;                                                                                     \
    VM_StoreValue(sp, Real(VM_BitwiseReal(second, bits)));                                        \
    VM_SKIP(3);                                                                                   \
  }
  VM_BIT_PAIR_FORM(0)
  VM_BIT_PAIR_FORM(1)
  VM_BIT_PAIR_FORM(2)
  VM_BIT_PAIR_FORM(3)
  VM_BIT_PAIR_FORM(4)
  VM_BIT_PAIR_FORM(5)
#undef VM_BIT_PAIR_FORM

  // The result of a record that starts with a local: into `stored` (a whole
  // local's cell, or null) past the pop.v.v after the record's run, else onto
  // the stack.
#define VM_LOCAL_RESULT(v, stored)            \
  do {                                        \
    if (RValue* const target = (stored)) {    \
      StoreReal(target, (v));                 \
      VM_SKIP(4);                             \
    }                                         \
    sp -= 16;                                 \
    VM_StoreValue(sp, Real(v));               \
    VM_SKIP(3);                               \
  } while (0)
  // The result of a record that takes the value on top and a constant pushed
  // after it: into the whole local of the pop.v.v after them (target: its
  // slot, else -1) when that local takes a plain number, else over the value.
#define VM_TOP_CONST_RESULT(v)                                          \
  do {                                                                  \
    if (op->target >= 0) {                                              \
      if (RValue* const stored = PlainLocalTarget(cells, op->target)) { \
        StoreReal(stored, (v));                                         \
        sp += 16;                                                       \
        VM_SKIP(3);                                                     \
      }                                                                 \
    }                                                                   \
    VM_StoreValue(sp, Real(v));                                         \
    VM_SKIP(2);                                                         \
  } while (0)
L_ModVK : {
  double v;
  if (!IsRealAt(sp) || !ModByConstant(op, RealAt(sp), &v)) VM_BASE();
  VM_TOP_CONST_RESULT(v);
}
L_LocalModConst : {
  const RValue* cell = Cell(cells, op->a);
  double v;
  if (!IsRealAt(reinterpret_cast<const uint8_t*>(cell)) || !ModByConstant(op, cell->real, &v)) VM_BASE();
  VM_LOCAL_RESULT(v, op->target >= 0 ? PlainLocalTarget(cells, op->target) : nullptr);
}

  // The remainder goes on as the index it is, never made a real to be
  // truncated again; any other dividend takes the records one by one.
L_LocalModConstIndex : {
  const RValue* cell = Cell(cells, op->a);
  int64_t r;
  if (!IsRealAt(reinterpret_cast<const uint8_t*>(cell)) ||
      !Real_WholeRemainderByDivisor(cell->real, op->real, WholeDivisor{static_cast<uint32_t>(op->b), op->aux}, &r)) {
    VM_BASE();
  }
  sp -= 4;
  VM_Store<int32_t>(sp, static_cast<int32_t>(cell->real < 0 ? -r : r));
  VM_SKIP(4);
}

  // Compares: the result as an int entry, or (fused) taken by the branch at
  // once. A branch that would drain the messages leaves the result for the
  // branch's own record, whose handler drains them.
  // An unfused compare followed by the branch to a condition's join
  // (kBranchTest; jump kJoinFollows) takes the branch and the test there too.
#define VM_SET_RESULT(result) VM_SET_RESULT_OF(result, op->kind >= kSetVVJ)
#define VM_SET_RESULT_OF(result, fused)                                                            \
  do {                                                                                             \
    if (fused) {                                                                                   \
      const int64_t counted = g_VMBranchCounter + 1;                                               \
      if ((static_cast<uint32_t>(counted) & kVMBranchPumpMask) != 0) {                             \
        g_VMBranchCounter = counted;                                                               \
        if ((result) == op->jump) VM_GO(op->target);                                               \
        op += 2;                                                                                   \
        goto* kLabels[op->kind];                                                                   \
      }                                                                                            \
    } else if (op->jump == kJoinFollows) {                                                         \
      const Op* const branch = op + 1;                                                             \
      const uint32_t phase = static_cast<uint32_t>(g_VMBranchCounter) & kVMBranchPumpMask;         \
      if (phase + static_cast<uint32_t>(branch->b) < kVMBranchPumpMask) {                          \
        g_VMBranchCounter += branch->b + 1;                                                        \
        const Op* const test = ops + branch->target;                                               \
        if (((result) != 0) == (test->kind == kBranchTrue)) VM_GO(test->a);                        \
        op = test + 1;                                                                             \
        goto* kLabels[op->kind];                                                                   \
      }                                                                                            \
    }                                                                                              \
    sp -= 4;                                                                                       \
    VM_Store<int32_t>(sp, (result));                                                               \
    VM_NEXT();                                                                                     \
  } while (0)

  // kCmpLocalsJoin and kCmpLocalConstJoin: the compare, the branch and the
  // test at the join as the set's record takes them, when neither branch
  // drains the messages; a NaN, or a branch that drains, takes the records
  // one by one.
#define VM_CMP_JOIN(right)                                                                      \
  do {                                                                                          \
    const RValue* left = Cell(cells, op->a);                                                    \
    if ((left->kind & kKindWordMask) != kValueNumber) VM_BASE();                                \
    const double diff = left->real - (right);                                                   \
    const Op* const branch = op + 3;                                                            \
    const uint32_t phase = static_cast<uint32_t>(g_VMBranchCounter) & kVMBranchPumpMask;        \
    if (std::isnan(diff) || phase + static_cast<uint32_t>(branch->b) >= kVMBranchPumpMask) {    \
      VM_BASE();                                                                                \
    }                                                                                           \
    g_VMBranchCounter += branch->b + 1;                                                         \
    const Op* const test = ops + branch->target;                                                \
    if (FromDiff(op[2].aux, diff) == (test->kind == kBranchTrue)) VM_GO(test->a);               \
    op = test + 1;                                                                              \
    goto* kLabels[op->kind];                                                                    \
  } while (0)
L_CmpLocalsJoin : {
  const RValue* right = Cell(cells, op->b);
  if ((right->kind & kKindWordMask) != kValueNumber) VM_BASE();
  VM_CMP_JOIN(right->real);
}
L_CmpLocalConstJoin:
  VM_CMP_JOIN(op->real);
#undef VM_CMP_JOIN

L_SetVV:
L_SetVVJ : {
  const RValue r = VM_LoadValue(sp);
  const RValue l = VM_LoadValue(sp + 16);
  if ((l.kind & kKindWordMask) != kValueNumber || (r.kind & kKindWordMask) != kValueNumber) goto L_SetTexts;
  const double diff = l.real - r.real;
  if (std::isnan(diff)) VM_GENERIC();
  const int32_t result = FromDiff(op->aux, diff) ? 1 : 0;
  sp += 32;
  VM_SET_RESULT(result);
}
L_SetVD:
L_SetVDJ : {
  const RValue l = VM_LoadValue(sp + 8);
  if ((l.kind & kKindWordMask) != kValueNumber) VM_GENERIC();
  const double diff = l.real - VM_Load<double>(sp);
  const int32_t result = !std::isnan(diff) && FromDiff(op->aux, diff) ? 1 : 0;
  sp += 24;
  VM_SET_RESULT(result);
}
L_SetVI:
L_SetVIJ : {
  const RValue l = VM_LoadValue(sp + 4);
  if ((l.kind & kKindWordMask) != kValueNumber) VM_GENERIC();
  const double diff = l.real - VM_Load<int32_t>(sp);
  const int32_t result = !std::isnan(diff) && FromDiff(op->aux, diff) ? 1 : 0;
  sp += 20;
  VM_SET_RESULT(result);
}
  // Undefined against undefined is equal (so also at most and at least), and
  // against a value of another kind that holds nothing to let go of (no
  // text, no array, whose order compares raise) only unequal.
L_SetUndefined : {
  const uint32_t lk = VM_Load<uint32_t>(sp + 16 + offsetof(RValue, kind)) & kKindWordMask;
  const uint32_t rk = VM_Load<uint32_t>(sp + offsetof(RValue, kind)) & kKindWordMask;
  constexpr uint32_t kBeside = kKindSetPlainCopy | (1u << kValueStruct) | (1u << kValuePtr);
  if ((lk != kValueUndefined && rk != kValueUndefined) || !RValue_KindInSet(lk, kBeside) ||
      !RValue_KindInSet(rk, kBeside)) {
    VM_GENERIC();
  }
  const int32_t result = lk == rk ? FromDiff(op->aux, 0.0) : op->aux == kNotEqualMask;
  sp += 32;
  VM_SET_RESULT(result);
}
  // A constant compared with the value on top of it; a NaN takes the handler.
L_SetKD:
L_SetKDJ : {
  if (!IsRealAt(sp)) VM_GENERIC();
  const double diff = VM_Load<double>(sp + 16) - RealAt(sp);
  if (std::isnan(diff)) VM_GENERIC();
  const int32_t result = FromDiff(op->aux, diff) ? 1 : 0;
  sp += 24;
  VM_SET_RESULT_OF(result, op->kind == kSetKDJ);
}
L_SetKI:
L_SetKIJ : {
  if (!IsRealAt(sp)) VM_GENERIC();
  const double diff = VM_Load<int32_t>(sp + 16) - RealAt(sp);
  if (std::isnan(diff)) VM_GENERIC();
  const int32_t result = FromDiff(op->aux, diff) ? 1 : 0;
  sp += 20;
  VM_SET_RESULT_OF(result, op->kind == kSetKIJ);
}
  // Two texts: compared, and the stack's references let go.
L_SetTexts : {
  const RValue r = VM_LoadValue(sp);
  const RValue l = VM_LoadValue(sp + 16);
  if ((l.kind & kKindWordMask) != kValueString || (r.kind & kKindWordMask) != kValueString) goto L_SetUndefined;
  const int32_t result = TextTest(op->aux, l.str, r.str) ? 1 : 0;
  sp += 32;
  if (l.str != nullptr) l.str->Release();
  if (r.str != nullptr) r.str->Release();
  VM_SET_RESULT(result);
}
#undef VM_SET_RESULT
#undef VM_SET_RESULT_OF

  // A local's text against a constant one: no reference is taken, since
  // the two would be let go by the compare at once. A constant whose record
  // no push made yet takes the records one by one (the push makes it). An
  // equality has a record of its own (kLocalTextEqJ), which tests no order:
  // the constant is a record of the table, which no other record of the
  // same text can be, so only texts made at run time are read.
#define VM_LOCAL_TEXT_CMP_J(equality)                                                      \
  do {                                                                                     \
    const RValue* cell = Cell(cells, op->a);                                               \
    if ((cell->kind & kKindWordMask) != kValueString) VM_BASE();                           \
    const RefCountedString* constant = VM_TableStringRecord(static_cast<uint32_t>(op->b)); \
    if (constant == nullptr) VM_BASE();                                                    \
    VM_COUNT_OR_BASE();                                                                    \
    g_VMBranchCounter = counted;                                                           \
    if (TextTest<equality, true>(op->aux, cell->str, constant)) VM_GO(op->target);         \
    VM_SKIP(5);                                                                            \
  } while (0)
L_LocalTextCmpJ : {
  VM_LOCAL_TEXT_CMP_J(false);
}
L_LocalTextEqJ : {
  VM_LOCAL_TEXT_CMP_J(true);
}
#undef VM_LOCAL_TEXT_CMP_J

L_Branch : {
  const uint32_t phase = static_cast<uint32_t>(g_VMBranchCounter) & kVMBranchPumpMask;
  if (phase == kVMBranchPumpMask) VM_GENERIC();
  // The whole chain at once when none of its branches would drain the
  // messages; else one branch, as its handler takes it.
  const uint32_t after = phase + static_cast<uint32_t>(op->b);
  if (after < kVMBranchPumpMask) {
    g_VMBranchCounter += op->b;
    const uint32_t entry = op->jump;
    op = ops + op->target;
    goto* kLabels[entry];
  }
  if (after == kVMBranchPumpMask) {
    g_VMBranchCounter += op->b;
    VM_GO(op->target);
  }
  ++g_VMBranchCounter;
  VM_GO(op->a);
}

  // A branch (with the hops of kBranch) and the bt/bf it lands on, as one
  // when neither drains the messages; else the branch's own record.
L_BranchTest : {
  const uint32_t phase = static_cast<uint32_t>(g_VMBranchCounter) & kVMBranchPumpMask;
  if (phase + static_cast<uint32_t>(op->b) >= kVMBranchPumpMask) goto L_Branch;
  g_VMBranchCounter += op->b + 1;
  const Op* const test = ops + op->target;
  const int32_t value = VM_Load<int32_t>(sp);
  sp += 4;
  if ((value != 0) == (test->kind == kBranchTrue)) VM_GO(test->a);
  op = test + 1;
  goto* kLabels[op->kind];
}

L_ConstBranch : {
  VM_COUNT_OR_BASE();
  g_VMBranchCounter = counted;
  if (op->jump != 0) VM_GO(op->target);
  VM_SKIP(2);
}

L_BranchTrue : {
  const int64_t counted = g_VMBranchCounter + 1;
  if ((static_cast<uint32_t>(counted) & kVMBranchPumpMask) == 0) VM_GENERIC();
  g_VMBranchCounter = counted;
  const int32_t value = VM_Load<int32_t>(sp);
  sp += 4;
  if (value != 0) VM_GO(op->a);
  VM_NEXT();
}

L_BranchFalse : {
  const int64_t counted = g_VMBranchCounter + 1;
  if ((static_cast<uint32_t>(counted) & kVMBranchPumpMask) == 0) VM_GENERIC();
  g_VMBranchCounter = counted;
  const int32_t value = VM_Load<int32_t>(sp);
  sp += 4;
  if (value == 0) VM_GO(op->a);
  VM_NEXT();
}

L_PushReal:
  sp -= 16;
  VM_StoreValue(sp, Real(op->real));
  VM_SKIP(2);

  // One body per operator (n: 0 add, 1 sub, 2 mul, 3 div); the store
  // form of a local shares its operator's body.
#define VM_LOCAL_OP_CONST(n)                                                              \
  L_LocalOpConst##n : {                                                                   \
    RValue* cell = MutableCell(cells, op->a);                                             \
    if ((cell->kind & kKindWordMask) != kValueNumber) VM_BASE();                          \
    const double v = Arith(n, cell->real, op->real);                                      \
    RValue* stored = nullptr;                                                             \
    if (op->kind == kLocalOpConstStore + (n)) {                                           \
      stored = op->target == op->a ? cell : PlainLocalTarget(cells, op->target);          \
    }                                                                                     \
    VM_LOCAL_RESULT(v, stored);                                                           \
  }
L_ArgSubConst : {
  const RValue* cell = ArgumentCell(op->a);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueNumber) VM_BASE();
  sp -= 16;
  VM_StoreValue(sp, Real(cell->real - op->real));
  VM_SKIP(3);
}
L_ArgOpConst : {
  const RValue* cell = ArgumentCell(op->a);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueNumber) VM_BASE();
  sp -= 16;
  VM_StoreValue(sp, Real(Arith(op->aux, cell->real, op->real)));
  VM_SKIP(3);
}
L_ArgsOp : {
  const RValue* left = ArgumentCell(op->a);
  const RValue* right = ArgumentCell(op->b);
  if (left == nullptr || right == nullptr || (left->kind & kKindWordMask) != kValueNumber ||
      (right->kind & kKindWordMask) != kValueNumber) {
    VM_BASE();
  }
  sp -= 16;
  VM_StoreValue(sp, Real(Arith(op->aux, left->real, right->real)));
  VM_SKIP(3);
}
L_ArgLocalOp : {
  const RValue* left = ArgumentCell(op->a);
  const RValue* right = Cell(cells, op->b);
  if (left == nullptr || (left->kind & kKindWordMask) != kValueNumber ||
      (right->kind & kKindWordMask) != kValueNumber) {
    VM_BASE();
  }
  sp -= 16;
  VM_StoreValue(sp, Real(Arith(op->aux, left->real, right->real)));
  VM_SKIP(3);
}
L_TopOpArg : {
  const RValue* right = ArgumentCell(op->a);
  if (right == nullptr || !IsRealAt(sp) || (right->kind & kKindWordMask) != kValueNumber) VM_BASE();
  VM_StoreValue(sp, Real(Arith(op->aux, RealAt(sp), right->real)));
  VM_SKIP(2);
}
L_ArgAddConstToLocal : {
  const RValue* cell = ArgumentCell(op->a);
  RValue* const stored = MutableCell(cells, op->target);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueNumber || !PlainOverPlain(kValueNumber, stored->kind)) {
    VM_BASE();
  }
  const double v = cell->real + op->real;
  StoreReal(stored, v);
  sp -= 16;
  VM_StoreValue(sp, Real(v));
  VM_SKIP(5);
}
VM_LOCAL_OP_CONST(0)
VM_LOCAL_OP_CONST(1)
VM_LOCAL_OP_CONST(2)
VM_LOCAL_OP_CONST(3)
#undef VM_LOCAL_OP_CONST

  // The argument and local forms of a compare with a constant (and the two of
  // a compare of a local with a local or an argument) have labels of their
  // own: each finds its cell without asking which it is. Each comes in six,
  // one per test (CompareTest) and sense, generated by the macros below with
  // the test `t` and the sense `inv` as constants.
  // The jump of a compare with a constant, `skip` records long, on `diff`:
  // a NaN (rare) takes the record's mask, and anything else the test, each
  // with a branch of its own rather than one on a value made of both.
#define VM_CONST_TEST_JUMP(diff, t, inv, skip)                 \
  do {                                                         \
    if (std::isnan(diff)) [[unlikely]] {                       \
      if ((op->aux & kTestNanTaken) != 0) VM_GO(op->target);   \
      VM_SKIP(skip);                                           \
    }                                                          \
    if (Beyond<t>(diff) != (inv)) VM_GO(op->target);           \
    VM_SKIP(skip);                                             \
  } while (0)
#define VM_CMP_CELL_CONST_J(cell, t, inv, count)                                        \
  do {                                                                                  \
    if ((cell) == nullptr || ((cell)->kind & kKindWordMask) != kValueNumber) VM_BASE(); \
    const double diff = (cell)->real - op->real;                                        \
    count;                                                                              \
    VM_CONST_TEST_JUMP(diff, t, inv, 4);                                                \
  } while (0)
#define VM_CMP_CELLS_J(left, right, t, inv, count)                                                   \
  do {                                                                                               \
    if ((left) == nullptr || (right) == nullptr || ((left)->kind & kKindWordMask) != kValueNumber || \
        ((right)->kind & kKindWordMask) != kValueNumber) {                                           \
      VM_BASE();                                                                                     \
    }                                                                                                \
    const double diff = (left)->real - (right)->real;                                                \
    if (std::isnan(diff)) VM_BASE();                                                                 \
    count;                                                                                           \
    if (Beyond<t>(diff) != (inv)) VM_GO(op->target);                                                 \
    VM_SKIP(4);                                                                                      \
  } while (0)
#define VM_CMP_FORMS(t, inv)                                                                            \
  L_CmpArgConstJ##t##inv : {                                                                            \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* cell = ArgumentCell(op->a);                                                           \
    VM_CMP_CELL_CONST_J(cell, t, inv, g_VMBranchCounter = counted);                                     \
  }                                                                                                     \
  L_CmpLocalConstJ##t##inv : {                                                                          \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* cell = Cell(cells, op->a);                                                            \
    VM_CMP_CELL_CONST_J(cell, t, inv, g_VMBranchCounter = counted);                                     \
  }                                                                                                     \
  /* The same entered by a branch that knows the counter clear. */                                      \
  L_CmpArgConstJCounted##t##inv : {                                                                     \
    const RValue* cell = ArgumentCell(op->a);                                                           \
    VM_CMP_CELL_CONST_J(cell, t, inv, ++g_VMBranchCounter);                                             \
  }                                                                                                     \
  L_CmpLocalConstJCounted##t##inv : {                                                                   \
    const RValue* cell = Cell(cells, op->a);                                                            \
    VM_CMP_CELL_CONST_J(cell, t, inv, ++g_VMBranchCounter);                                             \
  }                                                                                                     \
  L_CmpLocalsJ##t##inv : {                                                                              \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* left = Cell(cells, op->a);                                                            \
    const RValue* right = Cell(cells, op->b);                                                           \
    VM_CMP_CELLS_J(left, right, t, inv, g_VMBranchCounter = counted);                                   \
  }                                                                                                     \
  L_CmpLocalGlobalJ##t##inv : {                                                                         \
    VM_COUNT_OR_BASE();                                                                                 \
    QZObjectBase* global = Variable_GlobalStruct();                                                     \
    const RValue* left = Cell(cells, op->a);                                                            \
    const RValue* right = global != nullptr ? MemberCell(global, op->b, HintOf(op)) : nullptr;          \
    if (right == nullptr || (left->kind & kKindWordMask) != kValueNumber ||                             \
        (right->kind & kKindWordMask) != kValueNumber) {                                                \
      VM_BASE();                                                                                        \
    }                                                                                                   \
    const double diff = left->real - right->real;                                                       \
    if (std::isnan(diff)) VM_BASE();                                                                    \
    ClearIndexErrorIfSet();                                                                             \
    g_VMBranchCounter = counted;                                                                        \
    if (Beyond<t>(diff) != (inv)) VM_GO(op->target);                                                    \
    VM_SKIP(4);                                                                                         \
  }                                                                                                     \
  L_CmpLocalArgJ##t##inv : {                                                                            \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* left = Cell(cells, op->a);                                                            \
    const RValue* right = ArgumentCell(op->b);                                                          \
    VM_CMP_CELLS_J(left, right, t, inv, g_VMBranchCounter = counted);                                   \
  }                                                                                                     \
  L_CmpLocalsJCounted##t##inv : {                                                                       \
    const RValue* left = Cell(cells, op->a);                                                            \
    const RValue* right = Cell(cells, op->b);                                                           \
    VM_CMP_CELLS_J(left, right, t, inv, ++g_VMBranchCounter);                                           \
  }                                                                                                     \
  L_CmpLocalArgJCounted##t##inv : {                                                                     \
    const RValue* left = Cell(cells, op->a);                                                            \
    const RValue* right = ArgumentCell(op->b);                                                          \
    VM_CMP_CELLS_J(left, right, t, inv, ++g_VMBranchCounter);                                           \
  }                                                                                                     \
  L_CmpArgsJ##t##inv : {                                                                                \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* left = ArgumentCell(op->a);                                                           \
    const RValue* right = ArgumentCell(op->b);                                                          \
    VM_CMP_CELLS_J(left, right, t, inv, g_VMBranchCounter = counted);                                   \
  }                                                                                                     \
  L_CmpArgsJCounted##t##inv : {                                                                         \
    const RValue* left = ArgumentCell(op->a);                                                           \
    const RValue* right = ArgumentCell(op->b);                                                          \
    VM_CMP_CELLS_J(left, right, t, inv, ++g_VMBranchCounter);                                           \
  }                                                                                                     \
  L_TopCmpLocalJ##t##inv : {                                                                            \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue left = VM_LoadValue(sp);                                                               \
    const RValue* right = Cell(cells, op->a);                                                           \
    if ((left.kind & kKindWordMask) != kValueNumber || (right->kind & kKindWordMask) != kValueNumber) { \
      VM_BASE();                                                                                        \
    }                                                                                                   \
    const double diff = left.real - right->real;                                                        \
    if (std::isnan(diff)) VM_BASE();                                                                    \
    g_VMBranchCounter = counted;                                                                        \
    sp += 16;                                                                                           \
    if (Beyond<t>(diff) != (inv)) VM_GO(op->target);                                                    \
    VM_SKIP(3);                                                                                         \
  }                                                                                                     \
  L_TopCmpConstJ##t##inv : {                                                                            \
    VM_COUNT_OR_BASE();                                                                                 \
    if (!IsRealAt(sp)) VM_BASE();                                                                       \
    const double diff = RealAt(sp) - op->real;                                                          \
    g_VMBranchCounter = counted;                                                                        \
    sp += 16;                                                                                           \
    VM_CONST_TEST_JUMP(diff, t, inv, 3);                                                                \
  }                                                                                                     \
  /* The element read of kElemByLocal and the compare of kTopCmpLocalJ, */                              \
  /* with no pass of the element through the stack; the global array's */                               \
  /* form clears the index error, as its read does. */                                                  \
  L_ElemCmpLocalJ##t##inv : {                                                                           \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* right = Cell(cells, op->jump);                                                        \
    VM_ELEM_CMP_J(Cell(cells, op->b), VM_IS_NUMBER(right), right->real, t, inv, (void)0);               \
  }                                                                                                     \
  L_GlobalElemCmpLocalJ##t##inv : {                                                                     \
    VM_COUNT_OR_BASE();                                                                                 \
    const RValue* right = Cell(cells, op->jump);                                                        \
    VM_ELEM_CMP_J(GlobalArrayCell(op->b, HintOf(op)), VM_IS_NUMBER(right), right->real, t, inv,         \
                  ClearIndexErrorIfSet());                                                              \
  }
// The element of an array (the cell `arrayCell`) by the local index in a,
// compared with a right side that `rightNumber` says is a number and
// `rightReal` reads; a NaN difference takes the records one by one.
#define VM_IS_NUMBER(value) (((value)->kind & kKindWordMask) == kValueNumber)
#define VM_ELEM_CMP_J(arrayCell, rightNumber, rightReal, t, inv, clear)                                 \
  do {                                                                                                  \
    const RValue* at = Cell(cells, op->a);                                                              \
    const RValue* cell = (arrayCell);                                                                   \
    if (!VM_IS_NUMBER(at) || cell == nullptr || (cell->kind & kKindWordMask) != kValueArray ||          \
        cell->arr == nullptr || !(rightNumber)) {                                                       \
      VM_BASE();                                                                                        \
    }                                                                                                   \
    RefCountedArray* array = cell->arr;                                                                 \
    const int32_t index = Real_ToInt32Trunc(at->real);                                                  \
    if (!InBounds(index, array->length)) VM_BASE();                                                     \
    const RValue& element = array->items[index];                                                        \
    if (!VM_IS_NUMBER(&element)) VM_BASE();                                                             \
    const double diff = element.real - (rightReal);                                                     \
    if (std::isnan(diff)) VM_BASE();                                                                    \
    if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;                                  \
    clear;                                                                                              \
    g_VMBranchCounter = counted;                                                                        \
    if (Beyond<t>(diff) != (inv)) VM_GO(op->target);                                                    \
    VM_SKIP(6);                                                                                         \
  } while (0)
VM_CMP_FORMS(0, 0)
VM_CMP_FORMS(1, 0)
VM_CMP_FORMS(2, 0)
VM_CMP_FORMS(0, 1)
VM_CMP_FORMS(1, 1)
VM_CMP_FORMS(2, 1)

  // kElemCmpConstJ: the element read as the kElemCmpLocalJ forms read it,
  // compared with the constant; a NaN, which the compare's record weighs by
  // its mask, takes the records one by one.
#define VM_ELEM_CMP_CONST_FORMS(t, inv)                                                                  \
  L_ElemCmpConstJ##t##inv : {                                                                           \
    VM_COUNT_OR_BASE();                                                                                 \
    VM_ELEM_CMP_J(Cell(cells, op->b), true, op->real, t, inv, (void)0);                                 \
  }                                                                                                     \
  L_GlobalElemCmpConstJ##t##inv : {                                                                     \
    VM_COUNT_OR_BASE();                                                                                 \
    VM_ELEM_CMP_J(GlobalArrayCell(op->b, HintOf(op)), true, op[3].real, t, inv, ClearIndexErrorIfSet()); \
  }
VM_ELEM_CMP_CONST_FORMS(0, 0)
VM_ELEM_CMP_CONST_FORMS(1, 0)
VM_ELEM_CMP_CONST_FORMS(2, 0)
VM_ELEM_CMP_CONST_FORMS(0, 1)
VM_ELEM_CMP_CONST_FORMS(1, 1)
VM_ELEM_CMP_CONST_FORMS(2, 1)
#undef VM_ELEM_CMP_CONST_FORMS
  // kSelfCmpConstJ: a real member read as kPushSelf reads it (bit for bit,
  // the index error cleared), compared as the kTopCmpConstJ after it
  // compares; a NaN takes the records one by one.
#define VM_SELF_CMP_CONST_FORMS(t, inv)                                                   \
  L_SelfCmpConstJ##t##inv : {                                                           \
    VM_COUNT_OR_BASE();                                                                 \
    QZObjectBase* holder = MemberHolder(st, op->aux);                                   \
    const RValue* cell = holder != nullptr ? MemberCell(holder, op->a, ScopeHintOf(op)) : nullptr; \
    if (cell == nullptr || (cell->kind & kKindWordMask) != kValueNumber) VM_BASE();     \
    const Op* const compare = op + 1;                                                   \
    const double diff = cell->real - compare->real;                                     \
    if (std::isnan(diff)) VM_BASE();                                                    \
    ClearIndexErrorIfSet();                                                             \
    g_VMBranchCounter = counted;                                                        \
    if (Beyond<t>(diff) != (inv)) VM_GO(compare->target);                               \
    VM_SKIP(4);                                                                         \
  }
VM_SELF_CMP_CONST_FORMS(0, 0)
VM_SELF_CMP_CONST_FORMS(1, 0)
VM_SELF_CMP_CONST_FORMS(2, 0)
VM_SELF_CMP_CONST_FORMS(0, 1)
VM_SELF_CMP_CONST_FORMS(1, 1)
VM_SELF_CMP_CONST_FORMS(2, 1)
#undef VM_SELF_CMP_CONST_FORMS
#undef VM_ELEM_CMP_J

  // A loop's step, branch and test (kLoopStepConst, kLoopStepLocals): the
  // step as its record makes it, the branch as a chain that cannot drain
  // the messages counts itself (else the branch's record takes over with
  // the step made), and the test on the value just stored as the compare's
  // counted entry makes it.
#define VM_LOOP_STEP(t, inverted)                                                               \
  L_LoopStepConst##t##inverted : {                                                              \
    VM_LOOP_STEP_BEGIN();                                                                       \
    const double diff = v - test->real;                                                         \
    if (std::isnan(diff)) [[unlikely]] {                                                        \
      VM_LOOP_STEP_END((test->aux & kTestNanTaken) != 0);                                       \
    }                                                                                           \
    VM_LOOP_STEP_END(Beyond<t>(diff) != (inverted));                                            \
  }                                                                                             \
  L_LoopStepLocals##t##inverted : {                                                             \
    VM_LOOP_STEP_BEGIN();                                                                       \
    const RValue* right = Cell(cells, test->b);                                                 \
    const double diff = v - right->real;                                                        \
    if ((right->kind & kKindWordMask) != kValueNumber || std::isnan(diff)) {                    \
      op = test;                                                                                \
      VM_BASE();                                                                                \
    }                                                                                           \
    VM_LOOP_STEP_END(Beyond<t>(diff) != (inverted));                                            \
  }                                                                                             \
  L_LoopStepLocalArg##t##inverted : {                                                           \
    VM_LOOP_STEP_BEGIN();                                                                       \
    const RValue* right = ArgumentCell(test->b);                                                \
    if (right == nullptr || (right->kind & kKindWordMask) != kValueNumber) {                    \
      op = test;                                                                                \
      VM_BASE();                                                                                \
    }                                                                                           \
    const double diff = v - right->real;                                                        \
    if (std::isnan(diff)) {                                                                     \
      op = test;                                                                                \
      VM_BASE();                                                                                \
    }                                                                                           \
    VM_LOOP_STEP_END(Beyond<t>(diff) != (inverted));                                            \
  }
#define VM_LOOP_STEP_BEGIN()                                                          \
  RValue* cell = MutableCell(cells, op->a);                                           \
  if ((cell->kind & kKindWordMask) != kValueNumber) VM_BASE();                        \
  const double v = cell->real + op->real;                                             \
  StoreReal(cell, v);                                                                 \
  const Op* const branch = op + 4;                                                    \
  const uint32_t phase = static_cast<uint32_t>(g_VMBranchCounter) & kVMBranchPumpMask; \
  if (phase + static_cast<uint32_t>(branch->b) >= kVMBranchPumpMask) {                \
    op = branch;                                                                      \
    goto L_Branch;                                                                    \
  }                                                                                   \
  g_VMBranchCounter += branch->b;                                                     \
  const Op* const test = ops + branch->target
#define VM_LOOP_STEP_END(taken) \
  ++g_VMBranchCounter;          \
  if (taken) VM_GO(test->target); \
  op = test + 4;                \
  goto* kLabels[op->kind]
VM_LOOP_STEP(0, 0)
VM_LOOP_STEP(1, 0)
VM_LOOP_STEP(2, 0)
VM_LOOP_STEP(0, 1)
VM_LOOP_STEP(1, 1)
VM_LOOP_STEP(2, 1)
#undef VM_LOOP_STEP
#undef VM_LOOP_STEP_BEGIN
#undef VM_LOOP_STEP_END
#undef VM_CMP_FORMS

  // A switch's case: the subject is compared where it is and stays on top
  // for the next case (and for the popz.v of the case taken).
L_DupTextEqJ : {
  const RValue top = VM_LoadValue(sp);
  if ((top.kind & kKindWordMask) != kValueString) VM_BASE();
  const RefCountedString* constant = VM_TableStringRecord(static_cast<uint32_t>(op->b));
  if (constant == nullptr) VM_BASE();
  VM_COUNT_OR_BASE();
  g_VMBranchCounter = counted;
  if (TextTest<true, true>(op->aux, top.str, constant)) VM_GO(op->target);
  VM_SKIP(5);
}
L_DupEqConstJ : {
  VM_COUNT_OR_BASE();
  if (!IsRealAt(sp)) VM_BASE();
  const double diff = RealAt(sp) - op->real;
  g_VMBranchCounter = counted;
  VM_CONST_TEST_JUMP(diff, kTestOutside, true, 4);
}
#undef VM_CMP_CELL_CONST_J
#undef VM_CONST_TEST_JUMP
#undef VM_CMP_CELLS_J
#undef VM_IS_NUMBER

L_ElemByLocal : {
  const RValue* at = Cell(cells, op->a);
  if ((at->kind & kKindWordMask) != kValueNumber) VM_BASE();
  const RValue* cell = Cell(cells, op->b);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) VM_BASE();
  RefCountedArray* array = cell->arr;
  const int32_t index = Real_ToInt32Trunc(at->real);
  if (!InBounds(index, array->length) || !PlainNumber(array->items[index].kind)) VM_BASE();
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  sp -= 16;
  VM_StoreValue(sp, array->items[index]);
  VM_SKIP(3);
}

L_LocalElemOpStore : {
  const RValue* left = Cell(cells, op->a);
  const RValue* at = Cell(cells, op->b);
  const RValue* cell = Cell(cells, op->target);
  if ((left->kind & kKindWordMask) != kValueNumber || (at->kind & kKindWordMask) != kValueNumber ||
      (cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) {
    VM_BASE();
  }
  RefCountedArray* array = cell->arr;
  const int32_t index = Real_ToInt32Trunc(at->real);
  if (!InBounds(index, array->length)) VM_BASE();
  const RValue& element = array->items[index];
  RValue* const stored = PlainLocalTarget(cells, op->jump);
  if ((element.kind & kKindWordMask) != kValueNumber || stored == nullptr) VM_BASE();
  const double v = Arith(op->aux, left->real, element.real);
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  StoreReal(stored, v);
  VM_SKIP(6);
}

L_PushMember : {
  RValue out;
  if (!ReadStructMember(VM_LoadValue(sp), op->a, HintOf(op), &out)) VM_GENERIC();
  VM_StoreValue(sp, out);
  VM_NEXT();
}

L_LocalMember : {
  RValue out;
  if (!ReadStructMember(*Cell(cells, op->a), op->b, HintOf(op), &out)) VM_BASE();
  sp -= 16;
  VM_StoreValue(sp, out);
  VM_SKIP(2);
}

#define VM_LOCAL_LOCAL_OP(n)                                                                              \
  L_LocalLocalOp##n : {                                                                                   \
    const RValue* left = Cell(cells, op->a);                                                              \
    const RValue* right = Cell(cells, op->b);                                                             \
    if ((left->kind & kKindWordMask) != kValueNumber || (right->kind & kKindWordMask) != kValueNumber) {  \
      VM_BASE();                                                                                          \
    }                                                                                                     \
    const double v = Arith(n, left->real, right->real);                                                   \
    VM_LOCAL_RESULT(v, op->kind == kLocalLocalOpStore + (n) ? PlainLocalTarget(cells, op->target) : nullptr); \
  }
VM_LOCAL_LOCAL_OP(0)
VM_LOCAL_LOCAL_OP(1)
VM_LOCAL_LOCAL_OP(2)
VM_LOCAL_LOCAL_OP(3)
#undef VM_LOCAL_LOCAL_OP
#undef VM_LOCAL_RESULT

  // The tail of the records whose result r the value on top then takes by
  // the operator in `jump`: into the whole local of the pop after them
  // (target) when it takes a plain number, else over the value for the pop's
  // own record.
#define VM_THEN_TOPS(r)                                                  \
  do {                                                                   \
    const double result = (r);                                           \
    if (!IsRealAt(sp)) VM_BASE();                                        \
    const double v = Arith(op->jump, RealAt(sp), result);                \
    if (RValue* const stored = PlainLocalTarget(cells, op->target)) {    \
      StoreReal(stored, v);                                              \
      sp += 16;                                                          \
      VM_SKIP(5);                                                        \
    }                                                                    \
    VM_StoreValue(sp, Real(v));                                          \
    VM_SKIP(4);                                                          \
  } while (0)
L_LocalOpConstTops : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueNumber) VM_BASE();
  VM_THEN_TOPS(Arith(op->aux, cell->real, op->real));
}
L_LocalModConstTops : {
  const RValue* cell = Cell(cells, op->a);
  double r;
  if (!IsRealAt(reinterpret_cast<const uint8_t*>(cell)) || !ModByConstant(op, cell->real, &r)) VM_BASE();
  VM_THEN_TOPS(r);
}
L_LocalLocalOpTops : {
  const RValue* left = Cell(cells, op->a);
  const RValue* right = Cell(cells, op->b);
  if ((left->kind & kKindWordMask) != kValueNumber || (right->kind & kKindWordMask) != kValueNumber) VM_BASE();
  VM_THEN_TOPS(Arith(op->aux, left->real, right->real));
}
#undef VM_THEN_TOPS

L_StoreElemByLocal : {
  const RValue value = VM_LoadValue(sp);
  RValue* slot = PlainElementSlot(cells, op->a, op->b, value, [](double at) { return at; });
  if (slot == nullptr) VM_BASE();
  *slot = value;
  sp += 16;
  VM_SKIP(3);
}

L_StoreElemByLocalOpConst : {
  const RValue value = VM_LoadValue(sp);
  RValue* slot = PlainElementSlot(cells, op->a, op->target, value,
                                  [op](double at) { return Arith(op->aux, at, op->real); });
  if (slot == nullptr) VM_BASE();
  *slot = value;
  sp += 16;
  VM_SKIP(5);
}

  // The row of a local array of arrays fetched for the element store that
  // follows (popaf): the element reference the handler pushes, when the
  // outer array needs no copy and the row exists. Growth of the outer array,
  // a row to be made and the errors take the handler.
L_PushLocalRowW : {
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) goto L_LookUpLocal;
  RefCountedArray* array = cell->arr;
  RefCountedArray* row = WritableInPlace(array) ? RowAt(array, VM_Load<int32_t>(sp)) : nullptr;
  if (row == nullptr) VM_GENERIC();
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  row->flags |= kArrayFlagGrowGeometric;  // as the handler marks a row fetched for writing
  ClearIndexErrorIfSet();
  RValue pointer{};
  pointer.ptr = &array->items[VM_Load<int32_t>(sp)];
  pointer.flags = g_ArrayPointerStamp;
  pointer.kind = kValuePtr;
  g_ArrayPendingStore = array->owner;
  sp -= 12;
  VM_StoreValue(sp, pointer);
  VM_NEXT();
}

  // An element of the array value below the index: the container's
  // reference is released as the handler's release of an array value does
  // (inline: a call here made the compiler spill registers on the call path).
L_PushAf : {
  const RValue container = VM_LoadValue(sp + 4);
  if ((container.kind & kKindWordMask) != kValueArray || container.arr == nullptr) VM_GENERIC();
  RefCountedArray* array = container.arr;
  const int32_t index = VM_Load<int32_t>(sp);
  if (!InBounds(index, array->length) || !PlainNumber(array->items[index].kind)) VM_GENERIC();
  const RValue element = array->items[index];
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  ClearIndexErrorIfSet();
  if (g_ArrayCopyOnWrite) --array->refCount;
  sp += 4;
  VM_StoreValue(sp, element);
  VM_NEXT();
}

  // A plain number stored into the row an element reference points at, where
  // PlainStoreCell lets it; the pending store container is done with.
L_PopAf : {
  const RValue container = VM_LoadValue(sp + 4);
  if ((container.kind & kKindWordMask) != kValuePtr || container.ptr == nullptr) VM_GENERIC();
  const RValue* row = static_cast<const RValue*>(container.ptr);
  if ((row->kind & kKindWordMask) != kValueArray || row->arr == nullptr) VM_GENERIC();
  const RValue value = VM_LoadValue(sp + 20);
  RValue* slot = PlainStoreCell(row->arr, VM_Load<int32_t>(sp), value);
  if (slot == nullptr) VM_GENERIC();
  *slot = value;
  g_ArrayPendingStore = nullptr;
  ClearIndexErrorIfSet();
  sp += 36;
  VM_NEXT();
}

  // a[i][j] with local indices, read: no copy of the row goes through the
  // stack (the handlers' copy and release of it leave its count as it was).
  // With aux set, the add.v.v and pop.v.v into a local (jump) that follow
  // run here too when both numbers are reals and the local takes a number.
L_RowElemByLocals : {
  const RValue* cell = Cell(cells, op->b);
  int32_t i;
  int32_t j;
  if (!LocalIndex(Cell(cells, op->a), &i) || !LocalIndex(Cell(cells, op->target), &j) ||
      (cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) {
    VM_BASE();
  }
  RefCountedArray* array = cell->arr;
  RefCountedArray* row = RowAt(array, i);
  if (row == nullptr || !InBounds(j, row->length) || !PlainNumber(row->items[j].kind)) VM_BASE();
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  if (row->ownerToken == 0) row->ownerToken = g_ArrayOwnerToken;
  ClearIndexErrorIfSet();
  const RValue& element = row->items[j];
  if (op->aux != 0) {
    const RValue left = VM_LoadValue(sp);
    RValue* target = PlainLocalTarget(cells, op->jump);
    if ((left.kind & kKindWordMask) == kValueNumber && (element.kind & kKindWordMask) == kValueNumber &&
        target != nullptr) {
      StoreReal(target, left.real + element.real);
      sp += 16;
      VM_SKIP(8);
    }
  }
  sp -= 16;
  VM_StoreValue(sp, element);
  VM_SKIP(6);
}

  // a[i][j] = value with local indices: both levels are written in place
  // (neither needs a copy), the row exists and PlainStoreCell takes the
  // store; the handlers' pending store container ends cleared.
L_RowStoreByLocals : {
  const RValue* cell = Cell(cells, op->b);
  int32_t i;
  int32_t j;
  if (!LocalIndex(Cell(cells, op->a), &i) || !LocalIndex(Cell(cells, op->target), &j) ||
      (cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr) {
    VM_BASE();
  }
  RefCountedArray* array = cell->arr;
  if (!WritableInPlace(array)) VM_BASE();
  RefCountedArray* row = RowAt(array, i);
  if (row == nullptr) VM_BASE();
  const RValue value = VM_LoadValue(sp);
  RValue* slot = PlainStoreCell(row, j, value);
  if (slot == nullptr) VM_BASE();
  *slot = value;
  if (array->ownerToken == 0) array->ownerToken = g_ArrayOwnerToken;
  g_ArrayPendingStore = nullptr;
  ClearIndexErrorIfSet();
  sp += 16;
  VM_SKIP(6);
}

#define VM_TOP_OP_LOCAL(n)                                                            \
  L_TopOpLocal##n : {                                                                 \
    const RValue* right = Cell(cells, op->a);                                         \
    if (!IsRealAt(sp) || (right->kind & kKindWordMask) != kValueNumber) VM_BASE();    \
    VM_StoreValue(sp, Real(Arith(n, RealAt(sp), right->real)));                       \
    VM_SKIP(2);                                                                       \
  }
VM_TOP_OP_LOCAL(0)
VM_TOP_OP_LOCAL(1)
VM_TOP_OP_LOCAL(2)
VM_TOP_OP_LOCAL(3)
#undef VM_TOP_OP_LOCAL

L_TopOpLocalStore : {
  const RValue* right = Cell(cells, op->a);
  if (!IsRealAt(sp) || (right->kind & kKindWordMask) != kValueNumber) VM_BASE();
  RValue* const stored = PlainLocalTarget(cells, op->target);
  if (stored == nullptr) VM_BASE();
  StoreReal(stored, Arith(op->aux, RealAt(sp), right->real));
  sp += 16;
  VM_SKIP(3);
}

#define VM_TOPS_OP_STORE(n)                                                   \
  L_TopsOpStore##n : {                                                        \
    const uint8_t* const rAt = sp;                                            \
    const uint8_t* const lAt = sp + 16;                                       \
    if (!IsRealAt(rAt) || !IsRealAt(lAt)) VM_BASE();                          \
    const double v = Arith(n, RealAt(lAt), RealAt(rAt));                      \
    if (RValue* cell = PlainLocalTarget(cells, op->target)) {                 \
      StoreReal(cell, v);                                                     \
      sp += 32;                                                               \
      VM_SKIP(2);                                                             \
    }                                                                         \
    sp += 16;                                                                 \
    VM_StoreValue(sp, Real(v));                                               \
    VM_NEXT();                                                                \
  }
VM_TOPS_OP_STORE(0)
VM_TOPS_OP_STORE(1)
VM_TOPS_OP_STORE(2)
#undef VM_TOPS_OP_STORE

L_TopOpConst:
L_TopOpConstStore : {
  const uint8_t* const leftAt = sp;
  if (!IsRealAt(leftAt)) VM_BASE();
  const double v = Arith(op->aux, RealAt(leftAt), op->real);
  VM_TOP_CONST_RESULT(v);
}
#undef VM_TOP_CONST_RESULT

  // Stores of plain numbers over plain-number members of plain structs; the
  // store path clears the array index error first, as here.
L_PopMember : {
  const RValue* member = PlainMember(VM_LoadValue(sp), op->a, HintOf(op));
  const RValue value = VM_LoadValue(sp + 16);
  if (member == nullptr || !PlainNumber(value.kind)) VM_GENERIC();
  ClearIndexErrorIfSet();
  StoreOverPlainMember(member, value);
  sp += 32;
  VM_NEXT();
}

L_StoreLocalMember : {
  const RValue* member = PlainMember(*Cell(cells, op->a), op->b, HintOf(op));
  const RValue value = VM_LoadValue(sp);
  if (member == nullptr || !PlainNumber(value.kind)) VM_BASE();
  ClearIndexErrorIfSet();
  StoreOverPlainMember(member, value);
  sp += 16;
  VM_SKIP(2);
}

  // A call of a bytecode script that the loop makes itself (CallableForm):
  // the frame is made here and the loop goes on in the callee's records.
L_CallScript : {
  const int32_t argc = op->b;
  uint8_t* args = sp;
  const VMThreadedCode* form = reinterpret_cast<const VMThreadedCode*>(op->raw);
  if (form == nullptr || FormOf(ops)->callEpoch != g_freedForms.load(std::memory_order_relaxed)) [[unlikely]] {
    form = FindScriptCallee(st, op, FormOf(ops), argc, args);
    if (form == nullptr) VM_GENERIC();
  } else if (!KeptCallFits(st, form, args)) {
    VM_GENERIC();
  }
  CCode* const code = const_cast<CCode*>(form->owner);  // the unit the call runs
  // The frame, then the callee's form at its entry, with the locals the call
  // gives it: none, a slot area, or a container.
#define VM_ENTER_CALLEE(locals, borrowed, flags, calleeCells)                                              \
  do {                                                                                                     \
    ++g_CallDepth;                                                                                         \
    sp = VM_PushCallFrame<false>(st, code, args, argc, nullptr, op->target,                                \
                                 static_cast<int32_t>(op - ops) + 1, (locals), (borrowed), FormOf(ops),    \
                                 (flags));                                                                 \
    unitFieldsStale = true;                                                                                \
    ops = form->ops;                                                                                       \
    cells = (calleeCells);                                                                                 \
    VM_GO(form->entryIndex);                                                                               \
  } while (0)
  if (form->newLocals == 0) VM_ENTER_CALLEE(nullptr, true, 0u, kNoLocalCells.cells);  // most calls
  // The area is made after the frame: what the frame takes from this record
  // need not wait in registers across it.
  if (form->slotLocals && VM_HasSlotRoom(st, form->slotBytes)) {
    VM_ENTER_CALLEE(VM_SlotLocals(), true, kVMFrameOwnsSlots,
                    VM_PushSlotArea(st, form, form->localCount, form->slotBytes));
  }
  VMLocalsRecord* record = VM_TakeKnownLocals(PoolOf(form));
  if (record == nullptr) {
    if (unitFieldsStale) {  // the allocation may report, and a report reads them
      VM_LoadUnit(st, st->code);
      unitFieldsStale = false;
    }
    record = TakeOtherLocals(form, form->newLocals);
  }
  QZObjectBase* locals = record != nullptr ? record->container : VM_CreateLocals(form->newLocals);
  VM_ENTER_CALLEE(locals, false, 0u, EnterLocals(st, form, locals, record));
#undef VM_ENTER_CALLEE
}

  // call.v of a method value that runs a decoded script, as the call's
  // handler runs it: the callee on top, the self value below it, then the
  // arguments. Only methods without members (so without a "length" to pad
  // to) and self values that are numbers (the current self) or structs; any
  // other call takes the handler.
  //
  // VM_CALL_METHOD makes that call of `calleeValue` from the call.v record
  // `call`, with the self value and the argument block given; a call it
  // cannot make runs `miss` before anything has changed, and `commit` runs
  // once the call is certain.
#define VM_CALL_METHOD(calleeValue, selfValueAt, argsAt, call, miss, commit)                                  \
  do {                                                                                                        \
    const RValue callee = (calleeValue);                                                                      \
    const RValue selfValue = (selfValueAt);                                                                   \
    if ((callee.kind & kKindWordMask) != kValueStruct || callee.obj == nullptr ||                             \
        callee.obj->kind != kObjKindMethod) {                                                                 \
      miss;                                                                                                   \
    }                                                                                                         \
    const auto* method = static_cast<const CScriptRef*>(callee.obj);                                          \
    const uint32_t selfKind = selfValue.kind & kKindWordMask;                                                 \
    const bool selfIsNumber = selfKind == kValueNumber || selfKind == kValueInt32 || selfKind == kValueInt64; \
    if (method->script == nullptr || method->members != nullptr ||                                            \
        (!selfIsNumber && (selfKind != kValueStruct || selfValue.obj == nullptr))) {                          \
      miss;                                                                                                   \
    }                                                                                                         \
    CCode* code = method->script->GetCode();                                                                  \
    const int32_t argc = (call)->b;                                                                           \
    uint8_t* args = (argsAt);                                                                                 \
    /* The form the record's last call ran, while it is still alive and the                                   \
       callee's (a method value names any script), else the callee's own. */                                  \
    const VMThreadedCode* form = reinterpret_cast<const VMThreadedCode*>((call)->raw);                        \
    if (form == nullptr || FormOf(ops)->callEpoch != g_freedForms.load(std::memory_order_relaxed) ||          \
        form->owner != code) [[unlikely]] {                                                                   \
      form = FindCallee(st, code, (call), FormOf(ops), argc, args);                                           \
      if (form == nullptr) miss;                                                                              \
    } else if (!KeptCallFits(st, form, args)) {                                                               \
      miss;                                                                                                   \
    }                                                                                                         \
    /* Self and other as the handler chooses them for a script method (CallScriptMethod). */                  \
    const bool bound =                                                                                        \
        (method->boundSelf.kind & kKindWordMask) == kValueStruct && method->boundSelf.obj != nullptr;         \
    CInstance* self = bound ? reinterpret_cast<CInstance*>(method->boundSelf.obj)                             \
                            : (selfIsNumber ? st->self : reinterpret_cast<CInstance*>(selfValue.obj));        \
    CInstance* other = st->other;                                                                             \
    if (Method_GetBoundOtherSwitch()) {                                                                       \
      other = !bound || selfIsNumber ? st->self : reinterpret_cast<CInstance*>(selfValue.obj);                \
    }                                                                                                         \
    commit;                                                                                                   \
    /* A method call makes its container (the context's link lives there)                                     \
       unless no word of the callee can reach it (methodLocals). One the callee                               \
       keeps is never reused. */                                                                              \
    QZObjectBase* locals = nullptr;                                                                           \
    bool borrowed = true;                                                                                     \
    VMLocalsRecord* record = nullptr;                                                                         \
    if (form->methodLocals > 0) {                                                                             \
      const int32_t hint = form->methodLocals;                                                                \
      borrowed = (code->flags & kCodeFlagKeepsLocals) != 0;                                                   \
      if (!borrowed) record = VM_TakeKnownLocals(PoolOf(form));                                               \
      if (record == nullptr) {                                                                                \
        if (unitFieldsStale) { /* the allocation may report, and a report reads them */                       \
          VM_LoadUnit(st, st->code);                                                                          \
          unitFieldsStale = false;                                                                            \
        }                                                                                                     \
        if (!borrowed) record = TakeOtherLocals(form, hint);                                                  \
      }                                                                                                       \
      locals = record != nullptr ? record->container : VM_CreateLocals(hint);                                 \
      if (locals != nullptr && (method->context.kind & kKindWordMask) == kValueStruct) {                      \
        locals->outerLink = method->context.obj;                                                              \
      }                                                                                                       \
    }                                                                                                         \
    /* The callee and the self value hold nothing counted (a number, a struct). */                            \
    ++g_CallDepth;                                                                                            \
    sp = VM_PushCallFrame<false>(st, code, args, argc, nullptr, (call)->target,                               \
                                 static_cast<int32_t>((call) - ops) + 1, locals, borrowed, FormOf(ops));      \
    st->self = self;                                                                                          \
    st->other = other;                                                                                        \
    unitFieldsStale = true;                                                                                   \
    ops = form->ops;                                                                                          \
    cells = EnterLocals(st, form, locals, record);                                                            \
    VM_GO(form->entryIndex);                                                                                  \
  } while (0)
L_CallValue : {
  VM_CALL_METHOD(VM_LoadValue(sp), VM_LoadValue(sp + 16), sp + 32, op, VM_GENERIC(), (void)0);
}

  // o.f(...): a local's struct member read then called by the call.v after
  // it (op[2]), when the member is a method value that call runs decoded: the
  // method goes from its cell to the call without a turn on the stack, told
  // to the collector under the struct as the read tells it. Anything else
  // reads the member onto the stack (L_LocalMember) for the call's own record.
L_LocalMemberCall : {
  QZObjectBase* const holder = PlainStructOf(*Cell(cells, op->a));
  const RValue* const cell = holder != nullptr ? MemberCell(holder, op->b, HintOf(op)) : nullptr;
  if (cell == nullptr) goto L_LocalMember;
  VM_CALL_METHOD(*cell, VM_LoadValue(sp), sp + 16, op + 2, goto L_LocalMember,
                 GC_WriteBarrier(holder, callee.obj));
}
#undef VM_CALL_METHOD

  // ret.v: the value on top is handed to the return (L_Return).
L_RetV : {
  // The value moves as its two 8-byte halves: the record before mostly
  // wrote it so (a number and its kind word), and a 16-byte read of it is
  // not forwarded from those pending writes but waits for them to reach
  // the cache.
  retLow = VM_Load<uint64_t>(sp);
  retHigh = VM_Load<uint64_t>(sp + 8);
  sp += 16;
  retOp = op;
  goto L_Return;
}

  // exit of a called unit: a return of undefined. The run's first frame
  // and a frame with try blocks take the handler (L_Return would leave them
  // to the ret's, with the value pushed).
L_Exit : {
  if (st->frame->callerThreaded == nullptr || st->frame->tryHead != nullptr) VM_GENERIC();
  static_assert(offsetof(RValue, flags) == 8 && offsetof(RValue, kind) == 12, "the halves of a value");
  retLow = 0;
  retHigh = static_cast<uint64_t>(kValueUndefined) << 32;  // no flags
  retOp = op;
  goto L_Return;
}

  // The fused returns: the value is made in registers and handed to the
  // return, which puts it back on the stack for the ret's handler when it
  // leaves the return to it.
L_PushArgRet : {
  const RValue* cell = ArgumentCell(op->a);
  if (cell == nullptr || !PlainNumber(cell->kind)) VM_BASE();
  retLow = VM_Load<uint64_t>(reinterpret_cast<const uint8_t*>(cell));
  retHigh = VM_Load<uint64_t>(reinterpret_cast<const uint8_t*>(cell) + 8);
  retOp = op + 1;
  goto L_Return;
}

L_AddVVRet : {
  const RValue r = VM_LoadValue(sp);
  const RValue l = VM_LoadValue(sp + 16);
  if ((r.kind & kKindWordMask) != kValueNumber || (l.kind & kKindWordMask) != kValueNumber) VM_BASE();
  const double v = l.real + r.real;
  sp += 32;
  retLow = std::bit_cast<uint64_t>(v);
  retHigh = 0;  // the number kind, no flags (Real)
  retOp = op + 1;
  goto L_Return;
}

L_ArgAddConstRet : {
  const RValue* cell = ArgumentCell(op->a);
  if (cell == nullptr || (cell->kind & kKindWordMask) != kValueNumber) VM_BASE();
  retLow = std::bit_cast<uint64_t>(cell->real + op->real);
  retHigh = 0;
  retOp = op + 3;
  goto L_Return;
}

L_TopAddArgRet : {
  const RValue l = VM_LoadValue(sp);
  const RValue* r = ArgumentCell(op->a);
  if (r == nullptr || (l.kind & kKindWordMask) != kValueNumber || (r->kind & kKindWordMask) != kValueNumber) {
    VM_BASE();
  }
  sp += 16;
  retLow = std::bit_cast<uint64_t>(l.real + r->real);
  retHigh = 0;
  retOp = op + 2;
  goto L_Return;
}

  // A return into a caller frame of this state whose unit is decoded: the
  // frame is popped as the handler pops it and the loop goes on in the
  // caller's records. The run's last return and frames with try blocks take
  // the ret's handler. sp is past the value.
L_Return : {
  // The run's first frame (depth 0) has no caller form either: the entry
  // makes it zeroed.
  const VMFrame* frame = st->frame;
  VMThreadedCode* caller = frame->callerThreaded;
  uint64_t low = retLow;
  uint64_t high = retHigh;
  asm("" : "+r"(low), "+r"(high));  // not joined into one 16-byte move
  if (caller == nullptr || frame->tryHead != nullptr) {
    sp -= 16;
    VM_Store<uint64_t>(sp, low);
    VM_Store<uint64_t>(sp + 8, high);
    op = retOp;
    VM_GENERIC();
  }
  const int32_t resume = frame->callerIndex;
  const QZObjectBase* callerLocals = frame->locals;
  sp = VM_PopFrame<false>(sp, st, [ops](uint64_t id) {
    const VMThreadedCode* running = FormOf(ops);
    return running->id == id ? PoolOf(running) : nullptr;
  });
  sp -= 16;
  VM_Store<uint64_t>(sp, low);
  VM_Store<uint64_t>(sp + 8, high);
  unitFieldsStale = true;
  ops = caller->ops;
  cells = OwnLocalCacheOf(st, caller, callerLocals);
  VM_GO(resume);
}

L_PushStringValue : {
  auto* text = const_cast<RefCountedString*>(VM_TableStringRecord(static_cast<uint32_t>(op->a)));
  if (text == nullptr) text = VM_NewTableString(false, static_cast<uint32_t>(op->a));
  if (text == nullptr) VM_BASE();  // no such entry: the handlers say what that does
  RValue value{};
  value.str = text;
  value.kind = kValueString;
  sp = VM_PushValue(sp, value);
  VM_SKIP(2);
}

  // The table is checked again: a built-in registered after the unit was
  // decoded may have moved the entries.
L_CallMath : {
  const RValue v = VM_LoadValue(sp);
  if ((v.kind & kKindWordMask) != kValueNumber || g_VMProfiler.enter != nullptr || op->a >= g_BuiltinFunctionCount ||
      g_BuiltinFunctions[op->a].routine != kMathRoutines[op->aux]) {
    VM_GENERIC();
  }
  const double x = v.real;
  double r;
  switch (op->aux) {
    case kMathSqrt:
      if (!(x >= 0.0)) VM_GENERIC();  // the handler raises (or takes -epsilon as 0)
      r = std::sqrt(x);
      break;
    case kMathSqr: r = x * x; break;
    case kMathAbs: r = Math_Abs(x); break;
    case kMathFloor: r = std::floor(x); break;
    case kMathCeil: r = std::ceil(x); break;
    case kMathSin: r = std::sin(x); break;
    default: r = std::cos(x); break;
  }
  VM_StoreValue(sp, Real(r));
  VM_NEXT();
}

  // A built-in called on the stack's own arguments, as the call's handler
  // calls it (the state holds where the call is, for the routine's reports
  // and for calls it makes back into scripts), without the handler's own
  // frame. A short or unaligned block, an unknown id and a profiler take the
  // handler.
  // Where a built-in call is, for a routine's reports and for calls it makes
  // back into scripts.
#define VM_BUILTIN_CALL_STATE()                   \
  if (unitFieldsStale) {                          \
    VM_LoadUnit(st, st->code);                    \
    unitFieldsStale = false;                      \
  }                                               \
  st->lastPc = op->pc;                            \
  st->pc = op->target;                            \
  st->index = static_cast<int32_t>(op - ops) + 1; \
  st->sp = sp
L_CallBuiltin : {
  const int32_t n = op->b;
  if (static_cast<uint32_t>(op->a) >= static_cast<uint32_t>(g_BuiltinFunctionCount) ||
      g_VMProfiler.enter != nullptr || (reinterpret_cast<uintptr_t>(sp) & 7) != 0) {
    VM_GENERIC();
  }
  BuiltinFunction* entry = &g_BuiltinFunctions[op->a];
  if (n < entry->paddedCount) VM_GENERIC();
  VM_BUILTIN_CALL_STATE();
  // A quiet call (BuiltinQuickRoutine) leaves its result in place of its
  // arguments and the loop goes straight on to the next record. The state
  // above only serves a routine that broke its word and reported after all.
  if (entry->quick != nullptr && entry->quick(n, reinterpret_cast<RValue*>(sp))) {
    sp += 16 * static_cast<ptrdiff_t>(n - 1);
    if (st->throwInProgress) [[unlikely]] goto L_AfterHandler;
    // A plain result that a popz.v drops at once is not kept.
    if (op->aux != 0 && VM_PlainCopy(VM_Load<uint32_t>(sp + offsetof(RValue, kind)))) {
      sp += 16;
      VM_SKIP(2);
    }
    VM_NEXT();
  }
  sp = RunBuiltinRecord(st, sp, entry, n);
  goto L_AfterHandler;
}

  // The ds calls run in place (kInPlaceCalls). Their built-in must still hold
  // the quiet routine the call was decoded for, and anything the inline body
  // declines, or a profiler, takes the built-in record. The reads cannot
  // report, so they leave the state as it is; the writes may release values
  // or take memory, so they set it as the built-in record does.
  // A site checked under the current built-in stamp (InPlaceSiteHolds) is
  // not checked again.
#define VM_IN_PLACE_OR_CALL(routine)                                                               \
  if ((op->raw != g_BuiltinCallsStamp && !InPlaceSiteHolds(op, routine)) ||                        \
      (reinterpret_cast<uintptr_t>(sp) & 7) != 0) {                                                \
    goto L_CallBuiltin;                                                                            \
  }
  // A set's undefined result that a popz.v drops is not kept.
#define VM_IN_PLACE_SET_END(argc)                              \
  sp += 16 * ((argc) - 1);                                     \
  if (st->throwInProgress) [[unlikely]] goto L_AfterHandler;   \
  if (op->aux != 0) {                                          \
    sp += 16;                                                  \
    VM_SKIP(2);                                                \
  }                                                            \
  VM_NEXT()

L_CallGridGet : {
  VM_IN_PLACE_OR_CALL(DsGrid_GetQuick);
  if (!DsGrid_QuietGet(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  sp += 16 * 2;
  VM_NEXT();
}

L_CallMapFind : {
  VM_IN_PLACE_OR_CALL(DsMap_FindValueQuick);
  if (!DsMap_QuietFindInArrayPart(reinterpret_cast<RValue*>(sp)) &&
      !DsMap_QuietFindValue(reinterpret_cast<RValue*>(sp))) {
    goto L_CallBuiltin;
  }
  sp += 16;
  VM_NEXT();
}

L_CallGridSet : {
  VM_IN_PLACE_OR_CALL(DsGrid_SetQuick);
  if (DsGrid_QuietSetPlain(reinterpret_cast<RValue*>(sp))) {
    sp += 16 * 3;
    goto L_PlainSetEnd;
  }
  VM_BUILTIN_CALL_STATE();
  if (!DsGrid_QuietSet(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  VM_IN_PLACE_SET_END(4);
}

L_CallMapSet : {
  VM_IN_PLACE_OR_CALL(DsMap_SetQuick);
  if (DsMap_QuietSetInArrayPart(reinterpret_cast<RValue*>(sp))) {
    sp += 16 * 2;
    goto L_PlainSetEnd;
  }
  VM_BUILTIN_CALL_STATE();
  if (!DsMap_QuietSet(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  VM_IN_PLACE_SET_END(3);
}

  // array_length of a local array, read where it is: no copy of the array
  // goes on the stack to be let go at once.
L_LocalArrayLength : {
  const Op* call = op + 1;
  const RValue* cell = Cell(cells, op->a);
  if ((cell->kind & kKindWordMask) != kValueArray || cell->arr == nullptr ||
      g_BuiltinFunctions[call->a].quick != Array_LengthQuick || g_VMProfiler.enter != nullptr) {
    VM_BASE();
  }
  sp = VM_PushValue(sp, Real(cell->arr->length));
  VM_SKIP(2);
}

L_CallListFind : {
  VM_IN_PLACE_OR_CALL(DsList_FindValueQuick);
  if (!DsList_QuietFindPlain(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  sp += 16;
  VM_NEXT();
}

L_CallListAdd : {
  VM_IN_PLACE_OR_CALL(DsList_AddQuick);
  if (!DsList_QuietAddPlain(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  sp += 16;
  goto L_PlainSetEnd;
}

L_CallQueueEnqueue : {
  VM_IN_PLACE_OR_CALL(DsQueue_EnqueueQuick);
  if (!DsQueue_QuietEnqueuePlain(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  sp += 16;
  goto L_PlainSetEnd;
}

  // A dequeue moves out, an empty test makes a number: neither can report,
  // and the result takes the handle's place.
L_CallQueueDequeue : {
  VM_IN_PLACE_OR_CALL(DsQueue_DequeueQuick);
  if (!DsQueue_QuietDequeue(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  VM_NEXT();
}

L_CallQueueEmpty : {
  VM_IN_PLACE_OR_CALL(DsQueue_EmptyQuick);
  if (!DsQueue_QuietEmpty(reinterpret_cast<RValue*>(sp))) goto L_CallBuiltin;
  VM_NEXT();
}
#undef VM_IN_PLACE_OR_CALL
#undef VM_BUILTIN_CALL_STATE
#undef VM_IN_PLACE_SET_END

  // The end of a plain in-place set (no value released, so no report: no
  // call state, no throw to look for), sp at its result.
L_PlainSetEnd : {
  if (op->aux != 0) {
    sp += 16;
    VM_SKIP(2);
  }
  VM_NEXT();
}

  // A struct literal whose names are all strings (see MakeLiteral). Any other
  // name takes the handler, which converts it.
L_NewObject:
L_NameNewObject : {
  // The fused form starts at the push of the last name, which it reads from
  // the table instead: its values start one entry higher on the stack.
  const bool fused = op->kind == kNameNewObject;
  const Op* call = fused ? op + 2 : op;
  const int32_t pairs = call->b / 2;
  const char* firstName = fused ? VM_TableStringText(static_cast<uint32_t>(op->a)) : nullptr;
  uint8_t* values = fused ? sp : sp + 16;
  uint8_t* end = values + 32 * pairs - 16;  // past the last value
  if ((fused && firstName == nullptr) || g_VMProfiler.enter != nullptr || call->a >= g_BuiltinFunctionCount ||
      g_BuiltinFunctions[call->a].routine != F_NewObject || end > reinterpret_cast<uint8_t*>(st->frame)) {
    VM_GENERIC();  // the first instruction's own handler
  }
  for (int32_t k = fused ? 1 : 0; k < pairs; ++k) {
    if ((VM_LoadValue(values + 32 * k - 16).kind & kKindWordMask) != kValueString) VM_GENERIC();
  }
  if (unitFieldsStale) {  // an out-of-memory report reads them
    VM_LoadUnit(st, st->code);
    unitFieldsStale = false;
  }
  // Where the call's handler would be, for a report or a throw from inside.
  st->lastPc = call->pc;
  st->pc = call->pc + 4 + static_cast<int32_t>(VM_InlineOperandSize(VM_ReadWord(st->bytecode + call->pc)));
  st->index = static_cast<int32_t>(call - ops) + 1;
  st->sp = sp;
  RValue made = MakeLiteral(&g_BuiltinFunctions[call->a], firstName, fused ? op->a : -1, LiteralNamesOf(call), values,
                            pairs);
  if (st->throwInProgress) {
    RValue_FreeIfCounted(&made);
    if (fused) {  // the stack the call's handler would leave: the last name on top
      RValue name{};
      name.kind = kValueUndefined;
      if (RefCountedString* text = VM_NewTableString(false, static_cast<uint32_t>(op->a))) {
        name.str = text;
        name.kind = kValueString;
      }
      sp = VM_PushValue(sp, name);
    }
    st->sp = sp;
    if (g_VMThrow.target != st) VM_LEAVE(sp);
    sp = VM_ResumeAtHandler(st);
    if (st->buffer->threaded != FormOf(ops) || st->pc >= st->codeSize || g_VMLeavePlain) goto reload;
    cells = OwnLocalCache(st, FormOf(ops));
    VM_GO(st->index);
  }
  for (uint8_t* at = sp; at < end; at += 16) {
    RValue v = VM_LoadValue(at);
    RValue_FreeIfCounted(&v);
  }
  sp = VM_PushValue(end, made);
  cells = OwnLocalCache(st, FormOf(ops));
  VM_GO(st->index);
}

#undef VM_NEXT
#undef VM_SKIP
#undef VM_BASE
#undef VM_COUNT_OR_BASE
#undef VM_GO
#undef VM_LEAVE
}

// A local push, or a variable push or pop whose instance kind is the local
// scope, the local-or-self scope, the argument scope (whose deeper levels are
// the container's outer links) or is taken from the stack. Every other word
// leaves the container alone (the with-block refuses locals outright). A word
// under a breakpoint counts as the word it covers.
bool VM_UnitReachesLocals(const VMBuffer* buffer) {
  for (int32_t pc = 0; pc + 4 <= buffer->size;) {
    const uint8_t* at = buffer->bytecode + pc;
    const uint32_t word = VM_OriginalWord(at, VM_ReadWord(at));
    const uint32_t opcode = word >> 24;
    const uint32_t operandSize = VM_OperandSize(word);
    if (opcode == kOpPushLocal) return true;
    const bool variablePush = (opcode == kOpPush || opcode == kOpPushV) && VM_Type1(word) == kVMTypeVariable;
    const bool variablePop = (opcode == kOpPop || opcode == kOpPopV) && VM_Type1(word) != kVMTypeImmediate;
    if (variablePush || variablePop) {
      int32_t kind = VM_Imm16(word);
      if (operandSize == 4 && pc + 8 <= buffer->size) {
        const uint32_t ref = VM_Load<uint32_t>(at + 4);
        if ((ref & kRefKindInWordBit) == 0) return true;
        if ((ref & kRefAddIdBit) != 0) kind += 100000;
      }
      if (kind == kScopeLocal || kind == kScopeLocalOrSelf || kind == kScopeArgumentLevels) return true;
    }
    pc += 4 + static_cast<int32_t>(operandSize);
  }
  return false;
}
