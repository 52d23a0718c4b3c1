#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  for (const char* bad : {"http://host/", "ws://host:/x", "ws://host:99999/", "ws://host?x", "ws://", "",
                          "ws://host:4294967297/"}) {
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

}  // namespace
