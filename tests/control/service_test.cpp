// The control service against a real file: every refused change with its
// sentinel and text leaves file and memory alone; accepted changes reach
// file, memory and status together; the trial compile and a failing write
// stop a change; routing moves only with ApplyRuntime.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "control/service.h"
#include "fixture.h"
#include "router/router.h"

namespace postern::control {
namespace {

using testing::ControlTest;

// A mailbox that delivers to its own inbox and forwards nowhere, which is enough to pass the
// delivery check. A row built with it is therefore refused for its address and not for missing
// delivery.
config::MailboxYAML local(const std::string& address) { return {address, true, {}, false}; }

// One refused call and what it must report. The text is compared in full for every row; the
// sentinel is compared only where there is one, because refusals that come from validating the
// whole configuration carry text alone.
struct Refusal {
  const char* what;
  std::function<base::Status(Service&)> call;
  const base::Error* sentinel;  // null: a validation text, no sentinel
  std::string message;
};

// All rows run against the same service. That works only because no refusal may change anything,
// so each row meets the fixture's configuration whatever ran before it.
TEST_F(ControlTest, RefusedChangesReturnTheirSentinelAndLeaveEverythingAlone) {
  const std::vector<Refusal> rows = {
      {"blank domain", [](Service& s) { return s.AddDomain("  ", true); }, &ErrEmptyDomainName,
       "domain name is required"},
      {"domain in other case", [](Service& s) { return s.AddDomain(" EXAMPLE.ORG ", false); },
       &ErrDuplicateDomain, "duplicate domain: EXAMPLE.ORG"},
      {"update unknown domain", [](Service& s) { return s.UpdateDomain("nope.test", true); },
       &ErrDomainNotFound, "domain not found: nope.test"},
      {"delete unknown domain", [](Service& s) { return s.DeleteDomain(" nope.test"); },
       &ErrDomainNotFound, "domain not found: nope.test"},
      {"mailbox in unlisted domain", [](Service& s) { return s.AddMailbox(local("Carol@Unknown.test")); },
       &ErrUnknownDomain, "domain is not listed under domains: \"unknown.test\" for address carol@unknown.test"},
      {"two @ signs", [](Service& s) { return s.AddMailbox(local("a@b@example.org")); },
       &ErrInvalidAddress, "invalid email address: a@b@example.org"},
      {"no @ at all", [](Service& s) { return s.AddMailbox(local("carol")); }, &ErrInvalidAddress,
       "invalid email address: invalid address \"carol\""},
      {"no delivery, even for an existing mailbox",
       [](Service& s) { return s.AddMailbox({"alice@example.org", false, {}, true}); },
       &ErrMailboxNoDelivery, "mailbox needs local_inbox and/or forward_to"},
      {"duplicate mailbox", [](Service& s) { return s.AddMailbox(local("ALICE@example.org")); },
       &ErrDuplicateMailbox, "duplicate mailbox address: alice@example.org"},
      {"mailbox where an alias is",
       [](Service& s) { return s.AddMailbox(local("Postmaster@example.org")); },
       &ErrAliasMailboxConflict, "address is both mailbox and alias: postmaster@example.org"},
      {"alias where a mailbox is",
       [](Service& s) { return s.AddAlias({"bob@example.org", {"alice@example.org"}}); },
       &ErrAliasMailboxConflict, "address is both mailbox and alias: bob@example.org"},
      {"duplicate alias",
       [](Service& s) { return s.AddAlias({"POSTMASTER@example.org", {"bob@example.org"}}); },
       &ErrDuplicateAlias, "duplicate alias address: postmaster@example.org"},
      {"alias without destinations", [](Service& s) { return s.AddAlias({"abuse@example.org", {}}); },
       &ErrAliasNoDestinations, "alias requires at least one destination"},
      {"alias to nobody here",
       [](Service& s) { return s.AddAlias({"abuse@example.org", {"nobody@example.org"}}); }, nullptr,
       "alias \"abuse@example.org\": destination \"nobody@example.org\" is not a mailbox or alias "
       "on this server"},
      {"update a missing mailbox, address as passed",
       [](Service& s) { return s.UpdateMailbox(" Nobody@Example.org", local("nobody@example.org")); },
       &ErrMailboxNotFound, "mailbox not found:  Nobody@Example.org"},
      {"update without delivery",
       [](Service& s) { return s.UpdateMailbox("alice@example.org", {"alice@example.org", false, {}, false}); },
       &ErrMailboxNoDelivery, "mailbox needs local_inbox and/or forward_to"},
      {"rename onto another mailbox",
       [](Service& s) { return s.UpdateMailbox("alice@example.org", local("Bob@example.org")); },
       &ErrDuplicateMailbox, "duplicate mailbox address: bob@example.org"},
      {"rename onto an alias",
       [](Service& s) { return s.UpdateMailbox("bob@example.org", local("postmaster@example.org")); },
       &ErrAliasMailboxConflict, "address is both mailbox and alias: postmaster@example.org"},
      {"rename into an unlisted domain",
       [](Service& s) { return s.UpdateMailbox("bob@example.org", local("bob@other.test")); },
       &ErrUnknownDomain, "domain is not listed under domains: \"other.test\" for address bob@other.test"},
      {"rename leaving an alias dangling",
       [](Service& s) { return s.UpdateMailbox("alice@example.org", local("carol@example.org")); },
       nullptr,
       "alias \"postmaster@example.org\": destination \"alice@example.org\" is not a mailbox or "
       "alias on this server"},
      {"delete a missing mailbox", [](Service& s) { return s.DeleteMailbox("Ghost@example.org"); },
       &ErrMailboxNotFound, "mailbox not found: Ghost@example.org"},
      {"delete a mailbox an alias names", [](Service& s) { return s.DeleteMailbox("alice@example.org"); },
       nullptr,
       "alias \"postmaster@example.org\": destination \"alice@example.org\" is not a mailbox or "
       "alias on this server"},
      {"delete a missing alias", [](Service& s) { return s.DeleteAlias("ghost@example.org "); },
       &ErrAliasNotFound, "alias not found: ghost@example.org "},
      {"delete with a bad address", [](Service& s) { return s.DeleteAlias(" "); }, &ErrInvalidAddress,
       "invalid email address: empty address"},
      {"delete a domain that still has mailboxes", [](Service& s) { return s.DeleteDomain("example.org"); },
       nullptr, "mailbox \"alice@example.org\": domain \"example.org\" is not listed under domains"},
      // Refusing what is in use names what uses it, before any compile.
      {"refuse a domain in use",
       [](Service& s) { return s.DeleteDomain(" EXAMPLE.org", InUse::Refuse); }, &ErrDomainInUse,
       "domain still has mailboxes or aliases: EXAMPLE.org has mailboxes alice@example.org, "
       "bob@example.org and aliases postmaster@example.org"},
      {"refuse a missing domain as missing",
       [](Service& s) { return s.DeleteDomain("nope.test", InUse::Refuse); }, &ErrDomainNotFound,
       "domain not found: nope.test"},
      {"refuse a mailbox an alias names",
       [](Service& s) { return s.DeleteMailbox("ALICE@example.org", InUse::Refuse); },
       &ErrMailboxInUse,
       "mailbox is still an alias destination: alice@example.org is a destination of "
       "postmaster@example.org"},
      {"update a missing alias",
       [](Service& s) { return s.UpdateAlias("ghost@example.org", {"bob@example.org"}); },
       &ErrAliasNotFound, "alias not found: ghost@example.org"},
      {"update an alias to nothing",
       [](Service& s) { return s.UpdateAlias("postmaster@example.org", {}); },
       &ErrAliasNoDestinations, "alias requires at least one destination"},
      {"update an alias to nobody here",
       [](Service& s) { return s.UpdateAlias("postmaster@example.org", {"nobody@example.org"}); },
       nullptr,
       "alias \"postmaster@example.org\": destination \"nobody@example.org\" is not a mailbox or "
       "alias on this server"},
  };
  // Taken once, before the loop, so each row is held against the starting state and a small change
  // cannot slip by as the next row's baseline.
  const std::string before = fileText();
  // The later comparison is of pointers, not contents: a refused change must not even swap in an
  // equal copy of the root.
  const auto rootBefore = loaded_->CurrentRoot();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto st = row.call(*svc_);
    // Must be an ASSERT: the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), row.message);
    // Is finds the sentinel although the message adds detail to it, such as the domain's name
    // after "duplicate domain: ".
    if (row.sentinel != nullptr) {
      EXPECT_TRUE(st.error().Is(*row.sentinel));
    }
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(loaded_->CurrentRoot(), rootBefore);
  }
  // No refused call may count as a save, so the time of the last save is still unset after all
  // rows.
  EXPECT_TRUE(svc_->Status().LastPersisted.IsZero());
}

// The steps build on each other: the domain has to exist before Carol's mailbox in it, and bob's
// mailbox before the alias that names it. Reordering them turns accepted changes into refused
// ones.
TEST_F(ControlTest, AcceptedChangesReachFileMemoryAndStatusTogether) {
  // Lower bound for LastPersisted, so it has to be read before the first change.
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(svc_->AddDomain(" Other.Test ", false).has_value());
  // The domain was added as Other.Test and the address says other.test, so this passes only if
  // domains are matched without regard to case. Forwarding alone is enough delivery.
  ASSERT_TRUE(svc_->AddMailbox({"Carol <CAROL@other.test>", false, {"carol@far.example"}, false}));
  // The first argument finds the record, here in capitals; the second replaces its contents. Bob
  // keeps his place in the list, index 1, and Carol stays behind him at index 2.
  ASSERT_TRUE(svc_->UpdateMailbox("BOB@example.org", {"bob@example.org", false, {"b@far.example"}, true}));
  ASSERT_TRUE(svc_->AddAlias({"abuse@example.org", {"bob@example.org"}}));
  ASSERT_TRUE(svc_->UpdateDomain("other.test", true));

  // A fresh load from disk, independent of the service's memory, so the comparison below shows
  // that both hold the same configuration.
  auto onDisk = config::LoadYAML(path_);
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error().Message();
  const auto root = loaded_->CurrentRoot();
  // The two roots are separate objects, so they are compared through their encoded text, which
  // covers what the encoder writes without naming fields one by one.
  EXPECT_EQ(config::EncodeYAML(*(*onDisk)->CurrentRoot()), config::EncodeYAML(*root));
  ASSERT_EQ(root->Domains.size(), 2u);
  EXPECT_EQ(root->Domains[1].Name, "Other.Test") << "name kept as given, trimmed";
  EXPECT_TRUE(root->Domains[1].LocalDelivery);
  ASSERT_EQ(root->Mailboxes.size(), 3u);
  EXPECT_EQ(root->Mailboxes[1].ForwardTo, std::vector<std::string>{"b@far.example"});
  EXPECT_EQ(root->Mailboxes[2].Address, "Carol <CAROL@other.test>") << "record kept as passed";

  // The counts are the fixture's entries plus the additions: 1 + 1 domains, 2 + 1 mailboxes and 1
  // + 1 aliases. The updates add nothing.
  const Status st = svc_->Status();
  EXPECT_EQ(st.ConfigPath, path_);
  EXPECT_EQ(st.DomainCount, 2);
  EXPECT_EQ(st.MailboxCount, 3);
  EXPECT_EQ(st.AliasCount, 2);
  EXPECT_GE(st.LastPersisted, before);
  EXPECT_LE(st.LastPersisted, base::Time::Now());

  // An alias changes its destinations in place, keeping its address as stored.
  ASSERT_TRUE(svc_->UpdateAlias("ABUSE@example.org", {"alice@example.org", "bob@example.org"}));
  EXPECT_EQ(loaded_->CurrentRoot()->Aliases[1].Address, "abuse@example.org");
  EXPECT_EQ(loaded_->CurrentRoot()->Aliases[1].Destinations,
            (std::vector<std::string>{"alice@example.org", "bob@example.org"}));

  // Taking a mailbox away takes its aliases first; then its domain can go.
  EXPECT_FALSE(svc_->DeleteMailbox("bob@example.org").has_value());
  // This alias names bob, which is why deleting his mailbox was refused just above. With the alias
  // gone, the same call succeeds.
  ASSERT_TRUE(svc_->DeleteAlias("Abuse@Example.org"));
  ASSERT_TRUE(svc_->DeleteMailbox("bob@example.org"));
  // Carol's mailbox still uses the domain, so both modes refuse. The default mode leaves it to the
  // validation of the result, while InUse::Refuse answers with a sentinel a caller can test for.
  EXPECT_FALSE(svc_->DeleteDomain("OTHER.test").has_value());
  EXPECT_TRUE(svc_->DeleteDomain("OTHER.test", InUse::Refuse).error().Is(ErrDomainInUse));
  // InUse::Refuse blocks only what is really in use: no alias names Carol, and once she is gone
  // nothing is left in the domain.
  ASSERT_TRUE(svc_->DeleteMailbox("carol@other.test", InUse::Refuse));
  ASSERT_TRUE(svc_->DeleteDomain("OTHER.test", InUse::Refuse));
  EXPECT_EQ(svc_->Status().DomainCount, 1);
  // The last local domain cannot go while relaying is off.
  ASSERT_TRUE(svc_->DeleteAlias("postmaster@example.org"));
  // Possible only after postmaster is deleted, since that alias names alice. Now nothing uses
  // example.org, so the refusal below can come only from the rule about local domains.
  ASSERT_TRUE(svc_->DeleteMailbox("alice@example.org"));
  const auto last = svc_->DeleteDomain("example.org");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Message(),
            "define at least one domain with local_delivery: true, or set server.relay_allowed");
}

