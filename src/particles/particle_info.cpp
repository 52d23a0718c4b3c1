// Particle info structs (particle_get_info, part_system_get_info) and
// particle_add, which builds an asset from a struct of the same shape.
#include <cmath>
#include <memory>
#include <string>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/object.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "particles/particle_asset.h"
#include "particles/particle_builtins.h"
#include "particles/particles.h"

namespace {

// Puts the kind in the upper 32 bits and the index in the lower 32. Both pass through uint32_t
// first, because sign extension of a negative index would overwrite the kind. Kind 3 with index -1
// gives 0x00000003FFFFFFFF, and the readers below get 3 back from the shift and -1 from the low
// word.
int64_t RefWord(int32_t kind, int32_t index) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32) |
                              static_cast<uint32_t>(index));
}

// Masks off the bits of the kind word outside kKindWordMask, so comparisons with the kValue
// constants are not upset by them.
uint32_t Kind(const RValue* v) { return v->kind & kKindWordMask; }

// ---------------------------------------------------------------------------
// Describing
// ---------------------------------------------------------------------------

void DescribeType(QZObjectBase* o, int32_t index, const ParticleType& t) {
  // Apart from "ind", the keys added here are the ones AssetBuilder::ReadType looks up. A key
  // renamed or added on one side has to change on the other too, or the value is silently dropped
  // when the struct is passed to particle_add.
  o->AddRef("ind", RefWord(kRefParticleType, index));
  // A negative sprite index is still written as a ref. DrawEmitter in particle_system.cpp treats
  // such a type as drawn by its shape.
  o->AddRef("sprite", RefWord(kRefSprite, t.sprite));
  o->AddReal("frame", t.subimage);
  o->AddBool("animate", t.animate);
  o->AddBool("stretch", t.stretch);
  o->AddBool("random", t.random);
  o->AddReal("shape", t.shape);
  o->AddReal("size_xmin", t.sizeXMin);
  o->AddReal("size_xmax", t.sizeXMax);
  o->AddReal("size_ymin", t.sizeYMin);
  o->AddReal("size_ymax", t.sizeYMax);
  o->AddReal("size_xincr", t.sizeXIncr);
  o->AddReal("size_yincr", t.sizeYIncr);
  o->AddReal("size_xwiggle", t.sizeXWiggle);
  o->AddReal("size_ywiggle", t.sizeYWiggle);
  o->AddReal("xscale", t.xScale);
  o->AddReal("yscale", t.yScale);
  o->AddReal("life_min", t.lifeMin);
  o->AddReal("life_max", t.lifeMax);
  o->AddRef("death_type", RefWord(kRefParticleType, t.deathType));
  o->AddReal("death_number", t.deathNumber);
  o->AddRef("step_type", RefWord(kRefParticleType, t.stepType));
  o->AddReal("step_number", t.stepNumber);
  o->AddReal("speed_min", t.speedMin);
  o->AddReal("speed_max", t.speedMax);
  o->AddReal("speed_incr", t.speedIncr);
  o->AddReal("speed_wiggle", t.speedWiggle);
  o->AddReal("dir_min", t.dirMin);
  o->AddReal("dir_max", t.dirMax);
  o->AddReal("dir_incr", t.dirIncr);
  o->AddReal("dir_wiggle", t.dirWiggle);
  o->AddReal("grav_amount", t.gravAmount);
  o->AddReal("grav_dir", t.gravDir);
  o->AddReal("ang_min", t.angMin);
  o->AddReal("ang_max", t.angMax);
  o->AddReal("ang_incr", t.angIncr);
  o->AddReal("ang_wiggle", t.angWiggle);
  o->AddBool("ang_relative", t.angRelative);
  // The arrays count from 0 but the keys count from 1, so colour[0] is "color1" and alpha[2] is
  // "alpha3".
  o->AddReal("color1", t.colour[0]);
  o->AddReal("color2", t.colour[1]);
  o->AddReal("color3", t.colour[2]);
  o->AddReal("alpha1", t.alpha[0]);
  o->AddReal("alpha2", t.alpha[1]);
  o->AddReal("alpha3", t.alpha[2]);
  o->AddBool("additive", t.additive);
}

