// The verdicts, judged from what DNS holds without asking it: per kind of
// record from the records found, and for a whole checklist from the
// answers to its questions.
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "control/dns_hints.h"
#include "control/dns_judge.h"
#include "deliver/resolver.h"

namespace postern::control {
namespace {

using Strings = std::vector<std::string>;

// A successful answer. An empty list means that the question was answered but no such record was
// found, which is not a failure.
Answer found(Strings texts) { return texts; }
// The sentinel is wrapped with a detail, so the judges have to recognise it inside another error.
// It leads to "missing", whereas the plain failure below leads to "unchecked".
Answer nxdomain() { return base::Fail(base::Error::WithDetail(deliver::ErrDomainNotFound, "x")); }
Answer servfail() { return base::Fail("lookup: server failure"); }

const std::string kHost = "mx.example.org";
const std::string kDKIM = "v=DKIM1; k=ed25519; p=ABCDEF==";

// Builds the checklist with the real hints code, so the judges are tested against the texts users
// are shown. One signing key brings it to six records.
std::vector<DNSRecord> records() {
  DKIMHints dkim;
  dkim["example.org"] = {{"s1", "ed25519", false, kDKIM, ""}};
  return BootstrapDNSRecords(kHost, {"example.org"}, dkim);
}

// Each case answers every question; the verdicts are read in record order:
// host, MX, SPF, DMARC, DKIM, PTR.
TEST(JudgeRecords, VerdictsPerKindOfRecord) {
  const auto recs = records();
  ASSERT_EQ(recs.size(), 6u);
  // The field own holds the addresses the server is known to have. When it is empty, there is
  // nothing to compare the host's addresses with.
  struct Case {
    const char* name;
    Answers answers;
    std::vector<boost::asio::ip::address> own;
    Strings want;
  };
  // Several answers are spelled otherwise than suggested and must still match: capitals and a
  // final dot in the MX, extra spaces in the SPF, no v= tag and a gap inside the DKIM key. The
  // foreign TXT beside the SPF record must not disturb it, nor the empty AAAA answer the host row.
  const Answers allGood = {
      {{"A", kHost}, found({"192.0.2.1"})},
      {{"AAAA", kHost}, found({})},
      {{"MX", "example.org"}, found({"10 MX.Example.org."})},
      {{"TXT", "example.org"}, found({"google-site-verification=x", "v=spf1   MX -all"})},
      {{"TXT", "_dmarc.example.org"},
       found({"v=DMARC1;p=quarantine; rua=mailto:postmaster@example.org"})},
      {{"TXT", "s1._domainkey.example.org"}, found({"k=ed25519; p=ABC DEF=="})},
      {{"PTR", "192.0.2.1"}, found({"mx.example.org."})},
  };
  Answers different = allGood;
  different[{"A", kHost}] = found({"198.51.100.7"});
  different[{"MX", "example.org"}] = found({"10 mail.elsewhere.test."});
  different[{"TXT", "example.org"}] = found({"v=spf1 a -all"});
  different[{"TXT", "_dmarc.example.org"}] = found({"v=DMARC1; p=none"});
  // The key text is the suggested one and only the type differs, so comparing p= alone would
  // wrongly pass this.
  different[{"TXT", "s1._domainkey.example.org"}] = found({"v=DKIM1; k=rsa; p=ABCDEF=="});
  // The reverse entry is stored under the changed A address, because the PTR verdict starts from
  // the addresses that DNS gives for the host.
  different[{"PTR", "198.51.100.7"}] = found({"static.provider.test"});
  // There is no PTR entry here: with no address for the host there is nothing to look up in
  // reverse, and the PTR row is expected as missing too.
  const Answers missing = {
      {{"A", kHost}, nxdomain()},
      {{"AAAA", kHost}, nxdomain()},
      {{"MX", "example.org"}, found({})},
      {{"TXT", "example.org"}, found({"some=token"})},
      {{"TXT", "_dmarc.example.org"}, nxdomain()},
      {{"TXT", "s1._domainkey.example.org"}, nxdomain()},
  };
  // With both address look-ups failing, the server's address is unknown and not absent. So PTR
  // must come out as "unchecked", where the case above has "missing".
  Answers failing = allGood;
  failing[{"A", kHost}] = servfail();
  failing[{"AAAA", kHost}] = servfail();
  failing[{"MX", "example.org"}] = servfail();
  Answers noReverse = allGood;
  noReverse[{"PTR", "192.0.2.1"}] = nxdomain();
  const std::vector<Case> cases = {
      {"all published", allGood, {}, {"published", "published", "published", "published",
                                      "published", "published"}},
      {"own address named", allGood, {boost::asio::ip::make_address("192.0.2.1")},
       {"published", "published", "published", "published", "published", "published"}},
      {"all different", different, {boost::asio::ip::make_address("192.0.2.1")},
       {"different", "different", "different", "different", "different", "different"}},
      {"all missing", missing, {}, {"missing", "missing", "missing", "missing", "missing",
                                    "missing"}},
      {"no reverse entry", noReverse, {}, {"published", "published", "published", "published",
                                           "published", "missing"}},
      {"server failures", failing, {}, {"unchecked", "unchecked", "published", "published",
                                        "published", "unchecked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto live = JudgeRecords(kHost, recs, c.answers, c.own);
    Strings got;
    for (const auto& l : live) got.emplace_back(VerdictName(l.Verdict));
    EXPECT_EQ(got, c.want);
  }
  // What DNS said is shown beside what we suggest: only the records of the
  // kind in question.
  const auto live = JudgeRecords(kHost, recs, different, {});
  EXPECT_EQ(live[2].Live, Strings{"v=spf1 a -all"});
  // A reverse entry is shown together with the address it was asked for, since the name alone
  // would not say which one is wrong.
  EXPECT_EQ(live[5].Live, Strings{"198.51.100.7 -> static.provider.test"});
  // The text appears as DNS holds it, with its three spaces, although the comparison ignored them.
  // The site verification text found at the same name is left out.
  EXPECT_EQ(JudgeRecords(kHost, recs, allGood, {})[2].Live, Strings{"v=spf1   MX -all"});
  EXPECT_EQ(JudgeRecords(kHost, recs, failing, {})[1].Error, "lookup: server failure");
}

TEST(JudgeRecords, QuestionsFollowTheRecords) {
  const auto recs = records();
  // Questions come sorted by type and then by name, not in checklist order, which is why _dmarc
  // stands before example.org. No PTR question is among them, as it needs the addresses first.
  const auto first = QuestionsFor(kHost, recs);
  EXPECT_EQ(first, (std::vector<Question>{{"A", kHost},
                                          {"AAAA", kHost},
                                          {"MX", "example.org"},
                                          {"TXT", "_dmarc.example.org"},
                                          {"TXT", "example.org"},
                                          {"TXT", "s1._domainkey.example.org"}}));
  // The second round: only the answers to A and AAAA tell which addresses to ask about, and each
  // of the two gives one PTR question.
  const Answers answers = {{{"A", kHost}, found({"192.0.2.1"})},
                           {{"AAAA", kHost}, found({"2001:db8::1"})}};
  EXPECT_EQ(ReverseQuestions(kHost, answers),
            (std::vector<Question>{{"PTR", "192.0.2.1"}, {"PTR", "2001:db8::1"}}));
}

// The TXT records found at a name, judged against the SPF, DMARC and DKIM
// record suggested there: only texts of the record's kind count, spelling
// is compared as receivers read it, and two SPF records are a finding of
// their own however right one of them is.
TEST(JudgeTXT, RecordsFoundInVerdictOut) {
  const DNSRecord spf{"TXT", "example.org", "v=spf1 mx -all", ""};
  const DNSRecord dmarc{"TXT", "_dmarc.example.org",
                        "v=DMARC1; p=none; rua=mailto:postmaster@example.org", ""};
  const DNSRecord dkim{"TXT", "s1._domainkey.example.org", kDKIM, ""};
  const std::string two = "two SPF records: receivers treat this as an error";
  // The fields after the verdict are the texts to be shown and the error text. The version tag
  // counts as a whole word: "v=spf10" is no SPF record, while a bare "v=spf1" is one. A DKIM
  // record without k= means rsa, so it differs from the suggested ed25519 key even with the same
  // p=.
  const struct {
    const char* what;
    DNSRecord expected;
    Strings found;
    const char* verdict;
    Strings shown;
    std::string detail;
  } rows[] = {
      {"spf as suggested", spf, {"v=spf1 mx -all"}, "published", {"v=spf1 mx -all"}, ""},
      {"spf spelled otherwise", spf, {"token=1", "V=SPF1  MX   -ALL "}, "published",
       {"V=SPF1  MX   -ALL "}, ""},
      {"spf other", spf, {"v=spf1 a -all"}, "different", {"v=spf1 a -all"}, ""},
      {"spf none", spf, {"token=1"}, "missing", {}, ""},
      {"spf nothing at the name", spf, {}, "missing", {}, ""},
      {"not spf, only alike", spf, {"v=spf10 mx -all"}, "missing", {}, ""},
      {"spf alone, no mechanism", spf, {"v=spf1"}, "different", {"v=spf1"}, ""},
      {"suggested beside an old one", spf, {"v=spf1 a -all", "v=spf1 mx -all"}, "different",
       {"v=spf1 a -all", "v=spf1 mx -all"}, two},
      {"the suggested one twice", spf, {"v=spf1 mx -all", "v=spf1  mx -all"}, "different",
       {"v=spf1 mx -all", "v=spf1  mx -all"}, two},
      {"two others", spf, {"v=spf1 a -all", "v=spf1 ip4:192.0.2.1 -all", "token=1"},
       "different", {"v=spf1 a -all", "v=spf1 ip4:192.0.2.1 -all"}, two},
      {"dmarc tag by tag", dmarc,
       {"v=DMARC1;rua=mailto:postmaster@example.org;   p=none"}, "published",
       {"v=DMARC1;rua=mailto:postmaster@example.org;   p=none"}, ""},
      {"dmarc other policy", dmarc, {"v=DMARC1; p=reject"}, "different",
       {"v=DMARC1; p=reject"}, ""},
      {"spf at a dmarc name", dmarc, {"v=spf1 mx -all"}, "missing", {}, ""},
      {"dkim by its key", dkim, {"k=ed25519; p=AB CD EF=="}, "published",
       {"k=ed25519; p=AB CD EF=="}, ""},
      {"dkim other key type", dkim, {"v=DKIM1; p=ABCDEF=="}, "different",
       {"v=DKIM1; p=ABCDEF=="}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const LiveRecord got = JudgeTXT(row.expected, row.found);
    EXPECT_EQ(VerdictName(got.Verdict), row.verdict);
    EXPECT_EQ(got.Live, row.shown);
    // Empty unless two SPF records were found. Then it is set even if one of them, or both, match
    // the suggestion.
    EXPECT_EQ(got.Error, row.detail);
  }
  // Through the whole checklist the finding stays on the SPF row alone.
  const auto recs = records();
  // Only one question is answered. The others are absent from the map altogether, which the judges
  // report as "not asked" and do not take for a missing record.
  const Answers answers = {
      {{"TXT", "example.org"}, found({"v=spf1 mx -all", "v=spf1 include:old.example -all"})},
  };
  const auto live = JudgeRecords(kHost, recs, answers, {});
  EXPECT_EQ(VerdictName(live[2].Verdict), "different");
  EXPECT_EQ(live[2].Error, two);
  EXPECT_EQ(live[3].Error, "not asked");
}

// What the judges are handed besides the answers: MX records as texts,
// and the addresses the listeners bind that DNS should name.
TEST(JudgeInputs, MXTextsAndPublicListenAddresses) {
  // Lower preference first, and by name where it is equal, so b.test comes before mx1. A final dot
  // is added only where there is none yet.
  EXPECT_EQ(MXTexts({{"mx2.example.org", 20}, {"mx1.example.org.", 10}, {"b.test", 10}}),
            (Strings{"10 b.test.", "10 mx1.example.org.", "20 mx2.example.org."}));
  EXPECT_EQ(MXTexts({}), Strings{});

  // The three columns are the listeners' bind addresses, and the wanted list follows their order.
  // Wildcard and loopback addresses are dropped because DNS should not name them.
  const struct {
    const char* what;
    std::string listen, submission, smtps;
    Strings want;
  } rows[] = {
      {"wildcard and loopback name nothing", "0.0.0.0:25", "[::]:587", "127.0.0.1:465", {}},
      {"an address once, however often bound", "192.0.2.1:25", "192.0.2.1:587", "", {"192.0.2.1"}},
      {"IPv6 in brackets", "[2001:db8::1]:25", "[::1]:587", "198.51.100.2:465",
       {"2001:db8::1", "198.51.100.2"}},
      {"a name or no port is no address", "mx.example.org:25", "192.0.2.9", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new config for each row, so that no listener address carries over from the row before.
    config::Config cfg;
    cfg.ListenAddr = row.listen;
    cfg.SubmissionListenAddr = row.submission;
    cfg.SMTPSListenAddr = row.smtps;
    Strings got;
    for (const auto& a : PublicListenAddresses(cfg)) got.push_back(a.to_string());
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace postern::control
