/*
 * Exercises code units end to end: building them from CODE records or compiled routines, preparing
 * dispatch tables over their bytecode, and listing, registering and freeing them. Record tests
 * pack a small data file in memory, load its CODE chunk and build units whose bytecode pointers
 * lead straight into that image; malformed cases patch the image and load it again. The modules
 * under test keep global state, so the fixture selects bytecode mode and installs an error
 * observer before a test, then undoes its settings afterwards. Dispatch tests plug in fake
 * handlers that reveal their identity through the pointer they return.
 */
#include "core/code.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/compiled_module.h"
#include "core/error.h"
#include "core/vm_buffer.h"
#include "core/compiled_module_fixture.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"

namespace {

// Errors reported since the last clear. Tests compare the count, so clear it right before the step
// whose reports matter.
std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// Lays the words out back to back in host byte order, four bytes each, so three words give a
// 12-byte unit.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (uint32_t word : words) {
    std::memcpy(&bytes[at], &word, 4);
    at += 4;
  }
  return bytes;
}

// The caller must keep at + 4 within the image, as nothing is checked here. The copy by memcpy
// makes unaligned offsets fine.
void PutU32(std::vector<uint8_t>& image, uint32_t at, uint32_t value) { std::memcpy(&image[at], &value, 4); }

// Handlers that tell themselves apart by what they return.
template <int N>
uint8_t* FakeHandler(uint32_t, uint8_t* stack, const uint8_t*, VMExecState*) {
  // The sum is done on integers because HandlerNumber passes a null stack, and pointer arithmetic
  // on null is undefined.
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(stack) + N);
}
// These lie above 31, the highest general handler number, so a result of 100 to 103 can only come
// from a specialised handler.
constexpr int kPopLocal = 100, kConvIntToValue = 101, kCallBuiltin = 102, kCallScript = 103;

template <size_t... I>
VMHandlerTable MakeHandlers(std::index_sequence<I...>) {
  // The pack expands to FakeHandler<0> up to FakeHandler<31>, so the general handler in slot n
  // returns n. The four specialised handlers follow by position and must stay in the member order
  // of VMHandlerTable.
  return VMHandlerTable{{FakeHandler<static_cast<int>(I)>...},
                        FakeHandler<kPopLocal>,
                        FakeHandler<kConvIntToValue>,
                        FakeHandler<kCallBuiltin>,
                        FakeHandler<kCallScript>};
}
const VMHandlerTable kHandlers = MakeHandlers(std::make_index_sequence<32>{});

// Which handler an entry holds: the number it adds to the stack pointer.
int HandlerNumber(VMHandler handler) {
  // An empty entry reads as -1, which keeps it apart from handler 0.
  if (handler == nullptr) return -1;
  return static_cast<int>(reinterpret_cast<uintptr_t>(handler(0, nullptr, nullptr, nullptr)));
}

