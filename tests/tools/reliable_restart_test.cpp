// A packed game that sends one reliable UDP message from a fixed port, run
// twice by the real program, against a reliable socket of this process: the
// second run is a restarted sender that counts its messages anew while the
// receiver still remembers what the first run sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/network_fixture.h"
#include "io/reliable.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"

namespace {

using nettest::Events;
using nettest::NetEvent;
using nettest::Num;

constexpr const char kSenderSource[] = R"(
.code vdk_Object_obj_sender_Create_0
    push.i FROM_PORT
    conv.i.v
    push.i 1
    conv.i.v
    call network_create_socket_ext 2
    pop.v.v global.sock
    push.v global.sock
    push.i 2
    conv.i.v
    call network_set_config 2
    popz.v
    push.i 1
    conv.i.v
    push.i 0
    conv.i.v
    push.i 4
    conv.i.v
    call buffer_create 3
    pop.v.v global.buf
    push.s "sent "
    conv.s.v
    push.i 4
    conv.i.v
    push.v global.buf
    push.i TO_PORT
    conv.i.v
    push.s "127.0.0.1"
    conv.s.v
    push.v global.sock
    call network_send_udp 5
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
    exit
)";

// A UDP port of the IPv4 loopback free at the moment.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

class ReliableRestartTest : public nettest::NetworkTest {};

TEST_F(ReliableRestartTest, ARestartedSenderOnTheSamePortIsHeard) {
  const int slot = CallInt("network_create_socket_ext", {Num(eSocketType_udp), Num(0)});
  ASSERT_GE(slot, 0);
  CallInt("network_set_config", {Num(2), Num(slot)});
  sockaddr_in6 bound{};
  socklen_t length = sizeof bound;
  getsockname(static_cast<int>(Socket_Slot(slot).socket->handle), reinterpret_cast<sockaddr*>(&bound), &length);
  const int port = ntohs(bound.sin6_port);

  const OneInstanceGame game = OneInstanceGame_CreateOnly("vdk_reliable_sender", "rm_send", "obj_sender");
  std::string source = OneInstanceGame_Fill(kSenderSource, "FROM_PORT", std::to_string(FreeUdpPort()));
  source = OneInstanceGame_Fill(source, "TO_PORT", std::to_string(port));
  std::string error;
  const std::vector<uint8_t> image = OneInstanceGame_Pack(source, game, &error);
  ASSERT_FALSE(image.empty()) << error;

  auto delivered = [&] {
    size_t n = 0;
    for (const NetEvent& e : Events()) n += e.type == 3 && e.id == slot;
    return n;
  };
  for (size_t run = 1; run <= 2; ++run) {
    const PackedGameRun ran = PackedGame_Run(image);
    ASSERT_EQ(ran.exitCode, 0) << ran.stderrText;
    ASSERT_EQ(PackedGame_LinesWith(ran, {"sent "}), std::vector<std::string>{"sent 4"}) << ran.stderrText;
    // The datagram waits in this socket's buffer since the send.
    Network_Update();
    Async_Pump();
    EXPECT_EQ(delivered(), run) << "run " << run;
  }
  EXPECT_FALSE(log.Has("Already received packet"));
}

}  // namespace
