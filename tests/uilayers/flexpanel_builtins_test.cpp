// The flexpanel_* built-ins as scripts reach them: the node table, tree
// edits and their refusals, styles with their units and checks, layout
// results, measure functions and the collector roots the registry holds.
#include <cmath>
#include <functional>

#include "core/object_table.h"
#include "uilayers/flex_description.h"
#include "uilayers_fixture.h"

namespace {

using namespace testvalues;
using uitest::Raised;

// Drives the flexpanel built-ins by name through Call and then checks three things: the value
// handed back, the node behind an index, and the error texts gathered in Raised. Scripts hold
// nodes as references to an index in one table, so the tests keep plain indices, wrap them with
// Node for a call and look behind the built-in with At. Texts pile up in Raised in call order
// until a test clears them, which is why counts and positions in it matter. Each test relies on
// starting with an empty table, since several name their nodes by the order of creation.
class FlexPanelBuiltins : public uitest::UITest {
 protected:
  int32_t Create() {
    RValue r = Call("flexpanel_create_node", {});
    return Index(r);
  }
  // Builds a whole tree from one JSON text and gives back the index of its outermost node; the
  // nodes inside are reached from there with Child(). The text value is owned here and is freed
  // once the built-in has read it.
  int32_t CreateFrom(const char* json) {
    RValue text = Str(json);
    RValue r = Call("flexpanel_create_node", {text});
    RValue_Free(&text);
    return Index(r);
  }
  // Goes through the built-in rather than InsertChild, so the script-side checks run. It reports
  // nothing itself: a refused insert shows only in Raised.
  void Insert(int32_t parent, int32_t child, int32_t at) {
    Call("flexpanel_node_insert_child", {Node(parent), Node(child), Num(at)});
  }
  // Gives the live node behind an index, or null once that node has been deleted, so tests can
  // read style and layout without another built-in.
  flex::Node* At(int32_t i) { return FlexNode_At(i); }
};

TEST_F(FlexPanelBuiltins, TableGrowsByHalfAndIndicesAreNeverReused) {
  EXPECT_EQ(Create(), 0);
  EXPECT_EQ(FlexNode_Capacity(), 10);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(Create(), i);
  // Ten nodes fill the first ten slots exactly. Growth waits for the eleventh, which takes the
  // capacity from 10 to 10 + 10 / 2 = 15.
  EXPECT_EQ(FlexNode_Capacity(), 10);
  EXPECT_EQ(Create(), 10);
  EXPECT_EQ(FlexNode_Capacity(), 15);

  // Frees slot 3 in the middle of the table. The next node must still get 11 and not 3, or a
  // script's stale handle to 3 would quietly point at a different node.
  Call("flexpanel_delete_node", {Node(3)});
  EXPECT_TRUE(Raised().empty());
  EXPECT_EQ(Create(), 11);
  // The second delete adds one text of its own. The child count on the same dead handle adds two,
  // first from the reference lookup and then from the argument check, which makes the three texts
  // below.
  Call("flexpanel_delete_node", {Node(3)});
  Call("flexpanel_node_get_num_children", {Node(3)});
  ASSERT_EQ(Raised().size(), 3u);
  EXPECT_EQ(Raised()[0], "Flexpanel node has already been deleted");
  EXPECT_NE(Raised()[1].find("invalid reference to (flexpanel) - requested 3"), std::string::npos) << Raised()[1];
  EXPECT_EQ(Raised()[2], "invalid flexpanel node at argument 0");
}

TEST_F(FlexPanelBuiltins, EveryRefusalRaisesItsTextAndChangesNothing) {
  struct Row {
    const char* name;
    // A closure, so that rows with different built-ins and argument counts fit one table. It
    // captures the test's locals by reference and runs only in the loop below.
    std::function<void()> act;
    std::string expected;  // the text, or its start when it ends with '*'
  };
  // Nodes: 0 has children 1 and 2; 2 has child 3; 4 is alone; 5 is a UI layer's root.
  for (int i = 0; i < 5; ++i) Create();
  Insert(0, 1, 0);
  Insert(0, 2, 1);
  Insert(2, 3, 0);
  vd::uilayer::UILayer* layer = vd::uilayer::UILayer_Create();
  // The layer makes its own root in the same node table, so after the five nodes above it sits at
  // index 5. It is read back here rather than assumed.
  const int32_t root = FlexNode_GetIndex(layer->node);
  // The setup must be silent, because from here on each row is expected to raise exactly one text.
  ASSERT_TRUE(Raised().empty());
  const Row rows[] = {
      {"second parent", [&] { Insert(4, 1, 0); }, "cannot insert child that is already added to another flexpanel node"},
      {"index past the end", [&] { Insert(4, 0, 1); }, "cannot insert child at index 1, only 0 children in this node"},
      {"negative index", [&] { Insert(4, 0, -1); }, "cannot insert child at index -1, only 0 children in this node"},
      {"into its own subtree", [&] { Insert(3, 0, 0); }, "cannot insert a flexpanel node into itself*"},
      {"into itself", [&] { Insert(4, 4, 0); }, "cannot insert a flexpanel node into itself*"},
      {"not a direct child", [&] { Call("flexpanel_node_remove_child", {Node(0), Node(3)}); },
       "flexpanel_node_remove_child() called with child which is not a direct child of root"},
      {"measure on a parent", [&] { Call("flexpanel_node_set_measure_function", {Node(0), Num(0)}); },
       "Unable to set measure function on flexpanel node"},
      {"measure not callable", [&] { Call("flexpanel_node_set_measure_function", {Node(4), Undef()}); },
       "Unable to set measure function on flexpanel node"},
      {"negative rounding", [&] { Call("flexpanel_set_rounding_scale", {Num(-1)}); },
       "rounding scale factor must be a finite non-negative number"},
      {"infinite rounding", [&] { Call("flexpanel_set_rounding_scale", {Num(INFINITY)}); },
       "rounding scale factor must be a finite non-negative number"},
      {"margin edge", [&] { Call("flexpanel_node_style_set_margin", {Node(4), Num(9), Num(1)}); },
       "flexpanel_node_style_set_margin() - invalid edge parameter value"},
      {"margin unit", [&] { Call("flexpanel_node_style_set_margin", {Node(4), Num(0), Num(1), Num(4)}); },
       "flexpanel_node_style_set_margin() - invalid unit parameter value"},
      {"padding edge", [&] { Call("flexpanel_node_style_set_padding", {Node(4), Num(-1), Num(1)}); },
       "flexpanel_node_style_set_padding() - invalid edge parameter value"},
      {"padding auto", [&] { Call("flexpanel_node_style_set_padding", {Node(4), Num(0), Num(1), Num(3)}); },
       "flexpanel_node_style_set_padding() - invalid unit parameter value"},
      {"enum value", [&] { Call("flexpanel_node_style_set_align_items", {Node(4), Num(9)}); },
       "flexpanel_node_style_set_align_items() - invalid value parameter value"},
      {"direction value", [&] { Call("flexpanel_node_style_set_flex_direction", {Node(4), Num(4)}); },
       "flexpanel_node_style_set_flex_direction() - invalid value parameter value"},
      {"gutter", [&] { Call("flexpanel_node_style_set_gap", {Node(4), Num(3), Num(5)}); },
       "flexpanel_node_style_set_gap() - invalid gutter parameter value"},
      {"border edge", [&] { Call("flexpanel_node_style_get_border", {Node(4), Num(12)}); },
       "flexpanel_node_style_get_border() - invalid edge parameter value"},
      {"position edge", [&] { Call("flexpanel_node_style_set_position", {Node(4), Num(9), Num(1), Num(1)}); },
       "flexpanel_node_style_set_position() - invalid edge parameter value"},
      {"layer root", [&] { Call("flexpanel_delete_node", {Node(root)}); },
       "The root node of a UI layer cannot be deleted"},
      {"layer root as a child", [&] { Insert(4, root, 0); },
       "The root node of a UI layer cannot be inserted into another flexpanel node"},
      {"bad json", [&] { CreateFrom("{\"width\": "); }, "json parsing error - *"},
      {"unknown key", [&] { CreateFrom("{\"nodes\": [{\"colour\": 3}]}"); }, "unknown flexpanel style key colour"},
      {"no node", [&] { Call("flexpanel_node_layout_get_position", {}); }, "invalid flexpanel node at argument 0"},
      {"nothing to delete", [&] { Call("flexpanel_delete_node", {}); }, "invalid flexpanel node at argument 0"},
      {"data kind", [&] { CreateFrom("{\"data\": 4}"); }, "flexpanel data must be a struct"},
      {"nodes kind", [&] { CreateFrom("{\"nodes\": 4}"); }, "'nodes' property in flexpanel data must be an array"},
  };
  // The rows share one tree and run in order, so each depends on the earlier ones having changed
  // nothing. For example, the first row is refused only while node 1 still has node 0 as its
  // parent.
  for (const Row& r : rows) {
    Raised().clear();
    r.act();
    // An assertion rather than an expectation, because the lines below read element 0, which does
    // not exist if the row raised nothing.
    ASSERT_EQ(Raised().size(), 1u) << r.name;
    if (r.expected.back() == '*') {
      // A search with rfind from position 0 can match only at the very start, so this is a prefix
      // test. For "json parsing error - *" the star is cut off and the first 21 characters are
      // compared, leaving the parser's own wording free.
      EXPECT_EQ(Raised()[0].rfind(r.expected.substr(0, r.expected.size() - 1), 0), 0u) << r.name << ": " << Raised()[0];
    } else {
      EXPECT_EQ(Raised()[0], r.expected) << r.name;
    }
  }
  // Nothing moved: the tree is as built, the factor and the root kept.
  EXPECT_EQ(At(0)->ChildCount(), 2u);
  // Node 3 was named in a refused removal from node 0 and in a refused insert of its ancestor 0;
  // its parent must still be node 2.
  EXPECT_EQ(At(3)->Parent(), At(2));
  EXPECT_EQ(At(4)->ChildCount(), 0u);
  // Both refused factors, -1 and infinity, must leave the earlier factor of 1 in force, as a bad
  // factor would spoil each later layout.
  EXPECT_FLOAT_EQ(FlexPanel_GetRoundingScale(), 1.0f);
  EXPECT_NE(FlexNode_At(root), nullptr);
  // The unit 4 row named edge 0 with a value of 1. The check has to come before the write, so that
  // edge must not have become a point value.
  EXPECT_FALSE(At(4)->style.margin[0].unit == flex::kUnitPoint);
  EXPECT_EQ(At(4)->style.alignItems, flex::kAlignStretch);
}

TEST_F(FlexPanelBuiltins, InsertAtTheCountAppendsAndTreesStayShallow) {
  const int32_t a = Create(), b = Create(), c = Create();
  Insert(a, b, 0);
  // Node a has one child at this point, so index 1 equals the count and appends. The same index on
  // a node without children is refused as past the end.
  Insert(a, c, 1);
  EXPECT_EQ(At(a)->Child(1), At(c));
  EXPECT_TRUE(Raised().empty());
  // A chain as deep as the registry allows takes no more levels.
  int32_t top = Create(), last = top;
  // The loop adds kFlexMaxDepth nodes below the top one, so the limit counts the links under the
  // root and the chain holds kFlexMaxDepth + 1 nodes.
  for (int i = 0; i < kFlexMaxDepth; ++i) {
    const int32_t n = Create();
    Insert(last, n, 0);
    last = n;
  }
  ASSERT_TRUE(Raised().empty());
  const int32_t extra = Create();
  // One link more than the limit. The refusal must come from the insert itself, since the layout
  // and the recursive delete both walk the full depth later.
  Insert(last, extra, 0);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("levels deep"), std::string::npos);
  // The deepest chain lays out and frees without trouble.
  Call("flexpanel_calculate_layout", {Node(top), Num(100), Undef(), Num(1)});
  // No node in the chain has a width or padding of its own, so the root's 100 is stretched down
  // unchanged through each level to the last node.
  EXPECT_FLOAT_EQ(At(last)->layout.width, 100);
  // The second argument asks for the whole subtree to go. The deepest node is checked because it
  // is the last one such a walk reaches.
  Call("flexpanel_delete_node", {Node(top), Bool(1)});
  EXPECT_EQ(FlexNode_At(last), nullptr);
}

