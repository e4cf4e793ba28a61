// Relaxed canonicalisation and the header split, case by case: what a
// verifier would compute must be what we sign.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim/canon.h"

namespace postern::dkim {
namespace {

TEST(RelaxedHeader, FoldsBlanksCaseAndColon) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"Subject: hello", "subject:hello"},
      {"SUBJECT:hello", "subject:hello"},
      {"Subject :  hello ", "subject:hello"},
      {"Subject: a\r\n\tb \t c  \r\n d", "subject:a b c d"},
      {"To: x@y,\r\n  z@w\t ", "to:x@y, z@w"},
      {"Subject:", "subject:"},
      {"Subject: \t ", "subject:"},
      {"Subject: Grüße  aus\tKöln", "subject:Grüße aus Köln"},
      // Unfolding takes line ends only: a bare CR is data, a bare LF a fold.
      {"Subject: a\rb", "subject:a\rb"},
      {"Subject: a\rb  c\r\n \r d", "subject:a\rb c \r d"},
      {"Subject: one\n two \r\n\tthree", "subject:one two three"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelaxedHeader(c.field), c.want) << c.field;
}

TEST(RelaxedBody, BlanksAndEmptyLines) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"\r\n\r\n  \r\n\t\r\n", ""},
      {"a\r\n", "a\r\n"},
      {"a  b\t\tc \t\r\n", "a b c\r\n"},
      {"  lead\r\n", " lead\r\n"},
      {"a\r\n\r\n\r\nb\r\n\r\n\r\n", "a\r\n\r\n\r\nb\r\n"},
      {"no final line end", "no final line end\r\n"},
      // As it arrives: the sender adds the line end, the blanks before it go.
      {"x\r\nlast  ", "x\r\nlast\r\n"},
      {"a\r\n \r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"cr\ralone\r\n", "cr\ralone\r\n"},
      {"body\rline  \r\n \r\r\nx \r\n", "body\rline\r\n \r\r\nx\r\n"},
      // A bare LF ends a line, blanks before it go, like CR LF.
      {"body  \nline\n\nlast \r\n\n", "body\r\nline\r\n\r\nlast\r\n"},
      {"a\r\r\n", "a\r\r\n"},
      {"Schöne  Grüße\r\n", "Schöne Grüße\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelaxedBodyText(c.body), c.want) << c.body;
    // Cut anywhere, the streamed form gives the same bytes.
    for (size_t n = 1; n <= c.body.size(); ++n) {
      RelaxedBodyCanon canon;
      std::string got;
      const RelaxedBodyCanon::Sink sink = [&got](std::string_view p) { got.append(p); };
      for (size_t at = 0; at < c.body.size(); at += n) canon.Feed(c.body.substr(at, n), sink);
      canon.Finish(sink);
      EXPECT_EQ(got, c.want) << c.body << " in pieces of " << n;
    }
  }
}

TEST(SplitMessage, FieldsAndBody) {
  const std::string raw =
      "From: a@b.test\r\nSubject: one\r\n two\r\nX-Empty:\r\n\r\nbody\r\n\r\nmore\r\n";
  auto msg = SplitMessage(raw);
  ASSERT_TRUE(msg) << msg.error().Message();
  ASSERT_EQ(msg->Headers.size(), 3u);
  EXPECT_EQ(msg->Headers[0].Name, "From");
  EXPECT_EQ(msg->Headers[1].Text, "Subject: one\r\n two");
  EXPECT_EQ(msg->Headers[2].Name, "X-Empty");
  EXPECT_EQ(msg->Body, "body\r\n\r\nmore\r\n");

  auto headersOnly = SplitMessage("From: a@b.test\r\nTo: c@d.test\r\n");
  ASSERT_TRUE(headersOnly);
  EXPECT_EQ(headersOnly->Headers.size(), 2u);
  EXPECT_TRUE(headersOnly->Body.empty());

  auto blanksBeforeColon = SplitMessage("Subject  : x\r\n\r\n");
  ASSERT_TRUE(blanksBeforeColon);
  EXPECT_EQ(blanksBeforeColon->Headers[0].Name, "Subject");
}

TEST(SplitMessage, RefusesWhatIsNoHeaderBlock) {
  for (const std::string raw : {" continued first\r\nFrom: a@b\r\n\r\n",
                                "From: a@b\r\nno colon here\r\n\r\nbody\r\n",
                                ": no name\r\n\r\n", "Bad Name: x\r\n\r\n",
                                "Bad\x01Name: x\r\n\r\n"}) {
    auto msg = SplitMessage(raw);
    ASSERT_FALSE(msg) << raw;
    EXPECT_TRUE(msg.error().Is(ErrUnparsable)) << msg.error().Message();
  }
}

}  // namespace
}  // namespace postern::dkim
