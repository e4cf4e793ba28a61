// The HTTP server in-process on real loopback sockets, driven by a raw
// client that can misbehave: what a handler sees, keep-alive and pipelining,
// refused requests (400, 413, 431), clients cut at their deadlines, the
// connection cap, graceful shutdown with and without its deadline, TLS,
// and binding errors.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "harness.h"
#include "raw_client.h"
#include "support/testcert.h"
#include "web/reply.h"
#include "web/server.h"

namespace postern::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::ServerHarness;

// Describes the request back to the client.
asio::awaitable<Response> echo(const Request& r) {
  // The peer address goes last because its port differs on every run; tests compare the body only
  // up to "from=" or up to the colon before the port.
  Response res;
  res.Header.Set("Content-Type", "text/plain");
  res.Body = r.Method + " " + r.Path + " ?" + r.RawQuery + " tls=" + (r.TLS ? "1" : "0") +
             " x=" + r.Header.Get("X-Test") + " body=" + r.Body + " from=" + r.RemoteAddr;
  co_return res;
}

// Suspends the calling coroutine on its own executor instead of blocking the thread, so other
// connections keep being served meanwhile. If the wait is cancelled, use_awaitable turns the error
// into an exception that unwinds the caller.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (briefly) until pred holds.
template <typename Pred>
bool eventually(Pred pred) {
  // 200 tries with 10 ms between them give pred about two seconds, plus whatever time pred itself
  // takes.
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Each header in extra must bring its own CRLF, because the blank line that ends the header block
// is appended straight after it. With extra empty, the Host line is followed directly by that
// blank line.
std::string request(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(ServerTest, KeepAlivePipeliningAndWhatTheHandlerSees) {
  ServerHarness h(echo);
  RawClient c(h.Port());
  ASSERT_TRUE(c.Connected());

  ASSERT_TRUE(c.Send(request("/mail/a%40b.org?x=1&y=%20", "X-Test: one\r\n")));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  // The path arrives decoded (%40 became @) while the query stays raw (%20 is kept). The match
  // stops before the client's port, which the system picks.
  EXPECT_TRUE(
      r1->body.starts_with("GET /mail/a@b.org ?x=1&y=%20 tls=0 x=one body= from=127.0.0.1:"))
      << r1->body;
  EXPECT_NE(r1->Header("Date"), "");
  // Persistence is the default in HTTP/1.1, so a reply that keeps the connection open carries no
  // Connection header.
  EXPECT_EQ(r1->Header("Connection"), "");

  // Two requests in one packet, the second a HEAD: its reply carries the
  // length of the body it would have had, but no body.
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                     request("/h").replace(0, 3, "HEAD")));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->body.starts_with("POST /p ? tls=0 x= body=hello from=")) << r2->body;
  // The reader must be told that this answers a HEAD; going by Content-Length alone it would wait
  // for a body that is not sent.
  auto r3 = c.Read(/*headOnly=*/true);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
  // This stops before the address and port that echo appends, so the announced length has to be
  // strictly greater than its size.
  const std::string headBody = "HEAD /h ? tls=0 x= body= from=";
  EXPECT_GT(std::stoul(r3->Header("Content-Length")), headBody.size());

  // Still the same connection, with no stray bytes after the HEAD reply.
  ASSERT_TRUE(c.Send(request("/last", "Connection: close\r\n")));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_TRUE(r4->body.starts_with("GET /last ")) << r4->body;
  EXPECT_EQ(r4->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Buffered(), "");
}

