// Streams: the WAV header reader, WAV and Vorbis decoding with loops and
// marks, the whole-decode routine, WAV images, and a streamed sound played
// through the library to its end on the test sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "audio/audio_asset.h"
#include "audio/audio_test_util.h"
#include "audio/decoding.h"
#include "audio/stream.h"
#include "audio/stream_fixtures.h"

namespace {

// The process id goes into the name, so two runs of the test program at once do not overwrite each
// other's files. Within one run the same leaf gives the same path again, which is why rows of a
// table can reuse one file.
std::string TempPath(const char* leaf) {
  return ::testing::TempDir() + "audio_stream_" + std::to_string(getpid()) + "_" + leaf;
}

// Shared by the whole program, so a test clears it just before the call whose messages it wants to
// see. The level passed to Capture is dropped here; just the text is kept.
std::vector<std::string> g_log;
void Capture(int, const char* text) { g_log.emplace_back(text); }

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QZAL_LoggingFunctions t = {Capture};
    QZAL_SetLoggingFunction(&t);
    g_log.clear();
  }
  void TearDown() override { QZAL_SetLoggingFunction(nullptr); }
  // Compares whole messages, the trailing newline included, so a message that merely begins with
  // the same words does not count as found.
  bool Logged(const std::string& s) { return std::find(g_log.begin(), g_log.end(), s) != g_log.end(); }
};

}  // namespace

