// The flexbox layout layer: boxes (nodes) with a flex style, laid out by the
// CSS flexible box model as far as the UI layers and the flexpanel_* built-ins
// use it. The flex registry (uilayers/flex_registry) pairs each node with its
// engine context; nothing here knows of scripts.
//
// Covered: the `flex` shorthand; basis from style, percent or a measure
// callback; grow and shrink with min/max (a box that hits its limit is frozen
// there and the rest share again, so growing hands out exactly the free
// space); wrap and align-content; justify-content;
// align-items/align-self (a box's baseline is its bottom edge); auto margins;
// percentages; absolute boxes; gaps; aspect ratio; display none; right-to-left
// with start/end edges; edge precedence (start/end, then left/right/top/bottom,
// then horizontal/vertical, then all); rounding to a point grid; the overflow
// flag. The numbers of every enumeration are those the engine's scripts and
// data files use.
//
// Sizes are border-box sizes; a layout's left/top are relative to the parent's
// border box; right/bottom are the distances from the parent's right/bottom
// edge. Main thread only; a node belongs to one tree at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace flex {

inline constexpr float kUndefined = std::numeric_limits<float>::quiet_NaN();
inline bool IsDefined(float v) { return !std::isnan(v); }

enum Unit : int32_t { kUnitUndefined = 0, kUnitPoint = 1, kUnitPercent = 2, kUnitAuto = 3 };
enum Align : int32_t {
  kAlignAuto = 0,
  kAlignFlexStart = 1,
  kAlignCenter = 2,
  kAlignFlexEnd = 3,
  kAlignStretch = 4,
  kAlignBaseline = 5,
  kAlignSpaceBetween = 6,
  kAlignSpaceAround = 7,
  kAlignSpaceEvenly = 8,
};
enum FlexDirection : int32_t { kColumn = 0, kColumnReverse = 1, kRow = 2, kRowReverse = 3 };
enum Justify : int32_t {
  kJustifyFlexStart = 0,
  kJustifyCenter = 1,
  kJustifyFlexEnd = 2,
  kJustifySpaceBetween = 3,
  kJustifySpaceAround = 4,
  kJustifySpaceEvenly = 5,
};
enum Wrap : int32_t { kNoWrap = 0, kWrap = 1, kWrapReverse = 2 };
enum Display : int32_t { kDisplayFlex = 0, kDisplayNone = 1 };
enum Direction : int32_t { kInherit = 0, kLTR = 1, kRTL = 2 };
enum PositionType : int32_t { kStatic = 0, kRelative = 1, kAbsolute = 2 };
enum Edge : int32_t {
  kEdgeLeft = 0,
  kEdgeTop = 1,
  kEdgeRight = 2,
  kEdgeBottom = 3,
  kEdgeStart = 4,
  kEdgeEnd = 5,
  kEdgeHorizontal = 6,
  kEdgeVertical = 7,
  kEdgeAll = 8,
  kEdgeCount = 9,
};
enum Gutter : int32_t { kGutterColumn = 0, kGutterRow = 1, kGutterAll = 2, kGutterCount = 3 };
enum MeasureMode : int32_t { kMeasureUndefined = 0, kMeasureExactly = 1, kMeasureAtMost = 2 };

// Range checks for values that arrive from scripts and data files: style
// arrays are indexed by edges and gutters, so nothing outside reaches them.
bool IsValidAlign(int32_t v);
bool IsValidFlexDirection(int32_t v);
bool IsValidJustify(int32_t v);
bool IsValidWrap(int32_t v);
bool IsValidDisplay(int32_t v);
bool IsValidDirection(int32_t v);
bool IsValidPositionType(int32_t v);
inline bool IsValidEdge(int32_t v) { return v >= 0 && v < kEdgeCount; }
inline bool IsValidGutter(int32_t v) { return v >= 0 && v < kGutterCount; }

struct Value {
  float value = kUndefined;
  Unit unit = kUnitUndefined;
};
inline Value Points(float v) { return {v, kUnitPoint}; }
inline Value Percent(float v) { return {v, kUnitPercent}; }
inline Value Auto() { return {kUndefined, kUnitAuto}; }

struct Size {
  float width = 0;
  float height = 0;
};

