// Shared set-up of the UI layer tests: a collector world with a global
// struct (measure functions are called with it), the flexpanel_* built-ins
// registered, captured consoles and raised errors, a current room, and the
// node registry, UI layers and sprites emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "uilayers/flex_registry.h"
#include "uilayers/flexpanel_builtins.h"
#include "uilayers/ui_layer.h"
#include "uilayers/uilr_chunk.h"

namespace uitest {

inline void EnsureWorld() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  ObjectRuntime_Install();
  Method_InstallHooks();
  GC_SetHeadless(false);
  GC_SetEnabled(true);
  GC_SetAllocGeneration(kGCOldestGeneration);
  QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
  GC_InitRoots(global);
  GC_SetAllocGeneration(0);
}

inline std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}

class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureWorld();
    saved_[0] = g_pReleaseConsole;
    saved_[1] = g_pDebugConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    Raised().clear();
    Layer_InitPools();
    Layer_ResetDynamicIds();
    Room_Table().current = &room;
    room.width = 640;
    room.height = 480;
    Function_FreeTable();
    FlexPanel_RegisterBuiltins();
  }
  void TearDown() override {
    vd::uilayer::UILayer_DestroyAll();
    FlexPanel_Shutdown();
    UILayer_ForgetChunk();
    room.Clear();
    Room_Table().current = nullptr;
    Sprite_FreeAll();
    Function_FreeTable();
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_pReleaseConsole = saved_[0];
    g_pDebugConsole = saved_[1];
  }

  // Calls a registered built-in as a script would.
  static RValue Call(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    if (id < 0) return result;
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    g_pCurrentBuiltin = saved;
    return result;
  }
  static RValue Node(int32_t index) { return testvalues::Ref(kRefFlexPanel, index); }
  static RValue Node(const flex::Node* n) { return Node(FlexNode_GetIndex(n)); }
  // The index a handle result names (-1 when it is not a flexpanel handle).
  static int32_t Index(const RValue& v) {
    if (RValue_GetKind(&v) != kValueRef || static_cast<int32_t>(v.i64 >> 32) != kRefFlexPanel) return -1;
    return static_cast<int32_t>(v.i64);
  }
  static const RValue* Member(const RValue& s, const char* key) {
    if (RValue_GetKind(&s) != kValueStruct || s.obj == nullptr) return nullptr;
    const RValue* m = s.obj->FindMember(key);
    return m != nullptr && RValue_GetKind(m) != kValueUnset ? m : nullptr;
  }
  static double Real(const RValue& s, const char* key) {
    const RValue* m = Member(s, key);
    return m != nullptr ? m->real : -12345.0;
  }
  static std::string Text(const RValue& s, const char* key) {
    const RValue* m = Member(s, key);
    return m != nullptr && RValue_GetKind(m) == kValueString ? RValue_GetStringOrEmpty(m) : "<none>";
  }
  // A sprite of w x h with its origin at (ox, oy).
  static int32_t MakeSprite(int32_t w, int32_t h, int32_t ox = 0, int32_t oy = 0) {
    const int32_t i = Sprite_CreateNew("spr_test");
    CSprite* s = Sprite_Get(i);
    s->m_width = w;
    s->m_height = h;
    s->m_xorigin = ox;
    s->m_yorigin = oy;
    return i;
  }

  CRoom room;
  CaptureConsole release, debug;

 private:
  tagIConsole* saved_[2] = {};
};

}  // namespace uitest
