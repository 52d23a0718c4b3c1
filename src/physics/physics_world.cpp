// The physics world of a room (see physics_world.h).
#include "physics/physics_world.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/console.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "objects/event_dispatch.h"
#include "objects/instance_motion.h"
#include "objects/object_class.h"
#include "physics/physics_fixture.h"
#include "physics/physics_joint.h"
#include "physics/physics_object.h"
#include "physics/physics_particles.h"
#include "physics/physics_query.h"
#include "rooms/room.h"

namespace {

// Sub-event number of the "other" event that PathPass raises when an advance reports true.
constexpr int32_t kOtherEndOfPath = 8;
// Either flag alone is enough to keep an instance out of collision events.
constexpr uint32_t kNoCollisionFlags = kInstFlagDestroyed | kInstFlagDestroyDeferred;
// Gravity of a new library world before the room's own is set.
constexpr float kInitialGravityY = 10.0f;
constexpr float kRadiansToDegrees = 180.0f / kPhysicsPi;

// Reads back the instance pointer that BindFixture stored in the body's user data. A null body
// gives null.
CInstance* InstanceOf(const b2Body* body) {
  return body != nullptr ? reinterpret_cast<CInstance*>(const_cast<b2Body*>(body)->GetUserData().pointer) : nullptr;
}

// Used in error messages, so it must give printable text even for a null instance or an object
// without a name.
const char* ObjectName(const CInstance* instance) {
  const char* name = instance != nullptr ? Object_GetName(instance->object_index) : nullptr;
  return name != nullptr ? name : "<undefined>";
}

// image_angle through its setter, so the draw flag and the box follow.
void SetImageAngle(CInstance* instance, float degrees) {
  // WriteBack calls this for every body each frame. Leaving early on an equal angle spares resting
  // instances the setter.
  if (instance->image_angle == degrees) return;
  static int32_t slot = -1;
  const char* name = slot >= 0 ? Variable_BuiltIn_GetName(slot) : nullptr;
  // The slot is remembered between calls, but its name is checked each time. If the slot no longer
  // belongs to image_angle, it is looked up again, so a wrong setter is not called.
  if (name == nullptr || std::strcmp(name, "image_angle") != 0) slot = Variable_BuiltIn_Find("image_angle");
  const BuiltinVariable* entry = slot >= 0 ? Variable_BuiltIn_Entry(slot) : nullptr;
  // Without a usable setter the field is written directly, and the box has to be marked dirty by
  // hand.
  if (entry == nullptr || entry->setter == nullptr) {
    instance->image_angle = degrees;
    instance->instFlags |= kInstFlagBBoxDirty;
    return;
  }
  RValue value{};
  RValue_FromReal(&value, degrees);
  entry->setter(instance, 0, &value);
}

// Turns a vector by an angle in radians: (1, 0) turned by a quarter turn becomes (0, 1). A zero
// vector needs no sine or cosine and comes back unchanged, which is the case for bodies without an
// offset.
b2Vec2 Rotate(b2Vec2 v, float angle) {
  if (v.x == 0.0f && v.y == 0.0f) return v;
  const float c = std::cos(angle), s = std::sin(angle);
  return b2Vec2(v.x * c - v.y * s, v.x * s + v.y * c);
}

}  // namespace

// The info is stored in the fixture's user data by BindFixture. All pieces built from one bound
// fixture point to the same info.
PhysicsFixtureInfo* Physics_FixtureInfo(const b2Fixture* fixture) {
  return fixture != nullptr
             ? reinterpret_cast<PhysicsFixtureInfo*>(const_cast<b2Fixture*>(fixture)->GetUserData().pointer)
             : nullptr;
}

// A bound fixture may be split into several library fixtures. The first piece stands for all of
// them, so contacts of different pieces count as one pair. A fixture without info or head stands
// for itself, and null stays null.
b2Fixture* Physics_HeadFixture(b2Fixture* fixture) {
  PhysicsFixtureInfo* info = Physics_FixtureInfo(fixture);
  return info != nullptr && info->head != nullptr ? info->head : fixture;
}

// ===========================================================================
// Contact stack
// ===========================================================================

PhysicsContactStack::PhysicsContactStack() : records_(kPhysicsContactGrowth) {}

