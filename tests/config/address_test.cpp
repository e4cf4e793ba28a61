// Address normalisation: the bare-address path, the display-name parser and
// the exact error texts other packages show to operators.
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace postern::config {
namespace {

TEST(NormalizeAddress, AcceptedFormsNormaliseToTheBareLowerCaseAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Without "<" only the "@" matters; the whole text is lower-cased.
      {"Alice@Example.COM", "alice@example.com"},
      {"  bob@example.com\t\n", "bob@example.com"},
      {"a b@c@d", "a b@c@d"},
      {"user@", "user@"},
      {"\"Quoted Local\"@Example.com", "\"quoted local\"@example.com"},
      // With "<" the text is one RFC 5322 mailbox.
      {"Alice <Alice@Example.com>", "alice@example.com"},
      {"<bob@example.com>", "bob@example.com"},
      {"  < bob@example.com >  ", "bob@example.com"},
      {"\"Smith, John\" <J.Smith@Example.com>", "j.smith@example.com"},
      {"John Q. Public <john.q.public@example.com>", "john.q.public@example.com"},
      {"(comment) Name (more) <a@b.example> (trailing)", "a@b.example"},
      {"Name <(inner) a (x) @ (y) b.example (z)>", "a@b.example"},
      {"Name <\"john doe\"@example.com>", "\"john doe\"@example.com"},
      {"Name <\"john\"@example.com>", "john@example.com"},
      {"Name <\"a\\\"b\"@example.com>", "\"a\\\"b\"@example.com"},
      {"Name <postmaster@[192.0.2.1]>", "postmaster@[192.0.2.1]"},
      {"J\xC3\xBCrgen <J\xC3\xBCrgen@Example.com>", "j\xC3\xBCrgen@example.com"},
      {"Name <first..last@example.com>", "first..last@example.com"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAddress(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeAddress, FailuresCarryTheirFixedTexts) {
  struct Case {
    const char* in;
    const char* want;  // exact text, or a prefix ending in ": " for parser errors
  } cases[] = {
      {"", "empty address"},
      {" \t\r\n", "empty address"},
      {"alice", "invalid address \"alice\""},
      {"  al\tice ", "invalid address \"al\\tice\""},
      {"Alice <alice@example.com", "malformed address: "},
      {"Alice <alice>", "malformed address: "},
      {"Alice <@example.com>", "malformed address: "},
      {"Alice <alice@>", "malformed address: "},
      {"Alice <alice@exa..mple.com>", "malformed address: "},
      {"Alice <alice@example.com> extra", "malformed address: "},
      {"Alice <a@b> <c@d>", "malformed address: "},
      {"\"Alice <alice@example.com>", "malformed address: "},
      {"(Alice <alice@example.com>", "malformed address: "},
      {"Team: <a@b.example>;", "malformed address: "},
      {"Alice, Bob <bob@example.com>", "malformed address: "},
      {"Name <a@[1.2.3.4>", "malformed address: "},
      {"Name <bad\xFFutf8@example.com>", "malformed address: "},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAddress(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    const std::string want = c.want;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(want)) << c.in << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), want) << c.in;
    }
  }
}

}  // namespace
}  // namespace postern::config
