// The network built-ins against loopback peers: raw and framed TCP, the connect
// handshake (waiting and frame by frame), connect failures and time-outs that
// end in exactly one result event, datagrams, the socket table's limits, the
// built-ins' argument checks, and secure WebSocket sockets against the local
// game host.
#include <sys/ioctl.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "network_fixture.h"
#include "platform/websocket/websocket.h"
#include "support/host_process.h"

namespace {

using nettest::Events;
using nettest::LoopbackPeer;
using nettest::NetEvent;
using nettest::Num;
using nettest::Str;
using testvalues::RaisedDuring;

class NetworkLoopbackTest : public nettest::NetworkTest {
 protected:
  // The data events of a socket, in order.
  static std::vector<std::string> DataOf(int socket) {
    std::vector<std::string> out;
    for (const NetEvent& e : Events()) {
      if (e.type == 3 && e.id == socket) out.push_back(e.data);
    }
    return out;
  }
  // A loopback port with nothing listening on it.
  static int ClosedPort() {
    int port = 0;
    const int fd = nettest::ListenLoopback(&port);
    close(fd);
    return port;
  }
};

TEST_F(NetworkLoopbackTest, RawTcpRoundTripCarriesPeerAddressAndPort) {
  LoopbackPeer peer({});
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_GE(s, 0);
  ASSERT_EQ(CallInt("network_connect_raw", {Num(s), Str("127.0.0.1"), Num(peer.Port())}), 0);
  const int b = BufferOf("hello");
  EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(b), Num(5)}), 5);
  ASSERT_TRUE(RunFrames([&] { return DataOf(s).size() == 1; }));
  const NetEvent& e = Events().back();
  EXPECT_EQ(e.data, "hello");
  EXPECT_EQ(e.size, 5);
  EXPECT_TRUE(e.hasBuffer);
  EXPECT_EQ(e.ip, "127.0.0.1");
  EXPECT_EQ(e.port, peer.Port());
  EXPECT_EQ(e.messageType, -1);  // only WebSocket messages carry a type
}

TEST_F(NetworkLoopbackTest, FramedMessagesSentInOneFrameArriveAsSeparateEventsInOrder) {
  LoopbackPeer peer({.greet = true});
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_EQ(CallInt("network_connect", {Num(s), Str("localhost"), Num(peer.Port())}), 0);
  EXPECT_TRUE(log.Has("Socket(" + std::to_string(s) + "): Handshake completed.\n"));
  const int one = BufferOf("one"), two = BufferOf("second message");
  EXPECT_EQ(CallInt("network_send_packet", {Num(s), Buf(one), Num(3)}), 3 + 12);
  EXPECT_EQ(CallInt("network_send_packet", {Num(s), Buf(two), Num(14)}), 14 + 12);
  const int empty = BufferOf("");
  EXPECT_EQ(CallInt("network_send_packet", {Num(s), Buf(empty), Num(0)}), 12);
  ASSERT_TRUE(RunFrames([&] { return DataOf(s).size() == 3; }));
  EXPECT_EQ(DataOf(s), (std::vector<std::string>{"one", "second message", ""}));
}

TEST_F(NetworkLoopbackTest, AsyncHandshakeReportsOnceAfterItCompletes) {
  struct Case {
    bool badConfirm;
    int succeeded;
    const char* logged;
  };
  for (const Case& c : {Case{false, 1, "Handshake completed."}, Case{true, 0, "Handshake step 2 failed"}}) {
    Events().clear();
    LoopbackPeer peer({.greet = true, .badConfirm = c.badConfirm});
    const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
    EXPECT_EQ(CallInt("network_connect_async", {Num(s), Str("127.0.0.1"), Num(peer.Port())}), s);
    EXPECT_FALSE(g_network_async_connect);  // set only for the call
    ASSERT_TRUE(RunFrames([&] { return CountType(4) == 1; }));
    RunFrames([] { return false; }, 50);
    ASSERT_EQ(CountType(4), 1);
    const NetEvent& e = Events().front();
    EXPECT_EQ(e.succeeded, c.succeeded);
    EXPECT_EQ(e.socket, s);
    EXPECT_EQ(e.id, s);
    EXPECT_TRUE(log.Has(c.logged));
    Call("network_destroy", {Num(s)});
  }
}

