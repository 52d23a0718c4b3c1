// CSkeletonInstance: frame-driven posing, tracks, bounds and collision tests.
#include "drawing/skeleton_instance.h"

#include <cmath>

#include "base/console.h"
#include "core/runner_state.h"
#include "core/builtin_variables.h"
#include "core/instance.h"
#include "corelib/ds_map.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/event_dispatch.h"

namespace {
// Frames closer than this count as the same frame.
constexpr float kFrameEpsilon = 0.00001f;
constexpr float kDegToRad = 3.14159265358979323846f / 180.0f;

float GameSpeed() { return static_cast<float>(FrameRateTimer::GetFramesPerSecond()); }

// Rewinding an entry that mixes from others rewinds those first.
void RewindMixingFrom(skel::TrackEntry* entry, float dt) {
  // Callers pass a negative dt. The deepest source is rewound first, its time stops at 0, and
  // mixTime still grows by the size of dt, so a fade goes on towards its end even while frames run
  // backward.
  skel::TrackEntry* from = entry->mixingFrom;
  if (!from) return;
  RewindMixingFrom(from, dt);
  from->trackTime += dt * from->timeScale;
  if (from->trackTime < 0) from->trackTime = 0;
  entry->mixTime += std::fabs(dt);
}
}  // namespace

namespace {
CInstance* g_currentInstance = nullptr;
// This frame's events were delivered already (the instance is drawn twice).
bool g_eventsSuppressed = false;

// The instance is passed twice, as both instance arguments of the event call. Stays in use until
// Skeleton_SetEventRunner installs another runner.
void PerformThroughObjects(CInstance* instance, int type, int number) {
  Event_Perform(instance, instance, type, number);
}
SkeletonEventRunner g_runEvent = PerformThroughObjects;

constexpr int kEventOther = 7;
constexpr int kAnimationUpdate = 58;
constexpr int kAnimationEvent = 59;

// Keyed events of the animations reach the current instance as event (7, 59)
// with a ds_map in event_data; the other notices are not delivered.
void EventListener(skel::AnimationState&, skel::EventType type, skel::TrackEntry* entry, const skel::Event* event) {
  if (type != skel::EventType::Event || !event || !event->data) return;
  CInstance* instance = g_currentInstance;
  // Without a current instance there is nobody to run the event for. Pose sets the suppression
  // flag when it repeats a frame whose events have already run.
  if (!instance || g_eventsSuppressed) return;
  // The string keyed in the animation wins; an empty one falls back to the string set on the
  // event's own data.
  const std::string& text = event->stringValue.empty() ? event->data->stringValue : event->stringValue;
  const DsMapTriple triples[] = {
      {"name", 0, event->data->name.c_str()},
      {"track", double(entry ? entry->trackIndex : 0), nullptr},
      {"integer", double(event->intValue), nullptr},
      {"float", double(event->floatValue), nullptr},
      {"string", 0, text.c_str()},
  };
  // The count must match the entries of triples above.
  const int32_t map = DsMap_CreateWith(5, triples);
  // The script that runs below may pose another skeleton and so come back into this listener.
  // Saving the previous map lets the outer event find its own event_data again afterwards. The map
  // lives only for the length of the event.
  const int32_t previous = g_AsyncCurrentMaps.eventDataMap;
  g_AsyncCurrentMaps.eventDataMap = map;
  g_runEvent(instance, kEventOther, kAnimationEvent);
  DestroyDsMap(map, true);
  g_AsyncCurrentMaps.eventDataMap = previous;
}
}  // namespace

void Skeleton_SetEventRunner(SkeletonEventRunner runner) { g_runEvent = runner ? runner : PerformThroughObjects; }

CInstance* Skeleton_CurrentInstance() { return g_currentInstance; }
void Skeleton_SetCurrentInstance(CInstance* instance) { g_currentInstance = instance; }