struct Style {
  int32_t direction = kInherit;
  int32_t flexDirection = kColumn;
  int32_t justifyContent = kJustifyFlexStart;
  int32_t alignContent = kAlignFlexStart;
  int32_t alignItems = kAlignStretch;
  int32_t alignSelf = kAlignAuto;
  int32_t positionType = kRelative;
  int32_t flexWrap = kNoWrap;
  int32_t display = kDisplayFlex;
  float flex = kUndefined;        // shorthand: > 0 grows, < 0 shrinks by -flex
  float flexGrow = kUndefined;    // undefined: from `flex`, else 0
  float flexShrink = kUndefined;  // undefined: from `flex`, else 0
  Value flexBasis = Auto();
  Value margin[kEdgeCount];
  Value position[kEdgeCount];
  Value padding[kEdgeCount];
  float border[kEdgeCount] = {kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,
                              kUndefined, kUndefined, kUndefined, kUndefined};
  float gap[kGutterCount] = {kUndefined, kUndefined, kUndefined};
  Value size[2] = {Auto(), Auto()};  // width, height
  Value minSize[2];
  Value maxSize[2];
  float aspectRatio = kUndefined;  // width / height
};

struct Layout {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width = kUndefined, height = kUndefined;  // NaN until first laid out
  float margin[4] = {0, 0, 0, 0};                 // physical edges: left, top, right, bottom
  float padding[4] = {0, 0, 0, 0};
  float border[4] = {0, 0, 0, 0};
  int32_t direction = kLTR;
  bool hadOverflow = false;  // children overflowed this box's main axis
};

class Node;
// Sizes a leaf from its content; width/height are the space inside padding
// and border, each with its mode.
using MeasureFunc = Size (*)(Node* node, float width, MeasureMode widthMode, float height, MeasureMode heightMode);

// Shared settings of every node made with it.
struct Config {
  float pointScale = 1.0f;  // rounding grid: 1 rounds to whole points, 0 leaves values unrounded
};

class Node {
 public:
  explicit Node(Config* config) : config_(config) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Style style;
  Layout layout;
  void* context = nullptr;  // the owner's record

  Node* Parent() const { return parent_; }
  size_t ChildCount() const { return children_.size(); }
  Node* Child(size_t i) const { return i < children_.size() ? children_[i] : nullptr; }
  const std::vector<Node*>& Children() const { return children_; }

  // Refused (false) when child has a parent, is this node or an ancestor of
  // it, index is past the end, or this node measures itself.
  bool InsertChild(Node* child, size_t index);
  bool RemoveChild(Node* child);
  void RemoveAllChildren();

  void SetMeasureFunc(MeasureFunc f) { measure_ = f; }
  MeasureFunc GetMeasureFunc() const { return measure_; }
  void MarkDirty() { dirty_ = true; }
  bool IsDirty() const { return dirty_; }
  Config* GetConfig() const { return config_; }

  // True when `other` is this node or one of its ancestors.
  bool HasAncestorOrSelf(const Node* other) const;
  // Levels below the root (0 for a root).
  int32_t Depth() const;
  // Levels of the deepest path below this node (0 for a leaf).
  int32_t SubtreeHeight() const;

  float ResolvedFlexGrow() const;
  float ResolvedFlexShrink() const;

 private:
  friend struct LayoutPass;
  Config* config_;
  Node* parent_ = nullptr;
  std::vector<Node*> children_;
  MeasureFunc measure_ = nullptr;
  bool dirty_ = true;
  // Per-pass measurement cache: identical requests in one pass are answered
  // from here, so nested measuring stays linear in practice.
  struct CacheEntry {
    float w, h, ownerW, ownerH;
    int32_t wMode, hMode, dir;
    Size result;
  };
  static constexpr int kCacheSize = 6;
  CacheEntry cache_[kCacheSize];
  int32_t cacheCount_ = 0;
  int32_t cacheNext_ = 0;
  uint32_t cachePass_ = 0;
  bool hasPerformed_ = false;
  CacheEntry performed_{};
  // Padding plus border per physical edge, for one direction and owner width
  // in one pass (edges are resolved many times per layout).
  float pbEdges_[4] = {0, 0, 0, 0};
  float pbOwner_ = 0;
  int32_t pbDir_ = -1;
  uint32_t pbPass_ = 0;
};

// Lays the tree rooted at root out inside (ownerWidth, ownerHeight); NaN means
// no constraint. direction is the root's inherited direction.
void CalculateLayout(Node* root, float ownerWidth, float ownerHeight, int32_t direction);

}  // namespace flex
