// Reading and writing the YAML document: value types, empty values, unknown
// and duplicate keys, wrong types, and that what we write reads back to the
// same document whatever the strings hold.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"

namespace postern::config {
namespace {

// Two keys outside the schema sit in this document: a list under server and a mapping at the top
// level. Parsing must still succeed with both present, so an unknown key is not an error by
// itself. The ASSERT on the result comes before `*r`, because an error result holds no Root to
// read.
TEST(ParseYAML, ReadsEverySchemaKey) {
  const char* doc = R"(
server:
  hostname: mx.example.com
  listen: ":25"
  submission_listen: ":587"
  smtps_listen: ":465"
  queue_path: /var/spool/postern
  data_path: /var/lib/postern
  max_message_size: 0x100
  concurrency: -3
  qmgr_scan_interval: 1m30s
  relay_allowed: yes
  dev_mode: false
  some_future_key: [ignored]
tls:
  enabled: true
  mode: file
  cert_file: /etc/c.pem
  key_file: /etc/k.pem
  reload_on_change: true
  reload_poll_interval: 30s
  auto_tls: false
  email: ops@example.com
  directory_url: https://acme.example/dir
  staging: true
  challenge: http-01
  cert_store: /var/acme
  domains: [mx.example.com, ""]
  acme_http_listen: ":80"
dev_mode:
  enabled: true
  smtp_listen: 127.0.0.1:2526
  http_listen: 127.0.0.1:8025
  disable_real_outbound: true
  allow_real_outbound: true
  seed_demo_data: true
  demo_domains: [a.test]
admin:
  enabled: true
  listen_http: 127.0.0.1:8080
  listen_https: ":8443"
  base_hosts: [Admin.Example.com]
  username: root
  password_hash: "$2b$10$abc"
domains:
  - name: example.com
    local_delivery: true
  - name: example.org
mailboxes:
  - address: a@example.com
    local_inbox: true
    forward_to: [x@y.test, z@y.test]
    keep_local_copy: true
aliases:
  - address: al@example.com
    destinations:
      - a@example.com
unknown_section: {a: 1}
)";
  auto r = ParseYAML(doc);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Root& root = *r;
  EXPECT_EQ(root.Server.Hostname, "mx.example.com");
  EXPECT_EQ(root.Server.Listen, ":25");
  EXPECT_EQ(root.Server.SubmissionListen, ":587");
  EXPECT_EQ(root.Server.SmtpsListen, ":465");
  EXPECT_EQ(root.Server.QueuePath, "/var/spool/postern");
  EXPECT_EQ(root.Server.DataPath, "/var/lib/postern");
  // The document spells this value 0x100. Hexadecimal is accepted for an integer key, and 1 * 16 *
  // 16 gives 256.
  EXPECT_EQ(root.Server.MaxMessageSize, 256);
  EXPECT_EQ(root.Server.Concurrency, -3);
  // Durations stay as the text of the file at this layer. `1m30s` is compared as a string, not as
  // 90 seconds.
  EXPECT_EQ(root.Server.QMGRScanInterval, "1m30s");
  // A plain `yes` counts as true, as in YAML 1.1, next to the usual true and false. Quoting the
  // word would make it a string, which the refusal cases below reject for a boolean key.
  EXPECT_TRUE(root.Server.RelayAllowed);
  EXPECT_FALSE(root.Server.DevMode);
  EXPECT_TRUE(root.TLS.Enabled);
  EXPECT_EQ(root.TLS.CertFile, "/etc/c.pem");
  EXPECT_EQ(root.TLS.KeyFile, "/etc/k.pem");
  EXPECT_TRUE(root.TLS.ReloadOnChange);
  EXPECT_EQ(root.TLS.ReloadPollInterval, "30s");
  EXPECT_EQ(root.TLS.Email, "ops@example.com");
  EXPECT_EQ(root.TLS.DirectoryURL, "https://acme.example/dir");
  EXPECT_TRUE(root.TLS.Staging);
  EXPECT_EQ(root.TLS.Challenge, "http-01");
  EXPECT_EQ(root.TLS.CertStore, "/var/acme");
  // The quoted empty string stays in the list as an entry of its own. The parser neither drops it
  // nor merges it with its neighbour, so the list has two elements.
  EXPECT_EQ(root.TLS.Domains, (std::vector<std::string>{"mx.example.com", ""}));
  EXPECT_EQ(root.TLS.ACMEHTTPListen, ":80");
  EXPECT_TRUE(root.DevMode.Enabled);
  EXPECT_EQ(root.DevMode.SmtpListen, "127.0.0.1:2526");
  EXPECT_EQ(root.DevMode.HTTPListen, "127.0.0.1:8025");
  EXPECT_TRUE(root.DevMode.DisableRealOutbound);
  EXPECT_TRUE(root.DevMode.AllowRealOutbound);
  EXPECT_TRUE(root.DevMode.SeedDemoData);
  EXPECT_EQ(root.DevMode.DemoDomains, (std::vector<std::string>{"a.test"}));
  EXPECT_TRUE(root.Admin.Enabled);
  EXPECT_EQ(root.Admin.ListenHTTP, "127.0.0.1:8080");
  EXPECT_EQ(root.Admin.ListenHTTPS, ":8443");
  // Upper-case letters come through as written, so the parser does not normalise host names.
  EXPECT_EQ(root.Admin.BaseHosts, (std::vector<std::string>{"Admin.Example.com"}));
  EXPECT_EQ(root.Admin.Username, "root");
  EXPECT_EQ(root.Admin.PasswordHash, "$2b$10$abc");
  // The size checks here and below are ASSERTs because the next lines index into the lists. A
  // short list then ends the test instead of reading past its end.
  ASSERT_EQ(root.Domains.size(), 2u);
  EXPECT_EQ(root.Domains[0].Name, "example.com");
  EXPECT_TRUE(root.Domains[0].LocalDelivery);
  // The second domain has no local_delivery key, so this checks the default of an absent boolean
  // inside a list item, whereas the item before it sets the key.
  EXPECT_FALSE(root.Domains[1].LocalDelivery);
  ASSERT_EQ(root.Mailboxes.size(), 1u);
  EXPECT_EQ(root.Mailboxes[0].ForwardTo, (std::vector<std::string>{"x@y.test", "z@y.test"}));
  EXPECT_TRUE(root.Mailboxes[0].KeepLocalCopy);
  ASSERT_EQ(root.Aliases.size(), 1u);
  EXPECT_EQ(root.Aliases[0].Destinations, (std::vector<std::string>{"a@example.com"}));
}

// Five ways of saying nothing are tried: no text, a comment alone, a bare `~`, sections without a
// value, and null fields inside flow mappings. Each must parse and leave the fields at "", 0,
// false or an empty list, so a half-filled file is not refused for a missing value.
TEST(ParseYAML, EmptyAndNullValuesAreTheEmptyValueOfTheirType) {
  for (const char* doc : {"", "\n# only a comment\n", "~", "server:\ntls: ~\ndomains:\n",
                          "server: {hostname: ~, concurrency: null, dev_mode: , listen: }\n"
                          "domains: [~]\nmailboxes: [{address: a@b, forward_to: ~}]\n"}) {
    auto r = ParseYAML(doc);
    // gtest evaluates the streamed part only when the assertion fails, so error() is not called on
    // a result that holds a Root.
    ASSERT_TRUE(r.has_value()) << doc << ": " << r.error().Message();
    EXPECT_EQ(r->Server.Hostname, "");
    EXPECT_EQ(r->Server.Listen, "");
    EXPECT_EQ(r->Server.Concurrency, 0);
    EXPECT_FALSE(r->Server.DevMode);
    // The loop bodies run just for documents that yield entries. For `domains: [~]` it does not
    // fix whether the null item becomes an entry; if it does, its name must be empty.
    for (const auto& d : r->Domains) EXPECT_EQ(d.Name, "");
    for (const auto& m : r->Mailboxes) EXPECT_TRUE(m.ForwardTo.empty());
  }
}

TEST(ParseYAML, RefusesDuplicateKeysAndWrongTypes) {
  // `want` is a substring of the message, so a case pins as much as it cares about: a full path
  // and value, or just "line " for syntax errors whose wording is left open. Quoting decides the
  // type: `"4"` is a string and refused as an integer. 99999999999999999999 has 20 digits, while
  // the largest 64-bit signed value has 19, so overflow is an error and not a clamped number.
  // Duplicates are refused under unknown sections too.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"server: {hostname: a}\nserver: {hostname: b}\n",
       "line 2: mapping key \"server\" already defined at line 1"},
      {"server:\n  hostname: a\n  listen: x\n  hostname: b\n",
       "line 4: mapping key \"hostname\" already defined at line 2"},
      {"domains:\n  - name: a\n    name: b\n", "line 3: mapping key \"name\" already defined at line 2"},
      {"unknown: {x: 1, x: 2}\n", "mapping key \"x\" already defined"},
      {"server: {concurrency: four}\n", "server.concurrency: cannot use \"four\" as an integer"},
      {"server: {concurrency: \"4\"}\n", "server.concurrency: cannot use \"4\" as an integer"},
      {"server: {max_message_size: 99999999999999999999}\n", "as an integer"},
      {"server: {concurrency: 1.5}\n", "as an integer"},
      {"server: {relay_allowed: maybe}\n", "server.relay_allowed: cannot use \"maybe\" as a boolean"},
      {"server: {bounce_notices: \"true\"}\n",
       "server.bounce_notices: cannot use \"true\" as a boolean"},
      {"server: {relay_allowed: \"true\"}\n", "as a boolean"},
      {"server: {hostname: [a, b]}\n", "server.hostname: cannot use a sequence as a string"},
      {"server: [a]\n", "server: cannot use a sequence as a mapping"},
      {"tls: {domains: mx.example.com}\n", "tls.domains: cannot use \"mx.example.com\" as a list of strings"},
      {"tls: {domains: [[a]]}\n", "tls.domains[]: cannot use a sequence as a string"},
      {"domains: {name: a}\n", "domains: cannot use a mapping as a list"},
      {"domains: [example.com]\n", "domains[]: cannot use \"example.com\" as a mapping"},
      {"- a\n- b\n", "the document must be a mapping, found a sequence"},
      {"just text\n", "the document must be a mapping, found a scalar"},
      {"server: {hostname: \"unterminated\n", "line "},
      {"server:\n  hostname: a\n bad indent: b\n", "line "},
      // Found by fuzzing: a value that is not UTF-8 was saved as an escape
      // that reads back as another character.
      {"server:\n  hostname: \"mx\xD0x\"\n",
       "line 2: server.hostname: \"mx\\xd0x\" is not valid UTF-8"},
      {"domains:\n  - name: caf\xE9.test\n",
       "domains[].name: \"caf\\xe9.test\" is not valid UTF-8"},
      {"tls: {domains: [ok, \"\xFF\"]}\n", "tls.domains[]: \"\\xff\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = ParseYAML(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.doc << " gave: " << r.error().Message();
  }
  // Only values are judged: a comment written in Latin-1 does no harm.
  EXPECT_TRUE(ParseYAML("# Fran\xE7ois' server\nserver: {hostname: mx}\n").has_value());
}

