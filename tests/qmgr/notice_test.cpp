// Delivery notices from the queue manager: one multipart/report per bounce
// to a real sender (permanent failure or expiry), none for the null sender,
// none for a notice itself, none with the key off (and then no new bytes in
// the record); and exactly one whichever step of a bounce a crash stops.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fixture.h"
#include "qmgr/manager.h"

namespace postern::qmgr::testing {
namespace {

using message::DeliveryAction;

const std::string kRaw = "From: alice@remote.example\r\nSubject: hi\r\n\r\nsecret body\r\n";
const std::string kSender = "alice@remote.example";

class NoticeTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto rt = router::Router::New({}, {}, {});
    ASSERT_TRUE(rt.has_value());
    engine_->router = *rt;
    notices(true);
  }
  void notices(bool on) {
    auto cfg = std::make_shared<config::Config>(*engine_->cfg);
    cfg->BounceNotices = on;
    engine_->cfg = cfg;
  }
  // A message from sender whose plan is a forward to carol, then a relay to dave.
  void queue(const std::string& id, const std::string& sender) {
    message::Meta m;
    m.QueueID = id;
    m.CreatedAt = createdAt_;
    m.NextAttempt = createdAt_;
    m.Envelope.MailFrom = sender;
    m.Envelope.RcptTo = std::vector<std::string>{"list@local.example"};
    m.Delivery = message::DeliveryState{
        std::vector<DeliveryAction>{forward("carol@far.example"), relay("dave@far.example")}};
    ASSERT_TRUE(repo_->Enqueue(m, kRaw).has_value());
  }
  std::string rawIn(const std::string& state, const std::string& id) const {
    auto raw = repo_->ReadRaw(path("queue/" + state), id);
    EXPECT_TRUE(raw.has_value());
    return raw.value_or("");
  }
  size_t callsTo(const std::string& to) const {
    return std::count_if(sender_->calls.begin(), sender_->calls.end(),
                         [&](const SentCall& c) { return c.to == to; });
  }
};

