// A throw-away server for the network layer tests: a listener on an IPv4
// loopback port whose thread hands each connection it accepts to a handler
// (blocking socket; the handler closes it). The tests use it to play hosts that
// misbehave in ways the host doubles do not, and to see the exact bytes of a
// request head.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace looptest {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> handler) : m_handler(std::move(handler)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
  }
  int Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }

 private:
  void Run() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++m_accepted;
      m_handler(fd);
    }
  }

  std::function<void(int)> m_handler;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

// Reads a request head (up to the blank line, the end of the stream, or 64 KB).
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// Heads seen by a capturing handler, in the order they arrived.
class HeadLog {
 public:
  void Add(std::string head) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_all += head;
    m_all += '\x1f';
  }
  std::string All() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_all;
  }

 private:
  std::mutex m_lock;
  std::string m_all;
};

}  // namespace looptest
