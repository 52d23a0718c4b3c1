/*
 * Calls the built-ins by name through the function table and checks their results, captured
 * console lines, queued messages and raised errors. The fixture builds a collector world, installs
 * a message hook that writes to g_queued, and then registers the built-ins. Extension and
 * external-call behaviour comes from hooks that a test fills with fakes. Hooks, options and the
 * function table are global state, so TearDown puts them back before the next test runs.
 */
#include "corelib/misc_builtins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/gc.h"
#include "core/runner_state.h"
#include "core/variable_names.h"
#include "corelib/builtin_call.h"
#include "corelib/object_world.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::ArrayOf;
using builtincall::Call;
using builtincall::Elements;
using builtincall::Text;

// Lives at namespace scope because QueueMessage is a free function with no fixture to write to.
// Entries read "category:text", so text "2a" in category 1 is stored as "1:2a".
std::vector<std::string> g_queued;
void QueueMessage(int32_t category, const char* text) {
  g_queued.push_back(std::to_string(category) + ":" + text);
}

class MiscBuiltinsTest : public ObjectWorld {
 protected:
  void SetUp() override {
    // The base must run first: it ends by freeing the function table, which would drop built-ins
    // registered earlier. It also points the consoles at the captures the tests read.
    ObjectWorld::SetUp();
    g_queued.clear();
    Misc_ResetState();
    MiscDebugHooks debugHooks;
    debugHooks.addMessage = QueueMessage;
    Misc_SetDebugHooks(debugHooks);
    Misc_RegisterBuiltins();
  }
  void TearDown() override {
    // Default-constructed hooks take out the test's functions, and the error-on-warning switch
    // that DebugEventCommands turns on goes off here. The base TearDown comes last, since it shuts
    // the collector down.
    Misc_SetDebugHooks(MiscDebugHooks{});
    Misc_SetExtensionHooks(MiscExtensionHooks{});
    Misc_SetEventHooks(MiscEventHooks{});
    Misc_ResetState();
    Error_SetOnWarning(false);
    RunnerState_Reset();
    ObjectWorld::TearDown();
  }
  // A member of a struct result, as a number.
  static double Field(const RValue& s, const char* name) {
    const RValue* cell = Member(s.obj, name);
    EXPECT_NE(cell, nullptr) << name;
    // EXPECT_NE records the failure but does not stop the test, so a missing member gives -999
    // here instead of being read through null.
    if (cell == nullptr) return -999;
    return cell->kind == kValueInt64 ? static_cast<double>(cell->i64) : cell->real;
  }
};

TEST_F(MiscBuiltinsTest, RegistersInDocumentedOrder) {
  const char* expected[] = {"event_inherited", "event_perform", "event_perform_async", "event_user",
                            "event_perform_object", "external_define", "external_call", "external_free",
                            "window_handle", "window_device", "window_post_message", "show_debug_message"};
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(expected)); ++i) {
    EXPECT_STREQ(g_BuiltinFunctions[i].name, expected[i]);
  }
  // From here the order is checked by neighbours: the entry just before a found id must be the
  // named one. This pins where one group meets the next without listing the whole table.
  int32_t id = -1;
  ASSERT_TRUE(Function_Find("variable_global_exists", &id));
  EXPECT_STREQ(g_BuiltinFunctions[id - 1].name, "alarm_get");
  ASSERT_TRUE(Function_Find("gc_collect", &id));
  EXPECT_STREQ(g_BuiltinFunctions[id - 1].name, "static_set");
  ASSERT_TRUE(Function_Find("date_current_datetime", &id));
  EXPECT_STREQ(g_BuiltinFunctions[id - 1].name, "clipboard_get_text");
  EXPECT_STREQ(g_BuiltinFunctions[g_BuiltinFunctionCount - 1].name, "extension_get_option_value");
  EXPECT_EQ(g_BuiltinFunctionCount, 115);
}

bool g_noExternal = true;
TEST_F(MiscBuiltinsTest, ExternalCallsCanBeLeftOut) {
  // SetUp has already registered the full set, so the table is emptied and filled again with the
  // hook in place. The hook has to be set before registration, as that is when the names are left
  // out.
  Function_FreeTable();
  MiscExtensionHooks hooks;
  hooks.externalCallsDisabled = [] { return g_noExternal; };
  Misc_SetExtensionHooks(hooks);
  Misc_RegisterBuiltins();
  int32_t id = -1;
  EXPECT_FALSE(Function_Find("external_define", &id));
  // Three fewer than the 115 of the full table, matching the three external_ names in the list of
  // the test above.
  EXPECT_EQ(g_BuiltinFunctionCount, 112);
}

