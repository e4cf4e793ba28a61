// Fuzz target: the SMTP server's command side, fed arbitrary client bytes.
// It drives the pieces a session is made of exactly as the session coroutine
// does (4096-byte command lines, CR LF, the protocol state machine, DATA
// framing, streaming intake into a real queue on a RAM disk), without the
// socket. Input: a flags byte (TLS offered, TLS active, relaying,
// submission, logins required, SMTP extensions), two bytes of message size
// limit, four bytes of read-chunk pattern, then the stream. Every reply
// must be well framed, a transaction never holds more than the recipient
// cap, an accepted message must come back from the queue with the envelope
// and bytes the client sent, and no message leaves a file behind otherwise.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fs.h"
#include "base/quote.h"
#include "cleanup/accept.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "message/data.h"
#include "queue/repository.h"
#include "router/router.h"
#include "smtpserver/protocol.h"

namespace {

using namespace postern;
namespace asio = boost::asio;
using fuzz::Check;

constexpr std::size_t kMaxCommandLine = 4096;  // as the session reads them

class RouterPolicy final : public smtpserver::RecipientPolicy {
 public:
  explicit RouterPolicy(const router::Router& rt) : rt_(rt) {}
  bool IsLocalDomain(std::string_view domain) const override { return rt_.IsLocalDomain(domain); }
  bool RecipientKnown(std::string_view addr) const override { return rt_.RecipientKnown(addr); }

 private:
  const router::Router& rt_;
};

struct World {
  std::shared_ptr<const router::Router> router;
  std::optional<queue::Repository> queue;
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    std::vector<config::DomainYAML> domains{{"example.test", true}, {"remote.test", false}};
    std::vector<config::MailboxYAML> mailboxes{
        {"bob@example.test", true, {}, false},
        {"carol@example.test", false, {"dave@far.test"}, true}};
    std::vector<config::AliasYAML> aliases{
        {"team@example.test", {"bob@example.test", "carol@example.test"}},
        {"loop@example.test", {"loop2@example.test"}},
        {"loop2@example.test", {"loop@example.test"}},
        {"ghost@example.test", {"nobody@example.test"}}};
    auto rt = router::Router::New(domains, mailboxes, aliases);
    Check(rt.has_value(), "test router builds");
    made->router = *rt;
    // A RAM disk keeps the queue's fsyncs from bounding the run.
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    static std::string tmpl = base + "/postern-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr, "scratch queue directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(tmpl, ignored);
    });
    auto q = queue::NewRepository(tmpl + "/queue");
    Check(q.has_value(), "scratch queue opens");
    made->queue.emplace(*q);
    return made;
  }();
  return *w;
}

