// The data-file passes: framing, the chunk table, the header fields and the
// debug side file.
#include "runner/wad.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/runner_state.h"
#include "runner/header_chunk.h"
#include "runner/runner_fixture.h"
#include "support/test_values.h"

namespace {

using runnertest::LoaderTest;

// A file holding only a header and its strings.
packer::DataFile MinimalGame() {
  packer::DataFile file;
  file.AddChunk("GEN8");
  file.AddChunk("STRG");
  return file;
}

// Copies in the machine's byte order and works at unaligned offsets. The caller must make sure
// that four bytes exist at that place, as the index is not checked.
void PutU32(std::vector<uint8_t>& image, size_t at, uint32_t value) { std::memcpy(&image[at], &value, 4); }

// Appends a chunk with the given tag and body to a built image.
void AppendChunk(std::vector<uint8_t>& image, const char* tag, std::vector<uint8_t> body) {
  // The old end of the image is where the new header starts: four tag bytes, then the body size
  // without the header. The outer size at offset 4 is rewritten last, once the image has its final
  // length. A 100-byte image with a 4-byte body grows to 112 and records 104.
  const size_t at = image.size();
  image.resize(at + 8);
  std::memcpy(&image[at], tag, 4);
  PutU32(image, at + 4, static_cast<uint32_t>(body.size()));
  image.insert(image.end(), body.begin(), body.end());
  PutU32(image, 4, static_cast<uint32_t>(image.size() - 8));
}

class WadFraming : public LoaderTest {};

TEST_F(WadFraming, SizeOneByteOffIsRefusedBeforeAnyChunk) {
  std::vector<uint8_t> image = Pack(MinimalGame());
  // A correct outer size is the image length less 8; one more gives the length less 7, the second
  // number in the expected message.
  PutU32(image, 4, static_cast<uint32_t>(image.size() - 8 + 1));
  testvalues::RaisedCapture raised;
  EXPECT_FALSE(FirstPass(image));
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "Error attempting to load wad file with unexpected size " +
                                    std::to_string(image.size()) + " szFORM " + std::to_string(image.size() - 7) +
                                    "\n");
  EXPECT_FALSE(startup.Has("Get Header Information"));
  // The full pass reads nothing either, and says the game cannot start.
  EXPECT_FALSE(LoadGameData());
  EXPECT_FALSE(startup.Has("Process Chunk"));
}

