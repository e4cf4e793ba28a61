// The API's routes run in-process through the multiplexer with made-up
// requests: the guard before everything but /healthz (and before the
// method check), the upserts, the error statuses, the runtime apply with
// and without an engine, and the status reply read from one snapshot.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "control/dns_check.h"
#include "control/service.h"
#include "deliver/resolver.h"
#include "controlapi/send.h"
#include "controlapi/server.h"
#include "engine/manager.h"
#include "router/router.h"
#include "support/tempdir.h"
#include "web/http.h"

namespace postern::controlapi {
namespace {

// The server is built with this token and send() puts it in its default header, so a request
// passes the token check unless a test overrides the header.
constexpr const char* kToken = "tok";

// Each test gets its own configuration file, service and server, and calls the handler directly
// with no socket. The service starts with no engine bound and the server with no DNS checker;
// tests that need them add them.
class Handlers : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test. The derived fixtures override it to call start() with
  // their own keys, so the server is built once, from the final file.
  void SetUp() override { start(""); }
  // serverKeys: more lines under server:, each indented by two spaces.
  void start(const std::string& serverKeys) {
    // serverKeys lands in the middle of the server: block, so besides the indent every line needs
    // its own newline; without one, queue_path would be joined to the last key.
    path_ = dir_.Write("server.yaml",
                       "server:\n  hostname: mx.example.org\n  listen: 127.0.0.1:2999\n" +
                       serverKeys +
                       "  queue_path: " + dir_.path() + "/q\n  data_path: " + dir_.path() + "/d\n"
                       "domains:\n  - name: example.org\n    local_delivery: true\n"
                       "mailboxes:\n  - address: alice@example.org\n    local_inbox: true\n");
    // A failed ASSERT returns only from start(), but GoogleTest then skips the test body because
    // the failure is fatal, so no test runs with a null loaded_.
    auto ld = config::LoadYAML(path_);
    ASSERT_TRUE(ld.has_value()) << ld.error().Message();
    // The service gets this same object, so tests can look at CurrentRoot() to see what a request
    // changed in memory, beside fileText() for what reached the disk.
    loaded_ = *ld;
    ctl_ = control::New(loaded_, nullptr, nullptr, pool_);
    server_ = std::make_unique<Server>(ctl_, nullptr, kToken, pool_, ctx_);
    handler_ = server_->Routes().AsHandler();
  }
  void TearDown() override { ::close(quietFd_); }
  // Declared in the base fixture so that the tests with and without submission logins can run the
  // same steps.
  void passwordsAreHashedKeptAndRemoved();

  // The defaults describe a caller the guard lets through: a loopback address and the right bearer
  // token. Guard tests change one of the two at a time; std::nullopt for auth stands for a request
  // without the header.
  web::Response send(const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& remote = "127.0.0.1:4000",
                     std::optional<std::string> auth = std::string("Bearer ") + kToken) {
    return testing::Send(io_, handler_, method, target, body, remote, auth);
  }

  // Reads the file anew on each call, so comparing a copy taken earlier with a later one shows
  // whether any request in between wrote to it.
  std::string fileText() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The order of the members matters: they are destroyed from the bottom up, so the handler and
  // the server go before the service, context, pool and io_context they were built with. Keep new
  // members below the ones they depend on.
  postern::testing::TempDir dir_{"postern-controlapi"};
  std::string path_;
  std::shared_ptr<config::Loaded> loaded_;
  boost::asio::io_context io_;
  base::BlockingPool pool_{2};
  base::Context ctx_{io_.get_executor()};
  std::shared_ptr<control::Service> ctl_;
  std::unique_ptr<Server> server_;
  web::Handler handler_;
  // The engine needs a logger; this one writes to /dev/null so its lines stay out of the test
  // output.
  int quietFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<base::Logger> quiet_ = base::NewJSONLogger(quietFd_);
};

// The list mixes valid calls with ones that would fail later. GET /v1/domains/x.test is a 405 for
// a caller with the token, yet here it has to be 403 or 401, so an outsider does not learn which
// methods a route takes.
TEST_F(Handlers, TheGuardComesFirstOnEveryRouteButHealth) {
  const std::string before = fileText();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/status"}, {"GET", "/v1/dns-hints"}, {"GET", "/v1/domains/x.test"},
           {"PUT", "/v1/domains/x.test"}, {"PUT", "/v1/mailboxes/a@example.org"},
           {"POST", "/v1/runtime/apply"}, {"GET", "/v1/domains/"}, {"GET", "/v1/mailboxes/"},
           {"GET", "/v1/aliases/"}, {"DELETE", "/v1/domains/example.org"},
           {"PUT", "/v1/aliases/a@example.org"}}) {
    SCOPED_TRACE(method + " " + target);
    // This request carries the right token, so the 403 comes from the address alone: a token does
    // not make up for a remote that is not loopback.
    auto outside = send(method, target, "", "10.1.2.3:4000");
    EXPECT_EQ(outside.Status, 403);
    EXPECT_EQ(outside.Body, "forbidden\n");
    // The other half: a loopback address without the header is told 401, not 403.
    auto tokenless = send(method, target, "", "[::1]:4000", std::nullopt);
    EXPECT_EQ(tokenless.Status, 401);
    EXPECT_EQ(tokenless.Body, "unauthorized\n");
  }
  // The list holds a DELETE of the configured example.org, so an unchanged file shows that the
  // refused requests were not carried out behind their status.
  EXPECT_EQ(fileText(), before);
  // Both an outside address and no token, the two things refused above, and the health check still
  // answers.
  auto health = send("GET", "/healthz", "", "10.1.2.3:4000", std::nullopt);
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Header.Get("Content-Type"), "application/json");
}

