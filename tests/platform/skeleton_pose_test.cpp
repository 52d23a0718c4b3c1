// Posing and animating skeletons: world transforms, timelines and their
// curves, animation state mixing and events, bounds and clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/skeleton/skeleton.h"

namespace {

using namespace skel;

// EXPECT is used because ASSERT cannot return from a function with a value. A document that does
// not read fails the test, and its null still goes to the caller. Callers hold the result in a
// local declared before the Skeleton, so the data is destroyed after the skeleton built on it.
std::unique_ptr<SkeletonData> Read(const std::string& json) {
  std::string err;
  auto d = SkeletonJson_Read(json.data(), json.size(), nullptr, 1, &err);
  EXPECT_TRUE(d) << err;
  return d;
}

// yDown keeps its default here, unlike most later tests. Local (10, 0) turned 90 degrees is (0,
// 10) with y up; flipped for y down it is (0, -10), and the skeleton's position (5, 7) brings it
// to (5, -3). The same flip makes the world rotation read -90.
TEST(SkeletonPose, RootAngleNinetyTurnsXToScreenUpWithYDown) {
  auto d = Read(R"({"bones": [{"name": "root", "rotation": 90}]})");
  Skeleton sk(*d);
  sk.x = 5;
  sk.y = 7;
  sk.UpdateWorldTransform();
  float wx, wy;
  sk.bones[0]->LocalToWorld(10, 0, wx, wy);
  EXPECT_NEAR(wx, 5, 1e-4);
  EXPECT_NEAR(wy, -3, 1e-4);
  EXPECT_NEAR(sk.bones[0]->WorldRotationX(), -90, 1e-3);
  float lx, ly;
  // Feeding the world point back must return the local point it came from, which ties the two
  // conversions to one matrix.
  sk.bones[0]->WorldToLocal(wx, wy, lx, ly);
  EXPECT_NEAR(lx, 10, 1e-4);
  EXPECT_NEAR(ly, 0, 1e-4);
}

TEST(SkeletonPose, TransformModesInheritWhatTheyName) {
  // Child at (1, 0) under a parent; matrices worked out by hand (y up).
  struct Case {
    const char* parent;  // parent's pose
    const char* mode;
    // The columns are the child's axes in world space: (a, c) is where local x points and (b, d)
    // where local y points. Under a parent turned 90 degrees and doubled, x becomes (0, 2) and y
    // (-2, 0), hence 0, -2, 2, 0. Under scaleX -1, "noScale" keeps the mirrored x axis, while
    // "noScaleOrReflection" also turns y to (0, -1), which leaves a plain half turn.
    float a, b, c, d;
  } cases[] = {
      {R"("rotation": 90, "scaleX": 2, "scaleY": 2)", "normal", 0, -2, 2, 0},
      {R"("rotation": 90, "scaleX": 2, "scaleY": 2)", "onlyTranslation", 1, 0, 0, 1},
      {R"("rotation": 90, "scaleX": 2, "scaleY": 2)", "noRotationOrReflection", 2, 0, 0, 2},
      {R"("rotation": 90, "scaleX": 2, "scaleY": 2)", "noScale", 0, -1, 1, 0},
      {R"("rotation": 90, "scaleX": 2, "scaleY": 2)", "noScaleOrReflection", 0, -1, 1, 0},
      {R"("scaleX": -1)", "noScale", -1, 0, 0, 1},
      {R"("scaleX": -1)", "noScaleOrReflection", -1, 0, 0, -1},
      {R"("scaleX": -1)", "noRotationOrReflection", 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    auto d = Read(std::string(R"({"bones": [{"name": "p", )") + c.parent +
                  R"(}, {"name": "k", "parent": "p", "x": 1, "transform": ")" + c.mode + R"("}]})");
    Skeleton sk(*d);
    // The expected matrices are written with y up; the y-down flip would change the sign of their
    // second row, c and d.
    sk.yDown = false;
    sk.UpdateWorldTransform();
    const Bone& k = *sk.bones[1];
    std::string what = std::string(c.mode) + " under " + c.parent;
    EXPECT_NEAR(k.a, c.a, 1e-4) << what;
    EXPECT_NEAR(k.b, c.b, 1e-4) << what;
    EXPECT_NEAR(k.c, c.c, 1e-4) << what;
    EXPECT_NEAR(k.d, c.d, 1e-4) << what;
    // Position always follows the parent fully.
    float px, py;
    // The child's own offset (1, 0) goes through the parent's whole matrix in each mode. Under the
    // turned and doubled parent it lands on (0, 2), even for "onlyTranslation".
    sk.bones[0]->LocalToWorld(1, 0, px, py);
    EXPECT_NEAR(k.worldX, px, 1e-4) << what;
    EXPECT_NEAR(k.worldY, py, 1e-4) << what;
  }
}

// Each vertex in the JSON is a bone count followed by bone index, x, y and weight for each bone.
// The first has two entries at their bones' origins with weight 0.5, so its x is 0 * 0.5 + 10 *
// 0.5 = 5. The second hangs wholly on bone "r" at (0, 4), giving (10, 4), and the third on the
// root at (3, 3).
TEST(SkeletonPose, WeightedVerticesBlendTheirBones) {
  auto d = Read(R"({"bones": [{"name": "root"}, {"name": "r", "parent": "root", "x": 10}],
    "slots": [{"name": "s", "bone": "root", "attachment": "m"}],
    "skins": [{"name": "default", "attachments": {"s": {"m": {"type": "mesh", "uvs": [0,0, 1,0, 1,1],
       "triangles": [0,1,2], "vertices": [2, 0, 0, 0, 0.5, 1, 0, 0, 0.5,  1, 1, 0, 4, 1,  1, 0, 3, 3, 1]}}}}]})");
  Skeleton sk(*d);
  sk.yDown = false;
  sk.UpdateWorldTransform();
  Slot& s = *sk.slots[0];
  auto* mesh = static_cast<MeshAttachment*>(s.attachment);
  ASSERT_TRUE(mesh);
  float out[6];
  // Writes six floats, three x, y pairs, starting at out[0] with a step of 2. The bones' world
  // transforms must be up to date first, since the vertices are blended from them.
  mesh->ComputeWorldVertices(s, 0, 6, out, 0, 2);
  EXPECT_FLOAT_EQ(out[0], 5);  // halfway between the two bones
  EXPECT_FLOAT_EQ(out[2], 10);
  EXPECT_FLOAT_EQ(out[3], 4);
  EXPECT_FLOAT_EQ(out[4], 3);
  // A deform adds offsets per bone entry.
  s.deform.assign(8, 0);
  // The three vertices have 2 + 1 + 1 bone entries, so the deform holds 4 * 2 = 8 floats. These
  // two move only the first entry, whose weight is 0.5, so an offset of (2, 2) shifts the vertex
  // by (1, 1), from (5, 0) to (6, 1).
  s.deform[0] = 2;
  s.deform[1] = 2;
  mesh->ComputeWorldVertices(s, 0, 6, out, 0, 2);
  EXPECT_FLOAT_EQ(out[0], 6);
  EXPECT_FLOAT_EQ(out[1], 1);
}

// Independent evaluation of a cubic bezier at time t by Newton's method.
float BezierByNewton(float t, float t0, float v0, float cx1, float cy1, float cx2, float cy2, float t1, float v1) {
  // The same polynomial serves both axes: a and z are the end points, p and q the handles. It
  // gives time when fed the time coordinates and value when fed the value coordinates.
  auto b = [](float s, float a, float p, float q, float z) {
    float u = 1 - s;
    return u * u * u * a + 3 * u * u * s * p + 3 * u * s * s * q + s * s * s * z;
  };
  // Derivative of the above with respect to s, the divisor in the Newton step. It stays positive
  // for the times used here, 0, 0.2, 1.5 and 2, because they increase, so the step never divides
  // by zero.
  auto db = [](float s, float a, float p, float q, float z) {
    float u = 1 - s;
    return 3 * u * u * (p - a) + 6 * u * s * (q - p) + 3 * s * s * (z - q);
  };
  // The starting guess treats time as linear in s, which needs t1 to differ from t0. The loop then
  // refines s until the curve's time is t, and only then is the value read at that s.
  float s = (t - t0) / (t1 - t0);
  for (int i = 0; i < 30; ++i) s -= (b(s, t0, cx1, cx2, t1) - t) / db(s, t0, cx1, cx2, t1);
  return b(s, v0, cy1, cy2, v1);
}

TEST(SkeletonAnimation, CurvesGiveLinearSteppedAndBezierValues) {
  auto d = Read(R"({"bones": [{"name": "root"}, {"name": "a", "parent": "root"}, {"name": "b", "parent": "root"},
                              {"name": "c", "parent": "root"}],
    "animations": {"go": {"bones": {
      "a": {"rotate": [{"value": 0}, {"time": 2, "value": 100}]},
      "b": {"translate": [{"x": 0, "y": 10, "curve": "stepped"}, {"time": 2, "x": 50, "y": 20}]},
      "c": {"rotate": [{"value": 0, "curve": [0.2, 80, 1.5, 10]}, {"time": 2, "value": 100}]}}}}})");
  Skeleton sk(*d);
  const Animation* go = d->FindAnimation("go");
  EXPECT_FLOAT_EQ(go->duration, 2);
  for (float t : {0.1f, 0.5f, 1.0f, 1.7f}) {
    // Full weight over the setup pose makes each pass independent of the one before, so the times
    // can be tried on one skeleton.
    go->Apply(sk, -1, t, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
    EXPECT_NEAR(sk.bones[1]->rotation, 50 * t, 1e-3) << t;
    EXPECT_FLOAT_EQ(sk.bones[2]->x, 0) << t;
    EXPECT_FLOAT_EQ(sk.bones[2]->y, 10) << t;
    EXPECT_NEAR(sk.bones[3]->rotation, BezierByNewton(t, 0, 0, 0.2f, 80, 1.5f, 10, 2, 100), 1e-2) << t;
  }
  // A stepped key holds its value up to the next key's time and gives way exactly at it: x is 0 at
  // 1.7 and 50 at 2.
  go->Apply(sk, -1, 2, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  EXPECT_FLOAT_EQ(sk.bones[2]->x, 50);
  // Half weight over the setup pose.
  go->Apply(sk, -1, 1, false, nullptr, 0.5f, MixBlend::Setup, MixDirection::In);
  // The rotation at time 1 is 50 and the setup rotation 0, so half weight gives 25.
  EXPECT_NEAR(sk.bones[1]->rotation, 25, 1e-3);
}

// One animation is sampled at three times. At 0.25 the colours are a quarter of the way between
// their keys and the attachment timeline has not reached its first key, so the setup attachment
// stays. At 0.6 the key at 0.5 has put "two" on the slot, and at 0.8 the null name has cleared it.
TEST(SkeletonAnimation, SlotTimelinesSetColourAttachmentAndDeform) {
  auto d = Read(R"({"bones": [{"name": "root"}],
    "slots": [{"name": "s", "bone": "root", "attachment": "one", "dark": "000000"}],
    "skins": [{"name": "default", "attachments": {"s": {
       "one": {"type": "clipping", "vertexCount": 3, "vertices": [0,0, 4,0, 0,4]},
       "two": {"type": "point"}}}}],
    "animations": {"look": {
      "slots": {"s": {"rgba2": [{"light": "ff000000", "dark": "0000ff"}, {"time": 1, "light": "ffffffff", "dark": "000000"}],
                      "attachment": [{"time": 0.5, "name": "two"}, {"time": 0.75, "name": null}]}},
      "deform": {"default": {"s": {"one": [{"offset": 2, "vertices": [6]}, {"time": 1}]}}}}}})");
  Skeleton sk(*d);
  const Animation* look = d->FindAnimation("look");
  Slot& s = *sk.slots[0];
  Attachment* one = s.attachment;
  look->Apply(sk, -1, 0.25f, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  EXPECT_NEAR(s.color.g, 0.25f, 1e-5);
  EXPECT_NEAR(s.color.a, 0.25f, 1e-5);
  EXPECT_NEAR(s.dark.b, 0.75f, 1e-5);
  EXPECT_EQ(s.attachment, one);
  // These vertices carry no bone weights, so the deform holds finished positions, three x, y
  // pairs, rather than offsets as in a weighted mesh. The JSON offset of 2 puts the single value 6
  // on the second vertex's x.
  ASSERT_EQ(s.deform.size(), 6u);
  EXPECT_NEAR(s.deform[2], 4 + 6 * 0.75f, 1e-5);  // setup 4 plus the offset, fading
  look->Apply(sk, -1, 0.6f, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  ASSERT_TRUE(s.attachment);
  EXPECT_EQ(s.attachment->name, "two");
  EXPECT_TRUE(s.deform.empty());  // another attachment's vertices do not carry over
  look->Apply(sk, -1, 0.8f, false, nullptr, 1, MixBlend::Setup, MixDirection::In);
  EXPECT_EQ(s.attachment, nullptr);
}

// ------------------------------------------------------------ animation state
struct Recorder {
  std::vector<std::string> log;
  // A static function has no object of its own, so it finds its log through the state's
  // rendererObject. That pointer must be set to a Recorder before an animation is started with
  // this listener.
  static void Listen(AnimationState& st, EventType type, TrackEntry* e, const Event* ev) {
    auto* r = static_cast<Recorder*>(st.rendererObject);
    // Indexed by the numeric value of EventType, so the order here must match the enum's.
    static const char* names[] = {"start", "interrupt", "end", "complete", "dispose", "event"};
    std::string line = std::string(names[static_cast<int>(type)]) + " " + e->animation->name;
    if (ev) line += " " + ev->data->name;
    r->log.push_back(line);
  }
  // Keeps the order of events relative to completions, which is what the loop tests compare, and
  // drops start, interrupt, end and dispose lines.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.rfind("event", 0) == 0 || l.rfind("complete", 0) == 0) out.push_back(l);
    return out;
  }
};

// "low" and "high" hold one constant angle each, so a blended rotation shows the mix share
// directly. The second rotate key of "beat" changes no pose but makes it last until 1, past its
// last event at 0.75.
const char* kTwoPoses = R"({"bones": [{"name": "root"}],
  "events": {"a": {}, "b": {}},
  "animations": {
    "low": {"bones": {"root": {"rotate": [{"value": 30}]}}},
    "high": {"bones": {"root": {"rotate": [{"value": 90}]}}},
    "beat": {"bones": {"root": {"rotate": [{"value": 0}, {"time": 1, "value": 0}]}},
             "events": [{"time": 0.5, "name": "a"}, {"time": 0.75, "name": "b"}]}}})";

