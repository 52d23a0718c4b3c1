// The platform built-in table: the registration order against the golden list,
// the fixed answers of the rows this platform lacks, and the small own rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "input/device_builtins.h"
#include "input/platform_builtins.h"
#include "runner/error_report.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "support/build_paths.h"

namespace {
using namespace testvalues;

// Searches the platform table first and the Win8 table second, so a name present in both resolves
// to its platform row. The names are compared by content, and the pointer returned points into the
// table itself; an unknown name gives null.
const PlatformRow* FindRow(const char* name) {
  for (int32_t i = 0; i < Platform_RowCount(); ++i) {
    if (std::string(Platform_Rows()[i].name) == name) return &Platform_Rows()[i];
  }
  for (int32_t i = 0; i < Win8_RowCount(); ++i) {
    if (std::string(Win8_Rows()[i].name) == name) return &Win8_Rows()[i];
  }
  return nullptr;
}

// Runs one row's routine directly, without going through the function table. The arguments are
// released here after the call, so a test passes fresh values and must not free them. The result
// belongs to the test, which frees it when it is a string.
RValue Call(const char* name, std::vector<RValue> args) {
  const PlatformRow* row = FindRow(name);
  // A missing row is recorded as a failure and the call is skipped; ASSERT_NE can't be used in a
  // function that returns a value.
  EXPECT_NE(row, nullptr) << name;
  RValue result = Num(12345.0);  // the caller's initial result
  if (row != nullptr) row->routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  for (RValue& a : args) RValue_Free(&a);
  return result;
}

// A golden file that can't be opened yields an empty list, which the size check in
// RegisterAndCompare turns into a failure.
std::vector<std::string> GoldenLines() {
  std::ifstream in(std::string(ENGINE_SOURCE_DIR) + "/tests/input/platform_rows.golden");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Registers both tables into an empty function table and compares the names
// and counts with the golden list; exits 0 when they agree.
[[noreturn]] void RegisterAndCompare() {
  // The comparison reads the table from index 0, so nothing may be registered ahead of the
  // platform rows.
  Function_FreeTable();
  Platform_RegisterBuiltins();
  // Must be read between the two registrations: it is the index where the Win8 rows begin.
  const int32_t platformEnd = g_BuiltinFunctionCount;
  Win8_RegisterBuiltins();
  std::vector<std::string> got;
  for (int32_t i = 0; i < 538; ++i) {
    got.push_back(std::string(g_BuiltinFunctions[i].name) + " " + std::to_string(g_BuiltinFunctions[i].argumentCount));
  }
  got.push_back("--- win8");
  for (int32_t i = platformEnd; i < g_BuiltinFunctionCount; ++i) {
    got.push_back(std::string(g_BuiltinFunctions[i].name) + " " + std::to_string(g_BuiltinFunctions[i].argumentCount));
  }
  const std::vector<std::string> want = GoldenLines();
  int bad = 0;
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "<none>", w = i < want.size() ? want[i] : "<none>";
    // The count rises only on a mismatch, and goes on rising after the fifth, when printing stops.
    if (g != w && bad++ < 5) std::fprintf(stderr, "row %zu: got '%s' want '%s'\n", i, g.c_str(), w.c_str());
  }
  // The internal operator built-ins come right after the 538 rows.
  if (platformEnd <= 538) std::fprintf(stderr, "no internal built-ins after the platform rows\n");
  // The golden list holds 538 platform rows, one separator and 54 Win8 rows, 593 lines in all. The
  // fixed size catches a table and a golden file that shrank together.
  std::_Exit(bad == 0 && platformEnd > 538 && want.size() == 538 + 1 + 54 ? 0 : 1);
}

TEST(PlatformBuiltinsTest, RegistrationFollowsTheGoldenList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The registration runs in a child process, so the emptied and refilled function table never
  // reaches the other tests.
  EXPECT_EXIT(RegisterAndCompare(), ::testing::ExitedWithCode(0), "");
}

class PlatformRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = g_pReleaseConsole;
    g_pReleaseConsole = &console;
  }
  void TearDown() override {
    // The console is a member of the fixture, so the global pointer has to let go of it before the
    // fixture is destroyed.
    g_pReleaseConsole = m_saved;
    Platform_SetHooks(PlatformHooks{});
  }
  CaptureConsole console;

 private:
  tagIConsole* m_saved = nullptr;
};