// Each row builds a small file from a WavSpec and takes one of two paths: a refused header must
// fail both the stream and WavFileGetInfo with the same reason, an accepted one must decode to
// exactly the bytes that were put in.
TEST_F(StreamTest, WavHeadersAreReadOrRefusedWithTheirReason) {
  const std::vector<uint8_t> pcm = Pcm16(Ramp(100));
  struct Row {
    const char* name;
    WavSpec spec;
    const char* error;  // null: opens
    int64_t frames;
  };
  // Each spec starts from the defaults, which give 16-bit mono at 48 kHz, and departs from them
  // just in the fields set below, so a refusal can be traced to that one difference.
  WavSpec rate96, bits24, extensible, three, before, list18, oversized, stereo8;
  rate96.rate = 96000;
  bits24.bits = 24;
  extensible.tag = 0xFFFE;
  three.channels = 3;
  before.dataBeforeFmt = true;
  list18.fmtSize = 18;
  list18.listAfterData = true;
  // Declares 1,073,741,824 bytes of samples while the file holds 200. The row expects 100 frames,
  // so the length has to come from what is really there.
  oversized.declaredData = 1 << 30;
  // Two channels of one byte make 2 bytes a frame, as 16-bit mono does, so the same 200 bytes
  // still count as 100 frames.
  stereo8.channels = 2;
  stereo8.bits = 8;
  const Row rows[] = {
      {"plain", WavSpec{}, nullptr, 100},
      {"96 kHz", rate96, "Invalid 'fmt' subchunk: Sample rate is not supported\n", 0},
      {"24-bit", bits24, "Invalid 'fmt' subchunk: Bit depth is not supported\n", 0},
      {"extensible", extensible, "Invalid 'fmt' subchunk: Format is not uncompressed PCM\n", 0},
      {"three channels", three, "Invalid 'fmt' subchunk: Number of channels is not supported\n", 0},
      {"data before fmt", before, "Failed to find 'fmt' subchunk\n", 0},
      {"18-byte fmt, LIST after data", list18, nullptr, 100},
      {"data size beyond the file", oversized, nullptr, 100},
      {"stereo 8-bit", stereo8, nullptr, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = TempPath("header.wav");
    WriteFile(path, MakeWav(r.spec, pcm));
    WavFileStream s(path);
    s.Open();
    if (r.error) {
      EXPECT_EQ(s.State(), kStreamFailed);
      EXPECT_EQ(s.ErrorText(), r.error);
      // Open has already run on this file; clearing here makes sure that the message found below
      // was logged by WavFileGetInfo.
      g_log.clear();
      StreamInfo info;
      EXPECT_FALSE(WavFileGetInfo(path.c_str(), &info));
      // The reason already ends in a newline and the wrapping message adds its own, so the logged
      // text ends in two.
      EXPECT_TRUE(Logged(std::string("Error: Failed to open file stream: ") + r.error + "\n"));
      continue;
    }
    ASSERT_EQ(s.State(), kStreamOpen) << s.ErrorText();
    EXPECT_EQ(s.TotalFrames(), r.frames);
    // Only the data chunk's samples come out, whatever follows it.
    std::vector<uint8_t> out(4096);
    // The block of 4096 bytes is far larger than the 200 bytes of samples, so one Decode meets the
    // end of the data and must leave the stream finished, not open.
    StreamItem item(out.data(), out.size(), 1);
    s.Decode(&item);
    EXPECT_EQ(s.State(), kStreamFinished);
    // Used counts bytes. It has to match before the comparison below, which would otherwise look
    // at bytes the decoder did not write.
    ASSERT_EQ(item.Used(), pcm.size());
    EXPECT_EQ(memcmp(out.data(), pcm.data(), pcm.size()), 0);
    unlink(path.c_str());
  }
  StreamInfo info;
  EXPECT_FALSE(WavFileGetInfo(TempPath("missing.wav").c_str(), &info));
  // A file that cannot be opened gives the message without a reason. The rows above logged theirs
  // with a colon and a reason, so the exact comparison cannot be satisfied by one of those.
  EXPECT_TRUE(Logged("Error: Failed to open file stream\n"));
}

// One Decode call has to cross the loop end twice without leaving a gap in its block, and has to
// note each jump so that a place in the block can be turned back into a place in the stream.
TEST_F(StreamTest, LoopingWavStreamReadsToTheLoopEndAndMarksTheLoopStart) {
  const std::vector<int16_t> ramp = Ramp(1000);
  const std::string path = TempPath("loop.wav");
  WriteFile(path, MakeWav(WavSpec{}, Pcm16(ramp)));
  WavFileStream s(path);
  s.Open();
  ASSERT_EQ(s.State(), kStreamOpen);
  // Loop points are given in seconds and kept in frames: 600 / 48000 is 0.0125 s and stands for
  // frame 600. The end is exclusive, so frame 599 is the last one heard before the jump.
  s.SetLoopEnd(600.0 / 48000.0);
  s.SetLoopStart(100.0 / 48000.0);
  s.SetLoopFlag(true);
  // 1200 frames are the first pass of 600 (0 to 599), one full loop of 500 (100 to 599) and 100
  // frames of the next loop (100 to 199).
  std::vector<int16_t> out(1200);
  StreamItem item(out.data(), out.size() * 2, 1);
  s.Decode(&item);
  ASSERT_EQ(item.Used(), out.size() * 2);
  for (size_t i = 0; i < 600; ++i) ASSERT_EQ(out[i], ramp[i]) << i;
  // After the first jump the output lags the ramp by 500 frames, the loop's length: out[600] is
  // ramp[100]. After the second it lags by 1000, so out[1100] is ramp[100] again.
  for (size_t i = 600; i < 1100; ++i) ASSERT_EQ(out[i], ramp[i - 500]) << i;
  for (size_t i = 1100; i < 1200; ++i) ASSERT_EQ(out[i], ramp[i - 1000]) << i;
  // Each pair is a frame in the block and the stream frame found there: one for the block's start
  // and one for each jump. Block frame 700, for example, lies 100 past the mark {600, 100} and so
  // is stream frame 200.
  const std::vector<PositionMark> marks = {{0, 0}, {600, 100}, {1100, 100}};
  ASSERT_EQ(item.Marks().size(), marks.size());
  for (size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(item.Marks()[i].bufferFrame, marks[i].bufferFrame);
    EXPECT_EQ(item.Marks()[i].streamFrame, marks[i].streamFrame);
  }
  unlink(path.c_str());
}

// The same loop check as for WAV, but the encoding is lossy, so the expected samples cannot be
// taken from the input. A plain decode of the same data serves as the reference instead.
TEST_F(StreamTest, LoopingVorbisStreamReadsToTheLoopEndAndMarksTheLoopStart) {
  const std::vector<uint8_t> ogg = MakeVorbis(1, 48000, 48000, 440.0);
  // 3000 frames hold the first pass of 1200, one loop of 960 (240 to 1199) and 840 frames of the
  // next, enough for two jumps.
  std::vector<int16_t> straight(3000), looped(3000);
  {
    VorbisMemoryStream s(ogg.data(), ogg.size());
    s.Open();
    StreamItem item(straight.data(), straight.size() * 2, 1);
    s.Decode(&item);
    ASSERT_EQ(item.Used(), straight.size() * 2);
  }
  VorbisMemoryStream s(ogg.data(), ogg.size());
  s.Open();
  ASSERT_EQ(s.State(), kStreamOpen);
  s.SetLoopEnd(0.025);    // frame 1200
  s.SetLoopStart(0.005);  // frame 240
  s.SetLoopFlag(true);
  StreamItem item(looped.data(), looped.size() * 2, 1);
  s.Decode(&item);
  ASSERT_EQ(item.Used(), looped.size() * 2);
  // Up to the first jump nothing has been sought, so the looped decode must equal the straight one
  // bit for bit.
  for (size_t i = 0; i < 1200; ++i) ASSERT_EQ(looped[i], straight[i]) << i;
  // The loop is 960 frames long, so looped[1200] belongs with straight[240]. Samples decoded after
  // a jump back may differ from the straight decode by up to 2 steps.
  for (size_t i = 1200; i < 2160; ++i) ASSERT_NEAR(looped[i], straight[i - 960], 2) << i;
  ASSERT_EQ(item.Marks().size(), 3u);
  EXPECT_EQ(item.Marks()[1].bufferFrame, 1200);
  EXPECT_EQ(item.Marks()[1].streamFrame, 240);
  EXPECT_EQ(item.Marks()[2].bufferFrame, 2160);
  EXPECT_EQ(item.Marks()[2].streamFrame, 240);
}

// Follows the limits on 480 frames (0.01 s): the loop start stays on an existing frame and the
// loop end stays at least one frame after it, whatever is asked for.
TEST_F(StreamTest, LoopPointsClipAndAFinishedStreamRevivesWhenSeekedBack) {
  const std::string path = TempPath("clip.wav");
  WriteFile(path, MakeWav(WavSpec{}, Pcm16(Ramp(480))));
  WavFileStream s(path);
  s.Open();
  // An end of 0 stands for the end of the sound, not for frame 0.
  s.SetLoopEnd(0.0);
  EXPECT_EQ(s.LoopEnd(), 480);
  s.SetLoopStart(1.0);  // beyond the total
  // One second would be frame 48000; the start is held at the last frame, 480 - 1, so that a loop
  // has at least one frame to play.
  EXPECT_EQ(s.LoopStart(), 479);
  s.SetLoopEnd(-1.0);
  EXPECT_EQ(s.LoopEnd(), 480);  // not after the loop start: one frame past it
  std::vector<uint8_t> out(4096);
  StreamItem item(out.data(), out.size(), 1);
  // The loop flag was not set, so the loop points are ignored here and the 960 bytes run out
  // within this one call.
  s.Decode(&item);
  EXPECT_EQ(s.State(), kStreamFinished);
  // 0.005 s is frame 240. Seeking back gives the stream data to deliver again, so it must leave
  // the finished state and become open, ready for another Decode.
  s.Seek(0.005);
  EXPECT_EQ(s.State(), kStreamOpen);
  EXPECT_EQ(s.Position(), 240);
  unlink(path.c_str());
}

// Checks the stream's figures, the figures read from a file, and then the decoded samples
// themselves. As lossy samples cannot be compared one by one, loudness and pitch stand in for
// them.
TEST_F(StreamTest, VorbisInfoAndWholeDecode) {
  struct Row {
    int channels;
    long rate;
    long frames;
    const char* error;
  };
  const Row rows[] = {
      {1, 44100, 44100, nullptr},
      {2, 48000, 12345, nullptr},
      {2, 44100, 441000, nullptr},  // long enough for the encoded length to fall short of the data
      {3, 44100, 4410, "Number of channels is not supported\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channels);
    const std::vector<uint8_t> ogg = MakeVorbis(r.channels, r.rate, r.frames, 440.0);
    // An empty result would mean that the encoder in the fixture failed, which must not be
    // mistaken for a decoding error.
    ASSERT_FALSE(ogg.empty());
    VorbisMemoryStream s(ogg.data(), ogg.size());
    s.Open();
    if (r.error) {
      EXPECT_EQ(s.State(), kStreamFailed);
      EXPECT_EQ(s.ErrorText(), r.error);
      // The whole-decode routine reports a refused stream as a null item, so there is nothing to
      // release on this path.
      EXPECT_EQ(DecodeMemoryStreamToItem(ogg.data(), ogg.size()), nullptr);
      continue;
    }
    ASSERT_EQ(s.State(), kStreamOpen) << s.ErrorText();
    EXPECT_EQ(s.Info().frequency, r.rate);
    EXPECT_EQ(s.Info().channels, r.channels);
    EXPECT_EQ(s.TotalFrames(), r.frames);
    EXPECT_DOUBLE_EQ(s.Info().duration, double(r.frames) / double(r.rate));
    const std::string path = TempPath("info.ogg");
    WriteFile(path, ogg);
    StreamInfo info;
    ASSERT_TRUE(VorbisFileGetInfo(path.c_str(), &info));
    EXPECT_EQ(info.frequency, r.rate);
    EXPECT_DOUBLE_EQ(info.duration, double(r.frames) / double(r.rate));
    unlink(path.c_str());

    g_log.clear();
    StreamItem* item = DecodeMemoryStreamToItem(ogg.data(), ogg.size());
    ASSERT_NE(item, nullptr);
    // Samples are 16-bit whatever the channel count, so 12345 stereo frames take 12345 x 2 x 2 =
    // 49380 bytes.
    EXPECT_EQ(item->Used(), uint64_t(r.frames * r.channels * 2));
    EXPECT_EQ(item->Format(), r.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16);
    EXPECT_FALSE(Logged("Warning: Memory stream did not finish where expected\n"));
    // The level of a 0.5 sine: RMS of 0.354 x 32768.
    const auto* pcm = reinterpret_cast<const int16_t*>(item->Data());
    double sum = 0;
    int crossings = 0;
    const size_t n = size_t(r.frames);
    for (size_t i = 0; i < n; ++i) {
      // Looks at the first channel alone by stepping over whole frames.
      const double v = pcm[i * size_t(r.channels)];
      sum += v * v;
      // Counts changes of sign between neighbouring frames. Zero counts as positive, so a sample
      // that lands on zero does not add a second crossing.
      if (i > 0 && (pcm[(i - 1) * size_t(r.channels)] < 0) != (v < 0)) ++crossings;
    }
    // 0.5 divided by the square root of 2 is 0.3536. The tolerance leaves room for what lossy
    // coding does to the level.
    EXPECT_NEAR(std::sqrt(sum / double(n)) / 32768.0, 0.3536, 0.02);
    // A sine crosses zero twice a cycle, hence the division by 2. The shortest row, 12345 frames
    // at 48 kHz, lasts about 0.257 s and has about 226 crossings, which gives 439.4 Hz; there a
    // single crossing is worth nearly 2 Hz, so the limit of 5 allows for cut-off cycles.
    const double hz = crossings / 2.0 / (double(n) / double(r.rate));
    EXPECT_NEAR(hz, 440.0, 5.0);
    // The samples are a block of their own from the library's allocator and have to go back
    // through it before the item is deleted, as the pointer is read from the item.
    QZAL_Allocator().free(item->Data());
    delete item;
  }
}

// Two outcomes are kept apart: data that is damaged inside its pages is refused as a whole, while
// a sound that simply lacks its later pages yields what the remaining ones hold.
TEST_F(StreamTest, DamagedVorbisDataIsRefusedOrDecodedAsFarAsItGoes) {
  const std::vector<uint8_t> ogg = MakeVorbis(1, 44100, 44100, 440.0);
  const char* notVorbis = "Bitstream/page/packet is not Vorbis data.\n";
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Two thirds of the length is taken without regard to page borders; the cut further down moves
  // back to one.
  std::vector<uint8_t> midPage(ogg.begin(), ogg.begin() + long(ogg.size() * 2 / 3));
  std::vector<uint8_t> flipped = ogg;
  // Inverts every seventh byte of the second half, so the damage is spread over the rest of the
  // data while the first half stays as it was encoded.
  for (size_t i = flipped.size() / 2; i < flipped.size(); i += 7) flipped[i] ^= 0xFF;
  const Row refused[] = {{"cut mid-page", midPage}, {"corrupted pages", flipped}, {"junk", std::vector<uint8_t>(1000, 0x5A)},
                          {"empty (no data at all)", std::vector<uint8_t>()}};
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    // All rows expect the same message, so one left over from the row before would hide a missing
    // one.
    g_log.clear();
    EXPECT_EQ(DecodeMemoryStreamToItem(r.bytes.data(), r.bytes.size()), nullptr);
    EXPECT_TRUE(Logged(notVorbis));
  }
  // Cut after a whole page of a longer sound: what the pages hold is decoded, no more.
  const std::vector<uint8_t> longer = MakeVorbis(1, 44100, 441000, 440.0);
  // Starts at two thirds and walks back to the nearest page mark. The copy ends just before that
  // page, so the last page it holds is complete.
  size_t boundary = longer.size() * 2 / 3;
  while (boundary > 0 && memcmp(longer.data() + boundary, "OggS", 4) != 0) --boundary;
  std::vector<uint8_t> pages(longer.begin(), longer.begin() + long(boundary));
  StreamItem* item = DecodeMemoryStreamToItem(pages.data(), pages.size());
  ASSERT_NE(item, nullptr);
  // The bounds are one second and the full ten seconds of 16-bit mono, 88,200 and 882,000 bytes.
  // Where exactly the result falls depends on where the encoder ended its pages.
  EXPECT_GT(item->Used(), uint64_t(44100 * 2));
  EXPECT_LT(item->Used(), uint64_t(441000 * 2));
  QZAL_Allocator().free(item->Data());
  delete item;
}

namespace {
// Holds the largest single request, not the sum. A block sized from the claimed length would show
// up here even if it were released at once.
size_t g_largestAllocation = 0;
void* CountingAllocate(size_t n) {
  g_largestAllocation = std::max(g_largestAllocation, n);
  return calloc(1, n);
}

// Moves the granule positions of the last two pages (which the sound's claimed
// length comes from) on by `extra` frames, with the pages' checksums to match.
std::vector<uint8_t> WithClaimedLength(std::vector<uint8_t> ogg, uint64_t extra) {
  std::vector<size_t> pages;
  // An Ogg page header has 27 fixed bytes before its segment table. Stopping 27 short of the end
  // keeps the fields used below inside the data.
  for (size_t at = 0; at + 27 <= ogg.size(); ++at)
    if (memcmp(ogg.data() + at, "OggS", 4) == 0) pages.push_back(at);
  // The end of the data closes the list, so that page p runs from pages[p] to pages[p + 1] for the
  // last page too.
  pages.push_back(ogg.size());
  // With the end mark in the list, size - 3 is the last page but one: five pages make six entries,
  // and the loop visits 3 and 4. The data must have at least two pages, or the unsigned
  // subtraction wraps.
  for (size_t p = pages.size() - 3; p + 1 < pages.size(); ++p) {
    uint8_t* page = ogg.data() + pages[p];
    uint64_t granule = 0;
    // The granule position is a 64-bit little-endian number at byte 6 of the page; it is put
    // together and written back byte by byte, so the machine's own byte order does not matter.
    for (int i = 0; i < 8; ++i) granule |= uint64_t(page[6 + i]) << (8 * i);
    granule += extra;
    for (int i = 0; i < 8; ++i) page[6 + i] = uint8_t(granule >> (8 * i));
    // Ogg computes the checksum with its own field set to zero, so the old value has to be cleared
    // before the sum is taken over the page.
    for (int i = 0; i < 4; ++i) page[22 + i] = 0;
    uint32_t crc = 0;
    for (size_t i = pages[p]; i < pages[p + 1]; ++i) {
      crc ^= uint32_t(ogg[i]) << 24;
      // Ogg's CRC-32 works from the top bit down, starts at zero and has no final inversion.
      // Unlike the zlib form it is not bit-reversed, so a ready-made zlib checksum would not
      // match.
      for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i) page[22 + i] = uint8_t(crc >> (8 * i));
  }
  return ogg;
}
}  // namespace

// The claimed length is only the last pages' say-so: ten seconds of sound
// that claim 400 million frames more must cost about what they decode to.
TEST_F(StreamTest, WholeDecodeGrowsWithTheSamplesNotWithTheClaimedLength) {
  const std::vector<uint8_t> honest = MakeVorbis(1, 44100, 441000, 440.0);
  // Blocks come from calloc and go back through free, which is why the samples below can be
  // released with plain free.
  QZAL_AllocatorFunctions counting = {CountingAllocate, [](size_t, size_t n) { return CountingAllocate(n); }, free};
  ASSERT_EQ(QZAL_SetAllocatorFunctions(&counting), AudioResult_Ok);
  // The row with no extra frames also passes through WithClaimedLength. It shows that rewriting
  // the pages does not by itself upset the decoder.
  for (const uint64_t extra : {uint64_t(0), uint64_t(400000000)}) {
    SCOPED_TRACE(extra);
    const std::vector<uint8_t> ogg = WithClaimedLength(honest, extra);
    g_largestAllocation = 0;
    g_log.clear();
    StreamItem* item = DecodeMemoryStreamToItem(ogg.data(), ogg.size());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Used(), uint64_t(441000 * 2));
    // The real samples need 882,000 bytes, well under the limit of 4,194,304. A block for the
    // claimed 400,441,000 frames would take 800,882,000.
    EXPECT_LE(g_largestAllocation, size_t(4) << 20);
    // The warning must appear exactly when the claim is false; the unchanged length must not cause
    // one.
    EXPECT_EQ(Logged("Warning: Memory stream did not finish where expected\n"), extra != 0);
    free(item->Data());
    delete item;
  }
  // A stereo honest sound fills its block exactly, through several doublings.
  const std::vector<uint8_t> longer = MakeVorbis(2, 44100, 441000, 440.0);
  g_log.clear();
  StreamItem* item = DecodeMemoryStreamToItem(longer.data(), longer.size());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Used(), uint64_t(441000 * 4));
  // 441000 frames of 4 bytes are 1,764,000 bytes. Growth has to end at that size and not at the
  // next doubling.
  EXPECT_EQ(item->Capacity(), item->Used());
  EXPECT_FALSE(Logged("Warning: Memory stream did not finish where expected\n"));
  free(item->Data());
  delete item;
  // Comes after the last free, and before other tests run, because the allocator is a setting of
  // the whole library.
  QZAL_SetAllocatorFunctions(nullptr);
}

