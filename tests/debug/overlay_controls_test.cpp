// Debug references, controls, views and sections, driven through their
// built-ins, with a stand-in for the user's widget input.
#include <imgui.h>
#include <json-c/json.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/variable_access.h"
#include "core/variable_names.h"
#include "corelib/builtin_call.h"
#include "corelib/misc_builtins.h"
#include "corelib/object_world.h"
#include "debug/overlay/overlay.h"
#include "debug/overlay/overlay_controls.h"
#include "debug/overlay/overlay_refs.h"
#include "debug/overlay/overlay_views.h"
#include "drawing/graphics_builtins.h"
#include "io/async_pump.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;
using builtincall::Call;

// Stands in for the user: records what each widget was shown and answers
// with a scripted change.
class FakeWidgets : public OverlayWidgets {
 public:
  bool Button(const char*, float, float) override { return press; }
  // Records the value before flipping it, so shownBool is what the control passed in and not the
  // answer.
  bool Checkbox(const char*, bool* v) override {
    shownBool = *v;
    if (!toggle) return false;
    *v = !*v;
    return true;
  }
  bool ColorEdit3(const char*, float rgb[3]) override {
    shownRgb = {rgb[0], rgb[1], rgb[2]};
    // An empty newRgb means the user changes nothing. Otherwise it must hold at least three
    // numbers, since the loop reads three.
    if (newRgb.empty()) return false;
    for (int i = 0; i < 3; ++i) rgb[i] = newRgb[size_t(i)];
    return true;
  }
  bool Combo(const char*, int* current, const std::vector<const char*>& labels) override {
    shownIndex = *current;
    // Copies the labels into strings, so the test can compare them after the caller's pointers are
    // gone.
    shownLabels.assign(labels.begin(), labels.end());
    if (pick < 0) return false;
    *current = pick;
    return true;
  }
  bool SliderInt(const char*, int* v, int lo, int hi, const char* format) override {
    shownInt = *v;
    range = {lo, hi};
    shownFormat = format;
    // INT_MIN marks "no change", which leaves 0 and ordinary negative numbers free as scripted
    // answers.
    if (setInt == INT_MIN) return false;
    *v = setInt;
    return true;
  }
  bool SliderFloat(const char*, float* v, float, float, const char*) override {
    shownFloat = *v;
    // Reports no edit, so a float slider can be observed here but not moved.
    return false;
  }
  bool InputText(const char*, char* buffer, size_t size) override {
    shownText = buffer;
    // Empty text means nothing was typed, so this fake cannot play a user who clears a field.
    if (typed.empty()) return false;
    std::snprintf(buffer, size, "%s", typed.c_str());
    return true;
  }

  bool press = false, toggle = false, shownBool = false;
  std::vector<float> shownRgb, newRgb;
  int shownIndex = -1, pick = -1;
  std::vector<std::string> shownLabels;
  int shownInt = 0, setInt = INT_MIN;
  std::pair<int, int> range;
  std::string shownFormat, shownText, typed;
  float shownFloat = 0;
};

