// The repository's promises: complete pairs only in listings, in byte order;
// moves that either happen whole or not at all; writes that leave nothing
// behind when they fail; the modes and error texts operators rely on.
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "queue_fixture.h"
#include "support/tempdir.h"

namespace postern::queue {
namespace {

using testing::QueueTest;
using testing::sampleMeta;
using Strings = std::vector<std::string>;

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type, so results compare directly with octal literals. The check is EXPECT because ASSERT cannot
// be used in a function that returns a value. When stat fails, the zeroed struct gives mode 0,
// which matches no mode expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Repository, NewCreatesStateDirectoriesAndKeepsRootAsGiven) {
  // The umask is process-wide and mkdir applies it, so it is fixed here to make the expected 0750
  // independent of the caller's shell. 0750 has no bits in common with 022 and passes unchanged,
  // while a umask of 077 would turn it into 0700.
  const mode_t old = ::umask(022);
  const postern::testing::TempDir scratch;
  const std::string& tmpl = scratch.path();
  // The "/./" and the trailing slash show that Root() returns the text as given while the state
  // paths come out cleaned. Neither deep nor q exists yet, so the parents have to be created as
  // well.
  const std::string root = tmpl + "/./deep/q/";
  auto repo = NewRepository(root);
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  EXPECT_EQ(repo->Root(), root);
  EXPECT_EQ(repo->IncomingPath(), tmpl + "/deep/q/incoming");
  EXPECT_EQ(repo->ActivePath(), tmpl + "/deep/q/active");
  EXPECT_EQ(repo->DeferredPath(), tmpl + "/deep/q/deferred");
  for (const char* state : {"incoming", "active", "deferred", "bounce"}) {
    EXPECT_EQ(modeOf(tmpl + "/deep/q/" + state), 0750u) << state;
  }
  EXPECT_TRUE(NewRepository(root).has_value()) << "existing directories are fine";

  // A regular file stands where the root directory should be, so creating anything below it fails
  // whatever the permissions, even for root.
  ASSERT_TRUE(base::WriteFileAtomic(tmpl + "/file", "").has_value());
  auto blocked = NewRepository(tmpl + "/file");
  ASSERT_FALSE(blocked.has_value());
  // Calling rfind with position 0 can only match at the start, so this is a prefix test. The text
  // after the prefix comes from the system and is left uncompared. The prefix names incoming, the
  // first state directory to fail.
  EXPECT_EQ(blocked.error().Message().rfind("mkdir " + tmpl + "/file/incoming: ", 0), 0u)
      << blocked.error().Message();
  ::umask(old);
}

TEST_F(QueueTest, EnqueueWritesBothFilesReadableAndListed) {
  const message::Meta meta = sampleMeta("1765769125000000000-00000000000000aa");
  const std::string raw = "Subject: hi\r\n\r\nbody\r\n";
  ASSERT_TRUE(repo().Enqueue(meta, raw).has_value());

  // The extra parentheses around the braced list keep the preprocessor from taking its commas as
  // macro argument separators.
  EXPECT_EQ(tree(), (Strings{"incoming/" + meta.QueueID + ".eml",
                             "incoming/" + meta.QueueID + ".meta.json"}));
  EXPECT_EQ(modeOf(dir("incoming") + "/" + meta.QueueID + ".eml"), 0640u);
  EXPECT_EQ(modeOf(dir("incoming") + "/" + meta.QueueID + ".meta.json"), 0640u);
  // The bytes on disk are compared before anything is decoded, so an added newline or a changed
  // layout fails here even if ReadMeta would accept it.
  EXPECT_EQ(*base::ReadFile(dir("incoming") + "/" + meta.QueueID + ".meta.json"),
            message::EncodeMeta(meta));
  EXPECT_EQ(*repo().ListIncomingReady(), Strings{meta.QueueID});
  EXPECT_EQ(*repo().ReadRaw(repo().IncomingPath(), meta.QueueID), raw);
  EXPECT_EQ(*repo().ReadMeta(repo().IncomingPath(), meta.QueueID), meta);

  // With an empty identifier the files would be called just ".eml" and ".meta.json". The refusal
  // has to come before any write, which the unchanged count of two files shows.
  auto missing = repo().Enqueue(sampleMeta(""), raw);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "missing queue id");
  EXPECT_EQ(tree().size(), 2u);
}

