// Taking mail apart for display: encoded words, charsets, nested parts,
// inline images against attachments, and mail that is not well formed.
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "mime/message.h"

namespace postern::mime {
namespace {

std::string fixture(const std::string& name) {
  auto raw = base::ReadFile(std::string(POSTERN_TESTDATA) + "/" + name);
  EXPECT_TRUE(raw.has_value()) << name;
  return raw ? *raw : std::string();
}

TEST(MimeParse, NestedMessageGivesDecodedHeadersBodiesAndParts) {
  const Message m = Parse(fixture("nested.eml"));
  EXPECT_EQ(m.From, "Jörg <jorg@example.test>");
  EXPECT_EQ(m.To, "alice@example.test, Bob <bob@example.test>");
  EXPECT_EQ(m.Cc, "carol@example.test");
  EXPECT_EQ(m.Subject, "Grüße aus Berlin");
  EXPECT_EQ(m.MessageID, "m1@example.test");
  ASSERT_TRUE(m.DateUnix.has_value());
  EXPECT_EQ(*m.DateUnix, 1797584400);
  EXPECT_EQ(m.Text, "Grüße, see the logo.");
  EXPECT_NE(m.HTML.find("<img src=\"cid:logo@x\">"), std::string::npos);
  ASSERT_EQ(m.Parts.size(), 2u);
  EXPECT_TRUE(m.Parts[0].Inline);
  EXPECT_EQ(m.Parts[0].ContentID, "logo@x");
  EXPECT_EQ(m.Parts[0].ContentType, "image/png");
  EXPECT_EQ(m.Parts[0].Data, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(m.Parts[1].Inline);
  EXPECT_EQ(m.Parts[1].FileName, "résumé.pdf");
  EXPECT_EQ(m.Parts[1].ContentType, "application/pdf");
  EXPECT_EQ(m.Parts[1].Data, "%PDF-1.4\n%\xC3\xA4\xC3\xBC");
  EXPECT_EQ(m.Attachments(), 1);
  bool sawSubject = false;
  for (const auto& h : m.Headers) sawSubject |= h.Name == "Subject" && h.Value == m.Subject;
  EXPECT_TRUE(sawSubject);
}

TEST(MimeParse, CharsetsBecomeUTF8AndBrokenBytesAreReplaced) {
  const Message koi = Parse(fixture("koi8.eml"));
  EXPECT_EQ(koi.Subject, "Привет");
  EXPECT_EQ(koi.Text, "Привет\n");
  const Message bad = Parse(fixture("bad-charset.eml"));
  EXPECT_EQ(bad.Text, "plain é and \xEF\xBF\xBD\r\n");
  EXPECT_FALSE(bad.Problems.empty());
}

TEST(MimeParse, MalformedMailIsStillShown) {
  const Message m = Parse(fixture("no-boundary.eml"));
  EXPECT_EQ(m.Subject, "broken");
  // Whatever GMime makes of the missing boundary, nothing of the body is
  // lost and what is shown is UTF-8.
  std::string all = m.Text + m.HTML;
  for (const auto& p : m.Parts) all += p.Data;
  EXPECT_NE(all.find("no boundary ever comes"), std::string::npos);
  EXPECT_EQ(ValidUTF8(m.Text), m.Text);

  for (const std::string& raw : {std::string(), std::string("\0\0\xff", 3),
                                std::string("just a line without headers")}) {
    const Message odd = Parse(raw);
    EXPECT_EQ(ValidUTF8(odd.Text), odd.Text);
  }
}

TEST(MimeText, ValidUTF8AndSnippet) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;

  EXPECT_EQ(Snippet("  Hello\r\n\r\n  world  ", 100), "Hello world");
  EXPECT_EQ(Snippet("ééé", 2), "éé");
  EXPECT_EQ(Snippet("ab cd", 3), "ab");  // no dangling blank

  EXPECT_EQ(Snippet(HTMLText("<html><head><title>T</title><style>p{}</style></head><body>"
                             "<p>Hi&nbsp;<b>Bob</b> &amp; co<!-- <p>hidden</p> --></p>"
                             "<script>var x = '<p>';</script><p>bye &lt;3</p>"),
                    100),
            "Hi Bob & co bye <3");
}

}  // namespace
}  // namespace postern::mime
