// The skeletal animation layer: reads skeleton JSON texts and texture atlas
// texts of the 4.0 series, holds the shared data (bones, slots, skins,
// attachments, events, animations), poses live skeletons from it, runs
// animation state (tracks, mixing, events), and offers bounding polygons and
// clipping for drawing and collision. Skeletal sprites in src/drawing are its
// only user; nothing here knows of the engine.
//
// Everything read is outside input: a reader that meets a bad index, length or
// value gives no result and an error text, never a partly built object.
// Constraints (IK, transform, path) are applied each pose in the order their
// data gives, interleaved with the updates of the bones they read and write.
//
// Coordinates: bones pose with y pointing down when the skeleton's yDown flag
// is set (the default), so angle 90 turns the bone's +x axis to screen -y.
// Main thread per object; separate objects may be used on separate threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace skel {

using LogSink = void (*)(const char* text);
void SetLogSink(LogSink sink);  // null: messages are dropped
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Color {
  float r = 1, g = 1, b = 1, a = 1;
  void Set(float nr, float ng, float nb, float na) { r = nr; g = ng; b = nb; a = na; }
  void Clamp();
};

// ---------------------------------------------------------------- atlas
struct AtlasPage {
  std::string name;
  int width = 0, height = 0;
  std::string format = "RGBA8888";
  std::string minFilter = "Nearest", magFilter = "Nearest";
  bool repeatU = false, repeatV = false;
  bool pma = false;          // colours premultiplied by alpha
  void* rendererObject = nullptr;  // the user's texture record; not owned
};

struct AtlasRegion {
  std::string name;
  int page = 0;               // index into Atlas::pages
  int x = 0, y = 0;           // position on the page
  int width = 0, height = 0;  // packed size before rotation (as the image stands)
  int offsetX = 0, offsetY = 0;  // stripped whitespace, left and bottom
  int originalWidth = 0, originalHeight = 0;
  int degrees = 0;            // 0 or 90 (packed turned clockwise)
  int index = -1;
  float u = 0, v = 0, u2 = 0, v2 = 0;  // page texture coordinates of the packed rectangle
  // Set for a region of a custom attachment's own one-page atlas: the page
  // whose renderer object textures it (the sprite's atlas does not).
  const AtlasPage* ownPage = nullptr;
  // Page texture coordinates of a point (nx, ny) of the original image, both
  // 0..1 from its top-left corner.
  void MapUV(float nx, float ny, float& outU, float& outV) const;
};

// Called once per page as it is read; may set the page's size and renderer
// object. Returning false fails the atlas.
using AtlasPageHook = bool (*)(AtlasPage& page, const std::string& path, void* user);
using AtlasPageDisposeHook = void (*)(AtlasPage& page, void* user);

struct Atlas {
  std::vector<AtlasPage> pages;
  std::vector<AtlasRegion> regions;
  AtlasPageDisposeHook disposeHook = nullptr;
  void* user = nullptr;
  ~Atlas();
  const AtlasRegion* FindRegion(const std::string& name) const;
};

// Reads an atlas text (both key styles). folder is prefixed to page file names
// for the hook. Null and an error text on bad input.
std::unique_ptr<Atlas> Atlas_Read(const char* text, size_t length, const std::string& folder,
                                  AtlasPageHook hook, void* user, std::string* error);

// ---------------------------------------------------------------- data
enum class TransformMode { Normal, OnlyTranslation, NoRotationOrReflection, NoScale, NoScaleOrReflection };
enum class BlendMode { Normal, Additive, Multiply, Screen };

struct BoneData {
  int index = 0;
  std::string name;
  int parent = -1;  // index of an earlier bone, or -1 for a root
  float length = 0, x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, shearX = 0, shearY = 0;
  TransformMode mode = TransformMode::Normal;
  bool skinRequired = false;  // active only while the skin lists it
};

struct SlotData {
  int index = 0;
  std::string name;
  int bone = 0;
  Color color;
  bool hasDark = false;
  Color dark{0, 0, 0, 1};
  std::string attachmentName;  // setup attachment; empty for none
  BlendMode blend = BlendMode::Normal;
};

struct EventData {
  std::string name;
  int intValue = 0;
  float floatValue = 0;
  std::string stringValue, audioPath;
  float volume = 1, balance = 0;
};

