// Time lines: moment queries and editing, the TMLN chunk, and moments run by
// the time-line pass (including a moment that deletes its own time line).
#include "objects/timeline.h"

#include "core/arg_getters.h"
#include "core/function_table.h"
#include "corelib/misc_builtins.h"
#include "objects_fixture.h"
#include "packer/path_chunk.h"
#include "vmasm/vmasm.h"

namespace objtest {
namespace {

TEST(TimeLineMoments, FunctionMomentsKeepStepOrderAndQueriesFindThem) {
  CTimeLine line;
  line.AddMomentFunction(10, 100001);
  line.AddMomentFunction(5, 100002);
  line.AddMomentFunction(20, 100003);
  // A moment is keyed by its step, so adding at 10 again overwrites the function 100001 and the
  // count stays at 3.
  line.AddMomentFunction(10, 7);  // replaces the action of the moment at 10
  ASSERT_EQ(line.GetMomentCount(), 3);
  EXPECT_EQ(line.GetMomentTime(0), 5);
  EXPECT_EQ(line.GetMomentTime(1), 10);
  EXPECT_EQ(line.GetMomentTime(2), 20);
  EXPECT_EQ(line.GetMoment(1)->function, 7);
  // Past the end the time reads as 0, which is also a valid step, so a caller has to check the
  // index against the count first.
  EXPECT_EQ(line.GetMomentTime(3), 0);
  EXPECT_EQ(line.GetMoment(-1), nullptr);

  // The two lookups return indexes, not steps. With moments at 5, 10 and 20, position 10.5 gives
  // first = 2 (step 20) and last = 1 (step 10). When nothing qualifies, first equals the moment
  // count and last is -1.
  struct Case {
    double position;
    int32_t first, last;
  };
  for (Case c : {Case{10.5, 2, 1}, Case{25, 3, 2}, Case{1, 0, -1}, Case{10, 1, 1}, Case{5, 0, 0}}) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(line.FirstMomentAtOrAfter(c.position), c.first);
    EXPECT_EQ(line.LastMomentAtOrBefore(c.position), c.last);
  }
  EXPECT_EQ(line.FindMoment(20), 2);
  EXPECT_EQ(line.FindMoment(21), -1);

  line.ClearMoment(10);  // step and action go together
  ASSERT_EQ(line.GetMomentCount(), 2);
  EXPECT_EQ(line.GetMomentTime(1), 20);
  EXPECT_EQ(line.GetMoment(1)->function, 100003);
  line.ClearMoment(11);
  EXPECT_EQ(line.GetMomentCount(), 2);
  line.Clear();
  EXPECT_EQ(line.GetMomentCount(), 0);
  EXPECT_EQ(CTimeLine().FirstMomentAtOrAfter(3), 0);
  EXPECT_EQ(CTimeLine().LastMomentAtOrBefore(3), -1);
}

// Packs time-line descriptions into an image in memory and loads its TMLN chunk. The image stays
// in the fixture so that a test can patch its bytes and call LoadImage again without repacking.
class TimeLineTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("clock", -1, {})}));
    TimeLine_InstallSource();
  }
  // Time lines and their source go before the base fixture is torn down, so neither carries over
  // into the next test.
  void TearDown() override {
    TimeLine_FreeAll();
    TimeLine_SetSource(TimeLineSource{});
    ObjectsTest::TearDown();
  }
  // An empty optional still takes up a slot, so the lines after it keep their index.
  bool Load(const std::vector<std::optional<packer::TimeLineDesc>>& lines) {
    packer::DataFile file;
    file.AddChunk("GEN8");
    packer::Chunk_AddTimeLines(file, lines);
    file.AddChunk("STRG");
    packer::PackResult packed = file.Build();
    EXPECT_TRUE(packed.Ok()) << packed.error;
    image = std::move(packed.image);
    return LoadImage();
  }
  bool LoadImage() {
    uint32_t size = 0;
    uint8_t* body = const_cast<uint8_t*>(FindChunk(image, "TMLN", &size));
    if (body == nullptr) return false;
    return TimeLine_LoadChunk(ChunkView{Chunk_Tag("TMLN"), body, size, image.data(), uint32_t(image.size())});
  }
  // Creates an instance of object 0, which SetUp loaded, and marks it as running the given line.
  // The position keeps its default, so a test that needs another start sets it afterwards.
  CInstance* Runner(int32_t line) {
    CInstance* i = Create(0, 0, 0);
    i->pathTimeline = new PathTimelineState();
    i->pathTimeline->timelineIndex = line;
    i->instFlags |= kInstFlagTimelineRunning;
    return i;
  }
};

