// Physics objects: an instance's body and its fixtures (see physics_object.h).
#include "physics/physics_object.h"

#include <cmath>

#include "core/error.h"
#include "core/instance.h"
#include "physics/physics_fixture.h"

namespace {

// Box2D works in radians while scripts give degrees: 90 becomes about 1.5708.
constexpr float kDegreesToRadians = kPhysicsPi / 180.0f;

// These checks raise the error themselves and return false, so a caller only has to return before
// touching the body; the second argument names the quantity in the message.
bool CheckFinite(std::initializer_list<float> values, const char* what) {
  if (Physics_Finite(values)) return true;
  Error_Raise("The physics %s must be finite numbers", what);
  return false;
}

bool CheckInRange(std::initializer_list<float> values, const char* what) {
  if (Physics_InRange(values)) return true;
  Error_Raise("The physics %s must be finite numbers within range", what);
  return false;
}

// NaN would already fail the comparison with 0; the finite test is what turns away positive
// infinity.
bool CheckNonNegative(float value, const char* what) {
  if (Physics_Finite({value}) && value >= 0.0f) return true;
  Error_Raise("The physics %s must be a non-negative number", what);
  return false;
}

// The share of the inertia about the origin that must remain about the
// centre: far above float rounding, so the library's own sum agrees.
constexpr float kMinCentreInertiaShare = 1e-4f;

const char* const kOffOrigin = "The physics body's shapes lie too far from its origin for its mass to be computed";
const char* const kOutOfRange =
    "The physics body's mass or rotational inertia is too small or too large to be simulated";

// Both bounds are inclusive, and NaN fails the comparisons, so it counts as out of range.
bool MassInRange(float mass) { return mass >= kPhysicsMinMass && mass <= kPhysicsMaxMass; }
bool InertiaInRange(float inertia) { return inertia >= kPhysicsMinInertia && inertia <= kPhysicsMaxInertia; }

// Only dynamic bodies are tested, since the library gives static and kinematic bodies no mass. The
// parts describe the body as it would be after a change, so callers run this before changing
// anything.
bool CheckMass(const CPhysicsObject* object, const std::vector<PhysicsMassPart>& parts) {
  if (object->body->GetType() != b2_dynamicBody) return true;
  const char* fault = Physics_MassFault(parts, object->body->IsFixedRotation());
  if (fault == nullptr) return true;
  Error_Raise("%s", fault);
  return false;
}

}  // namespace

// Repeats the library's mass sum on a list of parts without touching a body. Each part's inertia
// is about the body origin, so the share due to the centre's offset is taken off at the end. A
// disc of mass 2 and radius 1 placed 10 from the origin has 201, less 200, leaving 1, which
// passes; at 100 it has 20001 and still leaves 1, below the required 2.0001, so it is refused.
const char* Physics_MassFault(const std::vector<PhysicsMassPart>& parts, bool fixedRotation) {
  float mass = 0.0f, inertia = 0.0f;
  b2Vec2 centre(0.0f, 0.0f);
  for (const PhysicsMassPart& part : parts) {
    if (part.density == 0.0f) continue;
    b2MassData data;
    part.shape->ComputeMass(&data, part.density);
    mass += data.mass;
    centre += data.mass * data.center;
    inertia += data.I;
  }
  // Until the division below, centre is still the sum weighted by mass, so it can overflow even
  // when the mass itself does not.
  if (!std::isfinite(mass) || !std::isfinite(inertia) || !Physics_Finite({centre.x, centre.y})) return kOffOrigin;
  // A total of exactly 0 is let through: it means that no part has density.
  if (mass > 0.0f && !MassInRange(mass)) return kOutOfRange;
  if (mass > 0.0f) centre *= 1.0f / mass;
  // With rotation fixed the library does not use the inertia, so shapes far from the origin are
  // acceptable here. SetFixedRotation has to test again when it frees the rotation.
  if (inertia <= 0.0f || fixedRotation) return nullptr;
  const float aboutCentre = inertia - mass * b2Dot(centre, centre);
  if (!(aboutCentre > kMinCentreInertiaShare * inertia)) return kOffOrigin;
  return InertiaInRange(aboutCentre) ? nullptr : kOutOfRange;
}

