// The flexpanel_* built-ins.
#include "uilayers/flexpanel_builtins.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "gfx/d3d_device.h"
#include "io/json.h"
#include "rooms/camera.h"
#include "rooms/gui_settings.h"
#include "rooms/room.h"
#include "uilayers/flex_description.h"
#include "uilayers/flex_registry.h"
#include "uilayers/ui_layer.h"


namespace {

using flex::Node;
using vd::uilayer::UILayer;
using vd::uilayer::UILayerContainer;

// Gives scripts their functions for building, styling, measuring and laying out flex nodes. A call
// arrives as raw arguments; a routine that works on a node first turns the reference into a live
// node through the registry, checks the other arguments, and then acts on the node. Style setters
// mark the node dirty after a change, and getters copy the stored style or layout into the result.
// Edits to the tree are refused while a layout runs, and joining a UI layer also creates panels
// and elements and lays the layer out. One table binds script names to routines and must be
// registered before the names can resolve.
#define FLEX_ARGS RValue &result, CInstance *self, CInstance *other, int argc, RValue *args
// The casts only quiet unused-parameter warnings, so a body may still use these parameters after
// it. The last cast has no semicolon; the place of use supplies it.
#define FLEX_UNUSED \
  (void)self;       \
  (void)other;      \
  (void)argc

// Packs the reference kind into the upper 32 bits and the node's index into the lower 32, so index
// 5 becomes (kind << 32) | 5. The index goes through uint32_t first because a negative one would
// otherwise sign-extend over the kind. The old content of the result is freed before it is
// overwritten.
void SetHandle(RValue& r, const Node* n) {
  RValue_Free(&r);
  r.kind = kValueRef;
  r.flags = 0;
  r.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefFlexPanel)) << 32) |
                               static_cast<uint32_t>(FlexNode_GetIndex(n)));
}

// Frees what the result held before writing the number, so it also works on a result that has
// already been filled.
void SetReal(RValue& r, double d) {
  RValue_Free(&r);
  RValue_FromReal(&r, d);
}

// Treats a missing argument and an explicit undefined alike. The count is tested first, so args[i]
// is not read past the end of the list.
bool IsUndefinedArg(RValue* args, int argc, int i) {
  return i >= argc || RValue_GetKind(&args[i]) == kValueUndefined;
}

// A live node from argument i, or null after the error.
Node* ArgNode(RValue* args, int32_t i) {
  // The table and its count go along so that the reference can be checked against the registry.
  // FlexNode_At then gives null for a released entry, which raises the error below; callers must
  // return at once on null.
  const int32_t index =
      Arg_GetRefIndex(args, i, kRefFlexPanel, FlexNode_Count(), FlexNode_Table(), false, false);
  Node* n = FlexNode_At(index);
  if (n == nullptr) Error_Raise("invalid flexpanel node at argument %d", i);
  return n;
}

// The script name of the built-in now running. Shared helpers and templates use it so that their
// errors name the function the script called.
const char* Name() { return Builtin_CurrentName(); }

// Built-ins that take any number of arguments still need their node.
bool HasNodeArgument(int argc) {
  // Must come before args[0] is touched: routines registered with -1 can be entered with argc 0.
  if (argc >= 1) return true;
  Error_Raise("invalid flexpanel node at argument %d", 0);
  return false;
}

// Raises on a failed check and hands the outcome back, so a caller can test and leave in one
// statement. It must run before the checked value is stored or used as an array index.
bool CheckRange(bool ok, const char* what) {
  if (!ok) Error_Raise("%s() - invalid %s parameter value", Name(), what);
  return ok;
}

// Turns the result into a struct with the number and its unit. The unit is the kit's own enum
// value, the same numbering the setters compare against.
void DimensionResult(RValue& r, flex::Value v) {
  QZObjectBase* o = Struct_MakeInto(&r);
  o->AddReal("value", v.value);
  o->AddReal("unit", static_cast<double>(v.unit));
}

// The container belongs to the node's context and dies with the node, so the pointer must not be
// kept past a FlexNode_Free. Null means that the node has no UI object.
UILayerContainer* UIOf(const Node* n) {
  const FlexNodeContext* ctx = FlexNode_Context(n);
  return ctx != nullptr ? ctx->uiObject : nullptr;
}

// ---------------------------------------------------------------------------
// Tree, data and layout
// ---------------------------------------------------------------------------