TEST(SkeletonAnimationState, MixingBlendsByMixTimeAndEmptyAnimationFadesOut) {
  auto d = Read(kTwoPoses);
  Skeleton sk(*d);
  AnimationStateData mixes(*d);
  ASSERT_TRUE(mixes.SetMixByName("low", "high", 1));
  EXPECT_FALSE(mixes.SetMixByName("low", "ghost", 1));
  AnimationState st(mixes);
  Recorder rec;
  st.rendererObject = &rec;
  st.listener = Recorder::Listen;
  Bone& root = *sk.bones[0];

  st.SetAnimationByName(0, "low", true);
  st.Update(0);
  st.Apply(sk);
  EXPECT_NEAR(root.rotation, 30, 1e-4);
  TrackEntry* e = st.SetAnimationByName(0, "high", true);
  // The entry takes its mix time from the pair set above, "low" to "high".
  EXPECT_FLOAT_EQ(e->mixDuration, 1);
  // After 0.25 of a one-second mix the angle is 30 * 0.75 + 90 * 0.25 = 45, and after 0.5 it is
  // 60.
  for (float mix : {0.25f, 0.5f}) {
    st.Update(0.25f);
    st.Apply(sk);
    EXPECT_NEAR(root.rotation, 30 * (1 - mix) + 90 * mix, 1e-3) << mix;
  }
  st.Update(0.75f);
  st.Apply(sk);
  EXPECT_NEAR(root.rotation, 90, 1e-3);
  st.Update(0.1f);  // the finished mix lets "low" go
  EXPECT_EQ(st.GetCurrent(0)->mixingFrom, nullptr);

  // The empty animation fades the pose back to the setup angle 0 over 2 seconds: after 0.5 a
  // quarter has gone, leaving 67.5.
  st.SetEmptyAnimation(0, 2);
  st.Update(0.5f);
  st.Apply(sk);
  EXPECT_NEAR(root.rotation, 90 * 0.75f, 1e-3);
  st.Update(2);
  st.Apply(sk);
  st.Update(0.1f);  // drops "high", whose share reached 0
  EXPECT_EQ(st.GetCurrent(0)->mixingFrom, nullptr);
  st.Update(0.1f);  // then the empty entry, past its end, leaves the track
  EXPECT_EQ(st.GetCurrent(0), nullptr);
  // Every entry started was ended and disposed once.
  auto count = [&](const std::string& l) { return std::count(rec.log.begin(), rec.log.end(), l); };
  // The empty entry counts like the others and reports itself under the name "<empty>". Exact
  // counts catch both a missed and a repeated notification.
  for (const char* name : {"low", "high", "<empty>"}) {
    EXPECT_EQ(count(std::string("start ") + name), 1) << name;
    EXPECT_EQ(count(std::string("end ") + name), 1) << name;
    EXPECT_EQ(count(std::string("dispose ") + name), 1) << name;
  }
}