// While a BusyScope is open the delete is only noted, and the last scope to close carries it out.
// Callers must treat the pointer as gone either way.
void CSkeletonInstance::Release(CSkeletonInstance* instance) {
  if (!instance) return;
  if (instance->m_busy > 0) {
    instance->m_releasePending = true;
    return;
  }
  delete instance;
}

CSkeletonInstance::BusyScope::BusyScope(CSkeletonInstance* instance) : m_instance(instance) {
  if (m_instance) m_instance->m_busy++;
}

CSkeletonInstance::BusyScope::~BusyScope() {
  if (!m_instance) return;
  // This may delete the skeleton, so code that still needs it after an inner scope closes must
  // hold a scope of its own, as Skeleton_DrawSprite does around Update and the drawing.
  if (--m_instance->m_busy == 0 && m_instance->m_releasePending) delete m_instance;
}

float Skeleton_WrapFrame(float v, float length) {
  if (length <= 0) return v;
  if (v >= 0 && v < length) return v;
  // The inner fmod keeps the sign of v, so length is added before the second one. With length 10,
  // 23 gives 3 and -1 gives 9; a tiny negative v whose sum rounds up to 10 gives 0.
  float r = std::fmod(std::fmod(v, length) + length, length);
  return r >= length ? 0 : r;
}

float CSkeletonInstance::FrameRate(const CSprite* sprite) {
  if (sprite && sprite->m_playbackSpeedType == 0) return sprite->m_playbackSpeed;
  return GameSpeed();
}

CSkeletonInstance::CSkeletonInstance(const CSkeletonSpriteData* data) : m_spriteData(data) {
  // Without usable data the skeleton, mixes and state all stay null. The public methods test for
  // that and do nothing or return an empty result.
  if (!data || !data->Data()) return;
  const skel::SkeletonData& d = *data->Data();
  m_skeleton = std::make_unique<skel::Skeleton>(d);
  m_mixes = std::make_unique<skel::AnimationStateData>(d);
  m_state = std::make_unique<skel::AnimationState>(*m_mixes);
  m_state->rendererObject = this;
  m_state->listener = EventListener;
  // A null name picks the first animation for track 0, so a new skeleton has something to pose
  // before anybody chooses an animation.
  if (!d.animations.empty()) SetAnimation(nullptr, true);
  if (d.defaultSkin) m_skeleton->SetSkin(d.defaultSkin);
  m_skeleton->SetSlotsToSetupPose();
}

CSkeletonInstance::~CSkeletonInstance() {
  // The state goes first: its entries point at the mix data and animations.
  m_state.reset();
  m_mixes.reset();
}

bool CSkeletonInstance::Update(float f, float sx, float sy, float angle, CInstance* instance,
                               const CSprite* sprite) {
  if (!m_skeleton) return false;
  // A script event below may drop this skeleton from its owner.
  BusyScope busy(this);
  // m_time is stored wrapped while f comes in as given. With 30 frames, f = 35 is stored as 5, so
  // passing 35 again counts as moved and poses once more.
  bool moved = std::fabs(m_time - f) > kFrameEpsilon;
  bool recomputed = false;
  // Scale is compared with what the last Pose left on the skeleton. The angle is not kept there,
  // so m_angle remembers it.
  if (!m_dirty && !moved && sx == m_skeleton->scaleX && sy == m_skeleton->scaleY && angle == m_angle) {
    // Nothing changed and there is no event to run, so the pose and the bounds of the last update
    // still hold. With an instance the work goes on below, because its event may move bones.
    if (!instance) return false;
  } else {
    // The sprite matters only for its frame rate, which turns frames into seconds in Pose.
    if (!sprite && instance) sprite = Sprite_Get(instance->sprite_index);
    Pose(f, sx, sy, angle, sprite);
    recomputed = true;
  }
  // The event sits between the pose and UpdateBounds, so that bone changes made by the script go
  // into the world transform, the bounds and the drawing that follows. Run before Pose, they could
  // be overwritten by the animation.
  if (instance && instance->kind == kObjKindInstance) g_runEvent(instance, kEventOther, kAnimationUpdate);
  UpdateBounds();
  return recomputed;
}

