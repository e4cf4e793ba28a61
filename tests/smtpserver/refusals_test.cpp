// Which written replies count as refusals, and what is read from them.
#include <gtest/gtest.h>

#include "smtpserver/refusals.h"

namespace postern::smtpserver {
namespace {

TEST(Refusals, OneForEach4xxOr5xxReplyByItsFinalLine) {
  const auto got = refusedReplies(
      "250 2.1.0 OK\r\n"
      "550-5.7.1 first line\r\n550 5.7.1 Relay access denied\r\n"
      "421 4.3.2 Too many connections, try again later\r\n"
      "354 Go ahead\r\n"
      "502 Command not recognized\r\n"
      "451 4.3.0\r\n"
      "535 5.7.8 Authentication credentials invalid\r\n"
      "554 5.7.x not enhanced\r\n"
      "220 fine\r\n");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].code, 550);
  EXPECT_EQ(got[0].enhancedCode, "5.7.1");
  EXPECT_EQ(got[0].text, "550 5.7.1 Relay access denied");
  EXPECT_EQ(got[1].code, 421);
  EXPECT_EQ(got[1].enhancedCode, "4.3.2");
  EXPECT_EQ(got[2].code, 502);
  EXPECT_EQ(got[2].enhancedCode, "");
  EXPECT_EQ(got[3].enhancedCode, "4.3.0");
  EXPECT_EQ(got[4].code, 535);
  EXPECT_EQ(got[5].enhancedCode, "");
  EXPECT_TRUE(refusedReplies("").empty());
  EXPECT_TRUE(refusedReplies("250-x\r\n250 SIZE 10\r\n").empty());
}

}  // namespace
}  // namespace postern::smtpserver
