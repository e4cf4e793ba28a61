// The queue manager against a real queue directory and a scripted sender:
// per-action progress that survives a deferral, bounces, records without a plan,
// the concurrency bound and the in-flight set, and what stays put when a
// delivery cannot even begin. Scans are driven directly with chosen times.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "devmode/outbox.h"
#include "fixture.h"
#include "outbound/dev.h"
#include "qmgr/manager.h"

namespace postern::qmgr::testing {
namespace {

using message::DeliveryAction;

// The bytes are compared whole throughout, CRLF line ends included, so a copy or a send that
// rewrote line ends or added a header would fail the test unless trace headers were asked for.
const std::string kRaw = "From: alice@example.org\r\nSubject: hi\r\n\r\nbody\r\n";

// The walk takes the plan in order and stops at a temporary failure: bob's copy is made, carol
// defers, and dave is not reached until the retry. What lets the retry resume in the middle is the
// Done flag written to the deferred record for each finished action.
TEST_F(ManagerTest, TemporaryFailureDefersWithProgressAndTheRetryResumesAfterTheDoneAction) {
  const std::string id = "1765767600000000000-00000000000000aa";
  enqueue(id, std::vector<DeliveryAction>{local("bob@example.com"), forward("carol@far.example"),
                                          relay("dave@other.example")},
          kRaw);
  // One scripted result covers the first attempt. The retry finds the script used up and gets the
  // sender's default success, "250 2.0.0 ok" followed by the recipient.
  sender_->script("carol@far.example", {deliver::Result::Temp("451 4.3.0 try later")});

  const base::Time t0 = at("2025-12-15T03:25:25.5Z");
  scan(t0);

  const std::string box = "data/mailboxes/example.com/bob/" + id + ".eml";
  EXPECT_EQ(base::ReadFile(path(box)).value_or(""), kRaw);
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{id});
  EXPECT_TRUE(idsIn("active").empty());
  message::Meta m = metaIn("deferred", id);
  ASSERT_TRUE(m.Delivery && m.Delivery->Actions);
  // Three states of the walk show here: finished, tried without success, and not yet tried. The
  // last two look alike in the record, so the retry runs both.
  EXPECT_TRUE((*m.Delivery->Actions)[0].Done);
  EXPECT_FALSE((*m.Delivery->Actions)[1].Done);
  EXPECT_FALSE((*m.Delivery->Actions)[2].Done);
  EXPECT_EQ(m.Attempts, 1);
  // The first retry is due 60 seconds after the scan's own time, 03:25:25.5 plus a minute, with
  // the half second kept. It is counted from the time handed to the scan, not from the clock.
  EXPECT_EQ(m.NextAttempt, at("2025-12-15T03:26:25.5Z"));
  EXPECT_EQ(m.LastError, "451 4.3.0 try later");
  EXPECT_EQ(m.LastResponse, "451 4.3.0 try later");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"INFO local_delivery_ok",
                                                    "WARN delivery_temporary_failure"}));
  auto deferred = event("delivery_temporary_failure");
  ASSERT_TRUE(deferred);
  // The comparison is between vectors, so the order of the attributes is checked as well as their
  // names.
  EXPECT_EQ(attrKeys(*deferred),
            (std::vector<std::string>{"queue_id", "attempt", "next", "detail", "rcpt"}));
  EXPECT_EQ(deferred->at("rcpt").as_string(), "carol@far.example");
  EXPECT_EQ(deferred->at("attempt").as_int64(), 1);
  EXPECT_EQ(deferred->at("next").as_string(), "2025-12-15T03:26:25.5Z");

  // Not yet due: a scan leaves it alone and sends nothing.
  scan(at("2025-12-15T03:26:25.499999999Z"));
  // The scan time is one nanosecond short of NextAttempt, and the scan below is exactly at it: the
  // bound is inclusive.
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{id});
  EXPECT_EQ(sender_->calls.size(), 1u);

  // Due: the mailbox copy is not made again (its file was taken away and
  // must stay away), the two remaining actions run, the message is gone.
  ASSERT_TRUE(base::RemoveFile(path(box)).has_value());
  // With the earlier copy removed, a repeated local delivery would show as a file that exists
  // again. Overwriting the old file with equal bytes would have gone unnoticed.
  scan(at("2025-12-15T03:26:25.5Z"));
  EXPECT_FALSE(exists(box));
  // One call from the first scan plus two from the retry. Carol is called twice in all, dave once.
  ASSERT_EQ(sender_->calls.size(), 3u);
  EXPECT_EQ(sender_->calls[1].to, "carol@far.example");
  // The note is the queue id, a colon and the kind of the action, so a forward and a relay of the
  // same message can be told apart.
  EXPECT_EQ(sender_->calls[1].note, id + ":forward");
  EXPECT_EQ(sender_->calls[2].to, "dave@other.example");
  EXPECT_EQ(sender_->calls[2].note, id + ":relay_smtp");
  for (const SentCall& c : sender_->calls) {
    EXPECT_EQ(c.hostname, "mx.example.net");
    EXPECT_EQ(c.mailFrom, "alice@example.org");
    EXPECT_EQ(c.raw, kRaw);
  }
  // The directories are read directly rather than through idsIn, which does not count a raw file
  // without its record. That way a leftover half of the message fails the test too.
  for (const char* state : {"incoming", "active", "deferred", "bounce"}) {
    EXPECT_TRUE(base::ReadDir(path(std::string("queue/") + state))->empty()) << state;
  }
  auto success = event("delivery_success");
  ASSERT_TRUE(success);
  EXPECT_EQ(attrKeys(*success), std::vector<std::string>{"queue_id"});
  auto fwd = event("forward_ok");
  ASSERT_TRUE(fwd);
  EXPECT_EQ(attrKeys(*fwd), (std::vector<std::string>{"queue_id", "to", "detail"}));
  EXPECT_EQ(fwd->at("detail").as_string(), "250 2.0.0 ok carol@far.example");
}