// Every unit built through Make belongs to the fixture. Members are destroyed only after TearDown,
// so image_ still exists while the units that point into it are deleted.
class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    // Bytecode mode is the starting point here; tests of compiled units switch it on themselves,
    // and TearDown leaves it on.
    Code_SetCompiledMode(false);
  }

  void TearDown() override {
    // Units made by the tests are deleted here, while those made by Code_Register are deleted by
    // Code_Shutdown. The two sets must not overlap, or a unit would be deleted twice.
    for (CCode* code : units_) delete code;
    Code_Shutdown();
    Code_SetCompiledMode(true);
    VM_SetHandlerTable(nullptr);
    CompiledModule_Forget();
    CompiledModule_Register(nullptr);
    Error_SetObserver(nullptr);
    g_PendingRoomChange = kRoomChangeNone;
    ErrorReport_Reset();
    // The globals point at quiet_, a member of this fixture, so they must be put back before the
    // fixture is destroyed.
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // Packs the file and hands its CODE chunk to the code module.
  void Load(const packer::DataFile& file) {
    const packer::PackResult packed = file.Build();
    // A fatal assertion leaves only Load, not the calling test, which would then carry on without
    // a loaded image.
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image_ = packed.image;
    // Kept beside the image so that a test can patch image_ and call LoadImage again without the
    // packer file.
    version_ = file.BytecodeVersion();
    LoadImage();
  }
  void LoadImage() {
    const fixture::ChunkBody code = fixture::FindChunk(image_, "CODE");
    ASSERT_NE(code.body, nullptr);
    // The whole image goes along with the chunk because the offsets in the CODE table count from
    // the start of the file, not of the chunk.
    Code_LoadChunk(code.body, code.size, image_.data(), static_cast<uint32_t>(image_.size()), version_);
  }
  // File offset of CODE record index.
  uint32_t RecordAt(int32_t index) {
    const fixture::ChunkBody code = fixture::FindChunk(image_, "CODE");
    // The chunk body starts with a 4-byte record count, then holds one 4-byte file offset per
    // record. Index 2 is therefore read at body + 12. The index is not checked against the count.
    return fixture::ReadU32(code.body + 4 + 4 * index);
  }
  bool InImage(const void* p) const {
    const auto* byte = static_cast<const uint8_t*>(p);
    return byte >= image_.data() && byte < image_.data() + image_.size();
  }

  // The returned pointer is borrowed. A test that deletes such a unit itself must first take it
  // out of units_.
  CCode* Make(uint32_t codeId, int32_t kind = 0) {
    units_.push_back(new CCode(codeId, kind));
    return units_.back();
  }

  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  // Units read their bytecode in place from this buffer, so it must not be reallocated while they
  // are in use.
  std::vector<uint8_t> image_;
  uint8_t version_ = packer::kDefaultBytecodeVersion;
  std::vector<CCode*> units_;
};

// Record 0 runs its own bytecode; 1 is a gap; 2 runs 0's bytecode from its third word.
packer::DataFile ModernFile() {
  packer::DataFile file;
  packer::CodeEntry owner;
  owner.name = "vdk_Script_outer";
  owner.bytecode = Words({0x84000001, 0x84000002, 0x9C050000});
  owner.locals = 3;
  owner.arguments = 2;
  owner.flags = 5;
  file.AddCode(owner);
  file.AddCodeGap();
  packer::CodeEntry sharer;
  sharer.name = "vdk_Script_inner";
  sharer.arguments = 1;
  sharer.sharesBytecodeOf = 0;
  // Two words of four bytes each are skipped, so entry is at the third word, 0x9C050000.
  sharer.entryOffset = 8;
  file.AddCode(sharer);
  file.AddChunk("CODE");
  file.AddChunk("STRG");
  return file;
}

// ---------------------------------------------------------------------------
// CODE records
// ---------------------------------------------------------------------------

