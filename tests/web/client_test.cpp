// The HTTPS client against the in-process server over TLS, its certificate
// trusted as an extra root CA: what comes back for GET, POST and HEAD, the
// headers ACME relies on, and every way a request must fail instead of
// hanging or growing: body and header caps, the time-out, a certificate
// for another name or from an unknown authority, bad URLs.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "support/tempdir.h"
#include "support/testcert.h"
#include "web/client.h"
#include "web/reply.h"

namespace postern::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ServerHarness;

// Plays an ACME directory of sorts: echoes the request, sets the headers
// ACME reads, and misbehaves on a few paths.
asio::awaitable<Response> authority(const Request& r) {
  // PlainError adds a line feed, so the body is 10241 bytes, far over the 1024 the bounded client
  // accepts.
  if (r.Path == "/big") co_return PlainError(200, std::string(10 * 1024, 'b'));
  if (r.Path == "/fat-header") {
    Response res = PlainError(200, "ok");
    // The 8192-byte value alone breaks the 4096-byte header cap, while the body stays tiny, so
    // only the header check can be what fails.
    res.Header.Set("X-Fat", std::string(8 * 1024, 'h'));
    co_return res;
  }
  if (r.Path == "/slow") {
    // The timer runs on the coroutine's own executor, so the wait suspends this request only. A
    // blocking sleep would stall the one network thread, which also drives the client and its
    // time-out. One second is well past the bounded client's 300 ms.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(1s);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Request parts are joined in as they are, without JSON escaping, so the tests compare this body
  // as text and do not parse it. The status tells POST (201) from the other methods (200).
  Response res = JSONReply(r.Method == "POST" ? 201 : 200,
                           "\"" + r.Method + " " + r.Target + " host=" + r.Host() +
                               " ct=" + r.Header.Get("Content-Type") +
                               " nonce=" + r.Header.Get("X-Nonce") + " body=" + r.Body + "\"");
  res.Header.Set("Location", "https://localhost/acme/order/1");
  res.Header.Set("Replay-Nonce", "nonce-123");
  // Add, not Set, because both Link fields must reach the client, in this order.
  res.Header.Add("Link", "<https://localhost/dir>;rel=\"index\"");
  res.Header.Add("Link", "<https://localhost/alt>;rel=\"alternate\"");
  res.Header.Set("Retry-After", "3");
  co_return res;
}

ServerOptions tlsOptions(const testing::TestCert& cert) {
  ServerOptions opts;
  opts.TLS = testing::ServerContext(cert);
  return opts;
}

// GoogleTest builds a new fixture for each test, so each has its own certificate, server and port.
// The certificate is self-signed and therefore doubles as the root that trusting() hands to the
// client.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : cert_(testing::MakeSelfSigned("localhost")),
        server_(authority, tlsOptions(cert_)),
        caFile_(dir_.Write("ca.pem", cert_.certPEM)) {}

  // The port is known only once the server is bound, so URLs are put together at run time. The
  // host is a parameter so that a test can reach the same server under a name its certificate does
  // not cover.
  std::string url(const std::string& host, const std::string& target) const {
    return "https://" + host + ":" + std::to_string(server_.Port()) + target;
  }

  // Client and server share the server's io_context and its single thread, while the test thread
  // blocks in get(). Calling this from a handler would deadlock, as the thread that must finish
  // the request would be the one waiting. Blocking also keeps the client reference valid for the
  // whole request.
  base::Result<ClientResponse> run(const Client& client, ClientRequest req) {
    return asio::co_spawn(server_.IO(), client.Do(std::move(req)), asio::use_future).get();
  }

  // Replaces whatever ExtraRootCAFile the caller set and leaves the other options, such as caps
  // and time-out, as given.
  Client trusting(ClientOptions opts = {}) {
    opts.ExtraRootCAFile = caFile_;
    auto client = Client::New(opts);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return *client;
  }

  // Members are initialised in this order whatever the constructor's list says: the server needs
  // cert_, and caFile_ needs both dir_ and cert_. Destruction runs backwards, so the server stops
  // before the certificate and the folder go.
  testing::TempDir dir_;
  testing::TestCert cert_;
  ServerHarness server_;
  std::string caFile_;
};