// Whatever stage of the metadata write fails, the raw file must not stay:
// a lone raw file is debris, and the client will be told to try again.
TEST_F(QueueTest, EnqueueWhoseMetadataWriteFailsLeavesNothing) {
  struct Case {
    const char* blocker;  // planted as a non-empty directory
    const char* prefix;
  } cases[] = {
      {".meta.json.tmp", "open temp: "},
      {".meta.json", "rename temp: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own identifier, ending in b0 and b1, so what the first case leaves
    // planted cannot influence the second.
    const std::string id = "1765769125000000000-00000000000000b" + std::to_string(n++);
    // A directory under the temp name makes opening it for writing fail, and one under the final
    // name lets the temp file be written but makes the rename fail. Between them the two cases
    // stop the metadata write at an early and at a late step.
    plantDir("incoming/" + id + c.blocker, true);
    auto st = repo().Enqueue(sampleMeta(id), "raw");
    ASSERT_FALSE(st.has_value()) << c.blocker;
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_NE(st.error().Cause(), nullptr) << "the OS error stays attached";
    // The raw file is looked for under its final and its temp name, because a cleanup that knows
    // only one of them would leave the other behind.
    EXPECT_FALSE(exists("incoming/" + id + ".eml")) << c.blocker;
    EXPECT_FALSE(exists("incoming/" + id + ".eml.tmp")) << c.blocker;
  }
  // The planted directories are still there, one of them named like a finished record, and still
  // they must not make a listed message.
  EXPECT_TRUE(repo().ListIncomingReady()->empty());
}

// A record over kMaxMetaBytes would never be read back: the message would
// sit in its directory for ever after a reply that said it was queued.
TEST_F(QueueTest, RecordNoReaderWouldTakeIsNeverWritten) {
  message::Meta meta = sampleMeta("1765769125000000000-00000000000000f0");
  // "<" is written as \u003c: six bytes of record a byte of header.
  meta.ParsedHeaders = {{"Subject", std::string(3 << 20, '<')}};
  // This guards the test's own premise: 3 << 20 is 3,145,728 characters, at six bytes each
  // 18,874,368 bytes of record. If the cap were raised above that or the escaping changed, the
  // refusals below would no longer test the limit.
  ASSERT_GT(message::EncodeMeta(meta).size(), kMaxMetaBytes);
  auto whole = repo().Enqueue(meta, "raw");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Message().rfind("metadata record too large: ", 0), 0u)
      << whole.error().Message();

  // The streamed form of Enqueue must refuse the same record. Here a temp file already exists when
  // the refusal comes, so it has something to clean up, and the empty tree below covers that too.
  auto file = repo().CreateIncomingRaw(meta.QueueID);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Append("raw").has_value());
  EXPECT_FALSE(repo().Enqueue(meta, *file).has_value());
  EXPECT_TRUE(tree().empty()) << "nothing of either attempt stays";

  ASSERT_TRUE(repo().Enqueue(sampleMeta(meta.QueueID), "raw").has_value());
  // An oversized rewrite has to be refused before the existing record is touched. The ReadMeta
  // that follows proves that the old, small record is still there and readable.
  EXPECT_FALSE(repo().WriteMeta(repo().IncomingPath(), meta.QueueID, meta).has_value());
  EXPECT_EQ(*repo().ReadMeta(repo().IncomingPath(), meta.QueueID), sampleMeta(meta.QueueID));
}

