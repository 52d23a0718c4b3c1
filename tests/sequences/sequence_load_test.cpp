// A packer-built game holding curves and track-less sequences loaded by the
// runner's passes headless, with the sequence wiring installed: its tables
// equal the description and nothing is logged as an error.
#include "packer/sequence_chunk.h"
#include "rooms/room.h"
#include "runner/module_wiring_sequences.h"
#include "runner/runner_fixture.h"
#include "runner/shutdown.h"
#include "sequence_fixture.h"
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"

namespace {

using namespace packer;

class SequenceGame : public runnertest::LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    SequenceTests_EnsureWorld();
  }
  void TearDown() override {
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
  curves[1].present = false;

  std::vector<SequenceDesc> sequences(3);
  SequenceDesc& lanes = sequences[0];
  lanes.name = "seq_lanes";
  lanes.length = 30;
  lanes.width = 640;
  lanes.height = 360;
  lanes.messages = {{5, 0, 0, 0, {{0, {"door_open"}}}}, {29.99995f, 0, 0, 0, {{1, {"done", "again"}}}}};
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

}  // namespace
