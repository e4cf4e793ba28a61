// Every validation rule, in one table: each row a minimal document that
// breaks exactly one rule (or passes), the environment it runs in, and the
// exact text an operator will read. Rows that pass document the boundaries.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "config/internal.h"
#include "testenv.h"

namespace postern::config {
namespace {

using testing::ScopedEnv;
using testing::testdata;

// A chain of n aliases c1 -> c2 -> ... -> cn -> box, all on example.com.
std::string aliasChain(int n) {
  // With n = 0 the text ends in a bare "aliases:", which parses as an empty list. The large test
  // at the end uses that to get the server, domain and mailbox and then adds its own aliases.
  std::string doc =
      "server: {hostname: mx.example.com}\n"
      "domains: [{name: example.com, local_delivery: true}]\n"
      "mailboxes: [{address: box@example.com, local_inbox: true}]\n"
      "aliases:\n";
  for (int i = 1; i <= n; ++i) {
    // The last alias points to the mailbox, so the chain ends in a valid address. For n = 2 this
    // gives c1 to c2 and c2 to box.
    const std::string next = i == n ? "box" : "c" + std::to_string(i + 1);
    doc += "  - {address: c" + std::to_string(i) + "@example.com, destinations: [" + next +
           "@example.com]}\n";
  }
  return doc;
}

// One document with its expected verdict. The name appears in the failure output and carries the
// number of the rule it tests.
struct Row {
  std::string name;
  std::string doc;
  std::string want;  // "" = valid
  // The default lets rows that need no environment leave the field out.
  std::map<std::string, std::string> env = {};
};

// The rows follow the order in which the rules are checked. Some documents break several rules at
// once, and the expected text then shows which rule comes first, so moving a check can change a
// row's result without changing any rule.
TEST(Validation, EachRuleFailsWithItsOwnTextInOrder) {
  // H, D and MB are complete top-level lines, to be joined in any combination that does not repeat
  // a key.
  const std::string H = "server: {hostname: mx.example.com}\n";
  const std::string D = "domains: [{name: example.com, local_delivery: true}]\n";
  const std::string MB = "mailboxes: [{address: a@example.com, local_inbox: true}]\n";
  // These have to be existing files, because validation looks up both paths; rows for a missing
  // file use /nonexistent instead.
  const std::string cert = testdata("cert.pem");
  const std::string key = testdata("key.pem");
  // LE and ADM stop inside an open flow mapping: the row adds the remaining keys and the closing
  // brace.
  const std::string LE = "tls: {enabled: true, mode: letsencrypt, email: ops@example.com, ";
  // The value x is enough to get past the password rule to the listener rules, so for the admin
  // console validation asks for a hash to be present and does not check its form.
  const std::string ADM = "admin: {enabled: true, username: root, password_hash: x, ";

  // Names, modes and addresses are compared without regard to case or outer blanks. In messages a
  // refused value is quoted as written, as in " Pigeon", while a valid address appears in lower
  // case. A chain of 65 aliases is the longest that passes; the error for 66 names c66, the alias
  // one step too far. Development mode skips the TLS rules but not those for the admin console,
  // and an environment variable can stand in for a missing admin key.
  const Row rows[] = {
      {"valid minimal", H + D, ""},
      // 1-2: server
      {"r1 empty document", "", "server.hostname is required"},
      {"r1 blank hostname, checked before anything else",
       "server: {hostname: \"  \", smtps_listen: \":465\"}\ndomains: [{name: \"\"}]\n",
       "server.hostname is required"},
      {"r2 smtps without tls", "server: {hostname: h, smtps_listen: \":465\"}\n" + D,
       "server.smtps_listen requires tls.enabled"},
      {"r2 smtps in dev mode", "server: {hostname: h, smtps_listen: \":465\", dev_mode: true}\n" + D,
       ""},
      // The queue lifetime, when it is set at all.
      {"lifetime in hours", "server: {hostname: h, max_queue_lifetime: \" 72h \"}\n" + D, ""},
      {"lifetime not a duration", "server: {hostname: h, max_queue_lifetime: 5 days}\n" + D,
       "server.max_queue_lifetime: time: unknown unit \" days\" in duration \"5 days\""},
      {"lifetime zero", "server: {hostname: h, max_queue_lifetime: 0s}\n" + D,
       "server.max_queue_lifetime must be positive"},
      {"lifetime negative", "server: {hostname: h, max_queue_lifetime: -1h}\n" + D,
       "server.max_queue_lifetime must be positive"},
      // Outbound TLS and delivery notices, when they are set at all.
      {"outbound tls may", "server: {hostname: h, outbound_tls: \" May \"}\n" + D, ""},
      {"outbound tls none", "server: {hostname: h, outbound_tls: none}\n" + D, ""},
      {"outbound tls unknown", "server: {hostname: h, outbound_tls: verify}\n" + D,
       "server.outbound_tls: unknown \"verify\" (use \"may\" or \"none\")"},
      {"mailbox format maildir", "server: {hostname: h, mailbox_format: \" Maildir \"}\n" + D, ""},
      {"mailbox format unknown", "server: {hostname: h, mailbox_format: mbox}\n" + D,
       "server.mailbox_format: unknown \"mbox\" (use \"eml\" or \"maildir\")"},
      {"r2 smtps with dev block", "server: {hostname: h, smtps_listen: \":465\"}\n"
       "dev_mode: {enabled: true}\n" + D, ""},
      // 3-4: domains
      {"r3 blank domain", H + "domains: [{name: \" \"}]\n", "domain name is empty"},
      {"r4 duplicate domain by case and blanks",
       H + "domains: [{name: Example.com}, {name: \" example.COM \"}]\n",
       "duplicate domain \"example.com\""},
      // 5-9: mailboxes
      {"r5 mailbox without @", H + D + "mailboxes: [{address: nobody, local_inbox: true}]\n",
       "mailbox \"nobody\": invalid address \"nobody\""},
      {"r5 malformed display form", H + D + "mailboxes: [{address: \"A <a@example.com\", local_inbox: true}]\n",
       "mailbox \"A <a@example.com\": malformed address: missing '>'"},
      {"r6 duplicate mailbox by case and display name",
       H + D + "mailboxes: [{address: a@example.com, local_inbox: true},"
               " {address: \"Al <A@Example.COM>\", local_inbox: true}]\n",
       "duplicate mailbox address \"a@example.com\""},
      {"r7 mailbox domain not listed", H + D + "mailboxes: [{address: a@other.test, local_inbox: true}]\n",
       "mailbox \"a@other.test\": domain \"other.test\" is not listed under domains"},
      {"r7 address ending in @", H + D + "mailboxes: [{address: a@, local_inbox: true}]\n",
       "mailbox \"a@\": domain \"\" is not listed under domains"},
      {"r8 keep_local_copy alone", H + D + "mailboxes: [{address: a@example.com, keep_local_copy: true}]\n",
       "mailbox \"a@example.com\": need local_inbox and/or forward_to"},
      {"r8 forward_to alone is enough",
       H + D + "mailboxes: [{address: a@example.com, forward_to: [x@elsewhere.test]}]\n", ""},
      {"r9 bad forward_to", H + D + "mailboxes: [{address: A@example.com, forward_to: [ok@x.test, \" \"]}]\n",
       "mailbox \"a@example.com\" forward_to \" \": empty address"},
      // 10-14: aliases, first pass
      {"r10 alias without @", H + D + "aliases: [{address: postmaster, destinations: [a@x.test]}]\n",
       "alias \"postmaster\": invalid address \"postmaster\""},
      {"r11 duplicate alias",
       H + D + "aliases: [{address: al@example.com, destinations: [a@x.test]},"
               " {address: AL@example.com, destinations: [b@x.test]}]\n",
       "duplicate alias address \"al@example.com\""},
      {"r12 mailbox and alias", H + D + MB + "aliases: [{address: A@example.com, destinations: [x@y.test]}]\n",
       "address \"a@example.com\" is both mailbox and alias"},
      {"r13 alias domain not listed", H + D + "aliases: [{address: al@other.test, destinations: [a@x.test]}]\n",
       "alias \"al@other.test\": domain \"other.test\" is not listed under domains"},
      {"r14 alias without destinations", H + D + "aliases: [{address: al@example.com}]\n",
       "alias \"al@example.com\": destinations required"},
      // 15-16: aliases, second pass (runs after every alias passed the first)
      {"r14 of a later alias comes before r15 of an earlier one",
       H + D + "aliases: [{address: Al@example.com, destinations: [bogus]}, {address: al2@example.com}]\n",
       "alias \"al2@example.com\": destinations required"},
      {"r15 bad destination", H + D + "aliases: [{address: Al@example.com, destinations: [bogus]}]\n",
       "alias \"al@example.com\" destination \"bogus\": invalid address \"bogus\""},
      {"r16 unknown local destination",
       H + D + MB + "aliases: [{address: al@example.com, destinations: [a@example.com, Ghost@Example.com]}]\n",
       "alias \"al@example.com\": destination \"ghost@example.com\" is not a mailbox or alias on this "
       "server"},
      {"r16 external destination passes",
       H + D + "aliases: [{address: al@example.com, destinations: [someone@elsewhere.test]}]\n", ""},
      // 17-18: loops and chains
      {"r17 self loop", H + D + "aliases: [{address: al@example.com, destinations: [AL@example.com]}]\n",
       "alias loop involving \"al@example.com\""},
      {"r17 two-alias cycle names the first alias",
       H + D + "aliases: [{address: b@example.com, destinations: [c@example.com]},"
               " {address: c@example.com, destinations: [b@example.com]}]\n",
       "alias loop involving \"b@example.com\""},
      {"r18 chain of 65 passes", aliasChain(65), ""},
      {"r18 chain of 66 fails at the 66th", aliasChain(66), "alias chain too long (current \"c66@example.com\")"},
      // 19-30: TLS, outside development mode only
      {"tls off ignores any mode", H + D + "tls: {enabled: false, mode: pigeon, auto_tls: true}\n", ""},
      {"dev mode ignores tls", "server: {hostname: h, dev_mode: true}\n" + D +
       "tls: {enabled: true, mode: pigeon}\n", ""},
      {"r19 auto_tls", H + D + "tls: {enabled: true, auto_tls: true, mode: pigeon}\n",
       "tls.auto_tls is deprecated; use tls.mode: \"letsencrypt\" and ACME settings instead"},
      {"r21 file mode without key", H + D + "tls: {enabled: true, cert_file: " + cert + ", key_file: \" \"}\n",
       "tls.enabled with mode file requires cert_file and key_file"},
      {"r21 FILE in capitals is file mode", H + D + "tls: {enabled: true, mode: \" FILE \"}\n",
       "tls.enabled with mode file requires cert_file and key_file"},
      {"r22 missing cert", H + D + "tls: {enabled: true, cert_file: /nonexistent/c.pem, key_file: " + key + "}\n",
       "tls.cert_file: stat /nonexistent/c.pem: no such file or directory"},
      {"r23 missing key", H + D + "tls: {enabled: true, cert_file: " + cert + ", key_file: /nonexistent/k.pem}\n",
       "tls.key_file: stat /nonexistent/k.pem: no such file or directory"},
      {"r22-23 both present", H + D + "tls: {enabled: true, cert_file: " + cert + ", key_file: " + key + "}\n",
       ""},
      {"r24 no email", H + D + "tls: {enabled: true, mode: LetsEncrypt, email: \" \"}\n",
       "tls.email is required when tls.mode is letsencrypt"},
      {"r25 no domains", H + D + LE + "domains: []}\n",
       "tls.domains is required when tls.mode is letsencrypt"},
      {"r26 no cert_store", H + D + LE + "domains: [\"\"]}\n",
       "tls.cert_store is required when tls.mode is letsencrypt"},
      {"r27 dns-01 in capitals", H + D + LE + "domains: [mx.example.com], cert_store: /var/acme, challenge: DNS-01}\n",
       "tls.challenge dns-01 is not implemented yet; use http-01 or external DNS automation"},
      {"r28 unknown challenge", H + D + LE + "domains: [mx.example.com], cert_store: /var/acme, challenge: \" TLS-ALPN-01\"}\n",
       "tls.challenge: unsupported \" TLS-ALPN-01\""},
      {"r29 no challenge listener", H + D + LE + "domains: [mx.example.com], cert_store: /var/acme}\n",
       "tls.acme_http_listen is required for http-01 (public TCP 80), e.g. 0.0.0.0:80"},
      {"r29 complete letsencrypt", H + D + LE +
       "domains: [mx.example.com], cert_store: /var/acme, challenge: HTTP-01, acme_http_listen: \":80\"}\n", ""},
      {"r30 unknown mode", H + D + "tls: {enabled: true, mode: \" Pigeon\"}\n",
       "tls.mode: unknown \" Pigeon\" (use \"file\" or \"letsencrypt\")"},
      // 31-35: admin console, also in development mode
      {"r31 admin off", H + D + "admin: {enabled: false}\n", ""},
      {"r31 MAILADMIN_ENABLED=1 is not true", H + D, "", {{"MAILADMIN_ENABLED", "1"}}},
      {"r32 enabled by TRUE in the environment", H + D, "admin: username is required when admin UI is enabled",
       {{"MAILADMIN_ENABLED", " TRUE "}}},
      {"r32 no username", "server: {hostname: h, dev_mode: true}\n" + D + "admin: {enabled: true, username: \" \"}\n",
       "admin: username is required when admin UI is enabled"},
      {"r33 username from the environment, no password", H + D + "admin: {enabled: true}\n",
       "admin: set password_hash (bcrypt) or MAILADMIN_PASSWORD when admin UI is enabled",
       {{"MAILADMIN_USERNAME", "root"}}},
      {"r34 no listener", H + D + ADM + "listen_http: \"\"}\n",
       "admin: set listen_http, MAILADMIN_HTTP_ADDR, listen_https, or MAILADMIN_HTTPS_ADDR when admin UI "
       "is enabled"},
      {"r34 password and listener from the environment", H + D + "admin: {enabled: true, username: root}\n", "",
       {{"MAILADMIN_PASSWORD", "secret"}, {"MAILADMIN_HTTP_ADDR", "127.0.0.1:8080"}}},
      {"r35 https without tls", H + D + ADM + "listen_http: \"127.0.0.1:8080\", listen_https: \":8443\"}\n",
       "admin.listen_https (or MAILADMIN_HTTPS_ADDR) requires tls.enabled"},
      {"r35 https from the environment", H + D + ADM + "listen_http: \"127.0.0.1:8080\"}\n",
       "admin.listen_https (or MAILADMIN_HTTPS_ADDR) requires tls.enabled", {{"MAILADMIN_HTTPS_ADDR", ":8443"}}},
      {"r35 applies in dev mode too", "server: {hostname: h, dev_mode: true}\n" + D + ADM +
       "listen_https: \":8443\"}\ntls: {enabled: false}\n",
       "admin.listen_https (or MAILADMIN_HTTPS_ADDR) requires tls.enabled"},
      // The first broken rule wins: a mailbox error before a TLS error.
      {"order: mailbox before tls", H + D + "mailboxes: [{address: nobody}]\ntls: {enabled: true, mode: x}\n",
       "mailbox \"nobody\": invalid address \"nobody\""},
  };
  // All rows run even after one fails a plain expectation, but a failed ASSERT ends the whole test
  // and leaves the later rows unchecked.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and destroyed at its end, so that variables set for one row cannot
    // reach the next. It has to come before the loop below, as its constructor clears the same
    // names the rows set.
    ScopedEnv env;
    for (const auto& [k, v] : row.env) env.Set(k, v);
    auto root = ParseYAML(row.doc);
    // Every row must parse, even the empty document, which yields a record without a host name. A
    // syntax slip in a row therefore shows up here and is not taken for a refusal by a rule.
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    // Calls validation directly and not through CompileTest, which adds a demand of its own for a
    // local domain or relaying.
    auto st = validateYAML(*root);
    if (row.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      // Compares the complete text, so any change of wording in a rule has to be made in its row
      // as well.
      EXPECT_EQ(st.error().Message(), row.want);
    }
  }
}

TEST(Validation, CausesStayAttached) {
  ScopedEnv env;
  // Both files are missing. The certificate is looked up first, so the error comes from that one.
  auto root = ParseYAML(
      "server: {hostname: h}\ndomains: [{name: example.com}]\n"
      "tls: {enabled: true, cert_file: /nonexistent/c.pem, key_file: /nonexistent/k.pem}\n");
  ASSERT_TRUE(root.has_value());
  auto st = validateYAML(*root);
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().Cause(), nullptr);
  // The system error stays reachable behind the added text, so a caller can test for a missing
  // file without searching the message.
  EXPECT_TRUE(st.error().Is(std::errc::no_such_file_or_directory));
}

