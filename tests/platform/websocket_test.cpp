#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/evp.h>

#include "loopback_server.h"
#include "platform/http/trust_file.h"
#include "support/host_process.h"

namespace {

// ---------------------------------------------------------------------------
// URL parser
// ---------------------------------------------------------------------------

struct UrlCase {
  const char* url;
  int32_t defaultScheme;
  int32_t scheme;
  const char* host;
  bool ipv6;
  uint16_t port;
  const char* path;
};

TEST(WebSocketURL, ParsesTheDocumentedForms) {
  const UrlCase cases[] = {
      {"example.host", 1, 1, "example.host", false, 443, "/"},
      {"example.host", 0, 0, "example.host", false, 80, "/"},
      {"ws://[::1]:81/chat?x=1", 1, 0, "::1", true, 81, "/chat?x=1"},
      {"ws://host:81", 1, 0, "host", false, 81, "/"},
      {"wss:///srv/a", 0, 1, "srv", false, 443, "/a"},
      {"wss://h:0/", 0, 1, "h", false, 0, "/"},
      {"h:65535", 0, 0, "h", false, 65535, "/"},
      {"[fe80::1]", 1, 1, "fe80::1", true, 443, "/"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketURL u = WebSocket_ParseURL(c.url, c.defaultScheme);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.ipv6Literal, c.ipv6);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(WebSocketURL, RefusesBadURLsWithTheirText) {
  // Control characters would end the request line or the Host line early and
  // let the rest of the text stand as header lines of its own.
  for (const char* bad : {"http://host/", "ws://host:/x", "ws://host:99999/", "ws://host?x", "ws://", "",
                          "ws://host:4294967297/", "ws://host/a\r\nX-Injected: yes", "ws://ho\nst/",
                          "wss://host/\x7f", "ws://[::1\r\nX: y]/"}) {
    SCOPED_TRACE(bad);
    try {
      WebSocket_ParseURL(bad, 0);
      ADD_FAILURE() << "accepted";
    } catch (const WebSocketURLError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid WebSocket URL '") + bad + "'");
    }
  }
}

// ---------------------------------------------------------------------------
// Frame writer
// ---------------------------------------------------------------------------

TEST(WebSocketFrame, HeaderSizesAndLengthsFollowThePayload) {
  struct {
    size_t length;
    size_t header;
    uint8_t lengthByte;
  } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> payload(c.length, 'p');
    size_t capacity = 0;
    EXPECT_FALSE(WebSocket_WriteFrame(nullptr, &capacity, payload.data(), c.length, false, true));
    EXPECT_EQ(capacity, c.header + c.length);
    std::vector<uint8_t> out(capacity);
    ASSERT_TRUE(WebSocket_WriteFrame(out.data(), &capacity, payload.data(), c.length, false, true));
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1], c.lengthByte);
    if (c.header == 4) {
      EXPECT_EQ((out[2] << 8) | out[3], static_cast<int>(c.length));
    }
    if (c.header == 10) {
      EXPECT_EQ(out[7], 1);  // 65536 big-endian: 00 00 00 00 00 01 00 00
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + c.header));
  }
}

TEST(WebSocketFrame, MaskedBinaryFrameUnmasksToThePayload) {
  const char payload[] = "status?";
  uint8_t out[64];
  size_t capacity = sizeof out;
  ASSERT_TRUE(WebSocket_WriteFrame(out, &capacity, payload, 7, true, false));
  EXPECT_EQ(capacity, 2u + 4u + 7u);
  EXPECT_EQ(out[0], 0x82);
  EXPECT_EQ(out[1], 0x80 | 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[6 + i] ^ out[2 + i % 4], payload[i]);
}

// ---------------------------------------------------------------------------
// Client against the local game host
// ---------------------------------------------------------------------------

std::mutex g_logLock;
std::vector<std::string> g_log;

