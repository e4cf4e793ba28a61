// The queue manager and records it cannot trust: a corrupt record (a raw
// file or metadata far too large among them) is logged once per version of
// its files whatever the number of scans, is never delivered, moved or
// deleted; a
// directory named like a queue file is logged once and passed over; a retry count at the integer maximum stays
// there; a mailbox reached through a planted link is deferred like any
// other store failure and never written through.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fixture.h"
#include "qmgr/manager.h"

namespace postern::qmgr::testing {
namespace {

using message::DeliveryAction;

class UntrustedTest : public ManagerTest {
 protected:
  size_t count(const std::string& msg, const std::string& id) const {
    size_t n = 0;
    for (const auto& o : logs()) {
      if (o.at("msg").as_string() == msg && o.at("queue_id").as_string() == id) ++n;
    }
    return n;
  }
  void write(const std::string& rel, const std::string& text) const {
    ASSERT_TRUE(base::WriteFileAtomic(path(rel), text).has_value()) << rel;
  }
  // A valid record of id whose plan stores into bob@example.com.
  static std::string record(const std::string& id) {
    message::Meta m;
    m.QueueID = id;
    m.Envelope.MailFrom = "alice@example.org";
    m.Delivery = message::DeliveryState{std::vector<DeliveryAction>{local("bob@example.com")}};
    return message::EncodeMeta(m);
  }
};

TEST_F(UntrustedTest, CorruptActiveRecordIsLoggedOncePerVersionAndKeptUntilMended) {
  struct Case {
    std::string id;
    std::string event;
    std::function<void(const std::string& id)> plant;
  };
  const std::vector<Case> cases = {
      {"1-json", "qmgr_read_meta",
       [&](const std::string& id) {
         write("queue/active/" + id + ".eml", "raw");
         write("queue/active/" + id + ".meta.json", "{broken");
       }},
      {"2-foreign-id", "qmgr_read_meta",
       [&](const std::string& id) {
         write("queue/active/" + id + ".eml", "raw");
         write("queue/active/" + id + ".meta.json", record("1-json"));
       }},
      {"3-linked-raw", "qmgr_read_eml",
       [&](const std::string& id) {
         ASSERT_EQ(::symlink("/etc/passwd", path("queue/active/" + id + ".eml").c_str()), 0);
         write("queue/active/" + id + ".meta.json", record(id));
       }},
      // Far above what delivery reads (twice max_message_size and a little):
      // refused from its size, not read into memory.
      {"4-huge-raw", "qmgr_read_eml",
       [&](const std::string& id) {
         const std::string raw = path("queue/active/" + id + ".eml");
         const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT, 0640);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
         ::close(fd);
         write("queue/active/" + id + ".meta.json", record(id));
       }},
      // Metadata over the reader's bound is refused from its size too.
      {"5-huge-meta", "qmgr_read_meta",
       [&](const std::string& id) {
         write("queue/active/" + id + ".eml", "raw");
         const std::string meta = path("queue/active/" + id + ".meta.json");
         const int fd = ::open(meta.c_str(), O_WRONLY | O_CREAT, 0640);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(queue::kMaxMetaBytes) + 1), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) c.plant(c.id);
  for (const char* when : {"2025-12-15T03:00:00Z", "2025-12-15T03:00:02Z",
                           "2025-12-15T03:00:04Z"}) {
    scan(at(when));
  }
  for (const auto& c : cases) {
    EXPECT_EQ(count(c.event, c.id), 1u) << c.id;
    EXPECT_TRUE(exists("queue/active/" + c.id + ".meta.json")) << c.id;
  }
  EXPECT_TRUE(sender_->calls.empty());
  EXPECT_FALSE(exists("data/mailboxes/example.com/bob/3-linked-raw.eml"));
  EXPECT_EQ(mgr_->corruptCount(), cases.size());

  // An edit that leaves the record broken is news; mending it delivers it.
  write("queue/active/1-json.meta.json", "{still broken");
  scan(at("2025-12-15T03:00:06Z"));
  EXPECT_EQ(count("qmgr_read_meta", "1-json"), 2u);
  write("queue/active/1-json.meta.json", record("1-json"));
  scan(at("2025-12-15T03:00:08Z"));
  EXPECT_TRUE(exists("data/mailboxes/example.com/bob/1-json.eml"));
  EXPECT_FALSE(exists("queue/active/1-json.meta.json"));

  // Records that are gone are forgotten.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::RemoveFile(path("queue/active/" + c.id + ".eml")).has_value());
    ASSERT_TRUE(base::RemoveFile(path("queue/active/" + c.id + ".meta.json")).has_value());
  }
  scan(at("2025-12-15T03:00:10Z"));
  EXPECT_EQ(mgr_->corruptCount(), 0u);
}

// A directory named like a file of a message is no message: every scan
// passes it over, it is logged once while it stays, and nothing removes it.
TEST_F(UntrustedTest, ADirectoryNamedLikeAQueueFileIsLoggedOnceAndLeftAlone) {
  const std::vector<std::string> folders = {"queue/incoming/1-a.meta.json",
                                            "queue/active/2-b.eml", "queue/deferred/3-c.eml"};
  for (const auto& folder : folders) ASSERT_TRUE(base::MkdirAll(path(folder)).has_value());
  enqueue("4-d", std::vector<DeliveryAction>{local("bob@example.com")});
  for (const char* when : {"2025-12-15T03:00:00Z", "2025-12-15T03:00:02Z",
                           "2025-12-15T03:00:04Z"}) {
    scan(at(when));
  }
  EXPECT_TRUE(exists("data/mailboxes/example.com/bob/4-d.eml")) << "other mail goes on";
  std::vector<std::string> logged;
  for (const auto& o : logs()) {
    if (o.at("msg").as_string() != "qmgr_entry_skipped") continue;
    EXPECT_EQ(o.at("level").as_string(), "WARN");
    logged.push_back(std::string(o.at("path").as_string()));
  }
  std::vector<std::string> want;
  for (const auto& folder : folders) want.push_back(path(folder));
  std::sort(logged.begin(), logged.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(logged, want);
  for (const auto& folder : folders) EXPECT_TRUE(exists(folder)) << folder;
}

TEST_F(UntrustedTest, CorruptDeferredRecordIsLoggedOnceAndStaysDeferred) {
  write("queue/deferred/1-bad.eml", "raw");
  write("queue/deferred/1-bad.meta.json", "[]");
  for (const char* when : {"2025-12-15T03:00:00Z", "2025-12-15T03:00:02Z",
                           "2025-12-15T03:00:04Z"}) {
    scan(at(when));
  }
  EXPECT_EQ(count("qmgr_read_meta", "1-bad"), 1u);
  auto ev = event("qmgr_read_meta");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("level").as_string(), "ERROR");
  EXPECT_EQ(attrKeys(*ev), (std::vector<std::string>{"queue_id", "err"}));
  EXPECT_EQ(std::string(ev->at("err").as_string()).rfind("corrupt queue record: ", 0), 0u);
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{"1-bad"});
  EXPECT_TRUE(idsIn("active").empty());

