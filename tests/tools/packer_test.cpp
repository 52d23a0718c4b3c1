// Tests of the data-file packer. Every file is read back by a small reader of
// its own (below) that walks FORM, finds chunks, follows offsets and binds the
// use chains the way the runner's loader does, so the bytes are checked
// against the file format rather than against the packer's own code.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace {

using packer::CodeEntry;
using packer::DataFile;
using packer::Emitter;
using packer::Label;
using packer::PackResult;

// ---------------------------------------------------------------------------
// Independent reader
// ---------------------------------------------------------------------------

struct ChunkView {
  std::string tag;
  uint32_t body = 0;  // file offset of the body
  // Counts the body without its tag and size word but with its padding, so body + size is where
  // the next chunk's tag begins.
  uint32_t size = 0;
};

// Walks the file once when built and keeps the chunk list; the read methods then take absolute
// file offsets. A bad read records a test failure and yields zero instead of stopping, so one
// broken offset may bring further failures after it. The image must outlive the reader.
class WadReader {
 public:
  // An error ends the walk early and keeps the chunks found so far, so later lookups can still
  // work on the part that was readable.
  explicit WadReader(const std::vector<uint8_t>& image) : m_image(image) {
    if (image.size() < 8 || std::memcmp(image.data(), "FORM", 4) != 0) {
      ADD_FAILURE() << "no FORM header";
      return;
    }
    // The FORM size leaves out its own 8-byte header: a 44-byte file holds 36 here.
    EXPECT_EQ(U32(4), image.size() - 8) << "FORM size";
    size_t at = 8;
    while (at < image.size()) {
      if (at + 8 > image.size()) {
        ADD_FAILURE() << "chunk header cut at " << at;
        return;
      }
      ChunkView chunk{std::string(reinterpret_cast<const char*>(&image[at]), 4),
                      static_cast<uint32_t>(at + 8), U32(static_cast<uint32_t>(at + 4))};
      // The sum is made in size_t because a damaged size near the 32-bit limit would wrap in
      // uint32_t and seem to fit.
      if (static_cast<size_t>(chunk.body) + chunk.size > image.size()) {
        ADD_FAILURE() << "chunk " << chunk.tag << " runs past the end";
        return;
      }
      m_chunks.push_back(chunk);
      // The step is at least the 8 header bytes even for an empty chunk, so the loop moves forward
      // and ends exactly at the file's end when the sizes agree.
      at = static_cast<size_t>(chunk.body) + chunk.size;
    }
  }

  const std::vector<ChunkView>& Chunks() const { return m_chunks; }

  // Returns the first chunk with this tag. When there is none it records a failure and returns a
  // view with body 0, so offsets taken from it land at the start of the file.
  ChunkView Chunk(const std::string& tag) const {
    for (const ChunkView& c : m_chunks) {
      if (c.tag == tag) return c;
    }
    ADD_FAILURE() << "no chunk " << tag;
    return {};
  }

