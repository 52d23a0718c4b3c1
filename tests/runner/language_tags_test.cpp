/*
 * Loads small packed data files through the loader and checks the language tables and asset tags
 * that result. Each test fills a packer description, Load turns it into a file and runs both
 * loader passes over it, and the queries then read state that outlives the fixture object. That
 * state is why teardown clears the tags and hooks before the base class finishes.
 */
#include "runner/language_tags.h"

#include <gtest/gtest.h>

#include "packer/lang_tags_chunk.h"
#include "runner/runner_fixture.h"

namespace {

using runnertest::LoaderTest;

class LanguageTags : public LoaderTest {
 protected:
  void TearDown() override {
    Tags_Clear();
    Tags_SetAssetHooks({});
    LoaderTest::TearDown();
  }
  // A null description leaves its chunk out of the file, so a test can load languages or tags
  // alone.
  bool Load(const packer::LanguagesDesc* languages, const packer::TagsDesc* tags) {
    packer::DataFile file;
    file.AddChunk("GEN8");
    if (languages) packer::Chunk_AddLanguages(file, *languages);
    if (tags) packer::Chunk_AddTags(file, *tags);
    file.AddChunk("STRG");
    return BothPasses(Pack(file));
  }
};

TEST_F(LanguageTags, LanguageTablesAndTheEmptyCase) {
  packer::LanguagesDesc d;
  d.keys = {"greeting", "farewell"};
  d.languages = {{"English", "GB", {"hello", "bye"}}, {"Deutsch", "DE", {"hallo", "tschuess"}}};
  ASSERT_TRUE(Load(&d, nullptr));
  const LanguageState& s = Language_State();
  EXPECT_EQ(s.current, 0);
  ASSERT_EQ(s.keys.size(), 2u);
  EXPECT_STREQ(s.keys[1], "farewell");
  ASSERT_EQ(s.languages.size(), 2u);
  EXPECT_STREQ(s.languages[1].region, "DE");
  EXPECT_STREQ(s.languages[1].values[0], "hallo");
  // The value points into the loaded file instead of being a copy, so this has to be checked
  // before Wad_Free.
  EXPECT_TRUE(Wad_ContainsPointer(s.languages[1].values[0]));
  Wad_Free();

  packer::LanguagesDesc none;
  // One language is described, yet without keys the load still succeeds, keeping no languages and
  // a current index of -1.
  none.languages = {{"English", "GB", {}}};  // no keys
  ASSERT_TRUE(Load(&none, nullptr));
  EXPECT_EQ(Language_State().current, -1);
  EXPECT_TRUE(Language_State().languages.empty());
}

TEST_F(LanguageTags, TagQueries) {
  packer::TagsDesc d;
  d.tags = {"enemy", "boss", "ui"};
  // Entries here give kind, then index, while the query functions take the index first: {1, 4,
  // ...} is asked for as (4, 1).
  d.assets = {{1, 4, {"enemy", "boss"}}, {0, 2, {"ui"}}, {5, 3, {"enemy"}}};
  ASSERT_TRUE(Load(nullptr, &d));
  const char* enemy[] = {"enemy"};
  const char* bossUnknown[] = {"boss", "nope"};
  const char* enemyBoss[] = {"enemy", "boss"};
  EXPECT_TRUE(Tags_AssetHas(4, 1, enemyBoss, 2, true));
  EXPECT_FALSE(Tags_AssetHas(4, 1, bossUnknown, 2, true));  // an unknown tag fails "all"
  EXPECT_TRUE(Tags_AssetHas(4, 1, bossUnknown, 2, false));
  EXPECT_TRUE(Tags_AssetHas(4, 1, nullptr, 0, true));
  EXPECT_FALSE(Tags_AssetHas(9, 1, enemy, 1, false));  // no list
  // Kind -1 matches every kind, so index 4 of kind 1 and index 3 of kind 5 both come back.
  EXPECT_EQ(Tags_GetAssetIds(enemy, -1, 1), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(Tags_GetAssetIds(enemy, 1, 1), (std::vector<int32_t>{4}));

  // Scripts are looked up again by name; names come from the asset layer.
  Tags_SetAssetHooks({[](int32_t kind, int32_t index) -> const char* {
                        // The returned text lasts only until the next call, which overwrites the
                        // static string.
                        static std::string name;
                        name = "asset_" + std::to_string(kind) + "_" + std::to_string(index);
                        return name.c_str();
                      },
                      [](const char*) { return 11; }});
  // The stored index 3 becomes 11, the answer of the lookup hook, whereas names are still built
  // from 3.
  EXPECT_EQ(Tags_GetAssetIds(enemy, 5, 1), (std::vector<int32_t>{11}));
  EXPECT_EQ(Tags_GetAssetNames(enemy, 1), (std::vector<std::string>{"asset_1_4", "asset_5_3"}));
}

TEST_F(LanguageTags, RunTimeTagsAddAndRemove) {
  packer::TagsDesc d;
  d.tags = {"a", "b", "c"};
  d.assets = {{2, 7, {"a", "b", "c"}}};
  ASSERT_TRUE(Load(nullptr, &d));
  const char* fresh[] = {"fresh"};
  EXPECT_TRUE(Tags_AddToAsset(7, 2, fresh, 1));
  EXPECT_FALSE(Tags_AddToAsset(7, 2, fresh, 1));  // already there
  EXPECT_FALSE(Tags_AddToAsset(-1, 2, fresh, 1));
  const char* empty[] = {""};
  EXPECT_FALSE(Tags_AddToAsset(8, 2, empty, 1));  // an empty text is no tag
  ASSERT_NE(Tags_GetAssetList(8, 2), nullptr);    // but the list now exists

  const char* a[] = {"a"};
  EXPECT_TRUE(Tags_RemoveFromAsset(7, 2, a, 1));
  // The last tag moved into the gap.
  const std::vector<const char*>* list = Tags_GetAssetList(7, 2);
  // Adding made a, b, c, fresh; removing a puts fresh first and leaves three.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_STREQ((*list)[0], "fresh");
  EXPECT_STREQ((*list)[1], "b");
  EXPECT_TRUE(Tags_ClearAsset(7, 2));
  EXPECT_TRUE(Tags_GetAssetList(7, 2)->empty());
  EXPECT_FALSE(Tags_ClearAsset(99, 2));
}

TEST_F(LanguageTags, WrongVersionLeavesEmptyMaps) {
  packer::TagsDesc d;
  d.version = 2;
  d.tags = {"a"};
  d.assets = {{0, 1, {"a"}}};
  EXPECT_TRUE(Load(nullptr, &d));  // logged; the walk goes on
  EXPECT_TRUE(release.Has("unknown TAGS_VERSION:2 expected:1\n"));
  EXPECT_EQ(Tags_GetAssetList(1, 0), nullptr);
}

}  // namespace