// Runs in two parts that depend on each other: first creates and updates that succeed, then a
// table of refusals that must leave the resulting file as it is.
TEST_F(Handlers, UpsertsCreateThenUpdateAndMapControlErrors) {
  // The slash at the end is dropped and the name is answered as written. The empty body leaves
  // localDelivery unset, and a new domain then gets true.
  auto created = send("PUT", "/v1/domains/Other.Test/", "");
  EXPECT_EQ(created.Status, 200);
  EXPECT_EQ(created.Body, "{\"domain\":\"Other.Test\",\"localDelivery\":true,\"ok\":true}\n");
  // The domain is found whatever the case. The reply repeats the name from this request, while the
  // stored entry keeps the spelling it was created with.
  auto updated = send("PUT", "/v1/domains/other.test", "{\"localDelivery\":false}");
  EXPECT_EQ(updated.Status, 200);
  EXPECT_EQ(updated.Body, "{\"domain\":\"other.test\",\"localDelivery\":false,\"ok\":true}\n");
  // Index 1 is the new domain, as example.org from the file comes first.
  EXPECT_FALSE(loaded_->CurrentRoot()->Domains[1].LocalDelivery);
  EXPECT_EQ(loaded_->CurrentRoot()->Domains[1].Name, "Other.Test");

  // %40 is decoded to @ before the address is read. keepLocalCopy alone is enough to create a
  // mailbox, whereas a body with only deliveryMode is refused in the table below.
  auto mb = send("PUT", "/v1/mailboxes/bob%40example.org", "{\"keepLocalCopy\":true}");
  EXPECT_EQ(mb.Status, 200);
  EXPECT_EQ(mb.Body, "{\"mailbox\":\"bob@example.org\",\"ok\":true}\n");
  auto again = send("PUT", "/v1/mailboxes/BOB@example.org", "{\"forwardTo\":[\"x@far.test\"]}");
  EXPECT_EQ(again.Status, 200) << again.Body;
  const auto& stored = loaded_->CurrentRoot()->Mailboxes.back();
  EXPECT_EQ(stored.Address, "BOB@example.org");
  EXPECT_FALSE(stored.LocalInbox);
  EXPECT_EQ(stored.ForwardTo, std::vector<std::string>{"x@far.test"});

  const struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* text;
  } rows[] = {
      {"GET", "/v1/domains/x.test", "", 405, "method not allowed\n"},
      {"PUT", "/v1/domains/", "", 400, "domain name is required\n"},
      {"PUT", "/v1/domains/x.test", "{\"localDelivery\":1}", 400,
       "invalid JSON body: localDelivery must be a boolean, not number\n"},
      {"PUT", "/v1/domains/a%2Fb", "", 400, "\"/\" is not allowed in a domain name\n"},
      {"PUT", "/v1/mailboxes/c@example.org", "", 400, "invalid JSON body: empty body\n"},
      {"PUT", "/v1/mailboxes/c@example.org", "{\"deliveryMode\":\"forward\"}", 400,
       "mailbox needs local_inbox and/or forward_to\n"},
      {"PUT", "/v1/mailboxes/c@nowhere.test", "{\"localInbox\":true}", 400,
       "domain is not listed under domains: \"nowhere.test\" for address c@nowhere.test\n"},
      {"PUT", "/v1/mailboxes/", "{\"localInbox\":true}", 400,
       "invalid email address: empty address\n"},
      {"PUT", "/v1/mailboxes/a%2F..@example.org", "{\"localInbox\":true}", 400,
       "\"/\" is not allowed in a mailbox address\n"},
      {"PUT", "/v1/domains/evil%0D%0A.test", "", 400,
       "invalid name: domain name contains a control character\n"},
      {"PUT", "/v1/domains/bad%20domain!", "", 400,
       "invalid name: domain name is not a valid host name (only letters, digits, hyphens and "
       "dots may appear)\n"},
      {"PUT", "/v1/mailboxes/c@bad_domain.test", "{\"localInbox\":true}", 400,
       "invalid name: mailbox domain is not a valid host name (only letters, digits, hyphens "
       "and dots may appear)\n"},
      {"PUT", "/v1/mailboxes/c%00d@example.org", "{\"localInbox\":true}", 400,
       "invalid name: mailbox address contains a control character\n"},
      {"PUT", "/v1/mailboxes/c@example.org", "{\"forwardTo\":[\"x@far.test\\r\\nDATA\"]}", 400,
       "invalid name: forward address contains a control character\n"},
      {"POST", "/v1/runtime/apply", "", 424, "control: no runtime manager bound\n"},
      {"GET", "/v1/runtime/apply", "", 405, "method not allowed\n"},
  };
  // Taken after the upserts above, so it already holds other.test and the BOB mailbox; the
  // refusals must not alter a byte of it.
  const std::string before = fileText();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    auto r = send(row.method, row.target, row.body);
    EXPECT_EQ(r.Status, row.status);
    EXPECT_EQ(r.Body, row.text);
    // Errors are plain text, while successful replies are JSON; a client can tell them apart by
    // this header.
    EXPECT_TRUE(r.Header.Get("Content-Type").starts_with("text/plain"));
  }
  EXPECT_EQ(fileText(), before);
}

