// The operator's view of and actions on the queue: paged listings with
// exact counts, one message with its headers, retry and delete that touch
// only what is theirs to touch, identifiers that never reach a path
// unchecked, and a log line for every action and refusal.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "queue/actions.h"
#include "queue/inspect.h"
#include "queue_fixture.h"

namespace postern::queue {
namespace {

using testing::QueueTest;
using testing::sampleMeta;
using Strings = std::vector<std::string>;

std::string idN(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "17657691250000000%02d-00000000000000%02x", n, n);
  return buf;
}

const base::Time kNow = *base::ParseRFC3339("2025-12-15T04:00:00Z");
const base::Time kLater = *base::ParseRFC3339("2025-12-15T05:00:00Z");
const base::Time kEarlier = *base::ParseRFC3339("2025-12-15T03:59:59Z");

class OperatorTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    logPath_ = root_ + "/../operator.log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(logFd_, 0);
    log_ = base::NewJSONLogger(logFd_);
  }
  void TearDown() override {
    ::close(logFd_);
    QueueTest::TearDown();
  }

  // A complete message in a state directory, its next attempt at next.
  message::Meta put(const std::string& state, int n, base::Time next = kLater,
                    const std::string& raw = "Subject: hi\r\n\r\nbody\r\n") {
    message::Meta m = sampleMeta(idN(n));
    m.NextAttempt = next;
    m.Attempts = n;
    m.LastError = "451 try later " + std::to_string(n);
    plant(state + "/" + m.QueueID + ".eml", raw);
    plantMeta(state, m);
    return m;
  }

  // Log lines as "msg key=value ..." for the keys that matter here.
  Strings logged() const {
    Strings out;
    const std::string text = *base::ReadFile(logPath_);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const auto v = boost::json::parse(text.substr(start, end - start)).as_object();
      std::string line(v.at("msg").as_string());
      for (const char* key : {"action", "queue_id", "outcome", "state", "made_due", "origin"}) {
        if (const auto* attr = v.if_contains(key)) {
          line += std::string(" ") + key + "=" +
                  (attr->is_string() ? std::string(attr->as_string())
                                     : std::to_string(attr->to_number<int64_t>()));
        }
      }
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  message::Meta metaIn(const std::string& state, const std::string& id) const {
    auto m = repo().ReadMeta(dir(state), id);
    EXPECT_TRUE(m.has_value()) << state << "/" << id;
    return m ? *m : message::Meta{};
  }

  const Actor actor_{"api", "127.0.0.1:4242"};
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<base::Logger> log_;
};

TEST_F(OperatorTest, ListingCountsEveryStateAndPagesAcrossTheOnesAskedFor) {
  put("incoming", 1);
  put("active", 2);
  for (int n : {5, 3, 4}) put("deferred", n);
  put("bounce", 7);
  put("bounce", 6);
  plant("deferred/" + idN(9) + ".eml");  // half a message: never listed
  plant("bounce/" + idN(8) + ".meta.json.tmp");

  const State wanted[] = {State::Deferred, State::Bounce};
  struct Case {
    size_t offset, limit;
    Strings ids;
  };
  for (const Case& c : {Case{0, 100, {idN(3), idN(4), idN(5), idN(6), idN(7)}},
                        Case{2, 2, {idN(5), idN(6)}},  // a page across both states
                        Case{3, 10, {idN(6), idN(7)}},
                        Case{5, 10, {}}, Case{0, 0, {}}}) {
    auto page = List(repo(), wanted, c.offset, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->Counts, (std::array<size_t, 4>{1, 1, 3, 2}));
    EXPECT_EQ(page->Total, 5u);
    Strings ids;
    for (const auto& m : page->Messages) ids.push_back(m.QueueID);
    EXPECT_EQ(ids, c.ids) << "offset " << c.offset << " limit " << c.limit;
  }

  auto all = List(repo(), kAllStates, 0, 100);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->Messages.size(), 7u);
  const Summary& first = all->Messages[0];
  EXPECT_EQ(first.InState, State::Incoming);
  EXPECT_EQ(first.Size, 21);
  EXPECT_EQ(first.Meta.Envelope.MailFrom, "alice@example.org");
  EXPECT_EQ(first.Meta.LastError, "451 try later 1");
  EXPECT_EQ(all->Messages[1].InState, State::Active);
  EXPECT_EQ(all->Messages[6].InState, State::Bounce);
}

TEST_F(OperatorTest, ListingShowsAMessageWhoseRecordDoesNotDecode) {
  put("deferred", 1);
  plant("deferred/" + idN(2) + ".eml", "raw");
  plant("deferred/" + idN(2) + ".meta.json", "{not json");
  const State deferred[] = {State::Deferred};
  auto page = List(repo(), deferred, 0, 10);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->Messages.size(), 2u);
  EXPECT_TRUE(page->Messages[0].MetaError.empty());
  EXPECT_EQ(page->Messages[1].QueueID, idN(2));
  EXPECT_FALSE(page->Messages[1].MetaError.empty());
  EXPECT_EQ(page->Messages[1].Size, 3);
}