// A key many whole turns away mixes by the same shortest way as its angle
// within one turn.
TEST(SkeletonAnimationState, MixTowardAFarTurnGoesTheShortestWay) {
  // Mixes "low" to "to" and then "to" to "low", since the far angle must behave both as the target
  // and as the source. The parameter is JSON text, put into the document as it stands.
  auto rotationsMixingTo = [](const char* value) {
    auto d = Read(std::string(R"({"bones": [{"name": "root"}], "animations": {
      "low": {"bones": {"root": {"rotate": [{"value": 30}]}}},
      "to": {"bones": {"root": {"rotate": [{"value": )") + value + "}]}}}}}");
    Skeleton sk(*d);
    AnimationStateData mixes(*d);
    mixes.SetMixByName("low", "to", 1);
    mixes.SetMixByName("to", "low", 1);
    AnimationState st(mixes);
    std::vector<float> seen;
    for (const char* first : {"low", "to"}) {
      st.SetAnimationByName(0, first, true);
      st.Update(0);
      st.Apply(sk);
      st.SetAnimationByName(0, first[0] == 'l' ? "to" : "low", true);
      // Stops at 0.75 of the one-second mix, so each sample is a real blend. For "0" the first
      // direction gives 22.5, 15 and 7.5.
      for (int step = 0; step < 3; ++step) {
        st.Update(0.25f);
        st.Apply(sk);
        // Folds the angle into -180 to 180, so poses that differ only by whole turns compare as
        // equal.
        seen.push_back(std::remainder(sk.bones[0]->rotation, 360.0f));
      }
    }
    return seen;
  };
  auto nearby = rotationsMixingTo("0");
  // 65536 whole turns: floats there are 2 apart, so the pose is as near as that.
  auto far = rotationsMixingTo("23592960");
  // Both hold two directions of three samples. The sizes must agree before the loop uses one index
  // for both.
  ASSERT_EQ(far.size(), nearby.size());
  for (size_t i = 0; i < far.size(); ++i) EXPECT_NEAR(far[i], nearby[i], 1.0f) << "step " << i;
  // 2^32 whole turns are past what a float pose can hold, but the mix stays a
  // number (counting those turns in an int was undefined).
  for (float r : rotationsMixingTo("1546188226560")) EXPECT_TRUE(std::isfinite(r));
}

