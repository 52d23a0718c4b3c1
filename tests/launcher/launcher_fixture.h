// A launcher under test: the launcher's compiled module bound against a
// built-in table in which every function the launcher calls is a recorder
// (its call goes into one list as "name(arg, arg)"; its answer comes from a
// handler the test sets, else undefined), built-in variables (working folder,
// async_load, mouse position, view camera) read from the fixture, fake ds maps
// for async_load and the decoded status answer, and a text-kit backend that
// records into the same list. One launcher instance runs the events.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/game_state.h"
#include "core/builtin_variables.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_variables.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "launcher/compiled_support.h"
#include "launcher/launcher_module.h"
#include "launcher/textkit/textkit.h"
#include "recording_backend.h"
#include "runner/error_report.h"
#include "support/capture_console.h"

namespace launchertest {

using Args = std::vector<Val>;
using Handler = std::function<Val(const Args&)>;

struct World {
  std::vector<std::string> calls;
  std::map<std::string, Handler> answers;
  std::map<int, std::map<std::string, Val>> maps;  // fake ds maps by index
  std::vector<std::string> raised;
  double mouseX = 0, mouseY = 0;
  double asyncMap = -1;
  std::string workingDirectory = "/demo";
};
inline World* g_world = nullptr;

inline std::string ArgText(const Val& v) {
  if (v.IsString()) return "\"" + v.Text() + "\"";
  return v.Text();
}

// Every recorded built-in runs here; the running entry names it.
inline void Recorder(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const std::string name = g_pCurrentBuiltin != nullptr ? g_pCurrentBuiltin->name : "?";
  Args values;
  std::string line = name + "(";
  for (int32_t i = 0; i < argc; ++i) {
    values.push_back(Val::Copy(args[i]));
    line += (i ? ", " : "") + ArgText(values.back());
  }
  g_world->calls.push_back(line + ")");
  const auto handler = g_world->answers.find(name);
  if (handler != g_world->answers.end()) RValue_Assign(&result, handler->second(values).raw());
}

inline void ObserveError(const char* text) {
  if (g_world != nullptr) g_world->raised.emplace_back(text);
}

inline bool GetWorkingDirectory(CInstance*, int32_t, RValue* out) {
  RValue_CreateString(out, g_world->workingDirectory.c_str());
  return true;
}
inline bool GetAsyncLoad(CInstance*, int32_t, RValue* out) {
  RValue_FromReal(out, g_world->asyncMap);
  return true;
}
inline bool GetMouseX(CInstance*, int32_t, RValue* out) {
  RValue_FromReal(out, g_world->mouseX);
  return true;
}
inline bool GetMouseY(CInstance*, int32_t, RValue* out) {
  RValue_FromReal(out, g_world->mouseY);
  return true;
}
inline bool GetViewCamera(CInstance*, int32_t, RValue* out) {
  RValue_FromReal(out, 0);
  return true;
}

// The kit's draws go into the same call list.
class SharedRecordingBackend : public RecordingTextBackend {
 public:
  void DrawGlyph(int32_t font, uint32_t cp, float x, float y, float xs, float ys, float angle, uint32_t colour,
                 float alpha) override {
    RecordingTextBackend::DrawGlyph(font, cp, x, y, xs, ys, angle, colour, alpha);
    g_world->calls.push_back(calls.back());
  }
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &release_;
    g_pDebugConsole = &debug_;
    Error_SetObserver(ObserveError);

    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    GC_InitRoots(QZObjectBase::Alloc(64, kValueUnset, kObjKindEngineStruct));  // room for globals
    GC_SetAllocGeneration(0);
    Instance_Init();
    Variable_BuiltIn_Init();
    RunnerState_Reset();
    GlobalVariables_Reset();
    ErrorReport_Reset();
    Replace("working_directory", GetWorkingDirectory);
    Replace("async_load", GetAsyncLoad);
    Replace("mouse_x", GetMouseX);
    Replace("mouse_y", GetMouseY);
    Replace("view_camera", GetViewCamera);

    Function_FreeTable();
    for (CompiledPatchRef* const* ref = g_LauncherModule.patchRefs; *ref != nullptr; ++ref) {
      if (std::string((*ref)->name) != "brisk_launch_raw") Function_Add((*ref)->name, Recorder, -1, 0);
    }
    // The extension function is a built-in here: it is called through the same id.
    Function_Add("brisk_launch_raw", Recorder, 4, 0);
    Variable_SetBytecodeVersion(17);

    Launcher_ResetEndpoints();
    Launcher_RegisterModule();
    ASSERT_TRUE(CompiledModule_Init(&desc_));
    ASSERT_TRUE(CompiledModule_Bind(&desc_));

    TextKit_Reset();
    TextKit_SetBackend(&backend_);
    TextKit_Start();