void CreateNode(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = FlexNode_Create(nullptr);
  // The handle is stored before the description is read, so the result already refers to the new
  // node if the description is refused.
  SetHandle(result, n);
  if (IsUndefinedArg(args, argc, 0)) return;
  bool ok;
  // A struct is read directly; any other value is taken as JSON text and parsed first. Both ways
  // end in FlexNode_FromStruct, so they follow the same rules.
  if (RValue_GetKind(&args[0]) == kValueStruct) {
    ok = FlexNode_FromStruct(n, &args[0]);
  } else {
    RValue parsed{};
    std::string error;
    if (!Json_TextToRValue(&parsed, Arg_GetString(args, 0), &error)) {
      RValue_Free(&parsed);
      Error_Raise("json parsing error - %s", error.c_str());
      return;
    }
    // Frees the parsed value when this block is left, which is after FlexNode_FromStruct has read
    // it, and also if that call throws.
    struct Release {
      RValue* v;
      ~Release() { RValue_Free(v); }
    } release{&parsed};
    ok = FlexNode_FromStruct(n, &parsed);
  }
  if (!ok) Error_Raise("%s", FlexNode_LastDescriptionError().c_str());
}

void DeleteNode(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  // The order matters: a call without arguments is reported as such before the layout check, and
  // args[0] is read only after both.
  if (!HasNodeArgument(argc) || FlexPanel_RefuseDuringLayout(Name())) return;
  // The reference is resolved here and not through ArgNode, so that a released node gets its own
  // message about having been deleted.
  const int32_t index = Arg_GetRefIndex(args, 0, kRefFlexPanel, FlexNode_Count(), FlexNode_Table(), true, false);
  Node* n = FlexNode_At(index);
  if (n == nullptr) {
    Error_Raise("Flexpanel node has already been deleted");
    return;
  }
  // Freeing a node destroys its UI object too, so freeing a layer's root would take the container
  // away from under the layer.
  UILayerContainer* ui = UIOf(n);
  if (ui != nullptr && ui->IsLayerRoot()) {
    Error_Raise("The root node of a UI layer cannot be deleted");
    return;
  }
  // Without a second argument only this node goes; its children live on as roots of their own
  // trees and keep their handles.
  const bool recursive = argc > 1 && Arg_GetBool(args, 1);
  FlexNode_Free(n, recursive);
}

// Every refusal comes before the first change, so a call that fails leaves both trees as they
// were.
void InsertChild(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* parent = ArgNode(args, 0);
  if (parent == nullptr) return;
  Node* child = ArgNode(args, 1);
  if (child == nullptr) return;
  const int32_t index = Arg_GetInt32(args, 2);
  if (FlexPanel_RefuseDuringLayout(Name())) return;
  // A node has at most one parent, so a script must take the child out of its old parent before
  // inserting it elsewhere.
  if (child->Parent() != nullptr) {
    Error_Raise("cannot insert child that is already added to another flexpanel node");
    return;
  }
  const int32_t count = static_cast<int32_t>(parent->ChildCount());
  // An index equal to the count appends. With 3 children, 0 to 3 are accepted and 4 is refused.
  if (index < 0 || index > count) {
    Error_Raise("cannot insert child at index %d, only %d children in this node", index, count);
    return;
  }
  if (UILayerContainer* cui = UIOf(child); cui != nullptr && cui->IsLayerRoot()) {
    // A UI layer's tree hangs from its own root; inside another tree it could
    // be released with that tree behind the layer's back.
    Error_Raise("The root node of a UI layer cannot be inserted into another flexpanel node");
    return;
  }
  // The child has no parent at this point, so a cycle can arise only if it is the parent itself or
  // the root of the parent's tree.
  if (parent->HasAncestorOrSelf(child)) {
    Error_Raise("cannot insert a flexpanel node into itself or one of its descendants");
    return;
  }
  // Tests the deepest level the joined tree would reach, not just the child's own. With a parent
  // depth of 100, a subtree height of 27 gives 128 and passes, while 28 gives 129 and is refused.
  if (parent->Depth() + 1 + child->SubtreeHeight() > kFlexMaxDepth) {
    Error_Raise("cannot insert child: the flexpanel tree would be more than %d levels deep", kFlexMaxDepth);
    return;
  }
  // Only tells the developer that the parent is about to lose its measure callback; the insertion
  // goes on either way.
  if (FlexNode_HasMeasureFunction(parent) && g_pReleaseConsole != nullptr) {
    const FlexNodeContext* ctx = FlexNode_Context(parent);
    g_pReleaseConsole->Output("flexpanel_node_insert_child :: removing measure function from node %s\n",
                              ctx != nullptr && ctx->hasName ? ctx->name.c_str() : "");
  }
  // A node is either measured by a callback or sized from its children. SetMeasureFunction keeps
  // the other half of this rule by refusing nodes that have children.
  parent->SetMeasureFunc(nullptr);
  parent->InsertChild(child, static_cast<size_t>(index));

  // Element order: the child's own elements go just below the largest order
  // of the nearest ancestor that has elements, under its subtree's largest.
  if (UILayerContainer* childUI = UIOf(child)) {
    int32_t base = 0;
    // Walks up from the parent and stops at the first non-zero maximum. An order of 0 counts as
    // having no elements, and if the root is reached without a hit, base stays 0 and nothing is
    // shifted.
    for (Node* a = parent; a != nullptr; a = a->Parent()) {
      UILayerContainer* aui = UIOf(a);
      const int32_t m = aui != nullptr ? aui->MaxElementOrder() : 0;
      if (m != 0) {
        base = m;
        break;
      }
    }
    if (base != 0) {
      // m becomes the largest order in the child's whole subtree, its own included. With base 100
      // and m 5 the shift is 94, which takes order 5 to 99, one below the ancestor.
      int32_t m = childUI->MaxElementOrder();
      FlexNode_MaxElementOrder(child, &m);
      childUI->ShiftElementOrder(base - m - 1);
    }
  }

  // Joining a UI layer: the subtree gets panels, its elements and instances
  // are made, and the layer is laid out again.
  if (UILayer* layer = vd::uilayer::UILayer_OfNode(parent)) {
    // Has to precede AttachElements: only after it does a child that came without a UI object have
    // a container to attach from.
    FlexNode_EnsurePanels(child);
    if (UILayerContainer* pui = UIOf(parent)) pui->PrepareMeasure();
    // Without a room layer there is nothing to attach elements to, so that step is skipped, but
    // the layout below still runs.
    if (CLayer* rl = layer->RoomLayer()) {
      if (UILayerContainer* cui = UIOf(child)) cui->AttachElements(rl, true);
    }
    // Space 1 is laid out in the GUI rectangle and space 2 in the view rectangle; for other values
    // no layout is done here.
    if (layer->space == 1) {
      layer->Layout(vd::uilayer::UILayer_GetGuiRect(), kLayerKindUIGui);
    } else if (layer->space == 2) {
      layer->Layout(vd::uilayer::UILayer_GetViewRect(), kLayerKindUIView);
    }
  }
}

