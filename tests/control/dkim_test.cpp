// DKIM through the control service and the hints: a key made for a listed
// domain lies in its file (0600, in a 0700 directory) and is named in the
// saved file; a second key of the same algorithm is pending, the first signs
// on until the second is activated (only once DNS shows its record, unless
// forced), one of the other algorithm joins it; refusals leave no file
// behind; removing an entry takes the file this service made. The hints
// then show each key's record and a quarantine DMARC policy; without keys
// they are as always.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "control/dkim_activate.h"
#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "deliver/resolver.h"
#include "dkim/key.h"
#include "dkim/signer.h"
#include "engine/dkim_keys.h"
#include "fixture.h"

namespace postern::control::testing {
namespace {

namespace fs = std::filesystem;

// Masks off the file type bits, so a result compares directly with 0600 or 0700. When stat fails,
// the zeroed struct gives 0, so the caller's comparison fails as well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(ControlTest, MakingRotatingAndRemovingDKIMKeys) {
  // Capitals in the domain and blanks for the rest: the domain must come back in lower case, and
  // the service picks the selector and rsa itself.
  auto first = svc_->MakeDKIMKey("EXAMPLE.org", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Domain, "example.org");
  EXPECT_EQ(first->Algorithm, "rsa");
  EXPECT_EQ(first->Selector.size(), 6u) << first->Selector;  // <yyyymm>
  EXPECT_EQ(first->KeyFile, dir_.path() + "/data/dkim/example.org/" + first->Selector + ".key");
  EXPECT_EQ(first->RecordName, first->Selector + "._domainkey.example.org");
  // The key is new on every run, so only the fixed start of its record can be written down here.
  // The whole record is compared below with the one derived from the file.
  EXPECT_TRUE(first->Record.starts_with("v=DKIM1; k=rsa; p=MIIB"));
  EXPECT_EQ(modeOf(first->KeyFile), 0600u);
  EXPECT_EQ(modeOf(dir_.path() + "/data/dkim/example.org"), 0700u);
  // Reading the key back from disk ties the two halves together: the record handed to the user
  // must be the one that the stored private key yields.
  auto key = engine::ReadDKIMKey(first->KeyFile);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->DNSRecord(), first->Record);
  // The saved document refers to the key by path only. No key text may land in it.
  EXPECT_EQ(fileText().find("PRIVATE"), std::string::npos);
  // A single key is saved as a plain mapping under dkim. Once a domain has several, the entries
  // become a list with dashes, as the next test expects.
  EXPECT_NE(fileText().find("    dkim:\n      selector: \"" + first->Selector + "\"\n"
                            "      key_file: " + first->KeyFile + "\n"),
            std::string::npos)
      << fileText();

