// The console against a hostile browser or client: a login posted from
// another site's page is refused, the hardening headers are on every
// reply, the pages carry no inline script or style for the policy to
// forbid, the session cookie is Secure over HTTPS, failed logins bar the
// client network after the limit (also when they arrive all at once, with
// never more than the limit checked) but never loopback, a success clears
// the count, a wrong name costs a password check like a right one, and
// names that can never be valid are refused with 400.
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "auth/metrics.h"
#include "console_fixture.h"

namespace postern::admin {
namespace {

using testing::ConsoleFixture;

class Hardening : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    Start();
  }

  static web::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
    web::Headers h;
    for (const auto& [name, value] : fields) h.Add(name, value);
    return h;
  }

  Reply PostLogin(const web::Headers& extra, const std::string& host = "127.0.0.1:8080") {
    return Call("POST", "/login", "username=admin&password=s3cret+pass", "", host, extra);
  }
};

TEST_F(Hardening, ALoginPostedFromAnotherSiteIsRefused) {
  const struct {
    std::initializer_list<std::pair<const char*, const char*>> fields;
    int status;
  } rows[] = {
      {{}, 302},  // a script or an old client: nothing to judge by
      {{{"Origin", "http://127.0.0.1:8080"}}, 302},
      {{{"Origin", "HTTP://127.0.0.1:8080"}, {"Referer", "https://evil.test/"}}, 302},
      {{{"Referer", "http://127.0.0.1:8080/login?x=1"}}, 302},
      {{{"Origin", "https://evil.test"}}, 403},
      {{{"Origin", "http://127.0.0.1:8081"}}, 403},  // another port is another site
      {{{"Origin", "http://127.0.0.1"}}, 403},
      {{{"Origin", "null"}}, 403},  // a sandboxed frame, a data: page
      {{{"Origin", "http://127.0.0.1:8080.evil.test"}}, 403},
      {{{"Referer", "https://evil.test/http://127.0.0.1:8080"}}, 403},
      {{{"Origin", "https://evil.test"}, {"Referer", "http://127.0.0.1:8080/login"}}, 403},
  };
  for (const auto& row : rows) {
    const web::Headers extra = headers(row.fields);
    SCOPED_TRACE(extra.Get("Origin") + " | " + extra.Get("Referer"));
    Reply r = PostLogin(extra);
    EXPECT_EQ(r.status, row.status);
    if (row.status == 403) {
      EXPECT_EQ(r.body, "forbidden origin\n");
      EXPECT_FALSE(r.header.Has("Set-Cookie"));
    }
  }
  // A base host with its own port is its own origin.
  const web::Headers own = headers({{"Origin", "https://mail.example.test:8443"}});
  EXPECT_EQ(PostLogin(own, "MAIL.example.test:8443").status, 302);
}

TEST_F(Hardening, EveryReplyCarriesTheHardeningHeaders) {
  const std::string cookie = Login();
  const struct {
    const char* method;
    const char* target;
    const char* cookie;
    int status;
  } rows[] = {
      {"GET", "/login", "", 200},
      {"GET", "/domains", "", 302},
      {"GET", "/nothing", "", 404},
      {"GET", "/login", "", 200},
      {"GET", "/static/console.css", "", 200},
      {"GET", "/static/console.js", "", 200},
      {"POST", "/static/console.js", "", 405},
      {"GET", "/", "with", 200},
      {"GET", "/domains", "with", 200},
      {"GET", "/dev/inbox", "with", 200},
      {"POST", "/logout", "with", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Reply r = Call(row.method, row.target, "", *row.cookie ? cookie : "");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header.Get("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "same-origin");
  }
  EXPECT_TRUE(Call("GET", "/static/console.css").header.Get("Content-Type").starts_with("text/css"));
  EXPECT_TRUE(
      Call("GET", "/static/console.js").header.Get("Content-Type").starts_with("text/javascript"));
}

TEST_F(Hardening, PagesCarryNoInlineScriptOrStyle) {
  const std::string cookie = Login();
  // A script element with content, an event handler attribute, a style
  // element or attribute, a javascript: URL.
  const std::regex inlineCode(
      R"(<script(?![^>]*\bsrc=)[^>]*>|\son[a-z]+\s*=|<style|\sstyle\s*=|javascript:)",
      std::regex::icase);
  for (const char* target : {"/login", "/", "/domains", "/mailboxes", "/aliases", "/certs",
                             "/setup/dns", "/advanced/yaml", "/dev/inbox?mb=bob%40example.test",
                             "/dev/outbox", "/dev/raw?kind=inbox"}) {
    SCOPED_TRACE(target);
    Reply r = Call("GET", target, "", cookie);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(std::regex_search(r.body, inlineCode)) << r.body;
    EXPECT_NE(r.body.find(R"(<script src="/static/console.js" defer></script>)"),
              std::string::npos);
  }
}

TEST_F(Hardening, TheSessionCookieIsSecureOverHTTPSOnly) {
  Reply plain = Call("POST", "/login", "username=admin&password=s3cret+pass");
  EXPECT_EQ(plain.header.Get("Set-Cookie").find("Secure"), std::string::npos);
  Reply tls = Call("POST", "/login", "username=admin&password=s3cret+pass", "", "127.0.0.1:8443",
                   {}, true);
  ASSERT_EQ(tls.status, 302);
  EXPECT_TRUE(std::regex_match(
      tls.header.Get("Set-Cookie"),
      std::regex("mailadm=[0-9a-f]{32}; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax")))
      << tls.header.Get("Set-Cookie");
}

TEST_F(Hardening, FailedLoginsBarTheClientNetworkAfterTheLimit) {
  auth::LoginMetrics& m = auth::ConsoleLogins();
  const uint64_t checked = m.Checked.Value(), barred = m.Barred.Value();
  remote = "192.0.2.7:4000";
  for (int i = 0; i < 5; ++i) {
    Reply r = Call("POST", "/login", "username=admin&password=wrong");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("invalid credentials"), std::string::npos);
  }
  // Now even the right password is not checked.
  Reply r = Call("POST", "/login", "username=admin&password=s3cret+pass");
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("too many failed logins, try again later"), std::string::npos);
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_EQ(m.Checked.Value() - checked, 5u);
  EXPECT_EQ(m.Barred.Value() - barred, 1u);
  EXPECT_NE(LogText().find("\"msg\":\"admin_login_barred\",\"remote\":\"192.0.2.7:4000\""),
            std::string::npos);
}