void RemoveChild(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* parent = ArgNode(args, 0);
  if (parent == nullptr) return;
  Node* child = ArgNode(args, 1);
  if (child == nullptr) return;
  if (FlexPanel_RefuseDuringLayout(Name())) return;
  // Only a direct child is accepted. A grandchild, a node of another tree or a parentless node
  // raises the error and nothing is detached.
  if (child->Parent() != parent) {
    Error_Raise("flexpanel_node_remove_child() called with child which is not a direct child of root");
    return;
  }
  parent->RemoveChild(child);
}

void RemoveAllChildren(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  // Inside a measure callback this is refused, because the running layout may be walking these
  // very children.
  if (n == nullptr || FlexPanel_RefuseDuringLayout(Name())) return;
  n->RemoveAllChildren();
}

void GetNumChildren(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  SetReal(result, static_cast<double>(n->ChildCount()));
}

// The node itself when it matches, else the first match below it.
Node* FindFrom(Node* n, const char* name, int32_t hash) {
  // With a name, the text must match exactly and the node must have a name; without one, the name
  // slots are compared. The node is tested first, then each child's subtree in order, so among
  // duplicates the first in pre-order wins.
  const FlexNodeContext* ctx = FlexNode_Context(n);
  if (ctx != nullptr && (name != nullptr ? (ctx->hasName && ctx->name == name) : ctx->nameSlot == hash)) return n;
  for (Node* c : n->Children()) {
    if (Node* hit = FlexNode_Find(c, name, hash)) return hit;
  }
  return nullptr;
}

void GetChild(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  RValue_SetUndefined(&result);
  if (n == nullptr) return;
  Node* hit;
  // A string searches the node and its whole subtree, while a number picks a direct child by
  // position. So "a" can return a node several levels down, or the node itself, but 0 only the
  // first child.
  if (RValue_GetKind(&args[1]) == kValueString) {
    hit = FindFrom(n, Arg_GetString(args, 1), 0);
  } else {
    const int32_t i = Arg_GetInt32(args, 1);
    // Negative positions are caught before the cast, since -1 as a size_t would become a huge
    // index.
    hit = i >= 0 ? n->Child(static_cast<size_t>(i)) : nullptr;
  }
  if (hit != nullptr) SetHandle(result, hit);
}

void GetChildHash(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  RValue_SetUndefined(&result);
  if (n == nullptr) return;
  // A number here is a name slot and not a child position as in GetChild. A string is searched by
  // name, just as there.
  Node* hit = RValue_GetKind(&args[1]) == kValueString ? FindFrom(n, Arg_GetString(args, 1), 0)
                                                       : FindFrom(n, nullptr, Arg_GetInt32(args, 1));
  if (hit != nullptr) SetHandle(result, hit);
}