// Every mailbox copy ends as a file of its own holding the queued bytes,
// whether it was written or is the queued file under its mailbox name; with
// trace headers every copy is written, headers on top; a data directory on
// another file system (no link possible) gets written copies.
TEST_F(ManagerTest, EachLocalCopyEndsAsAFileOfItsOwnWithTheQueuedBytes) {
  struct stat shm {};
  struct stat here {};
  // Hard links cannot cross file systems, so differing device numbers are what make the third case
  // meaningful. If either stat call fails, the two are taken as the same and that case is not
  // added.
  const bool otherFS = ::stat("/dev/shm", &shm) == 0 && ::stat(dir_.c_str(), &here) == 0 &&
                       shm.st_dev != here.st_dev;
  // The cleanup sits in a destructor because a failing ASSERT returns from the test early. The
  // made flag keeps it from removing a path that mkdtemp did not create.
  struct ShmDir {
    std::string path = "/dev/shm/postern-test-XXXXXX";
    bool made = false;
    ~ShmDir() {
      std::error_code ec;
      if (made) std::filesystem::remove_all(path, ec);
    }
  } elsewhere;
  // mkdtemp replaces the X characters in the string itself, so path names the real directory from
  // here on. When it fails, made stays false and the case is dropped without failing the test.
  elsewhere.made = otherFS && ::mkdtemp(elsewhere.path.data()) != nullptr;
  struct Case {
    const char* name;
    bool trace;
    std::string data;
  };
  std::vector<Case> cases = {{"plain", false, dir_ + "/data"}, {"trace headers", true, dir_ + "/data"}};
  if (elsewhere.made) cases.push_back({"another file system", false, elsewhere.path + "/data"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is copied, changed and swapped in as a new object, so whoever still holds
    // the old pointer does not see it change. Both fields are set for each case, and nothing
    // carries over from the previous one.
    auto cfg = std::make_shared<config::Config>(*engine_->cfg);
    cfg->TraceHeaders = c.trace;
    cfg->DataPath = c.data;
    engine_->cfg = cfg;
    const std::string id = "176576760000000000" + std::to_string(n++) + "-00000000000000c1";
    enqueue(id, std::vector<DeliveryAction>{local("bob@example.com"), local("carol@example.com")},
            kRaw);
    scan(at("2025-12-15T03:25:25Z"));

    std::vector<ino_t> inodes;
    for (const char* who : {"bob", "carol"}) {
      const std::string box = c.data + "/mailboxes/example.com/" + who + "/" + id + ".eml";
      const std::string body = base::ReadFile(box).value_or("");
      EXPECT_TRUE(body.ends_with(kRaw)) << who;
      // The two sides must agree: with trace headers the copy has to begin with the envelope
      // sender's Return-Path, and without them it must not.
      EXPECT_EQ(body.starts_with("Return-Path: <alice@example.org>\r\n"), c.trace) << who;
      struct stat st {};
      ASSERT_EQ(::stat(box.c_str(), &st), 0);
      // A link count of one means the queue's own name for the file is gone and the other mailbox
      // does not share it. A copy made by linking has to shed its extra name before the scan ends.
      EXPECT_EQ(st.st_nlink, 1u) << who;
      inodes.push_back(st.st_ino);
    }
    // Different inodes mean that a change to bob's file in place cannot alter carol's.
    EXPECT_NE(inodes[0], inodes[1]);
    EXPECT_TRUE(base::ReadDir(path("queue/active"))->empty());
  }
}

// One recipient refused for good costs the others nothing: the walk goes
// on, and the message bounces, with the record of every action, once they
// are over. A temporary failure after the refusal defers only what is
// left, and the refused recipient is never tried again.
TEST_F(ManagerTest, APermanentFailureBouncesTheMessageOnlyAfterTheOtherActionsAreOver) {
  const std::string id = "1765767600000000000-00000000000000bb";
  enqueue(id, std::vector<DeliveryAction>{relay("typo@remote.example"),
                                          forward("carol@far.example"),
                                          relay("dave@other.example"), local("bob@example.com")});
  // Two kinds of failure are placed on purpose: the permanent one first, with work after it, and
  // the temporary one third, with bob's local copy behind it.
  sender_->script("typo@remote.example", {deliver::Result::Perm("550 5.1.1 no such user")});
  sender_->script("dave@other.example", {deliver::Result::Temp("451 4.3.0 later")});

  const base::Time t0 = at("2025-12-15T03:25:25Z");
  scan(t0);
  // The calls are typo (refused), carol (accepted) and dave (deferred). A permanent failure lets
  // the walk go on, while a temporary one ends it, so bob's copy is not made in this scan.
  ASSERT_EQ(sender_->calls.size(), 3u) << "the actions after the refused one must still run";
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{id});
  message::Meta m = metaIn("deferred", id);
  EXPECT_TRUE((*m.Delivery->Actions)[0].Failed);
  EXPECT_EQ((*m.Delivery->Actions)[0].Detail, "550 5.1.1 no such user");
  EXPECT_FALSE((*m.Delivery->Actions)[0].Done);
  EXPECT_TRUE((*m.Delivery->Actions)[1].Done);
  // Neither Done nor Failed marks an action as still open, and these are the ones a later scan
  // picks up.
  EXPECT_FALSE((*m.Delivery->Actions)[2].Done || (*m.Delivery->Actions)[2].Failed);
  // While the message is deferred, LastError holds the text of the temporary failure. The refusal
  // survives in the Detail of its own action, from which the bounce takes it later.
  EXPECT_EQ(m.LastError, "451 4.3.0 later");
  EXPECT_EQ(m.Attempts, 1);
  // The refusal brings no event of its own at this point. It is logged when the message finally
  // bounces.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"INFO forward_ok",
                                                    "WARN delivery_temporary_failure"}));

  // Sixty seconds is the delay after the first attempt, so the message is due at exactly this
  // time.
  scan(t0.Add(std::chrono::seconds(60)));
  ASSERT_EQ(sender_->calls.size(), 4u);
  EXPECT_EQ(sender_->calls[3].to, "dave@other.example") << "the refused one is not retried";
  EXPECT_TRUE(exists("data/mailboxes/example.com/bob/" + id + ".eml"));
  EXPECT_TRUE(idsIn("deferred").empty());
  EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
  EXPECT_TRUE(exists("queue/bounce/" + id + ".eml"));
  m = metaIn("bounce", id);
  EXPECT_TRUE((*m.Delivery->Actions)[0].Failed);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE((*m.Delivery->Actions)[i].Done) << i;
  // The last actions to run succeeded, yet the bounce reports the refusal from the first scan,
  // brought back from the failed action in place of the 451 text.
  EXPECT_EQ(m.LastError, "550 5.1.1 no such user");
  EXPECT_EQ(m.LastResponse, "550 5.1.1 no such user");
  // The first scan counted one attempt when it deferred. The second met no new failure, so the
  // bounce adds nothing to the count.
  EXPECT_EQ(m.Attempts, 1);
  auto ev = event("delivery_permanent_failure");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("level").as_string(), "WARN");
  EXPECT_EQ(attrKeys(*ev), (std::vector<std::string>{"queue_id", "detail"}));
  EXPECT_EQ(ev->at("detail").as_string(), "550 5.1.1 no such user");

  // The bounce directory is final: later scans never touch it.
  scan(at("2025-12-16T03:25:25Z"));
  EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
  EXPECT_EQ(sender_->calls.size(), 4u);
}

