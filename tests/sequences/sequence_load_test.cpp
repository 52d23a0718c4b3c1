// A packer-built game holding curves and track-less sequences loaded by the
// runner's passes headless, with the sequence wiring installed: its tables
// equal the description and nothing is logged as an error.
#include "core/gc.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "packer/sequence_chunk.h"
#include "packer/sprite_chunk.h"
#include "rooms/room.h"
#include "runner/chunk_registry.h"
#include "runner/module_wiring_sequences.h"
#include "runner/runner_fixture.h"
#include "runner/shutdown.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"
#include "sequences/sequence_manager.h"
#include "sequences/sprite_sequence.h"

namespace {

using namespace packer;

// Packs small games in memory, loads them through the loader's two passes and compares the
// resulting tables with the descriptions they were packed from. Each test wires the sequence
// module before loading, then builds the file, runs both passes, checks the tables and calls the
// sequence shutdown step itself to check the release too. The fixture runs that step once more on
// the way out if it is set, so it has to accept tables that are already empty.
class SequenceGame : public runnertest::LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    SequenceTests_EnsureWorld();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body before its own shutdown call; this one still empties
    // the tables, ahead of the base teardown. The null check covers a step that was never
    // installed.
    if (Shutdown_Steps().sequences != nullptr) Shutdown_Steps().sequences();
    LoaderTest::TearDown();
  }
};

TEST_F(SequenceGame, PackedGameLoadsHeadlessAndItsTablesMatchTheDescription) {
  Runner_WireSequences();
  ASSERT_NE(Runner_Hooks().sequencesPrepare, nullptr);

  std::vector<CurveDesc> curves(2);
  curves[0].name = "ease_in";
  curves[0].channels = {{"curve1", 1, 8, {{0, 0}, {0.5f, 0.2f}, {1, 1}}}};
  // An absent entry still takes its slot: the capacity comes out as 2, while Exists(1) is false.
  curves[1].present = false;

  std::vector<SequenceDesc> sequences(3);
  // This reference stays valid because the vector already has its final size; growing it later
  // would leave lanes dangling.
  SequenceDesc& lanes = sequences[0];
  lanes.name = "seq_lanes";
  lanes.length = 30;
  lanes.width = 640;
  lanes.height = 360;
  // The second message sits just short of a whole frame on purpose: 29.99995 has to load as
  // exactly 30, checked below.
  lanes.messages = {{5, 0, 0, 0, {{0, {"door_open"}}}}, {29.99995f, 0, 0, 0, {{1, {"done", "again"}}}}};
  // Two outcomes are set up here: event 3 names a function the file adds and must bind, event 0
  // names one that does not resolve. The entry with event -1 still counts towards the expected
  // total of 3.
  lanes.eventFunctions = {{3, "vdk_test_builtin"}, {0, "vdk_not_a_function"}, {-1, "vdk_test_other"}};
  lanes.moments = {{12, 0, 0, 0, {{0, 1, "vdk_test_other"}}}, {20, 0, 0, 0, {{0, 1, "vdk_missing"}}}};
  sequences[1].present = false;
  sequences[2].name = "seq_empty";

  DataFile file;
  file.AddFunction("vdk_test_builtin");
  file.AddChunk("GEN8");
  ASSERT_TRUE(Chunk_AddAnimCurves(file, curves));
  ASSERT_TRUE(Chunk_AddSequences(file, sequences));
  file.AddChunk("FUNC");
  file.AddChunk("STRG");
  ASSERT_TRUE(BothPasses(Pack(file)));
  // The prepare hook runs after both passes and before any table is checked.
  ASSERT_TRUE(Runner_Hooks().sequencesPrepare());

  // Curves.
  ASSERT_EQ(AnimCurveManager::Capacity(), 2);
  CAnimCurve* curve = AnimCurveManager::Get(0);
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->name, std::optional<std::string>("ease_in"));
  ASSERT_EQ(curve->channels.size(), 1u);
  EXPECT_EQ(curve->channels[0]->type, 1);
  EXPECT_EQ(curve->channels[0]->points.size(), 3u);
  EXPECT_NEAR(curve->channels[0]->Evaluate(1), 1, 1e-6);
  EXPECT_FALSE(AnimCurveManager::Exists(1));

  // Sequences, and the room's question about them.
  ASSERT_EQ(SequenceManager::Capacity(), 3);
  EXPECT_EQ(SequenceManager::FileCount(), 3);
  // The gap at index 1 is kept, so the third description is found at 2 rather than moving down to
  // 1.
  EXPECT_EQ(Sequence_FindByName("seq_empty"), 2);
  CSequence* s = SequenceManager::GetSequence(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 640);
  EXPECT_EQ(s->height, 360);
  ASSERT_EQ(s->messageEvents->GetKeyframeCount(), 2);
  EXPECT_EQ(s->messageEvents->keyframes[1]->frame, 30);
  EXPECT_EQ(s->eventFunctionCount, 3);
  const RValue* step = s->FindMember("event_step");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(RValue_GetKind(step), kValueStruct);
  // A name that does not resolve leaves the number -1 in the member instead of a struct, and
  // loading still succeeds. The moment naming vdk_missing ends the same way.
  EXPECT_EQ(s->FindMember("event_create")->real, -1.0);
  ASSERT_EQ(s->moments->GetKeyframeCount(), 2);
  const QZObjectBase* bound = s->moments->keyframes[0]->channels.at(0);
  EXPECT_EQ(RValue_GetKind(bound->FindMember("event")), kValueStruct);
  const QZObjectBase* unbound = s->moments->keyframes[1]->channels.at(0);
  EXPECT_EQ(unbound->FindMember("event")->real, -1.0);
  for (const std::string& line : debug.lines) EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
  for (const std::string& line : release.lines) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;

  // Game end lets both tables go.
  Shutdown_Steps().sequences();
  EXPECT_EQ(SequenceManager::Capacity(), 0);
  EXPECT_EQ(AnimCurveManager::Capacity(), 0);
}

