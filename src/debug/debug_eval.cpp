// Reading, patching and running debugger expressions.
#include "debug/debug_eval.h"

#include "base/byte_reader.h"
#include "core/call.h"
#include "core/code.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/interpreter.h"
#include "core/variable_names.h"
#include "core/vm_buffer.h"
#include "debug/debug_link.h"
#include "debug/debug_views.h"
#include "debug/debug_writer.h"

namespace {

// Expression code larger than this is refused: watch expressions are a line
// of source.
constexpr uint32_t kExpressionCodeLimit = 1u << 20;
// A variable reference keeps the top 5 bits of its word and takes the slot in
// the low 27.
constexpr uint32_t kSlotMask = 0x07FFFFFFu;
// The push that a string constant's instruction becomes: opcode 0xC0 with
// type 7, its immediate an index into the expression's strings.
constexpr uint32_t kPushDebugString = 0xC0070000u;
// The code index evaluation units carry: outside any table.
constexpr uint32_t kEvaluationCodeId = 0x7FFFFFF0u;

// A request string: u32 n and n bytes ending in a NUL.
bool ReadString(ByteReader& r, std::string* out) {
  const uint32_t n = r.U32();
  const uint8_t* at = r.Here();
  if (!r.Ok() || n == 0 || !r.Skip(n) || at[n - 1] != 0) return false;
  out->assign(reinterpret_cast<const char*>(at), n - 1);
  return true;
}

// The word that an instruction's immediate at `offset` + 4 occupies, or null
// when it does not lie whole inside the code on a word boundary.
uint8_t* WordAt(std::vector<uint8_t>& code, uint64_t at) {
  if (at % 4 != 0 || at + 4 > code.size()) return nullptr;
  return code.data() + at;
}

void PutWord(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// An expression never loops: every branch goes forward, so a watch or a
// condition always ends and a debugger cannot hang the game it inspects.
// With-blocks may go back to their start; they end with their instance list.
bool BranchesOnlyForward(const std::vector<uint8_t>& code) {
  uint64_t at = 0;
  while (at + 4 <= code.size()) {
    const uint32_t word = ReadU32(code.data() + at);
    const uint32_t op = word >> 24;
    const bool branch = op == kOpBranch || op == kOpBranchTrue || op == kOpBranchFalse;
    if (branch && (static_cast<int32_t>(word << 9) >> 9) <= 0) return false;
    at += 4 + VM_OperandSize(word);
  }
  return true;
}

}  // namespace

bool Debug_ReadExpression(ByteReader& r, DebugExpression* e) {
  *e = DebugExpression{};
  if (!ReadString(r, &e->text)) return false;
  const uint32_t m = r.U32();
  const uint8_t* code = r.Here();
  if (!r.Ok() || m > kExpressionCodeLimit || !r.Skip(m)) return false;
  e->code.assign(code, code + m);

  // Variable references.
  const uint32_t groups = r.U32();
  if (!r.Ok() || groups > r.Left() / 8) return false;
  for (uint32_t g = 0; g < groups; ++g) {
    std::string name;
    if (!ReadString(r, &name)) return false;
    const uint32_t k = r.U32();
    if (!r.Ok() || k > r.Left() / 8) return false;
    for (uint32_t i = 0; i < k; ++i) {
      const int32_t scope = r.S32();
      const uint32_t offset = r.U32();
      uint8_t* word = WordAt(e->code, static_cast<uint64_t>(offset) + 4);
      if (!r.Ok() || word == nullptr) return false;
      const int32_t slot = Variable_FindSlotForKind(name.c_str(), scope);
      if (slot < 0) e->unresolved = true;
      PutWord(word, (ReadU32(word) & ~kSlotMask) | (static_cast<uint32_t>(slot) & kSlotMask));
    }
  }
  // Function references.
  const uint32_t functions = r.U32();
  if (!r.Ok() || functions > r.Left() / 8) return false;
  for (uint32_t g = 0; g < functions; ++g) {
    std::string name;
    if (!ReadString(r, &name)) return false;
    const uint32_t k = r.U32();
    if (!r.Ok() || k > r.Left() / 4) return false;
    int32_t id = -1;
    Function_Find(name.c_str(), &id);
    for (uint32_t i = 0; i < k; ++i) {
      uint8_t* word = WordAt(e->code, static_cast<uint64_t>(r.U32()) + 4);
      if (!r.Ok() || word == nullptr) return false;
      PutWord(word, static_cast<uint32_t>(id));
    }
  }
  // String constants, then the pushes that name them.
  const uint32_t s = r.U32();
  if (!r.Ok() || s > r.Left() / 4) return false;
  for (uint32_t i = 0; i < s; ++i) {
    std::string text;
    if (!ReadString(r, &text)) return false;
    e->strings.push_back(std::move(text));
  }
  const uint32_t p = r.U32();
  if (!r.Ok() || p > r.Left() / 4) return false;
  for (uint32_t i = 0; i < p; ++i) {
    const uint32_t offset = r.U32();
    // The instruction word before the immediate, and the immediate itself.
    uint8_t* word = offset >= 4 ? WordAt(e->code, static_cast<uint64_t>(offset) - 4) : nullptr;
    if (!r.Ok() || word == nullptr || WordAt(e->code, offset) == nullptr) return false;
    PutWord(word, kPushDebugString);
  }
  return true;
}

bool Debug_Evaluate(const DebugExpression& e, RValue* result) {
  RValue_MakeUnset(result);
  if (e.code.empty() || !BranchesOnlyForward(e.code)) return false;
  // A detached unit holding the expression's code for the interpreter's entry,
  // which checks it before it runs.
  CCode unit(kEvaluationCodeId, 0);
  Code_Detach(&unit);
  delete unit.bytecode;
  unit.bytecode = new VMBuffer();
  unit.bytecode->bytecode = e.code.data();
  unit.bytecode->size = static_cast<int32_t>(e.code.size());
  unit.name = "watch";
  unit.entryOffset = 0;
  unit.source = unit.debugSource = "";

  std::vector<const char*> texts;
  for (const std::string& t : e.strings) texts.push_back(t.c_str());
  VM_SetDebugStringTable(texts.data(), static_cast<int32_t>(texts.size()));

  const bool suppressed = Error_IsSuppressed();
  const bool pending = Error_IsPending();
  Error_SetSuppressed(true);
  Error_SetPending(false);
  const int32_t stepMode = Debug_StepMode();
  Debug_SetStepMode(kDebugStepNone);

  VM_MaterializeAllSlots();  // the watch reads the frame's locals from its container
  VMExecState* current = VM_CurrentState();
  QZObjectBase* locals = current != nullptr ? current->locals : VM_CreateLocals(1);
  CInstance* self = current != nullptr ? current->self : nullptr;
  CInstance* other = current != nullptr ? current->other : nullptr;
  RValue value;
  RValue_MakeUnset(&value);
  VM_ExecCode(&unit, self, other, &value, locals, current != nullptr ? current->argc : 0,
              current != nullptr ? current->args : nullptr, nullptr);
  const bool failed = Error_IsPending();

  Debug_SetStepMode(stepMode);
  Error_SetPending(pending);
  Error_SetSuppressed(suppressed);
  VM_SetDebugStringTable(nullptr, 0);
  if (failed) {
    RValue_FreeIfCounted(&value);
    return false;
  }
  *result = value;
  return true;
}

bool Debug_ConditionTrue(const uint8_t* blob, int32_t size) {
  if (blob == nullptr || size <= 0) return true;
  ByteReader r(blob, static_cast<uint64_t>(size));
  DebugExpression e;
  if (!Debug_ReadExpression(r, &e)) return true;
  RValue result;
  if (!Debug_Evaluate(e, &result)) return true;
  const bool numeric = (result.kind & 0x0FFFFFFFu) == kValueNumber || (result.kind & 0x0FFFFFFFu) == kValueBool;
  const double v = numeric ? result.real : 0.0;
  RValue_FreeIfCounted(&result);
  return !numeric || v > 0.5;
}

bool Debug_ReplyWatches(ByteReader& r, DebugWriter& out) {
  const uint32_t n = r.U32();
  if (!r.Ok() || n > r.Left() / 8) return false;
  // Every watch is read before any runs: a malformed request runs nothing.
  std::vector<std::pair<uint32_t, DebugExpression>> watches(n);
  for (auto& [id, e] : watches) {
    id = r.U32();
    if (!r.Ok() || !Debug_ReadExpression(r, &e)) return false;
  }
  out.U32(n);
  for (const auto& [id, e] : watches) {
    out.U32(id);
    RValue result;
    if (!e.unresolved && Debug_Evaluate(e, &result)) {
      Debug_WriteValue(out, result);
      RValue_FreeIfCounted(&result);
    } else {
      RValue text;
      RValue_CreateString(&text, "Unable to evaluate");
      Debug_WriteValue(out, text);
      RValue_FreeIfCounted(&text);
    }
  }
  return true;
}
