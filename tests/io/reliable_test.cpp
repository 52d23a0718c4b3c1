// Reliable UDP through the built-ins, on a fake clock: against a plain test
// socket that crafts and reads packets (repeats, damage, unknown kinds,
// acknowledgements from the right and the wrong address, resends until the
// tries run out), and between two reliable sockets through a seeded relay that
// drops, duplicates, reorders and corrupts in both directions.
#include <gtest/gtest.h>

#include <random>

#include "corelib/digest.h"
#include "io/reliable.h"
#include "network_fixture.h"
#include "platform/os/os.h"

namespace {

using nettest::Events;
using nettest::NetEvent;
using nettest::Num;
using nettest::Str;

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
uint32_t ReadU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
std::string Packet(uint32_t kind, uint32_t sequence, const std::string& body) {
  const std::string rest = U32(kind) + U32(sequence) + body;
  return U32(CRC32_Calc(rest.data(), static_cast<int64_t>(rest.size()))) + rest;
}

// A plain UDP socket on the IPv4 loopback.
struct Peer {
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(fd); }
  void SendTo(int to, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to));
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Every datagram waiting.
  std::vector<std::string> Receive() const {
    std::vector<std::string> out;
    char block[65536];
    while (true) {
      const ssize_t n = recv(fd, block, sizeof block, 0);
      if (n < 0) return out;
      out.emplace_back(block, static_cast<size_t>(n));
    }
  }
  int fd = -1;
  int port = 0;
};

class ReliableTest : public nettest::NetworkTest {
 protected:
  void SetUp() override {
    nettest::NetworkTest::SetUp();
    g_now = 1000000000;
    os::SetFakeClock(FakeNow);
  }
  void TearDown() override {
    nettest::NetworkTest::TearDown();
    os::SetFakeClock(nullptr);
  }
  // A reliable UDP socket on a port the system picks: slot and port.
  std::pair<int, int> ReliableSocket() {
    const int slot = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(0)});
    EXPECT_GE(slot, 0);
    CallInt("network_set_config", {Num(2), Num(slot)});
    sockaddr_in6 a{};
    socklen_t length = sizeof a;
    getsockname(static_cast<int>(Socket_Slot(slot).socket->handle), reinterpret_cast<sockaddr*>(&a), &length);
    return {slot, ntohs(a.sin6_port)};
  }
  int SendUdp(int slot, int port, const std::string& text) {
    const int32_t buffer = BufferOf(text);
    const int r = CallInt("network_send_udp", {Num(slot), Str("127.0.0.1"), Num(port), Buf(buffer),
                                               Num(static_cast<double>(text.size()))});
    CallInt("buffer_delete", {Buf(buffer)});
    return r;
  }
  static void Frame(int64_t advanceMicros) {
    g_now += advanceMicros;
    Network_Update();
    Async_Pump();
  }
  static std::vector<std::string> DataOf(int slot) {
    std::vector<std::string> out;
    for (const NetEvent& e : Events()) {
      if (e.type == 3 && e.id == slot) out.push_back(e.data);
    }
    return out;
  }
};

TEST_F(ReliableTest, IncomingPacketsAreCheckedDeliveredOnceAndAcknowledged) {
  const auto [slot, port] = ReliableSocket();
  Peer peer;
  const std::string data = Packet(kRelyData, 77, nettest::Frame("once"));
  peer.SendTo(port, data);
  peer.SendTo(port, data);
  std::string damaged = Packet(kRelyData, 78, nettest::Frame("damaged"));
  damaged[14] ^= 0x20;
  peer.SendTo(port, damaged);
  peer.SendTo(port, Packet(7, 79, "odd kind"));
  const std::string plain = U32(kRelyPlain) + nettest::Frame("plain");
  peer.SendTo(port, U32(CRC32_Calc(plain.data(), static_cast<int64_t>(plain.size()))) + plain);
  peer.SendTo(port, std::string("\x01\x02\x03", 3));
  Frame(0);
  EXPECT_EQ(DataOf(slot), (std::vector<std::string>{"once", "plain"}));
  EXPECT_TRUE(log.Has("Already received packet 77 from 127.0.0.1:" + std::to_string(peer.port)));
  EXPECT_TRUE(log.Has("RELY: crc on incoming packet from 127.0.0.1:" + std::to_string(peer.port) +
                      " does not match, discarding!"));
  EXPECT_TRUE(log.Has("(unknown type).  discarding!"));
  EXPECT_TRUE(peer.Receive().empty()) << "acknowledged before its time";

  // A second later both copies are acknowledged in one packet.
  Frame(kRelyAckInterval + 1);
  const std::vector<std::string> acks = peer.Receive();
  ASSERT_EQ(acks.size(), 1u);
  const std::string& ack = acks[0];
  ASSERT_EQ(ack.size(), 20u);
  EXPECT_EQ(ReadU32(ack, 0), CRC32_Calc(ack.data() + 4, 16));
  EXPECT_EQ(ReadU32(ack, 4), kRelyAck);
  EXPECT_EQ(ReadU32(ack, 12), 77u);
  EXPECT_EQ(ReadU32(ack, 16), 77u);
  // A copy that arrives after the acknowledgement is a repeat still, and is
  // acknowledged again: its sender evidently lost the first acknowledgement.
  peer.SendTo(port, data);
  Frame(kRelyAckInterval + 1);
  ASSERT_EQ(peer.Receive().size(), 1u);
  EXPECT_EQ(DataOf(slot).size(), 2u);
  EXPECT_EQ(Rely_PendingAckCount(), 0u);
}

