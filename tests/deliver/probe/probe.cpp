// deliver_probe: drives the outbound client once from the command line, for
// the end-to-end scenarios. Prints the Result as one JSON line on standard
// output; exit status 0 whatever the result, 2 for a usage error.
//
//   deliver_probe [--timeout 10s] [--hostname NAME] [--dns 127.0.0.1:53]
//                 [--forward HOSTNAME] --from ADDR --rcpt ADDR... MESSAGE_FILE
//
// Without --forward it is one DeliverMessage with the whole envelope; with
// --forward it is a Forward of the production sender (to the first --rcpt)
// carrying HOSTNAME in the trace line. The system resolver is used unless
// --dns names servers; a forward without --dns uses the sender exactly as
// NewProduction builds it (120 s, system resolver; --timeout is ignored).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/duration.h"
#include "base/fs.h"
#include "base/json.h"
#include "deliver/client.h"
#include "outbound/production.h"

namespace {

namespace asio = boost::asio;
using postern::deliver::Result;

int usage(const std::string& why) {
  std::fprintf(stderr, "deliver_probe: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hostname = "probe.postern.test";
  std::string dns;
  std::string from;
  std::optional<std::string> forward;
  std::vector<std::string> rcpts;
  std::string file;
  postern::base::Duration timeout = std::chrono::seconds(10);

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--hostname" || arg == "--dns" || arg == "--from" || arg == "--rcpt" ||
        arg == "--forward" || arg == "--timeout") {
      auto v = value();
      if (!v) return usage(arg + " needs a value");
      if (arg == "--hostname") hostname = *v;
      if (arg == "--dns") dns = *v;
      if (arg == "--from") from = *v;
      if (arg == "--rcpt") rcpts.push_back(*v);
      if (arg == "--forward") forward = *v;
      if (arg == "--timeout") {
        auto d = postern::base::ParseDuration(*v);
        if (!d) return usage(d.error().Message());
        timeout = *d;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usage("unknown flag " + arg);
    } else {
      file = arg;
    }
  }
  if (file.empty()) return usage("missing message file");
  auto raw = postern::base::ReadFile(file);
  if (!raw) return usage(raw.error().Message());

  asio::io_context io;
  postern::deliver::Client client;
  client.Hostname = hostname;
  client.Timeout = timeout;
  client.DNS = postern::deliver::NewAresResolver(io.get_executor(), dns);

  postern::message::Meta meta;
  meta.Envelope.MailFrom = from;
  meta.Envelope.RcptTo = rcpts;
  // Without --dns the sender is built exactly as the engine builds it.
  std::shared_ptr<const postern::outbound::Sender> sender =
      dns.empty() ? postern::outbound::NewProduction(hostname, io.get_executor())
                  : std::make_shared<const postern::outbound::Production>(client);

  std::optional<Result> result;
  auto run = [&]() -> asio::awaitable<void> {
    if (forward) {
      if (rcpts.empty()) {
        result = Result::Perm("probe: --forward needs one --rcpt");
        co_return;
      }
      result = co_await sender->Forward(*forward, from, rcpts[0], *raw, "probe:forward");
    } else {
      result = co_await client.DeliverMessage(meta, *raw);
    }
  };
  // Once the result is in, nothing else matters: a DNS question the client
  // gave up on may still be retried by the resolver for a minute.
  asio::co_spawn(io, run(), [&io](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    io.stop();
  });
  io.run();

  postern::base::JSONWriter w(0, false);
  w.BeginObject();
  w.Key("success").Bool(result->Success);
  w.Key("permanent").Bool(result->Permanent);
  w.Key("temporary").Bool(result->Temporary);
  w.Key("detail").String(result->Detail);
  w.EndObject();
  std::printf("%s\n", w.Text().c_str());
  return 0;
}