// Shows a rule that belongs to compiling and not to validation: a server that neither delivers
// locally nor relays is refused in the second step only.
TEST(Validation, CompiledRecordNeedsALocalDomainOrRelaying) {
  ScopedEnv env;
  // The domain is listed, which satisfies validation, but its mail is not delivered here.
  const char* no_local = "server: {hostname: h}\ndomains: [{name: example.com, local_delivery: false}]\n";
  auto root = ParseYAML(no_local);
  ASSERT_TRUE(root.has_value());
  // Validation passes; this fixes the refusal below to the compile step.
  EXPECT_TRUE(validateYAML(*root).has_value());
  auto cfg = CompileTest(*root);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(),
            "define at least one domain with local_delivery: true, or set server.relay_allowed");

  // With relaying allowed not even a domain list is needed.
  auto relay = ParseYAML("server: {hostname: h, relay_allowed: true}\n");
  ASSERT_TRUE(relay.has_value());
  EXPECT_TRUE(CompileTest(*relay).has_value());
}

// A hundred thousand aliases in chains of ten: each address is looked up
// in an index, so validation grows with the list, not with its square (a
// scan per look-up took days of CPU here and ran far past the time limit).
// The verdicts stay those of the rules: a loop through the end of the list
// is still found.
TEST(Validation, AHundredThousandAliasesAreJudgedInOnePass) {
  // A multiple of ten, so the last chain is complete and the last alias, a99999, points to the
  // mailbox rather than to an alias that does not exist.
  constexpr int kAliases = 100000;
  // Takes only the server, the domain and the box mailbox from the text. The aliases are added to
  // the record directly, which keeps YAML parsing of the long list out of the test.
  auto root = ParseYAML(aliasChain(0));
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  root->Aliases.reserve(kAliases);
  const auto alias = [](int i) { return "a" + std::to_string(i) + "@example.com"; };
  for (int i = 0; i < kAliases; ++i) {
    // Numbers ending in 9 close a chain: a0 leads to a1 and so on to a9, which goes to box, and
    // a10 starts the next. Ten steps stay well below the limit of 65, so chain length cannot be
    // what fails.
    root->Aliases.push_back({alias(i), {i % 10 == 9 ? "box@example.com" : alias(i + 1)}});
  }
  // The valid list comes first, to prove that the refusal below is due to the one changed
  // destination.
  EXPECT_TRUE(validateYAML(*root).has_value());
  // Bends the last chain back on itself: a99999 now leads to a99990, its first member, instead of
  // box. Nothing before a99990 is part of the loop, so the check has to get to the end of the list
  // to find it.
  root->Aliases.back().Destinations = {alias(kAliases - 10)};
  const auto loop = validateYAML(*root);
  ASSERT_FALSE(loop.has_value());
  // The loop is reported under a99990, the first of its members in list order, as in the table's
  // two-alias cycle.
  EXPECT_EQ(loop.error().Message(), "alias loop involving \"" + alias(kAliases - 10) + "\"");
}

}  // namespace
}  // namespace postern::config
