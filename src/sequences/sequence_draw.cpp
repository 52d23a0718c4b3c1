// Sequence element drawing: what the last evaluation of an element's
// instance produced, drawn track by track under the element's transform —
// sprites of graphic tracks, nested sequences, clip masks through the
// stencil, the instances a sequence drives, texts and particle systems.
#include "sequences/sequence_draw.h"

#include <algorithm>
#include <cmath>

#include "core/instance.h"
#include "core/instance_map.h"
#include "core/runner_state.h"
#include "drawing/font.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "drawing/text_layout.h"
#include "gfx/matrix.h"
#include "gfx/render_state.h"
#include "gfx/vertex_batch.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "particles/particles.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"
#include "sequences/sequence_eval.h"
#include "sequences/sequence_manager.h"
#include "sequences/sprite_sequence.h"

namespace {

// Render-state values of the clip-mask passes.
constexpr uint32_t kCmpEqual = 3, kCmpGreater = 5;
constexpr uint32_t kStencilKeep = 1, kStencilIncrement = 7, kStencilDecrement = 8;
// The stencil holds 8 bits: nested masks deeper than this draw their subject
// unclipped rather than wrap the count.
constexpr int32_t kMaxClipDepth = 254;

// Raised while a mask's own tracks are drawn and lowered afterwards. It supplies the stencil
// reference value and marks which clip mask is the outermost.
int32_t g_clipMaskDepth = 0;
// Counts the DrawTracks calls now running, through child tracks, nested sequences and clip masks
// alike.
int32_t g_drawNesting = 0;
// Track lists deeper than this are not drawn: a script can build a tree of
// any depth, and the walk recurses once per level.
constexpr int32_t kMaxDrawDepth = 128;

// The transforms of the walk are kept here, not in the device's world
// matrix: setting that matrix flushes the vertex batch, so a sprite under a
// plain translation is drawn at its offset place and batches with the rest.
struct DrawContext {
  const VisibleRect* rect;
  CLayer* layer;
  LayerSequenceElement* element;
  CSequenceInstance* instance;
  float local[16];  // the walk's transform, applied before the world matrix
};

// Elements 12 and 13 are the x and y offsets and may hold anything; the rest must equal the
// identity exactly. A scale of 1.001 therefore already takes the slower path through the world
// matrix.
bool IsTranslation(const float m[16]) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) {
    if (i != 12 && i != 13 && m[i] != kIdentity[i]) return false;
  }
  return true;
}

// local := m x local for a scope of the walk.
class LocalScope {
 public:
  // The saved copy is both what the destructor puts back and the right operand of the product,
  // since the result overwrites ctx.local. With m on the left, a node's own transform applies
  // before those of its parents. Scopes must end in the reverse order of their start.
  LocalScope(DrawContext& ctx, const float m[16]) : ctx_(ctx) {
    std::copy(ctx.local, ctx.local + 16, saved_);
    SequenceMatrix_Multiply(ctx.local, m, saved_);
  }
  ~LocalScope() { std::copy(saved_, saved_ + 16, ctx_.local); }
  LocalScope(const LocalScope&) = delete;
  LocalScope& operator=(const LocalScope&) = delete;

 private:
  DrawContext& ctx_;
  float saved_[16];
};

// The world matrix, saved and replaced for a scope, restored at its end.
class WorldScope {
 public:
  WorldScope() = default;
  WorldScope(const WorldScope&) = delete;
  WorldScope& operator=(const WorldScope&) = delete;
  // world := m x world
  void Prepend(const float m[16]) {
    // The product uses the saved matrix, not the current one, so a second Prepend replaces the
    // first and does not add to it.
    Save();
    Matrix4 local, out;
    std::copy(m, m + 16, local.m);
    Matrix_Multiply(&out, &local, &saved_);
    GR_SetMatrix(MATRIX_WORLD, out);
  }
  void Set(const Matrix4& m) {
    Save();
    GR_SetMatrix(MATRIX_WORLD, m);
  }
  const Matrix4& Saved() {
    Save();
    return saved_;
  }
  // world := local x world, when the walk's transform is not the identity.
  void Apply(const DrawContext& ctx) {
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Leaving the matrix alone for an identity transform spares a flush, and the destructor then
    // has nothing to restore.
    if (std::equal(ctx.local, ctx.local + 16, kIdentity)) return;
    Prepend(ctx.local);
  }
  ~WorldScope() {
    // A scope that changed nothing sets nothing, so it does not break the batch.
    if (active_) GR_SetMatrix(MATRIX_WORLD, saved_);
  }