struct Event {
  const EventData* data = nullptr;
  float time = 0;
  int intValue = 0;
  float floatValue = 0;
  std::string stringValue;
  float volume = 1, balance = 0;
};

enum class ConstraintKind { Ik, Transform, Path };
enum class PositionMode { Fixed, Percent };
enum class SpacingMode { Length, Fixed, Percent, Proportional };
enum class RotateMode { Tangent, Chain, ChainScale };
struct ConstraintData {
  ConstraintKind kind = ConstraintKind::Ik;
  std::string name;
  int order = 0;
  bool skinRequired = false;
  std::vector<int> bones;
  int target = -1;  // bone (ik, transform) or slot (path)
  // IK.
  float mix = 1, softness = 0;
  int bendDirection = 1;
  bool compress = false, stretch = false, uniform = false;
  // Transform and path mixes (path uses rotate, x and y).
  float mixRotate = 1, mixX = 1, mixY = 1, mixScaleX = 1, mixScaleY = 1, mixShearY = 1;
  // Transform offsets; offsetRotation is also the path's rotation offset.
  float offsetRotation = 0, offsetX = 0, offsetY = 0, offsetScaleX = 0, offsetScaleY = 0, offsetShearY = 0;
  bool local = false, relative = false;
  // Path.
  PositionMode positionMode = PositionMode::Percent;
  SpacingMode spacingMode = SpacingMode::Length;
  RotateMode rotateMode = RotateMode::Tangent;
  float position = 0, spacing = 0;
};

enum class AttachmentType { Region, BoundingBox, Mesh, LinkedMesh, Path, Point, Clipping };

struct Attachment {
  AttachmentType type;
  std::string name;
  explicit Attachment(AttachmentType t) : type(t) {}
  virtual ~Attachment() = default;
};

struct Slot;
struct Skeleton;
struct Bone;

struct RegionAttachment : Attachment {
  RegionAttachment() : Attachment(AttachmentType::Region) {}
  std::string path;
  float x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, width = 32, height = 32;
  Color color;
  const AtlasRegion* region = nullptr;  // null when the loader had no atlas
  float offset[8] = {};  // local corners BL, UL, UR, BR (x, y pairs)
  float uvs[8] = {};
  void UpdateRegion();   // recomputes offset and uvs from the fields above
  void ComputeWorldVertices(const Bone& bone, float* out, int offset, int stride) const;
};

struct VertexAttachment : Attachment {
  using Attachment::Attachment;
  int id = 0;                 // unique per vertex attachment, for timeline keys
  std::vector<int> bones;     // weighted: per vertex a count then that many bone indices; empty: unweighted
  std::vector<float> vertices;  // unweighted: x, y per vertex; weighted: x, y, weight per bone entry
  int worldVerticesLength = 0;  // 2 × vertex count
  VertexAttachment* timelineAttachment = this;  // whose deform timelines apply
  // Writes (count / 2) points starting at value start, with the slot's deform.
  void ComputeWorldVertices(const Slot& slot, int start, int count, float* out, int offset, int stride) const;
};

struct MeshAttachment : VertexAttachment {
  MeshAttachment() : VertexAttachment(AttachmentType::Mesh) {}
  std::string path;
  Color color;
  const AtlasRegion* region = nullptr;
  std::vector<float> regionUVs, uvs;
  std::vector<uint16_t> triangles;
  int hullLength = 0;
  std::vector<int> edges;
  float width = 0, height = 0;
  MeshAttachment* parentMesh = nullptr;  // set for linked meshes (shares the parent's geometry)
  void UpdateRegion();
};

struct BoundingBoxAttachment : VertexAttachment {
  BoundingBoxAttachment() : VertexAttachment(AttachmentType::BoundingBox) {}
};
struct PathAttachment : VertexAttachment {
  PathAttachment() : VertexAttachment(AttachmentType::Path) {}
  std::vector<float> lengths;
  bool closed = false, constantSpeed = true;
};
struct ClippingAttachment : VertexAttachment {
  ClippingAttachment() : VertexAttachment(AttachmentType::Clipping) {}
  int endSlot = -1;  // slot index where clipping stops; -1 to the end
};
struct PointAttachment : Attachment {
  PointAttachment() : Attachment(AttachmentType::Point) {}
  float x = 0, y = 0, rotation = 0;
};

bool IsVertexAttachment(const Attachment* a);

