// The Maildir layout of the store: where a copy lands and under what name,
// that a repeat keeps the copy wherever a client has moved it, that links
// and failures leave nothing behind, the start-up sweep of tmp/, and what
// the console's counts and the development viewer see.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "localdelivery/maildir.h"
#include "localdelivery/store.h"
#include "queued_file.h"
#include "support/tempdir.h"

namespace postern::localdelivery {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

TEST(Maildir, HostNamesAreEscapedWhereReadersSplitNames) {
  EXPECT_EQ(maildirHost("mx.example.org"), "mx.example.org");
  EXPECT_EQ(maildirHost("a/b:c,d e"), "a\\057b\\072c\\054d\\040e");
  EXPECT_EQ(maildirHost(""), "localhost");
}

TEST(Maildir, CopyGoesThroughTmpIntoNewUnderQueueIdHostAndSize) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";  // made with its parents
  const std::string raw = "Subject: hi\r\n\r\nbody\r\n";
  auto st = StoreMaildir(data, "Alice@Example.ORG ", "1700-ab", "mx.example.org", raw);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  const std::string md = data + "/mailboxes/example.org/alice/Maildir";
  const std::string name = "1700-ab.mx.example.org,S=" + std::to_string(raw.size());
  EXPECT_EQ(names(md + "/new"), std::vector<std::string>{name});
  EXPECT_TRUE(names(md + "/tmp").empty());
  EXPECT_TRUE(names(md + "/cur").empty());
  EXPECT_EQ(*base::ReadFile(md + "/new/" + name), raw);
  EXPECT_EQ(statOf(md + "/new/" + name).st_mode & 0777, 0640u);
  for (const char* dir : {"", "/tmp", "/new", "/cur"}) {
    EXPECT_EQ(statOf(md + dir).st_mode & 0777, 0750u) << dir;
  }
  // The development viewer names and reads it; the flat listing has none.
  EXPECT_EQ(*ListMaildirFiles(data, "alice@example.org"),
            std::vector<std::string>{"Maildir/new/" + name});
  EXPECT_EQ(*ReadMaildirMessage(data, "alice@example.org", "Maildir/new/" + name), raw);
  EXPECT_TRUE(ListMessageFiles(data, "alice@example.org")->empty());
  const std::vector<std::string> refused = {"Maildir/tmp/" + name, "new/" + name,
                                            "Maildir/new/../x", "Maildir/new/a/b",
                                            "Maildir/new/", "Maildir/cur/.."};
  for (const std::string& bad : refused) {
    auto read = ReadMaildirMessage(data, "alice@example.org", bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error().Message(), "invalid file name") << bad;
  }
  EXPECT_TRUE(ListMaildirFiles(data, "nobody@example.org")->empty());
}

// A crash between the store and the queue's removal repeats the store: the
// copy of the first run is kept wherever it is now, under whatever name a
// client gave it; only a plain file of exactly that queue id counts.
TEST(Maildir, RepeatKeepsTheEarlierCopyWhereverAClientMovedIt) {
  struct Case {
    const char* what;
    const char* earlier;  // relative to Maildir/; a directory when it ends in "/"
    bool kept;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"still in new/", "new/5-q.mx.example.org,S=5", true},
           {"named by another host", "new/5-q.old-name,S=99", true},
           {"read and flagged", "cur/5-q.mx.example.org,S=5:2,FS", true},
           {"moved without info", "cur/5-q.mx.example.org,S=5", true},
           {"another queue id with the same start", "cur/5-qq.mx.example.org,S=5:2,S", false},
           {"a directory of that name", "cur/5-q.mx.example.org,S=5:2,S/", false},
       }) {
    const postern::testing::TempDir tmp;
    const std::string data = tmp.path();
    const std::string md = data + "/mailboxes/example.org/bob/Maildir";
    ASSERT_TRUE(StoreMaildir(data, "bob@example.org", "1-other", "mx.example.org", "x").has_value());
    const std::string earlier = md + "/" + c.earlier;
    if (earlier.ends_with("/")) {
      ASSERT_TRUE(base::MkdirAll(earlier).has_value());
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(earlier, "first").has_value());
    }
    const size_t before = names(md + "/new").size() + names(md + "/cur").size();

    auto st = StoreMaildir(data, "bob@example.org", "5-q", "mx.example.org", "second");
    ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error().Message();
    const size_t after = names(md + "/new").size() + names(md + "/cur").size();
    EXPECT_EQ(after, before + (c.kept ? 0 : 1)) << c.what;
    if (c.kept) {
      EXPECT_EQ(*base::ReadFile(earlier), "first") << c.what;
    } else {
      EXPECT_TRUE(exists(md + "/new/5-q.mx.example.org,S=6")) << c.what;
    }
    EXPECT_TRUE(names(md + "/tmp").empty()) << c.what;
  }
}

