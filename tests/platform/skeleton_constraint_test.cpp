// Constraints posing bones: two-bone IK in and out of reach, transform
// constraints in their four modes, path constraints along straight and closed
// paths in each spacing mode, timelines animating them, and the update order.
// Expected positions are worked out by hand in a y-up frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/skeleton/skeleton.h"

namespace {

using namespace skel;

std::unique_ptr<SkeletonData> Read(const std::string& json) {
  std::string err;
  auto d = SkeletonJson_Read(json.data(), json.size(), nullptr, 1, &err);
  EXPECT_TRUE(d) << err;
  return d;
}

void Tip(const Skeleton& sk, const char* bone, float& x, float& y) {
  const Bone* b = sk.FindBone(bone);
  b->LocalToWorld(b->data->length, 0, x, y);
}

// An arm of two 10-long bones from the origin and a target bone.
std::string Arm(float tx, float ty, bool bendPositive, float mix) {
  return R"({"bones": [{"name": "root"},
      {"name": "upper", "parent": "root", "length": 10, "rotation": 30},
      {"name": "lower", "parent": "upper", "x": 10, "length": 10, "rotation": -20},
      {"name": "target", "parent": "root", "x": )" +
         std::to_string(tx) + R"(, "y": )" + std::to_string(ty) + R"(}],
    "ik": [{"name": "reach", "bones": ["upper", "lower"], "target": "target", "bendPositive": )" +
         (bendPositive ? "true" : "false") + R"(, "mix": )" + std::to_string(mix) + "}]}";
}

TEST(SkeletonConstraint, TwoBoneIkReachesWithinRangeAndPointsBeyondIt) {
  struct Case {
    float tx, ty;
    bool bendPositive;
    float mix;
    float elbowX, elbowY, tipX, tipY;
  } cases[] = {
      // Within reach: the elbow bends to the side bendDirection names.
      {10, 10, true, 1, 10, 0, 10, 10},
      {10, 10, false, 1, 0, 10, 10, 10},
      // Out of reach: the chain points straight at the target.
      {30, 0, true, 1, 10, 0, 20, 0},
      {0, 30, false, 1, 0, 10, 0, 20},
      // Half mix: half way from the local pose (upper 30, lower -20) to the
      // full-mix one (upper 0, lower 90 / upper 90, lower -90): upper 15 and
      // lower 35 (world 50) / upper 60 and lower -55 (world 5).
      {10, 10, true, 0.5f, 10 * 0.96592583f, 10 * 0.25881905f, 10 * 0.96592583f + 10 * 0.64278761f,
       10 * 0.25881905f + 10 * 0.76604444f},
      {10, 10, false, 0.5f, 10 * 0.5f, 10 * 0.8660254f, 10 * 0.5f + 10 * 0.99619470f, 10 * 0.8660254f + 10 * 0.08715574f},
  };
  for (const Case& c : cases) {
    auto d = Read(Arm(c.tx, c.ty, c.bendPositive, c.mix));
    for (bool yDown : {false, true}) {
      Skeleton sk(*d);
      sk.yDown = yDown;
      sk.x = 3;
      sk.y = -2;
      sk.UpdateWorldTransform();
      float flip = yDown ? -1 : 1;
      std::string what = "target " + std::to_string(c.tx) + "," + std::to_string(c.ty) + " bend " +
                         (c.bendPositive ? "+" : "-") + " mix " + std::to_string(c.mix) + (yDown ? " y down" : " y up");
      const Bone& lower = *sk.FindBone("lower");
      EXPECT_NEAR(lower.worldX, 3 + c.elbowX, 1e-3) << what;
      EXPECT_NEAR(lower.worldY, -2 + flip * c.elbowY, 1e-3) << what;
      float x, y;
      Tip(sk, "lower", x, y);
      EXPECT_NEAR(x, 3 + c.tipX, 1e-3) << what;
      EXPECT_NEAR(y, -2 + flip * c.tipY, 1e-3) << what;
    }
  }
}

TEST(SkeletonConstraint, SoftnessEasesTheLastStretchOfReach) {
  // Softness 4 on a 20-long arm: a target within 16 is met; beyond that it is
  // pulled in along a curve (at 20 the tip stops at 19), and from 24 on the
  // arm lies straight at full length.
  struct Case {
    float target, tip;
  } cases[] = {{12, 12}, {20, 19}, {30, 20}};
  for (const Case& c : cases) {
    auto d = Read(R"({"bones": [{"name": "root"}, {"name": "upper", "parent": "root", "length": 10},
        {"name": "lower", "parent": "upper", "x": 10, "length": 10},
        {"name": "target", "parent": "root", "x": )" + std::to_string(c.target) + R"(}],
      "ik": [{"name": "reach", "bones": ["upper", "lower"], "target": "target", "softness": 4}]})");
    Skeleton sk(*d);
    sk.yDown = false;
    sk.UpdateWorldTransform();
    float x, y;
    Tip(sk, "lower", x, y);
    EXPECT_NEAR(x, c.tip, 1e-3) << "target at " << c.target;
    EXPECT_NEAR(y, 0, 1e-3) << "target at " << c.target;
  }
}