// Replaces SetUp without calling the base version, which would build a server lacking the key
// first.
class HandlersWithMetrics : public Handlers {
 protected:
  void SetUp() override { start("  metrics: true\n"); }
};

// Off, /metrics is an unknown path, before the guard says anything; on, it
// sits behind the guard like every route but the health check.
TEST_F(Handlers, MetricsRouteOnlyWithTheKey) {
  // send() passes the guard by default, so this 404 comes from the missing route and not from a
  // refusal.
  auto r = send("GET", "/metrics");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "404 page not found\n");
}

TEST_F(HandlersWithMetrics, MetricsRouteSitsBehindTheGuard) {
  // The address and the token are tested apart, each with the other one left acceptable, so that
  // neither check can hide the loss of the other.
  EXPECT_EQ(send("GET", "/metrics", "", "10.1.2.3:4000").Status, 403);
  EXPECT_EQ(send("GET", "/metrics", "", "[::1]:4000", std::nullopt).Status, 401);
  auto r = send("GET", "/metrics");
  EXPECT_EQ(r.Status, 200);
  // The version parameter belongs to the Prometheus text format, and only this beginning is fixed,
  // so further parameters may follow.
  EXPECT_TRUE(r.Header.Get("Content-Type").starts_with("text/plain; version=0.0.4"));
}

// The same fixture with submission logins switched on; the password steps must give the same
// results as without them.
class HandlersWithLogins : public Handlers {
 protected:
  void SetUp() override { start("  submission_auth: true\n"); }
};

// A password arrives in clear, is stored only as a bcrypt hash, survives
// an edit that does not mention it, and "" removes it; with submission
// logins on or off alike (an IMAP-only setup needs the hash as much).
TEST_F(Handlers, MailboxPasswordsAreKeptWithoutLoginsToo) { passwordsAreHashedKeptAndRemoved(); }

TEST_F(HandlersWithLogins, MailboxPasswordsAreHashedKeptAndRemoved) {
  passwordsAreHashedKeptAndRemoved();
}

void Handlers::passwordsAreHashedKeptAndRemoved() {
  // A missing mailbox gives a text that is no hash, so it cannot pass for a mailbox without a
  // password, which gives "". The comparison is exact, so the address must be written as stored.
  const auto hashOf = [this](std::string_view address) {
    for (const auto& mb : loaded_->CurrentRoot()->Mailboxes) {
      if (mb.Address == address) return mb.PasswordHash;
    }
    return std::string("no such mailbox");
  };
  auto set = send("PUT", "/v1/mailboxes/alice@example.org",
                  "{\"localInbox\":true,\"password\":\"s3cret pass\"}");
  ASSERT_EQ(set.Status, 200) << set.Body;
  const std::string hash = hashOf("alice@example.org");
  // bcrypt salts each hash, so it cannot be compared with a fixed string; the test checks its form
  // and then that the password verifies against it.
  EXPECT_TRUE(config::IsBcryptHash(hash)) << hash;
  EXPECT_TRUE(config::CheckBcrypt(hash, "s3cret pass"));
  // Looks for the first word only, so a part of the clear password in the file would be found too.
  EXPECT_EQ(fileText().find("s3cret"), std::string::npos);
  // The four blanks make the key a member of the mailbox's list entry, level with local_inbox in
  // the file that start() writes, and the hash is quoted.
  EXPECT_NE(fileText().find("    password_hash: \"" + hash + "\"\n"), std::string::npos)
      << fileText();

  // The body replaces the forwarding but does not name the password, and exactly the same hash
  // must remain: a missing member is not the same as an empty one.
  auto edit = send("PUT", "/v1/mailboxes/alice@example.org", "{\"forwardTo\":[\"x@far.test\"]}");
  ASSERT_EQ(edit.Status, 200) << edit.Body;
  EXPECT_EQ(hashOf("alice@example.org"), hash);

  auto created = send("PUT", "/v1/mailboxes/new@example.org",
                      "{\"localInbox\":true,\"password\":\"other\"}");
  ASSERT_EQ(created.Status, 200) << created.Body;
  EXPECT_TRUE(config::CheckBcrypt(hashOf("new@example.org"), "other"));

  auto cleared = send("PUT", "/v1/mailboxes/alice@example.org",
                      "{\"localInbox\":true,\"password\":\"\"}");
  ASSERT_EQ(cleared.Status, 200) << cleared.Body;
  EXPECT_EQ(hashOf("alice@example.org"), "");
  // The old hash has to be gone from the file as well, not only from the configuration in memory.
  EXPECT_EQ(fileText().find(hash), std::string::npos);

  const std::string before = fileText();
  // bcrypt uses no more than 72 bytes of a password, so 73 is the first length over the limit. It
  // is refused, because cutting it would let any password with the same first 72 bytes log in.
  auto tooLong = send("PUT", "/v1/mailboxes/alice@example.org",
                      "{\"localInbox\":true,\"password\":\"" + std::string(73, 'p') + "\"}");
  EXPECT_EQ(tooLong.Status, 400);
  EXPECT_EQ(tooLong.Body, "unusable password: longer than 72 bytes\n");
  auto notText = send("PUT", "/v1/mailboxes/alice@example.org", "{\"password\":12345}");
  EXPECT_EQ(notText.Status, 400);
  EXPECT_EQ(notText.Body, "invalid JSON body: password must be a string, not number\n");
  // Neither refusal may write anything; alice is still without a password from the step before.
  EXPECT_EQ(fileText(), before);

  // The list says who has a password and never shows a hash.
  auto list = send("GET", "/v1/mailboxes/");
  EXPECT_NE(list.Body.find("\"address\":\"new@example.org\",\"forwardTo\":[],"
                           "\"hasPassword\":true"),
            std::string::npos)
      << list.Body;
  EXPECT_EQ(list.Body.find("$2b$"), std::string::npos) << list.Body;
}