TEST_F(TimeLineTest, ChunkMomentsRunAtTheirStepsWithTheMomentContext) {
  // Each moment gives its step, then its code index, with -1 for no code; the flag on the last one
  // leaves out its record.
  packer::TimeLineDesc steps{"tl_steps", {{0, 1, false}, {2, 2, false}, {3, -1, false}, {5, 3, true}}};
  ASSERT_TRUE(Load({std::nullopt, steps}));
  EXPECT_EQ(TimeLine_Count(), 2);
  EXPECT_EQ(TimeLine_CountLive(), 1);
  EXPECT_EQ(TimeLine_Find("tl_steps"), 1);
  EXPECT_STREQ(TimeLine_GetName(0), "<undefined>");
  EXPECT_EQ(TimeLine_Get(1)->GetMomentCount(), 4);

  CInstance* i = Runner(1);
  for (int frame = 0; frame < 6; ++frame) TimeLine_StepPass();
  // Moments without code (step 3, and step 5 without a record) run nothing.
  EXPECT_EQ(Calls(), (std::vector<Call>{{1, i->id, kEventTimeLineMoment, 0, 1}, {2, i->id, kEventTimeLineMoment, 2, 1}}));

  EXPECT_EQ(TimeLine_Add(), 2);
  EXPECT_EQ(TimeLine_Add(), 3);
  EXPECT_STREQ(TimeLine_GetName(3), "__newtimeline3");
  // Deleting leaves a hole: a second delete of 1 fails, and the next line added gets id 4 instead
  // of reusing 1 or the empty slot 0.
  EXPECT_TRUE(TimeLine_Delete(1));
  EXPECT_FALSE(TimeLine_Delete(1));
  EXPECT_EQ(TimeLine_Add(), 4);
  std::vector<int32_t> ids;
  TimeLine_ListIds(ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 3, 4}));
}

TEST_F(TimeLineTest, AMomentThatDeletesOrClearsItsOwnTimeLineFinishesSafely) {
  packer::TimeLineDesc line{"tl_self", {{0, 1, false}, {1, 2, false}}};
  // The same description fills slots 0 and 1, so deleting one line and clearing the other don't
  // affect each other.
  ASSERT_TRUE(Load({line, line}));
  // Routine 1 deletes the line it runs from; routine 2 clears it. Both read
  // the current event afterwards, which must still be the moment's.
  Action(1) = [](CInstance*, CInstance*) {
    EXPECT_TRUE(TimeLine_Delete(0));
    EXPECT_EQ(Event_Current().subtype, 0);
  };
  Action(2) = [](CInstance*, CInstance*) {
    TimeLine_Get(1)->Clear();
    EXPECT_EQ(TimeLine_Get(1)->GetMomentCount(), 0);
  };
  CInstance* a = Runner(0);
  CInstance* b = Runner(1);
  // Starting at step 1 makes b run routine 2 in the first pass, while a runs routine 1 at step 0.
  b->pathTimeline->timelinePosition = 1.0f;
  TimeLine_StepPass();
  TimeLine_StepPass();
  EXPECT_FALSE(TimeLine_Exists(0));
  EXPECT_EQ(TimeLine_Get(1)->GetMomentCount(), 0);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{1, 2}));
  (void)a;
}

