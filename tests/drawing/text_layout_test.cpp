// Text layout and measuring: the splitter's line breaks and wrap rules, the
// measures of the built-in font and of packer-built fonts (kerning, scale,
// spacing), the framed layout (justification, spaces, alignment), decoding of
// damaged UTF-8, and the text state.
#include <gtest/gtest.h>

#include "core/rvalue.h"
#include "drawing/font.h"
#include "drawing/text_layout.h"
#include "font_fixture.h"
#include "support/test_values.h"

namespace {

using packer::FontDesc;
using packer::FontGlyphDesc;

// Every printable ASCII character advances 10 (cells 8 x 12); 'A' after 'V'
// and 'V' after 'A' kern by -3.
FontDesc Mono(const char* name, float scaleX = 1.0f) {
  FontDesc f;
  f.name = name;
  f.scaleX = scaleX;
  for (uint16_t c = 32; c < 127; c++) {
    FontGlyphDesc g;
    g.ch = c;
    g.w = c == 32 ? 0 : 8;
    g.h = 12;
    g.shift = 10;
    if (c == 'A') g.kerning = {{'V', -3}};
    if (c == 'V') g.kerning = {{'A', -3}};
    f.glyphs.push_back(g);
  }
  return f;
}

std::string Narrow(const uint32_t* line) {
  std::string s;
  for (; *line; line++) s += *line < 128 ? char(*line) : '?';
  return s;
}

class TextLayoutTest : public font_fixture::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    image = font_fixture::Pack({Mono("vdk_mono"), Mono("vdk_wide", 1.25f)}, {}, {});
    ASSERT_TRUE(font_fixture::Load(image));
    GR_Text_SetFont(0);
  }
  std::vector<std::string> Split(const char* text, int32_t width) {
    Text_ResolveFont();
    TextLines lines;
    Text_SplitLines(text, width, &lines);
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.Count(); i++) out.push_back(Narrow(lines.Line(i)));
    return out;
  }
  std::vector<uint8_t> image;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(TextLayoutTest, SplitsAndWrapsLines) {
  struct Case {
    const char* text;
    int32_t width;
    Lines lines;
    bool unableToFit;
  };
  const Case cases[] = {
      {"", -1, {}, false},
      {"A\nB", -1, {"A", "B"}, false},
      {"A\n\nB", -1, {"A", "", "B"}, false},
      {"A\r\n\nB", -1, {"A", "", "B"}, false},  // CR LF is one break
      {"A\n\rB", -1, {"A", "B"}, false},        // LF CR is one break
      {"A\r\rB", -1, {"A", "", "B"}, false},    // CR CR is two
      {"A\n", -1, {"A"}, false},                // a final break starts no line
      {"A\n\n", -1, {"A", ""}, false},
      {"abc def", 30, {"abc", "def"}, false},    // exactly full: the line ends at the space
      {"abc def", 35, {"abc", "def"}, false},    // the space overflowed and is dropped
      {"abc def", 70, {"abc def"}, false},
      {"abcdefgh ij", 30, {"abcdefgh", "ij"}, false},  // a long word is not broken
      {"ab    cd", 40, {"ab", " cd"}, false},    // trailing spaces dropped, leading ones kept
      {"  ab", 100, {"  ab"}, false},
      {"ab\r\ncd", 100, {"ab", "cd"}, false},
      {"ab\n\ncd", 100, {"ab", "", "cd"}, false},
      {"ab cd", 5, {}, true},                    // not even one character fits
      {"ab\ncdefgh", 25, {"ab", "cdefgh"}, false},
      {"\nab", 0, {""}, true},                   // the empty line, then nothing fits
  };
  for (const Case& c : cases) {
    debug.lines.clear();
    EXPECT_EQ(Split(c.text, c.width), c.lines) << "'" << c.text << "' at " << c.width;
    EXPECT_EQ(debug.Has("unable to fit"), c.unableToFit) << c.text;
  }
  debug.lines.clear();
  Split("ab cd", 5);
  ASSERT_FALSE(debug.lines.empty());
  EXPECT_EQ(debug.lines[0], "string \"ab cd\" with width 5 - unable to fit\ncallstack - \n");
}

