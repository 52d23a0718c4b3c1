/*
 * Builds small trees of flex nodes, lays them out with CalculateLayout and compares the boxes with
 * figures worked by hand. Cases() holds the main table: an entry's builder fills a Tree, and its
 * expected boxes follow the order of the Make calls, so reordering those calls changes what is
 * compared. Entries marked as mirroring are built a second time and laid out right to left. The
 * later tests wire up nodes directly to check edge precedence, overflow flags, refused tree edits
 * and a deep chain.
 */
#include "platform/flex/flex_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace flex;

// A tree owned by the test; nodes in creation order (root first).
struct Tree {
  // Declared before the nodes, which hold its address, so it is destroyed after them.
  Config config;
  std::vector<std::unique_ptr<Node>> nodes;
  // Appends the new node as the parent's last child; without a parent it stands alone as a root.
  // The vector holds pointers, so the returned address stays good when it grows.
  Node* Make(Node* parent = nullptr) {
    nodes.push_back(std::make_unique<Node>(&config));
    Node* n = nodes.back().get();
    if (parent != nullptr) {
      EXPECT_TRUE(parent->InsertChild(n, parent->ChildCount()));
    }
    return n;
  }
  // A vector promises no order for destroying its elements, hence the explicit loop. Parents are
  // made before their children, so popping from the back frees children first.
  ~Tree() {
    // Children first, so no node outlives the one it points at.
    while (!nodes.empty()) nodes.pop_back();
  }
};

// Left and top are offsets within the parent, which the mirror check relies on.
struct Box {
  float left, top, width, height;
};

// The builder may run twice, once for each direction, on a new Tree each time, so it must give the
// same tree on every run.
struct LayoutCase {
  const char* name;
  std::function<void(Tree&)> build;  // nodes[0] is the root
  float width, height;               // owner size (NaN: open)
  std::vector<Box> expected;         // every node in creation order
  bool mirrors;                      // right-to-left must mirror left-to-right
};

// Ignores the limits it is offered, so the leaf's content size is the same in every layout.
Size Measure30x40(Node*, float, MeasureMode, float, MeasureMode) { return {30, 40}; }
Size MeasureWide(Node*, float w, MeasureMode wm, float, MeasureMode) {
  // A text-like leaf: 120 wide on one line, wraps to 60-wide lines of 10.
  if (wm == kMeasureUndefined || w >= 120) return {120, 10};
  // At width 60 this gives ceil(120 / 60) = 2 lines, so 60x20. The floor of 1 avoids dividing by
  // zero: width 0 yields a height of 1200 and not infinity.
  return {w, 10 * std::ceil(120 / std::max(w, 1.0f))};
}
// One NaN and one infinity, to cover both kinds of non-finite answer.
Size MeasureNaN(Node*, float, MeasureMode, float, MeasureMode) { return {kUndefined, INFINITY}; }

// A NaN argument leaves that dimension at its style default, so it can stretch or follow the
// content. The node is returned for further styling in the same statement.
Node* Sized(Tree& t, Node* parent, float w, float h) {
  Node* n = t.Make(parent);
  if (!std::isnan(w)) n->style.size[0] = Points(w);
  if (!std::isnan(h)) n->style.size[1] = Points(h);
  return n;
}

// Serves both as an unset size for Sized and as an open owner size in the table.
const float N = kUndefined;