struct Skin {
  std::string name;
  // (slot index, attachment name) → attachment; shared with copies of the skin.
  std::map<std::pair<int, std::string>, std::shared_ptr<Attachment>> attachments;
  std::vector<int> bones;
  std::vector<const ConstraintData*> constraints;
  explicit Skin(std::string n) : name(std::move(n)) {}
  void SetAttachment(int slot, const std::string& name, std::shared_ptr<Attachment> a);
  Attachment* GetAttachment(int slot, const std::string& name) const;
  void AddSkin(const Skin& other);   // bones, constraints and attachments (shared)
  void CopySkin(const Skin& other);  // same; here attachments are immutable, so sharing is a copy
};

// ------------------------------------------------------------ animation
enum class MixBlend { Setup, First, Replace, Add };
enum class MixDirection { In, Out };

class Timeline {
 public:
  enum class Kind { Rotate, Translate, TranslateX, TranslateY, Scale, ScaleX, ScaleY, Shear, ShearX, ShearY,
                    Rgba, Rgb, Alpha, Rgba2, Rgb2, Attachment, Deform, Event, DrawOrder,
                    IkConstraint, TransformConstraint, PathPosition, PathSpacing, PathMix };
  Timeline(Kind k, int frameCount, int entries);
  virtual ~Timeline() = default;
  Kind kind;
  int entries;                // values per frame, time included
  std::vector<float> frames;  // time, values... per frame
  std::vector<uint64_t> propertyIds;
  int FrameCount() const { return static_cast<int>(frames.size()) / entries; }
  float Duration() const { return frames.empty() ? 0 : frames[frames.size() - entries]; }
  virtual void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha,
                     MixBlend blend, MixDirection direction) const = 0;
};

// A timeline whose values between frames follow a curve: linear, stepped or
// a cubic bezier per value given as (time, value) control points.
class CurveTimeline : public Timeline {
 public:
  enum CurveType : uint8_t { kLinear = 0, kStepped = 1, kBezier = 2 };
  CurveTimeline(Kind k, int frameCount, int entries);
  std::vector<uint8_t> curveTypes;  // per frame: the curve to the next frame
  std::vector<float> bezier;        // per frame and value: cx1, cy1, cx2, cy2
  void SetStepped(int frame) { curveTypes[frame] = kStepped; }
  void SetBezier(int frame, int value, float cx1, float cy1, float cx2, float cy2);
  // Value number `value` (0-based) of the curve at time.
  float CurveValue(float time, int value) const;
};

// A bezier from (t0, v0) to (t1, v1) with controls (cx1, cy1), (cx2, cy2),
// evaluated at time t.
float Bezier_ValueAt(float t, float t0, float v0, float cx1, float cy1, float cx2, float cy2, float t1, float v1);

class BoneTimeline : public CurveTimeline {
 public:
  BoneTimeline(Kind k, int frameCount, int entries, int bone);
  int bone;
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

class SlotColorTimeline : public CurveTimeline {
 public:
  SlotColorTimeline(Kind k, int frameCount, int entries, int slot);
  int slot;
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

class AttachmentTimeline : public Timeline {
 public:
  AttachmentTimeline(int frameCount, int slot);
  int slot;
  std::vector<std::string> names;  // empty: no attachment
  std::vector<bool> hasName;
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

class DeformTimeline : public CurveTimeline {
 public:
  DeformTimeline(int frameCount, int slot, VertexAttachment* attachment);
  int slot;
  VertexAttachment* attachment;
  std::vector<std::vector<float>> vertices;  // per frame, worldVerticesLength values (absolute for unweighted)
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

class EventTimeline : public Timeline {
 public:
  explicit EventTimeline(int frameCount);
  std::vector<Event> events;
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

// Animates a constraint's values (index into SkeletonData::constraints).
// Ik frames: time, mix, softness, bend direction, compress, stretch (curves on
// the first two); transform: time and six mixes; path position and spacing:
// time and value; path mix: time, rotate, x, y.
class ConstraintTimeline : public CurveTimeline {
 public:
  ConstraintTimeline(Kind k, int frameCount, int entries, int constraint);
  int constraint;
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

class DrawOrderTimeline : public Timeline {
 public:
  explicit DrawOrderTimeline(int frameCount);
  std::vector<std::vector<int>> orders;  // per frame; empty: the setup order
  void Apply(Skeleton& sk, float lastTime, float time, std::vector<const Event*>* events, float alpha, MixBlend blend,
             MixDirection direction) const override;
};

struct Animation {
  std::string name;
  float duration = 0;
  std::vector<std::unique_ptr<Timeline>> timelines;
  std::vector<uint64_t> propertyIds;  // sorted, for HasTimeline
  bool HasTimeline(const std::vector<uint64_t>& ids) const;
  // Applies every timeline; with loop, times wrap into the duration.
  void Apply(Skeleton& sk, float lastTime, float time, bool loop, std::vector<const Event*>* events, float alpha,
             MixBlend blend, MixDirection direction) const;
};

struct SkeletonData {
  std::string name, hash, imagesPath, audioPath;
  float x = 0, y = 0, width = 0, height = 0, fps = 30;
  std::vector<BoneData> bones;
  std::vector<SlotData> slots;
  std::vector<std::unique_ptr<Skin>> skins;
  Skin* defaultSkin = nullptr;
  std::vector<std::unique_ptr<EventData>> events;
  std::vector<std::unique_ptr<Animation>> animations;
  std::vector<ConstraintData> constraints;

