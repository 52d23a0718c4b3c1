// Physics joined to the engine (see physics_install.h).
#include "physics/physics_install.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/console.h"
#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "physics/physics_fixture.h"
#include "physics/physics_joint.h"
#include "physics/physics_object.h"
#include "physics/physics_world.h"
#include "rooms/room.h"

namespace {

// Circle radii from an object's two scales must agree this closely.
constexpr float kCircleScaleTolerance = 0.0001f;
// These values number the object's collisionShape, not a template's shapeKind: 1 is a box here but
// an edge among the kPhysicsShape constants, so the two sets must not be mixed.
constexpr int32_t kShapeCircle = 0;
constexpr int32_t kShapeBox = 1;
constexpr int32_t kShapePolygon = 2;

const char* NameOf(const CObjectClass* c) { return c != nullptr && c->hasName ? c->name.c_str() : "<undefined>"; }

bool LiveSprite(CInstance* instance) {
  const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
  BuiltinSpriteInfo info;
  return hooks.spriteInfo != nullptr && hooks.spriteInfo(instance, instance->sprite_index, &info);
}

// Instances made while a world runs get their bodies once they are in the
// room (their constructor is no place for a run-time error).
std::vector<CInstance*>& Pending() {
  static std::vector<CInstance*> pending;
  return pending;
}

// Takes out every copy, since SetObjectIndex appends without looking whether the instance is
// waiting already.
void Forget(CInstance* instance) {
  auto& p = Pending();
  p.erase(std::remove(p.begin(), p.end(), instance), p.end());
}

// ---- chained hooks: the earlier owner's routine, then (or before) ours ----
void (*g_setObjectIndex)(CInstance*, int32_t, bool) = nullptr;
void (*g_markMoved)(CInstance*) = nullptr;
void (*g_detach)(CInstance*) = nullptr;

void SetObjectIndex(CInstance* instance, int32_t objectIndex, bool addToLists) {
  if (g_setObjectIndex != nullptr) g_setObjectIndex(instance, objectIndex, addToLists);
  // The class comes from the new index, not from the instance. Without a world nothing is queued,
  // because Physics_RoomStart walks the room's instances itself once the world is built.
  const CObjectClass* c = Object_Lookup(objectIndex);
  if (addToLists && c != nullptr && c->usesPhysics && Physics_CurrentWorld() != nullptr)
    Pending().push_back(instance);
}

void MarkMoved(CInstance* instance) {
  if (g_markMoved != nullptr) g_markMoved(instance);
  if (Pending().empty()) return;
  auto& p = Pending();
  auto it = std::find(p.begin(), p.end(), instance);
  if (it == p.end()) return;
  // Off the list before the body is made, so a failed creation is not tried again at the next
  // move.
  p.erase(it);
  if (instance->physicsObject == nullptr) Physics_CreateInstanceBody(instance, Room_CurrentRoom());
}

void Detach(CInstance* instance) {
  // The reverse order of SetObjectIndex and MarkMoved: the physics lets go first, and the earlier
  // owner's routine runs last.
  Forget(instance);
  Physics_DropObject(instance);
  if (g_detach != nullptr) g_detach(instance);
}

// An instance the collector may now free leaves the waiting list too: the
// detach hook does not run for one detached before it joined the list, and a
// freed instance left there would get a body at the next instance to move
// that the allocator placed at its address.
void CollectorDropsBody(QZObjectBase* object) {
  if (object == nullptr || object->kind != kObjKindInstance) return;
  CInstance* instance = static_cast<CInstance*>(object);
  Forget(instance);
  Physics_DropObject(instance);
}

// ---- built-in variables ----
BuiltinPhysicsWorld WorldState(float* scale) {
  // Room and world are tested apart so that the caller can tell a missing room from a room without
  // physics. scale is written only when the answer is Present.
  if (Room_CurrentRoom() == nullptr) return BuiltinPhysicsWorld::NoRoom;
  const CPhysicsWorld* world = Physics_CurrentWorld();
  if (world == nullptr) return BuiltinPhysicsWorld::NoWorld;
  *scale = world->scale;
  return BuiltinPhysicsWorld::Present;
}

// Values leave in the library's units, metres and radians, without the world's scale applied. On
// false, out is left untouched.
bool BodyState(CInstance* instance, BuiltinPhysicsBody* out) {
  const CPhysicsObject* object = instance != nullptr ? instance->physicsObject : nullptr;
  const b2Body* body = object != nullptr ? object->body : nullptr;
  if (body == nullptr) return false;
  out->angle = body->GetAngle();
  out->x = body->GetPosition().x;
  out->y = body->GetPosition().y;
  out->previousX = object->previous.x;
  out->previousY = object->previous.y;
  out->velocityX = body->GetLinearVelocity().x;
  out->velocityY = body->GetLinearVelocity().y;
  out->angularVelocity = body->GetAngularVelocity();
  out->angularDamping = body->GetAngularDamping();
  out->linearDamping = body->GetLinearDamping();
  out->mass = body->GetMass();
  // The library reports the inertia about the origin; the record keeps it
  // about the centre of mass.
  const b2Vec2 c = body->GetLocalCenter();
  // This is the parallel axis rule: with a mass of 2 and a centre at (1, 2), the dot product is 5,
  // so an inertia of 14 about the origin becomes 4.
  out->rotationalInertia = body->GetInertia() - body->GetMass() * b2Dot(c, c);
  out->localCentreX = c.x;
  out->localCentreY = c.y;
  out->worldCentreX = body->GetWorldCenter().x;
  out->worldCentreY = body->GetWorldCenter().y;
  out->type = static_cast<int32_t>(body->GetType());
  out->bullet = body->IsBullet();
  out->fixedRotation = body->IsFixedRotation();
  out->active = body->IsEnabled();
  out->awake = body->IsAwake();
  return true;
}

// field picks the one part of b that is applied; the rest of the record is ignored. A write to an
// instance without a body does nothing and raises no error.
void ApplyBodyState(CInstance* instance, BuiltinPhysicsField field, const BuiltinPhysicsBody& b) {
  CPhysicsObject* object = instance != nullptr ? instance->physicsObject : nullptr;
  if (object == nullptr || object->body == nullptr) return;
  b2Body* body = object->body;
  switch (field) {
    case BuiltinPhysicsField::Angle:
      if (!Physics_Finite({b.angle})) {
        Error_Raise("The physics angle must be a finite number");
        return;
      }
      body->SetTransform(body->GetPosition(), b.angle);
      // SetTransform does not wake a sleeping body, which would then stay at its new angle without
      // being simulated.
      body->SetAwake(true);
      return;
    case BuiltinPhysicsField::Position: object->SetPosition(b.x, b.y); return;
    case BuiltinPhysicsField::AngularVelocity:
      // BodyState reports radians per second, while this setter is given degrees: a value of
      // kPhysicsPi arrives there as 180.
      object->SetAngularVelocity(b.angularVelocity * 180.0f / kPhysicsPi);
      return;
    case BuiltinPhysicsField::Velocity: object->SetLinearVelocity(b.velocityX, b.velocityY); return;
    case BuiltinPhysicsField::AngularDamping: object->SetAngularDamping(b.angularDamping); return;
    case BuiltinPhysicsField::LinearDamping: object->SetLinearDamping(b.linearDamping); return;
    case BuiltinPhysicsField::Bullet: object->SetBullet(b.bullet); return;
    case BuiltinPhysicsField::FixedRotation: object->SetFixedRotation(b.fixedRotation); return;
    case BuiltinPhysicsField::Active: object->SetActive(b.active); return;
  }
}

}  // namespace