TEST_F(CodeTest, ModernRecordsAreReadInPlace) {
  Load(ModernFile());
  EXPECT_TRUE(Code_ChunkSeen());
  EXPECT_EQ(Code_Count(), 3);

  CCode* outer = Make(0);
  EXPECT_STREQ(outer->name, "vdk_Script_outer");
  ASSERT_NE(outer->bytecode, nullptr);
  EXPECT_TRUE(InImage(outer->bytecode->bytecode)) << "bytecode is never copied";
  EXPECT_EQ(outer->bytecode->size, 12);
  EXPECT_EQ(std::memcmp(outer->bytecode->bytecode, Words({0x84000001, 0x84000002, 0x9C050000}).data(), 12), 0);
  EXPECT_EQ(outer->bytecode->localsCount, 3);
  // The shift binds tighter than the OR: 5 << 13 is 40960, and with the 2 arguments the word is
  // 40962. Arguments sit in the low bits and flags from bit 13 up.
  EXPECT_EQ(outer->bytecode->argumentWord, 2 | 5 << 13);
  EXPECT_EQ(outer->localsCount, 3);
  EXPECT_EQ(outer->argumentCount, 2);
  EXPECT_EQ(outer->flags, 5);
  EXPECT_EQ(outer->entryOffset, 0);
  // The stored kind is one more than the constructor argument: 0 gives 1 here, and the constructor
  // unit below, made with 1, gives 2.
  EXPECT_EQ(outer->kind, 1);
  EXPECT_EQ(outer->flag, 1);
  EXPECT_EQ(outer->value.kind, kValueUnset);
  EXPECT_EQ(outer->compiledEntry, nullptr);

  // A sharing record reads as the owner's bytes with its own entry offset.
  CCode* inner = Make(2);
  EXPECT_STREQ(inner->name, "vdk_Script_inner");
  ASSERT_NE(inner->bytecode, nullptr);
  EXPECT_EQ(inner->bytecode->bytecode, outer->bytecode->bytecode);
  // The size covers the owner's full bytecode, not the 4 bytes left after the entry offset.
  EXPECT_EQ(inner->bytecode->size, 12);
  EXPECT_EQ(inner->entryOffset, 8);
  EXPECT_EQ(inner->argumentCount, 1);

  // A gap, or an index past the table, gives a unit without name or bytecode.
  for (uint32_t id : {1u, 3u, 1000u}) {
    CCode* none = Make(id);
    EXPECT_EQ(none->name, nullptr) << id;
    EXPECT_EQ(none->bytecode, nullptr) << id;
  }

  // Bit 31 marks a constructor and is not part of the index.
  CCode* constructor = Make(kCodeIdConstructorBit | 0, 1);
  EXPECT_EQ(constructor->index, 0);
  // The bit dropped from the index is kept in the flags, joined with the 5 from the record.
  EXPECT_EQ(constructor->flags, static_cast<int32_t>(kCodeIdConstructorBit | 5));
  EXPECT_EQ(constructor->kind, 2);
  // Gaps and indexes past the table count as normal input, so none of the units above reported an
  // error.
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(CodeTest, LegacyRecordsHaveTheirBytecodeBehindTheLength) {
  packer::DataFile file;
  file.Header().bytecodeVersion = 14;
  packer::CodeEntry entry;
  entry.name = "old_script";
  // The first word's high bits sit where a newer record keeps its flags.
  entry.bytecode = Words({0xFFFF0000, 0x9D000000});
  file.AddCode(entry);
  file.AddChunk("CODE");
  file.AddChunk("STRG");
  Load(file);

  CCode* code = Make(0);
  EXPECT_STREQ(code->name, "old_script");
  ASSERT_NE(code->bytecode, nullptr);
  // An old record is a name word and a length word with the bytecode right behind them, hence
  // record + 8. There is no relative offset to follow.
  EXPECT_EQ(code->bytecode->bytecode, image_.data() + RecordAt(0) + 8);
  EXPECT_EQ(code->bytecode->size, 8);
  EXPECT_EQ(code->localsCount, 0);
  EXPECT_EQ(code->argumentCount, 0);
  EXPECT_EQ(code->entryOffset, 0);
  EXPECT_EQ(code->flags, 0) << "an old record has no argument word to take flags from";
}

TEST_F(CodeTest, MalformedRecordsAreRefusedAndReported) {
  Load(ModernFile());
  const uint32_t record = RecordAt(0);
  // Position of the first table entry, just after the count word. Writing here moves record 0;
  // writing 4 bytes earlier changes the count.
  const uint32_t tableWord = static_cast<uint32_t>(fixture::FindChunk(image_, "CODE").body + 4 - image_.data());
  const struct {
    const char* what;
    uint32_t at;
    uint32_t value;
  } cases[] = {
      {"record past the end of the file", tableWord, static_cast<uint32_t>(image_.size()) - 8},
      {"bytecode before the file", record + 12, static_cast<uint32_t>(-static_cast<int32_t>(record + 13))},
      {"bytecode past the end of the file", record + 12, static_cast<uint32_t>(image_.size())},
      {"length past the end of the file", record + 4, 0x7FFFFFF0u},
      {"length beyond 31 bits", record + 4, 0x80000004u},
      {"entry offset inside a word", record + 16, 2},
      {"entry offset past the bytecode", record + 16, 16},
  };
  const std::vector<uint8_t> pristine = image_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the unpatched bytes, so only one field is wrong at a time.
    image_ = pristine;
    PutU32(image_, c.at, c.value);
    LoadImage();
    // Cleared after the load, so the count below covers only what building the unit reports.
    g_raised.clear();
    CCode* code = Make(0);
    EXPECT_EQ(code->bytecode, nullptr);
    // Refusal covers the whole record: the name is dropped too, although its own field was not
    // touched.
    EXPECT_EQ(code->name, nullptr);
    EXPECT_EQ(g_raised.size(), 1u);
  }

  // An entry offset on an operand word is refused; the next instruction is not.
  image_ = pristine;
  LoadImage();
  const uint32_t firstWord = static_cast<uint32_t>(Make(0)->bytecode->bytecode - image_.data());
  // With the first word replaced, bytes 4 to 7 become its operand and the next instruction starts
  // at 8. That is why entry 4 is refused and entry 8 accepted.
  PutU32(image_, firstWord, 0xC0020000u);  // an instruction with a 4-byte operand: the second word
  for (const auto& [entry, accepted] : {std::pair{4u, false}, std::pair{8u, true}}) {
    SCOPED_TRACE(entry);
    PutU32(image_, record + 16, entry);
    LoadImage();
    g_raised.clear();
    CCode* code = Make(0);
    EXPECT_EQ(code->bytecode != nullptr, accepted);
    EXPECT_EQ(g_raised.size(), accepted ? 0u : 1u);
  }

  // A name outside the file leaves the record usable, without a name.
  image_ = pristine;
  PutU32(image_, record, static_cast<uint32_t>(image_.size()) + 100);
  LoadImage();
  CCode* nameless = Make(0);
  EXPECT_EQ(nameless->name, nullptr);
  EXPECT_NE(nameless->bytecode, nullptr);

  // A table longer than its chunk is cut to what the chunk holds.
  image_ = pristine;
  PutU32(image_, tableWord - 4, 1000000);
  // Cleared before the load this time, since an oversized count is reported while the chunk is
  // loaded, not when a unit is built.
  g_raised.clear();
  LoadImage();
  EXPECT_EQ(g_raised.size(), 1u);
  EXPECT_LT(Code_Count(), 1000000);
}