std::vector<LayoutCase> Cases() {
  return {
      {"RowGrowsByFactorsWithGap",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.gap[kGutterColumn] = 10;
         // The two gaps take 20 of the 400, and the other 380 is split over 4 shares of 95: widths
         // 95, 190 and 95, with lefts at 0, 105 and 305.
         for (float g : {1.f, 2.f, 1.f}) t.Make(r)->style.flexGrow = g;
       },
       400, 100, {{0, 0, 400, 100}, {0, 0, 95, 100}, {105, 0, 190, 100}, {305, 0, 95, 100}}, true},
      {"ColumnStretchesChildrenAcross",
       [](Tree& t) {
         Node* r = t.Make();
         // No direction is set, so this also pins column as the default. Without a width this
         // child stretches to 200, while the next keeps its own 50.
         Sized(t, r, N, 30);
         Sized(t, r, 50, 20);
       },
       200, 100, {{0, 0, 200, 100}, {0, 0, 200, 30}, {0, 30, 50, 20}}, true},
      {"WrapStartsNewLineWithRowGap",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.flexWrap = kWrap;
         r->style.alignItems = kAlignFlexStart;
         r->style.gap[kGutterRow] = 5;
         // Two items fill 80 and a third would need 120, more than 100, so it wraps. Its line
         // starts at 10 + 5 = 15.
         for (int i = 0; i < 3; ++i) Sized(t, r, 40, 10);
       },
       100, 100, {{0, 0, 100, 100}, {0, 0, 40, 10}, {40, 0, 40, 10}, {0, 15, 40, 10}}, true},
      {"AlignContentCentresLines",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.flexWrap = kWrap;
         r->style.alignContent = kAlignCenter;
         // 60 + 60 does not fit in 100, so there are two lines of 10. The spare 80 is halved, and
         // the lines start at 40 and 50.
         for (int i = 0; i < 2; ++i) Sized(t, r, 60, 10);
       },
       100, 100, {{0, 0, 100, 100}, {0, 40, 60, 10}, {0, 50, 60, 10}}, true},
      {"AlignContentStretchSharesSpare",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.flexWrap = kWrap;
         // Without heights both lines start at zero, so each receives half of the 100, and the
         // items stretch to fill their line.
         r->style.alignContent = kAlignStretch;
         Sized(t, r, 60, N);
         Sized(t, r, 60, N);
       },
       100, 100, {{0, 0, 100, 100}, {0, 0, 60, 50}, {0, 50, 60, 50}}, true},
      {"JustifySpaceBetweenAndEvenly",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.justifyContent = kJustifySpaceBetween;
         // The free 40 forms two spaces of 20, which puts the lefts at 0, 40 and 80.
         for (int i = 0; i < 3; ++i) Sized(t, r, 20, 10);
       },
       100, 10, {{0, 0, 100, 10}, {0, 0, 20, 10}, {40, 0, 20, 10}, {80, 0, 20, 10}}, true},
      {"JustifySpaceEvenly",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.justifyContent = kJustifySpaceEvenly;
         // The free 60 forms three equal spaces of 20, counting both ends, so the lefts are 20 and
         // 60.
         for (int i = 0; i < 2; ++i) Sized(t, r, 20, 10);
       },
       100, 10, {{0, 0, 100, 10}, {20, 0, 20, 10}, {60, 0, 20, 10}}, true},
      {"AlignItemsCenterAndSelfEnd",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.alignItems = kAlignCenter;
         Sized(t, r, 20, 20);
         // The item's own alignment overrides the container's: centred would be (100 - 20) / 2 =
         // 40, the end is 100 - 20 = 80.
         Sized(t, r, 20, 20)->style.alignSelf = kAlignFlexEnd;
       },
       100, 100, {{0, 0, 100, 100}, {0, 40, 20, 20}, {20, 80, 20, 20}}, true},
      {"BaselineLinesUpBottoms",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.alignItems = kAlignBaseline;
         Sized(t, r, 20, 20);
         Node* b = Sized(t, r, 20, 40);
         // These boxes have no text, so the bottom edge serves as the baseline. The margin lies
         // below it and must not count: the first item drops by 40 - 20 = 20, not 30.
         b->style.margin[kEdgeBottom] = Points(10);
       },
       100, 100, {{0, 0, 100, 100}, {0, 20, 20, 20}, {20, 0, 20, 40}}, true},
      {"AutoMarginsTakeFreeSpace",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         r->style.justifyContent = kJustifyCenter;  // ignored with auto margins
         Node* a = Sized(t, r, 20, 20);
         // The row's free 60 all goes into this margin, so the item starts at 60 and the next at
         // 80. The second item's two vertical auto margins share 80 and centre it at 40.
         a->style.margin[kEdgeStart] = Auto();
         Node* b = Sized(t, r, 20, 20);
         b->style.margin[kEdgeVertical] = Auto();
       },
       100, 100, {{0, 0, 100, 100}, {60, 0, 20, 20}, {80, 40, 20, 20}}, true},
      {"PercentsOfTheParentContentBox",
       [](Tree& t) {
         Node* r = t.Make();
         // The padding leaves a 200x80 content box, so the child is 100 wide and 20 high. Its top
         // margin is 10% of 200, not of 80, which gives a top of 10 + 20 = 30.
         r->style.padding[kEdgeAll] = Points(10);
         Node* c = t.Make(r);
         c->style.size[0] = Percent(50);
         c->style.size[1] = Percent(25);
         c->style.margin[kEdgeTop] = Percent(10);  // of the width, as CSS does
       },
       220, 100, {{0, 0, 220, 100}, {10, 30, 100, 20}}, false},
      {"AbsoluteFromInsetsAndStretched",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.border[kEdgeAll] = 5;
         Node* a = Sized(t, r, 20, 20);
         a->style.positionType = kAbsolute;
         // Insets count from inside the border: 100 - 5 - 10 - 20 = 65 on both axes.
         a->style.position[kEdgeRight] = Points(10);
         a->style.position[kEdgeBottom] = Points(10);
         Node* b = t.Make(r);
         b->style.positionType = kAbsolute;
         // With no size set, zero insets on all edges stretch the box to the 90x90 inside the
         // border.
         b->style.position[kEdgeAll] = Points(0);
         Sized(t, r, N, 10);  // in flow; absolutes take no room
       },
       100, 100, {{0, 0, 100, 100}, {65, 65, 20, 20}, {5, 5, 90, 90}, {5, 5, 90, 10}}, false},
      {"AspectRatioFromWidth",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.alignItems = kAlignFlexStart;
         Node* c = Sized(t, r, 50, N);
         // The ratio is width over height, so 50 wide gives 25 high.
         c->style.aspectRatio = 2;
       },
       100, 100, {{0, 0, 100, 100}, {0, 0, 50, 25}}, true},
      {"DisplayNoneTakesNoRoom",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         // The hidden node still has an entry in the expected list, as an all-zero box, and its
         // sibling starts at 0 despite the 30 set here.
         Sized(t, r, 30, 10)->style.display = kDisplayNone;
         Sized(t, r, 20, 10);
       },
       100, 10, {{0, 0, 100, 10}, {0, 0, 0, 0}, {0, 0, 20, 10}}, false},
      {"MaxFreezesAndOthersTakeTheRest",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         Node* a = t.Make(r);
         a->style.flexGrow = 1;
         // An even split would be 150 each. This child is held at 50, and the freed 100 goes to
         // the other, making 250.
         a->style.maxSize[0] = Points(50);
         t.Make(r)->style.flexGrow = 1;
       },
       300, 10, {{0, 0, 300, 10}, {0, 0, 50, 10}, {50, 0, 250, 10}}, true},
      {"MinFreezesWhileOthersShrink",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         Node* a = Sized(t, r, 100, 10);
         a->style.flexShrink = 1;
         // The items overflow by 100, which an even split would take as 50 each. This one stops at
         // 80, so the other gives up the remaining 80 and ends at 20.
         a->style.minSize[0] = Points(80);
         Node* b = Sized(t, r, 100, 10);
         b->style.flexShrink = 1;
       },
       100, 10, {{0, 0, 100, 10}, {0, 0, 80, 10}, {80, 0, 20, 10}}, true},
      {"ShrinkByBasisAndFlexShorthand",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         Node* a = Sized(t, r, 100, 10);
         // The overflow of 30 is weighted by basis, 100 to 50, so the items lose 20 and 10 and end
         // at 80 and 40.
         a->style.flex = -1;  // shrinks by 1
         Node* b = Sized(t, r, 50, 10);
         b->style.flexShrink = 1;
       },
       120, 10, {{0, 0, 120, 10}, {0, 0, 80, 10}, {80, 0, 40, 10}}, true},
      {"RoundingKeepsEdgesShared",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         // Each share is 33.33. The edges at 33.33 and 66.67 are rounded to 33 and 67 and the
         // widths follow from them: 33, 34 and 33, which still add up to 100.
         for (int i = 0; i < 3; ++i) t.Make(r)->style.flexGrow = 1;
       },
       100, 10, {{0, 0, 100, 10}, {0, 0, 33, 10}, {33, 0, 34, 10}, {67, 0, 33, 10}}, false},
      {"MeasuredLeafAndPaddingAroundIt",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.alignItems = kAlignFlexStart;
         Node* c = t.Make(r);
         // The padding is added to the measured width, 5 + 30 + 5 = 40, and the open root takes on
         // its child's size.
         c->style.padding[kEdgeHorizontal] = Points(5);
         c->SetMeasureFunc(Measure30x40);
       },
       N, N, {{0, 0, 40, 40}, {0, 0, 40, 40}}, true},
      {"MeasuredTextWrapsToTheLine",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.alignItems = kAlignFlexStart;
         // The line offers 60, so the 120-wide text wraps to two lines, and the open root becomes
         // 20 high.
         t.Make(r)->SetMeasureFunc(MeasureWide);
       },
       60, N, {{0, 0, 60, 20}, {0, 0, 60, 20}}, true},
      {"NonFiniteMeasureCountsAsZero",
       [](Tree& t) {
         Node* r = t.Make();
         // The infinite height counts as 0 and leaves the root with no height; the width of 50
         // comes from stretching, not from the measure.
         t.Make(r)->SetMeasureFunc(MeasureNaN);
       },
       50, N, {{0, 0, 50, 0}, {0, 0, 50, 0}}, true},
      {"PercentBasisAndRelativeOffset",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         Node* a = t.Make(r);
         // 25% of 200 gives the width of 50. The insets then shift the finished box by 2 and 3
         // without resizing it.
         a->style.flexBasis = Percent(25);
         a->style.position[kEdgeTop] = Points(3);
         a->style.position[kEdgeStart] = Points(2);
       },
       200, 10, {{0, 0, 200, 10}, {2, 3, 50, 10}}, false},
      {"WrapReverseStacksFromTheEnd",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         // Lines stack upwards from the bottom edge: the first at 100 - 10 = 90, the second at 80.
         r->style.flexWrap = kWrapReverse;
         Sized(t, r, 60, 10);
         Sized(t, r, 60, 10);
       },
       100, 100, {{0, 0, 100, 100}, {0, 90, 60, 10}, {0, 80, 60, 10}}, true},
      {"OpenContainerWrapsItsContent",
       [](Tree& t) {
         Node* r = t.Make();
         r->style.flexDirection = kRow;
         // The root becomes 4 + 10 + 15 + 4 = 33 wide and 4 + 20 + 4 = 28 high. The second child
         // keeps its own height of 5.
         r->style.padding[kEdgeAll] = Points(4);
         Sized(t, r, 10, 20);
         Sized(t, r, 15, 5);
       },
       N, N, {{0, 0, 33, 28}, {4, 4, 10, 20}, {14, 4, 15, 5}}, true},
  };
}