int32_t Physics_ContactCount(const CInstance* instance) {
  const CPhysicsWorld* world = Physics_CurrentWorld();
  return world != nullptr ? world->GetCollisionPointCount(instance) : 0;
}

bool Physics_ContactPoint(const CInstance* instance, int32_t index, BuiltinContactPoint* out) {
  const CPhysicsWorld* world = Physics_CurrentWorld();
  return world != nullptr && world->GetCollisionPoint(instance, index, &out->x, &out->y) &&
         world->GetCollisionNormal(instance, index, &out->normalX, &out->normalY);
}

// Builds a template from the object's settings, binds it to the instance and throws it away. An
// early return leaves the instance without a new body.
void Physics_CreateInstanceBody(CInstance* instance, CRoom* room) {
  if (instance == nullptr || room == nullptr) return;
  const CObjectClass* c = Object_Lookup(instance->object_index);
  CPhysicsWorld* world = Physics_RoomWorld(room);
  if (c == nullptr || !c->usesPhysics || world == nullptr || !LiveSprite(instance)) return;
  const std::vector<float>& points = c->shapePoints;
  // shapePoints is a flat list of x, y pairs, so fewer than two values is not even one point. A
  // circle uses it as centre x, centre y and radius.
  if (points.size() < 2) {
    g_pDebugConsole->Output("Physics data with no vertices found, ignoring\n");
    return;
  }
  const float k = world->scale;
  const float xs = instance->image_xscale, ys = instance->image_yscale;
  // A temporary template, deleted however the binding ends.
  CPhysicsFixture* fixture = CPhysicsFixture::Create();
  struct Drop {
    int32_t id;
    ~Drop() { CPhysicsFixture::Delete(id); }
  } drop{fixture->id};
  float offsetX = 0.0f, offsetY = 0.0f;
  if (c->collisionShape == kShapeCircle) {
    if (points.size() < 4) {
      Error_Raise("Corrupt shape data for %s\n", NameOf(c));
      return;
    }
    // A circle under unequal scales would be an ellipse, which the library has no shape for.
    // Scales of 2 and 2.00005 pass, 2 and 2.01 do not.
    if (std::fabs(xs - ys) >= kCircleScaleTolerance) {
      Error_Raise("Image scale for physics object using circle collision should not vary across axes: %s\n",
                  NameOf(c));
      return;
    }
    // At a world scale of 0.1, a stored radius of 20 and an image scale of 2 give 0.1 * 20 * 2 = 4
    // metres.
    if (!fixture->SetCircleShape(k * points[2] * xs)) return;
    offsetX = -points[0] * xs;
    offsetY = -points[1] * xs;
  } else if (c->collisionShape == kShapeBox || c->collisionShape == kShapePolygon) {
    fixture->SetPolygonShape();
    const size_t n = points.size() / 2;
    // One negative scale flips the shape and with it the winding, so the points are fed backwards
    // to restore it: four points go in as 3, 2, 1, 0. Two negative scales are a half turn, which
    // keeps the winding.
    const bool mirrored = xs * ys < 0.0f;
    for (size_t i = 0; i < n; ++i) {
      const size_t p = mirrored ? n - 1 - i : i;
      fixture->AddPoint(k * points[2 * p] * xs, k * points[2 * p + 1] * ys);
    }
  }
  if (!fixture->SetLinearDamping(c->linearDamping) || !fixture->SetAngularDamping(c->angularDamping) ||
      !fixture->SetDensity(c->density) || !fixture->SetRestitution(c->restitution) ||
      !fixture->SetFriction(c->physicsFriction))
    return;
  fixture->SetSensor(c->sensor);
  fixture->SetCollisionGroup(c->collisionGroup);
  fixture->SetAwake(c->awake);
  if (c->kinematic) fixture->SetKinematic();
  world->BindFixture(fixture, instance, offsetX, offsetY, true);
}

