// Which keyframes the play head crossed in a step.
#include <random>

#include "sequence_fixture.h"
#include "sequences/keyframe_store.h"

namespace {

// Checks which keyframes a play head crosses in one step, in two ways. A table of hand-worked
// steps goes through FindCrossedKeyframes, covering plain, looping and ping-pong movement, and
// random stores compare FindRange with a scan of every keyframe. Results are index ranges in the
// order the head meets the keyframes, so a backward range has its higher index first. A default
// KeyframeRange stands for no keyframe.
struct Frame {
  float frame, length;
  bool stretch = false;
};

CKeyFrameStore* MakeStore(std::initializer_list<Frame> frames) {
  CKeyFrameStore* s = new CKeyFrameStore(KeyClass::kMoment);
  for (const Frame& f : frames) s->AddKeyframe(f.frame, f.length, f.stretch, false, {});
  return s;
}

// One call's arguments and its expected result. On a wrapped step r0 is the leg up to the wrap and
// r1 the leg after it; otherwise r1 stays empty.
struct Case {
  const char* name;
  int32_t mode;
  float inverseStep, length, from, to, direction;
  bool includeEnds, wrapped;
  KeyframeRange r0, r1;
  bool result;
};

using CrossedKeyframes = SequenceTest;

TEST_F(CrossedKeyframes, TableOfSteps) {
  CKeyFrameStore* three = MakeStore({{0, 1}, {5, 1}, {10, 1}});
  CKeyFrameStore* ends = MakeStore({{0, 1}, {20, 0}});
  CKeyFrameStore* loop = MakeStore({{1, 0.5f}, {9, 0.5f}});
  CKeyFrameStore* bounce = MakeStore({{9.2f, 0}});
  CKeyFrameStore* empty = MakeStore({});
  struct Row {
    CKeyFrameStore* store;
    Case c;
  };
  // In the first store keyframe 1 covers 5 to 6. A forward step from 4 to 5 leaves it for the next
  // step, which starts at 5 and counts it, so it is reported once. In the loop store a step from
  // 9.5 wrapping to 1.5 touches keyframe 1, which ends at 9.5, and then keyframe 0, which starts
  // at 1.
  const Row rows[] = {
      {three, {"forward over one", 0, 1, 20, 4, 6, 1, true, false, {1, 1}, {}, true}},
      {three, {"starting at from counts", 0, 1, 20, 5, 6, 1, true, false, {1, 1}, {}, true}},
      {three, {"starting at to waits", 0, 1, 20, 4, 5, 1, true, false, {}, {}, false}},
      {three, {"backward over one", 0, 1, 20, 6, 4, -1, true, false, {1, 1}, {}, true}},
      {three, {"backward over two", 0, 1, 20, 12, 4, -1, true, false, {2, 1}, {}, true}},
      {three, {"after the last ended", 0, 1, 20, 11.5f, 12, 1, true, false, {}, {}, false}},
      {empty, {"empty store", 0, 1, 20, 0, 5, 1, true, false, {}, {}, false}},
      {ends, {"end counts with include ends", 0, 1, 20, 19.5f, 20, 1, true, false, {1, 1}, {}, true}},
      {ends, {"end waits without", 0, 1, 20, 19.5f, 20, 1, false, false, {}, {}, false}},
      {loop, {"loop wrap, only before", 1, 1, 10, 9.5f, 0.5f, 1, true, true, {1, 1}, {}, true}},
      {loop, {"loop wrap, both legs", 1, 1, 10, 9.5f, 1.5f, 1, true, true, {1, 1}, {0, 0}, true}},
      {loop, {"loop backward wrap", 1, 1, 10, 0.5f, 9.25f, -1, false, true, {}, {1, 1}, true}},
      {loop, {"loop backward wrap, touching end open", 1, 1, 10, 0.5f, 9.5f, -1, false, true, {}, {}, false}},
      {bounce, {"ping-pong short step bounces", 2, 1, 10, 9.5f, 9.5f, -1, true, false, {}, {}, false}},
      {loop, {"ping-pong plain forward", 2, 1, 10, 0.5f, 1.5f, 1, false, false, {0, 0}, {}, true}},
      {loop, {"unknown mode", 3, 1, 10, 0, 5, 1, true, false, {}, {}, false}},
  };
  for (const Row& row : rows) {
    const Case& c = row.c;
    KeyframeRange r[2];
    const bool found =
        row.store->FindCrossedKeyframes(c.mode, c.inverseStep, c.length, c.from, c.to, c.direction, c.includeEnds,
                                        c.wrapped, r);
    EXPECT_EQ(found, c.result) << c.name;
    EXPECT_EQ(r[0].first, c.r0.first) << c.name;
    EXPECT_EQ(r[0].last, c.r0.last) << c.name;
    EXPECT_EQ(r[1].first, c.r1.first) << c.name;
    EXPECT_EQ(r[1].last, c.r1.last) << c.name;
  }
}

// The keyframes a leg crosses, by scanning every keyframe: it starts at or
// before the upper end (before it when open) and ends at or after the lower
// end (after it when open).
KeyframeRange BruteRange(const CKeyFrameStore* s, float a, float b, float d, bool inclusive, float end) {
  const float lo = std::min(a, b), hi = std::max(a, b);
  bool lowerClosed, upperClosed;
  // The end the head leaves from is closed and the end it arrives at is open, so consecutive steps
  // do not both count a keyframe that starts on their shared position. The arrival end closes only
  // at the sequence's limit, and only when inclusive is set.
  if (d > 0) {
    lowerClosed = true;
    upperClosed = inclusive && hi == end;
  } else {
    upperClosed = true;
    // Moving backward, the lower end is the arrival end. From 6 to 5, a keyframe covering 4 to 5
    // is not crossed yet, because its end is not after 5.
    lowerClosed = inclusive && lo == 0;
  }
  int32_t first = -1, last = -1;
  const int32_t n = s->GetKeyframeCount();
  for (int32_t i = 0; i < n; ++i) {
    const Keyframe* k = s->keyframes[static_cast<size_t>(i)];
    const float e = k->length + k->frame;
    const bool startsIn = upperClosed ? k->frame <= hi : k->frame < hi;
    // A stretched keyframe is still crossed only from its start to its length.
    const bool endsIn = lowerClosed ? e >= lo : e > lo;
    if (startsIn && endsIn) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return {};
  // The order follows the positions, not d, so a step with a equal to b reports in ascending
  // order.
  return a > b ? KeyframeRange{last, first} : KeyframeRange{first, last};
}

TEST_F(CrossedKeyframes, RandomStoresAndHeadsAgreeWithAScan) {
  // A fixed seed repeats the same stores on each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(5817);
  // Quarters are exact in a float, so heads often land precisely on a keyframe's start or end and
  // the open and closed comparisons are really exercised.
  std::uniform_int_distribution<int> quarter(0, 80);  // frames on a 0.25 grid over 0..20
  for (int round = 0; round < 400; ++round) {
    CKeyFrameStore* s = new CKeyFrameStore(KeyClass::kMoment);
    // Non-overlapping keyframes: each starts after the previous ended.
    float at = static_cast<float>(quarter(rng) % 8) * 0.25f;
    const int count = static_cast<int>(rng() % 7);
    for (int i = 0; i < count && at <= 20; ++i) {
      const float length = static_cast<float>(rng() % 9) * 0.25f;
      // Only the last planned keyframe can be stretched, so none ever follows a stretched one.
      const bool stretch = i == count - 1 && rng() % 4 == 0;
      s->AddKeyframe(at, length, stretch, false, {});
      // The gap is at least 0.25, so even a keyframe of length 0 at 5 is followed at 5.25 or
      // later, never at the same frame.
      at += length + static_cast<float>(1 + rng() % 12) * 0.25f;
    }
    for (int q = 0; q < 40; ++q) {
      const float a = static_cast<float>(quarter(rng)) * 0.25f;
      const float b = static_cast<float>(quarter(rng)) * 0.25f;
      // When the head does not move, either direction is possible, and each closes a different
      // end.
      const float d = a < b ? 1.0f : (a > b ? -1.0f : (rng() % 2 ? 1.0f : -1.0f));
      const bool inclusive = rng() % 2 == 0;
      KeyframeRange got;
      s->FindRange(a, b, d, inclusive, 20, &got);
      const KeyframeRange want = BruteRange(s, a, b, d, inclusive, 20);
      ASSERT_EQ(got.first, want.first) << "round " << round << " a " << a << " b " << b << " d " << d
                                       << " inclusive " << inclusive;
      ASSERT_EQ(got.last, want.last) << "round " << round << " a " << a << " b " << b << " d " << d;
    }
  }
}

}  // namespace