TEST(SkeletonConstraint, OneBoneIkAimsARootBoneAndStretches) {
  auto d = Read(R"({"bones": [{"name": "arm", "length": 10, "rotation": 45}, {"name": "goal", "x": 0, "y": 25}],
    "ik": [{"name": "aim", "bones": ["arm"], "target": "goal", "stretch": true}]})");
  Skeleton sk(*d);
  sk.x = 4;
  sk.UpdateWorldTransform();
  float x, y;
  Tip(sk, "arm", x, y);
  // y down: the goal is at (4, -25); the arm turns to it and stretches to 25.
  EXPECT_NEAR(x, 4, 1e-3);
  EXPECT_NEAR(y, -25, 1e-3);
}

TEST(SkeletonConstraint, OneBoneIkCompressesStretchesAndScalesUniformly) {
  // A 10-long arm at the origin aiming at a goal straight up at `goal`: it
  // shrinks only with compress, grows only with stretch, and uniform scales
  // its width by the same factor.
  struct Case {
    float goal;
    bool compress, stretch, uniform;
    float length, scaleY;
  } cases[] = {
      {5, true, false, false, 5, 1},   {5, true, false, true, 5, 0.5f},  {5, false, true, false, 10, 1},
      {25, false, true, true, 25, 2.5f}, {25, true, false, true, 10, 1}, {5, false, false, true, 10, 1},
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  for (const Case& c : cases) {
    auto d = Read(R"({"bones": [{"name": "arm", "length": 10, "rotation": 45}, {"name": "goal", "y": )" +
                  std::to_string(c.goal) + R"(}], "ik": [{"name": "aim", "bones": ["arm"], "target": "goal",
        "compress": )" + flag(c.compress) + R"(, "stretch": )" + flag(c.stretch) + R"(, "uniform": )" +
                  flag(c.uniform) + "}]}");
    Skeleton sk(*d);
    sk.yDown = false;
    sk.UpdateWorldTransform();
    float x, y;
    Tip(sk, "arm", x, y);
    std::string what = "goal " + std::to_string(c.goal) + " compress " + flag(c.compress) + " stretch " +
                       flag(c.stretch) + " uniform " + flag(c.uniform);
    EXPECT_NEAR(x, 0, 1e-3) << what;
    EXPECT_NEAR(y, c.length, 1e-3) << what;
    EXPECT_NEAR(sk.FindBone("arm")->WorldScaleY(), c.scaleY, 1e-4) << what;
  }
}

