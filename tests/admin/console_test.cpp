// The console's access control and pages through its real handler: guards
// in their order, routes and method rules, login, the session cookie,
// logout and CSRF, each page's form handling with the control service
// writing a real file, flash texts, and the development console.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certmanager/manager.h"
#include "console_fixture.h"
#include "control/dns_check.h"
#include "deliver/resolver.h"
#include "localdelivery/maildir.h"
#include "localdelivery/store.h"
#include "support/testcert.h"

namespace postern::admin {
namespace {

using testing::ConsoleFixture;

// Starts every test with a running console that has admin settings. Tests that need another
// configuration derive from ConsoleFixture directly and call Start or Build themselves.
class Console : public ConsoleFixture {
 protected:
  void SetUp() override {
    // The base step clears the MAILADMIN_ variables and must come before Start loads the
    // configuration, so that the environment of the machine cannot influence it.
    ConsoleFixture::SetUp();
    Start();
  }
};

TEST_F(Console, GuardsRunBeforeHandlersInTheirOrder) {
  // Host first, then the session.
  EXPECT_EQ(Call("GET", "/domains", "", "", "evil.test").body, "forbidden host\n");
  // An empty host makes Call send no Host header at all, and that is refused like a foreign one.
  EXPECT_EQ(Call("GET", "/domains", "", "", "").status, 403);
  Reply r = Call("GET", "/domains");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Location(), "/login");
  // The session guard answers first. With a valid session the same request gets 405, as the next
  // test shows.
  r = Call("GET", "/logout", "", std::string(32, 'a'));  // unknown session, wrong method
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Location(), "/login");
  // A base host in other case with a port passes.
  EXPECT_EQ(Call("GET", "/login", "", "", "MAIL.example.test:8443").status, 200);
}

// Logging in first takes the session guard out of the way, so the statuses come from the routes
// and their method rules. The POST rows carry no token and still get 405.
TEST_F(Console, RoutesAndMethodRules) {
  const std::string cookie = Login();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // exact, or nullptr
  };
  const Case cases[] = {
      {"GET", "/login/", 308, nullptr},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/domains/", 404, "404 page not found\n"},
      {"PUT", "/login", 405, "method\n"},
      {"GET", "/logout", 405, "POST only\n"},
      {"DELETE", "/domains", 405, "method\n"},
      {"PUT", "/mailboxes", 405, "method\n"},
      {"PATCH", "/aliases", 405, "method\n"},
      {"POST", "/dev/inbox", 405, "GET only\n"},
      {"POST", "/dev/outbox", 405, "GET only\n"},
      {"POST", "/dev/raw", 405, "GET only\n"},
      {"PUT", "/certs", 405, "method\n"},
      {"POST", "/setup/dns", 405, "method\n"},
      {"POST", "/advanced/yaml", 405, "method\n"},
      {"GET", "/runtime/apply", 405, "method\n"},
      {"DELETE", "/", 200, nullptr},  // the dashboard takes any method
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.target, "", cookie);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Rows with nullptr check the status alone, because their bodies are a redirect or a whole
    // page.
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
  // The redirect drops the trailing slash. /domains/ has no such redirect and is simply not found.
  EXPECT_EQ(Call("GET", "/login/", "", cookie).Location(), "/login");
}