// Each row adds one chunk to a minimal game. The first pass accepts them all, so unknown tags and
// damaged bodies come to light only in the full pass.
TEST_F(WadFraming, ChunkTable) {
  struct Case {
    const char* what;
    const char* tag;
    std::vector<uint8_t> body;
    bool fullPassOk;
    const char* debugLine;  // expected on the debug console, or null
  };
  // The number in the unknown-chunk line is the tag read as an integer: 'Z' is 0x5A, and
  // 0x5A5A5A5A is 1515870810. The empty ZZZZ row has to stay ahead of the filled one, because the
  // loop does not clear the startup console and could otherwise find the later row's line.
  const Case cases[] = {
      {"zero-size unknown chunk is skipped silently", "ZZZZ", {}, true, nullptr},
      {"unknown tag fails the full pass", "ZZZZ", {1, 2, 3, 4}, false, "unknown Chunk ZZZZ:1515870810\n"},
      {"known tag without its owner is skipped", "SPRT", {0, 0, 0, 0}, true, nullptr},
      {"skipped tag", "DAFL", {9, 9, 9, 9}, true, nullptr},
      {"nine-slice is noted", "NINE", {0, 0, 0, 0}, true, "Nine-slice resource type not handled yet\n"},
      {"damaged reader refuses the file", "VDEN", {5, 0, 0, 0}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a line logged by an earlier row could satisfy the check of a later one.
    debug.lines.clear();
    std::vector<uint8_t> image = Pack(MinimalGame());
    AppendChunk(image, c.tag, c.body);
    EXPECT_TRUE(FirstPass(image));
    EXPECT_EQ(LoadGameData(), c.fullPassOk);
    if (c.debugLine) {
      EXPECT_TRUE(debug.Has(c.debugLine));
    }
    // The line is expected for each chunk with a body, even one that is then skipped or refused,
    // and not for an empty one.
    EXPECT_EQ(startup.Has(std::string("Process Chunk: ") + c.tag), !c.body.empty());
    Wad_Free();
  }
}

TEST_F(WadFraming, ChunkRunningPastTheEndIsRefusedByBothPasses) {
  std::vector<uint8_t> image = Pack(MinimalGame());
  AppendChunk(image, "LANG", {0, 0, 0, 0});
  // The chunk is the last 12 bytes, so its size field starts 8 bytes before the end. The outer
  // size stays correct, which leaves the chunk's own bounds as the only reason to refuse.
  PutU32(image, image.size() - 8, 5);  // the body claims one byte more than the file has
  EXPECT_FALSE(FirstPass(image));
  EXPECT_FALSE(LoadGameData());
  // A cut chunk header too.
  std::vector<uint8_t> cut = Pack(MinimalGame());
  cut.insert(cut.end(), {'T', 'A', 'G', 'S'});
  // The outer size takes in the four stray tag bytes, so the file passes the size check and fails
  // on the missing chunk size.
  PutU32(cut, 4, static_cast<uint32_t>(cut.size() - 8));
  Wad_Free();
  EXPECT_FALSE(FirstPass(cut));
}

TEST_F(WadFraming, Gen7PassesTheFirstPassAndIsUnknownToTheFullPass) {
  packer::DataFile file;
  file.Header().bytecodeVersion = 7;
  file.AddChunk("GEN7");
  file.AddChunk("STRG");
  EXPECT_TRUE(FirstPass(Pack(file)));
  // The built-ins are announced from start to finish even though the full pass will reject this
  // file.
  EXPECT_TRUE(startup.Has("InitVDKFunctions\n"));
  EXPECT_TRUE(startup.Has("Fini\n"));
  EXPECT_FALSE(LoadGameData());
  EXPECT_TRUE(debug.Has("unknown Chunk GEN7"));
  // Without a window size the runner's defaults stand.
  EXPECT_EQ(Header_State().windowWidth, 800u);
  EXPECT_EQ(Header_State().windowHeight, 480u);
  EXPECT_EQ(Header_State().infoFlags, 2u);
}

TEST_F(WadFraming, RegisteredReaderGetsItsChunkAndOnlyKnownTagsRegister) {
  // Static, so the reader can use it without a capture. It keeps its contents between runs of the
  // test, hence the clear.
  static std::vector<uint32_t> seen;
  seen.clear();
  auto reader = [](const ChunkView& chunk) {
    seen.push_back(ReadU32(chunk.body));
    return true;
  };
  ASSERT_TRUE(Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("ROOM"), reader));
  // Registration depends on both tag and pass: GEN8 is refused for the full pass, and ROOM, just
  // accepted there, is refused for the first.
  EXPECT_FALSE(Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("GEN8"), reader));
  EXPECT_FALSE(Chunk_RegisterReader(ChunkPass::kFirst, Chunk_Tag("ROOM"), reader));
  std::vector<uint8_t> image = Pack(MinimalGame());
  AppendChunk(image, "ROOM", {42, 0, 0, 0});
  EXPECT_TRUE(BothPasses(image));
  // A single entry shows that the reader ran once although both passes went over the chunk.
  EXPECT_EQ(seen, std::vector<uint32_t>{42});
  // Registrations outlive the test; a null reader takes this one out, so that ROOM has no owner
  // again.
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("ROOM"), nullptr);
}

