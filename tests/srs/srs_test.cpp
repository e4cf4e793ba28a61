// SRS0 and SRS1 addresses: what gets rewritten and what stays, the round
// trip through case folding, senders forwarded before and quoted local
// parts, and every way a reversal is refused (a changed byte, another
// secret, an age past 21 days, a malformed address).
#include <gtest/gtest.h>

#include "config/address.h"
#include "srs/srs.h"

namespace postern::srs {
namespace {

const Options kOpts{"fwd.example.test", "a secret of some length"};
constexpr int64_t kDay = 20000;  // 2024-10-04

TEST(SRS, ForwardRewritesOnlyWhatCanComeBack) {
  struct Case {
    std::string sender;
    bool rewritten;
    std::string back;  // what the reversal gives: the local part's case kept
  };
  const Case cases[] = {
      {"alice@origin.test", true, "alice@origin.test"},
      {"Alice.Smith+tag@Origin.Test", true, "Alice.Smith+tag@origin.test"},
      {"a=b@origin.test", true, "a=b@origin.test"},  // "=" in the local part survives
      {"", false, ""},                // the null sender, never
      {"postmaster", false, ""},      // nothing to put after SRS0
      {"@origin.test", false, ""},
      {"alice@", false, ""},
      {"a@b=c.test", false, ""},  // "=" would shift the fields: not a domain anyway
      {"someone@FWD.example.test", false, ""},  // a bounce would reach us anyway
  };
  for (const auto& c : cases) {
    const std::string out = Forward(c.sender, kOpts, kDay);
    if (!c.rewritten) {
      EXPECT_EQ(out, c.sender);
      continue;
    }
    ASSERT_TRUE(out.starts_with("SRS0=")) << out;
    EXPECT_TRUE(out.ends_with("@fwd.example.test")) << out;
    const Reversed back = Reverse(out, kOpts, kDay);
    EXPECT_EQ(back.verdict, Verdict::Valid) << out;
    EXPECT_EQ(back.address, c.back) << out;
  }
}

TEST(SRS, AddressHasTheDocumentedShape) {
  // SRS0=HHHHHHHH=TT=domain=local@srs-domain; TT is the day modulo 1024 in
  // base32: 20000 % 1024 = 544 = 17*32 + 0 -> "RA".
  const std::string out = Forward("alice@origin.test", kOpts, kDay);
  ASSERT_EQ(out.size(), std::string("SRS0=HHHHHHHH=RA=origin.test=alice@fwd.example.test").size());
  EXPECT_EQ(out.substr(13), "=RA=origin.test=alice@fwd.example.test");
  // Deterministic for the same day and secret; another secret, another hash.
  EXPECT_EQ(out, Forward("alice@origin.test", kOpts, kDay));
  EXPECT_NE(out, Forward("alice@origin.test", Options{kOpts.Domain, "other"}, kDay));
}

TEST(SRS, ReversalSurvivesCaseFoldingAndKeepsWhatItGets) {
  // The check ignores case; the local part comes back as the bounce
  // address carries it, untouched when nobody folded it.
  const std::string out = Forward("John.Doe@Origin.test", kOpts, kDay);
  std::string lower, upper;
  for (char c : out) {
    lower += static_cast<char>(std::tolower(c));
    upper += static_cast<char>(std::toupper(c));
  }
  const std::pair<std::string, std::string> cases[] = {
      {" " + out + " ", "John.Doe@origin.test"},
      {lower, "john.doe@origin.test"},
      {upper, "JOHN.DOE@origin.test"},
  };
  for (const auto& [addr, want] : cases) {
    const Reversed r = Reverse(addr, kOpts, kDay);
    EXPECT_EQ(r.verdict, Verdict::Valid) << addr;
    EXPECT_EQ(r.address, want);
  }
}

// Senders another forwarder rewrote become SRS1 (not an SRS0 around an
// SRS0, past 64 octets), quoted local parts stay validly quoted, and each
// reversal gives back exactly what came in: the original sender, or for
// SRS1 the first forwarder's SRS0 address.
TEST(SRS, ForwardedAndQuotedSendersMakeValidAddressesThatComeBack) {
  struct Case {
    std::string name, sender;
    std::string shape;  // what the rewritten address ends with (after the hash)
    std::string back;   // the reversal
  };
  const Case cases[] = {
      {"SRS0 of another forwarder", "SRS0=HHHHHHHH=RA=origin.test=alice.smith@first.test",
       "=first.test==HHHHHHHH=RA=origin.test=alice.smith@fwd.example.test",
       "SRS0=HHHHHHHH=RA=origin.test=alice.smith@first.test"},
      {"SRS0 with another separator", "srs0+HHHHHHHH=RA=origin.test=Bob@First.test",
       "=First.test=+HHHHHHHH=RA=origin.test=Bob@fwd.example.test",
       "SRS0+HHHHHHHH=RA=origin.test=Bob@first.test"},
      {"SRS1 of a second forwarder names the first",
       "SRS1=XXXXXXXX=first.test==HHHHHHHH=RA=origin.test=alice@second.test",
       "=first.test==HHHHHHHH=RA=origin.test=alice@fwd.example.test",
       "SRS0=HHHHHHHH=RA=origin.test=alice@first.test"},
      {"quoted local part", "\"john doe\"@origin.test", "=RA=origin.test=john doe\"@fwd.example.test",
       "\"john doe\"@origin.test"},
      {"quoted pairs", "\"a\\\"b\\\\c\"@origin.test",
       "=RA=origin.test=a\\\"b\\\\c\"@fwd.example.test", "\"a\\\"b\\\\c\"@origin.test"},
      {"needless quotes", "\"John\"@origin.test", "=RA=origin.test=John@fwd.example.test",
       "John@origin.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Forward(c.sender, kOpts, kDay);
    EXPECT_TRUE(out.ends_with(c.shape)) << out;
    const std::string tag = c.sender.find("SRS") == std::string::npos &&
                                    c.sender.find("srs") == std::string::npos
                                ? "SRS0="
                                : "SRS1=";
    EXPECT_TRUE(out.starts_with(tag) || out.starts_with("\"" + tag)) << out;
    // A valid address, written the canonical way, its local part within
    // 64 octets.
    const auto parsed = config::ParseMailbox(out);
    ASSERT_TRUE(parsed) << out << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, out);
    EXPECT_LE(out.rfind('@'), 64u) << out;
    const Reversed r = Reverse(out, kOpts, kDay);
    EXPECT_EQ(r.verdict, Verdict::Valid) << out;
    EXPECT_EQ(r.address, c.back) << out;
  }
  // A quoted string that does not end is no address to rewrite.
  EXPECT_EQ(Forward("\"john@origin.test", kOpts, kDay), "\"john@origin.test");
}

TEST(SRS, SRS1ReversalRefusesForgedAndExpired) {
  const std::string sender = "SRS0=HHHHHHHH=RA=origin.test=alice@first.test";
  const std::string good = Forward(sender, kOpts, kDay);
  std::string flipped = good;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  std::string otherForwarder = good;
  otherForwarder.replace(otherForwarder.find("=first.test="), 12, "=other.test=");
  // Our SRS1 does not pass for an SRS0.
  std::string asSRS0 = good;
  asSRS0[3] = '0';
  struct Case {
    std::string name, address;
    int64_t day;
    Verdict want;
  } cases[] = {
      {"as made", good, kDay, Verdict::Valid},
      {"folded", [&] {
         std::string s;
         for (char c : good) s += static_cast<char>(std::tolower(c));
         return s;
       }(), kDay, Verdict::Valid},
      // The inner TT ("RA", day 20000) is covered by our hash.
      {"22 days after the first forwarder", good, kDay + 22, Verdict::Expired},
      {"hash changed", flipped, kDay, Verdict::Forged},
      {"first forwarder changed", otherForwarder, kDay, Verdict::Forged},
      {"SRS1 fields under SRS0", asSRS0, kDay, Verdict::Forged},
      {"made up", "SRS1=AAAA=x.test==HH=TT=a.test=b@fwd.example.test", kDay, Verdict::Forged},
      {"no rest", "SRS1=AAAAAAAA=x.test=@fwd.example.test", kDay, Verdict::Forged},
  };
  for (const auto& c : cases) {
    const Reversed r = Reverse(c.address, kOpts, c.day);
    EXPECT_EQ(r.verdict, c.want) << c.name << ": " << c.address;
  }
}

TEST(SRS, ReversalRefusesForgedExpiredAndForeign) {
  const std::string good = Forward("alice@origin.test", kOpts, kDay);
  std::string flipped = good;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';  // first hash character
  std::string otherUser = good;
  otherUser.replace(otherUser.find("=alice@"), 7, "=mallory@");
  struct Case {
    std::string name, address;
    int64_t day;
    Verdict want;
  };
  const Case cases[] = {
      {"same day", good, kDay, Verdict::Valid},
      {"21 days on", good, kDay + 21, Verdict::Valid},
      {"22 days on", good, kDay + 22, Verdict::Expired},
      {"a day before it was made", good, kDay - 1, Verdict::Expired},
      {"across the 1024-day wrap", Forward("alice@origin.test", kOpts, 1023), 1024 + 5,
       Verdict::Valid},
      {"hash changed", flipped, kDay, Verdict::Forged},
      {"local part changed", otherUser, kDay, Verdict::Forged},
      {"another secret made it", Forward("alice@origin.test", {kOpts.Domain, "x"}, kDay), kDay,
       Verdict::Forged},
      {"made up", "SRS0=AAAAAAAA=RA=origin.test=alice@fwd.example.test", kDay, Verdict::Forged},
      {"too few fields", "SRS0=AAAAAAAA=RA@fwd.example.test", kDay, Verdict::Forged},
      {"empty local part", "SRS0=AAAAAAAA=RA=origin.test=@fwd.example.test", kDay,
       Verdict::Forged},
      {"short hash", "SRS0=AAAA=RA=origin.test=alice@fwd.example.test", kDay, Verdict::Forged},
      {"plain address on the SRS domain", "alice@fwd.example.test", kDay, Verdict::NotSRS},
      {"SRS0 on another domain", good.substr(0, good.find('@')) + "@elsewhere.test", kDay,
       Verdict::NotSRS},
      {"SRS1 we did not make", "SRS1=AAAA=x.test==HH=TT=a.test=b@fwd.example.test", kDay,
       Verdict::Forged},
      {"no at sign", "SRS0=AAAAAAAA=RA=origin.test=alice", kDay, Verdict::NotSRS},
  };
  for (const auto& c : cases) {
    const Reversed r = Reverse(c.address, kOpts, c.day);
    EXPECT_EQ(r.verdict, c.want) << c.name << ": " << c.address;
    if (c.want != Verdict::Valid) {
      EXPECT_EQ(r.address, "") << c.name;
    }
  }
}

TEST(SRS, DayNumberCountsWholeUTCDays) {
  EXPECT_EQ(DayNumber(0), 0);
  EXPECT_EQ(DayNumber(86399), 0);
  EXPECT_EQ(DayNumber(86400), 1);
  EXPECT_EQ(DayNumber(1728000000), 20000);
  EXPECT_EQ(DayNumber(-1), -1);
}

}  // namespace
}  // namespace postern::srs
