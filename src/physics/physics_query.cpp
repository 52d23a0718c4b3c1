// Rays, overlap tests and debug drawing of the physics world (see
// physics_query.h).
#include "physics/physics_query.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "core/array.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "objects/instance_builtins.h"
#include "physics/physics_fixture.h"
#include "physics/physics_joint.h"
#include "physics/physics_object.h"
#include "physics/physics_world.h"

namespace {

// Script angles arrive in degrees and the library works in radians, so 90 becomes about 1.5708.
constexpr float kDegreesToRadians = kPhysicsPi / 180.0f;
// Half the arm of the cross drawn at a revolute joint's anchor, in pixels.
constexpr float kCrossArm = 2.0f;
// Length of the axes drawn for a transform, in metres.
constexpr float kAxisLength = 0.4f;
// Colours keep red in the low byte and blue in the third, which is why pure red is 255 and pure
// blue is 0xFF0000.
constexpr uint32_t kColourRed = 255;
constexpr uint32_t kColourBlue = 0xFF0000;

// The list is filled by position, so its order must match the field order of
// PhysicsDrawPrimitives. The two colour functions come last.
PhysicsDrawPrimitives EnginePrimitives() {
  return {GR_Draw_Line, GR_Draw_Triangle, GR_Draw_Ellipse, GR_Draw_Point, GR_Draw_Get_Colour, GR_Draw_Set_Colour};
}

// Every draw in this file goes through this one table, so replacing an entry affects both the
// whole-world renderer and the single-instance outline at once.
PhysicsDrawPrimitives g_draw = EnginePrimitives();

uint32_t ToColour(const b2Color& c) {
  auto channel = [](float v) { return static_cast<int32_t>(static_cast<int32_t>(v * 256.0f) & 0xFF); };
  return Colour_MakeRGB(channel(c.r), channel(c.g), channel(c.b));
}

// Sets a colour for one drawing call and puts the kept one back afterwards.
class ColourScope {
 public:
  // The kept colour must be read before the new one is set. The member initialiser runs ahead of
  // the body, which gives that order.
  explicit ColourScope(uint32_t colour) : kept_(g_draw.getColour()) { g_draw.setColour(colour); }
  // Runs at the end of the enclosing block, so a drawing method needs no restoring code of its own
  // on any way out.
  ~ColourScope() { g_draw.setColour(kept_); }

 private:
  uint32_t kept_;
};

const char* kNoWorldText = "The current room does not have a physics world representation";

}  // namespace

// The script bits and the library bits do not line up, so each one is translated by itself.
// Passing the value straight through would turn script 0x4, centres of mass, into the library's
// boxes. As an example, 0x5 gives the shape bit together with the centre-of-mass bit.
uint32_t Physics_DebugDrawFlags(uint32_t scriptFlags) {
  uint32_t flags = 0;
  if ((scriptFlags & 0x1) != 0) flags |= b2Draw::e_shapeBit;
  if ((scriptFlags & 0x2) != 0) flags |= b2Draw::e_jointBit;
  if ((scriptFlags & 0x4) != 0) flags |= b2Draw::e_centerOfMassBit;
  if ((scriptFlags & 0x8) != 0) flags |= b2Draw::e_aabbBit;
  if ((scriptFlags & 0x40) != 0) flags |= b2Draw::e_pairBit;
  return flags;
}

// Hands out the live table by reference, so a caller can swap single entries.
// Physics_ResetDrawPrimitives puts the engine's functions back.
PhysicsDrawPrimitives& Physics_DrawPrimitives() { return g_draw; }
void Physics_ResetDrawPrimitives() { g_draw = EnginePrimitives(); }

// ===========================================================================
// Debug renderer
// ===========================================================================

void CPhysicsDebugRender::DrawPolygon(const b2Vec2* v, int32 count, const b2Color& colour) {
  // The scale is metres per pixel, so dividing a metre position by it gives room pixels: 5 m at a
  // scale of 0.1 is pixel 50. The other renderer methods convert the same way.
  const float s = world_->scale;
  ColourScope scope(ToColour(colour));
  for (int32 i = 0; i < count; ++i) {
    const b2Vec2& a = v[i];
    // The modulo closes the outline. With four vertices the last round, i = 3, joins v[3] to v[0].
    const b2Vec2& b = v[(i + 1) % count];
    g_draw.line(a.x / s, a.y / s, b.x / s, b.y / s);
  }
}