void DescribeEmitter(QZObjectBase* o, int32_t position, const ParticleEmitter& e) {
  // The ref carries the place in the info array, not an index held by the emitter itself. The same
  // emitter can therefore get another number when the list around it changes.
  o->AddRef("ind", RefWord(kRefParticleEmitter, position));
  o->AddString("name", e.name.c_str());
  o->AddReal("mode", e.mode);
  o->AddReal("number", e.number);
  o->AddBool("relative", e.relative);
  o->AddReal("delay_min", e.delayMin);
  o->AddReal("delay_max", e.delayMax);
  o->AddReal("delay_unit", e.delayUnit);
  o->AddReal("interval_min", e.intervalMin);
  o->AddReal("interval_max", e.intervalMax);
  o->AddReal("interval_unit", e.intervalUnit);
  o->AddReal("xmin", e.xMin);
  o->AddReal("xmax", e.xMax);
  o->AddReal("ymin", e.yMin);
  o->AddReal("ymax", e.yMax);
  o->AddReal("distribution", e.distribution);
  o->AddReal("shape", e.shape);
  o->AddBool("enabled", e.enabled);
  // The type is looked up at the moment of the call, since the emitter only stores its index and
  // the type may be gone by now.
  const ParticleType* t = ParticleType_Get(e.type);
  if (t == nullptr) {
    // Without a type the key is still present and holds undefined, so a script finds the same set
    // of keys on every emitter struct.
    RValue undefined{};
    undefined.kind = kValueUndefined;
    o->AddRValue("parttype", &undefined);
    return;
  }
  RValue typeValue{};
  RValue_NewStruct(&typeValue);
  Struct_InitGeneric(&typeValue);
  // The nested struct is a snapshot of the type's values; the ref under its "ind" key is what
  // leads back to the type itself.
  DescribeType(typeValue.obj, e.type, *t);
  o->AddRValue("parttype", &typeValue);
  RValue_Free(&typeValue);
}

// Fills result with the head of an info struct and returns its emitter array slot.
RValue* BeginInfo(RValue& result, const char* name, float xo, float yo, float xd, float yd, bool oldToNew,
                  bool global) {
  // Whatever result held is released before the new struct takes its place. The callers look up
  // their system or asset first, so a failed lookup never gets this far and leaves result as it
  // was.
  RValue_Free(&result);
  RValue_NewStruct(&result);
  Struct_InitGeneric(&result);
  QZObjectBase* o = result.obj;
  o->AddString("name", name);
  o->AddReal("xorigin", xo);
  o->AddReal("yorigin", yo);
  o->AddReal("xdraw", xd);
  o->AddReal("ydraw", yd);
  o->AddBool("oldtonew", oldToNew);
  o->AddBool("global_space", global);
  return nullptr;
}

void AddEmitterArray(QZObjectBase* o, const std::vector<const ParticleEmitter*>& emitters) {
  RValue array{};
  array.kind = kValueArray;
  // The array is created even for an empty list, so a system without emitters reports an empty
  // "emitters" array rather than no key.
  array.arr = Array_Create();
  // The array is attached first and filled afterwards through slot, the value inside the struct.
  // The local handle is released before the loop and must not be used there.
  RValue* slot = o->AddRValue("emitters", &array);
  RValue_Free(&array);
  if (slot == nullptr) return;
  for (size_t i = 0; i < emitters.size(); ++i) {
    RValue e{};
    RValue_NewStruct(&e);
    Struct_InitGeneric(&e);
    // The loop index serves both as the array position and as the emitter's "ind", which keeps the
    // two equal.
    DescribeEmitter(e.obj, static_cast<int32_t>(i), *emitters[i]);
    Array_SetElement(slot, &e, nullptr, static_cast<int32_t>(i));
    RValue_Free(&e);
  }
}

