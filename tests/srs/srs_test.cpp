// SRS0 addresses: what gets rewritten and what stays, the round trip
// through case folding, and every way a reversal is refused (a changed
// byte, another secret, an age past 21 days, a malformed address).
#include <gtest/gtest.h>

#include "srs/srs.h"

namespace postern::srs {
namespace {

const Options kOpts{"fwd.example.test", "a secret of some length"};
constexpr int64_t kDay = 20000;  // 2024-10-04

TEST(SRS, ForwardRewritesOnlyWhatCanComeBack) {
  struct Case {
    std::string sender;
    bool rewritten;
  };
  const Case cases[] = {
      {"alice@origin.test", true},
      {"Alice.Smith+tag@Origin.Test", true},
      {"a=b@origin.test", true},  // "=" in the local part survives
      {"", false},                // the null sender, never
      {"postmaster", false},      // nothing to put after SRS0
      {"@origin.test", false},
      {"alice@", false},
      {"a@b=c.test", false},  // "=" would shift the fields: not a domain anyway
      {"someone@FWD.example.test", false},  // a bounce would reach us anyway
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
    std::string lower;
    for (char ch : c.sender) lower += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(back.address, lower) << out;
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

TEST(SRS, ReversalSurvivesCaseFolding) {
  const std::string out = Forward("Alice@Origin.test", kOpts, kDay);
  std::string lower, upper;
  for (char c : out) {
    lower += static_cast<char>(std::tolower(c));
    upper += static_cast<char>(std::toupper(c));
  }
  for (const auto& addr : {lower, upper, " " + out + " "}) {
    const Reversed r = Reverse(addr, kOpts, kDay);
    EXPECT_EQ(r.verdict, Verdict::Valid) << addr;
    EXPECT_EQ(r.address, "alice@origin.test");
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
      {"SRS1 is not ours", "SRS1=AAAA=x.test==HH=TT=a.test=b@fwd.example.test", kDay,
       Verdict::NotSRS},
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