  int FindBone(const std::string& name) const;
  int FindSlot(const std::string& name) const;
  Skin* FindSkin(const std::string& name) const;
  const EventData* FindEvent(const std::string& name) const;
  Animation* FindAnimation(const std::string& name) const;
};

// Reads a skeleton JSON text. Regions are looked up in atlas (null: attachments
// get no region). scale multiplies lengths. Null and an error text on bad input.
std::unique_ptr<SkeletonData> SkeletonJson_Read(const char* text, size_t length, const Atlas* atlas,
                                                float scale, std::string* error);

// ------------------------------------------------------------- skeleton
struct Bone {
  const BoneData* data;
  Bone* parent = nullptr;
  float x, y, rotation, scaleX, scaleY, shearX, shearY;  // local pose
  // Applied pose: what the world transform was last computed from (a
  // constraint may pose a bone away from its local values).
  float ax = 0, ay = 0, arotation = 0, ascaleX = 1, ascaleY = 1, ashearX = 0, ashearY = 0;
  float a = 1, b = 0, c = 0, d = 1, worldX = 0, worldY = 0;  // world transform
  bool active = true;
  bool sorted = false;  // update order bookkeeping
  std::vector<Bone*> children;
  explicit Bone(const BoneData& d);
  void SetToSetupPose();
  void UpdateWorldTransform(const Skeleton& sk);  // from the local pose
  void UpdateWorldTransform(const Skeleton& sk, float x, float y, float rotation, float scaleX, float scaleY,
                            float shearX, float shearY);
  // Applied pose recomputed from the world transform (after a constraint
  // changed the world transform directly).
  void UpdateAppliedTransform(const Skeleton& sk);
  // The parent's world matrix, or the skeleton's own for a root.
  void ParentFrame(const Skeleton& sk, float& pa, float& pb, float& pc, float& pd, float& px, float& py) const;
  void WorldToLocal(float worldX, float worldY, float& localX, float& localY) const;
  void LocalToWorld(float localX, float localY, float& worldX, float& worldY) const;
  float WorldRotationX() const;
  float WorldRotationY() const;
  float WorldScaleX() const;
  float WorldScaleY() const;
};

struct Slot {
  const SlotData* data;
  Skeleton* skeleton;
  Bone* bone;
  Color color, dark;
  Attachment* attachment = nullptr;
  std::vector<float> deform;
  int attachmentState = 0;  // animation state bookkeeping
  Slot(const SlotData& d, Skeleton& sk, Bone& b);
  void SetAttachment(Attachment* a);
  void SetToSetupPose();
};

// A constraint's live values, which timelines animate.
struct Constraint {
  const ConstraintData* data;
  std::vector<Bone*> bones;
  Bone* target = nullptr;        // ik, transform
  Slot* targetSlot = nullptr;    // path
  bool active = false;
  float mix, softness;
  int bendDirection;
  bool compress, stretch;
  float mixRotate, mixX, mixY, mixScaleX, mixScaleY, mixShearY;
  float position, spacing;
  std::vector<float> spaces, positions, world, curves, lengths;  // path scratch
  explicit Constraint(const ConstraintData& d) : data(&d) { SetToSetupPose(); }
  void SetToSetupPose();
  void Update(const Skeleton& sk);

