// The session coroutine; see session.h. Protocol decisions live in
// protocol.cpp; this file only moves bytes, keeps deadlines and logs.
#include "smtpserver/session.h"

#include <chrono>
#include <memory>
#include <utility>

#include <openssl/crypto.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/blocking.h"
#include "base/boundedpool.h"
#include "base/context.h"
#include "base/listen.h"
#include "base/login.h"
#include "base/loginlimit.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "cleanup/arrival.h"
#include "config/config.h"
#include "message/data.h"
#include "message/meta.h"
#include "router/router.h"
#include "smtpserver/hangup.h"
#include "smtpserver/metrics.h"
#include "smtpserver/refusals.h"
#include "srs/srs.h"

namespace postern::smtpserver {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

const base::Error errLineTooLong("line too long");

// A bcrypt hash of no password anyone has: checked against when the login
// names no mailbox with a password, so the reply takes as long either way.
constexpr const char* kDummyHash = "$2b$10$91uR.xF59/YpHYmRhPjaROTrXVCnVZQvEf/jQBojRQ/X//V2fnQi.";

// The credentials as the pool's work holds them: a copy of its own,
// wiped when the work lets go of it.
struct SecretCopy {
  explicit SecretCopy(const Protocol::Credentials& c) : user(c.user), password(c.password) {}
  ~SecretCopy() { OPENSSL_cleanse(password.data(), password.size()); }
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  std::string user;
  std::string password;
};

}  // namespace

bool Session::RouterPolicy::IsLocalDomain(std::string_view domain) const {
  return rt_.IsLocalDomain(domain);
}

bool Session::RouterPolicy::RecipientKnown(std::string_view addr) const {
  return rt_.RecipientKnown(addr);
}

bool Session::RouterPolicy::SenderOwnedBy(std::string_view sender,
                                          std::string_view mailbox) const {
  return rt_.SenderOwnedBy(sender, mailbox);
}

srs::Reversed Session::RouterPolicy::ReverseSRS(std::string_view addr) const {
  if (!cfg_.SRS) return {};
  const srs::Options opts{cfg_.SRS->Domain, cfg_.SRS->Secret};
  return srs::Reverse(addr, opts, srs::DayNumber(base::Time::Now().unix_seconds));
}

Session::Session(engine::Snapshot snap, base::Logger& log, const queue::Repository& q,
                 base::BlockingPool& pool, asio::ip::tcp::socket sock,
                 std::shared_ptr<ssl::context> implicitTLS, const Timeouts& timeouts,
                 bool submission, Logins logins, limits::UserCounts* sendingCounts)
    : snap_(std::move(snap)),
      policy_(*snap_.Router, *snap_.Config, sendingCounts),
      log_(log),
      q_(q),
      pool_(pool),
      implicitTLS_(std::move(implicitTLS)),
      timeouts_(timeouts),
      conn_(std::move(sock)),
      deadline_(conn_.get_executor(),
                [this] {
                  error_code ignored;
                  conn_.cancel(ignored);
                }),
      proto_(*snap_.Config, policy_, snap_.TLS != nullptr, implicitTLS_ != nullptr, submission),
      logins_(logins) {
  br_.emplace(*this);
  error_code ec;
  // Replies are whole lines written at once; never hold them back.
  conn_.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto ep = conn_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : base::EndpointText(ep);
  if (!ec) clientAddr_ = base::Unmapped(ep.address());
}

Session::~Session() { close(); }

void Session::close() {
  error_code ec;
  conn_.close(ec);
  deadline_.Clear();
}

asio::awaitable<void> Session::hangUp() {
  deadline_.Clear();
  co_await DrainAndClose(conn_, timeouts_.Drain);
  close();
}

asio::awaitable<void> Session::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(conn_.get_executor());
  timer.expires_after(d);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

base::Error Session::ioError(std::string_view op, const error_code& ec) const {
  if (ec == asio::error::operation_aborted && deadline_.Expired()) {
    return base::Error(std::string(op) + ": i/o timeout");
  }
  return base::Error::FromCode(op, "", std::error_code(ec));
}