// Keeps creation order, so index i matches both the expected list and the same node in the
// right-to-left tree.
std::vector<Box> Boxes(Tree& t) {
  std::vector<Box> out;
  for (auto& n : t.nodes) out.push_back({n->layout.left, n->layout.top, n->layout.width, n->layout.height});
  return out;
}

// Growing hands out the free space exactly: in every laid-out row or column
// with a growing child, the children's outer sizes and gaps fill the content box.
void CheckGrowFillsFreeSpace(const Node* n, const std::string& name) {
  if (n->ChildCount() == 0) return;
  // Relies on the enum order: row directions compare at or above kRow, columns below it.
  const bool row = n->style.flexDirection >= kRow;
  // Wrapping containers are left out, because the sum below covers all children at once and would
  // mix several lines.
  bool grows = n->style.flexWrap == kNoWrap;
  float sum = 0, count = 0;
  for (const Node* c : n->Children()) {
    if (c->style.display == kDisplayNone || c->style.positionType == kAbsolute) continue;
    if (c->ResolvedFlexGrow() <= 0) continue;
    // A growing child with a maximum on the main axis may stop early and leave space unfilled, so
    // its container is not checked.
    grows = grows && !IsDefined(c->style.maxSize[row ? 0 : 1].value);
  }
  bool anyGrow = false;
  for (const Node* c : n->Children()) {
    if (c->style.display == kDisplayNone || c->style.positionType == kAbsolute) continue;
    anyGrow = anyGrow || c->ResolvedFlexGrow() > 0;
    const Layout& L = c->layout;
    // Margins are indexed left, top, right, bottom, so a row adds 0 and 2, a column 1 and 3.
    sum += (row ? L.width + L.margin[0] + L.margin[2] : L.height + L.margin[1] + L.margin[3]);
    count += 1;
  }
  if (grows && anyGrow) {
    const int g = row ? kGutterColumn : kGutterRow;
    // An unset gap is NaN and would spoil the sum, so it counts as 0.
    float gap = IsDefined(n->style.gap[g]) ? n->style.gap[g] : 0;
    const Layout& P = n->layout;
    const float inner = row ? P.width - P.padding[0] - P.padding[2] - P.border[0] - P.border[2]
                            : P.height - P.padding[1] - P.padding[3] - P.border[1] - P.border[3];
    // For the row of growth factors 1, 2 and 1 this is 95 + 190 + 95 plus two gaps of 10, equal to
    // the inner 400.
    EXPECT_FLOAT_EQ(sum + gap * (count - 1), inner) << name;
  }
  // Descends even when this container was not checked, since a nested one may qualify.
  for (const Node* c : n->Children()) CheckGrowFillsFreeSpace(c, name);
}