// References, views, the async global instance and the GUI context outlive a single test object,
// so they are set up before each test and cleared after it. Tests create controls through the
// script built-ins, draw them with Draw, and check both what the fake was shown and what landed in
// the struct s.
class OverlayScriptTest : public ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    Misc_ResetState();
    DbgRef_ResetForTests();
    DebugOverlay_ResetViews();
    Graphics_RegisterBuiltins();
    Async_SetGlobalInstance(reinterpret_cast<CInstance*>(global));
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null name keeps ImGui from saving window settings to disk.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Fetching the pixels builds the font atlas, which has to exist before a frame starts. No
    // renderer does it here, and the pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    DebugOverlay_SetWidgets(&fake);
    s = NewStruct();
  }
  void TearDown() override {
    // The fake is a member of this fixture, so the overlay must let go of it before the fixture is
    // destroyed.
    DebugOverlay_SetWidgets(nullptr);
    ImGui::DestroyContext();
    DebugOverlay_ResetViews();
    DbgRef_ResetForTests();
    // Drops the pointer to the global object before ObjectWorld::TearDown runs.
    Async_SetGlobalInstance(nullptr);
    Misc_ResetState();
    ObjectWorld::TearDown();
  }

  // Takes over v: it is freed after the write, so the caller must not free or use its own copy
  // afterwards.
  void Set(const char* name, RValue v) {
    Variable_SetValue(s, Variable_SlotForName(0, name), INT32_MIN, &v);
    RValue_Free(&v);
  }
  // The caller owns the result and must free it when it can hold a string or another counted
  // value.
  RValue Get(const char* name) {
    RValue v{};
    Variable_GetValue(s, Variable_SlotForName(0, name), INT32_MIN, &v, false, false);
    return v;
  }
  RValue RefTo(std::vector<RValue> args) { return Call("ref_create", std::move(args)); }
  // The reference id sits in the low 32 bits of the payload. Going through uint32_t drops the
  // upper half before the sign is applied.
  static int32_t IdOf(const RValue& ref) { return int32_t(uint32_t(uint64_t(ref.i64))); }
  static DBGControl* ControlOf(const RValue& r) { return static_cast<DBGControl*>(r.ptr); }

  // Draws one control in a two-column window of one GUI frame.
  static void Draw(DBGControl* c) {
    // ImGui needs this order: a frame around the window, and the columns set back to one before
    // End. EndFrame closes the frame without producing draw data.
    ImGui::NewFrame();
    ImGui::Begin("probe");
    ImGui::Columns(2);
    c->Draw();
    ImGui::Columns(1);
    ImGui::End();
    ImGui::EndFrame();
  }

  FakeWidgets fake;
  QZObjectBase* s = nullptr;
};

RValue ArrayOfNumbers(std::initializer_list<double> items) {
  std::vector<RValue> values;
  for (double d : items) values.push_back(Num(d));
  return builtincall::ArrayOf(values);
}

TEST_F(OverlayScriptTest, RefCreateNamesAndReadsWhatItPointsAt) {
  Set("x", Num(5));
  Set("k", Num(0));
  Set("hp", ArrayOfNumbers({10, 20, 30, 40}));
  RValue inner{};
  RValue_NewStruct(&inner);
  Struct_InitGeneric(&inner);
  RValue seven = Num(7);
  Variable_SetValue(inner.obj, Variable_SlotForName(0, "x"), INT32_MIN, &seven);
  // Set frees inner after storing it, so from here on the struct is reached through s.sub.
  Set("sub", inner);

  const RValue hp = RefTo({Obj(s), Str("hp")});
  const RValue key = RefTo({Obj(s), Str("k")});
  // Indexes count from 0, so hp@3 reads 40. An index on a reference to hp gives the same form of
  // name. A reference through sub keeps the name "sub" although it reads x. With a reference as
  // key the name is hp@k, and k = 0 reads the first element, 10.
  const struct {
    RValue ref;
    const char* name;
    double value;
  } cases[] = {
      {RefTo({Obj(s), Str("x")}), "x", 5},
      {RefTo({Obj(s), Str("hp"), Num(3)}), "hp@3", 40},
      {RefTo({hp, Num(1)}), "hp@1", 20},
      {RefTo({RefTo({Obj(s), Str("sub")}), Str("x")}), "sub", 7},
      {RefTo({hp, key}), "hp@k", 10},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.ref.kind, uint32_t(kValueRef)) << c.name;
    const DbgRef* r = DbgRef_Get(IdOf(c.ref));
    // The checks below dereference r, so a missing reference has to end the test.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->name, c.name);
    RValue v{};
    ASSERT_TRUE(DbgRef_Read(r, &v)) << c.name;
    EXPECT_EQ(v.real, c.value) << c.name;
    RValue_Free(&v);
  }
  // The keyed element follows its key.
  Set("k", Num(2));
  RValue v{};
  ASSERT_TRUE(DbgRef_Read(DbgRef_Get(IdOf(cases[4].ref)), &v));
  // k is now 2, so the same reference reads hp[2], which is 30. The key is looked up at each read
  // and not fixed at creation.
  EXPECT_EQ(v.real, 30);
  RValue_Free(&v);

  // No owner: nothing is made, with the error.
  RaisedCapture raised;
  // No owner answers to 123456, so the call raises an error and returns undefined.
  RValue none = RefTo({Num(123456), Str("x"), Num(1)});
  EXPECT_EQ(none.kind, uint32_t(kValueUndefined));
  ASSERT_FALSE(raised.messages.empty());
  EXPECT_EQ(raised.messages.back(), "Unable to create a ref");
}