TEST_F(ReliableTest, UnacknowledgedPacketsAreResentUntilTheTriesRunOut) {
  const auto [slot, port] = ReliableSocket();
  (void)port;
  Peer peer, stranger;
  EXPECT_EQ(SendUdp(slot, peer.port, "hello"), 5);
  std::vector<std::string> first = peer.Receive();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ReadU32(first[0], 4), kRelyData);
  // The message travels bare: the reliable header stands in for the frame header.
  EXPECT_EQ(first[0].substr(12), "hello");
  const uint32_t sequence = ReadU32(first[0], 8);

  // Not yet due, then due: the same bytes again.
  Frame(kRelyResendInterval - 1000);
  EXPECT_TRUE(peer.Receive().empty());
  Frame(2000);
  EXPECT_EQ(peer.Receive(), first);

  // An acknowledgement from another address settles nothing.
  stranger.SendTo(port, Packet(kRelyAck, 500, U32(sequence)));
  Frame(kRelyResendInterval + 1);
  EXPECT_EQ(peer.Receive(), first);
  EXPECT_EQ(Rely_QueuedCount(), 1u);

  for (int sends = 3; sends < kRelyMaxSends; ++sends) {
    Frame(kRelyResendInterval + 1);
    EXPECT_EQ(peer.Receive().size(), 1u);
  }
  Frame(kRelyResendInterval + 1);
  EXPECT_TRUE(peer.Receive().empty());
  EXPECT_EQ(Rely_QueuedCount(), 0u);
  EXPECT_TRUE(log.Has("RELY: packet " + std::to_string(sequence) + " to 127.0.0.1:" + std::to_string(peer.port) +
                      " not acknowledged after 10 sends, dropping"));

  // The peer's acknowledgement ends the resending at once.
  EXPECT_EQ(SendUdp(slot, peer.port, "settled"), 7);
  const uint32_t second = ReadU32(peer.Receive().at(0), 8);
  peer.SendTo(port, Packet(kRelyAck, 501, U32(second)));
  Frame(0);
  EXPECT_EQ(Rely_QueuedCount(), 0u);
  Frame(kRelyResendInterval + 1);
  EXPECT_TRUE(peer.Receive().empty());

  // A socket that goes takes its waiting packets with it.
  EXPECT_EQ(SendUdp(slot, peer.port, "orphan"), 6);
  EXPECT_EQ(Rely_QueuedCount(), 1u);
  CallInt("network_destroy", {Num(slot)});
  EXPECT_EQ(Rely_QueuedCount(), 0u);
}

// Two reliable sockets talk through a relay that misbehaves, seeded so every
// run sees the same faults. Every message arrives exactly once and nothing is
// left waiting at the end.
TEST_F(ReliableTest, EveryMessageArrivesOnceThroughALossyRelay) {
  const auto [a, aPort] = ReliableSocket();
  const auto [b, bPort] = ReliableSocket();
  Peer towardB, towardA;  // A sends to towardB; B sends to towardA
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> percent(0, 99);
  struct Held {
    const Peer* from;
    int to;
    std::string bytes;
  };
  std::vector<Held> held;  // held back, to go after later ones
  int dropped = 0, doubled = 0, reordered = 0, corrupted = 0;
  auto relay = [&](const Peer& in, const Peer& out, int to) {
    for (std::string bytes : in.Receive()) {
      const int roll = percent(random);
      if (roll < 15) {
        ++dropped;
        continue;
      }
      if (roll < 22) {
        bytes[percent(random) % bytes.size()] ^= static_cast<char>(1 + percent(random) % 255);
        ++corrupted;
      } else if (roll < 30) {
        held.push_back({&out, to, bytes});
        ++reordered;
        continue;
      } else if (roll < 38) {
        out.SendTo(to, bytes);
        ++doubled;
      }
      out.SendTo(to, bytes);
    }
  };
  constexpr int kMessages = 60;
  int step = 0;
  for (; step < 4000; ++step) {
    if (step < kMessages) {
      ASSERT_GT(SendUdp(a, towardB.port, "a" + std::to_string(step)), 0);
      ASSERT_GT(SendUdp(b, towardA.port, "b" + std::to_string(step)), 0);
    }
    relay(towardB, towardA, bPort);
    relay(towardA, towardB, aPort);
    if (step % 3 == 2) {
      for (const Held& h : held) h.from->SendTo(h.to, h.bytes);
      held.clear();
    }
    Frame(250000);
    if (step >= kMessages && Rely_QueuedCount() == 0 && Rely_PendingAckCount() == 0 && held.empty()) break;
  }
  ASSERT_LT(step, 4000) << Rely_QueuedCount() << " packets still wait";
  EXPECT_GT(dropped, 0);
  EXPECT_GT(doubled, 0);
  EXPECT_GT(reordered, 0);
  EXPECT_GT(corrupted, 0);
  for (const auto& [slot, prefix] : {std::pair{b, "a"}, std::pair{a, "b"}}) {
    std::vector<std::string> got = DataOf(slot);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) want.push_back(prefix + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "at socket " << slot;
  }
  EXPECT_FALSE(log.Has("not acknowledged after"));
}

