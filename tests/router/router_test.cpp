// Routing: which domains and recipients are known, and the delivery plan a
// recipient list turns into (order, de-duplication per kind, cycles, unknown
// local targets, relay against forward), checked against one configuration.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/router.h"

namespace postern::router {
namespace {

using config::AliasYAML;
using config::DomainYAML;
using config::MailboxYAML;

// The tests of BuildPlan, known recipients and sender ownership all read this one configuration,
// so changing an entry for one case can change the outcome of others. It must stay acceptable to
// Router::New, including the mailbox whose forward_to entry is no address, because that entry is
// only examined when a plan is built.
std::shared_ptr<const Router> fixture() {
  // " Mixed.ORG " has blanks and capitals so that lookups depend on normalising the configured
  // name. The false flag on other.example makes it a configured domain that is not local, though
  // it still has a mailbox.
  const std::vector<DomainYAML> domains{
      {"example.org", true}, {" Mixed.ORG ", true}, {"other.example", false}};
  // Bob forwards to Alice, a local mailbox, and redirect forwards to an alias, which shows whether
  // forwards are expanded. The two dup entries differ only in case, so they normalise to one key
  // and the second wins.
  const std::vector<MailboxYAML> mailboxes{
      {"alice@example.org", true, {}, false},
      {"Bob@Example.org", true, {"bob@remote.example", "Alice@example.org"}, false},
      {"fwd@example.org", false, {"x@remote.example"}, false},
      {"keep@example.org", false, {"y@remote.example"}, true},
      {"none@example.org", false, {}, true},
      {"plain@example.org", false, {}, false},
      {"redirect@example.org", false, {"team@example.org"}, false},
      {"staff@other.example", true, {}, false},
      {"badfwd@example.org", true, {"no-at-sign"}, false},
      {"both@example.org", true, {}, false},
      {"dup@example.org", true, {}, false},
      {"DUP@example.org", false, {"z@remote.example"}, false},
  };
  const std::vector<AliasYAML> aliases{
      {"team@example.org", {"alice@example.org", "ALICE@Example.org", "sales@example.org"}},
      {"sales@example.org", {"alice@example.org", "bob@example.org"}},
      {"all@example.org", {"team@example.org", "sales@example.org"}},
      {"self@example.org", {"alice@example.org", "self@example.org"}},
      {"ping@example.org", {"pong@example.org"}},
      {"pong@example.org", {"ping@example.org"}},
      {"broken@example.org", {"ghost@example.org"}},
      {"ext@example.org", {"Friend <friend@Remote.example>"}},
      {"both@example.org", {"alice@example.org"}},
  };
  auto r = Router::New(domains, mailboxes, aliases);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return *r;
}

// "L:mailbox", "F:target", "R:target"; also checks the unused field is empty
// and nothing is done yet.
std::vector<std::string> describe(const message::DeliveryState& plan) {
  std::vector<std::string> out;
  // An absent action list and an empty one are different states, and a plan with nothing to do
  // must hold the empty one. The return below protects the dereference, as EXPECT does not stop
  // the function.
  EXPECT_TRUE(plan.Actions.has_value()) << "a plan always carries an action list";
  if (!plan.Actions) return out;
  for (const auto& a : *plan.Actions) {
    EXPECT_FALSE(a.Done);
    if (a.Kind == message::kActionLocalInbox) {
      EXPECT_TRUE(a.ForwardTo.empty());
      out.push_back("L:" + a.Mailbox);
    } else {
      EXPECT_TRUE(a.Mailbox.empty());
      // A kind that is neither local inbox nor forward is printed as "R:", so a new kind of action
      // would appear here as a relay.
      out.push_back((a.Kind == message::kActionForward ? "F:" : "R:") + a.ForwardTo);
    }
  }
  return out;
}

TEST(Router, BuildPlan) {
  struct Case {
    const char* name;
    bool relayOpen;
    std::vector<std::string> rcpt;
    std::vector<std::string> want;
    const char* error = nullptr;
  };
  const std::vector<Case> cases{
      {"case and angle brackets reach one mailbox", false,
       {"alice@example.org", "Alice <ALICE@Example.org>", " <alice@example.org> "},
       {"L:alice@example.org"}},
      {"diamond of aliases adds each mailbox once", false, {"all@example.org"},
       {"L:alice@example.org", "L:bob@example.org", "F:bob@remote.example",
        "F:alice@example.org"}},
      {"alias naming itself", false, {"self@example.org"}, {},
       "alias expansion cycle at \"self@example.org\""},
      {"two aliases naming each other", false, {"ping@example.org"}, {},
       "alias expansion cycle at \"ping@example.org\""},
      {"unknown local target fails the whole plan", false,
       {"alice@example.org", "broken@example.org"}, {},
       "unknown mailbox or alias target \"ghost@example.org\""},
      {"unknown recipient in a trimmed, case-blind local domain", false, {"nobody@MIXED.org"},
       {}, "unknown mailbox or alias target \"nobody@mixed.org\""},
      {"external alias destination is forwarded", false, {"ext@example.org"},
       {"F:friend@remote.example"}},
      {"forward_to naming a local mailbox stays a forward", false, {"bob@example.org"},
       {"L:bob@example.org", "F:bob@remote.example", "F:alice@example.org"}},
      {"forward_to naming an alias is not expanded", false, {"redirect@example.org"},
       {"F:team@example.org"}},
      {"relay open: domain without local delivery is relayed", true, {"staff@other.example"},
       {"R:staff@other.example"}},
      {"relay closed: the same recipient is a mailbox", false, {"staff@other.example"},
       {"L:staff@other.example"}},
      {"relay once per recipient, separate from forwards", true,
       {"friend@remote.example", "FRIEND@remote.example", "ext@example.org"},
       {"R:friend@remote.example", "F:friend@remote.example"}},
      {"relay closed: external recipient becomes a forward", false,
       {"someone@remote.example", "alice@example.org"},
       {"F:someone@remote.example", "L:alice@example.org"}},
      {"relay open: local recipients are still expanded, in envelope order", true,
       {"x@remote.example", "alice@example.org"},
       {"R:x@remote.example", "L:alice@example.org"}},
      {"forward only", false, {"fwd@example.org"}, {"F:x@remote.example"}},
      {"keep_local_copy with forwards keeps a local copy first", false, {"keep@example.org"},
       {"L:keep@example.org", "F:y@remote.example"}},
      {"keep_local_copy without forwards does nothing", false, {"none@example.org"}, {}},
      {"no inbox and no forwards does nothing", false, {"plain@example.org"}, {}},
      {"empty recipient list", false, {}, {}},
      {"alias is looked up before mailbox", false, {"both@example.org"},
       {"L:alice@example.org"}},
      {"a later mailbox record replaces an earlier one", false, {"dup@example.org"},
       {"F:z@remote.example"}},
      {"recipient without @", false, {"alice@example.org", "no-at-sign"}, {},
       "invalid address \"no-at-sign\""},
      {"blank recipient", true, {"  "}, {}, "empty address"},
      {"bad forward_to entry fails at plan time", false, {"badfwd@example.org"}, {},
       "invalid address \"no-at-sign\""},
  };
  // One router serves every case in turn, so a call must leave nothing behind, such as a record of
  // visited aliases, that could affect the next plan.
  const auto r = fixture();
  for (const Case& c : cases) {
    auto plan = r->BuildPlan(c.relayOpen, c.rcpt);
    if (c.error != nullptr) {
      EXPECT_FALSE(plan.has_value()) << c.name;
      // EXPECT lets the loop go on, so the error may be read only when there is one.
      if (!plan) {
        EXPECT_EQ(plan.error().Message(), c.error) << c.name;
      }
    } else if (!plan) {
      // An unexpected error is recorded with the case's name and the remaining cases still run.
      ADD_FAILURE() << c.name << ": " << plan.error().Message();
    } else {
      EXPECT_EQ(describe(*plan), c.want) << c.name;
    }
  }
}

TEST(Router, LocalDomainsAndKnownRecipients) {
  const auto r = fixture();
  struct DomainCase {
    const char* domain;
    bool local;
  };
  // The list type is spelled out because nested braces alone give the loop no element type to
  // deduce. Only the flag makes a domain local: other.example is configured with false and is
  // treated like one that is not configured at all.
  for (const DomainCase& c : std::initializer_list<DomainCase>{{" EXAMPLE.org ", true},
                                                               {"mixed.org", true},
                                                               {"other.example", false},
                                                               {"remote.example", false},
                                                               {"", false}}) {
    EXPECT_EQ(r->IsLocalDomain(c.domain), c.local) << c.domain;
  }
  struct RecipientCase {
    const char* addr;
    bool known;
  };
  for (const RecipientCase& c : std::initializer_list<RecipientCase>{
           {"Alice <ALICE@example.org>", true},
           {"team@example.org", true},
           {"staff@other.example", true},  // configured, whatever the domain's flag
           {"ghost@example.org", false},
           {"friend@remote.example", false},
           {"not an address", false},
           {"", false}}) {
    EXPECT_EQ(r->RecipientKnown(c.addr), c.known) << c.addr;
  }
  EXPECT_EQ(domainOf("a@b@Sub.Example"), "sub.example");
  EXPECT_EQ(domainOf("nobody"), "");
  EXPECT_EQ(domainOf("trailing@"), "");
}

TEST(Router, NewFailsOnAddressesThatDoNotNormalise) {
  struct Case {
    std::vector<MailboxYAML> mailboxes;
    std::vector<AliasYAML> aliases;
    const char* error;
  };
  // Mailbox addresses, alias names and alias destinations are each covered. The last row puts the
  // bad destination after a good one, so checking only the first entry would not be enough.
  for (const Case& c : std::vector<Case>{
           {{{"nobody", true, {}, false}}, {}, "invalid address \"nobody\""},
           {{{"  ", true, {}, false}}, {}, "empty address"},
           {{}, {{"", {"a@example.org"}}}, "empty address"},
           {{}, {{"team@example.org", {"a@example.org", "bad dest"}}},
            "invalid address \"bad dest\""},
       }) {
    auto r = Router::New({{"example.org", true}}, c.mailboxes, c.aliases);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The addresses a logged-in mailbox may send as: itself, and aliases that
// reach it however deep, but not an alias whose chain loops without it,
// nor one that only forwards elsewhere.
TEST(Router, SenderOwnedByFollowsAliasesToTheMailbox) {
  auto r = fixture();
  struct Case {
    const char* sender;
    const char* mailbox;
    bool owned;
  } cases[] = {
      {"alice@example.org", "alice@example.org", true},
      {"Alice <ALICE@Example.org>", "alice@example.org", true},
      {"team@example.org", "alice@example.org", true},  // via sales@ too
      {"all@example.org", "bob@example.org", true},     // two levels down
      {"sales@example.org", "bob@example.org", true},
      {"team@example.org", "keep@example.org", false},
      {"bob@example.org", "alice@example.org", false},  // bob forwards to alice: not hers
      {"ping@example.org", "alice@example.org", false},  // a loop without her
      {"ext@example.org", "alice@example.org", false},
      {"ghost@example.org", "ghost@example.org", false},  // no such mailbox
      {"", "alice@example.org", false},
      {"alice@example.org", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->SenderOwnedBy(c.sender, c.mailbox), c.owned) << c.sender << " / " << c.mailbox;
  }
}

}  // namespace
}  // namespace postern::router