void CPhysicsDebugRender::DrawSolidPolygon(const b2Vec2* v, int32 count, const b2Color& colour) {
  const float s = world_->scale;
  ColourScope scope(ToColour(colour));
  // Fills the polygon as a fan around v[0], which works because the library's polygons are convex.
  // Four vertices give the triangles 0-1-2 and 0-2-3, and fewer than three vertices draw nothing.
  for (int32 i = 1; i + 1 < count; ++i)
    g_draw.triangle(v[0].x / s, v[0].y / s, v[i].x / s, v[i].y / s, v[i + 1].x / s, v[i + 1].y / s, false);
}

void CPhysicsDebugRender::DrawCircle(const b2Vec2& c, float radius, const b2Color& colour) {
  const float s = world_->scale;
  ColourScope scope(ToColour(colour));
  // The ellipse primitive takes a bounding box, so the circle is passed as centre minus radius and
  // centre plus radius, with true asking for the outline only.
  g_draw.ellipse((c.x - radius) / s, (c.y - radius) / s, (c.x + radius) / s, (c.y + radius) / s, true);
}

// The axis the library passes to show the circle's rotation is ignored. The only difference from
// DrawCircle is the last argument, which asks for a filled shape.
void CPhysicsDebugRender::DrawSolidCircle(const b2Vec2& c, float radius, const b2Vec2&, const b2Color& colour) {
  const float s = world_->scale;
  ColourScope scope(ToColour(colour));
  g_draw.ellipse((c.x - radius) / s, (c.y - radius) / s, (c.x + radius) / s, (c.y + radius) / s, false);
}

void CPhysicsDebugRender::DrawSegment(const b2Vec2& p1, const b2Vec2& p2, const b2Color& colour) {
  const float s = world_->scale;
  ColourScope scope(ToColour(colour));
  g_draw.line(p1.x / s, p1.y / s, p2.x / s, p2.y / s);
}

void CPhysicsDebugRender::DrawTransform(const b2Transform& xf) {
  const float s = world_->scale;
  const b2Vec2 p = xf.p;
  const b2Vec2 xAxis = p + kAxisLength * xf.q.GetXAxis();
  const b2Vec2 yAxis = p + kAxisLength * xf.q.GetYAxis();
  {
    // The inner block ends the red scope before the blue one starts, so the blue scope keeps the
    // caller's colour and not red.
    ColourScope scope(kColourRed);
    g_draw.line(p.x / s, p.y / s, xAxis.x / s, xAxis.y / s);
  }
  ColourScope scope(kColourBlue);
  g_draw.line(p.x / s, p.y / s, yAxis.x / s, yAxis.y / s);
}

// The size the library suggests is ignored, because the point primitive takes a position only.
void CPhysicsDebugRender::DrawPoint(const b2Vec2& p, float, const b2Color& colour) {
  const float s = world_->scale;
  ColourScope scope(ToColour(colour));
  g_draw.point(p.x / s, p.y / s);
}

// The library draws just the categories whose flags are set, and it does so by calling back into
// CPhysicsDebugRender. The flags are valid for this one call and are cleared afterwards, so no
// choice carries over to the next draw.
void CPhysicsWorld::DrawDebug(uint32_t flags) {
  debugDraw_->SetFlags(Physics_DebugDrawFlags(flags));
  world_->DebugDraw();
  debugDraw_->SetFlags(0);
}

// ===========================================================================
// One instance's outline
// ===========================================================================