TEST_F(ClientTest, GetPostAndHeadOverVerifiedTLS) {
  const Client client = trusting();

  // No method is set; the echoed "GET" shows that this is the default.
  ClientRequest get;
  get.URL = url("localhost", "/acme/dir?x=1");
  get.Header.Set("X-Nonce", "n1");
  auto res = run(client, get);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  // The host carries the port because it is not the scheme's default. "ct=" is empty as no
  // Content-Type was set, and the final line feed comes from JSONReply.
  EXPECT_EQ(res->Body, "\"GET /acme/dir?x=1 host=localhost:" + std::to_string(server_.Port()) +
                           " ct= nonce=n1 body=\"\n");
  EXPECT_EQ(res->Header.Get("Content-Type"), "application/json");
  // The lower-case name checks that header lookup ignores case.
  EXPECT_EQ(res->Header.Get("location"), "https://localhost/acme/order/1");
  EXPECT_EQ(res->Header.Get("Replay-Nonce"), "nonce-123");
  EXPECT_EQ(res->Header.Get("Retry-After"), "3");
  EXPECT_EQ(res->Header.Values("Link"),
            (std::vector<std::string>{"<https://localhost/dir>;rel=\"index\"",
                                      "<https://localhost/alt>;rel=\"alternate\""}));

  ClientRequest post;
  post.Method = "POST";
  post.URL = url("localhost", "/acme/new-order");
  post.Header.Set("Content-Type", "application/jose+json");
  post.Body = "{\"protected\":\"x\"}";
  res = run(client, post);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 201);
  EXPECT_NE(res->Body.find("ct=application/jose+json"), std::string::npos) << res->Body;
  EXPECT_NE(res->Body.find("body={\"protected\":\"x\"}"), std::string::npos) << res->Body;

  ClientRequest head;
  head.Method = "HEAD";
  head.URL = url("localhost", "/acme/new-nonce");
  // The handler builds a body for HEAD as for any method, yet the client must return the header
  // fields with an empty body and not wait for content.
  res = run(client, head);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Header.Get("Replay-Nonce"), "nonce-123");
  EXPECT_EQ(res->Body, "");
}

TEST_F(ClientTest, FailuresAreErrorsNotHangsOrGrowth) {
  // Each limit is set so that one path of authority() breaks it: 10241 bytes against 1024, 8192
  // against 4096, and 1 s against 300 ms.
  ClientOptions small;
  small.MaxBodyBytes = 1024;
  small.MaxHeaderBytes = 4096;
  small.Timeout = 300ms;
  const Client bounded = trusting(small);
  // Has no extra root, so the self-signed certificate is unknown to it.
  auto untrusting = Client::New();
  ASSERT_TRUE(untrusting.has_value());

  struct Case {
    std::string name;
    const Client* client;
    std::string url;
    // A part of the message; the loop checks the start of the text separately.
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"body over the cap", &bounded, url("localhost", "/big"),
       "response body larger than 1024 bytes"},
      {"header over the cap", &bounded, url("localhost", "/fat-header"),
       "response header larger than 4096 bytes"},
      {"server too slow", &bounded, url("localhost", "/slow"), "read response: i/o timeout"},
      // The certificate names localhost, not the address.
      {"wrong host name", &bounded, url("127.0.0.1", "/"),
       "tls: certificate verify failed: IP address mismatch"},
      {"unknown authority", &*untrusting, url("localhost", "/"), "tls: certificate verify failed"},
      {"plain HTTP to a TLS port", &bounded,
       "http://127.0.0.1:" + std::to_string(server_.Port()) + "/", "read response"},
      {"unsupported scheme", &bounded, "ftp://localhost/x", "unsupported protocol scheme \"ftp\""},
      {"not a URL", &bounded, "localhost/x", "invalid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.URL = c.url;
    auto res = run(*c.client, req);
    // ASSERT, since there is no error to read below when a request unexpectedly succeeds.
    ASSERT_FALSE(res.has_value()) << res->Status;
    // Errors begin with the method and the URL just as given, even if it could not be parsed: "GET
    // localhost/x: ".
    EXPECT_TRUE(res.error().Message().starts_with("GET " + c.url + ": ")) << res.error().Message();
    EXPECT_NE(res.error().Message().find(c.wantInError), std::string::npos)
        << res.error().Message();
  }
}

TEST_F(ClientTest, TrustedCertificateForAnotherNameIsRefused) {
  const testing::TestCert otherCert = testing::MakeSelfSigned("other.example");
  ServerHarness other(authority, tlsOptions(otherCert));
  ClientOptions opts;
  // Trusting this very certificate makes the chain valid, so the name check is the only thing left
  // that can refuse it.
  opts.ExtraRootCAFile = dir_.Write("other.pem", otherCert.certPEM);
  auto client = Client::New(opts);
  ASSERT_TRUE(client.has_value());
  ClientRequest req;
  req.URL = "https://localhost:" + std::to_string(other.Port()) + "/";
  // Runs on the second server's io_context; run() would use the fixture's.
  auto res = asio::co_spawn(other.IO(), client->Do(req), asio::use_future).get();
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("tls: certificate verify failed: hostname mismatch"),
            std::string::npos)
      << res.error().Message();
}

TEST(ClientPlainTest, PlainHTTPAndAnUnusableRootFile) {
  ServerHarness plain(authority);
  auto client = Client::New();
  ASSERT_TRUE(client.has_value());
  auto res = asio::co_spawn(plain.IO(),
                            client->Post("http://127.0.0.1:" + std::to_string(plain.Port()) + "/p",
                                         "text/plain", "hi"),
                            asio::use_future)
                 .get();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 201);
  EXPECT_NE(res->Body.find("body=hi"), std::string::npos);

  // A root file that cannot be read must fail in New, before any request, instead of leaving a
  // client that quietly lacks the root.
  ClientOptions opts;
  opts.ExtraRootCAFile = "/nonexistent/ca.pem";
  auto bad = Client::New(opts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("load root CA /nonexistent/ca.pem: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace postern::web