TEST_F(MiscBuiltinsTest, DebugMessagePrintsInPieces) {
  // 2500 characters print as 1023 + 1023 + 454. The newline follows the last piece only, and the
  // three pieces still queue a single message.
  std::string text(2500, 'x');
  RValue value = Str(text.c_str());
  Call("show_debug_message", {value});
  ASSERT_EQ(release.lines.size(), 3u);
  EXPECT_EQ(release.lines[0].size(), 1023u);
  EXPECT_EQ(release.lines[1].size(), 1023u);
  EXPECT_EQ(release.lines[2], std::string(454, 'x') + "\n");
  ASSERT_EQ(g_queued.size(), 1u);
  RValue_Free(&value);

  release.lines.clear();
  // Placeholders are filled only when values follow the text: with 1 and 2 the result is "1 and
  // 2", while a lone "{0} alone" prints unchanged. The _ext form takes its values from an array,
  // so "{1}{0}" over "a" and 2 gives "2a".
  Call("show_debug_message", {Str("{0} and {1}"), Num(1), Num(2)});
  Call("show_debug_message", {Str("{0} alone")});
  Call("show_debug_message_ext", {Str("{1}{0}"), ArrayOf({Str("a"), Num(2)})});
  EXPECT_EQ(release.lines, (std::vector<std::string>{"1 and 2\n", "{0} alone\n", "2a\n"}));
  EXPECT_EQ(g_queued.back(), "1:2a");

  RaisedCapture raised;
  Call("show_debug_message_ext", {Num(1), ArrayOf({})});
  Call("show_debug_message_ext", {Str("t"), Num(1)});
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{"show_debug_message_ext :: argument 0 is not a string",
                                      "show_debug_message_ext :: argument 1 is not an array"}));
}

TEST_F(MiscBuiltinsTest, DebugEventCommands) {
  // A true second argument makes the command silent: the figures come back in the struct and
  // nothing reaches the console. Without it, as in the next call, the struct is empty.
  RValue r = Call("debug_event", {Str("DumpMe"), Bool(1)});
  ASSERT_EQ(r.kind, kValueStruct);
  EXPECT_GT(Field(r, "peakUsage"), 0);
  EXPECT_TRUE(release.lines.empty());

  r = Call("debug_event", {Str("Dump")});
  EXPECT_EQ(r.obj->members == nullptr || r.obj->members->Count() == 0, true);

  r = Call("debug_event", {Str("ResourceCounts"), Bool(1)});
  EXPECT_EQ(Field(r, "listCount"), 0);
  EXPECT_EQ(Field(r, "timelineCount"), 0);
  EXPECT_EQ(Member(r.obj, "instanceCount"), nullptr);
  EXPECT_TRUE(debug.lines.empty());
  // Three arguments are not silent.
  Call("debug_event", {Str("ResourceCounts"), Bool(1), Num(0)});
  EXPECT_EQ(debug.lines.front(), "Resource Counts\n");
  EXPECT_TRUE(debug.Has("DS Maps: 0 (Max Index 0 Allocated Size 0)"));

  // These commands set switches in three places: the debug options, the error module and the
  // collector. Each is therefore read back through its own getter.
  Call("debug_event", {Str("VMTraceOn")});
  Call("debug_event", {Str("ErrorOnWarning")});
  Call("debug_event", {Str("MultithreadGCOnNow")});
  EXPECT_TRUE(Misc_DebugOptions().vmTrace);
  EXPECT_TRUE(Error_IsOnWarning());
  EXPECT_TRUE(GC_IsMultithreaded());
  Call("debug_event", {Str("MultithreadGCOff")});
  EXPECT_FALSE(GC_IsMultithreaded());
  r = Call("debug_event", {Str("GetUsedMem")});
  EXPECT_GT(Field(r, "usedMem"), 0);
  EXPECT_EQ(g_queued.back(), "1:GetUsedMem");
}