TEST(SkeletonAnimationState, EventsFireOncePerPassAcrossLoopWraps) {
  struct Case {
    const char* why;
    // In the second case time runs 0, 0.6, 1.4, 1.6. The step to 1.4 passes "b" at 0.75 and the
    // loop's end but stops at 0.4 of the new pass, so "a" fires again only on the last step. In
    // the third case 0.6 + 0.9 = 1.5 lands on 0.5 of the second pass, just where "a" sits.
    std::vector<float> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"quarter steps over two loops", {0, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f},
       {"event beat a", "event beat b", "complete beat", "event beat a", "event beat b", "complete beat"}},
      {"a step over the wrap", {0, 0.6f, 0.8f, 0.2f},
       {"event beat a", "event beat b", "complete beat", "event beat a"}},
      {"an event at the landing time fires", {0, 0.6f, 0.9f},
       {"event beat a", "event beat b", "complete beat", "event beat a"}},
  };
  auto d = Read(kTwoPoses);
  for (const Case& c : cases) {
    // A fresh skeleton and state for each case keep track time and logged lines from carrying
    // over.
    Skeleton sk(*d);
    AnimationStateData mixes(*d);
    AnimationState st(mixes);
    Recorder rec;
    st.rendererObject = &rec;
    st.listener = Recorder::Listen;
    st.SetAnimationByName(0, "beat", true);
    for (float dt : c.steps) {
      st.Update(dt);
      st.Apply(sk);
    }
    EXPECT_EQ(rec.Events(), c.expected) << c.why;
  }
}