void GetStruct(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  FlexNode_ToStruct(n, &result);
}

void GetParent(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  RValue_SetUndefined(&result);
  if (n != nullptr && n->Parent() != nullptr) SetHandle(result, n->Parent());
}

void GetName(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  RValue_SetUndefined(&result);
  const FlexNodeContext* ctx = FlexNode_Context(n);
  // A node without a name yields undefined, which lets a script tell it from one whose name is
  // empty.
  if (ctx != nullptr && ctx->hasName) RValue_CreateString(&result, ctx->name.c_str());
}

void SetName(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n != nullptr) FlexNode_SetName(n, Arg_GetString(args, 1));
}

void GetData(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  RValue_SetUndefined(&result);
  FlexNodeContext* ctx = FlexNode_Context(n);
  if (ctx == nullptr) return;
  // The struct is made on first read and stored on the node, so later reads return the same one
  // and what a script writes into it stays.
  if (ctx->data == nullptr) {
    RValue made{};
    QZObjectBase* o = Struct_MakeInto(&made);
    // The node must take the struct before the temporary is freed: once stored it is a collector
    // root, so it stays alive without the temporary.
    FlexNode_SetData(n, o);
    RValue_Free(&made);
  }
  // v only borrows the node's struct and is therefore not freed; the result gets its own reference
  // through the copy.
  RValue v{};
  v.kind = kValueStruct;
  v.obj = ctx->data;
  RValue_Free(&result);
  RValue_CopyConstruct(&result, &v);
}

void SetData(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  // Only a plain struct is taken. Other values, including objects of another kind, are ignored
  // without an error and the old data stays, so null never reaches FlexNode_SetData from here.
  if (RValue_GetKind(&args[1]) == kValueStruct && args[1].obj != nullptr && args[1].obj->kind == kObjKindStruct) {
    FlexNode_SetData(n, args[1].obj);
  }
}

void GetMeasureFunction(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  RValue_SetUndefined(&result);
  const RValue* f = FlexNode_MeasureFunction(n);
  // No entry and a stored undefined look the same to the script: the result stays undefined.
  if (f != nullptr && RValue_GetKind(f) != kValueUndefined) {
    RValue_Free(&result);
    RValue_CopyConstruct(&result, f);
  }
}

void SetMeasureFunction(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  // Refuses a node with children, because its size comes from them; InsertChild drops the callback
  // in the opposite case.
  if (n->ChildCount() > 0 || !Method_IsCallable(&args[1])) {
    Error_Raise("Unable to set measure function on flexpanel node");
    return;
  }
  // Plain function indices are kept as method values so that the call works.
  RValue* method = Arg_GetMethod(args, 1, self, other);
  if (method == nullptr) return;
  // The registry stores its own copy of the value and sets the kit callback, so the pointer need
  // not outlive this call.
  FlexNode_SetMeasureFunction(n, method);
}

void CalculateLayout(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  // A missing or undefined size is passed on as the kit's undefined value and not as 0, which
  // would be a real size.
  const float w = IsUndefinedArg(args, argc, 1) ? flex::kUndefined : Arg_GetFloat(args, 1);
  const float h = IsUndefinedArg(args, argc, 2) ? flex::kUndefined : Arg_GetFloat(args, 2);
  const int32_t dir = Arg_GetInt32(args, 3);
  // The direction is checked before any layout starts, so a bad value leaves the last computed
  // layout in place.
  if (!CheckRange(flex::IsValidDirection(dir), "direction")) return;
  FlexPanel_CalculateLayout(n, w, h, dir);
}