TEST_F(Console, LoginChecksNameAndPasswordAndSetsTheSessionCookie) {
  // The four bodies are a name in other case, a password cut short, one with a trailing space (the
  // last + decodes to a space) and two empty fields. The name is therefore compared exactly and
  // the password is not trimmed.
  for (const char* body : {"username=Admin&password=s3cret+pass", "username=admin&password=s3cret",
                           "username=admin&password=s3cret+pass+", "username=&password="}) {
    Reply r = Call("POST", "/login", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_NE(r.body.find("invalid credentials"), std::string::npos) << body;
    // A failed login must not hand out a session cookie. The form comes back with status 200 and
    // an error text instead.
    EXPECT_FALSE(r.header.Has("Set-Cookie")) << body;
  }
  // "%zz" is not a valid percent escape, so the body is refused as a form and not reported as
  // wrong credentials.
  EXPECT_EQ(Call("POST", "/login", "%zz=1").body, "bad form\n");

  Reply r = Call("POST", "/login", "username=admin&password=s3cret+pass");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.Location(), "/");
  ASSERT_EQ(r.header.Values("Set-Cookie").size(), 1u);
  // The whole cookie is matched, not a part of it, so a dropped HttpOnly or a changed lifetime
  // fails here. The value is 32 hex digits.
  EXPECT_TRUE(std::regex_match(
      r.header.Get("Set-Cookie"),
      std::regex("mailadm=[0-9a-f]{32}; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax")))
      << r.header.Get("Set-Cookie");
  // An existing session does not matter: the form is always shown.
  const std::string cookie = Login();
  r = Call("GET", "/login", "", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Admin login</title>"), std::string::npos);
  // The login page has no navigation, even for a visitor who already holds a session.
  EXPECT_EQ(r.body.find("<nav>"), std::string::npos);
}

TEST_F(Console, SessionsAreIndependentAndLogoutNeedsTheirToken) {
  // Two logins of the same user give two sessions, each with its own token.
  const std::string a = Login(), b = Login();
  ASSERT_NE(a, b);
  const std::string ta = CSRF(a), tb = CSRF(b);
  ASSERT_NE(ta, tb);

  EXPECT_EQ(Call("POST", "/logout", "", a).body, "csrf mismatch\n");
  // The token is real but belongs to the other session. Accepting it would mean that tokens are
  // not tied to the session they were issued for.
  EXPECT_EQ(Call("POST", "/logout", "csrf=" + tb, a).body, "csrf mismatch\n");
  // Neither refused attempt may have ended the session.
  EXPECT_EQ(Call("GET", "/domains", "", a).status, 200);

  Reply r = Call("POST", "/logout", "csrf=" + ta, a);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Location(), "/login");
  // Max-Age=0 makes the browser drop the cookie.
  EXPECT_EQ(r.header.Get("Set-Cookie"), "mailadm=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The old cookie value is sent again on purpose: the server must have forgotten the session
  // itself and not rely on the browser to delete it.
  EXPECT_EQ(Call("GET", "/domains", "", a).status, 302);
  EXPECT_EQ(Call("GET", "/domains", "", b).status, 200);
  // The token also travels in the query string.
  EXPECT_EQ(Call("POST", "/logout?csrf=" + tb, "", b).status, 302);
}

TEST_F(Console, DomainFormsAddDeleteAndRefuse) {
  const std::string cookie = Login();
  const std::string csrf = CSRF(cookie);
  // Adds the valid token to each form, so the cases below fail or pass on their own fields.
  auto post = [&](const std::string& target, const std::string& fields) {
    return Call("POST", target, "csrf=" + csrf + "&" + fields, cookie);
  };
  // Unchecked box: local delivery off; "on" counts as checked.
  Reply r = post("/domains", "action=add&name=+Off.test+");
  // The 303 makes the browser fetch the list with GET, so a reload does not send the form again.
  // The msg value selects the text shown there.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Location(), "/domains?msg=saved");
  EXPECT_EQ(post("/domains", "action=add&name=on.test&local_delivery=on").status, 303);
  config::Root disk = OnDisk();
  // The fixture's example.test comes first, and the two new domains follow in the order they were
  // added.
  ASSERT_EQ(disk.Domains.size(), 3u);
  // The spaces around the name are trimmed, but its case is kept as typed.
  EXPECT_EQ(disk.Domains[1].Name, "Off.test");
  EXPECT_FALSE(disk.Domains[1].LocalDelivery);
  EXPECT_TRUE(disk.Domains[2].LocalDelivery);

  r = Call("GET", "/domains?msg=saved", "", cookie);
  EXPECT_NE(r.body.find("Configuration saved to disk. Use Apply config"), std::string::npos);
  EXPECT_NE(r.body.find("<td>Off.test</td><td>no</td>"), std::string::npos);

  // A failing second action from that page shows the error and the saved text.
  r = post("/domains?msg=saved", "action=add&name=OFF.TEST&local_delivery=1");
  // Names are compared without regard to case, so OFF.TEST collides with Off.test. A refused form
  // is answered with the page itself, status 200, not with a redirect.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("class=\"flash err\">duplicate domain: OFF.TEST</p>"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("Configuration saved to disk."), std::string::npos);
  // The typed name stays in the form, so the operator can correct it.
  EXPECT_NE(r.body.find("name=\"name\" value=\"OFF.TEST\""), std::string::npos);

  // "++" decodes to two spaces, which trim to an empty name.
  EXPECT_NE(post("/domains", "action=add&name=++").body.find(">domain name required</p>"),
            std::string::npos);
  EXPECT_NE(post("/domains", "action=rename&name=x").body.find(">unknown action</p>"),
            std::string::npos);
  // The domain of a mailbox cannot go: the compile refuses and nothing changes.
  r = post("/domains", "action=delete&name=example.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("is not listed under domains"), std::string::npos) << r.body;
  EXPECT_EQ(post("/domains", "action=delete&name=on.test").status, 303);
  // Three domains less on.test leaves two, so the refused delete above wrote nothing.
  EXPECT_EQ(OnDisk().Domains.size(), 2u);

  // A wrong token changes nothing.
  r = Call("POST", "/domains", "csrf=" + std::string(32, '0') + "&action=add&name=z.test",
           cookie);
  // The token has the right length and alphabet, so it is refused for its value and not for its
  // shape.
  EXPECT_EQ(r.body, "csrf mismatch\n");
  EXPECT_EQ(OnDisk().Domains.size(), 2u);
}

// A domain's row makes DKIM keys: the DNS page follows with the record to
// publish; a second key of a kind waits, pending, for its Activate button,
// which wants the record in DNS (409 without a resolver to ask) or the
// override; then the first is retired, and its Remove button takes it away.
TEST_F(Console, DKIMKeysFromTheDomainRow) {
  const std::string cookie = Login();
  const std::string csrf = CSRF(cookie);
  auto post = [&](const std::string& fields) {
    return Call("POST", "/domains", "csrf=" + csrf + "&" + fields, cookie);
  };
  Reply r = Call("GET", "/domains", "", cookie);
  EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"action\" value=\"dkim\">"
                        "<input type=\"hidden\" name=\"name\" value=\"example.test\">"),
            std::string::npos)
      << r.body;
  r = post("action=dkim&name=example.test&algorithm=ed25519");
  ASSERT_EQ(r.status, 303) << r.body;
  // The first key of its kind signs at once, so the address has no pending mark, unlike the one
  // for the second key below.
  EXPECT_EQ(r.Location(), "/setup/dns?dkim=example.test");
  ASSERT_EQ(OnDisk().Domains[0].DKIM.size(), 1u);
  // The selector is made by the server, so the test reads it from the file and uses it to find the
  // key's record and buttons later.
  const std::string first = OnDisk().Domains[0].DKIM[0].Selector;
  r = Call("GET", r.Location(), "", cookie);
  EXPECT_NE(r.body.find("DKIM key made for example.test: publish its TXT record below"),
            std::string::npos);
  EXPECT_NE(r.body.find("<td>" + first + "._domainkey.example.test</td><td><code>v=DKIM1; k=ed25519; p="),
            std::string::npos)
      << r.body;
  // The page suggests a DMARC policy along with the key's record.
  EXPECT_NE(r.body.find("v=DMARC1; p=quarantine;"), std::string::npos);
  // The plain page asks nothing; asked, a console built without a check says so.
  EXPECT_EQ(r.body.find("no resolver"), std::string::npos);
  EXPECT_NE(Call("GET", "/setup/dns?live=1", "", cookie).body.find("no resolver"),
            std::string::npos);

  // A second one of the same kind waits while the first signs on.
  r = post("action=dkim&name=example.test&algorithm=ed25519");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.Location(), "/setup/dns?dkim=example.test&pending=1");
  EXPECT_NE(Call("GET", r.Location(), "", cookie)
                .body.find("the current key signs until you activate the new one"),
            std::string::npos);
  // New keys are appended, so index 1 is the one that waits.
  const std::string second = OnDisk().Domains[0].DKIM[1].Selector;
  r = Call("GET", "/domains", "", cookie);
  EXPECT_NE(r.body.find("<code>" + second + "</code> ed25519, pending <form"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"action\" value=\"dkim_activate\">"),
            std::string::npos);
  r = post("action=dkim_activate&name=example.test&selector=" + second);
  // This fixture sets no DNS checker, so the record cannot be confirmed. The activation is refused
  // with a conflict that names the record to publish.
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("DKIM key record not published: " + second +
                        "._domainkey.example.test: no resolver to check it"),
            std::string::npos)
      << r.body;
  // The refusal left the file alone: the key is still pending.
  EXPECT_TRUE(OnDisk().Domains[0].DKIM[1].Pending);
  // The force box skips the check. The activation then clears the pending mark and retires the
  // first key, as the page shows next.
  r = post("action=dkim_activate&name=example.test&selector=" + second + "&force=on");
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_FALSE(OnDisk().Domains[0].DKIM[1].Pending);
  r = Call("GET", "/domains", "", cookie);
  EXPECT_NE(r.body.find("<code>" + first + "</code> ed25519, retired <form"), std::string::npos)
      << r.body;
  r = post("action=dkim_remove&name=example.test&selector=" + first);
  EXPECT_EQ(r.status, 303);
  ASSERT_EQ(OnDisk().Domains[0].DKIM.size(), 1u);
  // Only one key is left, and it must be the activated one, not the retired one.
  EXPECT_NE(OnDisk().Domains[0].DKIM[0].Selector, first);
  EXPECT_NE(post("action=dkim&name=example.test&algorithm=dsa").body.find(">unknown DKIM algorithm"),
            std::string::npos);
}