// Each kind is created, listed and removed through the API; a removal of
// something still in use is refused with 409 and what uses it; the
// changes reach the file as the console's would.
TEST_F(Handlers, EachKindIsListedAndRemovedAndInUseIsRefused) {
  // Shortens the checks that need only the text of a reply; where status or headers matter, send()
  // is called directly.
  const auto body = [this](const std::string& target) { return send("GET", target).Body; };
  EXPECT_EQ(body("/v1/domains/"), "{\"domains\":[{\"localDelivery\":true,\"name\":\"example.org\"}]}\n");
  EXPECT_EQ(body("/v1/aliases/"), "{\"aliases\":[]}\n");

  // Builds a chain for the refusals further down: other.test holds bob and the alias team, and
  // team delivers to bob. Each of the first two therefore has something that keeps it from being
  // removed.
  ASSERT_EQ(send("PUT", "/v1/domains/other.test", "").Status, 200);
  ASSERT_EQ(send("PUT", "/v1/mailboxes/bob@other.test", "{\"forwardTo\":[\"b@far.test\"]}").Status,
            200);
  auto alias = send("PUT", "/v1/aliases/team@other.test",
                    "{\"destinations\":[\"bob@other.test\",\"alice@example.org\"]}");
  ASSERT_EQ(alias.Status, 200) << alias.Body;
  EXPECT_EQ(alias.Body, "{\"alias\":\"team@other.test\",\"ok\":true}\n");
  // The same PUT again replaces the destinations.
  ASSERT_EQ(send("PUT", "/v1/aliases/TEAM@other.test", "{\"destinations\":[\"bob@other.test\"]}")
                .Status,
            200);

  auto domains = send("GET", "/v1/domains/");
  EXPECT_EQ(domains.Status, 200);
  EXPECT_EQ(domains.Header.Get("Content-Type"), "application/json");
  // Entries come in the order they were added, while the members inside each are sorted by name,
  // so localDelivery stands before name. The comparison is on exact text and depends on both.
  EXPECT_EQ(domains.Body,
            "{\"domains\":[{\"localDelivery\":true,\"name\":\"example.org\"},"
            "{\"localDelivery\":true,\"name\":\"other.test\"}]}\n");
  // bob was created with forwardTo only, so localInbox and keepLocalCopy are listed as false and
  // not left out.
  EXPECT_EQ(body("/v1/mailboxes/"),
            "{\"mailboxes\":[{\"address\":\"alice@example.org\",\"forwardTo\":[],"
            "\"hasPassword\":false,\"keepLocalCopy\":false,\"localInbox\":true},"
            "{\"address\":\"bob@other.test\",\"forwardTo\":[\"b@far.test\"],"
            "\"hasPassword\":false,\"keepLocalCopy\":false,\"localInbox\":false}]}\n");
  // Asked without the slash, and the list comes at once with no redirect. It shows bob alone, so
  // the second PUT replaced the destinations and did not add to them.
  EXPECT_EQ(body("/v1/aliases"),
            "{\"aliases\":[{\"address\":\"team@other.test\",\"destinations\":[\"bob@other.test\"]}]}\n");

  // Without the slash the two older routes redirect as they always did, GET
  // included; the new alias route lists on GET and redirects the rest.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/domains"}, {"DELETE", "/v1/domains"}, {"GET", "/v1/mailboxes?x=1"},
           {"PUT", "/v1/mailboxes"}, {"DELETE", "/v1/aliases"}}) {
    auto r = send(method, target);
    EXPECT_EQ(r.Status, 301) << method << " " << target;
    const auto q = target.find('?');
    // The slash goes in front of the query and the query is kept: "/v1/mailboxes?x=1" has to lead
    // to "/v1/mailboxes/?x=1". Appending it to the whole target would change the value of x.
    EXPECT_EQ(r.Header.Get("Location"),
              q == std::string::npos ? target + "/" : target.substr(0, q) + "/" + target.substr(q))
        << target;
  }

  const std::string before = fileText();
  // 409 is for a removal or a new address that clashes with existing entries, 404 for a name that
  // is not there, 400 for input that cannot be used and 405 for a wrong method. The 409 for the
  // domain names both its mailboxes and its aliases, so the caller learns everything to remove
  // first.
  const struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* text;
  } refused[] = {
      {"DELETE", "/v1/domains/Other.Test", "", 409,
       "domain still has mailboxes or aliases: Other.Test has mailboxes bob@other.test and "
       "aliases team@other.test\n"},
      {"DELETE", "/v1/mailboxes/bob@other.test", "", 409,
       "mailbox is still an alias destination: bob@other.test is a destination of "
       "team@other.test\n"},
      {"DELETE", "/v1/domains/nope.test", "", 404, "domain not found: nope.test\n"},
      {"DELETE", "/v1/mailboxes/nobody@other.test", "", 404,
       "mailbox not found: nobody@other.test\n"},
      {"DELETE", "/v1/aliases/nobody@other.test", "", 404, "alias not found: nobody@other.test\n"},
      {"DELETE", "/v1/domains/", "", 400, "domain name is required\n"},
      {"DELETE", "/v1/aliases/a%2Fb@other.test", "", 400,
       "\"/\" is not allowed in an alias address\n"},
      {"PUT", "/v1/aliases/x@other.test", "", 400, "alias requires at least one destination\n"},
      {"PUT", "/v1/aliases/x@other.test", "{\"destinations\":\"a@b\"}", 400,
       "invalid JSON body: destinations must be an array of strings, not string\n"},
      {"PUT", "/v1/aliases/bob@other.test", "{\"destinations\":[\"alice@example.org\"]}", 409,
       "address is both mailbox and alias: bob@other.test\n"},
      {"POST", "/v1/aliases/x@other.test", "", 405, "method not allowed\n"},
      {"GET", "/v1/aliases/x@other.test", "", 405, "method not allowed\n"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    auto r = send(row.method, row.target, row.body);
    EXPECT_EQ(r.Status, row.status);
    EXPECT_EQ(r.Body, row.text);
  }
  // Covers the whole table, so a removal that was refused has not taken away part of its target
  // either.
  EXPECT_EQ(fileText(), before);

  // In the order that frees each: the alias, the mailbox, then the domain.
  for (const char* target :
       {"/v1/aliases/team@other.test", "/v1/mailboxes/BOB@other.test", "/v1/domains/other.test"}) {
    // Any other order would meet the 409s above: team needs bob, and other.test needs both to be
    // gone. BOB is written in capitals on purpose of the lookup, which ignores case.
    auto r = send("DELETE", target);
    EXPECT_EQ(r.Status, 200) << target << ": " << r.Body;
    EXPECT_TRUE(r.Body.starts_with("{\"deleted\":\"")) << r.Body;
  }
  EXPECT_EQ(body("/v1/domains/"), "{\"domains\":[{\"localDelivery\":true,\"name\":\"example.org\"}]}\n");
  // Searches the whole file, so a leftover in any section would show, not just a remaining domain
  // entry.
  EXPECT_EQ(fileText().find("other.test"), std::string::npos) << fileText();
}

