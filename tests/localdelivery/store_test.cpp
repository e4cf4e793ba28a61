// The local mailbox store: which addresses and names are refused, where a
// message lands, that a repeat replaces it, that a failed store leaves
// nothing behind, and what a listing shows.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "localdelivery/store.h"
#include "queued_file.h"
#include "support/tempdir.h"

namespace postern::localdelivery {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(SplitMailbox, SplitsAtLastAtAndRefusesUnsafeOrIncompleteAddresses) {
  struct Case {
    const char* addr;
    const char* domain;  // nullptr: refused with `error`
    const char* local;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Alice@Example.ORG ", "example.org", "alice", nullptr},
           {"\t\"a@b\"@host.example", "host.example", "\"a@b\"", nullptr},
           {"a b@c", "c", "a b", nullptr},
           {"nobody", nullptr, nullptr, "invalid mailbox \"nobody\""},
           {"@example.org", nullptr, nullptr, "invalid mailbox \"@example.org\""},
           {" User@ ", nullptr, nullptr, "invalid mailbox \"user@\""},
           {"", nullptr, nullptr, "invalid mailbox \"\""},
           {"a/b@example.org", nullptr, nullptr, "invalid mailbox path elements"},
           {"alice@exa/mple.org", nullptr, nullptr, "invalid mailbox path elements"},
           {"..@example.org", nullptr, nullptr, "invalid mailbox path elements"},
           {".@example.org", nullptr, nullptr, "invalid mailbox path elements"},
           {"alice@..", nullptr, nullptr, "invalid mailbox path elements"},
           {"alice@.", nullptr, nullptr, "invalid mailbox path elements"},
       }) {
    auto parts = splitMailbox(c.addr);
    if (c.domain != nullptr) {
      ASSERT_TRUE(parts.has_value()) << c.addr << ": " << parts.error().Message();
      EXPECT_EQ(parts->domain, c.domain) << c.addr;
      EXPECT_EQ(parts->local, c.local) << c.addr;
    } else {
      ASSERT_FALSE(parts.has_value()) << c.addr;
      EXPECT_EQ(parts.error().Message(), c.error) << c.addr;
    }
  }
}

TEST(Store, EveryOperationRefusesUnsafeMailboxAndFileNames) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  // Every entry point splits the address first; none may touch the disk.
  EXPECT_EQ(Store(data, "../x@y", "1-a", "m").error().Message(), "invalid mailbox path elements");
  EXPECT_EQ(ListMessageFiles(data, "x@..").error().Message(), "invalid mailbox path elements");
  EXPECT_EQ(ReadMessage(data, "nope", "1.eml").error().Message(), "invalid mailbox \"nope\"");
  for (const char* name : {"../1.eml", "a/b.eml", "..", "x..eml", "/etc/passwd"}) {
    auto read = ReadMessage(data, "alice@example.org", name);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().Message(), "invalid file name") << name;
  }
  for (const char* id : {"a/b", ".", "..", "../../x"}) {
    auto st = Store(data, "alice@example.org", id, "m");
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().Message().rfind("invalid queue id \"", 0), 0u) << st.error().Message();
  }
  EXPECT_FALSE(exists(data + "/mailboxes"));
}