TEST_F(NoticeTest, ABounceQueuesOneReportToTheSenderNamingEachFailedRecipient) {
  struct Case {
    const char* name;
    deliver::Result result;
    const char* scanAt;
    std::vector<std::string> want;  // in the notice
    std::vector<std::string> absent{};
  };
  deliver::Result refused = deliver::Result::Perm("[far.example] RCPT failed: 550 5.1.1 nobody");
  refused.Reply = "550 5.1.1 nobody";
  refused.Status = "5.1.1";
  deliver::Result grey = deliver::Result::Temp("[far.example] RCPT failed: 451 4.3.0 later");
  grey.Reply = "451 4.3.0 later";
  grey.Status = "4.3.0";
  const std::vector<Case> cases = {
      // Dave is still sent the message, and so is not in the notice.
      {"refused", refused, "2025-12-15T03:25:25Z",
       {"Reason: [far.example] RCPT failed: 550 5.1.1 nobody\r\n",
        "Final-Recipient: rfc822; carol@far.example\r\nAction: failed\r\nStatus: 5.1.1\r\n"
        "Diagnostic-Code: smtp; 550 5.1.1 nobody\r\n"},
       {"dave@far.example"}},
      {"expired", grey, "2025-12-25T03:25:25Z",
       {"Reason: expired after 120h: [far.example] RCPT failed: 451 4.3.0 later\r\n",
        "Final-Recipient: rfc822; carol@far.example\r\nAction: failed\r\nStatus: 4.3.0\r\n"
        "Diagnostic-Code: smtp; 451 4.3.0 later\r\n",
        "Final-Recipient: rfc822; dave@far.example\r\nAction: failed\r\nStatus: 4.4.7\r\n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "176576760000000000" + std::to_string(n++) + "-00000000000000aa";
    queue(id, kSender);
    sender_->script("carol@far.example", {c.result});
    scan(at(c.scanAt));

    EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
    const message::Meta bounced = metaIn("bounce", id);
    EXPECT_TRUE(bounced.NoticeQueued);
    const std::vector<std::string> incoming = idsIn("incoming");
    ASSERT_EQ(incoming, std::vector<std::string>{bounced.NoticeID});
    const message::Meta notice = metaIn("incoming", bounced.NoticeID);
    EXPECT_EQ(notice.Envelope.MailFrom, "");
    EXPECT_EQ(notice.Envelope.RcptTo, std::vector<std::string>{kSender});
    ASSERT_TRUE(notice.Delivery && notice.Delivery->Actions);
    EXPECT_EQ((*notice.Delivery->Actions)[0].Kind, "relay_smtp");  // relayed home, whatever
    const std::string raw = rawIn("incoming", bounced.NoticeID);
    EXPECT_NE(raw.find("From: MAILER-DAEMON@mx.example.net\r\n"), std::string::npos);
    EXPECT_NE(raw.find("report-type=delivery-status"), std::string::npos);
    EXPECT_NE(raw.find("Content-Type: text/rfc822-headers\r\n\r\n" + kRaw.substr(0, 41) + "\r\n--"),
              std::string::npos)
        << raw;
    EXPECT_EQ(raw.find("secret body"), std::string::npos);
    for (const auto& want : c.want) EXPECT_NE(raw.find(want), std::string::npos) << want << raw;
    for (const auto& gone : c.absent) EXPECT_EQ(raw.find(gone), std::string::npos) << gone << raw;
    auto ev = event("bounce_notice_queued");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("notice_id").as_string(), bounced.NoticeID);

    // The notice travels like any message; when it bounces in turn (its
    // sender is the null path) nothing more is sent.
    sender_->script(kSender, {deliver::Result::Perm("550 no thanks")});
    scan(at(c.scanAt));
    EXPECT_EQ(callsTo(kSender), 1u);
    EXPECT_TRUE(idsIn("incoming").empty());
    EXPECT_EQ(idsIn("bounce").size(), 2u);
    for (const auto& each : idsIn("bounce")) {
      ASSERT_TRUE(repo_->Remove(path("queue/bounce"), each));
    }
    sender_->calls.clear();
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
  }
}

// A record queued without a plan: the domain that took the message is not
// sent it again, and when the message expires its notice gives each
// recipient the status its own delivery gave, not the message's last text.
TEST_F(NoticeTest, ARecordWithoutAPlanReportsEachRecipientWithItsOwnStatus) {
  const std::string id = "1765767600000000000-00000000000000ee";
  message::Meta m;
  m.QueueID = id;
  m.CreatedAt = createdAt_;
  m.Envelope.MailFrom = kSender;
  m.Envelope.RcptTo = std::vector<std::string>{"bob@took.example", "carol@later.example",
                                               "dave@untried.example"};
  ASSERT_TRUE(repo_->Enqueue(m, kRaw).has_value());
  deliver::Result full = deliver::Result::Temp("[later.example] RCPT failed: 452 4.2.2 full");
  full.Reply = "452 4.2.2 full";
  full.Status = "4.2.2";
  sender_->script("carol@later.example", {full, full});

  scan(at("2025-12-15T03:25:25Z"));
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{id});
  scan(at("2025-12-25T03:25:25Z"));  // past the lifetime

  EXPECT_EQ(callsTo("bob@took.example"), 1u) << "the domain that took it gets it once";
  EXPECT_EQ(callsTo("carol@later.example"), 2u);
  EXPECT_EQ(callsTo("dave@untried.example"), 0u);
  EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
  const message::Meta bounced = metaIn("bounce", id);
  ASSERT_EQ(idsIn("incoming"), std::vector<std::string>{bounced.NoticeID});
  const std::string raw = rawIn("incoming", bounced.NoticeID);
  EXPECT_EQ(raw.find("bob@took.example"), std::string::npos) << raw;
  for (const std::string want :
       {"Final-Recipient: rfc822; carol@later.example\r\nAction: failed\r\nStatus: 4.2.2\r\n"
        "Diagnostic-Code: smtp; 452 4.2.2 full\r\n",
        "Final-Recipient: rfc822; dave@untried.example\r\nAction: failed\r\nStatus: 4.4.7\r\n"}) {
    EXPECT_NE(raw.find(want), std::string::npos) << want << raw;
  }
}

TEST_F(NoticeTest, NoneForTheNullSenderNorWithTheKeyOffWhichLeavesTheRecordAsBefore) {
  struct Case {
    const char* name;
    std::string sender;
    bool on;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"null sender", "", true}, {"key off", kSender, false}}) {
    SCOPED_TRACE(c.name);
    notices(c.on);
    const std::string id = "176576760000000000" + std::to_string(n++) + "-00000000000000bb";
    queue(id, c.sender);
    deliver::Result refused = deliver::Result::Perm("RCPT failed: 550 5.1.1 nobody");
    refused.Reply = "550 5.1.1 nobody";
    refused.Status = "5.1.1";
    sender_->script("carol@far.example", {refused});
    scan(at("2025-12-15T03:25:25Z"));
    EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
    EXPECT_TRUE(idsIn("incoming").empty());
    auto file = base::ReadFile(path("queue/bounce/" + id + ".meta.json"));
    ASSERT_TRUE(file.has_value());
    for (const char* key : {"notice_id", "notice_queued", "\"status\"", "diagnostic"}) {
      EXPECT_EQ(file->find(key), std::string::npos) << key;
    }
    EXPECT_FALSE(event("bounce_notice_queued"));
    ASSERT_TRUE(repo_->Remove(path("queue/bounce"), id));
  }
}