// Gathers the library's contacts into one record per pair of head fixtures, so a frame with many
// substeps and many pieces leads to one pair of collision events and not dozens.
void PhysicsContactStack::AddContact(b2Contact* contact) {
  b2Fixture* fa = contact->GetFixtureA();
  b2Fixture* fb = contact->GetFixtureB();
  b2WorldManifold world{};
  // The world manifold is taken now because it depends on where the bodies are at this moment, and
  // they move on in the next substep.
  contact->GetWorldManifold(&world);
  b2Fixture* ha = Physics_HeadFixture(fa);
  b2Fixture* hb = Physics_HeadFixture(fb);
  PhysicsContactRecord* record = nullptr;
  bool reversed = false;
  using Key = std::pair<const b2Fixture*, const b2Fixture*>;
  // The library may report a pair in either order. Putting the lower address first gives both
  // orders the same key.
  const Key key = ha < hb ? Key(ha, hb) : Key(hb, ha);
  auto found = index_.find(key);
  // Pop does not remove single entries from the index, so an entry can point past the live count.
  // Such an entry is stale and is treated as not found.
  if (found != index_.end() && found->second < count_) {
    // A record whose fixture went may name a new fixture at the same address.
    PhysicsContactRecord& r = records_[static_cast<size_t>(found->second)];
    if (r.fixtureA == ha && r.fixtureB == hb) record = &r;
    else if (r.fixtureA == hb && r.fixtureB == ha) record = &r, reversed = true;
  }
  // A record has a fixed number of manifold places. Further manifolds of the pair are dropped with
  // a warning, while the record and its events remain.
  if (record != nullptr && record->manifoldCount >= kPhysicsMaxManifolds) {
    g_pDebugConsole->Output("WARNING: Too many manifolds in collision\n");
    return;
  }
  if (record == nullptr) {
    // Growing the vector may move its storage, so the pointer to the new record is taken only
    // afterwards.
    if (count_ == Capacity()) records_.resize(records_.size() + kPhysicsContactGrowth);
    index_[key] = count_;
    record = &records_[static_cast<size_t>(count_++)];
    // Storage is reused from earlier frames, so the count and both fixtures have to be set again.
    // Old manifolds may stay, since nothing past the count is read.
    record->manifoldCount = 0;
    record->fixtureA = ha;
    record->fixtureB = hb;
  }
  // The old count is the free place and the count goes up by one. The limit check above keeps this
  // index inside both arrays.
  const int32_t m = record->manifoldCount++;
  record->manifolds[m] = *contact->GetManifold();
  PhysicsWorldManifold& wm = record->worldManifolds[m];
  // The stored normal points from the record's fixture A to its fixture B.
  wm.normal = reversed ? -world.normal : world.normal;
  // All points are copied, used or not. The manifold's own pointCount tells readers how many of
  // them are valid.
  for (int p = 0; p < b2_maxManifoldPoints; ++p) wm.points[p] = world.points[p];
}

// Takes the newest record first. The record stays in storage and the pointer stays usable until a
// later AddContact reuses the place or grows the vector.
PhysicsContactRecord* PhysicsContactStack::Pop() {
  if (count_ == 0) return nullptr;
  // Once the stack is empty every index entry is stale, so the next frame starts with a clean
  // table.
  if (--count_ == 0) index_.clear();
  return &records_[static_cast<size_t>(count_)];
}

// Both scans cover the whole storage: the record being dispatched has left the
// count but must forget too.
void PhysicsContactStack::ForgetFixture(b2Fixture* fixture) {
  // A cleared pointer marks the record as dead on that side. Dispatch checks for it before each of
  // the two events, so a fixture removed by a script is not touched again.
  for (PhysicsContactRecord& r : records_) {
    if (r.fixtureA == fixture) r.fixtureA = nullptr;
    if (r.fixtureB == fixture) r.fixtureB = nullptr;
  }
}

// Each fixture is asked for its body, so this must run while the body and its fixtures still
// exist. DestroyBody therefore calls it before the library's own destruction.
void PhysicsContactStack::ForgetBody(b2Body* body) {
  for (PhysicsContactRecord& r : records_) {
    if (r.fixtureA != nullptr && r.fixtureA->GetBody() == body) r.fixtureA = nullptr;
    if (r.fixtureB != nullptr && r.fixtureB->GetBody() == body) r.fixtureB = nullptr;
  }
}

// ===========================================================================
// Listener and filter
// ===========================================================================

// A solid contact adds a manifold each time it is solved; a sensor contact,
// which is never solved, adds one when it begins.
class CPhysicsWorld::Listener : public b2ContactListener {
 public:
  explicit Listener(CPhysicsWorld* world) : world_(world) {}
  void BeginContact(b2Contact* contact) override {
    // One sensor in the pair is enough to make the whole contact a sensor contact. Solid contacts
    // are left to PostSolve, otherwise their first touch would be counted twice.
    if (contact->GetFixtureA()->IsSensor() || contact->GetFixtureB()->IsSensor()) world_->AddContact(contact);
  }
  // Runs once per substep for a solved contact, so a pair that stays in touch over three substeps
  // adds three manifolds to its record.
  void PostSolve(b2Contact* contact, const b2ContactImpulse*) override { world_->AddContact(contact); }

 private:
  CPhysicsWorld* world_;
};