// Numbers remembered from many senders stay within one overall bound, however
// the senders share it, and the newest are the ones kept.
TEST(ReliableMemory, ManySendersShareOneBoundOnRememberedNumbers) {
  DummyConsole quiet;
  tagIConsole* const saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  Rely_Reset();
  qzSocket socket(eSocketType_udp, 1 << 16);  // never opened: acknowledgements go nowhere
  constexpr uint32_t kSenders = 40, kEach = 30000;  // more than the bound in all, within each peer's own
  static_assert(size_t{kSenders} * kEach > kRelyTotalMemoryLimit && kEach < kRelyMemoryLimit);
  std::string last;
  for (uint32_t p = 0; p < kSenders; ++p) {
    for (uint32_t n = 1; n <= kEach; ++n) {
      last = Packet(kRelyData, p << 20 | n, "m");
      const uint8_t* message = nullptr;
      int32_t length = 0;
      ASSERT_TRUE(Rely_Unpack(&socket, reinterpret_cast<const uint8_t*>(last.data()),
                              static_cast<int32_t>(last.size()), "127.0.0.1", 20000 + static_cast<int32_t>(p),
                              &message, &length));
    }
  }
  EXPECT_LE(Rely_RememberedCount(), kRelyTotalMemoryLimit);
  const uint8_t* message = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(Rely_Unpack(&socket, reinterpret_cast<const uint8_t*>(last.data()), static_cast<int32_t>(last.size()),
                           "127.0.0.1", 20000 + static_cast<int32_t>(kSenders - 1), &message, &length))
      << "the newest number was forgotten";
  Rely_ForgetSocket(&socket);
  EXPECT_EQ(Rely_RememberedCount(), 0u);
  g_pReleaseConsole = saved;
}

// With the peer table full, a new sender takes the place of the one heard
// from longest ago: a sender heard again keeps the numbers it sent, however
// early it first came and whatever the clock says.
TEST(ReliableMemory, AFullPeerTableGivesUpTheSenderSilentLongest) {
  DummyConsole quiet;
  tagIConsole* const saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  g_now = 5000000;
  os::SetFakeClock(FakeNow);  // one instant for every datagram
  Rely_Reset();
  qzSocket socket(eSocketType_udp, 1 << 16);
  auto feed = [&](uint32_t sequence, int32_t port) {
    const std::string p = Packet(kRelyData, sequence, "m");
    const uint8_t* message = nullptr;
    int32_t length = 0;
    return Rely_Unpack(&socket, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int32_t>(p.size()),
                       "127.0.0.1", port, &message, &length);
  };
  const int32_t peers = static_cast<int32_t>(kRelyPeerLimit);
  for (int32_t port = 1; port <= peers; ++port) ASSERT_TRUE(feed(static_cast<uint32_t>(port), port));
  EXPECT_FALSE(feed(1, 1)) << "a repeat from the first sender, which is now the latest heard";
  EXPECT_TRUE(feed(9000, peers + 1)) << "a new sender";
  EXPECT_FALSE(feed(1, 1)) << "the first sender was given up though it was heard last but one";
  EXPECT_TRUE(feed(2, 2)) << "the sender silent longest is forgotten, so its number is new again";
  EXPECT_EQ(Rely_RememberedCount(), static_cast<size_t>(peers));
  Rely_ForgetSocket(&socket);
  EXPECT_EQ(Rely_RememberedCount(), 0u);
  os::SetFakeClock(nullptr);
  g_pReleaseConsole = saved;
}

}  // namespace
