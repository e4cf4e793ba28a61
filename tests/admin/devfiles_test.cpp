// The development viewers' disk side: the raw-message rules of both kinds,
// path tricks that must never reveal a file outside the data directory,
// metadata shown re-indented or as it is, and the dashboard's counts.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "admin/devfiles.h"
#include "admin/views.h"
#include "message/meta.h"
#include "queue/repository.h"
#include "support/tempdir.h"

namespace postern::admin {
namespace {

namespace fs = std::filesystem;

class DevFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.path() + "/data";
    fs::create_directories(data + "/mailboxes/x.org/bob");
    fs::create_directories(data + "/dev/outbox");
    fs::create_directories(dir.path() + "/outside");
    write("data/mailboxes/x.org/bob/1-a.eml", "Subject: inbox\r\n\r\nhi\r\n");
    write("data/dev/outbox/2-b.eml", "Subject: outbox\r\n\r\nyo\r\n");
    write("data/dev/outbox/2-b.meta.json", "{\"kind\":\"forward\",\"to\":[\"a\",{}],\"n\":1.50}");
    write("data/dev/outbox/3-c.eml", "no meta\r\n");
    write("data/dev/outbox/4-d.eml", "broken meta\r\n");
    write("data/dev/outbox/4-d.meta.json", "{not json");
    write("outside/secret.eml", "SECRET");
    write("outside/secret.meta.json", "{\"secret\":true}");
    write("data/top.eml", "top level");
  }
  void write(const std::string& rel, const std::string& text) const { dir.Write(rel, text); }
  void link(const std::string& target, const std::string& rel) const {
    fs::create_symlink(target, dir.path() + "/" + rel);
  }

  testing::TempDir dir;
  std::string data;
};

TEST_F(DevFiles, ReadsBothKindsWithMetadata) {
  RawMessage in = readRawMessage(data, " inbox ", " Bob@X.org ", " 1-a.eml ");
  ASSERT_FALSE(in.err.has_value()) << *in.err;
  EXPECT_EQ(in.body, "Subject: inbox\r\n\r\nhi\r\n");
  EXPECT_FALSE(in.meta.has_value());

  RawMessage out = readRawMessage(data, "outbox", "", "2-b.eml");
  ASSERT_FALSE(out.err.has_value()) << *out.err;
  EXPECT_EQ(out.body, "Subject: outbox\r\n\r\nyo\r\n");
  EXPECT_EQ(out.meta, "{\n  \"kind\": \"forward\",\n  \"to\": [\n    \"a\",\n    {}\n  ],\n"
                      "  \"n\": 1.50\n}");

  EXPECT_FALSE(readRawMessage(data, "outbox", "", "3-c.eml").meta.has_value());
  EXPECT_EQ(readRawMessage(data, "outbox", "", "4-d.eml").meta, "{not json");
}

TEST_F(DevFiles, RefusesBadParametersAndPathTricks) {
  link(dir.path() + "/outside/secret.eml", "data/mailboxes/x.org/bob/link.eml");
  link(dir.path() + "/outside/secret.eml", "data/dev/outbox/link.eml");
  link(dir.path() + "/outside", "data/mailboxes/evil.org");
  struct Case {
    const char* kind;
    const char* mb;
    std::string file;
    const char* err;
  };
  const Case cases[] = {
      {"", "bob@x.org", "1-a.eml", "kind must be inbox or outbox"},
      {"INBOX", "bob@x.org", "1-a.eml", "kind must be inbox or outbox"},
      {"inbox", "", "1-a.eml", "missing mb or file"},
      {"inbox", "bob@x.org", "", "missing mb or file"},
      {"inbox", "bob@x.org", "1-a.txt", "missing mb or file"},
      {"inbox", "bob@x.org", "../bob/1-a.eml", "invalid file name"},
      {"inbox", "bob@x.org", "..eml", "invalid file name"},
      {"inbox", "bob@x.org", "/etc/passwd.eml", "invalid file name"},
      {"inbox", "bob@x.org", std::string("1-a.eml\0.eml", 12), "invalid file name"},
      {"inbox", "../../outside@x.org", "secret.eml", "invalid mailbox path elements"},
      {"inbox", "bob@..", "secret.eml", "invalid mailbox path elements"},
      {"inbox", "nobody", "1-a.eml", "invalid mailbox \"nobody\""},
      {"inbox", "bob@x.org", "link.eml", "file outside the data directory"},
      {"inbox", "secret@evil.org", "../secret.eml", "invalid file name"},
      {"outbox", "", "../../outside/secret.eml", "invalid file"},
      {"outbox", "", "2-b.meta.json", "invalid file"},
      {"outbox", "", "sub/2-b.eml", "invalid basename"},
      {"outbox", "", "sub\\2-b.eml", "invalid basename"},
      {"outbox", "", "link.eml", "file outside the data directory"},
  };
  for (const auto& c : cases) {
    RawMessage m = readRawMessage(data, c.kind, c.mb, c.file);
    ASSERT_TRUE(m.err.has_value()) << c.kind << " " << c.mb << " " << c.file;
    EXPECT_EQ(*m.err, c.err) << c.kind << " " << c.mb << " " << c.file;
    EXPECT_FALSE(m.body.has_value());
    EXPECT_FALSE(m.meta.has_value());
  }
  // A directory link out of the tree is refused even with a clean name.
  fs::create_directories(dir.path() + "/outside/x");
  write("outside/x/m.eml", "SECRET");
  RawMessage m = readRawMessage(data, "inbox", "x@evil.org", "m.eml");
  EXPECT_EQ(m.err, "file outside the data directory");
  // So is an outbox that is a link, and a record beside a message that is.
  fs::remove(data + "/dev/outbox/2-b.meta.json");
  link(dir.path() + "/outside/secret.meta.json", "data/dev/outbox/2-b.meta.json");
  RawMessage noMeta = readRawMessage(data, "outbox", "", "2-b.eml");
  EXPECT_FALSE(noMeta.err.has_value());
  EXPECT_FALSE(noMeta.meta.has_value());
  fs::rename(data + "/dev/outbox", data + "/dev/outbox-moved");
  link(dir.path() + "/outside", "data/dev/outbox");
  RawMessage out = readRawMessage(data, "outbox", "", "secret.eml");
  EXPECT_EQ(out.err, "file outside the data directory");
}

