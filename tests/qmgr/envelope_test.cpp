// Which copies leave with an SRS0 sender: forwards under srs, and nothing
// else (relays, local copies, the null sender, or srs absent).
#include <gtest/gtest.h>

#include "config/config.h"
#include "message/meta.h"
#include "qmgr/envelope.h"
#include "srs/srs.h"

namespace postern::qmgr {
namespace {

TEST(CopySender, OnlyForwardsUnderSRSAreRewritten) {
  config::Config with;
  with.SRS = config::SRSSettings{"fwd.example.test", "secret"};
  const config::Config without;
  const base::Time now = base::Time::FromUnixNanos(int64_t{1728000000} * 1000000000);
  const message::DeliveryAction forward{std::string(message::kActionForward), "", "x@far.test",
                                        false};
  const message::DeliveryAction relay{std::string(message::kActionRelaySMTP), "", "x@far.test",
                                      false};
  const std::string srs = srs::Forward("alice@origin.test", {"fwd.example.test", "secret"}, 20000);
  struct Case {
    const config::Config* cfg;
    const message::DeliveryAction* action;
    std::string from, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {&with, &forward, "alice@origin.test", srs},
           {&with, &forward, "", ""},
           {&with, &relay, "alice@origin.test", "alice@origin.test"},
           {&without, &forward, "alice@origin.test", "alice@origin.test"},
       }) {
    EXPECT_EQ(CopySender(*c.cfg, *c.action, c.from, now), c.want) << c.action->Kind << " " << c.from;
  }
  EXPECT_TRUE(srs.starts_with("SRS0=")) << srs;
}

}  // namespace
}  // namespace postern::qmgr
