// The desync diff report over two decoded states.
#include "rollback/state_diff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/variable_names.h"
#include "objects/object_class.h"
#include "rollback/state_stream.h"
#include "sequences/anim_curve.h"

namespace {

// Prints where two saved states differ, and counts the differences. StateDiff::Run compares the
// raw bytes, frame numbers and lengths, then decodes both states into detached instances and, if
// the counts match, hands them pair by pair to one Comparison. That object walks both sides in
// step, from an instance's fixed fields to its variables and on through values, arrays, structs
// and curves, building a path text that names the place of each difference. Its record of visited
// objects lasts across all instances, so shared data is walked once and cycles end. The decoded
// instances must outlive the walk and are freed at the end of Run.
class Comparison {
 public:
  // The name is kept as a bare pointer, so its text must stay valid until SetInstance replaces it.
  Comparison(int32_t position, const char* objectName) : m_position(position), m_name(objectName) {}

  // Lines printed so far, across the instances compared with this context.
  int32_t lines = 0;

  void Instance(CInstance* a, CInstance* b);
  // Changes only the label used in the printed lines; the line count and the sets of visited
  // objects carry on from earlier instances.
  void SetInstance(int32_t position, const char* name) {
    m_position = position;
    m_name = name;
  }

 private:
  template <class... Args>
  void Line(const char* format, Args... args) {
    DebugConsole_Output(format, args...);
    // Each difference printed by the class goes through here, which keeps `lines` equal to the
    // number of reports.
    ++lines;
  }
  void Ints(const std::string& path, int64_t a, int64_t b) {
    if (a != b) Line("Instance %d (%s) diff in %s: %d %d\n", m_position, m_name, path.c_str(), int(a), int(b));
  }
  // For flag words and colours: printed unsigned, so a word with all bits set shows as 4294967295
  // and not as -1.
  void Words(const std::string& path, uint32_t a, uint32_t b) {
    if (a != b) Line("Instance %d (%s) diff in %s: %u %u\n", m_position, m_name, path.c_str(), a, b);
  }
  void Floats(const std::string& path, float a, float b) {
    // The comparison is exact, with no tolerance, since a desync can start in the last bit. A NaN
    // on either side is reported even if both have one, while 0 and -0 count as equal. Nine
    // significant digits are enough to tell any two different floats apart.
    if (a != b || std::isnan(a) || std::isnan(b)) {
      Line("Instance %d (%s) diff in %s: %.9g %.9g\n", m_position, m_name, path.c_str(), double(a), double(b));
    }
  }
  void Strings(const std::string& path, const char* a, size_t la, const char* b, size_t lb) {
    // Length is compared before content, so NUL bytes inside a text count. The zero test keeps
    // memcmp away from empty texts. The printed text stops at the first NUL, so two texts that
    // differ only after one look the same in the line.
    if (la == lb && (la == 0 || std::memcmp(a, b, la) == 0)) return;
    Line("Instance %d (%s) diff in %s: %s %s\n", m_position, m_name, path.c_str(), std::string(a, la).c_str(),
         std::string(b, lb).c_str());
  }
  void OptionalStrings(const std::string& path, const std::optional<std::string>& a,
                       const std::optional<std::string>& b) {
    if (a == b) return;
    Line("Instance %d (%s) diff in %s: %s %s\n", m_position, m_name, path.c_str(),
         a ? a->c_str() : "<none>", b ? b->c_str() : "<none>");
  }