TEST(SkeletonAnimationState, QueuedEntryStartsAfterItsDelayAndListenerMayReplaceIt) {
  auto d = Read(kTwoPoses);
  Skeleton sk(*d);
  AnimationStateData mixes(*d);
  AnimationState st(mixes);
  st.SetAnimationByName(0, "beat", false);
  st.AddAnimation(0, d->FindAnimation("high"), true, 0);  // after beat completes
  st.Update(0);
  st.Apply(sk);
  st.Update(0.9f);
  EXPECT_EQ(st.GetCurrent(0)->animation->name, "beat");
  st.Apply(sk);
  st.Update(0.2f);  // beat's last applied time (0.9) is still short of the delay
  st.Apply(sk);
  EXPECT_EQ(st.GetCurrent(0)->animation->name, "beat");
  // The switch goes by the last applied time, not by the time just added. Apply has now seen 1.1,
  // past the delay of 1, so this Update moves to "high".
  st.Update(0.1f);
  EXPECT_EQ(st.GetCurrent(0)->animation->name, "high");
  // A listener that starts another animation on an event (as scripts do).
  st.listener = [](AnimationState& s, EventType type, TrackEntry*, const Event* ev) {
    // This runs inside Apply, so it replaces the very entry being applied. Apply has to survive
    // that and leave "low" current.
    if (type == EventType::Event && ev->data->name == "a") s.SetAnimationByName(0, "low", true);
  };
  st.SetAnimationByName(0, "beat", true);
  st.Update(0);
  st.Apply(sk);
  st.Update(0.6f);
  st.Apply(sk);
  EXPECT_EQ(st.GetCurrent(0)->animation->name, "low");
  st.ClearTracks();
  EXPECT_EQ(st.GetCurrent(0), nullptr);
  // Track indexes that are negative or absurdly large are refused with null, so callers must check
  // the returned entry before using it.
  EXPECT_EQ(st.SetAnimationByName(-1, "low", true), nullptr);
  EXPECT_EQ(st.SetAnimationByName(1 << 30, "low", true), nullptr);
}

