// Servers through the network built-ins: the handshake server (hello, answer,
// confirmation, "VD:BYE" past the limit, a wrong answer), raw and datagram
// servers, the WebSocket upgrade (against an independent client and hostile
// requests), server-side frames (fragments, pings, closes, protocol faults,
// the size limit), clients that never finish the upgrade, and destroying
// clients and servers while they are in use.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/os/os.h"
#include "server_fixture.h"
#include "support/host_process.h"

namespace {

using nettest::Events;
using nettest::NetEvent;
using nettest::Num;
using nettest::Str;
using servertest::Client;

class ServerTest : public nettest::NetworkTest {
 protected:
  void TearDown() override {
    os::SetFakeClock(nullptr);
    nettest::NetworkTest::TearDown();
  }
  // A server on a port the system picks: its slot.
  int Create(int type, int maxClients = 8, bool raw = false) {
    const int slot = CallInt(raw ? "network_create_server_raw" : "network_create_server",
                             {Num(type), Num(0), Num(maxClients)});
    EXPECT_GE(slot, 0);
    return slot;
  }
  static std::vector<NetEvent> OfType(int type) {
    std::vector<NetEvent> out;
    for (const NetEvent& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Runs frames, pumping the clients, until done().
  static bool Until(std::initializer_list<Client*> clients, const std::function<bool()>& done) {
    return RunFrames([&] {
      for (Client* c : clients) c->Pump();
      return done();
    });
  }
  // Sends the data of a buffer to a slot with a built-in.
  static int SendTo(const char* builtin, int slot, const std::string& bytes, int options = -1) {
    const int32_t buffer = BufferOf(bytes);
    std::vector<RValue> args = {Num(slot), Buf(buffer), Num(static_cast<double>(bytes.size()))};
    if (options >= 0) args.push_back(Num(options));
    return CallInt(builtin, args);
  }
};

// -------------------------------------------------------- handshake server

TEST_F(ServerTest, HandshakeServerConnectsAfterTheAnswerAndRefusesPastItsLimit) {
  const int server = Create(eSocketType_tcp, 1);
  const int port = servertest::ServerPort(server);
  Client first(port);
  ASSERT_TRUE(Until({&first}, [&] { return first.in.size() >= 18; }));
  EXPECT_EQ(first.in, servertest::Hello());
  EXPECT_TRUE(OfType(1).empty()) << "connected before the answer";

  Client second(port);
  ASSERT_TRUE(Until({&second}, [&] { return second.closed; }));
  EXPECT_EQ(second.in, "VD:BYE");
  EXPECT_TRUE(log.Has("Client Refused: 127.0.0.1"));

  // The answer and a first framed message in one write.
  first.in.clear();
  first.Send(servertest::Answer() + nettest::Frame("hello server"));
  ASSERT_TRUE(Until({&first}, [&] { return OfType(3).size() == 1; }));
  EXPECT_EQ(first.in, servertest::Confirm());
  const std::vector<NetEvent> connects = OfType(1);
  ASSERT_EQ(connects.size(), 1u);
  const int client = connects[0].socket;
  EXPECT_EQ(connects[0].id, server);
  EXPECT_EQ(connects[0].port, port);
  EXPECT_EQ(connects[0].ip, "127.0.0.1");
  const NetEvent data = OfType(3)[0];
  EXPECT_EQ(data.id, client);
  EXPECT_EQ(data.server, server);
  EXPECT_EQ(data.data, "hello server");
  EXPECT_EQ(data.messageType, -1);

  // The script answers; the client sees a frame.
  first.in.clear();
  EXPECT_EQ(SendTo("network_send_packet", client, "reply"), 17);
  ASSERT_TRUE(Until({&first}, [&] { return first.in.size() >= 17; }));
  EXPECT_EQ(first.in, nettest::Frame("reply"));

  first.Close();
  ASSERT_TRUE(RunFrames([&] { return OfType(2).size() == 1; }));
  EXPECT_EQ(OfType(2)[0].socket, client);
  EXPECT_EQ(OfType(2)[0].id, server);
  EXPECT_FALSE(Socket_Slot(client).inUse);
  // Its place is free again: a new client is greeted, not refused.
  Client third(port);
  ASSERT_TRUE(Until({&third}, [&] { return third.in.size() >= 18; }));
  EXPECT_EQ(third.in, servertest::Hello());
}

TEST_F(ServerTest, AWrongAnswerDropsTheClientWithoutEvents) {
  const int server = Create(eSocketType_tcp);
  Client c(servertest::ServerPort(server));
  ASSERT_TRUE(Until({&c}, [&] { return c.in.size() >= 18; }));
  c.Send(servertest::Words(HandshakeAnswerA, 0x1234, 16) + std::string(4, '\0'));
  ASSERT_TRUE(Until({&c}, [&] { return c.closed; }));
  EXPECT_TRUE(log.Has("ERROR: login failed"));
  Async_Pump();
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServerTest, RawServerConnectsAtOnceAndDeliversBytesAsTheyCome) {
  const int server = Create(eSocketType_tcp, 4, true);
  Client c(servertest::ServerPort(server));
  ASSERT_TRUE(RunFrames([&] { return OfType(1).size() == 1; }));
  const int client = OfType(1)[0].socket;
  c.Send("no frame here");
  ASSERT_TRUE(RunFrames([&] { return !OfType(3).empty(); }));
  EXPECT_EQ(OfType(3)[0].data, "no frame here");
  EXPECT_EQ(SendTo("network_send_raw", client, "back"), 4);
  ASSERT_TRUE(Until({&c}, [&] { return c.in.size() >= 4; }));
  EXPECT_EQ(c.in, "back");
}

TEST_F(ServerTest, DatagramServerDeliversFramedAndBareDatagramsWithTheirSender) {
  const int server = Create(eSocketType_udp);
  const int port = servertest::ServerPort(server);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const std::string framed = nettest::Frame("framed") + "trailing";
  sendto(fd, framed.data(), framed.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(fd, "bare", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
  ASSERT_TRUE(RunFrames([&] { return OfType(3).size() == 2; }));
  close(fd);
  const std::vector<NetEvent> data = OfType(3);
  EXPECT_EQ(data[0].data, "framed");
  EXPECT_EQ(data[1].data, "bare");
  for (const NetEvent& e : data) {
    EXPECT_EQ(e.id, server);
    EXPECT_EQ(e.ip, "127.0.0.1");
    EXPECT_EQ(e.port, ntohs(mine.sin_port));
  }
}

// A client slot destroyed by a script leaves its server's set: the server goes
// on serving the others, and destroying the server frees every client.
TEST_F(ServerTest, DestroyingAClientAndThenItsServerFreesEverySlot) {
  const int server = Create(eSocketType_tcp, 4, true);
  const int port = servertest::ServerPort(server);
  Client a(port), b(port);
  ASSERT_TRUE(RunFrames([&] { return OfType(1).size() == 2; }));
  const int gone = OfType(1)[0].socket;
  const int kept = OfType(1)[1].socket;
  CallInt("network_destroy", {Num(gone)});
  // The destroyed client's peer still writes; the server must not read it.
  a.Send("to nobody");
  b.Send("still here");
  ASSERT_TRUE(RunFrames([&] { return !OfType(3).empty(); }));
  Async_Pump();
  ASSERT_EQ(OfType(3).size(), 1u);
  EXPECT_EQ(OfType(3)[0].id, kept);
  CallInt("network_destroy", {Num(server)});
  EXPECT_FALSE(Socket_Slot(server).inUse);
  EXPECT_FALSE(Socket_Slot(kept).inUse);
  ASSERT_TRUE(Until({&b}, [&] { return b.closed; }));
}

TEST_F(ServerTest, BindingAPortInUseFails) {
  int port = 0;
  const int held = nettest::ListenLoopback(&port);
  // The port is taken on the IPv4 loopback; a dual-stack bind of it fails.
  EXPECT_EQ(CallInt("network_create_server", {Num(eSocketType_tcp), Num(port), Num(4)}), -1);
  close(held);
  EXPECT_TRUE(log.Has("cannot bind port"));
  for (int type : {2, 8}) EXPECT_EQ(CallInt("network_create_server", {Num(type), Num(0), Num(4)}), -1) << type;
}

// -------------------------------------------------------- WebSocket server

// An independent client: fragments, a ping, a binary message, two replies
// from the script and a normal close.
TEST_F(ServerTest, IndependentWebSocketClientTalksToARawWebSocketServer) {
  const int server = Create(eSocketType_ws, 4, true);
  const std::string url = "ws://127.0.0.1:" + std::to_string(servertest::ServerPort(server)) + "/game";
  char outName[] = "/tmp/ws-client-out-XXXXXX";
  const int out = mkstemp(outName);
  ASSERT_GE(out, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  const std::string script = testhosts::SourceDir() + "/tools/hosts/ws_client.py";
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  int status = -1;
  size_t answered = 0;
  const bool ended = RunFrames(
      [&] {
        // Every message that arrives is sent back with the kind it came with.
        std::vector<NetEvent> data = OfType(3);
        for (; answered < data.size(); ++answered) {
          const NetEvent& e = data[answered];
          SendTo("network_send_raw", e.id, "re:" + e.data, e.messageType == 2 ? 2 : 1);
        }
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream file(outName);
  std::stringstream printed;
  printed << file.rdbuf();
  unlink(outName);
  ASSERT_TRUE(ended);
  EXPECT_EQ(printed.str(), "pong ok\ntext re:frag-ment-ed\nbinary 72653a000162696e\nclosed\n");
  ASSERT_TRUE(RunFrames([&] { return OfType(2).size() == 1; }));
  ASSERT_EQ(OfType(1).size(), 1u);
  const std::vector<NetEvent> data = OfType(3);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].data, "frag-ment-ed");
  EXPECT_EQ(data[0].messageType, 2);
  EXPECT_EQ(data[1].data, std::string("\0\1bin", 5));
  EXPECT_EQ(data[1].messageType, 1);
  EXPECT_TRUE(log.Has("Connection closed, error code 1000."));
}

// Our own WebSocket client against our own non-raw WebSocket server: the hello
// and answer travel as WebSocket messages, then framed messages both ways.
TEST_F(ServerTest, NonRawWebSocketServerRunsTheHandshakeInsideWebSocketMessages) {
  const int server = Create(eSocketType_ws);
  const int socket = CallInt("network_create_socket", {Num(eSocketType_ws)});
  ASSERT_GE(CallInt("network_connect_async", {Num(socket), Str("127.0.0.1"), Num(servertest::ServerPort(server))}),
            0);
  ASSERT_TRUE(RunFrames([&] { return !OfType(4).empty() && OfType(1).size() == 1; }, 20000));
  EXPECT_EQ(OfType(4)[0].succeeded, 1);
  const int client = OfType(1)[0].socket;
  EXPECT_EQ(SendTo("network_send_packet", socket, "up"), 2);
  ASSERT_TRUE(RunFrames([&] { return !OfType(3).empty(); }));
  EXPECT_EQ(OfType(3)[0].id, client);
  EXPECT_EQ(OfType(3)[0].data, "up");
  EXPECT_EQ(OfType(3)[0].messageType, 1);
  EXPECT_EQ(SendTo("network_send_packet", client, "down"), 4);
  ASSERT_TRUE(RunFrames([&] { return OfType(3).size() == 2; }));
  EXPECT_EQ(OfType(3)[1].id, socket);
  EXPECT_EQ(OfType(3)[1].data, "down");
  // Framed messages sent back to back inside one WebSocket message each arrive.
  std::string two;
  for (const std::string payload : {"first", "second"}) {
    const uint32_t words[3] = {kFrameSignature, kFrameHeaderSize, static_cast<uint32_t>(payload.size())};
    two.append(reinterpret_cast<const char*>(words), sizeof words);
    two += payload;
  }
  EXPECT_EQ(SendTo("network_send_raw", client, two, 1), static_cast<int>(two.size()));
  ASSERT_TRUE(RunFrames([&] { return OfType(3).size() == 4; }));
  EXPECT_EQ(OfType(3)[2].data, "first");
  EXPECT_EQ(OfType(3)[3].data, "second");
  EXPECT_EQ(OfType(3)[3].id, socket);
}

struct RequestCase {
  const char* name;
  std::vector<std::string> parts;  // written one after another, frames apart
  const char* failure;             // null: the upgrade succeeds
};

// The answer to the protocol's sample key.
constexpr char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST_F(ServerTest, UpgradeRequestsAreAnsweredOrRefused) {
  using servertest::UpgradeRequestText;
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string good = servertest::GoodUpgrade();
  const std::vector<RequestCase> cases = {
      {"plain", {good}, nullptr},
      {"split across three reads", {good.substr(0, 5), good.substr(5, 40), good.substr(45)}, nullptr},
      {"keep-alive and lower-case names",
       {UpgradeRequestText("upgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\nsec-websocket-key: "
                           "dGhlIHNhbXBsZSBub25jZQ==\r\n")},
       nullptr},
      {"no key", {UpgradeRequestText("Upgrade: websocket\r\nConnection: Upgrade\r\n")},
       "'Sec-WebSocket-Key' was not sent"},
      {"no connection", {UpgradeRequestText("Upgrade: websocket\r\n" + key)}, "'Connection' was not sent"},
      {"no upgrade", {UpgradeRequestText("Connection: Upgrade\r\n" + key)}, "'Upgrade' was not sent"},
      {"other protocol", {UpgradeRequestText("Upgrade: h2c\r\nConnection: Upgrade\r\n" + key)},
       "'Upgrade' is not 'websocket'"},
      {"connection without upgrade", {UpgradeRequestText("Upgrade: websocket\r\nConnection: close\r\n" + key)},
       "'Connection' does not contain 'Upgrade'"},
      {"not a request", {"POST / HTTP/1.1\r\n\r\n"}, "first packet isn't a HTTP request"},
      {"endless head", {"GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a')},
       "request head is larger than 8192 bytes"},
  };
  const int server = Create(eSocketType_ws, 16, true);
  const int port = servertest::ServerPort(server);
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    Events().clear();
    Client client(port);
    for (const std::string& part : c.parts) {
      client.Send(part);
      RunFrames([] { return false; }, 20);
    }
    if (c.failure == nullptr) {
      ASSERT_TRUE(Until({&client}, [&] { return client.in.find("\r\n\r\n") != std::string::npos; }));
      EXPECT_EQ(client.in,
                std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: ") +
                    kSampleAccept + "\r\n\r\n");
      ASSERT_TRUE(RunFrames([&] { return OfType(1).size() == 1; }));
      // Gone before the next case, so its disconnection is not counted there.
      client.Close();
      ASSERT_TRUE(RunFrames([&] { return OfType(2).size() == 1; }));
    } else {
      ASSERT_TRUE(Until({&client}, [&] { return client.closed; }));
      EXPECT_TRUE(log.Has(std::string("WS handshake failed (") + c.failure + ")."));
      EXPECT_EQ(client.in, "");
      Async_Pump();
      EXPECT_TRUE(OfType(1).empty());
      EXPECT_TRUE(OfType(2).empty());
    }
  }
}

// Frames after the upgrade: what arrives, what is answered, what ends the
// connection. Everything is written in one piece after a good upgrade.
struct FrameCase {
  const char* name;
  std::string frames;
  std::vector<std::string> delivered;  // data events, in order
  std::string answered;                // what the server writes back
  bool closes;
  const char* logged;
};

TEST_F(ServerTest, ServerSideFramesAreJoinedAnsweredOrEndTheConnection) {
  using servertest::ServerFrame;
  using servertest::WsFrame;
  using servertest::WsText;
  const std::string big(300, 'x');
  const std::vector<FrameCase> cases = {
      {"three fragments",
       WsFrame(0x01, "one,") + WsFrame(0x00, "two,") + WsFrame(0x80, "three"),
       {"one,two,three"},
       "",
       false,
       nullptr},
      {"ping between fragments, then a message",
       WsFrame(0x01, "a") + WsFrame(0x89, "p!") + WsFrame(0x80, "b") + WsText("next"),
       {"ab", "next"},
       ServerFrame(0x8A, "p!"),
       false,
       nullptr},
      {"16-bit and 64-bit lengths", WsText(big) + WsFrame(0x82, std::string(70000, 'y')),
       {big, std::string(70000, 'y')}, "", false, nullptr},
      {"close with a code", WsText("last") + WsFrame(0x88, "\x03\xe9") + WsText("after"),
       {"last"}, ServerFrame(0x88, "\x03\xe9"), true, "Connection closed, error code 1001."},
      {"unmasked", WsFrame(0x81, "plain", false) + WsText("after"), {}, ServerFrame(0x88, "\x03\xea"), true,
       "unmasked client frame"},
      {"reserved bit", WsFrame(0xC1, "deflated?"), {}, ServerFrame(0x88, "\x03\xea"), true, "reserved bits set"},
      {"unknown opcode", WsFrame(0x83, "?"), {}, ServerFrame(0x88, "\x03\xea"), true,
       "Unknown WebSocket opcode 3"},
      {"long ping", WsFrame(0x89, std::string(126, 'p')), {}, ServerFrame(0x88, "\x03\xea"), true,
       "oversize control frame"},
      {"continuation first", WsFrame(0x80, "orphan"), {}, ServerFrame(0x88, "\x03\xea"), true,
       "continuation outside a message"},
      {"message inside a message", WsFrame(0x01, "a") + WsText("b"), {}, ServerFrame(0x88, "\x03\xea"), true,
       "new message inside a fragmented one"},
  };
  const int server = Create(eSocketType_ws, 16, true);
  const int port = servertest::ServerPort(server);
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    Events().clear();
    Client client(port);
    client.Send(servertest::GoodUpgrade());
    ASSERT_TRUE(Until({&client}, [&] { return OfType(1).size() == 1; }));
    client.in.clear();
    client.Send(c.frames);
    if (c.closes) {
      ASSERT_TRUE(Until({&client}, [&] { return client.closed; }));
      ASSERT_TRUE(RunFrames([&] { return OfType(2).size() == 1; }));
    } else {
      ASSERT_TRUE(Until({&client}, [&] {
        return OfType(3).size() == c.delivered.size() && client.in.size() >= c.answered.size();
      }));
    }
    Async_Pump();
    std::vector<std::string> got;
    for (const NetEvent& e : OfType(3)) got.push_back(e.data);
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(client.in, c.answered);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has(c.logged)) << c.logged;
    }
    if (!c.closes) {
      client.Close();
      ASSERT_TRUE(RunFrames([&] { return OfType(2).size() == 1; }));
    }
  }
}

// The size limit bounds the joined message: a fragmented message that grows
// past it is dropped whole (all its fragments), and the next one arrives.
TEST_F(ServerTest, TheSizeLimitBoundsTheJoinedMessage) {
  using servertest::WsFrame;
  const int server = Create(eSocketType_ws, 4, true);
  Client client(servertest::ServerPort(server));
  client.Send(servertest::GoodUpgrade());
  ASSERT_TRUE(Until({&client}, [&] { return OfType(1).size() == 1; }));
  const int slot = OfType(1)[0].socket;
  CallInt("network_set_config", {Num(8), Num(slot), Num(10)});
  client.Send(WsFrame(0x01, "123456") + WsFrame(0x00, "789012") + WsFrame(0x80, "3") +
              WsFrame(0x82, std::string(11, 'z')) + WsFrame(0x81, "0123456789"));
  ASSERT_TRUE(RunFrames([&] { return OfType(3).size() == 1; }));
  Async_Pump();
  ASSERT_EQ(OfType(3).size(), 1u);
  EXPECT_EQ(OfType(3)[0].data, "0123456789");
  EXPECT_TRUE(log.Has("WARNING: Discarding 12 byte message"));
  EXPECT_TRUE(log.Has("WARNING: Discarding 11 byte message"));
  EXPECT_TRUE(OfType(2).empty());
}

// A client floods its connection: thousands of tiny frames, one message
// holding thousands of framed messages, or framed messages cut across many
// WebSocket messages. One frame hands out at most its share of them; the rest
// arrive, all and in order, in the frames after, even when the client sends
// nothing more. A close frame behind the flood ends the connection only after
// the last of them.
TEST_F(ServerTest, AFloodOfTinyWebSocketMessagesIsHandedOutAShareAFrame) {
  // Past one frame's share, and few enough that the system holds them all
  // (about 120 KB at most) before the frame looks.
  constexpr int kCount = 6000;
  struct FloodCase {
    const char* name;
    bool raw;      // raw: one frame per message; otherwise framed messages inside
    size_t piece;  // not raw: the framed stream is sent in messages of this size (0: one message)
    bool close = false;  // a close frame follows the flood
  };
  const FloodCase cases[] = {
      {"tiny frames", true, 0},
      {"one message of framed messages", false, 0},
      {"framed messages cut across WebSocket messages", false, 30},
      {"tiny frames, then a close frame", true, 0, true},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Events().clear();
    const int server = Create(eSocketType_ws, 4, c.raw);
    Client client(servertest::ServerPort(server));
    client.Send(servertest::GoodUpgrade());
    if (!c.raw) {
      const std::string hello = servertest::ServerFrame(0x82, servertest::Hello());
      ASSERT_TRUE(Until({&client}, [&] { return client.in.find(hello) != std::string::npos; }));
      client.Send(servertest::WsBinary(servertest::Answer()));
    }
    ASSERT_TRUE(Until({&client}, [&] { return OfType(1).size() == 1; }));
    const int fd = static_cast<int>(Socket_Slot(OfType(1)[0].socket).socket->handle);
    const int roomy = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);

    std::string stream, framed;
    for (int i = 0; i < kCount; ++i) {
      std::string payload(4, '\0');
      std::memcpy(payload.data(), &i, sizeof i);
      if (c.raw) {
        stream += servertest::WsBinary(payload);
      } else {
        framed += nettest::Frame(payload);
      }
    }
    if (!c.raw && c.piece == 0) stream = servertest::WsBinary(framed);
    for (size_t at = 0; c.piece > 0 && at < framed.size(); at += c.piece) {
      stream += servertest::WsBinary(framed.substr(at, c.piece));
    }
    if (c.close) stream += servertest::WsFrame(0x88, std::string("\x03\xe8", 2));
    client.Send(stream);
    // Everything waits on the server's side before the frame looks. The time
    // limit bounds only a failing run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int waiting = 0;
    while ((ioctl(fd, FIONREAD, &waiting) != 0 || size_t(waiting) < stream.size()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(size_t(waiting), stream.size());
    Network_Update();
    Async_Pump();
    EXPECT_GE(OfType(3).size(), 1u);
    EXPECT_LE(OfType(3).size(), static_cast<size_t>(kStreamMessagesPerFrame));
    ASSERT_TRUE(RunFrames([&] { return OfType(3).size() >= size_t(kCount); }, 30000)) << OfType(3).size();
    const std::vector<NetEvent> got = OfType(3);
    ASSERT_EQ(got.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
      int index = -1;
      ASSERT_EQ(got[size_t(i)].data.size(), 4u);
      std::memcpy(&index, got[size_t(i)].data.data(), sizeof index);
      ASSERT_EQ(index, i);
    }
    if (c.close) {
      ASSERT_TRUE(Until({&client}, [&] { return OfType(2).size() == 1; }));
      EXPECT_EQ(Events().back().type, 2) << "the connection ended before its last message";
      EXPECT_EQ(OfType(3).size(), size_t(kCount));
    } else {
      EXPECT_TRUE(OfType(2).empty());
    }
    CallInt("network_destroy", {Num(server)});
  }
}

// Many connections each full of tiny messages: one frame hands out the
// server's share over all of them (each message is a buffer, a map and an
// event), and the rest arrive in the next frames, in order and complete.
TEST_F(ServerTest, ManyClientsFullOfTinyMessagesShareOneBoundPerFrame) {
  constexpr int kClients = 8, kEach = kStreamMessagesPerFrame;
  static_assert(kClients * kEach > kServerMessagesPerFrame + kStreamReadPiece / kFrameHeaderSize);
  const int server = Create(eSocketType_tcp, kClients);
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(servertest::ServerPort(server)));
    Client& client = *clients.back();
    ASSERT_TRUE(Until({&client}, [&] { return client.in.size() >= 18; }));
    client.Send(servertest::Answer());
    ASSERT_TRUE(Until({&client}, [&] { return OfType(1).size() == size_t(c + 1); }));
  }
  std::map<int, int> clientOfSlot;
  std::vector<int> fds;
  for (int c = 0; c < kClients; ++c) {
    const int slot = OfType(1)[size_t(c)].socket;
    clientOfSlot[slot] = c;
    fds.push_back(static_cast<int>(Socket_Slot(slot).socket->handle));
    const int roomy = 1 << 20;
    setsockopt(fds.back(), SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
  }
  std::string stream;
  for (int i = 0; i < kEach; ++i) {
    std::string payload(4, '\0');
    std::memcpy(payload.data(), &i, sizeof i);
    stream += nettest::Frame(payload);
  }
  for (auto& client : clients) client->Send(stream);
  // Everything waits on the server's side before the frame looks. The time
  // limit bounds only a failing run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int fd : fds) {
    int waiting = 0;
    while ((ioctl(fd, FIONREAD, &waiting) != 0 || size_t(waiting) < stream.size()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(size_t(waiting), stream.size());
  }
  Events().clear();
  Network_Update();
  Async_Pump();
  EXPECT_GE(OfType(3).size(), size_t(kStreamMessagesPerFrame));
  EXPECT_LE(OfType(3).size(), size_t(kServerMessagesPerFrame + kStreamReadPiece / kFrameHeaderSize));
  ASSERT_TRUE(RunFrames([&] { return OfType(3).size() >= size_t(kClients * kEach); }, 60000)) << OfType(3).size();
  std::vector<int> next(kClients, 0);
  for (const NetEvent& e : OfType(3)) {
    ASSERT_EQ(clientOfSlot.count(e.id), 1u);
    int index = -1;
    ASSERT_EQ(e.data.size(), 4u);
    std::memcpy(&index, e.data.data(), sizeof index);
    ASSERT_EQ(index, next[size_t(clientOfSlot[e.id])]++);
  }
  EXPECT_EQ(OfType(3).size(), size_t(kClients * kEach));
  CallInt("network_destroy", {Num(server)});
}

int64_t g_fakeNow = 0;
int64_t FakeNow() { return g_fakeNow; }

// Clients that stop before the upgrade or before the answer are dropped once
// their time is up; a connected client stays.
TEST_F(ServerTest, ClientsThatNeverFinishTheHandshakeAreDroppedAfterThirtySeconds) {
  g_fakeNow = os::NowMicros();
  os::SetFakeClock(FakeNow);
  const int wsServer = Create(eSocketType_ws, 4, true);
  const int tcpServer = Create(eSocketType_tcp, 4);
  Client silentWs(servertest::ServerPort(wsServer));
  Client halfRequest(servertest::ServerPort(wsServer));
  Client silentTcp(servertest::ServerPort(tcpServer));
  Client good(servertest::ServerPort(tcpServer));
  halfRequest.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(Until({&good}, [&] { return good.in.size() >= 18; }));
  good.Send(servertest::Answer());
  ASSERT_TRUE(RunFrames([&] { return OfType(1).size() == 1; }));
  ASSERT_TRUE(RunFrames([&] { return silentTcp.Pump(), silentTcp.in.size() >= 18; }));

  g_fakeNow += kServerHandshakeLimitMicros - 1000000;
  RunFrames([] { return false; }, 50);
  silentWs.Pump();
  EXPECT_FALSE(silentWs.closed);

  g_fakeNow += 2000000;
  ASSERT_TRUE(Until({&silentWs, &halfRequest, &silentTcp},
                    [&] { return silentWs.closed && halfRequest.closed && silentTcp.closed; }));
  good.Pump();
  EXPECT_FALSE(good.closed);
  Async_Pump();
  EXPECT_TRUE(OfType(2).empty());
  EXPECT_TRUE(log.Has("no handshake within 30 seconds"));
}

}  // namespace

// Messages close to the servers' 4 MiB limit arrive whole, however the stream
// cuts them: a framed one on a handshake server, a WebSocket one (masked, with
// a 64-bit length) on a raw WebSocket server, each sent from a thread while
// the frames run.
TEST_F(ServerTest, MessagesNearTheLimitArriveWhole) {
  for (const int type : {eSocketType_tcp, eSocketType_ws}) {
    SCOPED_TRACE(type);
    Events().clear();
    const bool ws = type == eSocketType_ws;
    const int server = Create(type, 4, ws);
    Client c(servertest::ServerPort(server));
    std::string payload(4 * 1024 * 1024 - 64, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
    std::string first;
    if (ws) {
      first = servertest::GoodUpgrade();
    } else {
      ASSERT_TRUE(Until({&c}, [&] { return c.in.size() >= 18; }));
      first = servertest::Answer();
    }
    c.Send(first);
    ASSERT_TRUE(Until({&c}, [&] { return OfType(1).size() == 1; }));
    const std::string wire = ws ? servertest::WsBinary(payload) : nettest::Frame(payload);
    std::thread sender([&] { c.Send(wire); });
    const bool arrived = Until({&c}, [&] { return !OfType(3).empty(); });
    sender.join();
    ASSERT_TRUE(arrived);
    ASSERT_EQ(OfType(3).size(), 1u);
    EXPECT_TRUE(OfType(3)[0].data == payload) << OfType(3)[0].data.size();
    Call("network_destroy", {Num(server)});
  }
}