 private:
  void Save() {
    // Only the first change records the matrix. After Apply and then Set, the scope still restores
    // what stood before Apply.
    if (active_) return;
    GR_GetMatrix(MATRIX_WORLD, &saved_);
    active_ = true;
  }
  Matrix4 saved_{};
  bool active_ = false;
};

// Keeps the evaluation stack in step with the walk. Its contents form the path under which
// instances and particle systems are looked up, so adding, dropping or reordering an entry makes
// those lookups miss. The destructor pops even when an error is thrown through the walk.
struct StackEntry {
  explicit StackEntry(QZObjectBase* o) { SeqEvalStack_Push(o); }
  ~StackEntry() { SeqEvalStack_Pop(); }
  StackEntry(const StackEntry&) = delete;
  StackEntry& operator=(const StackEntry&) = delete;
};

void DrawTracks(DrawContext& ctx, TrackEvalNode* node, float head, float previous, float direction,
                CSequenceBaseTrack* first, CSequence* sequence);
void DrawInstance(DrawContext& ctx, TrackEvalNode* node, float head, float previous, float direction,
                  CSequence* sequence, bool nested);

// The key at the head and its keyframe, or null.
CTrackKeyBase* KeyAt(CSequenceBaseTrack* track, float head, float length, Keyframe** keyframe, int32_t* index) {
  CKeyFrameStore* store = track->GetLinkedKeyframeStore();
  const int32_t k = KeyframeStore_FindKeyAt(store, head, length);
  // The out parameters are written only when a keyframe is found, so callers preset them and test
  // the returned key before using them.
  if (k < 0) return nullptr;
  Keyframe* kf = store->keyframes[static_cast<size_t>(k)];
  if (keyframe != nullptr) *keyframe = kf;
  if (index != nullptr) *index = k;
  return Keyframe_FirstKey(kf);
}

// The colour word and alpha a node draws with under the element's blend and alpha.
uint32_t NodeColour(const TrackEvalNode* n, const LayerSequenceElement* e) {
  // Each of the three colour bytes is blend x (multiply + add), clamped and cut to a whole number.
  // A blend byte of 200 with multiply 0.5 and add 0.25 gives 150. The top byte of the result stays
  // zero.
  uint32_t c = 0;
  for (int i = 0; i < 3; ++i) {
    const float blend = static_cast<float>((e->blend >> (8 * i)) & 0xFFu);
    const float v = std::clamp(blend * (n->colourMultiply[i] + n->colourAdd[i]), 0.0f, 255.0f);
    c |= static_cast<uint32_t>(v) << (8 * i);
  }
  return c;
}
// The result is not clamped here: graphics limit it to 0 to 1, while texts and particles only cap
// it at 1.
float NodeAlpha(const TrackEvalNode* n, const LayerSequenceElement* e) {
  return (n->colourMultiply[3] + n->colourAdd[3]) * e->alpha;
}

}  // namespace

// The frame of a graphic track's sprite (frame count > 1).
int32_t SequenceDraw_GraphicFrame(const TrackEvalNode* n, int32_t count, float speedFactor, float t) {
  // Picks the frame from an image index override, which is clamped, or from the time on the key,
  // which wraps around the frame count.
  if (count <= 1) return 0;
  if ((n->overrides & kNodeOverrideImageIndex) != 0) {
    const float f = std::trunc(n->imageIndex);
    // Written as a negated test so that a NaN index also ends up at frame 0.
    if (!(f > 0)) return 0;
    // Compared as floats before the conversion, so a huge index cannot overflow the integer. With
    // 4 frames an index of 7.9 gives frame 3.
    return f >= static_cast<float>(count - 1) ? count - 1 : static_cast<int32_t>(f);
  }
  float p = speedFactor * t;
  if ((n->overrides & kNodeOverrideImageSpeed) != 0) {
    // A speed track gives the frames it has run on the key; a script's speed scales the time.
    p = n->framesOnKey >= 0 ? speedFactor * n->framesOnKey : p * n->imageSpeed;
  }
  // Infinity and NaN have no integer value, so they are caught before any conversion.
  if (!std::isfinite(p)) return 0;
  const double f = std::trunc(static_cast<double>(p));
  if (f < 0) {
    // Negative positions count back from the end. With 4 frames, -1 gives 4 - 1 = 3 and -5 also
    // gives 3; -4 leaves no remainder and must give 0, not 4.
    const auto r = static_cast<int64_t>(std::fmod(-f, static_cast<double>(count)));
    return r == 0 ? 0 : count - static_cast<int32_t>(r);
  }
  return static_cast<int32_t>(std::fmod(f, static_cast<double>(count)));
}

