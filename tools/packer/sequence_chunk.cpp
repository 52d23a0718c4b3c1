// SEQN and ACRV writers.
#include "packer/sequence_chunk.h"

namespace packer {

namespace {

// Serialises sequences and animation curves through an Emitter. Both chunk functions go through
// AddSlotChunk, which writes a table of offsets and then each present record at its bound label. A
// sequence record has a fixed order of header fields and lists, and hands its tracks to
// Sequence_WriteTrack, which recurses into sub-tracks before it writes the track's own keyframes.
// Curve_WriteRecord serves curve slots, own curves and curves embedded in keys, and stores a name
// just for the slots. The number from Sequence_ModelType selects the keyframe and key layout, so a
// model it does not know gets no keyframe section.
struct ModelType {
  const char* model;
  int32_t type;
};
// The numbers have gaps: 12, 15 and 16 have no name here. Names are stored without the prefix, so
// looking up "VDRealTrack" finds nothing and gives 0.
const ModelType kModels[] = {
    {"GraphicTrack", 1},     {"AudioTrack", 2},      {"RealTrack", 3},          {"ColourTrack", 4},
    {"BoolTrack", 5},        {"StringTrack", 6},     {"SequenceTrack", 7},      {"ClipMaskTrack", 8},
    {"ClipMask_Mask", 9},    {"ClipMask_Subject", 10}, {"GroupTrack", 11},      {"SpriteFramesTrack", 13},
    {"InstanceTrack", 14},   {"TextTrack", 17},      {"ParticleTrack", 18},     {"AudioEffectTrack", 19},
};

// The text that marks an own-curve entry carrying a curve.
constexpr const char* kCurveEntryText = "VDAnimCurve";
// Prefix of every model name in the file.
constexpr const char* kModelPrefix = "VD";

// The cases differ in length and nothing in the bytes tells them apart, so a key can be read back
// only with the track's type at hand.
void WriteKey(Emitter& out, int32_t type, const KeyDesc& k) {
  out.I32(k.channel);
  switch (type) {
    case 2:
      out.I32(k.i0);
      out.I32(k.i1);
      out.I32(k.i2);
      break;
    case 3:
    case 19:
    case 4:
      // The colour and the float share one place in the layout; the words after it are the same
      // for all three types.
      if (type == 4) out.U32(k.colour); else out.F32(k.value);
      // A curve forces this word to 1 whatever embeddedFlag holds; without one the field goes out
      // as given. The curve index is written in both cases, and the record comes after it.
      out.I32(k.curve ? 1 : k.embeddedFlag);
      out.I32(k.curveIndex);
      if (k.curve) Curve_WriteRecord(out, *k.curve, false);
      break;
    case 6: out.OptionalText(k.text); break;
    case 17:
      out.OptionalText(k.text);
      out.I32(k.wrap);
      out.I32(k.alignment);
      out.I32(k.fontIndex);
      out.I32(k.wrapMode);
      out.I32(k.origin);
      break;
    default: out.I32(k.i0); break;  // graphic, bool, sequence, sprite frames, instance, particle
  }
}

// A template because the three keyframe structs share no base and differ in the signedness of
// stretch and disabled; the casts give one word form. The count is a parameter since the list is
// called keys in one struct and channels in the others.
template <typename Keyframe>
void WriteHeader(Emitter& out, const Keyframe& k, size_t channels) {
  out.F32(k.frame);
  out.F32(k.length);
  out.U32(static_cast<uint32_t>(k.stretch));
  out.U32(static_cast<uint32_t>(k.disabled));
  out.I32(static_cast<int32_t>(channels));
}

}  // namespace

int32_t Sequence_ModelType(const std::string& model) {
  for (const ModelType& m : kModels) {
    if (model == m.model) return m.type;
  }
  // Zero also means "no keyframe section" to Sequence_WriteKeyframeSection.
  return 0;
}

// Written inline at the current position without offsets to its parts. Counts come before their
// items: a channel with two points has the count 2 and then twelve floats.
void Curve_WriteRecord(Emitter& out, const CurveDesc& c, bool withName) {
  if (withName) out.OptionalText(c.name);
  out.U32(0);  // not interpreted
  out.I32(static_cast<int32_t>(c.channels.size()));
  for (const CurveChannelDesc& ch : c.channels) {
    out.OptionalText(ch.name);
    out.I32(ch.type);
    out.I32(ch.iterations);
    out.I32(static_cast<int32_t>(ch.points.size()));
    for (const CurvePointDesc& p : ch.points) {
      out.F32(p.posx);
      out.F32(p.value);
      out.F32(p.inX);
      out.F32(p.inY);
      out.F32(p.outX);
      out.F32(p.outY);
    }
  }
}

void Sequence_WriteKeyframeSection(Emitter& out, int32_t type, const TrackDesc& t) {
  // Returns before the alignment and the count, so these tracks add no bytes here. A "GroupTrack"
  // (11) ends after its sub-tracks even if its description holds keyframes.
  if (type == 0 || (type >= 8 && type <= 11)) return;  // no keyframes
  out.Align(4);
  // These are the same three types whose keys can embed a curve in WriteKey. For the others the
  // count comes first.
  if (type == 3 || type == 4 || type == 19) out.I32(t.interpolation);
  out.I32(static_cast<int32_t>(t.keyframes.size()));
  for (const KeyframeDesc& k : t.keyframes) {
    WriteHeader(out, k, k.keys.size());
    for (const KeyDesc& key : k.keys) WriteKey(out, type, key);
  }
}

void Sequence_WriteTrack(Emitter& out, const TrackDesc& t) {
  // The lookup uses the bare name while the file gets the prefixed one: "RealTrack" gives type 3
  // and is written as "VDRealTrack".
  const int32_t type = Sequence_ModelType(t.model);
  out.Text(std::string(kModelPrefix) + t.model);
  out.OptionalText(t.name);
  out.I32(t.subType);
  out.I32(t.traits);
  out.I32(t.creationFlag);
  // All three counts come before the first list, so the lists below must keep this order.
  out.I32(static_cast<int32_t>(t.tags.size()));
  out.I32(static_cast<int32_t>(t.ownCurves.size()));
  out.I32(static_cast<int32_t>(t.subTracks.size()));
  for (const TrackTagDesc& tag : t.tags) {
    out.I32(tag.kind);
    // Tags vary in length: two words for kind 0, one word for any other kind.
    if (tag.kind == 0) out.I32(tag.linkedId);
  }
  for (const OwnCurveDesc& c : t.ownCurves) {
    // The entry's text announces whether a curve record follows, so otherText must not equal
    // kCurveEntryText.
    if (c.curve) {
      out.Text(kCurveEntryText);
      Curve_WriteRecord(out, *c.curve, false);
    } else {
      out.OptionalText(c.otherText);
    }
  }
  // Sub-tracks go out whole before this track's keyframes. With one child the order is parent
  // header, child header, child keyframes, parent keyframes.
  for (const TrackDesc& sub : t.subTracks) Sequence_WriteTrack(out, sub);
  Sequence_WriteKeyframeSection(out, type, t);
}

// Ignores the present flag: AddSlotChunk does the skipping, and the sprite writer calls this
// directly for a sprite's own sequence.
void Sequence_WriteRecord(Emitter& out, const SequenceDesc& s) {
  out.OptionalText(s.name);
  out.I32(s.playbackMode);
  out.F32(s.playbackSpeed);
  out.I32(s.playbackSpeedType);
  out.F32(s.length);
  out.I32(s.xorigin);
  out.I32(s.yorigin);
  out.F32(s.volume);
  out.F32(s.width);
  out.F32(s.height);
  out.I32(static_cast<int32_t>(s.messages.size()));
  for (const MessageKeyframeDesc& k : s.messages) {
    WriteHeader(out, k, k.channels.size());
    for (const MessageChannelDesc& c : k.channels) {
      out.I32(c.channel);
      out.I32(static_cast<int32_t>(c.messages.size()));
      for (const auto& m : c.messages) out.OptionalText(m);
    }
  }
  out.I32(static_cast<int32_t>(s.tracks.size()));
  for (const TrackDesc& t : s.tracks) Sequence_WriteTrack(out, t);
  out.I32(static_cast<int32_t>(s.eventFunctions.size()));
  for (const EventFunctionDesc& f : s.eventFunctions) {
    out.I32(f.event);
    out.OptionalText(f.function);
  }
  out.I32(static_cast<int32_t>(s.moments.size()));
  for (const MomentKeyframeDesc& k : s.moments) {
    WriteHeader(out, k, k.channels.size());
    for (const MomentChannelDesc& c : k.channels) {
      out.I32(c.channel);
      out.I32(c.count);
      // The count decides only whether a name follows: a count of 3 still writes one name, and 0
      // or less writes none.
      if (c.count > 0) out.OptionalText(c.function);
    }
  }
}

namespace {
// A slot table chunk: skipped word, count, offsets, then the records.
template <typename Desc, typename Write>
bool AddSlotChunk(DataFile& file, const char* tag, const std::vector<Desc>& items, Write write) {
  // The lambda holds its own copy of the items, so it does not depend on how long the caller's
  // vector lives.
  return file.AddCustomChunk(tag, [items, write](Emitter& out) {
    out.U32(0);  // not interpreted
    out.I32(static_cast<int32_t>(items.size()));
    std::vector<Label> labels;
    for (const Desc& d : items) {
      // An absent item gets a placeholder label to keep labels[i] in step with items[i]. Three
      // items with the second absent give offset, 0, offset.
      labels.push_back(d.present ? out.NewLabel() : Label{});
      if (d.present) out.Offset(labels.back()); else out.U32(0);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].present) continue;
      // Aligning must come before the bind, or the offset would point at the padding instead of
      // the record.
      out.Align(4);
      out.Bind(labels[i]);
      write(out, items[i]);
    }
  });
}
}  // namespace

bool Chunk_AddSequences(DataFile& file, const std::vector<SequenceDesc>& sequences) {
  return AddSlotChunk(file, "SEQN", sequences, [](Emitter& out, const SequenceDesc& s) { Sequence_WriteRecord(out, s); });
}

bool Chunk_AddAnimCurves(DataFile& file, const std::vector<CurveDesc>& curves) {
  return AddSlotChunk(file, "ACRV", curves, [](Emitter& out, const CurveDesc& c) { Curve_WriteRecord(out, c, true); });
}

}  // namespace packer
