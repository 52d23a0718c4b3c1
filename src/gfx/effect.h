// Layer effects: descriptions, effect instances, filter hosts and the effects
// manager.
//
// A layer may carry an effect. A filter is a shader with parameters: the
// layer (or everything drawn before it) is drawn again through the shader by
// the filter pass (filter_pass.cpp). An effect is a script constructor whose
// struct receives the same parameters and may define "layer_begin",
// "layer_end", "room_start", "room_end", "step" and "cleanup". Both are
// described by JSON texts: from the FEDS chunk, from a global variable named
// after the effect with "_info" appended, or a default made from the name.
//
// The effects manager owns the descriptions, makes EffectInstance objects
// (the script-visible value a layer's effect slot holds: a collected object
// wrapping a FilterHost or the effect struct), steps them once a frame, calls
// their room hooks and keeps the pool of temporary surfaces the filters draw
// through. Main thread only; the collector thread may run the objects'
// thread-free slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <memory>
#include <vector>

#include "core/object.h"
#include "core/rvalue.h"

class CInstance;
class CLayer;
class CRoom;
struct ShaderRecord;

// Parameter types.
enum EffectParamType : int32_t { kFxParamNone = 0, kFxParamFloat = 1, kFxParamInt = 2, kFxParamBool = 3, kFxParamSampler = 4 };
// Description kinds.
enum EffectKind : int32_t { kFxKindNone = 0, kFxKindFilter = 1, kFxKindEffect = 2 };

// Most values one parameter may declare (elements x array size); a parameter
// asking for more is malformed.
constexpr int64_t kFxMaxParameterValues = 65536;

struct EffectParameterDesc {
  std::string name, displayName;
  float timeModulation = 0;  // "convertValueToTimeModulated"
  int32_t type = kFxParamNone;
  int32_t elements = 0, arraySize = 0;
  // elements x max(array size, 1) values each (float, int and bool as numbers;
  // samplers as sprite names).
  std::vector<double> defaults, minimum, maximum;
  std::vector<std::string> samplerDefaults;
  bool repeat = false, filter = false;
  int64_t ValueCount() const { return int64_t(elements) * (arraySize > 0 ? arraySize : 1); }
};

struct EffectDescription {
  std::string name, displayName;
  std::string target;  // the shader of a filter, the constructor script of an effect
  int32_t kind = kFxKindNone;
  std::vector<EffectParameterDesc> parameters;
};

// Parses a description. Text that is not JSON raises "JSON parse error" and
// leaves the description empty; a parameter that is not an object, or that
// declares an impossible number of values, is skipped with "Malformed
// parameter in filter/effect <name>" on the debug console.
void EffectDescription_Parse(const char* text, size_t length, EffectDescription* out);

// The script-visible effect (object kind 22): its struct (a FilterHost or the
// effect constructor's struct) and its description.
class EffectInstance : public QZObjectBase {
 public:
  EffectInstance();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;
  void PreFree() override;

  void SetStruct(QZObjectBase* object);
  void ApplyDefaults();
  // Sets a member from raw values: a declared parameter's values converted as
  // its defaults are; others as numbers (texts as strings). One value makes a
  // single value, more an array.
  void SetParameterFromData(const char* name, int32_t type, const std::vector<double>& numbers,
                            const std::vector<std::string>& texts);
  // Stores an int32 member of the struct.
  void SetTypedMember(const char* name, int32_t value);

  QZObjectBase* fxStruct = nullptr;
  const EffectDescription* description = nullptr;
  int32_t creationNumber = 0;
  int32_t lastSteppedFrame = -1;
};

// The struct of a filter (object kind 21): its shader, the capture surface of
// a pass in progress, its clock and the uniform handles it writes.
class FilterHost : public QZObjectBase {
 public:
  FilterHost(ShaderRecord* shader, const EffectDescription* description);
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  void Step();
  void LayerBegin();
  void LayerEnd();
  // A layer's drawing was cut short by a script error between LayerBegin and
  // LayerEnd: target stack, GPU state and matrices go back as they were.
  void Abandon();
  // The shader can run: present and compiled. Logs once when it cannot.
  bool ShaderUsable();