void CSkeletonInstance::Pose(float f, float sx, float sy, float angle, const CSprite* sprite) {
  bool moved = std::fabs(m_time - f) > kFrameEpsilon;
  float rate = FrameRate(sprite);
  skel::TrackEntry* t0 = m_state->GetCurrent(0);
  // The length of track 0 in frames: 2 seconds at 30 frames per second make 60. It is 0 when the
  // track is empty.
  float length = t0 && t0->animation ? t0->animation->duration * rate : 0;
  if (g_currentInstance) {
    // The same frame posed again for the current instance, for example with another scale, must
    // not repeat its keyed events. A dirty skeleton counts as new and delivers them.
    if (!m_dirty && m_lastEventFrame == f) {
      g_eventsSuppressed = true;
    } else {
      m_lastEventFrame = f;
      g_eventsSuppressed = false;
    }
  }
  // With no length on track 0 a frame number has no place in the animation. The state is moved on
  // by a fixed second instead, and m_time is left as it was.
  if (m_dirty && length == 0) {
    m_state->Update(1.0f);
  } else if (moved && m_time != f) {
    int direction = 0;
    // Only a step shorter than half the animation tells a direction. With 60 frames, 10 to 12
    // gives 1, while 58 to 2 is a jump of 56 and gives 0.
    if (length * 0.5f > std::fabs(f - m_time)) direction = f > m_time ? 1 : (f < m_time ? -1 : 0);
    float target = f, start = m_time;
    // With 60 frames at 30 per second, going from 58 to 2 after a forward step makes the target
    // 62, so dt is 4/30 of a second and not a rewind of 56 frames.
    if (m_lastDirection > 0 && m_time > f) target = f + length;   // wrapped past the end going forward
    // The mirror case: from 2 to 58 after a backward step, the start becomes 62 and dt is -4/30.
    if (m_lastDirection < 0 && f > m_time) start = m_time + length;  // wrapped past the start going back
    float dt = rate > 0 ? (target - start) / rate : 0;
    // Negative time is taken off the entries by hand, on every track and not just track 0, and the
    // state's own Update then gets 0.
    if (dt < 0) {
      for (skel::TrackEntry* e : m_state->tracks) {
        if (!e) continue;
        e->trackTime += dt;
        RewindMixingFrom(e, dt);
        if (e->trackTime < 0) {
          float duration = e->animation ? e->animation->duration : 0;
          // A looping entry comes in again from its end: with a duration of 2 seconds, -0.5
          // becomes 1.5. An entry that does not loop stops at its start.
          e->trackTime = e->loop && duration > 0 ? duration - std::fmod(-e->trackTime, duration) : 0;
        }
      }
      dt = 0;
    }
    m_state->Update(dt);
    m_time = Skeleton_WrapFrame(f, length);
    // A wrapping step itself stores 0 here, as it is longer than half the animation. The next
    // short step sets the direction again.
    m_lastDirection = direction;
  } else if (m_dirty && m_time == f) {
    // The frame is the same but the tracks were changed, for example by SetTrackFrame. Updating by
    // 0 lets the state take that in without moving time.
    m_state->Update(0);
  }
  m_state->Apply(*m_skeleton);
  // The pose is kept at the origin and unrotated. Drawing and collision tests add the position
  // themselves, and the angle is only stored for UpdateBounds.
  m_skeleton->x = 0;
  m_skeleton->y = 0;
  m_skeleton->scaleX = sx;
  m_skeleton->scaleY = sy;
  m_dirty = false;
  m_angle = angle;
}