TEST_F(OverlayScriptTest, ADeadOwnerReadsNothingAndDisablesItsCheckBox) {
  RValue inner{};
  RValue_NewStruct(&inner);
  Struct_InitGeneric(&inner);
  RValue one = Num(1);
  Variable_SetValue(inner.obj, Variable_SlotForName(0, "on"), INT32_MIN, &one);
  const RValue ref = RefTo({inner, Str("on")});
  const RValue box = Call("dbg_checkbox", {ref});
  // Gives up the test's own hold on the struct. The reference and the check box must not keep it
  // alive, or the read below would still succeed after the collection.
  RValue_Free(&inner);
  GC_Collect();
  GC_Update(kGCOldestGeneration);
  RValue v{};
  EXPECT_FALSE(DbgRef_Read(DbgRef_Get(IdOf(ref)), &v));
  // The user tries to tick the box. With a live owner it would have been shown ticked, since "on"
  // held 1.
  fake.toggle = true;
  Draw(ControlOf(box));
  EXPECT_FALSE(fake.shownBool);  // shown unticked and nothing written
}

TEST_F(OverlayScriptTest, ControlsShowTheValueAndWriteTheUsersChange) {
  // A check box ticks above 0.5 and writes a bool.
  Set("a", Num(0.7));
  // 0.7 is above 0.5, so the box is shown ticked. The flip then writes false, which changes the
  // kind from number to bool.
  fake.toggle = true;
  Draw(ControlOf(Call("dbg_checkbox", {RefTo({Obj(s), Str("a")})})));
  EXPECT_TRUE(fake.shownBool);
  RValue a = Get("a");
  EXPECT_EQ(a.kind, uint32_t(kValueBool));
  EXPECT_EQ(a.real, 0.0);

  // A stepped slider offers whole steps and shows the value, not the step.
  Set("b", Num(0.5));
  // The range 0 to 1 in steps of 0.25 gives positions 0 to 4. The value 0.5 is position 2, and
  // choosing position 3 writes 3 * 0.25 = 0.75. The format is the finished text "0.500", so the
  // widget does not print the position.
  fake.setInt = 3;
  Draw(ControlOf(Call("dbg_slider", {RefTo({Obj(s), Str("b")}), Num(0), Num(1), Str("b"), Num(0.25)})));
  EXPECT_EQ(fake.range, (std::pair<int, int>{0, 4}));
  EXPECT_EQ(fake.shownInt, 2);
  EXPECT_EQ(fake.shownFormat, "0.500");
  EXPECT_EQ(Get("b").real, 0.75);

  // An integer slider without bounds runs from 0 to the largest 32-bit number.
  Set("i", Num(9));
  // Back to "no change", otherwise the 3 from the slider above would be written into i.
  fake.setInt = INT_MIN;
  Draw(ControlOf(Call("dbg_slider_int", {RefTo({Obj(s), Str("i")})})));
  EXPECT_EQ(fake.range, (std::pair<int, int>{0, INT32_MAX}));
  EXPECT_EQ(fake.shownInt, 9);

  // A colour keeps its alpha byte (0 here) when the user changes it.
  Set("c", I64(0x00FF0000));
  // Red is the lowest byte and blue the third, so 0x00FF0000 is shown as pure blue. Choosing pure
  // red writes 0x000000FF.
  fake.newRgb = {1.0f, 0.0f, 0.0f};
  Draw(ControlOf(Call("dbg_colour", {RefTo({Obj(s), Str("c")})})));
  EXPECT_EQ(fake.shownRgb, (std::vector<float>{0.0f, 0.0f, 1.0f}));
  RValue c = Get("c");
  EXPECT_EQ(c.kind, uint32_t(kValueInt64));
  EXPECT_EQ(c.i64, 0x000000FF);

  // A text field of kind "f" parses what is typed.
  Set("f", Num(1));
  fake.typed = "2.5";
  Draw(ControlOf(Call("dbg_text_input", {RefTo({Obj(s), Str("f")}), Str("f"), Str("f")})));
  EXPECT_EQ(fake.shownText, "1");
  EXPECT_EQ(Get("f").real, 2.5);
}