// The library's filter word is 16 bits wide; the 32 categories live in the
// fixtures' user data. The group index keeps the library's meaning.
class CPhysicsWorld::Filter : public b2ContactFilter {
 public:
  bool ShouldCollide(b2Fixture* a, b2Fixture* b) override {
    const b2Filter& fa = a->GetFilterData();
    const b2Filter& fb = b->GetFilterData();
    // Two fixtures in the same non-zero group skip the categories: a positive group always
    // collides and a negative one never does.
    if (fa.groupIndex == fb.groupIndex && fa.groupIndex != 0) return fa.groupIndex > 0;
    const PhysicsFixtureInfo* ia = Physics_FixtureInfo(a);
    const PhysicsFixtureInfo* ib = Physics_FixtureInfo(b);
    // A fixture without engine info has no 32-bit masks to compare, so the library's own rule
    // decides.
    if (ia == nullptr || ib == nullptr) return b2ContactFilter::ShouldCollide(a, b);
    // Both sides must accept each other. With category 1 and mask 2 against category 2 and mask 1
    // the pair collides; if either mask is 0 it does not.
    return (ia->maskBits & ib->categoryBits) != 0 && (ib->maskBits & ia->categoryBits) != 0;
  }
};

// ===========================================================================
// Life
// ===========================================================================

CPhysicsWorld::CPhysicsWorld(float scale_, int32_t updateSpeed_) : scale(scale_), updateSpeed(updateSpeed_) {
  world_ = std::make_unique<b2World>(b2Vec2(0.0f, kInitialGravityY));
  Init();
}

// Takes over the scale, speeds and gravity of the source but none of its bodies, joints or
// categories. The new world starts empty.
CPhysicsWorld::CPhysicsWorld(const CPhysicsWorld* source)
    : scale(source->scale), updateSpeed(source->updateSpeed), iterations(source->iterations) {
  world_ = std::make_unique<b2World>(source->world_->GetGravity());
  Init();
}

// Shared by both constructors, and needs world_ to exist already. The library receives raw
// pointers to the listener, filter and renderer, so this object must keep them alive for as long
// as the library world.
void CPhysicsWorld::Init() {
  paused = false;
  dispatching_ = nullptr;
  dispatchSelf_ = nullptr;
  // Script forces stay in the bodies over the substeps of a frame; the step
  // clears them once at its end.
  world_->SetAutoClearForces(false);
  listener_ = std::make_unique<Listener>(this);
  world_->SetContactListener(listener_.get());
  filter_ = std::make_unique<Filter>();
  world_->SetContactFilter(filter_.get());
  // Empties every slot, so a new world hands out its collision categories from the beginning.
  for (CollisionCategory& c : categories) c = CollisionCategory{};
  debugDraw_ = std::make_unique<CPhysicsDebugRender>(this);
  world_->SetDebugDraw(debugDraw_.get());
  particles_ = std::make_unique<CParticleSolver>();
}

// Takes things down in dependency order: instances let go of their bodies, then the joint records
// go, then the library world, and last the helpers it points to.
CPhysicsWorld::~CPhysicsWorld() {
  if (world_ != nullptr) {
    // Destroying bodies ends their contacts, which the library would report. With the listener
    // gone, no call comes back into a world that is being taken down.
    world_->SetContactListener(nullptr);
    for (b2Body* body = world_->GetBodyList(); body != nullptr;) {
      // The next body is read first, because dropping the object can remove the current one from
      // the list.
      b2Body* next = body->GetNext();
      CInstance* instance = InstanceOf(body);
      if (instance != nullptr && instance->physicsObject != nullptr && instance->physicsObject->body == body)
        Physics_DropObject(instance);
      body = next;
    }
    // Joint records point at library joints, which are freed together with the world, so the
    // records must go before it.
    PhysicsJointRegistry::DeleteWorldJoints(this);
    world_.reset();
  }
  listener_.reset();
  filter_.reset();
  debugDraw_.reset();
}

// Values that are not finite are refused before they reach the library, and the old gravity then
// stays.
bool CPhysicsWorld::SetGravity(float gx, float gy) {
  if (!Physics_Finite({gx, gy})) {
    Error_Raise("The physics world gravity must be finite numbers");
    return false;
  }
  world_->SetGravity(b2Vec2(gx, gy));
  // Sleeping bodies ignore a change of gravity until something wakes them. Zero gravity pulls
  // nothing, so sleepers may stay asleep. Any other value wakes the dynamic bodies.
  if (gx == 0.0f && gy == 0.0f) return true;
  for (b2Body* body = world_->GetBodyList(); body != nullptr; body = body->GetNext()) {
    if (body->GetType() == b2_dynamicBody) body->SetAwake(true);
  }
  return true;
}

// ===========================================================================
// Step
// ===========================================================================

namespace {

}  // namespace

// Moves instances along their paths and carries their bodies with them, so the substeps that
// follow see the new positions.
void CPhysicsWorld::PathPass() {
  CRoom* room = Room_CurrentRoom();
  PathAdvanceHook advance = Motion_GetPathAdvanceHook();
  if (room == nullptr || advance == nullptr) return;
  for (CInstance* i = room->firstActive; i != nullptr;) {
    // Taken before the path event runs, because the event's script may change the list around this
    // instance.
    CInstance* next = i->roomNext;
    if (i->pathTimeline != nullptr) {
      if (advance(i)) Event_Perform(i, i, kEventOther, kOtherEndOfPath);
      // Read after the event, which may have given the instance another physics object or taken it
      // away. Dynamic bodies are left to the simulation; only static and kinematic ones follow the
      // path.
      CPhysicsObject* object = i->physicsObject;
      if (object != nullptr && object->body != nullptr && object->body->GetType() != b2_dynamicBody &&
          Physics_InRange({i->x * scale, i->y * scale}))
        object->SetPosition(i->x * scale, i->y * scale);
    }
    i = next;
  }
}

