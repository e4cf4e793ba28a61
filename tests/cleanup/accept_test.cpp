// Intake into a real queue directory: a complete pair with the plan and the
// headers on success, nothing at all on refusal.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "cleanup/accept.h"
#include "config/config.h"
#include "message/headeredit.h"
#include "message/meta.h"
#include "queue/repository.h"
#include "router/router.h"
#include "support/tempdir.h"

namespace postern::cleanup {
namespace {

namespace fs = std::filesystem;

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = queue::NewRepository(dir_ + "/queue");
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    q_.emplace(std::move(*q));
    config::MailboxYAML mb;
    mb.Address = "user@example.org";
    mb.LocalInbox = true;
    config::AliasYAML loop;
    loop.Address = "loop@example.org";
    loop.Destinations = {"loop@example.org"};
    auto rt = router::Router::New({{"example.org", true}}, {mb}, {loop});
    ASSERT_TRUE(rt.has_value()) << rt.error().Message();
    rt_ = *rt;
    cfg_.Hostname = "mx.example";
  }

  std::vector<std::string> incomingFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(q_->IncomingPath())) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  postern::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::optional<queue::Repository> q_;
  std::shared_ptr<const router::Router> rt_;
  config::Config cfg_;
};

TEST_F(AcceptTest, WritesACompletePairWithPlanAndHeaders) {
  const std::string raw =
      "From: Sender <s@x.example>\r\nTo: user@example.org\r\nSubject: hello\r\n\r\nbody\r\n";
  message::Envelope env{"s@x.example", std::vector<std::string>{"User@Example.org"}};
  auto id = Accept(*q_, *rt_, cfg_, env, raw);
  ASSERT_TRUE(id.has_value()) << id.error().Message();

  auto ready = q_->ListIncomingReady();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, std::vector<std::string>{*id});
  auto stored = q_->ReadRaw(q_->IncomingPath(), *id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, raw);

  auto meta = q_->ReadMeta(q_->IncomingPath(), *id);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(meta->QueueID, *id);
  EXPECT_EQ(meta->Envelope, env);
  EXPECT_EQ(meta->Attempts, 0);
  EXPECT_EQ(meta->CreatedAt, meta->NextAttempt);
  EXPECT_FALSE(meta->CreatedAt.IsZero());
  const std::map<std::string, std::string> headers = {
      {"Date", ""}, {"From", "Sender <s@x.example>"}, {"Subject", "hello"},
      {"To", "user@example.org"}};
  EXPECT_EQ(meta->ParsedHeaders, headers);
  ASSERT_TRUE(meta->Delivery.has_value());
  ASSERT_TRUE(meta->Delivery->Actions.has_value());
  ASSERT_EQ(meta->Delivery->Actions->size(), 1u);
  EXPECT_EQ((*meta->Delivery->Actions)[0].Kind, message::kActionLocalInbox);
  EXPECT_EQ((*meta->Delivery->Actions)[0].Mailbox, "user@example.org");
}

TEST_F(AcceptTest, RefusalsLeaveNothingInTheQueue) {
  struct Case {
    const char* name;
    message::Envelope env;
    const char* err;
  } cases[] = {
      {"no recipients", {"s@x", std::vector<std::string>{}},
       "no delivery actions for message (misconfigured router or empty RCPT)"},
      {"null recipient list", {"s@x", std::nullopt},
       "no delivery actions for message (misconfigured router or empty RCPT)"},
      {"alias cycle", {"s@x", std::vector<std::string>{"loop@example.org"}},
       "alias expansion cycle at \"loop@example.org\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Accept(*q_, *rt_, cfg_, c.env, "Subject: x\r\n\r\n");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), c.err);
    EXPECT_TRUE(incomingFiles().empty());
  }
}

TEST_F(AcceptTest, EnqueueFailureIsReturnedAndLeavesNoPair) {
  // Incoming replaced by a file: the first write fails.
  fs::remove_all(q_->IncomingPath());
  ASSERT_TRUE(base::WriteFileAtomic(q_->IncomingPath(), "not a directory").has_value());
  message::Envelope env{"s@x", std::vector<std::string>{"user@example.org"}};
  auto id = Accept(*q_, *rt_, cfg_, env, "x\r\n");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message().rfind("open temp: ", 0), 0u) << id.error().Message();
}

