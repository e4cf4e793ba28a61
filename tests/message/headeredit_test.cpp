// Header edits by streaming copy: fields go on top, named fields leave the
// header block with their continuation lines (all, the nth, or the nth from
// the end), the body is never touched even where it looks like a header,
// and a header line longer than the copy's window is kept or dropped whole.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "message/headeredit.h"
#include "support/tempdir.h"

namespace postern::message {
namespace {

std::string copyEdited(const std::string& raw, const HeaderEdit& edit) {
  postern::testing::TempDir dir;
  const std::string src = dir.Write("src", raw);
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto d = base::OpenDir(dir.path());
  EXPECT_TRUE(d.has_value());
  auto dst = base::TempFile::Create(std::move(*d), "dst");
  EXPECT_TRUE(dst.has_value());
  auto st = CopyEdited(fd, src, *dst, edit);
  ::close(fd);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  std::ifstream in(dst->TempPath(), std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(HeaderEdit, PutsFieldsOnTopAndDropsNamedOnesFromTheHeaderBlockOnly) {
  const std::string raw =
      "Received: from a\r\n"
      "X-Spam: No\r\n"
      "Subject: hello\r\n"
      " folded on\r\n"
      "x-spam: forged\r\n"
      "From: a@example.com\r\n"
      "\r\n"
      "X-Spam: in the body stays\r\n"
      "Subject: so does this\r\n";
  struct Case {
    const char* name;
    HeaderEdit edit;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, raw},
      {"prefix only",
       {"X-Spam: Yes\r\n", {}},
       "X-Spam: Yes\r\n" + raw},
      {"every instance, any case, with continuation lines",
       {"Subject: [SPAM] hello\r\n", {{"X-SPAM", 0}, {"subject", 0}}},
       "Subject: [SPAM] hello\r\nReceived: from a\r\nFrom: a@example.com\r\n\r\n"
       "X-Spam: in the body stays\r\nSubject: so does this\r\n"},
      {"the first",
       {"", {{"X-Spam", 1}}},
       "Received: from a\r\nSubject: hello\r\n folded on\r\nx-spam: forged\r\n"
       "From: a@example.com\r\n\r\nX-Spam: in the body stays\r\nSubject: so does this\r\n"},
      {"the last, counted from the end",
       {"", {{"X-Spam", -1}}},
       "Received: from a\r\nX-Spam: No\r\nSubject: hello\r\n folded on\r\n"
       "From: a@example.com\r\n\r\nX-Spam: in the body stays\r\nSubject: so does this\r\n"},
      {"an instance that is not there",
       {"", {{"X-Spam", 3}, {"Missing", 0}}},
       raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copyEdited(raw, c.edit), c.want) << c.name;
  }
}

TEST(HeaderEdit, LongLinesAndLargeBodiesCrossTheWindowIntact) {
  const std::string longValue(200 * 1024, 'v');
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + " of the body\r\n";
  const std::string raw = "X-Long: " + longValue + "\r\nX-Keep: " + longValue +
                          "\r\n\tcontinued\r\nSubject: s\r\n\r\n" + body;
  EXPECT_EQ(copyEdited(raw, {"A: b\r\n", {{"X-Long", 0}}}),
            "A: b\r\nX-Keep: " + longValue + "\r\n\tcontinued\r\nSubject: s\r\n\r\n" + body);
  // A message without a body, its header block ending with the file.
  EXPECT_EQ(copyEdited("Subject: s\r\nX-A: 1", {"", {{"X-A", 0}}}), "Subject: s\r\n");
}

}  // namespace
}  // namespace postern::message