TEST(FlexLayout, CasesMatchBoxesWorkedByHand) {
  for (const LayoutCase& c : Cases()) {
    Tree ltr;
    c.build(ltr);
    CalculateLayout(ltr.nodes[0].get(), c.width, c.height, kLTR);
    std::vector<Box> got = Boxes(ltr);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].left, c.expected[i].left) << c.name << " node " << i << " left";
      EXPECT_FLOAT_EQ(got[i].top, c.expected[i].top) << c.name << " node " << i << " top";
      EXPECT_FLOAT_EQ(got[i].width, c.expected[i].width) << c.name << " node " << i << " width";
      EXPECT_FLOAT_EQ(got[i].height, c.expected[i].height) << c.name << " node " << i << " height";
    }
    CheckGrowFillsFreeSpace(ltr.nodes[0].get(), c.name);
    if (!c.mirrors) continue;
    // A new tree, so the right-to-left pass starts without results from the first layout.
    Tree rtl;
    c.build(rtl);
    CalculateLayout(rtl.nodes[0].get(), c.width, c.height, kRTL);
    // Starts at 1 because the root has no parent to mirror in.
    for (size_t i = 1; i < got.size(); ++i) {
      const Node* p = ltr.nodes[i]->Parent();
      const float pw = p->layout.width;
      const bool row = p->style.flexDirection >= kRow;
      const Layout& R = rtl.nodes[i]->layout;
      // Rows mirror across the parent; columns keep their main axis and
      // mirror their cross axis.
      (void)row;
      // A 95-wide child at 0 in a 400-wide row must move to 400 - 0 - 95 = 305. The top and the
      // width must stay as they were.
      EXPECT_FLOAT_EQ(R.left, pw - got[i].left - got[i].width) << c.name << " rtl node " << i;
      EXPECT_FLOAT_EQ(R.top, got[i].top) << c.name << " rtl node " << i;
      EXPECT_FLOAT_EQ(R.width, got[i].width) << c.name << " rtl node " << i;
      EXPECT_EQ(R.direction, kRTL);
    }
  }
}