// Who vouches for a message is decided at intake: the author's domain is
// recorded for signing only when it has a key and the client is one we
// vouch for; a header block that cannot be read is logged once and the
// message stays unsigned; without keys nothing of the kind is written.
TEST_F(AcceptTest, VouchedAuthorsWithAKeyAreRecordedForSigning) {
  const std::string keyFile = tmp_.Write("k.key", "");
  auto root = config::ParseYAML(
      "server:\n  hostname: mx.example.org\ndomains:\n  - name: example.org\n"
      "    local_delivery: true\n    dkim:\n      selector: s1\n      key_file: " +
      keyFile + "\n  - name: other.example\n    local_delivery: true\n");
  ASSERT_TRUE(root) << root.error().Message();
  auto keyed = config::CompileTest(*root);
  ASSERT_TRUE(keyed) << keyed.error().Message();
  const std::string logFile = dir_ + "/log.json";
  const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto log = base::NewJSONLogger(fd);

  struct Case {
    const char* name;
    bool keys, vouched;
    std::string from;
    std::string want;  // dkim_domain
    bool logged;
  } cases[] = {
      {"vouched, keyed author", true, true, "From: A <a@Example.ORG>", "example.org", false},
      {"not vouched", true, false, "From: a@example.org", "", false},
      {"author without a key", true, true, "From: a@other.example", "", false},
      {"two authors", true, true, "From: a@example.org, b@example.org", "", true},
      {"no From", true, true, "Sender: a@example.org", "", true},
      {"no keys at all", false, true, "From: a@example.org, b@example.org", "", false},
      // Read back from the queue file past its first 64 KiB.
      {"header block longer than a read", true, true,
       "X-Pad: " + std::string(70000, 'p') + "\r\nFrom: a@example.org", "example.org", false},
      {"a second From after a long field", true, true,
       "From: a@example.org\r\nX-Pad: " + std::string(70000, 'p') + "\r\nFrom: b@example.org",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptOptions opts;
    opts.Vouched = c.vouched;
    opts.Log = log.get();
    const std::string raw = c.from + "\r\nTo: user@example.org\r\n\r\nbody\r\n";
    message::Envelope env{"a@example.org", std::vector<std::string>{"user@example.org"}};
    auto id = Accept(*q_, *rt_, c.keys ? *keyed : cfg_, env, raw, opts);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    auto meta = q_->ReadMeta(q_->IncomingPath(), *id);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->DKIMDomain, c.want);
    auto stored = q_->ReadRaw(q_->IncomingPath(), *id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, raw);  // the message itself is never touched at intake
    auto lines = base::ReadFile(logFile);
    ASSERT_TRUE(lines.has_value());
    const bool logged = lines->find("\"dkim_unsigned\",\"queue_id\":\"" + *id) != std::string::npos;
    EXPECT_EQ(logged, c.logged) << *lines;
  }
  ::close(fd);
}

// The message as the session hands it over: piece by piece, then the
// tail. The file is invisible until Commit, the trace line is its first
// piece, and the record is what the whole message would have given.
TEST_F(AcceptTest, StreamedMessageIsStoredAndRecordedAsAWholeOneWouldBe) {
  const std::string head = "To: user@example.org\r\nSubject: piece\r\n\tby piece\r\n\r\n";
  const std::string body(70000, 'b');
  const std::string raw = head + body + "\r\n";
  message::Envelope env{"s@x.example", std::vector<std::string>{"user@example.org"}};
  AcceptOptions opts;
  opts.Trace = Trace{"c.example", "192.0.2.1", "ESMTP"};
  Intake intake(*q_, *rt_, cfg_, env, opts);
  EXPECT_EQ(intake.QueueID(), "");  // nothing made or written before the first piece
  EXPECT_TRUE(incomingFiles().empty());
  // Cut inside the header block, so the headers are picked across pieces.
  intake.Write(raw.substr(0, 30));
  intake.Write(raw.substr(30, 40000));
  ASSERT_TRUE(intake.Finish(raw.substr(40030)).has_value());
  const std::string id = intake.QueueID();
  EXPECT_EQ(incomingFiles(), std::vector<std::string>{id + ".eml.tmp"});
  EXPECT_EQ(intake.RawPath(), q_->IncomingPath() + "/" + id + ".eml.tmp");
  EXPECT_TRUE(q_->ListIncomingReady()->empty());
  auto queued = intake.Commit();
  ASSERT_TRUE(queued.has_value()) << queued.error().Message();
  EXPECT_EQ(*queued, id);

  auto stored = q_->ReadRaw(q_->IncomingPath(), id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind("Received: from c.example ([192.0.2.1])\r\n\tby mx.example with ESMTP id " +
                              id + "\r\n\tfor <user@example.org>; ",
                          0),
            0u);
  EXPECT_TRUE(stored->ends_with(raw));
  EXPECT_EQ(stored->size() - raw.size(), stored->find("To: user@example.org"));
  auto meta = q_->ReadMeta(q_->IncomingPath(), id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ParsedHeaders.at("Subject"), "piece by piece");
  EXPECT_EQ(meta->ParsedHeaders.at("To"), "user@example.org");
  EXPECT_EQ(meta->CreatedAt, meta->NextAttempt);
}

