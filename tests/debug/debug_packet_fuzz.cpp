// Fuzzes the debugger's stream and packet reader: any bytes are framed into
// packets and each packet runs as a request, with a bytecode unit loaded so
// that breakpoint requests may hit real instructions. A request may be
// refused; it must never read outside its packet, write outside the code it
// may patch, or send a reply whose length word is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/array.h"
#include "core/code.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/internal_builtins.h"
#include "core/object.h"
#include "core/interpreter.h"
#include "core/vm_buffer.h"
#include "debug/debug_link.h"
#include "debug/debug_server.h"
#include "debug/debug_writer.h"
#include "debug/profiler.h"

namespace {

uint32_t g_words[] = {0xC0000000u, 0x00000000u, 0x3FF80000u, 0x0C220000u, 0x9D000000u};

void Start() {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = &quiet;
  Profiler::Init(nullptr, 0);
  // A game starts the interpreter before any debugger connects; watches and
  // conditions run through it.
  VM_Init();
  auto* code = new CCode(90001, 0);
  code->bytecode = new VMBuffer();
  code->bytecode->bytecode = reinterpret_cast<const uint8_t*>(g_words);
  code->bytecode->size = sizeof g_words;
  // Something for the state dumps to show and hand out: globals holding a
  // struct and an array, and one instance.
  QZObjectBase* global = Variable_Global_CreateStruct(64, 64);
  Internal_SetGlobalScope(global);
  Variable_Global_Init();
  QZObjectBase* thing = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  thing->AddReal("speed", 4.0);
  thing->AddString("label", "crate");
  global->AddObject("thing", thing);
  RValue row;
  row.kind = kValueUnset;
  row.flags = 0;
  row.i64 = 0;
  const double numbers[] = {1, 2, 3};
  Array_SetReals(&row, 3, numbers);
  global->AddRValue("row", &row);
  RValue_Free(&row);
  auto* inst = new CInstance(10.0f, 20.0f, 100001, -1, false);
  inst->AddReal("hp", 3.0);
  InstanceMap_Add(inst);
  GC_AddRoot(inst);
}

DebugWriter g_reply{kDebugReplyLimit};

void RunOne(const uint8_t* packet, size_t length, void*) {
  if (ProcessDebugPacket(packet, length, g_reply)) {
    if (g_reply.Data().size() < 12 || ReadU32(g_reply.Data().data() + 4) != g_reply.Data().size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (Start(), true);
  (void)started;
  // The input is a stream: packets framed by their size, as a debugger sends.
  std::vector<uint8_t> stream(data, data + size);
  Debug_SplitPackets(stream, RunOne, nullptr);
  // And each input once more as a single packet, whatever its framing says.
  RunOne(data, size, nullptr);
  Debug_ResetLink();
  return 0;
}
