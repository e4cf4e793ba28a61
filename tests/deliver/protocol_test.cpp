// The pure rules of the outbound client: reply lines, codes and their
// classification, paths, dot-stuffing, grouping and MX ordering.
#include <gtest/gtest.h>

#include "deliver/protocol.h"

namespace postern::deliver {
namespace {

// A line ends the reply when its fourth character is a space or tab, or when it has no fourth
// character at all. So "25" and even an empty line stop the reading instead of leaving the client
// waiting for more, while "2500" reads on because its fourth character is a digit.
TEST(Reply, FinalLineIsShortOrHasSpaceOrTabFourth) {
  struct Case {
    std::string_view line;
    bool final;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"250 OK", true},
           {"250\tOK", true},
           {"250", true},
           {"25", true},
           {"", true},
           {"250-mx.example", false},
           {"250xsomething", false},  // any other fourth character reads on
           {"2500", false},
       }) {
    EXPECT_EQ(isFinalReplyLine(c.line), c.final) << c.line;
  }
}

// Only the run of CR and LF at the very end goes, however many there are. In the last case the LF
// is removed but the CR between O and K stays, since it is not part of that run.
TEST(Reply, LineEndsAreTrimmedWhateverTheirMix) {
  EXPECT_EQ(trimLineEnd("250 OK\r\n"), "250 OK");
  EXPECT_EQ(trimLineEnd("250 OK\n"), "250 OK");
  EXPECT_EQ(trimLineEnd("250 OK\r\r\n"), "250 OK");
  EXPECT_EQ(trimLineEnd("250 O\rK\n"), "250 O\rK");
}

// classifyLine knows no success: only a code from 500 to 599 is permanent, and everything else is
// temporary, even "250 OK" and lines with no readable code. A caller therefore has to test is2xx
// before it classifies a line.
TEST(Reply, CodesAndTheirClassification) {
  struct Case {
    std::string_view line;
    std::optional<int> code;
    bool two;
    bool permanent;  // of classifyLine
  };
  for (const Case& c : std::initializer_list<Case>{
           {"250 OK", 250, true, false},
           {"354 go ahead", 354, false, false},
           {"450 try later", 450, false, false},
           {"550 no such user", 550, false, true},
           {"599", 599, false, true},
           {"600 odd", 600, false, false},
           {"199 odd", 199, false, false},
           {"25", std::nullopt, false, false},
           {"2x0 OK", std::nullopt, false, false},
           {"garbage", std::nullopt, false, false},
           {" 550 leading blank", std::nullopt, false, false},
       }) {
    EXPECT_EQ(parseSMTPCode(c.line), c.code) << c.line;
    EXPECT_EQ(is2xx(c.line), c.two) << c.line;
    Result r = classifyLine(c.line, "ctx: " + std::string(c.line));
    EXPECT_EQ(r.Permanent, c.permanent) << c.line;
    EXPECT_EQ(r.Temporary, !c.permanent) << c.line;
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Detail, "ctx: " + std::string(c.line));
  }
  // The bare-number form differs from classifyLine in having a neutral answer: 250 is neither
  // permanent nor temporary here, though the line "250 OK" classifies as temporary. 499 and 500
  // pin the border between the two classes; 399 and 600 lie just outside them.
  EXPECT_TRUE(ClassifySMTPCode(500).Permanent);
  EXPECT_FALSE(ClassifySMTPCode(500).Temporary);
  EXPECT_TRUE(ClassifySMTPCode(499).Temporary);
  EXPECT_FALSE(ClassifySMTPCode(250).Permanent || ClassifySMTPCode(250).Temporary);
  EXPECT_FALSE(ClassifySMTPCode(600).Permanent || ClassifySMTPCode(399).Temporary);
}

// The keyword has to be the first word after the code and separator, in a 250 line. A server that
// merely mentions STARTTLS in its greeting text offers nothing, and neither does a 550 line naming
// it; trailing blanks do no harm.
TEST(Reply, EHLOKeywordsAreMatchedWholeAndCaseBlind) {
  struct Case {
    std::string_view line;
    bool offers;  // STARTTLS
  };
  for (const Case& c : std::initializer_list<Case>{
           {"250-STARTTLS", true},
           {"250 starttls", true},
           {"250-STARTTLS  ", true},
           {"250 STARTTLSX", false},
           {"250-mx.test Hello STARTTLS", false},
           {"550 STARTTLS", false},
           {"250", false},
       }) {
    EXPECT_EQ(ehloLineOffers(c.line, "STARTTLS"), c.offers) << c.line;
  }
  // Reply keeps the server's own line, apart from the context text passed as second argument, and
  // Status is the enhanced code taken from that line.
  const Result refused = classifyReply("550 5.1.1 nobody", "RCPT failed: x");
  EXPECT_EQ(refused.Reply, "550 5.1.1 nobody");
  EXPECT_EQ(refused.Status, "5.1.1");
}