 private:
  void UpdateIk(const Skeleton& sk);
  void UpdateTransform(const Skeleton& sk);
  void UpdatePath(const Skeleton& sk);
  void ComputePathPositions(const PathAttachment& path, int spacesCount, bool tangents);
};

struct Skeleton {
  const SkeletonData* data;
  std::vector<std::unique_ptr<Bone>> bones;
  std::vector<std::unique_ptr<Constraint>> constraints;  // as SkeletonData::constraints
  // Bones and constraints in the order a pose updates them: a bone is null in
  // `constraint` and set in `bone`, and the other way round.
  struct Update {
    Bone* bone;
    Constraint* constraint;
  };
  std::vector<Update> updateCache;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> drawOrder;
  Skin* skin = nullptr;  // not owned: the data's or the user's
  // Keeps a user-made skin alive while it is applied; dropping it lets go.
  std::shared_ptr<void> skinHolder;
  // Attachments made from the user's own textures, each with the one-page
  // atlas its region lives in; found by exact name (skeleton_dress.h).
  struct CustomAttachment {
    std::shared_ptr<RegionAttachment> attachment;
    std::unique_ptr<Atlas> atlas;
  };
  std::vector<CustomAttachment> customAttachments;
  Color color;
  float x = 0, y = 0, scaleX = 1, scaleY = 1;
  bool yDown = true;

  explicit Skeleton(const SkeletonData& d);
  float EffectiveScaleY() const { return yDown ? -scaleY : scaleY; }
  void UpdateCache();  // bone and constraint activity from the skin, and the update order
  void UpdateWorldTransform();
  void SetToSetupPose();
  void SetBonesToSetupPose();
  void SetSlotsToSetupPose();
  Bone* FindBone(const std::string& name) const;
  Slot* FindSlot(const std::string& name) const;
  Constraint* FindConstraint(const std::string& name) const;
  void SetSkin(Skin* newSkin);
  bool SetSkinByName(const std::string& name);  // false: no such skin (nothing changes)
  Attachment* GetAttachment(int slot, const std::string& name) const;
  bool SetAttachment(const std::string& slot, const std::string* name);  // null name clears
  // Axis-aligned box of the drawn region and mesh vertices; false when none.
  bool GetBounds(float& x, float& y, float& w, float& h) const;
};

// ------------------------------------------------------- animation state
struct AnimationStateData {
  const SkeletonData* data;
  float defaultMix = 0;
  std::map<std::pair<const Animation*, const Animation*>, float> mixes;
  explicit AnimationStateData(const SkeletonData& d) : data(&d) {}
  void SetMix(const Animation* from, const Animation* to, float duration);
  bool SetMixByName(const std::string& from, const std::string& to, float duration);
  float GetMix(const Animation* from, const Animation* to) const;
};

struct TrackEntry {
  const Animation* animation = nullptr;
  TrackEntry* previous = nullptr;
  TrackEntry* next = nullptr;
  TrackEntry* mixingFrom = nullptr;
  TrackEntry* mixingTo = nullptr;
  int trackIndex = 0;
  bool loop = false, holdPrevious = false;
  float eventThreshold = 0, attachmentThreshold = 0, drawOrderThreshold = 0;
  float animationStart = 0, animationEnd = 0, animationLast = -1, nextAnimationLast = -1;
  float delay = 0, trackTime = 0, trackLast = -1, nextTrackLast = -1, trackEnd = 0;
  float timeScale = 1, alpha = 1, mixTime = 0, mixDuration = 0, interruptAlpha = 1, totalAlpha = 0;
  MixBlend mixBlend = MixBlend::Replace;
  std::vector<int> timelineMode;
  std::vector<TrackEntry*> timelineHoldMix;
  std::vector<float> timelinesRotation;
  void* rendererObject = nullptr;
  float AnimationTime() const;
  float TrackComplete() const;
};

enum class EventType { Start, Interrupt, End, Complete, Dispose, Event };
class AnimationState;
using AnimationStateListener = void (*)(AnimationState& state, EventType type, TrackEntry* entry, const Event* event);

class AnimationState {
 public:
  explicit AnimationState(AnimationStateData& data);
  ~AnimationState();
  AnimationState(const AnimationState&) = delete;
  AnimationState& operator=(const AnimationState&) = delete;

  AnimationStateData* data;
  std::vector<TrackEntry*> tracks;  // null for an empty track
  float timeScale = 1;
  AnimationStateListener listener = nullptr;
  void* rendererObject = nullptr;