// The last copy may be the queued file itself: same inode, its size in the
// name, a repeat kept, and the queue's own name dropped afterwards leaves
// an ordinary file.
using LinkedMaildir = QueuedFileTest;

TEST_F(LinkedMaildir, CopyIsTheQueuedFileAndARepeatKeepsIt) {
  const std::string md = data + "/mailboxes/example.org/dave/Maildir";
  // Debris of an interrupted store under the temporary name.
  ASSERT_TRUE(base::MkdirAll(md + "/tmp").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(md + "/tmp/7-q.mx", "half").has_value());

  const std::string name = md + "/new/7-q.mx,S=8";
  for (int round = 0; round < 2; ++round) {
    auto st = StoreMaildirLinked(data, "dave@example.org", "7-q", "mx", src, "7-q.eml");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(statOf(name).st_ino, statOf(queue + "/7-q.eml").st_ino) << round;
    EXPECT_TRUE(names(md + "/tmp").empty()) << round;
    EXPECT_EQ(names(md + "/new").size(), 1u) << round;
  }
  ASSERT_EQ(::unlink((queue + "/7-q.eml").c_str()), 0);
  EXPECT_EQ(statOf(name).st_nlink, 1u);

  // A queued name that is a link is refused before anything lands.
  ASSERT_EQ(::symlink("/etc/passwd", (queue + "/8-l.eml").c_str()), 0);
  auto refused = StoreMaildirLinked(data, "dave@example.org", "8-l", "mx", src, "8-l.eml");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrCannotLink)) << refused.error().Message();
  EXPECT_TRUE(names(md + "/tmp").empty());
  EXPECT_EQ(names(md + "/new").size(), 1u);
}

TEST(Maildir, LinksInTheMaildirAreRefusedAndFailuresLeaveNoTemporaryFile) {
  for (const char* link : {"Maildir", "Maildir/tmp", "Maildir/new", "Maildir/cur"}) {
    const postern::testing::TempDir tmp;
    const std::string data = tmp.path() + "/data";
    const std::string outside = tmp.path() + "/outside";
    const std::string box = data + "/mailboxes/example.org/bob";
    ASSERT_TRUE(base::MkdirAll(outside).has_value());
    ASSERT_TRUE(base::MkdirAll(box + "/Maildir").has_value());
    const std::string at = box + "/" + link;
    ::rmdir(at.c_str());
    ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0) << at;
    auto st = StoreMaildir(data, "bob@example.org", "9-x", "mx", "body");
    ASSERT_FALSE(st.has_value()) << link;
    EXPECT_TRUE(st.error().Is(ErrInvalidPathElements)) << link << ": " << st.error().Message();
    EXPECT_TRUE(names(outside).empty()) << link;
  }

  // A directory where the message belongs makes the rename fail; tmp/ is
  // left empty and the error is the file system's.
  const postern::testing::TempDir tmp;
  const std::string md = tmp.path() + "/mailboxes/example.org/bob/Maildir";
  ASSERT_TRUE(base::MkdirAll(md + "/new/9-x.mx,S=4/inner").has_value());
  auto st = StoreMaildir(tmp.path(), "bob@example.org", "9-x", "mx", "body");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(names(md + "/tmp").empty());
}