int32_t SequenceDraw_ClipMaskDepth() { return g_clipMaskDepth; }

namespace {

void DrawGraphicTrack(DrawContext& ctx, TrackEvalNode* n, CSequenceBaseTrack* track, float head, CSequence* seq) {
  Keyframe* kf = nullptr;
  int32_t index = -1;
  auto* key = static_cast<CGraphicTrackKey*>(KeyAt(track, head, seq->length, &kf, &index));
  // The store may be reached through a link, so the key's class is tested before any member of the
  // graphic key is read.
  if (key == nullptr || key->keyClass != KeyClass::kGraphic) return;
  CSprite* sprite = Sprite_Get(key->spriteIndex);
  if (sprite == nullptr) return;
  int32_t frame = 0;
  const int32_t count = sprite->m_numFrames;
  if (count > 1) {
    const float span = KeyframeStore_KeySpan(track->GetLinkedKeyframeStore(), index, seq->length);
    // Time since the key's start, held within its span. For a key at frame 10 with span 5, head 12
    // gives 2 and head 20 gives 5.
    const float t = std::min(std::max(head, kf->frame), kf->frame + span) - kf->frame;
    if (const CSequence* own = sprite->m_sequence; own != nullptr && (n->overrides & kNodeOverrideImageIndex) == 0) {
      // The sprite's own sequence picks the frame at the node's time on the key.
      const float d = SpriteSequence_SpeedFactor(own, seq);
      float p = d * t;
      if ((n->overrides & kNodeOverrideImageSpeed) != 0) p = n->framesOnKey >= 0 ? d * n->framesOnKey : p * n->imageSpeed;
      // Playback runs backwards when the previous head lies beyond the current one; equal heads
      // count as forwards.
      const float previous = ctx.instance != nullptr ? ctx.instance->previousHeadPosition : head;
      frame = std::isfinite(p) ? static_cast<int32_t>(SpriteSequence_GraphicFrame(own, p, previous > head ? -1.0f : 1.0f)) : 0;
    } else {
      float d;
      if (sprite->m_playbackSpeedType != 0) d = sprite->m_playbackSpeed;
      else d = seq->playbackSpeed != 0 ? sprite->m_playbackSpeed / seq->playbackSpeed : sprite->m_playbackSpeed;
      frame = SequenceDraw_GraphicFrame(n, count, d, t);
    }
  }
  const uint32_t colour = NodeColour(n, ctx.element);
  const float alpha = std::clamp(NodeAlpha(n, ctx.element), 0.0f, 1.0f);
  float ox = static_cast<float>(sprite->m_xorigin), oy = static_cast<float>(sprite->m_yorigin);
  float sx = 1, sy = 1;
  const float lx = ctx.layer != nullptr ? ctx.layer->xoffset : 0, ly = ctx.layer != nullptr ? ctx.layer->yoffset : 0;
  const bool nineSlice = Sprite_NineSliceOn(sprite);
  // Under a plain offset the sprite goes straight into the current batch without touching the
  // world matrix. Nine-slice sprites are kept out because they need the node's scale as a size.
  if (!nineSlice && IsTranslation(ctx.local)) {
    sprite->Draw(static_cast<float>(frame), ox + lx + ctx.local[12], oy + ly + ctx.local[13], 1, 1, 0, colour, alpha);
    return;
  }
  WorldScope world;
  world.Apply(ctx);
  if (nineSlice) {
    const float* m = n->matrix;
    // The scale is the length of each axis row of the node's matrix, so rotation does not disturb
    // it: a row of (3, 4) gives 5.
    const float nsx = std::sqrt(m[0] * m[0] + m[1] * m[1]);
    const float nsy = std::sqrt(m[4] * m[4] + m[5] * m[5]);
    const bool unit = nsx >= 0.999f && nsx <= 1.001f && nsy >= 0.999f && nsy <= 1.001f;
    // Sizes of zero are left out because the rows are divided by them below.
    if (!unit && nsx > 0 && nsy > 0) {
      // Stretched to the node's size, not scaled: the borders keep their size.
      ox *= nsx, oy *= nsy;
      sx = nsx, sy = nsy;
      Matrix4 w;
      GR_GetMatrix(MATRIX_WORLD, &w);
      // Takes the node's scale back out of the world matrix, since it is now passed to Draw as a
      // size. For a node twice as wide the x row is halved and sx is 2, so the overall width is
      // unchanged.
      w.m[0] /= nsx, w.m[1] /= nsx, w.m[4] /= nsy, w.m[5] /= nsy;
      world.Set(w);
    }
  }
  sprite->Draw(static_cast<float>(frame), ox + lx, oy + ly, sx, sy, 0, colour, alpha);
}

void DrawSequenceTrack(DrawContext& ctx, TrackEvalNode* n, CSequenceBaseTrack* track, float head, float previous,
                       CSequence* seq) {
  Keyframe* kf = nullptr;
  int32_t index = -1;
  auto* key = static_cast<CSequenceTrackKey*>(KeyAt(track, head, seq->length, &kf, &index));
  if (key == nullptr || key->keyClass != KeyClass::kSequence) return;
  CSequence* nested = SequenceManager::GetSequence(key->sequenceId);
  if (nested == nullptr) return;
  // Keyframe, key and nested sequence go on the stack in this order and stay there until the
  // nested drawing is done, as tracks inside it build their paths from them.
  StackEntry k(kf), data(key), inner(nested);
  const float s = kf->frame;
  float v = kf->length;
  if (kf->stretch) {
    const std::vector<Keyframe*>& kfs = track->GetLinkedKeyframeStore()->keyframes;
    // A stretched key lasts until the next keyframe, or to the end of the sequence if it is the
    // last one. Keys at 10 and 25 give the first a length of 15.
    v = (static_cast<size_t>(index) + 1 < kfs.size() ? kfs[static_cast<size_t>(index) + 1]->frame : seq->length) - s;
  }
  // The test uses whole frames: a key at 10 with length 5 still draws at head 14.9, but not at 15.
  const float h = std::trunc(head);
  if (!(s <= h && h < s + v)) return;
  // Held to the key's last frame, s + v - 1, so that same key gives positions 0 to 4.
  float position = std::min(std::max(head, s), s + v - 1) - s;
  float prev = std::min(std::max(previous, s), s + v - 1) - s;
  float speed = 1;
  if (seq->playbackSpeed != 0) {
    speed = nested->playbackSpeed;
    // Converts outer frames into nested ones: a nested speed of 60 in a sequence running at 30
    // gives 2. With an outer speed of 0 the factor stays 1.
    if (seq->playbackSpeedType == 0) speed /= seq->playbackSpeed;
  }
  if ((n->overrides & kNodeOverrideImageSpeed) != 0) speed *= n->imageSpeed;
  position *= speed;
  prev *= speed;
  float direction = previous > head ? -1.0f : 1.0f;
  bool finished = false, wrapped = false;
  Sequence_ApplyPlaybackMode(nested, &position, &direction, &finished, &wrapped);
  // The head evaluation used for the nested nodes, so drawing shows what was evaluated.
  if (n->sequence == nested) position = n->nestedHead;
  // Passing nested as true leaves out the origin shift that the top sequence gets in DrawInstance.
  DrawInstance(ctx, n->firstChild, position, prev, direction, nested, true);
}

void SetStates(std::initializer_list<std::pair<uint32_t, uint32_t>> states) {
  // Queued vertices must go out under the states they were queued for, so the flush comes before
  // the first change.
  VertexBuilder_Flush();
  for (const auto& [id, value] : states) RenderState().SetState(id, value);
}

// Finds the mask and subject children, draws the mask into the stencil alone, then draws the
// subject where the stencil equals the current depth plus one.
void DrawClipMaskTrack(DrawContext& ctx, TrackEvalNode* n, CSequenceBaseTrack* track, float head, float previous,
                       float direction, CSequence* seq) {
  CSequenceBaseTrack *mask = nullptr, *subject = nullptr;
  TrackEvalNode *maskNode = nullptr, *subjectNode = nullptr;
  TrackEvalNode* c = n->firstChild;
  // Tracks and nodes are walked side by side, and the first child of each kind is taken. The skip
  // rule must match the one in DrawTracks, or the subject would be paired with the wrong node. An
  // invisible child still has a node and so moves the walk on.
  for (CSequenceBaseTrack* t = track->firstChild; t != nullptr && c != nullptr && (mask == nullptr || subject == nullptr);
       t = t->next) {
    // Parameter tracks have no node: only node-bearing children move the node walk.
    if (t->type == kTrackReal || t->type == kTrackColour || t->type == kTrackBool || t->type == kTrackString ||
        t->type == kTrackAudioEffect || t->HasTag(kTagDisable))
      continue;
    if (t->type == kTrackClipMaskMask && mask == nullptr) mask = t, maskNode = c;
    if (t->type == kTrackClipMaskSubject && subject == nullptr) subject = t, subjectNode = c;
    c = c->next;
  }
  // Both children are needed; with one missing, nothing of the clip mask is drawn.
  if (mask == nullptr || subject == nullptr) return;
  if (g_clipMaskDepth >= kMaxClipDepth) return;
  RenderStateManager& rs = RenderState();
  // Only the outermost clip mask saves the render states, and the same depth test guards the
  // matching PopState at the end.
  if (g_clipMaskDepth == 0) {
    VertexBuilder_Flush();
    rs.PushState();
  }
  auto maskPass = [&](uint32_t stencilOp) {
    // Colour and depth writes are off, so the pass leaves its mark in the stencil only. The alpha
    // test drops fully transparent pixels, which lets the visible shape of a sprite act as the
    // mask and not its whole rectangle.
    SetStates({{RS_ALPHATESTENABLE, 1}, {RS_ALPHAREF, 0}, {RS_ALPHAFUNC, kCmpGreater}, {RS_STENCILENABLE, 1},
               {RS_STENCILFUNC, kCmpEqual}, {RS_COLORWRITEENABLE, 0}, {RS_ZWRITEENABLE, 0},
               {RS_STENCILREF, static_cast<uint32_t>(g_clipMaskDepth)}, {RS_STENCILPASS, stencilOp}});
    // Raised only after the stencil reference was taken, so a clip mask among the mask's own
    // tracks works one level deeper and does not push the states again.
    ++g_clipMaskDepth;
    {
      StackEntry m(mask);
      DrawTracks(ctx, maskNode->firstChild, head, previous, direction, mask->firstChild, seq);
    }
    // The mask's vertices have to be drawn while its stencil states still hold. After the last
    // pass, PopState may follow directly.
    VertexBuilder_Flush();
    --g_clipMaskDepth;
  };
  maskPass(kStencilIncrement);
  // The outermost subject is drawn with the colour, depth and alpha test states that were saved on
  // entry. At greater depth colour writes stay off, because everything there is part of a mask.
  if (g_clipMaskDepth == 0) {
    SetStates({{RS_COLORWRITEENABLE, rs.PeekPrevState(RS_COLORWRITEENABLE)},
               {RS_ZWRITEENABLE, rs.PeekPrevState(RS_ZWRITEENABLE)},
               {RS_ALPHATESTENABLE, rs.PeekPrevState(RS_ALPHATESTENABLE)},
               {RS_ALPHAREF, rs.PeekPrevState(RS_ALPHAREF)}, {RS_ALPHAFUNC, rs.PeekPrevState(RS_ALPHAFUNC)}});
  }
  // The mask pass raised the count from the depth to depth + 1, so an outermost subject passes
  // where the stencil holds 1.
  SetStates({{RS_STENCILREF, static_cast<uint32_t>(g_clipMaskDepth + 1)}, {RS_STENCILPASS, kStencilKeep}});
  {
    StackEntry s(subject);
    DrawTracks(ctx, subjectNode->firstChild, head, previous, direction, subject->firstChild, seq);
  }
  maskPass(kStencilDecrement);
  if (g_clipMaskDepth == 0) rs.PopState(false);
}

// The instance a Draw event runs for, as the layer pass sets it; put back
// however the event ends (an error may be thrown through the pass).
class DrawInstanceScope {
 public:
  // The setter returns the previous instance, so one call both installs the new one and keeps the
  // old for the destructor.
  explicit DrawInstanceScope(CInstance* inst) : previous_(Layer_SetCurrentDrawInstance(inst)) {}
  ~DrawInstanceScope() { Layer_SetCurrentDrawInstance(previous_); }
  DrawInstanceScope(const DrawInstanceScope&) = delete;
  DrawInstanceScope& operator=(const DrawInstanceScope&) = delete;