// Runs before the substeps, so destroyed instances take no part in them and raise no new contacts.
void CPhysicsWorld::SweepDestroyed() {
  for (b2Body* body = world_->GetBodyList(); body != nullptr;) {
    b2Body* next = body->GetNext();
    CInstance* instance = InstanceOf(body);
    if (instance != nullptr && instance->physicsObject != nullptr) {
      // Surviving bodies have their position recorded before the simulation moves them, so
      // previous holds where each one stood at the start of this step.
      if ((instance->instFlags & kInstFlagDestroyed) != 0) Physics_DropObject(instance);
      else instance->physicsObject->previous = body->GetPosition();
    }
    body = next;
  }
}

// Copies the simulated positions and angles to the instances, from metres and radians to pixels
// and degrees.
void CPhysicsWorld::WriteBack() {
  for (b2Body* body = world_->GetBodyList(); body != nullptr; body = body->GetNext()) {
    CInstance* instance = InstanceOf(body);
    if (instance == nullptr || instance->physicsObject == nullptr) continue;
    const CPhysicsObject* object = instance->physicsObject;
    const float a = body->GetAngle();
    // For a body bound with offsetBody, its origin lies away from the instance's position. The
    // offset is turned by the current angle and added, which undoes the subtraction in
    // BindFixture.
    const b2Vec2 offset = Rotate(b2Vec2(object->offsetX, object->offsetY), a);
    const b2Vec2& p = body->GetPosition();
    // At a scale of 0.1, a body at 5 m with an offset of 3 pixels puts the instance at x = 53.
    instance->x = p.x / scale + offset.x;
    instance->y = p.y / scale + offset.y;
    // Body angles and image_angle run in opposite directions, hence the minus sign. BindFixture
    // negates the angle in the same way when it creates the body.
    SetImageAngle(instance, -a * kRadiansToDegrees);
    instance->instFlags |= kInstFlagBBoxDirty;
    instance->MarkMoved();
  }
}

// Runs the collision events only after all substeps and the write-back. Scripts then see final
// positions and may destroy bodies, which the library forbids while it is stepping.
void CPhysicsWorld::Dispatch() {
  // A record can die while it waits: an earlier event may have removed one of its fixtures or
  // destroyed one of its instances. Such a record is skipped before either side gets an event.
  auto live = [](const PhysicsContactRecord* r, CInstance** a, CInstance** b) {
    if (r->fixtureA == nullptr || r->fixtureB == nullptr) return false;
    *a = InstanceOf(r->fixtureA->GetBody());
    *b = InstanceOf(r->fixtureB->GetBody());
    return *a != nullptr && *b != nullptr && ((*a)->instFlags & kNoCollisionFlags) == 0 &&
           ((*b)->instFlags & kNoCollisionFlags) == 0;
  };
  while (PhysicsContactRecord* record = contacts_.Pop()) {
    CInstance* a = nullptr;
    CInstance* b = nullptr;
    if (!live(record, &a, &b)) continue;
    // Names the pair for the collision queries, which answer from this record during the two
    // events and report nothing outside them.
    dispatching_ = record;
    dispatchSelf_ = a;
    // Each side gets its own event, looked up by the object of the other. A's event runs with B as
    // other, then the roles change.
    Event_Perform(a, b, kEventCollision, b->object_index);
    // The first event may have removed a fixture or body of the pair (the
    // record forgot it) or destroyed the second instance: then the second
    // event does not run. An instance that destroyed itself is still the
    // other of its partner's event.
    if (record->fixtureA != nullptr && record->fixtureB != nullptr && (b->instFlags & kNoCollisionFlags) == 0) {
      dispatchSelf_ = b;
      Event_Perform(b, a, kEventCollision, a->object_index);
    }
    dispatching_ = nullptr;
    dispatchSelf_ = nullptr;
  }
}