void LayoutGetPosition(FLEX_ARGS) {
  FLEX_UNUSED;
  if (!HasNodeArgument(argc)) return RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  // A NaN width is taken as not laid out yet. If the node belongs to a UI layer, the whole layer
  // is laid out now so that the script gets numbers; a node outside any layer keeps its NaN
  // values.
  if (std::isnan(n->layout.width)) {
    if (UILayer* layer = vd::uilayer::UILayer_OfNode(n)) {
      float w, h;
      // GUI layers use the active camera's view size, or the application surface when no camera is
      // active. Other layers use the window size.
      if (layer->space == 1) {
        CCamera* cam = Camera_Manager().GetActiveCamera();
        if (cam != nullptr) {
          w = cam->GetViewWidth();
          h = cam->GetViewHeight();
        } else {
          w = static_cast<float>(AppSurface_State().width);
          h = static_cast<float>(AppSurface_State().height);
        }
      } else {
        w = static_cast<float>(g_WindowWidth);
        h = static_cast<float>(g_WindowHeight);
      }
      layer->Layout({0, 0, w, h}, layer->space == 1 ? kLayerKindUIGui : layer->space);
    }
  }
  // Relative is the default: a missing or undefined second argument counts as true, and only an
  // explicit false asks for absolute edges.
  const bool relative = argc < 2 || RValue_GetKind(&args[1]) == kValueUndefined || Arg_GetBool(args, 1);
  const flex::Layout& L = n->layout;
  // Copies, so that the absolute conversion below does not write into the node's stored layout.
  // They are taken after the layout above may have filled it in.
  float left = L.left, top = L.top, right = L.right, bottom = L.bottom;
  if (!relative) {
    // Absolute edges: the box's place in the root's frame.
    for (Node* a = n->Parent(); a != nullptr; a = a->Parent()) {
      left += a->layout.left;
      top += a->layout.top;
    }
    // Replaces the stored edge instead of offsetting it. With left 45 and width 100, right is 145.
    right = left + L.width;
    bottom = top + L.height;
  }
  QZObjectBase* o = Struct_MakeInto(&result);
  o->AddReal("left", left);
  o->AddReal("top", top);
  o->AddReal("width", L.width);
  o->AddReal("height", L.height);
  o->AddReal("bottom", bottom);
  o->AddReal("right", right);
  o->AddBool("hadOverflow", L.hadOverflow);
  o->AddReal("direction", L.direction);
  o->AddReal("paddingLeft", L.padding[flex::kEdgeLeft]);
  o->AddReal("paddingRight", L.padding[flex::kEdgeRight]);
  o->AddReal("paddingTop", L.padding[flex::kEdgeTop]);
  o->AddReal("paddingBottom", L.padding[flex::kEdgeBottom]);
  o->AddReal("marginLeft", L.margin[flex::kEdgeLeft]);
  o->AddReal("marginRight", L.margin[flex::kEdgeRight]);
  o->AddReal("marginTop", L.margin[flex::kEdgeTop]);
  o->AddReal("marginBottom", L.margin[flex::kEdgeBottom]);
}

void SetRoundingScale(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  const float v = Arg_GetFloat(args, 0);
  // NaN, infinities and negative numbers are refused because the scale sits in the one
  // configuration every node shares; 0 is accepted.
  if (!std::isfinite(v) || v < 0) {
    Error_Raise("rounding scale factor must be a finite non-negative number");
    return;
  }
  FlexPanel_SetRoundingScale(v);
}

void GetRoundingScale(FLEX_ARGS) {
  FLEX_UNUSED;
  (void)args;
  SetReal(result, FlexPanel_GetRoundingScale());
}

// ---------------------------------------------------------------------------
// Style
// ---------------------------------------------------------------------------

template <int32_t flex::Style::*Field, bool (*Valid)(int32_t)>
void GetEnum(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  SetReal(result, n->style.*Field);
}

// The value is checked before it is stored, so a refused one leaves the style as it was and the
// node is not marked dirty.
template <int32_t flex::Style::*Field, bool (*Valid)(int32_t)>
void SetEnum(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const int32_t v = Arg_GetInt32(args, 1);
  if (!CheckRange(Valid(v), "value")) return;
  n->style.*Field = v;
  n->MarkDirty();
}

void SetDisplay(FLEX_ARGS) {
  SetEnum<&flex::Style::display, flex::IsValidDisplay>(result, self, other, argc, args);
  Node* n = FlexNode_At(Arg_GetRefIndex(args, 0, kRefFlexPanel, FlexNode_Count(), FlexNode_Table(), true, true));
  if (n == nullptr) return;
  // Reads the display back from the style, not from the argument. If SetEnum refused the value,
  // visibility is set from the display that is still in force.
  if (UILayerContainer* ui = UIOf(n)) ui->SetVisible(n->style.display != flex::kDisplayNone);
}

// Returns the stored float as it is, with no default for an unset one; grow and shrink have
// getters of their own for that.
template <float flex::Style::*Field>
void GetFactor(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  SetReal(result, n->style.*Field);
}

// Serves the style fields that are plain floats without a unit. Marking the node dirty makes the
// next layout take the new number into account.
template <float flex::Style::*Field>
void SetFactor(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  n->style.*Field = Arg_GetFloat(args, 1);
  n->MarkDirty();
}

// flexGrow and flexShrink read their defaults (0) when unset.
void GetFlexGrow(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  // The 0 appears only in the answer; the style itself stays unset, so reading does not change how
  // the node is laid out.
  SetReal(result, flex::IsDefined(n->style.flexGrow) ? n->style.flexGrow : 0.0);
}
void GetFlexShrink(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  SetReal(result, flex::IsDefined(n->style.flexShrink) ? n->style.flexShrink : 0.0);
}