TEST(SkeletonConstraint, TransformConstraintCopiesRotationAndTranslationWithOffsets) {
  // Target at (20, 5) turned 30°, scale x 2; the bone at (3, 4) turned 15°.
  // Offsets: rotation 10, x 2 (in the target's frame: world (20 + 4 cos 30,
  // 5 + 4 sin 30); locally (22, 5)). cos 30 = 0.8660254.
  struct Case {
    bool local, relative;
    float mix, mixScale;
    float rotation, x, y, scaleX;
  } cases[] = {
      {false, false, 1, 0, 40, 20 + 4 * 0.8660254f, 7, 1},
      {false, false, 0.5f, 0, 27.5f, 3 + (17 + 4 * 0.8660254f) * 0.5f, 5.5f, 1},
      {false, true, 1, 0, 55, 3 + 20 + 4 * 0.8660254f, 11, 1},
      // Relative at half mix: half the target's turn and position are added.
      {false, true, 0.5f, 0, 35, 3 + (20 + 4 * 0.8660254f) * 0.5f, 7.5f, 1},
      {true, false, 1, 0, 40, 22, 5, 1},
      {true, false, 0.5f, 0, 27.5f, 12.5f, 4.5f, 1},
      {true, true, 1, 0, 55, 25, 9, 1},
      {true, true, 0.5f, 0, 35, 14, 6.5f, 1},
      // Scale alone: halfway from 1 to the target's 2.
      {false, false, 0, 0.5f, 15, 3, 4, 1.5f},
      {true, false, 0, 0.5f, 15, 3, 4, 1.5f},
      {true, true, 0, 0.5f, 15, 3, 4, 1.5f},
  };
  for (const Case& c : cases) {
    std::string json = R"({"bones": [{"name": "root"},
        {"name": "t", "parent": "root", "x": 20, "y": 5, "rotation": 30, "scaleX": 2},
        {"name": "b", "parent": "root", "x": 3, "y": 4, "rotation": 15}],
      "transform": [{"name": "copy", "bones": ["b"], "target": "t", "rotation": 10, "x": 2,
        "mixRotate": )" + std::to_string(c.mix) + R"(, "mixX": )" + std::to_string(c.mix) +
                       R"(, "mixScaleX": )" + std::to_string(c.mixScale) + R"(, "mixScaleY": 0, "mixShearY": 0,
        "local": )" + (c.local ? "true" : "false") + R"(, "relative": )" + (c.relative ? "true" : "false") + "}]}";
    auto d = Read(json);
    Skeleton sk(*d);
    sk.yDown = false;
    sk.UpdateWorldTransform();
    const Bone& b = *sk.FindBone("b");
    std::string what = std::string(c.local ? "local" : "world") + (c.relative ? " relative" : " absolute") + " mix " +
                       std::to_string(c.mix) + " scale mix " + std::to_string(c.mixScale);
    EXPECT_NEAR(b.WorldRotationX(), c.rotation, 1e-3) << what;
    EXPECT_NEAR(b.worldX, c.x, 1e-3) << what;
    EXPECT_NEAR(b.worldY, c.y, 1e-3) << what;
    EXPECT_NEAR(b.WorldScaleX(), c.scaleX, 1e-4) << what;
    EXPECT_NEAR(b.WorldScaleY(), 1, 1e-4) << what;
  }
  // Local absolute scale moves from the bone's own toward the target's: half
  // way from 4 to 2 is 3, not a ratio of the two.
  auto d = Read(R"({"bones": [{"name": "t", "scaleX": 2}, {"name": "b", "scaleX": 4}],
    "transform": [{"name": "copy", "bones": ["b"], "target": "t", "local": true, "mixRotate": 0, "mixX": 0,
      "mixScaleX": 0.5, "mixScaleY": 0, "mixShearY": 0}]})");
  Skeleton sk(*d);
  sk.UpdateWorldTransform();
  EXPECT_NEAR(sk.FindBone("b")->WorldScaleX(), 3, 1e-4);
}

// A chain of two 10-long bones (the first turned 45° so the constraint has
// to move it) on a path attachment.
std::string Chain(const std::string& path, const std::string& constraint) {
  return R"({"bones": [{"name": "root"},
      {"name": "b1", "parent": "root", "length": 10, "rotation": 45},
      {"name": "b2", "parent": "b1", "x": 10, "length": 10}],
    "slots": [{"name": "track", "bone": "root", "attachment": "line"}],
    "path": [{"name": "follow", "bones": ["b1", "b2"], "target": "track", )" +
         constraint + R"(}],
    "skins": [{"name": "default", "attachments": {"track": {"line": )" +
         path + "}}}]}";
}

// Straight edges with controls at thirds, so distance along the path is
// linear in the curve parameter.
const char* kStraight = R"({"type": "path", "vertexCount": 6, "lengths": [30],
    "vertices": [-10, 0, 0, 0, 10, 0, 20, 0, 30, 0, 40, 0]})";
const char* kSquare = R"({"type": "path", "closed": true, "vertexCount": 12, "lengths": [10, 20, 30, 40],
    "vertices": [0, 3.3333333, 0, 0, 3.3333333, 0,  6.6666667, 0, 10, 0, 10, 3.3333333,
                 10, 6.6666667, 10, 10, 6.6666667, 10,  3.3333333, 10, 0, 10, 0, 6.6666667]})";