// One frame of physics, in a fixed order: paths, removal of destroyed instances, substeps,
// write-back, events. The path pass comes before the pause check, so instances on paths keep
// moving while the simulation is paused.
void CPhysicsWorld::Step(int32_t framesPerSecond, bool anyInstanceOnPath) {
  if (framesPerSecond <= 0) return;
  if (anyInstanceOnPath) PathPass();
  if (paused) return;
  SweepDestroyed();
  if (updateSpeed > 0) {
    // The ratio is the number of substeps this frame is worth. At 60 updates and 30 frames per
    // second it is 2, giving two steps of 1/60 s. At 60 and 24 it is 2.5, giving two full steps
    // and a half one, together 1/24 s.
    float ratio = static_cast<float>(updateSpeed) / static_cast<float>(framesPerSecond);
    const float dt = 1.0f / static_cast<float>(updateSpeed);
    // The count is set by scripts, so it is kept in range here. The same number is used for the
    // velocity and the position iterations.
    const int32_t passes = std::clamp(iterations, 0, kPhysicsMaxIterations);
    int32_t steps = 0;
    while (ratio > 0.0f) {
      // Limits the work of a single frame when the update speed is far above the frame rate. The
      // time left over is dropped and not carried into the next frame.
      if (steps == kPhysicsMaxSubstepsPerFrame) {
        g_pDebugConsole->Output("Physics step cut at %d substeps in one frame (update speed %d, %d frames per second)\n",
                                kPhysicsMaxSubstepsPerFrame, updateSpeed, framesPerSecond);
        break;
      }
      // The last step covers only the remaining part, so the simulated time adds up to exactly one
      // frame.
      const float timeStep = ratio > 1.0f ? dt : ratio * dt;
      if (stepObserver != nullptr) stepObserver(timeStep, passes);
      world_->Step(timeStep, passes, passes);
      // Particles advance by the same time step right after the bodies, so they meet the bodies
      // where this substep left them.
      particles_->Step(world_.get(), timeStep);
      ratio -= 1.0f;
      ++steps;
    }
  }
  // Automatic clearing is switched off in Init so that a force acts in every substep. It has to be
  // removed here, or it would add up frame after frame.
  world_->ClearForces();
  WriteBack();
  Dispatch();
}

// ===========================================================================
// Collision queries
// ===========================================================================

namespace {

// The manifold and point of the n-th contact point, walking the manifolds.
bool FindPoint(const PhysicsContactRecord* r, int32_t n, int32_t* manifold, int32_t* point) {
  // A negative index is refused here, and one past the last point ends the loop without a match.
  if (n < 0) return false;
  int32_t total = 0;
  for (int32_t m = 0; m < r->manifoldCount; ++m) {
    const int32_t count = r->manifolds[m].pointCount;
    // Total counts the points of the manifolds already passed. With manifolds of 2 and 1 points, n
    // = 2 skips the first and finds point 0 of the second.
    if (total + count > n) {
      *manifold = m;
      *point = n - total;
      return true;
    }
    total += count;
  }
  return false;
}

// Queries are answered just for the two instances of the running pair. A side whose fixture was
// removed counts as null and matches nobody, and without a running event r is null.
bool TakesPart(const PhysicsContactRecord* r, const CInstance* instance) {
  if (r == nullptr || instance == nullptr) return false;
  const CInstance* a = r->fixtureA != nullptr ? InstanceOf(r->fixtureA->GetBody()) : nullptr;
  const CInstance* b = r->fixtureB != nullptr ? InstanceOf(r->fixtureB->GetBody()) : nullptr;
  return instance == a || instance == b;
}

}  // namespace

int32_t CPhysicsWorld::GetCollisionPointCount(const CInstance* instance) const {
  if (!TakesPart(dispatching_, instance)) return 0;
  int32_t total = 0;
  // Adds up the points of all manifolds, so the count covers every substep and piece gathered for
  // the pair. Valid indexes for the two queries below run from 0 to this total minus one.
  for (int32_t m = 0; m < dispatching_->manifoldCount; ++m) total += dispatching_->manifolds[m].pointCount;
  return total;
}

// Gives the point in room pixels. When it returns false, x and y keep the values the caller put in
// them.
bool CPhysicsWorld::GetCollisionPoint(const CInstance* instance, int32_t n, float* x, float* y) const {
  int32_t m = 0, p = 0;
  if (!TakesPart(dispatching_, instance) || !FindPoint(dispatching_, n, &m, &p)) return false;
  *x = dispatching_->worldManifolds[m].points[p].x / scale;
  *y = dispatching_->worldManifolds[m].points[p].y / scale;
  return true;
}

bool CPhysicsWorld::GetCollisionNormal(const CInstance* instance, int32_t n, float* x, float* y) const {
  int32_t m = 0, p = 0;
  if (!TakesPart(dispatching_, instance) || !FindPoint(dispatching_, n, &m, &p)) return false;
  b2Vec2 normal = dispatching_->worldManifolds[m].normal;
  // The stored normal points from A to B. It is reversed when B asks, so for either instance it
  // points away from itself and towards its partner. The normal has length one and is not scaled.
  if (dispatching_->fixtureB != nullptr && InstanceOf(dispatching_->fixtureB->GetBody()) == instance) normal = -normal;
  *x = normal.x;
  *y = normal.y;
  return true;
}

// ===========================================================================
// Categories and binding
// ===========================================================================