// A raw file written as the message arrives: only its temp file exists
// until Enqueue, which lands it like a whole one; every failure, and a
// record naming another identifier, leaves nothing.
TEST_F(QueueTest, StreamedRawFileIsInvisibleUntilEnqueuedAndFailuresLeaveNothing) {
  const message::Meta meta = sampleMeta("1765769125000000000-00000000000000c0");
  auto raw = repo().CreateIncomingRaw(meta.QueueID);
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  ASSERT_TRUE(raw->Append("Subject: hi\r\n\r\n").has_value());
  ASSERT_TRUE(raw->Append("body\r\n").has_value());
  // While data is being appended only the temp name exists, and since that name does not end in
  // ".eml" the listing cannot mistake it for half of a pair.
  EXPECT_EQ(tree(), Strings{"incoming/" + meta.QueueID + ".eml.tmp"});
  EXPECT_TRUE(repo().ListIncomingReady()->empty());
  ASSERT_TRUE(repo().Enqueue(meta, *raw).has_value());
  EXPECT_EQ(tree(), (Strings{"incoming/" + meta.QueueID + ".eml",
                             "incoming/" + meta.QueueID + ".meta.json"}));
  EXPECT_EQ(modeOf(dir("incoming") + "/" + meta.QueueID + ".eml"), 0640u);
  EXPECT_EQ(*repo().ReadRaw(repo().IncomingPath(), meta.QueueID), "Subject: hi\r\n\r\nbody\r\n");
  EXPECT_EQ(*repo().ReadMeta(repo().IncomingPath(), meta.QueueID), meta);
  // Without this removal the message would still be in incoming, and the empty listing expected at
  // the end of the test would fail.
  ASSERT_TRUE(repo().Remove(repo().IncomingPath(), meta.QueueID).has_value());

  const char* blockers[] = {".meta.json.tmp", ".meta.json"};
  int n = 0;
  for (const char* blocker : blockers) {
    const std::string id = "1765769125000000000-00000000000000d" + std::to_string(n++);
    // The blockers occupy only metadata names, so creating and filling the raw file still
    // succeeds. The failure then comes inside Enqueue, when the raw data is already complete on
    // disk.
    plantDir("incoming/" + id + blocker, true);
    auto file = repo().CreateIncomingRaw(id);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Append("raw").has_value());
    ASSERT_FALSE(repo().Enqueue(sampleMeta(id), *file).has_value()) << blocker;
    EXPECT_FALSE(exists("incoming/" + id + ".eml")) << blocker;
    EXPECT_FALSE(exists("incoming/" + id + ".eml.tmp")) << blocker;
  }
  auto other = repo().CreateIncomingRaw("1765769125000000000-00000000000000e0");
  ASSERT_TRUE(other.has_value());
  // The file was opened for the identifier ending in e0 and the record names e1. Landing them
  // would give one message's text another message's record, so the call fails and the temp file
  // goes too.
  EXPECT_FALSE(repo().Enqueue(sampleMeta("1765769125000000000-00000000000000e1"), *other));
  EXPECT_FALSE(exists("incoming/1765769125000000000-00000000000000e0.eml.tmp"));
  EXPECT_TRUE(repo().ListIncomingReady()->empty());
}

TEST_F(QueueTest, ListingsShowOnlyCompletePairsInByteOrder) {
  // Planted out of order; "a-" sorts after "a" although "a-.eml" sorts
  // before "a.eml", so the result must be ordered by identifier, not file.
  for (const char* id : {"c", "a-", "b", "a"}) {
    plant(std::string("active/") + id + ".meta.json");
    plant(std::string("active/") + id + ".eml");
  }
  plant("active/raw-only.eml");
  plant("active/meta-only.meta.json");
  // In each of the next two pairs one half is finished and the other still has its temp name. A
  // temp name must not count as the finished file, whichever half it is.
  plant("active/temp-raw.eml.tmp");
  plant("active/temp-raw.meta.json");
  plant("active/temp-meta.eml");
  plant("active/temp-meta.meta.json.tmp");
  // The name is right but the entry is a directory, so matching names alone is not enough to make
  // a pair.
  plantDir("active/dir-raw.eml");
  plant("active/dir-raw.meta.json");
  plant("active/notes.txt");

  auto ids = repo().ListActiveReady();
  ASSERT_TRUE(ids.has_value());
  // Sorted as file names, "a-.eml" would come first because '-' is 0x2D and '.' is 0x2E. As
  // identifiers, "a" is a prefix of "a-" and so precedes it.
  EXPECT_EQ(*ids, (Strings{"a", "a-", "b", "c"}));
  EXPECT_TRUE(repo().ListIncomingReady()->empty());
}