bool CSkeletonInstance::UpdateFromInstance(CInstance* instance) {
  if (!instance) return false;
  const float frame = instance->image_index + instance->pendingFrameStep;
  // The step is taken before the update so that it counts once: an event script or a later draw
  // finds 0. image_index itself is not changed here.
  instance->pendingFrameStep = 0;
  CInstance* previous = g_currentInstance;
  // Keyed events reach only the current instance, so it has to be set before the pose. The old
  // value is put back because this may run inside another instance's update.
  g_currentInstance = instance;
  const bool changed = Update(frame, instance->image_xscale, instance->image_yscale, instance->image_angle, nullptr,
                              Sprite_Get(instance->sprite_index));
  g_currentInstance = previous;
  return changed;
}

void CSkeletonInstance::CopyFrom(const CSkeletonInstance& source) {
  if (!m_skeleton || !source.m_skeleton || !source.m_state) return;
  const skel::SkeletonData& d = *m_skeleton->data;
  // Track animations, restarted looping.
  for (size_t t = 0; t < source.m_state->tracks.size(); t++) {
    const skel::TrackEntry* e = source.m_state->tracks[t];
    if (!e || !e->animation) continue;
    const skel::Animation* a = d.FindAnimation(e->animation->name);
    // The constructor already started the first animation on track 0, and this replaces it. The
    // source's mixes are copied further down, so they play no part in these starts.
    if (a) StartOnTrack(a, static_cast<int>(t), true);
  }
  // Skin by name (the default skin for an unnamed one).
  if (const skel::Skin* skin = source.m_skeleton->skin) {
    std::string name = skin->name.empty() && d.defaultSkin ? d.defaultSkin->name : skin->name;
    if (!m_skeleton->skin || m_skeleton->skin->name != name) {
      m_skeleton->SetSkinByName(name);
      // Resetting the slots discards what they show, so the skin must be settled before the
      // source's attachments are copied below.
      m_skeleton->SetSlotsToSetupPose();
    }
  }
  // The attachments the source's slots show.
  for (size_t i = 0; i < source.m_skeleton->slots.size() && i < m_skeleton->slots.size(); i++) {
    const skel::Attachment* shown = source.m_skeleton->slots[i]->attachment;
    // Slots that are empty in the source are left as they are here; Skeleton_DrawInstanceCopy
    // clears them later, after its own animation change.
    if (!shown) continue;
    const std::string name = shown->name;
    // Slots are paired by index, which holds only because both skeletons come from the same data.
    m_skeleton->SetAttachment(m_skeleton->slots[i]->data->name, &name);
  }
  for (const auto& [pair, duration] : source.m_mixes->mixes) {
    if (pair.first && pair.second) m_mixes->SetMixByName(pair.first->name, pair.second->name, duration);
  }
  m_drawCollision = source.m_drawCollision;
  const skel::Bone* root = source.m_skeleton->bones.empty() ? nullptr : source.m_skeleton->bones[0].get();
  // Poses at the frame the source had reached, with frames counted at the game speed and no
  // instance, so no update event runs.
  Update(source.m_time, root ? root->scaleX : 1, root ? root->scaleY : 1, source.m_angle, nullptr, nullptr);
  // Without a remembered direction the first step of the copy is not mistaken for a wrap.
  m_lastDirection = 0;
  m_dirty = false;
}

