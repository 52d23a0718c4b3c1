// Attacks the built-in library with boundary arguments. The runner starts
// headless in this process on a small game (one room, one instance of one
// object, one sprite), its save area, cache and temporary folders in a private
// scratch folder. Each input is read as a sequence of calls:
//
//   [index low][index high][argument count] then one byte per argument
//
// The index picks a built-in (modulo the table), the count is taken modulo 7,
// and each argument byte picks a hostile value: a fixed table of numbers,
// strings, arrays and structs, or one of the last results of this input's
// own calls (so a list made by one call is used, destroyed and used again by
// the next ones). Built-ins run as scripts call them: self and other are the
// game's instance, the current built-in set around the call, and a script try
// block open so that a run-time error comes back as the script's exception and
// ends only that call. Crashes, sanitizer reports and hangs are the faults
// this looks for. A single allocation above 600 MB fails (the sanitizer's
// allocator returns null, see __asan_default_options below), so a built-in
// asked for a billion elements meets the memory manager's documented failure
// path instead of the machine's limits; one that allocates through a throwing
// `new` past that size is reported, as it would end the program.
//
// The world carries over from one input to the next (results are released,
// objects made stay), so a finding may need the inputs before it: run the
// artifact first, then replay the run's corpus with -runs. VDK_FUZZ_TRACE=1
// prints each call before it runs; VDK_FUZZ_LIST=1 prints the table.
// VDK_FUZZ_ONLY=layer_,room_ narrows the table the index picks from to the
// built-ins whose names start with one of the comma-separated prefixes, so a
// run can dwell on one family.
//
// Built-ins that would leave the process or act on the machine are replaced
// by a routine that raises an error (every path that reaches a built-in —
// script_execute, method values, callbacks — then meets the same refusal);
// kDenied says why for each.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/thread_check.h"
#include "core/array.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "objects/instance_life.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "runner/command_line.h"
#include "runner/error_report.h"
#include "runner/header_chunk.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "support/attack_game.h"
#include "support/one_instance_game.h"

namespace {

struct Denied {
  const char* name;
  const char* why;
};

// Each entry names one built-in (or, ending in '*', every built-in starting
// with the text before it).
constexpr Denied kDenied[] = {
    {"game_end", "ends the process's game and its run"},
    {"game_restart", "restarts the whole runner"},
    {"game_change", "relaunches the program on another data file"},
    {"execute_shell", "starts a program of the machine"},
    {"execute_shell_simple", "starts a program or opens a document"},
    {"url_open*", "hands a URL to the desktop"},
    {"network_*", "opens sockets, binds ports, connects and resolves names"},
    {"http_*", "connects to hosts"},
    {"rollback_*", "starts network sessions"},
    {"wallpaper_*", "talks to the wallpaper link over the network"},
    {"external_define", "loads a shared library named by the script"},
    {"external_call", "calls into a loaded library"},
    {"external_free", "unloads a library"},
    {"show_message", "modal dialog"},
    {"show_question", "modal dialog"},
    {"show_error", "modal dialog; an abort ends the game"},
    {"show_info", "modal dialog"},
    {"get_string", "modal dialog"},
    {"get_integer", "modal dialog"},
    {"get_open_filename*", "modal file dialog"},
    {"get_save_filename*", "modal file dialog"},
    {"keyboard_wait", "waits for a key"},
    {"mouse_wait", "waits for a click"},
    {"io_wait", "waits for input"},
    {"sleep", "sleeps the main thread"},
    {"debug_event", "its commands dump memory to files and stop the process"},
};

void DeniedRoutine(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_MakeUnset(&result);
  result.kind = kValueUndefined;
  Error_Raise("denied by the attack harness");
}

bool IsDenied(const char* name) {
  for (const Denied& d : kDenied) {
    const size_t n = std::strlen(d.name);
    if (d.name[n - 1] == '*' ? std::strncmp(name, d.name, n - 1) == 0 : std::strcmp(name, d.name) == 0) return true;
  }
  return false;
}

constexpr int kSlots = 8;       // results of this input kept for later calls
constexpr int kMaxCalls = 48;   // calls per input
constexpr int kMaxArgs = 6;

std::vector<RValue> g_fixed;
RValue g_slots[kSlots];
int g_nextSlot = 0;
QZObjectBase* g_keeper = nullptr;  // a rooted struct holding every kept value
int32_t g_selfId = kOneInstanceId;
std::string g_scratch;
bool g_trace = false;  // VDK_FUZZ_TRACE: each call is printed before it runs
std::vector<int32_t> g_table;  // the built-ins an input's index picks from

void BuildTable() {
  std::vector<std::string> prefixes;
  if (const char* only = std::getenv("VDK_FUZZ_ONLY")) {
    std::string list = only;
    for (size_t start = 0; start <= list.size();) {
      const size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) prefixes.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const char* name = g_BuiltinFunctions[i].name;
    const bool picked = prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                          return std::strncmp(name, p.c_str(), p.size()) == 0;
                        });
    if (picked) g_table.push_back(i);
  }
  if (g_table.empty()) {
    std::fprintf(stderr, "builtin fuzz: VDK_FUZZ_ONLY picks no built-in\n");
    std::abort();
  }
}