// A value of the wrong type is the error, the first in schema order, yet
// the unknown keys of the whole document are still listed (-check shows
// them with it; a misspelt key is often why another value is wrong), and
// no known key after the bad value is taken for an unknown one.
TEST(ParseYAML, AWrongTypeStillListsEveryUnknownKey) {
  // The list is filled through the out-parameter even though the call returns an error, so a
  // caller can print both. It has to outlive the call, and its content is read here after the
  // failure.
  std::vector<UnknownKey> unknown;
  auto r = ParseYAML(
      "server:\n  relay_allowed: maybe\n  bounce_notice: true\n  concurrency: 4\n"
      "mailboxes:\n  - {address: a@x.test, local_inbox: sure}\n"
      "  - {address: b@x.test, fowrard_to: []}\n"
      "aliases:\n  - {address: c@x.test, destinatons: [a@x.test]}\n",
      &unknown);
  ASSERT_FALSE(r.has_value());
  // Two values are wrong, `maybe` for relay_allowed and `sure` for local_inbox. Full equality, not
  // a substring search, shows that just the first is reported.
  EXPECT_EQ(r.error().Message(), "line 2: server.relay_allowed: cannot use \"maybe\" as a boolean");
  std::vector<std::string> paths;
  for (const auto& k : unknown) paths.push_back(k.Path);
  // Paths carry zero-based indexes, so mailboxes[1] is the second mailbox. The server key
  // `concurrency` comes after the bad value and must not appear in the list; the same holds for
  // the second mailbox's address.
  EXPECT_EQ(paths, (std::vector<std::string>{"server.bounce_notice", "mailboxes[1].fowrard_to",
                                             "aliases[0].destinatons"}));
}