  void Update(float delta);
  bool Apply(Skeleton& sk);
  TrackEntry* SetAnimation(int track, const Animation* animation, bool loop);
  TrackEntry* SetAnimationByName(int track, const std::string& name, bool loop);
  TrackEntry* AddAnimation(int track, const Animation* animation, bool loop, float delay);
  TrackEntry* SetEmptyAnimation(int track, float mixDuration);
  TrackEntry* AddEmptyAnimation(int track, float mixDuration, float delay);
  void ClearTrack(int track);
  void ClearTracks();
  TrackEntry* GetCurrent(int track) const;
  static const Animation* EmptyAnimation();

 private:
  struct Queued {
    EventType type;
    TrackEntry* entry;
    const Event* event;
  };
  std::vector<Queued> queue_;
  bool draining_ = false;
  bool animationsChanged_ = false;
  int unkeyedState_ = 0;
  std::vector<const Event*> events_;
  std::vector<uint64_t> propertyIds_;

  TrackEntry* ExpandToIndex(int index);
  TrackEntry* NewEntry(int track, const Animation* animation, bool loop, TrackEntry* last);
  void SetCurrent(int index, TrackEntry* current, bool interrupt);
  void DisposeNext(TrackEntry* entry);
  bool UpdateMixingFrom(TrackEntry* to, float delta);
  float ApplyMixingFrom(TrackEntry* to, Skeleton& sk, MixBlend blend);
  void ApplyAttachmentTimeline(const AttachmentTimeline& t, Skeleton& sk, float time, MixBlend blend, bool attachments);
  void ApplyRotateTimeline(const BoneTimeline& t, Skeleton& sk, float time, float alpha, MixBlend blend,
                           std::vector<float>& rotations, int i, bool firstFrame);
  void SetAttachmentFromTimeline(Skeleton& sk, Slot& slot, const std::string* name, bool attachments);
  void QueueEvents(TrackEntry* entry, float animationTime);
  void AnimationsChanged();
  void ComputeHold(TrackEntry* entry);
  bool AddPropertyIds(const std::vector<uint64_t>& ids);
  void Post(EventType type, TrackEntry* entry, const Event* event = nullptr);
  void Drain();
};

// --------------------------------------------------- bounds and clipping
struct SkeletonBounds {
  std::vector<const BoundingBoxAttachment*> boxes;
  std::vector<std::vector<float>> polygons;  // x, y pairs
  float minX = 0, minY = 0, maxX = 0, maxY = 0;
  void Update(const Skeleton& sk, bool updateAabb);
  bool AabbContainsPoint(float x, float y) const;
  bool AabbIntersectsSegment(float x1, float y1, float x2, float y2) const;
  // The first polygon containing the point / crossed by the segment, or null.
  const BoundingBoxAttachment* ContainsPoint(float x, float y) const;
  const BoundingBoxAttachment* IntersectsSegment(float x1, float y1, float x2, float y2) const;
};
bool Polygon_ContainsPoint(const std::vector<float>& polygon, float x, float y);
bool Polygon_IntersectsSegment(const std::vector<float>& polygon, float x1, float y1, float x2, float y2);

class SkeletonClipping {
 public:
  bool ClipStart(const Slot& slot, const ClippingAttachment* clip);  // false when already clipping
  void ClipEnd(const Slot& slot);  // ends when slot is the clip's end slot
  void ClipEnd();
  bool IsClipping() const { return clip_ != nullptr; }
  // Clips triangles (vertices and uvs as x, y pairs at the given stride) by
  // the clipping polygon. Results in clippedVertices/UVs/Triangles.
  void ClipTriangles(const float* vertices, int vertexValues, const uint16_t* triangles, int triangleCount,
                     const float* uvs, int stride);
  std::vector<float> clippedVertices, clippedUVs;
  std::vector<uint16_t> clippedTriangles;
  // Triangles of the clipping polygon (x, y × 3 each), for inspection.
  const std::vector<float>& ClipTriangleList() const { return clipTris_; }

 private:
  const ClippingAttachment* clip_ = nullptr;
  std::vector<float> clipTris_;
};

// Splits a simple polygon (x, y pairs) into triangles (x, y × 3 each,
// counter-clockwise in a y-up frame). Empty when it has under three points.
std::vector<float> Polygon_Triangulate(const std::vector<float>& polygon);

}  // namespace skel