TEST_F(TextLayoutTest, MeasuresWithKerningScaleAndSpacing) {
  CFontVD* mono = Font_Get(0);
  CFontVD* wide = Font_Get(1);
  struct Case {
    CFontVD* font;
    std::vector<uint32_t> text;
    float spacing;
    int32_t width;
  };
  const Case cases[] = {
      {mono, {'a', 'b', 'c', 0}, 0.0f, 30},
      {mono, {'A', 'V', 0}, 0.0f, 17},          // kerned pair
      {mono, {'V', 'A', 'V', 0}, 0.0f, 24},
      {mono, {'a', 'b', 'c', 0}, 2.5f, 34},     // 10 -> 12, 22 -> 24, 34
      {mono, {0}, 0.0f, 0},
      {mono, {'a', 0x4E00, 'b', 0}, 0.0f, 20},  // no glyph, no U+25AF: no advance
      {wide, {'a', 'b', 'c', 0}, 0.0f, 36},     // 12.5 each, truncated glyph by glyph
      {wide, {'a', 0}, 0.0f, 12},
  };
  for (const Case& c : cases) EXPECT_EQ(c.font->MeasureLine(c.text.data(), c.spacing), c.width);
  const uint32_t abc[] = {'a', 'b', 'c', 0};
  EXPECT_FLOAT_EQ(mono->MeasurePrefix(abc, 2, 1.0f), 22.0f);  // spacing follows the n-th glyph when text goes on
  EXPECT_FLOAT_EQ(mono->MeasurePrefix(abc, 3, 1.0f), 32.0f);
  EXPECT_FLOAT_EQ(wide->MeasurePrefix(abc, 3, 0.0f), 37.5f);
  EXPECT_FLOAT_EQ(mono->MeasurePrefix(abc, 0, 1.0f), 0.0f);
}

TEST_F(TextLayoutTest, WidthAndHeightOfTexts) {
  using testvalues::Str;
  struct Case {
    int32_t font;
    const char* text;
    int32_t width, height;
  };
  const Case cases[] = {
      {-1, "", 0, 0},      {-1, "A", 9, 21},  {-1, "A\nB", 9, 42}, {-1, "Hello", 45, 21},
      {0, "AV\nabc", 30, 24}, {0, "", 0, 0},
  };
  for (const Case& c : cases) {
    GR_Text_SetFont(c.font);
    RValue arg = Str(c.text), result{};
    F_StringWidth(result, nullptr, nullptr, 1, &arg);
    EXPECT_EQ(result.real, c.width) << c.text;
    F_StringHeight(result, nullptr, nullptr, 1, &arg);
    EXPECT_EQ(result.real, c.height) << c.text;
    RValue_Free(&arg);
  }
  // The _ext forms wrap: two three-letter words at a width that holds one.
  GR_Text_SetFont(0);
  RValue args[3] = {Str("abc def"), testvalues::Num(5), testvalues::Num(35)};
  RValue result{};
  F_StringWidthExt(result, nullptr, nullptr, 3, args);
  EXPECT_EQ(result.real, 30);
  F_StringHeightExt(result, nullptr, nullptr, 3, args);
  EXPECT_EQ(result.real, 12 + 5);
  args[1] = testvalues::Num(-1);
  args[2] = testvalues::Num(1e300);  // clamped into 32 bits: no wrapping needed
  F_StringHeightExt(result, nullptr, nullptr, 3, args);
  EXPECT_EQ(result.real, 12);
  RValue_Free(&args[0]);
}

