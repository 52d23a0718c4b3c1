// A packer-built game whose objects have Create and Step events, run through
// the frame passes: once with the events as assembled bytecode run by the
// interpreter, once as compiled functions. The child object's Step calls its
// parent's through event_inherited.
#include "objects_fixture.h"

#include "core/arg_getters.h"
#include "core/function_table.h"
#include "corelib/misc_builtins.h"
#include "vmasm/vmasm.h"

namespace objtest {
namespace {

struct Record {
  int32_t self;
  int32_t value;
  int32_t eventObject;
  bool operator==(const Record&) const = default;
};
std::vector<Record> g_records;

void RecordBuiltin(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
  g_records.push_back({self != nullptr ? self->id : -1, Arg_GetInt32(args, 0), Event_Current().objectIndex});
  RValue_SetReal(&result, 0);
}

// The script-facing built-ins this game calls, registered once for the process.
void RegisterGameBuiltins() {
  static bool done = false;
  if (done) return;
  done = true;
  VmRuntime_Start();
  // The tools' runtime already has a stand-in show_debug_message; the second
  // registration is reported, harmlessly, with errors suppressed.
  Error_SetSuppressed(true);
  Misc_RegisterBuiltins();
  Error_SetSuppressed(false);
  Error_SetPending(false);
  Function_Add("vdk_obj_record", RecordBuiltin, 1, 0);
}

constexpr const char kEvents[] = R"(
.code vdk_Object_obj_base_Create_0
    push.i 100
    conv.i.v
    call vdk_obj_record 1
    popz.v
    exit
.code vdk_Object_obj_base_Step_0
    push.i 300
    conv.i.v
    call vdk_obj_record 1
    popz.v
    exit
.code vdk_Object_obj_child_Step_0
    call event_inherited 0
    popz.v
    push.i 200
    conv.i.v
    call vdk_obj_record 1
    popz.v
    exit
)";

// base (0): Create -> code 0, Step -> code 1; child (1) of base: Step -> code 2.
std::vector<std::optional<packer::ObjectDesc>> GameObjects() {
  return {Obj("obj_base", -1, {Ev(0, 0, 0), Ev(3, 0, 1)}), Obj("obj_child", 0, {Ev(3, 0, 2)})};
}

void RunFrames(int frames) {
  for (int f = 0; f < frames; ++f) {
    Event_StepPass(kStepBegin);
    Event_AlarmPass();
    Event_StepPass(kStepNormal);
    Event_StepPass(kStepEnd);
    Objects_ProcessPendingChanges();
  }
}

// What both forms of the game must record: Create for each new instance (the
// child's inherited from base), then per frame base's Step on the base
// instance, and on the child base's Step (inherited, owner base) before its own.
std::vector<Record> Expected(int32_t base, int32_t child, int frames) {
  std::vector<Record> out = {{child, 100, 0}, {base, 100, 0}};
  for (int f = 0; f < frames; ++f) {
    out.push_back({base, 300, 0});
    out.push_back({child, 300, 0});
    out.push_back({child, 200, 1});
  }
  return out;
}

class GameRunTest : public ObjectsTest {
 protected:
  void SetUp() override {
    RegisterGameBuiltins();
    ObjectsTest::SetUp();
    g_records.clear();
  }
};

TEST_F(GameRunTest, BytecodeEventsRunThroughThePasses) {
  packer::DataFile file;
  VmAsmResult assembled = VmAsm_Assemble(kEvents, file);
  ASSERT_TRUE(assembled.ok) << assembled.error;
  ASSERT_TRUE(packer::Chunk_AddObjects(file, GameObjects()));
  packer::PackResult packed = file.Build();
  ASSERT_TRUE(packed.Ok()) << packed.error;
  uint32_t size = 0;
  const uint8_t* body = FindChunk(packed.image, "OBJT", &size);
  ASSERT_NE(body, nullptr);
  const uint8_t* data = packed.image.data();
  const uint32_t imageSize = static_cast<uint32_t>(packed.image.size());
  std::string error;
  Code_SetCompiledMode(false);
  ASSERT_TRUE(VmRuntime_LoadImage(std::move(packed.image), &error)) << error;  // the buffer stays where it is
  ASSERT_TRUE(Object_Load(body, size, data, imageSize, file.BytecodeVersion()));
  ObjectLists_Build();
  ASSERT_NE(Object_Lookup(0)->GetEvent(0, 0)->code->bytecode, nullptr);

  CInstance* child = Create(1);
  CInstance* base = Create(0);
  RunFrames(2);
  EXPECT_EQ(g_records, Expected(base->id, child->id, 2));
  EXPECT_TRUE(Raised().empty()) << Raised()[0];
}

TEST_F(GameRunTest, CompiledEventsRunThroughThePasses) {
  // Routine k stands for code index k; routine 2 calls the parent's Step.
  Action(0) = [](CInstance* self, CInstance*) { g_records.push_back({self->id, 100, Event_Current().objectIndex}); };
  Action(1) = [](CInstance* self, CInstance*) { g_records.push_back({self->id, 300, Event_Current().objectIndex}); };
  Action(2) = [](CInstance* self, CInstance* other) {
    Event_PerformInherited(self, other);
    g_records.push_back({self->id, 200, Event_Current().objectIndex});
  };
  ASSERT_TRUE(LoadObjects(GameObjects()));
  ASSERT_NE(Object_Lookup(0)->GetEvent(0, 0)->code->compiledEntry, nullptr);
  CInstance* child = Create(1);
  CInstance* base = Create(0);
  RunFrames(2);
  EXPECT_EQ(g_records, Expected(base->id, child->id, 2));
}

}  // namespace
}  // namespace objtest