TEST_F(MiscBuiltinsTest, OverlaySwitches) {
  // Scale and alpha are held to their ranges: 10 ends as 4.0 and -1 as 0.0.
  Call("show_debug_overlay", {Bool(1), Bool(0), Num(10), Num(-1)});
  // Kept as a reference, so the checks after show_debug_log see the state as it is then, not as it
  // was here.
  const DebugOverlayState& o = Misc_DebugOverlay();
  EXPECT_EQ(o.openWindows, kOverlayOpen | kOverlayFrameRateWindow);
  EXPECT_EQ(o.minimised & kOverlayFrameRateWindow, 0u);
  EXPECT_EQ(o.scale, 4.0f);
  EXPECT_EQ(o.alpha, 0.0f);
  EXPECT_TRUE(o.gamepadInput);
  EXPECT_EQ(o.gamepadIndex, -1);
  EXPECT_EQ(Call("is_debug_overlay_open", {}).real, 1);
  Call("show_debug_log", {Bool(1)});
  EXPECT_NE(o.openWindows & kOverlayLogWindow, 0u);
  // Closing the log leaves nothing counted as open, even though show_debug_overlay had opened the
  // overlay earlier.
  Call("show_debug_log", {Bool(0)});
  EXPECT_EQ(Call("is_debug_overlay_open", {}).real, 0);
}

TEST_F(MiscBuiltinsTest, GameSpeedUnits) {
  // Unit 0 is frames per second and unit 1 microseconds per frame: 1000000 / 30 = 33333.333. The
  // other way, 1000000 / 16666 is about 60.002, hence the tolerance of 0.01.
  Call("game_set_speed", {Num(30), Num(0)});
  EXPECT_NEAR(Call("game_get_speed", {Num(1)}).real, 33333.333, 0.001);
  Call("game_set_speed", {Num(16666), Num(1)});
  EXPECT_NEAR(Call("game_get_speed", {Num(0)}).real, 60.0, 0.01);
  RaisedCapture raised;
  Call("game_set_speed", {Num(-1), Num(0)});
  EXPECT_EQ(raised.messages.at(0), "game_set_speed() - game time can't run backwards");
  // The refused negative speed leaves the previous one in force.
  EXPECT_NEAR(Call("game_get_speed", {Num(0)}).real, 60.0, 0.01);
}

TEST_F(MiscBuiltinsTest, CollectorControls) {
  Call("gc_enable", {Bool(0)});
  EXPECT_EQ(Call("gc_is_enabled", {}).real, 0);
  Call("gc_target_frame_time", {Num(250)});
  RValue t = Call("gc_get_target_frame_time", {});
  EXPECT_EQ(t.kind, kValueInt64);
  EXPECT_EQ(t.i64, 250);
  // Forced even while disabled.
  QZObjectBase* orphan = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  (void)orphan;
  Call("gc_collect", {});
  // The statistics are read only after the collector has been stepped and its thread results
  // flushed, so that they describe the requested collection.
  GC_Update(-1);
  GC_FlushThreadResults();
  RValue stats = Call("gc_get_stats", {});
  EXPECT_EQ(Field(stats, "num_generations"), 5);
  EXPECT_EQ(Field(stats, "generation_collected"), 3);
  const RValue* perGeneration = Member(stats.obj, "num_objects_in_generation");
  ASSERT_NE(perGeneration, nullptr);
  EXPECT_EQ(Elements(*perGeneration).size(), 5u);
  // The next SetUp enables the collector itself but makes no call to set the target frame time, so
  // the 250 is replaced here.
  GC_SetEnabled(true);
  GC_SetTargetFrameTime(100);
}

TEST_F(MiscBuiltinsTest, ExternalDefineChecksItsArguments) {
  RaisedCapture raised;
  // The fifth argument says how many argument types follow. Here it promises one and none is
  // given, so the count is refused and the result is -1.
  RValue r = Call("external_define", {Str("lib"), Str("fn"), Num(0), Num(0), Num(1)});
  EXPECT_EQ(r.real, -1);
  std::vector<RValue> many{Str("lib"), Str("fn"), Num(0), Num(0), Num(5)};
  // Five types, 0 0 1 0 0: the single string type (1) is enough to refuse a function with more
  // than four arguments.
  for (int i = 0; i < 5; ++i) many.push_back(Num(i == 2 ? 1 : 0));
  Call("external_define", many);
  // This call is well formed, so it gets past the argument checks and fails at the definition
  // itself. The external_call on -3 below answers -1 and adds no message.
  std::vector<RValue> ok{Str("lib"), Str("fn"), Num(0), Num(0), Num(1), Num(1)};
  Call("external_define", ok);
  EXPECT_EQ(Call("external_call", {Num(-3)}).real, -1);
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{"Wrong number of arguments to external_define()",
                                      "DLL functions with more than 4 arguments cannot have string arguments",
                                      "Error defining an external function."}));
}

