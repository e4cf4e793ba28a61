// The multiplexer without sockets: which route answers which path, the
// redirects for unclean paths and bare subtree roots, the 404 reply; how
// request targets split into decoded path and raw query, and host:port
// texts into host and port.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "web/hostport.h"
#include "web/http.h"
#include "web/mux.h"
#include "web/path.h"
#include "web/reply.h"

namespace postern::web {
namespace {

namespace asio = boost::asio;

// Each route answers with its own pattern and the decoded path it saw.
Mux routes(const std::vector<std::string>& patterns) {
  Mux mux;
  for (const std::string& p : patterns) {
    // The pattern is captured by value because the handlers run after the caller's temporary list
    // is gone. Handle reports whether it took the pattern.
    EXPECT_TRUE(mux.Handle(p, Sync([p](const Request& r) {
                             Response res;
                             res.Body = p + " " + r.Path;
                             return res;
                           })));
  }
  return mux;
}

// Runs one request through the mux without a server. The io_context has no thread of its own, so
// run() must come before get(), which would otherwise wait forever. run() returns once the
// coroutine is done, and req outlives it.
Response serve(const Mux& mux, const std::string& target, const std::string& method = "GET") {
  auto req = NewRequest(method, target);
  EXPECT_TRUE(req.has_value()) << target;
  asio::io_context io;
  auto fut = asio::co_spawn(io, mux.AsHandler()(*req), asio::use_future);
  io.run();
  return fut.get();
}

TEST(MuxTest, RoutesRedirectsAndNotFound) {
  // The patterns overlap on purpose: an exact one inside a subtree, and one subtree inside
  // another.
  const Mux mux = routes({"/healthz", "/v1/status", "/v1/domains/", "/v1/domains/special",
                          "/static/", "/static/css/"});
  struct Case {
    std::string target;
    int status;
    // Left empty for a 404, whose fixed reply is checked in the loop.
    std::string bodyOrLocation;  // the body of a 200, the Location of a redirect
  };
  // A 200 body is the pattern, a blank and the decoded path, so it shows both which route won and
  // what it saw. Slashes are added to a subtree root but not taken off an exact pattern:
  // "/v1/domains" redirects, "/healthz/" is a 404. The "a%2F..%2Fb" row means that a handler can
  // find ".." in its Path, as cleaning works on elements before their slashes are decoded.
  const std::vector<Case> cases = {
      // Exact patterns match only themselves.
      {"/healthz", 200, "/healthz /healthz"},
      {"/healthz/", 404, ""},
      {"/healthzz", 404, ""},
      {"/v1/status?x=1", 200, "/v1/status /v1/status"},
      // Subtree patterns match everything below; the longest pattern wins.
      {"/v1/domains/example.org", 200, "/v1/domains/ /v1/domains/example.org"},
      {"/v1/domains/", 200, "/v1/domains/ /v1/domains/"},
      {"/v1/domains/special", 200, "/v1/domains/special /v1/domains/special"},
      {"/v1/domains/special/x", 200, "/v1/domains/ /v1/domains/special/x"},
      {"/static/css/site.css", 200, "/static/css/ /static/css/site.css"},
      {"/static/js/a.js", 200, "/static/ /static/js/a.js"},
      // A subtree root without its slash is redirected, query kept.
      {"/v1/domains", 301, "/v1/domains/"},
      {"/v1/domains?a=b%20c", 301, "/v1/domains/?a=b%20c"},
      {"/static/css", 301, "/static/css/"},
      // Unclean paths are redirected to their clean form.
      {"/v1//status", 301, "/v1/status"},
      {"/v1/./status", 301, "/v1/status"},
      {"/x/../v1/status?q=1", 301, "/v1/status?q=1"},
      {"/../../v1/status", 301, "/v1/status"},
      {"/v1/domains/a/../", 301, "/v1/domains/"},
      // Encoded dots are dot elements too: no way around the cleaning.
      {"/v1/domains/%2e%2E/status", 301, "/v1/status"},
      // Decoding happens before matching, element by element.
      {"/v1/%64omains/a%40b.org", 200, "/v1/domains/ /v1/domains/a@b.org"},
      // An encoded slash stays inside its element: "v1%2Fstatus" is one
      // element, so it neither matches "/v1/status" nor gets cleaned away.
      {"/v1%2Fstatus", 404, ""},
      {"/v1/domains/a%2F..%2Fb", 200, "/v1/domains/ /v1/domains/a/../b"},
      {"/nothing", 404, ""},
      {"/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response res = serve(mux, c.target);
    EXPECT_EQ(res.Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.Body, c.bodyOrLocation);
    }
    if (c.status == 301) {
      EXPECT_EQ(res.Header.Get("Location"), c.bodyOrLocation);
    }
    // The reply has the shape PlainError gives, including its line feed.
    if (c.status == 404) {
      EXPECT_EQ(res.Body, "404 page not found\n");
      EXPECT_EQ(res.Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(MuxTest, RootSubtreeCatchesAllButSubtreeRootsStillRedirect) {
  // "/" matches every path, so "/v1/domains" does have a route here; the redirect to the longer
  // subtree must still come first.
  const Mux mux = routes({"/", "/v1/domains/", "/v1/status"});
  EXPECT_EQ(serve(mux, "/anything/at/all").Body, "/ /anything/at/all");
  EXPECT_EQ(serve(mux, "/v1/status").Body, "/v1/status /v1/status");
  const Response res = serve(mux, "/v1/domains");
  EXPECT_EQ(res.Status, 301);
  EXPECT_EQ(res.Header.Get("Location"), "/v1/domains/");
  // An exact pattern for the bare name takes it instead of the redirect.
  const Mux both = routes({"/login", "/login/"});
  EXPECT_EQ(serve(both, "/login").Body, "/login /login");
  EXPECT_EQ(serve(both, "/login/").Body, "/login/ /login/");
}

TEST(MuxTest, RefusesBadAndDuplicatePatterns) {
  Mux mux;
  const Handler h = Sync([](const Request&) { return Response{}; });
  // The second Handle for the same pattern is refused, so a route cannot be replaced by accident.
  EXPECT_TRUE(mux.Handle("/a", h));
  EXPECT_FALSE(mux.Handle("/a", h));
  // A pattern must start with a slash and already be clean. Requests for unclean paths are
  // redirected before they reach a route, so a pattern like "/a//b" could not be matched.
  for (const char* bad : {"", "a", "/a//b", "/a/./b", "/a/../b"}) {
    EXPECT_FALSE(mux.Handle(bad, h)) << bad;
  }
  // An empty handler is turned away at registration and not when the first request arrives.
  EXPECT_FALSE(mux.Handle("/b", Handler{}));
}

TEST(RequestTest, TargetsSplitIntoDecodedPathAndRawQuery) {
  struct Case {
    std::string target;
    // path is decoded; rawPath and rawQuery keep the escapes as they were sent.
    std::string path, rawPath, rawQuery;
  };
  // A "+" stays a plus in a path; it means a blank only in forms and queries. "/a%2Fb" and "/a/b"
  // share the same decoded path, so only rawPath can tell them apart. An absolute target loses its
  // scheme and host, and its path becomes "/" when it has none.
  const std::vector<Case> cases = {
      {"/", "/", "/", ""},
      {"/v1/mailboxes/a%40b.org?x=1&y=a+b", "/v1/mailboxes/a@b.org", "/v1/mailboxes/a%40b.org",
       "x=1&y=a+b"},
      {"/a+b/c%20d", "/a+b/c d", "/a+b/c%20d", ""},
      {"/a%2Fb", "/a/b", "/a%2Fb", ""},
      {"/q?", "/q", "/q", ""},
      {"http://mx.example:8080/p/q?z=%7E", "/p/q", "/p/q", "z=%7E"},
      {"https://mx.example", "/", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = NewRequest("GET", c.target);
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->Path, c.path);
    EXPECT_EQ(req->RawPath, c.rawPath);
    EXPECT_EQ(req->RawQuery, c.rawQuery);
    // Target stays whole, query and host included.
    EXPECT_EQ(req->Target, c.target);
  }
  // Refused are targets that are neither a path from "/" nor an http or https URL, and those with
  // a broken escape in the path.
  for (const char* bad : {"*", "", "relative/path", "/a%zz", "/a%2", "ftp://h/x"}) {
    EXPECT_FALSE(NewRequest("GET", bad).has_value()) << bad;
  }
}

TEST(PathTest, CleanPathTable) {
  // CleanPath works on the encoded text. "%2E" counts as a dot, so "/a/%2E/b" becomes "/a/b", but
  // "%41" is not rewritten as "A", and "a%2F.." is one element, not a step up. A trailing slash
  // survives ("/a/b/../" gives "/a/") but is not added ("/a/b/.." gives "/a"). Steps above the
  // root stop at "/", and an empty path becomes "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},           {"//", "/"},
      {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"},   {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/.", "/a"},       {"/a/..", "/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/..", "/"},
      {"/../a", "/a"},    {"/a/%2E/b", "/a/b"}, {"/a%2F..", "/a%2F.."},
      {"/%41", "/%41"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HostPortTest, SplitsLikeListenersAndHostHeadersNeedIt) {
  struct Case {
    std::string in;
    std::string host, port, err;  // err: the error's text, "" when it splits
  };
  // Brackets are what allow colons inside a host, and they are removed from the result:
  // "[::1]:443" gives "::1" and "443". Without them "::1" has too many colons to tell where a port
  // starts. Host and port may each be empty, and letter case is kept. Each error quotes the whole
  // input.
  const std::vector<Case> cases = {
      {"127.0.0.1:8081", "127.0.0.1", "8081", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[::ffff:127.0.0.5]:1", "::ffff:127.0.0.5", "1", ""},
      {":80", "", "80", ""},
      {"LOCALHOST:", "LOCALHOST", "", ""},
      {"mx.example", "", "", "address mx.example: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"a[:80", "", "", "address a[:80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    // The expected error picks the branch: an empty one means that the input must split.
    if (c.err.empty()) {
      ASSERT_TRUE(hp.has_value()) << hp.error().Message();
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
    } else {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().Message(), c.err);
    }
  }
}

TEST(ReplyTest, ShapesOfTheCannedReplies) {
  // The text is passed without a line feed; PlainError adds it. The nosniff header keeps browsers
  // from guessing another type for the text.
  const Response err = PlainError(405, "method not allowed");
  EXPECT_EQ(err.Status, 405);
  EXPECT_EQ(err.Body, "method not allowed\n");
  EXPECT_EQ(err.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err.Header.Get("X-Content-Type-Options"), "nosniff");

  // JSONReply ends the body with a line feed too, so exact comparisons must count it.
  const Response json = JSONReply(202, R"({"ok":true})");
  EXPECT_EQ(json.Status, 202);
  EXPECT_EQ(json.Body, "{\"ok\":true}\n");
  EXPECT_EQ(json.Header.Get("content-type"), "application/json");

  // The Location header takes the target as it is, while the HTML body escapes it: the quotes
  // become &#34; and the angle brackets &lt; and &gt;. Otherwise a target could add markup to the
  // page. The link text is the reason phrase of the status.
  const Response redirect = RedirectReply(302, "/login?next=\"<x>\"");
  EXPECT_EQ(redirect.Status, 302);
  EXPECT_EQ(redirect.Header.Get("Location"), "/login?next=\"<x>\"");
  EXPECT_EQ(redirect.Body, "<a href=\"/login?next=&#34;&lt;x&gt;&#34;\">Found</a>.\n");

  // Unlike the plain and JSON replies, HTML goes out unchanged, with no line feed added.
  const Response html = HTMLReply(200, "<p>hi</p>");
  EXPECT_EQ(html.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.Body, "<p>hi</p>");
}

}  // namespace
}  // namespace postern::web