void CSkeletonInstance::UpdateBounds() {
  if (!m_skeleton) return;
  // The bounds are built from the bones' world transforms, so these must be brought up to date
  // first.
  m_skeleton->UpdateWorldTransform();
  m_boundsA.Update(*m_skeleton, true);
  // B has to be filled afresh before each rotation. The loop below turns its points in place, and
  // without this the angle would add up from call to call.
  m_boundsB.Update(*m_skeleton, true);
  // The angle is negated because y grows downward on screen. At 90 degrees the point (1, 0) goes
  // to (0, -1), which is up.
  float theta = -m_angle * kDegToRad, c = std::cos(theta), s = std::sin(theta);
  bool any = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (auto& poly : m_boundsB.polygons) {
    for (size_t i = 0; i + 1 < poly.size(); i += 2) {
      float x = poly[i], y = poly[i + 1];
      poly[i] = x * c - y * s;
      poly[i + 1] = x * s + y * c;
      // The first point starts the box. Starting from zeros would pull the origin into a box that
      // lies away from it.
      if (!any) {
        x0 = x1 = poly[i];
        y0 = y1 = poly[i + 1];
        any = true;
      }
      x0 = std::fmin(x0, poly[i]);
      x1 = std::fmax(x1, poly[i]);
      y0 = std::fmin(y0, poly[i + 1]);
      y1 = std::fmax(y1, poly[i + 1]);
    }
  }
  // With no polygons, B keeps the box that its own Update gave it.
  if (any) {
    m_boundsB.minX = x0;
    m_boundsB.minY = y0;
    m_boundsB.maxX = x1;
    m_boundsB.maxY = y1;
  }
}

bool CSkeletonInstance::StartOnTrack(const skel::Animation* a, int track, bool loop) {
  skel::TrackEntry* cur = m_state->GetCurrent(track);
  // With no mix time between the two animations the track is emptied at once first, so that the
  // new animation does not start on top of the old one.
  if (cur && cur->animation && m_mixes->GetMix(cur->animation, a) == 0) m_state->SetEmptyAnimation(track, 0);
  skel::TrackEntry* e = m_state->SetAnimation(track, a, loop);
  if (!e) return false;
  // The frame number drives m_time through track 0 alone, so starting another track leaves the
  // frame reached as it is and does not mark the pose dirty.
  if (track != 0) return false;
  m_current = a;
  // A hard cut restarts the frame count, and the dirty flag forces a pose even when the next frame
  // is also 0. With a mix m_time is kept, and the next update counts on from the frame reached.
  if (e->mixDuration == 0) {
    m_time = 0;
    m_dirty = true;
    return false;
  }
  return true;
}

bool CSkeletonInstance::SetAnimation(const char* name, bool loop) { return SetAnimationOnTrack(name, 0, loop); }

bool CSkeletonInstance::SetAnimationOnTrack(const char* name, int track, bool loop) {
  if (!m_skeleton) return false;
  const skel::SkeletonData& d = *m_skeleton->data;
  const skel::Animation* a = nullptr;
  if (name) a = d.FindAnimation(name);
  else if (track == 0 && !d.animations.empty()) a = d.animations[0].get();
  if (!a) return false;
  return StartOnTrack(a, track, loop);
}

void CSkeletonInstance::SetMix(const std::string& from, const std::string& to, float seconds) {
  if (m_mixes) m_mixes->SetMixByName(from, to, seconds);
}

void CSkeletonInstance::ClearTrack(int track, bool useEmpty, float mix) {
  if (!m_state || track < 0 || track >= static_cast<int>(m_state->tracks.size())) return;
  if (useEmpty) m_state->SetEmptyAnimation(track, mix);
  else m_state->ClearTrack(track);
}

std::string CSkeletonInstance::GetTrackAnimationName(int track) const {
  skel::TrackEntry* e = m_state ? m_state->GetCurrent(track) : nullptr;
  return e && e->animation ? e->animation->name : std::string();
}

bool CSkeletonInstance::IsTrackFinished(int track) const {
  skel::TrackEntry* e = m_state ? m_state->GetCurrent(track) : nullptr;
  // A looping animation does not finish, however long it has played.
  return e && e->animation && !e->loop && e->trackTime >= e->animation->duration;
}

bool CSkeletonInstance::IsTrackLooping(int track) const {
  skel::TrackEntry* e = m_state ? m_state->GetCurrent(track) : nullptr;
  return e && e->loop;
}

float CSkeletonInstance::GetTrackDurationFrames(const CSprite* sprite, int track) const {
  skel::TrackEntry* e = m_state ? m_state->GetCurrent(track) : nullptr;
  return e && e->animation ? e->animation->duration * FrameRate(sprite) : 0;
}

