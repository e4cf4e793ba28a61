// Intake into a real queue directory: a complete pair with the plan and the
// headers on success, nothing at all on refusal.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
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

}  // namespace
}  // namespace postern::cleanup