// When a 4xx or 5xx line has no usable enhanced code, the status is made from the first digit of
// the reply code plus ".0.0". "550 4.1.1" thus gives 5.0.0, because class 4 contradicts the 5 of
// 550. Success lines and text that is no reply, such as a connection error, give an empty status.
TEST(Reply, StatusIsTheEnhancedCodeWhenItMatchesTheReplysClass) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"550 5.1.1 no such user", "5.1.1"},
           {"550-5.7.1 policy", "5.7.1"},
           {"452 4.2.2 mailbox full", "4.2.2"},
           {"550 4.1.1 wrong class", "5.0.0"},
           {"554 transaction failed", "5.0.0"},
           {"451 greylisted", "4.0.0"},
           {"550 5.1 half a code", "5.0.0"},
           {"550 5.1.1234 too long", "5.0.0"},
           {"250 2.0.0 odd success", ""},
           {"connect 192.0.2.1:25: connection refused", ""},
           {"", ""},
       }) {
    EXPECT_EQ(replyStatus(c.line), c.want) << c.line;
  }
}

TEST(Reply, EHLOOffersOfAuthInBothSpellings) {
  struct Case {
    std::string_view line;
    bool plain, login;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"250-AUTH PLAIN LOGIN", true, true},
           {"250 auth login", false, true},
           {"250-AUTH=LOGIN PLAIN", true, true},
           {"250-AUTH CRAM-MD5 DIGEST-MD5", false, false},
           {"250-AUTH", false, false},
           {"250-AUTHX PLAIN", false, false},
       }) {
    // A fresh offer for each line: noteEhloLine writes into the object it is given, so a shared
    // one could carry a flag from one case into the next.
    EhloOffer offer;
    noteEhloLine(c.line, offer);
    EXPECT_EQ(offer.AuthPlain, c.plain) << c.line;
    EXPECT_EQ(offer.AuthLogin, c.login) << c.line;
  }
}

TEST(Auth, PlainCarriesTheTwoNamesAndThePasswordSeparatedByNUL) {
  // RFC 4616's example: base64 of "\0tim\0tanstaaftanstaaf".
  EXPECT_EQ(authPlainCommand("tim", "tanstaaftanstaaf"), "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  EXPECT_EQ(encodeBase64(""), "");
  // Two bytes fill three base64 digits and need one "=" of padding; the nine bytes of "Username:"
  // divide evenly by three and need none.
  EXPECT_EQ(encodeBase64("ab"), "YWI=");
  EXPECT_EQ(encodeBase64("Username:"), "VXNlcm5hbWU6");
}

// Blanks around the address are dropped and the case is kept, as the local part may be
// case-sensitive. An address with nothing in it becomes the null path "<>".
TEST(Path, FormattingKeepsTheAddressAsWritten) {
  EXPECT_EQ(formatSMTPPath(""), "<>");
  EXPECT_EQ(formatSMTPPath("  \t"), "<>");
  EXPECT_EQ(formatSMTPPath("Bob@Example.COM"), "<Bob@Example.COM>");
  EXPECT_EQ(formatSMTPPath(" bob@example.com "), "<bob@example.com>");
  EXPECT_EQ(formatSMTPPath("<bob@example.com>"), "<bob@example.com>");
  EXPECT_EQ(formatSMTPPath("<>"), "<>");
  // Brackets count as already present only as a pair. With the closing one missing, the "<" is
  // treated as part of the address and the whole is wrapped again.
  EXPECT_EQ(formatSMTPPath("<half@example.com"), "<<half@example.com>");
}

// A dot is doubled at the start of the body and after each CR LF, so "..c" on its own line becomes
// "...c". The final line end counts only as a full CR LF, which is why an empty body and a lone LF
// still need one.
TEST(Body, DotStuffingAndTheFinalLineEnd) {
  struct Case {
    std::string_view raw;
    std::string_view stuffed;
    bool needs_crlf;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", true},
           {"x", "x", true},
           {"\n", "\n", true},
           {"\r\n", "\r\n", false},
           {".", "..", true},
           {".\r\n", "..\r\n", false},
           {"a\r\n.b\r\n..c\r\n", "a\r\n..b\r\n...c\r\n", false},
           {"a\r\n.", "a\r\n..", true},
           {"a\r\n.\r\nb", "a\r\n..\r\nb", true},
           // Only CR LF starts a line: a dot after a bare LF or CR is left alone.
           {"a\n.b\r\n", "a\n.b\r\n", false},
           {"a\r.b\r\n", "a\r.b\r\n", false},
           {"a\r\n\r\n.\r\n", "a\r\n\r\n..\r\n", false},
       }) {
    std::string got = dotStuff(c.raw);
    EXPECT_EQ(got, c.stuffed) << c.raw;
    EXPECT_EQ(needsFinalCRLF(got), c.needs_crlf) << c.raw;
  }
}