void Physics_DrawObjectDebug(const CPhysicsObject* object) {
  // An instance may have a physics object whose body was destroyed, since DestroyBody leaves the
  // object behind with a null body. Nothing is drawn then.
  if (object == nullptr || object->body == nullptr || object->world == nullptr) return;
  const b2Body* body = object->body;
  // The inverse is taken once, so the code below multiplies metres by it to get pixels.
  const float inv = 1.0f / object->world->scale;
  const b2Transform& xf = body->GetTransform();
  for (const b2Fixture* f = body->GetFixtureList(); f != nullptr; f = f->GetNext()) {
    const b2Shape* shape = f->GetShape();
    if (shape->GetType() == b2Shape::e_circle) {
      const auto* circle = static_cast<const b2CircleShape*>(shape);
      // Shape data is stored in the body's own frame, and b2Mul turns and moves it into the world.
      // The radius needs no such step because rotation does not change it.
      const b2Vec2 c = b2Mul(xf, circle->m_p);
      const float r = circle->m_radius;
      g_draw.ellipse((c.x - r) * inv, (c.y - r) * inv, (c.x + r) * inv, (c.y + r) * inv, true);
    } else if (shape->GetType() == b2Shape::e_polygon) {
      const auto* polygon = static_cast<const b2PolygonShape*>(shape);
      for (int32 i = 0; i < polygon->m_count; ++i) {
        const b2Vec2 a = b2Mul(xf, polygon->m_vertices[i]);
        // As in DrawPolygon, the modulo joins the last vertex to the first. Shapes other than
        // circles and polygons are passed over.
        const b2Vec2 b = b2Mul(xf, polygon->m_vertices[(i + 1) % polygon->m_count]);
        g_draw.line(a.x * inv, a.y * inv, b.x * inv, b.y * inv);
      }
    }
  }
  // A joint is listed on both bodies it connects, so drawing both instances visits it twice.
  for (const b2JointEdge* edge = body->GetJointList(); edge != nullptr; edge = edge->next) {
    b2Joint* joint = edge->joint;
    const CPhysicsJoint* record = PhysicsJointRegistry::FindByJoint(joint);
    // The kind comes from the engine's own registry. A joint with no record there gets 0 and falls
    // through to the default case, which draws nothing.
    const int32_t kind = record != nullptr ? record->kind : 0;
    const b2Vec2 a = inv * joint->GetAnchorA();
    const b2Vec2 b = inv * joint->GetAnchorB();
    switch (kind) {
      case kJointRevolute:
        // Two diagonals form the cross. The arm is added after the anchor has become pixels, so
        // the cross stays 4 pixels wide at any world scale.
        g_draw.line(a.x - kCrossArm, a.y - kCrossArm, a.x + kCrossArm, a.y + kCrossArm);
        g_draw.line(a.x - kCrossArm, a.y + kCrossArm, a.x + kCrossArm, a.y - kCrossArm);
        break;
      case kJointPrismatic: {
        // The line runs from anchor A to the origin of the body being drawn, so the two instances
        // of one prismatic joint show different lines.
        const b2Vec2 origin = inv * body->GetPosition();
        g_draw.line(a.x, a.y, origin.x, origin.y);
        break;
      }
      case kJointDistance:
        g_draw.line(a.x, a.y, b.x, b.y);
        break;
      case kJointPulley: {
        const auto* pulley = static_cast<const b2PulleyJoint*>(joint);
        // A pulley has one ground anchor per body. This body's end must be matched with its own
        // ground anchor, or the rope would be drawn to the other side.
        const bool isA = joint->GetBodyA() == body;
        const b2Vec2 own = isA ? a : b;
        const b2Vec2 groundA = inv * pulley->GetGroundAnchorA();
        const b2Vec2 groundB = inv * pulley->GetGroundAnchorB();
        const b2Vec2 ground = isA ? groundA : groundB;
        g_draw.line(own.x, own.y, ground.x, ground.y);
        // The bar between the ground anchors belongs to both sides, so it is drawn whichever body
        // is being shown.
        g_draw.line(groundA.x, groundA.y, groundB.x, groundB.y);
        break;
      }
      default:
        break;
    }
  }
}

// ===========================================================================
// Rays
// ===========================================================================

bool Physics_ObjectRayCast(const CPhysicsObject* object, double x1, double y1, double x2, double y2,
                           double maxFraction, float* normalX, float* normalY, float* fraction) {
  if (object == nullptr || object->body == nullptr || object->world == nullptr) return false;
  // Pixels become metres by multiplying with the scale. The fraction is a share of the ray's
  // length, so it means the same in both units and needs no conversion on the way out.
  const double s = object->world->scale;
  b2RayCastInput input;
  input.p1 = b2Vec2(static_cast<float>(x1 * s), static_cast<float>(y1 * s));
  input.p2 = b2Vec2(static_cast<float>(x2 * s), static_cast<float>(y2 * s));
  input.maxFraction = static_cast<float>(maxFraction);
  // The library refuses rays it cannot measure (non-finite points, a negative
  // fraction); such a ray hits nothing.
  if (!Physics_InRange({input.p1.x, input.p1.y, input.p2.x, input.p2.y}) || !Physics_Finite({input.maxFraction}) ||
      input.maxFraction < 0.0f)
    return false;
  // One transform serves all fixtures, because shapes are stored relative to their body.
  const b2Transform& xf = object->body->GetTransform();
  bool hit = false;
  b2RayCastOutput best{};
  for (const b2Fixture* f = object->body->GetFixtureList(); f != nullptr; f = f->GetNext()) {
    const b2Shape* shape = f->GetShape();
    // Some shapes, such as chains, consist of several children, and the library casts against one
    // child at a time.
    for (int32 child = 0; child < shape->GetChildCount(); ++child) {
      b2RayCastOutput out{};
      if (!shape->RayCast(&out, input, xf, child)) continue;
      // The smaller fraction is nearer to the start of the ray. The first hit is taken
      // unconditionally because best holds only zeros until then, and on a tie the earlier hit
      // stays.
      if (!hit || out.fraction < best.fraction) best = out;
      hit = true;
    }
  }
  // Returning before the outputs are written is what lets a caller keep its old values on a miss.
  if (!hit) return false;
  *normalX = best.normal.x;
  *normalY = best.normal.y;
  *fraction = best.fraction;
  return true;
}

