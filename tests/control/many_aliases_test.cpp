// Ten thousand aliases: a change through the service and the apply that
// follows must stay cheap. Each alias used to be looked up by scanning the
// whole list, so one change cost half a minute at this size and the run
// below ran past the test's time limit; it needs no clock of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "control/service.h"
#include "engine/manager.h"
#include "fixture.h"
#include "router/router.h"

namespace postern::control {
namespace {

using testing::ControlTest;

constexpr int kAliases = 10000;

class ManyAliases : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Chains of ten (a0 -> a1 -> ... -> a9 -> a mailbox), so the chain walk
    // has work to do beside the look-ups.
    std::string yaml = initialYAML();
    for (int i = 0; i < kAliases; ++i) {
      const std::string next = (i % 10 == 9) ? "bob@example.org" : alias(i + 1);
      yaml += "  - address: " + alias(i) + "\n    destinations: [" + next + "]\n";
    }
    path_ = dir_.Write("server.yaml", yaml);
    auto ld = config::LoadYAML(path_);
    ASSERT_TRUE(ld.has_value()) << ld.error().Message();
    loaded_ = *ld;
    svc_ = New(loaded_, nullptr, nullptr, pool_);
  }

  static std::string alias(int i) { return "a" + std::to_string(i) + "@example.org"; }
};

TEST_F(ManyAliases, ChangesAndTheApplyStayCheap) {
  auto eng = newEngine();
  ASSERT_TRUE(eng);
  svc_->BindEngine(eng);
  ASSERT_TRUE(svc_->AddAlias({"team@example.org", {alias(0), "alice@example.org"}}).has_value());
  ASSERT_TRUE(svc_->UpdateAlias(alias(9), {"alice@example.org"}).has_value());
  ASSERT_TRUE(svc_->AddMailbox({"carol@example.org", true, {}, false}).has_value());
  // Still judged: a loop through the whole list is refused.
  const auto loop = svc_->UpdateAlias(alias(kAliases - 1), {alias(kAliases - 10)});
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().Message().starts_with("alias loop involving")) << loop.error().Message();
  ASSERT_TRUE(svc_->DeleteAlias("team@example.org").has_value());
  ASSERT_TRUE(apply(*svc_).has_value());
  EXPECT_EQ(svc_->Status().AliasCount, kAliases + 1);
  EXPECT_TRUE(eng->Snapshot().Router->RecipientKnown(alias(kAliases - 1)));
  EXPECT_TRUE(eng->Snapshot().Router->RecipientKnown("carol@example.org"));
}

}  // namespace
}  // namespace postern::control