  ASSERT_TRUE(base::RemoveFile(path("queue/deferred/1-bad.meta.json")).has_value());
  scan(at("2025-12-15T03:00:06Z"));
  EXPECT_EQ(mgr_->corruptCount(), 0u);
}

TEST_F(UntrustedTest, RetryCountAtTheMaximumStaysThere) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  message::Meta m;
  m.QueueID = "1-old";
  m.Attempts = kMax;
  m.Envelope.MailFrom = "alice@example.org";
  m.Delivery = message::DeliveryState{std::vector<DeliveryAction>{forward("carol@far.example")}};
  ASSERT_TRUE(repo_->Enqueue(m, "raw").has_value());
  sender_->script("carol@far.example", {deliver::Result::Temp("451 later")});
  scan(at("2025-12-15T03:00:00Z"));
  const message::Meta after = metaIn("deferred", "1-old");
  EXPECT_EQ(after.Attempts, kMax);
  EXPECT_EQ(after.NextAttempt, at("2025-12-15T04:00:00Z"));
  auto ev = event("delivery_temporary_failure");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("attempt").as_int64(), kMax);
}

// A store failure is temporary whatever its cause: the link is never written
// through, the message waits with back-off, the failure is logged once for
// the message, and only the end of its lifetime bounces it.
TEST_F(UntrustedTest, MailboxBehindAPlantedLinkDefersUntilItsLifetimeEnds) {
  const std::string outside = path("outside");
  ASSERT_TRUE(base::MkdirAll(outside).has_value());
  ASSERT_TRUE(base::MkdirAll(path("data/mailboxes/example.com")).has_value());
  ASSERT_EQ(::symlink(outside.c_str(), path("data/mailboxes/example.com/bob").c_str()), 0);
  createdAt_ = at("2025-12-15T03:00:00Z");
  enqueue("1-a", std::vector<DeliveryAction>{local("bob@example.com")});

  scan(at("2025-12-15T03:00:00Z"));
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{"1-a"});
  EXPECT_EQ(metaIn("deferred", "1-a").LastError, "invalid mailbox path elements");
  EXPECT_EQ(metaIn("deferred", "1-a").NextAttempt, at("2025-12-15T03:01:00Z"));

  scan(at("2025-12-15T03:01:00Z"));
  EXPECT_EQ(idsIn("deferred"), std::vector<std::string>{"1-a"});
  EXPECT_EQ(metaIn("deferred", "1-a").Attempts, 2);
  EXPECT_EQ(count("local_delivery_failed", "1-a"), 1u) << "logged once per message";

  // Past the default lifetime of five days.
  scan(at("2025-12-21T03:00:00Z"));
  EXPECT_EQ(idsIn("bounce"), std::vector<std::string>{"1-a"});
  EXPECT_EQ(metaIn("bounce", "1-a").LastError,
            "expired after 120h: invalid mailbox path elements");
  EXPECT_TRUE(base::ReadDir(outside)->empty()) << "nothing written through the link";
  EXPECT_EQ(count("local_delivery_failed", "1-a"), 1u);
  EXPECT_EQ(eventNames(), (std::vector<std::string>{
                              "ERROR local_delivery_failed", "WARN delivery_temporary_failure",
                              "WARN delivery_temporary_failure", "WARN delivery_permanent_failure"}));
}

}  // namespace
}  // namespace postern::qmgr::testing