// The codes are libvorbisfile's own negative error numbers; one without a text here, such as -5,
// gets the general message.
TEST_F(StreamTest, VorbisErrorTexts) {
  EXPECT_STREQ(VorbisErrorText(-132), "Bitstream/page/packet is not Vorbis data.\n");
  EXPECT_STREQ(VorbisErrorText(-138), "Bitstream is not seekable.\n");
  EXPECT_STREQ(VorbisErrorText(-5), "Unknown error code.\n");
}

TEST_F(StreamTest, ItemFormats) {
  struct Row {
    int channels, bytes;
    int32_t format;
  };
  // The second number is bytes per sample. Pairs without a matching format, such as three channels
  // or 3-byte samples, give -1.
  const Row rows[] = {{1, 1, 0x1100}, {2, 2, 0x1103}, {1, 8, 0x10012}, {6, 4, 0x120C},
                      {8, 8, -1},     {3, 2, -1},     {2, 3, -1}};
  // Just the format is looked at and nothing is decoded, so a few bytes are enough for the item to
  // point to.
  uint8_t b[4];
  for (const Row& r : rows) {
    StreamItem item(b, sizeof b, 1);
    g_log.clear();
    item.SetFormat(44100, r.channels, r.bytes);
    EXPECT_EQ(item.Format(), r.format) << r.channels << " " << r.bytes;
    // Works both ways: a refused pair must log the error, and an accepted one must not.
    EXPECT_EQ(Logged("Error: Failed to set buffer format\n"), r.format == -1);
  }
}