TEST_F(NetworkLoopbackTest, ConnectToClosedPortFails) {
  const int port = ClosedPort();
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  EXPECT_LT(CallInt("network_connect_raw", {Num(s), Str("127.0.0.1"), Num(port)}), 0);
  EXPECT_TRUE(log.Has("failed (10061)")) << "refused, under its documented number";

  // Without waiting: exactly one failure event, however many frames follow.
  EXPECT_EQ(CallInt("network_connect_raw_async", {Num(s), Str("127.0.0.1"), Num(port)}), s);
  ASSERT_TRUE(RunFrames([] { return CountType(4) >= 1; }));
  RunFrames([] { return false; }, 100);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].succeeded, 0);
  EXPECT_EQ(Events()[0].ip, "127.0.0.1");
  EXPECT_EQ(Events()[0].port, port);
  // The failure names the socket by its table index, with the documented number.
  EXPECT_TRUE(log.Has("Socket(" + std::to_string(s) + "): Connection failed (10061)"));
}

TEST_F(NetworkLoopbackTest, SilentPeerTimesOutAfterTheConfiguredLimit) {
  LoopbackPeer peer({.echo = false});  // accepts, never greets
  EXPECT_EQ(CallInt("network_set_config", {Num(0), Num(300)}), 0);
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallInt("network_connect_async", {Num(s), Str("127.0.0.1"), Num(peer.Port())}), s);
  ASSERT_TRUE(RunFrames([] { return CountType(4) == 1; }, 5000));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(Events()[0].succeeded, 0);
  EXPECT_TRUE(log.Has("Handshake step 1 timed out"));

  // Waiting for it gives -1 after the same limit.
  const int t = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  EXPECT_EQ(CallInt("network_connect", {Num(t), Str("127.0.0.1"), Num(peer.Port())}), -1);
}

TEST_F(NetworkLoopbackTest, ClientSeesNoEventWhenThePeerCloses) {
  int port = 0;
  const int listener = nettest::ListenLoopback(&port);
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_EQ(CallInt("network_connect_raw", {Num(s), Str("127.0.0.1"), Num(port)}), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(send(accepted, "bye", 3, 0), 3);
  close(accepted);
  close(listener);
  RunFrames([] { return false; }, 100);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].data, "bye");
}

TEST_F(NetworkLoopbackTest, DatagramsCarryTheSenderAndItsPort) {
  int port = ClosedPort();
  const int receiver = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(port)});
  ASSERT_GE(receiver, 0);
  const int sender = CallInt("network_create_socket", {Num(eSocketType_udp)});
  const int b = BufferOf("ping!");
  EXPECT_EQ(CallInt("network_send_udp", {Num(sender), Str("127.0.0.1"), Num(port), Buf(b), Num(5)}), 5 + 12);
  EXPECT_EQ(CallInt("network_send_udp_raw", {Num(sender), Str("127.0.0.1"), Num(port), Buf(b), Num(4)}), 4);
  ASSERT_TRUE(RunFrames([&] { return DataOf(receiver).size() == 2; }));
  EXPECT_EQ(DataOf(receiver), (std::vector<std::string>{"ping!", "ping"}));
  EXPECT_EQ(Events()[0].ip, "127.0.0.1");
  EXPECT_GT(Events()[0].port, 0);
  // A stream socket refuses datagram sends.
  const int tcp = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  EXPECT_EQ(CallInt("network_send_udp", {Num(tcp), Str("127.0.0.1"), Num(port), Buf(b), Num(5)}), -1);
  EXPECT_TRUE(log.Has("network_send_udp() - can only send UDP on UDP sockets\n"));
}