 private:
  CInstance* previous_;
};

void DrawInstanceTrack(DrawContext& ctx, CSequenceBaseTrack* track, float head, CSequence* seq) {
  Keyframe* kf = nullptr;
  // KeyAt serves here to find the keyframe; the channels are then walked one by one, as each may
  // drive an instance of its own.
  if (KeyAt(track, head, seq->length, &kf, nullptr) == nullptr) return;
  StackEntry k(kf);
  if (ctx.instance == nullptr) return;
  WorldScope world;
  Matrix4 identity;
  Matrix_Identity(&identity);
  // The instances stand at their own room places, which evaluation gave them.
  world.Set(identity);
  for (const auto& [channel, keyBase] : kf->channels) {
    if (keyBase == nullptr) continue;
    StackEntry data(keyBase);
    // The whole stack is copied as the lookup key, so this must happen while the key's own entry
    // is still on it. An instance is found only if evaluation stored it under the same sequence of
    // objects.
    SequencePath path(static_cast<size_t>(SeqEvalStack_Count()));
    for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) path[static_cast<size_t>(i)] = SeqEvalStack_At(i);
    auto it = ctx.instance->instanceMap.find(path);
    if (it == ctx.instance->instanceMap.end() || it->second.instanceId < 0) continue;
    CInstance* inst = Instance_FindById(it->second.instanceId);
    if (inst == nullptr || inst->objectClass == nullptr) continue;
    const uint32_t f = inst->instFlags;
    // Draws only instances that are marked as drawn by a sequence and visible, and passes over
    // those destroyed, deactivated or waiting to be destroyed.
    if ((f & kInstFlagDrawnBySequence) == 0 || (f & kInstFlagVisible) == 0 ||
        (f & (kInstFlagDestroyed | kInstFlagDeactivated | kInstFlagDestroyDeferred)) != 0)
      continue;
    // A Draw event takes the place of the default sprite drawing; the sprite is drawn only for
    // objects without one.
    if (inst->objectClass->HasEvent(kEventDraw, kDrawNormal)) {
      DrawInstanceScope drawing(inst);
      Event_Perform(inst, inst, kEventDraw, kDrawNormal);
    } else if (CSprite* sprite = Sprite_Get(inst->sprite_index)) {
      if ((f & kInstFlagPlainDraw) != 0) sprite->DrawInstanceSimple(inst);
      else sprite->DrawInstance(inst);
    }
  }
}