// The parts borrow the fixtures' shapes, so the list must be used before any of those fixtures is
// destroyed.
std::vector<PhysicsMassPart> Physics_MassParts(const b2Body* body, const PhysicsFixtureEntry* without) {
  std::vector<PhysicsMassPart> parts;
  for (const b2Fixture* f = body->GetFixtureList(); f != nullptr; f = f->GetNext()) {
    bool skipped = false;
    if (without != nullptr)
      for (const b2Fixture* piece : without->pieces) skipped = skipped || piece == f;
    if (!skipped) parts.push_back({f->GetShape(), f->GetDensity()});
  }
  return parts;
}

// The previous position starts at the body's current one, so there is no false movement before the
// first step.
CPhysicsObject::CPhysicsObject(CPhysicsWorld* world_, b2Body* body_, float offsetX_, float offsetY_,
                               int32_t categorySlot_)
    : world(world_),
      body(body_),
      offsetX(offsetX_),
      offsetY(offsetY_),
      previous(body_ != nullptr ? body_->GetPosition() : b2Vec2(0.0f, 0.0f)),
      categorySlot(categorySlot_) {}

void CPhysicsObject::Wake() {
  if (body != nullptr) body->SetAwake(true);
}

// Ids start at 0 and are not reused after a removal: with 0 and 1 added and 1 removed, the next is
// 2. The entry owns the info, while the pieces still belong to the body.
int32_t CPhysicsObject::AddFixture(std::vector<b2Fixture*> pieces, std::unique_ptr<PhysicsFixtureInfo> info) {
  const int32_t id = nextFixtureId++;
  PhysicsFixtureEntry& entry = fixtures[id];
  entry.pieces = std::move(pieces);
  entry.info = std::move(info);
  return id;
}

bool CPhysicsObject::OwnsFixture(const b2Fixture* fixture) const {
  if (body == nullptr) return false;
  for (const b2Fixture* f = body->GetFixtureList(); f != nullptr; f = f->GetNext())
    if (f == fixture) return true;
  return false;
}

// An entry without pieces counts as missing, which lets callers take the front piece unchecked.
// The pointer stays good until that entry is erased, since map nodes do not move.
PhysicsFixtureEntry* CPhysicsObject::FindFixture(int32_t id) {
  auto it = fixtures.find(id);
  return it != fixtures.end() && !it->second.pieces.empty() ? &it->second : nullptr;
}

// The mass of what would remain is tested first, so a refusal leaves the fixture whole; false can
// therefore also mean a mass error.
bool CPhysicsObject::RemoveFixture(int32_t id) {
  PhysicsFixtureEntry* entry = FindFixture(id);
  if (entry == nullptr || body == nullptr || !CheckMass(this, Physics_MassParts(body, entry))) return false;
  // Contact records are looked up by the head piece, so this must come before the pieces are
  // destroyed.
  if (world != nullptr) world->Contacts().ForgetFixture(entry->pieces.front());
  for (b2Fixture* piece : entry->pieces) body->DestroyFixture(piece);
  // Erased last, because this frees the info that the pieces carry as user data, and destroying a
  // piece can still report the end of its contacts.
  fixtures.erase(id);
  return true;
}

// The head piece speaks for the whole fixture, as the setters write the same value to each piece.
// An unknown id reads as 0.
float CPhysicsObject::GetDensity(int32_t id) {
  const PhysicsFixtureEntry* e = FindFixture(id);
  return e != nullptr ? e->pieces.front()->GetDensity() : 0.0f;
}

float CPhysicsObject::GetFriction(int32_t id) {
  const PhysicsFixtureEntry* e = FindFixture(id);
  return e != nullptr ? e->pieces.front()->GetFriction() : 0.0f;
}

float CPhysicsObject::GetRestitution(int32_t id) {
  const PhysicsFixtureEntry* e = FindFixture(id);
  return e != nullptr ? e->pieces.front()->GetRestitution() : 0.0f;
}