TEST(Maildir, StartUpSweepRemovesOnlyOldFilesInTmp) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  ASSERT_TRUE(StoreMaildir(data, "ann@example.org", "1-a", "mx", "kept").has_value());
  ASSERT_TRUE(Store(data, "flat@example.org", "2-b", "flat").has_value());
  const std::string md = data + "/mailboxes/example.org/ann/Maildir";
  ASSERT_TRUE(base::WriteFileAtomic(md + "/tmp/3-c.mx", "cut off").has_value());
  ASSERT_TRUE(base::MkdirAll(md + "/tmp/subdir").has_value());
  // A tmp/ that is a link elsewhere is not swept.
  const std::string other = data + "/mailboxes/example.org/eve";
  ASSERT_TRUE(base::MkdirAll(other + "/Maildir").has_value());
  ASSERT_TRUE(base::MkdirAll(data + "/elsewhere").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(data + "/elsewhere/f", "x").has_value());
  ASSERT_EQ(::symlink((data + "/elsewhere").c_str(), (other + "/Maildir/tmp").c_str()), 0);

  const base::Time now = base::Time::Now();
  auto young = CleanMaildirTmp(data, kMaildirTmpMaxAge, now.Add(std::chrono::hours(35)));
  EXPECT_EQ(young.removed, 0);
  EXPECT_FALSE(young.firstError.has_value());
  EXPECT_TRUE(exists(md + "/tmp/3-c.mx"));

  auto old = CleanMaildirTmp(data, kMaildirTmpMaxAge, now.Add(std::chrono::hours(37)));
  EXPECT_EQ(old.removed, 1);
  EXPECT_FALSE(old.firstError.has_value()) << old.firstError->Message();
  EXPECT_EQ(names(md + "/tmp"), std::vector<std::string>{"subdir"});
  EXPECT_EQ(names(md + "/new").size(), 1u);
  EXPECT_TRUE(exists(data + "/elsewhere/f"));
  // No mailboxes at all is nothing to do.
  const postern::testing::TempDir empty;
  EXPECT_EQ(CleanMaildirTmp(empty.path(), kMaildirTmpMaxAge, now).removed, 0);
}

TEST(Maildir, UsageCountsFlatFilesAndMaildirWithinItsBudget) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  ASSERT_TRUE(Store(data, "cy@example.org", "1-a", std::string(100, 'a')).has_value());
  ASSERT_TRUE(StoreMaildir(data, "cy@example.org", "2-b", "mx", std::string(2000, 'b')).has_value());
  const std::string md = data + "/mailboxes/example.org/cy/Maildir";
  // Read by a client (flags after the size), one without a size in its
  // name, and what is not a message: a temporary file, a dot file.
  ASSERT_TRUE(base::WriteFileAtomic(md + "/cur/3-c.mx,S=300:2,S", std::string(300, 'c')).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(md + "/cur/1699.M1P2.host:2,", std::string(40, 'd')).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(md + "/tmp/4-d.mx", "partial").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(md + "/cur/.hidden", "x").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(data + "/mailboxes/example.org/cy/notes.txt", "x").has_value());

  UsageBudget plenty{std::chrono::steady_clock::now() + std::chrono::seconds(10), 1000};
  const MailboxUsage all = Usage(data, "cy@example.org", plenty);
  EXPECT_EQ(all.messages, 4);
  EXPECT_EQ(all.bytes, 100 + 2000 + 300 + 40);
  EXPECT_TRUE(all.complete);

  UsageBudget scant{std::chrono::steady_clock::now() + std::chrono::seconds(10), 2};
  const MailboxUsage part = Usage(data, "cy@example.org", scant);
  EXPECT_FALSE(part.complete);
  EXPECT_LE(part.messages, 2);
  UsageBudget late{std::chrono::steady_clock::now() - std::chrono::seconds(1), 1000};
  EXPECT_FALSE(Usage(data, "cy@example.org", late).complete);

  UsageBudget none{std::chrono::steady_clock::now() + std::chrono::seconds(10), 1000};
  const MailboxUsage empty = Usage(data, "nobody@example.org", none);
  EXPECT_EQ(empty.messages, 0);
  EXPECT_TRUE(empty.complete);
}

}  // namespace
}  // namespace postern::localdelivery