// Found by fuzzing: an alias inside its own anchor sent the duplicate-key
// check into endless recursion and the process down with a stack overflow;
// aliases of aliases could make the same walk take for ever.
TEST(ParseYAML, RefusesAliasesThatLoopOrExplode) {
  // Ten values under `a`, then nine more lines that each hold ten aliases of the line before: b
  // stands for 100 values, c for 1,000, and j for 10^10. The text stays ten short lines, so a
  // limit on document size would not notice it; the count has to be made while aliases are
  // followed.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // For c = 'b' this yields `*a, *a, ...`, with the comma left out before the first. The cast is
    // needed because `c - 1` is an int, and a string can be extended by a char but not by an int.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + char(c - 1);
    laughs += "]\n";
  }
  struct Case {
    std::string doc;
    const char* want;
  } cases[] = {
      {"server: &s\n  hostname: mx\n  other: *s\n", "nests deeper than 64 levels"},
      {"x: &l [a, *l]\n", "nests deeper than 64 levels"},
      {laughs, "more than 100000 values once its aliases are followed"},
  };
  for (const auto& c : cases) {
    auto r = ParseYAML(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // An alias used the ordinary way still reads.
  auto plain = ParseYAML("x: &h mx.example.com\nserver: {hostname: *h}\n");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Server.Hostname, "mx.example.com");
}