TEST_F(CodeTest, RecordsTakeDebugInformationWhenPresent) {
  // The first word is the number of words that follow. The unit's line table points at lines + 1
  // with a size of 2 x 4 = 8 bytes. Nothing is copied, so the array is static to outlive the
  // units, which are deleted in TearDown.
  static const uint32_t lines[] = {2, 10, 20};
  static const CodeDebugInfo info{
      [](int32_t index) -> const char* { return index == 0 ? "x = 1;" : nullptr; },
      [](int32_t index) -> const uint32_t* { return index == 0 ? lines : nullptr; },
  };
  Code_SetDebugInfo(&info);
  Load(ModernFile());
  CCode* outer = Make(0);
  CCode* inner = Make(2);
  // TearDown does not reset this pointer, so it is cleared here. The units took what they need
  // when they were built.
  Code_SetDebugInfo(nullptr);

  EXPECT_STREQ(outer->source, "x = 1;");
  EXPECT_STREQ(outer->debugSource, "x = 1;");
  ASSERT_NE(outer->lineTable, nullptr);
  EXPECT_EQ(outer->lineTable->size, 8);
  EXPECT_EQ(outer->lineTable->bytecode, reinterpret_cast<const uint8_t*>(lines + 1));
  // Without debug information the source is an empty string, while the line table is null.
  EXPECT_STREQ(inner->source, "");
  EXPECT_EQ(inner->lineTable, nullptr);
}

// ---------------------------------------------------------------------------
// Dispatch tables
// ---------------------------------------------------------------------------