// What the whole-buffer path put on the wire: the stuffed body, CR LF if it
// lacks one, and the "." line.
std::string WholeWire(std::string_view raw) {
  // The "." line is added after stuffing, otherwise it would be doubled and would no longer end
  // the data. An empty body comes out as CR LF, ".", CR LF.
  std::string out = dotStuff(raw);
  if (needsFinalCRLF(out)) out += "\r\n";
  return out + ".\r\n";
}

// Bodies whose stuffing depends on what came just before a cut: a CR LF
// split across two pieces, a "." opening a piece, bare CR and LF, no final
// line end, 8-bit bytes.
const std::initializer_list<std::string_view> kTrickyBodies = {
    "", ".", "x", "\r", "\n", "\r\n", ".\r\n", "..\r\n.\r\n.",
    "a\r\n.b\r\n..c\r\n", "a\r\n.\r\nb", "a\n.b\r\n.\n.", "a\r.b\r\r\n.c",
    "\r\n\r\n.\r\n\r\n", "caf\xc3\xa9\r\n.\xff\xfe\r\n\x80.\r\n.",
    "Subject: x\r\n\r\n.hidden\r\n.\r\nlast"};

TEST(Body, StuffingInPiecesPutsTheSameBytesOnTheWireAtEveryCut) {
  for (const std::string_view raw : kTrickyBodies) {
    const std::string want = WholeWire(raw);
    // A prefix (trace lines) fed first, then the rest cut every n bytes.
    for (std::size_t prefix = 0; prefix <= raw.size(); ++prefix) {
      // Going one past the size gives the empty body its single round, as n would otherwise have
      // no value to take. For the others, the largest n feeds the whole rest as one piece.
      for (std::size_t n = 1; n <= raw.size() + 1; ++n) {
        // The stuffer remembers how the previous piece ended, so each cut needs a new one. With
        // "a\r\n.b" cut after the CR, the second piece starts with LF and its dot must still be
        // doubled.
        DotStuffer stuffer;
        std::string got;
        stuffer.Feed(raw.substr(0, prefix), got);
        for (std::size_t at = prefix; at < raw.size(); at += n) {
          stuffer.Feed(raw.substr(at, n), got);
        }
        // Finish adds the missing CR LF, if any, and the "." line, so it comes after the last
        // piece.
        stuffer.Finish(got);
        ASSERT_EQ(got, want) << "raw " << testing::PrintToString(std::string(raw))
                             << " prefix " << prefix << " piece " << n;
      }
    }
  }
}

TEST(Grouping, ByLowerCasedDomainInFirstSeenOrder) {
  auto groups = groupByDomain({"a@B.example", "x@c.example", "nodomain", "empty@", "blank@  ",
                               "b@b.EXAMPLE ", "we@ird@b.example", "c@c.example"});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Domain, "b.example");
  EXPECT_EQ(groups[0].Rcpts,
            (std::vector<std::string>{"a@B.example", "b@b.EXAMPLE ", "we@ird@b.example"}));
  EXPECT_EQ(groups[1].Domain, "c.example");
  EXPECT_EQ(groups[1].Rcpts, (std::vector<std::string>{"x@c.example", "c@c.example"}));
  EXPECT_TRUE(groupByDomain({"a", "b@"}).empty());
  EXPECT_EQ(domainOf(" u@ Mixed.Case \t"), "mixed.case");
}