// Past its lifetime a message that fails for the time being is bounced,
// not deferred again, so a mistyped domain does not wait for ever.
TEST_F(ManagerTest, AMessageThatOutlivesItsLifetimeBouncesInsteadOfBeingDeferred) {
  struct Case {
    const char* name;
    const char* created;  // "" for a record without a creation time
    std::optional<std::pair<base::Duration, std::string>> lifetime;  // else the default
    const char* endsIn;
    std::string lastError;
  };
  const std::string detail = "[far.example] connect mx.far.example:25: connection refused";
  // All cases are scanned at 2025-12-15T03:25:25Z. The first message is one nanosecond short of
  // 120 hours and is deferred, the second is exactly 120 hours old and bounces, so the limit
  // itself counts as expired. A record without a creation time has no age to measure and must be
  // deferred, not treated as very old.
  const std::vector<Case> cases = {
      {"just younger than five days", "2025-12-10T03:25:25.000000001Z", std::nullopt, "deferred",
       detail},
      {"five days old", "2025-12-10T03:25:25Z", std::nullopt, "bounce",
       "expired after 120h: " + detail},
      {"two hours old, one-hour lifetime", "2025-12-15T01:25:25Z",
       std::pair{base::Duration(std::chrono::hours(1)), std::string("1h")}, "bounce",
       "expired after 1h: " + detail},
      {"no creation time on record", "", std::nullopt, "deferred", detail},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<config::Config>(*engine_->cfg);
    if (c.lifetime) {
      cfg->MaxQueueLifetime = c.lifetime->first;
      // The text is set beside the duration because the error quotes it as written: "expired after
      // 1h", where the default reads "expired after 120h".
      cfg->MaxQueueLifetimeText = c.lifetime->second;
    }
    engine_->cfg = cfg;
    // This has to come before enqueue, which takes the creation time for the new record from this
    // member.
    createdAt_ = *c.created == 0 ? base::Time{} : at(c.created);
    // Starting at 10 gives the counter two digits in each case, which brings the number before the
    // dash to the 19 digits that the other ids have.
    const std::string id = "17657676000000000" + std::to_string(10 + n++) + "-00000000000000ab";
    enqueue(id, std::vector<DeliveryAction>{forward("carol@far.example")});
    sender_->script("carol@far.example", {deliver::Result::Temp(detail)});
    // Emptying the log means that event() below can find nothing but what this case wrote.
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    scan(at("2025-12-15T03:25:25Z"));

    EXPECT_EQ(idsIn(c.endsIn), std::vector<std::string>{id});
    const message::Meta m = metaIn(c.endsIn, id);
    EXPECT_EQ(m.LastError, c.lastError);
    // LastResponse keeps the bare failure text. The "expired after" prefix goes into LastError and
    // the event, so what the delivery reported stays readable by itself.
    EXPECT_EQ(m.LastResponse, detail);
    EXPECT_EQ(m.Attempts, 1);
    if (std::string(c.endsIn) == "bounce") {
      auto ev = event("delivery_permanent_failure");
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->at("detail").as_string(), c.lastError);
    }
    // A message left behind would appear in the next case's listing, which expects exactly one id.
    ASSERT_TRUE(repo_->Remove(path(std::string("queue/") + c.endsIn), id).has_value());
  }
}