  ShaderRecord* shader = nullptr;
  const EffectDescription* description = nullptr;
  int32_t captureSurface = -1;
  int64_t startTime = -1, elapsed = 0;  // microseconds
  enum { kTime, kPTime, kSurfaceDimensions, kSurfaceTexelSize, kCamOffset, kPreMultiplyAlpha, kBuiltinCount };
  int32_t builtin[kBuiltinCount] = {-1, -1, -1, -1, -1, -1};
  std::vector<int32_t> paramHandles, paramDimensions, paramTexelSize;
  float savedWorld[16] = {}, savedView[16] = {}, savedProjection[16] = {};
  bool passOpen = false;  // between LayerBegin's capture and LayerEnd
  bool loggedUnusable = false;
};

// One pooled temporary surface.
struct TempSurfaceEntry {
  int32_t width = 0, height = 0;
  int32_t surface = -1;
  int32_t releasedFrame = -1;
  bool inUse = false;
};

class EffectsManager {
 public:
  bool LoadChunk(const uint8_t* file, size_t fileSize, const uint8_t* chunk, size_t chunkSize);
  const EffectDescription* GetDescription(const char* name);
  // Null when the name's shader or constructor does not exist, or the kind
  // makes nothing.
  EffectInstance* CreateEffect(const char* name);
  void Init();
  // The `self` of effect constructors, made once (a collector root).
  void EnsureEffectSelf();
  void SetupLayerEffect(CRoom* room, CLayer* layer);
  void Step(CRoom* room);
  void Clear();
  // Forgets everything (tests, and the end of the run).
  void Reset();

  int32_t AcquireTempSurface(int32_t width, int32_t height);
  void ReleaseTempSurface(int32_t surface);
  void SweepTempSurfaces();
  const std::vector<TempSurfaceEntry>& TempSurfaces() const { return pool; }

  CInstance* effectSelf = nullptr;
  // The shared "[[EffectParameterObject]]" prototype of fx_get_parameters'
  // structs: made on first use, a collector root until the game ends.
  QZObjectBase* parameterPrototype = nullptr;
  bool initialised = false;
  int32_t frameCounter = 0;
  int32_t nextCreationNumber = 0;

 private:
  std::unordered_map<std::string, std::unique_ptr<EffectDescription>> descriptions;
  std::vector<TempSurfaceEntry> pool;
};
extern EffectsManager g_EffectsManager;

// Calls the struct's member `name` when it is a method; the result is dropped.
void FX_CallMethod(QZObjectBase* fxStruct, const char* name, int argc, RValue* args);
// Calls `name` on the struct of every effect layer of the room (null: the
// current room), only visible layers when onlyVisible.
void FX_CallOnRoomLayers(const char* name, CRoom* room, bool onlyVisible);
bool FX_IsEffectInstance(const RValue* value);
EffectInstance* FX_GetInstance(const RValue* value);
QZObjectBase* FX_GetStruct(const RValue* value);

// Parameter cores of the effect built-ins.
// A new array of the parameter names; false (nothing made) when there are none.
bool FX_GetParameterNames(EffectInstance* fx, RValue* out);
// The struct's member for a declared parameter (made when missing); null for
// another name.
RValue* FX_GetParameter(EffectInstance* fx, const char* name);
// A new struct of class "EffectParameterObject" with a copy of every declared
// parameter the struct has; false when there are no parameters.
bool FX_GetParameters(EffectInstance* fx, RValue* out);
bool FX_SetParameter(EffectInstance* fx, const char* name, const RValue* value);
bool FX_SetParameters(EffectInstance* fx, QZObjectBase* from);
// The struct's "vdAffectsSingleLayerOnly" member, or null.
RValue* FX_GetSingleLayer(EffectInstance* fx);
// A member lookup that tells whether the member exists.
RValue* FX_GetMember(QZObjectBase* object, const char* name, bool* found);

// Stores an effect value (or undefined) on a layer, keeping it visible to the
// collector through the layer's proxy.
void Layer_SetFXStruct(CLayer* layer, const RValue* value);

// The layer-draw bracket: the layer's effect "layer_begin" / "layer_end"
// while the Draw event runs, and the way out when the layer's drawing throws.
void FX_LayerDrawBegin(CLayer* layer);
void FX_LayerDrawEnd(CLayer* layer);
void FX_LayerDrawAbandon(CLayer* layer);

// The runner's hooks: initialisation at game start, "room_start"/"room_end"
// on the current room's layer effects (a started room first takes the
// effects its template's layers carry), and the per-frame step.
void FX_RunnerInit();
void FX_RunnerRoomCall(const char* method);
void FX_RunnerStep();
// Game end (and restart): every room's layers let their effects go.
void FX_RunnerEndGame();
