// Attacks the whole built-in library with boundary arguments. The runner
// starts headless in this process on a small game (one room, one instance of
// one object, one sprite), its save area, cache and temporary folders in a
// private scratch folder. Inputs are runs of calls read by the shared call
// harness (support/builtin_call_harness.h): a pick of any built-in, at most 6
// arguments, each a hostile number, string, array or struct of the table
// below or one of the input's own latest results. Crashes, sanitizer reports
// and hangs are the faults this looks for.
//
// The world carries over from one input to the next, so a finding may need
// the inputs before it: run the artifact first, then replay the run's corpus
// with -runs. VDK_FUZZ_TRACE=1 prints each call before it runs;
// VDK_FUZZ_LIST=1 prints the table.
// VDK_FUZZ_ONLY=layer_,room_ narrows the table the index picks from to the
// built-ins whose names start with one of the comma-separated prefixes, so a
// run can dwell on one family.
//
// Built-ins that would leave the process or act on the machine are replaced
// by a routine that raises an error (every path that reaches a built-in —
// script_execute, method values, callbacks — then meets the same refusal);
// kDenied says why for each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "support/attack_game.h"
#include "support/builtin_call_harness.h"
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

// The game runs headless, where the collector never runs on its own: without
// a collection now and then, every array, struct and method an input drops
// stays allocated and the process grows for as long as the run lasts. A full
// collection every few inputs keeps the garbage bounded at a small cost.
constexpr int kInputsPerCollection = 16;
constexpr int kSlots = 8;       // results of an input kept for its later calls
constexpr int kMaxCalls = 48;   // calls per input
constexpr int kMaxArgs = 6;

callharness::Harness g_harness(kSlots, kMaxCalls, kMaxArgs);

// Every built-in, or those whose names start with one of VDK_FUZZ_ONLY's
// prefixes.
std::vector<int32_t> BuildTable() {
  std::vector<std::string> prefixes;
  if (const char* only = std::getenv("VDK_FUZZ_ONLY")) {
    std::string list = only;
    for (size_t start = 0; start <= list.size();) {
      const size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) prefixes.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  std::vector<int32_t> table;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const char* name = g_BuiltinFunctions[i].name;
    const bool picked = prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                          return std::strncmp(name, p.c_str(), p.size()) == 0;
                        });
    if (picked) table.push_back(i);
  }
  if (table.empty()) {
    std::fprintf(stderr, "builtin fuzz: VDK_FUZZ_ONLY picks no built-in\n");
    std::abort();
  }
  return table;
}
void AddFixedValues() {
  using namespace callharness;
  std::vector<RValue> fixed;
  for (double d : {0.0, -1.0, 1.0, 2.0, 3.0, 16.0, 0.5, -0.0, -100.0, 1e9, 1e300, -2147483648.0, 2147483648.0,
                   9007199254740993.0, 100001.0, 4294967296.0}) {
    fixed.push_back(Real(d));
  }
  fixed.push_back(Real(__builtin_nan("")));
  fixed.push_back(Real(__builtin_inf()));
  fixed.push_back(Real(-__builtin_inf()));
  RValue i64{};
  RValue_FromInt64(&i64, (int64_t(1) << 53) + 1);
  fixed.push_back(i64);
  RValue i32{};
  RValue_FromInt32(&i32, 5);
  fixed.push_back(i32);
  RValue b{};
  RValue_FromBool(&b, true);
  fixed.push_back(b);
  fixed.push_back(Undefined());
  RValue null{};
  null.kind = kValuePtr;
  fixed.push_back(null);
  for (const std::string& s : {std::string(), std::string(70000, 'a'), std::string("\xff\xfe\xc0\x80 \xed\xa0\x80"),
                               std::string("abc"), std::string("12"), std::string("%s%n%x%99999999d"),
                               std::string("../../../../etc/passwd"), std::string("a,b,,c\t\n\r"),
                               std::string("{\"a\":[1,{\"b\":null}]}"), std::string("x.png")}) {
    fixed.push_back(Text(s));
  }
  fixed.push_back(Reals({}));
  fixed.push_back(Reals({1, 2, 3}));
  RValue nested = Reals({0, 0});
  RValue inner = Reals({1, 2});
  Array_SetElement(&nested, &inner, nullptr, 0);
  RValue_Free(&inner);
  RValue innerEmpty = Reals({});
  Array_SetElement(&nested, &innerEmpty, nullptr, 1);
  RValue_Free(&innerEmpty);
  fixed.push_back(nested);
  RValue empty{};
  RValue_NewStruct(&empty);
  fixed.push_back(empty);
  RValue fields{};
  RValue_NewStruct(&fields);
  fields.obj->AddReal("a", 1.0);
  fields.obj->AddString("b", "x");
  fixed.push_back(fields);
  fixed.push_back(Ref(kRefInstance, kOneInstanceId));
  fixed.push_back(Ref(kRefDsList, 0));
  fixed.push_back(Ref(kRefSprite, 0));
  fixed.push_back(Ref(kRefDsMap, -1));
  for (const RValue& value : fixed) g_harness.Add(value);
}

bool Start() {
  char folder[] = "/tmp/vdk_builtin_fuzz_XXXXXX";
  attackgame::Start(folder, "vdk_builtin_attack");
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    if (IsDenied(g_BuiltinFunctions[i].name)) g_BuiltinFunctions[i].routine = DeniedRoutine;
  }
  GC_SetHeadless(false);  // lets GC_Collect run; automatic collection stays off
  g_harness.Begin(BuildTable());
  AddFixedValues();
  g_harness.ListWhenAsked();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  g_harness.Run(data, size);
  static int inputs = 0;
  if (++inputs % kInputsPerCollection == 0) GC_Collect();
  return 0;
}