void CaptureLog(const char* line) {
  std::lock_guard<std::mutex> hold(g_logLock);
  g_log.push_back(line);
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testhosts::TestCertificates().ok);
    WebSocket_SetLogSink(CaptureLog);
    WebSocket_SetTrustFile(testhosts::TestCertificates().ca());
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.clear();
  }
  void TearDown() override {
    WebSocket_SetTrustFile("");
    WebSocket_SetLogSink(nullptr);
  }

  static std::vector<std::string> Log() {
    std::lock_guard<std::mutex> hold(g_logLock);
    return g_log;
  }

  std::unique_ptr<WebSocketClient> Connect(const testhosts::HostProcess& host, const char* hostName = "localhost",
                                           uint64_t limit = 1 << 26) {
    EXPECT_GT(host.Port(), 0);
    WebSocketURL url = WebSocket_ParseURL(hostName, 1);
    url.port = static_cast<uint16_t>(host.Port());
    return WebSocket_CreateClient(3, url, nullptr, limit);
  }

  // Polls Receive as the socket layer does once a frame, for up to 5 s.
  static bool ReceiveWithin(WebSocketClient& c, std::string* text, bool* isText) {
    for (int i = 0; i < 500; ++i) {
      const uint8_t* data;
      uint64_t length;
      if (c.Receive(&data, &length, isText)) {
        text->assign(reinterpret_cast<const char*>(data), length);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(WebSocketClientTest, StatusExchangeOverVerifiedTls) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--players", "7"}));
  auto client = Connect(host);
  const char query[] = "{\"type\":0.0}";
  EXPECT_FALSE(client->Send(query, 12, false));  // not connected yet: refused, nothing logged
  ASSERT_EQ(client->WaitForConnection(5000), kWebSocketConnected);
  EXPECT_EQ(client->CheckConnection(), kWebSocketConnected);
  ASSERT_TRUE(client->Send(query, 12, false));
  std::string answer;
  bool isText = true;
  ASSERT_TRUE(ReceiveWithin(*client, &answer, &isText));
  EXPECT_EQ(answer, "{\"type\": 0, \"players\": 7}");
  EXPECT_FALSE(isText);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Socket(3): WebSocket connection established\n");
}

TEST_F(WebSocketClientTest, UntrustedAuthorityFails) {
  testhosts::HostProcess host(testhosts::GameHostArgs());
  WebSocket_SetTrustFile("");
  auto client = Connect(host);
  EXPECT_EQ(client->WaitForConnection(5000), kWebSocketFailed);
  // A trust file that is no plain file of certificate size adds nothing: the
  // right authority padded past the cap, or a pipe nobody writes (which must
  // not hold the connection either).
  char folder[] = "/tmp/ws-trust-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::ifstream caFile(testhosts::TestCertificates().ca());
  const std::string ca((std::istreambuf_iterator<char>(caFile)), std::istreambuf_iterator<char>());
  const std::string oversize = std::string(folder) + "/oversize.pem";
  std::ofstream(oversize) << ca;
  ASSERT_EQ(truncate(oversize.c_str(), static_cast<off_t>(kTrustFileMaxBytes) + 1), 0);
  const std::string fifo = std::string(folder) + "/trust.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {oversize, fifo}) {
    SCOPED_TRACE(path);
    WebSocket_SetTrustFile(path);
    auto refused = Connect(host);
    EXPECT_EQ(refused->WaitForConnection(5000), kWebSocketFailed);
  }
  unlink(oversize.c_str());
  unlink(fifo.c_str());
  rmdir(folder);
}

TEST_F(WebSocketClientTest, CertificateForAnotherNameFails) {
  // The certificate names localhost and 127.0.0.1; 127.0.0.2 reaches the same
  // host but is not a name the certificate vouches for.
  testhosts::HostProcess host(testhosts::GameHostArgs({"--host", "0.0.0.0"}));
  auto client = Connect(host, "127.0.0.2");
  EXPECT_EQ(client->WaitForConnection(5000), kWebSocketFailed);
}

TEST_F(WebSocketClientTest, RefusedUpgradeLogsCodeAndBodyLines) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--refuse"}));
  auto client = Connect(host);
  EXPECT_EQ(client->WaitForConnection(5000), kWebSocketFailed);
  EXPECT_EQ(client->CheckConnection(), kWebSocketFailed);
  auto log = Log();
  std::vector<std::string> expected = {"Socket(3): Bad HTTP response code from server (404)\n",
                                       "Socket(3): no game host here\n", "Socket(3): second line\n"};
  EXPECT_EQ(log, expected);
}

