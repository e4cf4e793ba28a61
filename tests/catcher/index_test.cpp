// The catcher's index against files laid out as the development pipeline
// writes them: one entry per message whatever its copies, search terms,
// deletion of the files, and a rebuild when the database is damaged.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catcher/index.h"
#include "catcher/query.h"
#include "support/tempdir.h"

namespace postern::catcher {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before put returns and a sync right
// after reads it whole. Binary mode keeps the CR LF line ends as given, and truncation lets a
// second call replace a file.
void put(const std::string& root, const std::string& rel, const std::string& text) {
  const fs::path p = fs::path(root) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
}

// The subject also becomes the Message-ID, so two calls with the same subject give messages that
// share one. extra must be complete header lines, each with its own CR LF, because the blank line
// that ends the headers follows it directly.
std::string mail(const std::string& subject, const std::string& extra = "",
                 const std::string& body = "hello there") {
  return "From: App <app@example.test>\r\nTo: alice@example.test, bob@far.example\r\n"
         "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@example.test>\r\n" + extra +
         "\r\n" + body + "\r\n";
}

// note: what the queue writes ("<queue id>:<how>"), or anything else.
void putOutbound(const std::string& root, const std::string& name, const std::string& to,
                 const std::string& raw, const std::string& note = "mx.far.example") {
  put(root, "dev/outbox/" + name + ".eml", raw);
  // The JSON is pasted together without escaping, so to and note must hold no quotes or
  // backslashes.
  put(root, "dev/outbox/" + name + ".meta.json",
      "{\"envelope_from\": \"app@example.test\", \"envelope_to\": \"" + to +
          "\", \"note\": \"" + note + "\"}");
}

class IndexTest : public ::testing::Test {
 protected:
  // Asks for at most 50 entries from offset 0, while Total counts every match: the rebuild test
  // reads 1200 there. EXPECT is used because a gtest ASSERT cannot stand in a function that
  // returns a value; on an error the caller gets an empty Page.
  Page list(const std::string& query = "") {
    auto page = idx->List(ParseQuery(query), 50, 0);
    EXPECT_TRUE(page.has_value());
    return page ? *page : Page{};
  }
  // Called by each test rather than by SetUp, so that a test can lay out files before the index
  // exists, or open a second time over a damaged database. idx is null until then.
  void open() {
    auto opened = Index::Open(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    idx = std::move(*opened);
  }
  void sync() {
    auto n = idx->Sync();
    ASSERT_TRUE(n.has_value()) << n.error().Message();
  }

  testing::TempDir dir{"catcher-index"};
  // Declared after dir and so destroyed before it: the index is closed while its folder object
  // still exists.
  std::unique_ptr<Index> idx;
};

TEST_F(IndexTest, CopiesOfOneMessageAreOneEntryWithEveryRecipient) {
  open();
  // Joined by queue id; a copy of another message with the same Message-ID
  // (a test suite sending one fixture twice) stays apart.
  const std::string raw = mail("two-copies", "", "the body word zebra");
  // The extra Delivered-To line makes this copy differ from raw byte for byte, so the join cannot
  // rest on equal content. The file name Q1 matches the "Q1:" that starts the first outbound note.
  // It also lets the Raw check below tell which copy came back.
  put(dir.path(), "mailboxes/example.test/alice/Q1.eml", "Delivered-To: alice@example.test\r\n" + raw);
  putOutbound(dir.path(), "1-fwd", "bob@far.example", raw, "Q1:relay_smtp");
  // Same bytes, recipient and Message-ID as 1-fwd, but queue id Q9, so it must form an entry of
  // its own.
  putOutbound(dir.path(), "2-fwd", "bob@far.example", raw, "Q9:relay_smtp");
  // Another message, with no Message-ID at all, to one Maildir.
  put(dir.path(), "mailboxes/example.test/carol/Maildir/new/Q2.123.host",
      "Subject: lone\r\n\r\nquiet\r\n");
  sync();
  const Page all = list();
  // The Q1 pair, the Q9 copy and the lone message: four files, three entries.
  ASSERT_EQ(all.Total, 3);
  // Two entries carry this subject, so the number of copies picks the joined one. The pointer
  // reaches into all, which is why the page is kept in a variable.
  const Entry* two = nullptr;
  for (const auto& e : all.Entries) {
    if (e.Subject == "two-copies" && e.Copies.size() == 2) two = &e;
  }
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Copies.size(), 2u);
  // The outbound copy comes first in both lists although the mailbox file was written first.
  EXPECT_EQ(two->Inboxes(), (std::vector<std::string>{"outbound", "alice@example.test"}));
  EXPECT_EQ(two->Recipients(),
            (std::vector<std::string>{"bob@far.example", "alice@example.test"}));
  EXPECT_EQ(two->From, "App <app@example.test>");
  EXPECT_EQ(two->EnvelopeFrom, "app@example.test");
  // Raw is the outbound copy: what production would have sent.
  auto rawBack = idx->Raw(*two);
  ASSERT_TRUE(rawBack.has_value());
  EXPECT_EQ(*rawBack, raw);

