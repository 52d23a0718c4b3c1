/*
 * Builds the launcher's data file in memory and checks it from the reading side. The fixture packs
 * the image before each case, `FindChunk` points at chunk bodies inside it, and the runner's own
 * loaders then parse them. Event and script numbers are compared with the module's function table,
 * because data file and module have to agree on them. The loaders fill state outside the fixture,
 * so the cases that use them reset or free it. A separate case sends pixels through the PNG
 * encoder and back.
 */
#include "launcher/recipe/launcher_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/chunk_view.h"
#include "core/compiled_module.h"
#include "core/script.h"
#include "gfx/image_decode.h"
#include "launcher/launcher_module.h"
#include "runner/options.h"

namespace {

// Borrows its bytes from the image, so it is valid only while that vector is unchanged. Null data
// means that the chunk was not found.
struct Body {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Walks the chunks after the image's 8-byte header. A chunk is a 4-byte tag, a 4-byte size and the
// body, so one at 8 with a body of 20 bytes puts the next at 36. The size is copied out with
// memcpy because it need not be aligned.
Body FindChunk(const std::vector<uint8_t>& image, const char* tag) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t size;
    std::memcpy(&size, &image[at + 4], 4);
    if (std::memcmp(&image[at], tag, 4) == 0) return {&image[at + 8], size};
    at += 8 + size;
  }
  return {};
}

class LauncherDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A failed ASSERT in SetUp keeps the case's body from running, so no case works on an empty
    // image.
    ASSERT_TRUE(LauncherData_Build(&file_, &error)) << error;
    const packer::PackResult packed = file_.Build();
    ASSERT_TRUE(packed.Ok()) << packed.error;
    image_ = packed.image;
  }
  packer::DataFile file_;
  std::vector<uint8_t> image_;
};

TEST_F(LauncherDataTest, TheFileHoldsEveryChunkTheLauncherNeeds) {
  for (const char* tag : {"GEN8", "OPTN", "EXTN", "SPRT", "TPAG", "SCPT", "GLOB", "OBJT", "ROOM", "TXTR", "STRG"}) {
    EXPECT_NE(FindChunk(image_, tag).data, nullptr) << tag;
  }
}

TEST_F(LauncherDataTest, TheOptionsSwitchTheSandboxOff) {
  const Body options = FindChunk(image_, "OPTN");
  ChunkView view{};
  view.body = const_cast<uint8_t*>(options.data);
  view.size = options.size;
  view.image = image_.data();
  view.imageSize = static_cast<uint32_t>(image_.size());
  // Resetting first keeps earlier options from deciding the result; resetting at the end keeps
  // these from reaching later cases.
  Options_ResetAll();
  ASSERT_TRUE(Options_LoadChunk(view));
  EXPECT_FALSE(Options_State().sandboxOn);
  Options_ResetAll();
}

TEST_F(LauncherDataTest, ObjectEventsAndScriptsNameTheModulesFunctions) {
  const std::pair<std::pair<int32_t, int32_t>, const char*> events[] = {
      {{0, 0}, "vdk_Object_obj_main_Create_0"},  {{2, 0}, "vdk_Object_obj_main_Alarm_0"},
      {{3, 0}, "vdk_Object_obj_main_Step_0"},    {{7, 62}, "vdk_Object_obj_main_Other_62"},
      {{7, 68}, "vdk_Object_obj_main_Other_68"}, {{8, 0}, "vdk_Object_obj_main_Draw_0"},
  };
  const std::vector<packer::ObjectEventDesc> desc = LauncherData_Events();
  // The loop below indexes `events` by the size of `desc`, so a longer list has to stop here.
  // Entries are compared by position, which makes their order count as well.
  ASSERT_EQ(desc.size(), std::size(events));
  for (size_t i = 0; i < desc.size(); ++i) {
    EXPECT_EQ(desc[i].type, events[i].first.first);
    EXPECT_EQ(desc[i].subtype, events[i].first.second);
    EXPECT_STREQ(g_LauncherFunctions[desc[i].codeIndex].name, events[i].second);
  }

  // The data file's scripts sit at their table index, under their symbol names.
  const Body scripts = FindChunk(image_, "SCPT");
  Script_Init();
  Script_Load(scripts.data, scripts.size, image_.data(), static_cast<uint32_t>(image_.size()));
  for (const char* name : {"vdk_Script_ui_button_step", "vdk_Script_brisk_launch", "vdk_Script_draw_text_scribble"}) {
    const int32_t index = Script_LookupName(name);
    // The index goes straight into the function table on the next line, so a failed lookup has to
    // end the case.
    ASSERT_GE(index, 0) << name;
    EXPECT_STREQ(g_LauncherFunctions[index].name, name);
  }
  // The step handler is in the function table but must not be listed as a script: it is reached
  // through the object's events.
  EXPECT_LT(Script_LookupName("vdk_Object_obj_main_Step_0"), 0);
  Script_Free();
}

TEST(LauncherArt, PngPagesDecodeToTheirPixels) {
  // The third value has a zero top byte but colour bits below it, so clearing or premultiplying
  // transparent pixels would show. Three by two is not square, which exposes swapped sides.
  const std::vector<uint32_t> pixels = {0xFF0000FFu, 0x8000FF00u, 0x00FF0000u, 0xFFFFFFFFu, 0x12345678u, 0u};
  const std::vector<uint8_t> png = LauncherData_EncodePng(pixels, 3, 2);
  int w = 0, h = 0;
  uint8_t* decoded = Image_DecodePNGOwned(png.data(), static_cast<int32_t>(png.size()), &w, &h, false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  std::vector<uint32_t> back(6);
  std::memcpy(back.data(), decoded, back.size() * 4);
  // The decoder hands over its buffer, which has to be released by the matching function; the
  // pixels are copied out beforehand for the comparison.
  Image_FreePixels(decoded);
  EXPECT_EQ(back, pixels);
}

}  // namespace