// A kind the walk does not know counts as a permanent failure, as no retry would change it.
// Nothing is sent, so there is no new response and the earlier LastResponse has to come through
// the bounce unchanged.
TEST_F(ManagerTest, UnknownActionKindBouncesQuietlyWithItsNameAndKeepsTheLastResponse) {
  const std::string id = "1765767600000000000-00000000000000cc";
  message::Meta queued;
  queued.QueueID = id;
  queued.Envelope.MailFrom = "alice@example.org";
  queued.LastResponse = "421 earlier trouble";
  queued.Delivery = message::DeliveryState{
      std::vector<DeliveryAction>{{"carrier_pigeon", "", "x@y.example", false}}};
  ASSERT_TRUE(repo_->Enqueue(queued, kRaw).has_value());

  scan(at("2025-12-15T03:25:25Z"));

  EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
  message::Meta m = metaIn("bounce", id);
  EXPECT_EQ(m.LastError, "unknown delivery action: carrier_pigeon");
  EXPECT_EQ(m.LastResponse, "421 earlier trouble");
  EXPECT_TRUE(sender_->calls.empty());
  EXPECT_TRUE(eventNames().empty()) << "only a failed move is logged";
}

// A record queued without a plan (by an earlier version, or with an empty
// one) gets a plan when it is first read, written back before anything is
// sent: one relay per recipient. So a domain that took the message never
// gets it again when another one defers.
TEST_F(ManagerTest, ARecordWithoutAPlanIsSentOncePerRecipientAndRetriedOnlyWhereItFailed) {
  int n = 0;
  // A record with no Delivery at all and one whose action list is empty must take the same path.
  for (const bool emptyList : {false, true}) {
    SCOPED_TRACE(emptyList ? "empty action list" : "no plan");
    const std::string id = "17657676000000000" + std::to_string(10 + n++) + "-00000000000000dd";
    message::Meta queued;
    queued.QueueID = id;
    queued.CreatedAt = createdAt_;
    queued.Envelope.MailFrom = "alice@example.org";
    // The first and third entries are one mailbox once case is folded and the angle brackets are
    // removed. Three recipients therefore become a plan of two relays, bob then carol, in order of
    // first appearance.
    queued.Envelope.RcptTo =
        std::vector<std::string>{"Bob@Took.Example", "carol@later.example", "<bob@took.example>"};
    if (emptyList) queued.Delivery = message::DeliveryState{std::vector<DeliveryAction>{}};
    ASSERT_TRUE(repo_->Enqueue(queued, kRaw).has_value());
    // The indexes below count from zero in each round, so calls left from the previous one must
    // go.
    sender_->calls.clear();
    sender_->script("carol@later.example", {deliver::Result::Temp("451 4.3.0 later")});
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);

    const base::Time now = at("2025-12-15T03:25:25Z");
    scan(now);
    ASSERT_EQ(sender_->calls.size(), 2u);
    EXPECT_EQ(sender_->calls[0].to, "bob@took.example");
    EXPECT_EQ(sender_->calls[0].note, "legacy_deliver");
    EXPECT_EQ(sender_->calls[0].raw, kRaw);
    EXPECT_EQ(sender_->calls[1].to, "carol@later.example");
    EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{id});
    const message::Meta m = metaIn("deferred", id);
    ASSERT_TRUE(m.Delivery && m.Delivery->Actions);
    // The stored plan holds the cleaned addresses, and bob's entry is already done. That flag is
    // what keeps the second scan from sending to him again.
    EXPECT_EQ(*m.Delivery->Actions,
              (std::vector<DeliveryAction>{{"relay_smtp", "", "bob@took.example", true},
                                           {"relay_smtp", "", "carol@later.example", false}}));
    EXPECT_EQ(m.Attempts, 1);
    EXPECT_EQ(m.LastError, "451 4.3.0 later");
    // A relay that succeeds logs forward_ok, the same event as a forward.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"INFO forward_ok",
                                                      "WARN delivery_temporary_failure"}));

    scan(now.Add(std::chrono::seconds(60)));
    ASSERT_EQ(sender_->calls.size(), 3u) << "only the recipient that failed is tried again";
    EXPECT_EQ(sender_->calls[2].to, "carol@later.example");
    EXPECT_TRUE(idsIn("deferred").empty());
    EXPECT_TRUE(idsIn("active").empty());
    auto success = event("delivery_success");
    ASSERT_TRUE(success);
    EXPECT_EQ(attrKeys(*success), std::vector<std::string>{"queue_id"});
  }
}

