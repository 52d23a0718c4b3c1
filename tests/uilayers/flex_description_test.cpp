// Node descriptions: what each key reads as, what a node writes back, round
// trips through the writer and the reader, and the element descriptions of
// panels with their errors.
#include <json-c/json.h>

#include <cmath>

#include "io/json.h"
#include "uilayers/flex_description.h"
#include "uilayers_fixture.h"

namespace {

using namespace testvalues;
using uitest::Raised;

// Drives flex node descriptions from JSON text to a node's style and layer elements, and back to
// text. FromJson parses the text and applies it to a new node, and ToJson takes a node through a
// struct value to compact text, so the two together form the loop that the round-trip checks use.
// The table tests run their rows on fresh nodes, which keeps one row's settings out of the next.
// Raised errors collect in the list behind Raised(), which outlives a single row, so a test that
// expects particular errors clears it first.
class FlexDescription : public uitest::UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    Json_RegisterBuiltins();  // the struct writer's value conversion
  }
  // A new node with the description applied; its FromStruct result in *ok.
  flex::Node* FromJson(const char* json, bool* ok = nullptr) {
    RValue v{};
    std::string error;
    // A failed parse is recorded without stopping the helper, because gtest's fatal assertions
    // need a function that returns void. The still empty value is then applied to the node.
    EXPECT_TRUE(Json_TextToRValue(&v, json, &error)) << error;
    flex::Node* n = FlexNode_Create(nullptr);
    const bool r = FlexNode_FromStruct(n, &v);
    if (ok != nullptr) *ok = r;
    // Callers inspect the node after this point, so whatever they check must be held by the node
    // and not by the parsed value.
    RValue_Free(&v);
    return n;
  }
  // The node's description as compact JSON text.
  static std::string ToJson(flex::Node* n) {
    RValue s{};
    FlexNode_ToStruct(n, &s);
    json_object* j = Json_FromRValue("", &s);
    // json-c owns the returned text and frees it with the object, so it has to be copied into the
    // string before json_object_put.
    std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
    json_object_put(j);
    RValue_Free(&s);
    return text;
  }
};

