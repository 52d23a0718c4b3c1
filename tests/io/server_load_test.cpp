// The handshake server under load: 200 clients on test threads (plain blocking
// sockets) each send 1,000 framed messages that the script echoes back, beside
// a client that sends large messages and never reads. Nothing is lost, doubled
// or reordered either way, every slot is freed at the end, and what the server
// keeps for the client that never reads stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "server_fixture.h"

namespace {

using nettest::Events;
using nettest::NetEvent;
using nettest::Num;

constexpr int kClients = 200;
constexpr int kMessagesEach = 1000;
constexpr int kWindow = 10;
constexpr int kHogMessages = 2000;
constexpr size_t kHogMessageSize = 8192;

std::string Message(int client, int n) { return std::to_string(client) + ":" + std::to_string(n) + std::string(n % 29, '.'); }

// Blocking reads and writes with a long safety time-out, so a lost message
// ends the test with a failure instead of hanging it.
int Connect(int port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval limit{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
bool ReadExactly(int fd, std::string* out, size_t n) {
  out->resize(n);
  size_t at = 0;
  while (at < n) {
    const ssize_t got = recv(fd, out->data() + at, n - at, 0);
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}
bool WriteAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}
bool Handshake(int fd) {
  std::string hello, confirm;
  return ReadExactly(fd, &hello, kHandshakeHelloSize) && hello == servertest::Hello() &&
         WriteAll(fd, servertest::Answer()) && ReadExactly(fd, &confirm, kHandshakeConfirmSize) &&
         confirm == servertest::Confirm();
}

class ServerLoadTest : public nettest::NetworkTest {};

TEST_F(ServerLoadTest, TwoHundredClientsBesideOneThatNeverReads) {
  const int server = CallInt("network_create_server", {Num(eSocketType_tcp), Num(0), Num(kClients + 1)});
  ASSERT_GE(server, 0);
  const int port = servertest::ServerPort(server);

  std::atomic<int> finished{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = Connect(port);
      std::string& failure = failures[c];
      if (fd < 0 || !Handshake(fd)) {
        failure = "no handshake";
      } else {
        // A window of messages at a time, each window in one write, so many
        // messages share one receive while a frame's events stay few.
        for (int n = 0; n < kMessagesEach && failure.empty(); n += kWindow) {
          std::string window;
          for (int k = n; k < n + kWindow; ++k) window += nettest::Frame(Message(c, k));
          std::string back;
          if (!WriteAll(fd, window)) {
            failure = "send failed";
          } else if (!ReadExactly(fd, &back, window.size())) {
            failure = "echo incomplete at " + std::to_string(n);
          } else if (back != window) {
            failure = "echo differs at " + std::to_string(n);
          }
        }
      }
      if (fd >= 0) close(fd);
      ++finished;
    });
  }
  std::atomic<bool> hogDone{false};
  std::thread hog([&] {
    // A small receive buffer: the system takes little of what it is sent, so
    // the server's own queue for it fills.
    const int fd = Connect(port, 4096);
    if (fd >= 0 && Handshake(fd)) {
      const std::string frame = nettest::Frame(std::string(kHogMessageSize, 'h'));
      for (int n = 0; n < kHogMessages && !hogDone; ++n) WriteAll(fd, frame);
    }
    while (!hogDone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd >= 0) close(fd);
  });

  // The script: every message goes back to its sender.
  std::map<int, int> nextFromSlot;  // slot -> sequence expected next
  std::map<int, int> slotOfClient;  // client number -> slot
  int hogSlot = -1;
  int hogMessages = 0;
  size_t seen = 0;
  bool ordered = true;
  const bool done = RunFrames(
      [&] {
        for (; seen < Events().size(); ++seen) {
          const NetEvent& e = Events()[seen];
          if (e.type != 3) continue;
          const int32_t buffer = BufferOf(e.data);
          CallInt("network_send_packet", {Num(e.id), Buf(buffer), Num(static_cast<double>(e.data.size()))});
          CallInt("buffer_delete", {Buf(buffer)});
          if (e.data.size() == kHogMessageSize) {
            hogSlot = e.id;
            ++hogMessages;
            continue;
          }
          const size_t colon = e.data.find(':');
          const int client = std::stoi(e.data.substr(0, colon));
          const int n = std::stoi(e.data.substr(colon + 1));
          ordered = ordered && n == nextFromSlot[e.id] && e.data == Message(client, n);
          nextFromSlot[e.id] = n + 1;
          slotOfClient[client] = e.id;
        }
        return finished == kClients && hogMessages == kHogMessages;
      },
      600000);
  hogDone = true;
  for (std::thread& t : threads) t.join();
  hog.join();
  ASSERT_TRUE(done) << finished << " clients finished, " << hogMessages << " hog messages";
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(slotOfClient.size(), static_cast<size_t>(kClients));
  for (const auto& [slot, next] : nextFromSlot) EXPECT_EQ(next, kMessagesEach) << "slot " << slot;

  // What waits for the client that never reads is bounded by its queue; the
  // rest of its echoes were refused.
  ASSERT_GE(hogSlot, 0);
  const qzSocket* hogSocket = Socket_Slot(hogSlot).socket;
  ASSERT_NE(hogSocket, nullptr);
  EXPECT_LE(hogSocket->sendQueue.size() - hogSocket->sendQueueSent, hogSocket->sendQueueLimit);
  EXPECT_TRUE(log.Has("send queue is full"));

  // Every client's disconnection is seen and its slot freed.
  ASSERT_TRUE(RunFrames([&] { return CountType(2) == kClients + 1; }, 60000));
  for (int i = 0; i < kSocketTableSize; ++i) {
    if (i != server) { EXPECT_FALSE(Socket_Slot(i).inUse) << i; }
  }
  EXPECT_EQ(Socket_Slot(server).server->clientCount, 0);
}

}  // namespace
