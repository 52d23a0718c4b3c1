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
#include "rooms/script_slots.h"

namespace {

// Shared by the scripts of all layers.
CInstance* g_scriptInstance = nullptr;

// A method counts by itself, while any other accepted value must convert to 0 or more. A stored -1
// is therefore a valid value that means no script.
bool HasScript(const RValue& v) {
  return ScriptSlot_IsMethod(v) || (ScriptSlot_IsReference(v) && RValue_ToInt32(&v) >= 0);
}

void StoreChecked(CLayer* layer, RValue& slot, const RValue& value) {
  // Both of the layer's slots go along with the one being written, because they share a single
  // proxy. The test below looks at the slot after the store, so storing a value like -1 makes no
  // instance.
  ScriptSlot_Store(&layer->gcProxy, {&layer->beginScript, &layer->endScript}, &slot, value);
  if (HasScript(slot)) Layer_ScriptInstance();
}

// Runs a slot's script on the script instance, as part of the event the pass
// draws (event_type and event_number read it).
void Run(const RValue& value, int32_t type, int32_t subtype) {
  if (!HasScript(value)) return;
  CInstance* self = Layer_ScriptInstance();
  EventState& ev = Event_Current();
  // The event state is shared, and the layer may be drawn in the middle of another event. The old
  // pair is put back after the script so that the code around the bracket still sees its own
  // event.
  const int32_t savedType = ev.type, savedSubtype = ev.subtype;
  ev.type = type;
  ev.subtype = subtype;
  ScriptSlot_Run(value, self);
  ev.type = savedType;
  ev.subtype = savedSubtype;
}

}  // namespace

bool Layer_SetScript(CLayer* layer, bool endSlot, const RValue& value, const char* name) {
  if (layer == nullptr) return false;
  // Checked before anything is stored, which is what leaves the old script in place on a refusal.
  // A negative number passes here and so serves to switch a script off.
  if (!ScriptSlot_IsReference(value)) {
    Error_Raise("%s :: invalid script reference", name);
    return false;
  }
  StoreChecked(layer, endSlot ? layer->endScript : layer->beginScript, value);
  return true;
}

bool Layer_HasBeginScript(const CLayer* layer) { return layer != nullptr && HasScript(layer->beginScript); }
bool Layer_HasEndScript(const CLayer* layer) { return layer != nullptr && HasScript(layer->endScript); }

// A source slot that holds no acceptable value leaves the target's slot as it was, but the shader
// is copied in every case.
void Layer_CopyScripts(CLayer* to, const CLayer* from) {
  if (to == nullptr || from == nullptr) return;
  if (ScriptSlot_IsReference(from->beginScript)) StoreChecked(to, to->beginScript, from->beginScript);
  if (ScriptSlot_IsReference(from->endScript)) StoreChecked(to, to->endScript, from->endScript);
  to->shader = from->shader;
}

void Layer_ReleaseScripts(CLayer* layer) {
  if (layer == nullptr) return;
  // The values are freed before being overwritten, or what they hold would be lost without a
  // release. The proxy goes last, once neither slot needs it.
  RValue_Free(&layer->beginScript);
  RValue_Free(&layer->endScript);
  layer->beginScript = Layer_NoScript();
  layer->endScript = Layer_NoScript();
  ScriptSlot_ReleaseProxy(&layer->gcProxy);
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
  // Mirrors the creation: an instance with a collector slot only loses its root and is left to the
  // collector, and one without is deleted here. Clearing the pointer lets a later script make a
  // fresh instance.
  if (g_scriptInstance->gcSlot >= 0) GC_RemoveRoot(g_scriptInstance);
  else delete g_scriptInstance;
  g_scriptInstance = nullptr;
}

void Layer_DrawBracketBegin(CLayer* layer, int32_t type, int32_t subtype, bool runScript) {
  if (layer == nullptr) return;
  // The shader is set even when runScript is false, and before the script, so that what the begin
  // script draws goes through it too. An index of -1 means the layer has no shader.
  if (layer->shader != -1) Shader_SetByIndex(layer->shader);
  if (runScript) Run(layer->beginScript, type, subtype);
}

void Layer_DrawBracketEnd(CLayer* layer, int32_t type, int32_t subtype, bool runScript) {
  if (layer == nullptr) return;
  // The reverse order of the begin side: the end script still draws with the layer's shader, which
  // is reset only afterwards.
  if (runScript) Run(layer->endScript, type, subtype);
  if (layer->shader != -1) Shader_Reset();
}
