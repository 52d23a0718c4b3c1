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
#include "core/vm_world.h"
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
    VmWorld_TearDown();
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


// What one run showed, for holding the decoded loop against the handlers (the
// debugger's loop, which runs every instruction through its handler).
struct LoopOutcome {
  std::string result;
  std::vector<std::string> errors;
  std::vector<std::string> raised;
  std::vector<std::string> printed;
  uint32_t branches = 0;
  int pumps = 0;

  bool operator==(const LoopOutcome&) const = default;
};

inline std::string Describe(const LoopOutcome& o) {
  std::string text = "result " + o.result + ", branches " + std::to_string(o.branches) + ", pumps " +
                     std::to_string(o.pumps);
  for (const auto& e : o.errors) text += "\n  error: " + e;
  for (const auto& r : o.raised) text += "\n  raised: " + r;
  for (const auto& p : o.printed) text += "\n  printed: " + p;
  return text;
}

// Runs scripts in either loop and compares them.
class BothLoopsTest : public VmTest {
 protected:
  void TearDown() override {
    VM_SetDebuggerHooks(VMDebuggerHooks{});
    VM_SetMessagePump(nullptr);
    VmTest::TearDown();
  }

  LoopOutcome RunIn(bool debugger, const char* script, const std::vector<RValue>& args,
                    uint32_t branchCount = 4090) {
    VMDebuggerHooks hooks;
    if (debugger) hooks.serverExists = [] { return true; };
    VM_SetDebuggerHooks(hooks);
    pumps = 0;
    VM_SetMessagePump([] { ++pumps; });
    // Close to a drain, so that the runs cross one.
    VM_SetBranchCount(branchCount);
    VmErrors().clear();
    debug.lines.clear();
    Error_SetPending(false);
    Run(script, args, runSelf);
    LoopOutcome o;
    o.result = Result();
    o.errors = Errors();
    o.raised = raised;
    // The error report is shown once (it is not part of what a loop decides).
    for (const std::string& line : debug.lines) {
      if (line.rfind("ERROR!!!", 0) != 0) o.printed.push_back(line);
    }
    o.branches = VM_BranchCount();
    o.pumps = pumps;
    return o;
  }

  // The script with every pair of the values as its two arguments, through
  // both loops: each run must show the same.
  void ExpectSameForEveryPair(const char* script, const std::vector<RValue>& values) {
    for (const RValue& a : values) {
      for (const RValue& b : values) {
        const LoopOutcome reference = RunIn(true, script, {a, b});
        const LoopOutcome plain = RunIn(false, script, {a, b});
        EXPECT_TRUE(plain == reference) << script << "(" << Show(a) << ", " << Show(b) << ")\nplain:    "
                                        << Describe(plain) << "\nhandlers: " << Describe(reference);
      }
    }
  }

  // What RunIn runs the scripts as (self; null: none).
  CInstance* runSelf = nullptr;
  // Message pumps seen by the current run.
  static inline int pumps = 0;
};

}  // namespace vmtest