TEST(ServerTest, RequestsWeCannotTakeAreAnsweredAndTheConnectionClosed) {
  ServerOptions opts;
  // Small limits keep the cases short: the 5000-byte X-Big value exceeds 4096 on its own, and a
  // declared length of 1025 is one byte over 1024.
  opts.MaxHeaderBytes = 4096;
  opts.MaxBodyBytes = 1024;
  ServerHarness h(echo, opts);
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Chunk sizes are hexadecimal: in the chunked case, 400 is 1024 bytes, exactly the limit, and
  // the one-byte chunk after it makes 1025. No length is declared there, so the server can only
  // find the excess by counting as it reads.
  const std::vector<Case> cases = {
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"broken escape", request("/a%zz"), 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header over the limit", request("/", "X-Big: " + std::string(5000, 'a') + "\r\n"), 431},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n",
       413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'b') + "\r\n1\r\nc\r\n0\r\n\r\n",
       413},
      {"HTTP/1.0 without Host is fine, and not kept alive", "GET /old HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a connection of its own, since the server is expected to close it after the
    // reply.
    RawClient client(h.Port());
    ASSERT_TRUE(client.Send(c.bytes));
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(res->body, "request body too large\n");
      EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    // This holds for the 200 case too: an HTTP/1.0 request that does not ask for keep-alive ends
    // its connection.
    EXPECT_TRUE(client.WaitClosed());
  }

  // A body of exactly the limit is fine.
  RawClient ok(h.Port());
  ASSERT_TRUE(ok.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" +
                      std::string(1024, 'z')));
  auto res = ok.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerTest, EndlessBodyIsCutAtTheLimitNotBuffered) {
  ServerOptions opts;
  opts.MaxBodyBytes = 64 * 1024;
  ServerHarness h(echo, opts);
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Hex 4000 is 16384 bytes, so four chunks fill the 64 KiB limit exactly and the fifth goes over
  // it. The terminating zero-size chunk is never sent, which leaves the body without an end.
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  std::size_t sent = 0;
  // A server that kept reading would let this run to the end; ours answers
  // 413 and stops reading shortly after the limit.
  while (sent < 256u * 1024 * 1024 && c.Poll().empty()) {
    // A failed send is an expected way out of the loop, as the server may close while the client
    // is still writing.
    if (!c.Send(chunk)) break;
    sent += chunk.size();
  }
  // The loop can also end on a failed send before the reply has been picked up, so keep polling
  // for it a little longer.
  EXPECT_TRUE(eventually([&] { return !c.Poll().empty(); }));
  EXPECT_TRUE(c.Buffered().starts_with("HTTP/1.1 413 ")) << c.Buffered().substr(0, 40);
  // The bound is far above the 64 KiB limit because socket buffers on both sides can take in data
  // after the server stops reading. It is still well below the 256 MiB at which the loop gives up.
  EXPECT_LT(sent, 64u * 1024 * 1024);
}

TEST(ServerTest, Expect100ContinueGetsTheInterimReply) {
  ServerHarness h(echo);
  RawClient c(h.Port());
  ASSERT_TRUE(
      c.Send("PUT /v1/x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply has to be read before any body is sent. A server that waited for the body
  // first would leave both sides waiting for each other.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("PUT /v1/x ? tls=0 x= body=data")) << res->body;
}

TEST(ServerTest, SlowAndSilentClientsAreCutAtTheirDeadlines) {
  ServerOptions opts;
  opts.ReadHeaderTimeout = 300ms;
  opts.ReadBodyTimeout = 300ms;
  opts.IdleTimeout = 300ms;
  ServerHarness h(echo, opts);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each case stalls in a different phase: before the first byte, inside the header, and after 3
  // of 10 declared body bytes.
  const std::vector<Case> cases = {
      {"never sends a byte", ""},
      {"never finishes the header", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"never finishes the body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(h.Port());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(client.WaitClosed());
    // The cut is silent: no error reply is written before the close.
    EXPECT_EQ(client.Buffered(), "");
  }

  // A header dripped a byte at a time is cut at the header deadline, not
  // kept alive by each byte.
  RawClient drip(h.Port());
  const std::string slow = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'a');
  // Twenty bytes at 50 ms apart take about a second, well past the 300 ms deadline, while every
  // single gap stays below it. A timer restarted by each byte would therefore not fire during the
  // drip. The loop ends early once a send fails.
  for (std::size_t i = 0; i < 20 && drip.Send(slow.substr(i, 1)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(drip.WaitClosed());
  EXPECT_EQ(drip.Buffered(), "");

  // A kept-alive connection is closed after the idle time-out.
  RawClient idle(h.Port());
  ASSERT_TRUE(idle.Send(request("/")));
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.WaitClosed());
}

TEST(ServerTest, ConnectionsOverTheCapAreRefused) {
  ServerOptions opts;
  opts.MaxConnections = 2;
  ServerHarness h(echo, opts);
  RawClient a(h.Port());
  RawClient b(h.Port());
  // A full round trip on both connections shows that the server has accepted them and they hold
  // the two places. A bare connect proves less, since the kernel can complete it before the server
  // accepts.
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->Send(request("/")));
    ASSERT_TRUE(c->Read());
  }
  RawClient over(h.Port());
  // Nothing is sent first: the refusal comes on connecting, without waiting for a request.
  auto busy = over.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "too many connections\n");
  EXPECT_TRUE(over.WaitClosed());

  // A freed place is taken again.
  b.Send(request("/", "Connection: close\r\n"));
  ASSERT_TRUE(b.Read());
  EXPECT_TRUE(b.WaitClosed());
  // The client may see the close before the server has given the place back, so a new connection
  // can still be refused at first. Each try opens a fresh one and only a 200 counts.
  EXPECT_TRUE(eventually([&] {
    RawClient next(h.Port());
    next.Send(request("/"));
    auto res = next.Read();
    return res && res->status == 200;
  }));
}