asio::awaitable<base::Result<std::size_t>> Session::ReadSome(std::span<char> buf) {
  // In DATA each read gets Read from now, within the bound of the whole.
  deadline_.Set(dataDeadline_ ? std::min(std::chrono::steady_clock::now() + timeouts_.Read,
                                         *dataDeadline_)
                              : readDeadline_);
  error_code ec;
  std::size_t n = 0;
  if (tls_) {
    n = co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
  } else {
    n = co_await conn_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    // A TLS peer that hangs up without close_notify has still just hung up.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      co_return std::unexpected(message::ErrEOF);
    }
    co_return std::unexpected(ioError("read", ec));
  }
  co_return n;
}

asio::awaitable<base::Status> Session::write(std::string_view data) {
  LogRefusals(log_, remote_, cmd_, data);
  deadline_.SetAfter(timeouts_.Write);
  error_code ec;
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(conn_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(ioError("write", ec));
  co_return base::Status{};
}

asio::awaitable<base::Status> Session::handshake(ssl::context& tls) {
  deadline_.SetAfter(timeouts_.Handshake);
  tls_ = std::make_unique<ssl::stream<asio::ip::tcp::socket&>>(conn_, tls);
  error_code ec;
  co_await tls_->async_handshake(ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    tls_.reset();
    co_return std::unexpected(ioError("tls handshake", ec));
  }
  co_return base::Status{};
}

// The 4096-byte cap keeps a client from making us buffer an endless line.
asio::awaitable<base::Status> Session::readLine(std::string& line) {
  readDeadline_ = std::chrono::steady_clock::now() + timeouts_.Read;
  if (auto st = co_await br_->ReadLine(line, kMaxCommandLine); !st) co_return st;
  if (line.empty() || line.back() != '\n') co_return std::unexpected(errLineTooLong);
  if (line.size() < 2 || line[line.size() - 2] != '\r') {
    co_return base::Fail("line must use CRLF");
  }
  line.resize(line.size() - 2);
  co_return base::Status{};
}

asio::awaitable<void> Session::Serve(base::Context& ctx) {
  log_.Info("connection_open", {{"remote", remote_}});
  std::string out;
  base::Status greeted;
  if (implicitTLS_) greeted = co_await handshake(*implicitTLS_);
  if (greeted) {
    out.append("220 ").append(snap_.Config->Hostname).append(" ESMTP ready\r\n");
    greeted = co_await write(out);
  }
  if (!greeted) {
    log_.Warn("write_banner_failed", {{"remote", remote_}, {"err", greeted.error()}});
    close();
    co_return;
  }

  std::string line;
  for (;;) {
    if (ctx.Cancelled()) {
      log_.Info("connection_shutdown", {{"remote", remote_}});
      close();
      co_return;
    }
    line.clear();
    if (line.capacity() > 256) line.shrink_to_fit();  // idle sessions stay small
    // A SASL answer continues AUTH; anything else is a new command.
    cmd_ = proto_.AwaitingSASL() ? "AUTH" : "";
    if (auto st = co_await readLine(line); !st) {
      const bool tooLong = st.error().SameAs(errLineTooLong);
      if (tooLong) co_await write("500 5.5.2 Line too long\r\n");
      if (!st.error().Is(message::ErrEOF)) {
        log_.Warn("read_failed", {{"remote", remote_}, {"err", st.error()}});
      }
      log_.Info("connection_close", {{"remote", remote_}});
      if (tooLong) co_await hangUp();
      close();
      co_return;
    }
    out.clear();
    if (proto_.AwaitingSASL()) {
      // A SASL answer, never logged: it carries the password.
      const Effect effect = proto_.SASLResponse(line, out);
      OPENSSL_cleanse(line.data(), line.size());
      if (!out.empty()) co_await write(out);
      if (effect == Effect::CheckAuth) co_await authenticate();
      continue;
    }
    const bool empty = line.empty();
    const Command cmd = empty ? Command{} : splitCommand(line);
    const bool auth = cmd.verb == "AUTH";
    Effect effect = Effect::None;
    if (empty) {
      effect = proto_.EmptyLine(out);
    } else if (KnownVerb(cmd.verb)) {
      cmd_ = cmd.verb;
      // AUTH's initial response is the password in base64: log the mechanism.
      const std::string_view logged = auth ? cmd.arg.substr(0, cmd.arg.find(' ')) : cmd.arg;
      log_.Info("smtp_command", {{"remote", remote_}, {"cmd", cmd.verb}, {"arg", logArg(logged)}});
      effect = proto_.Dispatch(cmd, out);
    } else {
      // Perhaps a password sent after a refused AUTH: its length only.
      cmd_ = "<unknown>";
      log_.Info("smtp_command", {{"remote", remote_},
                                 {"cmd", cmd_},
                                 {"arg", ""},
                                 {"length", static_cast<uint64_t>(line.size())}});
      effect = proto_.Dispatch(cmd, out);
      OPENSSL_cleanse(line.data(), line.size());
    }
    if (auth) OPENSSL_cleanse(line.data(), line.size());
    if (proto_.ErrorPause()) co_await pause(timeouts_.ErrorDelay);
    // A failed write shows as a failed read next time round.
    const bool written = out.empty() || (co_await write(out)).has_value();
    switch (effect) {
      case Effect::None:
        break;
      case Effect::CheckAuth:
        if (written) co_await authenticate();
        break;
      case Effect::Quit:
        log_.Info("connection_close", {{"remote", remote_}});
        close();
        co_return;
      case Effect::Close:
        log_.Info("connection_close", {{"remote", remote_}});
        co_await hangUp();
        co_return;
      case Effect::ReadData:
        if (written && !co_await receiveMessage()) {
          co_await hangUp();
          co_return;
        }
        break;
      case Effect::StartTLS:
        if (written) co_await startTLS();
        break;
    }
  }
}

// Streams the message into its queue file as it arrives and acknowledges
// it only once intake has it on disk. Two reads may be timeouts_.Read
// apart; the whole of DATA is bounded by DataPhaseLimit.
asio::awaitable<bool> Session::receiveMessage() {
  using Step = message::DataReader::Step;
  const config::Config& cfg = *snap_.Config;
  auto in = std::make_shared<cleanup::Arrival>(snap_.Config, snap_.Router, q_, log_, pool_,
                                               sessionFacts());
  message::DataReader data(*br_, cfg.MaxMessageBytes, in->Piece());
  dataDeadline_ = std::chrono::steady_clock::now() + DataPhaseLimit(cfg.MaxMessageBytes, timeouts_);
  auto step = co_await data.Next();
  while (step && *step == Step::Piece) {
    // One trip to the pool per full piece; the next bytes wait in the socket.
    co_await in->Write();
    step = co_await data.Next();
  }
  if (step && *step == Step::End) {
    dataDeadline_.reset();
    co_await enqueue(std::move(in));
    co_return true;
  }

  // Nothing of a message that failed or grew too big stays on disk.
  co_await in->Abandon();
  base::Error err = step ? data.TooBigError() : step.error();
  if (step && cfg.SMTPExtensions) {
    // A permanent reply once the rest is read: the sender stops retrying,
    // and the session goes on.
    auto skipped = co_await data.Skip();
    if (skipped) {
      dataDeadline_.reset();
      log_.Warn("data_read_error", {{"remote", remote_}, {"err", err}});
      std::string out;
      proto_.DataTooBig(out);
      co_await write(out);
      co_return true;
    }
    err = skipped.error();
  }
  dataDeadline_.reset();
  log_.Warn("data_read_error", {{"remote", remote_}, {"err", err}});
  co_await write("451 4.3.0 Failed reading DATA\r\n");
  log_.Info("connection_close", {{"remote", remote_}});
  co_return false;
}

cleanup::SessionFacts Session::sessionFacts() const {
  return cleanup::SessionFacts{.Remote = remote_,
                               .Client = clientAddr_,
                               .Helo = proto_.helo(),
                               .Ehlo = proto_.greetedWithEHLO(),
                               .TLS = proto_.tlsActive(),
                               .User = proto_.authUser(),
                               .Envelope = {proto_.mailFrom(), proto_.rcptTo()}};
}

// The reply follows once intake is done with the message: on disk, refused
// by the content filter, or failed.
asio::awaitable<void> Session::enqueue(std::shared_ptr<cleanup::Arrival> in) {
  const cleanup::Outcome outcome = co_await in->Accept();
  std::string out;
  switch (outcome.What) {
    case cleanup::Outcome::Kind::Queued:
      Metrics().Accepted.Add();
      policy_.Sent(proto_.authUser(), proto_.rcptTo().size());
      proto_.DataQueued(outcome.QueueID, out);
      break;
    case cleanup::Outcome::Kind::Refused:
      proto_.DataFiltered(outcome.Reply, out);
      break;
    case cleanup::Outcome::Kind::Failed:
      Metrics().IntakeFailed.Add();
      proto_.DataRefused(out);
      break;
  }
  co_await write(out);
}

// Counting, the password pool and the failure delay are base::Login's;
// what is left here is the check itself and what the client is told.
asio::awaitable<void> Session::authenticate() {
  // The work holds what it reads by value: it must not reach into this
  // session, which may end while the pool still runs it.
  auto check = [creds = std::make_shared<const SecretCopy>(proto_.pendingAuth()),
                cfg = snap_.Config]() -> std::optional<std::string> {
    auto user = config::NormalizeAddress(creds->user);
    const std::string hash = user ? cfg->MailboxPasswordHash(*user) : std::string();
    // An unknown name costs a check too, so the time taken does not tell
    // which mailboxes exist.
    const bool match = config::CheckBcrypt(hash.empty() ? kDummyHash : hash, creds->password);
    if (!match || hash.empty()) return std::nullopt;
    return std::move(*user);
  };
  // A client whose address could not be read is counted with all such.
  const base::LoginGate gate{logins_.limiter, logins_.pool, timeouts_.AuthFailureDelay};
  const base::LoginResult<std::string> login =
      co_await base::Login(gate, clientAddr_.value_or(asio::ip::address()),
                           proto_.pendingAuth().user, std::move(check));
  std::string out;
  switch (login.outcome) {
    case base::LoginOutcome::Barred:
      Metrics().AuthBarred.Add();
      log_.Warn("smtp_auth_barred", {{"remote", remote_}});
      proto_.AuthRefused(out);
      break;
    case base::LoginOutcome::Busy:
      // Nothing was checked: the network's queue of attempts, or the
      // pool, is full. The client may try again shortly.
      Metrics().AuthBusy.Add();
      log_.Warn("smtp_auth_busy", {{"remote", remote_}});
      proto_.AuthUnavailable(out);
      break;
    case base::LoginOutcome::Wrong:
      Metrics().AuthChecked.Add();
      // The name tried, never the password.
      log_.Warn("smtp_auth_failed",
                {{"remote", remote_}, {"user", logArg(proto_.pendingAuth().user)}});
      proto_.AuthChecked("", out);
      break;
    case base::LoginOutcome::Accepted:
      Metrics().AuthChecked.Add();
      log_.Info("smtp_auth_ok", {{"remote", remote_}, {"user", login.value}});
      proto_.AuthChecked(login.value, out);
      break;
  }
  co_await write(out);
}

asio::awaitable<void> Session::startTLS() {
  if (auto st = co_await handshake(*snap_.TLS); !st) {
    log_.Warn("starttls_handshake_failed", {{"remote", remote_}, {"err", st.error()}});
    co_return;
  }
  // Anything the client sent in the clear before the handshake is dropped,
  // so it can never pass for a command given under TLS.
  br_.emplace(*this);
  proto_.TLSStarted();
}

}  // namespace postern::smtpserver