// ---- Through the library -----------------------------------------------------------------------

class StreamPlayback : public AudioLibrary {
 protected:
  // The decoding mode is set before the library starts and put back after it has shut down. In
  // these tests decoding moves on when PlayOut or the test calls QZAL_SubTick.
  void SetUp() override {
    AudioSystem_SetDecodingMode(0);
    AudioLibrary::SetUp();
  }
  void TearDown() override {
    AudioLibrary::TearDown();
    AudioSystem_SetDecodingMode(1);
  }
  // Decodes and renders in steps no larger than one item until the voice's
  // source stops; returns the left channel.
  std::vector<float> PlayOut(int32_t voice, size_t maxFrames) {
    std::vector<float> left;
    ALsource* src = SourceOf(voice);
    // The limit ends the loop if the source does not stop, so a stream that hangs fails a check
    // instead of blocking the run. The result can pass the limit by less than one block.
    while (left.size() < maxFrames) {
      QZAL_SubTick();
      std::vector<float> block = Render(2048);
      // Render returns interleaved stereo, so the even entries are the left channel.
      for (size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
      // Checked after the block has been stored, so the result includes the sound's last frames
      // and the silence behind them in the same block.
      if (SourceState(src) == AL_STOPPED) break;
    }
    return left;
  }
};

TEST_F(StreamPlayback, AStreamedWavFilePlaysEveryFrameOnceAndEndsOnce) {
  // 30001 is odd and no multiple of the 2048-frame block, so the end falls inside a block and not
  // on its edge.
  const std::vector<int16_t> ramp = Ramp(30001);
  const std::string path = TempPath("play.wav");
  WriteFile(path, MakeWav(WavSpec{}, Pcm16(ramp)));
  int32_t stream = -1;
  ASSERT_EQ(QZAL_StreamCreate(path.c_str(), false, &stream), AudioResult_Ok);
  float duration = 0;
  QZAL_AudioGetDuration(stream, &duration);
  EXPECT_FLOAT_EQ(duration, 30001.0f / 48000.0f);
  const int32_t voice = Play(stream);
  ASSERT_GE(voice, kFirstVoiceId);
  std::vector<float> left = PlayOut(voice, 100000);
  ASSERT_GT(left.size(), ramp.size());
  // The gain between file and output is measured on the first sample, so the test does not depend
  // on the mixer's overall level; from there on each frame must follow the ramp in that
  // proportion.
  const double gain = left[0] / (ramp[0] / 32768.0);
  // Without this a silent output would give a gain of 0 and match the ramp scaled by 0.
  ASSERT_GT(gain, 0.1);
  for (size_t i = 0; i < ramp.size(); ++i) ASSERT_NEAR(left[i], gain * ramp[i] / 32768.0, 1e-4) << i;
  for (size_t i = ramp.size(); i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
  // The source has stopped by now, but the record of the ended voice is collected after a tick.
  QZAL_Tick();
  QZAL_EndedVoice ended;
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_Ok);
  EXPECT_EQ(ended.voiceId, voice);
  EXPECT_EQ(ended.soundId, stream);
  // 0 says that the sound ran out by itself. A voice that was stopped, or whose stream failed,
  // reports 1.
  EXPECT_EQ(ended.stopped, 0);
  QZAL_Tick();
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_NoData);
  // The task saw its source let go: the queue went back to the pool.
  QZAL_SubTick();
  QZAL_Tick();
  EXPECT_EQ(QZAL_State().system->queues->AvailableCount(), QZAL_State().system->queues->Count());
  unlink(path.c_str());
}