// In development mode a record queued without a plan still leaves the
// trace the whole-envelope delivery left: each outbox copy is noted
// "legacy_deliver" and the delivery ends "dev legacy stored". A planned
// message beside it keeps its own note and a bare delivery_success.
TEST_F(ManagerTest, InDevelopmentModeARecordWithoutAPlanKeepsItsLegacyTrace) {
  config::Config dev;
  dev.DisableRealOutbound = true;
  configure(4, dev);
  engine_->sender = outbound::NewDev(dir_ + "/data", "mx.example.net", log_.get(), &pool_);
  const std::string legacy = "1765767600000000000-00000000000000df";
  const std::string planned = "1765767600000000001-00000000000000df";
  message::Meta queued;
  queued.QueueID = legacy;
  queued.CreatedAt = createdAt_;
  queued.Envelope.MailFrom = "alice@example.org";
  queued.Envelope.RcptTo = std::vector<std::string>{"bob@x.example", "carol@y.example"};
  ASSERT_TRUE(repo_->Enqueue(queued, kRaw).has_value());
  enqueue(planned, std::vector<DeliveryAction>{relay("dave@z.example")}, kRaw);

  scan(at("2025-12-15T03:25:25Z"));
  EXPECT_TRUE(idsIn("active").empty());
  // Notes are collected per recipient in a list, so the order of the files does not matter and a
  // recipient served twice would show two notes.
  std::map<std::string, std::vector<std::string>> notes;  // recipient: notes
  auto files = devmode::ListOutboxFiles(dir_ + "/data");
  ASSERT_TRUE(files.has_value());
  for (const std::string& eml : *files) {
    // Each stored message has a record beside it under the same base name: dropping the four
    // characters of ".eml" turns "x.eml" into "x.meta.json".
    const std::string name = eml.substr(0, eml.size() - 4) + ".meta.json";
    auto text = base::ReadFile(devmode::OutboxDir(dir_ + "/data") + "/" + name);
    ASSERT_TRUE(text.has_value()) << name;
    const auto o = boost::json::parse(*text).as_object();
    notes[std::string(o.at("envelope_to").as_string())].push_back(
        std::string(o.at("note").as_string()));
  }
  using Notes = std::vector<std::string>;
  const std::map<std::string, Notes> want = {{"bob@x.example", Notes{"legacy_deliver"}},
                                             {"carol@y.example", Notes{"legacy_deliver"}},
                                             {"dave@z.example", Notes{planned + ":relay_smtp"}}};
  EXPECT_EQ(notes, want);
  // Keyed by queue id, because the order in which the two messages finish is not part of what is
  // tested.
  std::map<std::string, boost::json::object> success;
  for (const auto& o : logs()) {
    if (o.at("msg").as_string() == "delivery_success") {
      success[std::string(o.at("queue_id").as_string())] = o;
    }
  }
  ASSERT_EQ(success.size(), 2u);
  EXPECT_EQ(attrKeys(success[legacy]), (std::vector<std::string>{"queue_id", "detail"}));
  EXPECT_EQ(success[legacy].at("detail").as_string(), "dev legacy stored");
  EXPECT_EQ(attrKeys(success[planned]), std::vector<std::string>{"queue_id"});
}