TEST_F(CodeTest, DispatchHasOneHandlerPerInstructionAndMapsEveryWord) {
  VM_SetHandlerTable(&kHandlers);
  const struct {
    const char* form;
    std::vector<uint32_t> words;  // the instruction word and its operand
    int handler;
  } program[] = {
      {"push.d", {0xC0000000, 0, 0x40000000}, 0},
      {"push.e (no operand)", {0xC00F0005}, 0},
      {"push.l", {0xC1050000, 7}, 1},
      {"pop.v.v to a local", {0x4555FFF9, 3}, kPopLocal},
      {"pop.v.v to self", {0x4555FFFF, 3}, 5},
      {"popv (no operand)", {0x0555FFF9}, 5},
      {"conv.i.v", {0x07520000}, kConvIntToValue},
      {"conv.i.v with a compare kind", {0x07520100}, 7},
      {"conv.v.i", {0x07250000}, 7},
      {"call.i of a built-in", {0xD9020001, 5}, kCallBuiltin},
      {"call.i of a script", {0xD9020000, 100003}, kCallScript},
      {"call.i of 499999", {0xD9020000, 499999}, 25},
      {"call.i of an extension", {0xD9020000, 500000}, 25},
      {"call.i of -1", {0xD9020000, 0xFFFFFFFF}, 25},
      {"call.v", {0x99050000}, 25},
      {"push.l (8-byte)", {0xC1030000, 1, 2}, 1},
      {"break", {0xFFFF0000}, 31},
      {"ret", {0x9C050000}, 28},
  };
  std::vector<uint32_t> words;
  std::vector<int32_t> starts;
  for (const auto& row : program) {
    // Byte offset of this row's instruction word, taken before its words are appended. The first
    // row has three words, so the second starts at 12.
    starts.push_back(static_cast<int32_t>(words.size() * 4));
    words.insert(words.end(), row.words.begin(), row.words.end());
  }
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());

  VMBuffer buffer;
  buffer.bytecode = bytes.data();
  buffer.size = static_cast<int32_t>(bytes.size());
  buffer.PrepareDispatch();
  ASSERT_NE(buffer.dispatch, nullptr);
  const int32_t count = static_cast<int32_t>(std::size(program));
  EXPECT_EQ(buffer.instructionCount, count);
  EXPECT_EQ(buffer.size, static_cast<int32_t>(bytes.size()));

  // One slot per word plus one for the end. Operand words stay -1, instruction words hold their
  // instruction number, and the end slot holds the instruction count. Word 3 thus maps to
  // instruction 1, and words 1 and 2 to -1.
  std::vector<int32_t> expectedMap(words.size() + 1, -1);
  for (int32_t n = 0; n < count; ++n) expectedMap[starts[n] / 4] = n;
  expectedMap[words.size()] = count;
  for (size_t w = 0; w <= words.size(); ++w) EXPECT_EQ(buffer.offsetMap[w], expectedMap[w]) << "word " << w;
  for (int32_t n = 0; n < count; ++n) EXPECT_EQ(HandlerNumber(buffer.dispatch[n]), program[n].handler) << program[n].form;
  // A null entry closes the table, one past the last instruction.
  EXPECT_EQ(buffer.dispatch[count], nullptr);

  // Without the interpreter's handlers the map is the same and the entries empty.
  VM_SetHandlerTable(nullptr);
  VMBuffer bare;
  bare.bytecode = bytes.data() + 0;  // the same bytes: takes the cached tables
  bare.size = buffer.size;
  bare.PrepareDispatch();
  // Tables are found again by bytecode address, so this buffer gets the filled entries although no
  // handler table is set now.
  EXPECT_EQ(bare.dispatch, buffer.dispatch);
  // Equal bytes at a new address miss the cache and force a fresh build, this time with no
  // handlers.
  std::vector<uint8_t> copy = bytes;
  VMBuffer fresh;
  fresh.bytecode = copy.data();
  fresh.size = buffer.size;
  fresh.PrepareDispatch();
  EXPECT_EQ(fresh.dispatch[0], nullptr);
  EXPECT_EQ(std::memcmp(fresh.offsetMap, buffer.offsetMap, sizeof(int32_t) * (words.size() + 1)), 0);
}

TEST_F(CodeTest, ATrailingInstructionWithoutItsOperandEndsTheUnit) {
  // push.i, then push.d whose 8-byte operand has only 4 bytes left.
  const std::vector<uint8_t> bytes = Words({0x84000001, 0xC0000000, 0});
  VMBuffer buffer;
  buffer.bytecode = bytes.data();
  buffer.size = static_cast<int32_t>(bytes.size());
  buffer.PrepareDispatch();
  // The second instruction starts at byte 4 and needs 4 + 8 bytes, which would end at 16 in a
  // 12-byte unit. Preparation stops before it and cuts the size to 4, so word 1 becomes the end
  // slot and later words stay -1.
  EXPECT_EQ(buffer.instructionCount, 1);
  EXPECT_EQ(buffer.size, 4);
  EXPECT_EQ(buffer.offsetMap[0], 0);
  EXPECT_EQ(buffer.offsetMap[1], 1);
  EXPECT_EQ(buffer.offsetMap[2], -1);
  EXPECT_EQ(buffer.offsetMap[3], -1);
}