TEST_F(OperatorTest, InspectGivesStateRecordAndUnfoldedHeaders) {
  const message::Meta m =
      put("bounce", 1, kLater,
          "Received: from a\r\n\tby b\r\nSubject: =?utf-8?q?x?=\r\nReceived: from c\r\n"
          "\r\nNot: a header\r\n");
  auto detail = Inspect(repo(), m.QueueID);
  ASSERT_TRUE(detail.has_value()) << detail.error().Message();
  EXPECT_EQ(detail->Message.InState, State::Bounce);
  EXPECT_EQ(detail->Message.Meta, m);
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(detail->Headers, (std::vector<Header>{{"Received", "from a by b"},
                                                  {"Subject", "=?utf-8?q?x?="},
                                                  {"Received", "from c"}}));
  EXPECT_FALSE(detail->HeadersTruncated);

  // A header block longer than what is read is cut and says so.
  const std::string huge = "X-Big: " + std::string(kHeaderReadLimit, 'a') + "\r\n\r\nbody";
  put("deferred", 2, kLater, huge);
  auto cut = Inspect(repo(), idN(2));
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_TRUE(cut->HeadersTruncated);
  EXPECT_EQ(cut->Message.Size, static_cast<int64_t>(huge.size()));
}

TEST_F(OperatorTest, IdentifiersOutsideTheIntakeFormNeverReachTheFileSystem) {
  put("deferred", 1);
  for (const std::string& bad : Strings{
           "", "../deferred/" + idN(1), "1765769125000000001", "-00000000000000aa",
        "1765769125000000001-00000000000000AA", "1765769125000000001-00000000000000a",
        "1765769125000000001-00000000000000aa0", "1765769125000000001-0000000000000/aa",
        "x765769125000000001-00000000000000aa", "123456789012345678901-00000000000000aa"}) {
    EXPECT_FALSE(ValidQueueID(bad)) << bad;
    auto detail = Inspect(repo(), bad);
    ASSERT_FALSE(detail.has_value()) << bad;
    EXPECT_TRUE(detail.error().Is(ErrInvalidID)) << detail.error().Message();
    auto retry = Retry(repo(), bad, kNow, *log_, actor_);
    ASSERT_FALSE(retry.has_value());
    EXPECT_TRUE(retry.error().Is(ErrInvalidID));
    auto del = Delete(repo(), bad, kNow, *log_, actor_);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().Is(ErrInvalidID));
  }
  EXPECT_TRUE(ValidQueueID(idN(1)));
  EXPECT_EQ(tree().size(), 2u);
  auto missing = Inspect(repo(), idN(2));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST_F(OperatorTest, RetryMakesOnlyAWaitingDeferredMessageDue) {
  const message::Meta waiting = put("deferred", 1, kLater);
  const message::Meta due = put("deferred", 2, kEarlier);
  put("incoming", 3);
  put("active", 4);
  put("bounce", 5);
  const Strings before = tree();

  auto made = Retry(repo(), waiting.QueueID, kNow, *log_, actor_);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, RetryOutcome::MadeDue);
  message::Meta want = waiting;
  want.NextAttempt = kNow;  // nothing else of the record changes
  EXPECT_EQ(metaIn("deferred", waiting.QueueID), want);
  auto ready = repo().ListDeferredReady(kNow);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, (Strings{waiting.QueueID, due.QueueID}));

  auto again = Retry(repo(), due.QueueID, kNow, *log_, actor_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, RetryOutcome::AlreadyDue);
  EXPECT_EQ(metaIn("deferred", due.QueueID), due);

  struct Refusal {
    int n;
    const base::Error& err;
  };
  for (const Refusal& r : {Refusal{3, ErrNotDeferred}, Refusal{4, ErrNotDeferred},
                           Refusal{5, ErrNotDeferred}, Refusal{6, ErrNotFound}}) {
    auto refused = Retry(repo(), idN(r.n), kNow, *log_, actor_);
    ASSERT_FALSE(refused.has_value()) << r.n;
    EXPECT_TRUE(refused.error().Is(r.err)) << refused.error().Message();
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(logged(), (Strings{
                          "queue_retry queue_id=" + idN(1) + " outcome=made_due origin=api",
                          "queue_retry queue_id=" + idN(2) + " outcome=already_due origin=api",
                          "queue_action_failed action=retry queue_id=" + idN(3) + " origin=api",
                          "queue_action_failed action=retry queue_id=" + idN(4) + " origin=api",
                          "queue_action_failed action=retry queue_id=" + idN(5) + " origin=api",
                          "queue_action_failed action=retry queue_id=" + idN(6) + " origin=api",
                      }));
}

