/*
 * Drives the text kit against a recording backend and compares layouts, draw lines, traces and
 * raised errors with exact expected values. Each test starts from a reset kit whose backend and
 * debug console are members of the fixture. A test fetches an element by its text and a second
 * string, sets it up, then reads its layout or draws it. The recorded calls, traces and errors
 * pile up during a test, so one with several phases clears them in between.
 */
#include "launcher/textkit/textkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "recording_backend.h"
#include "runner/error_report.h"
#include "support/capture_console.h"

namespace {

// The error observer is a plain function pointer that carries no object, so the texts it sees go
// to a global, which SetUp empties for each test.
std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

class TextKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = g_pDebugConsole;
    g_pDebugConsole = &debug_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    TextKit_Reset();
    // The backend is set before the kit starts, because the font names the tests expect come from
    // it.
    TextKit_SetBackend(&backend_);
    TextKit_Start();
    TextKit_SetFontStyles("fnt_main", "fnt_bold", "", "");
  }
  void TearDown() override {
    // The kit and the console pointer refer to members of this fixture, so both are let go before
    // the fixture is destroyed.
    TextKit_Reset();
    TextKit_SetBackend(nullptr);
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_pDebugConsole = savedDebug_;
  }

  // Positions of the placed items as "x,y" texts.
  static std::vector<std::string> Positions(const TextKitLayout& layout) {
    std::vector<std::string> out;
    for (const TextKitPlaced& p : layout.placed) {
      char text[48];
      std::snprintf(text, sizeof text, "%g,%g", p.x, p.y);
      out.emplace_back(text);
    }
    return out;
  }

  RecordingTextBackend backend_;
  CaptureConsole debug_;
  tagIConsole* savedDebug_ = nullptr;
};

TEST_F(TextKitTest, FontsComeFromTheBackendAndTheFirstIsTheDefault) {
  EXPECT_EQ(TextKit_DefaultFont(), "fnt_main");
  EXPECT_TRUE(TextKit_FontExists("fnt_big"));
  EXPECT_FALSE(TextKit_FontExists("fnt_other"));
}