// Two kinds of trouble are kept apart. Recipients that can yield no plan will not improve, so the
// message bounces. A plan that cannot be written is a local fault, so the message stays in active,
// unsent, for another scan.
TEST_F(ManagerTest, ARecordWithoutAPlanThatCannotGetOneIsNotSent) {
  struct Case {
    const char* name;
    std::vector<std::string> rcpts;
    bool blockRecord;    // the record cannot be written back
    const char* endsIn;  // state directory
    const char* lastError;
    std::vector<std::string> events;
  };
  // In the second case there are entries, but "nobody" has no domain and the other is blank, so
  // none leads to a relay. It gets a different error from a list that is empty to begin with.
  const std::vector<Case> cases = {
      {"no recipients", {}, false, "bounce", "empty recipient list",
       {"WARN delivery_permanent_failure"}},
      {"no address among them", {"nobody", " "}, false, "bounce", "no routable recipient domains",
       {"WARN delivery_permanent_failure"}},
      {"plan not written", {"bob@took.example"}, true, "active", "", {"ERROR qmgr_write_meta"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "17657676000000000" + std::to_string(10 + n++) + "-00000000000000de";
    message::Meta queued;
    queued.QueueID = id;
    queued.Envelope.MailFrom = "alice@example.org";
    queued.Envelope.RcptTo = c.rcpts;
    ASSERT_TRUE(repo_->Enqueue(queued, kRaw).has_value());
    // Promotion is run by itself first, so that the record is already in active when its rewrite
    // is blocked there.
    ASSERT_TRUE(complete(mgr_->promoteIncoming()).has_value());
    if (c.blockRecord) {
      // The record is replaced by way of a temporary file of this name. A directory in its place
      // makes that write fail whatever user runs the test, which permission bits would not do for
      // root.
      ASSERT_EQ(::mkdir(path("queue/active/" + id + ".meta.json.tmp").c_str(), 0750), 0);
    }
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    scan(at("2025-12-15T03:25:25Z"));

    // In the last case the recipient is a good one, and still nothing goes out: a send before the
    // plan is stored could be repeated after a restart.
    EXPECT_TRUE(sender_->calls.empty());
    EXPECT_EQ(idsIn(c.endsIn), std::vector<std::string>{id});
    EXPECT_EQ(metaIn(c.endsIn, id).LastError, c.lastError);
    EXPECT_EQ(eventNames(), c.events);
    if (c.blockRecord) {
      EXPECT_FALSE(metaIn("active", id).Delivery) << "the record on disk is as it was";
      ASSERT_EQ(::rmdir(path("queue/active/" + id + ".meta.json.tmp").c_str()), 0);
    }
    ASSERT_TRUE(repo_->Remove(path(std::string("queue/") + c.endsIn), id).has_value());
  }
}

// The sender is held inside the first delivery, so the single slot stays taken. The scan has to
// wait for it, and its not being done is the visible sign of the bound.
TEST_F(ManagerTest, WithOneSlotTheScanWaitsAndTheSecondDeliveryStartsAfterTheFirstEnded) {
  configure(1);
  enqueue("1765767600000000000-0000000000000001",
          std::vector<DeliveryAction>{forward("first@far.example")});
  enqueue("1765767600000000000-0000000000000002",
          std::vector<DeliveryAction>{forward("second@far.example")});
  sender_->closeGate();

  startScan(at("2025-12-15T03:25:25Z"));
  // The loop is driven just until the first send has begun. Running it to the end would not work
  // here, as the closed gate keeps that delivery open.
  runUntil([&] { return !sender_->events.empty(); });
  // With a free slot the scan would have started the second delivery at
  // once, without waiting for any file work, and ended.
  EXPECT_FALSE(scanDone_);
  EXPECT_EQ(sender_->events, std::vector<std::string>{"start first@far.example"});

  sender_->openGate();
  // An io_context that has stopped returns from run() at once until it is restarted.
  io_.restart();
  io_.run();
  EXPECT_TRUE(scanDone_);
  // The end of the first delivery must come before the start of the second. Any overlap would put
  // the two starts side by side.
  EXPECT_EQ(sender_->events,
            (std::vector<std::string>{"start first@far.example", "end first@far.example",
                                      "start second@far.example", "end second@far.example"}));
  EXPECT_TRUE(idsIn("active").empty());
}

// With one slot, a slot lost to the exception would keep the second message from being sent at
// all, so its success proves the release. The failed message stays in active and leaves the
// in-flight set, which makes it available to a later scan.
TEST_F(ManagerTest, ASenderThatThrowsCostsOneAttemptButNeitherTheSlotNorTheMessage) {
  configure(1);
  const std::string bad = "1765767600000000000-0000000000000001";
  const std::string good = "1765767600000000000-0000000000000002";
  enqueue(bad, std::vector<DeliveryAction>{forward("first@far.example")});
  enqueue(good, std::vector<DeliveryAction>{forward("second@far.example")});
  sender_->throwFor.insert("first@far.example");

  scan(at("2025-12-15T03:25:25Z"));
  EXPECT_EQ(idsIn("active"), std::vector<std::string>{bad});
  EXPECT_EQ(mgr_->inflightCount(), 0u);
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"ERROR qmgr_delivery_aborted",
                                                    "INFO forward_ok", "INFO delivery_success"}));
  auto aborted = event("qmgr_delivery_aborted");
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->at("queue_id").as_string(), bad);
  // The text of the exception reaches the log, which is what ties an aborted delivery to its
  // cause.
  EXPECT_EQ(aborted->at("err").as_string(), "sender bug for first@far.example");
}