TEST_F(ControlTest, UpdateDomainRewritesTheFileEvenWhenNothingChanged) {
  // The file taken away behind our back comes back: the update wrote it,
  // although the flag was already on.
  std::filesystem::remove(path_);
  // The flag is already true in the fixture's file, so a shortcut that skips unchanged values
  // would leave the file missing and fail the next line.
  ASSERT_TRUE(svc_->UpdateDomain("example.org", true).has_value());
  EXPECT_EQ(fileText(), config::EncodeYAML(*loaded_->CurrentRoot()));
  // The call names the domain in lower case; the stored spelling has to survive the update.
  EXPECT_EQ(loaded_->CurrentRoot()->Domains[0].Name, "Example.org");
}

// The API's and the console's mailbox forms carry neither the sending
// switch nor the mailbox's own limits: an edit keeps both, and only the
// switch's own call changes it (letting a mailbox send again drops the key).
TEST_F(ControlTest, MailboxEditsKeepTheSendingSwitchAndLimits) {
  // True means suspended, not allowed to send: it is what puts "sending: suspended" in the record.
  ASSERT_TRUE(svc_->SetMailboxSending("Alice@example.org", true).has_value());
  // The limit is put straight into memory, on a copy of the root that then replaces the current
  // one. The file does not have it yet, so finding it there after the edit shows that edits start
  // from the root in memory and write all of it back.
  auto root = std::make_shared<config::Root>(*loaded_->CurrentRoot());
  root->Mailboxes[0].Limits.emplace().MessagesPerHour = 7;
  loaded_->SetRoot(root);
  // The edit sets neither Sending nor Limits, as a form would send it. Taking the passed record as
  // a full replacement would lose both.
  ASSERT_TRUE(svc_->UpdateMailbox("alice@example.org", {"alice@example.org", true, {"x@far.test"}, true})
                  .has_value());
  // A reference into the root that loaded_ holds at this moment. Use it only before the next
  // change, which may put another root in its place.
  const config::MailboxYAML& alice = loaded_->CurrentRoot()->Mailboxes[0];
  EXPECT_EQ(alice.ForwardTo, std::vector<std::string>{"x@far.test"});
  EXPECT_EQ(alice.Sending, "suspended");
  ASSERT_TRUE(alice.Limits);
  EXPECT_EQ(alice.Limits->MessagesPerHour, 7);
  // The keys are matched as one run of text, so their order and indentation in the file count too.
  EXPECT_NE(fileText().find("    sending: suspended\n    limits:\n      messages_per_hour: 7\n"),
            std::string::npos)
      << fileText();

  // Lifting the suspension has to remove the key altogether, not write another value for it.
  ASSERT_TRUE(svc_->SetMailboxSending("alice@example.org", false).has_value());
  EXPECT_EQ(fileText().find("sending:"), std::string::npos) << fileText();
  const auto missing = svc_->SetMailboxSending("nobody@example.org", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrMailboxNotFound));
}

