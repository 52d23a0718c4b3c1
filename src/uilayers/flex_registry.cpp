// The flex node registry: node table, contexts, measure functions and the
// shared layout configuration.
#include "uilayers/flex_registry.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/error.h"
#include "core/gc.h"
#include "core/method.h"
#include "core/object.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "uilayers/flex_description.h"
#include "uilayers/ui_layer.h"

namespace {

// Keeps the stored measure functions alive for the collector.
class MeasureFunctionRoot : public QZObjectBase {
 public:
  // Registers with the collector and roots itself at once. It keeps only a pointer to the vector
  // object, not to its elements, so the vector may grow and move its storage without the root
  // being told.
  explicit MeasureFunctionRoot(std::vector<RValue>* values) : QZObjectBase(0, kValueUnset), values_(values) {
    kind = kObjKindContainer;
    GC_RegisterObject(this);
    GC_AddRoot(this);
  }
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override {
    if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
    // Null after Forget, when the root may still be marked but must no longer look at the
    // registry's values.
    if (values_ != nullptr) {
      for (const RValue& v : *values_) RValue_AddToScanList(&v, this);
    }
    return true;
  }
  void Free(bool) override {
    PreFree();
    ThreadFreeMembers(nullptr, false);
    delete this;
  }
  void ThreadFree(bool, GCDeferredRelease* deferred) override {
    ThreadFreeMembers(deferred, false);
    delete this;
  }
  void Forget() { values_ = nullptr; }

 private:
  std::vector<RValue>* values_;
};

// Handles are indices into nodes. An index is handed out once and its slot stays null after the
// node is freed, so a stale handle finds nothing rather than a newer node. Numbering restarts only
// at shutdown.
struct Registry {
  std::vector<flex::Node*> nodes;  // capacity grows by the table rule; size is the capacity
  int32_t count = 0;
  std::vector<RValue> measure;     // parallel to nodes: the method value or undefined
  MeasureFunctionRoot* root = nullptr;
  flex::Config config;
  // A counter rather than a flag: if a measure function starts another layout, the depth goes 1,
  // 2, 1 and the outer layout still counts as running.
  int32_t layoutDepth = 0;
};

Registry& R() {
  static Registry r;
  return r;
}

// Called when count reaches the capacity, giving 10, 15, 22, 33 and so on. Both vectors must be
// resized together because one index serves both. Growing can move their storage, so pointers into
// either one do not outlive a node creation.
void Grow() {
  Registry& r = R();
  const int32_t cap = static_cast<int32_t>(r.nodes.size());
  // The table grows by half (at least to 10) so handles stay cheap to check.
  const int32_t next = std::max(10, cap * 3 / 2);
  r.nodes.resize(static_cast<size_t>(next), nullptr);
  r.measure.resize(static_cast<size_t>(next), RValue_Undefined());
}

// All writes to single measure slots go through here, so that the assignment runs with the root as
// the GC context. Before the first measure function is set there is no root and no context is
// pushed. The pop must match the push.
void StoreMeasure(int32_t index, const RValue& value) {
  Registry& r = R();
  if (index < 0 || index >= static_cast<int32_t>(r.measure.size())) return;
  if (r.root != nullptr) GC_PushContext(r.root);
  RValue_Assign(&r.measure[static_cast<size_t>(index)], &value);
  if (r.root != nullptr) GC_PopContexts(1);
}

}  // namespace

// The node takes over uiObject, which FlexNode_Free destroys with it. Every node points at the
// same configuration inside the registry.
flex::Node* FlexNode_Create(vd::uilayer::UILayerContainer* uiObject) {
  Registry& r = R();
  if (r.count >= static_cast<int32_t>(r.nodes.size())) Grow();
  auto* node = new flex::Node(&r.config);
  auto* ctx = new FlexNodeContext;
  ctx->index = r.count++;
  ctx->uiObject = uiObject;
  node->context = ctx;
  r.nodes[static_cast<size_t>(ctx->index)] = node;
  StoreMeasure(ctx->index, RValue_Undefined());
  return node;
}

FlexNodeContext* FlexNode_Context(const flex::Node* node) {
  return node != nullptr ? static_cast<FlexNodeContext*>(node->context) : nullptr;
}

int32_t FlexNode_GetIndex(const flex::Node* node) {
  const FlexNodeContext* ctx = FlexNode_Context(node);
  return ctx != nullptr ? ctx->index : -1;
}