TEST_F(QueueTest, ListingAMissingDirectoryIsAnError) {
  // rmdir succeeds only on an empty directory, so nothing may be planted in incoming before this.
  // The listing must then report an error, since an empty result would look just like an idle
  // queue.
  ASSERT_EQ(::rmdir(dir("incoming").c_str()), 0);
  auto ids = repo().ListIncomingReady();
  ASSERT_FALSE(ids.has_value());
  EXPECT_TRUE(base::IsNotExist(ids.error()));
}

TEST_F(QueueTest, DeferredListingKeepsDueRecordsAndSkipsBrokenOnes) {
  const base::Time now = *base::ParseRFC3339("2025-12-15T04:00:00Z");
  struct Case {
    std::string id;
    std::string meta;  // file content
    bool due;
  };
  // Three records sit one Duration unit apart around now to pin the boundary: equal to now is due,
  // one unit later is not. This also requires the encoded time to keep that resolution, or the
  // future record would round down to now and be listed.
  message::Meta atNow = sampleMeta("2-at-now");
  atNow.NextAttempt = now;
  message::Meta past = sampleMeta("1-past");
  past.NextAttempt = now.Add(base::Duration(-1));
  message::Meta future = sampleMeta("3-future");
  future.NextAttempt = now.Add(base::Duration(1));
  message::Meta zero = sampleMeta("4-zero");
  // A zero time counts as due, as does a record without the field in the cases below, so a message
  // that was never scheduled is not held back.
  zero.NextAttempt = base::Time{};
  const Case cases[] = {
      {past.QueueID, message::EncodeMeta(past), true},
      {atNow.QueueID, message::EncodeMeta(atNow), true},
      {future.QueueID, message::EncodeMeta(future), false},
      {zero.QueueID, message::EncodeMeta(zero), true},
      {"5-no-next-attempt", R"({"queue_id": "5-no-next-attempt"})", true},
      {"6-invalid-json", "{not json", false},
      {"7-wrong-type", R"({"next_attempt": 5})", false},
  };
  for (const auto& c : cases) {
    plant("deferred/" + c.id + ".eml");
    plant("deferred/" + c.id + ".meta.json", c.meta);
  }
  // A raw file without a record is skipped without failing the listing, just as the two
  // undecodable records are.
  plant("deferred/8-lonely.eml");

  auto ids = repo().ListDeferredReady(now);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  // The wanted list is built in case order. It can be compared with the sorted listing only
  // because the identifiers begin with rising digits, which a new case must continue.
  Strings want;
  for (const auto& c : cases) {
    if (c.due) want.push_back(c.id);
  }
  EXPECT_EQ(*ids, want);
}

TEST_F(QueueTest, MovesCarryThePairThroughItsStates) {
  const std::string id = "1765769125000000000-00000000000000cc";
  message::Meta meta = sampleMeta(id);
  ASSERT_TRUE(repo().Enqueue(meta, "raw").has_value());
  // The bytes are kept before the move, because afterwards there is no file left in incoming to
  // compare with.
  const std::string original = *base::ReadFile(dir("incoming") + "/" + id + ".meta.json");

  ASSERT_TRUE(repo().PromoteIncomingToActive(id).has_value());
  EXPECT_EQ(tree(), (Strings{"active/" + id + ".eml", "active/" + id + ".meta.json"}));
  EXPECT_EQ(*base::ReadFile(dir("active") + "/" + id + ".meta.json"), original)
      << "promotion moves the record unchanged";

  // Promotion takes no record and moves the stored one, while moves to deferred and bounce take
  // the caller's. The changed fields must therefore be found in the target without a separate
  // WriteMeta.
  meta.Attempts = 1;
  meta.LastError = "try later";
  ASSERT_TRUE(repo().MoveActiveToDeferred(id, meta).has_value());
  EXPECT_EQ(tree(), (Strings{"deferred/" + id + ".eml", "deferred/" + id + ".meta.json"}));
  EXPECT_EQ(*repo().ReadMeta(repo().DeferredPath(), id), meta);

  ASSERT_TRUE(repo().MoveDeferredToActive(id).has_value());
  (*meta.Delivery->Actions)[0].Done = true;
  // WriteMeta replaces a record where it lies, without a move. The replacement must again have
  // mode 0640, which is checked below.
  ASSERT_TRUE(repo().WriteMeta(repo().ActivePath(), id, meta).has_value());
  EXPECT_EQ(*repo().ReadMeta(repo().ActivePath(), id), meta);
  EXPECT_EQ(modeOf(dir("active") + "/" + id + ".meta.json"), 0640u);

  meta.LastError = "550 no such user";
  ASSERT_TRUE(repo().MoveActiveToBounce(id, meta).has_value());
  EXPECT_EQ(tree(), (Strings{"bounce/" + id + ".eml", "bounce/" + id + ".meta.json"}));
  EXPECT_EQ(*repo().ReadMeta(dir("bounce"), id), meta);
  EXPECT_EQ(*repo().ReadRaw(dir("bounce"), id), "raw");
}