void DescribeSystem(RValue& result, int32_t id) {
  const ParticleSystem* ps = ParticleSystem_Get(id);
  // An unknown id returns before result is touched.
  if (ps == nullptr) return;
  // A system need not come from an asset, or its asset may no longer be found; the info then
  // carries an empty name.
  const ParticleSystemAsset* a = ParticleSystemAsset_Get(ps->assetIndex);
  BeginInfo(result, a != nullptr ? a->name.c_str() : "", ps->xOrigin, ps->yOrigin, ps->xDraw, ps->yDraw, ps->oldToNew,
            ps->globalSpace);
  result.obj->AddReal("angle", ps->angle);
  // Only the low 24 bits are reported, so a stored 0xFF112233 comes out as 0x112233. Angle and
  // colour are added here rather than in BeginInfo because an asset's info has neither.
  result.obj->AddReal("color", ps->colour & 0xFFFFFF);
  // Only pointers are copied, to get the const element type that AddEmitterArray takes. They stay
  // valid because nothing here frees an emitter.
  std::vector<const ParticleEmitter*> emitters(ps->emitters.begin(), ps->emitters.end());
  AddEmitterArray(result.obj, emitters);
}

void DescribeAsset(RValue& result, int32_t index) {
  const ParticleSystemAsset* a = ParticleSystemAsset_Get(index);
  if (a == nullptr) return;
  // An asset has no draw position, so both draw coordinates are 0. A drawOrder of 0 means old to
  // new, the same mapping F_ParticleAdd applies in the other direction.
  BeginInfo(result, a->name.c_str(), static_cast<float>(a->xOrigin), static_cast<float>(a->yOrigin), 0, 0,
            a->drawOrder == 0, a->globalSpace);
  std::vector<const ParticleEmitter*> emitters;
  // Walks the list from its end, so element 0 of the info describes the asset's last template.
  // With three entries j takes the values 2, 1, 0, and an empty list stops at once without the
  // unsigned counter being used. A template that no longer resolves is skipped, and the later ones
  // close the gap.
  for (size_t j = a->emitters.size(); j-- > 0;)
    if (const ParticleEmitter* t = ParticleTemplate_Get(a->emitters[j])) emitters.push_back(t);
  AddEmitterArray(result.obj, emitters);
}

// ---------------------------------------------------------------------------
// particle_add
// ---------------------------------------------------------------------------

// What a failed key reports; thrown inside the builder, raised after the undo.
struct AddError {
  // The complete message, with function name and key path already in it.
  std::string text;
};

// Reads script values out of a struct with a type check on each. A missing key leaves the target
// field alone, so the defaults of a fresh record survive, and a bad value ends the whole build
// through Fail. The only state that changes is m_prefix, which the caller sets before it reads a
// nested struct.
class AssetBuilder {
 public:
  explicit AssetBuilder(const char* fn) : m_fn(fn) {}

  // Because this never returns, the readers can use the value on the line after a failed check
  // without another guard.
  [[noreturn]] void Fail(const std::string& text) { throw AddError{text}; }

  // Builds the path shown in messages. With the prefix "emitters[2].parttype." and the key "shape"
  // it gives "particle_add emitters[2].parttype.shape".
  std::string Where(const std::string& key) const { return std::string(m_fn) + " " + m_prefix + key; }