void FlexNode_Free(flex::Node* node, bool recursive) {
  if (node == nullptr) return;
  if (recursive) {
    // Children first, deepest first, without recursion.
    std::vector<flex::Node*> order;
    // Each parent enters the order before its children, so walking it backwards frees children
    // first. For A with children B and C, and D under C, the order is A, C, D, B; the loop frees
    // B, D, C and stops before entry 0, which is A and is freed by the code below.
    std::vector<flex::Node*> stack{node};
    while (!stack.empty()) {
      flex::Node* n = stack.back();
      stack.pop_back();
      order.push_back(n);
      for (flex::Node* c : n->Children()) stack.push_back(c);
    }
    for (size_t i = order.size(); i-- > 1;) FlexNode_Free(order[i], false);
  }
  // Must be read before the delete, since the context is reached only through the node but is
  // needed for the rest of the cleanup.
  FlexNodeContext* ctx = FlexNode_Context(node);
  delete node;  // leaves its parent; remaining children lose theirs
  if (ctx == nullptr) return;
  Registry& r = R();
  if (ctx->index >= 0 && ctx->index < static_cast<int32_t>(r.nodes.size())) {
    StoreMeasure(ctx->index, RValue_Undefined());
    // The slot is cleared before the UI object is destroyed, so a lookup by index during that
    // destruction already gets null. The count is left alone.
    r.nodes[static_cast<size_t>(ctx->index)] = nullptr;
  }
  vd::uilayer::UILayerContainer* ui = ctx->uiObject;
  ctx->uiObject = nullptr;
  if (ui != nullptr) vd::uilayer::UILayerContainer_Destroy(ui);
  if (ctx->data != nullptr) GC_RemoveRoot(ctx->data);
  delete ctx;
}

// Searches the node itself and then its subtree, depth first, and returns the first match. With a
// name it compares texts; with a null name it compares the hash with nameSlot. A null node gives
// null.
flex::Node* FlexNode_Find(flex::Node* node, const char* name, int32_t hash) {
  std::vector<flex::Node*> stack{node};
  while (!stack.empty()) {
    flex::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    const FlexNodeContext* ctx = FlexNode_Context(n);
    if (ctx != nullptr) {
      if (name != nullptr ? (ctx->hasName && ctx->name == name) : ctx->nameSlot == hash) return n;
    }
    const auto& kids = n->Children();
    // Pushed in reverse so that the first child is popped first, which makes duplicate names
    // resolve in document order.
    for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
  }
  return nullptr;
}

void FlexNode_SetName(flex::Node* node, const char* text) {
  FlexNodeContext* ctx = FlexNode_Context(node);
  if (ctx == nullptr) return;
  // A null text becomes an empty name that still counts as set. The text and the slot must change
  // together, because FlexNode_Find may use either.
  ctx->name = text != nullptr ? text : "";
  ctx->hasName = true;
  ctx->nameSlot = Variable_SlotForName(0, ctx->name.c_str());
}

void FlexNode_SetData(flex::Node* node, QZObjectBase* data) {
  FlexNodeContext* ctx = FlexNode_Context(node);
  // Returning early for the same object keeps its root in place instead of removing and adding it
  // again.
  if (ctx == nullptr || ctx->data == data) return;
  if (ctx->data != nullptr) GC_RemoveRoot(ctx->data);
  ctx->data = data;
  if (data != nullptr) GC_AddRoot(data);
}

// The number of indices handed out so far, freed ones included, not the number of live nodes.
// Loops up to it must expect null from FlexNode_At.
int32_t FlexNode_Count() { return R().count; }
int32_t FlexNode_Capacity() { return static_cast<int32_t>(R().nodes.size()); }
flex::Node* FlexNode_At(int32_t index) {
  Registry& r = R();
  if (index < 0 || index >= r.count) return nullptr;
  return r.nodes[static_cast<size_t>(index)];
}
flex::Node* const* FlexNode_Table() { return R().nodes.data(); }

bool FlexNode_HasMeasureFunction(const flex::Node* node) {
  const RValue* v = FlexNode_MeasureFunction(node);
  return v != nullptr && RValue_GetKind(v) != kValueUndefined;
}

// Points into the measure vector, so it is good only until the next growth or shutdown. A node
// without a function yields a pointer to undefined, not null.
const RValue* FlexNode_MeasureFunction(const flex::Node* node) {
  const FlexNodeContext* ctx = FlexNode_Context(node);
  Registry& r = R();
  if (ctx == nullptr || ctx->index < 0 || ctx->index >= static_cast<int32_t>(r.measure.size())) return nullptr;
  return &r.measure[static_cast<size_t>(ctx->index)];
}

void FlexNode_SetMeasureFunction(flex::Node* node, const RValue* method) {
  FlexNodeContext* ctx = FlexNode_Context(node);
  if (ctx == nullptr) return;
  Registry& r = R();
  const bool set = method != nullptr && RValue_GetKind(method) != kValueUndefined;
  // Created on first use, and before the store below so that the value is covered by the root from
  // the start.
  if (set && r.root == nullptr) r.root = new MeasureFunctionRoot(&r.measure);
  StoreMeasure(ctx->index, set ? *method : RValue_Undefined());
  node->SetMeasureFunc(set ? FlexNode_CallMeasureFunction : nullptr);
  node->MarkDirty();
}

