// DKIM through the control service and the hints: a key made for a listed
// domain lies in its file (0600, in a 0700 directory) and is named in the
// saved file; a second key of the same algorithm retires the first, one of
// the other algorithm joins it; refusals leave no file behind; removing an
// entry takes the file this service made. The hints then show each key's
// record and a quarantine DMARC policy; without keys they are as always.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "dkim/key.h"
#include "fixture.h"

namespace postern::control::testing {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(ControlTest, MakingRotatingAndRemovingDKIMKeys) {
  auto first = svc_->MakeDKIMKey("EXAMPLE.org", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Domain, "example.org");
  EXPECT_EQ(first->Algorithm, "rsa");
  EXPECT_EQ(first->Selector.size(), 6u) << first->Selector;  // <yyyymm>
  EXPECT_EQ(first->KeyFile, dir_.path() + "/data/dkim/example.org/" + first->Selector + ".key");
  EXPECT_EQ(first->RecordName, first->Selector + "._domainkey.example.org");
  EXPECT_TRUE(first->Record.starts_with("v=DKIM1; k=rsa; p=MIIB"));
  EXPECT_EQ(modeOf(first->KeyFile), 0600u);
  EXPECT_EQ(modeOf(dir_.path() + "/data/dkim/example.org"), 0700u);
  auto key = dkim::PrivateKey::ReadFile(first->KeyFile);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->DNSRecord(), first->Record);
  EXPECT_EQ(fileText().find("PRIVATE"), std::string::npos);
  EXPECT_NE(fileText().find("    dkim:\n      selector: \"" + first->Selector + "\"\n"
                            "      key_file: " + first->KeyFile + "\n"),
            std::string::npos)
      << fileText();

  // The same month again: the next free selector; the older rsa key retires.
  auto second = svc_->MakeDKIMKey("example.org", "", "rsa");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Selector, first->Selector + "-2");
  auto ed = svc_->MakeDKIMKey("example.org", "ed1", "ed25519");
  ASSERT_TRUE(ed) << ed.error().Message();
  const auto& keys = loaded_->CurrentRoot()->Domains[0].DKIM;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].Retired);
  EXPECT_FALSE(keys[1].Retired);
  EXPECT_FALSE(keys[2].Retired);
  EXPECT_EQ(keys[2].Algorithm, "ed25519");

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
    const std::string before = fileText();
    auto made = svc_->MakeDKIMKey(r.domain, r.selector, r.algorithm);
    ASSERT_FALSE(made) << r.domain << " " << r.selector;
    EXPECT_TRUE(made.error().Is(*r.sentinel)) << made.error().Message();
    EXPECT_EQ(fileText(), before);
  }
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
  auto gone = svc_->RemoveDKIMKey("example.org", first->Selector);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrSelectorNotFound));
}

TEST_F(ControlTest, AKeyMadeForAFailingDocumentLeavesNoFile) {
  // A document that no longer compiles (an alias pointing nowhere) refuses
  // the save: the key written for it is taken away again.
  auto root = std::make_shared<config::Root>(*loaded_->CurrentRoot());
  root->Aliases[0].Destinations = {"nobody@example.org"};
  loaded_->SetRoot(root);
  auto made = svc_->MakeDKIMKey("example.org", "s1", "ed25519");
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(dir_.path() + "/data/dkim/example.org/s1.key"));
}

TEST(DKIMHints, KeysGetTheirRecordsAndQuarantine) {
  const std::string longKey = "v=DKIM1; k=rsa; p=" + std::string(400, 'A');
  DKIMHints dkim;
  dkim["example.org"] = {{"202501", "rsa", true, "v=DKIM1; k=rsa; p=OLD", ""},
                         {"202502", "rsa", false, longKey, ""},
                         {"ed1", "ed25519", false, "v=DKIM1; k=ed25519; p=ED", ""},
                         {"lost", "rsa", false, "", "open: no such file"}};
  dkim["retired.test"] = {{"old", "rsa", true, "v=DKIM1; k=rsa; p=R", ""}};
  const auto recs = BootstrapDNSRecords("mx.example.org", {"Example.org", "plain.test",
                                                           "retired.test"}, dkim);
  std::vector<std::string> rows;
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
  EXPECT_NE(recs[4].Purpose.find("Retired"), std::string::npos);
  EXPECT_EQ(recs[10].Purpose, BootstrapDNSRecords("mx.example.org", {"plain.test"})[3].Purpose);
  EXPECT_EQ(recs[3].Purpose.find("not built"), std::string::npos);
}

TEST_F(ControlTest, ReadDKIMHintsReadsOnlyThePublicHalves) {
  EXPECT_TRUE(ReadDKIMHints(*loaded_->CurrentRoot()).empty());
  auto made = svc_->MakeDKIMKey("example.org", "s1", "ed25519");
  ASSERT_TRUE(made) << made.error().Message();
  auto root = std::make_shared<config::Root>(*loaded_->CurrentRoot());
  root->Domains[0].DKIM.push_back({"gone", "/nonexistent.key", "", true});
  const DKIMHints hints = ReadDKIMHints(*root);
  ASSERT_EQ(hints.size(), 1u);
  const auto& keys = hints.at("example.org");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Selector, "s1");
  EXPECT_EQ(keys[0].Algorithm, "ed25519");
  EXPECT_EQ(keys[0].Record, made->Record);
  EXPECT_TRUE(keys[1].Record.empty());
  EXPECT_NE(keys[1].Error.find("/nonexistent.key"), std::string::npos);
}

}  // namespace
}  // namespace postern::control::testing
