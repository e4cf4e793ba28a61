// Release before any dialogue: recipients outside the allowlist (or not
// addresses at all) are refused with their reason and, when none is left,
// no server is looked up; the sender is the message's own, not an SRS
// rewrite; line ends are made CR LF.
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "catcher/release.h"

namespace postern::catcher {
namespace {

TEST(CatcherRelease, NoAllowedRecipientMeansNoDialogue) {
  config::DevRelease server;
  server.Host = "release.invalid";
  server.Allow = {"*@mycompany.test"};
  boost::asio::io_context io;
  // No resolver at all: a look-up would crash, so none may happen.
  auto done = boost::asio::co_spawn(
      io,
      Release(server, nullptr, "dev.test", "app@example.test",
              {"boss@elsewhere.example", "two words@x", "boss@elsewhere.example"}, "x\r\n"),
      boost::asio::use_future);
  io.run();
  const ReleaseReport r = done.get();
  EXPECT_TRUE(r.Sent.empty());
  ASSERT_EQ(r.Refused.size(), 2u);
  EXPECT_EQ(r.Refused[0], (std::pair<std::string, std::string>{"boss@elsewhere.example",
                                                               std::string(kNotAllowed)}));
  EXPECT_EQ(r.Refused[1].second, "not an address");
}

TEST(CatcherRelease, SenderAndLineEnds) {
  Entry e;
  e.Copies = {Copy{"a", "outbound", "x@far", "", "SRS0=ab=cd=example.test=app@fwd.test"},
              Copy{"b", "outbound", "y@far", "", "app@example.test"}};
  EXPECT_EQ(ReleaseSender(e), "app@example.test");
  e.Copies.pop_back();
  EXPECT_EQ(ReleaseSender(e), "SRS0=ab=cd=example.test=app@fwd.test");
  e.EnvelopeFrom = "own@example.test";
  EXPECT_EQ(ReleaseSender(e), "own@example.test");

  EXPECT_EQ(WithCRLF("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(WithCRLF("\r\n\n"), "\r\n\r\n");
}

}  // namespace
}  // namespace postern::catcher
