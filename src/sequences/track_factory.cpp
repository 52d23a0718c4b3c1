// Track records: class selection, header, tags, own curves, sub-tracks and the
// keyframe section; the parameter kinds that track names select.
#include "sequences/track_factory.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/gc.h"
#include "sequences/sequence_chunk.h"
#include "sequences/sequence_track.h"

namespace {

// Model names carry a two-letter prefix before the class name.
constexpr size_t kModelPrefixLength = 2;
// The own-curve entry text that an embedded curve record follows.
constexpr const char* kCurveEntryText = "VDAnimCurve";
// A tag record is at least its kind word; a track header is eight words.
constexpr uint64_t kTagBytes = 4;
constexpr uint64_t kCurveEntryBytes = 4;
constexpr uint64_t kTrackHeaderBytes = 32;

}  // namespace

// Reads in stream order and checks the reader at a few points, not after each field: after the
// eight header fields, in every loop condition, and once before the keyframes. Sub-tracks come
// from recursion one level deeper, so a whole branch, keyframes included, is consumed before the
// next sibling starts. The keyframe section has to come last because it needs the curve ids
// gathered on the way.
CSequenceBaseTrack* Track_CreateFromData(ByteReader& r, int32_t depth) {
  // The top-level call has depth 0, so depth 64 is still read and 65 is refused, before a single
  // byte of that record is consumed.
  if (depth > kTrackMaxNesting) {
    DebugConsole_Output("Sequence tracks are nested more than %d deep; the sequence was not loaded\n",
                        kTrackMaxNesting);
    r.Fail();
    return nullptr;
  }
  const char* model = r.Text();
  const char* name = r.Text();
  const int32_t subType = r.S32();
  const int32_t traits = r.S32();
  const int32_t creation = r.S32();
  const int32_t tagCount = r.S32();
  const int32_t curveCount = r.S32();
  const int32_t subCount = r.S32();
  // The header values mean nothing unless all eight reads succeeded, so none is used before this
  // test.
  if (!r.Ok()) return nullptr;
  const int32_t type =
      model != nullptr && std::strlen(model) > kModelPrefixLength ? TrackType_FromModelName(model + kModelPrefixLength) : 0;
  // Type 0 stands for "no class" and covers a null model name, one of two characters or fewer, and
  // one that TrackType_FromModelName does not know.
  CSequenceBaseTrack* track = type != 0 ? Track_Create(type) : nullptr;
  if (track == nullptr) {
    DebugConsole_Output("Sequence track model \"%s\" names no track class; the sequence was not loaded\n",
                        model != nullptr ? model : "");
    r.Fail();
    return nullptr;
  }
  // A record without a name keeps whatever name the new track started with.
  if (name != nullptr) track->name = name;
  track->parameterKind = subType;
  track->traits = traits;
  track->creationFlag = creation != 0;

  // Counts that could not fit in what is left are damage, found before any
  // allocation.
  if (tagCount < 0 || curveCount < 0 || subCount < 0 || static_cast<uint64_t>(tagCount) > r.Left() / kTagBytes ||
      static_cast<uint64_t>(curveCount) > r.Left() / kCurveEntryBytes ||
      static_cast<uint64_t>(subCount) > r.Left() / kTrackHeaderBytes) {
    // The sign tests come first because a negative count cast to unsigned would turn huge;
    // dividing what is left avoids the overflow a multiplication could have. With 40 bytes left,
    // up to 10 tags, 10 curve entries or 1 sub-track pass.
    r.Fail();
    return nullptr;
  }
  for (int32_t i = 0; i < tagCount && r.Ok(); ++i) {
    const int32_t kind = r.S32();
    // Only a link has a second word. It must be read here, or the next round would take it for a
    // tag kind. Kinds matching neither branch are passed over with just their kind word consumed.
    if (kind == kTagLink) {
      const int32_t linked = r.S32();
      track->SetTag(std::make_unique<TagLink>(linked));
    } else if (kind == kTagInvisible || kind == kTagDisable) {
      track->SetTag(std::make_unique<TrackTag>(kind));
    }
  }
  // One slot per entry, so an index keeps its meaning even when entries are skipped; -1 marks an
  // entry without an embedded curve.
  std::vector<int32_t> curveIds(static_cast<size_t>(curveCount), -1);
  for (int32_t i = 0; i < curveCount && r.Ok(); ++i) {
    const char* entry = r.Text();
    // Such an entry ends with its text: nothing more is read for it and its slot stays -1.
    if (entry == nullptr || std::strcmp(entry, kCurveEntryText) != 0) continue;
    CAnimCurve* curve = AnimCurve_ReadRecord(r, true);
    if (curve == nullptr) {
      r.Fail();
      break;
    }
    // The slot is the entry's index, not the number of curves read so far. With a curve in entries
    // 0 and 2 only, the ids land in slots 0 and 2 and slot 1 stays -1.
    curveIds[static_cast<size_t>(i)] = curve->id;
    track->AddOwnCurve(curve);
  }
  for (int32_t i = 0; i < subCount && r.Ok(); ++i) {
    CSequenceBaseTrack* sub = Track_CreateFromData(r, depth + 1);
    if (sub == nullptr) break;
    track->AddSubTrack(sub, false);
  }
  // The loops above merely stop when the reader fails; this is where that becomes a null result,
  // before keyframes are read from a bad position.
  if (!r.Ok()) return nullptr;
  // Only real tracks hand on the curve ids. Other types have their curves read and added to the
  // track all the same, but pass null here.
  if (!Sequence_ReadKeyframeSection(track, r, track->type == kTrackReal ? &curveIds : nullptr)) return nullptr;
  return track;
}