// Follows one change through its two stages: a PUT alters the shared configuration at once, but
// the running router keeps its old view until the apply request.
TEST_F(Handlers, StatusAndHintsReadTheSharedConfigurationAndApplyReloads) {
  auto st = send("GET", "/v1/status");
  EXPECT_EQ(st.Status, 200);
  // The date in the year 1 is the zero time, reported while nothing has been saved yet. The counts
  // are those of the file start() wrote: one domain, one mailbox and no alias.
  EXPECT_TRUE(st.Body.starts_with(
      "{\"status\":{\"ConfigPath\":\"" + path_ +
      "\",\"DomainCount\":1,\"MailboxCount\":1,\"AliasCount\":0,"
      "\"LastPersisted\":\"0001-01-01T00:00:00Z\"},\"hostname\":\"mx.example.org\","
      "\"localDomains\":[\"example.org\"],\"dnsHints\":[{\"Kind\":\"note\""))
      << st.Body;
  // This route takes POST as well as GET; both are read-only here.
  auto hints = send("POST", "/v1/dns-hints");
  EXPECT_EQ(hints.Status, 200);
  EXPECT_TRUE(hints.Body.starts_with("{\"hostname\":\"mx.example.org\",\"records\":[{")) << hints.Body;

  // Built on the same loaded_ as the service, so an apply can pick up what the API changed. The
  // pool and executor are the fixture's own.
  auto eng = engine::NewManager(loaded_, quiet_.get(), {},
                                engine::Runtime{&pool_, io_.get_executor(), &ctx_});
  ASSERT_TRUE(eng.has_value());
  // Bound after the server was built, which works because the server shares this service. Without
  // this call the apply below would be answered with 424, as in the table of refusals.
  ctl_->BindEngine(*eng);
  EXPECT_EQ(send("PUT", "/v1/mailboxes/carol@example.org", "{\"localInbox\":true}").Status, 200);
  // carol is in the configuration already, but the active router was made before the PUT and does
  // not know her.
  EXPECT_FALSE((*eng)->ActiveRouter()->RecipientKnown("carol@example.org"));
  auto applied = send("POST", "/v1/runtime/apply");
  EXPECT_EQ(applied.Status, 202);
  EXPECT_EQ(applied.Body, "{\"ok\":true}\n");
  // Asks the manager for its active router again after the apply instead of keeping the one from
  // before.
  EXPECT_TRUE((*eng)->ActiveRouter()->RecipientKnown("carol@example.org"));

  auto after = send("GET", "/v1/status");
  EXPECT_NE(after.Body.find("\"MailboxCount\":2"), std::string::npos) << after.Body;
  // The PUT has saved the file, so the zero time must have given way to a real one.
  EXPECT_EQ(after.Body.find("0001-01-01"), std::string::npos) << after.Body;
}

