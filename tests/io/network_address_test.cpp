// Addresses as the socket layer shows them: IPv4 peers (bare or IPv4-mapped) as
// dotted text, link-local IPv6 with its scope, and name lookups that prefer IPv4.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "io/socket.h"

namespace {

// Builds the address in place in the raw storage, with the length set to match the sockaddr_in6
// written there; text must be a valid IPv6 literal.
NetAddress V6(const char* text, uint32_t scope = 0) {
  NetAddress a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(a.storage);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in6->sin6_addr);
  in6->sin6_scope_id = scope;
  a.length = sizeof(sockaddr_in6);
  return a;
}

TEST(SocketAddressText, EachFamilyShowsAsDocumented) {
  struct Case {
    NetAddress address;
    const char* expected;
  };
  NetAddress v4;
  auto* in = reinterpret_cast<sockaddr_in*>(v4.storage);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &in->sin_addr);
  v4.length = sizeof(sockaddr_in);
  const Case cases[] = {
      {v4, "192.0.2.7"},
      {V6("::ffff:127.0.0.1"), "127.0.0.1"},
      {V6("2001:db8::1"), "2001:db8::1"},
      {V6("fe80::1", 3), "fe80::1%3"},
  };
  for (const Case& c : cases) {
    char text[64];
    EXPECT_TRUE(Socket_AddressToText(c.address, text, sizeof text));
    EXPECT_STREQ(text, c.expected);
  }
  NetAddress unknown;  // family 0
  // Starts non-empty so that the last check proves a failed call clears the text.
  char text[64] = "x";
  EXPECT_FALSE(Socket_AddressToText(unknown, text, sizeof text));
  EXPECT_STREQ(text, "");
}

TEST(SocketAddressText, LookupsPreferIpv4AsMappedAddresses) {
  NetAddress a;
  ASSERT_TRUE(Socket_Resolve("localhost", &a));
  // Even an IPv4 result is read as sockaddr_in6, since it is expected in the form ::ffff:a.b.c.d.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.storage);
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr));
  std::string text;
  ASSERT_TRUE(Socket_ResolveToText("::1", &text));
  EXPECT_EQ(text, "::1");
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(Socket_Resolve("name.invalid", &a));
  EXPECT_FALSE(Socket_Resolve(nullptr, &a));
}

}  // namespace