// Builds a Root whose strings would change meaning if written without quotes or escapes: text that
// looks like a comment, list, boolean, null or number, strings starting with YAML indicators, and
// blanks at the ends. A new quoting rule in the encoder should get a sample here, since the
// round-trip test takes its hard values from this function.
Root trickyRoot() {
  Root r;
  r.Server.Hostname = "mx.example.com";
  r.Server.Listen = ":25";
  r.Server.SubmissionListen = "[::]:587";
  r.Server.QueuePath = "./queue dir/with # hash";
  r.Server.DataPath = "- not a list";
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // in long long, and the minus sign would be applied only after reading that literal.
  r.Server.MaxMessageSize = -9223372036854775807LL - 1;
  r.Server.Concurrency = 9223372036854775807LL;
  r.Server.QMGRScanInterval = "2s";
  r.Server.RelayAllowed = true;
  r.TLS.Mode = "no";
  r.TLS.CertFile = "true";
  r.TLS.KeyFile = "null";
  r.TLS.Email = "~";
  r.TLS.DirectoryURL = "https://acme.example/dir?x=1&y=2";
  r.TLS.Challenge = "0x1F";
  r.TLS.CertStore = "1e3";
  r.TLS.Domains = {"", " lead", "trail ", "a: b", "{flow}", "[seq]", "*alias", "&anchor", "!tag",
                   "%percent", "@at", "`tick", "|pipe", ">fold", "'single'", "\"double\""};
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow.
  // Joined up, the `c` of `ctl` would belong to it and give the character 0x1c. The split before
  // `arator` below is there for the same reason.
  r.TLS.ACMEHTTPListen = "line\nbreak\ttab\\back\x01" "ctl";
  r.DevMode.DemoDomains = {"caf\xC3\xA9.test", "sep\xE2\x80\xA8" "arator", ".inf", "-", "?", "#x"};
  // These are YAML 1.1 spellings of booleans in mixed case and single-letter form. Written plain,
  // another reader could take them for true or false instead of host names.
  r.Admin.BaseHosts = {"Yes", "OFF", "y", "N"};
  r.Admin.PasswordHash = "$2b$10$abcdefghijklmnopqrstuv";
  r.Domains = {{"example.com", true}, {"", false}};
  r.Mailboxes = {{"Name <a@example.com>", true, {}, false}, {"b@example.com", false, {"x@y", "z"}, true}};
  r.Aliases = {{"al@example.com", {}}, {"al2@example.com", {"a@example.com"}}};
  return r;
}

// Equal encodings cover the written keys in one step, but cannot show a value the encoder loses or
// alters the same way on both sides. The fields with difficult content are therefore also compared
// directly.
void expectSameRoot(const Root& a, const Root& b) {
  EXPECT_EQ(EncodeYAML(a), EncodeYAML(b));
  EXPECT_EQ(a.Server.QueuePath, b.Server.QueuePath);
  EXPECT_EQ(a.Server.MaxMessageSize, b.Server.MaxMessageSize);
  EXPECT_EQ(a.TLS.Domains, b.TLS.Domains);
  EXPECT_EQ(a.TLS.ACMEHTTPListen, b.TLS.ACMEHTTPListen);
  EXPECT_EQ(a.DevMode.DemoDomains, b.DevMode.DemoDomains);
  EXPECT_EQ(a.Admin.BaseHosts, b.Admin.BaseHosts);
  // ASSERT returns from this helper alone, which is why it must be void; the calling test carries
  // on. It also keeps the loop from indexing past the shorter list.
  ASSERT_EQ(a.Mailboxes.size(), b.Mailboxes.size());
  for (size_t i = 0; i < a.Mailboxes.size(); ++i) {
    EXPECT_EQ(a.Mailboxes[i].Address, b.Mailboxes[i].Address);
    EXPECT_EQ(a.Mailboxes[i].ForwardTo, b.Mailboxes[i].ForwardTo);
    EXPECT_EQ(a.Mailboxes[i].KeepLocalCopy, b.Mailboxes[i].KeepLocalCopy);
  }
}