// One reply: lines "ddd-text" then "ddd text", each with CR LF, one code.
void checkReply(std::string_view out) {
  Check(!out.empty(), "every command gets a reply");
  std::size_t pos = 0;
  bool final = false;
  while (pos < out.size()) {
    Check(!final, "nothing follows the final line of a reply");
    const std::size_t end = out.find("\r\n", pos);
    Check(end != std::string_view::npos, "reply lines end in CR LF");
    const std::string_view line = out.substr(pos, end - pos);
    Check(line.size() >= 4, "a reply line has a code and a separator");
    for (int i = 0; i < 3; ++i) Check(line[i] >= '0' && line[i] <= '9', "a reply code is digits");
    Check(line[0] >= '2' && line[0] <= '5', "a reply code is 2xx to 5xx");
    Check(line.substr(0, 3) == out.substr(0, 3), "the lines of a reply share their code");
    Check(line[3] == ' ' || line[3] == '-', "a code is followed by a blank or a dash");
    final = line[3] == ' ';
    pos = end + 2;
  }
  Check(final, "a reply ends with a final line");
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (base::DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// The accepted message as the queue holds it must be what the client sent.
void checkQueued(const std::string& id, const message::Envelope& env, const std::string& raw) {
  const queue::Repository& q = *world().queue;
  auto meta = q.ReadMeta(q.IncomingPath(), id);
  Check(meta.has_value(), "an accepted record reads back");
  auto stored = q.ReadRaw(q.IncomingPath(), id);
  Check(stored.has_value() && *stored == raw, "the message is queued byte for byte");
  bool text = validUTF8(env.MailFrom);
  for (const auto& r : *env.RcptTo) text = text && validUTF8(r);
  // Broken UTF-8 is stored as U+FFFD by design; everything else exactly.
  if (text) Check(meta->Envelope == env, "the envelope is queued as received");
  Check(meta->Delivery && meta->Delivery->Actions && !meta->Delivery->Actions->empty(),
        "an accepted message has a plan");
  Check(q.Remove(q.IncomingPath(), id).has_value(), "scratch record removed");
}

asio::awaitable<int> converse(std::string_view stream, std::string_view pattern, uint8_t flags,
                              int64_t maxBytes) {
  // On the heap, like the intake below: g++ 12 otherwise takes the frame's
  // own delete for a mismatched one once Config grows.
  auto ownedConfig = std::make_unique<config::Config>();
  config::Config& cfg = *ownedConfig;
  cfg.Hostname = "mx.example.test";
  cfg.MaxMessageBytes = maxBytes;
  cfg.RelayAllowed = (flags & 4) != 0;
  cfg.SubmissionAuth = (flags & 16) != 0;
  cfg.SMTPExtensions = (flags & 32) != 0;
  RouterPolicy policy(*world().router);
  smtpserver::Protocol proto(cfg, policy, (flags & 1) != 0, (flags & 2) != 0,
                             (flags & 8) != 0);
  fuzz::ChunkedSource source(stream, pattern);
  std::optional<message::BufferedReader> reader(std::in_place, source);

  std::string line;
  std::string out;
  for (;;) {
    line.clear();
    if (auto st = co_await reader->ReadLine(line, kMaxCommandLine); !st) co_return 0;
    if (line.empty() || line.back() != '\n') co_return 0;  // "500 5.5.2 Line too long"
    if (line.size() < 2 || line[line.size() - 2] != '\r') co_return 0;
    line.resize(line.size() - 2);
    out.clear();
    smtpserver::Effect effect;
    if (proto.AwaitingSASL()) {
      effect = proto.SASLResponse(line, out);
    } else {
      if (line.empty()) continue;
      effect = proto.Dispatch(smtpserver::splitCommand(line), out);
    }
    checkReply(out);
    Check(proto.rcptTo().size() <= smtpserver::kMaxRecipients, "recipients stay under the cap");
    Check(proto.state() >= smtpserver::stateNew && proto.state() <= smtpserver::stateRcpt,
          "the state is one of the four");
    switch (effect) {
      case smtpserver::Effect::None:
        break;
      case smtpserver::Effect::Quit:
      case smtpserver::Effect::Close:
        co_return 0;
      case smtpserver::Effect::StartTLS:
        // As after a handshake: whatever came in the clear is dropped.
        proto.TLSStarted();
        reader.emplace(source);
        break;
      case smtpserver::Effect::CheckAuth: {
        // One known pair stands in for the mailbox table.
        const auto& c = proto.pendingAuth();
        const bool ok = c.user == "user@example.test" && c.password == "secret";
        out.clear();
        proto.AuthChecked(ok ? "user@example.test" : "", out);
        checkReply(out);
        break;
      }
      case smtpserver::Effect::ReadData: {
        Check(!proto.rcptTo().empty(), "DATA only with recipients");
        // As the session streams it: piece by piece into an intake.
        const message::Envelope env{proto.mailFrom(), proto.rcptTo()};
        // On the heap: with it in the coroutine frame, g++ 12 takes the frame's
        // own delete for a mismatched one (-Wmismatched-new-delete).
        auto owned = std::make_unique<cleanup::Intake>(*world().queue, *world().router, cfg, env,
                                                       cleanup::AcceptOptions{});
        cleanup::Intake& intake = *owned;
        std::string piece;
        std::string sent;
        message::DataReader data(*reader, maxBytes, piece);
        auto step = co_await data.Next();
        while (step && *step == message::DataReader::Step::Piece) {
          sent += piece;
          intake.Write(piece);
          step = co_await data.Next();
        }
        out.clear();
        if (step && *step == message::DataReader::Step::TooBig && cfg.SMTPExtensions) {
          intake.Abandon();
          if (!co_await data.Skip()) co_return 0;  // 451, then hang up
          proto.DataTooBig(out);
        } else if (!step || *step != message::DataReader::Step::End) {
          co_return 0;  // "451 4.3.0 Failed reading DATA", then hang up
        } else {
          sent += piece;
          Check(static_cast<int64_t>(sent.size()) <= maxBytes, "a message keeps to the limit");
          const base::Status finished = intake.Finish(piece);
          base::Result<std::string> id =
              finished ? intake.Commit() : base::Result<std::string>(std::unexpected(finished.error()));
          if (id) {
            checkQueued(*id, env, sent);
            proto.DataQueued(*id, out);
          } else {
            intake.Abandon();
            proto.DataRefused(out);
          }
        }
        auto left = base::ReadDir(world().queue->IncomingPath());
        Check(left.has_value() && left->empty(), "nothing of a message stays behind in incoming");
        checkReply(out);
        Check(proto.rcptTo().empty() && proto.mailFrom().empty(),
              "a finished transaction is reset");
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint8_t flags = data[0];
  const int64_t maxBytes = static_cast<int64_t>(data[1]) << 8 | data[2];
  const std::string_view pattern(reinterpret_cast<const char*>(data) + 3, 4);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 7, size - 7);
  return fuzz::RunToEnd(converse(stream, pattern, flags, maxBytes));
}