// A port past 16 bits would wrap to another port (65536 + p is p): every
// built-in naming one refuses it and nothing reaches the port it wraps to.
TEST_F(NetworkLoopbackTest, PortsPastSixteenBitsAreRefusedRatherThanWrapped) {
  LoopbackPeer peer({});
  int udpPort = ClosedPort();
  const int receiver = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(udpPort)});
  ASSERT_GE(receiver, 0);
  const int udp = CallInt("network_create_socket", {Num(eSocketType_udp)});
  const int tcp = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  const int b = BufferOf("ping!");
  const double wrappedTcp = 65536.0 + peer.Port(), wrappedUdp = 65536.0 + udpPort;
  const struct {
    const char* name;
    std::vector<RValue> args;
  } cases[] = {
      {"network_connect_raw", {Num(tcp), Str("127.0.0.1"), Num(wrappedTcp)}},
      {"network_connect", {Num(tcp), Str("127.0.0.1"), Num(wrappedTcp)}},
      {"network_send_udp", {Num(udp), Str("127.0.0.1"), Num(wrappedUdp), Buf(b), Num(5)}},
      {"network_send_udp_raw", {Num(udp), Str("127.0.0.1"), Num(wrappedUdp), Buf(b), Num(5)}},
      {"network_send_udp_raw", {Num(udp), Str("127.0.0.1"), Num(-1), Buf(b), Num(5)}},
      {"network_create_socket_ext", {Num(eSocketType_udp), Num(wrappedUdp)}},
      {"network_create_server", {Num(eSocketType_tcp), Num(65536 + 1), Num(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    EXPECT_LT(CallInt(c.name, c.args), 0);
    EXPECT_TRUE(log.Has("is outside 0..65535"));
  }
  RunFrames([] { return false; }, 20);
  EXPECT_TRUE(DataOf(receiver).empty());
  EXPECT_EQ(peer.Accepted(), 0);
}

// Every datagram is read on its own: one that is empty, declares more than the
// limit, or is cut short is dropped (and logged) without touching the next.
// Each event keeps the text of its own sender, also when senders alternate
// within one frame and all their maps are alive together.
TEST_F(NetworkLoopbackTest, DatagramsFromAlternatingSendersKeepTheirOwnAddresses) {
  int port = ClosedPort();
  const int receiver = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(port)});
  ASSERT_GE(receiver, 0);
  const int v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to4.sin_port = htons(static_cast<uint16_t>(port));
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_addr = in6addr_loopback;
  to6.sin6_port = htons(static_cast<uint16_t>(port));
  auto send4 = [&](const char* text) {
    return sendto(v4, text, 1, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4) == 1;
  };
  ASSERT_TRUE(send4("a"));
  if (sendto(v6, "b", 1, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6) != 1) {
    close(v4);
    close(v6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(send4("c"));
  close(v4);
  close(v6);
  ASSERT_TRUE(RunFrames([&] { return DataOf(receiver).size() == 3; }));
  ASSERT_EQ(DataOf(receiver), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> senders;
  for (const NetEvent& e : Events()) senders.push_back(e.ip);
  EXPECT_EQ(senders, (std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.1"}));
}

TEST_F(NetworkLoopbackTest, ABadDatagramIsDroppedAloneAndTheNextOnesArrive) {
  const int port = ClosedPort();
  const int receiver = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(port)});
  ASSERT_GE(receiver, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  auto header = [](uint32_t declared) {
    std::string h = nettest::Frame("");
    for (int b = 0; b < 4; ++b) h[8 + b] = static_cast<char>((declared >> (8 * b)) & 0xFF);
    return h;
  };
  const std::vector<std::string> datagrams = {
      "",                                // empty
      header(1000000000) + "huge",       // over the message limit
      nettest::Frame("after huge"),      //
      header(100) + "only ten b",        // declares more than it holds
      nettest::Frame("last"),
  };
  for (const std::string& d : datagrams) {
    ASSERT_EQ(sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  close(sender);
  ASSERT_TRUE(RunFrames([&] { return DataOf(receiver).size() >= 2; }));
  EXPECT_EQ(DataOf(receiver), (std::vector<std::string>{"after huge", "last"}));
  EXPECT_TRUE(log.Has("Discarding 1000000000 byte message"));
  EXPECT_TRUE(log.Has("Got a UDP packet, but UnpackVDR() didn't like it, dropping!"));
}

// A sender that never stops: one poll reads a bounded number of datagrams and
// returns, so the frame ends while the flood goes on. Before the bound the
// poll read for as long as datagrams kept coming.
TEST_F(NetworkLoopbackTest, ADatagramFloodCannotHoldThePollForEver) {
  const int port = ClosedPort();
  const int receiver = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(port)});
  ASSERT_GE(receiver, 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> gaveUp{false};
  std::atomic<long> sent{0};
  auto flood = [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const std::string d = nettest::Frame("f");
    // The time limit bounds only a failing run, where the poll never returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.load()) {
      if (std::chrono::steady_clock::now() > until) {
        gaveUp = true;
        break;
      }
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
    }
    close(fd);
  };
  // Several senders: together they outrun the reader's work per message.
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) senders.emplace_back(flood);
  while (sent.load() < 10000 && !gaveUp.load()) std::this_thread::yield();
  Network_Update();
  stop = true;
  for (std::thread& t : senders) t.join();
  EXPECT_FALSE(gaveUp.load()) << "the poll read until the sender stopped";
  Async_Pump();
  EXPECT_LE(static_cast<int>(DataOf(receiver).size()), kDatagramsPerFrame);
  EXPECT_GE(DataOf(receiver).size(), 1u);
}

// A peer floods a framed socket with tiny messages. One frame hands out a
// bounded share of them, whatever the system holds; the rest wait there and
// arrive, all and in order, in the frames after.
TEST_F(NetworkLoopbackTest, AFloodOfTinyFramesIsHandedOutAShareAFrame) {
  constexpr int kFrames = 12000;
  constexpr int kFrameBytes = kFrameHeaderSize + 4;
  constexpr int kMostInOneFrame = kStreamMessagesPerFrame + kStreamReadPiece / kFrameHeaderSize;
  int port = 0;
  const int listener = nettest::ListenLoopback(&port);
  std::thread peer([&] {
    const int fd = nettest::AcceptAndGreet(listener);
    const std::string confirm = nettest::HandshakeConfirm();
    send(fd, confirm.data(), confirm.size(), MSG_NOSIGNAL);
    std::string stream;
    for (int i = 0; i < kFrames; ++i) {
      std::string payload(4, '\0');
      std::memcpy(payload.data(), &i, sizeof i);
      stream += nettest::Frame(payload);
    }
    send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);  // ends early when the socket goes
    close(fd);
  });
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  struct Ending {
    ~Ending() {
      CallInt("network_destroy", {Num(socket)});
      peer.join();
      close(listener);
    }
    int socket;
    std::thread& peer;
    int listener;
  } ending{s, peer, listener};
  ASSERT_EQ(CallInt("network_connect", {Num(s), Str("127.0.0.1"), Num(port)}), 0);
  const int fd = static_cast<int>(Socket_Slot(s).socket->handle);
  const int roomy = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  // Wait until the system holds more than one frame may hand out. The time
  // limit bounds only a failing run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int waiting = 0;
  while ((ioctl(fd, FIONREAD, &waiting) != 0 || waiting < (kMostInOneFrame + 1) * kFrameBytes) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_GE(waiting, (kMostInOneFrame + 1) * kFrameBytes);
  Network_Update();
  Async_Pump();
  const size_t first = DataOf(s).size();
  EXPECT_GE(first, static_cast<size_t>(kStreamMessagesPerFrame));
  EXPECT_LE(first, static_cast<size_t>(kMostInOneFrame));
  ASSERT_TRUE(RunFrames([&] { return DataOf(s).size() >= static_cast<size_t>(kFrames); }, 30000));
  const std::vector<std::string> got = DataOf(s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    int index = -1;
    ASSERT_EQ(got[i].size(), 4u);
    std::memcpy(&index, got[i].data(), sizeof index);
    ASSERT_EQ(index, i);
  }
}

// The peer stops reading: the kernel's buffer fills, then the socket's own
// queue; from then on a send is refused whole. When the peer reads again the
// stream holds exactly the accepted frames, whole and in order.
TEST_F(NetworkLoopbackTest, FramesGoOutWholeOrNotAtAllWhenThePeerStopsReading) {
  int port = 0;
  const int listener = nettest::ListenLoopback(&port);
  constexpr int32_t kPayload = 10000;
  std::atomic<bool> drain{false};
  std::atomic<size_t> expected{0};
  std::atomic<bool> peerDone{false};
  std::string received;
  std::thread peer([&] {
    const int fd = nettest::AcceptAndGreet(listener);
    const std::string confirm = nettest::HandshakeConfirm();
    send(fd, confirm.data(), confirm.size(), MSG_NOSIGNAL);
    while (!drain.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char chunk[65536];
    while (received.size() < expected.load()) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    peerDone = true;
  });
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_EQ(CallInt("network_connect", {Num(s), Str("127.0.0.1"), Num(port)}), 0);
  qzSocket* socket = Socket_Slot(s).socket;
  socket->sendQueueLimit = 1 << 18;  // a small queue fills quickly
  // Frame i carries i in its first bytes and 'a' + i % 26 in the rest. A send
  // goes out whole or is refused whole, and is refused only when the queue,
  // after giving the kernel all it takes, has no room for the frame. Given a
  // moment the kernel takes more (it packs what it holds and opens its window
  // a little), so a send after a refusal may fit again; a refusal is reported
  // once until a send is accepted.
  int accepted = 0;
  int refusalRuns = 0;
  bool lastRefused = false;
  const auto sendNext = [&] {
    std::string payload(kPayload, static_cast<char>('a' + accepted % 26));
    std::memcpy(payload.data(), &accepted, sizeof accepted);
    const int b = BufferOf(payload);
    const int r = CallInt("network_send_packet", {Num(s), Buf(b), Num(kPayload)});
    Buffer_Free(b);
    if (r == kPayload + 12) {
      ++accepted;
      lastRefused = false;
    } else {
      EXPECT_EQ(r, -1) << "a frame went out in part";
      EXPECT_GT(socket->sendQueue.size() - socket->sendQueueSent + kPayload + 12, socket->sendQueueLimit)
          << "refused while the queue had room";
      if (!lastRefused) ++refusalRuns;
      lastRefused = true;
    }
  };
  for (int i = 0; i < 5000 && refusalRuns == 0; ++i) sendNext();
  ASSERT_EQ(refusalRuns, 1) << "the peer read nothing, so the queue must fill";
  for (int i = 0; i < 3; ++i) sendNext();
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& line) { return line.find("send queue is full") != std::string::npos; }),
            refusalRuns);
  expected = static_cast<size_t>(accepted) * (kPayload + 12);
  drain = true;
  EXPECT_TRUE(RunFrames([&] { return peerDone.load(); }, 30000));
  peer.join();
  close(listener);
  ASSERT_EQ(received.size(), expected.load());
  for (int i = 0; i < accepted; ++i) {
    const std::string frame = received.substr(static_cast<size_t>(i) * (kPayload + 12), kPayload + 12);
    ASSERT_EQ(frame.substr(0, 12), nettest::Frame(std::string(kPayload, 'x')).substr(0, 12)) << "frame " << i;
    int index = -1;
    std::memcpy(&index, frame.data() + 12, sizeof index);
    ASSERT_EQ(index, i);
    ASSERT_EQ(frame.back(), static_cast<char>('a' + i % 26)) << "frame " << i;
  }
  EXPECT_TRUE(socket->sendQueue.empty());
}

// The first peer greets, sends the header of a 100-byte frame and five of its
// bytes, then hangs up. The same socket is connected again, to a peer that
// echoes: the connect must make a new connection (not keep the dead one), and
// the bytes of the dead connection must not be taken as the start of the new
// stream, so the echoed frame arrives as it was sent.
TEST_F(NetworkLoopbackTest, AReconnectedSocketStartsWithNoBytesOfItsLastConnection) {
  int port = 0;
  const int listener = nettest::ListenLoopback(&port);
  std::thread first([&] {
    const int fd = nettest::AcceptAndGreet(listener);
    const std::string confirm = nettest::HandshakeConfirm();
    const std::string cut = confirm + nettest::Frame(std::string(100, 'o')).substr(0, 17);
    send(fd, cut.data(), cut.size(), MSG_NOSIGNAL);
    close(fd);
  });
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_EQ(CallInt("network_connect", {Num(s), Str("127.0.0.1"), Num(port)}), 0);
  first.join();
  close(listener);
  qzSocket* socket = Socket_Slot(s).socket;
  ASSERT_TRUE(RunFrames([&] { return socket->pendingHeld == 17; }));

  LoopbackPeer second({.greet = true});
  // Bounds only a failing run, where the handshake waits on the dead connection.
  socketConnectTimeout = 10000;
  ASSERT_EQ(CallInt("network_connect", {Num(s), Str("127.0.0.1"), Num(second.Port())}), 0);
  EXPECT_EQ(second.Accepted(), 1);
  const int b = BufferOf("fresh");
  EXPECT_EQ(CallInt("network_send_packet", {Num(s), Buf(b), Num(5)}), 5 + 12);
  ASSERT_TRUE(RunFrames([&] { return !DataOf(s).empty(); }));
  EXPECT_EQ(DataOf(s), std::vector<std::string>{"fresh"});
}

TEST_F(NetworkLoopbackTest, SendSizesAreCheckedAgainstTheBuffer) {
  LoopbackPeer peer({});
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_EQ(CallInt("network_connect_raw", {Num(s), Str("127.0.0.1"), Num(peer.Port())}), 0);
  const int b = BufferOf("12345");
  for (int size : {6, 100000, -1}) {
    EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(b), Num(size)}), -1) << size;
    EXPECT_EQ(CallInt("network_send_packet", {Num(s), Buf(b), Num(size)}), -1) << size;
  }
  RunFrames([] { return false; }, 50);
  EXPECT_TRUE(Events().empty());
}

