// Names that can never be valid, refused before a change is tried: control
// characters, invalid UTF-8 and overlong names, and domains that are not
// host names, each error naming its field; everything else, however odd,
// left to the checks that judged it before. Through the service: every
// change that brings a name in checks it, deletes do not, and a refusal
// leaves the file alone; a stored file with an odd domain still loads.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/internal.h"
#include "fixture.h"

namespace postern::control {
namespace {

TEST(CheckName, RefusesControlCharactersBadUTF8AndLengthOnly) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    size_t max;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {"example.org", kMaxDomainName, nullptr},
      {"Über-Straße.example", kMaxDomainName, nullptr},  // UTF-8 is fine
      {"a b@ex ample", kMaxAddress, nullptr},            // odd, but not this check's
      {"\"quoted\"@example.org", kMaxAddress, nullptr},
      {"日本語.jp", 6, nullptr},                          // counted in characters
      {"日本語.jpx", 6, "f is longer than 6 characters"},
      {std::string(253, 'a'), kMaxDomainName, nullptr},
      {std::string(254, 'a'), kMaxDomainName, "f is longer than 253 characters"},
      {std::string(254, 'a'), kMaxAddress, nullptr},
      {std::string(3000, 'a'), kMaxAddress, "f is longer than 254 characters"},
      {"a\0b"s, kMaxAddress, "f contains a control character"},
      {"a@b\r\nRCPT TO:<x@y>", kMaxAddress, "f contains a control character"},
      {"a\nb", kMaxAddress, "f contains a control character"},
      {"a\tb", kMaxAddress, "f contains a control character"},
      {"a\x1b[31mb", kMaxAddress, "f contains a control character"},
      {"a\x7f", kMaxAddress, "f contains a control character"},
      {"a\xc2\x85" "b", kMaxAddress, "f contains a control character"},  // NEL, a C1 control
      {"a\xff" "b", kMaxAddress, "f is not valid UTF-8"},
      {"a\xc3", kMaxAddress, "f is not valid UTF-8"},                     // cut short
      {"a\xc0\xaf", kMaxAddress, "f is not valid UTF-8"},                 // overlong "/"
      {"a\xed\xa0\x80", kMaxAddress, "f is not valid UTF-8"},             // a surrogate
      {"a\xf4\x90\x80\x80", kMaxAddress, "f is not valid UTF-8"},         // past U+10FFFF
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 40));
    const base::Status st = checkName("f", row.name, row.max);
    if (row.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidName));
    EXPECT_EQ(st.error().Message(), std::string("invalid name: ") + row.error);
  }
}

TEST(CheckHostName, LettersDigitsHyphensInLabelsOf63AndAtMost253) {
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(long253.size(), 253u);
  const struct {
    std::string name;
    const char* why;  // nullptr: accepted
  } rows[] = {
      {"example.org", nullptr},
      {"Mail-1.Example.ORG", nullptr},
      {"localhost", nullptr},
      {"example.org.", nullptr},  // the root's dot is optional
      {"xn--bcher-kva.example", nullptr},
      {"3com.example", nullptr},
      {label63 + ".example", nullptr},
      {long253, nullptr},
      {long253 + ".", nullptr},
      {"bad domain!", "only letters, digits, hyphens and dots may appear"},
      {"under_score.example", "only letters, digits, hyphens and dots may appear"},
      {"bücher.example", "only letters, digits, hyphens and dots may appear"},
      {"a@b.example", "only letters, digits, hyphens and dots may appear"},
      {"-lead.example", "a label starts or ends with a hyphen"},
      {"trail-.example", "a label starts or ends with a hyphen"},
      {"example.org-", "a label starts or ends with a hyphen"},
      {"a..example", "an empty label"},
      {".example", "an empty label"},
      {"example.org..", "an empty label"},
      {".", "it is empty"},
      {"", "it is empty"},
      {std::string(64, 'a') + ".example", "a label longer than 63 octets"},
      {long253 + "c", "longer than 253 octets"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 40));
    const base::Status st = checkHostName("f", row.name);
    if (row.why == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidName));
    EXPECT_EQ(st.error().Message(),
              std::string("invalid name: f is not a valid host name (") + row.why + ")");
  }
}