// Copies leave with the record's signing domain; a notice, which this
// server writes itself, is signed with the keys of the host name's domain.
TEST_F(NoticeTest, TheSigningDomainTravelsWithTheCopiesAndNoticesGetTheHostsDomain) {
  const std::string keyFile = dir_ + "/k.key";
  ASSERT_TRUE(base::WriteFileAtomic(keyFile, "").has_value());
  auto root = config::ParseYAML(
      "server:\n  hostname: mx.example.net\n  bounce_notices: true\ndomains:\n"
      "  - name: example.net\n    local_delivery: true\n    dkim:\n      selector: s1\n"
      "      key_file: " + keyFile + "\n");
  ASSERT_TRUE(root) << root.error().Message();
  auto cfg = config::CompileTest(*root);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  configure(4, *cfg);

  const std::string id = "1765767600000000000-00000000000000cc";
  message::Meta m;
  m.QueueID = id;
  m.CreatedAt = createdAt_;
  m.NextAttempt = createdAt_;
  m.Envelope.MailFrom = kSender;
  m.Envelope.RcptTo = std::vector<std::string>{"list@local.example"};
  m.Delivery = message::DeliveryState{std::vector<DeliveryAction>{forward("carol@far.example")}};
  m.DKIMDomain = "example.org";
  ASSERT_TRUE(repo_->Enqueue(m, kRaw).has_value());
  deliver::Result refused = deliver::Result::Perm("RCPT failed: 550 5.1.1 nobody");
  refused.Reply = "550 5.1.1 nobody";
  sender_->script("carol@far.example", {refused});
  scan(at("2025-12-15T03:25:25Z"));
  ASSERT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(sender_->calls[0].dkimDomain, "example.org");

  const message::Meta bounced = metaIn("bounce", id);
  ASSERT_TRUE(bounced.NoticeQueued);
  EXPECT_EQ(metaIn("incoming", bounced.NoticeID).DKIMDomain, "example.net");
  scan(at("2025-12-15T03:25:25Z"));
  ASSERT_EQ(callsTo(kSender), 1u);
  EXPECT_EQ(sender_->calls.back().dkimDomain, "example.net");
}

// A bounce is: notice identifier recorded in active, move, notice queued,
// record marked. Each case is what a crash after one of those steps leaves;
// a new manager (a restart) must end with the message in bounce, marked,
// and the sender getting exactly one notice.
TEST_F(NoticeTest, ABounceInterruptedAfterAnyStepEndsInExactlyOneNotice) {
  enum class Stop { AfterRecord, AfterMove, AfterQueue };
  const std::string noticeID = "1765767600000000099-0000000000000099";
  for (const Stop stop : {Stop::AfterRecord, Stop::AfterMove, Stop::AfterQueue}) {
    SCOPED_TRACE(static_cast<int>(stop));
    const std::string id = "1765767600000000000-00000000000000c" + std::to_string(int(stop));
    queue(id, kSender);
    message::Meta m = metaIn("incoming", id);
    ASSERT_TRUE(repo_->PromoteIncomingToActive(id).has_value());
    m.LastError = m.LastResponse = "RCPT failed: 550 5.1.1 nobody";
    (*m.Delivery->Actions)[0].Status = "5.1.1";
    (*m.Delivery->Actions)[0].Diagnostic = "550 5.1.1 nobody";
    m.NoticeID = noticeID;
    ASSERT_TRUE(repo_->WriteMeta(path("queue/active"), id, m).has_value());
    if (stop != Stop::AfterRecord) {
      ASSERT_TRUE(repo_->MoveActiveToBounce(id, m).has_value());
    }
    const std::string planted = "Subject: the notice queued before the crash\r\n\r\n";
    if (stop == Stop::AfterQueue) {
      message::Meta notice;
      notice.QueueID = noticeID;
      notice.Envelope.RcptTo = std::vector<std::string>{kSender};
      notice.Delivery =
          message::DeliveryState{std::vector<DeliveryAction>{relay(kSender)}};
      ASSERT_TRUE(repo_->Enqueue(notice, planted).has_value());
    }

    configure(4);  // the restart
    notices(true);
    scan(at("2025-12-15T03:25:25Z"));  // finishes the bounce, queues what is owed
    scan(at("2025-12-15T03:25:27Z"));  // delivers the notice

    EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{id});
    EXPECT_TRUE(metaIn("bounce", id).NoticeQueued);
    EXPECT_EQ(callsTo("carol@far.example"), 0u) << "a decided bounce is not delivered again";
    ASSERT_EQ(callsTo(kSender), 1u);
    const auto& sent = sender_->calls.back();
    EXPECT_EQ(sent.mailFrom, "");
    if (stop == Stop::AfterQueue) {
      EXPECT_EQ(sent.raw, planted);
    } else {
      EXPECT_NE(sent.raw.find("Status: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1 nobody"),
                std::string::npos);
    }
    ASSERT_TRUE(repo_->Remove(path("queue/bounce"), id));
    sender_->calls.clear();
  }
}

}  // namespace
}  // namespace postern::qmgr::testing
