// VMBuffer: bytecode buffers, their dispatch tables and the process-wide table
// cache keyed by bytecode address.
#include "core/vm_buffer.h"

#include <cstring>

#include "core/hash_table.h"
#include "core/memory_manager.h"

// One set of tables, shared by every buffer over the same bytes.
struct VMDispatchTables {
  const uint8_t* bytecode;  // the cache key
  int32_t sourceSize;       // size of the buffers before PrepareDispatch cut it
  int32_t size;             // bytes covered by whole instructions
  int32_t instructionCount;
  int32_t users;            // buffers holding these tables
  VMHandler* dispatch;
  int32_t* offsetMap;
};

namespace {

// Instruction word fields.
constexpr uint32_t kOperandBit = 0x40000000u;
constexpr int32_t kInstanceLocal = -7;  // variable operand naming a local
// Function ids of the two fast call forms.
constexpr int32_t kScriptIdFirst = 100000;
constexpr int32_t kExtensionIdFirst = 500000;
// Never given the fast script call: the id just below the extension range is
// kept for the general handler.
constexpr int32_t kScriptIdNotFast = 499999;
// Value types of the type fields.
constexpr uint32_t kTypeInt32 = 2;
constexpr uint32_t kTypeVariable = 5;
constexpr uint32_t kTypeImmediate = 15;

uint32_t OpcodeIndex(uint32_t word) { return (word >> 24) & 0x1F; }
uint32_t FirstType(uint32_t word) { return (word >> 16) & 0xF; }
uint32_t SecondType(uint32_t word) { return (word >> 20) & 0xF; }

uint32_t ReadWord(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, sizeof word);  // little-endian host; bytecode may be unaligned in a copy
  return word;
}

const VMHandlerTable* g_handlers = nullptr;

// Bytecode addresses are 4-byte aligned and often close together: drop the two
// low bits and spread the rest with the Fibonacci multiplier.
struct BytecodeKey {
  using Key = const uint8_t*;
  static uint32_t Hash(Key key) {
    const uint64_t address = reinterpret_cast<uintptr_t>(key) >> 2;
    return static_cast<uint32_t>((address * 0x9E3779B97F4A7C15ull) >> 32) + 1u;
  }
  static bool Equal(Key a, Key b) { return a == b; }
};
using DispatchCache = CHashTable<BytecodeKey, VMDispatchTables*>;

// Made on first use, deleted when its last entry goes, so that a program
// without bytecode keeps none.
DispatchCache* g_cache = nullptr;

VMHandler HandlerFor(const uint8_t* bytecode, int32_t size, int32_t offset, uint32_t word) {
  if (g_handlers == nullptr) return nullptr;
  const uint32_t opcode = OpcodeIndex(word);
  const bool hasOperand = (word & kOperandBit) != 0;
  switch (opcode) {
    case kOpcodePop:
      if (hasOperand && FirstType(word) == kTypeVariable && SecondType(word) == kTypeVariable &&
          static_cast<int16_t>(word & 0xFFFF) == kInstanceLocal && g_handlers->popLocal != nullptr) {
        return g_handlers->popLocal;
      }
      break;
    case kOpcodeConv:
      if ((FirstType(word) == kTypeInt32 || FirstType(word) == kTypeImmediate) && SecondType(word) == kTypeVariable &&
          (word & 0xF00) == 0 &&
          g_handlers->convIntToValue != nullptr) {
        return g_handlers->convIntToValue;
      }
      break;
    case kOpcodeCall:
      // The caller has checked that the operand lies inside the bytecode.
      if (hasOperand && FirstType(word) == kTypeInt32 && offset + 8 <= size) {
        const int32_t id = static_cast<int32_t>(ReadWord(bytecode + offset + 4));
        // A negative id is no built-in: the general handler reports it.
        if (id >= 0 && id < kScriptIdFirst && g_handlers->callBuiltin != nullptr) return g_handlers->callBuiltin;
        if (id >= kScriptIdFirst && id < kExtensionIdFirst && id != kScriptIdNotFast &&
            g_handlers->callScript != nullptr) {
          return g_handlers->callScript;
        }
      }
      break;
    default:
      break;
  }
  return g_handlers->general[opcode];
}