TEST_F(FlexDescription, KeysReadAsTheirForms) {
  struct Row {
    const char* json;
    std::function<void(const flex::Style&)> check;
  };
  using flex::Style;
  const Row rows[] = {
      {R"({"width": "50%"})", [](const Style& s) { EXPECT_EQ(s.size[0].unit, flex::kUnitPercent); EXPECT_EQ(s.size[0].value, 50); }},
      {R"({"width": "50px"})", [](const Style& s) { EXPECT_EQ(s.size[0].unit, flex::kUnitPoint); EXPECT_EQ(s.size[0].value, 50); }},
      {R"({"width": 50})", [](const Style& s) { EXPECT_EQ(s.size[0].unit, flex::kUnitPoint); EXPECT_EQ(s.size[0].value, 50); }},
      {R"({"height": "auto"})", [](const Style& s) { EXPECT_EQ(s.size[1].unit, flex::kUnitAuto); }},
      {R"({"minWidth": "auto"})", [](const Style& s) { EXPECT_EQ(s.minSize[0].unit, flex::kUnitPoint); EXPECT_EQ(s.minSize[0].value, 0); }},
      {R"({"flexBasis": "25%"})", [](const Style& s) { EXPECT_EQ(s.flexBasis.unit, flex::kUnitPercent); }},
      {R"({"margin": "auto"})", [](const Style& s) { EXPECT_EQ(s.margin[flex::kEdgeAll].unit, flex::kUnitPoint); EXPECT_EQ(s.margin[flex::kEdgeAll].value, 0); }},
      {R"({"marginInline": 8})", [](const Style& s) {
         // One inline margin is stored on the left and right edges themselves, 8 on both, and the
         // top edge keeps its undefined unit.
         EXPECT_EQ(s.margin[flex::kEdgeLeft].value, 8);
         EXPECT_EQ(s.margin[flex::kEdgeRight].value, 8);
         EXPECT_EQ(s.margin[flex::kEdgeTop].unit, flex::kUnitUndefined);
       }},
      {R"({"alignItems": "initial"})", [](const Style& s) { EXPECT_EQ(s.alignItems, flex::kAlignStretch); }},
      {R"({"alignItems": "center", "alignSelf": "baseline"})", [](const Style& s) {
         // An unmatched value is not an error: the loop below still expects ok to be true for this
         // row, whereas an unknown key makes the description fail.
         EXPECT_EQ(s.alignItems, flex::kAlignCenter);
         EXPECT_EQ(s.alignSelf, flex::kAlignAuto);  // no such name: left alone
       }},
      {R"({"flexWrap": "wrap", "flexDirection": "row-reverse"})", [](const Style& s) {
         EXPECT_EQ(s.flexWrap, flex::kWrap);
         EXPECT_EQ(s.flexDirection, flex::kRowReverse);
       }},
      {R"({"position": "absolute"})", [](const Style& s) { EXPECT_EQ(s.positionType, flex::kAbsolute); }},
      {R"({"position": 10})", [](const Style& s) { EXPECT_EQ(s.positionType, flex::kRelative); }},
      {R"({"rowGap": 4, "gap": 5, "gapColumn": 6})", [](const Style& s) {
         // The gutters are stored apart. "gap" comes after "rowGap" in the text, yet the row
         // gutter keeps 4 and the 5 goes to the slot for all gutters.
         EXPECT_EQ(s.gap[flex::kGutterRow], 4);
         EXPECT_EQ(s.gap[flex::kGutterAll], 5);
         EXPECT_EQ(s.gap[flex::kGutterColumn], 6);
       }},
      {R"({"borderWidth": 2, "borderTop": "3"})", [](const Style& s) {
         // The general border and the top border have their own slots, so 2 and 3 stand side by
         // side. The string "3" is read as the number 3.
         EXPECT_EQ(s.border[flex::kEdgeAll], 2);
         EXPECT_EQ(s.border[flex::kEdgeTop], 3);
       }},
      {R"({"start": "10%", "vertical": 4})", [](const Style& s) {
         // Bare edge names such as "start" and "vertical" set position offsets, with a percentage
         // or plain points as the unit.
         EXPECT_EQ(s.position[flex::kEdgeStart].unit, flex::kUnitPercent);
         EXPECT_EQ(s.position[flex::kEdgeVertical].value, 4);
       }},
  };
  for (const Row& r : rows) {
    bool ok = false;
    flex::Node* n = FromJson(r.json, &ok);
    SCOPED_TRACE(r.json);
    EXPECT_TRUE(ok);
    r.check(n->style);
  }
  // The list is not cleared between rows, so this one check covers the whole table.
  EXPECT_TRUE(Raised().empty());
}

TEST_F(FlexDescription, NodesWriteOnlyWhatDiffersFromTheDefaults) {
  struct Row {
    std::function<void(flex::Style&)> set;
    const char* expected;
  };
  // These rows set the style directly, so the writer is tested without the reader. Stretch is the
  // default and yields no key, and baseline has no name and yields an empty string. A fractional
  // percentage gets two decimals, 12.5 becoming "12.50%", while 50 stays "50%".
  const Row rows[] = {
      {[](flex::Style&) {}, "{}"},
      {[](flex::Style& s) { s.alignItems = flex::kAlignStretch; }, "{}"},
      {[](flex::Style& s) { s.flexWrap = flex::kWrapReverse; }, R"({"flexWrap":"wrap-reverse"})"},
      {[](flex::Style& s) { s.alignSelf = flex::kAlignBaseline; }, R"({"alignSelf":""})"},
      {[](flex::Style& s) { s.position[flex::kEdgeAll] = flex::Points(10); }, R"({"position":10.0})"},
      {[](flex::Style& s) { s.size[0] = flex::Percent(12.5f); }, R"({"width":"12.50%"})"},
      {[](flex::Style& s) { s.size[0] = flex::Percent(50); }, R"({"width":"50%"})"},
      {[](flex::Style& s) { s.margin[flex::kEdgeTop] = flex::Auto(); s.margin[flex::kEdgeLeft] = flex::Points(1); },
       R"({"marginLeft":1.0})"},  // an auto value is NaN, and NaN values are not written
      {[](flex::Style& s) { s.positionType = flex::kAbsolute; s.flexGrow = 0; s.flexShrink = 2; },
       R"({"flexShrink":2.0,"positionType":"absolute"})"},
  };
  for (const Row& r : rows) {
    flex::Node* n = FlexNode_Create(nullptr);
    r.set(n->style);
    // Member order follows the struct's table, so objects are compared whole.
    json_object* got = json_tokener_parse(ToJson(n).c_str());
    // json_object_equal treats an integer and a double as different, so expected numbers must be
    // spelled as the writer gives them, 10.0 and not 10.
    json_object* want = json_tokener_parse(r.expected);
    EXPECT_TRUE(json_object_equal(got, want)) << ToJson(n) << " vs " << r.expected;
    json_object_put(got);
    json_object_put(want);
  }
  // "position" written for edge all reads back as nothing.
  bool ok = false;
  // The reader takes "position" as the position type, and a number names no type. The key is
  // known, so the result is still true, but the offset of 10 is lost.
  flex::Node* back = FromJson(R"({"position":10.0})", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ToJson(back), "{}");
}