// The new root may take effect only once the file is written; otherwise memory would show a domain
// that a restart loses.
TEST_F(ControlTest, AFailedWriteLeavesFileMemoryAndStatusAsTheyWere) {
  const std::string before = fileText();
  const auto rootBefore = loaded_->CurrentRoot();
  // A directory under the temp file's name makes opening it for writing fail even for root, whom
  // file permissions would not stop.
  std::filesystem::create_directory(path_ + ".tmp");  // the temp file cannot be opened
  const auto st = svc_->AddDomain("other.test", true);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, because the rest of the text depends on the failure reported.
  EXPECT_TRUE(st.error().Message().starts_with("open temp: ")) << st.error().Message();
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(loaded_->CurrentRoot(), rootBefore);
  EXPECT_EQ(svc_->Status().DomainCount, 1);
  EXPECT_TRUE(svc_->Status().LastPersisted.IsZero());
}

// A configuration that was not loaded from a file has nowhere to save to, so changes are refused
// while Status and ExportYAML still answer from memory.
TEST_F(ControlTest, WithoutAFilePathEveryChangeIsRefusedWhileReadsWork) {
  auto dev = config::DevDefaults();
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  auto svc = New(*dev, nullptr, nullptr, pool_);
  // The arguments are well formed, so no check of the input itself can answer first. Several calls
  // name entries that need not exist: the missing path has to be reported before any lookup.
  const std::vector<std::function<base::Status()>> calls = {
      [&] { return svc->AddDomain("x.test", true); },
      [&] { return svc->UpdateDomain("x.test", true); },
      [&] { return svc->DeleteDomain("x.test"); },
      [&] { return svc->AddMailbox(local("a@x.test")); },
      [&] { return svc->UpdateMailbox("a@x.test", local("a@x.test")); },
      [&] { return svc->DeleteMailbox("a@x.test"); },
      [&] { return svc->AddAlias({"b@x.test", {"a@x.test"}}); },
      [&] { return svc->DeleteAlias("b@x.test"); },
  };
  for (const auto& call : calls) {
    const auto st = call();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(ErrNoConfigPath)) << st.error().Message();
  }
  // A blank name is judged before the path is looked at, so the caller hears about the bad input
  // even here.
  EXPECT_TRUE(svc->AddDomain(" ", true).error().SameAs(ErrEmptyDomainName)) << "checked first";
  EXPECT_EQ(svc->Status().ConfigPath, "");
  EXPECT_GT(svc->Status().DomainCount, 0);
  EXPECT_TRUE(svc->ExportYAML().has_value());
}

