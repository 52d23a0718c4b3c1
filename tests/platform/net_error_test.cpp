// The network layer's error table: the errors the socket layer names keep their
// documented numbers, names and texts; others keep their own value and no name.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/net/net.h"

namespace {

TEST(NetErrorTable, NamedErrorsKeepTheirNumbersAndTexts) {
  struct Case {
    int error;
    uint32_t number;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {ECONNREFUSED, 10061, "WSAECONNREFUSED", "Connection refused."},
      {ETIMEDOUT, 10060, "WSAETIMEDOUT", "Connection timed out."},
      {EWOULDBLOCK, 10035, "WSAEWOULDBLOCK", "operation would block"},
      {EPROTONOSUPPORT, 10043, "WSAEPROTONOSUPPORT", "protocol not suppported"},
      {EMFILE, 10024, "WSAEMFILE", "too many open files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Net_ErrorNumber(c.error), c.number) << c.name;
    ASSERT_NE(Net_ErrorName(c.error), nullptr) << c.name;
    EXPECT_STREQ(Net_ErrorName(c.error), c.name);
    EXPECT_STREQ(Net_ErrorText(c.error), c.text);
  }
  // Numbered in messages but never named by the error log.
  EXPECT_EQ(Net_ErrorNumber(ECONNRESET), 10054u);
  EXPECT_EQ(Net_ErrorName(ECONNRESET), nullptr);
  // Unknown to the table: its own value.
  EXPECT_EQ(Net_ErrorNumber(ENOENT), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(Net_ErrorText(ENOENT), nullptr);
}

TEST(NetErrorTable, FailedCallsLeaveTheirCause) {
  EXPECT_EQ(Net_SetNoDelay(-1, true), -1);
  EXPECT_EQ(Net_LastError(), EBADF);
  EXPECT_EQ(Net_BytesAvailable(-1), 0);
}

}  // namespace