// A filter's edit between Finish and Commit: its fields go on top of the
// trace line, the fields it names leave, the record's headers follow the
// new Subject, and only the message's own pair is left in incoming.
TEST_F(AcceptTest, EditedMessageIsQueuedWithTheNewHeaderBlock) {
  const std::string raw =
      "Subject: hello\r\nX-Spam: No\r\nTo: user@example.org\r\n\r\nSubject: body\r\n";
  message::Envelope env{"s@x.example", std::vector<std::string>{"user@example.org"}};
  AcceptOptions opts;
  opts.Trace = Trace{"c.example", "192.0.2.1", "ESMTP"};
  Intake intake(*q_, *rt_, cfg_, env, opts);
  ASSERT_TRUE(intake.Finish(raw).has_value());
  const std::string id = intake.QueueID();
  const message::HeaderEdit edit{"X-Spam: Yes\r\nSubject: [SPAM] hello\r\n",
                                 {{"subject", 0}, {"X-Spam", 0}}};
  ASSERT_TRUE(intake.Edit(edit).has_value());
  EXPECT_EQ(incomingFiles(), std::vector<std::string>{id + ".eml.tmp"});
  auto queued = intake.Commit();
  ASSERT_TRUE(queued.has_value()) << queued.error().Message();
  EXPECT_EQ(incomingFiles().size(), 2u);

  auto stored = q_->ReadRaw(q_->IncomingPath(), id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("X-Spam: Yes\r\nSubject: [SPAM] hello\r\nReceived: from "))
      << *stored;
  EXPECT_TRUE(stored->ends_with("\r\nTo: user@example.org\r\n\r\nSubject: body\r\n"))
      << *stored;
  EXPECT_EQ(stored->find("X-Spam: No"), std::string::npos);
  auto meta = q_->ReadMeta(q_->IncomingPath(), id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ParsedHeaders.at("Subject"), "[SPAM] hello");
  EXPECT_EQ(meta->ParsedHeaders.at("To"), "user@example.org");
}

// A huge header value is recorded by its first bytes, however the message
// arrives: the record is an index, and the message keeps it whole.
TEST_F(AcceptTest, HugeHeaderIsRecordedByItsPrefix) {
  const std::string subject(100000, 's');
  const std::string raw = "Subject: " + subject + "\r\nFrom: f\r\n\r\nbody\r\n";
  message::Envelope env{"s@x", std::vector<std::string>{"user@example.org"}};
  AcceptOptions opts;
  opts.Trace = Trace{"c", "127.0.0.1", "SMTP"};
  Intake intake(*q_, *rt_, cfg_, env, opts);
  for (std::size_t at = 0; at < raw.size(); at += 32768) intake.Write(raw.substr(at, 32768));
  ASSERT_TRUE(intake.Finish("").has_value());
  auto id = intake.Commit();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto meta = q_->ReadMeta(q_->IncomingPath(), *id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ParsedHeaders.at("Subject"), subject.substr(0, message::kMaxRecordedValue));
  EXPECT_EQ(meta->ParsedHeaders.at("From"), "f");
  auto stored = q_->ReadRaw(q_->IncomingPath(), *id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find(raw), std::string::npos);
}

// Whatever ends a message short of the queue, its file goes with it.
TEST_F(AcceptTest, AbandonedFailedOrDroppedIntakeLeavesNoFile) {
  message::Envelope env{"s@x", std::vector<std::string>{"user@example.org"}};
  {
    Intake abandoned(*q_, *rt_, cfg_, env, {});
    abandoned.Write(std::string(40000, 'a'));
    EXPECT_EQ(incomingFiles().size(), 1u);
    abandoned.Abandon();
    EXPECT_TRUE(incomingFiles().empty());
  }
  {
    Intake dropped(*q_, *rt_, cfg_, env, {});
    dropped.Write("x\r\n");
    EXPECT_EQ(incomingFiles().size(), 1u);
  }
  EXPECT_TRUE(incomingFiles().empty());
  {
    message::Envelope loop{"s@x", std::vector<std::string>{"loop@example.org"}};
    Intake refused(*q_, *rt_, cfg_, loop, {});
    refused.Write(std::string(40000, 'a'));
    ASSERT_TRUE(refused.Finish("\r\n").has_value());
    EXPECT_FALSE(refused.Commit().has_value());
    EXPECT_TRUE(incomingFiles().empty());
  }
  // A write that fails drops the rest; Finish reports the first failure.
  fs::remove_all(q_->IncomingPath());
  Intake failing(*q_, *rt_, cfg_, env, {});
  failing.Write("x\r\n");
  auto st = failing.Finish("y\r\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("open temp: ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(failing.Commit().has_value());
}

}  // namespace
}  // namespace postern::cleanup