TEST(EncodeYAML, WhatWeWriteReadsBackUnchanged) {
  for (const int indent : {2, 4}) {
    // The default Root covers empty strings and empty lists, and trickyRoot the awkward content.
    // Each is tried at both indents, since quoting and nesting must hold whatever the step.
    for (const Root& root : {Root{}, trickyRoot()}) {
      const std::string text = EncodeYAML(root, indent);
      auto back = ParseYAML(text);
      ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
      expectSameRoot(root, *back);
    }
  }
}

// The step applies to nesting, not to the dash: `- ` takes two columns whatever the indent. At 4
// the dash stands in column 4, the item's keys at 4 + 2 = 6, and the nested list at 6 + 4 = 10. At
// 2 the same places are 2, 4 and 6, as in the full text at the end.
TEST(EncodeYAML, FourSpaceIndentMovesEveryLevelOneStep) {
  Root r;
  r.Server.Hostname = "mx.example.com";
  r.Mailboxes = {{"a@example.com", true, {"x@y.test"}, false}};
  const std::string text = EncodeYAML(r, 4);
  EXPECT_NE(text.find("server:\n    hostname: mx.example.com\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mailboxes:\n"
                      "    - address: a@example.com\n"
                      "      local_inbox: true\n"
                      "      forward_to:\n"
                      "          - x@y.test\n"
                      "      keep_local_copy: false\n"),
            std::string::npos)
      << text;
}