// The message stays in active while it is being sent, so each later scan meets it there again. The
// in-flight set is what tells the scan that a delivery is already under way.
TEST_F(ManagerTest, ADeliveryLongerThanSeveralScansIsNotStartedAgain) {
  const std::string id = "1765767600000000000-00000000000000ee";
  enqueue(id, std::vector<DeliveryAction>{forward("slow@far.example")});
  sender_->closeGate();

  for (const char* now : {"2025-12-15T03:25:25Z", "2025-12-15T03:25:27Z", "2025-12-15T03:25:29Z"}) {
    startScan(at(now));
    // The scan ends although the delivery is still held: with slots to spare it starts deliveries
    // without waiting for them.
    runUntil([&] { return scanDone_ && !sender_->events.empty(); });
  }
  EXPECT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(mgr_->inflightCount(), 1u);

  sender_->openGate();
  io_.restart();
  io_.run();
  EXPECT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(mgr_->inflightCount(), 0u);
  EXPECT_TRUE(idsIn("active").empty());
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"INFO forward_ok", "INFO delivery_success"}));
}

// The first three cases fail before any action starts, so the message stays in active as it was.
// The last one fails within an action, which counts as a temporary failure: it is deferred and
// costs an attempt.
TEST_F(ManagerTest, ADeliveryThatCannotBeginOrFinishAnActionKeepsTheMessageForALaterScan) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> breakIt;
    const char* endsIn;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"unreadable metadata",
       [&](const std::string& id) {
         ASSERT_TRUE(base::WriteFileAtomic(path("queue/active/" + id + ".meta.json"), "{nope")
                         .has_value());
       },
       "active", {"ERROR qmgr_read_meta"}},
      {"no sender", [&](const std::string&) { engine_->sender = nullptr; }, "active", {}},
      {"no configuration", [&](const std::string&) { engine_->cfg = nullptr; }, "active", {}},
      {"mailbox cannot be written",
       [&](const std::string&) {
         // A plain file named "data" stops the mailbox directories from being created beneath it.
         ASSERT_TRUE(base::WriteFileAtomic(path("data"), "a file where a directory belongs")
                         .has_value());
       },
       "deferred", {"ERROR local_delivery_failed", "WARN delivery_temporary_failure"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "17657676000000000" + std::to_string(10 + n++) + "-00000000000000ff";
    enqueue(id, std::vector<DeliveryAction>{local("bob@example.com")});
    // Promote first so the damage can be done in the active directory.
    ASSERT_TRUE(complete(mgr_->promoteIncoming()).has_value());
    // The damage comes after promotion and before the scan, so that it hits delivery and not the
    // move out of incoming.
    c.breakIt(id);
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    scan(at("2025-12-15T03:25:25Z"));

    EXPECT_EQ(idsIn(c.endsIn), std::vector<std::string>{id});
    EXPECT_EQ(eventNames(), c.events);
    if (auto ev = event("local_delivery_failed")) {
      EXPECT_EQ(attrKeys(*ev), (std::vector<std::string>{"queue_id", "mailbox", "err"}));
      EXPECT_EQ(metaIn("deferred", id).Attempts, 1);
    }
    // Repair and clear the way for the next case.
    engine_->sender = sender_;
    // This also replaces the configuration that one of the cases set to null.
    configure(4);
    (void)base::RemoveFile(path("data"));
    ASSERT_TRUE(repo_->Remove(path(std::string("queue/") + c.endsIn), id).has_value());
  }
}

