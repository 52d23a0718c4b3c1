// The flexbox layout layer: tree edits and the layout pass.
#include "platform/flex/flex_layout.h"

#include <algorithm>
#include <cfloat>

namespace flex {

// Edits a tree of boxes and lays it out by flexbox rules. CalculateLayout starts a numbered pass,
// asks Measure for the root's size, then asks again with that size exact to place the subtree.
// Measure answers from caches kept on the nodes or calls Compute, which sizes and places the
// children through further Measure calls. Sizing works on unrounded numbers; RoundAndFinish rounds
// the finished tree at the end. The pass counter is shared between trees, so two layouts must not
// run at the same time.
bool IsValidAlign(int32_t v) { return v >= kAlignAuto && v <= kAlignSpaceEvenly; }
bool IsValidFlexDirection(int32_t v) { return v >= kColumn && v <= kRowReverse; }
bool IsValidJustify(int32_t v) { return v >= kJustifyFlexStart && v <= kJustifySpaceEvenly; }
bool IsValidWrap(int32_t v) { return v >= kNoWrap && v <= kWrapReverse; }
bool IsValidDisplay(int32_t v) { return v == kDisplayFlex || v == kDisplayNone; }
bool IsValidDirection(int32_t v) { return v >= kInherit && v <= kRTL; }
bool IsValidPositionType(int32_t v) { return v >= kStatic && v <= kAbsolute; }

// ---------------------------------------------------------------------------
// Tree
// ---------------------------------------------------------------------------

Node::~Node() {
  // The tree holds plain pointers. A dying node leaves its parent's list, and its children lose
  // their parent pointer but are not deleted, so freeing them stays with whoever made them.
  if (parent_ != nullptr) parent_->RemoveChild(this);
  for (Node* c : children_) c->parent_ = nullptr;
}

bool Node::InsertChild(Node* child, size_t index) {
  // A child that still has a parent is refused, not moved, so callers remove it first. An index
  // equal to the child count appends. A node with a measure callback takes no children, because
  // Compute asks the callback only when there are none.
  if (child == nullptr || child->parent_ != nullptr || index > children_.size() || measure_ != nullptr) return false;
  // Inserting the node itself or its own root would close a loop, and the walks along parents and
  // children would never end.
  if (HasAncestorOrSelf(child)) return false;
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index), child);
  child->parent_ = this;
  MarkDirty();
  return true;
}

bool Node::RemoveChild(Node* child) {
  // The search also proves that the child belongs here: for a null or foreign pointer the result
  // is false and that node keeps its parent.
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return false;
  children_.erase(it);
  child->parent_ = nullptr;
  MarkDirty();
  return true;
}

void Node::RemoveAllChildren() {
  // Without this the nodes could not be inserted anywhere else, since InsertChild refuses a child
  // whose parent is set.
  for (Node* c : children_) c->parent_ = nullptr;
  children_.clear();
  MarkDirty();
}

bool Node::HasAncestorOrSelf(const Node* other) const {
  for (const Node* n = this; n != nullptr; n = n->parent_) {
    if (n == other) return true;
  }
  return false;
}

// Counts the links up to the root, so the root itself is 0 and its grandchild 2.
int32_t Node::Depth() const {
  int32_t d = 0;
  for (const Node* n = parent_; n != nullptr; n = n->parent_) ++d;
  return d;
}

