// Layer begin and end scripts and the layer's shader: storing the script
// values (with the collector proxy that keeps stored methods alive), the one
// instance the scripts run on, and the drawing bracket that applies the shader
// and runs the scripts around a layer (installed as the layer-draw hooks'
// layerBegin and layerEnd).
//
// Callers: layer_script_begin/end and layer_shader (layer built-ins), the
// live-room copy, the layer teardown and the drawing passes. Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CLayer;
struct RValue;

// Stores a script value in the begin (or end) slot. Refuses, with
// "<name> :: invalid script reference", anything but a number, int32, int64,
// bool, method or script reference; the slot then keeps its value. Makes the
// script instance when the layer now has a script.
bool Layer_SetScript(CLayer* layer, bool endSlot, const RValue& value, const char* name);
// True when the slot holds a method, or a value whose int32 is at least 0.
bool Layer_HasBeginScript(const CLayer* layer);
bool Layer_HasEndScript(const CLayer* layer);
// The template copy: both slots (through the checks) and the shader.
void Layer_CopyScripts(CLayer* to, const CLayer* from);
// The layer's teardown: slots emptied and the proxy let go.
void Layer_ReleaseScripts(CLayer* layer);

// The instance layer scripts run on (made once, at (0, 0) with id 0, of the
// internal object); null before any layer got a script.
CInstance* Layer_ScriptInstance();
bool Layer_ScriptInstanceExists();
// Game end: the instance is let go.
void Layer_FreeScriptInstance();

// The drawing bracket: shader, then (runScript) the begin script; and the
// end script, then the shader reset.
void Layer_DrawBracketBegin(CLayer* layer, int32_t type, int32_t subtype, bool runScript);
void Layer_DrawBracketEnd(CLayer* layer, int32_t type, int32_t subtype, bool runScript);