TEST_F(NetworkLoopbackTest, NetworkDebugDumpsPayloads) {
  LoopbackPeer peer({});
  g_networkDebug = true;
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  ASSERT_EQ(CallInt("network_connect_raw", {Num(s), Str("127.0.0.1"), Num(peer.Port())}), 0);
  const int b = BufferOf("Hi!");
  CallInt("network_send_raw", {Num(s), Buf(b), Num(3)});
  ASSERT_TRUE(RunFrames([&] { return DataOf(s).size() == 1; }));
  EXPECT_TRUE(log.Has("WRI : "));
  EXPECT_TRUE(log.Has("RCV : "));
  EXPECT_TRUE(log.Has("00000000 ::  48 69 21\t H i .\n"));
}

// Leaves the stack below the caller full of string values that all hold
// `record`, the first starting `phase` 8-byte words in, so a value that a
// later call frees before setting it shows up as a reference dropped from the
// record instead of as a wild pointer.
[[gnu::noinline]] void LeaveStringsOnTheStack(RefCountedString* record, size_t phase) {
  constexpr size_t kWords = 8192;
  [[maybe_unused]] volatile uint64_t words[kWords];
  const uint64_t pointer = reinterpret_cast<uintptr_t>(record);
  const uint64_t flagsAndKind = uint64_t{kValueString} << 32;  // flags 0, kind string
  for (size_t i = 0; i < kWords; ++i) words[i] = (i + phase) % 2 == 0 ? pointer : flagsAndKind;
}