  const RValue* Get(QZObjectBase* o, const char* key) {
    const RValue* v = o->FindMember(key);
    // A member that exists but is unset counts as missing, so callers have a single null test for
    // both cases.
    return v != nullptr && Kind(v) != kValueUnset ? v : nullptr;
  }
  // A number key: only a real.
  bool Number(QZObjectBase* o, const char* key, double* out) {
    // The return value tells whether the key was there; when it is false, out is untouched and
    // must not be read as an answer. A bool is refused here, while Bool accepts numbers.
    const RValue* v = Get(o, key);
    if (v == nullptr) return false;
    if (Kind(v) != kValueNumber) Fail(Where(key) + " invalid type (" + RValue_KindName(v) + ") needs to be a number");
    *out = v->real;
    return true;
  }
  // Both accepted kinds are read through the real field, and anything but 0 is true, so 0.5 counts
  // as true.
  bool Bool(QZObjectBase* o, const char* key, bool* out) {
    const RValue* v = Get(o, key);
    if (v == nullptr) return false;
    if (Kind(v) != kValueNumber && Kind(v) != kValueBool)
      Fail(Where(key) + " invalid type (" + RValue_KindName(v) + ") needs to be a bool");
    *out = v->real != 0;
    return true;
  }
  // A number key holding one of [lo, hi].
  bool Choice(QZObjectBase* o, const char* key, int32_t lo, int32_t hi, const char* what, int32_t* out) {
    double d = 0;
    if (!Number(o, key, &d)) return false;
    // Converting a double outside the int32 range is undefined, so NaN, infinities and huge values
    // become INT32_MIN instead. That lies below the lowest lo passed in this file, -1, so the
    // range test rejects it.
    const int32_t i = std::isfinite(d) && std::fabs(d) < 2147483647.0 ? static_cast<int32_t>(d) : INT32_MIN;
    // The comparison with d rejects fractions: 1.5 truncates to 1, which may be in range, but 1.0
    // is not 1.5. The message then shows the truncated 1.
    if (i < lo || i > hi || static_cast<double>(i) != d)
      Fail(Where(key) + " invalid value (" + std::to_string(i) + ") needs to be a valid " + what + " constant");
    *out = i;
    return true;
  }
  // Presence is reported apart from the index, because 0 and -1 can both be stored in a ref and
  // neither could stand for "missing".
  int32_t TypeRef(QZObjectBase* o, const char* key, bool* present) {
    const RValue* v = Get(o, key);
    *present = v != nullptr;
    if (v == nullptr) return 0;
    // The kind is tested first, since the upper word only means a ref kind when the value is a
    // ref. Whether the type exists is not checked.
    if (Kind(v) != kValueRef || static_cast<int32_t>(v->i64 >> 32) != kRefParticleType)
      Fail(Where(key) + " invalid type (" + RValue_KindName(v) + ") needs to be a particle type ref");
    return static_cast<int32_t>(v->i64 & 0xFFFFFFFF);
  }