  // A second sync finds nothing new and changes nothing.
  auto again = idx->Sync();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(list().Total, 3);
}

TEST_F(IndexTest, SearchTerms) {
  open();
  put(dir.path(), "mailboxes/example.test/alice/A.eml",
      mail("invoice", "Content-Type: multipart/mixed; boundary=b\r\n",
           "--b\r\nContent-Type: text/plain\r\n\r\npay now\r\n--b\r\nContent-Type: "
           "application/pdf\r\nContent-Disposition: attachment; filename=i.pdf\r\n\r\n%PDF\r\n"
           "--b--"));
  put(dir.path(), "mailboxes/example.test/dave/B.eml",
      "From: other@else.test\r\nTo: dave@example.test\r\nSubject: 50% off_now\r\n\r\nbanana\r\n");
  sync();
  // Terms are combined with "and": "banana invoice" finds nothing because each word is in a
  // different message. The % and _ cases expect literal matches, and the NEAR/OR case must be
  // taken as plain words: it finds nothing, and list() would report an error if it were read as
  // search syntax.
  const struct {
    const char* query;
    std::vector<std::string> subjects;
  } cases[] = {
      {"", {"50% off_now", "invoice"}},
      {"has:attachment", {"invoice"}},
      {"from:other@", {"50% off_now"}},
      {"to:dave", {"50% off_now"}},
      {"inbox:alice@example.test", {"invoice"}},
      {"subject:\"50% off\"", {"50% off_now"}},
      {"subject:0%", {"50% off_now"}},
      {"subject:f_n", {"50% off_now"}},
      {"subject:x_now", {}},
      {"banana", {"50% off_now"}},
      {"pay now", {"invoice"}},
      {"banana invoice", {}},
      {"\"NEAR(a b)\" OR", {}},
      {"is:unread from:app", {"invoice"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : list(c.query).Entries) got.push_back(e.Subject);
    // Sorting makes the result independent of the page's order; "50% off_now" comes before
    // "invoice" because digits sort before letters.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.subjects) << c.query;
  }
}

TEST_F(IndexTest, DeleteRemovesFilesAndVanishedFilesLeaveTheIndex) {
  open();
  const std::string raw = mail("gone");
  put(dir.path(), "mailboxes/example.test/alice/G.eml", raw);
  // The default note has no queue id, yet this copy and G.eml, which share a Message-ID, count as
  // one message: the deletion below returns 1 while three files disappear.
  putOutbound(dir.path(), "2-fwd", "bob@far.example", raw);
  put(dir.path(), "mailboxes/example.test/alice/K.eml", mail("kept"));
  sync();
  auto gone = idx->DeleteMatching(ParseQuery("subject:gone"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, 1);
  EXPECT_FALSE(fs::exists(dir.path() + "/mailboxes/example.test/alice/G.eml"));
  EXPECT_FALSE(fs::exists(dir.path() + "/dev/outbox/2-fwd.eml"));
  EXPECT_FALSE(fs::exists(dir.path() + "/dev/outbox/2-fwd.meta.json"));
  sync();
  EXPECT_EQ(list().Total, 1);

  // Removed behind the index's back: the next look forgets it.
  fs::remove(dir.path() + "/mailboxes/example.test/alice/K.eml");
  sync();
  EXPECT_EQ(list().Total, 0);
}

TEST_F(IndexTest, ADamagedDatabaseIsRebuiltFromTheFiles) {
  put(dir.path(), "mailboxes/example.test/alice/R.eml", mail("rebuilt"));
  {
    open();
    sync();
    ASSERT_EQ(list().Total, 1);
    // A copy, since the page returned by list() is gone at the end of this statement.
    auto first = list().Entries.front();
    // The read mark is not in the mail file, so finding the message unread at the end shows that
    // the old database was really replaced.
    ASSERT_TRUE(idx->MarkRead(first.ID).has_value());
    // Closes the database before its files are removed and overwritten.
    idx.reset();
  }
  // SQLite's side files would belong to the old database, not to the bytes written next. Removing
  // one that is absent is no error.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(dir.path() + "/dev/catcher.db" + suffix);
  put(dir.path(), "dev/catcher.db", std::string(4096, '\x5a'));
  open();
  sync();
  const Page page = list();
  ASSERT_EQ(page.Total, 1);
  EXPECT_EQ(page.Entries.front().Subject, "rebuilt");
  EXPECT_TRUE(page.Entries.front().Unread);
}

TEST_F(IndexTest, HalfWrittenOutboundCopiesWaitForTheirMetadata) {
  open();
  put(dir.path(), "dev/outbox/3-fwd.eml", mail("early"));
  sync();
  EXPECT_EQ(list().Total, 0);
  // envelope_to alone is enough. The message shows up now, so the earlier sync must not have
  // marked the lone .eml as dealt with.
  put(dir.path(), "dev/outbox/3-fwd.meta.json", "{\"envelope_to\": \"x@y.example\"}");
  sync();
  EXPECT_EQ(list().Total, 1);
}

TEST_F(IndexTest, ARebuildGoesInRoundsAndAnswersBetweenThem) {
  for (int i = 0; i < 1200; ++i) {
    put(dir.path(), "mailboxes/example.test/alice/M" + std::to_string(i) + ".eml",
        "Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n");
  }
  open();
  sync();
  EXPECT_TRUE(idx->Behind());
  const int64_t first = list().Total;
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 1200);
  // The limit turns an index that never catches up into a failure instead of an endless loop. With
  // the first sync there are at most eleven rounds for 1200 files, about 110 each.
  for (int round = 0; round < 10 && idx->Behind(); ++round) sync();
  EXPECT_FALSE(idx->Behind());
  EXPECT_EQ(list().Total, 1200);
}

TEST_F(IndexTest, PruneDropsTheOldestFilesAndEntriesByCountAndAge) {
  // Five messages a day apart: m0 the oldest. One of them has two copies,
  // which go together.
  const auto now = fs::file_time_type::clock::now();
  const auto day = std::chrono::hours(24);
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    const std::string rel = "mailboxes/example.test/alice/Q" + n + ".eml";
    put(dir.path(), rel, mail("m" + n));
    // m0 becomes five days old and m4 one day old.
    fs::last_write_time(fs::path(dir.path()) / rel, now - (5 - i) * day);
    files.push_back(rel);
  }
  put(dir.path(), "mailboxes/example.test/bob/Q1.eml", mail("m1"));
  fs::last_write_time(fs::path(dir.path()) / "mailboxes/example.test/bob/Q1.eml", now - 4 * day);
  files.push_back("mailboxes/example.test/bob/Q1.eml");
  open();
  sync();
  ASSERT_EQ(list().Total, 5);
  // Left unsorted on purpose: the expected lists also check that the newest message comes first.
  const auto subjects = [&] {
    std::vector<std::string> out;
    for (const auto& e : list().Entries) out.push_back(e.Subject);
    return out;
  };
  // Indexes 0 to 4 are alice's m0 to m4; 5 is bob's copy of m1.
  const auto exists = [&](size_t i) { return fs::exists(fs::path(dir.path()) / files[i]); };

  // No limit: nothing goes.
  ASSERT_EQ(idx->Prune(0, 0).value_or(-1), 0);
  // By count: the newest three stay; m1 goes with both its copies.
  ASSERT_EQ(idx->Prune(3, 0).value_or(-1), 2);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m4", "m3", "m2"}));
  EXPECT_FALSE(exists(0));
  EXPECT_FALSE(exists(1));
  EXPECT_FALSE(exists(5));
  EXPECT_TRUE(exists(2));
  // By age: older than two and a half days.
  const int64_t cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::file_clock::to_sys(now - day * 5 / 2).time_since_epoch())
                             .count();
  // day * 5 / 2 is worked out left to right, 120 hours halved to 60; 5 / 2 by itself would be 2.
  // At 60 hours m2 (three days) goes and m3 (two days) stays. value_or(-1) keeps an error from
  // passing as a count.
  ASSERT_EQ(idx->Prune(0, cutoff).value_or(-1), 1);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m4", "m3"}));
  EXPECT_FALSE(exists(2));
  // The files are gone, so a later look brings nothing back.
  sync();
  EXPECT_EQ(list().Total, 2);
}

TEST(CatcherQuery, Parse) {
  const Query q = ParseQuery("  from:a@b TO:\"Bob Smith\" subject:hi has:attachment is:unread "
                             "inbox:Outbound plain \"two words\" has:nothing");
  // Keys match in any case (TO:), quotes keep a value with spaces together, and an inbox name is
  // lowered while "Bob Smith" keeps its capitals. has:nothing is no known filter, so it stays an
  // ordinary word.
  EXPECT_EQ(q.From, std::vector<std::string>{"a@b"});
  EXPECT_EQ(q.To, std::vector<std::string>{"Bob Smith"});
  EXPECT_EQ(q.Subject, std::vector<std::string>{"hi"});
  EXPECT_EQ(q.Inbox, std::vector<std::string>{"outbound"});
  EXPECT_TRUE(q.HasAttachment);
  EXPECT_TRUE(q.Unread);
  EXPECT_EQ(q.Words, (std::vector<std::string>{"plain", "two words", "has:nothing"}));
  EXPECT_TRUE(ParseQuery("   ").Empty());
}

}  // namespace
}  // namespace postern::catcher