// Posts a data event from a frame a gap below the caller's, so the whole
// frame of the call lies on words the filler above wrote (the filler's own
// frame top holds only its saved registers).
[[gnu::noinline]] void PostDataEventBelowAGap(int32_t buffer, int32_t size) {
  [[maybe_unused]] volatile char gap[4096];
  gap[0] = 0;
  Network_PostDataEvent(-1, buffer, size, -1);
}

// A data event's map is built from values it set itself: whatever the stack
// held before (here, stale strings at either alignment of a value) is neither
// freed nor kept.
TEST_F(NetworkLoopbackTest, ADataEventReleasesNothingLeftOnTheStack) {
  constexpr int32_t kHeld = 1000;
  RefCountedString* record = RefCountedString::NewCopy("stale", 5);
  record->refCount = kHeld;
  for (const size_t phase : {size_t{0}, size_t{1}}) {
    const int32_t buffer = BufferOf("data");
    LeaveStringsOnTheStack(record, phase);
    PostDataEventBelowAGap(buffer, 4);
    EXPECT_EQ(record->refCount.load(), kHeld) << "phase " << phase;
  }
  Async_Pump();
  ASSERT_EQ(CountType(3), 2);
  EXPECT_EQ(Events()[0].data, "data");
  EXPECT_TRUE(Events()[1].hasBuffer);
  record->refCount = 1;
  record->Release();
}

