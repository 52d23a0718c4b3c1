// Runtime start-up and the code-side loader for the interpreter's tools.
#include "vmasm/vm_runtime.h"

#include <cstring>
#include <deque>
#include <memory>

#include "base/byte_reader.h"
#include "base/console.h"
#include "base/thread_check.h"
#include "core/builtin_variables.h"
#include "core/call.h"
#include "core/code.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/internal_builtins.h"
#include "core/interpreter.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/value_text.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "corelib/digest.h"
#include "corelib/math_builtins.h"
#include "vmasm/vmasm.h"
#include "runner/error_report.h"
#include "corelib/array_builtins.h"
#include "corelib/ds_tables.h"
#include "corelib/method_builtins.h"
#include "corelib/misc_builtins.h"
#include "corelib/string_builtins.h"
#include "corelib/type_builtins.h"

namespace {

bool g_started = false;
// Every loaded image stays: code units and strings point into it.
std::deque<std::vector<uint8_t>> g_images;
std::deque<std::vector<const char*>> g_stringTables;

struct Chunk {
  uint8_t* body = nullptr;
  uint32_t size = 0;
  uint32_t at = 0;  // file offset of the body
};

bool FindChunk(std::vector<uint8_t>& image, const char* tag, Chunk* out) {
  if (image.size() < 8 || std::memcmp(image.data(), "FORM", 4) != 0) return false;
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t size = 0;
    std::memcpy(&size, image.data() + at + 4, 4);
    if (size > image.size() - at - 8) return false;
    if (std::memcmp(image.data() + at, tag, 4) == 0) {
      out->body = image.data() + at + 8;
      out->size = size;
      out->at = static_cast<uint32_t>(at + 8);
      return true;
    }
    at += 8 + size;
  }
  return false;
}

uint32_t Read32(const std::vector<uint8_t>& image, uint64_t at, bool* ok) {
  if (at + 4 > image.size()) {
    *ok = false;
    return 0;
  }
  uint32_t v;
  std::memcpy(&v, image.data() + at, 4);
  return v;
}
void Write32(std::vector<uint8_t>& image, uint64_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); }

const char* TextAt(const std::vector<uint8_t>& image, uint32_t at) {
  if (at == 0 || at >= image.size()) return nullptr;
  if (std::memchr(image.data() + at, 0, image.size() - at) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(image.data() + at);
}

// Walks a use chain: each reference word holds the distance to the next.
template <typename Write>
bool WalkChain(std::vector<uint8_t>& image, uint64_t ref, int32_t uses, uint32_t distanceMask, Write write) {
  for (int32_t k = 0; k < uses; ++k) {
    bool ok = true;
    const uint32_t word = Read32(image, ref, &ok);
    if (!ok) return false;
    const uint32_t distance = word & distanceMask;
    write(ref, word);
    if (k + 1 < uses) {
      if (distance == 0) return false;
      ref += distance;
    }
  }
  return true;
}

}  // namespace

namespace {

// What the interpreter's hosts need in place before a load: the hooks, the
// built-in variables and functions, and compiled mode off. Other code in the
// same process (a runner set-up, a test of another module) may replace any of
// it, so it can be laid down again.
void InstallRuntime() {
  Instance_Init();
  ObjectRuntime_Install();
  Method_InstallHooks();
  Call_Init();
  Variable_InstallHooks();
  Variable_BuiltIn_Init();
  Timing_Init();
  VM_Init();
  ErrorReport_Install();

  // The runtime's script-level built-ins (the runner registers the rest:
  // graphics, files, rooms and other modules a script runner does not need).
  // The table is rebuilt from empty: registering a name twice is an error.
  Function_FreeTable();
  Math_RegisterBuiltins();
  Internal_RegisterBuiltins();
  Misc_RegisterBuiltins();
  Type_RegisterBuiltins();
  String_RegisterBuiltins();
  MethodBuiltins_RegisterBuiltins();
  Array_RegisterBuiltins();
  DS_RegisterBuiltins();
  Code_SetCompiledMode(false);
}

}  // namespace

void VmRuntime_Start() {
  if (g_started) return;
  g_started = true;
  MemoryManager::Init();
  CRC32_InitTable();
  Thread_MarkMain();
  InstallRuntime();
}

void VmRuntime_Reinstall() {
  VmRuntime_Start();
  InstallRuntime();
}

