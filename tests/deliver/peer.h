// Test doubles for the outbound client: a scripted SMTP exchanger on
// 127.0.0.1 that records what it was sent, and a resolver answering from
// tables. Both live on the test's io_context; nothing here is thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "deliver/client.h"
#include "deliver/resolver.h"

namespace postern::deliver::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What one connection of the peer does.
struct Script {
  std::string greeting = "220 mx.test ESMTP\r\n";  // empty: say nothing at all
  // One reply per command line, in order; when they run out the peer just
  // listens until the client leaves. "<close>" hangs up instead of replying;
  // a reply ending in "<close>" sends what comes before it, then hangs up.
  std::vector<std::string> replies;
  // Instead of a greeting, stream bytes without a line end until the client
  // gives up.
  bool endless = false;
  // Hang up right after the greeting.
  bool hang_up = false;
};

// A dialogue that accepts everything.
inline Script Accepting(int rcpts = 1) {
  Script s;
  s.replies = {"250-mx.test\r\n250 PIPELINING\r\n", "250 sender ok\r\n"};
  for (int i = 0; i < rcpts; ++i) s.replies.push_back("250 rcpt ok\r\n");
  s.replies.push_back("354 go ahead\r\n");
  s.replies.push_back("250 2.0.0 queued as 1234\r\n");
  return s;
}

struct Seen {
  std::vector<std::string> commands;  // without CR LF
  std::string data;                   // the DATA bytes as sent, terminator included
};

class Peer {
 public:
  // Connection i follows scripts[i]; the peer stops accepting after the last.
  Peer(asio::io_context& io, std::vector<Script> scripts)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        scripts_(std::move(scripts)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }

  uint16_t Port() const { return port_; }
  const std::vector<Seen>& Connections() const { return *seen_; }
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (const Script& script : scripts_) {
      boost::system::error_code ec;
      tcp::socket s =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      seen_->emplace_back();
      asio::co_spawn(acceptor_.get_executor(),
                     serve(std::move(s), script, seen_, seen_->size() - 1), asio::detached);
    }
    Close();
  }

  static asio::awaitable<void> serve(tcp::socket s, Script script,
                                     std::shared_ptr<std::vector<Seen>> seen, size_t index) {
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    if (script.endless) {
      std::string junk(65536, 'x');
      while (!ec) co_await asio::async_write(s, asio::buffer(junk), tok);
      co_return;
    }
    if (!script.greeting.empty()) co_await asio::async_write(s, asio::buffer(script.greeting), tok);
    if (script.hang_up) co_return;
    std::string buf;
    size_t next = 0;
    bool in_data = false;
    while (!ec) {
      size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', tok);
      if (ec) break;
      std::string line = buf.substr(0, n);
      buf.erase(0, n);
      Seen& me = (*seen)[index];
      if (in_data) {
        me.data += line;
        if (line != ".\r\n") continue;
        in_data = false;
      } else {
        me.commands.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
      }
      if (next >= script.replies.size()) continue;
      const std::string& reply = script.replies[next++];
      if (reply.ends_with("<close>")) {
        const std::string last = reply.substr(0, reply.size() - 7);
        if (!last.empty()) co_await asio::async_write(s, asio::buffer(last), tok);
        co_return;
      }
      co_await asio::async_write(s, asio::buffer(reply), tok);
      if (reply.starts_with("354")) in_data = true;
    }
  }

  tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::vector<Script> scripts_;
  std::shared_ptr<std::vector<Seen>> seen_ = std::make_shared<std::vector<Seen>>();
};

// Answers from tables. A name without MX records in mx has no MX data;
// names in nxdomain do not exist; failing maps a name to the reason its MX
// lookup fails. An address lookup for a name not in hosts fails.
class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<MXRecord>> mx;
  std::map<std::string, std::vector<asio::ip::address>> hosts;
  std::set<std::string> nxdomain;
  std::map<std::string, std::string> failing;
  std::vector<std::string> asked;  // every name looked up, MX and address alike

  asio::awaitable<base::Result<std::vector<MXRecord>>> LookupMX(std::string domain,
                                                                base::Duration) override {
    asked.push_back("MX " + domain);
    const std::string prefix = "lookup MX for " + domain + ": ";
    if (nxdomain.contains(domain)) co_return base::FailWrap(prefix, ErrDomainNotFound);
    if (auto f = failing.find(domain); f != failing.end()) co_return base::Fail(prefix + f->second);
    auto it = mx.find(domain);
    if (it == mx.end()) co_return std::vector<MXRecord>{};
    co_return it->second;
  }

  asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupHost(
      std::string host, base::Duration) override {
    asked.push_back("A " + host);
    auto it = hosts.find(host);
    if (it == hosts.end()) co_return base::Fail("lookup " + host + ": domain name not found");
    co_return it->second;
  }
};

inline asio::ip::address Loopback(const char* text = "127.0.0.1") {
  return asio::ip::make_address(text);
}

// Runs one client call to completion on io, then lets the peers go.
template <typename T>
T RunOn(asio::io_context& io, asio::awaitable<T> call, std::vector<Peer*> peers = {}) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
    for (Peer* p : peers) p->Close();
  });
  io.run();
  return std::move(*out);
}

}  // namespace postern::deliver::testing
