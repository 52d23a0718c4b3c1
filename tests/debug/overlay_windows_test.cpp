// The built-in windows' helpers (FPS ring and axis, timing strip, texture
// width, memory history, plot mapping), the FPS window's start-up skip and
// the log buffer's trimming, including threads printing while it is drawn.
#include <imgui.h>

#include <string>
#include <thread>
#include <vector>

#include "debug/overlay/overlay_log.h"
#include "debug/overlay/overlay_windows.h"
#include "debug/overlay_fixture.h"

namespace {

// Capacity 4 and six additions: samples 4 and 5 land in slots 0 and 1, which leaves `offset` at 2,
// the slot of the oldest sample. X and Y count from that slot, so index 3 is the newest sample,
// (5, 50).
TEST(OverlayHelpers, ScrollingBufferOverwritesTheOldest) {
  OverlayScrollingBuffer b(4);
  for (int i = 0; i < 6; ++i) b.Add(float(i), float(i * 10));
  ASSERT_EQ(b.Size(), 4);
  EXPECT_EQ(b.offset, 2);
  const std::vector<float> oldestFirst = {b.X(0), b.X(1), b.X(2), b.X(3)};
  EXPECT_EQ(oldestFirst, (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(b.Y(3), 50.0f);
}

TEST(OverlayHelpers, FpsAxisTopGrowsToTheNextPowerOfTen) {
  const struct {
    double top, sum, expected;
  } cases[] = {{0, 0.012, 0.1}, {0.1, 0.2, 0.1}, {0.1, 0.002, 0.1}, {0, 0.002, 0.01}, {0, 0.0, 0.0},
               {0.01, 0.03, 0.1}};
  for (const auto& c : cases) EXPECT_NEAR(DebugOverlay_FpsAxisTop(c.top, c.sum), c.expected, 1e-12) << c.sum;
}

TEST(OverlayHelpers, TimingStripSpansAFifteenthOfASecond) {
  // A 40-pixel title rounds up to 75; 500 - 75 - 75 leaves 350 pixels.
  const OverlayStrip strip = DebugOverlay_TimingStrip(100.0f, 500.0f, 40.0f);
  EXPECT_EQ(strip.x0, 175.0f);
  EXPECT_EQ(strip.width, 350);
  // A title of exactly 75 pixels still moves up a whole step, to 150, so the strip never touches
  // the text.
  EXPECT_EQ(DebugOverlay_TimingStrip(0.0f, 500.0f, 75.0f).x0, 150.0f);
  float x0 = 0, x1 = 0;
  // 66667 µs is a fifteenth of a second, so a bar that long from the origin must fill the strip
  // from edge to edge.
  DebugOverlay_StripSpan(strip, 1000, 1000, 1000 + 66667, &x0, &x1);
  EXPECT_FLOAT_EQ(x0, 175.0f);
  EXPECT_NEAR(x1, 175.0f + 350.0f, 0.01f);
}

// Strictly below: 512 pixels of space give 256, and 513 are needed for 512. Spaces of 1 and 0
// yield width 0, which callers have to expect.
TEST(OverlayHelpers, TextureWidthIsThePowerOfTwoBelowTheSpace) {
  const struct {
    float space;
    int width;
  } cases[] = {{700, 512}, {512, 256}, {513, 512}, {2, 1}, {1, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(DebugOverlay_TextureDisplayWidth(c.space), c.width) << c.space;
  // 1000 by 500 in 700 pixels shows 512 by 256.
  EXPECT_EQ(500 * DebugOverlay_TextureDisplayWidth(700) / 1000, 256);
}

TEST(OverlayHelpers, MemoryHistoryKeepsCapacityLessOne) {
  OverlayHistory h(5);
  for (int i = 0; i < 7; ++i) h.Add(i);
  EXPECT_EQ(h.samples, (std::vector<double>{3, 4, 5, 6}));
}

TEST(OverlayHelpers, PlotMapping) {
  EXPECT_FLOAT_EQ(OverlayPlot_Map(5, 0, 10, 100, 200), 150.0f);
  EXPECT_FLOAT_EQ(OverlayPlot_Map(0, 0, 10, 200, 100), 200.0f);  // y grows downwards
  // With equal bounds there is no range to divide by, so the result is the start of the output
  // range.
  EXPECT_FLOAT_EQ(OverlayPlot_Map(3, 2, 2, 7, 9), 7.0f);          // empty range
}

TEST(OverlayLog, TrimKeepsWholeLinesUnderTheLimit) {
  std::string log;
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 123; ++i) log += line;  // 12300 bytes
  DebugOverlay_TrimLog(&log, kOverlayLogLimit);
  EXPECT_LE(log.size(), kOverlayLogLimit);
  // Trimming stops at the first line start that fits, so no more than one 100-byte line goes
  // beyond what the limit demands.
  EXPECT_GT(log.size(), kOverlayLogLimit - 100);
  EXPECT_EQ(log.size() % 100, 0u);  // only whole lines

  // Without a line break there is nowhere to cut, so the text keeps its full length.
  std::string single(11 * 1024, 'y');
  DebugOverlay_TrimLog(&single, kOverlayLogLimit);
  EXPECT_EQ(single.size(), 11u * 1024);

  // Either order of carriage return and line feed counts as one break, and a lone one of either
  // works too. The kept text never begins with a leftover break: "\nbb" is 3 bytes long, yet "bb"
  // is what remains.
  const struct {
    const char* text;
    size_t limit;
    const char* kept;
  } cases[] = {{"aa\r\nbb\r\ncc", 5, "cc"}, {"aa\n\rbb", 4, "bb"}, {"aa\rbbb", 4, "bbb"}, {"aa\n\nbb", 3, "bb"}};
  for (const auto& c : cases) {
    std::string t = c.text;
    DebugOverlay_TrimLog(&t, c.limit);
    EXPECT_EQ(t, c.kept) << c.text;
  }
}

class OverlayWindowsTest : public OverlayFixture {};

TEST_F(OverlayWindowsTest, FpsWindowSkipsItsFirstFiveFrames) {
  DebugOverlay_Mask() = kOverlayShown | kOverlayBitFps;
  Frame();
  VDDebugWindowBase* fps = DebugOverlay_FindWindow("FPS");
  ASSERT_NE(fps, nullptr);
  // With the frame above this makes five, which uses up the skip without storing a sample.
  for (int i = 0; i < 4; ++i) Frame();
  EXPECT_EQ(DebugOverlay_FpsSkipLeft(fps), 0);
  EXPECT_TRUE(DebugOverlay_FpsSeries(fps).empty());
  Frame([] {
    DebugOverlay_TimingBegin(0xFF0000FFu, "Update");
    DebugOverlay_TimingEnd();
    DebugOverlay_TimingBegin(0xFF00FFFFu, "Draw");
    DebugOverlay_TimingEnd();
  });
  // The two bars opened in the frame join the frame's own "Total" bar, giving three series, and
  // the last has its first sample.
  ASSERT_EQ(DebugOverlay_FpsSeries(fps).size(), 3u);
  EXPECT_EQ(DebugOverlay_FpsSeries(fps)[2].Size(), 1);
}

TEST_F(OverlayWindowsTest, ThreadsPrintWhileTheLogWindowDraws) {
  DebugOverlay_Mask() = kOverlayShown | kOverlayBitLog;
  Frame();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) DebugOverlay_LogAppend("a line from a worker thread\n");
    });
  for (int i = 0; i < 20; ++i) Frame();
  // Joined before the text is read, so the checks below see the final log.
  for (std::thread& t : threads) t.join();
  const std::string log = DebugOverlay_LogText();
  EXPECT_LE(log.size(), kOverlayLogLimit);
  // The line is 28 bytes long; finding it exactly at the end shows that no append was torn or
  // interleaved.
  EXPECT_EQ(log.rfind("a line from a worker thread\n"), log.size() - 28);
}

}  // namespace