  uint8_t U8(uint32_t at) const { return InRange(at, 1) ? m_image[at] : 0; }
  uint16_t U16(uint32_t at) const {
    return InRange(at, 2) ? static_cast<uint16_t>(m_image[at] | m_image[at + 1] << 8) : 0;
  }
  uint32_t U32(uint32_t at) const {
    if (!InRange(at, 4)) return 0;
    // The bytes are joined by hand, lowest first, so the result does not depend on the host's byte
    // order. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(m_image[at]) | static_cast<uint32_t>(m_image[at + 1]) << 8 |
           static_cast<uint32_t>(m_image[at + 2]) << 16 |
           static_cast<uint32_t>(m_image[at + 3]) << 24;
  }
  int32_t I32(uint32_t at) const { return static_cast<int32_t>(U32(at)); }
  uint64_t U64(uint32_t at) const { return U32(at) | static_cast<uint64_t>(U32(at + 4)) << 32; }
  float F32(uint32_t at) const {
    const uint32_t bits = U32(at);
    float value;
    // Copying the bits gives the float with the same pattern without reading one type through a
    // pointer to another.
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // The text a text field points at; nullopt for offset 0. The u32 before
  // the text must hold its length and the text must end in a NUL.
  std::optional<std::string> Text(uint32_t fieldAt) const {
    const uint32_t at = U32(fieldAt);
    if (at == 0) return std::nullopt;
    // Offsets below 4 are refused because the length word sits at at - 4, which would wrap around
    // below zero.
    if (at < 4 || at >= m_image.size()) {
      ADD_FAILURE() << "text offset " << at << " outside the file";
      return std::string();
    }
    size_t end = at;
    while (end < m_image.size() && m_image[end] != 0) ++end;
    if (end == m_image.size()) {
      ADD_FAILURE() << "text at " << at << " has no NUL";
      return std::string();
    }
    // The scan stopped at the first NUL, so a text with a NUL inside shows up here as a stored
    // length larger than the distance found.
    EXPECT_EQ(U32(at - 4), end - at) << "length before the text at " << at;
    return std::string(reinterpret_cast<const char*>(&m_image[at]), end - at);
  }

 private:
  bool InRange(uint32_t at, uint32_t size) const {
    if (static_cast<size_t>(at) + size <= m_image.size()) return true;
    ADD_FAILURE() << "read of " << size << " bytes at " << at << " outside the file";
    return false;
  }

  // A reference, not a copy: writes made to the vector after the reader was built are seen by
  // later reads, while the chunk list stays as it was first walked.
  const std::vector<uint8_t>& m_image;
  std::vector<ChunkView> m_chunks;
};

// File offset of code record i's bytecode.
uint32_t BytecodeStart(const WadReader& r, uint32_t record, bool modern) {
  // The modern field holds a signed distance from the field itself, so bytecode may lie before its
  // record. A record at 100 with -40 in the field at 112 gives 72. A legacy record has its
  // bytecode right after the name and length words.
  return modern ? record + 12 + static_cast<uint32_t>(r.I32(record + 12)) : record + 8;
}

uint32_t CodeRecord(const WadReader& r, uint32_t index) {
  // The chunk body starts with a count, followed by one offset per code index: index 2 is read at
  // body + 12. A gap gives 0, which must not be followed as a record.
  return r.U32(r.Chunk("CODE").body + 4 + 4 * index);
}

int32_t SignExtend(uint32_t value, int bits) {
  // The left shift drops the bits above the field and puts its sign bit at bit 31; the right shift
  // then spreads that sign. With 28 bits, 0xB0000010 gives 16 and 0x0FFFFFFC gives -4. The width
  // must be from 1 to 32.
  return static_cast<int32_t>(value << (32 - bits)) >> (32 - bits);
}

// Writes the value lowest byte first. A range that does not fit records a failure and leaves the
// image unchanged.
void PutU32(std::vector<uint8_t>& image, uint32_t at, uint32_t value) {
  if (static_cast<size_t>(at) + 4 > image.size()) {
    ADD_FAILURE() << "write of 4 bytes at " << at << " outside the file";
    return;
  }
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Binds FUNC the way the loader does: each record's id is its index + base.
void BindFunctions(std::vector<uint8_t>& image, bool modern, int32_t idBase) {
  const WadReader r(image);
  const ChunkView func = r.Chunk("FUNC");
  uint32_t at = func.body;
  // The legacy chunk has no count word, so the count comes from its size: 24 bytes make two
  // 12-byte records. This works only while no padding is added after the records.
  uint32_t count = modern ? r.U32(at) : func.size / 12;
  if (modern) at += 4;
  for (uint32_t n = 0; n < count; ++n, at += 12) {
    const int32_t uses = r.I32(at + 4);
    // Modern records point straight at the reference word, legacy ones at the instruction 4 bytes
    // before it. After this line ref means the reference word in both layouts.
    uint32_t ref = r.U32(at + 8) + (modern ? 0 : 4);
    const uint32_t id = static_cast<uint32_t>(idBase + static_cast<int32_t>(n));
    for (int32_t k = 0; k < uses; ++k) {
      // The distance must be read before PutU32, since the id is written over the same word. The
      // use count ends the chain, not a distance of 0.
      const int32_t distance = WadReader(image).I32(ref);
      // The instruction lies one word before its operand, and its low half tells a pushref from a
      // call. A pushref takes a tagged id: function 7 becomes 0x05000007, while a call gets a
      // plain 7.
      const bool pushref = modern && WadReader(image).U16(ref - 4) == 0xFFF5;
      PutU32(image, ref, pushref ? (id | 0x05000000u) : id);
      ref += static_cast<uint32_t>(distance);
    }
  }
}

// Binds VARI the way the loader does: each record's slot is its index + base.
void BindVariables(std::vector<uint8_t>& image, bool modern, int32_t slotBase) {
  const WadReader r(image);
  const ChunkView vari = r.Chunk("VARI");
  const uint32_t recordSize = modern ? 20 : 12;
  // The modern chunk opens with three count words before its records; the legacy one starts with a
  // record at once.
  uint32_t at = vari.body + (modern ? 12 : 0);
  const uint32_t end = vari.body + vari.size;
  for (uint32_t n = 0; at + recordSize <= end; ++n, at += recordSize) {
    // A name offset of 0 cannot belong to a record, so it ends the table even if room for another
    // record is left.
    if (r.U32(at) == 0) break;
    const uint32_t countAt = at + (modern ? 12 : 4);
    const int32_t uses = r.I32(countAt);
    // Unlike FUNC, the variable record points at the instruction in both layouts, so the step of 4
    // to the operand does not depend on the version.
    uint32_t ref = r.U32(countAt + 4) + 4;
    const uint32_t slot = static_cast<uint32_t>(slotBase + static_cast<int32_t>(n));
    for (int32_t k = 0; k < uses; ++k) {
      const uint32_t word = WadReader(image).U32(ref);
      // The distance shares its word with flag bits: the field is 28 bits wide in modern files and
      // 29 in legacy ones. Taking the whole word as a distance would send the walk outside the
      // file.
      const int32_t distance = SignExtend(word, modern ? 28 : 29);
      // The slot replaces the low 27 bits and the top five stay. For a word 0xB0000010 and slot
      // 100000 the result is 0xB00186A0. The distance was taken out above, because this write
      // destroys it.
      PutU32(image, ref, (word & 0xF8000000u) | (slot & 0x07FFFFFFu));
      ref += static_cast<uint32_t>(distance);
    }
  }
}

// ---------------------------------------------------------------------------
// Bytecode helpers
// ---------------------------------------------------------------------------

// Instruction words: push.v self, pop.v.v self, call.i with one argument,
// pushref (break family, 4-byte operand), push.d (8-byte operand), exit.
constexpr uint32_t kPushVarSelf = 0xC005FFFFu;
constexpr uint32_t kPopVarSelf = 0x4555FFFFu;
constexpr uint32_t kCallOne = 0xD9020001u;
constexpr uint32_t kPushRef = 0xFF02FFF5u;
constexpr uint32_t kPushDouble = 0xC0000000u;
constexpr uint32_t kExit = 0x9D000000u;
// Operand of a whole-variable reference with the instance kind in the
// instruction, in write mode (bits 31, 29 and 28), as an assembler leaves it
// before packing.
constexpr uint32_t kVarOperand = 0xB0000000u;

// Lays instruction words out lowest byte first, so a word's index times 4 is its byte offset in
// the use lists.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

// A failed build is recorded but does not stop the calling test; a test that cannot go on without
// an image needs its own ASSERT on the result.
PackResult BuildOk(const DataFile& file) {
  PackResult result = file.Build();
  EXPECT_TRUE(result.Ok()) << result.error;
  return result;
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(PackerFraming, ChunksKeepTheirOrderAndBodiesPadToWords) {
  DataFile file;
  // The tags are deliberately not in alphabetical order and one body is empty, so sorting the
  // chunks or dropping the empty one would be noticed.
  file.AddRawChunk("ZZZZ", {1, 2, 3});
  file.AddRawChunk("EMPT", {});
  file.AddRawChunk("AAAA", {9, 8, 7, 6, 5, 4, 3, 2});
  const PackResult result = BuildOk(file);
  ASSERT_TRUE(result.Ok());
  const std::vector<uint8_t>& image = result.image;
  WadReader r(image);

  ASSERT_EQ(r.Chunks().size(), 3u);
  EXPECT_EQ(r.Chunks()[0].tag, "ZZZZ");
  EXPECT_EQ(r.Chunks()[1].tag, "EMPT");
  EXPECT_EQ(r.Chunks()[2].tag, "AAAA");
  // 3 bytes padded to 4 with a zero; the padding counts in the body size.
  EXPECT_EQ(r.Chunks()[0].size, 4u);
  // The first body starts at 16: 8 bytes of FORM header, then 8 bytes of the chunk's own tag and
  // size.
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.begin() + 20),
            (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(r.Chunks()[1].size, 0u);
  EXPECT_EQ(r.Chunks()[2].size, 8u);
  // The sum is 8 for FORM, 12 for the padded chunk, 8 for the empty one and 16 for the last: 44
  // bytes.
  EXPECT_EQ(image.size(), 8u + (8 + 4) + 8 + (8 + 8));
  for (const ChunkView& c : r.Chunks()) EXPECT_EQ(c.body % 4, 0u) << c.tag;

  // Building again gives the same bytes.
  EXPECT_EQ(file.Build().image, image);
}

TEST(PackerFraming, FileWithoutChunksIsTheFormHeader) {
  DataFile file;
  const PackResult result = BuildOk(file);
  EXPECT_EQ(result.image, (std::vector<uint8_t>{'F', 'O', 'R', 'M', 0, 0, 0, 0}));
}

TEST(PackerFraming, RefusedChunksFailTheBuild) {
  struct Case {
    const char* what;
    bool (*add)(DataFile&);
  };
  const Case cases[] = {
      {"short tag", [](DataFile& f) { return f.AddRawChunk("ABC", {}); }},
      {"long tag", [](DataFile& f) { return f.AddRawChunk("ABCDE", {}); }},
      {"control character", [](DataFile& f) { return f.AddRawChunk("AB\nC", {}); }},
      {"tag without writer", [](DataFile& f) { return f.AddChunk("SPRT"); }},
      {"duplicate tag",
       [](DataFile& f) { return f.AddChunk("GEN8") && f.AddRawChunk("GEN8", {}); }},
      {"custom without callback", [](DataFile& f) { return f.AddCustomChunk("CUST", nullptr); }},
  };
  for (const Case& c : cases) {
    DataFile file;
    // The add call reports the refusal at once, and the build below must still fail. A caller that
    // ignores the returned bool therefore gets no file with a chunk silently left out.
    EXPECT_FALSE(c.add(file)) << c.what;
    const PackResult result = file.Build();
    EXPECT_FALSE(result.Ok()) << c.what;
    EXPECT_TRUE(result.image.empty()) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Texts, offsets and labels
// ---------------------------------------------------------------------------

// Writes five text fields: "alpha", "beta", "alpha", none, "".
void WriteTextFields(Emitter& out) {
  out.Text("alpha");
  out.Text("beta");
  out.Text("alpha");
  out.OptionalText(std::nullopt);
  // An empty text is a real record with length 0 and its own offset, while the absent text before
  // it is written as offset 0.
  out.Text("");
}

TEST(PackerStrings, IdenticalTextsShareOneRecordWhereverStrgSits) {
  for (bool stringsFirst : {true, false}) {
    SCOPED_TRACE(stringsFirst ? "STRG first" : "STRG last");
    DataFile file;
    EXPECT_EQ(file.AddString("zeta"), 0u);
    // Adding the same text again returns the index it already has, so the table does not grow.
    EXPECT_EQ(file.AddString("zeta"), 0u);
    if (stringsFirst) file.AddChunk("STRG");
    file.AddCustomChunk("TEXT", WriteTextFields);
    if (!stringsFirst) file.AddChunk("STRG");
    const PackResult result = BuildOk(file);
    WadReader r(result.image);

    const uint32_t fields = r.Chunk("TEXT").body;
    EXPECT_EQ(r.Text(fields), "alpha");
    EXPECT_EQ(r.Text(fields + 4), "beta");
    EXPECT_EQ(r.U32(fields + 8), r.U32(fields)) << "one record per distinct text";
    EXPECT_EQ(r.Text(fields + 12), std::nullopt);
    EXPECT_EQ(r.Text(fields + 16), "");

    // STRG: added texts first, then first-use order; each entry points at the
    // record's length word, 4 bytes before the text.
    const ChunkView strg = r.Chunk("STRG");
    // Four distinct texts remain: the one added directly, then alpha, beta and the empty text. The
    // repeated alpha and the absent text add nothing.
    ASSERT_EQ(r.U32(strg.body), 4u);
    const char* expected[] = {"zeta", "alpha", "beta", ""};
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t record = r.U32(strg.body + 4 + 4 * i);
      EXPECT_GE(record, strg.body);
      EXPECT_LT(record, strg.body + strg.size);
      EXPECT_EQ(r.U32(record), std::strlen(expected[i]));
      // Building the string from a bare pointer reads up to the first NUL, so this checks the
      // terminator as well as the letters.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&result.image[record + 4])), expected[i]);
    }
    // Entry 1 is alpha. The table points at the length word and the field at the letters, hence
    // the difference of 4.
    EXPECT_EQ(r.U32(strg.body + 8) + 4, r.U32(fields));
  }
}

TEST(PackerStrings, BadTextsFailTheBuild) {
  DataFile noTable;
  noTable.AddCustomChunk("TEXT", [](Emitter& out) { out.Text("orphan"); });
  EXPECT_FALSE(noTable.Build().Ok()) << "texts need a STRG chunk";

  DataFile innerNul;
  innerNul.AddChunk("STRG");
  // The explicit length of 3 keeps the NUL and the letter after it; the literal alone would end at
  // "a".
  innerNul.AddCustomChunk("TEXT", [](Emitter& out) { out.Text(std::string("a\0b", 3)); });
  EXPECT_FALSE(innerNul.Build().Ok()) << "a NUL would cut the text";
}

TEST(PackerLabels, OffsetsResolveAcrossChunksBothWays) {
  // FRNT refers forward to a record in BACK; BACK refers back into FRNT and
  // patches one of its own fields after writing it.
  Label inBack, inFront;
  DataFile file;
  file.AddCustomChunk("FRNT", [&](Emitter& out) {
    // Both labels are made here and used again by the second callback, so this one has to run
    // first. The callbacks hold the locals by reference and run during Build, so the labels must
    // still be alive then.
    inBack = out.NewLabel();
    inFront = out.NewLabel();
    out.U32(0x11111111);
    out.Bind(inFront);
    out.U32(0x22222222);
    // The addend moves the target 4 bytes past the bound place, to the record's second word. That
    // is why following this field gives 0x44444444 and not 0x33333333.
    out.Offset(inBack, 4);
  });
  file.AddCustomChunk("BACK", [&](Emitter& out) {
    out.U32(0);
    out.Bind(inBack);
    out.U32(0x33333333);
    out.U32(0x44444444);
    const uint32_t patchAt = out.Position();
    out.U32(0);
    out.Offset(inFront);
    // Reads back the word just before the patched one and stores it plus one, which shows that
    // bytes already written can be read and changed within the same callback.
    out.Patch32(patchAt, out.Read32(patchAt - 4) + 1);
  });
  const PackResult result = BuildOk(file);
  WadReader r(result.image);
  const uint32_t front = r.Chunk("FRNT").body, back = r.Chunk("BACK").body;
  EXPECT_EQ(r.U32(r.U32(front + 8)), 0x44444444u);
  EXPECT_EQ(r.U32(r.U32(back + 16)), 0x22222222u);
  EXPECT_EQ(r.U32(back + 12), 0x44444445u);
}

TEST(PackerLabels, UnboundOrTwiceBoundLabelsFailTheBuild) {
  DataFile unbound;
  // The label is referred to but never given a place, so its offset cannot be worked out.
  unbound.AddCustomChunk("LOST", [](Emitter& out) { out.Offset(out.NewLabel()); });
  EXPECT_FALSE(unbound.Build().Ok());

  DataFile twice;
  twice.AddCustomChunk("TWIC", [](Emitter& out) {
    const Label label = out.NewLabel();
    out.Bind(label);
    out.U32(0);
    out.Bind(label);
  });
  EXPECT_FALSE(twice.Build().Ok());
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

TEST(PackerHeader, LayoutFollowsTheBytecodeVersion) {
  struct Case {
    uint8_t version;
    uint32_t roomOrderAt;  // R
  };
  // The versions sit around the points where the header grows. The display name adds 4 bytes at
  // 10, the 8-byte feature mask ends at 0x78 in 12, and from 14 on the room order stays at 0x80.
  const Case cases[] = {{7, 0x2C},  {8, 0x64},  {9, 0x64},  {10, 0x68}, {11, 0x70},
                        {12, 0x78}, {13, 0x7C}, {14, 0x80}, {15, 0x80}, {17, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "V = " << int(c.version));
    DataFile file;
    packer::GameHeader& h = file.Header();
    h.bytecodeVersion = c.version;
    h.quiet = 1;
    h.name = "file name";
    h.configName = std::nullopt;
    h.lastInstanceId = 100123;
    h.lastTileId = 10000456;
    h.gameId = 0xCAFE;
    h.runnerBytes[0] = 0xAB;
    h.runnerBytes[15] = 0xCD;
    h.gameName = "Morvath";
    h.windowWidth = 1024;
    h.windowHeight = 600;
    h.infoFlags = 0x4002;
    h.displayName = "Morvath Launcher";
    h.featureMask = 0x0123456789ABCDEFull;
    h.roomOrder = {4, 0, 2};
    h.gameSpeed = 30.0f;
    file.AddChunk("GEN8");
    file.AddChunk("STRG");
    const PackResult result = BuildOk(file);
    WadReader r(result.image);
    const ChunkView gen = r.Chunk("GEN8");
    const uint32_t b = gen.body;

    EXPECT_EQ(r.U8(b), 1);
    EXPECT_EQ(r.U8(b + 1), c.version);
    EXPECT_EQ(r.Text(b + 0x04), "file name");
    EXPECT_EQ(r.Text(b + 0x08), std::nullopt);
    EXPECT_EQ(r.I32(b + 0x0C), 100123);
    EXPECT_EQ(r.I32(b + 0x10), 10000456);
    EXPECT_EQ(r.U32(b + 0x14), 0xCAFEu);
    EXPECT_EQ(r.U8(b + 0x18), 0xAB);
    EXPECT_EQ(r.U8(b + 0x27), 0xCD);
    EXPECT_EQ(r.Text(b + 0x28), "Morvath");
    // Fields are read only from the version that has them; in an older header the same offset
    // falls in the room order or beyond the chunk.
    if (c.version >= 8) {
      EXPECT_EQ(r.U32(b + 0x3C), 1024u);
      EXPECT_EQ(r.U32(b + 0x40), 600u);
      EXPECT_EQ(r.U32(b + 0x44), 0x4002u);
    }
    if (c.version >= 10) {
      EXPECT_EQ(r.Text(b + 0x64), "Morvath Launcher");
    }
    if (c.version >= 12) {
      EXPECT_EQ(r.U64(b + 0x70), 0x0123456789ABCDEFull);
    }

    const uint32_t R = b + c.roomOrderAt;
    EXPECT_EQ(r.U32(R), 3u);
    EXPECT_EQ(r.U32(R + 4), 4u);
    EXPECT_EQ(r.U32(R + 8), 0u);
    EXPECT_EQ(r.U32(R + 12), 2u);
    // The room order takes a count word and three entries, 16 bytes in all.
    uint32_t expectedSize = c.roomOrderAt + 16;
    if (c.version >= 14) {
      // From version 14 on, 44 bytes follow the room order and the speed is their last word. With
      // three rooms the list ends at R + 16, and 40 bytes later is R + 56.
      EXPECT_EQ(r.F32(R + 44 + 12), 30.0f);
      expectedSize += 44;
    }
    EXPECT_EQ(gen.size, expectedSize);
  }
}

TEST(PackerHeader, DefaultsAndOtherHeaderTags) {
  // With V = 14 and 3 rooms the game speed lies at 0x80 + 4 + 12 + 40.
  for (const char* tag : {"GEN8", "GEN7", "GENL"}) {
    SCOPED_TRACE(tag);
    DataFile file;
    file.Header().bytecodeVersion = 14;
    file.Header().roomOrder = {0, 1, 2};
    file.AddChunk(tag);
    file.AddChunk("STRG");
    const PackResult result = BuildOk(file);
    WadReader r(result.image);
    const uint32_t b = r.Chunk(tag).body;
    // Nothing but the version and the room order was set, so the values read from here on are the
    // header's defaults.
    EXPECT_EQ(r.U8(b), 0);
    EXPECT_EQ(r.Text(b + 0x08), "Default");
    EXPECT_EQ(r.I32(b + 0x0C), 100000);
    EXPECT_EQ(r.U32(b + 0x3C), 800u);
    EXPECT_EQ(r.U32(b + 0x40), 480u);
    EXPECT_EQ(r.U32(b + 0x44), 2u);
    EXPECT_EQ(r.U64(b + 0x70), ~0ull);
    EXPECT_EQ(r.F32(b + 0xB8), 60.0f);
  }
}

// ---------------------------------------------------------------------------
// CODE
// ---------------------------------------------------------------------------

TEST(PackerCode, ModernRecordsLocateTheirBytecodeAndShareIt) {
  DataFile file;
  file.Header().bytecodeVersion = 17;
  CodeEntry main;
  main.name = "vdk_Script_main";
  main.bytecode = Words({kPushDouble, 0, 0x40080000, kExit, kExit});
  main.locals = 3;
  main.arguments = 2;
  main.flags = 5;
  file.AddCode(main);
  // The gap takes code index 1, so the next two entries are 2 and 3 and must be looked up by those
  // numbers.
  file.AddCodeGap();
  CodeEntry inner;
  inner.name = "vdk_Script_inner";
  inner.sharesBytecodeOf = 0;
  // The push takes 12 bytes, its own word and an 8-byte operand, so offset 12 is the start of the
  // first exit instruction.
  inner.entryOffset = 12;
  inner.arguments = 1;
  file.AddCode(inner);
  CodeEntry empty;
  empty.name = "vdk_Object_o_Step_0";
  file.AddCode(empty);
  file.AddChunk("CODE");
  file.AddChunk("STRG");
  const PackResult result = BuildOk(file);
  WadReader r(result.image);
  const ChunkView code = r.Chunk("CODE");

  ASSERT_EQ(r.U32(code.body), 4u);
  EXPECT_EQ(CodeRecord(r, 1), 0u) << "a gap has no record";
  const uint32_t rec0 = CodeRecord(r, 0), rec2 = CodeRecord(r, 2), rec3 = CodeRecord(r, 3);
  EXPECT_EQ(r.Text(rec0), "vdk_Script_main");
  EXPECT_EQ(r.U32(rec0 + 4), 20u);
  EXPECT_EQ(r.U16(rec0 + 8), 3);
  // Arguments fill the low 13 bits and flags the top three: 2 and 5 make 0xA002. This is why 8192
  // arguments or a flags value of 8 cannot be stored.
  EXPECT_EQ(r.U16(rec0 + 10), 2 | 5 << 13);
  EXPECT_EQ(r.U32(rec0 + 16), 0u);
  const uint32_t bytecode0 = BytecodeStart(r, rec0, true);
  EXPECT_EQ(
      std::vector<uint8_t>(result.image.begin() + bytecode0, result.image.begin() + bytecode0 + 20),
      main.bytecode);

  // The sharing record runs the same bytes from its entry offset.
  EXPECT_EQ(r.Text(rec2), "vdk_Script_inner");
  EXPECT_EQ(BytecodeStart(r, rec2, true), bytecode0);
  // The length is that of the whole shared block, not of the part after the entry offset.
  EXPECT_EQ(r.U32(rec2 + 4), 20u);
  EXPECT_EQ(r.U16(rec2 + 10), 1);
  EXPECT_EQ(r.U32(rec2 + 16), 12u);

  EXPECT_EQ(r.U32(rec3 + 4), 0u);
  const uint32_t bytecode3 = BytecodeStart(r, rec3, true);
  EXPECT_GE(bytecode3, code.body);
  // An empty body has no byte of its own, so its start may equal the end of the chunk; the bound
  // includes that place.
  EXPECT_LE(bytecode3, code.body + code.size);
  for (uint32_t rec : {rec0, rec2, rec3}) {
    EXPECT_GT(rec, code.body);
    EXPECT_LE(rec + 20, code.body + code.size);
  }
}

TEST(PackerCode, LegacyRecordsCarryTheirBytecodeAtEight) {
  DataFile file;
  file.Header().bytecodeVersion = 14;
  CodeEntry a;
  a.name = "first";
  a.bytecode = Words({kExit});
  file.AddCode(a);
  CodeEntry b;
  b.name = "second";
  b.bytecode = Words({kPushDouble, 1, 2, kExit});
  file.AddCode(b);
  file.AddChunk("STRG");
  file.AddChunk("CODE");
  const PackResult result = BuildOk(file);
  WadReader r(result.image);
  const ChunkView code = r.Chunk("CODE");
  ASSERT_EQ(r.U32(code.body), 2u);
  const uint32_t rec1 = CodeRecord(r, 1);
  EXPECT_EQ(r.Text(CodeRecord(r, 0)), "first");
  EXPECT_EQ(r.U32(CodeRecord(r, 0) + 4), 4u);
  EXPECT_EQ(r.U32(CodeRecord(r, 0) + 8), kExit);
  EXPECT_EQ(r.Text(rec1), "second");
  EXPECT_EQ(r.U32(rec1 + 4), 16u);
  EXPECT_EQ(r.U32(rec1 + 8), kPushDouble);
  EXPECT_EQ(r.U32(rec1 + 20), kExit);
  // The parts are the count, two offsets, then an 8-byte head with 4 bytes of code and another
  // with 16: 48 bytes.
  EXPECT_EQ(code.size, 4 + 8 + (8 + 4) + (8 + 16));
}

// ---------------------------------------------------------------------------
// Use chains (VARI and FUNC)
// ---------------------------------------------------------------------------

// Two code records using variables x (three times, listed out of order), y
// (once) and z (never), and functions f (twice, once as a pushref) and g
// (never).
struct ChainFixture {
  DataFile file;
  // The indexes returned when the names were added. The use lists below refer to names by these
  // numbers.
  int32_t x, y, z, f, g;

  explicit ChainFixture(uint8_t version) {
    file.Header().bytecodeVersion = version;
    const bool modern = version >= packer::kModernBytecodeVersion;
    // The second argument decides which count a variable falls under: -1 goes to the instance
    // count and -5 to the globals. The -7 of z is in neither, as the chunk's expected counts show.
    x = file.AddVariable("x", -1, 0);
    y = file.AddVariable("y", -5, 1);
    z = file.AddVariable("z", -7, 2);
    EXPECT_EQ(file.AddVariable("x", -1, 0), x) << "the same variable again";
    f = file.AddFunction("show_message");
    g = file.AddFunction("unused_function");
    EXPECT_EQ(file.AddFunction("show_message"), f);

    CodeEntry one;
    one.name = "one";
    // 0 push.v x; 8 call f; 16 pop.v x; 24 exit
    one.bytecode = Words({kPushVarSelf, kVarOperand, kCallOne, 0, kPopVarSelf, kVarOperand, kExit});
    // Each pair is the byte offset of the instruction, not of its operand, and the variable's
    // index. The later use is listed first, so the packer has to order the chain by file position
    // itself.
    one.variableUses = {{16, x}, {0, x}};
    one.functionUses = {{8, f}};
    // Locals are set only for modern files, because a nonzero count before version 15 makes the
    // build fail.
    if (modern) one.locals = 4;
    file.AddCode(one);
    file.AddCodeGap();
    CodeEntry two;
    two.name = "two";
    // 0 exit; 4 push.v y; 12 pushref f; 20 push.v x
    two.bytecode = Words({kExit, kPushVarSelf, kVarOperand, modern ? kPushRef : kCallOne, 0,
                          kPushVarSelf, kVarOperand});
    two.variableUses = {{20, x}, {4, y}};
    two.functionUses = {{12, f}};
    if (modern) two.locals = 9;
    file.AddCode(two);
    // VARI and FUNC come before CODE, so their first-use offsets point forward to bytecode that is
    // laid out later.
    for (const char* tag : {"GEN8", "STRG", "VARI", "FUNC", "CODE"}) file.AddChunk(tag);
  }
};

TEST(PackerChains, ChainsThreadThroughEveryUseInFileOrder) {
  for (uint8_t version : {uint8_t{17}, uint8_t{14}}) {
    const bool modern = version >= 15;
    SCOPED_TRACE(testing::Message() << "V = " << int(version));
    ChainFixture fx(version);
    PackResult result = BuildOk(fx.file);
    ASSERT_TRUE(result.Ok());
    WadReader r(result.image);

    // Expected reference words, from the CODE records alone.
    const uint32_t one = BytecodeStart(r, CodeRecord(r, 0), modern);
    // The second unit has index 2, since the gap between the two took index 1.
    const uint32_t two = BytecodeStart(r, CodeRecord(r, 2), modern);
    // These are operand positions: each instruction offset plus 4. The uses of x at 0 and 16 in
    // the first unit and at 20 in the second give 4, 20 and 24.
    const std::vector<uint32_t> xRefs = {one + 4, one + 20, two + 24};
    const std::vector<uint32_t> fRefs = {one + 12, two + 16};

    // VARI: records with counts and the first use's instruction word.
    const ChunkView vari = r.Chunk("VARI");
    const uint32_t recordSize = modern ? 20 : 12;
    uint32_t rec = vari.body;
    if (modern) {
      EXPECT_EQ(r.U32(rec), 1u) << "globals: y";
      EXPECT_EQ(r.U32(rec + 4), 1u) << "instance variables: x";
      // The larger of the two units' counts, 4 and 9, is stored, not their sum.
      EXPECT_EQ(r.U32(rec + 8), 9u) << "largest locals";
      rec += 12;
      EXPECT_EQ(r.I32(rec + 4), -1);
      EXPECT_EQ(r.I32(rec + 8), 0);
      EXPECT_EQ(r.I32(rec + recordSize + 4), -5);
      EXPECT_EQ(r.I32(rec + recordSize + 8), 1);
    }
    EXPECT_EQ(vari.size, (modern ? 12u : 0u) + 3 * recordSize) << "no padding after records";
    const uint32_t countOffset = modern ? 12 : 4;
    EXPECT_EQ(r.Text(rec), "x");
    EXPECT_EQ(r.I32(rec + countOffset), 3);
    EXPECT_EQ(r.U32(rec + countOffset + 4), xRefs[0] - 4);
    EXPECT_EQ(r.Text(rec + recordSize), "y");
    EXPECT_EQ(r.I32(rec + recordSize + countOffset), 1);
    EXPECT_EQ(r.U32(rec + recordSize + countOffset + 4), two + 4);
    EXPECT_EQ(r.Text(rec + 2 * recordSize), "z");
    EXPECT_EQ(r.I32(rec + 2 * recordSize + countOffset), 0);
    // A variable without uses keeps its record, with count 0 and a first-use offset of 0, so the
    // slots of the other variables do not shift.
    EXPECT_EQ(r.U32(rec + 2 * recordSize + countOffset + 4), 0u);

    // The chain of x: each word's field holds the distance to the next use,
    // the operand's top bits stay; the last distance is 0.
    const int bits = modern ? 28 : 29;
    for (size_t k = 0; k < xRefs.size(); ++k) {
      const uint32_t word = r.U32(xRefs[k]);
      const int32_t expected =
          k + 1 < xRefs.size() ? static_cast<int32_t>(xRefs[k + 1] - xRefs[k]) : 0;
      EXPECT_EQ(SignExtend(word, bits), expected) << "use " << k;
      // Only the bits above the distance field are compared: 0xB in the modern layout, 5 in the
      // legacy one. There bit 28 of the original operand belongs to the field and is overwritten
      // by the distance.
      EXPECT_EQ(word >> bits, kVarOperand >> bits) << "use " << k;
    }

    // FUNC: modern records point at the reference word, legacy ones at the
    // instruction; the chain holds whole-word distances.
    const ChunkView func = r.Chunk("FUNC");
    uint32_t frec = func.body;
    if (modern) {
      EXPECT_EQ(r.U32(frec), 2u);
      frec += 4;
    }
    EXPECT_EQ(func.size, (modern ? 4u : 0u) + 2 * 12) << "no padding after records";
    EXPECT_EQ(r.Text(frec), "show_message");
    EXPECT_EQ(r.I32(frec + 4), 2);
    EXPECT_EQ(r.U32(frec + 8), modern ? fRefs[0] : fRefs[0] - 4);
    EXPECT_EQ(r.I32(fRefs[0]), static_cast<int32_t>(fRefs[1] - fRefs[0]));
    EXPECT_EQ(r.I32(fRefs[1]), 0);
    EXPECT_EQ(r.Text(frec + 12), "unused_function");
    EXPECT_EQ(r.I32(frec + 16), 0);

    // Binding as the loader does lands every slot and id on its use.
    std::vector<uint8_t> bound = result.image;
    // The two bases differ widely, so a slot written where an id belongs, or the reverse, gives a
    // clearly wrong number.
    BindVariables(bound, modern, 100000);
    BindFunctions(bound, modern, 7);
    WadReader b(bound);
    // Bits of the operand above the chain field survive binding.
    const uint32_t kept = kVarOperand & (modern ? 0xF0000000u : 0xE0000000u);
    for (uint32_t at : xRefs) EXPECT_EQ(b.U32(at), kept | 100000u);
    // The variable y is the second record, so it gets the base plus 1.
    EXPECT_EQ(b.U32(two + 8), kept | 100001u);
    EXPECT_EQ(b.U32(fRefs[0]), 7u);
    EXPECT_EQ(b.U32(fRefs[1]), modern ? (7u | 0x05000000u) : 7u);
    // Nothing else moved.
    size_t changed = 0;
    for (size_t i = 0; i < bound.size(); ++i) changed += bound[i] != result.image[i];
    // Six words are bound: three uses of x, one of y and two of f, so at most 24 bytes may differ.
    // It is an upper bound because a bound word can share bytes with the one it replaces.
    EXPECT_LE(changed, 4u * (xRefs.size() + 1 + fRefs.size()));
  }
}

TEST(PackerChains, CountsCanBeSetAndEmptyVariableChunkIsItsHeader) {
  DataFile file;
  // Counts set by hand are written as given, even though this file has neither variables nor code
  // they could be derived from.
  file.Counts().globals = 7;
  file.Counts().instances = 0;
  file.Counts().maxLocals = 12;
  file.AddChunk("VARI");
  const PackResult result = BuildOk(file);
  WadReader r(result.image);
  const ChunkView vari = r.Chunk("VARI");
  EXPECT_EQ(vari.size, 12u);
  EXPECT_EQ(r.U32(vari.body), 7u);
  EXPECT_EQ(r.U32(vari.body + 4), 0u);
  EXPECT_EQ(r.U32(vari.body + 8), 12u);
}

TEST(PackerChains, MalformedCodeFailsTheBuild) {
  struct Case {
    const char* what;
    uint8_t version;
    // Changes the entry before it is added. The file is passed as well, so that a case can add the
    // variable or function its use list names.
    void (*edit)(DataFile&, CodeEntry&);
  };
  const Case cases[] = {
      {"use not on a word", 17,
       [](DataFile& f, CodeEntry& c) {
         c.variableUses = {{2, f.AddVariable("v")}};
       }},
      {"use past the end", 17,
       [](DataFile& f, CodeEntry& c) {
         // Offset 8 is the exit, the last word of the 12-byte body, so its operand would begin at
         // the end of the code.
         c.variableUses = {{8, f.AddVariable("v")}};
       }},
      {"instruction without operand", 17,
       [](DataFile& f, CodeEntry& c) {
         // A word does follow the instruction here, but exit takes no operand, so that word is the
         // next instruction and must not be overwritten.
         c.bytecode = Words({kExit, kExit});
         c.functionUses = {{0, f.AddFunction("h")}};
       }},
      {"8-byte operand", 17,
       [](DataFile& f, CodeEntry& c) {
         // The operand has the room, but it is an 8-byte number and not a single reference word
         // that could hold a chain link.
         c.bytecode = Words({kPushDouble, 0, 0});
         c.variableUses = {{0, f.AddVariable("v")}};
       }},
      {"two uses on one word", 17,
       [](DataFile& f, CodeEntry& c) {
         // Both lists name the instruction at 0, so the word at 4 would have to carry a variable
         // link and a function link at once.
         c.variableUses = {{0, f.AddVariable("v")}};
         c.functionUses = {{0, f.AddFunction("h")}};
       }},
      {"unknown variable", 17,
       [](DataFile&, CodeEntry& c) {
         c.variableUses = {{0, 5}};
       }},
      {"unknown function", 17,
       [](DataFile&, CodeEntry& c) {
         c.functionUses = {{0, -1}};
       }},
      {"use on an operand word that reads like an instruction", 17,
       [](DataFile& f, CodeEntry& c) {
         // The operand of the first push is itself a push word; only walking
         // the stream from the start tells it from an instruction.
         c.bytecode = Words({kPushVarSelf, kPushVarSelf, kPushVarSelf, kVarOperand, kExit});
         c.variableUses = {{4, f.AddVariable("v")}};
       }},
      {"operand runs past the end", 17,
       [](DataFile& f, CodeEntry& c) {
         // The use on the first push is sound; the failure comes from the second push, which needs
         // 8 bytes and has 4 left.
         c.bytecode = Words({kPushVarSelf, kVarOperand, kPushDouble, 0});
         c.variableUses = {{0, f.AddVariable("v")}};
       }},
      {"partial word", 17, [](DataFile&, CodeEntry& c) { c.bytecode.push_back(0); }},
      {"too many arguments", 17, [](DataFile&, CodeEntry& c) { c.arguments = 8192; }},
      {"flags too wide", 17, [](DataFile&, CodeEntry& c) { c.flags = 8; }},
      {"entry offset outside", 17, [](DataFile&, CodeEntry& c) { c.entryOffset = 12; }},
      {"locals before 15", 14, [](DataFile&, CodeEntry& c) { c.locals = 1; }},
      {"sharing before 15", 14,
       [](DataFile&, CodeEntry& c) {
         // The bytecode is removed because sharing along with a body of its own is an error in
         // itself; this leaves the version as the reason for the failure.
         c.bytecode.clear();
         c.sharesBytecodeOf = 0;
         c.entryOffset = 4;
       }},
      {"sharing at entry 0", 17,
       [](DataFile&, CodeEntry& c) {
         c.bytecode.clear();
         c.sharesBytecodeOf = 0;
       }},
      {"sharing itself", 17,
       [](DataFile&, CodeEntry& c) {
         c.bytecode.clear();
         // The edited entry is added second, so index 1 is the entry itself.
         c.sharesBytecodeOf = 1;
         c.entryOffset = 4;
       }},
      {"sharing with own bytecode", 17,
       [](DataFile&, CodeEntry& c) {
         c.sharesBytecodeOf = 0;
         c.entryOffset = 4;
       }},
  };
  // The untouched pair builds, so each failure comes from its edit.
  const Case control = {"control", 17, [](DataFile& f, CodeEntry& c) {
                          c.variableUses = {{0, f.AddVariable("v")}};
                        }};
  auto build = [](const Case& c) {
    DataFile file;
    file.Header().bytecodeVersion = c.version;
    CodeEntry first;
    first.name = "first";
    first.bytecode = Words({kPushVarSelf, kVarOperand, kExit});
    file.AddCode(first);
    CodeEntry entry;
    entry.name = "broken";
    entry.bytecode = Words({kPushVarSelf, kVarOperand, kExit});
    c.edit(file, entry);
    // The entry is added after the edit, so that the file receives the changed one. The unit added
    // before it has index 0 and is what the sharing cases refer to.
    file.AddCode(entry);
    for (const char* tag : {"STRG", "CODE", "VARI", "FUNC"}) file.AddChunk(tag);
    return file.Build();
  };
  // The control must build with the same chunks and helper as the failing cases; otherwise their
  // failures would prove nothing about the edits.
  EXPECT_TRUE(build(control).Ok()) << build(control).error;
  for (const Case& c : cases) {
    const PackResult result = build(c);
    EXPECT_FALSE(result.Ok()) << c.what;
    EXPECT_TRUE(result.image.empty()) << c.what;
  }
}

TEST(PackerChains, UsesWithoutCodeChunkFailTheBuild) {
  DataFile file;
  CodeEntry user;
  user.name = "user";
  user.bytecode = Words({kPushVarSelf, kVarOperand});
  user.variableUses = {{0, file.AddVariable("v")}};
  file.AddCode(user);
  file.AddChunk("STRG");
  file.AddChunk("VARI");
  const PackResult result = file.Build();
  EXPECT_FALSE(result.Ok());
  // The message has to name the missing chunk, so that a failure for some other reason does not
  // pass the test.
  EXPECT_NE(result.error.find("CODE"), std::string::npos) << result.error;
}

TEST(PackerChains, UsesWithoutTheirBindingChunkFailTheBuild) {
  for (const char* missing : {"VARI", "FUNC"}) {
    DataFile file;
    CodeEntry user;
    user.name = "user";
    user.bytecode = Words({kPushVarSelf, kVarOperand, kPushRef, 0, kExit});
    user.variableUses = {{0, file.AddVariable("v")}};
    // The pushref is the third word, so its instruction offset is 8, after the first push and its
    // operand.
    user.functionUses = {{8, file.AddFunction("h")}};
    file.AddCode(user);
    for (const char* tag : {"STRG", "CODE", "VARI", "FUNC"}) {
      // The tag is made a string so that the text is compared and not the two pointers.
      if (std::string(tag) != missing) file.AddChunk(tag);
    }
    const PackResult result = file.Build();
    EXPECT_FALSE(result.Ok()) << missing;
    EXPECT_NE(result.error.find(missing), std::string::npos) << result.error;
  }
}

// ---------------------------------------------------------------------------
// SCPT and GLOB
// ---------------------------------------------------------------------------

TEST(PackerScripts, ScriptTableKeepsGapsNamesAndCodeIds) {
  DataFile file;
  EXPECT_EQ(file.AddScript("ui_button_step", 3), 0);
  EXPECT_EQ(file.AddScriptGap(), 1);
  // The gap has taken slot 1, so this script gets 2. Its code id has the top bit set, and the
  // record must carry it unchanged.
  EXPECT_EQ(file.AddScript("Vector2", 0x80000004u), 2);
  file.AddGlobalInit(5);
  file.AddGlobalInit(2);
  file.AddChunk("SCPT");
  file.AddChunk("GLOB");
  file.AddChunk("STRG");
  const PackResult result = BuildOk(file);
  WadReader r(result.image);

  const uint32_t scpt = r.Chunk("SCPT").body;
  ASSERT_EQ(r.U32(scpt), 3u);
  // The gap is kept as an offset of 0, so the scripts after it keep their numbers.
  EXPECT_EQ(r.U32(scpt + 8), 0u);
  const uint32_t rec0 = r.U32(scpt + 4), rec2 = r.U32(scpt + 12);
  EXPECT_EQ(r.Text(rec0), "ui_button_step");
  EXPECT_EQ(r.U32(rec0 + 4), 3u);
  EXPECT_EQ(r.Text(rec2), "Vector2");
  EXPECT_EQ(r.U32(rec2 + 4), 0x80000004u);

  const ChunkView glob = r.Chunk("GLOB");
  // The chunk is a count followed by one word per entry, 4 + 2 * 4 bytes. The entries stay in the
  // order they were added, 5 before 2, and are not sorted.
  EXPECT_EQ(glob.size, 12u);
  EXPECT_EQ(r.U32(glob.body), 2u);
  EXPECT_EQ(r.U32(glob.body + 4), 5u);
  EXPECT_EQ(r.U32(glob.body + 8), 2u);
}

}  // namespace