  // The same month again: the next free selector, pending while the older
  // rsa key signs on; an ed25519 key signs beside it at once.
  EXPECT_FALSE(first->Pending);
  // The selector is left blank again, so the service has to step round the name already taken by
  // adding "-2" to it.
  auto second = svc_->MakeDKIMKey("example.org", "", "rsa");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Selector, first->Selector + "-2");
  EXPECT_TRUE(second->Pending);
  // Pending goes by algorithm: no ed25519 key signs yet, so this one has nothing to wait for,
  // although an rsa key is already signing.
  auto ed = svc_->MakeDKIMKey("example.org", "ed1", "ed25519");
  ASSERT_TRUE(ed) << ed.error().Message();
  EXPECT_FALSE(ed->Pending);
  // The list keeps the order of making: the first rsa key, the second rsa key, then ed1. These
  // checks come before the activation below, which changes the states again.
  const auto& keys = loaded_->CurrentRoot()->Domains[0].DKIM;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].Signs());
  EXPECT_TRUE(keys[1].Pending);
  EXPECT_FALSE(keys[1].Retired);
  EXPECT_TRUE(keys[2].Signs());
  EXPECT_EQ(keys[2].Algorithm, "ed25519");
  // The service method takes no checker and asks no DNS; that belongs to ActivateDKIMKeyChecked.
  // From here on the first rsa key is retired, the state in which it is removed at the end.
  ASSERT_TRUE(svc_->ActivateDKIMKey("example.org", second->Selector));

  // Each row has one thing wrong: a domain not in the document, a selector in use, one with an
  // underscore, an unknown algorithm, a domain that would lead out of the key directory when used
  // as a path, and no domain.
  struct Refusal {
    const char *domain, *selector, *algorithm;
    const base::Error* sentinel;
  } refusals[] = {
      {"other.test", "", "", &ErrDomainNotFound},
      {"example.org", "ed1", "ed25519", &ErrDuplicateSelector},
      {"example.org", "bad_sel", "", &ErrInvalidSelector},
      {"example.org", "", "dsa", &ErrUnknownAlgorithm},
      {"../etc", "", "", &ErrUnusableDomainName},
      {"", "", "", &ErrEmptyDomainName},
  };
  for (const auto& r : refusals) {
    // Taken anew for each row, so a change to the saved file is reported against the refusal that
    // caused it.
    const std::string before = fileText();
    auto made = svc_->MakeDKIMKey(r.domain, r.selector, r.algorithm);
    ASSERT_FALSE(made) << r.domain << " " << r.selector;
    EXPECT_TRUE(made.error().Is(*r.sentinel)) << made.error().Message();
    EXPECT_EQ(fileText(), before);
  }
  // Three keys were made for this domain, so three files are expected. A key file left here by one
  // of its refused rows would raise the count.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() + "/data/dkim/example.org")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 3u);

  // The retired key goes, file and all; an unknown selector is refused.
  ASSERT_TRUE(svc_->RemoveDKIMKey("example.org", first->Selector));
  EXPECT_FALSE(fs::exists(first->KeyFile));
  EXPECT_EQ(loaded_->CurrentRoot()->Domains[0].DKIM.size(), 2u);
  // The same call a second time: the entry is gone, so the selector is now an unknown one and the
  // removal does not quietly succeed.
  auto gone = svc_->RemoveDKIMKey("example.org", first->Selector);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrSelectorNotFound));
}

// The selectors the saved document, once applied, signs example.org's mail
// with.
std::string signingSelectors(const config::Loaded& loaded) {
  // Takes the path from document to signature: compile a copy of the root, load the signer from
  // the result, sign a small message and return the selectors used. Each failure comes back as
  // text with the step's name in front, so a failed comparison in the caller shows where it went
  // wrong.
  config::Root root = *loaded.CurrentRoot();
  auto cfg = config::CompileTest(root);
  if (!cfg) return "compile: " + cfg.error().Message();
  auto signer = engine::LoadDKIMSigner(*cfg);
  if (!signer) return "load: " + signer.error().Message();
  // Loading can succeed and still give a null signer. That must be caught before Sign is called
  // through it.
  if (!*signer) return "none";
  // Message and time are the same on every call, so two different results can only come from the
  // document and its keys.
  auto signed_ = (*signer)->Sign("example.org",
                                 "From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n", 1700000000);
  return signed_ ? signed_->Selectors : "sign: " + signed_.error().Message();
}

TEST_F(ControlTest, APendingKeySignsOnlyOnceActivatedWhichRetiresTheOld) {
  ASSERT_TRUE(svc_->MakeDKIMKey("example.org", "old", "rsa"));
  // The starting point: the first key of an algorithm signs without any activation.
  EXPECT_EQ(signingSelectors(*loaded_), "old");
  auto fresh = svc_->MakeDKIMKey("example.org", "new", "rsa");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->Pending);
  // Saved as pending; the old key alone signs, and the domain still does.
  EXPECT_NE(fileText().find("      - selector: new\n        key_file: " + fresh->KeyFile +
                            "\n        pending: true\n"),
            std::string::npos)
      << fileText();
  // Asked again after the second key was saved. An answer of "new", or of both selectors, would
  // mean that mail is signed with a key whose record receivers may not find yet.
  EXPECT_EQ(signingSelectors(*loaded_), "old");
  config::Root saved = *loaded_->CurrentRoot();
  auto compiled = config::CompileTest(saved);
  ASSERT_TRUE(compiled) << compiled.error().Message();
  // A domain with a pending key in its list must still count as a signing domain after compiling.
  EXPECT_EQ(compiled->DKIMSigningDomain("example.org"), "example.org");

  // The refusals differ in what is wrong: "old" exists but already signs, "none" is no selector of
  // this domain, and other.test is not in the document.
  struct Refusal {
    const char *domain, *selector;
    const base::Error* sentinel;
  } refusals[] = {
      {"example.org", "old", &ErrKeyNotPending},
      {"example.org", "none", &ErrSelectorNotFound},
      {"other.test", "new", &ErrDomainNotFound},
  };
  for (const auto& r : refusals) {
    const std::string before = fileText();
    auto st = svc_->ActivateDKIMKey(r.domain, r.selector);
    ASSERT_FALSE(st) << r.domain << " " << r.selector;
    EXPECT_TRUE(st.error().Is(*r.sentinel)) << st.error().Message();
    EXPECT_EQ(fileText(), before);
  }

  // Both names are given in another case than they were saved in, so the match must ignore case
  // for the domain and for the selector.
  ASSERT_TRUE(svc_->ActivateDKIMKey("Example.org", "NEW"));
  // Fetched again after the activation, because that call changes the document.
  const auto& keys = loaded_->CurrentRoot()->Domains[0].DKIM;
  ASSERT_EQ(keys.size(), 2u);
  // The old key is marked and keeps its place in the list. Activation does not delete it; that
  // takes a RemoveDKIMKey of its own.
  EXPECT_TRUE(keys[0].Retired);
  EXPECT_FALSE(keys[1].Pending);
  // A flag that is off is not written at all, so the word vanishes from the file instead of
  // turning into "pending: false".
  EXPECT_EQ(fileText().find("pending"), std::string::npos) << fileText();
  EXPECT_EQ(signingSelectors(*loaded_), "new");
  // Activating a key that already signs is an error, not a silent success.
  auto again = svc_->ActivateDKIMKey("example.org", "new");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKeyNotPending));
}