namespace {

// One instance's result in the form scripts will see it: a normal, a share of the ray and the
// instance id, which is -1 until a candidate is filled in.
struct RayHit {
  float normalX = 0.0f, normalY = 0.0f, fraction = 0.0f;
  int32_t instance = -1;
};

// Builds one hit struct and puts it at the end of the result.
void AppendHit(RValue& result, const RayHit& hit, double x1, double y1, double x2, double y2) {
  RValue entry{};
  RValue_NewStruct(&entry);
  Struct_InitGeneric(&entry);
  QZObjectBase* o = entry.obj;
  o->AddReal("normalX", hit.normalX);
  o->AddReal("normalY", hit.normalY);
  // The hit point is worked out from the original pixel coordinates and not from metres. A ray
  // from (0, 0) to (100, 0) with a fraction of 0.25 hits at (25, 0).
  o->AddReal("hitpointX", x1 + (x2 - x1) * hit.fraction);
  o->AddReal("hitpointY", y1 + (y2 - y1) * hit.fraction);
  o->AddReal("fraction", hit.fraction);
  o->AddReal("instance", hit.instance);
  const bool array = result.kind == kValueArray && result.arr != nullptr;
  // The index equals the current length, so the entry goes behind the earlier ones. When the
  // result is not an array yet, the index is 0 and the entry becomes the first element.
  Array_SetElement(&result, &entry, nullptr, array ? Array_GetLength(result.arr) : 0);
  RValue_Free(&entry);
}

// An optional argument passed as undefined counts as left out, so a script can skip allHits and
// still give maxFraction.
bool Given(int32_t argc, RValue* args, int32_t index) {
  return argc > index && args[index].kind != kValueUndefined;
}

}  // namespace

// All checks come before the first write to the result, so a call that fails leaves it as it was.
void Physics_RayCast(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (Physics_CurrentWorld() == nullptr) {
    Error_Raise("physics_raycast() %s", kNoWorldText);
    return;
  }
  if (argc < 5) {
    Error_Raise("physics_raycast() :: must have at least 5 parameters");
    return;
  }
  const double x1 = Arg_GetReal(args, 0), y1 = Arg_GetReal(args, 1);
  const double x2 = Arg_GetReal(args, 2), y2 = Arg_GetReal(args, 3);
  const bool allHits = Given(argc, args, 5) && Arg_GetBool(args, 5);
  const double maxFraction = Given(argc, args, 6) ? Arg_GetReal(args, 6) : 1.0;
  // The values are tested as doubles here and raise an error. Physics_ObjectRayCast tests them
  // again after scaling and narrowing to float, where a ray that no longer fits simply hits
  // nothing.
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2) ||
      !std::isfinite(maxFraction) || maxFraction < 0.0) {
    Error_Raise("physics_raycast() :: the ray must be finite numbers and its fraction not negative");
    return;
  }
  // A single target and an array of targets are brought into one list, so the search below has one
  // form. An empty array gives no targets and so no hit.
  std::vector<int32_t> targets;
  if (args[4].kind == kValueArray && args[4].arr != nullptr) {
    for (int32_t i = 0; i < Array_GetLength(args[4].arr); ++i) {
      RValue* element = Array_GetItem(args[4].arr, i);
      targets.push_back(Arg_GetInt32(element, 0));
    }
  } else {
    targets.push_back(Arg_GetInt32(args, 4));
  }
  RayHit nearest;
  // Shared by all targets, so the nearest hit is the nearest over the whole list and not per
  // target. An instance reached through two targets is tested twice and, with allHits, listed
  // twice.
  bool any = false;
  for (int32_t target : targets) {
    WithIterator it;
    it.Begin(target, self, other, false);
    for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
      CInstance* i = WithIterator_Instance(o);
      if (i == nullptr || i->physicsObject == nullptr) continue;
      // An instance is passed over only when both flags are set. With just one of them it can
      // still be hit.
      if ((i->instFlags & (kInstFlagDestroyed | kInstFlagDestroyDeferred)) ==
          (kInstFlagDestroyed | kInstFlagDestroyDeferred))
        continue;
      RayHit hit;
      hit.instance = i->id;
      if (!Physics_ObjectRayCast(i->physicsObject, x1, y1, x2, y2, maxFraction, &hit.normalX, &hit.normalY,
                                 &hit.fraction))
        continue;
      // With allHits, hits are appended as they are found, in target and iteration order and not
      // sorted by distance. Each instance adds at most one entry, the nearest of its fixtures.
      if (allHits) {
        AppendHit(result, hit, x1, y1, x2, y2);
      } else if (!any || hit.fraction < nearest.fraction) {
        nearest = hit;
      }
      any = true;
    }
  }
  // The single nearest hit can be written only now, once every target has been tried.
  if (any && !allHits) AppendHit(result, nearest, x1, y1, x2, y2);
}