// ------------------------------------------------------- bounds and clipping
TEST(SkeletonBounds, PointsAndSegmentsAgainstAPolygon) {
  auto d = Read(R"({"bones": [{"name": "root", "x": 100}],
    "slots": [{"name": "s", "bone": "root", "attachment": "box"}],
    "skins": [{"name": "default", "attachments": {"s": {"box": {"type": "boundingbox", "vertexCount": 4,
       "vertices": [-5,-5, 5,-5, 5,5, -5,5]}}}}]})");
  Skeleton sk(*d);
  sk.yDown = false;
  sk.UpdateWorldTransform();
  SkeletonBounds b;
  // World transforms come first: the polygon is placed by its bone at x 100, which makes the box
  // 95 to 105 by -5 to 5.
  b.Update(sk, true);
  EXPECT_FLOAT_EQ(b.minX, 95);
  EXPECT_FLOAT_EQ(b.maxY, 5);
  EXPECT_TRUE(b.ContainsPoint(100, 0));
  EXPECT_FALSE(b.ContainsPoint(106, 0));
  EXPECT_TRUE(b.IntersectsSegment(90, 0, 110, 0));
  // The segment starts just beyond the corner (105, 5) and runs away from it.
  EXPECT_FALSE(b.IntersectsSegment(106, 6, 110, 10));
  EXPECT_FALSE(b.IntersectsSegment(99, 0, 101, 0));  // wholly inside: no edge crossed
  // Comparisons with NaN are false, so a test written as "not outside" would let it through as a
  // hit; both queries must answer false.
  float nan = std::nanf("");
  EXPECT_FALSE(b.ContainsPoint(nan, 0));
  EXPECT_FALSE(b.IntersectsSegment(nan, 0, 110, 0));
}

