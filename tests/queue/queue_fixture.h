// Shared scaffolding for the queue tests: a fresh repository under the test
// temp directory, files planted by hand to build crash states, and a view of
// what a state directory holds afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "message/meta.h"
#include "queue/repository.h"
#include "support/tempdir.h"

namespace postern::queue::testing {

inline message::Meta sampleMeta(const std::string& id) {
  message::Meta m;
  m.QueueID = id;
  m.CreatedAt = *base::ParseRFC3339("2025-12-15T03:25:25.5Z");
  m.NextAttempt = m.CreatedAt;
  m.Envelope.MailFrom = "alice@example.org";
  m.Envelope.RcptTo = std::vector<std::string>{"bob@example.com"};
  m.Delivery = message::DeliveryState{std::vector<message::DeliveryAction>{
      {std::string(message::kActionLocalInbox), "bob@example.com", "", false}}};
  return m;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    auto repo = NewRepository(root_);
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
    repo_.emplace(*repo);
  }
  void TearDown() override { ::umask(old_umask_); }

  const Repository& repo() const { return *repo_; }
  std::string dir(const std::string& state) const { return root_ + "/" + state; }

  // Plants a file (rel is "<state>/<name>") with the given content.
  void plant(const std::string& rel, const std::string& content = "x") const {
    const std::string path = root_ + "/" + rel;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  void plantMeta(const std::string& state, const message::Meta& meta) const {
    plant(state + "/" + meta.QueueID + ".meta.json", message::EncodeMeta(meta));
  }
  void plantDir(const std::string& rel, bool nonEmpty = false) const {
    const std::string path = root_ + "/" + rel;
    ASSERT_EQ(::mkdir(path.c_str(), 0750), 0) << path;
    if (nonEmpty) plant(rel + "/keep");
  }
  bool exists(const std::string& rel) const {
    return ::access((root_ + "/" + rel).c_str(), F_OK) == 0;
  }

  // Every entry of every state directory as "<state>/<name>", sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const char* state : {"incoming", "active", "deferred", "bounce"}) {
      auto entries = base::ReadDir(dir(state));
      EXPECT_TRUE(entries.has_value());
      if (!entries) continue;
      for (const auto& e : *entries) out.push_back(std::string(state) + "/" + e.name);
    }
    return out;
  }

  postern::testing::TempDir tmp_;
  const std::string root_ = tmp_.path() + "/q";
  std::optional<Repository> repo_;
  mode_t old_umask_ = 022;
};

}  // namespace postern::queue::testing