void Keep(const char* name, const RValue& value) { g_keeper->AddRValue(name, &value); }

RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}
RValue Text(const std::string& s) {
  RValue v{};
  RValue_CreateString(&v, s.c_str());
  return v;
}
RValue Reals(std::initializer_list<double> reals) {
  RValue v{};
  std::vector<double> items(reals);
  Array_SetReals(&v, int32_t(items.size()), items.data());
  return v;
}
RValue Ref(int32_t kind, int32_t index) {
  RValue v{};
  v.i64 = int64_t((uint64_t(uint32_t(kind)) << 32) | uint32_t(index));
  v.kind = kValueRef;
  return v;
}

void BuildFixedValues() {
  for (double d : {0.0, -1.0, 1.0, 2.0, 3.0, 16.0, 0.5, -0.0, -100.0, 1e9, 1e300, -2147483648.0, 2147483648.0,
                   9007199254740993.0, 100001.0, 4294967296.0}) {
    g_fixed.push_back(Real(d));
  }
  g_fixed.push_back(Real(__builtin_nan("")));
  g_fixed.push_back(Real(__builtin_inf()));
  g_fixed.push_back(Real(-__builtin_inf()));
  RValue i64{};
  RValue_FromInt64(&i64, (int64_t(1) << 53) + 1);
  g_fixed.push_back(i64);
  RValue i32{};
  RValue_FromInt32(&i32, 5);
  g_fixed.push_back(i32);
  RValue b{};
  RValue_FromBool(&b, true);
  g_fixed.push_back(b);
  RValue undefined{};
  undefined.kind = kValueUndefined;
  g_fixed.push_back(undefined);
  RValue null{};
  null.kind = kValuePtr;
  g_fixed.push_back(null);
  for (const std::string& s : {std::string(), std::string(70000, 'a'), std::string("\xff\xfe\xc0\x80 \xed\xa0\x80"),
                               std::string("abc"), std::string("12"), std::string("%s%n%x%99999999d"),
                               std::string("../../../../etc/passwd"), std::string("a,b,,c\t\n\r"),
                               std::string("{\"a\":[1,{\"b\":null}]}"), std::string("x.png")}) {
    g_fixed.push_back(Text(s));
  }
  g_fixed.push_back(Reals({}));
  g_fixed.push_back(Reals({1, 2, 3}));
  RValue nested = Reals({0, 0});
  RValue inner = Reals({1, 2});
  Array_SetElement(&nested, &inner, nullptr, 0);
  RValue_Free(&inner);
  RValue innerEmpty = Reals({});
  Array_SetElement(&nested, &innerEmpty, nullptr, 1);
  RValue_Free(&innerEmpty);
  g_fixed.push_back(nested);
  RValue empty{};
  RValue_NewStruct(&empty);
  g_fixed.push_back(empty);
  RValue fields{};
  RValue_NewStruct(&fields);
  fields.obj->AddReal("a", 1.0);
  fields.obj->AddString("b", "x");
  g_fixed.push_back(fields);
  g_fixed.push_back(Ref(kRefInstance, kOneInstanceId));
  g_fixed.push_back(Ref(kRefDsList, 0));
  g_fixed.push_back(Ref(kRefSprite, 0));
  g_fixed.push_back(Ref(kRefDsMap, -1));
  for (size_t i = 0; i < g_fixed.size(); ++i) Keep(("fixed" + std::to_string(i)).c_str(), g_fixed[i]);
}