TEST_F(FlexDescription, DescriptionsRoundTripThroughWriterAndReader) {
  const char* json = R"({"name":"root","alignContent":"center","flexDirection":"row","flexWrap":"wrap",
    "justifyContent":"space-evenly","direction":"rtl","gap":4,"padding":"5%","marginStart":3,
    "borderBottom":2,"width":"auto","height":120,"maxWidth":"90%","aspectRatio":1.5,
    "nodes":[{"name":"a","flexGrow":2,"flexBasis":"auto","left":"10%","display":"none"},
             {"flex":1,"alignSelf":"flex-end","positionType":"absolute","right":4}]})";
  flex::Node* first = FromJson(json);
  // A key dropped by the first write would be missing from both texts and they would still match.
  // The padding search and the child count below catch such losses.
  const std::string written = ToJson(first);
  RValue v{};
  std::string error;
  ASSERT_TRUE(Json_TextToRValue(&v, written.c_str(), &error)) << error;
  flex::Node* second = FlexNode_Create(nullptr);
  EXPECT_TRUE(FlexNode_FromStruct(second, &v));
  RValue_Free(&v);
  EXPECT_EQ(ToJson(second), written);
  EXPECT_NE(written.find(R"("padding":"5%")"), std::string::npos) << written;
  EXPECT_EQ(second->ChildCount(), 2u);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(FlexDescription, UnknownKeysPrintEachAndFailTheWholeTree) {
  // Starts as true so that the false expected below can only come from FromStruct's result.
  bool ok = true;
  flex::Node* n = FromJson(R"({"width": 5, "colour": 1, "nodes": [{"bogus": true}]})", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(n->style.size[0].value, 5);  // known keys still applied
  // A bad key inside a child fails the root's result, yet the child is still created and attached.
  EXPECT_EQ(n->ChildCount(), 1u);
  EXPECT_TRUE(debug.Has("unknown flexpanel style key colour"));
  EXPECT_TRUE(debug.Has("unknown flexpanel style key bogus"));
  // One message is kept, not a list: the nested "bogus" has replaced "colour", though both were
  // printed.
  EXPECT_EQ(FlexNode_LastDescriptionError(), "unknown flexpanel style key bogus");
}

TEST_F(FlexDescription, ElementEntriesMakeElementsOrRaiseTheirErrors) {
  // The sprite must exist, since its index is spliced into the rows whose errors concern other
  // keys.
  const int32_t spr = MakeSprite(32, 16);
  const std::string sprite = std::to_string(spr);
  struct Row {
    std::string json;
    // "*" accepts one or more errors of any text.
    std::string error;   // "" none
    size_t elements;     // elements made
  };
  // An unknown property raises an error but the element is kept, hence 1 with 'foo'. A bad enum
  // constant, a missing or unknown type and a wrong container leave no element.
  const Row rows[] = {
      {R"({"layerElements":[{"type":"Sprite","spriteIndex":)" + sprite + R"(,"flexAnchor":"BottomRight"}]})", "", 1},
      {R"({"layerElements":[{"type":"Sprite","spriteIndex":)" + sprite + R"(,"foo":1}]})",
       "Unknown property 'foo' in flexpanel element data", 1},
      {R"({"layerElements":[{"type":"Text","textFontIndex":0}]})", "*", 0},
      {R"({"layerElements":[{"type":"Sprite","spriteIndex":)" + sprite + R"(,"flexAnchor":4}]})",
       "Invalid enum constant '4' in flexpanel struct", 0},
      {R"({"layerElements":[{"type":"Blob"}]})", "Unknown layer element type 'Blob' in flexpanel element data", 0},
      {R"({"layerElements":[{"spriteIndex":0}]})", "Required key 'type' missing in flexpanel struct", 0},
      {R"({"layerElements":[3]})", "flexpanel element data must be a struct", 0},
      {R"({"layerElements":{"type":"Sprite"}})", "'layerElements' property in flexpanel data must be an array", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Raised().clear();
    flex::Node* n = FromJson(r.json.c_str());
    if (r.error.empty()) {
      // The streamed Raised()[0] is evaluated only if the expectation fails, which is when the
      // list has a first entry.
      EXPECT_TRUE(Raised().empty()) << Raised()[0];
    } else if (r.error != "*") {
      ASSERT_EQ(Raised().size(), 1u);
      EXPECT_EQ(Raised()[0], r.error);
    } else {
      EXPECT_FALSE(Raised().empty());  // no font 0 exists: the font reference is refused first
    }
    // The container can be null when a description made no elements, which counts as 0.
    vd::uilayer::UILayerContainer* ui = FlexNode_Context(n)->uiObject;
    EXPECT_EQ(ui != nullptr ? ui->elements.size() : 0u, r.elements);
  }
}

TEST_F(FlexDescription, AMissingTextIsNamedAndElementsWriteBackTheirKeys) {
  // A text entry whose font exists is refused for its missing text alone.
  RValue v{};
  std::string error;
  ASSERT_TRUE(Json_TextToRValue(&v, R"({"layerElements":[{"type":"Text","textFontIndex":0}]})", &error));
  Raised().clear();
  flex::Node* n = FlexNode_Create(nullptr);
  // Without fonts the reference check raises first; text reading comes after.
  FlexNode_FromStruct(n, &v);
  RValue_Free(&v);
  ASSERT_FALSE(Raised().empty());
  // Raising is only recorded here and reading goes on, so the font error comes first and the
  // missing text must be the last entry.
  EXPECT_EQ(Raised().back(), "Required key 'textText' missing in flexpanel struct");

  const int32_t spr = MakeSprite(8, 8);
  const std::string json = R"({"clipContent":true,"layerElements":[{"type":"Sprite","spriteIndex":)" +
                           std::to_string(spr) +
                           R"(,"spriteScaleX":2,"spriteColour":16711935,"flexStretchWidth":true,"elementOrder":7}]})";
  // Drops the errors of the text entry above, which would otherwise fail the emptiness check
  // below.
  Raised().clear();
  flex::Node* m = FromJson(json.c_str());
  ASSERT_TRUE(Raised().empty());
  const std::string back = ToJson(m);
  // elementId and flexAnchor were not in the input, so the element writer also emits values nobody
  // set, unlike the style writer. The scale given as 2 returns as 2.0, while the colour stays an
  // integer.
  for (const char* part : {R"("type":"Sprite")", R"("spriteScaleX":2.0)", R"("spriteColour":16711935)",
                           R"("flexStretchWidth":true)", R"("elementOrder":7)", R"("elementId":-1)",
                           R"("flexAnchor":"TopLeft")", R"("clipContent":true)"}) {
    EXPECT_NE(back.find(part), std::string::npos) << part << " in " << back;
  }
}

}  // namespace