TEST_F(PlatformRowsTest, StubsAnswerTheirFixedValueWhateverTheArguments) {
  struct Case {
    const char* name;
    double answer;
    const char* logged;  // null: nothing
  };
  const Case cases[] = {
      {"switch_get_operation_mode", -1, nullptr}, {"xboxlive_fire_event", -1, nullptr},
      {"achievement_available", 0, nullptr},      {"analytics_event_ext", 0, nullptr},
      {"win8_search_enable", 0, "Windows8 functionality not supported\n"},
      {"uwp_appbar_enable", 0, "Windows UWP functionality not supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int call = 0; call < 2; ++call) {
      console.lines.clear();
      // The first pass gives no arguments, the second a string, a number and a pointer; the answer
      // and the log must be the same for both.
      RValue r = Call(c.name, call == 0 ? std::vector<RValue>{} : std::vector<RValue>{Str("x"), Num(3), Ptr(0)});
      EXPECT_EQ(RValue_GetKind(&r), kValueNumber);
      EXPECT_EQ(r.real, c.answer);
      if (c.logged != nullptr) EXPECT_EQ(console.lines, std::vector<std::string>{c.logged});
      else EXPECT_TRUE(console.lines.empty());
    }
  }
}

TEST_F(PlatformRowsTest, SharedRoutinesServeBothNames) {
  EXPECT_EQ(FindRow("display_set_gui_maximize")->routine, FindRow("display_set_gui_maximise")->routine);
  EXPECT_EQ(FindRow("Pellam_IsKeypadOpen")->routine, FindRow("device_is_keypad_open")->routine);
}

TEST_F(PlatformRowsTest, SmallOwnRows) {
  RValue r = Call("code_is_compiled", {});
  EXPECT_EQ(r.real, 1.0);
  r = Call("url_get_domain", {Num(1)});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "localhost");
  RValue_Free(&r);
  r = Call("extension_stubfunc_string", {});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "");
  RValue_Free(&r);
  r = Call("os_check_permission", {Str("camera")});
  EXPECT_EQ(r.real, 0.0);
  r = Call("os_powersave_enable", {Num(1)});
  EXPECT_EQ(r.real, 12345.0);  // the caller's result stands
  r = Call("device_get_tilt_z", {});
  EXPECT_EQ(r.real, 0.0);
}

TEST_F(PlatformRowsTest, ReleaseModeSwitchesDebugChecksUnlessLiveWallpaper) {
  // Static, so that the lambda can reach it without a capture; the clear below lets the test run
  // repeatedly in one process.
  static std::vector<bool> switched;
  switched.clear();
  PlatformHooks hooks;
  hooks.setDebugChecks = [](bool on) { switched.push_back(on); };
  Platform_SetHooks(hooks);
  Call("vdk_release_mode", {Num(0)});
  Call("vdk_release_mode", {Num(1)});
  hooks.isLiveWallpaper = [] { return true; };
  Platform_SetHooks(hooks);
  Call("vdk_release_mode", {Num(0)});
  // The argument is inverted: 0 switches the checks on, 1 switches them off. The third call, made
  // as a live wallpaper, would have added another true.
  EXPECT_EQ(switched, (std::vector<bool>{true, false}));
}

TEST_F(PlatformRowsTest, VirtualKeysWithoutATableAreFullAndEveryHandleIsIllegal) {
  RValue r = Call("virtual_key_add", {Num(0), Num(0), Num(10), Num(10), Num(65)});
  EXPECT_EQ(r.real, -1.0);
  static std::vector<std::string> raised;
  raised.clear();
  Error_SetObserver([](const char* text) { raised.emplace_back(text); });
  Call("virtual_key_show", {Num(1)});
  Call("virtual_key_hide", {Num(0)});
  Call("virtual_key_hide", {Num(-2147483648.0)});  // the lowest handle has no index below it
  // Far beyond the int32_t range, where a plain cast from double is undefined in C++.
  Call("virtual_key_delete", {Num(1e300)});
  // Observer and report are reset before the assertions, because a failing ASSERT_EQ leaves the
  // test at once.
  Error_SetObserver(nullptr);
  ErrorReport_Reset();
  ASSERT_EQ(raised.size(), 4u);
  EXPECT_NE(raised[0].find("Illegal virtual key handle"), std::string::npos);
}

}  // namespace