TEST_F(TextKitTest, LayoutPlacesLinesByAlignment) {
  // Alignments run 0, 1, 2: left, centre, right and top, middle, bottom. Positions are relative to
  // the point the element is drawn at, so centred or right-aligned text gets negative ones; width
  // and height measure the whole block.
  struct Case {
    const char* text;
    int32_t halign, valign;
    std::vector<std::string> positions;
    float width, height;
  };
  // For "ab\nc" centred, the first line is 16 wide and starts at -8, the second is 8 wide and
  // starts at -4. In "a[fnt_big]b" the line is 24 tall, so the 16-pixel 'a' moves down 8. A pinned
  // 'a' in a block 32 wide lands at 32 - 8 = 24. An empty line still takes 16, which puts 'b' at
  // 32.
  const Case cases[] = {
      {"ab\ncd", 0, 0, {"0,0", "8,0", "0,16", "8,16"}, 16, 32},
      {"ab\nc", 1, 0, {"-8,0", "0,0", "-4,16"}, 16, 32},
      {"ab\nc", 2, 2, {"-16,-32", "-8,-32", "-8,-16"}, 16, 32},
      {"ab\nc", 0, 1, {"0,-16", "8,-16", "0,0"}, 16, 32},
      {"[fa_right]ab\n[fa_left]c", 0, 0, {"-16,0", "-8,0", "0,16"}, 16, 32},
      {"[fa_bottom]a", 0, 0, {"0,-16"}, 8, 16},
      // A bigger font makes its line taller; smaller items sit on the line's bottom.
      {"a[fnt_big]b", 0, 0, {"0,8", "8,0"}, 20, 24},
      // Pinned lines align against the block.
      {"abcd\n[pin_right]a", 0, 0, {"0,0", "8,0", "16,0", "24,0", "24,16"}, 32, 32},
      {"[spr_icon,0]a", 0, 0, {"0,0", "20,4"}, 28, 20},
      {"a\n\nb", 0, 0, {"0,0", "0,32"}, 8, 48},
      {"[scale,2]a", 0, 0, {"0,0"}, 16, 32},
      {"", 0, 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    TextKitElement& element = TextKit_Element(c.text, "layout");
    // Set for every case, so no alignment carries over from the case before. Tags such as
    // [fa_bottom] in the text win over these values.
    element.Align(c.halign, c.valign);
    const TextKitLayout& layout = element.Layout();
    EXPECT_EQ(Positions(layout), c.positions) << c.text;
    EXPECT_EQ(layout.width, c.width) << c.text;
    EXPECT_EQ(layout.height, c.height) << c.text;
  }
}

TEST_F(TextKitTest, DrawBlendsColoursAndRevealsTheFirstItems) {
  TextKitElement& element = TextKit_Element("a[c_red]b c", "draw");
  element.StartingFormat("fnt_main", 16777215);
  element.Blend(16777215, 0.5f);
  // The space draws nothing but still advances 8, so 'c' follows 'b' by 16: 18, then 34.
  element.Draw(10, 20);
  const std::vector<std::string> plain = {
      "glyph 0 'a' 10,20 scale 1,1 angle 0 colour 16777215 alpha 0.5",
      "glyph 0 'b' 18,20 scale 1,1 angle 0 colour 255 alpha 0.5",
      "glyph 0 'c' 34,20 scale 1,1 angle 0 colour 255 alpha 0.5",
  };
  EXPECT_EQ(backend_.calls, plain);

  // Blended with black, every colour becomes black.
  backend_.calls.clear();
  element.Blend(0, 1);
  // The limit counts items from the start, leaving 'a' and 'b'.
  element.Reveal(2);
  element.Draw(0, 0);
  const std::vector<std::string> black = {
      "glyph 0 'a' 0,0 scale 1,1 angle 0 colour 0 alpha 1",
      "glyph 0 'b' 8,0 scale 1,1 angle 0 colour 0 alpha 1",
  };
  EXPECT_EQ(backend_.calls, black);
}

TEST_F(TextKitTest, SpritesAnimateAndEffectsMoveWithTheClock) {
  TextKitElement& element = TextKit_Element("[spr_icon][spr_icon,3][wave]w", "anim");
  backend_.timeMs = 1000.0;  // 60 steps: frame 60 of 4 is 0, speed 1
  element.Draw(0, 0);
  ASSERT_EQ(backend_.calls.size(), 3u);
  EXPECT_EQ(backend_.calls[0], "sprite 0 frame 0 0,0 scale 1,1 colour 16777215 alpha 1");
  // A frame given in the tag holds still, whatever the clock says. The sprite before it is 20
  // wide, hence x 20.
  EXPECT_EQ(backend_.calls[1], "sprite 0 frame 3 20,0 scale 1,1 colour 16777215 alpha 1");
  const std::string waveAt1000 = backend_.calls[2];
  backend_.calls.clear();
  backend_.timeMs = 1250.0;
  element.Draw(0, 0);
  // 1250 ms is 75 steps, and 75 modulo 4 is frame 3.
  EXPECT_EQ(backend_.calls[0], "sprite 0 frame 3 0,0 scale 1,1 colour 16777215 alpha 1");
  // Checks only that the glyph moved between the two times, not where the wave puts it.
  EXPECT_NE(backend_.calls[2], waveAt1000);
}

TEST_F(TextKitTest, WarningsAreTracedOnceWithThePrefix) {
  TextKitElement& element = TextKit_Element("x[foo,1,2]y", "warn");
  element.Draw(0, 0);
  element.Draw(0, 0);
  // Two draws, one trace: the full list is compared, so a repeated warning would fail here.
  EXPECT_EQ(debug_.lines, std::vector<std::string>{"Scribble Deluxe: Warning! Unrecognised command tag [foo,1,2]\n"});
  // The unknown tag is skipped, leaving 'x' and 'y' in each of the two draws.
  EXPECT_EQ(backend_.calls.size(), 4u);
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(TextKitTest, FatalErrorsEndTheRunUnlessTraced) {
  TextKit_Element("a[region]b", "fatal").Draw(0, 0);
  EXPECT_EQ(g_raised, std::vector<std::string>{"[region] tags must contain a name e.g. [region,This is a region]"});
  EXPECT_EQ(debug_.lines, std::vector<std::string>{
                              "Scribble Deluxe 9.0.0: [region] tags must contain a name e.g. [region,This is a region]\n"});
  EXPECT_TRUE(backend_.calls.empty());

  // Traced: the tag is dropped and the rest is drawn.
  g_raised.clear();
  debug_.lines.clear();
  // From here a fatal error is only traced: nothing reaches the observer and drawing goes on.
  TextKit_SetFatalTraced(true);
  TextKit_Element("a[region]b", "traced").Draw(0, 0);
  EXPECT_TRUE(g_raised.empty());
  EXPECT_EQ(debug_.lines.size(), 1u);
  EXPECT_EQ(backend_.calls.size(), 2u);
}

TEST_F(TextKitTest, TheElementCacheStaysBounded) {
  // Each text is different, so the 200 requests go well past the limit of 64.
  for (int i = 0; i < 200; ++i) TextKit_Element("text " + std::to_string(i), "k");
  EXPECT_LE(TextKit_CachedElementCount(), 64u);
  // The element in use survives the eviction that its creation caused.
  TextKitElement& kept = TextKit_Element("kept", "k");
  // Reads through the reference after the cache had to make room, so the new element itself must
  // not be the one thrown out.
  EXPECT_EQ(kept.Text(), "kept");
}

TEST_F(TextKitTest, NoBackendMeasuresNothing) {
  TextKit_SetBackend(nullptr);
  TextKitElement& element = TextKit_Element("abc", "none");
  EXPECT_EQ(element.Height(), 0);
  // Passes by returning: Draw has to cope with a null backend.
  element.Draw(0, 0);
}

}  // namespace