TEST_F(OverlayScriptTest, DropDownEntriesCountOnFromAnExplicitNumber) {
  // "a,b:10,c" gives a = 0, b = 10 and c = 11, because c counts on from b. The value 11 therefore
  // shows entry 2, and picking entry 1 writes 10. The value 99 matches no entry: entry 0 is shown,
  // but the variable stays 99 until the user picks.
  const struct {
    double value;
    int shown;
    int pick;
    double written;
  } cases[] = {{11, 2, 1, 10}, {0, 0, 2, 11}, {99, 0, -1, 99}};
  for (const auto& c : cases) {
    Set("d", Num(c.value));
    fake.pick = c.pick;
    Draw(ControlOf(Call("dbg_drop_down", {RefTo({Obj(s), Str("d")}), Str("a,b:10,c")})));
    EXPECT_EQ(fake.shownLabels, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fake.shownIndex, c.shown) << c.value;
    EXPECT_EQ(Get("d").real, c.written) << c.value;
  }
  // A label array without a value array is refused.
  RaisedCapture raised;
  Call("dbg_drop_down", {RefTo({Obj(s), Str("d")}), Str("a,b"), ArrayOfNumbers({1, 2})});
  ASSERT_FALSE(raised.messages.empty());
  EXPECT_EQ(raised.messages.back(),
            "dbg_drop_down :: when value array is not provided, label array is not supported.");
}

TEST_F(OverlayScriptTest, SpriteFramesWrapIntoRange) {
  // The C++ remainder of -1 by 3 is -1, so negative frames need a further step to reach 2, while
  // -3 must give 0 and not 3. A count of 0 gives 0, as dividing by it is not possible.
  const struct {
    int64_t frame;
    int32_t count;
    int32_t wrapped;
  } cases[] = {{7, 3, 1}, {-1, 3, 2}, {-3, 3, 0}, {2, 3, 2}, {5, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(DbgSprite_WrapFrame(c.frame, c.count), c.wrapped) << c.frame;
}

// A global, because Record is passed as a plain function and cannot carry state of its own.
std::vector<std::string> g_calls;
RValue& Record(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  // Without arguments it records -1, so a call with one argument of 0, "1:0.000000", stands apart
  // from a call with none.
  g_calls.push_back(std::to_string(argc) + ":" + std::to_string(argc > 0 ? args[0]->real : -1));
  return result;
}

TEST_F(OverlayScriptTest, AButtonRunsItsFunctionOnceOnTheNextPump) {
  // The list outlives a test, so entries from an earlier run would spoil the counts.
  g_calls.clear();
  RValue fn{};
  Method_CreateFromFunction(&fn, Record, nullptr);
  const RValue button = Call("dbg_button", {Str("go"), fn});
  ASSERT_EQ(button.kind, uint32_t(kValuePtr));
  RValue held{};
  // Making the button also leaves a variable with this name on the global object. It is looked up
  // before the test makes another button.
  ASSERT_TRUE(Variable_GetValue(global, Variable_SlotForName(0, "@@DbgRef0@@"), INT32_MIN, &held, false, false));
  RValue_Free(&held);
  fake.press = true;
  // One frame with the button pressed, then one without. Drawing only queues the call, and the
  // second frame must not queue another.
  Draw(ControlOf(button));
  fake.press = false;
  Draw(ControlOf(button));
  EXPECT_TRUE(g_calls.empty());  // nothing runs while the overlay draws
  Async_Pump();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"1:0.000000"}));
  // A second pump adds no entry, so the queued call was removed when it ran.
  Async_Pump();
  EXPECT_EQ(g_calls.size(), 1u);

  RaisedCapture raised;
  const RValue none = Call("dbg_button", {Str("no"), Str("text")});
  EXPECT_EQ(none.kind, uint32_t(kValueUndefined));
  ASSERT_FALSE(raised.messages.empty());
  // Arguments count from 0, so the text passed second is argument 1.
  EXPECT_EQ(raised.messages.back(), "argument 1 needs to be function");
  RValue_Free(&fn);
}