void Physics_RecreateInstanceBody(CInstance* instance) {
  if (instance == nullptr) return;
  // Dropped even when the new object has no physics: an instance changed to such an object ends up
  // without a body.
  Physics_DropObject(instance);
  CRoom* room = Room_CurrentRoom();
  const CObjectClass* c = Object_Lookup(instance->object_index);
  if (c != nullptr && c->usesPhysics) Physics_CreateInstanceBody(instance, room);
}

void Physics_RoomStart(CRoom* room) {
  if (room == nullptr || Physics_BuildRoomWorld(room) == nullptr) return;
  for (CInstance* list : {room->firstActive, room->firstDeactivated}) {
    for (CInstance* i = list; i != nullptr; i = i->roomNext) {
      // The body is made here if it is missing, so the instance need not wait for MarkMoved any
      // longer.
      Forget(i);
      if (i->physicsObject == nullptr) Physics_CreateInstanceBody(i, room);
    }
  }
}

bool Physics_HasWorld() { return Physics_CurrentWorld() != nullptr; }

void Physics_StepCurrentRoom(int32_t framesPerSecond, bool anyInstanceOnPath) {
  if (CPhysicsWorld* world = Physics_CurrentWorld()) world->Step(framesPerSecond, anyInstanceOnPath);
}

void Physics_RoomDying(CRoom* room) { Physics_DestroyRoomWorld(room); }

void Physics_Install() {
  // The set of hooks is read, changed and put back whole, so slots that the physics does not use
  // keep their routines.
  InstanceHooks instance = Instance_GetHooks();
  Physics_ChainHook(instance.setObjectIndex, &SetObjectIndex, &g_setObjectIndex);
  Physics_ChainHook(instance.markMoved, &MarkMoved, &g_markMoved);
  Physics_ChainHook(instance.detach, &Detach, &g_detach);
  Instance_SetHooks(instance);
  Instance_SetObjectChangedHook(Physics_RecreateInstanceBody);

  GC_SetPhysicsBodyHook(CollectorDropsBody);
  Room_SetDyingHook(Physics_RoomDying);

  BuiltinVariableHooks variables = Variable_BuiltIn_Hooks();
  variables.physicsWorld = WorldState;
  variables.physicsBody = BodyState;
  variables.setPhysicsBody = ApplyBodyState;
  variables.contactCount = Physics_ContactCount;
  variables.contactPoint = Physics_ContactPoint;
  Variable_BuiltIn_SetHooks(variables);
}

void Physics_Reset() {
  // The order matters: the joint registry's Reset only forgets its records and does not call the
  // library, so the worlds that own the joints go before it. The waiting list holds bare instance
  // pointers, which must not outlive the game.
  Pending().clear();
  Physics_DestroyAllWorlds();
  PhysicsJointRegistry::Reset();
  CPhysicsFixture::DeleteAll();
}
