// The Log window's command line: word splitting, command kinds, completion
// order and the history walk.
#include <string>
#include <vector>

#include "core/exception.h"
#include "corelib/misc_builtins.h"
#include "corelib/object_world.h"
#include "debug/overlay/overlay_console.h"
#include "drawing/resource_builtins.h"
#include "support/test_values.h"

namespace {

void Thrower(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  RValue thrown{};
  const char* stack[] = {"line one", "line two"};
  Exception_MakeStruct(&thrown, "it broke", "long", "script", 3, stack, 2);
  QZVDKException e(thrown);
  RValue_Free(&thrown);
  throw e;
}
// Throws a plain int, which a handler for QZVDKException does not catch, so the console has to
// report it as "unhandled exception".
void NativeThrower(RValue&, CInstance*, CInstance*, int32_t, RValue*) { throw 5; }
// Returns the argument count followed by the masked kind of each argument, which shows how the
// console turned words into values. "5,1,6,13,0,1" means five arguments, where the quoted and the
// plain word both became kind 1.
void Echo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  std::string text = std::to_string(argc);
  for (int32_t i = 0; i < argc; ++i) text += "," + std::to_string(args[i].kind & kKindWordMask);
  RValue_CreateString(&result, text.c_str());
}

class OverlayConsoleTest : public ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    Function_Add("test_throw", Thrower, -1, 0);
    Function_Add("test_native_throw", NativeThrower, -1, 0);
    Function_Add("test_echo", Echo, -1, 0);
    // This name and the next contain "echo" but also "@", so the completion test can check that
    // both stay out of the candidates.
    Function_Add("@@hidden_echo@@", Echo, -1, 0);
    Function_Add("x@echo", Echo, -1, 0);
    Function_Add("script_execute", F_ScriptExecute, -1, 0);
  }
  // Clears the captured lines first, so the result holds just what this command printed. The false
  // turns silent mode off.
  std::vector<std::string> Run(const std::string& line) {
    debug.lines.clear();
    DebugConsole_Execute(DebugConsole_SplitWords(line), false);
    return debug.lines;
  }
};

TEST_F(OverlayConsoleTest, SplitsAtWhiteSpaceOnly) {
  // Quotes do not group: "b c" splits into two words that keep their quote marks. Leading spaces
  // and the final newline give no empty words.
  EXPECT_EQ(DebugConsole_SplitWords("  a \"b c\"\tdd\n"), (std::vector<std::string>{"a", "\"b", "c\"", "dd"}));
  EXPECT_TRUE(DebugConsole_SplitWords(" \t ").empty());
}

TEST_F(OverlayConsoleTest, CommandKindsPrintTheirResult) {
  const struct {
    const char* line;
    std::vector<std::string> printed;
  } cases[] = {
      // Arguments: a quoted word, global, true, a number, a plain word.
      {"test_echo \"hi\" global true 2 word", {"5,1,6,13,0,1\n"}},
      {"nosuchthing 1", {"ERROR : unknown command \"nosuchthing\"\n"}},
      {"test_throw", {"ERROR : it broke\nline one\nline two\n\n"}},
      {"test_native_throw", {"ERROR : unhandled exception\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.printed) << c.line;
  // A built-in variable prints its value.
  const std::vector<std::string> v = Run("room_speed");
  // Stops here on an empty result, because the next line reads v[0].
  ASSERT_EQ(v.size(), 1u);
  // find gives 0 only when the line begins with ERROR, so a line without that word passes too.
  EXPECT_NE(v[0].find("ERROR"), 0u);
  // Silent runs print nothing but the unknown-command line.
  debug.lines.clear();
  DebugConsole_Execute({"test_echo"}, true);
  DebugConsole_Execute({"nope"}, true);
  EXPECT_EQ(debug.lines, (std::vector<std::string>{"ERROR : unknown command \"nope\"\n"}));
}

TEST_F(OverlayConsoleTest, CandidatesStartingWithTheWordComeFirstShortestFirst) {
  DebugConsoleSources sources;
  sources.forEachObjectName = [](void (*visit)(const char*, void*), void* context) {
    visit("obj_echo_player", context);
  };
  sources.forEachDataString = [](void (*visit)(const char*, void*), void* context) {
    // Holds a repeat, a text with a space and one with "@". None of the three adds a candidate.
    for (const char* t : {"echo", "has space echo", "echo@at", "echo", "echoes"}) visit(t, context);
  };
  DebugConsole_SetSources(sources);
  const std::vector<std::string> got = DebugConsole_BuildCandidates("echo");
  DebugConsole_SetSources(DebugConsoleSources{});
  // "echo" and "echoes" start with the word, so they lead. The names that merely contain it
  // follow, 9 letters before 15.
  EXPECT_EQ(got, (std::vector<std::string>{"echo", "echoes", "test_echo", "obj_echo_player"}));
  // The number is the caret position: 5 is the end of the text, 1 is just behind the "a".
  EXPECT_EQ(DebugConsole_WordBefore("a sho", 5), "sho");
  EXPECT_EQ(DebugConsole_WordBefore("a sho", 1), "a");
}

TEST_F(OverlayConsoleTest, HistoryWrapsBothWays) {
  DebugConsoleHistory h;
  EXPECT_EQ(h.Up(), nullptr);
  for (const char* line : {"one", "two", "three"}) h.Add(line);
  std::vector<std::string> up;
  for (int i = 0; i < 4; ++i) up.push_back(*h.Up());
  EXPECT_EQ(up, (std::vector<std::string>{"three", "two", "one", "three"}));
  h.ResetPosition();
  std::vector<std::string> down;
  // After a reset the first Down gives the newest line, as Up does. The next one wraps to the
  // oldest and then walks forward.
  for (int i = 0; i < 3; ++i) down.push_back(*h.Down());
  EXPECT_EQ(down, (std::vector<std::string>{"three", "one", "two"}));
}

}  // namespace