TEST_F(OperatorTest, RetryAllMakesEveryWaitingMessageDueAndPassesOverTheRest) {
  for (int n : {1, 2, 3}) put("deferred", n, kLater);
  const message::Meta due = put("deferred", 4, kEarlier);
  plant("deferred/" + idN(5) + ".eml");
  plant("deferred/" + idN(5) + ".meta.json", "{broken");
  put("bounce", 6, kLater);
  // A record that cannot be rewritten (its temporary name is taken by a
  // directory) fails alone; the others in its batch still become due.
  const message::Meta stuck = put("deferred", 7, kLater);
  plantDir("deferred/" + idN(7) + ".meta.json.tmp");

  auto made = RetryAll(repo(), kNow, *log_, actor_);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, 3u);
  EXPECT_EQ(metaIn("deferred", idN(7)), stuck);
  auto ready = repo().ListDeferredReady(kNow);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, (Strings{idN(1), idN(2), idN(3), idN(4)}));
  EXPECT_EQ(metaIn("deferred", due.QueueID), due);
  EXPECT_EQ(metaIn("bounce", idN(6)).NextAttempt, kLater);
  EXPECT_EQ(*base::ReadFile(dir("deferred") + "/" + idN(5) + ".meta.json"), "{broken");
  EXPECT_EQ(logged(), (Strings{
                          "queue_action_failed action=retry queue_id=" + idN(5) + " origin=api",
                          "queue_action_failed action=retry queue_id=" + idN(7) + " origin=api",
                          "queue_retry_all made_due=3 origin=api",
                      }));
}

TEST_F(OperatorTest, DeleteRemovesWaitingDeferredAndBouncedMailOnly) {
  put("deferred", 1, kLater);
  put("bounce", 2, kEarlier);
  put("deferred", 3, kEarlier);  // due: the queue manager's now
  put("incoming", 4);
  put("active", 5);

  auto first = Delete(repo(), idN(1), kNow, *log_, actor_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, State::Deferred);
  auto second = Delete(repo(), idN(2), kNow, *log_, actor_);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, State::Bounce);
  const Strings after = tree();
  EXPECT_EQ(after, (Strings{"incoming/" + idN(4) + ".eml", "incoming/" + idN(4) + ".meta.json",
                            "active/" + idN(5) + ".eml", "active/" + idN(5) + ".meta.json",
                            "deferred/" + idN(3) + ".eml",
                            "deferred/" + idN(3) + ".meta.json"}));

  struct Refusal {
    int n;
    const base::Error& err;
  };
  for (const Refusal& r : {Refusal{1, ErrNotFound}, Refusal{3, ErrInDelivery},
                           Refusal{4, ErrInDelivery}, Refusal{5, ErrInDelivery}}) {
    auto refused = Delete(repo(), idN(r.n), kNow, *log_, actor_);
    ASSERT_FALSE(refused.has_value()) << r.n;
    EXPECT_TRUE(refused.error().Is(r.err)) << refused.error().Message();
  }
  EXPECT_EQ(tree(), after);
  const Strings log = logged();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "queue_delete queue_id=" + idN(1) + " state=deferred origin=api");
  EXPECT_EQ(log[1], "queue_delete queue_id=" + idN(2) + " state=bounce origin=api");
  EXPECT_EQ(log[2], "queue_action_failed action=delete queue_id=" + idN(1) + " origin=api");
}

// A message the queue manager holds (it may be moving or rewriting it) is
// not read, changed or deleted by any action; once released it is.
TEST_F(OperatorTest, AMessageTheQueueManagerHoldsIsLeftAloneUntilReleased) {
  put("deferred", 1, kLater);
  put("deferred", 2, kLater);
  put("bounce", 3, kLater);
  const Strings before = tree();
  for (int n : {1, 2, 3}) ASSERT_TRUE(repo().Owners().TryClaim(idN(n)));

  auto retry = Retry(repo(), idN(1), kNow, *log_, actor_);
  ASSERT_FALSE(retry.has_value());
  EXPECT_TRUE(retry.error().Is(ErrInDelivery)) << retry.error().Message();
  auto all = RetryAll(repo(), kNow, *log_, actor_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 0u);
  for (int n : {2, 3}) {
    auto deleted = Delete(repo(), idN(n), kNow, *log_, actor_);
    ASSERT_FALSE(deleted.has_value()) << n;
    EXPECT_TRUE(deleted.error().Is(ErrInDelivery)) << deleted.error().Message();
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(repo().Owners().Count(), 3u) << "an action releases only its own claims";

  for (int n : {1, 2, 3}) repo().Owners().Release(idN(n));
  EXPECT_EQ(RetryAll(repo(), kNow, *log_, actor_).value_or(0), 2u);
  EXPECT_TRUE(Delete(repo(), idN(3), kNow, *log_, actor_).has_value());
  EXPECT_EQ(repo().Owners().Count(), 0u);
}

TEST_F(OperatorTest, AnInterruptedDeleteFinishesAtStartUpRepair) {
  // What Delete leaves if the process dies after claiming the raw file:
  // the claimed raw file under its temporary name and the record.
  put("bounce", 1);
  ASSERT_EQ(::rename((dir("bounce") + "/" + idN(1) + ".eml").c_str(),
                     (dir("bounce") + "/" + idN(1) + ".eml.tmp").c_str()),
            0);
  ASSERT_TRUE(repo().Recover(*log_).has_value());
  EXPECT_EQ(tree(), Strings{});
}

}  // namespace
}  // namespace postern::queue