TEST_F(FlexPanelBuiltins, DeletingWithoutRecursionOrphansChildrenWhoKeepTheirHandles) {
  const int32_t p = Create(), c = Create(), g = Create();
  Insert(p, c, 0);
  Insert(c, g, 0);
  // Without the second argument only p goes. Its child c becomes the root of its own tree, still
  // holding g, and both handles stay valid.
  Call("flexpanel_delete_node", {Node(p)});
  ASSERT_NE(At(c), nullptr);
  EXPECT_EQ(At(c)->Parent(), nullptr);
  EXPECT_EQ(At(g)->Parent(), At(c));
  // A node without a parent is a normal state, so the answer is undefined and no error is raised.
  RValue parent = Call("flexpanel_node_get_parent", {Node(c)});
  EXPECT_EQ(RValue_GetKind(&parent), kValueUndefined);
  Call("flexpanel_delete_node", {Node(c), Bool(1)});
  EXPECT_EQ(At(c), nullptr);
  EXPECT_EQ(At(g), nullptr);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(FlexPanelBuiltins, ChildLookupByIndexNameAndHash) {
  // The name "menu" is given twice, to the root and to a grandchild, so that the lookup by name
  // has to choose. The middle node is left unnamed for the hash lookup further down.
  const int32_t root = CreateFrom(R"({"name": "menu", "nodes": [{"name": "a"}, {"nodes": [{"name": "menu"}]}]})");
  ASSERT_TRUE(Raised().empty());
  RValue name = Str("menu");
  EXPECT_EQ(Index(Call("flexpanel_node_get_child", {Node(root), name})), root);  // itself first
  RValue_Free(&name);
  // A number instead of a string picks a direct child by position. The root has two children, so 1
  // is the last valid index and 2 below gives undefined.
  EXPECT_EQ(Index(Call("flexpanel_node_get_child", {Node(root), Num(1)})), FlexNode_GetIndex(At(root)->Child(1)));
  RValue none = Call("flexpanel_node_get_child", {Node(root), Num(2)});
  EXPECT_EQ(RValue_GetKind(&none), kValueUndefined);
  const int32_t a = FlexNode_GetIndex(At(root)->Child(0));
  // The hash that scripts pass is the name slot stored in the node's context, so it is read from
  // there instead of being computed.
  const int32_t hash = FlexNode_Context(At(a))->nameSlot;
  EXPECT_EQ(Index(Call("flexpanel_node_get_child_hash", {Node(root), Num(hash)})), a);
  // Hash 0 is the slot of a node without a name: the unnamed middle node.
  EXPECT_EQ(Index(Call("flexpanel_node_get_child_hash", {Node(root), Num(0)})),
            FlexNode_GetIndex(At(root)->Child(1)));
  RValue got = Call("flexpanel_node_get_name", {Node(a)});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&got), "a");
  RValue_Free(&got);
}