TEST_F(QueueTest, MoveOfAnIncompletePairFailsAndMovesNothing) {
  plant("incoming/raw-only.eml");
  plant("incoming/meta-only.meta.json");
  // Either half missing, or both, gives the same kind of error with the "stat " prefix. The pair
  // is thus checked before the first rename, so there is nothing to undo.
  for (const char* id : {"raw-only", "meta-only", "absent"}) {
    auto st = repo().PromoteIncomingToActive(id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(base::IsNotExist(st.error())) << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind("stat ", 0), 0u) << st.error().Message();
  }
  // This move also writes a record. If it wrote before checking the pair, a lone record for
  // "absent" would appear, which the tree comparison below would show.
  auto st = repo().MoveActiveToBounce("absent", sampleMeta("absent"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::IsNotExist(st.error()));
  EXPECT_EQ(tree(), (Strings{"incoming/meta-only.meta.json", "incoming/raw-only.eml"}))
      << "nothing moved and no record written";
}

// A batch reports per message: one that cannot move fails alone, and the
// rest arrive whole in the target, from incoming as from deferred.
TEST_F(QueueTest, BatchMovesMoveEveryCompletePairAndFailTheOthersAlone) {
  const std::string a = "1765769125000000000-00000000000000d1";
  const std::string b = "1765769125000000000-00000000000000d2";
  ASSERT_TRUE(repo().Enqueue(sampleMeta(a), "raw a").has_value());
  ASSERT_TRUE(repo().Enqueue(sampleMeta(b), "raw b").has_value());
  plant("incoming/raw-only.eml");
  // Results come back in the order of the identifiers passed in. The incomplete pair stands in the
  // middle so that a batch stopping at its first failure would not reach b.
  auto results = repo().PromoteAllIncomingToActive({a, "raw-only", b});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());
  EXPECT_TRUE(base::IsNotExist(results[1].error())) << results[1].error().Message();
  EXPECT_TRUE(results[2].has_value());
  EXPECT_EQ(*repo().ListActiveReady(), (Strings{a, b}));
  EXPECT_EQ(*repo().ReadRaw(repo().ActivePath(), b), "raw b");
  // The expected list has incoming ahead of active, so tree() follows the order of the states and
  // not the byte order of whole paths.
  EXPECT_EQ(tree(), (Strings{"incoming/raw-only.eml", "active/" + a + ".eml",
                             "active/" + a + ".meta.json", "active/" + b + ".eml",
                             "active/" + b + ".meta.json"}));

  message::Meta later = sampleMeta(b);
  ASSERT_TRUE(repo().MoveActiveToDeferred(b, later).has_value());
  results = repo().MoveAllDeferredToActive({b, "absent"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_EQ(*repo().ListActiveReady(), (Strings{a, b}));
  EXPECT_TRUE(repo().PromoteAllIncomingToActive({}).empty());
}

// A rename that fails half way must put the raw file back, or the message
// would be complete nowhere.
TEST_F(QueueTest, FailedRenameLeavesThePairInItsSource) {
  struct Case {
    const char* blocker;  // non-empty directory in the target
    const char* prefix;
  } cases[] = {
      {".eml", "rename eml: "},
      {".meta.json", "rename meta: "},
  };
  // The raw file is renamed first. The ".eml" case therefore fails with nothing yet moved, and the
  // ".meta.json" case fails with the raw file already in active, which is the one that needs it
  // put back.
  for (const auto& c : cases) {
    // The identifiers themselves end in a file suffix: "blocked.eml" has the raw file
    // "blocked.eml.eml". The listing at the end thus also shows that exactly one suffix is
    // stripped from a name.
    const std::string id = std::string("blocked") + c.blocker;
    plant("deferred/" + id + ".eml", "raw");
    plantMeta("deferred", sampleMeta(id));
    plantDir("active/" + id + c.blocker, true);
    auto st = repo().MoveDeferredToActive(id);
    ASSERT_FALSE(st.has_value()) << c.blocker;
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(*repo().ReadRaw(repo().DeferredPath(), id), "raw");
    EXPECT_TRUE(repo().ReadMeta(repo().DeferredPath(), id).has_value());
    // The blocked name exists in active as the planted directory, so only the other half's name
    // can show whether something was left there.
    const std::string other = std::string(c.blocker) == ".eml" ? ".meta.json" : ".eml";
    EXPECT_FALSE(exists("active/" + id + other)) << "no half of the pair in the target";
  }
  // Both pairs must still count as complete and due in deferred. This relies on sampleMeta giving
  // a NextAttempt that is not later than the present clock.
  EXPECT_EQ(*repo().ListDeferredReady(base::Time::Now()),
            (Strings{"blocked.eml", "blocked.meta.json"}));
}

TEST_F(QueueTest, RemoveIsIdempotentAndReportsRealFailures) {
  ASSERT_TRUE(repo().Enqueue(sampleMeta("gone"), "raw").has_value());
  ASSERT_TRUE(repo().PromoteIncomingToActive("gone").has_value());
  ASSERT_TRUE(repo().Remove(repo().ActivePath(), "gone").has_value());
  // A second Remove and one for an identifier that never existed both succeed: a missing file
  // counts as removed, so a caller may repeat the call.
  ASSERT_TRUE(repo().Remove(repo().ActivePath(), "gone").has_value());
  ASSERT_TRUE(repo().Remove(repo().ActivePath(), "never-there").has_value());
  EXPECT_TRUE(tree().empty());

  // Unremovable raw file: the metadata is still removed, the error lists
  // what failed.
  plantDir("active/stuck.eml", true);
  plantMeta("active", sampleMeta("stuck"));
  auto st = repo().Remove(repo().ActivePath(), "stuck");
  ASSERT_FALSE(st.has_value());
  // The bracketed list has one entry because only the raw file failed. A missing or successfully
  // removed file adds nothing to it.
  EXPECT_EQ(st.error().Message(),
            "remove: [remove " + dir("active") + "/stuck.eml: is a directory]");
  EXPECT_FALSE(exists("active/stuck.meta.json"));
}

// No shared state: concurrent writers of different identifiers never lose
// or mix up each other's messages.
TEST_F(QueueTest, ConcurrentEnqueuesAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock or atomic is needed. The counts are read
  // only after every thread has been joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run. The rest is captured by reference and outlives them, since they are joined within the
    // test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "id-" + std::to_string(t) + "-" + std::to_string(100 + i);
        if (!repo().Enqueue(sampleMeta(id), "raw " + id)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  auto ids = repo().ListIncomingReady();
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& id : *ids) {
    // Each body contains its own identifier, so contents swapped between two messages would show
    // even when the count of 200 is right.
    EXPECT_EQ(*repo().ReadRaw(repo().IncomingPath(), id), "raw " + id);
    EXPECT_EQ(repo().ReadMeta(repo().IncomingPath(), id)->QueueID, id);
  }
}

}  // namespace
}  // namespace postern::queue
