// Names that can never be valid, refused before a change is tried: control
// characters, invalid UTF-8 and overlong names, each error naming its
// field; everything else, however odd, left to the checks that judged it
// before. Through the service: every change that brings a name in checks
// it, deletes do not, and a refusal leaves the file alone.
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

using NamesTest = testing::ControlTest;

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