TEST(ServerTest, HandlerExceptionBecomes500AndClose) {
  ServerHarness h([](const Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler bug");
    // Never reached, but co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself rather than surface when the awaitable is awaited.
    co_return Response{};
  });
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send(request("/")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, HandlerHeadersCannotSplitTheResponse) {
  ServerHarness h([](const Request& r) -> asio::awaitable<Response> {
    Response res = RedirectReply(302, "/next?" + r.Header.Get("X-Echo") + "\r\nSet-Cookie: evil=1");
    res.Header.Add("Bad Name", "x");
    res.Header.Add("X-Fine", "a\nb");
    co_return res;
  });
  RawClient c(h.Port());
  ASSERT_TRUE(c.Send(request("/", "X-Echo: q\r\n")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  // CR and LF are each replaced by a space, hence the two spaces, and the injected text stays
  // inside the Location value.
  EXPECT_EQ(res->Header("Location"), "/next?q  Set-Cookie: evil=1");
  EXPECT_EQ(res->Header("Set-Cookie"), "");
  // A name containing a space is not a valid header name, so the whole field is dropped, whereas a
  // bad value such as "a\nb" is only cleaned.
  EXPECT_EQ(res->Header("Bad Name"), "");
  EXPECT_EQ(res->Header("X-Fine"), "a b");
}

// "/slow" takes slowFor before answering; "/fast" answers at once.
struct SlowHandler {
  // Shared, so that the test sees the count kept by the handlers that Get returns, which hold
  // copies of this pointer.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::chrono::milliseconds slowFor;

  Handler Get() const {
    // Captures are copies, so the handler does not depend on this struct staying alive. The
    // coroutine still reads them through the closure, which must outlive every call in progress.
    return [started = started, slowFor = slowFor](const Request& r) -> asio::awaitable<Response> {
      if (r.Path == "/slow") {
        ++*started;
        co_await sleepFor(slowFor);
      }
      co_return PlainError(200, "done " + r.Path);
    };
  }
};

TEST(ServerTest, GracefulShutdownLetsRequestsInProgressFinish) {
  SlowHandler slow{.slowFor = 500ms};
  ServerHarness h(slow.Get(), ServerOptions{}, /*withContext=*/true);

  RawClient idle(h.Port());
  ASSERT_TRUE(idle.Send(request("/fast")));
  ASSERT_TRUE(idle.Read());
  RawClient busy(h.Port());
  ASSERT_TRUE(busy.Send(request("/slow")));
  // Without this wait, the shutdown could arrive before the request has reached the handler, and
  // there would be nothing in progress to finish.
  ASSERT_TRUE(eventually([&] { return *slow.started == 1; }));

  h.Cancel();
  // The idle connection is closed at once, new ones are refused ...
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(idle.Buffered(), "");
  EXPECT_TRUE(eventually([&] { return !RawClient(h.Port()).Connected(); }));
  // ... and the request in progress gets its reply, with the connection
  // closed after it.
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done /slow\n");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(h.Served());
}

TEST(ServerTest, ShutdownDeadlineCutsRequestsThatTakeTooLong) {
  SlowHandler slow{.slowFor = 60s};
  ServerOptions opts;
  opts.ShutdownTimeout = 200ms;
  ServerHarness h(slow.Get(), opts);
  RawClient busy(h.Port());
  ASSERT_TRUE(busy.Send(request("/slow")));
  ASSERT_TRUE(eventually([&] { return *slow.started == 1; }));

  // Shutdown is called directly here, where the graceful test goes through the harness's Cancel.
  // The handler still has almost 60 s to sleep, so only the 200 ms deadline can end it in time.
  h.Server().Shutdown();
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_EQ(busy.Buffered(), "");
  // Serve returns once the cut handler has unwound, long before its 60 s.
  EXPECT_TRUE(h.Served());
}

TEST(ServerTest, ServesTLSWithTheGivenContextAndBoundsTheHandshake) {
  ServerOptions opts;
  opts.TLS = testing::ServerContext(testing::MakeSelfSigned("localhost"));
  opts.HandshakeTimeout = 300ms;
  ServerHarness h(echo, opts);

  RawClient c(h.Port(), /*tls=*/true);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(request("/secure")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("GET /secure ? tls=1 ")) << res->body;
  // A second request on the same connection shows that keep-alive works over TLS as well.
  ASSERT_TRUE(c.Send(request("/again", "Connection: close\r\n")));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());

  // A client that connects and never starts the handshake is dropped.
  RawClient silent(h.Port());
  EXPECT_TRUE(silent.WaitClosed());
  // Plain HTTP on the TLS port gets no HTTP answer.
  RawClient plain(h.Port());
  plain.Send(request("/"));
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_FALSE(plain.Buffered().starts_with("HTTP/"));
}

TEST(ServerTest, ListenErrorsAreValuesNamingTheAddress) {
  // Keeps a port occupied for the whole test, so that the first case fails in bind.
  ServerHarness taken(echo);
  const std::string busyAddr = "127.0.0.1:" + std::to_string(taken.Port());
  struct Case {
    std::string addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {busyAddr, "listen tcp " + busyAddr + ": bind: address already in use"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port 99999"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    Server srv(io.get_executor(), echo);
    auto fut = asio::co_spawn(io, srv.Listen(c.addr), asio::use_future);
    // Once run has returned for lack of work, the context counts as stopped and another run would
    // return at once, leaving fut.get() blocked for good. On the first pass the restart has no
    // effect.
    io.restart();
    io.run();
    auto st = fut.get();
    ASSERT_FALSE(st.has_value()) << c.addr;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Serving without a listener is an error, not a hang.
  Server idle(io.get_executor(), echo);
  auto fut = asio::co_spawn(io, idle.Serve(), asio::use_future);
  io.restart();
  io.run();
  auto st = fut.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "http: server not listening");
}

TEST(ServerTest, EmptyHostListensOnAllInterfaces) {
  asio::io_context io;
  Server srv(io.get_executor(), echo);
  // Port 0 lets the system choose a free port, which srv.Port() reports once Listen has finished.
  auto fut = asio::co_spawn(io, srv.Listen(":0"), asio::use_future);
  io.run();
  ASSERT_TRUE(fut.get().has_value());
  EXPECT_GT(srv.Port(), 0);
  RawClient c(srv.Port());  // IPv4 loopback reaches the wildcard listener
  // Serve is not running, so no request could be answered; the kernel completes the connect for a
  // listening socket by itself, and that is all this checks.
  EXPECT_TRUE(c.Connected());
}

}  // namespace
}  // namespace postern::web