// Sums half the absolute cross product of each triangle, so winding does not matter. Overlapping
// pieces would count twice and push the sum above the expected area. No triangles give 0, which
// the case outside the square relies on.
float Area(const std::vector<float>& v, const std::vector<uint16_t>& tris) {
  float a = 0;
  for (size_t i = 0; i + 2 < tris.size(); i += 3) {
    const float* p = &v[tris[i] * 2];
    const float* q = &v[tris[i + 1] * 2];
    const float* r = &v[tris[i + 2] * 2];
    a += std::fabs((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])) / 2;
  }
  return a;
}

TEST(SkeletonClipping, ClippedTrianglesCoverTheOverlap) {
  struct Case {
    const char* why;
    const char* polygon;  // vertexCount 4..6 in y-up coordinates
    int count;
    // The square is 10 by 10, area 100. The triangle covers half of it, and the L leaves out a 5
    // by 5 corner, 100 - 25 = 75.
    float area;
  } cases[] = {
      {"half of the square", "[0,0, 10,0, 0,10]", 3, 50},
      {"concave L leaves out a quadrant", "[0,0, 10,0, 10,5, 5,5, 5,10, 0,10]", 6, 75},
      {"clockwise polygon", "[0,10, 10,10, 10,0, 0,0]", 4, 100},
      {"larger than the square", "[-50,-50, 50,-50, 50,50, -50,50]", 4, 100},
      {"outside the square", "[20,20, 30,20, 30,30]", 3, 0},
  };
  for (const Case& c : cases) {
    auto d = Read(std::string(R"({"bones": [{"name": "root"}],
      "slots": [{"name": "clip", "bone": "root", "attachment": "c"}, {"name": "art", "bone": "root"}],
      "skins": [{"name": "default", "attachments": {"clip": {"c": {"type": "clipping", "end": "art", "vertexCount": )") +
                  std::to_string(c.count) + R"(, "vertices": )" + c.polygon + "}}}}]}");
    Skeleton sk(*d);
    sk.yDown = false;
    sk.UpdateWorldTransform();
    SkeletonClipping clip;
    ASSERT_TRUE(clip.ClipStart(*sk.slots[0], static_cast<ClippingAttachment*>(sk.slots[0]->attachment))) << c.why;
    // A second start while clipping is active is refused, and the first polygon stays in force for
    // the triangles below.
    EXPECT_FALSE(clip.ClipStart(*sk.slots[0], static_cast<ClippingAttachment*>(sk.slots[0]->attachment)));
    const float quad[8] = {0, 0, 10, 0, 10, 10, 0, 10};
    // v runs against y: the bottom corners have v 1 and the top ones 0, so u = x / 10 and v = 1 -
    // y / 10 throughout the quad.
    const float uvs[8] = {0, 1, 1, 1, 1, 0, 0, 0};
    const uint16_t tris[6] = {0, 1, 2, 2, 3, 0};
    clip.ClipTriangles(quad, 8, tris, 6, uvs, 2);
    EXPECT_NEAR(Area(clip.clippedVertices, clip.clippedTriangles), c.area, 1e-3) << c.why;
    // Texture coordinates follow the position inside the quad.
    for (size_t i = 0; i < clip.clippedVertices.size(); i += 2) {
      // Positions and texture coordinates share one index. Corners made by the cut must be
      // interpolated too: the L's inner corner (5, 5) gets (0.5, 0.5).
      EXPECT_NEAR(clip.clippedUVs[i], clip.clippedVertices[i] / 10, 1e-4) << c.why;
      EXPECT_NEAR(clip.clippedUVs[i + 1], 1 - clip.clippedVertices[i + 1] / 10, 1e-4) << c.why;
    }
    // Slot 1 is "art", which the attachment names as its end, so handing it over finishes the
    // clipping.
    clip.ClipEnd(*sk.slots[1]);
    EXPECT_FALSE(clip.IsClipping());
  }
}

}  // namespace