namespace {

// Lists partners in the order Object_ForEach visits the classes. CategoryOwner compares two such
// lists with ==, which works because both are built in that same order.
std::vector<int32_t> Partners(int32_t objectIndex) {
  std::vector<int32_t> partners;
  Object_ForEach([&](CObjectClass* c) {
    if (ObjectLists_HasCollisionPair(objectIndex, c->index)) partners.push_back(c->index);
  });
  return partners;
}

// The object whose slot an object uses: it climbs to its parent while the
// parent has exactly the same collision partners.
int32_t CategoryOwner(int32_t objectIndex, const std::vector<int32_t>& partners) {
  // With a parent and child that collide with the same objects, both resolve to the parent and
  // share one slot. The climb stops at the first parent whose partners differ.
  const CObjectClass* c = Object_Lookup(objectIndex);
  while (c != nullptr && c->parent != nullptr && Partners(c->parent->index) == partners) c = c->parent;
  return c != nullptr ? c->index : objectIndex;
}

}  // namespace

// Finds or makes the category slot of an object and links it with its partners' slots. An object
// without collision partners needs none and gets -1, which saves the limited slots for those that
// do.
int32_t CPhysicsWorld::AssignCollisionCategory(int32_t objectIndex) {
  const std::vector<int32_t> partners = Partners(objectIndex);
  if (partners.empty()) return -1;
  const int32_t owner = CategoryOwner(objectIndex, partners);
  int32_t slot = -1;
  // The existing slots are searched completely before a free one is taken, otherwise one owner
  // could end up with two.
  for (int32_t j = 0; j < kPhysicsCategorySlots && slot < 0; ++j)
    if (categories[j].objectIndex == owner) slot = j;
  for (int32_t j = 0; j < kPhysicsCategorySlots && slot < 0; ++j) {
    if (categories[j].objectIndex != -1) continue;
    // Each slot owns the bit of its own number: slot 0 has 0x1 and slot 3 has 0x8. The mask starts
    // empty and is filled by the partner loop.
    categories[j] = CollisionCategory{owner, 1u << j, 0};
    slot = j;
  }
  if (slot < 0) {
    Error_Raise(
        "Unable to assign a collision category for object %s.\nConsider using parenting to reduce collision "
        "overheads where possible.",
        Object_GetName(objectIndex) != nullptr ? Object_GetName(objectIndex) : "");
    return -1;
  }
  // Partners are matched by the slot they resolve to, so a partner that shares
  // an ancestor's slot is found too.
  for (int32_t p : partners) {
    // An object that collides with itself is its own partner. Its owner is already known, so the
    // search is not repeated.
    const int32_t partnerOwner = p == objectIndex ? owner : CategoryOwner(p, Partners(p));
    for (CollisionCategory& s : categories) {
      // A partner whose owner has no slot yet matches nothing here and is passed over.
      if (s.objectIndex != partnerOwner) continue;
      // The bits are set on both sides, because the filter asks for agreement from both fixtures.
      // Setting a bit again changes nothing, so repeated calls do no harm.
      categories[slot].maskBits |= s.categoryBits;
      s.maskBits |= categories[slot].categoryBits;
    }
  }
  return slot;
}

void CPhysicsWorld::DestroyBody(CPhysicsObject* object) {
  if (object == nullptr || object->body == nullptr) return;
  b2Body* body = object->body;
  // The library would destroy the joints with the body; the registry must lose
  // them (and any gear joint built on them) first.
  for (b2JointEdge* edge = body->GetJointList(); edge != nullptr;) {
    // Read before the joint is deleted, because the edge is part of the joint's own memory.
    b2JointEdge* next = edge->next;
    if (CPhysicsJoint* joint = PhysicsJointRegistry::FindByJoint(edge->joint)) {
      PhysicsJointRegistry::Delete(joint->id);
      next = body->GetJointList();  // deleting gears may have removed further edges
    }
    edge = next;
  }
  // Must come before the library frees the fixtures, since waiting contact records still point to
  // them.
  contacts_.ForgetBody(body);
  world_->DestroyBody(body);
  // The physics object outlives its body. A null body lets later code see that it is gone, and
  // lets BindFixture give the object a new one.
  object->body = nullptr;
  object->fixtures.clear();
}

