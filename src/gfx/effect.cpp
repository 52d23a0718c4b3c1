// Layer effects: descriptions, instances, filter hosts, the effects manager
// and the layer and runner hooks (see effect.h). The filter pass and the
// temporary surface pool are in filter_pass.cpp.
#include "gfx/effect.h"

#include <json-c/json.h>

#include <cmath>
#include <cstring>

#include "base/console.h"
#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/internal_builtins.h"
#include "core/method.h"
#include "core/object_runtime.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "drawing/sprite_table.h"
#include "gfx/shader.h"
#include "gfx/surface.h"
#include "objects/object_class.h"
#include "rooms/room.h"
#include "rooms/script_slots.h"

// Connects layers in a room to effects, which are either script-built structs or shader filters.
// The manager finds or derives a description for a name, builds the struct or FilterHost from it,
// wraps that in an EffectInstance and stores the wrapper in the layer's slot. Stepping, drawing
// and room events then reach both sorts by calling struct members by name, so a missing method is
// simply passed over. Descriptions belong to the manager and instances point at them, while the
// garbage collector looks after the instances. Init must run before layers carry effects, and
// Clear detaches them before the next Init.
EffectsManager g_EffectsManager;

namespace {

// Member of the effect's struct holding 0 or 1. It is written whenever an effect is created and
// read back through FX_GetSingleLayer.
constexpr const char* kSingleLayer = "vdAffectsSingleLayerOnly";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------------------
// Description parsing
// ---------------------------------------------------------------------------

std::string JsonString(json_object* object, const char* key) {
  json_object* v = nullptr;
  // A missing key and a value that is not a string both give an empty text, so callers cannot tell
  // them apart.
  if (!json_object_object_get_ex(object, key, &v) || !json_object_is_type(v, json_type_string)) return {};
  return json_object_get_string(v);
}

// Returns a borrowed pointer that lives as long as the parsed tree. json-c stores a JSON null as a
// null pointer, so null reads like a missing key.
json_object* JsonField(json_object* object, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(object, key, &v) ? v : nullptr;
}

// json-c also reads numbers out of strings here. Infinities and NaN become 0, so they never get
// into parameter values.
double JsonNumber(json_object* v) {
  if (v == nullptr) return 0.0;
  if (json_object_is_type(v, json_type_boolean)) return json_object_get_boolean(v) ? 1.0 : 0.0;
  double d = json_object_get_double(v);
  return std::isfinite(d) ? d : 0.0;
}

int32_t JsonInt(json_object* v) {
  if (v == nullptr) return 0;
  double d = JsonNumber(v);
  // Converting an out-of-range double to an integer is undefined in C++, so it is clamped first:
  // 3e9 gives INT32_MAX.
  if (!(d > -2147483648.0 && d < 2147483648.0)) return d < 0 ? INT32_MIN : INT32_MAX;
  return int32_t(d);
}

// A value as the parameter type keeps it: floats rounded to single precision,
// ints truncated, bools 0 or 1.
double ConvertValue(int32_t type, double d) {
  switch (type) {
    case kFxParamFloat:
      // Members then compare equal to what a float holds; 0.1 becomes about 0.100000001.
      return double(float(d));
    case kFxParamInt:
      // The clamp has to come before the cast. fmin ignores a NaN operand, so NaN ends up as
      // 2147483647.
      return double(int32_t(std::fmax(std::fmin(d, 2147483647.0), -2147483648.0)));
    case kFxParamBool:
      return d != 0.0 ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// Fills `values` from one of two keys: the array form fills up to the value
// count; a scalar counts only for a single value.
void FillValues(json_object* param, const char* first, const char* second, bool single, int32_t type,
                std::vector<double>* values, std::vector<std::string>* texts) {
  json_object* v = JsonField(param, first);
  // The second key is tried only when the first is absent; the two are not merged.
  if (v == nullptr) v = JsonField(param, second);
  if (v == nullptr) return;
  // Only the vector that fits the type is touched, which is why callers may pass null for the
  // other one.
  size_t count = type == kFxParamSampler ? texts->size() : values->size();
  auto put = [&](size_t i, json_object* item) {
    if (type == kFxParamSampler) {
      if (json_object_is_type(item, json_type_string)) (*texts)[i] = json_object_get_string(item);
    } else {
      (*values)[i] = ConvertValue(type, JsonNumber(item));
    }
  };
  if (json_object_is_type(v, json_type_array)) {
    size_t n = json_object_array_length(v);
    // Surplus array entries are ignored, and missing ones keep what the caller filled in. A
    // parameter of 4 values with the array [1, 2] becomes 1, 2, 0, 0.
    for (size_t i = 0; i < n && i < count; i++) put(i, json_object_array_get_idx(v, i));
  } else if (single && count > 0) {
    put(0, v);
  }
}

// False means only that the sizes are impossible, and the caller drops the parameter. An unknown
// type is accepted without default values, so its name is still listed.
bool ParseParameter(json_object* p, EffectParameterDesc* out) {
  out->name = JsonString(p, "name");
  out->displayName = JsonString(p, "displayname");
  out->timeModulation = float(JsonNumber(JsonField(p, "convertValueToTimeModulated")));
  std::string type = JsonString(p, "type");
  out->type = type == "float" ? kFxParamFloat
              : type == "int" ? kFxParamInt
              : type == "bool" ? kFxParamBool
              : type == "sampler" ? kFxParamSampler
                                  : kFxParamNone;
  out->elements = JsonInt(JsonField(p, "elements"));
  out->arraySize = JsonInt(JsonField(p, "arraysize"));
  // Sizes come from the data file: refuse what cannot be a real parameter.
  if (out->elements < 0 || out->arraySize < 0 || out->ValueCount() > kFxMaxParameterValues) return false;
  if (out->type == kFxParamNone) return true;
  size_t count = size_t(out->ValueCount());
  // One element and no array size is the plain scalar case. It looks under "default" before
  // "defaults"; other shapes use the opposite order.
  bool single = out->elements == 1 && out->arraySize == 0;
  if (out->type == kFxParamSampler) {
    out->samplerDefaults.assign(count, std::string());
    FillValues(p, single ? "default" : "defaults", single ? "defaults" : "default", single, out->type, nullptr,
               &out->samplerDefaults);
    std::string options = JsonString(p, "options");
    size_t at = 0;
    // Splits at the bars: "repeat|filter" gives "repeat", then goes on at position 7 and ends with
    // "filter" when no further bar is found. Unknown words have no effect.
    while (at <= options.size()) {
      size_t bar = options.find('|', at);
      std::string word = options.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      if (word == "repeat") out->repeat = true;
      if (word == "filter") out->filter = true;
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return true;
  }
  out->defaults.assign(count, 0.0);
  FillValues(p, single ? "default" : "defaults", single ? "defaults" : "default", single, out->type, &out->defaults,
             nullptr);
  // Bools have no range, so their minimum and maximum stay empty.
  if (out->type == kFxParamFloat || out->type == kFxParamInt) {
    out->minimum.assign(count, 0.0);
    out->maximum.assign(count, 0.0);
    FillValues(p, "min", "min", single, out->type, &out->minimum, nullptr);
    FillValues(p, "max", "max", single, out->type, &out->maximum, nullptr);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Member values
// ---------------------------------------------------------------------------

// One value of a parameter type as a script value.
void ValueOf(int32_t type, double number, const std::string* text, RValue* out) {
  switch (type) {
    case kFxParamFloat:
      RValue_FromReal(out, number);
      break;
    case kFxParamSampler:
      RValue_FromInt32(out, text != nullptr ? Sprite_Find(text->c_str()) : -1);
      break;
    default:
      RValue_FromInt32(out, int32_t(number));
      break;
  }
}

// Stores `count` values (numbers or texts) as one value or an array.
void StoreValues(QZObjectBase* object, const char* name, int32_t type, const std::vector<double>& numbers,
                 const std::vector<std::string>& texts) {
  size_t count = type == kFxParamSampler ? texts.size() : numbers.size();
  // With no values the member is left as it is, not set to an empty array.
  if (count == 0) return;
  auto at = [&](size_t i, RValue* out) {
    ValueOf(type, i < numbers.size() ? numbers[i] : 0.0, i < texts.size() ? &texts[i] : nullptr, out);
  };
  // A single value is stored bare, so scripts see an array only from two values up.
  if (count < 2) {
    RValue v{};
    at(0, &v);
    object->AddRValue(name, &v);
    return;
  }
  RValue arr{};
  std::vector<double> zeros(count, 0.0);
  // Filling with reals gives the array its length; the slots are then overwritten one by one with
  // the proper type.
  Array_SetReals(&arr, int32_t(count), zeros.data());
  for (size_t i = 0; i < count; i++) at(i, &arr.arr->items[i]);
  object->AddRValue(name, &arr);
  RValue_Free(&arr);
}

// ---------------------------------------------------------------------------
// Native methods
// ---------------------------------------------------------------------------

FilterHost* HostOf(CInstance* self) {
  auto* o = reinterpret_cast<QZObjectBase*>(self);
  return o != nullptr && o->kind == kObjKindFilterHost ? static_cast<FilterHost*>(o) : nullptr;
}

void HostCleanup(RValue&, CInstance* self, CInstance*, int, RValue*) {
  if (FilterHost* h = HostOf(self)) h->captureSurface = -1;
}
void HostStep(RValue&, CInstance* self, CInstance*, int, RValue*) {
  if (FilterHost* h = HostOf(self)) h->Step();
}
void HostLayerBegin(RValue&, CInstance* self, CInstance*, int, RValue*) {
  if (FilterHost* h = HostOf(self)) h->LayerBegin();
}
void HostLayerEnd(RValue&, CInstance* self, CInstance*, int, RValue*) {
  if (FilterHost* h = HostOf(self)) h->LayerEnd();
}
// A filter has nothing to do at room start, but the method exists so that the struct answers to
// the same names as the other events.
void HostRoomStart(RValue&, CInstance*, CInstance*, int, RValue*) {}
// The surface is released with its room and the id reset, so a later call cannot free it twice.
void HostRoomEnd(RValue&, CInstance* self, CInstance*, int, RValue*) {
  if (FilterHost* h = HostOf(self)) {
    if (h->captureSurface >= 0) GR_Surface_Free(h->captureSurface, false);
    h->captureSurface = -1;
  }
}

// Added to script-built structs as their dispose method, which passes the call on to the script's
// own "cleanup" if it has one.
void EffectDispose(RValue&, CInstance* self, CInstance*, int, RValue*) {
  FX_CallMethod(reinterpret_cast<QZObjectBase*>(self), "cleanup", 0, nullptr);
}

void AddNativeMethod(QZObjectBase* object, const char* name, BuiltinRoutine routine, int32_t argc) {
  RValue m{};
  JS_NewBuiltinFunction(&m, routine, argc, false);
  object->AddRValue(name, &m, kMemberAttrEngine);
  RValue_Free(&m);
}

bool IsMethod(const RValue* v) {
  return v != nullptr && RValue_GetKind(v) == kValueStruct && v->obj != nullptr && v->obj->kind == kObjKindMethod;
}

// The current room can be null as well, so callers still check the result.
CRoom* RoomOrCurrent(CRoom* room) { return room != nullptr ? room : Room_CurrentRoom(); }

// The layer whose effect is being drawn: the Draw event is recorded as
// running while its effect's layer methods run.
struct DrawEventScope {
  // The previous event is kept in the scope object, so nested scopes unwind correctly and an early
  // return restores it too.
  int32_t type, subtype;
  DrawEventScope() {
    EventState& ev = Event_Current();
    type = ev.type;
    subtype = ev.subtype;
    ev.type = kEventDraw;
    ev.subtype = 0;
  }
  ~DrawEventScope() {
    EventState& ev = Event_Current();
    ev.type = type;
    ev.subtype = subtype;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------

void EffectDescription_Parse(const char* text, size_t length, EffectDescription* out) {
  *out = EffectDescription{};
  // The tokener works on a length, so the text needs no terminator. It is freed before the result
  // is looked at because the parsed tree does not depend on it.
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return;
  json_object* root = nullptr;
  // The tokener takes an int length. A longer text leaves root null and so ends as a parse error.
  if (length <= size_t(INT32_MAX)) {
    root = json_tokener_parse_ex(tok, text, int(length));
    // A text that stops early (an open object) is not a description either.
    if (root != nullptr && json_tokener_get_error(tok) != json_tokener_success) {
      json_object_put(root);
      root = nullptr;
    }
  }
  json_tokener_free(tok);
  if (root == nullptr) {
    Error_RaiseText("JSON parse error");
    return;
  }
  // Valid JSON that is not an object raises no error and leaves the description empty with no
  // kind, from which CreateEffect builds nothing.
  if (json_object_is_type(root, json_type_object)) {
    out->name = JsonString(root, "name");
    out->displayName = JsonString(root, "displayname");
    std::string type = JsonString(root, "type");
    out->kind = type == "filter" ? kFxKindFilter : type == "effect" ? kFxKindEffect : kFxKindNone;
    // An effect names its constructor script itself, while a filter's shader is derived: name
    // "_filter_blur" gives "_filter_blur_shader".
    out->target = out->kind == kFxKindEffect ? JsonString(root, "scriptname") : out->name + "_shader";
    json_object* params = JsonField(root, "parameters");
    if (params != nullptr && json_object_is_type(params, json_type_array)) {
      size_t n = json_object_array_length(params);
      for (size_t i = 0; i < n; i++) {
        json_object* p = json_object_array_get_idx(params, i);
        EffectParameterDesc desc;
        // A bad entry is logged and skipped, so the remaining parameters of the effect still load.
        if (p == nullptr || !json_object_is_type(p, json_type_object) || !ParseParameter(p, &desc)) {
          g_pDebugConsole->Output("Malformed parameter in filter/effect %s\n", out->name.c_str());
          continue;
        }
        out->parameters.push_back(std::move(desc));
      }
    }
  }
  // Releases the whole tree. The texts were copied into strings before this, so nothing in the
  // description points into it.
  json_object_put(root);
}

// ---------------------------------------------------------------------------
// EffectInstance
// ---------------------------------------------------------------------------

EffectInstance::EffectInstance() : QZObjectBase(0, kValueUnset) {
  kind = kObjKindEffectInstance;
  className = "EffectInstance";
  GC_RegisterObject(this);
}

bool EffectInstance::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  // fxStruct is a plain pointer and not a script member, so the base class does not know of it.
  // Without this line the collector could free the struct while the instance still uses it.
  if (fxStruct != nullptr) fxStruct->AddToScanList(false);
  return true;
}

void EffectInstance::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void EffectInstance::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

void EffectInstance::PreFree() {
  // The struct belongs to the collector, so the pointer is only dropped here and never freed.
  fxStruct = nullptr;
  QZObjectBase::PreFree();
}

void EffectInstance::SetStruct(QZObjectBase* object) {
  fxStruct = object;
  // Tells the collector about a reference stored outside the normal member writes. Code that sets
  // fxStruct should go through this method for that reason.
  if (object != nullptr) GC_WriteBarrier(this, object);
}

// Writes over members of the same name. CreateEffect calls it after the constructor has run, so
// declared defaults win over values the constructor gave those members.
void EffectInstance::ApplyDefaults() {
  if (fxStruct == nullptr || description == nullptr) return;
  for (const EffectParameterDesc& p : description->parameters) {
    if (p.name.empty() || p.type == kFxParamNone) continue;
    StoreValues(fxStruct, p.name.c_str(), p.type, p.defaults, p.samplerDefaults);
  }
}

// The type declared in the description takes precedence over the type stored with the layer, and
// numbers are converted to it. A declared int given 2.7 is stored as 2.
void EffectInstance::SetParameterFromData(const char* name, int32_t type, const std::vector<double>& numbers,
                                          const std::vector<std::string>& texts) {
  if (fxStruct == nullptr || name == nullptr) return;
  int32_t declared = kFxParamNone;
  if (description != nullptr) {
    for (const EffectParameterDesc& p : description->parameters) {
      if (p.name == name) declared = p.type;
    }
  }
  if (declared != kFxParamNone) {
    std::vector<double> converted;
    for (double d : numbers) converted.push_back(ConvertValue(declared, d));
    StoreValues(fxStruct, name, declared, converted, texts);
    return;
  }
  // Not declared: numbers stay numbers, texts stay texts.
  if (type == kFxParamSampler || numbers.empty()) {
    // Undeclared text is stored only when there is exactly one; it stays a string and is not
    // looked up as a sprite.
    if (texts.size() == 1) fxStruct->AddString(name, texts[0].c_str());
    return;
  }
  StoreValues(fxStruct, name, kFxParamFloat, numbers, texts);
}

void EffectInstance::SetTypedMember(const char* name, int32_t value) {
  if (fxStruct == nullptr) return;
  RValue v{};
  RValue_FromInt32(&v, value);
  fxStruct->AddRValue(name, &v);
}

// ---------------------------------------------------------------------------
// FilterHost
// ---------------------------------------------------------------------------

FilterHost::FilterHost(ShaderRecord* s, const EffectDescription* d) : QZObjectBase(0, kValueUnset) {
  kind = kObjKindFilterHost;
  className = "FilterHost";
  shader = s;
  description = d;
  GC_RegisterObject(this);
  // These are the names FX_CallMethod looks up on script-built effects, so callers need not know
  // whether the struct is a filter.
  AddNativeMethod(this, "cleanup", HostCleanup, 0);
  AddNativeMethod(this, "step", HostStep, 0);
  AddNativeMethod(this, "layer_begin", HostLayerBegin, 1);
  AddNativeMethod(this, "layer_end", HostLayerEnd, 1);
  AddNativeMethod(this, "room_start", HostRoomStart, 0);
  AddNativeMethod(this, "room_end", HostRoomEnd, 0);
  AddNativeMethod(this, "@@Dispose@@", HostCleanup, 0);
  // The methods are already in place, so a host without a shader still answers calls. Its handle
  // lists stay empty, and code that indexes them must check for that.
  if (shader == nullptr || description == nullptr) return;
  const char* names[kBuiltinCount] = {"vd_vTime", "vd_pTime", "vd_pSurfaceDimensions", "vd_pSurfaceTexelSize",
                                      "vd_pCamOffset", "vd_pPreMultiplyAlpha"};
  // The position in the names list is the index into builtin, so the order of the two has to stay
  // in step.
  for (int i = 0; i < kBuiltinCount; i++) builtin[i] = Shader_GetUniformHandle(shader, names[i]);
  // The three lists run parallel to the description's parameters, and -1 fills the places that do
  // not apply. A sampler "noise" also looks up "noiseDimensions" and "noiseTexelSize".
  for (const EffectParameterDesc& p : description->parameters) {
    if (p.type == kFxParamSampler) {
      paramHandles.push_back(Shader_GetSamplerSlot(shader, p.name.c_str()));
      paramDimensions.push_back(Shader_GetUniformHandle(shader, (p.name + "Dimensions").c_str()));
      paramTexelSize.push_back(Shader_GetUniformHandle(shader, (p.name + "TexelSize").c_str()));
    } else {
      paramHandles.push_back(Shader_GetUniformHandle(shader, p.name.c_str()));
      paramDimensions.push_back(-1);
      paramTexelSize.push_back(-1);
    }
  }
}

void FilterHost::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

// Unlike Free, this skips PreFree and hands the members to the deferred list it is given.
void FilterHost::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

// A negative startTime means not yet stepped. The first step only records the time, so elapsed
// counts from there and not from creation.
void FilterHost::Step() {
  int64_t now = Timing_Time();
  if (startTime < 0) startTime = now;
  else elapsed = now - startTime;
}

// The reason is logged once per host, because a shader that stays unusable would otherwise fill
// the log.
bool FilterHost::ShaderUsable() {
  if (shader != nullptr && !shader->hasError && Shader_Device(shader) != nullptr) return true;
  if (!loggedUnusable) {
    loggedUnusable = true;
    g_pDebugConsole->Output("Filter \"%s\" cannot run on this device (%s); its layer is drawn unfiltered\n",
                            description != nullptr ? description->name.c_str() : "",
                            shader == nullptr ? "no shader" : shader->error.c_str());
  }
  return false;
}

// ---------------------------------------------------------------------------
// EffectsManager
// ---------------------------------------------------------------------------

bool EffectsManager::LoadChunk(const uint8_t* file, size_t fileSize, const uint8_t* chunk, size_t chunkSize) {
  auto u32 = [](const uint8_t* base, size_t size, size_t at, bool* ok) -> uint32_t {
    // Testing at against size first keeps the subtraction from wrapping round. Bytes are joined
    // lowest first, whatever the byte order of the machine.
    if (at > size || size - at < 4) {
      *ok = false;
      return 0;
    }
    return uint32_t(base[at]) | uint32_t(base[at + 1]) << 8 | uint32_t(base[at + 2]) << 16 |
           uint32_t(base[at + 3]) << 24;
  };
  // Offsets count from the start of the file, not the chunk, and 0 means none. The text must end
  // with a zero byte inside the file, or it is refused.
  auto text = [&](uint32_t at, std::string* out) {
    if (at == 0 || at >= fileSize) return false;
    const void* end = std::memchr(file + at, 0, fileSize - at);
    if (end == nullptr) return false;
    out->assign(reinterpret_cast<const char*>(file + at), static_cast<const uint8_t*>(end) - (file + at));
    return true;
  };
  bool ok = true;
  uint32_t count = u32(chunk, chunkSize, 4, &ok);
  // Four bytes read at offset 4 prove that the chunk holds at least 8, so the subtraction cannot
  // wrap. A chunk of 20 bytes allows up to 3 entries. A wholly empty chunk counts as success.
  if (!ok || count > (chunkSize - 8) / 4) return chunkSize == 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t entry = u32(chunk, chunkSize, 8 + size_t(i) * 4, &ok);
    uint32_t nameAt = u32(file, fileSize, entry, &ok);
    uint32_t jsonAt = u32(file, fileSize, size_t(entry) + 4, &ok);
    std::string name, json;
    if (!ok || !text(nameAt, &name) || !text(jsonAt, &json)) {
      g_pDebugConsole->Output("Damaged filter/effect entry %u\n", i);
      // The flag is shared by the reads, so it is reset here; otherwise one damaged entry would
      // make the following ones fail too.
      ok = true;
      continue;
    }
    auto desc = std::make_unique<EffectDescription>();
    EffectDescription_Parse(json.data(), json.size(), desc.get());
    // A later entry of the same name replaces and frees the earlier description. Instances keep
    // raw pointers to descriptions, so chunks have to be loaded before effects are created.
    descriptions[name] = std::move(desc);
  }
  return true;
}

// For a non-null name that is not loaded, a description is made up and kept, either from the JSON
// in the global variable named after it with "_info" or from the name alone. As it is cached, a
// later change of that variable has no effect until Reset.
const EffectDescription* EffectsManager::GetDescription(const char* name) {
  if (name == nullptr) return nullptr;
  auto found = descriptions.find(name);
  if (found != descriptions.end()) return found->second.get();
  std::string info = std::string(name) + "_info";
  QZObjectBase* global = GC_GetGlobalStruct();
  const RValue* cell = global != nullptr ? global->FindMember(info.c_str()) : nullptr;
  auto desc = std::make_unique<EffectDescription>();
  if (cell != nullptr && RValue_GetKind(cell) == kValueString) {
    const char* json = RValue_GetStringOrEmpty(cell);
    g_pDebugConsole->Output("Info string found for filter/effect \"%s\":\n%s\n", name, json);
    EffectDescription_Parse(json, std::strlen(json), desc.get());
  } else {
    desc->name = desc->displayName = name;
    std::string n = name;
    // "_effect_rain" is taken as a script of that very name; a name without either prefix counts
    // as a filter and gets "_shader" appended.
    if (!StartsWith(n, "effect_") && !StartsWith(n, "_effect_")) {
      desc->kind = kFxKindFilter;
      desc->target = n + "_shader";
    } else {
      desc->kind = kFxKindEffect;
      desc->target = n;
    }
  }
  // Taken before the move: the map then owns the object, whose address does not change.
  EffectDescription* kept = desc.get();
  descriptions[name] = std::move(desc);
  return kept;
}

// Returns null when the script or shader is not found, when the description has no kind or when
// the constructor yields no struct. The layer then stays without an effect.
EffectInstance* EffectsManager::CreateEffect(const char* name) {
  const EffectDescription* desc = GetDescription(name);
  if (desc == nullptr) return nullptr;
  QZObjectBase* object = nullptr;
  if (desc->kind == kFxKindEffect) {
    int32_t script = Script_FindIndexByName(desc->target.c_str());
    if (script < 0) return nullptr;
    // The constructor needs an instance to run as, and effects are created while no ordinary
    // instance is at hand.
    EnsureEffectSelf();
    RValue arg{};
    RValue_FromReal(&arg, script);
    RValue made{};
    made.kind = kValueUndefined;
    F_NewVDKObject(made, effectSelf, effectSelf, 1, &arg);
    if (RValue_GetKind(&made) != kValueStruct || made.obj == nullptr) {
      RValue_Free(&made);
      return nullptr;
    }
    object = made.obj;
    AddNativeMethod(object, "@@Dispose@@", EffectDispose, 0);
    auto* fx = new EffectInstance();
    fx->description = desc;
    fx->SetStruct(object);
    // Freed only after the instance has taken the struct, so it is never left without a reference.
    RValue_Free(&made);
    fx->creationNumber = nextCreationNumber;
    // Wraps to 0 by hand because overflow of a signed integer is undefined.
    nextCreationNumber = nextCreationNumber == INT32_MAX ? 0 : nextCreationNumber + 1;
    fx->ApplyDefaults();
    fx->SetTypedMember(kSingleLayer, 0);
    return fx;
  }
  if (desc->kind != kFxKindFilter) return nullptr;
  int32_t shader = Shader_FindByName(desc->target.c_str());
  if (shader < 0) return nullptr;
  // The shader only has to exist here. One that failed to compile still gets a host, and
  // ShaderUsable deals with it later.
  auto* host = new FilterHost(Shader_Get(shader), desc);
  auto* fx = new EffectInstance();
  fx->description = desc;
  fx->SetStruct(host);
  fx->creationNumber = nextCreationNumber;
  nextCreationNumber = nextCreationNumber == INT32_MAX ? 0 : nextCreationNumber + 1;
  fx->ApplyDefaults();
  fx->SetTypedMember(kSingleLayer, 0);
  return fx;
}

void EffectsManager::EnsureEffectSelf() {
  if (effectSelf != nullptr) return;
  effectSelf = new CInstance(0, 0, 0, Object_InternalIndex(), false);
  // A negative slot means that the collector does not manage the object. Clear relies on the same
  // test to choose between unrooting and deleting it.
  if (effectSelf->gcSlot >= 0) GC_AddRoot(effectSelf);
}

void EffectsManager::Init() {
  EnsureEffectSelf();
  // Later calls do nothing until Clear resets the flag.
  if (initialised) return;
  initialised = true;
  for (int32_t i = 0; i < Room_Count(); i++) {
    CRoom* room = Room_Get(i);
    if (room == nullptr) continue;
    for (CLayer* layer = room->firstLayer; layer != nullptr; layer = layer->next) {
      // Layers can ask for an effect by name alone: "filter_blur" refers to the description
      // "_filter_blur", which is put in the cache here.
      if (!layer->effect && (StartsWith(layer->name, "effect_") || StartsWith(layer->name, "filter_"))) {
        GetDescription(("_" + layer->name).c_str());
      }
      SetupLayerEffect(room, layer);
    }
  }
}

namespace {

void StoreInstance(CRoom* room, CLayer* layer, EffectInstance* fx) {
  RValue v{};
  v.kind = kValueStruct;
  v.obj = fx;
  Layer_SetFXStruct(layer, &v);
  // Step and the room calls walk this list of ids and not the layers, so an effect that is not
  // listed would never be stepped.
  room->AddFXLayer(layer->id);
}

}  // namespace

void EffectsManager::SetupLayerEffect(CRoom* room, CLayer* layer) {
  if (room == nullptr || layer == nullptr) return;
  if (layer->effect) {
    EffectInstance* fx = CreateEffect(layer->effect->typeName.c_str());
    if (fx == nullptr) return;
    // Once in the slot, the instance is reachable through the layer's proxy while the values below
    // are being stored.
    StoreInstance(room, layer, fx);
    // CreateEffect has already applied the defaults, so the layer's own values replace them. The
    // single-layer flag comes last and wins over a parameter of the same name.
    for (const EffectParam& p : layer->effect->params) {
      std::vector<double> numbers(p.floats.begin(), p.floats.end());
      fx->SetParameterFromData(p.name.c_str(), p.type, numbers, p.texts);
    }
    fx->SetTypedMember(kSingleLayer, layer->effect->singleLayer ? 1 : 0);
    return;
  }
  // The name counts only when the layer has no effect data and its slot is still undefined, so an
  // effect assigned earlier is kept.
  if ((StartsWith(layer->name, "effect_") || StartsWith(layer->name, "filter_")) &&
      RValue_GetKind(&layer->fx.value) == kValueUndefined) {
    EffectInstance* fx = CreateEffect(("_" + layer->name).c_str());
    if (fx == nullptr) return;
    StoreInstance(room, layer, fx);
    fx->SetTypedMember(kSingleLayer, 0);
  }
}

void EffectsManager::Step(CRoom* room) {
  room = RoomOrCurrent(room);
  if (room != nullptr) {
    // A step may change the list; walk a copy.
    std::vector<int32_t> ids = room->fxLayers;
    for (int32_t id : ids) {
      CLayer* layer = Layer_FindLayer(room, id);
      if (layer == nullptr) continue;
      // The wish is taken over once per step, so switching an effect on or off from a script does
      // not split a frame.
      layer->effectEnabled = layer->effectToBeEnabled;
      EffectInstance* fx = FX_GetInstance(&layer->fx.value);
      // Several layers can share one instance; the frame number makes sure it is stepped once and
      // not once per layer.
      if (!layer->visible || !layer->effectEnabled || fx == nullptr || fx->lastSteppedFrame == frameCounter) continue;
      fx->lastSteppedFrame = frameCounter;
      FX_CallMethod(fx->fxStruct, "step", 0, nullptr);
    }
  }
  SweepTempSurfaces();
  frameCounter++;
}

void EffectsManager::Clear() {
  // Every layer lets its effect go, and its proxy stops being a root, so no
  // layer outlives the collector holding a pointer into it.
  auto clearRoom = [](CRoom* room) {
    if (room == nullptr) return;
    RValue undefined{};
    undefined.kind = kValueUndefined;
    for (CLayer* layer = room->firstLayer; layer != nullptr; layer = layer->next) {
      Layer_SetFXStruct(layer, &undefined);
      ScriptSlot_ReleaseProxy(&layer->fx.proxy);
    }
    room->fxLayers.clear();
  };
  for (int32_t i = 0; i < Room_Count(); i++) clearRoom(Room_Get(i));
  // The live room can be a copy apart from the templates, so it is cleared separately. Clearing a
  // room twice does no harm.
  clearRoom(Room_CurrentRoom());
  if (effectSelf != nullptr) {
    // Mirrors EnsureEffectSelf: a managed object is unrooted and left to the collector, an
    // unmanaged one is deleted here.
    if (effectSelf->gcSlot >= 0) GC_RemoveRoot(effectSelf);
    else delete effectSelf;
    effectSelf = nullptr;
  }
  if (parameterPrototype != nullptr) {
    GC_RemoveRoot(parameterPrototype);
    parameterPrototype = nullptr;
  }
  for (TempSurfaceEntry& e : pool) {
    // An id in the pool may refer to a surface that has been freed elsewhere, so its existence is
    // checked first.
    if (e.surface >= 0 && GR_Surface_Exists(e.surface)) GR_Surface_Free(e.surface, false);
  }
  pool.clear();
  initialised = false;
}

void EffectsManager::Reset() {
  // Layers let go of their instances before the descriptions those point at are destroyed.
  Clear();
  descriptions.clear();
  frameCounter = 0;
  nextCreationNumber = 0;
}

// ---------------------------------------------------------------------------
// Calls and parameters
// ---------------------------------------------------------------------------

void FX_CallMethod(QZObjectBase* fxStruct, const char* name, int argc, RValue* args) {
  if (fxStruct == nullptr) return;
  RValue* member = fxStruct->FindMember(name);
  // A missing member, or one that is not a method, is passed over in silence: effects implement
  // just the events they need.
  if (!IsMethod(member)) return;
  // The call may replace the member: hold the method while it runs.
  RValue method{};
  RValue_CopyConstruct(&method, member);
  RValue result{};
  result.kind = kValueUndefined;
  Method_Call(reinterpret_cast<CInstance*>(fxStruct), &result, &method, argc, args);
  RValue_Free(&result);
  RValue_Free(&method);
}

void FX_CallOnRoomLayers(const char* name, CRoom* room, bool onlyVisible) {
  room = RoomOrCurrent(room);
  if (room == nullptr) return;
  // A called method may change the list, so a copy is walked. Looking each layer up again by id
  // skips those removed on the way.
  std::vector<int32_t> ids = room->fxLayers;
  for (int32_t id : ids) {
    CLayer* layer = Layer_FindLayer(room, id);
    if (layer == nullptr || (onlyVisible && !layer->visible)) continue;
    if (EffectInstance* fx = FX_GetInstance(&layer->fx.value)) FX_CallMethod(fx->fxStruct, name, 0, nullptr);
  }
}

EffectInstance* FX_GetInstance(const RValue* value) {
  // The kind tag is checked before the cast, because the slot can hold any script value.
  if (value == nullptr || RValue_GetKind(value) != kValueStruct || value->obj == nullptr ||
      value->obj->kind != kObjKindEffectInstance)
    return nullptr;
  return static_cast<EffectInstance*>(value->obj);
}

bool FX_IsEffectInstance(const RValue* value) { return FX_GetInstance(value) != nullptr; }

QZObjectBase* FX_GetStruct(const RValue* value) {
  EffectInstance* fx = FX_GetInstance(value);
  return fx != nullptr ? fx->fxStruct : nullptr;
}

namespace {
const EffectParameterDesc* Declared(const EffectInstance* fx, const char* name) {
  if (fx == nullptr || fx->description == nullptr || name == nullptr) return nullptr;
  for (const EffectParameterDesc& p : fx->description->parameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}
}  // namespace

bool FX_GetParameterNames(EffectInstance* fx, RValue* out) {
  // On false the output is left untouched; it is freed only once a result is certain.
  if (fx == nullptr || fx->description == nullptr || fx->description->parameters.empty()) return false;
  const auto& params = fx->description->parameters;
  std::vector<double> zeros(params.size(), 0.0);
  RValue_Free(out);
  Array_SetReals(out, int32_t(params.size()), zeros.data());
  for (size_t i = 0; i < params.size(); i++) RValue_CreateString(&out->arr->items[i], params[i].name.c_str());
  return true;
}

RValue* FX_GetParameter(EffectInstance* fx, const char* name) {
  if (fx == nullptr || fx->fxStruct == nullptr || Declared(fx, name) == nullptr) return nullptr;
  // Gives the cell inside the struct, so writing through it changes the effect. A declared
  // parameter with no value yet gets a member.
  return fx->fxStruct->GetOrCreateMember(name);
}

bool FX_GetParameters(EffectInstance* fx, RValue* out) {
  if (fx == nullptr || fx->description == nullptr || fx->description->parameters.empty()) return false;
  RValue_Free(out);
  JS_NewObject(out);
  // The prototype is kept in the manager and shared by these objects; Clear removes its root so
  // that a new one can be made.
  out->obj->SetupNativePrototype(&g_EffectsManager.parameterPrototype, "EffectParameterObject",
                                 "[[EffectParameterObject]]", nullptr, 0);
  if (fx->fxStruct == nullptr) return true;
  for (const EffectParameterDesc& p : fx->description->parameters) {
    const RValue* v = fx->fxStruct->FindMember(p.name.c_str());
    if (v != nullptr && RValue_GetKind(v) != kValueUnset) out->obj->AddRValue(p.name.c_str(), v);
  }
  return true;
}

bool FX_SetParameter(EffectInstance* fx, const char* name, const RValue* value) {
  if (fx == nullptr || fx->fxStruct == nullptr || Declared(fx, name) == nullptr) return false;
  // The value is stored as given, without the conversion to the declared type that
  // SetParameterFromData performs.
  fx->fxStruct->AddRValue(name, value);
  return true;
}

bool FX_SetParameters(EffectInstance* fx, QZObjectBase* from) {
  // Reports success even when there is nothing to copy. Members of the source that are not
  // declared are ignored, and declared ones it lacks keep their value.
  if (fx == nullptr || fx->fxStruct == nullptr || fx->description == nullptr || from == nullptr) return true;
  for (const EffectParameterDesc& p : fx->description->parameters) {
    const RValue* v = from->FindMember(p.name.c_str());
    if (v != nullptr && RValue_GetKind(v) != kValueUnset) fx->fxStruct->AddRValue(p.name.c_str(), v);
  }
  return true;
}

RValue* FX_GetSingleLayer(EffectInstance* fx) {
  if (fx == nullptr || fx->fxStruct == nullptr) return nullptr;
  return fx->fxStruct->FindMember(kSingleLayer);
}

RValue* FX_GetMember(QZObjectBase* object, const char* name, bool* found) {
  RValue* v = object != nullptr ? object->FindMember(name) : nullptr;
  // The cell is returned even if it is unset, so found is what tells whether there is a value.
  if (found != nullptr) *found = v != nullptr && RValue_GetKind(v) != kValueUnset;
  return v;
}

// ---------------------------------------------------------------------------
// Layers
// ---------------------------------------------------------------------------

LayerFXSlot::~LayerFXSlot() {
  // The proxy points at the value, so it is released first.
  ScriptSlot_ReleaseProxy(&proxy);
  RValue_Free(&value);
}

void Layer_SetFXStruct(CLayer* layer, const RValue* value) {
  if (layer == nullptr || value == nullptr) return;
  LayerFXSlot& slot = layer->fx;
  // The proxy is made with the first struct and then kept, so layers that never had an effect need
  // none. Assigning undefined later leaves it in place.
  if (RValue_GetKind(value) == kValueStruct && slot.proxy == nullptr) {
    slot.proxy = new ScriptSlotsProxy({&slot.value});
  }
  // While the proxy is on the context stack, the collector attributes the new reference to it.
  // Push and pop depend on the same pointer, which must not change in between.
  if (slot.proxy != nullptr) GC_PushContext(slot.proxy);
  RValue_Assign(&slot.value, value);
  if (slot.proxy != nullptr) GC_PopContexts(1);
}

void FX_LayerDrawBegin(CLayer* layer) {
  EffectInstance* fx = layer != nullptr && layer->effectEnabled ? FX_GetInstance(&layer->fx.value) : nullptr;
  if (fx == nullptr) return;
  // Opened after the null test, so a layer without an effect leaves the event state alone. It ends
  // with the function, once the method has returned.
  DrawEventScope scope;
  RValue id{};
  RValue_FromReal(&id, layer->id);
  FX_CallMethod(fx->fxStruct, "layer_begin", 1, &id);
}

void FX_LayerDrawEnd(CLayer* layer) {
  EffectInstance* fx = layer != nullptr && layer->effectEnabled ? FX_GetInstance(&layer->fx.value) : nullptr;
  if (fx == nullptr) return;
  DrawEventScope scope;
  RValue id{};
  RValue_FromReal(&id, layer->id);
  FX_CallMethod(fx->fxStruct, "layer_end", 1, &id);
}

void FX_LayerDrawAbandon(CLayer* layer) {
  // Does not look at effectEnabled, unlike begin and end. Only a FilterHost is told to abandon;
  // script-built effects get no call.
  EffectInstance* fx = layer != nullptr ? FX_GetInstance(&layer->fx.value) : nullptr;
  if (fx != nullptr && fx->fxStruct != nullptr && fx->fxStruct->kind == kObjKindFilterHost) {
    static_cast<FilterHost*>(fx->fxStruct)->Abandon();
  }
}

// ---------------------------------------------------------------------------
// Runner hooks
// ---------------------------------------------------------------------------

void FX_RunnerInit() {
  // Init returns at once when already initialised, so the old state has to go first.
  if (g_EffectsManager.initialised) g_EffectsManager.Clear();
  g_EffectsManager.Init();
}

void FX_RunnerRoomCall(const char* method) {
  CRoom* live = Room_CurrentRoom();
  if (live != nullptr && std::strcmp(method, "room_start") == 0) {
    // A live room is a copy of its template: it takes the effects the
    // template's layers carry, in the template's order.
    CRoom* source = Room_Get(live->index);
    if (source != nullptr && source != live) {
      for (int32_t id : source->fxLayers) {
        CLayer* from = Layer_FindLayer(source, id);
        CLayer* to = Layer_FindLayer(live, id);
        // An effect already set on the live layer, for instance by a script, is not replaced by
        // the template's.
        if (from == nullptr || to == nullptr || RValue_GetKind(&to->fx.value) != kValueUndefined) continue;
        if (!FX_IsEffectInstance(&from->fx.value)) continue;
        // Both layers now share one instance, so a parameter changed in the live room also changes
        // in the template.
        Layer_SetFXStruct(to, &from->fx.value);
        live->AddFXLayer(id);
      }
    }
    // Entries whose layer went (a reused live room) are dropped.
    std::vector<int32_t> kept;
    for (int32_t id : live->fxLayers) {
      if (Layer_FindLayer(live, id) != nullptr) kept.push_back(id);
    }
    live->fxLayers = kept;
  }
  // Hidden layers are included, so that their effects do not miss room events.
  FX_CallOnRoomLayers(method, live, false);
}

void FX_RunnerStep() { g_EffectsManager.Step(nullptr); }

// Descriptions survive the end of the game; only Reset drops them.
void FX_RunnerEndGame() { g_EffectsManager.Clear(); }