TEST_F(Console, MailboxAndAliasForms) {
  const std::string cookie = Login();
  const std::string csrf = CSRF(cookie);
  auto post = [&](const std::string& target, const std::string& fields) {
    return Call("POST", target, "csrf=" + csrf + "&" + fields, cookie);
  };
  // The forward field decodes to two addresses with an empty line between them and spaces around
  // the second. Lines are trimmed and empty ones dropped, which leaves the two addresses expected
  // below.
  Reply r = post("/mailboxes",
                 "action=add&address=+ann%40example.test&local_inbox=1&keep_local_copy=on"
                 "&forward_to=a%40far.example%0D%0A%0D%0A++b%40far.example++%0D%0A");
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Location(), "/mailboxes?msg=saved");
  config::Root disk = OnDisk();
  ASSERT_EQ(disk.Mailboxes.size(), 2u);
  EXPECT_EQ(disk.Mailboxes[1].Address, "ann@example.test");
  EXPECT_EQ(disk.Mailboxes[1].ForwardTo,
            (std::vector<std::string>{"a@far.example", "b@far.example"}));
  EXPECT_TRUE(disk.Mailboxes[1].KeepLocalCopy);

  // An existing mailbox is refused with the control service's text, unchanged.
  r = post("/mailboxes", "action=add&address=ANN%40example.test&forward_to=c%40far.example");
  // ANN collides with ann, and the message shows the address in lower case. The domain form, by
  // contrast, repeats the name as typed.
  EXPECT_NE(r.body.find("duplicate mailbox address: ann@example.test"), std::string::npos);
  EXPECT_NE(r.body.find(">c@far.example</textarea>"), std::string::npos);
  // The refused form had one forward address. Finding two shows that it did not replace those of
  // the existing mailbox.
  EXPECT_EQ(OnDisk().Mailboxes[1].ForwardTo.size(), 2u);
  EXPECT_NE(post("/mailboxes", "action=add&address=").body.find(">address required</p>"),
            std::string::npos);
  // With msg=1 the page gives a different hint, to restart the server.
  EXPECT_NE(Call("GET", "/mailboxes?msg=1", "", cookie)
                .body.find("Configuration saved to disk. Restart the server to apply."),
            std::string::npos);

  // The destinations decode to blank lines and a space, so nothing is left after trimming and the
  // alias is refused.
  r = post("/aliases", "action=add&address=team%40example.test&destinations=%0D%0A+%0D%0A");
  EXPECT_NE(r.body.find(">at least one destination required</p>"), std::string::npos);
  EXPECT_TRUE(OnDisk().Aliases.empty());
  r = post("/aliases", "action=add&address=team%40example.test&destinations=ann%40example.test"
                       "%0D%0Abob%40example.test");
  EXPECT_EQ(r.Location(), "/aliases?msg=saved");
  EXPECT_NE(Call("GET", "/aliases", "", cookie)
                .body.find("<td>team@example.test</td><td>ann@example.test, bob@example.test</td>"),
            std::string::npos);
  // Both deletions go through, and the fixture's own mailbox is the one that remains.
  EXPECT_EQ(post("/aliases", "action=delete&address=team%40example.test").status, 303);
  EXPECT_EQ(post("/mailboxes", "action=delete&address=ann%40example.test").status, 303);
  EXPECT_EQ(OnDisk().Mailboxes.size(), 1u);
}

