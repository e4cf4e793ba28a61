// Fuzz target: the outbound SMTP client reading an exchanger's replies. The
// real client delivers one message to a peer on loopback that answers every
// command with the fuzz input (all of it at once, then end of stream), so
// the reply reading, line limits and classification run as in production.
// The outcome must set exactly one flag and say why; the client may report
// a delivery only after the peer said 354 and five times 2xx, may call a
// failure permanent only after a 5xx, and may send the message body only
// after a 354.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "deliver/client.h"
#include "deliver/resolver.h"
#include "fuzz_support.h"
#include "message/meta.h"

namespace {

using namespace postern;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using fuzz::Check;

// Every domain has no MX records and lives on loopback.
class LoopbackResolver final : public deliver::Resolver {
 public:
  asio::awaitable<base::Result<std::vector<deliver::MXRecord>>> LookupMX(std::string,
                                                                         base::Duration) override {
    co_return std::vector<deliver::MXRecord>{};
  }
  asio::awaitable<base::Result<std::vector<asio::ip::address>>> LookupHost(
      std::string, base::Duration) override {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
};

struct Lab {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Lab& lab() {
  static Lab* l = new Lab;
  return *l;
}

// Plays the script to the one client that connects and records what it says.
asio::awaitable<void> peer(std::string_view script, std::string& heard) {
  auto [ec, sock] = co_await lab().acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await asio::async_write(sock, asio::buffer(script.data(), script.size()),
                             asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[4096];
  for (;;) {
    auto [rec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    heard.append(buf, n);
    if (rec) break;
  }
}

// Lines of the script that begin with prefix.
size_t linesStartingWith(std::string_view script, std::string_view prefix) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < script.size()) {
    if (script.substr(pos).starts_with(prefix)) ++n;
    const size_t lf = script.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  Lab& l = lab();
  deliver::Client client;
  client.Hostname = "mx.example.test";
  client.Timeout = std::chrono::seconds(5);
  client.DNS = std::make_shared<LoopbackResolver>();
  client.Port = l.acceptor.local_endpoint().port();
  message::Meta meta;
  meta.Envelope.MailFrom = "alice@example.org";
  meta.Envelope.RcptTo = std::vector<std::string>{"bob@peer.test"};
  const std::string raw = "Subject: fuzz\r\n\r\n.body\r\n";

  std::string heard;
  deliver::Result result;
  bool done = false;
  asio::co_spawn(l.io, peer(script, heard), asio::detached);
  auto finished = [&](std::exception_ptr e, deliver::Result r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
    done = true;
    l.acceptor.cancel();  // in case the client never dialled
  };
  asio::co_spawn(l.io, client.DeliverMessage(meta, raw), finished);
  l.io.restart();
  l.io.run();
  Check(done, "the delivery finished");

  Check(int(result.Success) + int(result.Permanent) + int(result.Temporary) == 1,
        "exactly one outcome flag");
  Check(!result.Detail.empty(), "an outcome says why");
  if (result.Success) {
    Check(linesStartingWith(script, "354") >= 1 && linesStartingWith(script, "2") >= 5,
          "a delivery needs 354 and five 2xx replies");
  }
  if (result.Permanent) Check(linesStartingWith(script, "5") >= 1, "permanent needs a 5xx");
  if (heard.find("\r\n.\r\n") != std::string::npos) {
    Check(linesStartingWith(script, "354") >= 1, "the body goes out only after 354");
  }
  return 0;
}