// Answers TXT from a table; any other name does not exist.
class TXTTable final : public deliver::Resolver {
 public:
  // The interface requires this look-up and the next one. Neither has a table here, so both answer
  // that the name does not exist.
  boost::asio::awaitable<base::Result<std::vector<deliver::MXRecord>>> LookupMX(
      std::string, base::Duration) override {
    co_return base::Fail(deliver::ErrDomainNotFound);
  }
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupHost(
      std::string, base::Duration) override {
    co_return base::Fail(deliver::ErrDomainNotFound);
  }
  boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(
      std::string name, base::Duration) override {
    // Uses find and not the index operator, which would add an empty entry for the name. The next
    // question would then succeed with no texts instead of failing as not found.
    const auto it = txt.find(name);
    if (it == txt.end()) co_return base::Fail(deliver::ErrDomainNotFound);
    co_return it->second;
  }
  // Public, so that a test can change what is published between two activations while the checker
  // holds the same resolver.
  std::map<std::string, std::vector<std::string>> txt;
};

TEST_F(ControlTest, ActivationWaitsForTheRecordInDNSUnlessForced) {
  // Both keys are ed25519, since only a second key of the same algorithm becomes pending.
  ASSERT_TRUE(svc_->MakeDKIMKey("example.org", "old", "ed25519"));
  auto fresh = svc_->MakeDKIMKey("example.org", "new", "ed25519");
  ASSERT_TRUE(fresh && fresh->Pending);
  auto resolver = std::make_shared<TXTTable>();
  auto dns = std::make_shared<DNSChecker>(resolver);
  // Runs one checked activation to its end and returns its status, so the test can treat the
  // coroutine like a plain call.
  auto activate = [&](std::shared_ptr<DNSChecker> checker, const std::string& selector,
                      bool force) {
    // Stays empty until the completion handler runs, which tells a coroutine that never finished
    // from one that returned a status.
    std::optional<base::Status> out;
    boost::asio::co_spawn(io_,
                          ActivateDKIMKeyChecked(svc_, pool_, std::move(checker), "example.org",
                                                 selector, force),
                          [&](std::exception_ptr, base::Status st) { out = std::move(st); });
    // An io_context that ran out of work counts as stopped, and run() would then return at once.
    // Without the restart, only the first activation would do anything.
    io_.restart();
    io_.run();
    return out ? *out : base::Status(base::Fail("did not finish"));
  };
  // Taken once both keys are saved. Every refusal below must leave the file exactly like this.
  const std::string pending = fileText();
  // All rows end in the same sentinel, so the piece of message in each row is what tells the
  // causes apart. The last row passes no checker at all.
  struct Refusal {
    std::string name, published, error;
    std::shared_ptr<DNSChecker> checker;
  } refusals[] = {
      {"nothing published", "", "new._domainkey.example.org is missing in DNS", dns},
      {"another key published", "v=DKIM1; k=ed25519; p=c29tZXRoaW5nIGVsc2U=",
       "new._domainkey.example.org has another key in DNS", dns},
      {"no resolver to ask", "", "no resolver to check it", nullptr},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    resolver->txt.clear();
    // A row that publishes nothing gets no table entry, so the look-up fails as not found and does
    // not answer with a blank text.
    if (!r.published.empty()) resolver->txt["new._domainkey.example.org"] = {r.published};
    auto st = activate(r.checker, "new", false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrKeyNotPublished)) << st.error().Message();
    EXPECT_NE(st.error().Message().find(r.error), std::string::npos) << st.error().Message();
    EXPECT_EQ(fileText(), pending);
  }
  // Published now: the missing answer of a moment ago is not what counts.
  resolver->txt["new._domainkey.example.org"] = {fresh->Record};
  // The same checker that was just told the name does not exist. Had it reused that kept answer,
  // this activation would be refused.
  ASSERT_TRUE(activate(dns, "new", false));
  EXPECT_TRUE(loaded_->CurrentRoot()->Domains[0].DKIM[0].Retired);
  EXPECT_TRUE(loaded_->CurrentRoot()->Domains[0].DKIM[1].Signs());

  // Forced: no look-up at all. A key that is not pending is refused as such.
  auto third = svc_->MakeDKIMKey("example.org", "third", "ed25519");
  // "new" signs by now, so a third key of the same algorithm is pending again.
  ASSERT_TRUE(third && third->Pending);
  resolver->txt.clear();
  // With no checker, an unforced call would fail with ErrKeyNotPublished. Getting ErrKeyNotPending
  // shows that force skips the DNS step but not the service's own check of the key's state.
  auto st = activate(nullptr, "new", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrKeyNotPending)) << st.error().Message();
  // The table is empty at this point, so only force can let this activation through.
  auto forced = activate(dns, "third", true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_TRUE(loaded_->CurrentRoot()->Domains[0].DKIM[1].Retired);
  EXPECT_TRUE(loaded_->CurrentRoot()->Domains[0].DKIM[2].Signs());
}