TEST_F(StreamPlayback, AThreeSecondVorbisFileStreamsToItsEndAtItsPitch) {
  const std::vector<uint8_t> ogg = MakeVorbis(2, 48000, 3 * 48000, 500.0);
  const std::string path = TempPath("tone.ogg");
  WriteFile(path, ogg);
  int32_t stream = -1;
  ASSERT_EQ(QZAL_StreamCreate(path.c_str(), true, &stream), AudioResult_Ok);
  const int32_t voice = Play(stream);
  // The sound has 144,000 frames and the limit is 192,000, which leaves a second to spare before
  // PlayOut gives up.
  std::vector<float> left = PlayOut(voice, 4 * 48000);
  size_t last = 0;
  int crossings = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    if (std::fabs(left[i]) > 1e-3f) last = i;
    if (i > 0 && (left[i - 1] < 0) != (left[i] < 0)) ++crossings;
  }
  // The tolerance of 48 frames is 1 ms, half a cycle at 500 Hz: near a zero crossing the last
  // samples can fall below the threshold that counts as sound.
  EXPECT_NEAR(double(last + 1), 3.0 * 48000, 48.0);
  // 500 Hz over 3 s makes about 3000 crossings. A lost or repeated stretch of the stream would
  // change that number; the limit of 3 Hz allows 18.
  EXPECT_NEAR(crossings / 2.0 / 3.0, 500.0, 3.0);
  QZAL_Tick();
  QZAL_EndedVoice ended;
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_Ok);
  EXPECT_EQ(ended.stopped, 0);
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_NoData);
  unlink(path.c_str());
}