TEST_F(WebSocketClientTest, FragmentedLargeMessagesArriveWholeAndInOrder) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--mode", "echo", "--fragment", "1000"}));
  auto client = Connect(host);
  ASSERT_EQ(client->WaitForConnection(5000), kWebSocketConnected);
  std::string big(10000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client->Send(big.data(), big.size(), true));
  ASSERT_TRUE(client->Send("second", 6, false));  // two sends in one frame
  std::string got;
  bool isText = false;
  ASSERT_TRUE(ReceiveWithin(*client, &got, &isText));
  EXPECT_EQ(got, big);
  EXPECT_TRUE(isText);
  ASSERT_TRUE(ReceiveWithin(*client, &got, &isText));
  EXPECT_EQ(got, "second");
  EXPECT_FALSE(isText);
}

TEST_F(WebSocketClientTest, ServerCloseMakesTheClientClosedButStillConnected) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--close-early"}));
  auto client = Connect(host);
  ASSERT_EQ(client->WaitForConnection(5000), kWebSocketConnected);
  for (int i = 0; i < 500 && !client->IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(client->CheckConnection(), kWebSocketConnected);
  EXPECT_FALSE(client->Send("x", 1, false));
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Socket(3) - Lost connection to localhost\n"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Attempted to send packet on closed WebSocket\n"), log.end());
}

TEST_F(WebSocketClientTest, MessageOverTheLimitClosesTheConnection) {
  testhosts::HostProcess host(testhosts::GameHostArgs({"--oversize", "5000"}));
  auto client = Connect(host, "localhost", 1000);
  ASSERT_EQ(client->WaitForConnection(5000), kWebSocketConnected);
  ASSERT_TRUE(client->Send("{\"type\":0}", 10, true));
  for (int i = 0; i < 500 && !client->IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client->IsClosed());
  const uint8_t* data;
  uint64_t length;
  bool isText;
  EXPECT_FALSE(client->Receive(&data, &length, &isText));
}

TEST_F(WebSocketClientTest, ClosedPortFailsAndDeletingMidConnectIsSafe) {
  testhosts::HostProcess host(testhosts::GameHostArgs());
  int port = host.Port();
  {
    // Deleted while connecting: its worker must finish without touching it.
    WebSocketURL url = WebSocket_ParseURL("localhost", 1);
    url.port = static_cast<uint16_t>(port);
    auto early = WebSocket_CreateClient(4, url, "proto", 1000);
  }
  WebSocketURL closed = WebSocket_ParseURL("ws://127.0.0.1:1/", 0);
  auto client = WebSocket_CreateClient(5, closed, nullptr, 1000);
  EXPECT_EQ(client->WaitForConnection(5000), kWebSocketFailed);
  EXPECT_EQ(client->WaitForConnection(0), kWebSocketFailed);
}