struct FakePackage {
  const char* name;
  const char* version;
};
const FakePackage kPackages[] = {{"brisk", "1.2.0"}};
// Answers an index into kPackages, or -1 for an unknown name. The match is exact, which is why
// "Brisk" is not found below.
int32_t FindFake(const char* name) { return std::strcmp(name, "brisk") == 0 ? 0 : -1; }
// One option is a bool and the other a string, so that the queries meet both kinds. False means
// the option does not exist, and out is then left untouched.
bool FakeOption(int32_t, const char* option, RValue* out) {
  if (std::strcmp(option, "Verbose") == 0) {
    RValue_SetBool(out, true);
    return true;
  }
  if (std::strcmp(option, "Level") == 0) {
    RValue_SetString(out, "3.5");
    return true;
  }
  return false;
}

TEST_F(MiscBuiltinsTest, ExtensionQueries) {
  MiscExtensionHooks hooks;
  hooks.findPackage = FindFake;
  hooks.packageVersion = [](int32_t p) { return kPackages[p].version; };
  // Must agree with the names the next hook gives, since index 0 is "Verbose" and any other index
  // is "Level".
  hooks.optionCount = [](int32_t) { return 2; };
  hooks.optionName = [](int32_t, int32_t i) { return i == 0 ? "Verbose" : "Level"; };
  hooks.optionValue = FakeOption;
  Misc_SetExtensionHooks(hooks);
  EXPECT_EQ(Call("extension_exists", {Str("brisk")}).real, 1);
  EXPECT_EQ(Call("extension_exists", {Str("Brisk")}).real, 0);
  EXPECT_EQ(Text(Call("extension_get_version", {Str("brisk")})), "1.2.0");
  EXPECT_EQ(Call("extension_get_option_value", {Str("nope"), Str("Verbose")}).kind, kValueUndefined);
  EXPECT_EQ(Call("extension_get_option_value", {Str("brisk"), Str("Verbose")}).kind, kValueBool);
  RValue options = Call("extension_get_options", {Str("brisk")});
  EXPECT_EQ(Text(*Member(options.obj, "Level")), "3.5");
  EXPECT_EQ(Elements(Call("extension_get_option_names", {Str("brisk")})),
            (std::vector<std::string>{"Verbose", "Level"}));
  // The numeric getter converts what the hook stores: true gives 1.0, the text "3.5" gives 3.5,
  // and a missing option gives 0.0. The text getters answer "undefined" for what is missing.
  EXPECT_EQ(Extension_GetOptionReal("brisk", "Verbose"), 1.0);
  EXPECT_EQ(Extension_GetOptionReal("brisk", "Level"), 3.5);
  EXPECT_EQ(Extension_GetOptionReal("brisk", "Missing"), 0.0);
  EXPECT_STREQ(Extension_GetOptionString("brisk", "Missing"), "undefined");
  EXPECT_STREQ(Extension_GetOptionString("brisk", "Level"), "3.5");
  EXPECT_STREQ(Extension_GetVersionByName("other"), "undefined");
  RaisedCapture raised;
  Call("extension_get_option_value", {Str("brisk")});
  EXPECT_EQ(raised.messages.at(0), "extension_get_option_value() - requires two arguments to be passed in");
}

TEST_F(MiscBuiltinsTest, EventsWithoutOwnerAnswerNeutrally) {
  RaisedCapture raised;
  EXPECT_EQ(Call("event_perform", {Num(0), Num(0)}).real, 0);
  Call("event_inherited", {});
  Call("alarm_get", {Num(0)});
  // Three calls but two messages: only one of the two event calls reports the missing instance.
  EXPECT_EQ(raised.messages,
            (std::vector<std::string>{"Attempt to dispatch event on non-instance object",
                                      "alarm_get() can only be called from an instance\n"}));
}

RValue* g_argStore[3];
TEST(CompiledForms, ChooseMaxMin) {
  // The largest value appears twice, so a tie is covered as well.
  RValue a = Num(3), b = Num(7), c = Num(7);
  RValue* args[] = {&a, &b, &c};
  RValue result{};
  Compiled_Max(&result, 3, args);
  EXPECT_EQ(result.real, 7);
  Compiled_Min(&result, 3, args);
  EXPECT_EQ(result.real, 3);
  // The result still holds 3 from the call before, so reading 0 shows that an empty argument list
  // does write its answer.
  Compiled_Max(&result, 0, args);
  EXPECT_EQ(result.real, 0);
  // The pick is random, so only membership is checked, over 50 draws.
  for (int i = 0; i < 50; ++i) {
    Compiled_Choose(&result, 3, args);
    EXPECT_TRUE(result.real == 3 || result.real == 7);
  }
  (void)g_argStore;
}

}  // namespace