void CPhysicsObject::SetDensity(int32_t id, float value) {
  PhysicsFixtureEntry* e = FindFixture(id);
  if (e == nullptr || !CheckNonNegative(value, "density")) return;
  // Builds the body as it would be: the other fixtures as they are, plus this one's pieces at the
  // new density.
  std::vector<PhysicsMassPart> parts = Physics_MassParts(body, e);
  for (const b2Fixture* piece : e->pieces) parts.push_back({piece->GetShape(), value});
  if (!CheckMass(this, parts)) return;
  for (b2Fixture* piece : e->pieces) piece->SetDensity(value);
  // The library does not recompute the mass when a density changes. This call does, and it also
  // replaces values set earlier through SetMassData.
  body->ResetMassData();
}

void CPhysicsObject::SetFriction(int32_t id, float value) {
  PhysicsFixtureEntry* e = FindFixture(id);
  if (e == nullptr || !CheckFinite({value}, "friction")) return;
  // A negative friction becomes 0 without an error; the library mixes two frictions with a square
  // root, which a negative one could turn into NaN.
  for (b2Fixture* piece : e->pieces) piece->SetFriction(value < 0.0f ? 0.0f : value);
}

void CPhysicsObject::SetRestitution(int32_t id, float value) {
  PhysicsFixtureEntry* e = FindFixture(id);
  if (e == nullptr || !CheckFinite({value}, "restitution")) return;
  for (b2Fixture* piece : e->pieces) piece->SetRestitution(value);
}

// The values are checked before the body type, so a bad one raises an error even on a body that
// would ignore the force. The final true wakes a sleeping body.
void CPhysicsObject::ApplyForce(float px, float py, float fx, float fy) {
  if (!CheckInRange({px, py}, "force point") || !CheckFinite({fx, fy}, "force") || !Dynamic()) return;
  body->ApplyForce(b2Vec2(fx, fy), b2Vec2(px, py), true);
}

void CPhysicsObject::ApplyImpulse(float px, float py, float ix, float iy) {
  if (!CheckInRange({px, py}, "impulse point") || !CheckFinite({ix, iy}, "impulse") || !Dynamic()) return;
  body->ApplyLinearImpulse(b2Vec2(ix, iy), b2Vec2(px, py), true);
}

void CPhysicsObject::ApplyLocalForce(float lx, float ly, float fx, float fy) {
  if (!CheckInRange({lx, ly}, "force point") || !CheckFinite({fx, fy}, "force") || !Dynamic()) return;
  // The force is only rotated into the world, while the point is rotated and moved. For a body at
  // (2, 0) turned by 90 degrees, force (1, 0) at local (1, 0) acts as (0, 1) at (2, 1).
  body->ApplyForce(body->GetWorldVector(b2Vec2(fx, fy)), body->GetWorldPoint(b2Vec2(lx, ly)), true);
}

void CPhysicsObject::ApplyLocalImpulse(float lx, float ly, float ix, float iy) {
  if (!CheckInRange({lx, ly}, "impulse point") || !CheckFinite({ix, iy}, "impulse") || !Dynamic()) return;
  body->ApplyLinearImpulse(body->GetWorldVector(b2Vec2(ix, iy)), body->GetWorldPoint(b2Vec2(lx, ly)), true);
}

void CPhysicsObject::ApplyTorque(float torque) {
  if (!CheckFinite({torque}, "torque") || !Dynamic()) return;
  body->ApplyTorque(torque, true);
}

void CPhysicsObject::ApplyAngularImpulse(float impulse) {
  if (!CheckFinite({impulse}, "angular impulse") || !Dynamic()) return;
  body->ApplyAngularImpulse(impulse, true);
}

void CPhysicsObject::SetLinearVelocity(float vx, float vy) {
  if (body == nullptr || !CheckFinite({vx, vy}, "linear velocity")) return;
  // The type must change first, because the library ignores a velocity set on a static body. A
  // zero velocity leaves a static body static, and nothing here turns a kinematic one back.
  if (vx * vx + vy * vy > 0.0f && body->GetType() == b2_staticBody) body->SetType(b2_kinematicBody);
  if (body->GetType() != b2_staticBody) body->SetLinearVelocity(b2Vec2(vx, vy));
  Wake();
}

