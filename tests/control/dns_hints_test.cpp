// DNS setup hints: which records, in which order, with which texts, and how
// host and domain names are cleaned.
#include "control/dns_hints.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace postern::control {
namespace {

TEST(BootstrapDNSRecords, OneDomainGivesNoteMXSPFDMARCAndPTRInOrder) {
  // The host loses its final dot but keeps its capitals, while the domain is trimmed and put in
  // lower case. The MX value gets the dot back: "10 Mail.Example.org.".
  const auto recs = BootstrapDNSRecords("Mail.Example.org.", {"  EXAMPLE.org "});
  ASSERT_EQ(recs.size(), 5u);
  const std::vector<DNSRecord> want = {
      {"note", "Mail.Example.org", "Set A and AAAA records for this hostname to this server's public IPs.",
       "Receivers and ACME need forward DNS to match your TLS and rDNS story."},
      {"MX", "example.org", "10 Mail.Example.org.", "Tells the Internet where to deliver mail for @example.org."},
      {"TXT", "example.org", "v=spf1 mx -all",
       "Authorizes this MX to send on behalf of the domain (tight example; tune for your outbound paths)."},
      {"TXT", "_dmarc.example.org", "v=DMARC1; p=none; rua=mailto:postmaster@example.org",
       "Start in monitoring mode; tighten policy after you sign outbound mail (DKIM not built into "
       "this server yet)."},
      {"PTR", "(at your VPS provider)", "Mail.Example.org",
       "Reverse DNS should resolve to the same name you advertise in SMTP/TLS. On Hetzner, set via "
       "console/API or Terraform hcloud_rdns."},
  };
  // The size check above keeps recs[i] in range. Fields are compared one by one so that a failure
  // names the field.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].Kind, want[i].Kind);
    EXPECT_EQ(recs[i].Name, want[i].Name);
    EXPECT_EQ(recs[i].Value, want[i].Value);
    EXPECT_EQ(recs[i].Purpose, want[i].Purpose);
  }
}

TEST(BootstrapDNSRecords, BlankHostsAndDomainsAreHandled) {
  // Without a host there is nothing to point at, so the whole list is empty even though a domain
  // is given.
  EXPECT_TRUE(BootstrapDNSRecords("", {"example.org"}).empty());
  EXPECT_TRUE(BootstrapDNSRecords("  .", {"example.org"}).empty()) << "dot removed, then blank";

  // Without domains only the two records about the host itself remain, the note first and PTR
  // last.
  const auto bare = BootstrapDNSRecords(" mx.example.org ", {});
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].Kind, "note");
  EXPECT_EQ(bare[0].Name, "mx.example.org");
  EXPECT_EQ(bare[1].Kind, "PTR");

  // A blank entry leaves no gap; a repeated domain is repeated.
  const auto recs = BootstrapDNSRecords("mx.example.org", {"a.test", " ", "", "b.test", "A.test"});
  // Five entries, two of them blank, leave three domains with three records each. With the note
  // and PTR that makes eleven rows, and "A.test" comes out as a second a.test.
  std::vector<std::string> names;
  for (const auto& r : recs) names.push_back(r.Kind + " " + r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "note mx.example.org", "MX a.test", "TXT a.test", "TXT _dmarc.a.test",
                       "MX b.test", "TXT b.test", "TXT _dmarc.b.test", "MX a.test", "TXT a.test",
                       "TXT _dmarc.a.test", "PTR (at your VPS provider)"}));
}

}  // namespace
}  // namespace postern::control