TEST(FlexLayout, EdgePrecedenceIsLogicalThenPhysicalThenAxisThenAll) {
  struct Row {
    const char* name;
    std::function<void(Style&)> set;
    int32_t dir;
    float left, right, top;
  };
  // An edge that no rule reaches must come out as 0. In the last row start resolves to the right
  // edge, so the left keeps its own 3 where left-to-right gives 4.
  const Row rows[] = {
      {"all", [](Style& s) { s.margin[kEdgeAll] = Points(1); }, kLTR, 1, 1, 1},
      {"axis over all",
       [](Style& s) {
         s.margin[kEdgeAll] = Points(1);
         s.margin[kEdgeHorizontal] = Points(2);
       },
       kLTR, 2, 2, 1},
      {"edge over axis",
       [](Style& s) {
         s.margin[kEdgeHorizontal] = Points(2);
         s.margin[kEdgeLeft] = Points(3);
       },
       kLTR, 3, 2, 0},
      {"start over left",
       [](Style& s) {
         s.margin[kEdgeLeft] = Points(3);
         s.margin[kEdgeStart] = Points(4);
       },
       kLTR, 4, 0, 0},
      {"start is right in rtl",
       [](Style& s) {
         s.margin[kEdgeLeft] = Points(3);
         s.margin[kEdgeStart] = Points(4);
       },
       kRTL, 3, 4, 0},
  };
  for (const Row& r : rows) {
    Config cfg;
    // New nodes for each row, so margins set by an earlier row can't leak into the next.
    Node root(&cfg), child(&cfg);
    ASSERT_TRUE(root.InsertChild(&child, 0));
    r.set(child.style);
    child.style.size[0] = Points(10);
    child.style.size[1] = Points(10);
    CalculateLayout(&root, 100, 100, r.dir);
    EXPECT_FLOAT_EQ(child.layout.margin[kEdgeLeft], r.left) << r.name;
    EXPECT_FLOAT_EQ(child.layout.margin[kEdgeRight], r.right) << r.name;
    EXPECT_FLOAT_EQ(child.layout.margin[kEdgeTop], r.top) << r.name;
  }
}