void GetGap(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  const int32_t g = Arg_GetInt32(args, 1);
  // The gutter indexes the gap array directly, so it has to be checked first. A bad one leaves the
  // result undefined.
  if (!CheckRange(flex::IsValidGutter(g), "gutter")) return RValue_SetUndefined(&result);
  SetReal(result, n->style.gap[g]);
}

void SetGap(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const int32_t g = Arg_GetInt32(args, 1);
  if (!CheckRange(flex::IsValidGutter(g), "gutter")) return;
  // Gaps are plain floats, so unlike margins and sizes there is no unit argument.
  n->style.gap[g] = Arg_GetFloat(args, 2);
  n->MarkDirty();
}

void GetBorder(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  const int32_t e = Arg_GetInt32(args, 1);
  // The edge is an array index and is checked before use. Borders hold bare floats, so the result
  // is a number and not a value and unit struct.
  if (!CheckRange(flex::IsValidEdge(e), "edge")) return RValue_SetUndefined(&result);
  SetReal(result, n->style.border[e]);
}

void SetBorder(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const int32_t e = Arg_GetInt32(args, 1);
  if (!CheckRange(flex::IsValidEdge(e), "edge")) return;
  n->style.border[e] = Arg_GetFloat(args, 2);
  n->MarkDirty();
}

// Picks the edge array at compile time. Border is left out because its entries are floats and not
// flex::Value.
enum EdgeFamily { kMarginFamily, kPaddingFamily, kPositionFamily };

template <EdgeFamily F>
void GetEdgeValue(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  const int32_t e = Arg_GetInt32(args, 1);
  if (!CheckRange(flex::IsValidEdge(e), "edge")) return RValue_SetUndefined(&result);
  const flex::Value* edges = F == kMarginFamily    ? n->style.margin
                             : F == kPaddingFamily ? n->style.padding
                                                   : n->style.position;
  // Answers exactly the slot asked for. An edge that was never set comes back with its undefined
  // unit and is not resolved from another edge.
  DimensionResult(result, edges[e]);
}

// Margin and padding: edge checked, unit 1 points, 2 percent, 3 auto (margin
// only), else refused.
void SetMarginOrPadding(RValue& result, int argc, RValue* args, bool margin) {
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const char* family = margin ? "flexpanel_node_style_set_margin" : "flexpanel_node_style_set_padding";
  const int32_t e = Arg_GetInt32(args, 1);
  if (!flex::IsValidEdge(e)) {
    Error_Raise("%s() - invalid edge parameter value", family);
    return;
  }
  const float v = Arg_GetFloat(args, 2);
  // A missing unit means points here, whereas SetPosition takes a missing unit as a request to
  // clear the edge.
  const int32_t unit = argc > 3 ? Arg_GetInt32(args, 3) : flex::kUnitPoint;
  // Built in a local first, so an invalid unit returns with the old edge untouched. Auto drops the
  // number passed in.
  flex::Value value;
  if (unit == flex::kUnitPoint) {
    value = flex::Points(v);
  } else if (unit == flex::kUnitPercent) {
    value = flex::Percent(v);
  } else if (unit == flex::kUnitAuto && margin) {
    value = flex::Auto();
  } else {
    Error_Raise("%s() - invalid unit parameter value", family);
    return;
  }
  (margin ? n->style.margin : n->style.padding)[e] = value;
  n->MarkDirty();
}
void SetMargin(FLEX_ARGS) {
  FLEX_UNUSED;
  (void)argc;
  SetMarginOrPadding(result, argc, args, true);
}
void SetPadding(FLEX_ARGS) {
  FLEX_UNUSED;
  (void)argc;
  SetMarginOrPadding(result, argc, args, false);
}

void SetPosition(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const int32_t e = Arg_GetInt32(args, 1);
  if (!CheckRange(flex::IsValidEdge(e), "edge")) return;
  const float v = Arg_GetFloat(args, 2);
  // A missing or undefined unit clears the edge, whatever number came with it.
  const int32_t unit = IsUndefinedArg(args, argc, 3) ? flex::kUnitUndefined : Arg_GetInt32(args, 3);
  if (unit == flex::kUnitPoint) {
    n->style.position[e] = flex::Points(v);
  } else if (unit == flex::kUnitPercent) {
    n->style.position[e] = flex::Percent(v);
  } else if (unit == flex::kUnitUndefined) {
    n->style.position[e] = flex::Value{};
  } else {
    // Any other unit, auto included, is ignored without an error, and the node is not marked dirty
    // because nothing changed.
    return;
  }
  n->MarkDirty();
}

void GetFlexBasis(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  DimensionResult(result, n->style.flexBasis);
}