float CSkeletonInstance::GetTrackFrame(int track) const {
  skel::TrackEntry* e = m_state ? m_state->GetCurrent(track) : nullptr;
  float g = std::trunc(GameSpeed());
  if (!e || !e->animation || g <= 0) return 0;
  // Counts at the whole part of the game speed, not the sprite's own. At 60, a track time of 2.5
  // seconds in a 1 second animation is 150, wrapped to frame 30.
  return Skeleton_WrapFrame(g * e->trackTime, g * e->animation->duration);
}

void CSkeletonInstance::SetTrackFrame(int track, float frame) {
  skel::TrackEntry* e = m_state ? m_state->GetCurrent(track) : nullptr;
  float g = std::trunc(GameSpeed());
  if (!e || !e->animation || g <= 0) return;
  // The reverse of GetTrackFrame: at a speed of 60 with a 1 second animation, frame 75 wraps to 15
  // and becomes 0.25 seconds.
  e->trackTime = Skeleton_WrapFrame(frame, g * e->animation->duration) / g;
  // m_time stays put, so without the flag an update for the same frame would return early and the
  // new track time would not show.
  m_dirty = true;
}

float CSkeletonInstance::GetAnimationDuration(const std::string& name) const {
  const skel::Animation* a = m_skeleton ? m_skeleton->data->FindAnimation(name) : nullptr;
  if (!a) {
    g_pDebugConsole->Output("WARNING: Could not find animation \"%s\"\n", name.c_str());
    return 0;
  }
  return a->duration;
}

int CSkeletonInstance::GetAnimationFrames(const std::string& name) const {
  const skel::Animation* a = m_skeleton ? m_skeleton->data->FindAnimation(name) : nullptr;
  if (!a) {
    g_pDebugConsole->Output("WARNING: Could not find animation \"%s\"\n", name.c_str());
    return 0;
  }
  // Adding a half and cutting off rounds to the nearest frame: 0.33 seconds at 30 is 9.9 and gives
  // 10.
  double v = std::trunc(GameSpeed()) * a->duration + 0.5;
  // Converting a value outside the range of int is undefined, so infinite or huge lengths give 0.
  return std::isfinite(v) && std::fabs(v) < 2e9 ? static_cast<int>(v) : 0;
}

bool CSkeletonInstance::GetBoundsBox(float& left, float& top, float& right, float& bottom) {
  // Brought up to date on each query, so bones moved since the last update count. On false the
  // four outputs are left untouched.
  UpdateBounds();
  if (m_boundsB.polygons.empty()) return false;
  left = m_boundsB.minX;
  top = m_boundsB.minY;
  right = m_boundsB.maxX;
  bottom = m_boundsB.maxY;
  return true;
}

int CSkeletonInstance::GetBoundsCount() {
  UpdateBounds();
  return static_cast<int>(m_boundsB.polygons.size());
}

bool CSkeletonInstance::GetBoundsPolygon(int index, std::string& name, std::vector<float>& points) {
  UpdateBounds();
  if (index < 0 || index >= static_cast<int>(m_boundsB.polygons.size())) return false;
  // boxes and polygons run in parallel: the same index names the attachment and its points.
  name = m_boundsB.boxes[index]->name;
  points = m_boundsB.polygons[index];
  return true;
}

bool CSkeletonInstance::CollidePoint(float x, float y, float px, float py) const {
  // The bounds lie around the origin, so the point is moved instead. This and the other tests do
  // not refresh bounds B; the caller must have updated the skeleton before.
  return m_boundsB.ContainsPoint(px - x, py - y) != nullptr;
}

bool CSkeletonInstance::CollideLine(float x, float y, float x1, float y1, float x2, float y2) const {
  return m_boundsB.IntersectsSegment(x1 - x, y1 - y, x2 - x, y2 - y) != nullptr;
}