// A missing file does not make QZAL_StreamCreate or the play call fail. It shows as a duration of
// -1 and as a voice that ends by itself once decoding has been tried.
TEST_F(StreamPlayback, AStreamWhoseFileIsMissingFailsAtTheTickAndEndsItsVoice) {
  int32_t stream = -1;
  ASSERT_EQ(QZAL_StreamCreate(TempPath("gone.ogg").c_str(), true, &stream), AudioResult_Ok);
  EXPECT_TRUE(Logged("Error: Failed to open file stream\n"));
  float duration = 0;
  QZAL_AudioGetDuration(stream, &duration);
  EXPECT_EQ(duration, -1.0f);
  const int32_t voice = Play(stream);
  ASSERT_GE(voice, kFirstVoiceId);
  QZAL_SubTick();
  QZAL_Tick();
  EXPECT_TRUE(Logged("Error: Failed to open file stream\n"));
  int32_t playing = 1;
  QZAL_AudioIsPlaying(voice, &playing);
  EXPECT_EQ(playing, 0);
  QZAL_Tick();
  QZAL_EndedVoice ended;
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_Ok);
  // The voice did not reach the end of a sound, so it is reported as stopped.
  EXPECT_EQ(ended.stopped, 1);
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_NoData);
}

namespace {
// Atomic because the test moves the time on while the device's own thread reads it.
std::atomic<int64_t> g_wavNow{0};
int64_t WavNow() { return g_wavNow.load(); }
}  // namespace