// The same through the interpreter, which reads the moment's code unit while
// it runs: the unit must outlive the deletion made from inside it.
std::vector<int32_t> g_marks;
void MarkBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  g_marks.push_back(Arg_GetInt32(args, 0));
  RValue_SetReal(&result, 0);
}
void DropLineBuiltin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, TimeLine_Delete(Arg_GetInt32(args, 0)) ? 1 : 0);
}

TEST_F(TimeLineTest, BytecodeMomentDeletingItsTimeLineRunsToItsEnd) {
  // The function table outlives a single test, so a repeated run must not add the same names
  // again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    Error_SetSuppressed(true);
    Misc_RegisterBuiltins();
    Error_SetSuppressed(false);
    Error_SetPending(false);
    Function_Add("vdk_tl_mark", MarkBuiltin, 1, 0);
    Function_Add("vdk_tl_drop", DropLineBuiltin, 1, 0);
  }
  g_marks.clear();
  constexpr const char kMoment[] = R"(
.code vdk_Timeline_tl_drop_0
    push.i 1
    conv.i.v
    call vdk_tl_mark 1
    popz.v
    push.i 0
    conv.i.v
    call vdk_tl_drop 1
    popz.v
    push.i 2
    conv.i.v
    call vdk_tl_mark 1
    popz.v
    exit
)";
  packer::DataFile file;
  VmAsmResult assembled = VmAsm_Assemble(kMoment, file);
  ASSERT_TRUE(assembled.ok) << assembled.error;
  packer::TimeLineDesc line{"tl_drop", {{0, 0, false}}};
  ASSERT_TRUE(packer::Chunk_AddTimeLines(file, {line}));
  packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  uint32_t size = 0;
  uint8_t* body = const_cast<uint8_t*>(FindChunk(packed.image, "TMLN", &size));
  // The pointers and the size are taken before the image is moved from, because packed.image can't
  // be relied on for them afterwards.
  uint8_t* data = packed.image.data();
  const uint32_t imageSize = static_cast<uint32_t>(packed.image.size());
  std::string error;
  Code_SetCompiledMode(false);
  ASSERT_TRUE(VmRuntime_LoadImage(std::move(packed.image), &error)) << error;  // the buffer stays where it is
  ASSERT_TRUE(TimeLine_LoadChunk(ChunkView{Chunk_Tag("TMLN"), body, size, data, imageSize}));
  Runner(0);
  TimeLine_StepPass();
  EXPECT_EQ(g_marks, (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(TimeLine_Exists(0));
}

TEST_F(TimeLineTest, DamagedChunksAreRefusedAndLeaveNoTable) {
  packer::TimeLineDesc line{"tl_one", {{0, 1, false}, {4, 2, false}}};
  ASSERT_TRUE(Load({line}));
  uint32_t size = 0;
  const uint8_t* body = FindChunk(image, "TMLN", &size);
  // Kept as an offset because the image is reassigned for each case, which may move its buffer.
  const size_t bodyAt = size_t(body - image.data());
  uint32_t entry;
  // The body holds the slot count and then the image offset of each entry. In an entry the moment
  // count is at +4, followed by pairs of step and record offset: +8 and +12 for the first moment,
  // +16 for the second step.
  std::memcpy(&entry, &image[bodyAt + 4], 4);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Writing 0 over the second step (4) makes it equal to the first, so repeated steps are refused
  // as well as falling ones.
  const Case cases[] = {
      {"slot count past the body", bodyAt, 0x20000000u},
      {"moment count past the image", entry + 4, 0x7FFFFFFFu},
      {"negative moment count", entry + 4, 0xFFFFFFFFu},
      {"steps out of order", entry + 16, 0u},
      {"record outside the image", entry + 12, 0xFFFFFFF0u},
  };
  const std::vector<uint8_t> good = image;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from the intact copy leaves exactly one damaged field per case.
    image = good;
    std::memcpy(&image[c.at], &c.value, 4);
    EXPECT_FALSE(LoadImage());
    // The good load above left one line, so a count of 0 shows that a refused chunk also drops the
    // earlier table.
    EXPECT_EQ(TimeLine_Count(), 0);
  }
}

}  // namespace
}  // namespace objtest