TEST(FlexLayout, OverflowIsFlaggedUpTheTreeAndRightBottomAreDistances) {
  Config cfg;
  Node root(&cfg), row(&cfg), a(&cfg), b(&cfg);
  row.style.flexDirection = kRow;
  for (Node* c : {&a, &b}) {
    c->style.size[0] = Points(80);
    ASSERT_TRUE(row.InsertChild(c, row.ChildCount()));
  }
  ASSERT_TRUE(root.InsertChild(&row, 0));
  root.style.padding[kEdgeAll] = Points(10);
  // The padding leaves the row 100 wide, while its two children need 160.
  CalculateLayout(&root, 120, 50, kLTR);
  EXPECT_TRUE(row.layout.hadOverflow);  // default shrink is 0
  EXPECT_TRUE(root.layout.hadOverflow);
  EXPECT_FLOAT_EQ(b.layout.left, 80);
  // Comes to -60: the distance is negative when the child sticks out past the parent's right edge.
  EXPECT_FLOAT_EQ(b.layout.right, 100 - 80 - 80);
  // Measured from the root's outer bottom edge, so the padding of 10 is part of the distance.
  EXPECT_FLOAT_EQ(row.layout.bottom, 50 - 10 - row.layout.height);
  // The only child that may shrink takes the whole excess, 80 - 60 = 20. The same tree is laid out
  // again, so the flags of the first pass must be cleared.
  b.style.flexShrink = 1;
  CalculateLayout(&root, 120, 50, kLTR);
  EXPECT_FALSE(root.layout.hadOverflow);
  EXPECT_FLOAT_EQ(b.layout.width, 20);
}

TEST(FlexLayout, TreeEditsRefuseCyclesAndSecondParents) {
  Config cfg;
  Node a(&cfg), b(&cfg), c(&cfg);
  // Builds the chain a, b, c that the refusals below are tried against.
  ASSERT_TRUE(a.InsertChild(&b, 0));
  ASSERT_TRUE(b.InsertChild(&c, 0));
  EXPECT_FALSE(c.InsertChild(&a, 0));   // ancestor
  EXPECT_FALSE(a.InsertChild(&a, 0));   // itself
  // Index 1 would be valid for a, so it is the existing parent that causes the refusal.
  EXPECT_FALSE(a.InsertChild(&c, 1));   // already has a parent
  EXPECT_FALSE(a.InsertChild(nullptr, 0));
  Node d(&cfg);
  EXPECT_FALSE(a.InsertChild(&d, 5));   // past the end
  d.SetMeasureFunc(Measure30x40);
  Node e(&cfg);
  EXPECT_FALSE(d.InsertChild(&e, 0));   // measured leaves take no children
  // Both counts are in links, not nodes: c lies two below a, and a has two levels under it.
  EXPECT_EQ(c.Depth(), 2);
  EXPECT_EQ(a.SubtreeHeight(), 2);
  EXPECT_FALSE(a.RemoveChild(&c));      // not a direct child
  {
    // Destroyed at the end of this block while it sits between c and e, so its destructor has to
    // detach it on both sides.
    Node gone(&cfg);
    ASSERT_TRUE(c.InsertChild(&gone, 0));
    ASSERT_TRUE(gone.InsertChild(&e, 0));
  }
  // The freed node left its parent and its child has none.
  EXPECT_EQ(c.ChildCount(), 0u);
  EXPECT_EQ(e.Parent(), nullptr);
}

TEST(FlexLayout, DeepChainLaysOutWithoutBlowingUp) {
  Config cfg;
  std::vector<std::unique_ptr<Node>> chain;
  chain.push_back(std::make_unique<Node>(&cfg));
  // 200 nodes under the root, each adding 1 of left padding.
  for (int i = 0; i < 200; ++i) {
    chain.push_back(std::make_unique<Node>(&cfg));
    chain.back()->style.padding[kEdgeLeft] = Points(1);
    ASSERT_TRUE(chain[chain.size() - 2]->InsertChild(chain.back().get(), 0));
  }
  // Only the last node has content, so its size passes up through every level. If each level
  // measured its child twice without reusing the result, the work would double per level and never
  // finish at this depth.
  chain.back()->SetMeasureFunc(Measure30x40);
  CalculateLayout(chain[0].get(), N, N, kLTR);
  // 200 paddings of 1 plus the measured 30; the height gains nothing on the way up.
  EXPECT_FLOAT_EQ(chain[0]->layout.width, 200 + 30);
  EXPECT_FLOAT_EQ(chain[0]->layout.height, 40);
  while (chain.size() > 1) chain.pop_back();
}

}  // namespace