TEST_F(ControlTest, AKeyMadeForAFailingDocumentLeavesNoFile) {
  // A document that no longer compiles (an alias pointing nowhere) refuses
  // the save: the key written for it is taken away again.
  auto root = std::make_shared<config::Root>(*loaded_->CurrentRoot());
  // Changed in a copy that is then set as the current root, so the document is already broken when
  // the key is made and the failure comes from the save, not from the arguments.
  root->Aliases[0].Destinations = {"nobody@example.org"};
  loaded_->SetRoot(root);
  auto made = svc_->MakeDKIMKey("example.org", "s1", "ed25519");
  ASSERT_FALSE(made);
  // The selector was given by hand because a failed call returns no KeyFile, and the path must be
  // known to look for a leftover.
  EXPECT_FALSE(fs::exists(dir_.path() + "/data/dkim/example.org/s1.key"));
}

TEST(DKIMHints, KeysGetTheirRecordsAndQuarantine) {
  // The prefix has 18 characters, so the record is 418 long and is split into strings of 255 and
  // 163.
  const std::string longKey = "v=DKIM1; k=rsa; p=" + std::string(400, 'A');
  DKIMHints dkim;
  // One key of each sort: retired, signing with a long record, signing with a short one, and one
  // whose file could not be read. The rows below follow this order.
  dkim["example.org"] = {{"202501", "rsa", true, "v=DKIM1; k=rsa; p=OLD", ""},
                         {"202502", "rsa", false, longKey, ""},
                         {"ed1", "ed25519", false, "v=DKIM1; k=ed25519; p=ED", ""},
                         {"lost", "rsa", false, "", "open: no such file"}};
  // This domain has a retired key only. Its record is still shown, but nothing signs, so the DMARC
  // policy expected below stays at p=none.
  dkim["retired.test"] = {{"old", "rsa", true, "v=DKIM1; k=rsa; p=R", ""}};
  // "Example.org" must find the hints stored under "example.org", so the name is cleaned before
  // the keys are looked up.
  const auto recs = BootstrapDNSRecords("mx.example.org", {"Example.org", "plain.test",
                                                           "retired.test"}, dkim);
  std::vector<std::string> rows;
  // Values are cut to 24 characters to keep the table readable. What lies beyond the cut is
  // checked by index further down.
  for (const auto& r : recs) rows.push_back(r.Kind + " " + r.Name + " " + r.Value.substr(0, 24));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "note mx.example.org Set A and AAAA records f",
                      "MX example.org 10 mx.example.org.",
                      "TXT example.org v=spf1 mx -all",
                      "TXT _dmarc.example.org v=DMARC1; p=quarantine; ",
                      "TXT 202501._domainkey.example.org v=DKIM1; k=rsa; p=OLD",
                      "TXT 202502._domainkey.example.org \"v=DKIM1; k=rsa; p=AAAAA",
                      "TXT ed1._domainkey.example.org v=DKIM1; k=ed25519; p=ED",
                      "note lost._domainkey.example.org The key file cannot be r",
                      "MX plain.test 10 mx.example.org.",
                      "TXT plain.test v=spf1 mx -all",
                      "TXT _dmarc.plain.test v=DMARC1; p=none; rua=ma",
                      "MX retired.test 10 mx.example.org.",
                      "TXT retired.test v=spf1 mx -all",
                      "TXT _dmarc.retired.test v=DMARC1; p=none; rua=ma",
                      "TXT old._domainkey.retired.test v=DKIM1; k=rsa; p=R",
                      "PTR (at your VPS provider) mx.example.org"}));
  // A long key in 255-byte strings; the DMARC note without keys as always.
  EXPECT_EQ(recs[5].Value, "\"" + longKey.substr(0, 255) + "\" \"" + longKey.substr(255) + "\"");
  // Row 4 is selector 202501: its record is still listed, with a purpose that says it is retired.
  EXPECT_NE(recs[4].Purpose.find("Retired"), std::string::npos);
  // Row 10 is the DMARC record of plain.test. In a list for one domain without keys it is row 3,
  // after the note, MX and SPF.
  EXPECT_EQ(recs[10].Purpose, BootstrapDNSRecords("mx.example.org", {"plain.test"})[3].Purpose);
  EXPECT_EQ(recs[3].Purpose.find("not built"), std::string::npos);
}