TEST_F(DevFiles, ADataDirectoryReachedThroughALinkStillWorks) {
  link(data, "data-link");
  RawMessage m = readRawMessage(dir.path() + "/data-link", "inbox", "bob@x.org", "1-a.eml");
  EXPECT_FALSE(m.err.has_value()) << *m.err;
  // A missing message is the file system's own complaint, not a refusal.
  RawMessage missing = readRawMessage(data, "inbox", "bob@x.org", "2-none.eml");
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_NE(missing.err->find("no such file"), std::string::npos) << *missing.err;
}

TEST_F(DevFiles, InboxCountWalksNestedMailboxesAndIgnoresOtherNames) {
  fs::create_directories(data + "/mailboxes/y.org/carol/deeper");
  write("data/mailboxes/y.org/carol/5.eml", "x");
  write("data/mailboxes/y.org/carol/deeper/6.eml", "x");
  write("data/mailboxes/y.org/carol/7.eml.tmp", "x");
  write("data/mailboxes/y.org/carol/notes.txt", "x");
  fs::create_directories(data + "/mailboxes/y.org/dir.eml");
  EXPECT_EQ(inboxCount(data), 3);  // 1-a, 5, 6; top.eml lies outside mailboxes/
  EXPECT_EQ(inboxCount(dir.path() + "/missing"), 0);
}

TEST(QueueCounts, CountsEachStateAndNothingWithoutARepository) {
  EXPECT_EQ(queueCounts(nullptr).incoming, 0);
  testing::TempDir dir;
  auto repo = queue::NewRepository(dir.path() + "/queue");
  ASSERT_TRUE(repo.has_value());
  auto meta = [](const std::string& id, int64_t nextAttemptDays) {
    message::Meta m;
    m.QueueID = id;
    m.CreatedAt = base::Time::Now();
    m.Envelope.MailFrom = "a@x.org";
    m.Envelope.RcptTo = std::vector<std::string>{"b@y.org"};
    m.NextAttempt = base::Time::Now().Add(std::chrono::hours(24 * nextAttemptDays));
    return m;
  };
  for (const char* id : {"1-a", "2-b", "3-c", "4-d"}) {
    ASSERT_TRUE(repo->Enqueue(meta(id, 0), "raw").has_value());
  }
  ASSERT_TRUE(repo->PromoteIncomingToActive("2-b").has_value());
  ASSERT_TRUE(repo->PromoteIncomingToActive("3-c").has_value());
  ASSERT_TRUE(repo->MoveActiveToDeferred("3-c", meta("3-c", 30)).has_value());
  ASSERT_TRUE(repo->PromoteIncomingToActive("4-d").has_value());
  ASSERT_TRUE(repo->MoveActiveToBounce("4-d", meta("4-d", 0)).has_value());
  const QueueCounts c = queueCounts(&*repo);
  EXPECT_EQ(c.incoming, 1);
  EXPECT_EQ(c.active, 1);
  EXPECT_EQ(c.deferred, 1);  // due in a month, still counted
  EXPECT_EQ(c.bounce, 1);
}

}  // namespace
}  // namespace postern::admin