// Counts the links down to the deepest descendant: 0 without children, 2 when there are
// grandchildren but nothing deeper.
int32_t Node::SubtreeHeight() const {
  // Iterative so that a tree of any shape is measured without deep recursion.
  int32_t best = 0;
  std::vector<std::pair<const Node*, int32_t>> stack{{this, 0}};
  while (!stack.empty()) {
    // A copy, because the pop and the pushes below would invalidate a reference into the stack.
    auto [n, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    for (const Node* c : n->children_) stack.push_back({c, d + 1});
  }
  return best;
}

// An explicit flexGrow wins even when it is 0. Otherwise the sign of flex decides: flex 2 gives
// grow 2 and shrink 0, flex -1 gives grow 0 and shrink 1.
float Node::ResolvedFlexGrow() const {
  if (IsDefined(style.flexGrow)) return style.flexGrow;
  if (IsDefined(style.flex) && style.flex > 0) return style.flex;
  return 0;
}

// With neither flexShrink nor a negative flex the factor is 0, so by default items keep their size
// and an overfull line overflows.
float Node::ResolvedFlexShrink() const {
  if (IsDefined(style.flexShrink)) return style.flexShrink;
  if (IsDefined(style.flex) && style.flex < 0) return -style.flex;
  return 0;
}

// ---------------------------------------------------------------------------
// Style resolution
// ---------------------------------------------------------------------------

namespace {

bool IsRow(int32_t fd) { return fd == kRow || fd == kRowReverse; }

// Row directions swap under right-to-left.
int32_t ResolveFlexDirection(int32_t fd, int32_t dir) {
  // After this swap the layout code can take row as left to right and row-reverse as right to
  // left, whatever the text direction. Columns pass unchanged.
  if (dir == kRTL) {
    if (fd == kRow) return kRowReverse;
    if (fd == kRowReverse) return kRow;
  }
  return fd;
}

// Half of an owner of 200 is 100, but a percentage of an undefined owner stays undefined, and
// callers then go on as if nothing were set. Auto and unset values come out undefined too.
float Resolve(Value v, float owner) {
  if (v.unit == kUnitPoint) return v.value;
  if (v.unit == kUnitPercent) return IsDefined(owner) ? v.value * owner / 100.0f : kUndefined;
  return kUndefined;
}

// The value that rules a physical edge (0 left, 1 top, 2 right, 3 bottom):
// start/end first, then the edge itself, then its axis, then all.
template <typename Defined, typename T>
const T* EdgeSlot(const T* edges, int32_t physical, int32_t dir, Defined defined) {
  const bool horizontal = physical == kEdgeLeft || physical == kEdgeRight;
  if (horizontal) {
    // Left is the start side unless the direction is right-to-left; there kEdgeEnd rules left and
    // kEdgeStart rules right. Top and bottom have no logical form.
    const bool isStartSide = (physical == kEdgeLeft) == (dir != kRTL);
    const T* logical = &edges[isStartSide ? kEdgeStart : kEdgeEnd];
    if (defined(*logical)) return logical;
  }
  if (defined(edges[physical])) return &edges[physical];
  const T* axis = &edges[horizontal ? kEdgeHorizontal : kEdgeVertical];
  if (defined(*axis)) return axis;
  if (defined(edges[kEdgeAll])) return &edges[kEdgeAll];
  return nullptr;
}

Value EdgeValue(const Value* edges, int32_t physical, int32_t dir) {
  // Auto counts as set here, so an auto margin on one edge hides a point value given for its axis
  // or for all edges.
  const Value* v = EdgeSlot(edges, physical, dir, [](const Value& x) { return x.unit != kUnitUndefined; });
  return v != nullptr ? *v : Value{};
}

float EdgeFloat(const float* edges, int32_t physical, int32_t dir) {
  const float* v = EdgeSlot(edges, physical, dir, [](float x) { return IsDefined(x); });
  return v != nullptr ? *v : kUndefined;
}

// Auto, unset and unresolvable margins count as 0; who needs to know about auto asks MarginIsAuto.
// Negative margins pass through, unlike negative padding, borders and gaps.
float Margin(const Node* n, int32_t physical, int32_t dir, float ownerW) {
  float v = Resolve(EdgeValue(n->style.margin, physical, dir), ownerW);
  return IsDefined(v) ? v : 0.0f;
}
bool MarginIsAuto(const Node* n, int32_t physical, int32_t dir) {
  return EdgeValue(n->style.margin, physical, dir).unit == kUnitAuto;
}
// The callers pass the owner's width for top and bottom as well, so vertical percentages follow
// the width.
float Padding(const Node* n, int32_t physical, int32_t dir, float ownerW) {
  float v = Resolve(EdgeValue(n->style.padding, physical, dir), ownerW);
  return IsDefined(v) && v > 0 ? v : 0.0f;
}
float Border(const Node* n, int32_t physical, int32_t dir) {
  float v = EdgeFloat(n->style.border, physical, dir);
  return IsDefined(v) && v > 0 ? v : 0.0f;
}
float PaddingBorder(const Node* n, int32_t physical, int32_t dir, float ownerW) {
  return Padding(n, physical, dir, ownerW) + Border(n, physical, dir);
}
// Stays undefined without an inset, so callers can tell that from an inset of 0 and try the
// opposite edge.
float Position(const Node* n, int32_t physical, int32_t dir, float ownerSize) {
  return Resolve(EdgeValue(n->style.position, physical, dir), ownerSize);
}

// Gives the physical edge where the main axis starts. The direction must already have gone through
// ResolveFlexDirection.
int32_t LeadingEdge(int32_t fd) {
  switch (fd) {
    case kRow: return kEdgeLeft;
    case kRowReverse: return kEdgeRight;
    case kColumnReverse: return kEdgeBottom;
    default: return kEdgeTop;
  }
}
// Relies on the edges being numbered around the box: left 0 gives right 2, and bottom 3 gives (3 +
// 2) % 4 = 1, top.
int32_t Opposite(int32_t edge) { return (edge + 2) % 4; }

// A gutter's own gap wins over the one for all gutters, even when it is 0.
float GapOf(const Node* n, int32_t gutter) {
  float v = n->style.gap[gutter];
  if (!IsDefined(v)) v = n->style.gap[kGutterAll];
  return IsDefined(v) && v > 0 ? v : 0.0f;
}

// Clamps a border-box size on one dimension (0 width, 1 height) by the min and
// max sizes (min wins) and by padding plus border.
float Bound(const Node* n, int32_t dim, float value, float ownerSize, float paddingBorder) {
  if (!IsDefined(value)) return value;
  float mx = Resolve(n->style.maxSize[dim], ownerSize);
  float mn = Resolve(n->style.minSize[dim], ownerSize);
  // The order of the three steps sets their priority: 50 with max 40 and min 60 becomes 40, then
  // 60, and padding plus border of 70 would still lift it to 70. Undefined and negative limits are
  // ignored.
  if (IsDefined(mx) && mx >= 0 && value > mx) value = mx;
  if (IsDefined(mn) && mn >= 0 && value < mn) value = mn;
  return std::max(value, paddingBorder);
}

// Applied to what a measure callback returns: NaN, infinities and negative sizes become 0 before
// they can spread through the sums.
float Finite(float v) { return std::isfinite(v) ? std::max(v, 0.0f) : 0.0f; }

// NaN does not equal itself, so without the first test a request with an undefined size would miss
// the caches every time.
bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Clears the whole subtree, so that no descendant of a hidden node keeps a position from an
// earlier layout.
void ZeroLayout(Node* n) {
  std::vector<Node*> stack{n};
  while (!stack.empty()) {
    Node* x = stack.back();
    stack.pop_back();
    x->layout = Layout{};
    x->layout.width = x->layout.height = 0;
    for (Node* c : x->Children()) stack.push_back(c);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The layout pass
// ---------------------------------------------------------------------------

struct LayoutPass {
  // Stamp of this run. A node carrying another stamp holds results of an earlier run, so caches
  // expire without a walk to clear them.
  uint32_t pass;

  // Working state of one in-flow child. On the main axis basis is the starting size, hypo the same
  // size within min and max, and target the resolved one. mainPos and crossPos are distances from
  // the start of each axis and become left and top only at the end.
  struct Item {
    Node* node;
    float basis = 0, hypo = 0, target = 0;
    float marginLead = 0, marginTrail = 0;       // main axis
    float crossLead = 0, crossTrail = 0;         // cross axis
    bool autoLead = false, autoTrail = false;    // main-axis auto margins
    bool crossAutoLead = false, crossAutoTrail = false;
    float cross = 0;
    float mainPos = 0, crossPos = 0;
    bool frozen = false;
    float MarginMain() const { return marginLead + marginTrail; }
    float MarginCross() const { return crossLead + crossTrail; }
  };
  // A run of items, given as the half-open range from begin to end in the item vector. The lines
  // follow each other and cover that vector completely.
  struct Line {
    size_t begin = 0, end = 0;
    float used = 0;  // outer main sizes plus gaps
    float cross = 0;
    float ascent = 0;  // largest distance from the line's cross start to a baseline
    float pos = 0;
  };

  // Padding plus border of the four physical edges, resolved once per pass
  // for each direction and owner width a node is asked with.
  const float* EdgesPB(const Node* cn, int32_t dir, float ownerW) {
    // The cast lets a lookup on a const node fill the node's cache. The returned array is
    // overwritten when the node is asked with another direction or owner width, so Compute works
    // on a copy.
    Node* n = const_cast<Node*>(cn);
    if (n->pbPass_ != pass || n->pbDir_ != dir || !SameFloat(n->pbOwner_, ownerW)) {
      for (int e = 0; e < 4; ++e) n->pbEdges_[e] = PaddingBorder(n, e, dir, ownerW);
      n->pbPass_ = pass;
      n->pbDir_ = dir;
      n->pbOwner_ = ownerW;
    }
    return n->pbEdges_;
  }

  // The node's own styled sizes (and aspect ratio) turn a constraint into an
  // exact one; a max size caps an open one.
  void ApplyOwnStyle(const Node* n, float* w, int32_t* wm, float* h, int32_t* hm, float ownerW, float ownerH,
                     int32_t dir) {
    const float* pbe = EdgesPB(n, dir, ownerW);
    const float pbW = pbe[kEdgeLeft] + pbe[kEdgeRight];
    const float pbH = pbe[kEdgeTop] + pbe[kEdgeBottom];
    // An axis that is already exact ignores the style: the parent has settled the item's size by
    // then, for instance by growing it beyond its styled width.
    if (*wm != kMeasureExactly) {
      float sw = Resolve(n->style.size[0], ownerW);
      if (IsDefined(sw)) {
        *w = Bound(n, 0, sw, ownerW, pbW);
        *wm = kMeasureExactly;
      }
    }
    if (*hm != kMeasureExactly) {
      float sh = Resolve(n->style.size[1], ownerH);
      if (IsDefined(sh)) {
        *h = Bound(n, 1, sh, ownerH, pbH);
        *hm = kMeasureExactly;
      }
    }
    // The ratio is width over height and fills only the axis still open: an exact width of 200
    // with ratio 2 gives height 100. It comes after the styled sizes so that one of them can feed
    // it, and does nothing when both axes are exact or neither is.
    const float ratio = n->style.aspectRatio;
    if (IsDefined(ratio) && ratio > 0 && std::isfinite(ratio)) {
      if (*wm == kMeasureExactly && *hm != kMeasureExactly) {
        *h = Bound(n, 1, *w / ratio, ownerH, pbH);
        *hm = kMeasureExactly;
      } else if (*hm == kMeasureExactly && *wm != kMeasureExactly) {
        *w = Bound(n, 0, *h * ratio, ownerW, pbW);
        *wm = kMeasureExactly;
      }
    }
    for (int dim = 0; dim < 2; ++dim) {
      float* v = dim == 0 ? w : h;
      int32_t* m = dim == 0 ? wm : hm;
      if (*m == kMeasureExactly) continue;
      float mx = Resolve(n->style.maxSize[dim], dim == 0 ? ownerW : ownerH);
      // A max of 80 turns an open axis, or at most 100, into at most 80; at most 50 stays as it
      // is.
      if (IsDefined(mx) && (*m == kMeasureUndefined || *v > mx)) {
        *v = mx;
        *m = kMeasureAtMost;
      }
    }
    // Drops whatever number came with an open axis, so that equal requests build equal cache keys.
    if (*wm == kMeasureUndefined) *w = kUndefined;
    if (*hm == kMeasureUndefined) *h = kUndefined;
  }

  // Sizes node (border box) under the constraints; with perform, also places
  // its children and sets their layouts.
  Size Measure(Node* n, float w, int32_t wm, float h, int32_t hm, float ownerW, float ownerH, int32_t parentDir,
               bool perform) {
    const int32_t dir = n->style.direction == kInherit ? (parentDir == kInherit ? kLTR : parentDir)
                                                       : n->style.direction;
    // Folding the style in before the key is built lets requests that end up alike share an entry:
    // a node styled 50 wide, asked with at most 100 or at most 200 and otherwise the same, becomes
    // exactly 50 both times.
    ApplyOwnStyle(n, &w, &wm, &h, &hm, ownerW, ownerH, dir);
    Node::CacheEntry key{w, h, ownerW, ownerH, wm, hm, dir, {}};
    auto same = [&](const Node::CacheEntry& e) {
      return SameFloat(e.w, key.w) && SameFloat(e.h, key.h) && SameFloat(e.ownerW, key.ownerW) &&
             SameFloat(e.ownerH, key.ownerH) && e.wMode == key.wMode && e.hMode == key.hMode && e.dir == key.dir;
    };
    // Styles and children can change between passes, so entries count for one pass.
    if (n->cachePass_ != pass) {
      n->cachePass_ = pass;
      n->cacheCount_ = 0;
      n->cacheNext_ = 0;
      n->hasPerformed_ = false;
    }
    // A placing request may reuse only the latest placing run. A measured size alone would leave
    // the children's layouts unwritten, and the layouts of an older placing run have been
    // overwritten since.
    if (perform) {
      if (n->hasPerformed_ && same(n->performed_)) return n->performed_.result;
    } else {
      for (int32_t i = 0; i < n->cacheCount_; ++i) {
        if (same(n->cache_[i])) return n->cache_[i].result;
      }
    }
    // An item can be measured for its basis, for its cross size and once more for placing, and the
    // same happens on each level below it. Without the caches the work would multiply with the
    // depth of the tree.
    key.result = Compute(n, w, wm, h, hm, ownerW, ownerH, dir, perform);
    if (perform) {
      n->performed_ = key;
      n->hasPerformed_ = true;
      n->dirty_ = false;
    }
    // The entries form a ring: when it is full, the oldest one is replaced. Results of placing
    // runs go in too, as they also answer plain measuring requests.
    n->cache_[n->cacheNext_] = key;
    n->cacheNext_ = (n->cacheNext_ + 1) % Node::kCacheSize;
    n->cacheCount_ = std::min(n->cacheCount_ + 1, Node::kCacheSize);
    return key.result;
  }

  // Works in main and cross axes and turns them into width and height where it calls out or
  // returns. The order matters: bases, line breaks, flexible lengths, cross sizes, then the node's
  // own size, each step reading the one before.
  Size Compute(Node* n, float w, int32_t wm, float h, int32_t hm, float ownerW, float ownerH, int32_t dir,
               bool perform) {
    float pb[4];
    const float* pbe = EdgesPB(n, dir, ownerW);
    for (int e = 0; e < 4; ++e) pb[e] = pbe[e];
    const float pbW = pb[kEdgeLeft] + pb[kEdgeRight];
    const float pbH = pb[kEdgeTop] + pb[kEdgeBottom];
    // Layout fields are written only when placing; a measuring run with trial constraints would
    // leave trial values behind.
    if (perform) {
      n->layout.direction = dir;
      for (int e = 0; e < 4; ++e) {
        n->layout.padding[e] = Padding(n, e, dir, ownerW);
        n->layout.border[e] = Border(n, e, dir);
      }
      n->layout.hadOverflow = false;
    }

    // Leaves: the measure callback, or padding and border alone.
    if (n->ChildCount() == 0) {
      Size s{pbW, pbH};
      // With both axes exact the callback could not change the result, so it is skipped. Otherwise
      // it is asked about the content box: 100 wide with padding 10 on both sides offers 80, and
      // the 20 is added back to the answer.
      if (n->GetMeasureFunc() != nullptr && !(wm == kMeasureExactly && hm == kMeasureExactly)) {
        const float iw = IsDefined(w) ? std::max(0.0f, w - pbW) : kUndefined;
        const float ih = IsDefined(h) ? std::max(0.0f, h - pbH) : kUndefined;
        Size m = n->GetMeasureFunc()(n, iw, static_cast<MeasureMode>(wm), ih, static_cast<MeasureMode>(hm));
        s.width = Finite(m.width) + pbW;
        s.height = Finite(m.height) + pbH;
      }
      s.width = wm == kMeasureExactly ? w : Bound(n, 0, s.width, ownerW, pbW);
      s.height = hm == kMeasureExactly ? h : Bound(n, 1, s.height, ownerH, pbH);
      return s;
    }

    const int32_t fd = ResolveFlexDirection(n->style.flexDirection, dir);
    const bool row = IsRow(fd);
    const int32_t mainDim = row ? 0 : 1, crossDim = 1 - mainDim;
    // Lead and trail are physical edges from here on: for row-reverse the first item starts at the
    // right.
    const int32_t mainLead = LeadingEdge(fd), mainTrail = Opposite(mainLead);
    // The cross axis starts at the top for rows; for columns at the inline start.
    int32_t crossLead = row ? kEdgeTop : (dir == kRTL ? kEdgeRight : kEdgeLeft);
    // Wrap-reverse turns the whole cross axis round, so the lines stack from the far edge and
    // flex-start means that edge.
    const bool wrapReverse = n->style.flexWrap == kWrapReverse;
    if (wrapReverse) crossLead = Opposite(crossLead);
    const int32_t crossTrail = Opposite(crossLead);

    const float availMain = row ? w : h, availCross = row ? h : w;
    const int32_t mainMode = row ? wm : hm, crossMode = row ? hm : wm;
    const float pbMain = row ? pbW : pbH, pbCross = row ? pbH : pbW;
    const float ownerMain = row ? ownerW : ownerH;
    // On an open axis the content size stays undefined, and a child's percentage of it resolves to
    // nothing. Padding larger than the box leaves 0, not a negative size.
    const float innerMain = mainMode != kMeasureUndefined ? std::max(0.0f, availMain - pbMain) : kUndefined;
    const float innerCross = crossMode != kMeasureUndefined ? std::max(0.0f, availCross - pbCross) : kUndefined;
    const float innerW = row ? innerMain : innerCross, innerH = row ? innerCross : innerMain;
    // Gutters are named after what they separate: a row container has the column gutter between
    // its items and the row gutter between its lines.
    const float mainGap = GapOf(n, row ? kGutterColumn : kGutterRow);
    const float crossGap = GapOf(n, row ? kGutterRow : kGutterColumn);
    const bool wraps = n->style.flexWrap != kNoWrap;

    std::vector<Item> items;
    std::vector<Node*> absolutes;
    items.reserve(n->ChildCount());
    for (Node* c : n->Children()) {
      if (c->style.display == kDisplayNone) {
        if (perform) ZeroLayout(c);
        continue;
      }
      // Absolute children join no line and add no gap; they wait until the container's size is
      // known.
      if (c->style.positionType == kAbsolute) {
        absolutes.push_back(c);
        continue;
      }
      Item it;
      it.node = c;
      it.marginLead = Margin(c, mainLead, dir, innerW);
      it.marginTrail = Margin(c, mainTrail, dir, innerW);
      it.crossLead = Margin(c, crossLead, dir, innerW);
      it.crossTrail = Margin(c, crossTrail, dir, innerW);
      it.autoLead = MarginIsAuto(c, mainLead, dir);
      it.autoTrail = MarginIsAuto(c, mainTrail, dir);
      it.crossAutoLead = MarginIsAuto(c, crossLead, dir);
      it.crossAutoTrail = MarginIsAuto(c, crossTrail, dir);
      // Basis reads the margins and the cross-axis auto flags of the item, so they have to be
      // filled in first.
      it.basis = Basis(n, it, row, innerMain, innerCross, mainMode, crossMode, innerW, innerH, dir);
      const float cpb = ChildPaddingBorder(c, mainDim, dir, innerW);
      it.hypo = Bound(c, mainDim, it.basis, row ? innerW : innerH, cpb);
      items.push_back(it);
    }

    // Lines.
    std::vector<Line> lines;
    {
      Line cur;
      for (size_t i = 0; i < items.size(); ++i) {
        const float outer = items[i].hypo + items[i].MarginMain();
        // The gap counts only between items. With 100 inside, gap 10 and three items of 40, the
        // line reaches 40, then 90; the third would make it 140 and starts a new line.
        const float add = (i > cur.begin ? mainGap : 0.0f) + outer;
        // A line's first item is accepted whatever its size, or an item wider than the container
        // would close an empty line. The small tolerance absorbs float error in sums that should
        // just fit, and an open main axis never breaks.
        if (wraps && IsDefined(innerMain) && i > cur.begin && cur.used + add > innerMain + 0.0001f) {
          cur.end = i;
          lines.push_back(cur);
          cur = Line{};
          cur.begin = i;
          cur.used = outer;
        } else {
          cur.used += add;
        }
      }
      // The last line is added even when there are no items, so lines[0] exists below.
      cur.end = items.size();
      lines.push_back(cur);
    }

    // Flexible lengths per line, then the cross size of every item.
    const float minInnerMain = Resolve(n->style.minSize[mainDim], ownerMain) - pbMain;
    const float maxInnerMain = Resolve(n->style.maxSize[mainDim], ownerMain) - pbMain;
    float largestLine = 0;
    bool overflow = false;
    for (Line& line : lines) {
      float avail = innerMain;
      // Without an exact size the line itself decides what it has to fill: the min if its content
      // is smaller, the max if larger, and just its content when the axis is open or the line fits
      // and nothing grows. Otherwise, with growing items or too much content under an at-most
      // limit, it works with that limit.
      if (mainMode != kMeasureExactly) {
        float grow = 0;
        for (size_t i = line.begin; i < line.end; ++i) grow += items[i].node->ResolvedFlexGrow();
        if (IsDefined(minInnerMain) && line.used < minInnerMain) {
          avail = minInnerMain;
        } else if (IsDefined(maxInnerMain) && line.used > maxInnerMain) {
          avail = maxInnerMain;
        } else if (mainMode == kMeasureUndefined || (grow == 0 && line.used <= innerMain)) {
          avail = line.used;
        }
      }
      ResolveFlexible(items, line, avail, mainGap, mainDim, row ? innerW : innerH, dir, innerW);
      // Counted again from the resolved targets; the sum used for breaking lines came from the
      // hypothetical sizes.
      line.used = 0;
      for (size_t i = line.begin; i < line.end; ++i) {
        line.used += items[i].target + items[i].MarginMain() + (i > line.begin ? mainGap : 0.0f);
      }
      if (IsDefined(innerMain) && line.used > innerMain + 0.0001f) overflow = true;
      largestLine = std::max(largestLine, line.used);

      for (size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        // The main size is exact now while the cross axis is open or at most. Items to be
        // stretched are measured this way too, since the line's size comes from theirs; the
        // stretching follows when they are placed.
        float cw = row ? it.target : kUndefined, ch = row ? kUndefined : it.target;
        int32_t cwm = row ? kMeasureExactly : kMeasureUndefined, chm = row ? kMeasureUndefined : kMeasureExactly;
        float& cv = row ? ch : cw;
        int32_t& cm = row ? chm : cwm;
        if (IsDefined(innerCross)) {
          cv = std::max(0.0f, innerCross - it.MarginCross());
          cm = kMeasureAtMost;
        }
        Size s = Measure(it.node, cw, cwm, ch, chm, innerW, innerH, dir, false);
        it.cross = row ? s.height : s.width;
        const float outer = it.cross + it.MarginCross();
        // The far edge of the box stands in for a baseline: heights 20 and 50 without margins give
        // an ascent of 50.
        if (row && AlignOf(n, it.node) == kAlignBaseline) line.ascent = std::max(line.ascent, it.crossLead + it.cross);
        line.cross = std::max(line.cross, outer);
      }
      if (row) {
        float descent = 0;
        for (size_t i = line.begin; i < line.end; ++i) {
          const Item& it = items[i];
          if (AlignOf(n, it.node) == kAlignBaseline) descent = std::max(descent, it.crossTrail);
        }
        // Items on a common baseline can need more room than the largest of them: an ascent of 50
        // from one and a trailing margin of 15 on a shorter one give 65.
        line.cross = std::max(line.cross, line.ascent + descent);
      }
    }
    // A single unwrapped line takes the container's fixed cross size, larger or smaller than its
    // items, and stretch and centring then work against that.
    if (!wraps && crossMode == kMeasureExactly && !lines.empty()) lines[0].cross = innerCross;

    float totalCross = 0;
    for (size_t l = 0; l < lines.size(); ++l) totalCross += lines[l].cross + (l > 0 ? crossGap : 0.0f);

    // Turns a content size into a border-box size. An exact size stands; otherwise the node's min
    // and max apply, then an at-most limit caps the result, but never below padding and border.
    auto finish = [&](float avail, int32_t mode, float content, int32_t dim, float pbAxis) {
      if (mode == kMeasureExactly) return avail;
      float v = Bound(n, dim, content + pbAxis, dim == 0 ? ownerW : ownerH, pbAxis);
      if (mode == kMeasureAtMost) v = std::max(std::min(v, avail), pbAxis);
      return v;
    };
    const float mainSize = finish(availMain, mainMode, largestLine, mainDim, pbMain);
    const float crossSize = finish(availCross, crossMode, totalCross, crossDim, pbCross);
    Size result = row ? Size{mainSize, crossSize} : Size{crossSize, mainSize};
    // Measuring ends here; the rest positions children and writes their layouts.
    if (!perform) return result;

    n->layout.hadOverflow = overflow;
    // The content box as finally sized. The earlier inner sizes can be undefined on an open axis,
    // so the placing calls get these as their owner sizes.
    const float finalInnerMain = std::max(0.0f, mainSize - pbMain);
    const float finalInnerCross = std::max(0.0f, crossSize - pbCross);
    const float fInnerW = row ? finalInnerMain : finalInnerCross, fInnerH = row ? finalInnerCross : finalInnerMain;

    // align-content: where the lines go on the cross axis.
    {
      float lead = 0, between = 0;
      // Negative when the lines overflow. Flex-end and center use it as it is, which pushes the
      // overflow past the start edge or past both edges alike; stretch leaves the lines as they
      // are.
      const float free = finalInnerCross - totalCross;
      const size_t count = lines.size();
      if (wraps) {
        switch (n->style.alignContent) {
          case kAlignFlexEnd: lead = free; break;
          case kAlignCenter: lead = free / 2; break;
          case kAlignStretch:
            if (free > 0) {
              for (Line& l : lines) l.cross += free / static_cast<float>(count);
            }
            break;
          case kAlignSpaceBetween:
            if (free > 0 && count > 1) between = free / static_cast<float>(count - 1);
            break;
          case kAlignSpaceAround:
            // Half a share at each end: 30 free over 3 lines leaves 5, 10, 10 and 5.
            if (free > 0) {
              between = free / static_cast<float>(count);
              lead = between / 2;
            } else {
              lead = free / 2;
            }
            break;
          case kAlignSpaceEvenly:
            // A full share everywhere: 40 free over 3 lines leaves 10 before, between and after
            // them.
            if (free > 0) {
              between = free / static_cast<float>(count + 1);
              lead = between;
            } else {
              lead = free / 2;
            }
            break;
          default: break;
        }
      }
      // Line positions count from the cross-start edge, padding and border included, whichever
      // physical side that is.
      float pos = pb[crossLead] + lead;
      for (Line& l : lines) {
        l.pos = pos;
        pos += l.cross + crossGap + between;
      }
    }

    for (Line& line : lines) {
      // justify-content, unless auto margins take the free space.
      const float free = finalInnerMain - line.used;
      int32_t autos = 0;
      // Auto sides are counted one by one: with 60 free, an item that is auto on both sides and
      // another that is auto on one side get 20 per side.
      for (size_t i = line.begin; i < line.end; ++i) autos += items[i].autoLead + items[i].autoTrail;
      float lead = 0, between = 0, autoSize = 0;
      const size_t count = line.end - line.begin;
      if (autos > 0) {
        // In an overfull line auto margins get nothing, and justify-content still does not apply.
        if (free > 0) autoSize = free / static_cast<float>(autos);
      } else {
        switch (n->style.justifyContent) {
          case kJustifyFlexEnd: lead = free; break;
          case kJustifyCenter: lead = free / 2; break;
          case kJustifySpaceBetween:
            // A lone item would divide by zero here; it stays at the start.
            if (free > 0 && count > 1) between = free / static_cast<float>(count - 1);
            break;
          case kJustifySpaceAround:
            // With nothing free this falls to halving, so an overfull line sticks out by the same
            // amount at both ends.
            if (free > 0 && count > 0) {
              between = free / static_cast<float>(count);
              lead = between / 2;
            } else {
              lead = free / 2;
            }
            break;
          case kJustifySpaceEvenly:
            if (free > 0) {
              between = free / static_cast<float>(count + 1);
              lead = between;
            } else {
              lead = free / 2;
            }
            break;
          default: break;
        }
      }
      float pos = pb[mainLead] + lead;
      for (size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        if (i > line.begin) pos += mainGap + between;
        pos += it.marginLead + (it.autoLead ? autoSize : 0.0f);
        it.mainPos = pos;
        pos += it.target + it.marginTrail + (it.autoTrail ? autoSize : 0.0f);
        // The positions above already contain the auto share. It joins the margins only now, for
        // the reported layout; any earlier and it would count twice.
        if (it.autoLead) it.marginLead += autoSize;
        if (it.autoTrail) it.marginTrail += autoSize;

        // Cross size and offset within the line.
        const int32_t align = AlignOf(n, it.node);
        // A styled cross size or an auto cross margin keeps the item from being stretched.
        const bool crossStyled = IsDefined(Resolve(it.node->style.size[crossDim], row ? innerH : innerW));
        const bool crossAuto = it.crossAutoLead || it.crossAutoTrail;
        float cross = it.cross;
        if (align == kAlignStretch && !crossStyled && !crossAuto) {
          const float cpb = ChildPaddingBorder(it.node, crossDim, dir, fInnerW);
          // Stretching fills the line less the margins but respects the item's min and max, so
          // there can still be room left to distribute below.
          cross = Bound(it.node, crossDim, line.cross - it.MarginCross(), row ? fInnerH : fInnerW, cpb);
        }
        const float room = line.cross - cross - it.MarginCross();
        float offset = 0;
        if (crossAuto) {
          // Auto margins override the alignment. When only the trailing one is auto the offset
          // stays 0 and the item keeps to the start.
          if (room > 0) {
            if (it.crossAutoLead && it.crossAutoTrail) offset = room / 2;
            else if (it.crossAutoLead) offset = room;
          }
        } else if (align == kAlignFlexEnd) {
          offset = room;
        } else if (align == kAlignCenter) {
          offset = room / 2;
        } else if (align == kAlignBaseline && row) {
          // Moves the box until its far edge meets the line's ascent: a box of 20 without margins
          // moves 30 in a line with ascent 50.
          offset = line.ascent - (it.crossLead + cross);
        }
        // Has to use crossLead before the auto share is added to it below, since offset already
        // contains that share.
        it.crossPos = line.pos + it.crossLead + offset;
        if (crossAuto && room > 0) {
          if (it.crossAutoLead) it.crossLead += offset;
          if (it.crossAutoTrail) it.crossTrail += room - offset;
        }
        it.cross = cross;

        // Final layout of the item.
        const float cw = row ? it.target : cross, ch = row ? cross : it.target;
        // With both axes exact the item's styled sizes no longer interfere. The call places the
        // item's children, but the item's own size and position are left to its parent, which sets
        // them next.
        Measure(it.node, cw, kMeasureExactly, ch, kMeasureExactly, fInnerW, fInnerH, dir, true);
        Layout& L = it.node->layout;
        L.width = cw;
        L.height = ch;
        const float mainExtent = mainSize, crossExtent = crossSize;
        // When the axis starts at the right or bottom, the distance is mirrored: in an extent of
        // 100, an item of 30 at position 10 gets 60.
        const float mainPhys = (mainLead == kEdgeLeft || mainLead == kEdgeTop) ? it.mainPos
                                                                               : mainExtent - it.mainPos - it.target;
        const float crossPhys =
            (crossLead == kEdgeLeft || crossLead == kEdgeTop) ? it.crossPos : crossExtent - it.crossPos - cross;
        L.left = row ? mainPhys : crossPhys;
        L.top = row ? crossPhys : mainPhys;
        L.margin[mainLead] = it.marginLead;
        L.margin[mainTrail] = it.marginTrail;
        L.margin[crossLead] = it.crossLead;
        L.margin[crossTrail] = it.crossTrail;
        // Relative insets move the box after the line is laid out, so its neighbours stay where
        // they are. Static items ignore their insets.
        if (it.node->style.positionType == kRelative) {
          L.left += RelativeOffset(it.node, kEdgeLeft, kEdgeRight, dir, fInnerW);
          L.top += RelativeOffset(it.node, kEdgeTop, kEdgeBottom, dir, fInnerH);
        }
        // An item's overflow marks its container as well and so climbs to the root; absolute
        // children do not pass theirs on.
        if (it.node->layout.hadOverflow) n->layout.hadOverflow = true;
      }
    }

    // Comes last because insets and percentages of absolute children refer to the finished box.
    for (Node* c : absolutes) PlaceAbsolute(n, c, result, pb, dir, fd, row);
    return result;
  }

  float ChildPaddingBorder(const Node* c, int32_t dim, int32_t parentDir, float ownerW) {
    // The child's own direction decides which physical edge its start and end padding fall on.
    const int32_t dir = c->style.direction == kInherit ? parentDir : c->style.direction;
    const float* pbe = EdgesPB(c, dir, ownerW);
    return dim == 0 ? pbe[kEdgeLeft] + pbe[kEdgeRight] : pbe[kEdgeTop] + pbe[kEdgeBottom];
  }

  static int32_t AlignOf(const Node* parent, const Node* child) {
    return child->style.alignSelf == kAlignAuto ? parent->style.alignItems : child->style.alignSelf;
  }

  // left (or top) moves by its own value, else by minus right (bottom).
  static float RelativeOffset(const Node* c, int32_t lead, int32_t trail, int32_t dir, float ownerSize) {
    // When both edges are set the leading one wins, even with a value of 0.
    float v = Position(c, lead, dir, ownerSize);
    if (IsDefined(v)) return v;
    v = Position(c, trail, dir, ownerSize);
    return IsDefined(v) ? -v : 0.0f;
  }

  float Basis(Node* n, const Item& it, bool row, float innerMain, float innerCross, int32_t mainMode,
              int32_t crossMode, float innerW, float innerH, int32_t dir) {
    Node* c = it.node;
    const int32_t mainDim = row ? 0 : 1, crossDim = 1 - mainDim;
    const float cpb = ChildPaddingBorder(c, mainDim, dir, innerW);
    // The first that resolves wins: flexBasis, the styled main size, then the content. Min and max
    // are left to hypo, but the result never goes below padding plus border.
    float b = Resolve(c->style.flexBasis, innerMain);
    if (IsDefined(b)) return std::max(b, cpb);
    b = Resolve(c->style.size[mainDim], row ? innerW : innerH);
    if (IsDefined(b)) return std::max(b, cpb);
    // Content size: the main axis open (at most the line), the cross axis
    // stretched when the line's cross size is known.
    float mv = IsDefined(innerMain) ? std::max(0.0f, innerMain - it.MarginMain()) : kUndefined;
    int32_t mm = IsDefined(innerMain) && mainMode != kMeasureUndefined ? kMeasureAtMost : kMeasureUndefined;
    float cv = kUndefined;
    int32_t cm = kMeasureUndefined;
    const bool crossAuto = it.crossAutoLead || it.crossAutoTrail;
    if (IsDefined(innerCross)) {
      cv = std::max(0.0f, innerCross - it.MarginCross());
      // The line's cross size is known this early only for an unwrapped line in a container of
      // fixed cross size. Elsewhere the inner size is just an upper limit.
      const bool stretch = AlignOf(n, c) == kAlignStretch && !crossAuto && n->style.flexWrap == kNoWrap;
      cm = (stretch && crossMode == kMeasureExactly) ? kMeasureExactly : kMeasureAtMost;
    }
    (void)crossDim;
    Size s = row ? Measure(c, mv, mm, cv, cm, innerW, innerH, dir, false)
                 : Measure(c, cv, cm, mv, mm, innerW, innerH, dir, false);
    return std::max(row ? s.width : s.height, cpb);
  }

  // Sizes the items of one line: grow or shrink from their bases, freezing
  // the ones that hit a min or max until the rest take the free space.
  void ResolveFlexible(std::vector<Item>& items, const Line& line, float avail, float gap, int32_t dim,
                              float ownerMain, int32_t dir, float ownerW) {
    // The test for an empty line keeps the unsigned end - begin - 1 from wrapping round to a huge
    // count.
    float gaps = line.end > line.begin ? gap * static_cast<float>(line.end - line.begin - 1) : 0.0f;
    float hypoSum = gaps;
    for (size_t i = line.begin; i < line.end; ++i) hypoSum += items[i].hypo + items[i].MarginMain();
    if (!IsDefined(avail)) {
      for (size_t i = line.begin; i < line.end; ++i) items[i].target = items[i].hypo;
      return;
    }
    // Decided once from the hypothetical sizes and kept for all rounds, so a line never switches
    // between growing and shrinking.
    const bool growing = hypoSum < avail;
    for (size_t i = line.begin; i < line.end; ++i) {
      Item& it = items[i];
      const float factor = growing ? it.node->ResolvedFlexGrow() : it.node->ResolvedFlexShrink();
      // Out from the start are items without a factor and those whose clamping already went
      // against the direction, such as an item cut by its max in a growing line.
      it.frozen = factor <= 0 || (growing && it.basis > it.hypo) || (!growing && it.basis < it.hypo);
      it.target = it.hypo;
    }
    auto freeSpace = [&]() {
      float used = gaps;
      for (size_t i = line.begin; i < line.end; ++i) {
        const Item& it = items[i];
        // Frozen items count with their result and the others with their basis, so a round hands
        // out only what the frozen ones left over.
        used += (it.frozen ? it.target : it.basis) + it.MarginMain();
      }
      return avail - used;
    };
    const float initialFree = freeSpace();
    // A round with a violation freezes at least one item, so short lines finish by themselves. The
    // limit caps long ones, whose items then keep their last clamped targets.
    for (int guard = 0; guard < 64; ++guard) {
      float factorSum = 0, scaledSum = 0;
      bool any = false;
      for (size_t i = line.begin; i < line.end; ++i) {
        const Item& it = items[i];
        if (it.frozen) continue;
        any = true;
        factorSum += growing ? it.node->ResolvedFlexGrow() : it.node->ResolvedFlexShrink();
        scaledSum += it.node->ResolvedFlexShrink() * it.basis;
      }
      if (!any) break;
      float free = freeSpace();
      // Factors that add up to less than 1 claim only that part of the space: one item with grow
      // 0.5 and 100 free gains 50.
      if (factorSum < 1 && std::fabs(initialFree * factorSum) < std::fabs(free)) free = initialFree * factorSum;
      float violation = 0;
      for (size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        if (it.frozen) continue;
        float t = it.basis;
        if (growing) {
          if (factorSum > 0) t += free * it.node->ResolvedFlexGrow() / factorSum;
        } else if (scaledSum > 0) {
          // Larger items give up more: bases 100 and 200 with shrink 1 in a line of 240 share -60
          // and end at 80 and 160.
          t += free * (it.node->ResolvedFlexShrink() * it.basis) / scaledSum;
        }
        const float cpb = ChildPaddingBorder(it.node, dim, dir, ownerW);
        const float clamped = Bound(it.node, dim, t, ownerMain, cpb);
        violation += clamped - t;
        it.target = clamped;
        it.hypo = t;  // unclamped, to tell min from max violations below
      }
      for (size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        if (it.frozen) continue;
        // The sign of the sum tells which kind of clamping to settle first. In a line of 300 with
        // two items of basis 0 and grow 1, one with max 100, both get 150 and the first is cut to
        // 100. The sum is -50, so that one freezes, and the next round gives the other 200.
        if (violation == 0 || (violation > 0 && it.target > it.hypo) || (violation < 0 && it.target < it.hypo)) {
          it.frozen = true;
        }
      }
      if (violation == 0) break;
    }
    for (size_t i = line.begin; i < line.end; ++i) items[i].frozen = false;
  }

  void PlaceAbsolute(Node* n, Node* c, Size box, const float* pb, int32_t dir, int32_t fd, bool row) {
    // The containing block is the padding box.
    const float bl = Border(n, kEdgeLeft, dir), br = Border(n, kEdgeRight, dir);
    const float bt = Border(n, kEdgeTop, dir), bb = Border(n, kEdgeBottom, dir);
    // Only the borders come off, not the padding: a box 100 wide with borders of 2 gives a block
    // of 96.
    const float cbW = std::max(0.0f, box.width - bl - br), cbH = std::max(0.0f, box.height - bt - bb);
    const float ml = Margin(c, kEdgeLeft, dir, cbW), mr = Margin(c, kEdgeRight, dir, cbW);
    const float mt = Margin(c, kEdgeTop, dir, cbW), mb = Margin(c, kEdgeBottom, dir, cbW);
    const float l = Position(c, kEdgeLeft, dir, cbW), r = Position(c, kEdgeRight, dir, cbW);
    const float t = Position(c, kEdgeTop, dir, cbH), b = Position(c, kEdgeBottom, dir, cbH);
    float w = Resolve(c->style.size[0], cbW), h = Resolve(c->style.size[1], cbH);
    // Two opposite insets make up for a missing size: 96 with left 10, right 20 and no margins
    // gives 66.
    if (!IsDefined(w) && IsDefined(l) && IsDefined(r)) w = std::max(0.0f, cbW - l - r - ml - mr);
    if (!IsDefined(h) && IsDefined(t) && IsDefined(b)) h = std::max(0.0f, cbH - t - b - mt - mb);
    // The modes are taken before the lines below fill in a fallback, after which every size would
    // look defined. Without a size the content decides, up to the block less the margins.
    int32_t wm = IsDefined(w) ? kMeasureExactly : kMeasureAtMost;
    int32_t hm = IsDefined(h) ? kMeasureExactly : kMeasureAtMost;
    if (!IsDefined(w)) w = std::max(0.0f, cbW - ml - mr);
    if (!IsDefined(h)) h = std::max(0.0f, cbH - mt - mb);
    // The first call finds the size, the second places the children in exactly that size.
    Size s = Measure(c, w, wm, h, hm, cbW, cbH, dir, false);
    Measure(c, s.width, kMeasureExactly, s.height, kMeasureExactly, cbW, cbH, dir, true);
    Layout& L = c->layout;
    L.width = s.width;
    L.height = s.height;
    L.margin[kEdgeLeft] = ml;
    L.margin[kEdgeRight] = mr;
    L.margin[kEdgeTop] = mt;
    L.margin[kEdgeBottom] = mb;
    // Without insets on an axis the box sits where justify (main axis) or
    // align (cross axis) would put a lone item in the content box.
    auto statical = [&](bool horizontal) {
      const int32_t lead = horizontal ? kEdgeLeft : kEdgeTop, trail = horizontal ? kEdgeRight : kEdgeBottom;
      const float size = horizontal ? s.width : s.height, extent = horizontal ? box.width : box.height;
      const float mLead = horizontal ? ml : mt, mTrail = horizontal ? mr : mb;
      const float inner = extent - pb[lead] - pb[trail];
      const float room = inner - size - mLead - mTrail;
      const bool isMain = horizontal == row;
      int32_t where = 0;  // 0 start, 1 centre, 2 end
      // Other values, the spacing ones and stretch among them, count as start.
      if (isMain) {
        if (n->style.justifyContent == kJustifyCenter) where = 1;
        else if (n->style.justifyContent == kJustifyFlexEnd) where = 2;
      } else {
        const int32_t a = AlignOf(n, c);
        if (a == kAlignCenter) where = 1;
        else if (a == kAlignFlexEnd) where = 2;
      }
      // Which physical side is the start of this axis.
      int32_t startEdge = isMain ? LeadingEdge(fd) : (row ? kEdgeTop : (dir == kRTL ? kEdgeRight : kEdgeLeft));
      if (!isMain && n->style.flexWrap == kWrapReverse) startEdge = Opposite(startEdge);
      const float fromStart = where == 0 ? 0.0f : where == 1 ? room / 2 : room;
      // Both forms count from the start edge. In a box of 100 with padding 10, an item of 20 has
      // room 60, so centring takes 30: from the left that is 10 + 30 = 40, from the right 100 - 10
      // - 20 - 30 = 40.
      if (startEdge == lead) return pb[lead] + mLead + fromStart;
      return extent - pb[trail] - mTrail - size - fromStart;
    };
    // Insets start inside the border, so its width is added. Left wins over right, and top over
    // bottom.
    if (IsDefined(l)) L.left = bl + l + ml;
    else if (IsDefined(r)) L.left = box.width - br - r - mr - s.width;
    else L.left = statical(true);
    if (IsDefined(t)) L.top = bt + t + mt;
    else if (IsDefined(b)) L.top = box.height - bb - b - mb - s.height;
    else L.top = statical(false);
  }
};

namespace {

uint32_t g_pass = 0;

float RoundTo(float v, float scale) {
  // A scale of 0 or less turns rounding off. With scale 2 the grid is half a point: 10.3 becomes
  // 21 / 2 = 10.5.
  if (!(scale > 0) || !std::isfinite(v)) return v;
  return std::round(v * scale) / scale;
}

// Rounds positions and sizes to the point grid from absolute edges (so that
// neighbours share an edge), then sets right and bottom.
void RoundAndFinish(Node* root, float ownerW, float ownerH, float scale) {
  struct Entry {
    Node* n;
    float absLeft, absTop;
  };
  std::vector<Entry> stack{{root, 0, 0}};
  while (!stack.empty()) {
    Entry e = stack.back();
    stack.pop_back();
    Layout& L = e.n->layout;
    // Taken before left and top are rounded below, so rounding errors do not add up from level to
    // level.
    const float absL = e.absLeft + L.left, absT = e.absTop + L.top;
    L.left = RoundTo(L.left, scale);
    L.top = RoundTo(L.top, scale);
    // Two neighbours of width 10.4 at 0 and 10.4, with scale 1, end at 10 and 21: the first
    // becomes 10 wide, the second 21 - 10 = 11.
    L.width = RoundTo(absL + L.width, scale) - RoundTo(absL, scale);
    L.height = RoundTo(absT + L.height, scale) - RoundTo(absT, scale);
    Node* p = e.n->Parent();
    // A parent leaves the stack before its children enter it, so its width is already rounded
    // here. The root is measured against the owner, even if it has a parent.
    const float pw = p != nullptr && e.n != root ? p->layout.width : ownerW;
    const float ph = p != nullptr && e.n != root ? p->layout.height : ownerH;
    L.right = IsDefined(pw) ? pw - L.left - L.width : 0.0f;
    L.bottom = IsDefined(ph) ? ph - L.top - L.height : 0.0f;
    // Nothing to finish below a hidden node: ZeroLayout has cleared that subtree.
    if (e.n->style.display == kDisplayNone && e.n != root) continue;
    for (Node* c : e.n->Children()) stack.push_back({c, absL, absT});
  }
}

}  // namespace

void CalculateLayout(Node* root, float ownerWidth, float ownerHeight, int32_t direction) {
  if (root == nullptr) return;
  // The new number outdates the cached sizes on the nodes, so changed styles take effect.
  LayoutPass lp{++g_pass};
  const int32_t dir = root->style.direction == kInherit ? (direction == kInherit ? kLTR : direction)
                                                        : root->style.direction;
  float ml = Margin(root, kEdgeLeft, dir, ownerWidth), mr = Margin(root, kEdgeRight, dir, ownerWidth);
  float mt = Margin(root, kEdgeTop, dir, ownerWidth), mb = Margin(root, kEdgeBottom, dir, ownerWidth);
  float w = kUndefined, h = kUndefined;
  int32_t wm = kMeasureUndefined, hm = kMeasureUndefined;
  if (IsDefined(ownerWidth)) {
    w = std::max(0.0f, ownerWidth - ml - mr);
    wm = kMeasureExactly;
  }
  if (IsDefined(ownerHeight)) {
    h = std::max(0.0f, ownerHeight - mt - mb);
    hm = kMeasureExactly;
  }
  // A styled size or a max size rules over the owner's.
  if (IsDefined(Resolve(root->style.size[0], ownerWidth)) || IsDefined(Resolve(root->style.maxSize[0], ownerWidth))) {
    // An exact constraint would make ApplyOwnStyle pass over the root's style. As at most it lets
    // a styled width take over, even one larger than the owner's.
    wm = IsDefined(w) ? kMeasureAtMost : kMeasureUndefined;
  }
  if (IsDefined(Resolve(root->style.size[1], ownerHeight)) ||
      IsDefined(Resolve(root->style.maxSize[1], ownerHeight))) {
    hm = IsDefined(h) ? kMeasureAtMost : kMeasureUndefined;
  }
  if (root->style.display == kDisplayNone) {
    ZeroLayout(root);
    return;
  }
  Size s = lp.Measure(root, w, wm, h, hm, ownerWidth, ownerHeight, dir, false);
  lp.Measure(root, s.width, kMeasureExactly, s.height, kMeasureExactly, ownerWidth, ownerHeight, dir, true);
  Layout& L = root->layout;
  L.width = s.width;
  L.height = s.height;
  L.margin[kEdgeLeft] = ml;
  L.margin[kEdgeRight] = mr;
  L.margin[kEdgeTop] = mt;
  L.margin[kEdgeBottom] = mb;
  L.left = ml;
  L.top = mt;
  // The root's insets shift it from its margin position, except when it is static.
  if (root->style.positionType != kStatic) {
    L.left += LayoutPass::RelativeOffset(root, kEdgeLeft, kEdgeRight, dir, ownerWidth);
    L.top += LayoutPass::RelativeOffset(root, kEdgeTop, kEdgeBottom, dir, ownerHeight);
  }
  // Without a config the scale is 0: nothing is rounded, but right and bottom are still filled in.
  RoundAndFinish(root, ownerWidth, ownerHeight, root->GetConfig() != nullptr ? root->GetConfig()->pointScale : 0);
}

}  // namespace flex