TEST(SkeletonConstraint, PathConstraintPlacesTheChainAlongThePath) {
  struct Case {
    const char* path;
    const char* constraint;
    float x1, y1, r1, x2, y2, r2;
  } cases[] = {
      {kStraight, R"("spacingMode": "length")", 0, 0, 0, 10, 0, 0},
      {kStraight, R"("spacingMode": "length", "spacing": 5)", 0, 0, 0, 15, 0, 0},
      {kStraight, R"("spacingMode": "fixed", "spacing": 7)", 0, 0, 0, 7, 0, 0},
      {kStraight, R"("spacingMode": "percent", "spacing": 0.25)", 0, 0, 0, 7.5f, 0, 0},
      {kStraight, R"("spacingMode": "proportional", "spacing": 0.5)", 0, 0, 0, 15, 0, 0},
      {kStraight, R"("position": 0.5)", 15, 0, 0, 25, 0, 0},
      {kStraight, R"("positionMode": "fixed", "position": 4)", 4, 0, 0, 14, 0, 0},
      // Past the end the path goes on straight along its last direction.
      {kStraight, R"("positionMode": "fixed", "position": 26)", 26, 0, 0, 36, 0, 0},
      // Closed: positions wrap around the 40-long square.
      {kSquare, R"("positionMode": "fixed", "position": 35)", 0, 5, -90, 5, 0, 0},
      {kSquare, R"("positionMode": "fixed", "position": 15)", 10, 5, 90, 5, 10, 180},
      {kSquare, R"("positionMode": "fixed", "position": 12, "rotation": 90)", 10, 2, 180, 8, 10, -90},
  };
  for (bool constantSpeed : {true, false}) {
    for (const Case& c : cases) {
      std::string path = c.path;
      if (!constantSpeed) path.insert(1, R"("constantSpeed": false, )");
      auto d = Read(Chain(path, c.constraint));
      Skeleton sk(*d);
      sk.yDown = false;
      sk.UpdateWorldTransform();
      const Bone& b1 = *sk.FindBone("b1");
      const Bone& b2 = *sk.FindBone("b2");
      std::string what = std::string(c.path == kSquare ? "square " : "line ") + c.constraint +
                         (constantSpeed ? "" : " by curve parameter");
      EXPECT_NEAR(b1.worldX, c.x1, 1e-3) << what;
      EXPECT_NEAR(b1.worldY, c.y1, 1e-3) << what;
      EXPECT_NEAR(std::remainder(b1.WorldRotationX() - c.r1, 360.0f), 0, 1e-2) << what;
      EXPECT_NEAR(b2.worldX, c.x2, 1e-3) << what;
      EXPECT_NEAR(b2.worldY, c.y2, 1e-3) << what;
      EXPECT_NEAR(std::remainder(b2.WorldRotationX() - c.r2, 360.0f), 0, 1e-2) << what;
    }
  }
}