TEST_F(FlexPanelBuiltins, UnitsOfTheSizeSettersAndTheirReadBack) {
  const int32_t n = Create();
  struct Row {
    const char* setter;
    const char* getter;
    std::vector<RValue> extra;  // after the node
    float value;
    int32_t unit;
  };
  // The rows build on each other, as they all write to one node. Unit 7 leaves the 8 points set by
  // the row before, while unit 0 clears a minimum or maximum width, turns a width into unit 3, and
  // leaves a flex basis at its earlier 30 points. None of these raises an error, unlike a bad unit
  // for a margin or padding.
  const Row rows[] = {
      {"flexpanel_node_style_set_width", "flexpanel_node_style_get_width", {Num(50), Num(2)}, 50, 2},
      {"flexpanel_node_style_set_width", "flexpanel_node_style_get_width", {Num(50), Num(0)}, NAN, 3},
      {"flexpanel_node_style_set_max_width", "flexpanel_node_style_get_max_width", {Num(70), Num(1)}, 70, 1},
      {"flexpanel_node_style_set_max_width", "flexpanel_node_style_get_max_width", {Num(5), Num(0)}, NAN, 0},
      {"flexpanel_node_style_set_min_width", "flexpanel_node_style_get_min_width", {Num(8), Num(1)}, 8, 1},
      {"flexpanel_node_style_set_min_width", "flexpanel_node_style_get_min_width", {Num(9), Num(7)}, 8, 1},
      {"flexpanel_node_style_set_min_width", "flexpanel_node_style_get_min_width", {Num(9), Num(0)}, NAN, 0},
      {"flexpanel_node_style_set_min_height", "flexpanel_node_style_get_min_height", {Num(3), Undef()}, NAN, 0},
      {"flexpanel_node_style_set_flex_basis", "flexpanel_node_style_get_flex_basis", {Num(30), Num(1)}, 30, 1},
      {"flexpanel_node_style_set_flex_basis", "flexpanel_node_style_get_flex_basis", {Num(40), Num(0)}, 30, 1},
  };
  for (const Row& r : rows) {
    // The node goes first and the row's value and unit follow, which is the argument order the
    // setters share.
    std::vector<RValue> args{Node(n)};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    Call(r.setter, args);
    RValue got = Call(r.getter, {Node(n)});
    // NaN never compares equal, not even to itself, so a cleared value needs its own test instead
    // of the float comparison.
    if (std::isnan(r.value)) {
      EXPECT_TRUE(std::isnan(Real(got, "value"))) << r.setter;
    } else {
      EXPECT_FLOAT_EQ(Real(got, "value"), r.value) << r.setter;
    }
    EXPECT_EQ(Real(got, "unit"), r.unit) << r.setter;
    RValue_Free(&got);
  }
  // A margin accepts unit 3, which the refusal table above shows a padding does not. Only the unit
  // is read back, because the value has no meaning with it.
  Call("flexpanel_node_style_set_margin", {Node(n), Num(2), Num(0), Num(3)});
  RValue m = Call("flexpanel_node_style_get_margin", {Node(n), Num(2)});
  EXPECT_EQ(Real(m, "unit"), 3);
  RValue_Free(&m);
  // The first call gives edge 0 a point value so that the second has something to clear. An
  // undefined unit must reset the edge even though a number comes with it.
  Call("flexpanel_node_style_set_position", {Node(n), Num(0), Num(4), Num(1)});
  Call("flexpanel_node_style_set_position", {Node(n), Num(0), Num(4), Undef()});
  EXPECT_EQ(At(n)->style.position[0].unit, flex::kUnitUndefined);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(FlexPanelBuiltins, PositionReportsKitValuesOrEdgesFromTheRoot) {
  const int32_t root = CreateFrom(R"({"padding": 10, "nodes": [{"padding": 5, "nodes": [{"width": 20, "height": 8}]}]})");
  const int32_t mid = FlexNode_GetIndex(At(root)->Child(0));
  const int32_t leaf = FlexNode_GetIndex(At(mid)->Child(0));
  // The root's padding of 10 leaves the middle node 200 - 2 * 10 = 180 wide at (10, 10). Its own
  // padding of 5 puts the leaf at (5, 5) inside it, so the leaf starts at 15 in root coordinates.
  Call("flexpanel_calculate_layout", {Node(root), Num(200), Num(100), Num(1)});
  RValue rel = Call("flexpanel_node_layout_get_position", {Node(leaf)});
  EXPECT_EQ(Real(rel, "left"), 5);
  EXPECT_EQ(Real(rel, "top"), 5);
  EXPECT_EQ(Real(rel, "right"), 180 - 5 - 20);  // distance from the parent's right edge
  // A false second argument switches from parent-relative values to the root's coordinates.
  // "right" and "bottom" change meaning with it: they are now edges, 15 + 20 = 35 and 15 + 8 = 23,
  // not distances to the parent's far side.
  RValue abs = Call("flexpanel_node_layout_get_position", {Node(leaf), Bool(0)});
  EXPECT_EQ(Real(abs, "left"), 15);
  EXPECT_EQ(Real(abs, "top"), 15);
  EXPECT_EQ(Real(abs, "right"), 35);
  EXPECT_EQ(Real(abs, "bottom"), 23);
  EXPECT_EQ(Real(abs, "width"), 20);
  EXPECT_EQ(Real(abs, "direction"), 1);
  RValue mp = Call("flexpanel_node_layout_get_position", {Node(mid)});
  EXPECT_EQ(Real(mp, "paddingLeft"), 5);
  EXPECT_EQ(Real(mp, "paddingBottom"), 5);
  RValue_Free(&rel);
  RValue_Free(&abs);
  RValue_Free(&mp);
}

// Measure functions registered as built-ins for the test.
int g_measureCalls = 0;
// Arguments of the first measure call of a layout. Slots 1 and 3 hold the modes for width and
// height, which the test compares; later calls must not overwrite them.
double g_measureArgs[4];
void MeasureWidthOnly(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // The first call comes from the pass that sizes the open root.
  if (++g_measureCalls == 1) {
    // Bounded by both the array size and argc, so a call with fewer arguments leaves the remaining
    // slots alone.
    for (int i = 0; i < 4 && i < argc; ++i) g_measureArgs[i] = args[i].real;
  }
  // The struct has no "height" member on purpose: a missing side keeps what the layout gave.
  QZObjectBase* o = Struct_MakeInto(&result);
  o->AddReal("width", 30);
}
void MeasureNumber(RValue& result, CInstance*, CInstance*, int, RValue*) { RValue_FromReal(&result, 99); }
// Both sides are non-finite, one NaN and one infinite, as the two need not be caught by the same
// test.
void MeasureNaN(RValue& result, CInstance*, CInstance*, int, RValue*) {
  QZObjectBase* o = Struct_MakeInto(&result);
  o->AddReal("width", NAN);
  o->AddReal("height", INFINITY);
}
int32_t g_victim = -1;
// Runs in the middle of a layout and calls the delete built-in directly, standing in for a script
// function that does the same.
void MeasureThatEditsTheTree(RValue& result, CInstance*, CInstance*, int, RValue*) {
  int32_t id = -1;
  Function_Find("flexpanel_delete_node", &id);
  RValue args[1] = {testvalues::Ref(kRefFlexPanel, g_victim)};
  RValue ignored{};
  // The delete has to run as the current built-in, because its name opens the refusal the test
  // expects. The earlier one is put back since the layout built-in that led here is still running.
  BuiltinFunction* saved = g_pCurrentBuiltin;
  g_pCurrentBuiltin = &g_BuiltinFunctions[id];
  g_BuiltinFunctions[id].routine(ignored, nullptr, nullptr, 1, args);
  g_pCurrentBuiltin = saved;
  RValue_FromReal(&result, 0);
}

TEST_F(FlexPanelBuiltins, MeasureFunctionsSizeLeavesAndCannotEditTheTreeMeanwhile) {
  Function_Add("test_measure_width", MeasureWidthOnly, 4, 1);
  Function_Add("test_measure_number", MeasureNumber, 4, 1);
  Function_Add("test_measure_nan", MeasureNaN, 4, 1);
  Function_Add("test_measure_edit", MeasureThatEditsTheTree, 4, 1);
  auto id = [](const char* name) {
    int32_t i = -1;
    Function_Find(name, &i);
    return Num(i);
  };
  // Aligning to the start lets the measured widths show. With the default stretch the third child
  // would be widened to the root and its answer of 0 would be hidden.
  const int32_t root = CreateFrom(R"({"alignItems": "flex-start", "nodes": [{"height": 12}, {}, {}, {}]})");
  const int32_t a = FlexNode_GetIndex(At(root)->Child(0));
  const int32_t b = FlexNode_GetIndex(At(root)->Child(1));
  const int32_t c = FlexNode_GetIndex(At(root)->Child(2));
  const int32_t d = FlexNode_GetIndex(At(root)->Child(3));
  Call("flexpanel_node_set_measure_function", {Node(a), id("test_measure_width")});
  Call("flexpanel_node_set_measure_function", {Node(b), id("test_measure_number")});
  Call("flexpanel_node_set_measure_function", {Node(c), id("test_measure_nan")});
  ASSERT_TRUE(Raised().empty());
  RValue f = Call("flexpanel_node_get_measure_function", {Node(a)});
  EXPECT_EQ(RValue_GetKind(&f), kValueStruct);  // kept as a method value
  RValue_Free(&f);
  // Only call number 1 stores its arguments, so the counter must be back at 0 before the layout.
  g_measureCalls = 0;
  Call("flexpanel_calculate_layout", {Node(root), Undef(), Undef(), Num(1)});
  EXPECT_GT(g_measureCalls, 0);
  // The root's width is left open in this layout, so the child has no width limit at all.
  EXPECT_EQ(g_measureArgs[1], flex::kMeasureUndefined);
  EXPECT_EQ(g_measureArgs[3], flex::kMeasureExactly);  // its styled height
  EXPECT_EQ(At(a)->layout.width, 30);                   // the width replaced
  EXPECT_EQ(At(a)->layout.height, 12);                  // the given height kept
  EXPECT_EQ(At(b)->layout.width, 30);                   // a number keeps the width it was offered
  EXPECT_EQ(At(c)->layout.width, 0);                    // non-finite answers count as 0
  EXPECT_EQ(At(c)->layout.height, 0);
  // The open root takes the width of its widest child. The 30 comes from the first child's answer,
  // which is also where the second child's offered width comes from.
  EXPECT_EQ(At(root)->layout.width, 30);

  // A measure function that deletes a node while the layout runs is refused.
  g_victim = b;
  Call("flexpanel_node_set_measure_function", {Node(d), id("test_measure_edit")});
  // The refusal may be raised more than once, as a layout can measure a leaf several times, so the
  // checks below look at the first text and not at a count.
  Call("flexpanel_calculate_layout", {Node(root), Num(100), Undef(), Num(1)});
  ASSERT_FALSE(Raised().empty());
  EXPECT_EQ(Raised()[0], "flexpanel_delete_node cannot change a flexpanel tree during its layout");
  EXPECT_NE(At(b), nullptr);
  // The mark must be dropped when the layout ends, or the insert below would be refused as well.
  EXPECT_FALSE(FlexPanel_LayoutInProgress());
  // A parent given a child loses its kit callback but keeps the stored function.
  const int32_t extra = Create();
  // The reverse order of the "measure on a parent" row: a function cannot be set on a node with
  // children, but a measured leaf may still gain a child. Only the layout's callback is taken off
  // it.
  Insert(a, extra, 0);
  EXPECT_TRUE(release.Has("removing measure function from node"));
  EXPECT_EQ(At(a)->GetMeasureFunc(), nullptr);
  EXPECT_TRUE(FlexNode_HasMeasureFunction(At(a)));
}

TEST_F(FlexPanelBuiltins, DataAndMeasureFunctionsStayAliveUntilLetGo) {
  Function_Add("test_measure_width", MeasureWidthOnly, 4, 1);
  int32_t fn = -1;
  Function_Find("test_measure_width", &fn);
  auto collect = [] {
    GC_Collect();
    GC_FlushThreadResults();
  };
  // A first round makes what lives for the whole run (prototypes, the
  // registry's root for measure functions) before anything is counted.
  for (int round = 0; round < 2; ++round) {
    const int32_t n = Create();
    RValue d = Call("flexpanel_node_get_data", {Node(n)});
    RValue_Free(&d);
    Call("flexpanel_node_set_measure_function", {Node(n), Num(fn)});
    Call("flexpanel_delete_node", {Node(n)});
    collect();
  }
  // Counts are compared with this number rather than with fixed values, so objects that live for
  // the whole run do not matter.
  const int32_t baseline = g_GCObjectTable.Count();
  const int32_t n = Create();
  RValue data = Call("flexpanel_node_get_data", {Node(n)});  // made on first read
  ASSERT_EQ(RValue_GetKind(&data), kValueStruct);
  // A marker to recognise the struct by. If the node made a new one on the next read, or the
  // collector had taken this one, the score would be gone.
  data.obj->AddReal("score", 7);
  // Drops the test's own reference, so from here only the registry's root keeps the struct from
  // being collected.
  RValue_Free(&data);
  Call("flexpanel_node_set_measure_function", {Node(n), Num(fn)});
  collect();
  EXPECT_EQ(g_GCObjectTable.Count(), baseline + 2);  // the data struct and the method value
  RValue again = Call("flexpanel_node_get_data", {Node(n)});
  EXPECT_EQ(Real(again, "score"), 7);
  RValue_Free(&again);
  g_measureCalls = 0;
  Call("flexpanel_calculate_layout", {Node(n), Undef(), Undef(), Num(1)});
  EXPECT_GT(g_measureCalls, 0);  // the kept method still runs
  EXPECT_EQ(FlexNode_At(n)->layout.width, 30);
  // Deleting the node must also give up both roots; the collection after it then takes the struct
  // and the method value, bringing the count down by 2.
  Call("flexpanel_delete_node", {Node(n)});
  collect();
  EXPECT_EQ(g_GCObjectTable.Count(), baseline);  // both went with the node
  EXPECT_TRUE(Raised().empty());
}

TEST_F(FlexPanelBuiltins, DisplayAndRoundingRoundTrip) {
  const int32_t n = Create();
  Call("flexpanel_node_style_set_display", {Node(n), Num(1)});
  RValue d = Call("flexpanel_node_style_get_display", {Node(n)});
  EXPECT_EQ(d.real, 1);
  // Zero passes the check, which refuses only negative and non-finite factors, and must read back
  // as 0 instead of being replaced by a default.
  Call("flexpanel_set_rounding_scale", {Num(0)});
  RValue s = Call("flexpanel_get_rounding_scale", {});
  EXPECT_EQ(s.real, 0);
  EXPECT_TRUE(Raised().empty());
}

}  // namespace