  void Values(const std::string& path, const RValue* a, const RValue* b);
  void Arrays(const std::string& path, const RefCountedArray* a, const RefCountedArray* b);
  void Objects(const std::string& path, QZObjectBase* a, QZObjectBase* b);
  void VarMaps(const std::string& path, QZObjectBase* a, QZObjectBase* b);
  void Curves(const std::string& path, CAnimCurve* a, CAnimCurve* b);
  void Channels(const std::string& path, CAnimCurveChannel* a, CAnimCurveChannel* b);
  void Points(const std::string& path, const CCurvePoint* a, const CCurvePoint* b);
  // Records both sides as met; true when the walk goes on into them. A pair
  // where only one side was met before shows sharing that differs.
  bool FirstMeeting(const void* a, const void* b) {
    // insert reports false in `second` when the address was already in the set. Both inserts run
    // before either result is tested, so both sides are recorded in every case.
    const bool aMet = !m_metA.insert(a).second;
    const bool bMet = !m_metB.insert(b).second;
    if (aMet && bMet) return false;
    // Example: the base holds one array in two variables, the rollback state two equal arrays. At
    // the second variable only the base side was met before, so the line shows 1 and 0, although
    // the contents match.
    if (aMet || bMet) {
      Line("Instance %d (%s) diff in graph structure: orig instance seen: %u rollback instance seens: %u\n",
           m_position, m_name, aMet ? 1u : 0u, bMet ? 1u : 0u);
      return false;
    }
    return true;
  }

