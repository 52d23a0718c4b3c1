// A bounded load through the whole path: 200 framed clients each exchange 1,000
// messages with a loopback echo peer; nothing is lost, doubled or reordered, and
// every connection is closed at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network_fixture.h"

namespace {

using nettest::Events;
using nettest::LoopbackPeer;
using nettest::NetEvent;
using nettest::Num;
using nettest::Str;

constexpr int kClients = 200;
constexpr int kMessagesEach = 1000;
// Messages each client sends before the next frame runs: enough that many
// messages share one receive, few enough that no socket buffer fills.
constexpr int kBurst = 10;

class NetworkLoadTest : public nettest::NetworkTest {};

TEST_F(NetworkLoadTest, TwoHundredClientsExchangeAThousandMessagesEach) {
  LoopbackPeer peer({.greet = true});
  std::vector<int> sockets;
  for (int c = 0; c < kClients; ++c) {
    const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
    ASSERT_GE(s, 0);
    ASSERT_EQ(CallInt("network_connect", {Num(s), Str("127.0.0.1"), Num(peer.Port())}), 0) << c;
    sockets.push_back(s);
  }
  // One buffer per message text, reused: "<client>:<sequence>" padded with the
  // sequence's low byte so sizes vary.
  auto text = [](int c, int n) { return std::to_string(c) + ":" + std::to_string(n) + std::string(n % 37, '.'); };
  std::vector<int> received(kClients, 0);
  size_t seen = 0;
  bool inOrder = true;
  auto consume = [&] {
    for (; seen < Events().size(); ++seen) {
      const NetEvent& e = Events()[seen];
      const int c = e.id;  // sockets were made in order from slot 0
      if (e.type != 3 || c < 0 || c >= kClients || e.data != text(c, received[c])) {
        inOrder = false;
        continue;
      }
      ++received[c];
    }
    Events().clear();
    seen = 0;
  };
  ASSERT_EQ(sockets.front(), 0);
  for (int start = 0; start < kMessagesEach; start += kBurst) {
    for (int c = 0; c < kClients; ++c) {
      for (int n = start; n < start + kBurst; ++n) {
        const std::string t = text(c, n);
        const int b = BufferOf(t);
        ASSERT_EQ(CallInt("network_send_packet", {Num(sockets[c]), Buf(b), Num(static_cast<double>(t.size()))}),
                  static_cast<int>(t.size()) + 12);
        Buffer_Free(b);
      }
    }
    RunFrames([] { return true; });
    consume();
    ASSERT_TRUE(inOrder);
  }
  auto all = [&] {
    consume();
    for (int r : received) {
      if (r != kMessagesEach) return false;
    }
    return true;
  };
  ASSERT_TRUE(RunFrames(all, 60000));
  EXPECT_TRUE(inOrder);
  for (int s : sockets) Call("network_destroy", {Num(s)});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (peer.Closed() < kClients && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(peer.Closed(), kClients);
  EXPECT_EQ(peer.Accepted(), kClients);
}

}  // namespace