TEST(StreamOnWavDevice, AGeneratedVorbisFileStreamsToItsEndThroughTheWavFileDevice) {
  const std::string ogg = TempPath("device.ogg");
  const std::string out = TempPath("device_out.wav");
  WriteFile(ogg, MakeVorbis(2, 48000, 3 * 48000, 500.0));
  // The environment variable, the device factory and the fake clock are all in place before
  // QZAL_Init, which starts the device that uses them.
  setenv(kAudioWavEnv, out.c_str(), 1);
  AudioSystem_SetDecodingMode(0);
  OutputDevice_SetFactory(nullptr);
  Mixer_SetFakeClock(WavNow);
  Mixer_ResetTiming();
  const int64_t start = 9000000000;
  g_wavNow = start;
  QZAL_Init();
  auto* wav = dynamic_cast<ALCdevice_wav*>(AudioContext_GetCurrent()->GetDevice());
  // Makes sure that the WAV device was really chosen; the waits and the file read at the end
  // depend on it.
  ASSERT_NE(wav, nullptr);
  WaitForPacing(wav);
  int32_t stream = -1;
  ASSERT_EQ(QZAL_StreamCreate(ogg.c_str(), true, &stream), AudioResult_Ok);
  AudioPlayParams p;
  p.sound = stream;
  int32_t voice = -1;
  QZAL_AudioPlay(&p, &voice);
  ASSERT_GE(voice, kFirstVoiceId);
  ALsource* src = nullptr;
  for (AudioNoise* v : QZAL_State().voices)
    if (v && int32_t(v->id) == voice) src = AudioContext_GetCurrent()->FindSource(Voice_SourceId(v));
  // One decoding pass before each block: the device thread never waits for data.
  int blocks = 0;
  while (SourceState(src) != AL_STOPPED) {
    QZAL_SubTick();
    ++blocks;
    // Moves the fake clock to where this many blocks are due, then waits for the device to write
    // them. Decoding and mixing so go in step, however fast the machine is.
    g_wavNow = BlocksDue(start, blocks);
    WaitForBlocks(wav, blocks);
  }
  QZAL_Tick();
  QZAL_EndedVoice ended;
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_Ok);
  EXPECT_EQ(ended.voiceId, voice);
  EXPECT_EQ(ended.stopped, 0);
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&ended), AudioResult_NoData);
  // The device is shut down before its file is opened for reading, and the clock is given back
  // after the library has stopped using it.
  QZAL_Quit();
  Mixer_SetFakeClock(nullptr);
  Mixer_ResetTiming();
  unsetenv(kAudioWavEnv);
  AudioSystem_SetDecodingMode(1);

  FILE* f = fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  unlink(out.c_str());
  unlink(ogg.c_str());
  ASSERT_GT(bytes.size(), 44u);
  // Skips the 44 bytes of a plain PCM WAV header; the rest is 16-bit stereo.
  std::vector<int16_t> pcm((bytes.size() - 44) / 2);
  memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
  size_t first = pcm.size(), last = 0;
  int crossings = 0;
  for (size_t i = 0; i < pcm.size(); i += 2) {
    if (std::abs(pcm[i]) > 30) {
      // Counts in frames, two samples each. If nothing is audible, first stays at the end and last
      // at 0, and the check that first comes before last fails.
      first = std::min(first, i / 2);
      last = i / 2;
    }
    if (i >= 2 && (pcm[i - 2] < 0) != (pcm[i] < 0)) ++crossings;
  }
  ASSERT_LT(first, last);
  // Measured from the first audible frame to the last, so silence written before or after the
  // sound does not count.
  EXPECT_NEAR(double(last - first + 1), 3.0 * 48000, 48.0);
  EXPECT_NEAR(crossings / 2.0 / 3.0, 500.0, 3.0);
}
