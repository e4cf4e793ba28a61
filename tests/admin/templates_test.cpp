// The console templates: every page parses and renders as a complete
// document, the navigation matches the console form, forms carry the
// fields and defaults the handlers read, and hostile values in every field
// come out escaped.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/format.h"
#include "admin/queue_view.h"
#include "admin/templates.h"
#include "admin/views.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "engine/manager.h"
#include "spamfilter/metrics.h"

namespace postern::admin {
namespace {

const char kHostile[] = "<script>alert(\"x\")</script>&'";
const char kHostileEscaped[] = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&apos;";

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = TemplateSet::Builtin();
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    tmpl = *set;
  }
  std::string render(const char* name, View v) { return tmpl->Render(name, std::move(v)); }

  std::shared_ptr<const TemplateSet> tmpl;
  PageBase page{"c0ffee00c0ffee00c0ffee00c0ffee00", false};
};

void expectNoRaw(const std::string& html, const std::string& where) {
  EXPECT_EQ(html.find("<script>"), std::string::npos) << where << ":\n" << html;
  EXPECT_NE(html.find(kHostileEscaped), std::string::npos) << where << ":\n" << html;
}

TEST(TemplateSet, ABrokenTemplateIsAnErrorNamingIt) {
  auto set = TemplateSet::Parse({{"good", "<p>{{X}}</p>"}, {"bad", "<p>{{#X}}</p>"}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message().rfind("template bad: ", 0), 0u) << set.error().Message();
}

TEST_F(Pages, EveryPageIsACompleteDocumentWithViewportAndTitle) {
  config::Root root;
  const std::map<std::string, View> views = {
      {"login", loginView("", "")},
      {"dashboard", dashboardView(page, {}, nullptr)},
      {"domains", domainsView(page, root, "", "", {})},
      {"mailboxes", mailboxesView(page, root, "", "", {})},
      {"aliases", aliasesView(page, root, "", "", {})},
      {"advancedyaml", advancedYAMLView(page, "server: {}\n")},
      {"dev_inbox", devInboxView(page, {}, "", {})},
      {"dev_outbox", devOutboxView(page, {})},
      {"dev_raw", devRawView(page, {})},
      {"queue", queueView(page, QueuePage{})},
  };
  for (const auto& [name, view] : views) {
    const std::string html = render(name.c_str(), view);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << name;
    EXPECT_NE(html.find("<meta name=\"viewport\""), std::string::npos) << name;
    EXPECT_NE(html.find("<title>" + std::string(pageTitle(name)) + "</title>"), std::string::npos)
        << name;
    EXPECT_NE(html.find("</html>"), std::string::npos) << name;
    EXPECT_EQ(html.find("{{"), std::string::npos) << name;
    // The login page alone has no navigation bar.
    EXPECT_EQ(html.find("<nav>") == std::string::npos, name == "login") << name;
  }
}

TEST_F(Pages, NavigationFollowsTheConsoleForm) {
  const std::string full = render("dev_outbox", devOutboxView(page, {}));
  for (const char* link : {"href=\"/\"", "href=\"/domains\"", "href=\"/mailboxes\"",
                           "href=\"/aliases\"", "href=\"/certs\"", "href=\"/setup/dns\"",
                           "href=\"/advanced/yaml\"", "href=\"/dev/inbox\"",
                           "href=\"/dev/outbox\"", "action=\"/runtime/apply\"",
                           "action=\"/logout\""}) {
    EXPECT_NE(full.find(link), std::string::npos) << link;
  }
  EXPECT_NE(full.find("name=\"csrf\" value=\"" + page.csrf + "\""), std::string::npos);

  const std::string lite = render("dev_outbox", devOutboxView(PageBase{"", true}, {}));
  EXPECT_NE(lite.find("href=\"/dev/inbox\">Dev inbox"), std::string::npos);
  EXPECT_NE(lite.find("href=\"/dev/outbox\">Fake outbox"), std::string::npos);
  for (const char* absent : {"href=\"/domains\"", "/logout", "/runtime/apply", "csrf"}) {
    EXPECT_EQ(lite.find(absent), std::string::npos) << absent;
  }
}

TEST_F(Pages, HostileConfigurationValuesAreEscapedEverywhere) {
  config::Root root;
  root.Domains.push_back({kHostile, true});
  root.Mailboxes.push_back({kHostile, true, {kHostile, "b@x.org"}, false});
  root.Aliases.push_back({kHostile, {kHostile}});
  expectNoRaw(render("domains", domainsView(page, root, kHostile, "", {kHostile, true})),
              "domains");
  expectNoRaw(render("mailboxes", mailboxesView(page, root, "", "", {kHostile, true, kHostile})),
              "mailboxes");
  expectNoRaw(render("aliases", aliasesView(page, root, "", "", {kHostile, kHostile})),
              "aliases");
  DashboardFacts facts;
  facts.msg = kHostile;
  facts.warn = kHostile;
  facts.configPath = kHostile;
  engine::Status eng;
  eng.Hostname = kHostile;
  eng.LastReloadErr = kHostile;
  expectNoRaw(render("dashboard", dashboardView(page, facts, &eng)), "dashboard");
  expectNoRaw(render("login", loginView(kHostile, kHostile)), "login");
  expectNoRaw(render("advancedyaml", advancedYAMLView(page, kHostile)), "yaml");
  expectNoRaw(render("dev_raw", devRawView(page, {kHostile, kHostile, kHostile})), "raw");

  QueuePage queued;
  queue::Summary m;
  m.QueueID = kHostile;
  m.InState = queue::State::Deferred;
  m.Meta.Envelope.MailFrom = kHostile;
  m.Meta.Envelope.RcptTo = std::vector<std::string>{kHostile};
  m.Meta.LastError = kHostile;
  queued.listing.Messages.push_back(m);
  m.MetaError = kHostile;
  queued.listing.Messages.push_back(m);
  queued.msg = kHostile;
  queued.err = kHostile;
  expectNoRaw(render("queue", queueView(page, queued)), "queue");
}

TEST_F(Pages, CertificatePageRowsAndTheirForms) {
  certmanager::Snapshot snap;
  snap.Mode = "letsencrypt";
  snap.Subject = kHostile;
  snap.SANs = {"a.example", "b.example"};
  snap.Staging = true;
  std::string html = render("certs", certsView(page, &snap, "", ""));
  EXPECT_NE(html.find("<th>SANs</th><td>a.example, b.example</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>Not after</th><td>—</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>Time remaining</th><td>—</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>Staging</th><td>yes</td>"), std::string::npos);
  EXPECT_NE(html.find("value=\"reload\""), std::string::npos);
  expectNoRaw(html, "certs");

  snap.NotAfter = base::Time::FromUnixNanos(1700000000000000000);
  snap.Remaining = -std::chrono::seconds(1);
  html = render("certs", certsView(page, &snap, "", ""));
  EXPECT_NE(html.find("<th>Time remaining</th><td>expired</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>Not after</th><td>2023-11-14T22:13:20Z</td>"), std::string::npos);

  html = render("certs", certsView(page, nullptr, "certificate manager not active", ""));
  EXPECT_NE(html.find("No certificate manager is active (TLS disabled or dev mode)."),
            std::string::npos);
  EXPECT_EQ(html.find("<table"), std::string::npos);
  EXPECT_NE(html.find(">certificate manager not active</p>"), std::string::npos);
}

TEST_F(Pages, DNSChecklistRowsInOrder) {
  const auto records = control::BootstrapDNSRecords("mx.example.org.", {"A.example", kHostile});
  const std::string html = render("dnssetup", dnsSetupView(page, records));
  const size_t note = html.find("<td>note</td>"), mx = html.find("<td>MX</td><td>a.example</td>"),
               ptr = html.find("<td>PTR</td>");
  ASSERT_NE(note, std::string::npos);
  ASSERT_NE(mx, std::string::npos);
  ASSERT_NE(ptr, std::string::npos);
  EXPECT_LT(note, mx);
  EXPECT_LT(mx, ptr);
  EXPECT_NE(html.find("<code>10 mx.example.org.</code>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

// Asked for, beside every suggested record a verdict of its own and, apart
// from it, what DNS answers now or why not; a check asked for without a
// resolver says so in each row; not asked for, the table keeps its four
// columns and offers the check.
TEST_F(Pages, DNSChecklistLiveColumn) {
  const auto records = control::BootstrapDNSRecords("mx.example.org", {"a.example"});
  std::vector<control::LiveRecord> live;
  for (const auto& r : records) live.push_back({r, control::Verdict::Missing, {}, ""});
  live[1] = {records[1], control::Verdict::Different, {"10 other.example.", kHostile}, ""};
  live[3] = {records[3], control::Verdict::Unchecked, {}, "lookup: timed out"};
  const std::string html =
      render("dnssetup", dnsSetupView(page, records, &live, "Key made", true));
  EXPECT_NE(html.find("<th>Purpose</th><th>Live check</th>"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"live\"><span class=\"verdict different\">different</span> "
                      "<span class=\"detail\"><code>10 other.example.</code><code>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<span class=\"verdict unchecked\">unchecked</span> <span class=\"detail\">"
                      "<span class=\"note\">lookup: timed out</span></span>"),
            std::string::npos);
  EXPECT_NE(html.find("<p class=\"flash msg\">Key made</p>"), std::string::npos);
  EXPECT_EQ(html.find(">Check live</a>"), std::string::npos);
  expectNoRaw(html, "dnssetup");
  const std::string noResolver = render("dnssetup", dnsSetupView(page, records, nullptr, "", true));
  EXPECT_NE(noResolver.find("<span class=\"verdict unchecked\">unchecked</span> "
                            "<span class=\"detail\"><span class=\"note\">no resolver</span>"),
            std::string::npos);
  EXPECT_EQ(noResolver.find("class=\"flash"), std::string::npos);
  const std::string plain = render("dnssetup", dnsSetupView(page, records));
  EXPECT_NE(plain.find("<th>Value</th><th>Purpose</th></tr>"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Live check"), std::string::npos);
  EXPECT_EQ(plain.find("class=\"live\""), std::string::npos);
  EXPECT_NE(plain.find("<a class=\"button\" href=\"/setup/dns?live=1\">Check live</a>"),
            std::string::npos);
}

TEST_F(Pages, YAMLViewShowsQuotesAmpersandsAndBracketsAsTheyAre) {
  const std::string yaml = "hostname: \"a&b <c>\"\n";
  const std::string html = render("advancedyaml", advancedYAMLView(page, yaml));
  EXPECT_NE(html.find("<pre>hostname: &quot;a&amp;b &lt;c&gt;&quot;\n</pre>"), std::string::npos)
      << html;
}

TEST_F(Pages, DevInboxLinksAreQueryEscapedThenHTMLEscaped) {
  const std::string box = "o'brien&co@x.org";
  const std::string html = render("dev_inbox", devInboxView(page, {"a@x.org", box}, box,
                                                            {"1-a b&c.eml", kHostile}));
  EXPECT_NE(html.find("href=\"/dev/raw?kind=inbox&amp;mb=o%27brien%26co%40x.org"
                      "&amp;file=1-a+b%26c.eml\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<option value=\"o&apos;brien&amp;co@x.org\" selected>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"a@x.org\">"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"\">— pick —</option>"), std::string::npos);
  expectNoRaw(html, "dev_inbox");
}

TEST_F(Pages, DevInboxShowsFilesOnlyForASelection) {
  const std::string none = render("dev_inbox", devInboxView(page, {"a@x.org"}, "", {}));
  EXPECT_EQ(none.find("No messages"), std::string::npos);
  EXPECT_EQ(none.find("selected"), std::string::npos);
  const std::string empty = render("dev_inbox", devInboxView(page, {"a@x.org"}, "a@x.org", {}));
  EXPECT_NE(empty.find("No messages"), std::string::npos);
}

TEST_F(Pages, DevOutboxListsOrSaysEmpty) {
  EXPECT_NE(render("dev_outbox", devOutboxView(page, {})).find("No fake outbound yet"),
            std::string::npos);
  const std::string html = render("dev_outbox", devOutboxView(page, {"17-q.eml"}));
  EXPECT_NE(html.find("<a href=\"/dev/raw?kind=outbox&amp;file=17-q.eml\">17-q.eml</a>"),
            std::string::npos);
  EXPECT_EQ(html.find("No fake outbound yet"), std::string::npos);
}

TEST_F(Pages, DevRawShowsOnlyTheSectionsThatAreSet) {
  const std::string bodyOnly = render("dev_raw", devRawView(page, {{}, {}, "Subject: hi\r\n"}));
  EXPECT_NE(bodyOnly.find("<h2>Raw message</h2>"), std::string::npos);
  EXPECT_EQ(bodyOnly.find("Metadata"), std::string::npos);
  EXPECT_EQ(bodyOnly.find("class=\"flash err\""), std::string::npos);
  const std::string errOnly = render("dev_raw", devRawView(page, {"invalid file", {}, {}}));
  EXPECT_NE(errOnly.find(">invalid file</p>"), std::string::npos);
  EXPECT_EQ(errOnly.find("Raw message"), std::string::npos);
}

TEST_F(Pages, AddFormsHaveTheirDefaultsAndKeepWhatWasTyped) {
  config::Root root;
  std::string html = render("domains", domainsView(page, root, "", "", {}));
  EXPECT_NE(html.find("name=\"local_delivery\" value=\"1\" checked>"), std::string::npos);
  html = render("domains",
                domainsView(page, root, "duplicate domain: x.org", "", {"x.org", false}));
  EXPECT_NE(html.find("name=\"name\" value=\"x.org\""), std::string::npos);
  EXPECT_NE(html.find("name=\"local_delivery\" value=\"1\">"), std::string::npos);

  html = render("mailboxes", mailboxesView(page, root, "", "", {}));
  EXPECT_NE(html.find("name=\"local_inbox\" value=\"1\" checked>"), std::string::npos);
  EXPECT_NE(html.find("name=\"keep_local_copy\" value=\"1\">"), std::string::npos);
  html = render("mailboxes",
                mailboxesView(page, root, "e", "", {"a@x.org", false, "b@y.org\nc@z.org", true}));
  EXPECT_NE(html.find(">b@y.org\nc@z.org</textarea>"), std::string::npos);
  EXPECT_NE(html.find("name=\"local_inbox\" value=\"1\">"), std::string::npos);
  EXPECT_NE(html.find("name=\"keep_local_copy\" value=\"1\" checked>"), std::string::npos);
}

TEST_F(Pages, ListsShowYesNoAndJoinedDestinations) {
  config::Root root;
  root.Domains = {{"a.org", true}, {"b.org", false}};
  root.Mailboxes = {{"m@a.org", false, {"x@y.org", "z@w.org"}, true}};
  root.Aliases = {{"al@a.org", {"m@a.org", "q@r.org"}}};
  const std::string domains = render("domains", domainsView(page, root, "", "saved!", {}));
  EXPECT_NE(domains.find("<td>a.org</td><td>yes</td>"), std::string::npos);
  EXPECT_NE(domains.find("<td>b.org</td><td>no</td>"), std::string::npos);
  EXPECT_NE(domains.find("name=\"name\" value=\"b.org\"><button type=\"submit\" "
                         "class=\"danger\">Remove"),
            std::string::npos);
  EXPECT_NE(domains.find("class=\"flash msg\">saved!</p>"), std::string::npos);
  const std::string boxes = render("mailboxes", mailboxesView(page, root, "", "", {}));
  EXPECT_NE(boxes.find("<td>m@a.org</td><td>no</td><td>x@y.org, z@w.org</td><td>yes</td>"),
            std::string::npos)
      << boxes;
  const std::string aliases = render("aliases", aliasesView(page, root, "", "", {}));
  EXPECT_NE(aliases.find("<td>al@a.org</td><td>m@a.org, q@r.org</td>"), std::string::npos);
}

TEST_F(Pages, DashboardEngineRows) {
  DashboardFacts facts;
  facts.numDomains = 3;
  facts.qBnc = 2;
  std::string html = render("dashboard", dashboardView(page, facts, nullptr));
  EXPECT_NE(html.find("<th>Hosted domains</th><td>3</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>Queue bounce</th><td>2</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>Last saved (control)</th><td>—</td>"), std::string::npos);
  EXPECT_EQ(html.find("Runtime hostname"), std::string::npos);
  EXPECT_EQ(html.find("Relay host"), std::string::npos);

  config::RelayHost relay;
  relay.Host = "2001:db8::25";
  relay.Username = "mx@example.org";
  relay.Password = "never shown";
  facts.relayHost = describeRelayHost(relay);
  html = render("dashboard", dashboardView(page, facts, nullptr));
  EXPECT_NE(html.find("<th>Relay host</th><td><code>[2001:db8::25]:587, TLS required, "
                      "certificate checked, login as mx@example.org</code></td>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("never shown"), std::string::npos);
  relay.TLSRequired = false;
  relay.Username.clear();
  EXPECT_EQ(describeRelayHost(relay), "[2001:db8::25]:587, TLS when offered, no login");
  facts.relayHost.clear();

  // With a spam filter, today's checks by action; without one, no row.
  EXPECT_EQ(html.find("Spam checks"), std::string::npos);
  spamfilter::DayTally day;
  day.ByAction[static_cast<std::size_t>(spamfilter::Action::Reject)] = 4;
  day.ByAction[static_cast<std::size_t>(spamfilter::Action::NoAction)] = 11;
  day.Errors = 1;
  facts.spamToday = describeSpamChecks(day);
  html = render("dashboard", dashboardView(page, facts, nullptr));
  EXPECT_NE(html.find("<th>Spam checks today (UTC)</th><td>reject 4, soft reject 0, greylist 0, "
                      "rewrite subject 0, add header 0, no action 11; no answer 1</td>"),
            std::string::npos)
      << html;
  facts.spamToday.clear();

  struct Case {
    bool ok;
    const char* err;
    const char* want;
  };
  for (const Case& c : {Case{true, "", "ok"}, Case{false, "bad yaml", "failed: bad yaml"},
                        Case{false, "", "no reload yet (runtime matches startup load)"}}) {
    engine::Status eng;
    eng.Hostname = "mx.example.org";
    eng.DomainCount = 2;
    eng.MailboxCount = 5;
    eng.AliasCount = 1;
    eng.LastReloadSucceeded = c.ok;
    eng.LastReloadErr = c.err;
    html = render("dashboard", dashboardView(page, facts, &eng));
    EXPECT_NE(html.find("<th>Last reload result</th><td>" + std::string(c.want) + "</td>"),
              std::string::npos)
        << c.want;
    EXPECT_NE(html.find("<td>2 / 5 / 1</td>"), std::string::npos);
    EXPECT_NE(html.find("<th>Last engine reload</th><td>—</td>"), std::string::npos);
  }
}

}  // namespace
}  // namespace postern::admin