  void ReadType(QZObjectBase* o, ParticleType& t) {
    // d and b are scratch values shared by the reads below. Each is used only when its read
    // returned true, so a leftover from an earlier key never reaches a field.
    double d = 0;
    bool b = false;
    const RValue* sprite = Get(o, "sprite");
    if (sprite != nullptr) {
      if (Kind(sprite) != kValueRef || static_cast<int32_t>(sprite->i64 >> 32) != kRefSprite)
        Fail(Where("sprite") + " invalid type (" + RValue_KindName(sprite) + ") needs to be a sprite ref");
      // The index is stored without asking whether the sprite exists; drawing makes that test each
      // time it resolves the type.
      t.sprite = static_cast<int32_t>(sprite->i64 & 0xFFFFFFFF);
    }
    if (Number(o, "frame", &d)) t.subimage = Int(d);
    if (Bool(o, "animate", &b)) t.animate = b;
    if (Bool(o, "stretch", &b)) t.stretch = b;
    if (Bool(o, "random", &b)) t.random = b;
    int32_t shape = 0;
    if (Choice(o, "shape", 0, kParticleShapeCount - 1, "particle shape", &shape)) t.shape = shape;
    // Pairs a script key with a pointer to the float member it fills, so the plain float keys can
    // be handled by a loop.
    struct F {
      const char* key;
      float ParticleType::*field;
    };
    // Two tables are used so that the keys are read in the order DescribeType writes them. The
    // first bad key throws, so this order also decides which error is reported when several values
    // are wrong.
    static const F kFloats1[] = {{"size_xmin", &ParticleType::sizeXMin},   {"size_xmax", &ParticleType::sizeXMax},
                                 {"size_ymin", &ParticleType::sizeYMin},   {"size_ymax", &ParticleType::sizeYMax},
                                 {"size_xincr", &ParticleType::sizeXIncr}, {"size_yincr", &ParticleType::sizeYIncr},
                                 {"size_xwiggle", &ParticleType::sizeXWiggle},
                                 {"size_ywiggle", &ParticleType::sizeYWiggle},
                                 {"xscale", &ParticleType::xScale},        {"yscale", &ParticleType::yScale}};
    // The member access binds before the pointer-to-member operator, so this assigns to
    // t.*(f.field).
    for (const F& f : kFloats1)
      if (Number(o, f.key, &d)) t.*f.field = static_cast<float>(d);
    if (Number(o, "life_min", &d)) t.lifeMin = Int(d);
    if (Number(o, "life_max", &d)) t.lifeMax = Int(d);
    bool present = false;
    // The index goes into a local first: for a missing key TypeRef returns 0, which would
    // otherwise replace the default with type 0.
    const int32_t death = TypeRef(o, "death_type", &present);
    if (present) t.deathType = death;
    if (Number(o, "death_number", &d)) t.deathNumber = Int(d);
    const int32_t step = TypeRef(o, "step_type", &present);
    if (present) t.stepType = step;
    if (Number(o, "step_number", &d)) t.stepNumber = Int(d);
    static const F kFloats2[] = {{"speed_min", &ParticleType::speedMin},   {"speed_max", &ParticleType::speedMax},
                                 {"speed_incr", &ParticleType::speedIncr}, {"speed_wiggle", &ParticleType::speedWiggle},
                                 {"dir_min", &ParticleType::dirMin},       {"dir_max", &ParticleType::dirMax},
                                 {"dir_incr", &ParticleType::dirIncr},     {"dir_wiggle", &ParticleType::dirWiggle},
                                 {"grav_amount", &ParticleType::gravAmount}, {"grav_dir", &ParticleType::gravDir},
                                 {"ang_min", &ParticleType::angMin},       {"ang_max", &ParticleType::angMax},
                                 {"ang_incr", &ParticleType::angIncr},     {"ang_wiggle", &ParticleType::angWiggle}};
    for (const F& f : kFloats2)
      if (Number(o, f.key, &d)) t.*f.field = static_cast<float>(d);
    if (Bool(o, "ang_relative", &b)) t.angRelative = b;
    // Set whether or not a colour key is present, so it does not keep its default.
    t.colourMode = 2;
    // Goes through Int64 because a colour can exceed the int32 range: 4294967295 becomes
    // 0xFFFFFFFF here, while Int would clamp it to 0x7FFFFFFF.
    if (Number(o, "color1", &d)) t.colour[0] = static_cast<uint32_t>(Int64(d));
    if (Number(o, "color2", &d)) t.colour[1] = static_cast<uint32_t>(Int64(d));
    if (Number(o, "color3", &d)) t.colour[2] = static_cast<uint32_t>(Int64(d));
    if (Number(o, "alpha1", &d)) t.alpha[0] = static_cast<float>(d);
    if (Number(o, "alpha2", &d)) t.alpha[1] = static_cast<float>(d);
    if (Number(o, "alpha3", &d)) t.alpha[2] = static_cast<float>(d);
    if (Bool(o, "additive", &b)) t.additive = b;
  }

  // Truncates toward zero and clamps, so -2.7 gives -2 and 3000000000 gives 2147483647. NaN and
  // infinities give 0, since the cast would be undefined for them.
  static int32_t Int(double d) {
    if (!std::isfinite(d)) return 0;
    return static_cast<int32_t>(std::fmax(-2147483648.0, std::fmin(d, 2147483647.0)));
  }
  static int64_t Int64(double d) {
    // The limit sits a little below 2^63, about 9.22e18, so the cast stays defined. Larger values
    // become 0 instead of being clamped.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return 0;
    return static_cast<int64_t>(d);
  }