// The client refuses to put a sub-protocol with control characters into its
// request head; a clean one goes out as its header line.
TEST_F(WebSocketClientTest, SubProtocolWithControlCharactersNeverReachesTheWire) {
  looptest::HeadLog heads;
  looptest::LoopbackServer server([&](int fd) {
    heads.Add(looptest::ReadHead(fd));
    const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    close(fd);
  });
  ASSERT_GT(server.Port(), 0);
  WebSocketURL url = WebSocket_ParseURL("ws://127.0.0.1/chat", 0);
  url.port = static_cast<uint16_t>(server.Port());
  for (const char* protocol : {"chat.v1", "chat\r\nX-Injected: yes", "chat\nX-Injected: yes", "chat\x01"}) {
    SCOPED_TRACE(protocol);
    auto client = WebSocket_CreateClient(8, url, protocol, 1000);
    EXPECT_EQ(client->WaitForConnection(30000), kWebSocketFailed);
  }
  const std::string all = heads.All();
  EXPECT_NE(all.find("GET /chat HTTP/1.1\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Sec-WebSocket-Protocol: chat.v1\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("X-Injected"), std::string::npos) << all;
  EXPECT_EQ(all.find("chat\x01"), std::string::npos) << all;
}

// ---------------------------------------------------------------------------
// Peers that go away: writing to them must never raise SIGPIPE (which ends the
// process), whichever TLS step does the writing.
// ---------------------------------------------------------------------------

TEST_F(WebSocketClientTest, SecureHostThatAcceptsAndClosesAtOnceFailsTheConnection) {
  looptest::LoopbackServer server([](int fd) { close(fd); });
  ASSERT_GT(server.Port(), 0);
  WebSocketURL url = WebSocket_ParseURL("localhost", 1);
  url.port = static_cast<uint16_t>(server.Port());
  // Several in a row: each one's handshake writes to a peer already gone.
  for (int i = 0; i < 8; ++i) {
    auto client = WebSocket_CreateClient(9, url, nullptr, 1000);
    EXPECT_EQ(client->WaitForConnection(30000), kWebSocketFailed) << i;
  }
  EXPECT_EQ(server.Accepted(), 8);
}

// The Sec-WebSocket-Accept answer to a request head.
std::string AcceptFor(const std::string& head) {
  const size_t at = head.find("Sec-WebSocket-Key: ");
  const std::string key = at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
  const std::string proof = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(proof.data()), proof.size(), digest);
  unsigned char accept[64] = {};
  EVP_EncodeBlock(accept, digest, sizeof digest);
  return reinterpret_cast<const char*>(accept);
}

// A TLS host that completes the upgrade, lets the first bytes of a large
// message arrive and then goes (its end shut, then closed with data unread).
void ServeUpgradeThenLeave(int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, testhosts::TestCertificates().cert().c_str());
  SSL_CTX_use_PrivateKey_file(ctx, testhosts::TestCertificates().key().c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
    const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " + AcceptFor(head) + "\r\n\r\n";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    char some[4096];
    SSL_read(ssl, some, sizeof some);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST_F(WebSocketClientTest, PeerGoneMidSendEndsTheConnectionQuietly) {
  looptest::LoopbackServer server(ServeUpgradeThenLeave);
  ASSERT_GT(server.Port(), 0);
  WebSocketURL url = WebSocket_ParseURL("localhost", 1);
  url.port = static_cast<uint16_t>(server.Port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto client = WebSocket_CreateClient(10, url, nullptr, 1000);
    ASSERT_EQ(client->WaitForConnection(30000), kWebSocketConnected);
    const std::string big(16 << 20, 'z');
    ASSERT_TRUE(client->Send(big.data(), big.size(), false));
    // The client keeps writing the message after the host went; once it sees
    // the connection broken it refuses further sends.
    bool refused = false;
    for (int wait = 0; wait < 3000 && !refused; ++wait) {
      refused = !client->Send("x", 1, false);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
  }
}

// A peer that completes the upgrade and then never reads: what the client
// sends piles up on its side. The queue is bounded, so sends fail past the
// limit (as a send that cannot start fails) instead of growing memory, and the
// connection itself stays up.
TEST_F(WebSocketClientTest, SendsToAPeerThatNeverReadsFailPastTheQueueLimit) {
  std::atomic<bool> release{false};
  looptest::LoopbackServer server([&](int fd) {
    const std::string head = looptest::ReadHead(fd);
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + AcceptFor(head) + "\r\n\r\n";
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (!release) {
      pollfd p{fd, 0, 0};
      poll(&p, 1, 20);
    }
    close(fd);
  });
  ASSERT_GT(server.Port(), 0);
  WebSocketURL url = WebSocket_ParseURL("ws://127.0.0.1/", 0);
  url.port = static_cast<uint16_t>(server.Port());
  auto client = WebSocket_CreateClient(11, url, nullptr, 1000);
  ASSERT_EQ(client->WaitForConnection(30000), kWebSocketConnected);

  const std::string tooBig(kWebSocketSendQueueLimit + 1, 'q');
  EXPECT_FALSE(client->Send(tooBig.data(), tooBig.size(), false));  // never fits, even with the queue empty

  // Far more than the limit plus anything the system buffers on loopback.
  const std::string piece(1 << 20, 'p');
  const size_t tries = (kWebSocketSendQueueLimit >> 20) + 256;
  // The worker may still move a piece into the socket between two sends, so a
  // refusal can be followed by an acceptance; what must hold is that refusals
  // keep coming long before the tries run out.
  size_t acceptedBeforeRefusal = 0;
  size_t accepted = 0;
  int refusals = 0;
  for (size_t i = 0; i < tries && refusals < 2; ++i) {
    if (client->Send(piece.data(), piece.size(), false)) {
      ++accepted;
    } else {
      if (refusals++ == 0) acceptedBeforeRefusal = accepted;
    }
  }
  EXPECT_EQ(refusals, 2) << accepted << " MiB queued with " << refusals << " refusals";
  EXPECT_GE(acceptedBeforeRefusal, kWebSocketSendQueueLimit >> 20);  // the queue took the whole limit first
  EXPECT_EQ(client->CheckConnection(), kWebSocketConnected);
  EXPECT_FALSE(client->IsClosed());
  const std::string refusal = "WinHttpWebSocketSend: " + std::to_string(kWebSocketSendQueueFullError) + "\n";
  const auto log = Log();
  EXPECT_GE(std::count(log.begin(), log.end(), refusal), 3) << testing::PrintToString(log);
  client.reset();
  release = true;
}

// An unmasked server frame.
std::string ServerFrame(uint8_t opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const uint64_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(n);
  } else if (n <= 65535) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>(n >> (8 * i));
  }
  return frame + payload;
}

// Completes the upgrade of a request arriving on fd.
void AnswerUpgrade(int fd) {
  const std::string head = looptest::ReadHead(fd);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + AcceptFor(head) + "\r\n\r\n";
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Polls until done() or the bound of a failing run.
bool Within(const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A host sends far more than the receive queue holds while the game takes
// nothing. The client stops reading once the queue is full, so the host's
// sends stall (the connection holds it back) instead of the client's memory
// growing; when the game reads again every message arrives, in order.
TEST_F(WebSocketClientTest, AHostSendingFasterThanTheGameReadsIsHeldBackAndNothingIsLost) {
  constexpr size_t kPiece = size_t(1) << 20;
  // More than the queue plus everything both kernels may buffer on loopback.
  constexpr int kCount = static_cast<int>((kWebSocketReceiveQueueLimit >> 20) + 96);
  std::atomic<long long> stalledAt{-1};
  std::atomic<bool> sentAll{false};
  std::atomic<bool> release{false};
  looptest::LoopbackServer server([&](int fd) {
    AnswerUpgrade(fd);
    // A send that moves nothing for two seconds counts as held back.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    std::string frame = ServerFrame(0x2, std::string(kPiece, 'm'));
    long long total = 0;
    for (int i = 0; i < kCount; ++i) {
      std::memcpy(frame.data() + 10, &i, sizeof i);
      size_t at = 0;
      while (at < frame.size()) {
        const ssize_t n = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<size_t>(n);
          total += n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (stalledAt.load() < 0) stalledAt = total;
        } else {
          close(fd);
          return;
        }
      }
    }
    sentAll = true;
    while (!release) {
      pollfd p{fd, 0, 0};
      poll(&p, 1, 20);
    }
    close(fd);
  });
  ASSERT_GT(server.Port(), 0);
  WebSocketURL url = WebSocket_ParseURL("ws://127.0.0.1/", 0);
  url.port = static_cast<uint16_t>(server.Port());
  auto client = WebSocket_CreateClient(12, url, nullptr, 1 << 26);
  ASSERT_EQ(client->WaitForConnection(30000), kWebSocketConnected);

  ASSERT_TRUE(Within([&] { return stalledAt.load() >= 0 || sentAll.load(); }));
  EXPECT_FALSE(sentAll.load()) << "the client took every byte without the game reading";
  EXPECT_LE(stalledAt.load(), static_cast<long long>(kWebSocketReceiveQueueLimit + (size_t(48) << 20)));

  int received = 0;
  bool inOrder = true;
  ASSERT_TRUE(Within([&] {
    const uint8_t* data;
    uint64_t length;
    bool isText;
    while (client->Receive(&data, &length, &isText)) {
      int index = -1;
      if (length == kPiece) std::memcpy(&index, data, sizeof index);
      inOrder = inOrder && index == received;
      ++received;
    }
    return received == kCount;
  })) << received << " of " << kCount;
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(sentAll.load());
  client.reset();
  release = true;
}

// A host pings without reading the answers, then sends "end"; the game
// answers "done" once it has "end". The client owes an answer only to the
// latest ping, so the pongs waiting before "done" stay few (one per ping
// would be 52 MB held in the client), and the last of them answers the last ping.
TEST_F(WebSocketClientTest, PingsOfAHostThatNeverReadsTheAnswersDoNotPileUp) {
  constexpr int kPings = 400000;
  std::atomic<int> pongs{0};
  std::atomic<int> lastPong{-1};
  std::atomic<bool> sawDone{false};
  looptest::LoopbackServer server([&](int fd) {
    AnswerUpgrade(fd);
    std::string ping = ServerFrame(0x9, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < kPings; ++i) {
      std::memcpy(ping.data() + 2, &i, sizeof i);
      burst += ping;
    }
    burst += ServerFrame(0x1, "end");
    send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    timeval wait{30, 0};  // bounds only a failing run
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string in;
    char chunk[65536];
    size_t at = 0;
    while (!sawDone) {
      // Client frames are masked: 2 bytes, the length's extension, 4 of key.
      while (in.size() - at >= 6) {
        const uint8_t opcode = static_cast<uint8_t>(in[at]) & 0x0F;
        uint64_t length = static_cast<uint8_t>(in[at + 1]) & 0x7F;
        size_t header = 6;
        if (length == 126) {
          if (in.size() - at < 8) break;
          length = (uint64_t(static_cast<uint8_t>(in[at + 2])) << 8) | static_cast<uint8_t>(in[at + 3]);
          header = 8;
        }
        if (in.size() - at < header + length) break;
        std::string payload = in.substr(at + header, length);
        for (size_t k = 0; k < payload.size(); ++k) payload[k] ^= in[at + header - 4 + (k & 3)];
        if (opcode == 0xA && payload.size() == 125) {
          ++pongs;
          int index;
          std::memcpy(&index, payload.data(), sizeof index);
          lastPong = index;
        } else if (opcode == 0x1 && payload == "done") {
          sawDone = true;
        }
        at += header + length;
      }
      if (sawDone) break;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
  });
  ASSERT_GT(server.Port(), 0);
  WebSocketURL url = WebSocket_ParseURL("ws://127.0.0.1/", 0);
  url.port = static_cast<uint16_t>(server.Port());
  auto client = WebSocket_CreateClient(13, url, nullptr, 1000);
  ASSERT_EQ(client->WaitForConnection(30000), kWebSocketConnected);
  std::string text;
  bool isText = false;
  ASSERT_TRUE(Within([&] {
    const uint8_t* data;
    uint64_t length;
    if (!client->Receive(&data, &length, &isText)) return false;
    text.assign(reinterpret_cast<const char*>(data), length);
    return true;
  })) << testing::PrintToString(Log());
  EXPECT_EQ(text, "end");
  ASSERT_TRUE(client->Send("done", 4, true));
  ASSERT_TRUE(Within([&] { return sawDone.load(); }));
  EXPECT_GE(pongs.load(), 1);
  EXPECT_LT(pongs.load(), kPings / 4) << "an answer queued for every ping";
  EXPECT_EQ(lastPong.load(), kPings - 1);
}

}  // namespace
