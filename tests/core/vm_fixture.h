// The interpreter tests' fixture: the tools' runtime started once, a program
// assembled and loaded per test, and what a run showed: the debug console
// lines, the errors raised and the VM errors that would have ended the game.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "core/call.h"
#include "core/code.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/script.h"
#include "core/interpreter.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"
#include "core/value_text.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "vmasm/vm_runtime.h"

namespace vmtest {

inline std::vector<std::string>& VmErrors() {
  static std::vector<std::string> errors;
  return errors;
}
inline void RecordFatal(const char* message) { VmErrors().emplace_back(message); }

// "kind:text" of a value, e.g. "number:3.50", "int32:3", "string:ab".
inline std::string Show(const RValue& value) {
  TextBuilder text;
  RValue_AppendText(&value, &text);
  return std::string(RValue_KindName(&value)) + ":" + text.Text();
}

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VmRuntime_Reinstall();
    m_savedDebug = g_pDebugConsole;
    m_savedRelease = g_pReleaseConsole;
    // show_debug_message prints on the release console; the debug console
    // carries the runtime's own diagnostics.
    g_pDebugConsole = &diagnostics;
    g_pReleaseConsole = &debug;
    VM_SetFatalHook(RecordFatal);
    VmErrors().clear();
    ObjectRuntime_ResetExceptionState();
    Error_SetSuppressed(false);
    Error_SetPending(false);
  }
  void TearDown() override {
    RValue_Free(&result);
    result = testvalues::Undef();
    // Leave no objects behind for the tests that count the collector's table.
    Script_Init();
    Code_Shutdown();
    Call_Shutdown();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    // Released structs wait in the recycle lists with their kept maps; tests
    // that make objects afterwards expect fresh ones.
    QZObjectBase_FreeRecycleLists();
    g_pDebugConsole = m_savedDebug;
    g_pReleaseConsole = m_savedRelease;
    VM_SetFatalHook(nullptr);
  }

  // Assembles and loads a program; fails the test when it does not load.
  void Load(const std::string& source) {
    std::string error;
    ASSERT_TRUE(VmRuntime_LoadSource(source, &error)) << error;
    debug.lines.clear();
  }

  // Runs a script; raised texts land in `raised`.
  bool Run(const char* name, std::vector<RValue> args = {}, CInstance* self = nullptr) {
    testvalues::RaisedCapture capture;
    RValue_Free(&result);
    result = testvalues::Undef();
    const bool ok = VmRuntime_Call(name, &result, args, self);
    raised = capture.messages;
    return ok;
  }

  std::string Result() const { return Show(result); }
  const std::vector<std::string>& Errors() const { return VmErrors(); }
  std::string FirstError() const { return VmErrors().empty() ? std::string() : VmErrors().front(); }

  RValue result = testvalues::Undef();
  std::vector<std::string> raised;
  CaptureConsole debug;        // what the scripts printed (the release console)
  CaptureConsole diagnostics;  // the debug console

 private:
  tagIConsole* m_savedDebug = nullptr;
  tagIConsole* m_savedRelease = nullptr;
};

}  // namespace vmtest