TEST_F(NetworkLoopbackTest, ResolveGivesTheIpv4TextOfLocalhost) {
  RValue r = Call("network_resolve", {Str("localhost")});
  ASSERT_EQ(RValue_GetKind(&r), kValueString);
  EXPECT_STREQ(r.str->text, "127.0.0.1");
  RValue_FreeIfCounted(&r);
  r = Call("network_resolve", {Str("no such host.invalid")});
  EXPECT_STREQ(r.str->text, "");
  RValue_FreeIfCounted(&r);
}

TEST_F(NetworkLoopbackTest, TheTableHoldsExactly1024Sockets) {
  for (int i = 0; i < kSocketTableSize; ++i) ASSERT_EQ(CallInt("network_create_socket", {Num(3)}), i);
  int last = 0;
  EXPECT_EQ(RaisedDuring([&] { last = CallInt("network_create_socket", {Num(3)}); }),
            std::vector<std::string>{"Cannot allocate any more sockets"});
  EXPECT_EQ(last, -1);
  EXPECT_EQ(RaisedDuring([&] { CallInt("network_create_server", {Num(0), Num(0), Num(4)}); }),
            std::vector<std::string>{"Cannot allocate anymore sockets"});
  Call("network_destroy", {Num(500)});
  EXPECT_EQ(CallInt("network_create_socket", {Num(3)}), 500);
}