void DrawParticleTrack(DrawContext& ctx, TrackEvalNode* n, CSequenceBaseTrack* track) {
  if (ctx.instance == nullptr) return;
  // DrawTracks has already pushed this track, so the path ends with it twice. The particle map
  // must hold the system under that same path for the lookup to succeed.
  StackEntry t(track);
  SequencePath path(static_cast<size_t>(SeqEvalStack_Count()));
  for (int32_t i = 0; i < SeqEvalStack_Count(); ++i) path[static_cast<size_t>(i)] = SeqEvalStack_At(i);
  auto it = ctx.instance->particleMap.find(path);
  // A system id of -1 means there is no system to draw for this track.
  if (it == ctx.instance->particleMap.end() || it->second.systemId == -1) return;
  WorldScope world;
  world.Apply(ctx);
  ParticleSystem_Draw(it->second.systemId, NodeColour(n, ctx.element),
                      std::min(NodeAlpha(n, ctx.element), 1.0f));
}

void DrawTextTrack(DrawContext& ctx, TrackEvalNode* n, CSequenceBaseTrack* track, float head, CSequence* seq) {
  auto* key = static_cast<CTextTrackKey*>(KeyAt(track, head, seq->length, nullptr, nullptr));
  // A key without text draws nothing, whereas an engaged empty string still goes on to the text
  // drawing.
  if (key == nullptr || key->keyClass != KeyClass::kText || !key->text) return;
  const uint64_t m = n->setMask;
  const bool frame = (m & (uint64_t{1} << kParamFrameSize)) != 0;
  // Without a frame size parameter both sides are -1; otherwise they are cut to whole units, so
  // 120.7 becomes 120.
  const float fw = frame ? std::trunc(n->frameSizeX) : -1, fh = frame ? std::trunc(n->frameSizeY) : -1;
  // Gives a spacing only when its bit in the set mask is on, so a parameter that was not set
  // counts as 0 whatever the node holds.
  auto spacing = [m](int32_t kind, float v) { return (m & (uint64_t{1} << kind)) != 0 ? v : 0.0f; };
  const TextEffects& e = n->textEffects;
  FontEffectParams fx;
  fx.enabled = e.any;
  fx.thickness = e.thickness;
  fx.coreColour = e.coreColour, fx.coreAlpha = e.coreAlpha;
  fx.glowEnable = e.glow, fx.glowStart = e.glowStart, fx.glowEnd = e.glowEnd;
  fx.glowColour = e.glowColour, fx.glowAlpha = e.glowAlpha;
  fx.outlineEnable = e.outline, fx.outlineDistance = e.outlineDist;
  fx.outlineColour = e.outlineColour, fx.outlineAlpha = e.outlineAlpha;
  fx.dropShadowEnable = e.shadow, fx.dropShadowSoftness = e.shadowSoftness;
  fx.dropShadowOffsetX = e.shadowOffsetX, fx.dropShadowOffsetY = e.shadowOffsetY;
  fx.dropShadowColour = e.shadowColour, fx.dropShadowAlpha = e.shadowAlpha;
  WorldScope world;
  world.Apply(ctx);
  // No position is passed: the text's place, scale and rotation come from the world matrix applied
  // just above.
  Text_DrawInFrame(key->text->c_str(), key->fontIndex, NodeColour(n, ctx.element),
                   std::min(NodeAlpha(n, ctx.element), 1.0f), fw, fh, static_cast<uint32_t>(key->alignment), key->wrap,
                   key->wrapMode, spacing(kParamCharacterSpacing, n->characterSpacing),
                   spacing(kParamLineSpacing, n->lineSpacing), spacing(kParamParagraphSpacing, n->paragraphSpacing),
                   &fx);
}