// A sprite entry carrying its own sequence: read where the sprite is read,
// held while the sprite lives, let go at game end; a damaged record leaves
// the sprite without one, logged.
TEST_F(SequenceGame, ASpritesOwnSequenceIsReadWithTheSprite) {
  Runner_WireSequences();
  // The sprite reader is registered by the test itself, since the own sequences are read as part
  // of the sprite chunk.
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SPRT"), Sprite_Load);

  SequenceDesc own;
  own.name = "spr_walker_frames";
  own.length = 4;
  own.playbackMode = 1;
  own.playbackSpeed = 12;
  own.playbackSpeedType = 1;
  TrackDesc frames;
  frames.model = "SpriteFramesTrack";
  frames.name = "frames";
  for (int32_t i = 0; i < 4; ++i) {
    KeyframeDesc k;
    k.frame = static_cast<float>(i);
    k.length = 1;
    k.keys = {KeyDesc{}};
    // Values run backwards (3, 2, 1, 0) so that a key's stored image differs from its position:
    // frame 1 must give 3 - 1 = 2, not 1.
    k.keys[0].i0 = 3 - i;
    frames.keyframes.push_back(k);
  }
  own.tracks = {frames};
  own.messages = {{2, 0, 0, 0, {{0, {"step"}}}}};

  std::vector<SpriteDesc> sprites(3);
  sprites[0].name = "spr_walker";
  sprites[0].ownSequence = own;
  sprites[1].name = "spr_still";
  sprites[2].name = "spr_broken";
  sprites[2].sequence = std::vector<uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  DataFile file;
  file.AddChunk("GEN8");
  ASSERT_TRUE(Chunk_AddSprites(file, sprites, std::make_shared<SpritePageItems>()));
  file.AddChunk("STRG");
  ASSERT_TRUE(BothPasses(Pack(file)));

  CSequence* s = SpriteSequence_Of(Sprite_Find("spr_walker"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, std::optional<std::string>("spr_walker_frames"));
  EXPECT_EQ(s->playbackSpeed, 12);
  CSequenceBaseTrack* track = SpriteSequence_FramesTrack(s);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(SpriteFramesTrack_GetFrameAt(track, 1), 2);
  EXPECT_EQ(s->messageEvents->GetKeyframeCount(), 1);
  // Starting from -1 shows that the call really wrote the 0 expected below.
  float start = -1;
  EXPECT_TRUE(SpriteSequence_Start(Sprite_Find("spr_walker"), &start));
  EXPECT_EQ(start, 0);
  // The collector keeps it while the sprite holds it.
  GC_Collect();
  // The sequence is found among the collector's root objects, which is what carries it through the
  // collection.
  EXPECT_NE(GC_GetRootContainer()->objects->FindCell(s), nullptr);

  EXPECT_EQ(SpriteSequence_Of(Sprite_Find("spr_still")), nullptr);
  const int32_t broken = Sprite_Find("spr_broken");
  ASSERT_GE(broken, 0);
  // The flag stays true though no sequence could be made, so code that needs the sequence must
  // test the pointer, not the flag.
  EXPECT_TRUE(Sprite_Get(broken)->m_hasSequence);
  EXPECT_EQ(SpriteSequence_Of(broken), nullptr);

  Shutdown_Steps().sequences();
  // The sprite is still in its table here: the step clears its pointer and drops the root entry
  // without freeing the sprite, which is why the sprites are freed afterwards.
  EXPECT_EQ(Sprite_Get(Sprite_Find("spr_walker"))->m_sequence, nullptr);
  EXPECT_EQ(GC_GetRootContainer()->objects->FindCell(s), nullptr);
  Sprite_FreeAll();
}

}  // namespace