bool CSkeletonInstance::CollideRect(float x, float y, float x1, float y1, float x2, float y2) const {
  x1 -= x;
  x2 -= x;
  y1 -= y;
  y2 -= y;
  // The first line is a diagonal, the rest are the four sides. The diagonal can meet a polygon
  // that lies within the rectangle and touches no side.
  const float lines[5][4] = {{x1, y1, x2, y2}, {x1, y1, x2, y1}, {x2, y1, x2, y2}, {x2, y2, x1, y2}, {x1, y2, x1, y1}};
  for (const auto& l : lines)
    if (m_boundsB.IntersectsSegment(l[0], l[1], l[2], l[3])) return true;
  return false;
}

bool CSkeletonInstance::CollideEllipse(float x, float y, float x1, float y1, float x2, float y2) const {
  float cx = (x1 + x2) / 2 - x, cy = (y1 + y2) / 2 - y;
  float rx = (x2 - x1) / 2, ry = (y2 - y1) / 2;
  // Non-finite or empty shapes and boxes never hit (and never loop).
  float lo_i = std::fmax(m_boundsB.minX, x1 - x), hi_i = std::fmin(m_boundsB.maxX, x2 - x);
  float lo_j = std::fmax(m_boundsB.minY, y1 - y), hi_j = std::fmin(m_boundsB.maxY, y2 - y);
  if (!std::isfinite(rx) || !std::isfinite(ry) || rx == 0 || ry == 0 || !std::isfinite(lo_i) ||
      !std::isfinite(hi_i) || !std::isfinite(lo_j) || !std::isfinite(hi_j) || m_boundsB.polygons.empty())
    return false;
  // The ellipse is tested on whole-number points only, within the overlap of its box and the
  // bounds box, so the cost grows with the area of that overlap.
  long i0 = static_cast<long>(std::trunc(lo_i)), i1 = static_cast<long>(std::trunc(hi_i));
  long j0 = static_cast<long>(std::trunc(lo_j)), j1 = static_cast<long>(std::trunc(hi_j));
  bool rotated = std::fabs(m_angle) >= 0.0001f;
  float phi = m_angle * kDegToRad, c = std::cos(phi), s = std::sin(phi);
  for (long i = i0; i <= i1; ++i) {
    for (long j = j0; j <= j1; ++j) {
      float fi = static_cast<float>(i), fj = static_cast<float>(j);
      // Distances are measured in radii, so a point is inside when the squares add up to 1 or
      // less. With cx 10 and rx 5, a point at 13 level with the centre gives 0.6 and 0.36.
      float ex = (fi - cx) / rx, ey = (fj - cy) / ry;
      if (ex * ex + ey * ey > 1) continue;
      if (rotated) {
        // Turns the point by the opposite of the angle used in UpdateBounds, back into the space
        // of bounds A. The box there fits the unrotated shape, so it cheaply rejects points before
        // the polygon test.
        float ux = fi * c - fj * s, uy = fi * s + fj * c;
        if (!m_boundsA.AabbContainsPoint(ux, uy)) continue;
      }
      if (m_boundsB.ContainsPoint(fi, fj)) return true;
    }
  }
  return false;
}

bool CSkeletonInstance::CollideSkeleton(float x, float y, const CSkeletonInstance& other, float ox, float oy) const {
  // Moves the other skeleton's outline into this one's space. With this at x 100 and the other at
  // 130, its points shift by 30.
  float dx = ox - x, dy = oy - y;
  for (const auto& poly : other.m_boundsB.polygons) {
    size_t n = poly.size() / 2;
    for (size_t k = 0; k < n; ++k) {
      // The last point joins back to the first, so the closing edge is tested too.
      size_t m = (k + 1) % n;
      if (m_boundsB.IntersectsSegment(poly[k * 2] + dx, poly[k * 2 + 1] + dy, poly[m * 2] + dx, poly[m * 2 + 1] + dy))
        return true;
    }
  }
  return false;
}