namespace {
// Several names may select one kind, such as "rotation" and "image_angle" for 8, so a kind cannot
// be turned back into a single name.
struct KindName {
  int32_t kind;
  const char* name;
};
// First match wins; compared without case.
const KindName kKindNames[] = {
    {5, "gain"}, {6, "pitch"}, {7, "falloff"}, {8, "rotation"}, {8, "image_angle"}, {9, "blend_add"},
    {10, "blend_multiply"}, {10, "image_blend"}, {12, "mask"}, {13, "subject"}, {14, "position"}, {15, "scale"},
    {16, "origin"}, {17, "image_speed"}, {18, "image_index"}, {20, "frameSize"}, {20, "frame_size"},
    {21, "characterSpacing"}, {21, "character_spacing"}, {22, "lineSpacing"}, {22, "line_spacing"},
    {23, "paragraphSpacing"}, {23, "paragraph_spacing"}, {24, "texteffect_thickness"},
    {25, "texteffect_coreColour"}, {26, "texteffect_glowStart"}, {27, "texteffect_glowEnd"},
    {28, "texteffect_glowColour"}, {29, "texteffect_outlineDist"}, {30, "texteffect_outlineColour"},
    {31, "textEffect_shadowSoftness"}, {32, "textEffect_shadowOffset"}, {33, "textEffect_shadowColour"},
    {34, "audioEffect_bus"}, {35, "audioEffect_bitcrusher"}, {36, "audioEffect_compressor"},
    {37, "audioEffect_delay"}, {38, "audioEffect_gain"}, {39, "audioEffect_hishelf"}, {40, "audioEffect_hpf2"},
    {41, "audioEffect_loshelf"}, {42, "audioEffect_lpf2"}, {43, "audioEffect_peakeq"},
    {44, "audioEffect_reverb1"}, {45, "audioEffect_tremolo"},
};
}  // namespace

// Scans the table from the top. "Image_Angle" gives 8 whatever its case, while a null or unlisted
// name gives 0, a number no row uses.
int32_t Track_ParameterKindFromName(const char* name) {
  if (name == nullptr) return 0;
  for (const KindName& k : kKindNames) {
    if (strcasecmp(k.name, name) == 0) return k.kind;
  }
  return 0;
}
