// The high-score table: ranking, the file's exact bytes, lazy loading, the
// game-end save and damaged files.
#include "input/highscore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/function_table.h"
#include "io/io_fixture.h"
#include "support/test_values.h"

namespace {

using namespace iotest;
using testvalues::Num;
using testvalues::Str;

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A file image: entries (name, score); a total of 0 fills in the real length.
std::string Image(const std::vector<std::pair<std::string, int32_t>>& entries, uint32_t total = 0) {
  std::string body;
  for (const auto& [name, score] : entries) {
    body += U32(static_cast<uint32_t>(name.size())) + name + std::string((4 - name.size() % 4) % 4, '\xF0');
    body += U32(static_cast<uint32_t>(score));
  }
  return "HISC" + U32(total != 0 ? total : static_cast<uint32_t>(8 + body.size())) + body;
}

class HighscoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    Highscore_RegisterBuiltins();
    Highscore_Reset();
  }
  void TearDown() override {
    Highscore_Reset();
    Function_FreeTable();
  }
  std::string File() { return SandboxTree::Read(tree.Save() + kHighscoreFileName); }
  std::vector<std::string> Table() {
    std::vector<std::string> rows;
    for (int32_t rank = 1; rank <= kHighscoreEntries; ++rank) {
      RValue name = Call("highscore_name", {Num(rank)});
      rows.push_back(std::string(RValue_GetStringOrEmpty(&name)) + "=" +
                     std::to_string(static_cast<int>(Call("highscore_value", {Num(rank)}).real)));
      RValue_FreeIfCounted(&name);
    }
    return rows;
  }

  SandboxTree tree;
};

TEST_F(HighscoreTest, ScoresRankAndTheFileHoldsTheExactBytes) {
  Call("highscore_add", {Str("Tessa"), Num(50)});
  Call("highscore_add", {Str("Oren"), Num(70)});
  Call("highscore_add", {Str("Ilse"), Num(60)});
  Call("highscore_add", {Str("Late"), Num(60)});  // equal scores keep their order
  Call("highscore_add", {Str("Zero"), Num(0)});   // no entry scores lower
  const std::vector<std::string> expected = {"Oren=70",     "Ilse=60",     "Late=60",     "Tessa=50",
                                             "<nobody>=0", "<nobody>=0", "<nobody>=0", "<nobody>=0",
                                             "<nobody>=0", "<nobody>=0"};
  EXPECT_EQ(Table(), expected);
  Highscore_Save();
  std::vector<std::pair<std::string, int32_t>> entries = {{"Oren", 70}, {"Ilse", 60}, {"Late", 60}, {"Tessa", 50}};
  entries.resize(10, {"<nobody>", 0});
  const std::string golden = Image(entries);
  EXPECT_EQ(File(), golden);
  // "Tessa": five bytes and three 0xF0; "Oren": four bytes and none.
  EXPECT_EQ(golden.substr(8, 12), U32(4) + "Oren" + U32(70));

  // A new run reads it back lazily and writes nothing while unchanged.
  Highscore_Reset();
  std::filesystem::remove(tree.Save() + kHighscoreFileName);
  SandboxTree::Write(tree.Save() + kHighscoreFileName, golden);
  EXPECT_EQ(Table(), expected);
  std::filesystem::remove(tree.Save() + kHighscoreFileName);
  Highscore_Save();
  EXPECT_EQ(File(), "<missing>");
}

TEST_F(HighscoreTest, ClearThenGameEndLeavesTheFileUntouched) {
  const std::string old = Image({{"Kept", 9}});
  SandboxTree::Write(tree.Save() + kHighscoreFileName, old);
  Call("highscore_clear", {});
  EXPECT_EQ(Table()[0], "<nobody>=0");  // cleared, and the file is not read after it
  Highscore_Save();
  EXPECT_EQ(File(), old);
}

// Corners at the ends of the integer range: the rows' places are worked
// without wrapping (the sanitizer build checks the arithmetic).
TEST_F(HighscoreTest, DrawingWithCornersAtTheEndsOfTheRangeDoesNotWrap) {
  for (double far : {-2147483648.0, 2147483647.0, 1e300}) {
    Call("draw_highscore", {Num(far), Num(far), Num(-far), Num(-far)});
    Call("draw_highscore", {Num(-far), Num(-far), Num(far), Num(far)});
  }
  EXPECT_EQ(Table().size(), size_t(kHighscoreEntries));
}

TEST_F(HighscoreTest, RanksOutsideTheTableGiveNothing) {
  for (double rank : {0.0, 11.0, -1.0, 1e12}) {
    RValue name = Call("highscore_name", {Num(rank)});
    EXPECT_STREQ(RValue_GetStringOrEmpty(&name), "") << rank;
    RValue_FreeIfCounted(&name);
    EXPECT_EQ(Call("highscore_value", {Num(rank)}).real, 0.0) << rank;
  }
}

TEST_F(HighscoreTest, DamagedFilesAreReadNoFurtherThanTheirBytes) {
  const std::string good = Image({{"Ann", 30}, {"Bo", 20}});
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> top3;
  } cases[] = {
      {"foreign magic", "HISX" + good.substr(4), {"<nobody>=0", "<nobody>=0", "<nobody>=0"}},
      {"size field past the end", Image({{"Ann", 30}}, 4000), {"<nobody>=0", "<nobody>=0", "<nobody>=0"}},
      {"shorter than a header", "HIS", {"<nobody>=0", "<nobody>=0", "<nobody>=0"}},
      // Ten entries are expected; the file ends after two. The entry that
      // cannot be read loses its name, the ones after it keep theirs.
      {"entries run past the end", good, {"Ann=30", "Bo=20", "=0"}},
      {"name running past the end", "HISC" + U32(20) + U32(3) + "Ann" + '\xF0' + U32(30) + U32(200) + "xx",
       {"Ann=30", "=0", "<nobody>=0"}},
      // A length over 256 stops the reading: that entry has no name, the
      // entries after keep what they had.
      {"overlong name", "HISC" + U32(16) + U32(300) + std::string(4, 'x'), {"=0", "<nobody>=0", "<nobody>=0"}},
      {"size field smaller than the file", Image({{"Ann", 30}}, 8), {"Ann=30", "=0", "<nobody>=0"}},
  };
  for (const Case& c : cases) {
    Highscore_Reset();
    SandboxTree::Write(tree.Save() + kHighscoreFileName, c.bytes);
    const std::vector<std::string> table = Table();
    EXPECT_EQ(std::vector<std::string>(table.begin(), table.begin() + 3), c.top3) << c.what;
  }
}

}  // namespace