TEST(Store, WritesLowerCasedMailboxAndRepeatReplacesTheCopy) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";  // missing parents get created
  ASSERT_TRUE(Store(data, "Alice@Example.ORG ", "1700-abc", "first\r\n").has_value());
  const std::string file = data + "/mailboxes/example.org/alice/1700-abc.eml";
  EXPECT_EQ(*base::ReadFile(file), "first\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0137, 0u) << "message file must not be more open than 0640";
  ASSERT_EQ(::stat((data + "/mailboxes/example.org/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u) << "mailbox directory must not be more open than 0750";

  ASSERT_TRUE(Store(data, "alice@example.org", "1700-abc", "second\r\n").has_value());
  auto files = ListMessageFiles(data, "ALICE@example.org");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, std::vector<std::string>{"1700-abc.eml"});
  auto body = ReadMessage(data, "alice@example.org", "1700-abc.eml");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "second\r\n");
}

TEST(Store, FailureLeavesNeitherTemporaryNorFinalFile) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  const std::string dir = data + "/mailboxes/example.org/bob";
  // A non-empty directory where the message should land makes the rename
  // fail, also for root.
  ASSERT_TRUE(base::MkdirAll(dir + "/9-x.eml/inner").has_value());
  auto st = Store(data, "bob@example.org", "9-x", "body");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(exists(dir + "/9-x.eml.tmp"));
  auto files = ListMessageFiles(data, "bob@example.org");
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());

  // A file where a directory must be created: "mkdir mailbox: " and the cause.
  const postern::testing::TempDir other;
  const std::string blocked = other.path();
  ASSERT_TRUE(base::WriteFileAtomic(blocked + "/mailboxes", "").has_value());
  auto mk = Store(blocked, "bob@example.org", "9-x", "body");
  ASSERT_FALSE(mk.has_value());
  EXPECT_EQ(mk.error().Message().rfind("mkdir mailbox: mkdir ", 0), 0u) << mk.error().Message();
  ASSERT_NE(mk.error().Cause(), nullptr);
  EXPECT_TRUE(mk.error().Is(std::errc::not_a_directory));
}

TEST(Store, SymbolicLinksBelowTheDataDirectoryAreRefusedForGood) {
  struct Case {
    const char* link;  // relative to the data directory
    bool dir;          // the link stands for a directory (else the temp file)
  };
  for (const Case& c : std::initializer_list<Case>{
           {"mailboxes", true},
           {"mailboxes/example.org", true},
           {"mailboxes/example.org/bob", true},
           {"mailboxes/example.org/bob/9-x.eml.tmp", false},
       }) {
    const postern::testing::TempDir tmp;
    const std::string& base = tmp.path();
    const std::string data = base + "/data";
    const std::string outside = base + "/outside";
    ASSERT_TRUE(base::MkdirAll(outside).has_value());
    const std::string link = data + "/" + c.link;
    ASSERT_TRUE(base::MkdirAll(link.substr(0, link.rfind('/'))).has_value());
    const std::string target = c.dir ? outside : outside + "/file";
    if (!c.dir) {
      ASSERT_TRUE(base::WriteFileAtomic(target, "untouched").has_value());
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;

    auto st = Store(data, "bob@example.org", "9-x", "body");
    ASSERT_FALSE(st.has_value()) << c.link;
    EXPECT_TRUE(st.error().Is(ErrInvalidPathElements)) << c.link << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message(), "invalid mailbox path elements");
    // Nothing was made or written on the far side of the link.
    auto far = base::ReadDir(outside);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->size(), c.dir ? 0u : 1u) << c.link;
    if (!c.dir) {
      EXPECT_EQ(*base::ReadFile(target), "untouched");
    }
    if (c.dir) {
      auto list = ListMessageFiles(data, "bob@example.org");
      ASSERT_FALSE(list.has_value()) << c.link;
      EXPECT_TRUE(list.error().Is(ErrInvalidPathElements)) << list.error().Message();
      auto read = ReadMessage(data, "bob@example.org", "9-x.eml");
      ASSERT_FALSE(read.has_value()) << c.link;
      EXPECT_TRUE(read.error().Is(ErrInvalidPathElements)) << read.error().Message();
    }
  }

  // A message file that is a link is not shown; a data directory that is a
  // link is the operator's choice and is used.
  const postern::testing::TempDir tmp;
  const std::string& base = tmp.path();
  ASSERT_TRUE(base::MkdirAll(base + "/real").has_value());
  ASSERT_EQ(::symlink("real", (base + "/data").c_str()), 0);
  ASSERT_TRUE(Store(base + "/data", "bob@example.org", "1-a", "body").has_value());
  EXPECT_EQ(*base::ReadFile(base + "/real/mailboxes/example.org/bob/1-a.eml"), "body");
  const std::string planted = base + "/real/mailboxes/example.org/bob/2-b.eml";
  ASSERT_EQ(::symlink("/etc/passwd", planted.c_str()), 0);
  auto leaked = ReadMessage(base + "/data", "bob@example.org", "2-b.eml");
  ASSERT_FALSE(leaked.has_value());
  EXPECT_TRUE(leaked.error().Is(ErrInvalidPathElements)) << leaked.error().Message();
}