// Builds the tables for size bytes at bytecode; null when the memory manager is
// exhausted (it has reported).
VMDispatchTables* BuildTables(const uint8_t* bytecode, int32_t size) {
  // Count whole instructions; one whose operand runs past the end ends the unit.
  int32_t count = 0;
  int32_t end = 0;
  const int32_t words = size / 4;
  while (end + 4 <= size) {
    const uint32_t word = ReadWord(bytecode + end);
    const int32_t next = end + 4 + static_cast<int32_t>(VM_OperandSize(word));
    if (next > size) break;
    end = next;
    ++count;
  }

  auto* tables = static_cast<VMDispatchTables*>(MEM_ALLOC(sizeof(VMDispatchTables), true));
  auto* dispatch = static_cast<VMHandler*>(MEM_ALLOC(sizeof(VMHandler) * (static_cast<size_t>(count) + 1), true));
  auto* map = static_cast<int32_t*>(MEM_ALLOC(sizeof(int32_t) * (static_cast<size_t>(words) + 1), false));
  if (tables == nullptr || dispatch == nullptr || map == nullptr) {
    MEM_FREE(tables);
    MEM_FREE(dispatch);
    MEM_FREE(map);
    return nullptr;
  }
  for (int32_t i = 0; i <= words; ++i) map[i] = -1;

  int32_t offset = 0;
  for (int32_t n = 0; n < count; ++n) {
    const uint32_t word = ReadWord(bytecode + offset);
    map[offset / 4] = n;
    dispatch[n] = HandlerFor(bytecode, end, offset, word);
    offset += 4 + static_cast<int32_t>(VM_OperandSize(word));
  }
  // pc == end is "the unit has ended"; a branch there lands on the null entry.
  map[end / 4] = count;

  tables->bytecode = bytecode;
  tables->sourceSize = size;
  tables->size = end;
  tables->instructionCount = count;
  tables->users = 1;
  tables->dispatch = dispatch;
  tables->offsetMap = map;
  return tables;
}

void FreeTables(VMDispatchTables* tables) {
  MEM_FREE(tables->dispatch);
  MEM_FREE(tables->offsetMap);
  MEM_FREE(tables);
}

}  // namespace

const VMHandlerTable* VM_SetHandlerTable(const VMHandlerTable* table) {
  const VMHandlerTable* previous = g_handlers;
  g_handlers = table;
  return previous;
}

uint32_t VM_OperandSize(uint32_t instruction) {
  if ((instruction & kOperandBit) == 0) return 0;
  switch (FirstType(instruction)) {
    case 0:
    case 3:
      return 8;
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
      return 4;
    default:
      return 0;
  }
}

int32_t VM_DispatchCacheCount() { return g_cache != nullptr ? g_cache->Count() : 0; }

VMBuffer::~VMBuffer() {
  FreeDispatch();
  if (ownsBytecode) MEM_FREE(const_cast<uint8_t*>(bytecode));
}

void VMBuffer::PrepareDispatch() {
  if (m_tables != nullptr || bytecode == nullptr || size < 0) return;

  if (g_cache == nullptr) g_cache = new DispatchCache(8);
  VMDispatchTables* shared = g_cache->Find(bytecode);
  VMDispatchTables* tables = nullptr;
  if (shared != nullptr && shared->sourceSize == size) {
    tables = shared;
    ++tables->users;
  } else {
    tables = BuildTables(bytecode, size);
    if (tables == nullptr) return;
    // A buffer over the same address but of another size (a malformed record)
    // keeps tables of its own, outside the cache.
    if (shared == nullptr) g_cache->Insert(bytecode, tables);
  }
  m_tables = tables;
  dispatch = tables->dispatch;
  offsetMap = tables->offsetMap;
  instructionCount = tables->instructionCount;
  size = tables->size;
}

void VMBuffer::FreeDispatch() {
  VM_FreeThreaded(threaded);
  threaded = nullptr;
  VMDispatchTables* tables = m_tables;
  if (tables == nullptr) return;
  m_tables = nullptr;
  dispatch = nullptr;
  offsetMap = nullptr;
  instructionCount = 0;
  if (--tables->users > 0) return;
  if (g_cache != nullptr && g_cache->Find(tables->bytecode) == tables) {
    g_cache->Remove(tables->bytecode);
    if (g_cache->Count() == 0) {
      delete g_cache;
      g_cache = nullptr;
    }
  }
  FreeTables(tables);
}