bool VmRuntime_LoadImage(std::vector<uint8_t> image, std::string* error) {
  VmRuntime_Start();
  g_images.push_back(std::move(image));
  std::vector<uint8_t>& file = g_images.back();
  auto fail = [&](const char* why) {
    if (error != nullptr) *error = why;
    return false;
  };

  Chunk gen, strg, vari, func, code, scpt, glob;
  if (!FindChunk(file, "GEN8", &gen) || gen.size < 2) return fail("no GEN8 chunk");
  const int32_t version = gen.body[1];
  if (version < kCodeRecordVersion) return fail("the loader reads bytecode version 15 and later only");

  // Strings.
  std::vector<const char*> texts;
  if (FindChunk(file, "STRG", &strg) && strg.size >= 4) {
    bool ok = true;
    const uint32_t count = Read32(file, strg.at, &ok);
    if (count > (strg.size - 4) / 4) return fail("STRG count larger than its chunk");
    texts.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t record = Read32(file, strg.at + 4 + 4ull * i, &ok);
      texts[i] = ok ? TextAt(file, record + 4) : nullptr;
    }
  }
  g_stringTables.push_back(std::move(texts));
  VM_SetStringTable(g_stringTables.back().data(), static_cast<int32_t>(g_stringTables.back().size()));

  // Variables: bind every name, then write the slot into each use.
  if (FindChunk(file, "VARI", &vari) && vari.size >= 12) {
    bool ok = true;
    const uint32_t globals = Read32(file, vari.at, &ok);
    const uint32_t maxLocals = Read32(file, vari.at + 8, &ok);
    const uint32_t count = (vari.size - 12) / 20;
    std::vector<const char*> names(count);
    std::vector<int32_t> slots(count, -1);
    for (uint32_t i = 0; i < count; ++i) {
      names[i] = TextAt(file, Read32(file, vari.at + 12 + 20ull * i, &ok));
      if (names[i] == nullptr) return fail("VARI record without a name");
    }
    Variable_BindChunk(static_cast<int32_t>(globals), vari.size, static_cast<int32_t>(maxLocals), names.data(),
                       static_cast<int32_t>(count), slots.data());
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t record = vari.at + 12 + 20ull * i;
      const int32_t uses = static_cast<int32_t>(Read32(file, record + 12, &ok));
      const uint32_t first = Read32(file, record + 16, &ok);
      if (uses <= 0) continue;
      const uint32_t slot = static_cast<uint32_t>(slots[i]);
      const bool walked = WalkChain(file, first + 4ull, uses, 0x0FFFFFFFu, [&](uint64_t at, uint32_t word) {
        Write32(file, at, (word & 0xF0000000u) | (slot & 0x07FFFFFFu));
      });
      if (!walked) return fail("a variable use chain leaves the file");
    }
  }

  // Functions: scripts first, then built-ins; the id replaces each reference.
  std::vector<std::pair<uint64_t, std::string>> functionUses;
  if (FindChunk(file, "FUNC", &func) && func.size >= 4) {
    bool ok = true;
    const uint32_t count = Read32(file, func.at, &ok);
    if (count > (func.size - 4) / 12) return fail("FUNC count larger than its chunk");
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t record = func.at + 4 + 12ull * i;
      const char* name = TextAt(file, Read32(file, record, &ok));
      const int32_t uses = static_cast<int32_t>(Read32(file, record + 4, &ok));
      const uint32_t first = Read32(file, record + 8, &ok);
      if (name == nullptr) return fail("FUNC record without a name");
      if (uses <= 0) continue;
      // Scripts are known only once SCPT is read: remember the uses.
      const bool walked = WalkChain(file, first, uses, 0xFFFFFFFFu, [&](uint64_t at, uint32_t) {
        functionUses.emplace_back(at, name);
      });
      if (!walked) return fail("a function use chain leaves the file");
    }
  }

  if (!FindChunk(file, "CODE", &code)) return fail("no CODE chunk");
  Code_LoadChunk(code.body, code.size, file.data(), static_cast<uint32_t>(file.size()), version);
  Script_Init();
  if (FindChunk(file, "SCPT", &scpt)) {
    Script_Load(scpt.body, scpt.size, file.data(), static_cast<uint32_t>(file.size()));
  }
  if (FindChunk(file, "GLOB", &glob)) Script_LoadGlobalInits(glob.body, glob.size);
  for (const auto& [at, name] : functionUses) {
    int32_t id = -1;
    Function_Find(name.c_str(), &id);
    Write32(file, at, static_cast<uint32_t>(id));
  }

  // What loading makes lives as long as the game, as when the runner loads a
  // data file: the oldest generation, which young collections take as roots.
  GC_SetAllocGeneration(kGCOldestGeneration);
  if (GC_GetGlobalStruct() == nullptr) {
    QZObjectBase* global = Variable_Global_CreateStruct(64, 64);
    Internal_SetGlobalScope(global);
    Variable_Global_Init();
  }
  const bool prepared = Script_Prepare();
  GC_SetAllocGeneration(0);
  if (!prepared) return fail("a script could not be prepared");
  return true;
}

void VmRuntime_FreeImages() {
  VM_SetStringTable(nullptr, 0);
  g_images.clear();
  g_stringTables.clear();
}

bool VmRuntime_LoadSource(std::string_view source, std::string* error) {
  packer::DataFile file;
  const VmAsmResult assembled = VmAsm_Assemble(source, file);
  if (!assembled.ok) {
    if (error != nullptr) *error = assembled.error;
    return false;
  }
  packer::PackResult packed = file.Build();
  if (!packed.Ok()) {
    if (error != nullptr) *error = packed.error;
    return false;
  }
  return VmRuntime_LoadImage(std::move(packed.image), error);
}

int32_t VmRuntime_FunctionId(const char* name) {
  int32_t id = -1;
  return Function_Find(name, &id) ? id : -1;
}

bool VmRuntime_Call(const char* name, RValue* result, const std::vector<RValue>& args, CInstance* self) {
  const int32_t index = Script_LookupName(name);
  if (index < 0) return false;
  RValue_Free(result);
  result->kind = kValueUndefined;
  result->i64 = 0;
  std::vector<RValue> copy = args;
  return Script_CallById(kFunctionIdScriptBase + index, self, self, static_cast<int32_t>(copy.size()), result,
                         copy.data());
}
