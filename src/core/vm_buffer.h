// VMBuffer: the bytecode of one code unit as the interpreter runs it, with the
// two tables that make dispatch cheap: one handler routine per instruction (so
// the loop never decodes an opcode) and a map from each 4-byte word of the
// bytecode to the number of the instruction that starts there (so a branch
// target becomes an instruction index in constant time).
//
// Code units (code.h) make one buffer over each CODE record, pointing into the
// loaded data file; the interpreter calls PrepareDispatch before it first runs
// a unit. The tables are built once per distinct bytecode address and shared,
// counted, by every buffer over the same bytes: CODE records may run another
// record's bytecode from a different entry offset.
//
// The handlers themselves belong to the interpreter, which installs them with
// VM_SetHandlerTable; until it has, tables are built with null handlers (the
// offset map is complete either way). A buffer owns its bytecode only when it
// was given a heap copy (bytecode inside the data-file image is never freed).
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct VMExecState;

// An interpreter handler: (instruction word, stack pointer, pointer to the word
// after the instruction word, state) -> the new stack pointer.
using VMHandler = uint8_t* (*)(uint32_t instruction, uint8_t* stack, const uint8_t* operand, VMExecState* state);

// Opcode indices (bits 24-28 of an instruction word) that get fast handlers.
constexpr uint32_t kOpcodePop = 5;
constexpr uint32_t kOpcodeConv = 7;
constexpr uint32_t kOpcodeCall = 25;

// The handlers PrepareDispatch picks from, filled by the interpreter.
struct VMHandlerTable {
  VMHandler general[32];  // by opcode index; 30 and 31 both take the break family
  // The four forms with a fast handler of their own:
  VMHandler popLocal;        // pop.v.v into a local (instance kind -7) with an operand
  VMHandler convIntToValue;  // conv.i.v with no compare kind
  VMHandler callBuiltin;     // call.i of a built-in (id 0 .. 99999)
  VMHandler callScript;      // call.i of a script (100000 .. 499999, except 499999)
};

// Installs the interpreter's handlers (the table must outlive every buffer
// prepared with it); null takes them away. Returns the previous table.
const VMHandlerTable* VM_SetHandlerTable(const VMHandlerTable* table);

// Size of the operand that follows an instruction word, by its first type
// (bits 16-19): 8 bytes for types 0 and 3, 4 bytes for 1, 2 and 4 to 7, none for
// 8 to 15; none at all when bit 30 is clear.
uint32_t VM_OperandSize(uint32_t instruction);

// A try hook that the verifier proved: the call at `at` names these handlers
// (-1: none). A try record is only made for a site listed here.
struct VMTrySite {
  int32_t at;
  int32_t catchOffset;
  int32_t finallyOffset;
};

// The tables shared by every buffer over one bytecode address.
struct VMDispatchTables;
// The interpreter's pre-decoded form of a verified unit (vm_threaded.cpp).
struct VMThreadedCode;
void VM_FreeThreaded(VMThreadedCode* code);

class VMBuffer {
 public:
  VMBuffer() = default;
  virtual ~VMBuffer();
  VMBuffer(const VMBuffer&) = delete;
  VMBuffer& operator=(const VMBuffer&) = delete;

  // Builds the tables, or joins those of another buffer over the same bytes
  // and of the same size. Does nothing when this buffer has tables already.
  // A trailing instruction whose operand would run past the end is not part of
  // the unit: size is cut back to the end of the last whole instruction.
  void PrepareDispatch();
  // Leaves the tables; the last buffer to leave them frees them.
  void FreeDispatch();

  int32_t size = 0;               // bytes of bytecode (whole instructions after PrepareDispatch)
  int32_t localsCount = 0;
  int32_t argumentWord = 0;       // the CODE record's 16-bit argument word
  const uint8_t* bytecode = nullptr;
  VMHandler* dispatch = nullptr;  // instructionCount + 1 entries, the last null
  int32_t* offsetMap = nullptr;   // (size before the cut) / 4 + 1 entries: the instruction index
                                  // starting at that word, else -1; the end of the code maps to
                                  // instructionCount (the null dispatch entry)
  int32_t instructionCount = 0;   // valid once the tables exist
  int32_t entryIndex = -1;        // the instruction index of the unit's entry offset (set once the
                                  // interpreter has prepared the unit for a run; -1 before)
  bool ownsBytecode = false;      // the bytecode is a heap block this buffer frees
  int8_t validity = 0;            // the interpreter's check: 0 not yet, 1 valid, -1 refused
  int32_t maxStackBytes = 0;      // the verified deepest stack of the unit (valid once checked)
  std::vector<VMTrySite> trySites;  // the verified try hooks (valid once checked)
  bool endsWithRawTop = false;    // some path runs off the end with no value on top
  VMThreadedCode* threaded = nullptr;  // the plain loop's decoded form, made on its first run
  // The stack the verifier proved before each instruction: a collector step
  // finds the unit at a branch or a call, a ret or exit releases what the
  // unit leaves below its value, and an error or a throw releases what lies
  // below the entries the failed instruction reads. shapeAt[instruction index]
  // is the start of the record in shapeWidths, -1 where none was proved (an
  // unreached instruction, a stack too deep to describe). A record is the
  // entry count, then each entry's width bottom first: 4 or 8 for raw numbers
  // and strings, 16 for values, 0 for a with-block frame (its width varies);
  // then how many entries from the bottom the instruction never reads.
  std::vector<int32_t> shapeAt;
  std::vector<uint8_t> shapeWidths;

 private:
  VMDispatchTables* m_tables = nullptr;  // shared record; null until PrepareDispatch
};

// Number of distinct bytecode addresses with live tables (for tests and the
// debugger's statistics).
int32_t VM_DispatchCacheCount();