    DefaultAnswers();
    self_ = new CInstance(0, 0, 100001, 0, false);
  }

  void TearDown() override {
    TextKit_Reset();
    TextKit_SetBackend(nullptr);
    Instance_DeleteAll();
    CompiledModule_Forget();
    Launcher_UnregisterModule();
    Function_FreeTable();
    GlobalVariables_Reset();
    RunnerState_Reset();
    Variable_BuiltIn_Clear();
    GC_Shutdown();
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
    g_world = nullptr;
  }

  static void Replace(const char* name, BuiltinGetter getter) {
    const int32_t index = Variable_BuiltIn_Find(name);
    ASSERT_GE(index, 0) << name;
    g_BuiltinVariables[index].getter = getter;
  }

  void Answer(const std::string& name, Val value) {
    world_.answers[name] = [value](const Args&) { return value; };
  }
  void Answer(const std::string& name, Handler handler) { world_.answers[name] = std::move(handler); }

  // The answers of a quiet 800 x 500 window with nothing pressed.
  void DefaultAnswers() {
    int nextRequest = 1;
    Answer("http_get", [nextRequest](const Args&) mutable { return Val(nextRequest++); });
    Answer("http_get_file", Val(4));
    Answer("file_exists", Val(false));
    Answer("ds_map_create", Val(20));
    Answer("network_create_socket", Val(0));
    Answer("buffer_create", Val(3));
    Answer("window_get_width", Val(800));
    Answer("window_get_height", Val(500));
    Answer("window_get_x", Val(200));
    Answer("window_get_y", Val(100));
    Answer("window_mouse_get_x", Val(0));
    Answer("window_mouse_get_y", Val(0));
    Answer("camera_get_view_x", Val(0));
    Answer("camera_get_view_y", Val(0));
    Answer("mouse_check_button_pressed", Val(false));
    Answer("mouse_check_button_released", Val(false));
    Answer("mouse_wheel_up", Val(false));
    Answer("mouse_wheel_down", Val(false));
    Answer("floor", [](const Args& a) { return Val(std::floor(a[0].Real())); });
    Answer("string_width", [](const Args& a) { return Val(8.0 * a[0].Text().size()); });
    Answer("merge_colour", Val(1234));
    Answer("draw_get_font", Val(0));
    Answer("font_exists", Val(true));
    Answer("font_get_name", Val("fnt_main"));
    Answer("draw_get_halign", Val(0));
    Answer("draw_get_valign", Val(0));
    Answer("draw_get_colour", Val(16777215));
    Answer("draw_get_alpha", Val(1));
    Answer("surface_exists", Val(false));
    Answer("surface_create", Val(5));
    Answer("brisk_launch_raw", Val(1));
    Answer("json_encode", Val("{\"type\":0.0}"));
    Answer("buffer_tell", Val(12));
    Answer("ds_map_find_value", [](const Args& a) {
      const auto map = g_world->maps.find(static_cast<int>(a[0].Real()));
      if (map == g_world->maps.end()) return Val();
      const auto value = map->second.find(a[1].Text());
      return value == map->second.end() ? Val() : value->second;
    });
    Answer("ds_map_exists", [](const Args& a) {
      const auto map = g_world->maps.find(static_cast<int>(a[0].Real()));
      return Val(map != g_world->maps.end() && map->second.count(a[1].Text()) > 0);
    });
  }

  // Runs an event and gives the calls it made.
  std::vector<std::string> Run(void (*event)(CInstance*, CInstance*)) {
    world_.calls.clear();
    event(self_, self_);
    return world_.calls;
  }

  // Delivers an async event with async_load holding these entries.
  std::vector<std::string> Deliver(void (*event)(CInstance*, CInstance*), std::map<std::string, Val> entries) {
    world_.maps[7] = std::move(entries);
    world_.asyncMap = 7;
    return Run(event);
  }

  Val Get(const CompiledVarRef& ref) { return Self_Get(self_, ref); }
  void Set(const CompiledVarRef& ref, Val value) { Self_Set(self_, ref, value); }

  World world_;
  SharedRecordingBackend backend_;
  CompiledModuleDesc desc_{};
  CInstance* self_ = nullptr;
  CaptureConsole release_, debug_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
};

// Calls that start with the prefix, in order.
inline std::vector<std::string> Matching(const std::vector<std::string>& calls, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  }
  return out;
}

// The texts drawn in their own colour: the last of each outline's nine draws.
inline std::vector<std::string> Texts(const std::vector<std::string>& calls) {
  // Outline groups are nine draws long and come back to back.
  std::vector<std::string> last;
  size_t run = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind("draw_text_color(", 0) == 0) {
      ++run;
      if (run % 9 == 0) last.push_back(calls[i]);
    } else {
      run = 0;
    }
  }
  return last;
}

}  // namespace launchertest