TEST_F(TextLayoutTest, FramedLayoutJustifiesAndCollapsesSpaces) {
  Text_ResolveFont();
  TextLayout layout;
  // Three words of 20 on the first line (80 of 110), the fourth wraps.
  Text_Layout("aa bb cc ddd\nee ff", &layout, 110, 1000, 3, true, 0, 0.0f, 0.0f, 0.0f);
  ASSERT_EQ(layout.lines.size(), 3u);
  EXPECT_EQ(Narrow(layout.lines[0].text), "aa bb cc");
  EXPECT_EQ(layout.lines[0].words, 3);
  EXPECT_FLOAT_EQ(layout.lines[0].width, 80.0f);
  EXPECT_FLOAT_EQ(layout.lines[0].justify, 15.0f);
  EXPECT_TRUE(layout.lines[1].last);
  EXPECT_FLOAT_EQ(layout.lines[1].justify, 0.0f);  // a paragraph's last line
  EXPECT_FLOAT_EQ(layout.lines[2].justify, 0.0f);  // a paragraph that fits on one line
  EXPECT_FLOAT_EQ(layout.lines[2].y, 24.0f);
  EXPECT_FLOAT_EQ(layout.totalHeight, 36.0f);

  Text_Layout("ab   cd", &layout, 1000, 1000, 0, true, 0, 0.0f, 0.0f, 0.0f);
  ASSERT_EQ(layout.lines.size(), 1u);
  EXPECT_EQ(Narrow(layout.lines[0].text), "ab cd");
  Text_Layout("ab   cd", &layout, 1000, 1000, 0, false, 0, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(Narrow(layout.lines[0].text), "ab   cd");
  EXPECT_FLOAT_EQ(layout.maxWidth, 70.0f);

  // Centre and right alignment against the frame; middle and bottom against its height.
  Text_Layout("ab", &layout, 100, 50, 1 | 1 << 8, true, 0, 0.0f, 2.0f, 3.0f);
  EXPECT_FLOAT_EQ(layout.lines[0].xOffset, 40.0f);
  EXPECT_FLOAT_EQ(layout.lines[0].y, 19.0f);
  Text_Layout("ab", &layout, 100, 50, 2 | 2 << 8, true, 0, 0.0f, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(layout.lines[0].xOffset, 80.0f);
  EXPECT_FLOAT_EQ(layout.lines[0].y, 38.0f);
}

TEST_F(TextLayoutTest, WordWiderThanTheFrameSplitsOnlyInSplitMode) {
  Text_ResolveFont();
  TextLayout layout;
  Text_Layout("ab abcdefg c", &layout, 30, 1000, 0, true, 1, 0.0f, 0.0f, 0.0f);
  Lines got;
  for (const TextLayoutLine& l : layout.lines) got.push_back(Narrow(l.text));
  EXPECT_EQ(got, (Lines{"ab", "abc", "def", "g c"}));
  Text_Layout("ab abcdefg c", &layout, 30, 1000, 0, true, 0, 0.0f, 0.0f, 0.0f);
  got.clear();
  for (const TextLayoutLine& l : layout.lines) got.push_back(Narrow(l.text));
  EXPECT_EQ(got, (Lines{"ab", "abcdefg", "c"}));
  // Measuring restores the current font.
  GR_Text_SetFont(1);
  float w = 0, h = 0;
  GR_Text_MeasureWithFont("abc\nab", 0, 0.0f, 0.0f, 0.0f, &w, &h);
  EXPECT_FLOAT_EQ(w, 30.0f);
  EXPECT_FLOAT_EQ(h, 24.0f);
  EXPECT_EQ(GR_Text_GetFont(), 1);
}

TEST_F(TextLayoutTest, DecodingNeverPassesTheTerminator) {
  struct Case {
    const char* text;
    std::vector<uint32_t> points;
  };
  const Case cases[] = {
      {"A\xC3\xA9", {'A', 0xE9, 0}},
      {"A\xC3(B", {'A', 0x25AF, '(', 'B', 0}},       // a lead byte without its continuation
      {"A\xE2\x82", {'A', 0x25AF, 0x25AF, 0}},       // cut short by the end
      {"\xF0\x9F\x98\x80x", {0x1F600, 'x', 0}},
      {"\x80\xBF", {0x25AF, 0x25AF, 0}},            // stray continuation bytes
      {"\xFFz", {0x25AF, 'z', 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out;
    Text_Decode(c.text, &out);
    EXPECT_EQ(out, c.points) << c.text;
  }
  const uint32_t two[] = {'A', 0x1F600, 0};
  const uint32_t none[] = {0};
  EXPECT_EQ(Utf32_Length(two), 2);
  EXPECT_EQ(Utf32_Length(none), 0);
}

TEST_F(TextLayoutTest, TextStateAlignmentAndFontSelection) {
  GR_Text_SetHAlign(2);
  GR_Text_SetVAlign(7);
  EXPECT_EQ(GR_Text_GetHAlign(), 2);
  EXPECT_EQ(GR_Text_GetVAlign(), 0);
  GR_Text_SetFont(1);
  EXPECT_EQ(Text_ResolveFont(), Font_Get(1));
  GR_Text_SetFont(99);  // names no live font: the built-in font
  EXPECT_EQ(GR_Text_GetFont(), -1);
  EXPECT_EQ(Text_ResolveFont()->m_faceName, "Roboto Mono");
  Font_Delete(0);
  GR_Text_SetFont(0);
  EXPECT_EQ(GR_Text_GetFont(), -1);
  bool reset = false;
  static bool* flag = nullptr;
  flag = &reset;
  TextDrawStateHooks hooks;
  hooks.resetColour = [] { *flag = true; };
  Text_SetDrawStateHooks(hooks);
  GR_Text_SetFont(1);
  Text_ResetState();
  Text_SetDrawStateHooks(TextDrawStateHooks{});
  EXPECT_TRUE(reset);
  EXPECT_EQ(GR_Text_GetFont(), -1);
  EXPECT_EQ(GR_Text_GetHAlign(), 0);
}

TEST_F(TextLayoutTest, DeletedCurrentFontFallsBackToTheBuiltinFont) {
  GR_Text_SetFont(0);
  Text_ResolveFont();
  Font_Delete(0);
  TextLayout layout;
  Text_Layout("ab", &layout, 100, 100, 0, false, 0, 0, 0, 0);
  EXPECT_FLOAT_EQ(layout.maxWidth, 18.0f);  // 9 per character
  EXPECT_EQ(GR_Text_Width("abc", -1, 0), 27);
}
