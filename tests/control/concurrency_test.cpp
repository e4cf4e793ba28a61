// Many changes at once through two service instances (as the API and the
// console hold them) while the engine reloads the file: no accepted change
// is lost from file or memory, the file always parses, and the document in
// memory never goes back to an older state.
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "control/service.h"
#include "fixture.h"
#include "router/router.h"

namespace postern::control {
namespace {

using testing::ControlTest;
using testing::ServiceProbe;

// Each change is valid alone; together they are not. The one that waited
// its turn learns it lost a race (a conflict), not that the server failed;
// the same change refused on a quiet document keeps the validation's error.
TEST_F(ControlTest, AChangeMadeInvalidByAConcurrentOneIsAConflict) {
  const std::string refused =
      "alias \"team@example.org\": destination \"bob@example.org\" is not a mailbox or alias "
      "on this server";
  auto other = New(loaded_, nullptr, nullptr, pool_);
  bool landed = false;
  ServiceProbe::AfterArrival(*svc_, [&] {
    if (std::exchange(landed, true)) return;
    EXPECT_TRUE(other->DeleteMailbox("bob@example.org").has_value());
  });
  const auto raced = svc_->AddAlias({"team@example.org", {"bob@example.org"}});
  ASSERT_TRUE(landed);
  ASSERT_FALSE(raced.has_value());
  EXPECT_TRUE(raced.error().Is(ErrConcurrentChange));
  EXPECT_EQ(raced.error().Message(), "conflicts with a concurrent change: " + refused);
  EXPECT_EQ(fileText().find("team@example.org"), std::string::npos);

  const auto quiet = svc_->AddAlias({"team@example.org", {"bob@example.org"}});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_FALSE(quiet.error().Is(ErrConcurrentChange));
  EXPECT_EQ(quiet.error().Message(), refused);
}

TEST_F(ControlTest, ConcurrentChangesFromTwoInstancesDuringReloadsAreAllKept) {
  constexpr int kChanges = 50;
  constexpr int kWriters = 10;
  auto eng = newEngine();
  ASSERT_TRUE(eng);
  auto other = New(loaded_, nullptr, nullptr, pool_);
  svc_->BindEngine(eng);
  other->BindEngine(eng);

  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::atomic<int> unreadable{0};
  std::atomic<int> wentBack{0};
  std::atomic<int> reloadFailures{0};
  std::vector<std::string> errors(kChanges);

  // Half new domains, half new mailboxes in the existing domain.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kChanges; i += kWriters) {
        Service& s = (i % 2 == 0) ? *svc_ : *other;
        const auto st = (i < kChanges / 2)
                            ? s.AddDomain("d" + std::to_string(i) + ".test", true)
                            : s.AddMailbox({"user" + std::to_string(i) + "@example.org", true, {}, false});
        if (st) {
          ++accepted;
        } else {
          errors[i] = st.error().Message();
        }
      }
    });
  }
  std::thread reloader([&] {
    while (!done) {
      if (!eng->Reload()) ++reloadFailures;
    }
  });
  std::thread reader([&] {
    size_t last = 0;
    while (!done) {
      std::ifstream in(path_);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!config::ParseYAML(ss.str())) ++unreadable;
      const auto root = loaded_->CurrentRoot();
      const size_t now = root->Domains.size() + root->Mailboxes.size();
      if (now < last) ++wentBack;
      last = now;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reloader.join();
  reader.join();

  for (int i = 0; i < kChanges; ++i) EXPECT_EQ(errors[i], "") << "change " << i;
  EXPECT_EQ(accepted, kChanges);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(wentBack, 0) << "a reload put an older document back";
  EXPECT_EQ(reloadFailures, 0);

  auto onDisk = config::LoadYAML(path_);
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error().Message();
  const auto fileRoot = (*onDisk)->CurrentRoot();
  EXPECT_EQ(config::EncodeYAML(*fileRoot), config::EncodeYAML(*loaded_->CurrentRoot()));
  EXPECT_EQ(fileRoot->Domains.size(), 1u + kChanges / 2);
  EXPECT_EQ(fileRoot->Mailboxes.size(), 2u + kChanges / 2);
  std::set<std::string> names;
  for (const auto& d : fileRoot->Domains) names.insert(d.Name);
  for (const auto& m : fileRoot->Mailboxes) names.insert(m.Address);
  for (int i = 0; i < kChanges; ++i) {
    const std::string want = i < kChanges / 2 ? "d" + std::to_string(i) + ".test"
                                              : "user" + std::to_string(i) + "@example.org";
    EXPECT_TRUE(names.contains(want)) << want;
  }
  const Status a = svc_->Status();
  const Status b = other->Status();
  EXPECT_EQ(a.DomainCount, b.DomainCount);
  EXPECT_EQ(a.MailboxCount, 2 + kChanges / 2);
  EXPECT_FALSE(a.LastPersisted.IsZero());
  EXPECT_FALSE(b.LastPersisted.IsZero());

  ASSERT_TRUE(apply(*other).has_value());
  EXPECT_TRUE(eng->Snapshot().Router->RecipientKnown("user49@example.org"));
}

}  // namespace
}  // namespace postern::control