  int32_t m_position;
  const char* m_name;
  // One set of addresses per side. They mean something only while the decoded instances exist, as
  // a freed address could be used again by another object.
  std::unordered_set<const void*> m_metA, m_metB;
};

// The live variables of an object, by slot.
std::vector<std::pair<int32_t, const RValue*>> Variables(const QZObjectBase* object) {
  std::vector<std::pair<int32_t, const RValue*>> out;
  if (object == nullptr || object->members == nullptr) return out;
  const auto* cells = object->members->Cells();
  for (int32_t c = 0; c < object->members->Size(); ++c) {
    if (!cells[c].IsLive() || cells[c].value == nullptr) continue;
    // A variable that is present but unset is left out, so it compares the same as one that was
    // never created.
    if ((cells[c].value->kind & kKindWordMask) == kValueUnset) continue;
    // The value pointers lead into the object's own table and hold only while that table is
    // unchanged.
    out.emplace_back(cells[c].key, cells[c].value);
  }
  // Cells come in table order, which need not agree between two objects with the same variables.
  // VarMaps pairs entries by position and so depends on this order by slot.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

// Both pointers must be set. Fields are compared one by one without stopping at the first
// difference, so one instance can give many lines.
void Comparison::Instance(CInstance* a, CInstance* b) {
  Words("m_Instflags", a->instFlags, b->instFlags);
  Ints("i_objectindex", a->object_index, b->object_index);
  Ints("i_spriteindex", a->sprite_index, b->sprite_index);
  Floats("i_sequencePos", a->sequencePos, b->sequencePos);
  Floats("i_lastSequencePos", a->lastSequencePos, b->lastSequencePos);
  Floats("i_sequenceDir", a->sequenceDir, b->sequenceDir);
  Floats("i_imageindex", a->image_index, b->image_index);
  Floats("i_imagespeed", a->image_speed, b->image_speed);
  Floats("i_imagescalex", a->image_xscale, b->image_xscale);
  Floats("i_imagescaley", a->image_yscale, b->image_yscale);
  Floats("i_imageangle", a->image_angle, b->image_angle);
  Floats("i_imagealpha", a->image_alpha, b->image_alpha);
  Words("i_imageblend", a->image_blend, b->image_blend);
  Ints("i_maskindex", a->mask_index, b->mask_index);
  Floats("i_depth", a->depth, b->depth);
  Floats("i_x", a->x, b->x);
  Floats("i_y", a->y, b->y);
  Floats("i_xstart", a->xstart, b->xstart);
  Floats("i_ystart", a->ystart, b->ystart);
  Floats("i_xprevious", a->xprevious, b->xprevious);
  Floats("i_yprevious", a->yprevious, b->yprevious);
  Floats("i_direction", a->direction, b->direction);
  Floats("i_speed", a->speed, b->speed);
  Floats("i_friction", a->friction, b->friction);
  Floats("i_gravitydir", a->gravity_direction, b->gravity_direction);
  Floats("i_gravity", a->gravity, b->gravity);
  Floats("i_hspeed", a->hspeed, b->hspeed);
  Floats("i_vspeed", a->vspeed, b->vspeed);
  Floats("i_bbox.left", a->bbox_left, b->bbox_left);
  Floats("i_bbox.right", a->bbox_right, b->bbox_right);
  Floats("i_bbox.top", a->bbox_top, b->bbox_top);
  Floats("i_bbox.bottom", a->bbox_bottom, b->bbox_bottom);
  // This bit is part of the flag word compared at the top, so a change in persistence gives two
  // lines: one with the whole words and one with 1 and 0.
  Ints("persistent", (a->instFlags & kInstFlagPersistent) != 0, (b->instFlags & kInstFlagPersistent) != 0);
  // All alarms share one label, so the line gives the two values but not which alarm they belong
  // to.
  for (int k = 0; k < kInstanceAlarmCount; ++k) Ints("timer[]", a->alarm[k], b->alarm[k]);
  const PathTimelineState* pa = a->pathTimeline;
  const PathTimelineState* pb = b->pathTimeline;
  // The path and timeline record is optional. Its fields are compared when both sides have one, a
  // record on one side only gives a single line, and two missing ones are equal.
  if (pa != nullptr && pb != nullptr) {
    Ints("pPath->i_pathindex", pa->pathIndex, pb->pathIndex);
    Floats("pPath->i_pathposition", pa->pathPosition, pb->pathPosition);
    Floats("pPath->i_pathpositionprevious", pa->pathPositionPrevious, pb->pathPositionPrevious);
    Floats("pPath->i_pathspeed", pa->pathSpeed, pb->pathSpeed);
    Floats("pPath->i_pathscale", pa->pathScale, pb->pathScale);
    Floats("pPath->i_pathorientation", pa->pathOrientation, pb->pathOrientation);
    Ints("pPath->i_pathend", pa->pathEndAction, pb->pathEndAction);
    Floats("pPath->i_pathxstart", pa->pathXOffset, pb->pathXOffset);
    Floats("pPath->i_pathystart", pa->pathYOffset, pb->pathYOffset);
    Ints("pPath->i_timelineindex", pa->timelineIndex, pb->timelineIndex);
    Floats("pPath->i_timelineprevposition", pa->timelinePrevPosition, pb->timelinePrevPosition);
    Floats("pPath->i_timelineposition", pa->timelinePosition, pb->timelinePosition);
    Floats("pPath->i_timelinespeed", pa->timelineSpeed, pb->timelineSpeed);
  } else if ((pa != nullptr) != (pb != nullptr)) {
    Line("Diff in paths %d: orig path exists: %d rollback path exists: %d\n", m_position, pa != nullptr ? 1 : 0,
         pb != nullptr ? 1 : 0);
  }
  Ints("m_nMouseOver", a->mouseOver, b->mouseOver);
  Floats("i_lastImageNumber", a->cachedFrameCount, b->cachedFrameCount);
  // The exact text "varMap" matters: VarMaps recognises an instance's own variables by it.
  VarMaps("varMap", a, b);
}

void Comparison::VarMaps(const std::string& path, QZObjectBase* a, QZObjectBase* b) {
  const auto va = Variables(a);
  const auto vb = Variables(b);
  // An object without a table and one whose variables are all unset both give an empty list, and
  // two empty lists are equal.
  if (va.empty() && vb.empty()) return;
  if (va.empty() || vb.empty()) {
    // Only the top call has this exact path; a nested one is longer, such as "varMap.a.varMap",
    // and takes the other wording.
    if (path == "varMap") {
      Line("Diff in varMaps [%d]: orig varMap exists: %u rollback varMap exists: %u\n", m_position,
           va.empty() ? 0u : 1u, vb.empty() ? 0u : 1u);
    } else {
      Line("Instance %d (%s) diff in %s obj varmaps: 0x%x 0x%x\n", m_position, m_name, path.c_str(),
           va.empty() ? 0u : 1u, vb.empty() ? 0u : 1u);
    }
    return;
  }
  const size_t common = std::min(va.size(), vb.size());
  for (size_t k = 0; k < common; ++k) {
    // Pairs are made by position, not by slot. With slots 1, 2, 3 against 1, 3 the first pair is
    // compared, the second is reported as 2 and 3, and the last slot 3 shows up only through the
    // size check below.
    if (va[k].first != vb[k].first) {
      Line("Instance %d (%s) diff in variable ids %s: %d %d\n", m_position, m_name, path.c_str(), va[k].first,
           vb[k].first);
      continue;
    }
    Values(path + "." + Variable_GetName(kMemberScopeKind, va[k].first), va[k].second, vb[k].second);
  }
  // Shows which side has entries left after the common part: 3 against 2 variables prints 1 and 0.
  if (va.size() != vb.size()) {
    Line("Diff in number of hashmap elements [%d]: orig iter state: %u rollback iter state: %u\n", m_position,
         va.size() > common ? 1u : 0u, vb.size() > common ? 1u : 0u);
  }
}

void Comparison::Values(const std::string& path, const RValue* a, const RValue* b) {
  // The whole kind word is compared here, while the switch below uses only the masked part. Past
  // this test both sides have the same kind, so each case may read the same union member of both.
  if (a->kind != b->kind) {
    Line("Instance %d (%s) diff in kind of rvalues of %s: %d %d\n", m_position, m_name, path.c_str(),
         static_cast<int32_t>(a->kind), static_cast<int32_t>(b->kind));
    return;
  }
  switch (a->kind & kKindWordMask) {
    case kValueNumber:
      // Testing `a` for NaN is enough: if only `b` is NaN, the inequality is already true.
      // Seventeen digits tell any two different doubles apart.
      if (a->real != b->real || std::isnan(a->real)) {
        Line("Instance %d (%s) diff in %s: %.17g %.17g\n", m_position, m_name, path.c_str(), a->real, b->real);
      }
      return;
    case kValueString: {
      const RefCountedString* sa = a->str;
      const RefCountedString* sb = b->str;
      // A null string object is compared as an empty text of length 0.
      Strings(path, sa != nullptr && sa->text != nullptr ? sa->text : "", sa != nullptr ? sa->Length() : 0,
              sb != nullptr && sb->text != nullptr ? sb->text : "", sb != nullptr ? sb->Length() : 0);
      return;
    }
    case kValueArray:
      Arrays(path, a->arr, b->arr);
      return;
    case kValuePtr:
    case kValueInt64:
    case kValueRef:
      // These kinds are compared by their 64 raw bits and printed unsigned, so -1 appears as
      // 18446744073709551615. What a pointer leads to is not followed.
      if (a->i64 != b->i64) {
        Line("Instance %d (%s) diff in %s: %llu %llu\n", m_position, m_name, path.c_str(),
             static_cast<unsigned long long>(a->i64), static_cast<unsigned long long>(b->i64));
      }
      return;
    case kValueInt32:
      Ints(path, a->i32, b->i32);
      return;
    case kValueBool:
      // A boolean is held in the real member and is cut to an integer before the comparison.
      Ints(path, static_cast<int64_t>(a->real), static_cast<int64_t>(b->real));
      return;
    // These kinds carry no content, so equal kinds already mean equal values.
    case kValueUndefined:
    case kValueNull:
      return;
    case kValueStruct:
      Objects(path, a->obj, b->obj);
      return;
    default:
      // A kind without a case is raised as an error and adds nothing to the line count.
      Error_Raise("Type unknown\n");
      return;
  }
}

void Comparison::Arrays(const std::string& path, const RefCountedArray* a, const RefCountedArray* b) {
  if (a == nullptr && b == nullptr) return;
  if (a == nullptr || b == nullptr) {
    Line("Instance %d (%s) diff in %s arrays: %d %d\n", m_position, m_name, path.c_str(), a != nullptr ? 1 : 0,
         b != nullptr ? 1 : 0);
    return;
  }
  // Stops the walk at arrays already visited, without which an array that contains itself would
  // recurse for ever. It comes before the length test, so arrays of unequal length are recorded as
  // visited too.
  if (!FirstMeeting(a, b)) return;
  // Unequal lengths end the comparison here, with one line and no look at the elements.
  if (a->length != b->length) {
    Line("Instance %d (%s) diff in %s array lengths: %d %d\n", m_position, m_name, path.c_str(), a->length,
         b->length);
    return;
  }
  for (int32_t k = 0; k < a->length; ++k) {
    // Adds the index to the path, so element 2 of `list` in an instance appears as varMap.list[2].
    Values(path + "[" + std::to_string(k) + "]", &a->items[k], &b->items[k]);
  }
}

void Comparison::Objects(const std::string& path, QZObjectBase* a, QZObjectBase* b) {
  if (a == nullptr && b == nullptr) return;
  if (a == nullptr || b == nullptr) {
    Line("Instance %d (%s) diff in %s ojbs: %d %d\n", m_position, m_name, path.c_str(), a != nullptr ? 1 : 0,
         b != nullptr ? 1 : 0);
    return;
  }
  // Must come before the casts below, which read both objects as the type that the kind of `a`
  // names.
  if (a->kind != b->kind) {
    Line("Instance %d (%s) diff in %s kind: %u %u\n", m_position, m_name, path.c_str(),
         static_cast<uint32_t>(a->kind), static_cast<uint32_t>(b->kind));
    return;
  }
  // An instance held as a value is a reference: its own record is compared
  // where it stands in the state.
  if (a->kind == kObjKindInstance) return;
  // Placed after the instance test, so references to instances are never entered in the visited
  // sets.
  if (!FirstMeeting(a, b)) return;
  switch (a->kind) {
    case kObjKindMethod:
      // For a method the bound self is compared as a value, under the method's own path; its
      // variables follow below.
      Values(path, &static_cast<CScriptRef*>(a)->boundSelf, &static_cast<CScriptRef*>(b)->boundSelf);
      break;
    case kObjKindAnimCurve:
      Curves(path, static_cast<CAnimCurve*>(a), static_cast<CAnimCurve*>(b));
      break;
    case kObjKindAnimCurveChannel:
      Channels(path, static_cast<CAnimCurveChannel*>(a), static_cast<CAnimCurveChannel*>(b));
      break;
    case kObjKindCurvePoint:
      Points(path, static_cast<CCurvePoint*>(a), static_cast<CCurvePoint*>(b));
      break;
    // Other kinds have no fields of their own compared here; their variables are still covered by
    // VarMaps after the switch.
    default:
      break;
  }
  VarMaps(path + ".varMap", a, b);
}

void Comparison::Curves(const std::string& path, CAnimCurve* a, CAnimCurve* b) {
  OptionalStrings(path, a->name, b->name);
  const auto ca = static_cast<int32_t>(a->channels.size());
  const auto cb = static_cast<int32_t>(b->channels.size());
  // Name, channel count and asset flag are all reported under the curve's own path, so the values
  // in the line are the only hint to which of them differs.
  Ints(path, ca, cb);
  Ints(path, a->asset ? 1 : 0, b->asset ? 1 : 0);
  // The count difference was already printed by Ints above; without equal counts the loop would
  // index past the shorter list.
  if (ca != cb) return;
  for (int32_t k = 0; k < ca; ++k) {
    // Calls Channels directly and not through Objects, so channels reached from a curve are
    // neither entered in the visited sets nor compared by their variables.
    Channels(path + ".channels[" + std::to_string(k) + "]", a->channels[k], b->channels[k]);
  }
}

void Comparison::Channels(const std::string& path, CAnimCurveChannel* a, CAnimCurveChannel* b) {
  if (a == nullptr || b == nullptr) return;
  OptionalStrings(path, a->name, b->name);
  Ints(path, a->type, b->type);
  Ints(path, a->iterations, b->iterations);
  const auto pa = static_cast<int32_t>(a->points.size());
  const auto pb = static_cast<int32_t>(b->points.size());
  Ints(path, pa, pb);
  // As with the channels of a curve, unequal counts are already reported and end the walk here.
  if (pa != pb) return;
  for (int32_t k = 0; k < pa; ++k) Points(path + ".points[" + std::to_string(k) + "]", a->points[k], b->points[k]);
}

void Comparison::Points(const std::string& path, const CCurvePoint* a, const CCurvePoint* b) {
  if (a == nullptr || b == nullptr) return;
  // The six numbers of a point share one path; lines for the same point come in this order:
  // position, value, then the in and out pairs.
  Floats(path, a->posx, b->posx);
  Floats(path, a->value, b->value);
  Floats(path, a->inX, b->inX);
  Floats(path, a->inY, b->inY);
  Floats(path, a->outX, b->outX);
  Floats(path, a->outY, b->outY);
}

// Decodes a blob's instance section; false when it is too short or malformed.
bool Decode(const uint8_t* blob, size_t length, std::vector<CInstance*>& out) {
  // Keeps the unsigned subtraction below from wrapping on a short blob, and makes sure the
  // instance count is there to be read.
  if (length < kStateFirstRecordOffset + kStateRandomBytes) return false;
  size_t at = kStateCountOffset;
  // The random state at the end is cut off, so a damaged count or record cannot be decoded out of
  // it.
  return State_ReadDetachedInstances(blob, length - kStateRandomBytes, &at, out);
}

}  // namespace

// Returns the number of differences found in frame, length and instances. The input block and
// random state are not decoded: a difference there shows only as the byte position and is not
// counted, so 0 does not mean the bytes are equal.
int32_t StateDiff::Run(const uint8_t* base, size_t baseLength, const uint8_t* rollback, size_t rollbackLength) {
  DebugConsole_Output("============= Diff =============\n");
  const size_t shorter = std::min(baseLength, rollbackLength);
  // If one state is the beginning of the other, this ends at the shorter length: 100 bytes against
  // 120 with the first 100 equal give position 100. Two identical states give their full length.
  size_t first = 0;
  while (first < shorter && base[first] == rollback[first]) ++first;
  DebugConsole_Output("Diff at byte position %d\n", static_cast<int32_t>(first));

  int32_t lines = 0;
  // Both states must reach the instance count before the frame number ahead of it is read.
  if (baseLength >= kStateCountOffset && rollbackLength >= kStateCountOffset) {
    uint64_t frameA = 0, frameB = 0;
    std::memcpy(&frameA, base + kStateFrameOffset, sizeof(frameA));
    std::memcpy(&frameB, rollback + kStateFrameOffset, sizeof(frameB));
    if (frameA != frameB) {
      DebugConsole_Output("Diff in current frame: base: %llu rollback: %llu\n",
                          static_cast<unsigned long long>(frameA), static_cast<unsigned long long>(frameB));
      ++lines;
    }
  }
  if (baseLength != rollbackLength) {
    DebugConsole_Output("Diff in state len: base: %d rollback: %d\n", static_cast<int32_t>(baseLength),
                        static_cast<int32_t>(rollbackLength));
    ++lines;
  }

  std::vector<CInstance*> a, b;
  const bool decodedA = Decode(base, baseLength, a);
  // Both decodes run before either result is tested. If both fail, the message names the base
  // state only.
  const bool decodedB = Decode(rollback, rollbackLength, b);
  if (!decodedA || !decodedB) {
    DebugConsole_Output("Diff could not decode the %s state\n", !decodedA ? "base" : "rollback");
    ++lines;
  } else if (a.size() != b.size()) {
    DebugConsole_Output("Diff in number of instances: %d != %d\n", static_cast<int32_t>(a.size()),
                        static_cast<int32_t>(b.size()));
    ++lines;
  } else {
    // One object serves all pairs, so data shared between two instances is recognised when the
    // second one reaches it.
    Comparison compare(0, "");
    for (size_t k = 0; k < a.size(); ++k) {
      const int32_t object = a[k]->object_index;
      // The label is the instance's position in the state and the object name of the base side,
      // even where the rollback side has another object.
      compare.SetInstance(static_cast<int32_t>(k),
                          Object_Lookup(object) != nullptr ? Object_GetName(object) : "<undefined>");
      compare.Instance(a[k], b[k]);
    }
    lines += compare.lines;
  }
  // Reached after a failed decode too, and only once the Comparison with its stored addresses is
  // gone.
  State_FreeDetached(a);
  State_FreeDetached(b);
  DebugConsole_Output("=========== End Diff ===========\n");
  return lines;
}