using NamesTest = testing::ControlTest;

// A domain that is no host name would only earn DNS records nobody can
// publish: refused on the way in, for new domains and for the domain of a
// new mailbox or alias address.
TEST_F(NamesTest, NewDomainsAndTheDomainsOfNewAddressesMustBeHostNames) {
  const std::string before = fileText();
  const struct {
    const char* what;
    std::function<base::Status(Service&)> change;
    const char* error;
  } rows[] = {
      {"add domain", [](Service& s) { return s.AddDomain(" bad domain! ", true); },
       "invalid name: domain name is not a valid host name (only letters, digits, hyphens "
       "and dots may appear)"},
      {"add mailbox",
       [](Service& s) { return s.AddMailbox({"carol@-example.org", true, {}, false}); },
       "invalid name: mailbox domain is not a valid host name (a label starts or ends with a "
       "hyphen)"},
      {"update mailbox",
       [](Service& s) {
         return s.UpdateMailbox("bob@example.org", {"Bob <bob@exa_mple.org>", true, {}, false});
       },
       "invalid name: mailbox domain is not a valid host name (only letters, digits, hyphens "
       "and dots may appear)"},
      {"add alias",
       [](Service& s) { return s.AddAlias({"team@example..org", {"bob@example.org"}}); },
       "invalid name: alias domain is not a valid host name (an empty label)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const base::Status st = row.change(*svc_);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidName));
    EXPECT_EQ(st.error().Message(), row.error);
  }
  EXPECT_EQ(fileText(), before);
  // An A-label passes.
  EXPECT_TRUE(svc_->AddDomain("xn--bcher-kva.example", true).has_value());
  // Stored files are read as before: an odd domain in one still loads.
  const std::string odd = dir_.Write(
      "odd.yaml", "server:\n  hostname: mx.example.org\n  listen: 127.0.0.1:2999\n"
                  "  queue_path: " + dir_.path() + "/queue\n  data_path: " + dir_.path() +
                  "/data\ndomains:\n  - name: odd_name.example\n    local_delivery: true\n");
  auto ld = config::LoadYAML(odd);
  EXPECT_TRUE(ld.has_value()) << ld.error().Message();
}

TEST_F(NamesTest, EveryChangeThatBringsANameInChecksItAndDeletesDoNot) {
  using namespace std::string_literals;
  const std::string before = fileText();
  const std::string longAddress = std::string(250, 'a') + "@example.org";
  const struct {
    const char* what;
    std::function<base::Status(Service&)> change;
    const char* error;
  } rows[] = {
      {"add domain", [](Service& s) { return s.AddDomain("evil\r\n.test", true); },
       "invalid name: domain name contains a control character"},
      {"update domain", [](Service& s) { return s.UpdateDomain("Example.org\x01", false); },
       "invalid name: domain name contains a control character"},
      {"add mailbox",
       [&](Service& s) { return s.AddMailbox({longAddress, true, {}, false}); },
       "invalid name: mailbox address is longer than 254 characters"},
      {"forward address",
       [](Service& s) { return s.AddMailbox({"carol@example.org", false, {"x@far.test\n"}, false}); },
       "invalid name: forward address contains a control character"},
      {"update mailbox",
       [](Service& s) {
         return s.UpdateMailbox("bob@example.org", {"bob@example.org\xff", true, {}, false});
       },
       "invalid name: mailbox address is not valid UTF-8"},
      {"add alias", [](Service& s) { return s.AddAlias({"a\0b@example.org"s, {"bob@example.org"}}); },
       "invalid name: alias address contains a control character"},
      {"alias destination",
       [](Service& s) { return s.AddAlias({"team@example.org", {"bob@example.org\r"}}); },
       "invalid name: alias destination contains a control character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const base::Status st = row.change(*svc_);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidName));
    EXPECT_EQ(st.error().Message(), row.error);
  }
  EXPECT_EQ(fileText(), before);
  // Looking an entry up by a name it cannot have simply finds nothing.
  const base::Status gone = svc_->DeleteDomain("nope\n.test");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrDomainNotFound));
}

}  // namespace
}  // namespace postern::control
