// A collector world for the core library's tests of built-ins that make and
// walk structs, arrays and method values: a fresh collector with a global
// struct, the object runtime and the method layer installed, the built-in
// variable table built, and the consoles captured. Every object a test makes
// dies with the collector's shutdown in TearDown.
#pragma once

#include <gtest/gtest.h>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/value_text.h"
#include "core/variable_names.h"
#include "runner/error_report.h"
#include "support/capture_console.h"

class ObjectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &release;
    g_pDebugConsole = &debug;
    savedObjectHooks_ = Object_GetRuntimeHooks();
    savedCallable_ = g_MethodIsCallableHook;
    savedFromIndex_ = g_MethodFromIndexHook;
    savedStructText_ = g_StructToStringHook;

    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    Variable_BuiltIn_Init();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Install();
    Method_InstallHooks();
    Function_FreeTable();
  }

  void TearDown() override {
    Function_FreeTable();
    Method_ForgetPrototype();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMethodCallHook(nullptr);
    GC_SetShutdownHook(nullptr);
    Method_SetThrowPendingHook(nullptr);
    g_StructToStringHook = savedStructText_;
    g_MethodIsCallableHook = savedCallable_;
    g_MethodFromIndexHook = savedFromIndex_;
    Object_SetRuntimeHooks(savedObjectHooks_);
    Variable_BuiltIn_Clear();
    ErrorReport_Reset();
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // A new plain script struct, kept alive as a root.
  QZObjectBase* NewStruct() {
    RValue v{};
    RValue_NewStruct(&v);
    Struct_InitGeneric(&v);
    GC_AddRoot(v.obj);
    return v.obj;
  }
  static RValue ObjValue(QZObjectBase* object) {
    RValue v{};
    v.kind = kValueStruct;
    v.obj = object;
    return v;
  }
  // The member's value (a borrowed cell), or null.
  static const RValue* Member(QZObjectBase* object, const char* name) {
    const int32_t slot = Variable_FindSlot(kMemberScopeKind, name);
    return slot >= 0 ? object->FindSlot(slot) : nullptr;
  }
  static void SetMember(QZObjectBase* object, const char* name, const RValue& value) {
    object->AddRValue(name, &value);
  }

  QZObjectBase* global = nullptr;
  CaptureConsole release;
  CaptureConsole debug;

 private:
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  ObjectRuntimeHooks savedObjectHooks_{};
  MethodIsCallableHook savedCallable_ = nullptr;
  MethodFromIndexHook savedFromIndex_ = nullptr;
  StructToStringHook savedStructText_ = nullptr;
};