using LinkedStore = QueuedFileTest;

// The linked copy is the queued file under a second name: same bytes and
// inode, no temporary left, and a repeat (a crash before the queue's name
// was removed) neither fails nor leaves the temporary name behind.
TEST_F(LinkedStore, MailboxCopyIsTheQueuedFileAndRepeatsCleanly) {
  const std::string dir = data + "/mailboxes/example.org/dave";
  // Debris of an interrupted store, and an older copy under the final name.
  ASSERT_TRUE(base::MkdirAll(dir).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/7-q.eml.tmp", "half").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/7-q.eml", "old").has_value());

  for (int round = 0; round < 2; ++round) {
    auto st = StoreLinked(data, "Dave@example.org", "7-q", src, "7-q.eml");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(*ReadMessage(data, "dave@example.org", "7-q.eml"), "queued\r\n");
    EXPECT_EQ(statOf(dir + "/7-q.eml").st_ino, statOf(queue + "/7-q.eml").st_ino);
    EXPECT_FALSE(exists(dir + "/7-q.eml.tmp")) << "round " << round;
  }
  // Once the queue lets go, the copy is an ordinary file of its own.
  ASSERT_EQ(::unlink((queue + "/7-q.eml").c_str()), 0);
  EXPECT_EQ(statOf(dir + "/7-q.eml").st_nlink, 1u);
  EXPECT_EQ(*ListMessageFiles(data, "dave@example.org"), std::vector<std::string>{"7-q.eml"});

  // A queued name that is a symbolic link is not linked into a mailbox:
  // the caller is told to write the bytes instead, and nothing is left.
  ASSERT_EQ(::symlink("/etc/passwd", (queue + "/8-l.eml").c_str()), 0);
  auto refused = StoreLinked(data, "dave@example.org", "8-l", src, "8-l.eml");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrCannotLink)) << refused.error().Message();
  EXPECT_FALSE(exists(dir + "/8-l.eml.tmp"));
  EXPECT_FALSE(exists(dir + "/8-l.eml"));

  // The same refusals of unsafe names as Store, and a missing queued file
  // is the file system's error.
  EXPECT_TRUE(StoreLinked(data, "x@../", "7-q", src, "7-q.eml").error().Is(
      ErrInvalidPathElements));
  EXPECT_FALSE(StoreLinked(data, "dave@example.org", "../7-q", src, "7-q.eml").has_value());
  EXPECT_FALSE(StoreLinked(data, "dave@example.org", "9-z", src, "../7-q.eml").has_value());
  auto gone = StoreLinked(data, "dave@example.org", "9-z", src, "9-z.eml");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotExist(gone.error())) << gone.error().Message();
}

TEST(Store, ListingShowsOnlyFinishedMessagesInByteOrder) {
  const postern::testing::TempDir tmp;
  const std::string data = tmp.path();
  auto none = ListMessageFiles(data, "carol@example.org");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  for (const char* id : {"20-b", "1000-a", "3-c"}) {
    ASSERT_TRUE(Store(data, "carol@example.org", id, id).has_value());
  }
  const std::string dir = data + "/mailboxes/example.org/carol";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/5-half.eml.tmp", "partial").has_value());
  ASSERT_TRUE(base::MkdirAll(dir + "/sub.eml").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/notes.txt", "x").has_value());
  auto files = ListMessageFiles(data, "carol@example.org");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"1000-a.eml", "20-b.eml", "3-c.eml"}));

  // Reading needs no ".eml" ending, and a missing file is the system's error.
  EXPECT_EQ(*ReadMessage(data, "carol@example.org", "notes.txt"), "x");
  auto missing = ReadMessage(data, "carol@example.org", "nope.eml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace postern::localdelivery