TEST(SkeletonConstraint, ChainRotateModesAimEachBoneAtTheNext) {
  // Chain: each bone points at the next position; chainScale also stretches
  // it to reach. Spacing 5 leaves each 10-long bone half way.
  for (const char* mode : {"chain", "chainScale"}) {
    auto d = Read(Chain(kStraight, std::string(R"("rotateMode": ")") + mode + R"(", "spacingMode": "fixed", "spacing": 5)"));
    Skeleton sk(*d);
    sk.yDown = false;
    sk.UpdateWorldTransform();
    const Bone& b1 = *sk.FindBone("b1");
    const Bone& b2 = *sk.FindBone("b2");
    bool scale = std::string(mode) == "chainScale";
    EXPECT_NEAR(b1.WorldRotationX(), 0, 1e-3) << mode;
    EXPECT_NEAR(b1.WorldScaleX(), scale ? 0.5f : 1, 1e-4) << mode;
    EXPECT_NEAR(b2.WorldScaleX(), scale ? 0.5f : 1, 1e-4) << mode;
    // A chain's next bone starts at the rotated bone's tip, not the path.
    EXPECT_NEAR(b2.worldX, scale ? 5 : 10, 1e-3) << mode;
  }
}

TEST(SkeletonConstraint, TimelinesAnimateConstraintValues) {
  auto full = Read(R"({"bones": [{"name": "root"},
      {"name": "upper", "parent": "root", "length": 10, "rotation": 30},
      {"name": "lower", "parent": "upper", "x": 10, "length": 10, "rotation": -20},
      {"name": "target", "parent": "root", "x": 10, "y": 10},
      {"name": "t", "parent": "root", "rotation": 60}, {"name": "b", "parent": "root"},
      {"name": "p1", "parent": "root", "length": 10}],
    "slots": [{"name": "track", "bone": "root", "attachment": "line"}],
    "ik": [{"name": "reach", "bones": ["upper", "lower"], "target": "target"}],
    "transform": [{"name": "copy", "bones": ["b"], "target": "t", "mixX": 0}],
    "path": [{"name": "follow", "bones": ["p1"], "target": "track", "positionMode": "fixed"}],
    "skins": [{"name": "default", "attachments": {"track": {"line": {"type": "path", "vertexCount": 6,
       "lengths": [30], "vertices": [-10, 0, 0, 0, 10, 0, 20, 0, 30, 0, 40, 0]}}}}],
    "animations": {"move": {
      "ik": {"reach": [{"time": 0, "mix": 1}, {"time": 1, "mix": 0, "bendPositive": false}]},
      "transform": {"copy": [{"time": 0, "mixRotate": 0, "mixX": 0}, {"time": 1, "mixRotate": 1, "mixX": 0}]},
      "path": {"follow": {"position": [{"time": 0}, {"time": 1, "value": 20}],
                          "mix": [{"time": 0.25, "mixRotate": 0.5}]}}}}})");
  ASSERT_TRUE(full);
  const Animation* move = full->FindAnimation("move");
  ASSERT_TRUE(move);
  Skeleton sk(*full);
  sk.yDown = false;
  move->Apply(sk, 0, 0.5f, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  const Constraint& reach = *sk.FindConstraint("reach");
  const Constraint& copy = *sk.FindConstraint("copy");
  const Constraint& follow = *sk.FindConstraint("follow");
  EXPECT_FLOAT_EQ(reach.mix, 0.5f);
  EXPECT_EQ(reach.bendDirection, 1);  // switches only at the key
  EXPECT_FLOAT_EQ(copy.mixRotate, 0.5f);
  EXPECT_FLOAT_EQ(copy.mixY, 0);
  EXPECT_FLOAT_EQ(follow.position, 10);
  EXPECT_FLOAT_EQ(follow.mixRotate, 0.5f);
  sk.UpdateWorldTransform();
  // The pose follows: half IK (as the table's half-mix case), half the
  // target's 60°, the path bone 10 along the line.
  float x, y;
  Tip(sk, "lower", x, y);
  EXPECT_NEAR(x, 10 * 0.96592583f + 10 * 0.64278761f, 1e-3);
  EXPECT_NEAR(sk.FindBone("b")->WorldRotationX(), 30, 1e-3);
  EXPECT_NEAR(sk.FindBone("p1")->worldX, 10, 1e-3);
  // At the last key the bend direction switches.
  move->Apply(sk, 0.5f, 1, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  EXPECT_EQ(reach.bendDirection, -1);
  // Before the first key, setup values come back (path mix keys start at 0.25).
  move->Apply(sk, 0, 0.1f, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  EXPECT_FLOAT_EQ(follow.mixRotate, 1);
  // Setting the setup pose restores the data's values.
  sk.SetToSetupPose();
  EXPECT_FLOAT_EQ(reach.mix, 1);
  EXPECT_FLOAT_EQ(follow.position, 0);
}

TEST(SkeletonConstraint, ConstraintsRunInTheirOrderAfterTheBonesTheyRead) {
  // An IK turns "arm" toward a goal straight up; a transform constraint copies
  // arm's world rotation to "follower". Run after the IK it sees 90°; run
  // before it sees arm's own 0°. The arm's child "hand" always ends at the
  // IK'd arm's tip: children of a constrained bone update after it.
  struct Case {
    int ikOrder, transformOrder;
    float followerRotation;
  } cases[] = {{0, 1, 90}, {1, 0, 0}};
  for (const Case& c : cases) {
    auto d = Read(R"({"bones": [{"name": "root"},
        {"name": "arm", "parent": "root", "length": 10},
        {"name": "hand", "parent": "arm", "x": 10},
        {"name": "goal", "parent": "root", "y": 20},
        {"name": "follower", "parent": "root", "x": 50}],
      "ik": [{"name": "aim", "order": )" + std::to_string(c.ikOrder) + R"(, "bones": ["arm"], "target": "goal"}],
      "transform": [{"name": "copy", "order": )" + std::to_string(c.transformOrder) +
                  R"(, "bones": ["follower"], "target": "arm", "mixX": 0, "mixScaleX": 0, "mixShearY": 0}]})");
    Skeleton sk(*d);
    sk.yDown = false;
    sk.UpdateWorldTransform();
    std::string what = "ik order " + std::to_string(c.ikOrder);
    EXPECT_NEAR(sk.FindBone("follower")->WorldRotationX(), c.followerRotation, 1e-3) << what;
    EXPECT_NEAR(sk.FindBone("hand")->worldX, 0, 1e-3) << what;
    EXPECT_NEAR(sk.FindBone("hand")->worldY, 10, 1e-3) << what;
  }
}

TEST(SkeletonConstraint, SkinRequiredConstraintsApplyOnlyWithTheirSkin) {
  auto d = Read(R"({"bones": [{"name": "arm", "length": 10}, {"name": "goal", "y": 20}],
    "ik": [{"name": "aim", "bones": ["arm"], "target": "goal", "skin": true}],
    "skins": [{"name": "default"}, {"name": "armed", "ik": ["aim"]}]})");
  Skeleton sk(*d);
  sk.yDown = false;
  sk.UpdateWorldTransform();
  EXPECT_NEAR(sk.FindBone("arm")->WorldRotationX(), 0, 1e-3);
  ASSERT_TRUE(sk.SetSkinByName("armed"));
  sk.UpdateWorldTransform();
  EXPECT_NEAR(sk.FindBone("arm")->WorldRotationX(), 90, 1e-3);
}

TEST(SkeletonConstraint, BadConstraintsAreRefused) {
  const char* bad[] = {
      R"({"bones": [{"name": "a"}, {"name": "b"}, {"name": "c", "parent": "b"}],
          "ik": [{"name": "k", "bones": ["a", "c"], "target": "b"}]})",
      R"({"bones": [{"name": "a"}, {"name": "b", "parent": "a"}, {"name": "c", "parent": "b"}],
          "ik": [{"name": "k", "bones": ["a", "b", "c"], "target": "a"}]})",
      R"({"bones": [{"name": "a"}], "ik": [{"name": "k", "bones": [], "target": "a"}]})",
      R"({"bones": [{"name": "a"}], "slots": [{"name": "s", "bone": "a"}],
          "path": [{"name": "p", "bones": ["a"], "target": "s", "spacingMode": "sideways"}]})",
      R"({"bones": [{"name": "a"}], "animations": {"x": {"ik": {"nobody": [{"time": 0}]}}}})",
  };
  for (const char* json : bad) {
    std::string err;
    EXPECT_FALSE(SkeletonJson_Read(json, std::strlen(json), nullptr, 1, &err)) << json;
    EXPECT_FALSE(err.empty()) << json;
  }
}

}  // namespace