// Must agree with the types that evaluation gives no node and with the list in DrawClipMaskTrack.
// A type missing from one of them would shift the pairing of the tracks after it.
bool HasNoNode(int32_t type) {
  return type == kTrackReal || type == kTrackColour || type == kTrackBool || type == kTrackString ||
         type == kTrackAudioEffect;
}

// Walks sibling tracks and their nodes side by side and draws each track under its node's
// transform, then its children. The step to the next node must happen for each track that has one,
// drawn or not.
void DrawTracks(DrawContext& ctx, TrackEvalNode* node, float head, float previous, float direction,
                CSequenceBaseTrack* first, CSequence* sequence) {
  if (sequence == nullptr || g_drawNesting >= kMaxDrawDepth) return;
  // Held by a guard: a Draw event run below may raise through this walk.
  struct Depth {
    Depth() { ++g_drawNesting; }
    ~Depth() { --g_drawNesting; }
  } depth;
  TrackEvalNode* n = node;
  for (CSequenceBaseTrack* t = first; t != nullptr; t = t->next) {
    if (HasNoNode(t->type) || t->HasTag(kTagDisable)) continue;
    if (t->HasTag(kTagInvisible)) {
      // An invisible track is not drawn, nor are its children, but its node still has to be passed
      // to keep later siblings paired.
      if (n != nullptr) n = n->next;
      continue;
    }
    StackEntry entry(t);
    // Mask and subject tracks are drawn only through their clip mask, which enters their children
    // directly. Tracks left over once the nodes have run out are not drawn.
    if (n != nullptr && t->type != kTrackClipMaskMask && t->type != kTrackClipMaskSubject) {
      // The scope reaches past the switch to the child walk, so children inherit this node's
      // transform.
      LocalScope local(ctx, n->matrix);
      switch (t->type) {
        case kTrackGraphic: DrawGraphicTrack(ctx, n, t, head, sequence); break;
        case kTrackSequence: DrawSequenceTrack(ctx, n, t, head, previous, sequence); break;
        case kTrackClipMask: DrawClipMaskTrack(ctx, n, t, head, previous, direction, sequence); break;
        case kTrackInstance: DrawInstanceTrack(ctx, t, head, sequence); break;
        case kTrackText: DrawTextTrack(ctx, n, t, head, sequence); break;
        case kTrackParticle: DrawParticleTrack(ctx, n, t); break;
        default: break;
      }
      // A clip mask walks its own children; the others' sub-tracks follow.
      if (t->type != kTrackClipMask && t->firstChild != nullptr) {
        DrawTracks(ctx, n->firstChild, head, previous, direction, t->firstChild, sequence);
      }
    }
    if (n != nullptr) n = n->next;
  }
}

