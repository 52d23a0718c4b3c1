// The handshake server's read path: 200 loopback clients each send a burst of
// small framed messages; the server's per-frame poll turns them into data
// events (buffers and maps, then pumped), against a plain poll(), recv() and
// frame-split loop over the same traffic. Client writes are outside the timing.
// Compare the two CPU times per message.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/memory_manager.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io/network.h"
#include "io/server.h"
#include "io/socket.h"

namespace {

constexpr int kClients = 200;
constexpr int kMessagesEach = 20;
// The total is 200 x 20 = 4000. Both benchmarks loop until exactly this many messages have been
// seen, so Burst must hold kMessagesEach whole frames.
constexpr int kMessages = kClients * kMessagesEach;

// Each frame is a 12-byte head of three words (signature, head size, payload size) followed by the
// payload. Message 5 is "message 5" plus five dots: 14 bytes, or 26 with its head. A whole burst
// is 240 + 190 + 190 = 620 bytes.
std::string Burst() {
  std::string all;
  for (int n = 0; n < kMessagesEach; ++n) {
    const std::string payload = "message " + std::to_string(n) + std::string(n % 29, '.');
    std::string head(12, '\0');
    const uint32_t words[3] = {kFrameSignature, 12, static_cast<uint32_t>(payload.size())};
    std::memcpy(head.data(), words, sizeof words);  // little-endian host
    all += head + payload;
  }
  return all;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// send may accept only part of the data, so the loop carries on from there. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process.
void WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t at = 0;
  while (at < size) {
    const ssize_t n = send(fd, bytes + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// TCP keeps no message boundaries, so one recv may return less than was asked for. A closed peer
// (0) or an error ends the wait early.
void ReadAll(int fd, size_t size) {
  std::vector<char> into(size);
  size_t at = 0;
  while (at < size) {
    const ssize_t n = recv(fd, into.data() + at, size - at, 0);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Counts every dispatched event whatever its kind, so it is set back to zero before each phase
// that waits on it.
int g_events = 0;
void CountEvent(int32_t) { ++g_events; }

void BM_Server_Poll(benchmark::State& state) {
  // The runner switches the pools on at start-up; without them every small
  // allocation would take the tracked heap's slower path.
  if (!MemoryManager::IsInitialised()) MemoryManager::Init();
  static DummyConsole quiet;
  tagIConsole* saved = g_pReleaseConsole;
  g_pReleaseConsole = &quiet;
  Network_RegisterBuiltins();
  AsyncMapHooks hooks;
  // The pairs are ignored: each event gets a real but empty map, which the destroy hook frees
  // again.
  hooks.createWith = [](const AsyncMapPair*, int32_t) { return DsMap_Create(); };
  hooks.destroy = [](int32_t index) { DestroyDsMap(index, true); };
  Async_SetMapHooks(hooks);
  Async_SetEventDispatcher(CountEvent);
  const int32_t slot = Socket_AllocSlot();
  qzServer* server = Server_Create(eSocketType_tcp, 0, kClients, false, slot);
  Socket_Slot(slot).server = server;
  std::vector<int> clients;
  // Clients and server share this thread. The kernel completes these blocking connects from the
  // listen queue before Server_Process first runs.
  for (int c = 0; c < kClients; ++c) clients.push_back(Connect(server->ownSocket->port));
  while (server->clientCount < kClients) Server_Process(server);
  uint32_t answer[4] = {HandshakeAnswerA, HandshakeAnswerB, 16, 0};
  for (int fd : clients) {
    // The hello has to be read before the answer goes out, and the server must already have
    // accepted everyone, or this blocking read would wait on a server that is not being run.
    ReadAll(fd, kHandshakeHelloSize);
    WriteAll(fd, answer, sizeof answer);
  }
  g_events = 0;
  // Waits for one event per client, so that no set-up event is counted as a message later.
  while (g_events < kClients) {
    Server_Process(server);
    Async_Pump();
  }
  for (int fd : clients) ReadAll(fd, kHandshakeConfirmSize);
  const std::string burst = Burst();
  for (auto _ : state) {
    state.PauseTiming();
    // Nothing reads while these blocking writes run, so a burst must fit in the socket buffers;
    // 620 bytes does so easily. A much larger burst could stall here.
    for (int fd : clients) WriteAll(fd, burst.data(), burst.size());
    g_events = 0;
    state.ResumeTiming();
    while (g_events < kMessages) {
      Server_Process(server);
      Async_Pump();
    }
  }
  for (int fd : clients) close(fd);
  Network_Shutdown();
  // Pumped while the dispatcher and the map hooks are still installed, so that events left at
  // shutdown can still use them.
  Async_Pump();
  Async_SetEventDispatcher(nullptr);
  Async_SetMapHooks(AsyncMapHooks{});
  g_pReleaseConsole = saved;
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Server_Poll)->Unit(benchmark::kMicrosecond);

// The least a server must do with the same traffic: wait, read, split.
void BM_Server_Baseline(benchmark::State& state) {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address means any interface and port 0, so the kernel picks a free port and
  // getsockname reads it back. Connect uses IPv4, which reaches this IPv6 socket as a mapped
  // address.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
  listen(listener, 1024);
  socklen_t length = sizeof any;
  getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
  std::vector<int> clients;
  std::vector<pollfd> polls;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Connect(ntohs(any.sin6_port)));
    // Accepting straight after each connect keeps clients[c] and polls[c] as the two ends of one
    // connection.
    polls.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
  }
  // Holds each connection's unfinished frame between reads, under the same index as polls.
  std::vector<std::vector<uint8_t>> carried(kClients);
  std::vector<uint8_t> block(65536);
  const std::string burst = Burst();
  for (auto _ : state) {
    state.PauseTiming();
    for (int fd : clients) WriteAll(fd, burst.data(), burst.size());
    state.ResumeTiming();
    int messages = 0;
    while (messages < kMessages) {
      // A zero timeout makes this a busy loop, like the engine's loop above, so no sleeping time
      // enters the comparison.
      if (poll(polls.data(), polls.size(), 0) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        const ssize_t n = recv(polls[i].fd, block.data(), block.size(), 0);
        if (n <= 0) continue;
        std::vector<uint8_t>& bytes = carried[i];
        bytes.insert(bytes.end(), block.data(), block.data() + n);
        size_t at = 0;
        while (bytes.size() - at >= 12) {
          uint32_t payload;
          std::memcpy(&payload, bytes.data() + at + 8, 4);
          // An incomplete frame stays for the next read. With 30 bytes held and a first frame of
          // 12 + 9 = 21, one message is counted, the 9 left are too few for a head, and the erase
          // below keeps just those 9.
          if (bytes.size() - at < 12 + payload) break;
          at += 12 + payload;
          ++messages;
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
  for (int fd : clients) close(fd);
  for (const pollfd& p : polls) close(p.fd);
  close(listener);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Server_Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace
