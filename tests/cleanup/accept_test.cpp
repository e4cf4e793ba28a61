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

}  // namespace
}  // namespace postern::cleanup