TEST_F(NetworkLoopbackTest, ArgumentErrorsOfTheBuiltins) {
  struct Case {
    const char* name;
    std::vector<RValue> args;
    const char* raised;
    int result;
  };
  const int b = BufferOf("x");
  const std::vector<Case> cases = {
      {"network_send_raw", {Num(0), Buf(b), Num(1), Num(3)},
       "network_send_raw() - Invalid combined use of network_send_binary and network_send_text", -1},
      {"network_send_raw", {Num(0), Buf(b), Num(1), Num(4)}, "network_send_raw() - Invalid 'options' parameter", -1},
      {"network_set_config", {Num(9)}, "network_set_config : unknown parameter", -1},
      {"network_create_socket", {Num(2)}, "Error: Bluetooth not yet implemented", -1},
      {"network_create_server", {Num(0), Num(0), Num(1015)},
       "Maximum number of clients for server must be less than 1014 on this platform", -1},
      {"network_create_server", {Num(0), Num(0), Num(0)}, "Maximum number of clients for server cannot be less than 1",
       -1},
      {"network_create_server", {Num(7), Num(0), Num(3)}, "Error: WSS not yet implemented", -1},
      {"network_connect", {Num(-1), Str("x"), Num(1)}, "Illegal socket index", 0},
      {"network_connect", {Num(0), Str("x")}, "Illegal argument count", 0},
      {"network_connect_raw_async", {Num(-2), Str("x"), Num(1)}, "Illegal socket index", -1},
      {"network_connect_raw", {Num(-3), Str("x"), Num(1)}, "Illegal socket index", -1},
  };
  for (const Case& c : cases) {
    int result = 99;
    EXPECT_EQ(RaisedDuring([&] { result = CallInt(c.name, c.args); }), std::vector<std::string>{c.raised}) << c.name;
    EXPECT_EQ(result, c.result) << c.raised;
  }
  // Sending raw with a WebSocket option on a TCP socket.
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  EXPECT_EQ(RaisedDuring([&] { CallInt("network_send_raw", {Num(s), Buf(b), Num(1), Num(1)}); }),
            std::vector<std::string>{
                "network_send_raw() - Invalid use of network_send_binary option with non-WebSocket socket"});
  Call("network_destroy", {Num(5000)});
  EXPECT_TRUE(log.Has("FreeSocket: Specified socket 5000 invalid\n"));
  // Connects to slots that hold no socket, or hold a server, refuse quietly.
  const int server = CallInt("network_create_server", {Num(0), Num(0), Num(1014)});
  ASSERT_GE(server, 0);
  EXPECT_EQ(CallInt("network_connect_raw", {Num(server), Str("127.0.0.1"), Num(1)}), -1);
  EXPECT_EQ(CallInt("network_connect_raw", {Num(900), Str("127.0.0.1"), Num(1)}), -1);
  EXPECT_EQ(CallInt("network_connect_async", {Num(5000), Str("127.0.0.1"), Num(1)}), -1);
}

// ------------------------------------------------------ secure WebSockets

class NetworkWebSocketTest : public nettest::NetworkTest {
 protected:
  void SetUp() override {
    nettest::NetworkTest::SetUp();
    ASSERT_TRUE(testhosts::TestCertificates().ok);
    WebSocket_SetTrustFile(testhosts::TestCertificates().ca());
  }
  void TearDown() override {
    nettest::NetworkTest::TearDown();
    WebSocket_SetTrustFile("");
  }
  // A type-7 socket connected without waiting; the connect result event.
  int ConnectAsync(int port, const std::string& host = "127.0.0.1") {
    const int s = CallInt("network_create_socket", {Num(eSocketType_wss)});
    EXPECT_EQ(CallInt("network_connect_raw_async", {Num(s), Str(host.c_str()), Num(port)}), s);
    EXPECT_TRUE(RunFrames([] { return CountType(4) >= 1; }, 10000));
    return s;
  }
  static const NetEvent* ConnectResult() {
    for (const NetEvent& e : Events()) {
      if (e.type == 4) return &e;
    }
    return nullptr;
  }
};