// The password form shows only where submission logins are switched on;
// what it sets is a bcrypt hash, and the typed password is shown nowhere.
TEST_F(Console, SetPasswordFormOnlyWithSubmissionLogins) {
  // Not const, because the console is built a second time below and its sessions start from
  // nothing.
  std::string cookie = Login();
  // Checked before the key is switched on, so the later finding of the form is due to that key.
  EXPECT_EQ(Call("GET", "/mailboxes", "", cookie).body.find("Set password"), std::string::npos);
  // Without logins the action does not exist, whoever posts it.
  const Reply off = Call("POST", "/mailboxes",
                         "csrf=" + CSRF(cookie) +
                             "&action=set_password&address=bob%40example.test&password=pw",
                         cookie);
  EXPECT_NE(off.body.find("unknown action"), std::string::npos) << off.body;
  // The refused post must leave no hash behind in the file.
  EXPECT_EQ(OnDisk().Mailboxes[0].PasswordHash, "");

  std::string text;
  {
    std::ifstream in(yamlPath);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Relies on Start writing "server:" as the first line of the file. The new key goes in directly
  // below it, at the indentation of the other server keys.
  text.replace(0, std::string("server:\n").size(), "server:\n  submission_auth: true\n");
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before LoadYAML reads it.
  std::ofstream(yamlPath) << text;
  auto loaded = config::LoadYAML(yamlPath);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // Build takes the edited configuration as loaded. Calling Start with its defaults would write
  // the file anew, without the added key.
  Build(*loaded, false);
  cookie = Login();
  const std::string csrf = CSRF(cookie);
  const std::string page = Call("GET", "/mailboxes", "", cookie).body;
  EXPECT_NE(page.find("<h2 id=\"password\">Set password</h2>"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"bob@example.test\">bob@example.test</option>"),
            std::string::npos);

  const std::string setBob = "csrf=" + csrf + "&action=set_password&address=Bob%40example.test";
  // The password decodes to "h&mmer 2". Its ampersand is sent as %26, since a bare one would end
  // the field after the h.
  Reply r = Call("POST", "/mailboxes", setBob + "&password=h%26mmer+2", cookie);
  EXPECT_EQ(r.status, 303) << r.body;
  const std::string hash = OnDisk().Mailboxes[0].PasswordHash;
  // The hash cannot be compared with a fixed text, because bcrypt salts each one. It is checked
  // against the password instead.
  EXPECT_TRUE(config::CheckBcrypt(hash, "h&mmer 2")) << hash;
  EXPECT_NE(Call("GET", "/mailboxes", "", cookie).body.find("bob@example.test (password set)"),
            std::string::npos);

  r = Call("POST", "/mailboxes",
           "csrf=" + csrf + "&action=set_password&address=bob%40example.test&password=" +
               std::string(80, 'x'),
           cookie);
  // Bcrypt uses no more than 72 bytes of a password, so 80 are refused rather than cut off
  // unnoticed.
  EXPECT_NE(r.body.find("unusable password: longer than 72 bytes"), std::string::npos);
  // The page that reports the error must not echo the typed password, unlike the other forms,
  // which keep their fields.
  EXPECT_EQ(r.body.find(std::string(80, 'x')), std::string::npos);
  r = Call("POST", "/mailboxes",
           "csrf=" + csrf + "&action=set_password&address=x%40example.test&password=pw", cookie);
  EXPECT_NE(r.body.find("mailbox not found: x@example.test"), std::string::npos);
  // Neither the overlong password nor the unknown mailbox touched the hash that was set before.
  EXPECT_EQ(OnDisk().Mailboxes[0].PasswordHash, hash);
  // Build truncates the log when it opens it, so this holds what the second console wrote, which
  // includes the password posts.
  std::ifstream logFile(logPath);
  const std::string logged(std::istreambuf_iterator<char>(logFile), {});
  // "mmer" is the same in the encoded and the decoded password, so either form in the log would be
  // found.
  EXPECT_EQ(logged.find("mmer"), std::string::npos);
}

TEST_F(Console, DashboardFlashesAndApplyWithoutEngine) {
  const std::string cookie = Login();
  Reply r = Call("POST", "/runtime/apply", "csrf=" + CSRF(cookie), cookie);
  EXPECT_EQ(r.status, 303);
  // The fixture binds no engine, so the apply cannot run. The redirect carries a code that the
  // dashboard turns into a text.
  EXPECT_EQ(r.Location(), "/?warn=no-runtime");
  // With two warn values, the first one decides the text.
  r = Call("GET", "/?warn=no-runtime&warn=other", "", cookie);
  EXPECT_NE(r.body.find("No runtime manager is bound; cannot apply config"), std::string::npos);
  // The dashboard prints the msg value from the address as it is given, so it must be escaped.
  r = Call("GET", "/?msg=%3Cscript%3Ex%3C%2Fscript%3E", "", cookie);
  EXPECT_NE(r.body.find("class=\"flash msg\">&lt;script&gt;x&lt;/script&gt;</p>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<th>Hosted domains</th><td>1</td>"), std::string::npos);
  EXPECT_NE(r.body.find("<code>" + yamlPath + "</code>"), std::string::npos);
  EXPECT_EQ(r.body.find("Runtime hostname"), std::string::npos);  // no engine bound
}

TEST_F(Console, CertificatePageWithoutManager) {
  const std::string cookie = Login();
  const std::string csrf = CSRF(cookie);
  Reply r = Call("GET", "/certs", "", cookie);
  EXPECT_NE(r.body.find("No certificate manager is active (TLS disabled or dev mode)."),
            std::string::npos);
  r = Call("POST", "/certs", "csrf=" + csrf + "&action=reload", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(">certificate manager not active</p>"), std::string::npos);
  // An unknown action is named as such even without a manager, so the action is checked before the
  // manager is missed.
  r = Call("POST", "/certs", "csrf=" + csrf + "&action=renew", cookie);
  EXPECT_NE(r.body.find(">unknown action</p>"), std::string::npos);
}

// Does not start a console by itself, since the test has to hand a certificate manager to Start.
class Certs : public ConsoleFixture {};

TEST_F(Certs, FileCertificateShownAndReloadedOnRequest) {
  const auto pair = postern::testing::MakeSelfSigned("mx.example.test");
  certmanager::Options opts;
  opts.Mode = "file";
  // The paths stay in opts, because the test deletes the key file through them later.
  opts.FileCertFile = dir.Write("cert.pem", pair.certPEM);
  opts.FileKeyFile = dir.Write("key.pem", pair.keyPEM);
  auto cm = certmanager::New(nullptr, opts);
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  Start(AdminBlock(), false, *cm);
  const std::string cookie = Login();
  Reply r = Call("GET", "/certs", "", cookie);
  EXPECT_NE(r.body.find("<th>Mode</th><td>file</td>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("CN=mx.example.test"), std::string::npos);
  EXPECT_NE(r.body.find("<th>SANs</th>"), std::string::npos);
  // The test certificate lasts about a day. Both 23h and 24h are accepted, since the seconds spent
  // by the test itself push the value below a full 24 hours.
  EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(<th>Time remaining</th><td>2[34]h\d+m\d+s)")))
      << r.body;
  EXPECT_TRUE(std::regex_search(
      r.body, std::regex(R"(<th>Not after</th><td>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</td>)")));
  EXPECT_NE(r.body.find("<th>Staging</th><td>no</td>"), std::string::npos);

  const std::string csrf = CSRF(cookie);
  r = Call("POST", "/certs", "csrf=" + csrf + "&action=reload", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("class=\"flash msg\">Reload requested successfully.</p>"),
            std::string::npos);
  // Without its key file the certificate cannot be loaded again, so the second reload has to fail
  // and show an error in place of the success text.
  std::filesystem::remove(opts.FileKeyFile);
  r = Call("POST", "/certs", "csrf=" + csrf + "&action=reload", cookie);
  EXPECT_NE(r.body.find("class=\"flash err\">"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Reload requested successfully."), std::string::npos);
}

TEST_F(Console, DNSAndYAMLPages) {
  const std::string cookie = Login();
  Reply r = Call("GET", "/setup/dns", "", cookie);
  EXPECT_NE(r.body.find("<td>MX</td><td>example.test</td><td><code>10 mx.example.test.</code>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<b>suggestions</b>"), std::string::npos);
  r = Call("GET", "/advanced/yaml", "", cookie);
  EXPECT_NE(r.body.find("Generated YAML (read-only)"), std::string::npos);
  // The entry is indented by four spaces here but by two in the file the fixture writes, so the
  // page shows generated YAML and not a copy of the file.
  EXPECT_NE(r.body.find("    - address: bob@example.test"), std::string::npos) << r.body;
}

// Answers every question at once from a small table and counts them.
class CountingResolver final : public deliver::Resolver {
 public:
  // The one lookup that succeeds. It answers with the host the checklist asks for, so the MX row
  // can come out as published.
  boost::asio::awaitable<base::Result<std::vector<deliver::MXRecord>>> LookupMX(
      std::string, base::Duration) override {
    ++asked;
    co_return std::vector<deliver::MXRecord>{{"mx.example.test", 10}};
  }
  // Not counted, and it fails with a plain error rather than a missing domain.
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupHost(
      std::string, base::Duration) override {
    co_return base::Fail("unused");
  }
  boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(
      std::string, base::Duration) override {
    ++asked;
    // A domain not found is a definite answer, so the check can report a record as missing instead
    // of failing to find out.
    co_return base::Fail(deliver::ErrDomainNotFound);
  }
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupAddresses(
      std::string, bool, base::Duration) override {
    ++asked;
    co_return base::Fail(deliver::ErrDomainNotFound);
  }
  int asked = 0;
};

class ConsoleWithDNS : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The checker must be set before Start, because Build passes it to the server when it creates
    // it.
    dns = std::make_shared<control::DNSChecker>(resolver);
    Start();
  }
  // The test keeps its own pointer to the resolver that the checker uses, so it can read the count
  // after each request.
  std::shared_ptr<CountingResolver> resolver = std::make_shared<CountingResolver>();
};

// The checklist is the page as it always was, four columns and no look-up;
// DNS is asked only when the operator asks for the live check.
TEST_F(ConsoleWithDNS, DNSPageLooksUpNothingUntilAskedTo) {
  const std::string cookie = Login();
  Reply plain = Call("GET", "/setup/dns", "", cookie);
  EXPECT_EQ(plain.status, 200);
  // Neither the login nor the plain page may cause a lookup.
  EXPECT_EQ(resolver->asked, 0);
  EXPECT_NE(plain.body.find("<thead><tr><th>Kind</th><th>Name / scope</th><th>Value</th>"
                            "<th>Purpose</th></tr></thead>"),
            std::string::npos)
      << plain.body;
  EXPECT_EQ(plain.body.find("class=\"verdict"), std::string::npos);
  EXPECT_NE(plain.body.find("<a class=\"button\" href=\"/setup/dns?live=1\">Check live</a>"),
            std::string::npos);

  Reply live = Call("GET", "/setup/dns?live=1", "", cookie);
  EXPECT_EQ(live.status, 200);
  // The exact number depends on how many records the page checks, so it is enough that DNS was
  // asked at all.
  EXPECT_GT(resolver->asked, 0);
  EXPECT_NE(live.body.find("<th>Purpose</th><th>Live check</th>"), std::string::npos);
  // The resolver's host mx.example.test with preference 10 is what the row expects, hence
  // "published" with the value found.
  EXPECT_NE(live.body.find("<span class=\"verdict published\">published</span> "
                           "<span class=\"detail\"><code>10 mx.example.test.</code></span>"),
            std::string::npos)
      << live.body;
  // Address lookups answer that the domain is not found, so the server's own host name is reported
  // as having neither kind of address.
  EXPECT_NE(live.body.find("<span class=\"verdict missing\">missing</span> "
                           "<span class=\"detail\"><span class=\"note\">no A or AAAA record "
                           "for mx.example.test</span></span>"),
            std::string::npos);
}

TEST_F(Console, EveryRequestIsLogged) {
  Call("GET", "/nothing");
  Call("GET", "/login", "", "", "evil.test");
  const std::string log = LogText();
  // The request had no session, and it is logged all the same. The match also fixes the order of
  // the fields and keeps the client's port in the remote value.
  EXPECT_NE(log.find("\"msg\":\"http_request\",\"method\":\"GET\",\"path\":\"/nothing\","
                     "\"remote\":\"127.0.0.1:5555\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(testing::kPassword), std::string::npos);
}

class NoAdmin : public ConsoleFixture {};

TEST_F(NoAdmin, GuardedRoutesAndLoginWithoutAdminSettings) {
  // An empty extra text leaves the admin block out of an otherwise complete configuration.
  Start("");
  EXPECT_EQ(Call("GET", "/domains").body, "admin disabled\n");
  Reply r = Call("GET", "/login");
  // The login page is open to visitors without a session, so it needs its own answer here: 503 and
  // a warning in the log.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "admin UI is not configured\n");
  EXPECT_NE(LogText().find("\"level\":\"WARN\",\"msg\":\"admin_login_no_config\""),
            std::string::npos);
}

TEST_F(NoAdmin, NoConfigurationAtAll) {
  // Start would always load a file, so the empty configuration goes to Build directly. This case
  // has its own text, different from the one for missing admin settings.
  Build(std::make_shared<config::Loaded>("", nullptr, nullptr), false);
  EXPECT_EQ(Call("GET", "/domains").body, "no configuration\n");
  EXPECT_EQ(Call("GET", "/login").body, "no configuration\n");
}

class Lite : public ConsoleFixture {};

TEST_F(Lite, ViewersBehindTheHostCheckOnly) {
  // The lite flag makes Build take the development handler, which needs neither admin settings nor
  // a login.
  Start("", /*lite=*/true);
  Reply r = Call("GET", "/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Location(), "/dev/inbox");
  // The admin pages do not exist in this handler, so they answer 404 and do not redirect to a
  // login.
  for (const char* path : {"/login", "/domains", "/logout", "/x"}) {
    EXPECT_EQ(Call("GET", path).status, 404) << path;
  }
  // This host is a base host in the fixture's admin block. Without that block only the loopback
  // names pass.
  EXPECT_EQ(Call("GET", "/dev/inbox", "", "", "mail.example.test").body, "forbidden host\n");
  r = Call("GET", "/dev/inbox?mb=bob%40example.test", "", "", "localhost:2526");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("No messages"), std::string::npos);
  // The mailbox from the address must also be the one selected in the list.
  EXPECT_NE(r.body.find("<option value=\"bob@example.test\" selected>"), std::string::npos);
  // There are no sessions here, so there is nothing to log out of.
  EXPECT_EQ(r.body.find("/logout"), std::string::npos);
  EXPECT_NE(Call("GET", "/dev/outbox").body.find("No fake outbound yet"), std::string::npos);
  // A name containing ".." is refused even where it is no path step of its own. The error is shown
  // on the page with status 200.
  r = Call("GET", "/dev/raw?kind=outbox&file=a..b.eml");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(">invalid file</p>"), std::string::npos);
}

// With server.mailbox_format set the Mailboxes page counts what each
// mailbox holds, and the development viewers read Maildir messages too;
// without it the page and viewers are as they always were.
TEST_F(ConsoleFixture, MailboxCountsAndMaildirViewersFollowTheMailboxFormatKey) {
  const std::string data = dir.path() + "/data";
  // Both messages are stored before a console runs: one as a plain file of 1000 bytes, one in
  // Maildir form of 2000 bytes.
  ASSERT_TRUE(localdelivery::Store(data, "bob@example.test", "1-a", std::string(1000, 'a')));
  ASSERT_TRUE(localdelivery::StoreMaildir(data, "bob@example.test", "2-b", "mx",
                                          std::string(2000, 'b')));
  // The Maildir name combines the id, the host and the size. The link below holds the same name
  // with its slashes, comma and equals sign percent-encoded.
  const std::string maildirName = "Maildir/new/2-b.mx,S=2000";
  const std::string rawLink = "/dev/raw?kind=inbox&mb=bob%40example.test&file=Maildir%2Fnew%2F2-b.mx%2CS%3D2000";

  Start();
  std::string cookie = Login();
  std::string page = Call("GET", "/mailboxes", "", cookie).body;
  EXPECT_EQ(page.find("<th>Messages</th>"), std::string::npos) << page;
  page = Call("GET", "/dev/inbox?mb=bob%40example.test", "", cookie).body;
  EXPECT_NE(page.find(">1-a.eml</a>"), std::string::npos) << page;
  // Without the key the Maildir message is on disk but not listed.
  EXPECT_EQ(page.find("Maildir/"), std::string::npos) << page;
  // Asking for it by its link does not help either: the viewer does not take the name.
  EXPECT_NE(Call("GET", rawLink, "", cookie).body.find("missing mb or file"), std::string::npos);

  // Rewrites the configuration in the same directory with the key added. The stored messages stay,
  // so the changes on the pages come from the key.
  Start(AdminBlock(), false, nullptr, "  mailbox_format: maildir\n");
  cookie = Login();
  page = Call("GET", "/mailboxes", "", cookie).body;
  EXPECT_NE(page.find("<th>Messages</th><th>Size</th>"), std::string::npos) << page;
  // Both formats are counted together: 1000 + 2000 bytes divided by 1024 is about 2.93, shown as
  // 2.9 KiB.
  EXPECT_NE(page.find("<td>2</td><td>2.9 KiB</td>"), std::string::npos) << page;
  page = Call("GET", "/dev/inbox?mb=bob%40example.test", "", cookie).body;
  EXPECT_NE(page.find(">1-a.eml</a>"), std::string::npos) << page;
  EXPECT_NE(page.find(">" + maildirName + "</a>"), std::string::npos) << page;
  page = Call("GET", rawLink, "", cookie).body;
  // The link that was refused before now shows the message body.
  EXPECT_NE(page.find(std::string(2000, 'b')), std::string::npos) << page;
  page = Call("GET", "/dev/raw?kind=inbox&mb=bob%40example.test&file=Maildir%2Fnew%2F..%2Fx",
              "", cookie).body;
  // The name decodes to Maildir/new/../x. Accepting slashes for Maildir names must not let a path
  // climb out of the folder.
  EXPECT_NE(page.find("invalid file name"), std::string::npos) << page;
}

}  // namespace
}  // namespace postern::admin
