// Broadcast and IPv6 multicast in a private network namespace (a user and
// network namespace of a child process, with a veth pair made by iproute2's
// `ip`): the first poll builds the interface set, a multicast socket joins
// ff02::1 on each interface and receives what is sent there, a broadcast goes
// out, and when the interfaces vanish every socket leaves them. Skipped where
// user namespaces are not available. Also, without a namespace: broadcast on a
// TCP socket is refused.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>

#include "network_fixture.h"
#include "platform/os/os.h"

namespace {

using nettest::Events;
using nettest::NetEvent;
using nettest::Num;

bool WriteFile(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

constexpr int kPort = 47011;

class MulticastTest : public nettest::NetworkTest {
 protected:
  // The data events of a socket.
  static std::vector<std::string> DataOf(int slot) {
    std::vector<std::string> out;
    for (const NetEvent& e : Events()) {
      if (e.type == 3 && e.id == slot) out.push_back(e.data);
    }
    return out;
  }
  std::string RunInNamespace();
};

// The test proper, run in the child inside its namespaces: "ok" or the first
// thing that went wrong.
std::string MulticastTest::RunInNamespace() {
  WriteFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  if (std::system("ip link set lo up && ip link add mcast0 type veth peer name mcast1 && "
                  "ip link set mcast0 up && ip link set mcast1 up && "
                  "ip addr add 10.77.0.1/24 dev mcast0 && ip route add default dev mcast0") != 0) {
    return "ip could not make the veth pair";
  }
  const std::set<uint32_t> both = {if_nametoindex("mcast0"), if_nametoindex("mcast1")};
  // The kernel gives each end its link-local address as it comes up.
  std::set<uint32_t> listed;
  for (int i = 0; i < 500 && listed != both; ++i) {
    listed.clear();
    Net_LinkLocalInterfaces(&listed);
    usleep(10000);
  }
  if (listed != both) return "no link-local addresses appeared";

  const int receiver = CallInt("network_create_socket_ext", {Num(1), Num(kPort)});
  if (receiver < 0) return "no receiving socket";
  Network_Update();
  if (Socket_InterfaceSet() != both) return "the first poll did not build the interface set";
  CallInt("network_set_config", {Num(6), Num(receiver)});
  qzSocket* r = Socket_Slot(receiver).socket;
  if (r->joinedInterfaces != both) return "the multicast socket did not join on both interfaces";

  // A plain sender on one end, its own copy not looped back: exactly the copy
  // that crosses the pair arrives.
  const int sender = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
  to.sin6_port = htons(kPort);
  to.sin6_scope_id = if_nametoindex("mcast0");
  if (sendto(sender, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 2) return "the test's send failed";
  close(sender);
  if (!RunFrames([&] { return !DataOf(receiver).empty(); })) {
    return "nothing arrived on ff02::1";
  }
  RunFrames([] { return false; }, 200);
  if (DataOf(receiver) != std::vector<std::string>{"hi"}) return "ff02::1 delivered other than once";

  // A broadcast from a second multicast socket: IPv4 and both interfaces.
  const int broadcaster = CallInt("network_create_socket", {Num(1)});
  CallInt("network_set_config", {Num(6), Num(broadcaster)});
  const int32_t buffer = BufferOf("all");
  const int sent = CallInt(
      "network_send_broadcast", {Num(broadcaster), Num(kPort), Buf(buffer), Num(3)});
  if (sent != 3) return "the broadcast failed: " + std::to_string(sent);
  if (!RunFrames([&] {
        const auto got = DataOf(receiver);
        return std::count(got.begin(), got.end(), "all") > 0;
      })) {
    return "the broadcast did not arrive";
  }

  // Switching multicast off leaves every group at once.
  CallInt("network_set_config", {Num(7), Num(broadcaster)});
  if (!Socket_Slot(broadcaster).socket->joinedInterfaces.empty()) return "multicast off left groups joined";

  // A second pair comes: the next polls notice and the receiver joins there too.
  if (std::system("ip link add mcast2 type veth peer name mcast3 && ip link set mcast2 up && "
                  "ip link set mcast3 up") != 0) {
    return "ip could not make the second pair";
  }
  const std::set<uint32_t> second = {if_nametoindex("mcast2"), if_nametoindex("mcast3")};
  std::set<uint32_t> all = both;
  all.insert(second.begin(), second.end());
  if (!RunFrames([&] { return r->joinedInterfaces == all; })) return "the new interfaces were not joined";

  // The first pair vanishes: the receiver leaves it, although the system no
  // longer knows it, and stays on the second.
  if (std::system("ip link del mcast0") != 0) return "ip could not remove the pair";
  if (!RunFrames([&] { return r->joinedInterfaces == second; })) return "the vanished interfaces were not left";
  if (Socket_InterfaceSet() != second) return "the interface set still names vanished interfaces";
  return "ok";
}

// Runs only as the child of the test below, inside its namespaces.
constexpr char kInsideVariable[] = "MORVATH_TEST_INSIDE_NETNS";
TEST_F(MulticastTest, InsideANamespace) {
  if (std::getenv(kInsideVariable) == nullptr) GTEST_SKIP() << "run by JoinSendReceiveAndLeaveInAPrivateNamespace";
  EXPECT_EQ(RunInNamespace(), "ok");
}

// The test binary runs itself again in a new user and network namespace, so
// the namespace has a process of its own (with its own interface watch).
TEST_F(MulticastTest, JoinSendReceiveAndLeaveInAPrivateNamespace) {
  if (std::system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "user namespaces are not available";
  const std::string self = os::ProgramPath();
  const std::string command = std::string(kInsideVariable) + "=1 unshare -rn '" + self +
                              "' --gtest_filter=MulticastTest.InsideANamespace 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, child)) > 0) output.append(chunk, n);
  const int status = pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

TEST_F(MulticastTest, BroadcastOnATcpSocketIsRefused) {
  const int s = CallInt("network_create_socket", {Num(eSocketType_tcp)});
  const int32_t buffer = BufferOf("x");
  EXPECT_EQ(CallInt("network_send_broadcast", {Num(s), Num(kPort), Buf(buffer), Num(1)}), -1);
  EXPECT_TRUE(log.Has("network_send_broadcast - can only send broadcast on UDP sockets\n"));
}

}  // namespace
