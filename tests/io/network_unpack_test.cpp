// The frame unpacker over received byte ranges: however the transport splits or
// merges the bytes, every message comes out whole and in order; oversize and
// malformed data are dropped with one warning; nothing is read outside the bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "io/socket.h"
#include "network_fixture.h"
#include "support/capture_console.h"

namespace {

using nettest::Frame;

std::string DebugPacket(const std::string& body) {
  std::string p(44, '\0');
  const uint32_t words[3] = {kDebugPacketSignature, 44, static_cast<uint32_t>(44 + body.size())};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) p[w * 4 + b] = static_cast<char>((words[w] >> (8 * b)) & 0xFF);
  }
  return p + body;
}

// Feeds each receive (copied into its own heap block, so a read past it is
// caught by the sanitizers) and collects the messages in order.
std::vector<std::string> Feed(qzSocket& s, const std::vector<std::string>& receives) {
  std::vector<std::string> out;
  for (const std::string& r : receives) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[r.size() + 1]);
    std::memcpy(block.get(), r.data(), r.size());
    const uint8_t* position = block.get();
    const uint8_t* end = position + r.size();
    const uint8_t* message = nullptr;
    int32_t length = 0;
    if (Socket_IsDatagramType(s.type)) {
      if (UnpackVDR(&s, &position, &end, &message, &length)) out.emplace_back(reinterpret_cast<const char*>(message), length);
      continue;
    }
    while (UnpackVDR(&s, &position, &end, &message, &length)) {
      out.emplace_back(reinterpret_cast<const char*>(message), length);
    }
  }
  return out;
}

// Every way of cutting the stream into three receives.
std::vector<std::vector<std::string>> ThreeWaySplits(const std::string& stream) {
  std::vector<std::vector<std::string>> splits;
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); ++b) {
      splits.push_back({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)});
    }
  }
  return splits;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pReleaseConsole;
    g_pReleaseConsole = &log;
  }
  void TearDown() override { g_pReleaseConsole = saved; }
  CaptureConsole log;
  tagIConsole* saved = nullptr;
};

TEST_F(UnpackTest, EverySplitOfAStreamYieldsTheSameMessagesInOrder) {
  const std::vector<std::string> sent = {"alpha", "", std::string(40, 'x'), "b"};
  std::string stream;
  for (const std::string& m : sent) stream += Frame(m);
  stream += DebugPacket("dbg");
  std::vector<std::string> expected = sent;
  expected.push_back(DebugPacket("dbg"));
  for (const auto& split : ThreeWaySplits(stream)) {
    qzSocket s(eSocketType_tcp, kSocketMessageLimit);
    ASSERT_EQ(Feed(s, split), expected) << split[0].size() << "/" << split[1].size();
    EXPECT_EQ(s.pendingHeld, 0);
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(UnpackTest, OversizeMessagesAreSkippedAcrossReceives) {
  struct Case {
    const char* name;
    std::vector<std::string> receives;
    std::vector<std::string> expected;
  };
  const std::string big = Frame(std::string(200, 'B'));
  const std::vector<Case> cases = {
      {"both in one receive", {big + Frame(std::string(10, 's'))}, {std::string(10, 's')}},
      {"oversize spans two receives", {big.substr(0, 50), big.substr(50) + Frame("next")}, {"next"}},
      {"oversize spans three receives", {big.substr(0, 20), big.substr(20, 100), big.substr(120) + Frame("n")}, {"n"}},
      {"limit itself is allowed", {Frame(std::string(100, 'e'))}, {std::string(100, 'e')}},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    qzSocket s(eSocketType_tcp, 100);
    s.id = 7;
    EXPECT_EQ(Feed(s, c.receives), c.expected) << c.name;
    const bool oversize = c.expected.size() == 1 && c.expected[0].size() != 100;
    if (oversize) {
      ASSERT_EQ(log.lines.size(), 1u) << c.name;
      EXPECT_EQ(log.lines[0],
                "WARNING: Discarding 200 byte message on socket 7 - use network_set_config() to increase message size "
                "limit\n");
    }
  }
}

TEST_F(UnpackTest, MalformedStreamDataDropsTheReceiveAndFramingRestarts) {
  qzSocket s(eSocketType_tcp, kSocketMessageLimit);
  s.id = 3;
  EXPECT_TRUE(Feed(s, {"GET / HTTP/1.1\r\n\r\n" + Frame("lost")}).empty());
  EXPECT_TRUE(log.Has("WARNING: Discarding malformed data on socket 3 - are you mixing raw/non-raw network APIs?\n"));
  EXPECT_EQ(Feed(s, {Frame("kept")}), std::vector<std::string>{"kept"});
}

TEST_F(UnpackTest, HeadersThatLieAboutTheirSizeAreMalformed) {
  // A negative payload size, and a debugger packet whose total is smaller than
  // its own header (0 would never move on).
  std::string negative = Frame("");
  negative[8] = negative[9] = negative[10] = negative[11] = '\xff';
  std::string tiny = DebugPacket("");
  tiny[8] = 0;
  for (const std::string& data : {negative, tiny}) {
    log.lines.clear();
    qzSocket s(eSocketType_tcp, kSocketMessageLimit);
    EXPECT_TRUE(Feed(s, {data}).empty());
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST_F(UnpackTest, HugeDeclaredSizeWaitsWithoutReadingPastTheBytes) {
  std::string header = Frame("");
  header[8] = '\xfe';
  header[9] = header[10] = '\xff';
  header[11] = '\x7f';  // 0x7ffffffe bytes announced, above the limit
  qzSocket s(eSocketType_tcp, kSocketMessageLimit);
  EXPECT_TRUE(Feed(s, {header + "abc"}).empty());
  EXPECT_EQ(s.skipRemaining, 0x7ffffffe - 3);
  EXPECT_EQ(s.pendingHeld, 0);
}

TEST_F(UnpackTest, RawStreamsAndDatagrams) {
  qzSocket raw(eSocketType_tcp, kSocketMessageLimit);
  raw.raw = true;
  EXPECT_EQ(Feed(raw, {"any bytes", ""}), std::vector<std::string>{"any bytes"});

  // A datagram yields its first framed message only, or the whole datagram when
  // it carries no header; one whose header declares more than it holds yields
  // nothing, and leaves nothing behind for the next.
  qzSocket udp(eSocketType_udp, kSocketMessageLimit);
  EXPECT_EQ(Feed(udp, {Frame("one") + Frame("two"), "no header here", Frame("cut short").substr(0, 15), Frame("ok")}),
            (std::vector<std::string>{"one", "no header here", "ok"}));
}

}  // namespace