  void ReadEmitter(QZObjectBase* o, ParticleEmitter& e) {
    // "parttype" is left to F_ParticleAdd, because reading it may create a type that has to be
    // undone on failure. These locals are scratch, as in ReadType.
    double d = 0;
    bool b = false;
    int32_t i = 0;
    const RValue* name = Get(o, "name");
    if (name != nullptr) {
      if (Kind(name) != kValueString) Fail(Where("name") + " invalid type (" + RValue_KindName(name) + ") needs to be a string");
      e.name = RValue_GetStringOrEmpty(name);
    }
    if (Choice(o, "mode", -1, 1, "particle emitter mode", &i)) e.mode = i;
    if (Number(o, "number", &d)) e.number = static_cast<float>(d);
    if (Bool(o, "relative", &b)) e.relative = b;
    // Delays and intervals stay doubles, while the number and the region bounds are narrowed to
    // float.
    if (Number(o, "delay_min", &d)) e.delayMin = d;
    if (Number(o, "delay_max", &d)) e.delayMax = d;
    if (Choice(o, "delay_unit", 0, 1, "time source unit", &i)) e.delayUnit = i;
    if (Number(o, "interval_min", &d)) e.intervalMin = d;
    if (Number(o, "interval_max", &d)) e.intervalMax = d;
    if (Choice(o, "interval_unit", 0, 1, "time source unit", &i)) e.intervalUnit = i;
    if (Number(o, "xmin", &d)) e.xMin = static_cast<float>(d);
    if (Number(o, "xmax", &d)) e.xMax = static_cast<float>(d);
    if (Number(o, "ymin", &d)) e.yMin = static_cast<float>(d);
    if (Number(o, "ymax", &d)) e.yMax = static_cast<float>(d);
    if (Choice(o, "distribution", 0, 2, "particle emitter distribution", &i)) e.distribution = i;
    if (Choice(o, "shape", 0, 3, "particle emitter shape", &i)) e.shape = i;
    if (Bool(o, "enabled", &b)) e.enabled = b;
  }

  // Path of the struct being read, ending in a dot, or empty for the top-level keys. It is not
  // reset after an emitter, so top-level keys must be read before the loop over the emitters.
  std::string m_prefix;

 private:
  const char* m_fn;
};

}  // namespace

void F_ParticleGetInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Only a ref to a live system goes to DescribeSystem. Other values, plain numbers included, are
  // taken as an asset.
  if (Kind(&args[0]) == kValueRef && static_cast<int32_t>(args[0].i64 >> 32) == kRefParticleSystemInstance) {
    const int32_t id = PartArg_System(args, 0);
    DescribeSystem(result, id);
    return;
  }
  const int32_t a = PartArg_Asset(args, 0);
  DescribeAsset(result, a);
}

void F_PartSystemGetInfo(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Unlike F_ParticleGetInfo this looks at live systems alone.
  DescribeSystem(result, PartArg_System(args, 0));
}