TEST_F(CodeTest, UnitsOverTheSameBytecodeShareOneSetOfTables) {
  Load(ModernFile());
  for (bool builderGoesFirst : {false, true}) {
    SCOPED_TRACE(builderGoesFirst ? "builder destroyed first" : "sharer destroyed first");
    // Not made through Make, because the test deletes both units itself in a chosen order.
    auto* outer = new CCode(0, 0);
    auto* inner = new CCode(2, 0);
    outer->bytecode->PrepareDispatch();
    inner->bytecode->PrepareDispatch();
    EXPECT_EQ(inner->bytecode->dispatch, outer->bytecode->dispatch);
    EXPECT_EQ(inner->bytecode->offsetMap, outer->bytecode->offsetMap);
    EXPECT_EQ(VM_DispatchCacheCount(), 1);

    CCode* first = builderGoesFirst ? outer : inner;
    CCode* second = builderGoesFirst ? inner : outer;
    delete first;
    // The tables stay for the other unit (the sanitizer build checks the reads).
    ASSERT_NE(second->bytecode->dispatch, nullptr);
    // All three instructions are one word long, so word 2 is instruction 2. That is where the
    // sharing record enters, at byte 8.
    EXPECT_EQ(second->bytecode->offsetMap[2], 2);
    EXPECT_EQ(VM_DispatchCacheCount(), 1);
    delete second;
    // The last user releases the tables, which also lets the second pass start from an empty
    // cache.
    EXPECT_EQ(VM_DispatchCacheCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// Compiled mode
// ---------------------------------------------------------------------------

TEST_F(CodeTest, CompiledUnitsTakeTheirRoutineAndCallForm) {
  // Mode, registration and initialisation must all come before the first unit, which looks up its
  // routine while it is being built.
  Code_SetCompiledMode(true);
  CompiledModule_Register(&fixture::kModule);
  CompiledModuleDesc desc{};
  ASSERT_TRUE(CompiledModule_Init(&desc));

  const struct {
    int32_t index;
    const char* name;
    int32_t form;
  } cases[] = {
      {fixture::kBinderIndex, "vdk_GlobalScript_scr_points", kCodeScriptForm},
      {fixture::kAddPointsIndex, "vdk_Script_add_points", kCodeScriptForm},
      {fixture::kStepIndex, "vdk_Object_obj_main_Step_0", kCodeEventForm},
  };
  for (const auto& c : cases) {
    CCode* code = Make(static_cast<uint32_t>(c.index));
    EXPECT_STREQ(code->name, c.name);
    EXPECT_EQ(code->compiledEntry, &fixture::g_functions[c.index]);
    // In compiled mode this field carries the call form instead of a byte offset into bytecode.
    EXPECT_EQ(code->entryOffset, c.form) << c.name;
    EXPECT_EQ(code->bytecode, nullptr);
    EXPECT_STREQ(code->source, "");
  }
  // An index past the table has no routine to take.
  CCode* past = Make(fixture::kFunctionCount);
  EXPECT_EQ(past->compiledEntry, nullptr);
  EXPECT_EQ(past->name, nullptr);
}

// ---------------------------------------------------------------------------
// Code list and table
// ---------------------------------------------------------------------------

TEST_F(CodeTest, TheCodeListHoldsEveryLiveUnitNewestFirst) {
  // Counts are compared with this starting value, so units already on the list do not matter.
  const int32_t before = Code_ListCount();
  CCode* a = Make(0);
  CCode* b = Make(1);
  CCode* c = Make(2);
  EXPECT_EQ(Code_ListHead(), c);
  EXPECT_EQ(c->next, b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(Code_ListCount(), before + 3);

  // Taken out of units_ first, as TearDown would otherwise delete b a second time.
  units_.erase(units_.begin() + 1);
  delete b;
  EXPECT_EQ(c->next, a);
  EXPECT_EQ(Code_ListCount(), before + 2);

  // Detaching unlinks the unit without deleting it. It stays in units_ and is freed in TearDown.
  Code_Detach(c);
  EXPECT_TRUE(c->detached);
  EXPECT_EQ(Code_ListHead(), a);
  EXPECT_EQ(Code_ListCount(), before + 1);
}

TEST_F(CodeTest, RegisterGrowsByHalfAndFailsWhenTheTableCannotGrow) {
  // Compiled mode without a module: no code at all, so the table cannot start.
  Code_SetCompiledMode(true);
  EXPECT_EQ(Code_Register(1, 0), -1);
  EXPECT_EQ(Code_TableCount(), 0);

  CompiledModule_Register(&fixture::kModule);
  CompiledModuleDesc desc{};
  ASSERT_TRUE(CompiledModule_Init(&desc));
  // The first capacity is the code count (4), then (capacity x 3 + 1) / 2.
  const int32_t capacities[] = {4, 4, 4, 4, 6, 6, 9, 9, 9, 14};
  for (int32_t i = 0; i < 10; ++i) {
    // Even turns register an empty entry and odd turns a real unit, so ten calls fill ten slots
    // but create only five units.
    const int32_t codeId = i % 2 == 0 ? -1 : fixture::kAddPointsIndex;
    EXPECT_EQ(Code_Register(codeId, 0), i);
    EXPECT_EQ(Code_TableCapacity(), capacities[i]) << i;
  }
  EXPECT_EQ(Code_TableCount(), 10);
  EXPECT_EQ(Code_Get(0), nullptr) << "-1 registers an empty entry";
  ASSERT_NE(Code_Get(1), nullptr);
  EXPECT_STREQ(Code_Get(1)->name, "vdk_Script_add_points");
  EXPECT_EQ(Code_Get(-1), nullptr);
  EXPECT_EQ(Code_Get(10), nullptr);

  // Shutdown deletes the registered units and empties the table.
  const int32_t listed = Code_ListCount();
  Code_Shutdown();
  // Only the five real units leave the list; the empty entries never were on it.
  EXPECT_EQ(Code_ListCount(), listed - 5);
  EXPECT_EQ(Code_TableCount(), 0);
  EXPECT_EQ(Code_Get(1), nullptr);
}

TEST_F(CodeTest, RegisterInBytecodeModeNeedsTheCodeChunk) {
  EXPECT_EQ(Code_Register(0, 0), -1) << "no CODE chunk, no records";
  Load(ModernFile());
  EXPECT_EQ(Code_Register(0, 0), 0);
  // The first capacity is the record count, and the gap counts as a record.
  EXPECT_EQ(Code_TableCapacity(), 3);
  ASSERT_NE(Code_Get(0), nullptr);
  EXPECT_STREQ(Code_Get(0)->name, "vdk_Script_outer");
}

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

TEST_F(CodeTest, AllocationEntryPoints) {
  // Zero and negative sizes give null instead of a block.
  EXPECT_EQ(Code_Alloc(0), nullptr);
  EXPECT_EQ(Code_Alloc(-5), nullptr);
  auto* block = static_cast<char*>(Code_Alloc(4));
  ASSERT_NE(block, nullptr);
  // Four bytes include the terminator, so the string can be compared after the block has grown.
  std::memcpy(block, "abc", 4);
  block = static_cast<char*>(Code_ReAlloc(block, 4000));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  // The block is gone after this call, so it must not be freed again.
  EXPECT_EQ(Code_ReAlloc(block, 0), nullptr) << "size 0 frees";

  char* copy = String_Duplicate("vdk_Script_x");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "vdk_Script_x");
  Code_Free(copy);
  EXPECT_EQ(String_Duplicate(nullptr), nullptr);
  // With no old block, reallocation acts as a plain allocation.
  void* fromNull = Code_ReAlloc(nullptr, 16);
  EXPECT_NE(fromNull, nullptr);
  VM_Free(fromNull);
}

}  // namespace