// The lowest preference comes first. Equal preferences are ordered by name with case counting, so
// "B.example" precedes "a.example" because capitals sort before small letters in ASCII.
TEST(MX, OrderedByPreferenceThenNameWithoutTrailingDot) {
  MXHosts mx = orderMXRecords({{"b.example.", 10}, {"a.example.", 10}, {"c.example.", 5},
                               {"B.example", 10}, {"z.example", 0}});
  EXPECT_EQ(mx.Hosts, (std::vector<std::string>{"z.example", "c.example", "B.example",
                                                "a.example", "b.example"}));
  EXPECT_FALSE(mx.NullMX);
  // Only one dot goes; the name is not otherwise rewritten.
  EXPECT_EQ(orderMXRecords({{"odd..", 1}}).Hosts, (std::vector<std::string>{"odd."}));
}

TEST(MX, NullRecordsAreNeverDialled) {
  for (std::string_view root : {".", ""}) {
    MXHosts only = orderMXRecords({{std::string(root), 0}});
    EXPECT_TRUE(only.NullMX);
    EXPECT_TRUE(only.Hosts.empty());
  }
  // NullMX reports that a null record was seen, not that the list is empty: here it is true while
  // one real host remains.
  MXHosts mixed = orderMXRecords({{".", 0}, {"mx.example.", 10}});
  EXPECT_TRUE(mixed.NullMX);
  EXPECT_EQ(mixed.Hosts, (std::vector<std::string>{"mx.example"}));
}

// Names keep their spelling, trailing dot included, while literals lose brackets and tag and come
// back in canonical form, so "2001:DB8::1" turns lower-case. An invalid destination leaves host
// empty.
TEST(Destination, NamesLiteralsAndWhatCannotBeAskedAbout) {
  using Kind = Destination::Kind;
  const std::string label63(63, 'a');
  // Builds a valid name of exactly 253 characters: the loop stops at 252, after 63 times "abc.",
  // and one "z" fills the last place. One more "z" makes 254, which has to be refused.
  std::string name253;
  while (name253.size() + 4 < 253) name253 += "abc.";
  name253 += std::string(253 - name253.size(), 'z');
  struct Case {
    std::string domain;
    Kind kind;
    std::string host;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"example.test", Kind::Name, "example.test"},
           {"example.test.", Kind::Name, "example.test."},  // fully qualified
           {"_srv.x-1.test", Kind::Name, "_srv.x-1.test"},
           {label63 + ".test", Kind::Name, label63 + ".test"},
           {name253, Kind::Name, name253},
           {"[192.0.2.1]", Kind::Literal, "192.0.2.1"},
           {"[ipv6:2001:DB8::1]", Kind::Literal, "2001:db8::1"},
           {"[IPv6:::1]", Kind::Literal, "::1"},
           {"", Kind::Invalid, ""},
           {".", Kind::Invalid, ""},
           {"a..b", Kind::Invalid, ""},
           {".a", Kind::Invalid, ""},
           {"a.b..", Kind::Invalid, ""},
           {label63 + "a.test", Kind::Invalid, ""},
           {name253 + "z", Kind::Invalid, ""},
           {"ex ample.test", Kind::Invalid, ""},
           {"caf\xc3\xa9.test", Kind::Invalid, ""},
           {"[2001:db8::1]", Kind::Invalid, ""},   // IPv6 needs its tag
           {"[ipv6:192.0.2.1]", Kind::Invalid, ""},
           {"[x-tag:whatever]", Kind::Invalid, ""},
           {"[192.0.2.1", Kind::Invalid, ""},
       }) {
    const Destination d = parseDestination(c.domain);
    EXPECT_EQ(d.kind, c.kind) << c.domain;
    EXPECT_EQ(d.host, c.host) << c.domain;
  }
}

// Without brackets the colons of an IPv6 address could not be told from the one before the port.
TEST(Dial, AddressesBracketIPv6Literals) {
  EXPECT_EQ(dialAddress("mx.example", 25), "mx.example:25");
  EXPECT_EQ(dialAddress("192.0.2.1", 25), "192.0.2.1:25");
  EXPECT_EQ(dialAddress("2001:db8::1", 25), "[2001:db8::1]:25");
  EXPECT_EQ(dialAddress("", 25), ":25");
}

// A single CR or LF is enough. An address is written into a command line, so text after a line
// break in it could be read by the server as a further command, as the RCPT example shows.
TEST(Dial, LineBreaksAreDetected) {
  EXPECT_FALSE(hasLineBreak("a@b.example"));
  EXPECT_TRUE(hasLineBreak("a@b.example\r\nRCPT TO:<x@y>"));
  EXPECT_TRUE(hasLineBreak("a\r"));
  EXPECT_TRUE(hasLineBreak("\n"));
}

}  // namespace
}  // namespace postern::deliver