// ===========================================================================
// Overlap
// ===========================================================================

bool CPhysicsWorld::TestOverlap(CInstance* self, CInstance* other, float x, float y, float angle) {
  if (self == nullptr || other == nullptr) return false;
  const CPhysicsObject* a = self->physicsObject;
  const CPhysicsObject* b = other->physicsObject;
  if (a == nullptr || b == nullptr || a->body == nullptr || b->body == nullptr) return false;
  if (!Physics_InRange({x, y}) || !Physics_Finite({angle})) return false;
  // Takes the place of self's own transform, so the position and angle of self's body play no part
  // in the answer.
  const b2Transform placed(b2Vec2(x, y), b2Rot(angle));
  const b2Transform& xfB = b->body->GetTransform();
  for (const b2Fixture* fa = a->body->GetFixtureList(); fa != nullptr; fa = fa->GetNext()) {
    // Every shape of self is paired with every shape of the other, and the first overlap ends the
    // search.
    for (const b2Fixture* fb = b->body->GetFixtureList(); fb != nullptr; fb = fb->GetNext()) {
      if (b2TestOverlap(fa->GetShape(), 0, fb->GetShape(), 0, placed, xfB)) return true;
    }
  }
  return false;
}

// Converts the script's pixels and degrees, then asks CPhysicsWorld::TestOverlap for each instance
// of the target until one overlaps.
void Physics_TestOverlapBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
  if (self == nullptr || self->physicsObject == nullptr) {
    Error_Raise("The instance does not have an associated physics representation");
    return;
  }
  CPhysicsWorld* world = Physics_CurrentWorld();
  if (world == nullptr) {
    Error_Raise("%s", kNoWorldText);
    return;
  }
  // Whatever the result held is released first, an owned pointer included.
  RValue_Free(&result);
  // The answer starts as 0 and changes only on an overlap, so every later return has a defined
  // result.
  RValue_SetReal(&result, 0.0);
  const float x = Arg_GetFloat(args, 0) * world->scale;
  const float y = Arg_GetFloat(args, 1) * world->scale;
  const float angle = Arg_GetFloat(args, 2) * kDegreesToRadians;
  int32_t target = Arg_GetInt32(args, 3);
  // A target of -1 stands for the calling instance, whose id is put in its place. Its shapes at
  // the tested place are then compared with its own body where it is now.
  if (target == -1) target = self->id;
  if (!Physics_InRange({x, y}) || !Physics_Finite({angle})) {
    Error_Raise("physics_test_overlap() :: the place and angle must be finite numbers");
    return;
  }
  WithIterator it;
  it.Begin(target, self, other, false);
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    CInstance* i = WithIterator_Instance(o);
    // Instances marked as gone are left out, although their bodies may still be in the world until
    // the next step sweeps them.
    if (i == nullptr || (i->instFlags & kInstFlagsGone) != 0) continue;
    if (world->TestOverlap(self, i, x, y, angle)) {
      RValue_SetReal(&result, 1.0);
      return;
    }
  }
}