void F_ParticleAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* fn = "particle_add";
  QZObjectBase* src = Arg_GetStruct(args, 0);
  if (src == nullptr) return;
  AssetBuilder b(fn);
  auto owned = std::make_unique<ParticleSystemAsset>();
  // The asset is registered while still empty, so its index exists from the start: the catch block
  // can delete by it and the result can refer to it.
  const int32_t index = ParticleSystemAsset_Add(std::move(owned));
  // Ownership went to the table with the move, so the record has to be fetched again by index.
  ParticleSystemAsset* asset = ParticleSystemAsset_Get(index);
  // These two live outside the try block so that the catch can see them. They hold what has been
  // made but not yet handed to a table or to the asset, with -1 meaning no such type.
  std::unique_ptr<ParticleEmitter> building;
  int32_t buildingType = -1;
  try {
    const RValue* name = b.Get(src, "name");
    // A name of another kind is ignored here and hasName stays as it was, whereas ReadEmitter
    // fails on an emitter name that is not a string.
    if (name != nullptr && Kind(name) == kValueString) {
      asset->name = RValue_GetStringOrEmpty(name);
      asset->hasName = true;
    }
    double d = 0;
    bool flag = false;
    if (b.Number(src, "xorigin", &d)) asset->xOrigin = AssetBuilder::Int(d);
    if (b.Number(src, "yorigin", &d)) asset->yOrigin = AssetBuilder::Int(d);
    if (b.Bool(src, "oldtonew", &flag)) asset->drawOrder = flag ? 0 : 1;
    if (b.Bool(src, "global_space", &flag)) asset->globalSpace = flag;
    const RValue* emitters = b.Get(src, "emitters");
    if (emitters != nullptr) {
      if (Kind(emitters) != kValueArray)
        b.Fail(std::string(fn) + " emitters invalid type (" + RValue_KindName(emitters) + ") needs to be an array");
      // An array value without storage counts as having no emitters.
      const int32_t n = emitters->arr != nullptr ? emitters->arr->length : 0;
      for (int32_t k = 0; k < n; ++k) {
        const RValue* ev = &emitters->arr->items[k];
        const std::string at = "emitters[" + std::to_string(k) + "]";
        // The path is spelled out by hand because m_prefix still belongs to the previous element
        // at this point.
        if (Kind(ev) != kValueStruct || ev->obj == nullptr)
          b.Fail(std::string(fn) + " " + at + " invalid type (" + RValue_KindName(ev) + ") needs to be a struct");
        b.m_prefix = at + ".";
        // A new record for each element, so keys missing from one emitter get defaults and not the
        // values of the one before.
        building = std::make_unique<ParticleEmitter>();
        b.ReadEmitter(ev->obj, *building);
        const RValue* pt = b.Get(ev->obj, "parttype");
        if (pt != nullptr) {
          if (Kind(pt) == kValueRef) {
            if (static_cast<int32_t>(pt->i64 >> 32) != kRefParticleType)
              b.Fail(b.Where("parttype") + " invalid type (" + RValue_KindName(pt) + ") needs to be a particle type ref");
            // A type given by ref stays shared: it is not put on ownedTypes, and later changes to
            // it show in this asset as well.
            building->type = static_cast<int32_t>(pt->i64 & 0xFFFFFFFF);
          } else if (Kind(pt) == kValueStruct && pt->obj != nullptr) {
            // An inline struct gets a type of its own. The index is kept in buildingType while
            // ReadType may still throw.
            buildingType = ParticleType_Create();
            b.m_prefix = at + ".parttype.";
            b.ReadType(pt->obj, *ParticleType_Get(buildingType));
            building->type = buildingType;
            asset->ownedTypes.push_back(buildingType);
            // The asset's list names the type now, so the marker is cleared to keep the catch
            // block from destroying it a second time.
            buildingType = -1;
          } else {
            b.Fail(b.Where("parttype") + " invalid type (" + RValue_KindName(pt) +
                   ") needs to be a particle type ref or a struct");
          }
        }
        // The move leaves building empty, so the reset in the catch block does nothing for an
        // emitter that is already a template.
        const int32_t t = ParticleTemplate_Add(std::move(building));
        asset->emitters.push_back(t);
        asset->ownedTemplates.push_back(t);
      }
    }
  } catch (const AddError& error) {
    // Undo everything built so far, then report.
    if (buildingType >= 0) ParticleType_Destroy(buildingType);
    building.reset();
    // Comes before the error is raised, so the unfinished asset is gone by the time the message is
    // reported.
    ParticleSystemAsset_Delete(index);
    Error_RaiseText(error.text.c_str());
    return;
  }
  // Result is replaced only on success; the failing paths above never write to it.
  RValue_Free(&result);
  result.kind = kValueRef;
  result.flags = 0;
  result.i64 = RefWord(kRefParticleSystemResource, index);
}