void SetFlexBasis(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  const int32_t unit = Arg_GetInt32(args, 2);
  // Auto ignores the number. A unit that is none of the three leaves the basis as it was and
  // raises no error.
  if (unit == flex::kUnitAuto) n->style.flexBasis = flex::Auto();
  else if (unit == flex::kUnitPoint) n->style.flexBasis = flex::Points(v);
  else if (unit == flex::kUnitPercent) n->style.flexBasis = flex::Percent(v);
  else return;
  n->MarkDirty();
}

// Sizes (0 width, 1 height) and their limits.
enum SizeKind { kSize, kMin, kMax };

// Both arguments are fixed at compile time, so one body covers six getters: size, minimum and
// maximum, each for width and height.
template <SizeKind K, int Dim>
void GetSize(FLEX_ARGS) {
  FLEX_UNUSED;
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return RValue_SetUndefined(&result);
  const flex::Value v = K == kSize ? n->style.size[Dim] : K == kMin ? n->style.minSize[Dim] : n->style.maxSize[Dim];
  DimensionResult(result, v);
}

// Sizes and limits treat the unit differently. For width, 200 with unit 1 gives 200 points and any
// unit other than points or percent gives auto. For a minimum or maximum, an undefined unit clears
// the limit and other unknown units, auto included, change nothing.
template <SizeKind K, int Dim>
void SetSize(FLEX_ARGS) {
  FLEX_UNUSED;
  RValue_SetUndefined(&result);
  Node* n = ArgNode(args, 0);
  if (n == nullptr) return;
  const float v = static_cast<float>(Arg_GetReal(args, 1));
  const bool unitUndefined = IsUndefinedArg(args, argc, 2);
  const int32_t unit = unitUndefined ? flex::kUnitUndefined : Arg_GetInt32(args, 2);
  // Points at the field in the node's style, so the branches below write straight into it.
  flex::Value* slot = K == kSize ? &n->style.size[Dim] : K == kMin ? &n->style.minSize[Dim] : &n->style.maxSize[Dim];
  if (unit == flex::kUnitPoint) {
    *slot = flex::Points(v);
  } else if (unit == flex::kUnitPercent) {
    *slot = flex::Percent(v);
  } else if (K == kSize) {
    *slot = flex::Auto();
  } else if (unit == flex::kUnitUndefined) {
    // Unit 0 clears a limit, min width included, like its sisters.
    *slot = flex::Value{};
  } else {
    return;
  }
  n->MarkDirty();
}

// One script function: its name, the routine behind it and its argument count, where -1 stands for
// any number.
struct Row {
  const char* name;
  BuiltinRoutine routine;
  int32_t args;
};

using S = flex::Style;