// Behind a reverse proxy every client arrives from loopback: one stranger's
// guesses must not lock the operator out.
TEST_F(Hardening, LoopbackIsNeverBarred) {
  auth::LoginMetrics& m = auth::ConsoleLogins();
  const uint64_t checked = m.Checked.Value(), barred = m.Barred.Value();
  for (const char* from : {"127.0.0.1:5555", "[::1]:5555"}) {
    SCOPED_TRACE(from);
    remote = from;
    for (int i = 0; i < 7; ++i) {
      Reply r = Call("POST", "/login", "username=admin&password=wrong");
      ASSERT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("invalid credentials"), std::string::npos);
    }
    EXPECT_EQ(Call("POST", "/login", "username=admin&password=s3cret+pass").status, 302);
  }
  EXPECT_EQ(m.Checked.Value() - checked, 16u);
  EXPECT_EQ(m.Barred.Value() - barred, 0u);
}

TEST_F(Hardening, ASuccessfulLoginClearsTheFailureCount) {
  remote = "192.0.2.8:4000";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Call("POST", "/login", "username=admin&password=wrong").status, 200);
    }
    EXPECT_EQ(Call("POST", "/login", "username=admin&password=s3cret+pass").status, 302);
  }
}

// A wrong name costs the same password check as the right one, so the time
// a reply takes does not tell whether the name exists.
TEST_F(Hardening, AWrongUserNameCostsAPasswordCheckToo) {
  auth::LoginMetrics& m = auth::ConsoleLogins();
  const uint64_t checked = m.Checked.Value();
  for (const char* body : {"username=nobody&password=wrong", "username=Admin&password=s3cret+pass",
                           "username=admin&password=wrong"}) {
    SCOPED_TRACE(body);
    Reply r = Call("POST", "/login", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("invalid credentials"), std::string::npos);
  }
  EXPECT_EQ(m.Checked.Value() - checked, 3u);
}

TEST_F(Hardening, ParallelLoginsGetNoMoreChecksThanTheLimit) {
  auth::LoginMetrics& m = auth::ConsoleLogins();
  const uint64_t checked = m.Checked.Value();
  std::vector<std::optional<web::Response>> out(60);
  for (auto& slot : out) {
    auto req = web::NewRequest("POST", "/login");
    ASSERT_TRUE(req.has_value());
    req->Header.Set("Host", "127.0.0.1:8080");
    req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req->Body = "username=admin&password=guess";
    req->RemoteAddr = "192.0.2.9:4000";
    boost::asio::co_spawn(io, testing::drive(handler, std::move(*req), &slot),
                          boost::asio::detached);
  }
  io.restart();
  io.run();
  std::map<int, int> statuses;
  for (const auto& r : out) {
    ASSERT_TRUE(r.has_value());
    ++statuses[r->Status];
  }
  EXPECT_EQ(m.Checked.Value() - checked, 5u);
  EXPECT_EQ(statuses[200], 5);                          // "invalid credentials"
  EXPECT_EQ(statuses[429] + statuses[503], 55);         // barred, or too many at once
  // Another client is not affected.
  EXPECT_EQ(Call("POST", "/login", "username=admin&password=s3cret+pass").status, 302);
}

TEST_F(Hardening, NamesThatCanNeverBeValidAre400NamingTheField) {
  const std::string cookie = Login();
  const std::string csrf = CSRF(cookie);
  const struct {
    const char* page;
    std::string body;
    const char* error;
  } rows[] = {
      {"/domains", "action=add&name=evil%0D%0Aname.test", "domain name contains a control character"},
      {"/domains", "action=add&name=" + std::string(254, 'd'), "domain name is longer than 253"},
      {"/mailboxes", "action=add&local_inbox=1&address=a%00b%40example.test",
       "mailbox address contains a control character"},
      {"/mailboxes", "action=add&local_inbox=1&address=c%40example.test&forward_to=x%40y%FF",
       "forward address is not valid UTF-8"},
      {"/aliases", "action=add&address=t%1B%40example.test&destinations=bob%40example.test",
       "alias address contains a control character"},
      {"/domains", "action=add&name=bad+domain%21", "domain name is not a valid host name"},
      {"/aliases", "action=add&address=t%40bad_domain.test&destinations=bob%40example.test",
       "alias domain is not a valid host name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 60));
    Reply r = Call("POST", row.page, "csrf=" + csrf + "&" + row.body, cookie);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(std::string("invalid name: ") + row.error), std::string::npos);
  }
  // Ordinary refusals keep their 200 page.
  Reply dup = Call("POST", "/domains", "csrf=" + csrf + "&action=add&name=example.test", cookie);
  EXPECT_EQ(dup.status, 200);
  EXPECT_NE(dup.body.find("duplicate domain"), std::string::npos);
}

}  // namespace
}  // namespace postern::admin