bool Start() {
  char folder[] = "/tmp/vdk_builtin_fuzz_XXXXXX";
  g_scratch = attackgame::Start(folder, "vdk_builtin_attack");
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    if (IsDenied(g_BuiltinFunctions[i].name)) g_BuiltinFunctions[i].routine = DeniedRoutine;
  }
  RValue keeper{};
  RValue_NewStruct(&keeper);
  g_keeper = keeper.obj;
  GC_AddRoot(g_keeper);
  BuildFixedValues();
  for (RValue& slot : g_slots) slot.kind = kValueUndefined;
  g_trace = std::getenv("VDK_FUZZ_TRACE") != nullptr;
  BuildTable();
  if (std::getenv("VDK_FUZZ_LIST") != nullptr) {
    for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) std::printf("%d %s\n", i, g_BuiltinFunctions[i].name);
  }
  return true;
}

// The game's instance; a new one when an earlier call destroyed it.
CInstance* Self() {
  CInstance* self = Instance_FindById(g_selfId);
  if (self != nullptr && (self->instFlags & kInstFlagsGone) == 0) return self;
  self = Instance_CreateDepth(0, 16.0f, 16.0f, 0.0f, nullptr, nullptr);
  if (self == nullptr) std::abort();
  g_selfId = self->id;
  return self;
}

const RValue& Argument(uint8_t byte) {
  if (byte < g_fixed.size()) return g_fixed[byte];
  return g_slots[(byte - g_fixed.size()) % kSlots];
}

void ClearSlots() {
  for (int i = 0; i < kSlots; ++i) {
    RValue_Free(&g_slots[i]);
    g_slots[i].kind = kValueUndefined;
    g_keeper->AddRValue(("slot" + std::to_string(i)).c_str(), &g_slots[i]);
  }
  g_nextSlot = 0;
}

void Call(int32_t index, const uint8_t* argBytes, int32_t argc) {
  // As every call path does: the block is padded with undefined up to the
  // registered count, and argc stays what the caller gave. The block holds at
  // least kMaxArgs values: a built-in that reads more arguments than it was
  // given (a variadic one, or one registered with too small a count, called
  // through a method value) is a fault of its own kind, left out here.
  const int32_t registered = g_BuiltinFunctions[index].argumentCount;
  RValue undefined{};
  undefined.kind = kValueUndefined;
  std::vector<RValue> args(size_t(std::max({argc, registered, kMaxArgs})), undefined);
  if (g_trace) {
    std::fprintf(stderr, "call %s(", g_BuiltinFunctions[index].name);
    for (int32_t i = 0; i < argc; ++i) std::fprintf(stderr, "%s#%u", i ? ", " : "", argBytes[i]);
    std::fprintf(stderr, ")\n");
  }
  for (int32_t i = 0; i < argc; ++i) RValue_CopyConstruct(&args[i], &Argument(argBytes[i]));
  RValue result{};
  result.kind = kValueUndefined;
  CInstance* self = Self();
  BuiltinFunction* saved = g_pCurrentBuiltin;
  g_pCurrentBuiltin = &g_BuiltinFunctions[index];
  try {
    g_BuiltinFunctions[index].routine(result, self, self, argc, args.data());
  } catch (const QZVDKException&) {
    // A run-time error: the script would catch it here.
  }
  g_pCurrentBuiltin = saved;
  for (int32_t i = 0; i < argc; ++i) RValue_Free(&args[i]);
  RValue& slot = g_slots[g_nextSlot];
  RValue_Free(&slot);
  slot = result;
  g_keeper->AddRValue(("slot" + std::to_string(g_nextSlot)).c_str(), &slot);
  g_nextSlot = (g_nextSlot + 1) % kSlots;
}

}  // namespace

// Leak checks are off: the world outlives each input on purpose.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=600:detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  Error_EnterTry();
  size_t at = 0;
  for (int calls = 0; calls < kMaxCalls && at + 3 <= size; ++calls) {
    const int32_t index = g_table[(data[at] | (data[at + 1] << 8)) % g_table.size()];
    const int32_t argc = data[at + 2] % (kMaxArgs + 1);
    at += 3;
    if (at + size_t(argc) > size) break;
    Call(index, data + at, argc);
    at += size_t(argc);
  }
  ClearSlots();
  Run_ProcessPendingChanges();
  Error_LeaveTry();
  return 0;
}