// Attaches a fixture to an instance, creating the body and physics object when needed, and returns
// the fixture's id, or -1 when binding is refused. The instance, angle, range and shapes are
// checked before any library object is created, so a refusal leaves no half-built body.
int32_t CPhysicsWorld::BindFixture(const CPhysicsFixture* fixture, CInstance* instance, float offsetX,
                                   float offsetY, bool offsetBody) {
  if (fixture == nullptr || instance == nullptr) return -1;
  const char* name = ObjectName(instance);
  // The instance's angle in radians with the sign reversed, matching the direction body angles
  // use.
  const float h = -instance->image_angle * kPhysicsPi / 180.0f;
  // The values are tested after scaling, since a finite pixel position can still be too large in
  // metres. The differences are tested too, because a new body may be placed at one.
  if (!Physics_InRange({offsetX * scale, offsetY * scale, instance->x * scale, instance->y * scale,
                        (instance->x - offsetX) * scale, (instance->y - offsetY) * scale}) ||
      !Physics_Finite({h})) {
    Error_Raise("Cannot bind a fixture to %s: its position, angle or the offset is not a finite number in range",
                name);
    return -1;
  }
  // An existing body can only be extended by its own world, because its fixtures and joints belong
  // to that library world.
  if (instance->physicsObject != nullptr && instance->physicsObject->world != this) {
    Error_Raise("Cannot bind a fixture to %s: its body belongs to another physics world", name);
    return -1;
  }
  const b2Vec2 rotated = Rotate(b2Vec2(offsetX, offsetY), h);  // pixels, in the room
  CPhysicsObject* object = instance->physicsObject;
  // A moved shape lies at the offset turned by the instance's angle from the
  // body origin in the room; in the body's own frame that is the turned offset
  // turned back by the body's angle (for a new body, the offset itself).
  const bool moveShape = object != nullptr || !offsetBody;
  const float bodyAngle = object != nullptr && object->body != nullptr ? object->body->GetAngle() : h;
  // For a new body the turn by h and the turn back cancel out: an offset of (10, 0) at a scale of
  // 0.1 gives a shift of (1, 0) m at any angle.
  const b2Vec2 shift = moveShape ? scale * Rotate(rotated, -bodyAngle) : b2Vec2(0.0f, 0.0f);
  std::vector<std::unique_ptr<b2Shape>> shapes;
  if (!fixture->BuildShapes(shift.x, shift.y, name, &shapes)) return -1;

  const int32_t slot = AssignCollisionCategory(instance->object_index);
  // Density decides first: a positive one makes the body dynamic even if the fixture is marked
  // kinematic. The kinematic mark matters only without density.
  const b2BodyType type = fixture->def.density > 0.0f ? b2_dynamicBody
                          : fixture->kinematic        ? b2_kinematicBody
                                                      : b2_staticBody;
  auto info = std::make_unique<PhysicsFixtureInfo>();
  // Without a slot the info keeps its default category and mask.
  if (slot >= 0) {
    info->categoryBits = categories[slot].categoryBits;
    info->maskBits = categories[slot].maskBits;
  }

  b2Body* body = object != nullptr ? object->body : nullptr;
  const bool newBody = body == nullptr;
  // The body's mass with the new shapes must be computable by the library.
  const b2BodyType finalType = newBody || body->GetFixtureList() == nullptr ? type : body->GetType();
  if (finalType == b2_dynamicBody) {
    // The check uses the present fixtures together with the new shapes, because the library
    // computes mass over the whole body. It runs only for a dynamic result, the one type whose
    // mass matters.
    std::vector<PhysicsMassPart> parts = body != nullptr ? Physics_MassParts(body, nullptr) : std::vector<PhysicsMassPart>{};
    for (const std::unique_ptr<b2Shape>& shape : shapes) parts.push_back({shape.get(), fixture->def.density});
    if (Physics_MassFault(parts, body != nullptr && body->IsFixedRotation()) != nullptr) {
      Error_Raise("Cannot bind a fixture to %s: the body's mass could not be simulated (too small or too large, or the "
                  "shape too far from the body's origin)",
                  name);
      return -1;
    }
  }
  if (newBody) {
    b2BodyDef def;
    def.type = type;
    // With offsetBody the body's origin is moved back by the turned offset. An instance at (100,
    // 50) with an offset of (10, 0) and no rotation gets its body at (90, 50) pixels.
    const b2Vec2 origin = offsetBody ? b2Vec2(instance->x - rotated.x, instance->y - rotated.y)
                                     : b2Vec2(instance->x, instance->y);
    def.position = scale * origin;
    def.angle = h;
    def.linearDamping = fixture->linearDamping;
    def.angularDamping = fixture->angularDamping;
    def.awake = fixture->awake;
    def.allowSleep = true;
    // The link that InstanceOf reads later. It is how contacts, write-back and sweeping find the
    // instance of a body.
    def.userData.pointer = reinterpret_cast<uintptr_t>(instance);
    body = world_->CreateBody(&def);
    if (object != nullptr) {
      object->body = body;  // a physics object whose body was destroyed gets a new one
    } else {
      // The offset is stored only when the body was moved by it, so WriteBack adds zero in the
      // other case.
      object = new CPhysicsObject(this, body, offsetBody ? offsetX : 0.0f, offsetBody ? offsetY : 0.0f, slot);
      instance->physicsObject = object;
    }
  } else if (body->GetFixtureList() == nullptr) {
    // A body that lost all its fixtures takes the type of the new one, as a fresh body would.
    body->SetType(type);
  }

  std::vector<b2Fixture*> pieces;
  b2FixtureDef def = fixture->def;
  // The library keeps the raw address. It stays valid when info is moved into the physics object
  // below, because moving a unique_ptr does not move what it points to.
  def.userData.pointer = reinterpret_cast<uintptr_t>(info.get());
  for (const std::unique_ptr<b2Shape>& shape : shapes) {
    def.shape = shape.get();
    // CreateFixture makes its own copy of the shape, so the built shapes may be released when this
    // method ends.
    pieces.push_back(body->CreateFixture(&def));
  }
  // The head is known only once the pieces exist. All of them share this info, so setting it once
  // is enough for Physics_HeadFixture to work on each.
  info->head = pieces.front();
  const int32_t id = object->AddFixture(std::move(pieces), std::move(info));

  if (newBody) {
    // Binding may have widened the masks of slots that bodies made earlier
    // use: they take the slots' bits again.
    for (b2Body* b = world_->GetBodyList(); b != nullptr; b = b->GetNext()) {
      const CInstance* owner = InstanceOf(b);
      const CPhysicsObject* o = owner != nullptr ? owner->physicsObject : nullptr;
      // Bodies without an instance, a physics object or a category slot have no slot bits to take
      // over.
      if (o == nullptr || o->categorySlot < 0) continue;
      const CollisionCategory& c = categories[o->categorySlot];
      for (b2Fixture* f = b->GetFixtureList(); f != nullptr; f = f->GetNext()) {
        PhysicsFixtureInfo* fi = Physics_FixtureInfo(f);
        // Fixtures whose bits already agree are left alone, which avoids needless refiltering of
        // their contacts.
        if (fi == nullptr || (fi->categoryBits == c.categoryBits && fi->maskBits == c.maskBits)) continue;
        fi->categoryBits = c.categoryBits;
        fi->maskBits = c.maskBits;
        // The library remembers earlier filter decisions for touching pairs. Refilter makes it ask
        // the filter again with the new bits.
        f->Refilter();
      }
    }
  }
  return id;
}

