// The exact bytes of the API's JSON replies (member order, omissions,
// escaping, the zero timestamp) and the status code of each control error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "config/config.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "controlapi/internal.h"

namespace postern::controlapi {
namespace {

TEST(Replies, StatusKeepsItsMemberOrderAndOmitsEmptyParts) {
  control::Status st;
  st.ConfigPath = "/etc/postern/<x>&.yaml";
  st.DomainCount = 2;
  st.MailboxCount = 3;
  st.AliasCount = 0;
  EXPECT_EQ(statusJSON(st, "", {}, {}),
            "{\"status\":{\"ConfigPath\":\"/etc/postern/\\u003cx\\u003e\\u0026.yaml\","
            "\"DomainCount\":2,\"MailboxCount\":3,\"AliasCount\":0,"
            "\"LastPersisted\":\"0001-01-01T00:00:00Z\"}}");

  st.LastPersisted = base::Time::FromUnixNanos(1765769125123400000);
  const auto hints = control::BootstrapDNSRecords("mx.example.org", {});
  EXPECT_EQ(statusJSON(st, "mx.example.org", {"Example.org", "b.test"}, hints),
            "{\"status\":{\"ConfigPath\":\"/etc/postern/\\u003cx\\u003e\\u0026.yaml\","
            "\"DomainCount\":2,\"MailboxCount\":3,\"AliasCount\":0,"
            "\"LastPersisted\":\"2025-12-15T03:25:25.1234Z\"},"
            "\"hostname\":\"mx.example.org\",\"localDomains\":[\"Example.org\",\"b.test\"],"
            "\"dnsHints\":[{\"Kind\":\"note\",\"Name\":\"mx.example.org\",\"Value\":\"Set A and "
            "AAAA records for this hostname to this server's public IPs.\",\"Purpose\":\"Receivers "
            "and ACME need forward DNS to match your TLS and rDNS story.\"},{\"Kind\":\"PTR\","
            "\"Name\":\"(at your VPS provider)\",\"Value\":\"mx.example.org\",\"Purpose\":\"Reverse "
            "DNS should resolve to the same name you advertise in SMTP/TLS. On Hetzner, set via "
            "console/API or Terraform hcloud_rdns.\"}]}");
}

TEST(Replies, MapRepliesHaveSortedKeys) {
  EXPECT_EQ(healthJSON(), "{\"status\":\"ok\"}");
  EXPECT_EQ(dnsHintsJSON("", {}), "{\"hostname\":\"\",\"records\":null}");
  EXPECT_EQ(domainUpsertJSON("Ex&ample.org", false),
            "{\"domain\":\"Ex\\u0026ample.org\",\"localDelivery\":false,\"ok\":true}");
  EXPECT_EQ(mailboxUpsertJSON("a@b.test"), "{\"mailbox\":\"a@b.test\",\"ok\":true}");
  EXPECT_EQ(applyJSON(), "{\"ok\":true}");
}

TEST(Replies, LocalDomainsComeFromTheDocumentElseTheCompiledRecord) {
  config::Root root;
  root.Domains = {{" A.test ", true}, {"b.test", false}, {"  ", true}, {"c.test", true}};
  config::Config cfg;
  cfg.LocalDomains = {"compiled.test"};
  EXPECT_EQ(currentLocalDomains(&root, &cfg), (std::vector<std::string>{"A.test", "c.test"}));
  root.Domains = {{"b.test", false}};
  EXPECT_EQ(currentLocalDomains(&root, &cfg), (std::vector<std::string>{"compiled.test"}));
  EXPECT_TRUE(currentLocalDomains(nullptr, nullptr).empty());
}

TEST(StatusCodeForControlErr, SentinelsMapThroughWrappingAndTheRestIs500) {
  using namespace control;
  const struct {
    base::Error err;
    int code;
  } rows[] = {
      {base::Error::WithDetail(ErrDuplicateDomain, "x"), 409},
      {ErrDuplicateMailbox, 409},
      {base::Error::Wrap("outer: ", base::Error::WithDetail(ErrInvalidAddress, "x")), 400},
      {ErrEmptyDomainName, 400},
      {ErrMailboxNoDelivery, 400},
      {ErrUnknownDomain, 400},
      {base::Error::WithDetail(ErrInvalidName, "domain name contains a control character"), 400},
      {base::Error::WithDetail(ErrConcurrentChange, "alias \"a@x\": ..."), 409},
      {ErrMailboxNotFound, 404},
      {ErrDomainNotFound, 404},
      {ErrNoRuntime, 424},
      {ErrNoConfigPath, 500},
      {ErrAliasMailboxConflict, 500},
      {ErrDuplicateAlias, 500},
      {ErrAliasNotFound, 500},
      {ErrAliasNoDestinations, 500},
      {base::Error("duplicate domain"), 500},  // the same text is not the sentinel
      {base::Error("server.hostname is required"), 500},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(statusCodeForControlErr(row.err), row.code) << row.err.Message();
  }
}

}  // namespace
}  // namespace postern::controlapi