TEST_F(ManagerTest, PromotionMovesEveryNewAndEveryDueMessageAndLogsEachMoveOnce) {
  // More new messages than promotion runs side by side.
  std::vector<std::string> fresh;
  // The ids end in 10 to 18, in rising order, and the deferred ones in 21 and 22. The expected
  // listings can therefore be built by appending, without a sort.
  for (int i = 0; i < 9; ++i) {
    fresh.push_back("1765767600000000000-000000000000001" + std::to_string(i));
    enqueue(fresh.back(), std::vector<DeliveryAction>{local("bob@example.com")});
  }
  const std::string due = "1765767600000000000-0000000000000021";
  const std::string later = "1765767600000000000-0000000000000022";
  // The two times lie on either side of 03:30, the time given to promoteDeferred, so exactly one
  // of the messages is due.
  for (const auto& [id, next] : {std::pair{due, "2025-12-15T03:00:00Z"},
                                 std::pair{later, "2025-12-15T04:00:00Z"}}) {
    message::Meta m = enqueue(id, std::vector<DeliveryAction>{local("bob@example.com")});
    // Deferral is a move out of active, so the message has to pass through there first.
    ASSERT_TRUE(repo_->PromoteIncomingToActive(id).has_value());
    m.NextAttempt = at(next);
    ASSERT_TRUE(repo_->MoveActiveToDeferred(id, m).has_value());
  }
  // A lone raw file in incoming is not a message yet and must not be logged.
  ASSERT_TRUE(base::WriteFileAtomic(path("queue/incoming/17657676-half.eml"), "x").has_value());

  ASSERT_TRUE(complete(mgr_->promoteIncoming()).has_value());
  ASSERT_TRUE(complete(mgr_->promoteDeferred(at("2025-12-15T03:30:00Z"))).has_value());

  std::vector<std::string> wantActive = fresh;
  wantActive.push_back(due);
  EXPECT_EQ(idsIn("active"), wantActive);
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{later});
  EXPECT_TRUE(idsIn("incoming").empty());
  std::vector<std::string> moves;
  // The check covers the whole log: an error about the lone raw file, or any other entry, would
  // fail it.
  for (const auto& o : logs()) {
    EXPECT_EQ(o.at("msg").as_string(), "qmgr_promoted");
    EXPECT_EQ(attrKeys(o), (std::vector<std::string>{"queue_id", "from", "to"}));
    moves.push_back(std::string(o.at("queue_id").as_string()) + " " +
                    std::string(o.at("from").as_string()) + ">" +
                    std::string(o.at("to").as_string()));
  }
  // Promotions run side by side, so the order of their log entries is not fixed. The expected list
  // is already in sorted order.
  std::sort(moves.begin(), moves.end());
  std::vector<std::string> wantMoves;
  for (const auto& id : fresh) wantMoves.push_back(id + " incoming>active");
  wantMoves.push_back(due + " deferred>active");
  EXPECT_EQ(moves, wantMoves);
}

// Run is started as a coroutine and cancelled before its first tick. The message in incoming
// serves as the probe: had a scan run at the start, it would have been promoted.
TEST_F(ManagerTest, RunDoesNotScanAtStartAndEndsWithCancellationWhileWaiting) {
  const std::string id = "1765767600000000000-0000000000000020";
  enqueue(id, std::vector<DeliveryAction>{local("bob@example.com")});
  // Empty means that Run has not returned yet, which is different from having returned an error.
  std::optional<base::Status> result;
  asio::co_spawn(io_, mgr_->Run(ctx_), [&](std::exception_ptr e, base::Status st) {
    ASSERT_FALSE(e);
    result = st;
  });
  // poll() runs what is ready and does not wait for timers. Run's pending wait keeps the context
  // from stopping, so the run() below needs no restart first.
  io_.poll();  // Run is now waiting for its first tick
  EXPECT_FALSE(result);
  ctx_.Cancel();
  io_.run();  // an immediate scan would have finished here and promoted the message
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  // Cancellation comes back as an error in the status, not as an exception, and the handler above
  // checks that none was thrown.
  EXPECT_TRUE(result->error().Is(ErrCancelled));
  EXPECT_EQ(result->error().Message(), "context canceled");
  EXPECT_EQ(idsIn("incoming"), std::vector<std::string>{id}) << "no scan at start";
  EXPECT_EQ(mgr_->ScanInterval(), std::chrono::seconds(2)) << "unset interval means 2 s";
}

}  // namespace
}  // namespace postern::qmgr::testing