// Optional keys: a file that never set them saves exactly as before (the
// golden text below has no such lines), one that did keeps them.
TEST(EncodeYAML, OptionalKeysAreWrittenOnlyWhenSet) {
  struct Case {
    const char* key;
    void (*set)(ServerYAML&);
    const char* line;  // with the line before it
    bool (*readBack)(const ServerYAML&);
  };
  // Each `line` includes the key expected just before it, which pins the position in the schema as
  // well as the spelling. Most follow dev_mode directly because no other optional key is set in
  // that case. deliver_at_once is set to false and must still be written, so being set is distinct
  // from being true.
  const Case cases[] = {
      {"max_queue_lifetime", [](ServerYAML& s) { s.MaxQueueLifetime = "72h"; },
       "  qmgr_scan_interval: \"\"\n  max_queue_lifetime: \"72h\"\n",
       [](const ServerYAML& s) { return s.MaxQueueLifetime == "72h"; }},
      {"queue_admin", [](ServerYAML& s) { s.QueueAdmin = true; },
       "  dev_mode: false\n  queue_admin: true\n",
       [](const ServerYAML& s) { return s.QueueAdmin; }},
      {"deliver_at_once", [](ServerYAML& s) { s.DeliverAtOnce = false; },
       "  dev_mode: false\n  deliver_at_once: false\n",
       [](const ServerYAML& s) { return s.DeliverAtOnce == std::optional<bool>(false); }},
      {"mailbox_format", [](ServerYAML& s) { s.MailboxFormat = "maildir"; },
       "  dev_mode: false\n  mailbox_format: maildir\n",
       [](const ServerYAML& s) { return s.MailboxFormat == "maildir"; }},
      {"imap_passwd_file", [](ServerYAML& s) { s.IMAPPasswdFile = "/var/lib/p/imap.passwd"; },
       "  dev_mode: false\n  imap_passwd_file: /var/lib/p/imap.passwd\n",
       [](const ServerYAML& s) { return s.IMAPPasswdFile == "/var/lib/p/imap.passwd"; }},
      {"unified_log", [](ServerYAML& s) { s.UnifiedLog = true; },
       "  dev_mode: false\n  unified_log: true\n",
       [](const ServerYAML& s) { return s.UnifiedLog == std::optional<bool>(true); }},
  };
  for (const Case& c : cases) {
    // A fresh Root for each case keeps keys set by an earlier one out of the text, which would
    // break both the absence check and the expected neighbouring line.
    Root r;
    r.Server.Hostname = "mx.example.com";
    EXPECT_EQ(EncodeYAML(r).find(c.key), std::string::npos) << c.key;
    c.set(r.Server);
    const std::string text = EncodeYAML(r);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    auto back = ParseYAML(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(c.readBack(back->Server)) << c.key;
    // Encoding the parsed document again must give identical text, so reading the file back does
    // not switch on another optional key.
    EXPECT_EQ(EncodeYAML(*back), text);
  }
}

// The same for the delivery keys; a notice switch set to false is still set
// and stays in the file.
TEST(EncodeYAML, DeliveryKeysAreWrittenOnlyWhenSet) {
  Root r;
  r.Server.Hostname = "mx.example.com";
  const std::string bare = EncodeYAML(r);
  EXPECT_EQ(bare.find("outbound_tls"), std::string::npos);
  EXPECT_EQ(bare.find("bounce_notices"), std::string::npos);
  EXPECT_EQ(bare.find("metrics"), std::string::npos);
  // The same Root serves both passes, with the second overwriting the flags of the first. The
  // false pass is the telling one: an encoder that tested the value instead of its presence would
  // leave both lines out.
  for (const bool on : {false, true}) {
    r.Server.OutboundTLS = "may";
    r.Server.BounceNotices = on;
    r.Server.Metrics = on;
    const std::string flag = on ? "true" : "false";
    const std::string text = EncodeYAML(r);
    const std::string want = "  dev_mode: false\n  outbound_tls: may\n  bounce_notices: " + flag +
                             "\n  metrics: " + flag + "\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    auto back = ParseYAML(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Server.OutboundTLS, "may");
    // Comparing with an optional and not a plain bool tells the cases apart: an empty optional
    // differs from one holding false, so a lost key fails here even when `on` is false.
    EXPECT_EQ(back->Server.BounceNotices, std::optional<bool>(on));
    EXPECT_EQ(back->Server.Metrics, std::optional<bool>(on));
    EXPECT_EQ(EncodeYAML(*back), text);
  }
}

// Compares the whole output, so key order, indentation, quoting and the final newline are all
// fixed. Unset strings appear as "", empty lists as `[]` on the key's own line, and filled lists
// as one dash per item. A new key that is written unconditionally changes this text, and so
// changes what saving does to existing files.
TEST(EncodeYAML, WritesEveryKeyInSchemaOrderWithTwoSpaceIndent) {
  Root r;
  r.Server.Hostname = "mx.example.com";
  r.Domains = {{"example.com", true}};
  r.Mailboxes = {{"a@example.com", true, {"x@y.test"}, false}};
  const std::string want =
      "server:\n"
      "  hostname: mx.example.com\n"
      "  listen: \"\"\n"
      "  submission_listen: \"\"\n"
      "  smtps_listen: \"\"\n"
      "  queue_path: \"\"\n"
      "  data_path: \"\"\n"
      "  max_message_size: 0\n"
      "  concurrency: 0\n"
      "  qmgr_scan_interval: \"\"\n"
      "  relay_allowed: false\n"
      "  dev_mode: false\n"
      "tls:\n"
      "  enabled: false\n"
      "  mode: \"\"\n"
      "  cert_file: \"\"\n"
      "  key_file: \"\"\n"
      "  reload_on_change: false\n"
      "  reload_poll_interval: \"\"\n"
      "  auto_tls: false\n"
      "  email: \"\"\n"
      "  directory_url: \"\"\n"
      "  staging: false\n"
      "  challenge: \"\"\n"
      "  cert_store: \"\"\n"
      "  domains: []\n"
      "  acme_http_listen: \"\"\n"
      "dev_mode:\n"
      "  enabled: false\n"
      "  smtp_listen: \"\"\n"
      "  http_listen: \"\"\n"
      "  disable_real_outbound: false\n"
      "  allow_real_outbound: false\n"
      "  seed_demo_data: false\n"
      "  demo_domains: []\n"
      "admin:\n"
      "  enabled: false\n"
      "  listen_http: \"\"\n"
      "  listen_https: \"\"\n"
      "  base_hosts: []\n"
      "  username: \"\"\n"
      "  password_hash: \"\"\n"
      "domains:\n"
      "  - name: example.com\n"
      "    local_delivery: true\n"
      "mailboxes:\n"
      "  - address: a@example.com\n"
      "    local_inbox: true\n"
      "    forward_to:\n"
      "      - x@y.test\n"
      "    keep_local_copy: false\n"
      "aliases: []\n";
  EXPECT_EQ(EncodeYAML(r), want);
}

}  // namespace
}  // namespace postern::config