// Unlike a linear velocity, a spin does not make a static body kinematic; it is ignored.
void CPhysicsObject::SetAngularVelocity(float degreesPerSecond) {
  if (body == nullptr || !CheckFinite({degreesPerSecond}, "angular velocity")) return;
  if (body->GetType() != b2_staticBody) body->SetAngularVelocity(degreesPerSecond * kDegreesToRadians);
  Wake();
}

void CPhysicsObject::SetPosition(float x, float y) {
  if (body == nullptr || !CheckInRange({x, y}, "position")) return;
  body->SetTransform(b2Vec2(x, y), body->GetAngle());
  // Moving a body does not wake it in the library, so a sleeping one would otherwise stay asleep
  // at its new place.
  Wake();
}

void CPhysicsObject::SetAngle(float degrees) {
  if (body == nullptr || !CheckFinite({degrees}, "angle")) return;
  body->SetTransform(body->GetPosition(), degrees * kDegreesToRadians);
  Wake();
}

void CPhysicsObject::SetMassData(float mass, float cx, float cy, float inertia) {
  if (body == nullptr || !CheckFinite({mass, inertia}, "mass and inertia") || !CheckInRange({cx, cy}, "mass centre"))
    return;
  // The library takes a mass of 0 or less as 1, and needs the inertia about
  // the centre (the given one less mass x |centre|^2) to stay positive.
  const float mass_ = mass > 0.0f ? mass : 1.0f;
  // With mass 2 and centre (3, 0) the inertia must exceed 18; giving 20 leaves 2 about the centre.
  // An inertia of 0 or less skips the test, as the library then sets none.
  if (inertia > 0.0f && inertia - mass_ * (cx * cx + cy * cy) <= 0.0f) {
    Error_Raise("The physics inertia must be above mass x the square of the centre's distance");
    return;
  }
  if (!MassInRange(mass_) || (inertia > 0.0f && !InertiaInRange(inertia - mass_ * (cx * cx + cy * cy)))) {
    Error_Raise("%s", kOutOfRange);
    return;
  }
  b2MassData data;
  // The mass goes in as given; the library makes the same change to 1 that the checks assumed.
  data.mass = mass;
  data.center = b2Vec2(cx, cy);
  data.I = inertia;
  body->SetMassData(&data);
}

void CPhysicsObject::SetLinearDamping(float damping) {
  if (body != nullptr && CheckNonNegative(damping, "linear damping")) body->SetLinearDamping(damping);
}

void CPhysicsObject::SetAngularDamping(float damping) {
  if (body != nullptr && CheckNonNegative(damping, "angular damping")) body->SetAngularDamping(damping);
}

void CPhysicsObject::SetBullet(bool bullet) {
  if (body != nullptr) body->SetBullet(bullet);
}

void CPhysicsObject::SetFixedRotation(bool fixed) {
  if (body == nullptr) return;
  // Only freeing the rotation of a dynamic body needs the test: while it was fixed, shapes could
  // be added or changed without their inertia being judged.
  const bool turns = !fixed && body->GetType() == b2_dynamicBody;
  const char* fault = turns ? Physics_MassFault(Physics_MassParts(body, nullptr), false) : nullptr;
  if (fault != nullptr) {
    Error_Raise("%s", fault);
    return;
  }
  body->SetFixedRotation(fixed);
}

void CPhysicsObject::SetActive(bool active) {
  if (body != nullptr) body->SetEnabled(active);
}

// The table is cleared after the body goes, so the user data outlives the pieces that point to it.
void CPhysicsObject::Destroy() {
  if (body != nullptr && world != nullptr) world->DestroyBody(this);
  fixtures.clear();
}

void Physics_DropObject(CInstance* instance) {
  if (instance == nullptr || instance->physicsObject == nullptr) return;
  CPhysicsObject* object = instance->physicsObject;
  // The link is cleared before the teardown, so code reached from Destroy cannot find the dying
  // object through its instance.
  instance->physicsObject = nullptr;
  object->Destroy();
  delete object;
}