TEST_F(NetworkWebSocketTest, StatusQueryOverSecureWebSocket) {
  testhosts::HostProcess host(testhosts::GameHostArgs());
  ASSERT_GT(host.Port(), 0);
  const int s = ConnectAsync(host.Port());
  ASSERT_NE(ConnectResult(), nullptr);
  EXPECT_EQ(ConnectResult()->succeeded, 1);
  EXPECT_EQ(ConnectResult()->ip, "");  // WebSocket sockets keep no peer address
  EXPECT_EQ(ConnectResult()->port, 0);
  const int q = BufferOf("{\"type\": 0}");
  EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(q), Num(11), Num(2)}), 11);
  ASSERT_TRUE(RunFrames([] { return CountType(3) == 1; }, 10000));
  const NetEvent& e = Events().back();
  EXPECT_EQ(e.messageType, 1);
  EXPECT_NE(e.data.find("\"players\": 42"), std::string::npos) << e.data;
  ASSERT_EQ(CountType(4), 1);
}

TEST_F(NetworkWebSocketTest, RefusedUpgradeGivesOneFailure) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--refuse"}));
  ASSERT_GT(host.Port(), 0);
  ConnectAsync(host.Port());
  RunFrames([] { return false; }, 100);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].succeeded, 0);
  // The client's own account of the refusal reaches the release log.
  EXPECT_TRUE(log.Has("404")) << (log.lines.empty() ? "" : log.lines.back());
}

TEST_F(NetworkWebSocketTest, FragmentedLargeAnswerArrivesAsOneMessage) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--oversize", "10000", "--fragment", "1000"}));
  ASSERT_GT(host.Port(), 0);
  const int s = ConnectAsync(host.Port());
  ASSERT_EQ(ConnectResult()->succeeded, 1);
  const int q = BufferOf("?");
  EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(q), Num(1)}), 1);
  ASSERT_TRUE(RunFrames([] { return CountType(3) == 1; }, 10000));
  EXPECT_EQ(Events().back().data, std::string(10000, 'x'));
}

TEST_F(NetworkWebSocketTest, TwoSendsInOneFrameComeBackInOrderWithTheirKinds) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--mode", "echo"}));
  ASSERT_GT(host.Port(), 0);
  // A ws:// URL on a secure socket is upgraded; its explicit port stays.
  const std::string url = "ws://localhost:" + std::to_string(host.Port()) + "/";
  const int s = CallInt("network_create_socket", {Num(eSocketType_wss)});
  EXPECT_EQ(CallInt("network_connect_raw_async", {Num(s), Str(url.c_str()), Num(0)}), s);
  EXPECT_TRUE(log.Has("is insecure - upgrading to wss://"));
  ASSERT_TRUE(RunFrames([] { return CountType(4) == 1; }, 10000));
  ASSERT_EQ(ConnectResult()->succeeded, 1);
  const int a = BufferOf("text one"), b = BufferOf("\x01\x02");
  EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(a), Num(8), Num(2)}), 8);
  EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(b), Num(2), Num(1)}), 2);
  ASSERT_TRUE(RunFrames([] { return CountType(3) == 2; }, 10000));
  EXPECT_EQ(Events()[1].data, "text one");
  EXPECT_EQ(Events()[1].messageType, 2);
  EXPECT_EQ(Events()[2].data, "\x01\x02");
  EXPECT_EQ(Events()[2].messageType, 1);
}

TEST_F(NetworkWebSocketTest, HostThatClosesAtOnceSendsNoData) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--close-early"}));
  ASSERT_GT(host.Port(), 0);
  const int s = ConnectAsync(host.Port());
  RunFrames([] { return false; }, 200);
  EXPECT_EQ(CountType(4), 1);
  EXPECT_EQ(CountType(3), 0);
  const int q = BufferOf("late");
  EXPECT_EQ(CallInt("network_send_raw", {Num(s), Buf(q), Num(4)}), -1);
}

}  // namespace