// ===========================================================================
// Worlds by room
// ===========================================================================

namespace {

// The table is created on first use, so it is ready no matter in which order other static objects
// are set up. It owns the worlds, and callers get plain pointers.
std::unordered_map<const CRoom*, std::unique_ptr<CPhysicsWorld>>& Worlds() {
  static std::unordered_map<const CRoom*, std::unique_ptr<CPhysicsWorld>> worlds;
  return worlds;
}

// Room positions are floats: below this scale a body metres out would be
// written back as an infinite position.
constexpr float kMinScale = 1e-20f;

// Rejects zero, negative and non-finite scales. The scale is a divisor wherever metres become
// pixels, so zero must not get through.
bool ValidScale(float scale) { return std::isfinite(scale) && scale >= kMinScale; }

}  // namespace

// Returns null for a null room and for a room without a world. The pointer is valid until that
// room's world is destroyed.
CPhysicsWorld* Physics_RoomWorld(const CRoom* room) {
  if (room == nullptr) return nullptr;
  auto it = Worlds().find(room);
  return it != Worlds().end() ? it->second.get() : nullptr;
}

CPhysicsWorld* Physics_CurrentWorld() { return Physics_RoomWorld(Room_CurrentRoom()); }

// Builds the world from the room's own settings. A world that already exists is returned
// unchanged, so calling this twice does not reset it.
CPhysicsWorld* Physics_BuildRoomWorld(CRoom* room) {
  if (room == nullptr) return nullptr;
  if (CPhysicsWorld* world = Physics_RoomWorld(room)) return world;
  if (!room->physicsEnabled) return nullptr;
  if (!ValidScale(room->pixelToMetre)) {
    Error_Raise("Room %s: the physics world scale must be a positive number (at least 1e-20)", room->name.c_str());
    return nullptr;
  }
  auto world = std::make_unique<CPhysicsWorld>(room->pixelToMetre, room->physicsUpdateSpeed);
  world->SetGravity(static_cast<float>(room->gravityX), static_cast<float>(room->gravityY));
  // Taken before the table receives ownership, because the local pointer is empty afterwards.
  CPhysicsWorld* raw = world.get();
  Worlds()[room] = std::move(world);
  return raw;
}

// Script-driven creation for the current room, which does not ask whether the room has physics
// enabled.
bool Physics_WorldCreate(float scale, int32_t updateSpeed) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) {
    Error_Raise("No room is available to create a physics world for");
    return false;
  }
  if (!ValidScale(scale)) {
    Error_Raise("The physics world scale must be a positive number (at least 1e-20)");
    return false;
  }
  // An existing world keeps its bodies and gravity and only takes the new scale and speed. Bodies
  // stay where they are in metres, so their pixel positions change: 10 m is pixel 100 at a scale
  // of 0.1 and pixel 200 at 0.05.
  if (CPhysicsWorld* world = Physics_RoomWorld(room)) {
    world->scale = scale;
    world->updateSpeed = updateSpeed;
    return true;
  }
  Worlds()[room] = std::make_unique<CPhysicsWorld>(scale, updateSpeed);
  return true;
}

// Does nothing for a room without a world, so it can be called for any room and more than once.
void Physics_DestroyRoomWorld(const CRoom* room) {
  auto it = Worlds().find(room);
  if (it == Worlds().end()) return;
  // Out of the table first: teardown must not find a half-destroyed world.
  std::unique_ptr<CPhysicsWorld> world = std::move(it->second);
  Worlds().erase(it);
  world.reset();
}

// Starts again from the first entry each round, because destroying a world erases its entry and
// makes an iterator to it invalid.
void Physics_DestroyAllWorlds() {
  while (!Worlds().empty()) Physics_DestroyRoomWorld(Worlds().begin()->first);
}