flex::Size FlexNode_CallMeasureFunction(flex::Node* node, float width, flex::MeasureMode widthMode, float height,
                                        flex::MeasureMode heightMode) {
  // Starts from the offered size, so whatever the script leaves out keeps it. Offered 200 by 80, a
  // result with only width 50 gives 50 by 80; a result that is not a struct gives 200 by 80.
  flex::Size out{width, height};
  const RValue* stored = FlexNode_MeasureFunction(node);
  if (stored != nullptr && RValue_GetKind(stored) != kValueUndefined) {
    RValue method{};
    // The copy also matters when the script creates nodes, as growth can move the storage that
    // stored points into.
    RValue_CopyConstruct(&method, stored);  // the call may replace the stored value
    RValue args[4]{};
    RValue_FromReal(&args[0], width);
    RValue_FromReal(&args[1], widthMode);
    RValue_FromReal(&args[2], height);
    RValue_FromReal(&args[3], heightMode);
    RValue result{};
    result.kind = kValueUndefined;
    CInstance* global = reinterpret_cast<CInstance*>(GC_GetGlobalStruct());
    Method_CallWithOther(global, global, &result, &method, 4, args);
    if (RValue_GetKind(&result) == kValueStruct && result.obj != nullptr) {
      for (int axis = 0; axis < 2; ++axis) {
        const RValue* m = result.obj->FindMember(axis == 0 ? "width" : "height");
        if (m == nullptr || RValue_GetKind(m) == kValueUnset) continue;
        const double v = RValue_GetKind(m) == kValueNumber ? m->real : RValue_ToReal(m);
        (axis == 0 ? out.width : out.height) = static_cast<float>(v);
      }
    }
    RValue_Free(&result);
    RValue_Free(&method);
  }
  // The kit counts on finite sizes.
  if (!std::isfinite(out.width)) out.width = 0;
  if (!std::isfinite(out.height)) out.height = 0;
  return out;
}

// Covers the descendants but not the node itself. It only ever raises *max, so the caller must set
// a starting value.
void FlexNode_MaxElementOrder(flex::Node* node, int32_t* max) {
  if (node == nullptr) return;
  std::vector<flex::Node*> stack(node->Children().begin(), node->Children().end());
  while (!stack.empty()) {
    flex::Node* n = stack.back();
    stack.pop_back();
    const FlexNodeContext* ctx = FlexNode_Context(n);
    if (ctx != nullptr && ctx->uiObject != nullptr) *max = std::max(*max, ctx->uiObject->MaxElementOrder());
    for (flex::Node* c : n->Children()) stack.push_back(c);
  }
}

// Gives a panel to each node of the subtree that has no UI object, the given node included,
// parents before children. Existing UI objects are kept. The node must not be null.
void FlexNode_EnsurePanels(flex::Node* node) {
  std::vector<flex::Node*> stack{node};
  while (!stack.empty()) {
    flex::Node* n = stack.back();
    stack.pop_back();
    FlexNodeContext* ctx = FlexNode_Context(n);
    if (ctx != nullptr && ctx->uiObject == nullptr) ctx->uiObject = vd::uilayer::UILayerFlexPanel::CreateEmpty(n);
    const auto& kids = n->Children();
    for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
  }
}

void FlexPanel_CalculateLayout(flex::Node* root, float width, float height, int32_t direction) {
  // A measure function may raise (and unwind through here) as well as return.
  struct Guard {
    Guard() { ++R().layoutDepth; }
    ~Guard() { --R().layoutDepth; }
  } guard;
  flex::CalculateLayout(root, width, height, direction);
}

bool FlexPanel_LayoutInProgress() { return R().layoutDepth > 0; }

// True means refused, and the caller must then leave the tree alone. The node functions above do
// not check this themselves, so it has to be asked before they are called.
bool FlexPanel_RefuseDuringLayout(const char* what) {
  if (!FlexPanel_LayoutInProgress()) return false;
  Error_Raise("%s cannot change a flexpanel tree during its layout", what);
  return true;
}

flex::Config* FlexPanel_Config() { return &R().config; }
float FlexPanel_GetRoundingScale() { return R().config.pointScale; }
// Takes effect through the configuration all nodes share; no node is marked dirty here.
void FlexPanel_SetRoundingScale(float value) { R().config.pointScale = value; }

void FlexPanel_Shutdown() {
  Registry& r = R();
  for (int32_t i = 0; i < r.count; ++i) {
    flex::Node* n = r.nodes[static_cast<size_t>(i)];
    // Not recursive, because the table lists children as well as parents and each is reached by
    // its own index. The root must still exist here, since freeing a node stores through it.
    if (n != nullptr) FlexNode_Free(n, false);
  }
  for (RValue& v : r.measure) RValue_Free(&v);
  if (r.root != nullptr) {
    // The object is left to the collector rather than deleted, so it has to let go of the vector
    // before it stops being a root.
    r.root->Forget();
    GC_RemoveRoot(r.root);
    r.root = nullptr;
  }
  r.nodes.clear();
  r.measure.clear();
  r.count = 0;
  r.config = flex::Config{};
}

// Leaves out untouched when the index is out of range or its node was freed, so the caller should
// give it a value first.
void FlexNode_StructByIndex(int32_t index, RValue* out) {
  flex::Node* n = FlexNode_At(index);
  if (n == nullptr) return;
  FlexNode_ToStruct(n, out);
}