TEST(DKIMHints, APendingKeyIsShownToPublishButDoesNotCountAsSigning) {
  DKIMHints dkim;
  DKIMHint next{"next", "rsa", false, "v=DKIM1; k=rsa; p=NEW", ""};
  // Set by name, since the five values above do not include it.
  next.Pending = true;
  dkim["example.org"] = {next};
  const auto recs = BootstrapDNSRecords("mx.example.org", {"example.org"}, dkim);
  // Note, MX, SPF, DMARC, one DKIM record and PTR. The count also keeps the indexes below in
  // range.
  ASSERT_EQ(recs.size(), 6u);
  // The only key is pending, so nothing signs yet and a quarantine policy would come too early.
  EXPECT_EQ(recs[3].Value.substr(0, 16), "v=DMARC1; p=none");
  EXPECT_EQ(recs[4].Name, "next._domainkey.example.org");
  EXPECT_EQ(recs[4].Value, "v=DKIM1; k=rsa; p=NEW");
  EXPECT_NE(recs[4].Purpose.find("pending: publish this record, then activate"), std::string::npos)
      << recs[4].Purpose;
}

TEST_F(ControlTest, ReadDKIMHintsReadsOnlyThePublicHalves) {
  // A domain without keys gets no entry, not an empty one.
  EXPECT_TRUE(ReadDKIMHints(*loaded_->CurrentRoot()).empty());
  auto made = svc_->MakeDKIMKey("example.org", "s1", "ed25519");
  ASSERT_TRUE(made) << made.error().Message();
  auto root = std::make_shared<config::Root>(*loaded_->CurrentRoot());
  // Added to a copy in memory only: an entry whose key file cannot be opened.
  root->Domains[0].DKIM.push_back({"gone", "/nonexistent.key", "", true});
  const DKIMHints hints = ReadDKIMHints(*root);
  ASSERT_EQ(hints.size(), 1u);
  const auto& keys = hints.at("example.org");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Selector, "s1");
  EXPECT_EQ(keys[0].Algorithm, "ed25519");
  EXPECT_EQ(keys[0].Record, made->Record);
  // An unreadable file does not fail the whole call. The key keeps its place, with an empty record
  // and an error that names the path.
  EXPECT_TRUE(keys[1].Record.empty());
  EXPECT_NE(keys[1].Error.find("/nonexistent.key"), std::string::npos);
}

}  // namespace
}  // namespace postern::control::testing