void DrawInstance(DrawContext& ctx, TrackEvalNode* node, float head, float previous, float direction,
                  CSequence* sequence, bool nested) {
  if (sequence == nullptr) return;
  // Moves the top sequence so that its origin lands on the element's place: an origin of (32, 16)
  // shifts by (-32, -16). The tracks are drawn inside this block because the shift ends with the
  // scope.
  if (!nested && (sequence->xorigin != 0 || sequence->yorigin != 0)) {
    float shift[16];
    SequenceMatrix_Identity(shift);
    shift[12] = -sequence->xorigin;
    shift[13] = -sequence->yorigin;
    LocalScope local(ctx, shift);
    DrawTracks(ctx, node, head, previous, direction, sequence->firstTrack, sequence);
    return;
  }
  DrawTracks(ctx, node, head, previous, direction, sequence->firstTrack, sequence);
}

}  // namespace

void Layer_DrawSequenceElement(const VisibleRect& rect, CLayer* layer, LayerElementBase* element) {
  if (element == nullptr || element->kind != static_cast<uint32_t>(LayerElementKind::kSequence)) return;
  auto* e = static_cast<LayerSequenceElement*>(element);
  CSequenceInstance* si = SequenceManager::GetInstance(e->instanceId);
  if (si == nullptr) return;
  // Script changes since the last update show now, without moving the head.
  if (si->elementChanged != 0) SequenceManager::UpdateInstance(e, true);
  // Looked up after the possible update above, so both the sequence and the root node reflect the
  // state that will be drawn.
  CSequence* s = SequenceManager::GetSequence(si->sequenceId);
  if (si->rootNode == nullptr || s == nullptr) return;
  DrawContext ctx{&rect, layer, e, si, {}};
  SequenceMatrix_Identity(ctx.local);
  // An element with default placement keeps an exact identity, which lets its graphics take the
  // batched path.
  if (e->x != 0 || e->y != 0 || e->angle != 0 || e->xScale != 1 || e->yScale != 1) {
    Matrix4 scale, rotation, placed;
    Matrix_Identity(&scale);
    scale.m[0] = e->xScale;
    scale.m[5] = e->yScale;
    Matrix_BuildRotationZ(&rotation, e->angle);
    Matrix_Multiply(&placed, &scale, &rotation);
    // The position is written in after the product, so neither scale nor rotation moves it: x =
    // 100 with a scale of 2 stays 100.
    placed.m[12] = e->x;
    placed.m[13] = e->y;
    std::copy(placed.m, placed.m + 16, ctx.local);
  }
  // The top sequence is the first entry, so the paths built during the walk begin with it.
  StackEntry top(s);
  DrawInstance(ctx, si->rootNode, si->headPosition, si->previousHeadPosition, si->headDirection, s, false);
}
