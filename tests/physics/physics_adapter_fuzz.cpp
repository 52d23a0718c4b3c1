// Fuzzes the adapter over the rigid-body library with arbitrary numbers: the
// input is a list of operations (one byte each) with their float arguments
// taken from the following bytes, run on a world with a few bodies. The
// library aborts on values it cannot use, so every one that reaches it must
// have been checked; a crash or an abort here is a missed check.
#include <box2d/box2d.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "physics/physics_fixture.h"
#include "physics/physics_joint.h"
#include "physics/physics_object.h"
#include "physics/physics_query.h"
#include "physics/physics_world.h"

namespace {

// Body 0 is static and bodies 1 and 2 are dynamic, so joints and forces meet both types. An
// operation byte picks its two bodies from its base-three digits, op % 3 and op / 3 % 3, while op
// >> 3 picks the operation.
constexpr int kBodies = 3;

// A cursor over bytes it does not own. Past the end Byte gives 0 instead of reading on, so an
// operation cut off by the end of the input runs with zeros for the rest of its arguments.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Takes four bytes as the bit pattern of a float, so NaN, infinities and denormals all come up.
  // The braces fix the order of the four reads; on a little-endian machine 0, 0, 128, 63 gives
  // 1.0.
  float Float() {
    float f = 0.0f;
    uint8_t bytes[4] = {Byte(), Byte(), Byte(), Byte()};
    std::memcpy(&f, bytes, 4);
    return f;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A template bound to a body the way binding does it, without an instance.
void Bind(CPhysicsObject* object, CPhysicsFixture* fixture, float dx, float dy) {
  // These shapes can die with this function, since CreateFixture makes its own copy of the shape
  // it is given.
  std::vector<std::unique_ptr<b2Shape>> shapes;
  if (!fixture->BuildShapes(dx, dy, "obj_fuzz", &shapes)) return;
  // The new shapes are judged together with the parts of the body, before a fixture is made, so a
  // refused bind leaves the body as it was.
  std::vector<PhysicsMassPart> parts = Physics_MassParts(object->body, nullptr);
  for (const auto& shape : shapes) parts.push_back({shape.get(), fixture->def.density});
  if (object->body->GetType() == b2_dynamicBody && Physics_MassFault(parts, false) != nullptr) return;
  // The pieces carry the raw address of this record as user data. Moving the unique_ptr into
  // AddFixture does not move the record, so that address stays good for as long as the object
  // keeps it.
  auto info = std::make_unique<PhysicsFixtureInfo>();
  info->categoryBits = info->maskBits = 1;
  b2FixtureDef def = fixture->def;
  def.userData.pointer = reinterpret_cast<uintptr_t>(info.get());
  std::vector<b2Fixture*> pieces;
  for (const auto& shape : shapes) {
    def.shape = shape.get();
    pieces.push_back(object->body->CreateFixture(&def));
  }
  // Must come before the move below empties the vector. front() also relies on a successful
  // BuildShapes having given at least one shape.
  info->head = pieces.front();
  object->AddFixture(std::move(pieces), std::move(info));
}

}  // namespace

// The fuzzer calls this many times in one process, so global state that an input changes is put
// back at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static because the global console pointers still point here after the function returns.
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  // Refusing a bad number with an error is a normal outcome here, so the errors are dropped and
  // the run goes on.
  Error_SetObserver([](const char*) {});
  Error_SetSuppressed(true);
  Input in(data, size);
  {
    // The inner block ends the objects, then the world they point to, before the joint registry
    // and the fixture templates are reset.
    CPhysicsWorld world(0.1f, 60);
    world.SetGravity(in.Float(), in.Float());
    std::vector<std::unique_ptr<CPhysicsObject>> objects;
    for (int k = 0; k < kBodies; ++k) {
      b2BodyDef def;
      def.type = k == 0 ? b2_staticBody : b2_dynamicBody;
      def.position.Set(static_cast<float>(k), 0.0f);
      objects.push_back(std::make_unique<CPhysicsObject>(&world, world.World()->CreateBody(&def), 0.0f, 0.0f, -1));
    }
    // One template serves the whole input: operations 0 to 6 reshape it and 7 binds it in whatever
    // state they left it.
    CPhysicsFixture* fixture = CPhysicsFixture::Create();
    std::vector<int32_t> joints;
    while (in.More()) {
      // For example 61 is operation 7, a bind, on body 61 % 3 = 1. The two bodies may be the same:
      // 130 asks for a distance joint from body 1 to itself.
      const uint8_t op = in.Byte();
      CPhysicsObject* a = objects[op % kBodies].get();
      CPhysicsObject* b = objects[(op / kBodies) % kBodies].get();
      switch (op >> 3) {
        case 0: fixture->SetCircleShape(in.Float()); break;
        case 1: fixture->SetBoxShape(in.Float(), in.Float()); break;
        case 2: fixture->SetEdgeShape(in.Float(), in.Float(), in.Float(), in.Float()); break;
        case 3: fixture->SetPolygonShape(); break;
        case 4: fixture->SetChainShape((op & 1) != 0); break;
        case 5: fixture->AddPoint(in.Float(), in.Float()); break;
        case 6: fixture->SetDensity(in.Float()); break;
        case 7: Bind(a, fixture, in.Float(), in.Float()); break;
        case 8: a->ApplyForce(in.Float(), in.Float(), in.Float(), in.Float()); break;
        case 9: a->ApplyLocalImpulse(in.Float(), in.Float(), in.Float(), in.Float()); break;
        case 10: a->SetLinearVelocity(in.Float(), in.Float()); break;
        case 11: a->SetPosition(in.Float(), in.Float()); break;
        case 12: a->SetAngle(in.Float()); break;
        case 13: a->SetMassData(in.Float(), in.Float(), in.Float(), in.Float()); break;
        case 14: a->SetDensity(static_cast<int32_t>(in.Byte() % 4), in.Float()); break;
        case 15: a->RemoveFixture(static_cast<int32_t>(in.Byte() % 4)); break;
        case 16:
          // The creators' answers are stored unchecked, so a later lookup may be given the id of a
          // joint that was never made.
          joints.push_back(Physics_CreateDistanceJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                       false));
          break;
        case 17:
          joints.push_back(Physics_CreateRevoluteJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                       true, in.Float(), in.Float(), true, false));
          break;
        case 18:
          joints.push_back(Physics_CreatePulleyJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                     in.Float(), in.Float(), in.Float(), in.Float(), in.Float(),
                                                     false));
          break;
        case 19:
          joints.push_back(Physics_CreateWheelJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(), true,
                                                    in.Float(), in.Float(), in.Float(), in.Float(), false));
          break;
        case 20:
          joints.push_back(Physics_CreateRopeJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                   in.Float(), false));
          break;
        case 21:
          // The size test also keeps the modulus below from dividing by zero. Kind and value are
          // read before the null test, so the bytes used do not depend on whether the joint was
          // found.
          if (!joints.empty()) {
            CPhysicsJoint* j = PhysicsJointRegistry::Find(joints[in.Byte() % joints.size()]);
            const int32_t kind = in.Byte() % 26;
            const float value = in.Float();
            if (j != nullptr) j->SetValue(kind, value);
          }
          break;
        case 22: {
          float nx, ny, fraction;
          Physics_ObjectRayCast(a, in.Float(), in.Float(), in.Float(), in.Float(), in.Float(), &nx, &ny, &fraction);
          break;
        }
        case 24:
          joints.push_back(Physics_CreateWeldJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                   in.Float(), false));
          break;
        case 25:
          joints.push_back(Physics_CreatePrismaticJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                        in.Float(), in.Float(), true, in.Float(), in.Float(), true,
                                                        false));
          break;
        case 26:
          joints.push_back(Physics_CreateFrictionJoint(&world, a, b, in.Float(), in.Float(), in.Float(), in.Float(),
                                                       false));
          break;
        case 27:
          // Both picks may land on the same joint.
          if (joints.size() >= 2) {
            CPhysicsJoint* j1 = PhysicsJointRegistry::Find(joints[in.Byte() % joints.size()]);
            CPhysicsJoint* j2 = PhysicsJointRegistry::Find(joints[in.Byte() % joints.size()]);
            const float ratio = in.Float();
            if (j1 != nullptr && j2 != nullptr) joints.push_back(Physics_CreateGearJoint(&world, a, b, j1, j2, ratio));
          }
          break;
        case 28: a->SetFixedRotation((op & 1) != 0); break;
        case 29:
          a->ApplyTorque(in.Float());
          a->ApplyAngularImpulse(in.Float());
          break;
        case 30: a->SetAngularVelocity(in.Float()); break;
        // Numbers 23 and 31 have no case of their own, so bytes 184 to 191 and 248 to 255 step the
        // world.
        default: world.Step(60, false); break;
      }
    }
    // A last step, so that what was set up after the final step operation is simulated too.
    world.Step(30, false);
    for (auto& object : objects) object->Destroy();
  }
  // Joints and templates live in tables outside the block; left there, they would carry over into
  // the next input.
  PhysicsJointRegistry::Reset();
  CPhysicsFixture::DeleteAll();
  Error_SetSuppressed(false);
  Error_SetPending(false);
  return 0;
}
