// Layer begin and end scripts, their collector proxy and the drawing bracket
// (see layer_scripts.h).
#include "rooms/layer_scripts.h"

#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/method.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "gfx/shader.h"
#include "objects/object_class.h"
#include "rooms/room.h"

// The collector sees a layer's script values through this proxy: a layer is
// no collected object, so a method stored only in a layer would otherwise be
// freed under it. The proxy is a root while its layer lives.
class Layer_GCProxy : public QZObjectBase {
 public:
  explicit Layer_GCProxy(CLayer* owner) : QZObjectBase(0, kValueUnset), layer(owner) {
    kind = kObjKindContainer;
    GC_RegisterObject(this);
    GC_AddRoot(this);
  }
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override {
    if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
    if (layer != nullptr) {
      RValue_AddToScanList(&layer->beginScript, this);
      RValue_AddToScanList(&layer->endScript, this);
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

  CLayer* layer;  // null once the layer is gone
};

namespace {

CInstance* g_scriptInstance = nullptr;

bool IsMethod(const RValue& v) {
  return RValue_GetKind(&v) == kValueStruct && v.obj != nullptr && v.obj->kind == kObjKindMethod;
}

bool IsScriptReference(const RValue& v) {
  switch (RValue_GetKind(&v)) {
    case kValueNumber:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
      return true;
    case kValueStruct:
      return IsMethod(v);
    case kValueRef:
      return static_cast<int32_t>(v.i64 >> 32) == kRefScript;
    default:
      return false;
  }
}

bool HasScript(const RValue& v) { return IsMethod(v) || (IsScriptReference(v) && RValue_ToInt32(&v) >= 0); }

void StoreChecked(CLayer* layer, RValue& slot, const RValue& value) {
  if (IsMethod(value) && layer->gcProxy == nullptr) layer->gcProxy = new Layer_GCProxy(layer);
  if (layer->gcProxy != nullptr) GC_PushContext(layer->gcProxy);
  RValue_Assign(&slot, &value);
  if (layer->gcProxy != nullptr) GC_PopContexts(1);
  if (HasScript(slot)) Layer_ScriptInstance();
}

// Runs a slot's script on the script instance, as part of the event the pass
// draws (event_type and event_number read it).
void Run(const RValue& value, int32_t type, int32_t subtype) {
  if (!HasScript(value)) return;
  CInstance* self = Layer_ScriptInstance();
  EventState& ev = Event_Current();
  const int32_t savedType = ev.type, savedSubtype = ev.subtype;
  ev.type = type;
  ev.subtype = subtype;
  RValue result{};
  if (IsMethod(value)) {
    RValue method = value;
    Method_Call(self, &result, &method, 0, nullptr);
  } else {
    int32_t script = RValue_ToInt32(&value);
    if (script < kFunctionIdScriptBase) script += kFunctionIdScriptBase;
    Script_CallById(script, self, self, 0, &result, nullptr);
  }
  RValue_FreeIfCounted(&result);
  ev.type = savedType;
  ev.subtype = savedSubtype;
}

}  // namespace

bool Layer_SetScript(CLayer* layer, bool endSlot, const RValue& value, const char* name) {
  if (layer == nullptr) return false;
  if (!IsScriptReference(value)) {
    Error_Raise("%s :: invalid script reference", name);
    return false;
  }
  StoreChecked(layer, endSlot ? layer->endScript : layer->beginScript, value);
  return true;
}

bool Layer_HasBeginScript(const CLayer* layer) { return layer != nullptr && HasScript(layer->beginScript); }
bool Layer_HasEndScript(const CLayer* layer) { return layer != nullptr && HasScript(layer->endScript); }

void Layer_CopyScripts(CLayer* to, const CLayer* from) {
  if (to == nullptr || from == nullptr) return;
  if (IsScriptReference(from->beginScript)) StoreChecked(to, to->beginScript, from->beginScript);
  if (IsScriptReference(from->endScript)) StoreChecked(to, to->endScript, from->endScript);
  to->shader = from->shader;
}

void Layer_ReleaseScripts(CLayer* layer) {
  if (layer == nullptr) return;
  RValue_Free(&layer->beginScript);
  RValue_Free(&layer->endScript);
  layer->beginScript = Layer_NoScript();
  layer->endScript = Layer_NoScript();
  if (layer->gcProxy != nullptr) {
    // The collector frees the proxy once it is no longer a root.
    layer->gcProxy->layer = nullptr;
    GC_RemoveRoot(layer->gcProxy);
    layer->gcProxy = nullptr;
  }
}

CInstance* Layer_ScriptInstance() {
  if (g_scriptInstance == nullptr) {
    // It joins no room, so nothing else keeps it: while the collector owns
    // instances it is held as a root.
    g_scriptInstance = new CInstance(0, 0, 0, Object_InternalIndex(), false);
    if (g_scriptInstance->gcSlot >= 0) GC_AddRoot(g_scriptInstance);
  }
  return g_scriptInstance;
}

bool Layer_ScriptInstanceExists() { return g_scriptInstance != nullptr; }

void Layer_FreeScriptInstance() {
  if (g_scriptInstance == nullptr) return;
  if (g_scriptInstance->gcSlot >= 0) GC_RemoveRoot(g_scriptInstance);
  else delete g_scriptInstance;
  g_scriptInstance = nullptr;
}

void Layer_DrawBracketBegin(CLayer* layer, int32_t type, int32_t subtype, bool runScript) {
  if (layer == nullptr) return;
  if (layer->shader != -1) Shader_SetByIndex(layer->shader);
  if (runScript) Run(layer->beginScript, type, subtype);
}

void Layer_DrawBracketEnd(CLayer* layer, int32_t type, int32_t subtype, bool runScript) {
  if (layer == nullptr) return;
  if (runScript) Run(layer->endScript, type, subtype);
  if (layer->shader != -1) Shader_Reset();
}
