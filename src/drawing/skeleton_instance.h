// CSkeletonInstance: the live skeleton of one skeletal sprite as one user
// (a game instance, a built-in, the renderer) poses it. A frame number (the
// instance's image index) becomes a pose here: moving between frames advances
// the animation state by the time between them, wrapping forward past the end
// and backward past the start, and rewinds when the frame goes back.
//
// Bounds A hold the bounding polygons in skeleton space; bounds B the same
// rotated by the angle of the last update, which every collision test reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drawing/skeleton_sprite_data.h"

class CInstance;
class CSprite;

class CSkeletonInstance {
 public:
  explicit CSkeletonInstance(const CSkeletonSpriteData* data);
  ~CSkeletonInstance();
  CSkeletonInstance(const CSkeletonInstance&) = delete;
  CSkeletonInstance& operator=(const CSkeletonInstance&) = delete;

  // Poses for frame f at the given scale and angle; sprite gives the frame
  // rate (the game speed when null). True when the pose was recomputed.
  bool Update(float frame, float xscale, float yscale, float angle, const CSprite* sprite) {
    return Update(frame, xscale, yscale, angle, nullptr, sprite);
  }
  // As above; with an instance (its sprite when sprite is null) the instance's
  // "Animation Update" event (7, 58) runs after the pose, even when nothing
  // was recomputed, and before the world transform.
  bool Update(float frame, float xscale, float yscale, float angle, CInstance* instance, const CSprite* sprite);
  // Poses for the instance's image index plus its pending frame step (which
  // is taken), scale and angle, with the instance current meanwhile.
  bool UpdateFromInstance(CInstance* instance);
  void UpdateBounds();
  // Makes this (fresh, on the same data) a copy of source: its track
  // animations, skin, shown attachments, mixes, collision drawing and pose.
  void CopyFrom(const CSkeletonInstance& source);
  bool DrawCollision() const { return m_drawCollision; }
  void SetDrawCollision(bool on) { m_drawCollision = on; }

  // Track 0 (null name: the first animation). False when the animation
  // started without a mix (from its start) or was not found.
  bool SetAnimation(const char* name, bool loop);
  bool SetAnimationOnTrack(const char* name, int track, bool loop);
  void SetMix(const std::string& from, const std::string& to, float seconds);
  void ClearTrack(int track, bool useEmpty, float mix);
  std::string GetTrackAnimationName(int track) const;
  bool IsTrackFinished(int track) const;
  bool IsTrackLooping(int track) const;
  float GetTrackDurationFrames(const CSprite* sprite, int track) const;
  float GetTrackFrame(int track) const;
  void SetTrackFrame(int track, float frame);
  float GetAnimationDuration(const std::string& name) const;
  int GetAnimationFrames(const std::string& name) const;

  bool GetBoundsBox(float& left, float& top, float& right, float& bottom);
  int GetBoundsCount();
  bool GetBoundsPolygon(int index, std::string& name, std::vector<float>& points);

  // Collision against bounds B, positions relative to the skeleton at (x, y).
  bool CollidePoint(float x, float y, float px, float py) const;
  bool CollideLine(float x, float y, float x1, float y1, float x2, float y2) const;
  bool CollideRect(float x, float y, float x1, float y1, float x2, float y2) const;
  bool CollideEllipse(float x, float y, float x1, float y1, float x2, float y2) const;
  bool CollideSkeleton(float x, float y, const CSkeletonInstance& other, float ox, float oy) const;

  skel::Skeleton* Skeleton() { return m_skeleton.get(); }
  skel::AnimationState* State() { return m_state.get(); }
  const skel::SkeletonBounds& BoundsA() const { return m_boundsA; }
  const skel::SkeletonBounds& BoundsB() const { return m_boundsB; }
  float Time() const { return m_time; }
  void SetDirty() { m_dirty = true; }
  // The sprite data this instance was made from (never changes).
  const CSkeletonSpriteData* SpriteData() const { return m_spriteData; }
  // The frame count of the sprite changed: the frame reached scales with it.
  void ScaleTime(float factor) { m_time *= factor; }

  // Deletes the instance, or, while an update, draw or test is using it (a
  // script event may drop it from its owner), once that use ends.
  static void Release(CSkeletonInstance* instance);
  // Marks a use; the last one to end performs a release that came meanwhile.
  class BusyScope {
   public:
    explicit BusyScope(CSkeletonInstance* instance);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    CSkeletonInstance* m_instance;
  };

  // Frames per second for a sprite: its own speed when counted per second,
  // else (and with no sprite) the game speed.
  static float FrameRate(const CSprite* sprite);

 private:
  const CSkeletonSpriteData* m_spriteData;
  std::unique_ptr<skel::Skeleton> m_skeleton;
  std::unique_ptr<skel::AnimationStateData> m_mixes;
  std::unique_ptr<skel::AnimationState> m_state;
  skel::SkeletonBounds m_boundsA, m_boundsB;
  const skel::Animation* m_current = nullptr;  // last started on track 0
  float m_time = 0;          // frame reached, wrapped into the animation's length
  int m_lastDirection = 0;   // -1, 0, 1
  bool m_dirty = true;
  float m_angle = 0;
  float m_lastEventFrame = -1;  // frame of the last recompute while an instance was current
  bool m_drawCollision = false;
  int m_busy = 0;               // uses in progress (BusyScope)
  bool m_releasePending = false;

  void Pose(float frame, float xscale, float yscale, float angle, const CSprite* sprite);
  bool StartOnTrack(const skel::Animation* a, int track, bool loop);
};

// The instance whose skeleton is being drawn, collided or posed (null when
// none); its users set it around that work and restore the previous value.
CInstance* Skeleton_CurrentInstance();
void Skeleton_SetCurrentInstance(CInstance* instance);

// Runs an instance's event (type, number); installed by the tests, else the
// objects subsystem's dispatch.
using SkeletonEventRunner = void (*)(CInstance* instance, int type, int number);
void Skeleton_SetEventRunner(SkeletonEventRunner runner);

// Wraps v into [0, length) (v itself when length <= 0).
float Skeleton_WrapFrame(float v, float length);