TEST_F(WadFraming, ContainsPointerCoversTheImageOnly) {
  EXPECT_TRUE(FirstPass(Pack(MinimalGame())));
  const uint8_t* base = Wad_Image();
  EXPECT_TRUE(Wad_ContainsPointer(base));
  // The address just past the last byte still counts as inside, so a true result does not mean the
  // pointer can be read.
  EXPECT_TRUE(Wad_ContainsPointer(base + Wad_ImageSize()));
  EXPECT_FALSE(Wad_ContainsPointer(base + Wad_ImageSize() + 1));
  int local = 0;
  EXPECT_FALSE(Wad_ContainsPointer(&local));
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

class WadHeader : public LoaderTest {};

TEST_F(WadHeader, FieldsOfAPackerBuiltHeader) {
  packer::DataFile file = MinimalGame();
  packer::GameHeader& h = file.Header();
  h.quiet = 1;
  h.gameId = 77;
  h.gameName = "vdk_game";
  h.displayName = "Vdk Game";
  // A missing string, as opposed to an empty one, which the loader replaces with "Default".
  h.configName = std::nullopt;
  h.windowWidth = 1024;
  h.windowHeight = 600;
  h.infoFlags = 0x1 | 0x1000 | 0x10000;
  h.featureMask = 0x5;
  h.lastInstanceId = 100123;
  h.roomOrder = {2, 0, 1};
  h.gameSpeed = 30.0f;
  // Has to be set before the passes run, since the fullscreen bit 0x1 is dropped while the header
  // is read. It is a global setting, so it is switched off again right after.
  Runner_Settings().inAWindow = true;
  ASSERT_TRUE(BothPasses(Pack(file)));
  Runner_Settings().inAWindow = false;
  const HeaderState& s = Header_State();
  EXPECT_TRUE(s.quiet);
  // The test sets no version, so this is the packer's own default.
  EXPECT_EQ(s.version, 17);
  EXPECT_EQ(s.configName, "Default");
  EXPECT_EQ(s.gameName, "vdk_game");
  EXPECT_EQ(s.displayName, "Vdk Game");
  EXPECT_EQ(s.gameId, 77);
  EXPECT_EQ(s.windowWidth, 1024u);
  EXPECT_EQ(s.windowHeight, 600u);
  EXPECT_EQ(s.infoFlags, 0x1000u | 0x10000u);  // "-inawindow" cleared the fullscreen bit
  EXPECT_TRUE(s.externalCallsOff);
  EXPECT_TRUE(s.extensionVisibleFlag);
  EXPECT_EQ(s.featureMask, 0x5u);
  EXPECT_EQ(s.lastInstanceId, 100123);
  EXPECT_EQ(s.roomOrder, (std::vector<int32_t>{2, 0, 1}));
  // The room order is handed on to the room table as well as kept in the header state.
  EXPECT_EQ(Room_Table().order, (std::vector<int32_t>{2, 0, 1}));
  EXPECT_DOUBLE_EQ(s.gameSpeed, 30.0);
  EXPECT_TRUE(s.modernBytecode);
  EXPECT_EQ(GameHeader_Values().projectName, "vdk_game");
  EXPECT_EQ(GameHeader_Values().displayName, "Vdk Game");
}

// The fields ahead of the room order grow with the version, which moves its offset from 0x64 in
// version 9 to 0x80 in version 14, where it stays for 16. Reading with the wrong version would
// take the count from another field.
TEST_F(WadHeader, LayoutByVersion) {
  struct Case {
    uint8_t version;
    uint32_t roomOrderAt;
    // Whether this version stores a feature mask; the table has it from 12 on.
    bool featureMask;
    // Whether this version stores a game speed; the table has it from 14 on.
    bool speed;
  };
  const Case cases[] = {{7, 0x2C, false, false},  {9, 0x64, false, false},  {10, 0x68, false, false},
                        {11, 0x70, false, false}, {12, 0x78, true, false},  {13, 0x7C, true, false},
                        {14, 0x80, true, true},   {16, 0x80, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    EXPECT_EQ(Header_RoomOrderOffset(c.version), c.roomOrderAt);
    packer::DataFile file;
    file.Header().bytecodeVersion = c.version;
    file.Header().featureMask = 0x3;
    file.Header().roomOrder = {4, 5, 6};
    file.Header().gameSpeed = 50.0f;
    // Versions below 8 go under the older tag. The full pass does not know that tag, so the load
    // further down is tried only from version 8.
    file.AddChunk(c.version < 8 ? "GEN7" : "GEN8");
    file.AddChunk("STRG");
    std::vector<uint8_t> image = Pack(file);
    ASSERT_TRUE(FirstPass(image));
    // Without a stored mask all 64 bits read as set, so the packer's 0x3 must not show up for
    // older versions.
    EXPECT_EQ(Header_State().featureMask, c.featureMask ? 0x3u : ~0ull);
    if (c.version >= 8) {
      EXPECT_TRUE(LoadGameData());
      EXPECT_EQ(Header_State().roomOrder, (std::vector<int32_t>{4, 5, 6}));
      // Where the layout has no speed the state holds 0, although the packer was given 50.
      EXPECT_DOUBLE_EQ(Header_State().gameSpeed, c.speed ? 50.0 : 0.0);
    }
    if (c.version == 14) {
      // With 3 rooms the speed sits at 0x80 + 4 + 12 + 40 = 0xB8 of the body.
      ChunkView gen8{};
      ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("GEN8"), &gen8));
      float speed;
      // Copied rather than cast, because the body may start at an address that is not aligned for
      // a float.
      std::memcpy(&speed, gen8.body + 0xB8, 4);
      EXPECT_EQ(speed, 50.0f);
    }
    Wad_Free();
  }
}