// DKIM keys over the API: made with POST (201, the record to publish,
// never the private key), refused with the control service's statuses,
// removed with DELETE; the hints then carry the key's record, and before
// any key they are what they always were.
TEST_F(Handlers, DKIMKeysAreMadeShownAndRemoved) {
  // Kept from before any key exists: there is no key record, only a note that DKIM is not built.
  const std::string hintsBefore = send("GET", "/v1/dns-hints").Body;
  EXPECT_EQ(hintsBefore.find("_domainkey"), std::string::npos);
  EXPECT_NE(hintsBefore.find("DKIM not built"), std::string::npos);

  // The domain is found whatever its case and answered as stored, and the record's name is made of
  // selector, "._domainkey." and domain.
  auto made = send("POST", "/v1/domains/Example.org/dkim", "{\"selector\":\"s1\",\"algorithm\":\"ed25519\"}");
  ASSERT_EQ(made.Status, 201) << made.Body;
  EXPECT_TRUE(made.Body.starts_with("{\"algorithm\":\"ed25519\",\"domain\":\"example.org\","
                                    "\"name\":\"s1._domainkey.example.org\",\"ok\":true,"
                                    "\"record\":\"v=DKIM1; k=ed25519; p="))
      << made.Body;
  EXPECT_EQ(made.Body.find("PRIVATE"), std::string::npos);
  // An empty body is allowed: the key is RSA and the caller need not name a selector.
  auto rsa = send("POST", "/v1/domains/example.org/dkim", "");
  ASSERT_EQ(rsa.Status, 201) << rsa.Body;
  // A TXT record is made of strings of at most 255 bytes, too few for a long RSA key, so the reply
  // also gives the record as a list. Only the first string begins with v=DKIM1.
  EXPECT_NE(rsa.Body.find("\"strings\":[\"v=DKIM1; k=rsa; p="), std::string::npos) << rsa.Body;

  const std::string hints = send("GET", "/v1/dns-hints").Body;
  EXPECT_NE(hints.find("\"Name\":\"s1._domainkey.example.org\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("v=DMARC1; p=quarantine;"), std::string::npos) << hints;
  // The status reply carries the same hints, so the new key has to appear there too.
  EXPECT_NE(send("GET", "/v1/status").Body.find("s1._domainkey.example.org"), std::string::npos);

  // Checks the status only. The selector s1 is already taken, hence 409, while no_good and dsa are
  // refused with 400 as unusable values. The path that ends in a selector is there for DELETE, so
  // a POST to it gives 405 and not 404.
  struct Case {
    const char *method, *target, *body;
    int status;
  } cases[] = {
      {"POST", "/v1/domains/nowhere.test/dkim", "", 404},
      {"POST", "/v1/domains/example.org/dkim", "{\"selector\":\"s1\"}", 409},
      {"POST", "/v1/domains/example.org/dkim", "{\"selector\":\"no_good\"}", 400},
      {"POST", "/v1/domains/example.org/dkim", "{\"algorithm\":\"dsa\"}", 400},
      {"POST", "/v1/domains/example.org/dkim", "[1]", 400},
      {"GET", "/v1/domains/example.org/dkim", "", 405},
      {"POST", "/v1/domains/example.org/dkim/s1", "", 405},
      {"DELETE", "/v1/domains/example.org/dkim/none", "", 404},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.Body;
  }
  // S1 removes the key made as s1; the reply repeats the selector as the request wrote it.
  auto removed = send("DELETE", "/v1/domains/example.org/dkim/S1");
  ASSERT_EQ(removed.Status, 200) << removed.Body;
  EXPECT_EQ(removed.Body, "{\"domain\":\"example.org\",\"ok\":true,\"selector\":\"S1\"}\n");
  // Looks for this selector only, because the RSA key made above is still there with a record of
  // its own.
  EXPECT_EQ(send("GET", "/v1/dns-hints").Body.find("s1._domainkey"), std::string::npos);
  // Still behind the guard.
  EXPECT_EQ(send("POST", "/v1/domains/example.org/dkim", "", "10.0.0.1:5").Status, 403);
}

// Answers MX and TXT for example.org, TXT from txt for the names it holds;
// any other name does not exist.
class TableResolver final : public deliver::Resolver {
 public:
  boost::asio::awaitable<base::Result<std::vector<deliver::MXRecord>>> LookupMX(
      std::string name, base::Duration) override {
    // Fails with the error for a name that does not exist, not a general one, so that a checker
    // can tell a missing record from a lookup that went wrong.
    if (name != "example.org") co_return base::Fail(deliver::ErrDomainNotFound);
    co_return std::vector<deliver::MXRecord>{{"mx.example.org", 10}};
  }
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupHost(
      std::string, base::Duration) override {
    co_return base::Fail("unused");
  }
  boost::asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(
      std::string name, base::Duration) override {
    // The table is asked first, so a test can add a name or replace the built-in answer for
    // example.org.
    if (const auto it = txt.find(name); it != txt.end()) co_return it->second;
    if (name != "example.org") co_return base::Fail(deliver::ErrDomainNotFound);
    // Not the SPF record the API suggests, which is "v=spf1 mx -all"; the DNS check test gets its
    // "different" verdict from this.
    co_return std::vector<std::string>{"v=spf1 a -all"};
  }
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupAddresses(
      std::string, bool, base::Duration) override {
    co_return base::Fail(deliver::ErrDomainNotFound);
  }
  // Public, so that a test can publish a record between two requests while the checker keeps the
  // same resolver.
  std::map<std::string, std::vector<std::string>> txt;
};

// A second key of a kind is pending (the reply says so, the hints show its
// record); activating it waits for its record in DNS (409 with what DNS
// answered) unless forced, then retires the key it replaces.
TEST_F(Handlers, DKIMKeyActivationWaitsForDNSUnlessForced) {
  // The first key of its kind is active at once, so its reply does not mention pending.
  auto first = send("POST", "/v1/domains/example.org/dkim", "{\"selector\":\"a1\",\"algorithm\":\"ed25519\"}");
  ASSERT_EQ(first.Status, 201) << first.Body;
  EXPECT_EQ(first.Body.find("pending"), std::string::npos) << first.Body;
  // Same algorithm as a1, and therefore pending: a1 goes on signing until a2 is activated.
  auto second = send("POST", "/v1/domains/example.org/dkim", "{\"selector\":\"a2\",\"algorithm\":\"ed25519\"}");
  ASSERT_EQ(second.Status, 201) << second.Body;
  EXPECT_NE(second.Body.find("\"ok\":true,\"pending\":true,\"record\":"), std::string::npos)
      << second.Body;
  EXPECT_NE(send("GET", "/v1/dns-hints").Body.find("selector a2), pending: publish this record"),
            std::string::npos);

  // The fixture's server has no resolver, so the record cannot be checked. That counts as not
  // published, and the key is not activated on trust.
  auto unchecked = send("POST", "/v1/domains/example.org/dkim/a2/activate");
  EXPECT_EQ(unchecked.Status, 409);
  EXPECT_EQ(unchecked.Body,
            "DKIM key record not published: a2._domainkey.example.org: no resolver to check it "
            "(publish the record first, or activate with force)\n");
  // Force skips only the DNS check. Activating a1, which is not pending, is still a 409, an
  // unknown selector or domain a 404, and a force that is not a boolean a 400.
  struct Case {
    const char *method, *target, *body;
    int status;
  } cases[] = {
      {"POST", "/v1/domains/example.org/dkim/a2/activate", "{\"force\":\"yes\"}", 400},
      {"POST", "/v1/domains/example.org/dkim/none/activate", "{\"force\":true}", 404},
      {"POST", "/v1/domains/example.org/dkim/a1/activate", "{\"force\":true}", 409},
      {"POST", "/v1/domains/nowhere.test/dkim/a2/activate", "{\"force\":true}", 404},
      {"GET", "/v1/domains/example.org/dkim/a2/activate", "", 405},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.Body;
  }
  // Index 1 is a2, the second key made; after all the refusals it must still be waiting.
  EXPECT_TRUE(loaded_->CurrentRoot()->Domains[0].DKIM[1].Pending);

  // Through a resolver: refused while DNS lacks the record, done once it has it.
  auto resolver = std::make_shared<TableResolver>();
  // A second server over the same service, so it sees the keys made through the first one and
  // differs only in having a DNS checker.
  Server checking(ctl_, nullptr, kToken, pool_, ctx_, std::make_shared<control::DNSChecker>(resolver));
  const web::Handler handler = checking.Routes().AsHandler();
  // Like send(), but through the server that has the resolver; handler_ would answer every
  // unforced activation with the 409 above.
  auto activate = [&](const std::string& selector, const std::string& body) {
    return testing::Send(io_, handler, "POST", "/v1/domains/example.org/dkim/" + selector + "/activate",
                         body, "127.0.0.1:4000", std::string("Bearer ") + kToken);
  };
  // The resolver knows no such name yet. The text now says the record is missing, where the server
  // without a resolver said it could not check.
  auto missing = activate("a2", "");
  EXPECT_EQ(missing.Status, 409);
  EXPECT_NE(missing.Body.find("a2._domainkey.example.org is missing in DNS"), std::string::npos)
      << missing.Body;
  // Cuts the record out of the reply to the creation: from the first "v=DKIM1" up to the next
  // quote, which ends the JSON string. What is published is thus exactly what the API told the
  // user to publish.
  const std::string record = second.Body.substr(second.Body.find("v=DKIM1"));
  resolver->txt["a2._domainkey.example.org"] = {record.substr(0, record.find('"'))};
  // An empty object does not force anything, so this success depends on the record added just
  // before.
  auto done = activate("a2", "{}");
  ASSERT_EQ(done.Status, 200) << done.Body;
  EXPECT_EQ(done.Body, "{\"domain\":\"example.org\",\"ok\":true,\"selector\":\"a2\"}\n");
  // Index 0 is a1, the key that a2 replaces. It is marked retired and stays in the list, which
  // keeps the positions used below valid.
  EXPECT_TRUE(loaded_->CurrentRoot()->Domains[0].DKIM[0].Retired);

  // Forced: activated without asking DNS at all.
  ASSERT_EQ(send("POST", "/v1/domains/example.org/dkim", "{\"selector\":\"a3\",\"algorithm\":\"ed25519\"}").Status, 201);
  // Goes through the fixture's server, which refused a2 for want of a resolver, so the success is
  // due to force alone.
  auto forced = send("POST", "/v1/domains/example.org/dkim/a3/activate", "{\"force\":true}");
  ASSERT_EQ(forced.Status, 200) << forced.Body;
  // The keys stand in the order they were made: a1, a2, a3. The new activation retires a2 in its
  // turn and leaves a3 as the one that signs.
  const auto& keys = loaded_->CurrentRoot()->Domains[0].DKIM;
  EXPECT_TRUE(keys[1].Retired);
  EXPECT_TRUE(keys[2].Signs());
}

TEST_F(Handlers, DNSCheckShowsVerdictsBesideEachRecord) {
  EXPECT_EQ(send("GET", "/v1/dns-check").Status, 503);  // built without a resolver
  // Built on the same configuration as the fixture's server, with a resolver whose answers are
  // fixed, so each verdict can be foretold.
  Server checking(ctl_, nullptr, kToken, pool_, ctx_,
                  std::make_shared<control::DNSChecker>(std::make_shared<TableResolver>()));
  const web::Handler handler = checking.Routes().AsHandler();
  auto r = testing::Send(io_, handler, "GET", "/v1/dns-check", "", "127.0.0.1:4000",
                         std::string("Bearer ") + kToken);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(r.Body.starts_with("{\"hostname\":\"mx.example.org\",\"records\":[{\"Kind\":\"note\","))
      << r.Body;
  // One example of each verdict: the MX answer equals the expected value and is published, the SPF
  // text has "a" where "mx" is expected and is different, and a name the resolver does not know is
  // missing with an empty Live list. The fragments are searched one by one, so their order in the
  // reply is not fixed.
  for (const char* want :
       {"\"Kind\":\"MX\",\"Name\":\"example.org\",\"Value\":\"10 mx.example.org.\"",
        "\"Verdict\":\"published\",\"Live\":[\"10 mx.example.org.\"]",
        "\"Value\":\"v=spf1 mx -all\"",
        "\"Verdict\":\"different\",\"Live\":[\"v=spf1 a -all\"]",
        "\"Verdict\":\"missing\",\"Live\":[]"}) {
    EXPECT_NE(r.Body.find(want), std::string::npos) << want << "\n" << r.Body;
  }
  // Only GET is taken here, unlike /v1/dns-hints, which also answers a POST.
  EXPECT_EQ(testing::Send(io_, handler, "POST", "/v1/dns-check", "", "127.0.0.1:4000",
                          std::string("Bearer ") + kToken)
                .Status,
            405);
}

}  // namespace
}  // namespace postern::controlapi