TEST_F(OverlayScriptTest, ControlsLandInTheCurrentViewAndSection) {
  Set("v", Num(1));
  const RValue ref = RefTo({Obj(s), Str("v")});
  // The first control makes the "Default" view and section and shows the overlay.
  const RValue first = Call("dbg_checkbox", {ref});
  EXPECT_EQ(DebugOverlay_Mask(), kOverlayShown | kOverlayBitDebugView);
  VDDebugViewControl* owner = DebugOverlay_ViewOwner();
  ASSERT_NE(owner->first, nullptr);
  EXPECT_EQ(owner->first->name, "Default");
  EXPECT_EQ(owner->first->width, 500);
  EXPECT_EQ(owner->first->x, -1);
  ASSERT_NE(owner->first->current, nullptr);
  EXPECT_EQ(owner->first->current->name, "Default");

  const RValue viewB = Call("dbg_view", {Str("B"), Bool(1)});
  // The new view B is current, so the watch lands there. B has no section yet, which is why one
  // named "Default" appears.
  Call("dbg_watch", {ref});
  auto* b = static_cast<DBGView*>(viewB.ptr);
  ASSERT_NE(b->current, nullptr);
  EXPECT_EQ(b->current->name, "Default");

  // Deleting the current section moves to the next one, else the previous.
  const RValue s1 = Call("dbg_section", {Str("one")});
  const RValue s2 = Call("dbg_section", {Str("two")});
  const RValue s3 = Call("dbg_section", {Str("three")});
  // Selects the middle section, so the deletion below has a neighbour on either side to choose
  // from.
  EXPECT_EQ(Call("dbg_set_section", {s2}).real, 1.0);
  EXPECT_EQ(Call("dbg_section_delete", {s2}).real, 1.0);
  EXPECT_EQ(b->current, s3.ptr);
  EXPECT_EQ(Call("dbg_section_delete", {s3}).real, 1.0);
  // s3 was the last section, so there is no next one and the choice falls back to s1.
  EXPECT_EQ(b->current, s1.ptr);
  EXPECT_EQ(Call("dbg_section_exists", {s3}).real, 0.0);

  // Control deletion answers whether it removed something.
  EXPECT_EQ(Call("dbg_control_delete", {first}).real, 1.0);
  EXPECT_EQ(Call("dbg_control_exists", {first}).real, 0.0);
  // The handle is stale by now. Deleting it again answers 0, as does a plain number that is no
  // handle at all.
  EXPECT_EQ(Call("dbg_control_delete", {first}).real, 0.0);
  EXPECT_EQ(Call("dbg_control_delete", {Num(3)}).real, 0.0);
  EXPECT_EQ(Call("dbg_view_delete", {viewB}).real, 1.0);
  EXPECT_EQ(Call("dbg_view_exists", {viewB}).real, 0.0);
  // B was current when it was deleted, so the remaining view takes over.
  EXPECT_EQ(owner->current, owner->first);
}

TEST_F(OverlayScriptTest, CopyThenPasteRestoresASectionsValues) {
  Set("n", Num(3));
  Set("t", Str("hello"));
  const RValue section = Call("dbg_section", {Str("values")});
  Call("dbg_slider", {RefTo({Obj(s), Str("n")}), Num(0), Num(10)});
  Call("dbg_text_input", {RefTo({Obj(s), Str("t")})});
  Call("dbg_text", {Str("a note")});
  auto* sec = static_cast<DBGSection*>(section.ptr);
  const std::string copied = sec->CopyText();
  json_object* parsed = json_tokener_parse(copied.c_str());
  ASSERT_NE(parsed, nullptr);
  // Two entries for three controls: the plain text is tied to no variable and has no value to
  // copy.
  EXPECT_EQ(json_object_object_length(parsed), 2);
  json_object_put(parsed);
  EXPECT_NE(copied.find('\n'), std::string::npos);  // pretty-printed

  Set("n", Num(8));
  Set("t", Str("changed"));
  // Valid JSON, but an array, so the paste must leave n at 8.
  sec->PasteText("[1, 2]");  // not an object: nothing changes
  EXPECT_EQ(Get("n").real, 8);
  sec->PasteText(copied.c_str());
  EXPECT_EQ(Get("n").real, 3);
  RValue t = Get("t");
  // The string is restored along with the number, though both were changed after the copy.
  EXPECT_STREQ(RValue_GetStringOrEmpty(&t), "hello");
  RValue_Free(&t);
}

}  // namespace