TEST_F(ControlTest, RoutingFollowsOnlyOnApplyWhileStatusAndExportShowTheChangeAtOnce) {
  // The fixture creates the service without an engine, so until BindEngine there is nothing to
  // reload.
  EXPECT_TRUE(apply(*svc_).error().SameAs(ErrNoRuntime));

  auto eng = newEngine();
  ASSERT_TRUE(eng);
  // The engine was built before Carol is added, so its router cannot know her until an apply
  // reloads it.
  svc_->BindEngine(eng);
  ASSERT_TRUE(svc_->AddMailbox(local("carol@example.org")).has_value());

  EXPECT_EQ(svc_->Status().MailboxCount, 3);
  auto exported = svc_->ExportYAML();
  ASSERT_TRUE(exported.has_value());
  // The export indents list entries two spaces deeper than the saved file does, so this text would
  // not be found in the file itself.
  EXPECT_NE(exported->find("\n    - address: carol@example.org\n      local_inbox: true\n"),
            std::string::npos)
      << *exported;
  // Saving alone must not touch routing: the engine keeps the router it was built with.
  EXPECT_FALSE(eng->Snapshot().Router->RecipientKnown("carol@example.org"));

  ASSERT_TRUE(apply(*svc_).has_value());
  EXPECT_TRUE(eng->Snapshot().Router->RecipientKnown("carol@example.org"));

  // A reload that fails comes back unchanged; the old routing stays.
  std::ofstream(path_, std::ios::trunc) << "server:\n  hostname: \"\"\n";
  // The temporary stream above is closed at the end of its statement, so the new text is on disk
  // before the apply reads it. The empty hostname then fails validation.
  const auto failed = apply(*svc_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "server.hostname is required");
  // Carol is known only through the earlier apply, so finding her here shows that the failed
  // reload did not replace or clear the router.
  EXPECT_TRUE(eng->Snapshot().Router->RecipientKnown("carol@example.org"));
}

}  // namespace
}  // namespace postern::control