// The window and device layers take sides as int: a side past INT32_MAX would
// reach them negative, so it keeps its default; a large positive side is theirs to clamp.
TEST_F(WadHeader, WindowSideThatIsNegativeAsIntKeepsItsDefault) {
  struct Case {
    uint32_t width, height, wantWidth, wantHeight;
  };
  // Each side is judged by itself. 0xFFFFFFFF is -1 as int and falls back to 800 while its height
  // of 600 is kept; 0x80000000 is the lowest int and falls back to 480. 0x7FFFFFFF is the largest
  // positive int and passes unchanged.
  const Case cases[] = {{0xFFFFFFFFu, 600, 800, 600},
                        {1024, 0x80000000u, 1024, 480},
                        {0x7FFFFFFFu, 100000, 0x7FFFFFFFu, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    packer::DataFile file = MinimalGame();
    file.Header().windowWidth = c.width;
    file.Header().windowHeight = c.height;
    ASSERT_TRUE(BothPasses(Pack(file)));
    EXPECT_EQ(Header_State().windowWidth, c.wantWidth);
    EXPECT_EQ(Header_State().windowHeight, c.wantHeight);
    // The surface height follows the corrected height, not the raw header field.
    EXPECT_EQ(Header_State().surfaceHeight, c.wantHeight);
    Wad_Free();
  }
}

TEST_F(WadHeader, HeaderTooShortForItsVersionIsRefused) {
  std::vector<uint8_t> image = Pack(MinimalGame());
  ChunkView gen8{};
  Wad_AdoptImage(image);
  ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("GEN8"), &gen8));
  // The size field is the four bytes just before the body. The offset is taken before Wad_Free
  // because the view points into the adopted image; as a plain number it still fits the local
  // copy.
  const uint32_t at = gen8.Offset() - 4;
  Wad_Free();
  PutU32(image, at, 0x30);  // cut the body before the window fields
  // No bytes were removed, so the outer size still matches and the refusal has to come from the
  // chunks themselves.
  PutU32(image, 4, static_cast<uint32_t>(image.size() - 8));
  // The framing now puts the rest of the old body where the next chunk header
  // goes; either way the file must be refused, not read past the header.
  EXPECT_FALSE(FirstPass(image));
}

// Multiplayer is added first but runs last: groups run in a fixed order, and registrars within one
// group run in the order they were added.
TEST_F(WadHeader, FirstPassRegistersEveryGroupInOrder) {
  // Static, so the lambdas need no capture and the vector is still there if a registrar runs after
  // this test.
  static std::vector<std::string> order;
  order.clear();
  Builtins_AddRegistrar(BuiltinGroup::kMultiplayer, [] { order.push_back("multiplayer"); });
  Builtins_AddRegistrar(BuiltinGroup::kGame, [] { order.push_back("game"); });
  Builtins_AddRegistrar(BuiltinGroup::kGame, [] { order.push_back("game 2"); });
  ASSERT_TRUE(FirstPass(Pack(MinimalGame())));
  EXPECT_EQ(order, (std::vector<std::string>{"game", "game 2", "multiplayer"}));
  std::string announced;
  // The lines are joined first because one announcement may reach the console in several pieces.
  for (const std::string& line : startup.lines) announced += line;
  EXPECT_NE(announced.find("InitVDKFunctions\nGame..Math..Graphic..File..Resource..Interaction..3D..Particle..Misc.."
                           "Time..DS..Sound..Physics..Gamepad..Buffers..Networking..Shaders..Pellam..Multiplayer.."
                           "Fini\n"),
            std::string::npos)
      << announced;
}

// ---------------------------------------------------------------------------
// Debug side file
// ---------------------------------------------------------------------------

TEST(WadDebugSide, PathReplacesFromTheLastDot) {
  EXPECT_EQ(Wad_DebugSidePath("/games/data.win"), "/games/data.qzdebug");
  // A folder with a dot and a file name without one: the folder's dot is the last.
  EXPECT_EQ(Wad_DebugSidePath("/my.games/datafile"), "/my.qzdebug");
  // With no dot anywhere there is nothing to replace, and the result is an empty path, not the
  // name with an extension added.
  EXPECT_EQ(Wad_DebugSidePath("datafile"), "");
}

TEST(WadDebugSide, AnImageIsUsedOnlyWhenItsFormSizeMatches) {
  packer::DataFile side;
  // The body is just two zero words, enough to give the side file a chunk and a valid outer size.
  side.AddCustomChunk("DBGI", [](packer::Emitter& out) {
    out.U32(0);
    out.U32(0);
  });
  packer::PackResult built = side.Build();
  ASSERT_TRUE(built.Ok()) << built.error;
  std::vector<uint8_t> image = built.image;
  EXPECT_TRUE(Wad_LoadDebugSide(image));
  // Only the outer size is changed, so the same bytes that loaded above are now refused for that
  // alone.
  PutU32(image, 4, 1);
  EXPECT_FALSE(Wad_LoadDebugSide(image));
  // This test has no fixture to release what the accepted load left behind.
  Wad_Free();
}

}  // namespace