// The compiler cannot tell whether a name fits its routine, since all instances have the same
// type. When adding a style row, check that the field and its validity test belong together and
// that getter and setter use the same field.
const Row kRows[] = {
    {"flexpanel_create_node", CreateNode, -1},
    {"flexpanel_delete_node", DeleteNode, -1},
    {"flexpanel_node_insert_child", InsertChild, 3},
    {"flexpanel_node_remove_child", RemoveChild, 2},
    {"flexpanel_node_remove_all_children", RemoveAllChildren, 1},
    {"flexpanel_node_get_num_children", GetNumChildren, 1},
    {"flexpanel_node_get_child", GetChild, 2},
    {"flexpanel_node_get_child_hash", GetChildHash, 2},
    {"flexpanel_node_get_struct", GetStruct, 1},
    {"flexpanel_node_get_parent", GetParent, 1},
    {"flexpanel_node_get_name", GetName, 1},
    {"flexpanel_node_set_name", SetName, 2},
    {"flexpanel_node_get_data", GetData, 1},
    {"flexpanel_node_set_data", SetData, 2},
    {"flexpanel_node_get_measure_function", GetMeasureFunction, 1},
    {"flexpanel_node_set_measure_function", SetMeasureFunction, 2},
    {"flexpanel_calculate_layout", CalculateLayout, 4},
    {"flexpanel_node_layout_get_position", LayoutGetPosition, -1},
    {"flexpanel_set_rounding_scale", SetRoundingScale, 1},
    {"flexpanel_get_rounding_scale", GetRoundingScale, 0},
    {"flexpanel_node_style_get_align_content", GetEnum<&S::alignContent, flex::IsValidAlign>, 1},
    {"flexpanel_node_style_get_align_items", GetEnum<&S::alignItems, flex::IsValidAlign>, 1},
    {"flexpanel_node_style_get_align_self", GetEnum<&S::alignSelf, flex::IsValidAlign>, 1},
    {"flexpanel_node_style_get_aspect_ratio", GetFactor<&S::aspectRatio>, 1},
    {"flexpanel_node_style_get_display", GetEnum<&S::display, flex::IsValidDisplay>, 1},
    {"flexpanel_node_style_get_flex", GetFactor<&S::flex>, 1},
    {"flexpanel_node_style_get_flex_grow", GetFlexGrow, 1},
    {"flexpanel_node_style_get_flex_shrink", GetFlexShrink, 1},
    {"flexpanel_node_style_get_flex_basis", GetFlexBasis, 1},
    {"flexpanel_node_style_get_flex_direction", GetEnum<&S::flexDirection, flex::IsValidFlexDirection>, 1},
    {"flexpanel_node_style_get_flex_wrap", GetEnum<&S::flexWrap, flex::IsValidWrap>, 1},
    {"flexpanel_node_style_get_gap", GetGap, 2},
    {"flexpanel_node_style_get_position", GetEdgeValue<kPositionFamily>, 2},
    {"flexpanel_node_style_get_justify_content", GetEnum<&S::justifyContent, flex::IsValidJustify>, 1},
    {"flexpanel_node_style_get_direction", GetEnum<&S::direction, flex::IsValidDirection>, 1},
    {"flexpanel_node_style_get_margin", GetEdgeValue<kMarginFamily>, 2},
    {"flexpanel_node_style_get_padding", GetEdgeValue<kPaddingFamily>, 2},
    {"flexpanel_node_style_get_border", GetBorder, 2},
    {"flexpanel_node_style_get_position_type", GetEnum<&S::positionType, flex::IsValidPositionType>, 1},
    {"flexpanel_node_style_get_min_width", GetSize<kMin, 0>, 1},
    {"flexpanel_node_style_get_max_width", GetSize<kMax, 0>, 1},
    {"flexpanel_node_style_get_min_height", GetSize<kMin, 1>, 1},
    {"flexpanel_node_style_get_max_height", GetSize<kMax, 1>, 1},
    {"flexpanel_node_style_get_width", GetSize<kSize, 0>, 1},
    {"flexpanel_node_style_get_height", GetSize<kSize, 1>, 1},
    {"flexpanel_node_style_set_align_content", SetEnum<&S::alignContent, flex::IsValidAlign>, 2},
    {"flexpanel_node_style_set_align_items", SetEnum<&S::alignItems, flex::IsValidAlign>, 2},
    {"flexpanel_node_style_set_align_self", SetEnum<&S::alignSelf, flex::IsValidAlign>, 2},
    {"flexpanel_node_style_set_aspect_ratio", SetFactor<&S::aspectRatio>, 2},
    {"flexpanel_node_style_set_display", SetDisplay, 2},
    {"flexpanel_node_style_set_flex", SetFactor<&S::flex>, 2},
    {"flexpanel_node_style_set_flex_grow", SetFactor<&S::flexGrow>, 2},
    {"flexpanel_node_style_set_flex_shrink", SetFactor<&S::flexShrink>, 2},
    {"flexpanel_node_style_set_flex_basis", SetFlexBasis, 3},
    {"flexpanel_node_style_set_flex_direction", SetEnum<&S::flexDirection, flex::IsValidFlexDirection>, 2},
    {"flexpanel_node_style_set_flex_wrap", SetEnum<&S::flexWrap, flex::IsValidWrap>, 2},
    {"flexpanel_node_style_set_gap", SetGap, 3},
    {"flexpanel_node_style_set_position", SetPosition, 4},
    {"flexpanel_node_style_set_justify_content", SetEnum<&S::justifyContent, flex::IsValidJustify>, 2},
    {"flexpanel_node_style_set_direction", SetEnum<&S::direction, flex::IsValidDirection>, 2},
    {"flexpanel_node_style_set_margin", SetMargin, 3},
    {"flexpanel_node_style_set_padding", SetPadding, 3},
    {"flexpanel_node_style_set_border", SetBorder, 3},
    {"flexpanel_node_style_set_position_type", SetEnum<&S::positionType, flex::IsValidPositionType>, 2},
    {"flexpanel_node_style_set_min_width", SetSize<kMin, 0>, 3},
    {"flexpanel_node_style_set_max_width", SetSize<kMax, 0>, 3},
    {"flexpanel_node_style_set_min_height", SetSize<kMin, 1>, 3},
    {"flexpanel_node_style_set_max_height", SetSize<kMax, 1>, 3},
    {"flexpanel_node_style_set_width", SetSize<kSize, 0>, 3},
    {"flexpanel_node_style_set_height", SetSize<kSize, 1>, 3},
};
// Stops the build when a row is added or lost without this number being changed too. It does not
// notice a duplicate or misspelled name.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 70);

}  // namespace

void FlexPanel_RegisterBuiltins() {
  // The names are string literals with static lifetime, so they stay valid after this loop even if
  // only the pointer is kept.
  for (const Row& r : kRows) Function_Add(r.name, r.routine, r.args, 1);
}
